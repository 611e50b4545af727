// The input smoother: band levels, shifted by the analyser's level offset, followed quickly on large
// steps and slowly on small ones.
#include <algorithm>
#include <cmath>

#include "analysis/bandtrack/bandtrack_state.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {

namespace {

constexpr float input_floor = -0.9230769f;     // -120 dB
constexpr float small_step = 0.015384615f;     // 2 dB: below it the base coefficient applies
constexpr float large_step = 0.07692308f;      // 10 dB
// Equals large_step less small_step, so the coefficient does not jump where the excess stops
// growing; change the three together.
constexpr float largest_excess = 0.06153846f;  // 8 dB

#if ZET_SIMD_AVX2
// One row eight bands at a time, lane by lane the portable loop's selections and arithmetic; the last
// group reads and writes only the row's bands.
ZET_TARGET_AVX2 void smooth_row_avx2(const bandtrack_rate_constants& rate, float level_offset,
                                     const float* levels, bandtrack_row& smoothed) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::uint32_t j = 0; j < bandtrack_bands; j += 8) {
        // A lane is on while its band index lies inside the row: a row of 20 bands would use four
        // lanes in its third group.
        const __m256i mask =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(bandtrack_bands - j)), lane);
        const __m256 level = _mm256_maskload_ps(levels + j, mask);
        const __m256 kept = _mm256_maskload_ps(&smoothed[j], mask);
        // std::max(x, floor) is floor when x < floor, else x: max_ps(floor, x).
        const __m256 input =
            _mm256_max_ps(_mm256_set1_ps(input_floor), _mm256_add_ps(level, _mm256_set1_ps(level_offset)));
        const __m256 step = _mm256_sub_ps(input, kept);
        // A zero step counts as rising, as in the portable loop.
        const __m256 rising = _mm256_cmp_ps(step, _mm256_setzero_ps(), _CMP_GE_OQ);
        const __m256 d = _mm256_blendv_ps(_mm256_set1_ps(rate.fall_smoothing.d),
                                          _mm256_set1_ps(rate.rise_smoothing.d), rising);
        const __m256 e = _mm256_blendv_ps(_mm256_set1_ps(rate.fall_smoothing.e),
                                          _mm256_set1_ps(rate.rise_smoothing.e), rising);
        const __m256 f = _mm256_blendv_ps(_mm256_set1_ps(rate.fall_smoothing.f),
                                          _mm256_set1_ps(rate.rise_smoothing.f), rising);
        const __m256 size = _mm256_and_ps(step, magnitude);
        __m256 excess = _mm256_sub_ps(size, _mm256_set1_ps(small_step));
        // Both comparisons are strict, so a size exactly on a limit keeps the plain difference, as
        // in the portable loop.
        excess = _mm256_blendv_ps(excess, _mm256_set1_ps(largest_excess),
                                  _mm256_cmp_ps(size, _mm256_set1_ps(large_step), _CMP_GT_OQ));
        excess = _mm256_blendv_ps(excess, _mm256_setzero_ps(),
                                  _mm256_cmp_ps(size, _mm256_set1_ps(small_step), _CMP_LT_OQ));
        const __m256 scaled = _mm256_mul_ps(_mm256_set1_ps(16.0f), excess);
        // The sum is grouped as in the portable loop; float addition is not associative, so
        // regrouping could make the two paths differ.
        const __m256 coeff =
            _mm256_add_ps(_mm256_add_ps(d, _mm256_mul_ps(e, _mm256_mul_ps(_mm256_set1_ps(4.0f), excess))),
                          _mm256_mul_ps(f, _mm256_mul_ps(scaled, scaled)));
        // Lanes that are off leave memory untouched, which keeps the store from running past the
        // row.
        _mm256_maskstore_ps(&smoothed[j], mask,
                            _mm256_add_ps(kept, _mm256_mul_ps(coeff, _mm256_sub_ps(input, kept))));
    }
}
#endif

}  // namespace

// Updates state->smoothed in place, all bandtrack_bands of each row. The floor tracker, signal
// tracker and group balance read those rows, so this has to run before them in a block.
void bandtrack_smooth_input(bandtrack_state* state, float level_offset, const band_matrix* levels,
                            std::uint32_t rows) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        bandtrack_row& smoothed = state->smoothed[r];
#if ZET_SIMD_AVX2
        if (state->path == simd_path::avx2) {
            smooth_row_avx2(*state->rate, level_offset, levels->row[r], smoothed);
            continue;
        }
#endif
        for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
            // The floor applies after the offset, so a very low level cannot drag the smoothed
            // value far below -120 dB and delay the next rise.
            const float input = std::max(levels->row[r][j] + level_offset, input_floor);
            const float step = input - smoothed[j];
            const smoothing_triple& c =
                step >= 0.0f ? state->rate->rise_smoothing : state->rate->fall_smoothing;
            // A step of 6 dB (0.0461538) has an excess of 4 dB (0.0307692), so scaled is 0.492 and
            // the coefficient is d + 0.123 e + 0.242 f.
            const float size = std::fabs(step);
            float excess;
            if (size < small_step)
                excess = 0.0f;
            else if (size > large_step)
                excess = largest_excess;
            else
                excess = size - small_step;
            const float scaled = 16.0f * excess;
            const float coeff = c.d + c.e * (4.0f * excess) + c.f * (scaled * scaled);
            // The coefficient is the share of the step taken now: 0 holds the old level, 1 jumps
            // to the input.
            smoothed[j] = smoothed[j] + coeff * (input - smoothed[j]);
        }
    }
}

}  // namespace zet
