#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/bands/band_curve.h"

// The band gain regulator's thresholds (property 22) with its switches and amounts (properties 23 to
// 27). The regulator reads the active band arrays, the amount and the two levels straight from the
// record. Setters write the pending half under the instance lock; the commit makes it active.
namespace zet {

inline constexpr std::int32_t threshold_min_db16 = -2080;  // -130 dB
inline constexpr std::int32_t threshold_max_db16 = 0;

struct threshold_curve {
    const std::uint32_t* band_centres;
    std::uint32_t band_count;
    std::int32_t dirty;
    float amount;                    // regulator_amount / 16
    std::int32_t amount_made_from;   // the regulator_amount that amount was made from
    std::int32_t regulator_amount;   // 0 ... 16
    float level_b;                   // level_db130
    std::int32_t level_b_made_from;  //
    std::int32_t regulator_level_b;  // level_db16
    float level_a;                   // level_db130
    std::int32_t level_a_made_from;  //
    std::int32_t regulator_level_a;  // level_db16
    std::int32_t active_alt_mode;
    std::int32_t pending_alt_mode;
    std::int32_t active_enable;
    std::int32_t pending_enable;
    band_curve_mapping mapping;
    std::int32_t point_count;
    std::array<std::uint32_t, max_curve_points> point_frequencies;  // Hz
    std::array<std::int32_t, max_curve_points> point_high;          // level_db16
    std::array<std::int32_t, max_analysis_bands> band_high;         // level_db16
    std::array<std::int32_t, max_curve_points> point_low;
    std::array<std::int32_t, max_analysis_bands> band_low;
    std::array<std::int32_t, max_curve_points> point_flags;  // 0 or 1
    std::array<std::int32_t, max_analysis_bands> band_flags;
    std::array<float, max_analysis_bands> active_high;  // level_db130
    std::array<float, max_analysis_bands> active_low;   // level_db130
    std::array<std::int32_t, max_analysis_bands> active_flags;
};

// Two points at 20 Hz and 20 kHz with low thresholds of -12 dB, high thresholds of 0 dB and no flags;
// amount 16, level a 6 dB, level b 0; enable pending on, active off; dirty.
void threshold_curve_init(threshold_curve* curve, const std::uint32_t* band_centres,
                          std::uint32_t band_count);
// Arrays of equal length, checked by the setter.
void threshold_curve_set(threshold_curve* curve, std::span<const std::uint32_t> frequencies,
                         std::span<const std::int32_t> low_thresholds,
                         std::span<const std::int32_t> high_thresholds, std::span<const std::int32_t> flags);
// The reports are the regulator's two per-band arrays in the instance, max_analysis_bands entries each.
// Switching the regulator from on to off clears both.
void threshold_curve_commit(threshold_curve* curve, std::int32_t* gain_report, std::int32_t* level_report);
void threshold_curve_clear_reports(std::int32_t* gain_report, std::int32_t* level_report);

}  // namespace zet
