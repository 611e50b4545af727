// The boost stage: a band whose signal is quiet against the mode's reference gets up to 20 dB, smoothed
// over time and over its neighbours.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {

namespace {

constexpr float activity_boost_scale = 0.030769348f;  // at most 4 dB either way
constexpr float boost_limit = 0.12307692f;            // 16 dB
constexpr float boost_headroom = 0.046153847f;        // 6 dB
constexpr std::int32_t counter_limit = 100;
constexpr float signal_margin = 0.07692308f;       // 10 dB
constexpr float audible_level = -0.3846154f;       // -50 dB
constexpr float ceiling = 0.15384616f;             // 20 dB
constexpr float gated_ceiling_cut = 0.076934814f;  // 10 dB
constexpr std::array<float, 10> neighbour_reciprocals{
    0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.200012207f, 0.166656494f, 0.142852783f, 0.125f, 0.111114502f};

// One group's per-band steps before the smoothing over neighbours: the boost follows its target
// where the level reaches the threshold, the counters move, the boost decays, and the gains take
// the boost under the ceiling. Returns how many bands reached the threshold.
struct boost_rows {
    const bandtrack_row& level;
    const bandtrack_row& threshold;
    const bandtrack_row& signal;
    bandtrack_row& boost;
    std::array<std::int32_t, bandtrack_bands>& counter;
    bandtrack_row& gain;
};

std::uint32_t boost_bands(const bandtrack_boost_stage& b, const boost_rows& x, std::uint32_t n,
                          float activity_shift, float limit) {
    const bandtrack_row& slope = *b.slopes;
    const bandtrack_row& reference = *b.references;
    const bandtrack_row& level = x.level;
    const bandtrack_row& threshold = x.threshold;
    const bandtrack_row& signal = x.signal;
    bandtrack_row& boost = x.boost;
    auto& counter = x.counter;
    std::uint32_t above = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
        if (!(level[j] >= threshold[j])) continue;
        ++above;
        const float target = std::min({activity_shift + boost_limit,
                                       slope[j] * (level[j] - 2.0f * reference[j]) + boost_headroom,
                                       slope[j] * (signal[j] - 2.0f * reference[j])});
        boost[j] = std::max(0.0f, b.smoothing * boost[j] + b.smoothing_rest * target);
    }
    for (std::uint32_t j = 0; j < n; ++j)
        counter[j] =
            level[j] >= threshold[j] ? std::min(counter[j] + 1, counter_limit) : std::max(counter[j] - 1, 1);
    for (std::uint32_t j = 0; j < n; ++j) {
        if (!(threshold[j] >= level[j])) continue;
        const float decay = static_cast<float>(101 - counter[j]) * b.decay_unit;
        if (boost[j] > decay) boost[j] -= decay;
    }
    for (std::uint32_t j = 0; j < n; ++j)
        if (threshold[j] >= signal[j] + signal_margin && level[j] >= audible_level && boost[j] > b.decay_step)
            boost[j] -= b.decay_step;

    x.gain.fill(0.0f);
    for (std::uint32_t j = 0; j < n; ++j) x.gain[j] = std::min(boost[j], limit);
    return above;
}

