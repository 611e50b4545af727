#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bands/band_curve.h"
#include "dsp/carve.h"

// The per-channel eq (properties 18 and 19): one gain curve for each of eight channel-group slots,
// all over one set of point frequencies. The band gain regulator receives the eight active rows while
// the eq is enabled. Carved from the instance memory at open only where the profile has regulators.
namespace zet {

inline constexpr std::uint32_t channel_eq_slots = 8;
inline constexpr std::int32_t channel_eq_gain_limit = 480;  // level_db16, 30 dB

struct channel_eq {
    std::int32_t active_enable;
    const std::uint32_t* band_centres;
    std::uint32_t band_count;
    std::array<std::array<float, max_analysis_bands>, channel_eq_slots> active_gains;  // level_db130
    std::array<float*, channel_eq_slots> rows;  // one to each active row
    std::int32_t pending_enable;
    std::int32_t point_count;
    std::array<std::uint32_t, max_curve_points> point_frequencies;  // Hz, shared by the slots
    std::array<std::array<std::int32_t, max_curve_points>, channel_eq_slots> point_gains;  // level_db16
    std::array<std::array<float, max_analysis_bands>, channel_eq_slots> pending_gains;     // level_db130
    std::int32_t dirty;
    band_curve_mapping mapping;
};

template <class Carver>
channel_eq* channel_eq_layout(Carver& c) {
    return c.template take<channel_eq>();
}

// Room for the record, its alignment included.
std::size_t channel_eq_size();
// Ten flat points in every slot, disabled; dirty.
channel_eq* channel_eq_init(const std::uint32_t* band_centres, std::uint32_t band_count, void* memory);
// gains: one pointer per slot to frequencies.size() values; a null pointer stands for a flat slot.
void channel_eq_set_curves(channel_eq* eq, std::span<const std::uint32_t> frequencies,
                           std::span<const std::int32_t* const, channel_eq_slots> gains);
void channel_eq_commit(channel_eq* eq);
std::int32_t channel_eq_enabled(const channel_eq* eq);
const float* const* channel_eq_rows(const channel_eq* eq);

}  // namespace zet
