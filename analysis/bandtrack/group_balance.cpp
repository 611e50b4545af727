// The group balance: where another group's background in a band comes close to group 0's boosted
// signal, that group's band is attenuated, slew-limited and scaled by the amount. Group 1 keeps its own
// boost while group 0 is silent and takes the attenuation while group 0 carries signal; group 2 always
// takes the attenuation. Background levels, the reference and the attenuation are held at a quarter of
// their real value.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {

namespace {

constexpr float initial_level = -0.11538462f;    // -60 dB real
constexpr float reference_floor = -0.15384616f;  // -80 dB real
constexpr float background_floor = -0.1923077f;  // -100 dB real
constexpr float weight_slope = 52.0f;            // the weight runs from 0 at -90 dB to 1 at -80 dB real
constexpr float weight_start = 0.17307693f;
constexpr float active_level = -0.5769231f;  // -75 dB
constexpr float slew_unit = 1.0f / 8192.0f;
constexpr std::int32_t slew_counter_limit = -32768;
constexpr float silent_power = 1.0e-9f;
constexpr float silent_share = 1.0e-6f;

// One ducked row's bands: its background (followed while group 0 is below its threshold), the
// attenuation it calls for, and the slew-limited output U.
struct duck_rows {
    const bandtrack_row& level_0;
    const bandtrack_row& threshold_0;
    const bandtrack_row& level;
    bandtrack_row& background;
    bandtrack_row& attenuation;
    std::array<std::int32_t, bandtrack_bands>& counter;
    bandtrack_row& output;
};

void duck_row(const bandtrack_balance& g, const duck_rows& x, std::uint32_t n, float depth,
              std::uint32_t active, float step) {
    const float d = g.background_smoothing;
    const float m = g.attenuation_smoothing;
    bandtrack_row& background = x.background;
    bandtrack_row& attenuation = x.attenuation;
    for (std::uint32_t j = 0; j < n; ++j) {
        if (x.threshold_0[j] > x.level_0[j])
            background[j] = d * background[j] + (1.0f - d) * std::max(x.level[j] / 4.0f, background_floor);
        const float weight = weight_slope * (background[j] + weight_start);
        attenuation[j] =
            m * attenuation[j] + (1.0f - m) * std::max(0.0f, std::min(depth, weight)) *
                                     std::min(0.0f, g.reference[j] - (*g.offsets)[j] - background[j]);
    }

    // The slew counter moves at most one step per block, releasing while group 0 is mostly
    // inactive. The output is the counter's new step, or the attenuation itself while that lies
    // within a step of the counter, so from one block to the next it can move by up to two steps.
    auto& counter = x.counter;
    for (std::uint32_t j = 0; j < n; ++j) {
        const float current = static_cast<float>(counter[j]) * step;
        float value;
        if (attenuation[j] > current + step || active <= n / 4) {
            counter[j] = counter[j] < 0 ? counter[j] + 1 : 0;
            value = current + step;
        } else if (attenuation[j] < current - step) {
            counter[j] = std::max(counter[j] - 1, slew_counter_limit);
            value = current - step;
        } else {
            value = attenuation[j];
        }
        x.output[j] = 4.0f * g.amount * std::min(value, 0.0f);
    }
}

#if ZET_SIMD_AVX2
// duck_row eight bands at a time, each band's selections as lane masks and blends in the portable
// loop's order; the last group reads and writes only the first n bands.
ZET_TARGET_AVX2 void duck_row_avx2(const bandtrack_balance& g, const duck_rows& x, std::uint32_t n,
                                   float depth, std::uint32_t active, float step) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 d = _mm256_set1_ps(g.background_smoothing);
    const __m256 d_rest = _mm256_set1_ps(1.0f - g.background_smoothing);
    const __m256 m = _mm256_set1_ps(g.attenuation_smoothing);
    const __m256 m_rest = _mm256_set1_ps(1.0f - g.attenuation_smoothing);
    const __m256 steps = _mm256_set1_ps(step);
    const __m256 releasing = active <= n / 4 ? _mm256_castsi256_ps(_mm256_set1_epi32(-1)) : zero;
    for (std::uint32_t j = 0; j < n; j += 8) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - j)), lane);
        const __m256 level_0 = _mm256_maskload_ps(&x.level_0[j], mask);
        const __m256 threshold_0 = _mm256_maskload_ps(&x.threshold_0[j], mask);
        const __m256 level = _mm256_maskload_ps(&x.level[j], mask);
        __m256 background = _mm256_maskload_ps(&x.background[j], mask);
        __m256 attenuation = _mm256_maskload_ps(&x.attenuation[j], mask);
        __m256i counter = _mm256_maskload_epi32(&x.counter[j], mask);
        const __m256 reference = _mm256_maskload_ps(&g.reference[j], mask);
        const __m256 offsets = _mm256_maskload_ps(&(*g.offsets)[j], mask);

        // std::max(v, floor) is floor when v < floor: max_ps(floor, v).
        const __m256 quarter =
            _mm256_max_ps(_mm256_set1_ps(background_floor), _mm256_div_ps(level, _mm256_set1_ps(4.0f)));
        const __m256 followed = _mm256_add_ps(_mm256_mul_ps(d, background), _mm256_mul_ps(d_rest, quarter));
        background = _mm256_blendv_ps(background, followed, _mm256_cmp_ps(threshold_0, level_0, _CMP_GT_OQ));
        const __m256 weight = _mm256_mul_ps(_mm256_set1_ps(weight_slope),
                                            _mm256_add_ps(background, _mm256_set1_ps(weight_start)));
        // std::min(depth, weight) is weight when weight < depth; std::max(0, v) is v when 0 < v;
        // std::min(0, v) is v when v < 0.
        const __m256 depth_lanes = _mm256_set1_ps(depth);
        const __m256 lower =
            _mm256_blendv_ps(depth_lanes, weight, _mm256_cmp_ps(weight, depth_lanes, _CMP_LT_OQ));
        const __m256 share = _mm256_blendv_ps(zero, lower, _mm256_cmp_ps(zero, lower, _CMP_LT_OQ));
        const __m256 gap = _mm256_sub_ps(_mm256_sub_ps(reference, offsets), background);
        const __m256 below = _mm256_blendv_ps(zero, gap, _mm256_cmp_ps(gap, zero, _CMP_LT_OQ));
        attenuation =
            _mm256_add_ps(_mm256_mul_ps(m, attenuation), _mm256_mul_ps(_mm256_mul_ps(m_rest, share), below));

        const __m256 current = _mm256_mul_ps(_mm256_cvtepi32_ps(counter), steps);
        const __m256 up = _mm256_add_ps(current, steps);
        const __m256 down = _mm256_sub_ps(current, steps);
        const __m256 rises = _mm256_or_ps(_mm256_cmp_ps(attenuation, up, _CMP_GT_OQ), releasing);
        const __m256 falls = _mm256_andnot_ps(rises, _mm256_cmp_ps(attenuation, down, _CMP_LT_OQ));
        const __m256i released = _mm256_and_si256(_mm256_add_epi32(counter, _mm256_set1_epi32(1)),
                                                  _mm256_cmpgt_epi32(_mm256_setzero_si256(), counter));
        const __m256i lowered = _mm256_max_epi32(_mm256_sub_epi32(counter, _mm256_set1_epi32(1)),
                                                 _mm256_set1_epi32(slew_counter_limit));
        counter = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(counter), _mm256_castsi256_ps(lowered), falls));
        counter = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(counter), _mm256_castsi256_ps(released), rises));
        __m256 value = _mm256_blendv_ps(attenuation, down, falls);
        value = _mm256_blendv_ps(value, up, rises);
        // std::min(value, 0) is 0 when 0 < value.
        const __m256 capped = _mm256_blendv_ps(value, zero, _mm256_cmp_ps(zero, value, _CMP_LT_OQ));
        const __m256 out =
            _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), _mm256_set1_ps(g.amount)), capped);

        _mm256_maskstore_ps(&x.background[j], mask, background);
        _mm256_maskstore_ps(&x.attenuation[j], mask, attenuation);
        _mm256_maskstore_epi32(&x.counter[j], mask, counter);
        _mm256_maskstore_ps(&x.output[j], mask, out);
    }
}
#endif

}  // namespace

