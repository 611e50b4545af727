// The floor tracker: a band's noise floor follows a falling level at once and rises slowly, the more
// slowly the more the band's level fluctuates; or, with a steer, at a pace the steer sets.
#include <algorithm>
#include <cmath>

#include "analysis/bandtrack/bandtrack_state.h"
#include "dsp/level.h"

namespace zet {

namespace {

constexpr float floor_limit = -0.6923077f;   // -90 dB
constexpr float spread_low = 0.0038461538f;  // 0.5 dB: a steady band
constexpr float spread_high = 0.011538462f;  // 1.5 dB: a fluctuating band
constexpr float rise_scale = 2.03125f;

// Enters a vector; returns the mean of the last `length` vectors.
template <std::uint32_t capacity>
const std::array<double, bandtrack_bands>& enter(bandtrack_moving_average<capacity>& average,
                                                 const bandtrack_row& v) {
    const std::uint32_t slot = average.position;
    const double length = average.length;
    const bool rebuild = slot + 1 == average.length;
    for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
        const double part = v[j] / length;
        if (rebuild) {
            average.mean[j] = average.accumulator[j] + part;
            average.accumulator[j] = 0.0;
        } else {
            average.accumulator[j] += part;
            average.mean[j] += (static_cast<double>(v[j]) - average.ring[slot][j]) / length;
        }
    }
    average.ring[slot] = v;
    average.position = rebuild ? 0 : slot + 1;
    return average.mean;
}

}  // namespace

void bandtrack_track_floors(bandtrack_state* state, const float* steer, bandtrack_block* block) {
    bandtrack_floor_tracker& f = state->floor;
    for (std::uint32_t k = 0; k < block->groups; ++k) {
        const bandtrack_row& level = state->smoothed[k];
        bandtrack_row& floor = f.floors[k];
        if (steer != nullptr) {
            const float keep = f.steered_scale * block->activity[0] + f.steered_base;
            for (std::uint32_t j = 0; j < block->bands; ++j) {
                if (level[j] >= floor[j])
                    floor[j] = level[j] * (1.0f - keep) + floor[j] * keep;
                else
                    floor[j] = 0.1f * level[j] + 0.9f * floor[j];
                floor[j] = std::max(floor[j], floor_limit);
            }
            continue;
        }
        // Half the standard deviation of each band's level over the long window, then averaged briefly.
        const auto& mean = enter(f.level_average[k], level);
        const auto& ring = f.level_average[k].ring;
        const std::uint32_t window = f.level_average[k].length;
        bandtrack_row spread{};
        for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
            const float centre = static_cast<float>(mean[j]);
            float sum = 0.0f;
            for (std::uint32_t i = 0; i < window; ++i) {
                const float half = (centre - ring[i][j]) / 2.0f;
                sum = sum + half * half;
            }
            spread[j] = std::sqrt(dsp_ldexp(sum * f.spread_scale_mantissa, f.spread_scale_shift));
        }
        const auto& smoothed_spread = enter(f.spread_average[k], spread);
        for (std::uint32_t j = 0; j < block->bands; ++j) {
            const float q = std::clamp(static_cast<float>(smoothed_spread[j]), spread_low, spread_high);
            const float keep = rise_scale * (q * f.k1 + f.k0);
            floor[j] = std::min(level[j], keep * floor[j] + (1.0f - keep) * level[j]);
            floor[j] = std::max(floor[j], floor_limit);
        }
    }
}

}  // namespace zet
