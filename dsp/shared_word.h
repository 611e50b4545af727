#pragma once

#include <atomic>
#include <cstdint>

// Words that the block thread writes without the instance lock while another thread may read them
// (the band meter, the regulator's reports). Each is stored and loaded whole; nothing orders them
// against each other, so a reader may see values of consecutive blocks side by side.
namespace zet {

static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);

template <class T>
inline void shared_store(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

template <class T>
inline T shared_load(const T& word) {
    // Loading through a reference to the const word writes nothing.
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
}

}  // namespace zet
