/*
 * Keeps the regulator's curves in a pending and an active half. Values given at frequency points
 * are spread over the analysis bands and mark the record dirty when they change; the commit later
 * converts the band values into the active arrays. Initialising goes through the same setter as
 * later updates, so a new record needs a commit before its active band arrays are filled. The
 * scalar settings carry a made-from copy, which lets the commit convert only those that moved.
 */
#include "core/bands/threshold_curve.h"

#include <algorithm>

namespace zet {

namespace {
constexpr std::int32_t default_regulator_amount = 16;
constexpr std::int32_t default_regulator_level_a = 96;  // 6 dB
constexpr std::int32_t default_low_threshold = -192;    // -12 dB
constexpr float amount_steps = 16.0f;
}  // namespace

void threshold_curve_init(threshold_curve* curve, const std::uint32_t* band_centres,
                          std::uint32_t band_count) {
    *curve = threshold_curve{};
    curve->band_centres = band_centres;
    // The band arrays hold max_analysis_bands entries, so a larger count is cut here and the spans
    // and loops below can rely on it.
    curve->band_count = std::min(band_count, max_analysis_bands);
    curve->regulator_amount = default_regulator_amount;
    // Equal to regulator_amount, so the first commit sees no change and leaves amount alone; the
    // converted value is therefore written here too, 16 / 16 = 1.0. Level a follows the same
    // pattern.
    curve->amount_made_from = default_regulator_amount;
    curve->amount = 1.0f;
    curve->regulator_level_a = default_regulator_level_a;
    curve->level_a_made_from = default_regulator_level_a;
    curve->level_a = curve_level_db130(default_regulator_level_a);
    curve->pending_enable = 1;
    const std::array<std::uint32_t, 2> frequencies{curve_frequency_min_hz, curve_frequency_max_hz};
    const std::array<std::int32_t, 2> low{default_low_threshold, default_low_threshold};
    const std::array<std::int32_t, 2> zero{};
    threshold_curve_set(curve, frequencies, low, zero, zero);
}

void threshold_curve_set(threshold_curve* curve, std::span<const std::uint32_t> frequencies,
                         std::span<const std::int32_t> low_thresholds,
                         std::span<const std::int32_t> high_thresholds, std::span<const std::int32_t> flags) {
    // The shortest array decides how many points are used, which keeps every first(count) below
    // within its span.
    const std::size_t count =
        std::min({frequencies.size(), low_thresholds.size(), high_thresholds.size(), flags.size()});
    const std::span<const std::uint32_t> centres(curve->band_centres, curve->band_count);
    // The three value sets share one frequency mapping, so it is updated first and the resulting
    // change is handed to each of them.
    const band_curve_change change = band_curve_set_frequencies(
        &curve->mapping, centres, &curve->point_count, curve->point_frequencies, frequencies.first(count));
    const auto bands = [curve](std::array<std::int32_t, max_analysis_bands>& a) {
        return std::span(a).first(curve->band_count);
    };
    // Three separate tests, because joining them with || would stop at the first change and leave
    // the remaining curves unset.
    if (band_curve_set_values(curve->mapping, change, low_thresholds.first(count), threshold_min_db16,
                              threshold_max_db16, curve->point_low, bands(curve->band_low),
                              band_curve_mode::value))
        curve->dirty = 1;
    if (band_curve_set_values(curve->mapping, change, high_thresholds.first(count), threshold_min_db16,
                              threshold_max_db16, curve->point_high, bands(curve->band_high),
                              band_curve_mode::value))
        curve->dirty = 1;
    if (band_curve_set_values(curve->mapping, change, flags.first(count), 0, 1, curve->point_flags,
                              bands(curve->band_flags), band_curve_mode::flag))
        curve->dirty = 1;
}

void threshold_curve_commit(threshold_curve* curve, std::int32_t* gain_report, std::int32_t* level_report) {
    // Code that writes a pending field directly has to raise dirty as well, or its value stays
    // pending.
    if (curve->dirty == 0) return;
    // Has to come before active_enable is overwritten, or the step from on to off could no longer
    // be seen.
    if (curve->active_enable != 0 && curve->pending_enable == 0)
        threshold_curve_clear_reports(gain_report, level_report);
    curve->active_enable = curve->pending_enable;
    curve->active_alt_mode = curve->pending_alt_mode;
    if (curve->regulator_level_b != curve->level_b_made_from) {
        curve->level_b = curve_level_db130(curve->regulator_level_b);
        curve->level_b_made_from = curve->regulator_level_b;
    }
    if (curve->regulator_amount != curve->amount_made_from) {
        // An amount of 4 becomes 0.25.
        curve->amount = static_cast<float>(curve->regulator_amount) / amount_steps;
        curve->amount_made_from = curve->regulator_amount;
    }
    if (curve->regulator_level_a != curve->level_a_made_from) {
        curve->level_a = curve_level_db130(curve->regulator_level_a);
        curve->level_a_made_from = curve->regulator_level_a;
    }
    for (std::uint32_t j = 0; j < curve->band_count; ++j) {
        curve->active_high[j] = curve_level_db130(curve->band_high[j]);
        curve->active_low[j] = curve_level_db130(curve->band_low[j]);
        curve->active_flags[j] = curve->band_flags[j];
    }
    curve->dirty = 0;
}

void threshold_curve_clear_reports(std::int32_t* gain_report, std::int32_t* level_report) {
    // Clears the full arrays, whatever band_count is.
    std::fill_n(gain_report, max_analysis_bands, 0);
    std::fill_n(level_report, max_analysis_bands, 0);
}

}  // namespace zet
