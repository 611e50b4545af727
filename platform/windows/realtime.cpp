// The real-time sections of this module, found in its own image headers.
#include "platform/realtime.h"

#include <cstring>

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's base, made by the linker

namespace {

// The real-time name of a section, or null.
const char* RealtimeName(const IMAGE_SECTION_HEADER& section) noexcept {
    for (const char* name : kRealtimeSectionNames) {
        // Section names are eight bytes, NUL-padded when shorter.
        const std::size_t length = std::strlen(name);
        if (std::memcmp(section.Name, name, length) == 0 &&
            (length == IMAGE_SIZEOF_SHORT_NAME || section.Name[length] == 0)) {
            return name;
        }
    }
    return nullptr;
}

}  // namespace

UINT32 FindRealtimeSections(RealtimeSection* sections, UINT32 capacity) noexcept {
    const auto* base = reinterpret_cast<const BYTE*>(&__ImageBase);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    UINT32 found = 0;
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections && found < capacity; ++i, ++section) {
        const char* name = RealtimeName(*section);
        if (name == nullptr || section->Misc.VirtualSize == 0) continue;
        sections[found++] = {name, base + section->VirtualAddress, section->Misc.VirtualSize};
    }
    return found;
}

UINT32 LockRealtimeSections() noexcept {
    RealtimeSection sections[kRealtimeSectionCount];
    const UINT32 found = FindRealtimeSections(sections, kRealtimeSectionCount);
    UINT32 locked = 0;
    for (UINT32 i = 0; i < found; ++i) {
        if (VirtualLock(const_cast<BYTE*>(sections[i].address), sections[i].bytes)) ++locked;
    }
    return locked;
}
