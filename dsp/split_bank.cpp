/*
 * Computes one output value for each of sixteen complex filters, on the kernel that the caller's
 * path selects. The entry point spreads the three histories into one pointer per filter, and the
 * kernels take their input through that table. The portable kernel finishes one filter before the
 * next, while the vector kernels advance all filters tap by tap. Each filter's own sum still runs
 * from tap 0 to tap 12, so the rounding agrees. Nothing is kept between calls, and every element
 * of the output is overwritten.
 */
#include "dsp/split_bank.h"

#if ZET_SIMD_SSE2
#include <immintrin.h>
#endif

namespace zet {

namespace {

// Both counts must stay multiples of four: a vector group reads one history for all its four
// lanes, so a boundary inside a group would feed some filters from the wrong history.
constexpr std::uint32_t first_filters = 8;   // filters on the first history
constexpr std::uint32_t second_filters = 4;  // on the second; the rest are on the third

void apply_portable(const split_bank_table& t, const cplx* const* histories,
                    std::array<cplx, split_bank_filters>& out) {
    for (std::uint32_t b = 0; b < split_bank_filters; ++b) {
        const cplx* v = histories[b];
        cplx y{0.0f, 0.0f};
        for (std::uint32_t n = 0; n < split_bank_taps; ++n) {
            y.re = y.re + (t.re[n][b] * v[n].re - t.im[n][b] * v[n].im);
            y.im = y.im + (t.re[n][b] * v[n].im + t.im[n][b] * v[n].re);
        }
        out[b] = y;
    }
}

#if ZET_SIMD_SSE2
// Four filters per register: 0-3 and 4-7 on the first history, 8-11 on the second, 12-15 on the third.
void apply_sse2(const split_bank_table& t, const cplx* const* histories,
                std::array<cplx, split_bank_filters>& out) {
    __m128 re[4], im[4];
    for (std::uint32_t g = 0; g < 4; ++g) re[g] = im[g] = _mm_setzero_ps();
    for (std::uint32_t n = 0; n < split_bank_taps; ++n) {
        for (std::uint32_t g = 0; g < 4; ++g) {
            const cplx v = histories[4 * g][n];
            const __m128 v_re = _mm_set1_ps(v.re);
            const __m128 v_im = _mm_set1_ps(v.im);
            // The aligned load holds because a tap row is sixteen floats, 64 bytes, in a table
            // aligned to 32, and each group starts 16 bytes after the last.
            const __m128 f_re = _mm_load_ps(t.re[n].data() + 4 * g);
            const __m128 f_im = _mm_load_ps(t.im[n].data() + 4 * g);
            // The two products are combined before they join the sum, as in the portable loop;
            // another grouping would round differently.
            re[g] = _mm_add_ps(re[g], _mm_sub_ps(_mm_mul_ps(f_re, v_re), _mm_mul_ps(f_im, v_im)));
            im[g] = _mm_add_ps(im[g], _mm_add_ps(_mm_mul_ps(f_re, v_im), _mm_mul_ps(f_im, v_re)));
        }
    }
    for (std::uint32_t g = 0; g < 4; ++g) {
        // Interleaves the separate parts into re, im pairs, which relies on a cplx being two
        // adjacent floats. Group 2 fills out[8] and out[9] here, then out[10] and out[11].
        _mm_storeu_ps(&out[4 * g].re, _mm_unpacklo_ps(re[g], im[g]));
        _mm_storeu_ps(&out[4 * g + 2].re, _mm_unpackhi_ps(re[g], im[g]));
    }
}
#endif

#if ZET_SIMD_AVX2
// Eight filters per register: 0-7 on the first history; 8-15 with the second history's value in the
// lower four lanes and the third's in the upper four.
ZET_TARGET_AVX2 void store_values(cplx* out, __m256 re, __m256 im) {
    const __m256 low = _mm256_unpacklo_ps(re, im);   // values 0 1 | 4 5
    const __m256 high = _mm256_unpackhi_ps(re, im);  // values 2 3 | 6 7
    // The unpacks work within 128-bit halves, so the values come out of order: 0x20 joins the two
    // lower halves (0 to 3), 0x31 the two upper (4 to 7).
    _mm256_storeu_ps(&out[0].re, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(&out[4].re, _mm256_permute2f128_ps(low, high, 0x31));
}

ZET_TARGET_AVX2 void apply_avx2(const split_bank_table& t, const cplx* const* histories,
                                std::array<cplx, split_bank_filters>& out) {
    const cplx* h0 = histories[0];
    const cplx* h1 = histories[first_filters];
    const cplx* h2 = histories[first_filters + second_filters];
    __m256 re0 = _mm256_setzero_ps(), im0 = _mm256_setzero_ps();
    __m256 re1 = _mm256_setzero_ps(), im1 = _mm256_setzero_ps();
    for (std::uint32_t n = 0; n < split_bank_taps; ++n) {
        const __m256 v0_re = _mm256_set1_ps(h0[n].re);
        const __m256 v0_im = _mm256_set1_ps(h0[n].im);
        // setr lists the lowest lane first, so h1 meets the taps of filters 8 to 11 and h2 those
        // of 12 to 15.
        const __m256 v1_re =
            _mm256_setr_ps(h1[n].re, h1[n].re, h1[n].re, h1[n].re, h2[n].re, h2[n].re, h2[n].re, h2[n].re);
        const __m256 v1_im =
            _mm256_setr_ps(h1[n].im, h1[n].im, h1[n].im, h1[n].im, h2[n].im, h2[n].im, h2[n].im, h2[n].im);
        const __m256 f0_re = _mm256_load_ps(t.re[n].data());
        const __m256 f0_im = _mm256_load_ps(t.im[n].data());
        const __m256 f1_re = _mm256_load_ps(t.re[n].data() + 8);
        const __m256 f1_im = _mm256_load_ps(t.im[n].data() + 8);
        re0 = _mm256_add_ps(re0, _mm256_sub_ps(_mm256_mul_ps(f0_re, v0_re), _mm256_mul_ps(f0_im, v0_im)));
        im0 = _mm256_add_ps(im0, _mm256_add_ps(_mm256_mul_ps(f0_re, v0_im), _mm256_mul_ps(f0_im, v0_re)));
        re1 = _mm256_add_ps(re1, _mm256_sub_ps(_mm256_mul_ps(f1_re, v1_re), _mm256_mul_ps(f1_im, v1_im)));
        im1 = _mm256_add_ps(im1, _mm256_add_ps(_mm256_mul_ps(f1_re, v1_im), _mm256_mul_ps(f1_im, v1_re)));
    }
    store_values(out.data(), re0, im0);
    store_values(out.data() + 8, re1, im1);
}
#endif

}  // namespace

void split_bank_apply(simd_path path, const split_bank_table& table, const cplx* first, const cplx* second,
                      const cplx* third, std::array<cplx, split_bank_filters>& out) {
    std::array<const cplx*, split_bank_filters> histories{};
    for (std::uint32_t b = 0; b < split_bank_filters; ++b)
        histories[b] = b < first_filters ? first : (b < first_filters + second_filters ? second : third);
#if ZET_SIMD_AVX2
    // The processor is not asked here, so the caller must pass a path that simd_path_runs accepts.
    // A vector path that is not compiled in falls through to the portable loop.
    if (path == simd_path::avx2) {
        apply_avx2(table, histories.data(), out);
        return;
    }
#endif
#if ZET_SIMD_SSE2
    if (path == simd_path::sse2) {
        apply_sse2(table, histories.data(), out);
        return;
    }
#endif
    static_cast<void>(path);
    apply_portable(table, histories.data(), out);
}

}  // namespace zet
