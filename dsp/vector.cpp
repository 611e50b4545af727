#include "dsp/vector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if ZET_SIMD_SSE2
#include <immintrin.h>
#endif

namespace zet {

void vector_fill(std::span<float> destination, float value) {
    for (float& v : destination) v = value;
}

float vector_max(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    float largest = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) largest = values[i] > largest ? values[i] : largest;
    return largest;
}

float vector_min(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    float smallest = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) smallest = values[i] < smallest ? values[i] : smallest;
    return smallest;
}

void vector_max_every(std::span<const float> a, std::span<const float> b, std::span<float> destination) {
    const std::size_t count = std::min({a.size(), b.size(), destination.size()});
    for (std::size_t i = 0; i < count; ++i) destination[i] = a[i] > b[i] ? a[i] : b[i];
}

void vector_mul_const(std::span<const float> source, float factor, std::span<float> destination) {
    const std::size_t count = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < count; ++i) destination[i] = source[i] * factor;
}

void vector_mul_const(std::span<float> values, float factor) {
    for (float& v : values) v = v * factor;
}

float vector_max_abs(std::span<const float> values) {
    const float largest = std::fabs(vector_max(values));
    const float smallest = std::fabs(vector_min(values));
    return largest > smallest ? largest : smallest;
}

float vector_max_abs_dup(std::span<const float> values) {
    const std::size_t count = values.size();
    if (count < 4) return vector_max_abs(values);
    float largest[4] = {values[0], values[1], values[2], values[3]};
    float smallest[4] = {values[0], values[1], values[2], values[3]};
    std::size_t i = 4;
#if ZET_SIMD_SSE2
    // maxps(v, m) is v > m ? v : m and minps(v, m) is v < m ? v : m, lane by lane: the loop below.
    __m128 high_lanes = _mm_loadu_ps(largest);
    __m128 low_lanes = high_lanes;
    for (; i + 4 <= count; i += 4) {
        const __m128 v = _mm_loadu_ps(values.data() + i);
        high_lanes = _mm_max_ps(v, high_lanes);
        low_lanes = _mm_min_ps(v, low_lanes);
    }
    _mm_storeu_ps(largest, high_lanes);
    _mm_storeu_ps(smallest, low_lanes);
#else
    for (; i + 4 <= count; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const float v = values[i + lane];
            largest[lane] = v > largest[lane] ? v : largest[lane];
            smallest[lane] = v < smallest[lane] ? v : smallest[lane];
        }
    }
#endif
    for (; i < count; ++i) {
        largest[0] = values[i] > largest[0] ? values[i] : largest[0];
        smallest[0] = values[i] < smallest[0] ? values[i] : smallest[0];
    }
    const float high = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    const float low = std::min(std::min(smallest[0], smallest[1]), std::min(smallest[2], smallest[3]));
    return std::fabs(high) > std::fabs(low) ? std::fabs(high) : std::fabs(low);
}

namespace {

void delay_crossfade_portable(const float* rise, const crossfade_gains& g, float* delay, const float* x,
                              float* y, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < count; ++i) {
        const float gain = rise[i] * g.now * g.now_scale + rise[count - 1 - i] * g.before * g.before_scale;
        const float input = x[i];
        y[i] = delay[i] * gain * g.output;
        delay[i] = input;
    }
}

#if ZET_SIMD_SSE2
std::size_t delay_crossfade_sse2(const float* rise, const crossfade_gains& g, float* delay, const float* x,
                                 float* y, std::size_t count) {
    const __m128 now = _mm_set1_ps(g.now), now_scale = _mm_set1_ps(g.now_scale);
    const __m128 before = _mm_set1_ps(g.before), before_scale = _mm_set1_ps(g.before_scale);
    const __m128 output = _mm_set1_ps(g.output);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 up = _mm_loadu_ps(rise + i);
        __m128 down = _mm_loadu_ps(rise + count - 4 - i);
        down = _mm_shuffle_ps(down, down, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 gain = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(up, now), now_scale),
                                       _mm_mul_ps(_mm_mul_ps(down, before), before_scale));
        const __m128 input = _mm_loadu_ps(x + i);
        _mm_storeu_ps(y + i, _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(delay + i), gain), output));
        _mm_storeu_ps(delay + i, input);
    }
    return i;
}
#endif

#if ZET_SIMD_AVX2
ZET_TARGET_AVX2 std::size_t delay_crossfade_avx2(const float* rise, const crossfade_gains& g, float* delay,
                                                 const float* x, float* y, std::size_t count) {
    const __m256 now = _mm256_set1_ps(g.now), now_scale = _mm256_set1_ps(g.now_scale);
    const __m256 before = _mm256_set1_ps(g.before), before_scale = _mm256_set1_ps(g.before_scale);
    const __m256 output = _mm256_set1_ps(g.output);
    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 up = _mm256_loadu_ps(rise + i);
        const __m256 down = _mm256_permutevar8x32_ps(_mm256_loadu_ps(rise + count - 8 - i), reverse);
        const __m256 gain = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(up, now), now_scale),
                                          _mm256_mul_ps(_mm256_mul_ps(down, before), before_scale));
        const __m256 input = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(delay + i), gain), output));
        _mm256_storeu_ps(delay + i, input);
    }
    return i;
}
#endif

}  // namespace

void vector_delay_crossfade(simd_path path, const float* rise, const crossfade_gains& gains, float* delay,
                            const float* x, float* y, std::size_t count) {
    std::size_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = delay_crossfade_avx2(rise, gains, delay, x, y, count);
#endif
#if ZET_SIMD_SSE2
    if (path == simd_path::sse2) done = delay_crossfade_sse2(rise, gains, delay, x, y, count);
#endif
    static_cast<void>(path);
    delay_crossfade_portable(rise, gains, delay, x, y, done, count);
}

}  // namespace zet
