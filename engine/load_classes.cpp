// The class objects of an APO DLL, loaded as COM loads an in-process server (Windows only).
#include <cstring>

#include "engine/engine.h"

namespace engine {

ClassObjectSource LoadClassObjects(const char* dll) {
    if (dll == nullptr) return nullptr;
    wchar_t path[32768];
    if (MultiByteToWideChar(CP_UTF8, 0, dll, -1, path, 32768) == 0) return nullptr;
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return nullptr;
    FARPROC entry = GetProcAddress(module, "DllGetClassObject");
    ClassObjectSource source = nullptr;
    if (entry != nullptr) std::memcpy(&source, &entry, sizeof source);
    return source;
}

}  // namespace engine
