/*
 * Keeps one gain curve per channel slot, all sharing the same point frequencies and mapping.
 * Setting the curves interpolates them into pending band gains and marks them dirty. The commit
 * then copies the pending gains and switch to the active ones, which the row pointers expose.
 * Until that commit, readers of the rows keep seeing the previous gains.
 */
#include "core/bands/channel_eq.h"

#include <algorithm>

namespace zet {

namespace {
constexpr std::array<std::int32_t, max_curve_points> flat_gains{};
}

std::size_t channel_eq_size() {
    carver count(nullptr);
    channel_eq_layout(count);
    return count.used();
}

channel_eq* channel_eq_init(const std::uint32_t* band_centres, std::uint32_t band_count, void* memory) {
    carver c(memory);
    channel_eq* eq = channel_eq_layout(c);
    *eq = channel_eq{};
    // Only the pointer is kept and is read again whenever curves are set, so the caller's array
    // must stay valid.
    eq->band_centres = band_centres;
    eq->band_count = std::min(band_count, max_analysis_bands);
    // The rows point into this same object, so it must not be moved or copied to another address
    // after init.
    for (std::uint32_t slot = 0; slot < channel_eq_slots; ++slot)
        eq->rows[slot] = eq->active_gains[slot].data();
    const std::array<const std::int32_t*, channel_eq_slots> flat{};
    channel_eq_set_curves(eq, default_curve_frequencies, flat);
    return eq;
}

void channel_eq_set_curves(channel_eq* eq, std::span<const std::uint32_t> frequencies,
                           std::span<const std::int32_t* const, channel_eq_slots> gains) {
    const std::size_t count = std::min<std::size_t>(frequencies.size(), max_curve_points);
    const std::span<const std::uint32_t> centres(eq->band_centres, eq->band_count);
    // Done once for all slots; the same change record then makes each slot interpolate again when
    // the frequencies moved.
    const band_curve_change change = band_curve_set_frequencies(
        &eq->mapping, centres, &eq->point_count, eq->point_frequencies, frequencies.first(count));
    for (std::uint32_t slot = 0; slot < channel_eq_slots; ++slot) {
        // A null entry means a flat curve for that slot, not that its old gains are kept.
        const std::span<const std::int32_t> values =
            gains[slot] != nullptr ? std::span<const std::int32_t>(gains[slot], count)
                                   : std::span<const std::int32_t>(flat_gains).first(count);
        std::array<std::int32_t, max_analysis_bands> band_values{};
        if (!band_curve_set_values(eq->mapping, change, values, -channel_eq_gain_limit, channel_eq_gain_limit,
                                   eq->point_gains[slot], std::span(band_values).first(eq->band_count),
                                   band_curve_mode::value))
            continue;
        for (std::uint32_t j = 0; j < eq->band_count; ++j)
            eq->pending_gains[slot][j] = curve_level_db130(band_values[j]);
        eq->dirty = 1;
    }
}

void channel_eq_commit(channel_eq* eq) {
    if (eq->dirty == 0) return;
    eq->dirty = 0;
    // The switch is taken over only when dirty is set, so a change of pending_enable alone does
    // not get past the early return.
    eq->active_enable = eq->pending_enable;
    for (std::uint32_t slot = 0; slot < channel_eq_slots; ++slot)
        std::copy_n(eq->pending_gains[slot].begin(), eq->band_count, eq->active_gains[slot].begin());
}

std::int32_t channel_eq_enabled(const channel_eq* eq) {
    return eq->active_enable;
}

const float* const* channel_eq_rows(const channel_eq* eq) {
    return eq->rows.data();
}

}  // namespace zet
