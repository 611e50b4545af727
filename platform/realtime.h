#pragma once

// Real-time sections. What the audio thread runs and reads on every period lies in sections of its
// own, whose pages LockRealtimeSections holds in physical memory, so that the audio thread never
// waits there for a page to be read back in:
//
//   ZET_RT_CODE               a function, in .rtcode
//   ZET_RT_CONST_PART(name)   a constant record, in a part of .rtconst of its own, .rtconst$name,
//                             which the linker folds into .rtconst; a record that several objects
//                             each emit (an inline variable, a static of an inline function) is
//                             kept once
//   ZET_RT_DATA               a record of the image, in .rtdata
//
// What the compiler makes for a class on its own (its virtual tables, the thunks that adjust
// `this` for an interface) cannot be marked in the source; the APO's linker script adds them to
// the same sections by name. Elsewhere than on Windows the marks are empty and nothing is locked.
#include "platform/win32.h"

// The three sections, in image order.
inline constexpr const char* kRealtimeSectionNames[] = {".rtcode", ".rtconst", ".rtdata"};
inline constexpr UINT32 kRealtimeSectionCount = 3;

// One real-time section of this module's image.
struct RealtimeSection {
    const char* name;
    const BYTE* address;
    SIZE_T bytes;
};

#if defined(_WIN32)

#define ZET_RT_CODE __attribute__((section(".rtcode")))
#define ZET_RT_CONST_PART(name) __attribute__((section(".rtconst$" #name)))
#define ZET_RT_DATA __attribute__((section(".rtdata")))

// The real-time sections that this module's image holds, at most kRealtimeSectionCount, in image
// order; their number.
UINT32 FindRealtimeSections(RealtimeSection* sections, UINT32 capacity) noexcept;

// Locks the pages of every real-time section of this module in physical memory, as far as the
// system allows (a refusal leaves them pageable and is no error); the number of sections locked.
// The pages belong to the module, not to one object: they stay locked until the module unloads,
// and locking them again is harmless.
UINT32 LockRealtimeSections() noexcept;

#else

#define ZET_RT_CODE
#define ZET_RT_CONST_PART(name)
#define ZET_RT_DATA

inline UINT32 FindRealtimeSections(RealtimeSection*, UINT32) noexcept {
    return 0;
}
inline UINT32 LockRealtimeSections() noexcept {
    return 0;
}

#endif
