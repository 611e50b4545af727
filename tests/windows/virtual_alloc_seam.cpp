// The memory seam on Windows: the program's own import of VirtualAlloc is pointed at a filter that
// refuses what it is told to refuse and passes the rest on. Only this program's calls go through
// its import table, so the system and its libraries are not touched.
#include "virtual_alloc_seam.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using VirtualAllocFn = LPVOID(WINAPI*)(LPVOID, SIZE_T, DWORD, DWORD);
VirtualAllocFn g_system = nullptr;
std::atomic<int> g_refused{0};
std::atomic<int> g_granted{0};

LPVOID WINAPI Filter(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    if ((allocationType & MEM_COMMIT) != 0) {
        if (g_granted.load() > 0) {
            --g_granted;
        } else if (g_refused.load() > 0) {
            --g_refused;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    return g_system(address, size, allocationType, protect);
}

// Finds kernel32's VirtualAlloc among the program's imports and points it at the filter.
bool Install() {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + module->Name), "KERNEL32.dll") != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* entry = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(entry->Name), "VirtualAlloc") != 0) continue;
            DWORD saved = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &saved))
                return false;
            g_system = reinterpret_cast<VirtualAllocFn>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(&Filter);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, saved, &saved);
            return true;
        }
    }
    return false;
}

}  // namespace

void posix_refuse_virtual_alloc(int count, int granted) {
    static const bool installed = Install();
    if (!installed) std::abort();  // a seam that cannot refuse would let the test pass unchecked
    g_granted = granted;
    g_refused = count;
}
