#pragma once

#include <array>
#include <cstdint>

// The per-block records the band modules share. Levels and gains are level_db130, one row per
// channel group (the regulator: per channel) and one entry per analysis band.
namespace zet {

inline constexpr std::uint32_t max_analysis_bands = 20;
inline constexpr std::uint32_t max_band_rows = 8;

struct band_matrix {
    std::uint32_t rows;                     // rows in use
    std::uint32_t bands;                    // analysis bands in use (19 or 20)
    std::array<float*, max_band_rows> row;  // each row has room for max_analysis_bands values
    std::uint32_t row_capacity;             // max_band_rows
    std::uint32_t band_capacity;            // max_analysis_bands
};

// Per-band gains applied in a block, level_db16; every band module adds what it applies.
using band_gain_report = std::array<std::int32_t, max_analysis_bands>;

// Per-band level sums of a block, level_db130.
using band_level_row = std::array<float, max_analysis_bands>;

}  // namespace zet