#if ZET_SIMD_AVX2
// boost_bands eight bands at a time: each band's selections become lane masks and blends, in the
// portable loop's order of steps; the last group reads and writes only the first n bands.
ZET_TARGET_AVX2 std::uint32_t boost_bands_avx2(const bandtrack_boost_stage& b, const boost_rows& x,
                                               std::uint32_t n, float activity_shift, float limit) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 zero = _mm256_setzero_ps();
    std::uint32_t above = 0;
    x.gain.fill(0.0f);
    for (std::uint32_t j = 0; j < n; j += 8) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - j)), lane);
        const __m256 level = _mm256_maskload_ps(&x.level[j], mask);
        const __m256 threshold = _mm256_maskload_ps(&x.threshold[j], mask);
        const __m256 signal = _mm256_maskload_ps(&x.signal[j], mask);
        const __m256 slope = _mm256_maskload_ps(&(*b.slopes)[j], mask);
        const __m256 twice_reference =
            _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_maskload_ps(&(*b.references)[j], mask));
        __m256 boost = _mm256_maskload_ps(&x.boost[j], mask);
        __m256i counter = _mm256_maskload_epi32(&x.counter[j], mask);

        const __m256 reached =
            _mm256_and_ps(_mm256_cmp_ps(level, threshold, _CMP_GE_OQ), _mm256_castsi256_ps(mask));
        above += static_cast<std::uint32_t>(
            __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(reached))));
        // std::min({a, b, c}): b replaces a when below it, then c the result when below that.
        __m256 target = _mm256_set1_ps(activity_shift + boost_limit);
        const __m256 by_level = _mm256_add_ps(_mm256_mul_ps(slope, _mm256_sub_ps(level, twice_reference)),
                                              _mm256_set1_ps(boost_headroom));
        target = _mm256_blendv_ps(target, by_level, _mm256_cmp_ps(by_level, target, _CMP_LT_OQ));
        const __m256 by_signal = _mm256_mul_ps(slope, _mm256_sub_ps(signal, twice_reference));
        target = _mm256_blendv_ps(target, by_signal, _mm256_cmp_ps(by_signal, target, _CMP_LT_OQ));
        const __m256 followed = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(b.smoothing), boost),
                                              _mm256_mul_ps(_mm256_set1_ps(b.smoothing_rest), target));
        // std::max(0, v) is v only when 0 < v.
        const __m256 raised = _mm256_and_ps(followed, _mm256_cmp_ps(zero, followed, _CMP_LT_OQ));
        boost = _mm256_blendv_ps(boost, raised, reached);

        const __m256i up = _mm256_min_epi32(_mm256_add_epi32(counter, _mm256_set1_epi32(1)),
                                            _mm256_set1_epi32(counter_limit));
        const __m256i down =
            _mm256_max_epi32(_mm256_sub_epi32(counter, _mm256_set1_epi32(1)), _mm256_set1_epi32(1));
        counter = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(down), _mm256_castsi256_ps(up),
                                                       _mm256_cmp_ps(level, threshold, _CMP_GE_OQ)));

        const __m256 decay =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_set1_epi32(101), counter)),
                          _mm256_set1_ps(b.decay_unit));
        const __m256 decays = _mm256_and_ps(_mm256_cmp_ps(threshold, level, _CMP_GE_OQ),
                                            _mm256_cmp_ps(boost, decay, _CMP_GT_OQ));
        boost = _mm256_blendv_ps(boost, _mm256_sub_ps(boost, decay), decays);
        const __m256 step = _mm256_set1_ps(b.decay_step);
        const __m256 gated = _mm256_and_ps(
            _mm256_and_ps(
                _mm256_cmp_ps(threshold, _mm256_add_ps(signal, _mm256_set1_ps(signal_margin)), _CMP_GE_OQ),
                _mm256_cmp_ps(level, _mm256_set1_ps(audible_level), _CMP_GE_OQ)),
            _mm256_cmp_ps(boost, step, _CMP_GT_OQ));
        boost = _mm256_blendv_ps(boost, _mm256_sub_ps(boost, step), gated);

        _mm256_maskstore_ps(&x.boost[j], mask, boost);
        _mm256_maskstore_epi32(&x.counter[j], mask, counter);
        // std::min(boost, limit) is limit only when limit < boost.
        const __m256 ceiling_lanes = _mm256_set1_ps(limit);
        _mm256_maskstore_ps(
            &x.gain[j], mask,
            _mm256_blendv_ps(boost, ceiling_lanes, _mm256_cmp_ps(ceiling_lanes, boost, _CMP_LT_OQ)));
    }
    return above;
}
#endif

}  // namespace

void bandtrack_boost(bandtrack_state* state, bandtrack_block* block) {
    bandtrack_boost_stage& b = state->boost;
    const std::uint32_t n = block->bands;
    for (std::uint32_t k = 0; k < block->groups; ++k) {
        const bandtrack_row& level = state->smoothed[k];
        const bandtrack_row& threshold = block->thresholds[k];
        const bandtrack_row& signal = state->signal[k];
        bandtrack_row& boost = b.boosts[k];
        auto& counter = b.counters[k];

        // The activity moves the boost limit by up to 4 dB.
        const float v = block->activity[k];
        const float v5 = v * v * v * v * v;
        const float activity_shift =
            (std::min(0.0f, (v + v5) / 2.0f) + std::max(0.0f, v)) * activity_boost_scale;
        const float limit = ceiling - gated_ceiling_cut * block->gate;
        bandtrack_row& gain = block->gains[k];
        const boost_rows rows{level, threshold, signal, boost, counter, gain};
        std::uint32_t above;
#if ZET_SIMD_AVX2
        if (state->path == simd_path::avx2)
            above = boost_bands_avx2(b, rows, n, activity_shift, limit);
        else
#endif
            above = boost_bands(b, rows, n, activity_shift, limit);

        // Over the neighbours, in place: each band's mean already holds the smoothed lower bands.
        const float alpha = static_cast<float>(above) / static_cast<float>(2 * n);
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t low = std::max(j, 4u) - 4;
            const std::uint32_t high = std::min(j + 4, n - 1);
            float sum = 0.0f;
            if (high - low == 8) {
                // A full window, the same sum written out: the loop's bookkeeping cost more than its adds.
                const float* g = &gain[low];
                sum = ((((((((sum + g[0]) + g[1]) + g[2]) + g[3]) + g[4]) + g[5]) + g[6]) + g[7]) + g[8];
            } else {
                for (std::uint32_t m = low; m <= high; ++m) sum = sum + gain[m];
            }
            const float mean = sum * neighbour_reciprocals[high - low + 1];
            gain[j] = std::clamp((alpha * gain[j] + mean / 2.0f) / (0.5f + alpha), -1.0f, 1.0f);
        }
    }
}

}  // namespace zet
