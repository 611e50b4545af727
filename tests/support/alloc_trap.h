#pragma once

#include <cstddef>

// Counts heap allocations made by the current thread while armed. It sees malloc, calloc, realloc,
// every operator new (they all end in malloc) and, on Linux, the aligned allocators.
namespace zet::test {

class alloc_trap {
  public:
    alloc_trap();   // arms the trap for this thread
    ~alloc_trap();  // disarms it
    alloc_trap(const alloc_trap&) = delete;
    alloc_trap& operator=(const alloc_trap&) = delete;

    std::size_t count() const;  // allocations seen since arming
};

}  // namespace zet::test
