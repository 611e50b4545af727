/*
 * Turns points of frequency and gain into one gain per analysis band. eq_curve_set writes only the
 * pending half and marks it dirty; eq_curve_commit copies enable and gains to the active half.
 * eq_curve_init must come first, since eq_curve_set reads the band centres and count from the
 * record.
 */
#include "core/bands/eq_curve.h"

#include <algorithm>

namespace zet {

void eq_curve_init(eq_curve* curve, const std::uint32_t* band_centres, std::uint32_t band_count) {
    *curve = eq_curve{};
    curve->band_centres = band_centres;
    curve->band_count = std::min(band_count, max_analysis_bands);
    const std::array<std::int32_t, default_curve_frequencies.size()> flat{};
    eq_curve_set(curve, default_curve_frequencies, flat);
}

void eq_curve_set(eq_curve* curve, std::span<const std::uint32_t> frequencies,
                  std::span<const std::int32_t> gains) {
    const std::size_t count = std::min(frequencies.size(), gains.size());
    const std::span<const std::uint32_t> centres(curve->band_centres, curve->band_count);
    const band_curve_change change = band_curve_set_frequencies(
        &curve->mapping, centres, &curve->point_count, curve->point_frequencies, frequencies.first(count));
    std::array<std::int32_t, max_analysis_bands> band_values{};
    // On false, the pending band gains and the dirty flag stay as they were.
    if (!band_curve_set_values(curve->mapping, change, gains.first(count), -eq_curve_gain_limit,
                               eq_curve_gain_limit, curve->point_gains,
                               std::span(band_values).first(curve->band_count), band_curve_mode::value))
        return;
    for (std::uint32_t j = 0; j < curve->band_count; ++j)
        curve->pending_gains[j] = curve_level_db130(band_values[j]);
    curve->dirty = 1;
}

void eq_curve_commit(eq_curve* curve) {
    // A new pending_enable alone is not picked up here: its writer must set dirty too.
    if (curve->dirty == 0) return;
    curve->active_enable = curve->pending_enable;
    std::copy_n(curve->pending_gains.begin(), curve->band_count, curve->active_gains.begin());
    curve->dirty = 0;
}

}  // namespace zet