void bandtrack_balance_reset(bandtrack_balance* balance) {
    for (auto& row : balance->slew_counters) row.fill(0);
    balance->amount = 0.0f;
    for (auto& row : balance->attenuation) row.fill(0.0f);
    for (auto& row : balance->background) row.fill(initial_level);
    balance->smoothed_activity_0 = 0.0f;
    balance->smoothed_activity_1 = 0.0f;
    balance->activity_difference = 0.0f;
    balance->reference.fill(initial_level);
    balance->crossfade = 0.0f;
}

void bandtrack_group_balance(bandtrack_state* state, bandtrack_block* block) {
    bandtrack_balance& g = state->balance;
    const std::uint32_t n = block->bands;
    const bandtrack_row& level_0 = state->smoothed[0];
    const bandtrack_row& threshold_0 = block->thresholds[0];
    const bandtrack_row& signal_0 = state->signal[0];
    const bandtrack_row& gain_0 = block->gains[0];

    // A long-term measure of group 0's boosted signal level.
    const float keep = g.reference_coeff;
    for (std::uint32_t j = 0; j < n; ++j)
        g.reference[j] = keep * g.reference[j] +
                         (1.0f - keep) * std::max((signal_0[j] + gain_0[j]) / 4.0f, reference_floor);

    const float d = g.background_smoothing;
    const float activity_0 = block->activity[0];
    const float activity_1 = block->activity[1];
    g.activity_difference =
        0.95f * g.activity_difference + 0.05f * std::clamp(activity_0 - activity_1, 0.0f, 1.0f);
    g.smoothed_activity_0 = d * g.smoothed_activity_0 + (1.0f - d) * activity_0;
    g.smoothed_activity_1 = d * g.smoothed_activity_1 + (1.0f - d) * activity_1;

    std::uint32_t active = 0;
    for (std::uint32_t j = 0; j < n; ++j)
        if (level_0[j] > threshold_0[j] && level_0[j] > active_level) ++active;
    const float step = g.slew_base * slew_unit;

    std::array<bandtrack_row, bandtrack_groups> output{};  // U of rows 1 and 2
    const std::uint32_t ducked = block->rows == 3 ? 2 : 1;
    for (std::uint32_t i = 0; i < ducked; ++i) {
        const std::uint32_t row = i + 1;
        const float calm = g.smoothed_activity_0 < 0.0f ? 1.0f + g.smoothed_activity_0 : 1.0f;
        const float depth = row == 1 ? std::min(calm, g.activity_difference) : calm;
        bandtrack_row& background = g.background[i];
        bandtrack_row& attenuation = g.attenuation[i];
        const duck_rows rows{level_0,    threshold_0, state->smoothed[row],
                             background, attenuation, g.slew_counters[i],
                             output[i]};
#if ZET_SIMD_AVX2
        if (state->path == simd_path::avx2) {
            duck_row_avx2(g, rows, n, depth, active, step);
            continue;
        }
#endif
        duck_row(g, rows, n, depth, active, step);
    }

    // Group 1 crossfades from the attenuation to its own boost while group 0 is silent.
    float power_0 = 0.0f;
    float power_1 = 0.0f;
    for (std::uint32_t j = 0; j < n; ++j) {
        power_0 = power_0 + block->powers[0][j];
        power_1 = power_1 + block->powers[1][j];
    }
    const bool silent = power_0 < silent_power && power_0 < silent_share * power_1;
    g.crossfade =
        std::clamp(silent ? g.crossfade + g.crossfade_step : g.crossfade - g.crossfade_step, 0.0f, 1.0f);
    const float x = g.crossfade;
    for (std::uint32_t j = 0; j < n; ++j)
        block->gains[1][j] = x * block->gains[1][j] + (1.0f - x) * output[0][j];
    if (block->rows == 3) {
        block->gains[2].fill(0.0f);
        for (std::uint32_t j = 0; j < n; ++j) block->gains[2][j] = output[1][j];
    }
}

}  // namespace zet
