#pragma once

#include <array>
#include <cstdint>

#include "dsp/complex.h"

// The headphone virtualizer's per-rate table (class order 32000, 44100, 48000 Hz), designed from a
// measured head by tools/design_hpvirt_tables.py.
namespace zet {

inline constexpr std::uint32_t hpvirt_rate_classes = 3;
inline constexpr std::uint32_t hpvirt_row = 80;

using hpvirt_row_type = std::array<cplx, hpvirt_row>;

struct hpvirt_table {
    std::array<std::int32_t, 4> line_delays;  // slots; a line delivers the row written delay - 1 slots ago
    std::array<hpvirt_row_type, 4> line_filters;  // per-bin loop gain of each line
    float front_level;                            // direct level of the front pair
    float centre_level;                           // direct level of the centre
    float surround_level;                         // direct level of the surround pair
    std::array<float, hpvirt_row> front_room;     // room weights of the front pair
    std::array<float, hpvirt_row> surround_room;  // room weights of the surround pair
    // Binaural filters: front sum, front difference, centre (real part), surround sum, surround
    // difference, back sum (real part). Sums are near ear plus far ear, differences far minus near.
    std::array<hpvirt_row_type, 6> binaural;
};

extern const hpvirt_table hpvirt_tables[hpvirt_rate_classes];

}  // namespace zet
