#pragma once

#include <array>
#include <cstdint>

// The speaker virtualizer's surround filters per module rate (class order 32000, 44100, 48000 Hz),
// designed from a measured head by tools/design_spkvirt_tables.py.
namespace zet {

inline constexpr std::uint32_t spkvirt_rate_classes = 3;
inline constexpr std::uint32_t spkvirt_sets = 6;   // loudspeaker angles 5, 10, ... 30 degrees
inline constexpr std::uint32_t spkvirt_nodes = 4;  // virtual angles: the set's own, 30, 45, 90 degrees
inline constexpr std::uint32_t spkvirt_bins = 77;
inline constexpr std::uint32_t spkvirt_row_floats = 2 * spkvirt_bins;  // real parts, then imaginary parts

// Node n holds the A rows of sets 0 ... 5, then their B rows.
using spkvirt_table = std::array<float, spkvirt_nodes * 2 * spkvirt_sets * spkvirt_row_floats>;

extern const spkvirt_table spkvirt_tables[spkvirt_rate_classes];

inline constexpr std::uint32_t spkvirt_row_offset(std::uint32_t node, std::uint32_t part, std::uint32_t set) {
    return ((node * 2 + part) * spkvirt_sets + set) * spkvirt_row_floats;
}

}  // namespace zet
