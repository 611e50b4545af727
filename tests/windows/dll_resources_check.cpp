// dll_resources_check DLL: the DLL's resources as Windows reads them: the type library with its
// 22 types, the file and product version 0.8.4.32, both registry scripts, and no manifest.
#include <windows.h>
// windows.h first
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "check.h"

namespace {

struct ExpectedType {
    const wchar_t* name;  // null: an enumeration without a name of its own
    TYPEKIND kind;
    int functions;
};

// The library's types: the class, seven interfaces, six records, five enumerations and three aliases.
const ExpectedType kTypes[] = {
    {L"TovanQEL2APO", TKIND_COCLASS, 0},
    {L"IAudioProcessingObject", TKIND_INTERFACE, 7},
    {L"IAudioMediaType", TKIND_INTERFACE, 4},
    {L"IAudioProcessingObjectRT", TKIND_INTERFACE, 3},
    {L"IAudioProcessingObjectConfiguration", TKIND_INTERFACE, 2},
    {L"IMMNotificationClient", TKIND_INTERFACE, 5},
    {L"IAudioSystemEffects", TKIND_INTERFACE, 0},
    {L"ITovanQEL2APO", TKIND_INTERFACE, 0},
    {L"APO_REG_PROPERTIES", TKIND_RECORD, 0},
    {L"tWAVEFORMATEX", TKIND_RECORD, 0},
    {L"_UNCOMPRESSEDAUDIOFORMAT", TKIND_RECORD, 0},
    {L"APO_CONNECTION_PROPERTY", TKIND_RECORD, 0},
    {L"APO_CONNECTION_DESCRIPTOR", TKIND_RECORD, 0},
    {L"_tagpropertykey", TKIND_RECORD, 0},
    {L"APO_FLAG", TKIND_ENUM, 0},
    {L"APO_BUFFER_FLAGS", TKIND_ENUM, 0},
    {L"APO_CONNECTION_BUFFER_TYPE", TKIND_ENUM, 0},
    {nullptr, TKIND_ENUM, 0},
    {nullptr, TKIND_ENUM, 0},
    {L"EDataFlow", TKIND_ALIAS, 0},
    {L"ERole", TKIND_ALIAS, 0},
    {L"UINT_PTR", TKIND_ALIAS, 0},
};

void CheckTypeLibrary(const wchar_t* dll) {
    ITypeLib* library = nullptr;
    const HRESULT hr = LoadTypeLibEx(dll, REGKIND_NONE, &library);
    check(SUCCEEDED(hr), "the type library loads from the DLL");
    if (FAILED(hr)) return;
    TLIBATTR* attributes = nullptr;
    library->GetLibAttr(&attributes);
    const GUID libid = {0x289BAE58, 0x15AC, 0x4F0D, {0x9A, 0x04, 0xDF, 0x73, 0x64, 0xF2, 0x89, 0x5A}};
    check(IsEqualGUID(attributes->guid, libid) && attributes->wMajorVerNum == 1 &&
              attributes->wMinorVerNum == 0 && attributes->lcid == 0x409 && attributes->syskind == SYS_WIN64,
          "library {289BAE58-...}, version 1.0, locale 0x409, 64-bit");
    library->ReleaseTLibAttr(attributes);
    BSTR name = nullptr;
    library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
    check(name != nullptr && std::wcscmp(name, L"TovanQEL2APODlllib") == 0,
          "library name TovanQEL2APODlllib");
    SysFreeString(name);

    const UINT count = library->GetTypeInfoCount();
    std::printf("type library: %u types\n", count);
    check(count == sizeof kTypes / sizeof kTypes[0], "22 types");
    std::vector<bool> found(sizeof kTypes / sizeof kTypes[0], false);
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(library->GetTypeInfo(i, &info))) continue;
        TYPEATTR* type = nullptr;
        info->GetTypeAttr(&type);
        BSTR typeName = nullptr;
        library->GetDocumentation(static_cast<INT>(i), &typeName, nullptr, nullptr, nullptr);
        bool matched = false;
        for (size_t k = 0; k < found.size() && !matched; ++k) {
            if (found[k] || kTypes[k].kind != type->typekind || kTypes[k].functions != type->cFuncs) continue;
            const bool named = typeName != nullptr && std::wcsncmp(typeName, L"__", 2) != 0;
            if (kTypes[k].name == nullptr ? !named : named && std::wcscmp(kTypes[k].name, typeName) == 0) {
                found[k] = matched = true;
            }
        }
        if (!matched)
            std::printf("unexpected type %ls (kind %d, %d functions)\n", typeName, type->typekind,
                        type->cFuncs);
        check(matched, "each type is one of the expected ones");
        if (type->typekind == TKIND_COCLASS) {
            const CLSID clsid = {
                0xBA99D4DB, 0x9AAF, 0x428C, {0xA0, 0x24, 0x6F, 0xCF, 0x76, 0x8A, 0x75, 0x68}};
            check(IsEqualGUID(type->guid, clsid) && (type->wTypeFlags & TYPEFLAG_FCANCREATE) != 0,
                  "the class {BA99D4DB-...}, creatable");
            check(type->cImplTypes == 6, "the class implements six interfaces");
            for (UINT k = 0; k < type->cImplTypes; ++k) {
                INT flags = 0;
                HREFTYPE ref = 0;
                ITypeInfo* implemented = nullptr;
                BSTR implName = nullptr;
                info->GetImplTypeFlags(k, &flags);
                info->GetRefTypeOfImplType(k, &ref);
                if (SUCCEEDED(info->GetRefTypeInfo(ref, &implemented))) {
                    implemented->GetDocumentation(MEMBERID_NIL, &implName, nullptr, nullptr, nullptr);
                    implemented->Release();
                }
                if ((flags & IMPLTYPEFLAG_FDEFAULT) != 0)
                    check(implName != nullptr && std::wcscmp(implName, L"ITovanQEL2APO") == 0,
                          "the default interface is ITovanQEL2APO");
                SysFreeString(implName);
            }
        }
        SysFreeString(typeName);
        info->ReleaseTypeAttr(type);
        info->Release();
    }
    library->Release();
}

