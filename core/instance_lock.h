#pragma once

#include <atomic>
#include <cstdint>

namespace zet {

// The instance lock between the setters and the commit. It is a word in the instance, so it needs no
// heap on any platform (a threads library may allocate its mutexes lazily). The block thread only
// ever tries it; setters and getters wait, yielding, for the few stores a commit or another setter
// makes under it.
struct zet_fmxr_lock_word {
    std::atomic<std::uint32_t> held;
};

void zet_fmxr_lock_init(zet_fmxr_lock_word* lock);
void zet_fmxr_lock_destroy(zet_fmxr_lock_word* lock);
void zet_fmxr_lock(zet_fmxr_lock_word* lock);
void zet_fmxr_unlock(zet_fmxr_lock_word* lock);
bool zet_fmxr_trylock(zet_fmxr_lock_word* lock);

}  // namespace zet
