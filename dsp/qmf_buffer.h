#pragma once

#include <cstdint>

#include "dsp/complex.h"

namespace zet {

// A multichannel block of complex sub-band rows: planes[channel][slot] is a row of `bands` values
// (room for row_capacity), 32-byte aligned. Rows of channels at or above `channels` keep whatever
// they held.
struct qmf_buffer {
    std::uint32_t channels;
    std::uint32_t slots;
    std::uint32_t bands;
    cplx*** planes;
    std::uint32_t plane_capacity;
    std::uint32_t slot_capacity;
    std::uint32_t row_capacity;
};

}  // namespace zet
