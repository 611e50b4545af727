// registry_check STEP [DLL]: one step of the registration test, run between the calls of regsvr32.
//
//   registered DLL       every entry of the registration is there, with the values of the DLL's
//                        own registration record and its path as the module's
//   unregistered         the class, its type library and its APO entries are gone; the AppID entries stay
//   nothing              no entry of the registration at all
//   after-typelib-failure  the APO entries were undone; the scripts' entries stay
//   add-stale, no-stale  a subkey of the class key that no script names, made, and found gone
//   clean                removes every entry of the registration
//   block-apo, block-typelib, unblock
//                        makes the APO key, or the type library's key, impossible to write (a volatile
//                        parent takes no lasting subkey), and undoes that
//
// Exit code 0 when every check held.
#include <windows.h>
// windows.h first
#include <oleauto.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "check.h"
#include "platform/apo.h"

namespace {

const wchar_t* const kClassKey = L"CLSID\\{BA99D4DB-9AAF-428C-A024-6FCF768A7568}";
const wchar_t* const kApoKey = L"AudioEngine\\AudioProcessingObjects\\{BA99D4DB-9AAF-428C-A024-6FCF768A7568}";
const wchar_t* const kAppIdKey = L"AppID\\{18A5395C-F7C7-45D1-8D6D-F6BF56FE9427}";
const wchar_t* const kAppIdModuleKey = L"AppID\\TovanQEL2APODllv211.DLL";
const wchar_t* const kTypeLibKey = L"TypeLib\\{289BAE58-15AC-4F0D-9A04-DF7364F2895A}";
const wchar_t* const kAppId = L"{18A5395C-F7C7-45D1-8D6D-F6BF56FE9427}";
const wchar_t* const kOwnInterface = L"{ACA32C80-30EC-4D96-9022-CC6A4F70EAE2}";
const GUID kLibId = {0x289BAE58, 0x15AC, 0x4F0D, {0x9A, 0x04, 0xDF, 0x73, 0x64, 0xF2, 0x89, 0x5A}};
const CLSID kClsid = {0xBA99D4DB, 0x9AAF, 0x428C, {0xA0, 0x24, 0x6F, 0xCF, 0x76, 0x8A, 0x75, 0x68}};

bool KeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A string value, or "<missing>".
std::wstring String(const wchar_t* path, const wchar_t* name) {
    wchar_t text[4096];
    DWORD size = sizeof text;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<missing>";
    const LONG code = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (code != ERROR_SUCCESS || type != REG_SZ) return L"<missing>";
    return std::wstring(text, size / sizeof(wchar_t)).c_str();
}

// A DWORD value, or 0xDEADBEEF.
DWORD Number(const wchar_t* path, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xDEADBEEF;
    const LONG code = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return code == ERROR_SUCCESS && type == REG_DWORD ? value : 0xDEADBEEF;
}

bool TypeLibRegistered() {
    BSTR path = nullptr;
    const HRESULT hr = QueryPathOfRegTypeLib(kLibId, 1, 0, 0x409, &path);
    SysFreeString(path);
    return SUCCEEDED(hr) || KeyExists(kTypeLibKey);
}

void CheckAppIdEntries(bool present) {
    check(String(kAppIdKey, nullptr) == (present ? L"TovanQEL2APODllv211" : L"<missing>"),
          present ? "AppID\\{18A5...}: its name" : "no AppID\\{18A5...}");
    check(String(kAppIdModuleKey, L"AppID") == (present ? kAppId : L"<missing>"),
          present ? "AppID\\TovanQEL2APODllv211.DLL: AppID" : "no AppID\\TovanQEL2APODllv211.DLL");
}

// The registration record, read from the DLL itself.
bool ReadRecord(HMODULE module, APO_REG_PROPERTIES* out) {
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    FARPROC entry = GetProcAddress(module, "DllGetClassObject");
    if (entry == nullptr) return false;
    GetClassObjectFn get = nullptr;
    std::memcpy(&get, &entry, sizeof get);
    IClassFactory* factory = nullptr;
    if (FAILED(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return false;
    IAudioProcessingObject* apo = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IAudioProcessingObject, reinterpret_cast<void**>(&apo));
    factory->Release();
    if (FAILED(hr)) return false;
    APO_REG_PROPERTIES* props = nullptr;
    hr = apo->GetRegistrationProperties(&props);
    apo->Release();
    if (FAILED(hr)) return false;
    *out = *props;
    CoTaskMemFree(props);
    return true;
}

void CheckRegistered(const wchar_t* dll) {
    HMODULE module = LoadLibraryW(dll);
    check(module != nullptr, "the DLL loads");
    if (module == nullptr) return;
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(module, path, 32768);
    check(length > 0 && length < 32768, "the DLL's path");
    std::printf("module: %ls\n", path);

    check(String(kClassKey, nullptr) == L"TovanQEL2APO Class", "CLSID\\{BA99...}: TovanQEL2APO Class");
    const std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
    check(String(server.c_str(), nullptr) == path, "InprocServer32: the module's own path, as it stands");
    check(String(server.c_str(), L"ThreadingModel") == L"Both", "InprocServer32: ThreadingModel Both");
    CheckAppIdEntries(true);

    BSTR typelib = nullptr;
    const HRESULT hr = QueryPathOfRegTypeLib(kLibId, 1, 0, 0x409, &typelib);
    check(SUCCEEDED(hr) && typelib != nullptr && std::wcscmp(typelib, path) == 0,
          "the type library is registered at the module's path");
    SysFreeString(typelib);

    APO_REG_PROPERTIES record{};
    const bool read = ReadRecord(module, &record);
    check(read, "the DLL's registration record");
    if (read) {
        check(String(kApoKey, L"FriendlyName") == record.szFriendlyName, "APO: FriendlyName");
        check(String(kApoKey, L"Copyright") == record.szCopyrightInfo && record.szCopyrightInfo[0] != 0,
              "APO: Copyright");
        const struct {
            const wchar_t* name;
            DWORD value;
        } numbers[] = {
            {L"MajorVersion", 1},         {L"MinorVersion", 0},          {L"Flags", 12},
            {L"MinInputConnections", 1},  {L"MaxInputConnections", 1},   {L"MinOutputConnections", 1},
            {L"MaxOutputConnections", 1}, {L"MaxInstances", 0xFFFFFFFF}, {L"NumAPOInterfaces", 1},
        };
        const DWORD fields[] = {
            record.u32MajorVersion,         record.u32MinorVersion,        static_cast<DWORD>(record.Flags),
            record.u32MinInputConnections,  record.u32MaxInputConnections, record.u32MinOutputConnections,
            record.u32MaxOutputConnections, record.u32MaxInstances,        record.u32NumAPOInterfaces};
        for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
            const DWORD stored = Number(kApoKey, numbers[i].name);
            char what[96];
            std::snprintf(what, sizeof what, "APO: %ls is %lu, the record's", numbers[i].name,
                          static_cast<unsigned long>(numbers[i].value));
            check(stored == numbers[i].value && stored == fields[i], what);
        }
        check(String(kApoKey, L"APOInterface0") == kOwnInterface,
              "APO: APOInterface0 is the class's own interface");
    }
    FreeLibrary(module);
}

void CheckUnregistered() {
    check(!KeyExists(kClassKey), "the class key is gone");
    check(!TypeLibRegistered(), "the type library registration is gone");
    check(!KeyExists(kApoKey), "the APO entries are gone");
    check(KeyExists(L"CLSID"), "CLSID stays");
    CheckAppIdEntries(true);
}

void CheckNothing() {
    check(!KeyExists(kClassKey), "no class key");
    check(!TypeLibRegistered(), "no type library registration");
    check(!KeyExists(kApoKey), "no APO entries");
    CheckAppIdEntries(false);
}

void Clean() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kApoKey);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kAppIdKey);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kAppIdModuleKey);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kTypeLibKey);
}

