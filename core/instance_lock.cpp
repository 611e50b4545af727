/*
 * A spin lock over one atomic word, 0 for free and 1 for held: an acquire exchange takes it and a
 * release store frees it, so the next holder sees what the last one wrote.
 */
#include "core/instance_lock.h"

#include <thread>

namespace zet {

void zet_fmxr_lock_init(zet_fmxr_lock_word* lock) {
    lock->held.store(0, std::memory_order_relaxed);
}

void zet_fmxr_lock_destroy(zet_fmxr_lock_word* lock) {
    lock->held.store(0, std::memory_order_relaxed);
}

void zet_fmxr_lock(zet_fmxr_lock_word* lock) {
    for (unsigned spins = 0;; ++spins) {
        if (lock->held.load(std::memory_order_relaxed) == 0 &&
            lock->held.exchange(1, std::memory_order_acquire) == 0)
            return;
        // The first 64 failed tries spin; later ones yield.
        if (spins >= 64) std::this_thread::yield();
    }
}

void zet_fmxr_unlock(zet_fmxr_lock_word* lock) {
    lock->held.store(0, std::memory_order_release);
}

bool zet_fmxr_trylock(zet_fmxr_lock_word* lock) {
    return lock->held.load(std::memory_order_relaxed) == 0 &&
           lock->held.exchange(1, std::memory_order_acquire) == 0;
}

}  // namespace zet
