// The APO's entries under the audio engine's key, written from its registration record.
#include "platform/apo_registration.h"

namespace {

// Relative to HKEY_CLASSES_ROOT, under which both registering and unregistering open it.
constexpr const WCHAR* kApoRoot = L"AudioEngine\\AudioProcessingObjects";

HRESULT FromWin32(LONG code) noexcept {
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(code));
}

// "AudioEngine\AudioProcessingObjects\{class}"
HRESULT ClassKeyPath(REFCLSID clsid, WCHAR (&path)[96]) noexcept {
    // The braced class takes 38 characters plus a null, so 40 is enough. The whole path is 34 + 1
    // + 38 characters and a null, 74 in all, which fits the 96 of the caller's array; a longer
    // root must keep within that.
    WCHAR text[40];
    if (StringFromGUID2(clsid, text, 40) == 0) return E_UNEXPECTED;
    size_t n = 0;
    for (const WCHAR* p = kApoRoot; *p != 0; ++p) path[n++] = *p;
    path[n++] = L'\\';
    for (const WCHAR* p = text; *p != 0; ++p) path[n++] = *p;
    path[n] = 0;
    return S_OK;
}

HRESULT SetString(HKEY key, const WCHAR* name, const WCHAR* text, size_t capacity) noexcept {
    size_t length = 0;
    while (length < capacity && text[length] != 0) ++length;
    // A field that fills its array without an end is written as far as it goes.
    WCHAR copy[257];
    // Caps the text at 256 characters so that the null written at copy[length] lands at worst on
    // index 256, the last of the 257.
    if (length > 256) length = 256;
    for (size_t i = 0; i < length; ++i) copy[i] = text[i];
    copy[length] = 0;
    // The registry wants the size in bytes with the null included: "abc" gives (3 + 1) * 2 = 8.
    return FromWin32(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(copy),
                                    static_cast<DWORD>((length + 1) * sizeof(WCHAR))));
}

HRESULT SetNumber(HKEY key, const WCHAR* name, DWORD value) noexcept {
    return FromWin32(
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

HRESULT WriteEntries(HKEY key, const APO_REG_PROPERTIES& props) noexcept {
    // Each later write runs only while hr is still a success, so the first error ends the sequence
    // and is the one returned.
    HRESULT hr = SetString(key, L"FriendlyName", props.szFriendlyName, 256);
    if (SUCCEEDED(hr)) hr = SetString(key, L"Copyright", props.szCopyrightInfo, 256);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MajorVersion", props.u32MajorVersion);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MinorVersion", props.u32MinorVersion);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"Flags", static_cast<DWORD>(props.Flags));
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MinInputConnections", props.u32MinInputConnections);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MaxInputConnections", props.u32MaxInputConnections);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MinOutputConnections", props.u32MinOutputConnections);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MaxOutputConnections", props.u32MaxOutputConnections);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"MaxInstances", props.u32MaxInstances);
    if (SUCCEEDED(hr)) hr = SetNumber(key, L"NumAPOInterfaces", props.u32NumAPOInterfaces);
    // The record declares one interface slot; the list runs on past it in a record that has more.
    const IID* interfaces = props.iidAPOInterfaceList;
    for (UINT32 i = 0; SUCCEEDED(hr) && i < props.u32NumAPOInterfaces; ++i) {
        // "APOInterface" has 12 letters and a 32-bit number at most 10 digits, which with the null
        // makes 23 of the 24 characters.
        WCHAR name[24];
        WCHAR text[40];
        wsprintfW(name, L"APOInterface%u", i);
        if (StringFromGUID2(interfaces[i], text, 40) == 0) return E_UNEXPECTED;
        hr = FromWin32(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                      static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(WCHAR))));
    }
    return hr;
}

}  // namespace

HRESULT RegisterAPO(const APO_REG_PROPERTIES* pProperties) noexcept {
    if (pProperties == nullptr) return E_POINTER;
    WCHAR path[96];
    HRESULT hr = ClassKeyPath(pProperties->clsid, path);
    if (FAILED(hr)) return hr;
    HKEY key = nullptr;
    hr = FromWin32(RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                   nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    hr = WriteEntries(key, *pProperties);
    RegCloseKey(key);
    // Removes the class key with whatever was written, after its handle is closed, so that a
    // failed registration does not leave half an entry. The result of the removal is ignored, and
    // the caller gets the error that stopped the writing.
    if (FAILED(hr)) RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
    return hr;
}

HRESULT UnregisterAPO(REFCLSID clsid) noexcept {
    WCHAR path[96];
    HRESULT hr = ClassKeyPath(clsid, path);
    if (FAILED(hr)) return hr;
    const LONG code = RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
    // A key that is already gone counts as success, so unregistering twice, or without having
    // registered, does not fail.
    return code == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(code);
}
