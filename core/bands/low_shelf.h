#pragma once

#include <array>
#include <cstdint>

#include "dsp/band_matrix.h"

namespace zet {

// The low-shelf properties (ids 14 to 17) and the band gains made from them: the full gain well below
// the corner, none well above it, and a transition falling at 16 * gain / width dB per octave.
struct low_shelf_curve {
    std::int32_t enable_pending;
    std::int32_t enable;
    std::int32_t gain_db16;     // 0 ... 384
    std::int32_t frequency_hz;  // 20 ... 2000
    std::int32_t width;         // 2 ... 64
    const std::uint32_t* band_centres;
    std::uint32_t band_count;
    std::array<float, max_analysis_bands> band_gains;         // level_db130
    std::array<float, max_analysis_bands> active_band_gains;  // the band gains while enabled, else 0
    std::int32_t dirty;                                       // gain, frequency or width changed
};

// Defaults: 12 dB at 200 Hz, width 16, disabled; the band gains are computed for them.
void low_shelf_curve_init(low_shelf_curve* curve, const std::uint32_t* band_centres,
                          std::uint32_t band_count);

// Recomputes the band gains of a dirty record and makes the enable and the gains active. Bands from
// band_count on stay 0.
void low_shelf_curve_commit(low_shelf_curve* curve);

std::array<float, max_analysis_bands> low_shelf_curve_compute(std::int32_t gain_db16,
                                                              std::int32_t frequency_hz, std::int32_t width,
                                                              const std::uint32_t* band_centres,
                                                              std::uint32_t band_count);

}  // namespace zet