void CheckVersion(const wchar_t* dll) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll, &handle);
    check(size > 0, "a version resource");
    if (size == 0) return;
    std::vector<BYTE> data(size);
    GetFileVersionInfoW(dll, 0, size, data.data());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length);
    check(fixed != nullptr && fixed->dwFileVersionMS == 0x00000008 && fixed->dwFileVersionLS == 0x00040020,
          "file version 0.8.4.32");
    check(fixed != nullptr && fixed->dwProductVersionMS == 0x00000008 &&
              fixed->dwProductVersionLS == 0x00040020,
          "product version 0.8.4.32");
    check(fixed != nullptr && fixed->dwFileType == VFT_DLL, "a DLL by its version resource");
    wchar_t* text = nullptr;
    VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<void**>(&text),
                   &length);
    check(text != nullptr && std::wcscmp(text, L"0.8.4.32") == 0, "file version text 0.8.4.32");
}

BOOL CALLBACK NoteType(HMODULE, LPWSTR type, LONG_PTR seen) {
    if (IS_INTRESOURCE(type) && reinterpret_cast<ULONG_PTR>(type) == 24)
        *reinterpret_cast<bool*>(seen) = true;
    return TRUE;
}

void CheckScriptsAndManifest(const wchar_t* dll) {
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    check(module != nullptr, "the DLL opens as data");
    if (module == nullptr) return;
    const struct {
        UINT id;
        const char* contains;
    } scripts[] = {{101, "'TovanQEL2APODllv211.DLL'"}, {110, "InprocServer32 = s '%MODULE%'"}};
    for (const auto& script : scripts) {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(script.id), L"REGISTRY");
        const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
        const char* text =
            found != nullptr ? static_cast<const char*>(LockResource(LoadResource(module, found))) : nullptr;
        const std::string body = text != nullptr ? std::string(text, size) : std::string();
        check(body.find(script.contains) != std::string::npos,
              script.id == 101 ? "REGISTRY 101: the AppID script" : "REGISTRY 110: the class script");
    }
    bool manifest = false;
    EnumResourceTypesW(module, NoteType, reinterpret_cast<LONG_PTR>(&manifest));
    check(!manifest, "no manifest");
    FreeLibrary(module);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::printf("usage: dll_resources_check DLL\n");
        return 2;
    }
    CheckTypeLibrary(argv[1]);
    CheckVersion(argv[1]);
    CheckScriptsAndManifest(argv[1]);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
