#pragma once

#include <cstdint>

#include "dsp/complex.h"
#include "dsp/level.h"
#include "dsp/simd.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>

// Lanes of AVX2 registers for kernels whose portable loop works one value at a time: four complex
// values per register (re, im, re, im, ...), or eight floats. Each helper does the portable
// operation lane by lane (the multiplications and additions, the comparisons and selections of
// std::clamp), so that a kernel built from them gives the portable loop's bits as long as it keeps
// the loop's order of operations.
namespace zet::avx2 {

ZET_TARGET_AVX2 inline __m256 load4(const cplx* p) {
    return _mm256_loadu_ps(&p->re);
}

ZET_TARGET_AVX2 inline void store4(cplx* p, __m256 v) {
    _mm256_storeu_ps(&p->re, v);
}

// g v, one real factor for all four values.
ZET_TARGET_AVX2 inline __m256 scale4(float g, __m256 v) {
    return _mm256_mul_ps(_mm256_set1_ps(g), v);
}

// w[i] v[i]: each value times its own real weight.
ZET_TARGET_AVX2 inline __m256 weigh4(const float* w, __m256 v) {
    const __m128 x = _mm_loadu_ps(w);
    const __m256 twice = _mm256_set_m128(_mm_unpackhi_ps(x, x), _mm_unpacklo_ps(x, x));
    return _mm256_mul_ps(twice, v);
}

// Re(h[i]) v[i]: each value times the real part of its own complex weight.
ZET_TARGET_AVX2 inline __m256 weigh_real4(const cplx* h, __m256 v) {
    return _mm256_mul_ps(_mm256_moveldup_ps(load4(h)), v);
}

// a b as (a.re b.re - a.im b.im, a.re b.im + a.im b.re).
ZET_TARGET_AVX2 inline __m256 cmul4(__m256 a, __m256 b) {
    const __m256 with_re = _mm256_mul_ps(_mm256_moveldup_ps(a), b);
    const __m256 with_im =
        _mm256_mul_ps(_mm256_movehdup_ps(a), _mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm256_addsub_ps(with_re, with_im);
}

ZET_TARGET_AVX2 inline __m256 add4(__m256 a, __m256 b) {
    return _mm256_add_ps(a, b);
}

ZET_TARGET_AVX2 inline __m256 sub4(__m256 a, __m256 b) {
    return _mm256_sub_ps(a, b);
}

// mask ? if_true : if_false, per lane.
ZET_TARGET_AVX2 inline __m256 select8(__m256 mask, __m256 if_true, __m256 if_false) {
    return _mm256_blendv_ps(if_false, if_true, mask);
}

// std::clamp(x, low, high): low when x < low, else high when high < x, else x (a NaN stays).
ZET_TARGET_AVX2 inline __m256 clamp8(__m256 x, float low, float high) {
    const __m256 l = _mm256_set1_ps(low);
    const __m256 h = _mm256_set1_ps(high);
    const __m256 raised = select8(_mm256_cmp_ps(x, l, _CMP_LT_OQ), l, x);
    return select8(_mm256_cmp_ps(h, raised, _CMP_LT_OQ), h, raised);
}

// 2^e for integer e within -126 ... 127: dsp_ldexp by e is the product with it.
ZET_TARGET_AVX2 inline __m256 power_of_two8(__m256i e) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
}

ZET_TARGET_AVX2 inline __m256i load_int8(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace zet::avx2

namespace zet::avx2 {

// dsp_level_log_add per lane: the larger value (std::max(a, b) keeps a unless a < b), raised by the
// correction polynomial of the distance where they lie less than 20 dB apart, within -1 ... 1.
ZET_TARGET_AVX2 inline __m256 level_log_add8(__m256 a, __m256 b) {
    const __m256 larger = _mm256_max_ps(b, a);
    const __m256 distance =
        _mm256_and_ps(_mm256_sub_ps(a, b), _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    const __m256 cubic = _mm256_mul_ps(
        _mm256_sub_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.6351512670516968f), distance),
                                        _mm256_set1_ps(0.23647338151931763f)),
                          distance),
            _mm256_set1_ps(0.03075440227985382f)),
        distance);
    const __m256 correction = _mm256_add_ps(cubic, _mm256_set1_ps(0.0014472455950453877f));
    const __m256 near =
        clamp8(_mm256_add_ps(larger, _mm256_mul_ps(_mm256_set1_ps(16.0f), correction)), -1.0f, 1.0f);
    return select8(_mm256_cmp_ps(distance, _mm256_set1_ps(0.1538461595773697f), _CMP_GE_OQ), larger, near);
}

}  // namespace zet::avx2

#endif

#if ZET_SIMD_AVX2
namespace zet::avx2 {

// dsp_normalising_shift lane by lane, from the exponent field: the smallest n >= 0 with
// |x| 2^n >= 0.5, capped at 60.
ZET_TARGET_AVX2 inline __m256i normalising_shift8(__m256 x) {
    const __m256i biased =
        _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 23), _mm256_set1_epi32(0xff));
    const __m256i shift = _mm256_sub_epi32(_mm256_set1_epi32(126), biased);
    return _mm256_min_epi32(_mm256_max_epi32(shift, _mm256_setzero_si256()), _mm256_set1_epi32(60));
}

}  // namespace zet::avx2
#endif

#if ZET_SIMD_AVX2
namespace zet::avx2 {

// dsp_linear_to_level lane by lane, each lane with its own extra exponent. Its scalings by powers of
// two are products with them: the shifts lie within 0 ... 60, and the scale's exponent and that
// exponent - 2 must lie within -126 ... 127.
ZET_TARGET_AVX2 inline __m256 linear_to_level8(__m256 x, __m256i extra_exponent, gain_mant_exp scale) {
    const __m256i shift = normalising_shift8(x);
    const __m256 m = _mm256_mul_ps(x, power_of_two8(shift));
    const __m256 quarter_log2 =
        _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.333343505859375f), m),
                                                  _mm256_set1_ps(0.999969482421875f)),
                                    m),
                      _mm256_set1_ps(0.666656494140625f));
    const __m256 whole = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(extra_exponent, shift)),
                                       power_of_two8(_mm256_set1_epi32(scale.exponent - 2)));
    const __m256 sum = _mm256_mul_ps(
        _mm256_add_ps(whole, _mm256_mul_ps(quarter_log2, power_of_two8(_mm256_set1_epi32(scale.exponent)))),
        _mm256_set1_ps(scale.mantissa));
    const __m256 two = _mm256_set1_ps(2.0f);
    return _mm256_mul_ps(_mm256_mul_ps(sum, two), two);
}

}  // namespace zet::avx2
#endif
