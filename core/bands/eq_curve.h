#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/bands/band_curve.h"

// The eq curve (properties 20 and 21): one gain curve for all channels, whose per-band gains the band
// gain regulator applies while the curve is enabled. Setters write the pending half under the
// instance lock; the commit makes it active.
namespace zet {

inline constexpr std::int32_t eq_curve_gain_limit = 576;  // level_db16, 36 dB

struct eq_curve {
    std::int32_t active_enable;
    const std::uint32_t* band_centres;
    std::uint32_t band_count;
    std::array<float, max_analysis_bands> active_gains;  // level_db130
    std::int32_t pending_enable;
    std::int32_t point_count;
    std::array<std::uint32_t, max_curve_points> point_frequencies;  // Hz
    std::array<std::int32_t, max_curve_points> point_gains;         // level_db16
    std::array<float, max_analysis_bands> pending_gains;            // level_db130
    std::int32_t dirty;
    band_curve_mapping mapping;
};

// Ten flat points, disabled; dirty, so that the first commit makes the defaults active.
void eq_curve_init(eq_curve* curve, const std::uint32_t* band_centres, std::uint32_t band_count);
// Frequencies and gains of equal length, checked by the setter.
void eq_curve_set(eq_curve* curve, std::span<const std::uint32_t> frequencies,
                  std::span<const std::int32_t> gains);
void eq_curve_commit(eq_curve* curve);

}  // namespace zet
