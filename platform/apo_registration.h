#pragma once

// The APO base-class library's registration of APOs under the audio engine's key, for the Windows
// build: HKEY_CLASSES_ROOT\AudioEngine\AudioProcessingObjects\{class}.
#include "platform/apo.h"

// Writes the record's entries; a failure leaves no key of the class behind.
HRESULT RegisterAPO(const APO_REG_PROPERTIES* pProperties) noexcept;
// Deletes the class's key with everything below it.
HRESULT UnregisterAPO(REFCLSID clsid) noexcept;
