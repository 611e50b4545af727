#pragma once

// What the host targets share: the input read front to back (missing bytes read as zero, so that
// every input is a valid one), the failure report and the trace switch.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class input_reader {
  public:
    input_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return std::uint32_t(u16()) | (std::uint32_t(u16()) << 16); }

    // One of the values, by the next byte.
    template <class T, std::size_t n>
    T pick(const T (&values)[n]) {
        return values[u8() % n];
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

[[noreturn]] inline void fail(const char* target, const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "%s: %s (%ld, %ld)\n", target, what, a, b);
    std::abort();
}

}  // namespace fuzz
