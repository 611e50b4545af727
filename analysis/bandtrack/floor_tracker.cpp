// The floor tracker: a band's noise floor follows a falling level at once and rises slowly, the more
// slowly the more the band's level fluctuates; or, with a steer, at a pace the steer sets.
#include <algorithm>
#include <cmath>

#include "analysis/bandtrack/bandtrack_state.h"
#include "dsp/avx2_lanes.h"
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

using level_ring = std::array<bandtrack_row, long_window_capacity>;

// Half the standard deviation of each band's level over the window: a float sum over the ring in
// index order per band.
void level_spread(const bandtrack_floor_tracker& f, const std::array<double, bandtrack_bands>& mean,
                  const level_ring& ring, std::uint32_t window, bandtrack_row& spread) {
    for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
        const float centre = static_cast<float>(mean[j]);
        float sum = 0.0f;
        for (std::uint32_t i = 0; i < window; ++i) {
            const float half = (centre - ring[i][j]) / 2.0f;
            sum = sum + half * half;
        }
        spread[j] = std::sqrt(dsp_ldexp(sum * f.spread_scale_mantissa, f.spread_scale_shift));
    }
}

#if ZET_SIMD_AVX2
// level_spread with eight bands side by side, each lane's sum still over the ring in index order;
// the last group reads and writes only the row's bands.
ZET_TARGET_AVX2 void level_spread_avx2(const bandtrack_floor_tracker& f,
                                       const std::array<double, bandtrack_bands>& mean,
                                       const level_ring& ring, std::uint32_t window, bandtrack_row& spread) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 two = _mm256_set1_ps(2.0f);
    // dsp_ldexp by a shift inside the normal range (the caller's condition) is the product with 2^shift.
    const __m256 scale = _mm256_set1_ps(f.spread_scale_mantissa);
    const __m256 power = avx2::power_of_two8(_mm256_set1_epi32(f.spread_scale_shift));
    std::array<float, bandtrack_bands + 4> centres{};
    for (std::uint32_t j = 0; j < bandtrack_bands; ++j) centres[j] = static_cast<float>(mean[j]);
    for (std::uint32_t j = 0; j < bandtrack_bands; j += 8) {
        const __m256i mask =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(bandtrack_bands - j)), lane);
        const __m256 centre = _mm256_loadu_ps(&centres[j]);
        __m256 sum = _mm256_setzero_ps();
        for (std::uint32_t i = 0; i < window; ++i) {
            const __m256 half =
                _mm256_div_ps(_mm256_sub_ps(centre, _mm256_maskload_ps(&ring[i][j], mask)), two);
            sum = _mm256_add_ps(sum, _mm256_mul_ps(half, half));
        }
        _mm256_maskstore_ps(&spread[j], mask,
                            _mm256_sqrt_ps(_mm256_mul_ps(_mm256_mul_ps(sum, scale), power)));
    }
}
#endif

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
#if ZET_SIMD_AVX2
        if (state->path == simd_path::avx2 && f.spread_scale_shift >= -126 && f.spread_scale_shift <= 127)
            level_spread_avx2(f, mean, ring, window, spread);
        else
#endif
            level_spread(f, mean, ring, window, spread);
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