// A volatile key at `path`, in place of whatever was there; its lasting subkeys cannot be made.
void Block(const wchar_t* path) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path);
    HKEY key = nullptr;
    const LONG code = RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                                      nullptr, &key, nullptr);
    check(code == ERROR_SUCCESS, "a volatile key");
    if (code != ERROR_SUCCESS) return;
    HKEY child = nullptr;
    const LONG refused = RegCreateKeyExW(key, L"probe", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                         nullptr, &child, nullptr);
    check(refused != ERROR_SUCCESS, "a volatile key takes no lasting subkey");
    if (child != nullptr) RegCloseKey(child);
    RegCloseKey(key);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) {
        std::printf("usage: registry_check STEP [DLL]\n");
        return 2;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::wstring step = argv[1];
    if (step == L"registered" && argc == 3) {
        CheckRegistered(argv[2]);
    } else if (step == L"unregistered") {
        CheckUnregistered();
    } else if (step == L"nothing") {
        CheckNothing();
    } else if (step == L"after-typelib-failure") {
        check(!KeyExists(kApoKey), "the APO entries were undone");
        check(String(kClassKey, nullptr) == L"TovanQEL2APO Class", "the class script's entries stay");
        CheckAppIdEntries(true);
    } else if (step == L"add-stale") {
        HKEY key = nullptr;
        const std::wstring stale = std::wstring(kClassKey) + L"\\Stale";
        check(RegCreateKeyExW(HKEY_CLASSES_ROOT, stale.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr) == ERROR_SUCCESS,
              "a stale subkey of the class key");
        if (key != nullptr) RegCloseKey(key);
    } else if (step == L"no-stale") {
        check(!KeyExists((std::wstring(kClassKey) + L"\\Stale").c_str()),
              "registering again replaced the class key whole");
    } else if (step == L"clean") {
        Clean();
        CheckNothing();
    } else if (step == L"block-apo") {
        Block(L"AudioEngine");
    } else if (step == L"block-typelib") {
        Block(kTypeLibKey);
    } else if (step == L"unblock") {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"AudioEngine");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kTypeLibKey);
        check(!KeyExists(L"AudioEngine") && !KeyExists(kTypeLibKey), "unblocked");
    } else {
        std::printf("registry_check: unknown step\n");
        return 2;
    }
    CoUninitialize();
    LocalFree(argv);
    std::printf("registry_check %ls: %d passed, %d failed\n", step.c_str(), g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
