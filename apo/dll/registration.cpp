// The DLL's registration exports and its entry point. Registration runs in the installer's
// process, never in the audio service.
#include "apo/apo.h"
#include "platform/apo_registration.h"
#include "platform/registrar.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's base, made by the linker

namespace {

constexpr UINT kAppIdScript = 101;  // REGISTRY 101: the application entries
constexpr UINT kClassScript = 110;  // REGISTRY 110: the class entries
constexpr LCID kSystemDefaultLocale = 2048;
constexpr const WCHAR* kAppId = L"{18A5395C-F7C7-45D1-8D6D-F6BF56FE9427}";

// The APOs that this module registers.
const APO_REG_PROPERTIES* const g_RegistrationTable[] = {&g_RegistrationProperties};

HINSTANCE ThisModule() noexcept {
    return reinterpret_cast<HINSTANCE>(&__ImageBase);
}

// The class's registry function: the class script, with no replacements but the module.
HRESULT UpdateRegistry(BOOL bRegister) noexcept {
    return AtlUpdateRegistryFromResourceD(ThisModule(), kClassScript, bRegister, nullptr);
}

HRESULT UpdateRegistryAppId(BOOL bRegister) noexcept {
    const _ATL_REGMAP_ENTRY entries[] = {{L"APPID", kAppId}, {nullptr, nullptr}};
    return AtlUpdateRegistryFromResourceD(ThisModule(), kAppIdScript, bRegister, entries);
}

// The thread's locale is the system default while the registrar runs.
class SystemLocaleScope {
  public:
    SystemLocaleScope() noexcept : m_saved(GetThreadLocale()) { SetThreadLocale(kSystemDefaultLocale); }
    ~SystemLocaleScope() { SetThreadLocale(m_saved); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

  private:
    LCID m_saved;
};

}  // namespace

STDAPI DllRegisterServer() {
    const APO_REG_PROPERTIES* props = g_RegistrationTable[0];
    HRESULT hr = RegisterAPO(props);
    if (FAILED(hr)) return hr;
    {
        SystemLocaleScope locale;
        hr = UpdateRegistryAppId(TRUE);
        if (SUCCEEDED(hr)) hr = UpdateRegistry(TRUE);  // the class declares no component categories
        if (SUCCEEDED(hr)) hr = AtlRegisterTypeLib(ThisModule());
    }
    if (FAILED(hr)) UnregisterAPO(props->clsid);
    return hr;
}

STDAPI DllUnregisterServer() {
    HRESULT hr = UpdateRegistry(FALSE);
    if (FAILED(hr)) return hr;
    hr = AtlUnRegisterTypeLib(ThisModule());
    if (FAILED(hr)) return hr;
    return UnregisterAPO(g_RegistrationTable[0]->clsid);
}

// Refuses to load when the module's lock could not be made while the statics were built.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        return _pAtlModule != nullptr && !_pAtlModule->m_bInitFailed ? TRUE : FALSE;
    return TRUE;
}
