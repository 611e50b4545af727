#pragma once

#include <array>
#include <cstdint>

// The channel mixer's constant tables: per mode its steering segments, its output list with the
// quarter turns and ambience gains, and the decorrelator's delay lines.
namespace zet {

// Direction indices below `upper` (and at least the previous segment's upper) pan the directional
// pair onto channels a and b: a gets gain[0] p1 + gain[1] p2, b gets gain[2] p1 + gain[3] p2.
struct chmix_segment {
    std::uint16_t upper;
    std::uint8_t channel_a;
    std::uint8_t channel_b;
    std::array<float, 4> gain;  // Ga1, Ga2, Gb1, Gb2
};

// One entry of a mode's output list.
struct chmix_output {
    std::uint8_t channel;
    std::int8_t quarter_turn;                // 0, +1 (times j) or -1 (times -j)
    std::array<float, 5> speaker_gains;      // ambience 1, ambience 2, d1, d2, d3
    std::array<float, 2> virtualizer_gains;  // ambience 1, ambience 2
};

struct chmix_mode_table {
    const chmix_segment* segments;
    const chmix_output* outputs;
    std::uint32_t segment_count;
    std::uint32_t output_count;
    std::array<std::uint8_t, 2> source;
};

inline constexpr std::uint32_t chmix_mode_count = 8;  // modes 1 ... 7; entry 0 is unused
extern const chmix_mode_table chmix_modes[chmix_mode_count];

inline constexpr std::uint32_t chmix_decorrelator_bins = 77;
inline constexpr std::uint32_t chmix_ring_entries = 791;  // the lines' lengths added up
inline constexpr std::uint32_t chmix_ring_mirror = 30;    // the longest tap past a line start

struct chmix_delay_line {
    std::uint8_t length;
    std::uint8_t tap0;
    std::uint8_t tap1;
    std::uint8_t tap3;
};
extern const std::array<chmix_delay_line, chmix_decorrelator_bins> chmix_delay_lines;

}  // namespace zet
