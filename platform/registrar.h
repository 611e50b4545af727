#pragma once

// ATL's registrar and type-library registration, for the Windows build: they run the registry
// scripts that a module carries as REGISTRY resources, and register the module's type library.
#include "platform/win32.h"

// One replacement of a script: %szKey% stands for szData. The list ends with a null key.
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

// Runs the script of the module's REGISTRY resource `resourceId` for registration or unregistration.
// %MODULE% is always supplied (the module's full path); %% stands for %.
HRESULT AtlUpdateRegistryFromResourceD(HINSTANCE module, UINT resourceId, BOOL bRegister,
                                       const _ATL_REGMAP_ENTRY* pMapEntries) noexcept;

// Runs a script given as UTF-8 text. The whole script is read before the registry is touched, so a
// script that does not parse writes nothing; replacement texts are data and are never read as
// script, whatever quotes, percent signs or letters they hold.
HRESULT AtlRunRegistryScript(const char* script, size_t length, BOOL bRegister,
                             const _ATL_REGMAP_ENTRY* pMapEntries) noexcept;

// Registers or unregisters the module's TYPELIB 1 (per user while per-user registration is in force).
HRESULT AtlRegisterTypeLib(HINSTANCE module) noexcept;
HRESULT AtlUnRegisterTypeLib(HINSTANCE module) noexcept;

// ATL's switch for per-user registration; off unless a caller sets it.
bool AtlGetPerUserRegistration() noexcept;
void AtlSetPerUserRegistration(bool perUser) noexcept;
