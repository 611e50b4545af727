#pragma once

#include <cstddef>
#include <cstdint>

// Carving of caller memory. A module describes its layout once, as a function that takes a carver;
// run over a null base the carver only counts, so the size query and the init cannot disagree:
//
//     template <class Carver> my_state* my_layout(Carver& c) { auto* s = c.template take<my_state>(); ... }
//
// Every record starts on an 8-byte boundary unless it asks for more (rows ask for 32 bytes).
namespace zet {

class carver {
  public:
    // base == nullptr: counting mode, nothing is written and take() returns nullptr.
    explicit carver(void* base) : base_(static_cast<std::uint8_t*>(base)), used_(0) {}

    template <class T>
    T* take(std::size_t count = 1, std::size_t align = alignof(T) < 8 ? 8 : alignof(T)) {
        return static_cast<T*>(take_bytes(sizeof(T) * count, align));  // NOLINT(bugprone-sizeof-expression)
    }

    void* take_bytes(std::size_t bytes, std::size_t align = 8) {
        // The base is not assumed aligned: worst-case slack is counted in both modes.
        std::uint8_t* start = base_ == nullptr ? nullptr : base_ + used_;
        used_ += align - 1 + bytes;
        if (start == nullptr) return nullptr;
        const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) & (align - 1);
        return start + ((align - misalignment) & (align - 1));
    }

    bool counting() const { return base_ == nullptr; }
    std::size_t used() const { return used_; }

  private:
    std::uint8_t* base_;
    std::size_t used_;
};

}  // namespace zet
