/*
 * Does the per-block window arithmetic of a complex filter bank. In the analysis direction a
 * sample block is reversed and halved, then ten history rows are weighted by ten tap rows and
 * rotated by a twiddle into a complex row; synthesis rotates a spectrum back and feeds it through
 * nine delay rows to produce samples. Two further steps reorder values between a folded spectrum
 * and a sub-band row. The public functions choose a kernel by `path` and let the portable loop
 * finish from the band where that kernel stopped. The delay rows, owned by the caller, are the
 * only state carried between calls.
 */
#include "dsp/qmf_window.h"

#include <climits>

#if ZET_SIMD_SSE2
#include <immintrin.h>
#endif

namespace zet {

namespace {

using history_rows = std::array<const float*, qmf_window_stages>;
using stage_rows = std::array<float*, qmf_window_stages - 1>;

// --- Portable: the reference, and the tail of the vector loops from band `from` on ---------------

void newest_portable(const float* x, float* newest, std::uint32_t from, std::uint32_t bands) {
    // Reverses the block while halving it: with 64 bands, newest[0] is half of x[63] and
    // newest[63] half of x[0]. The two ranges must not overlap, since the early writes would
    // replace samples that are read later.
    for (std::uint32_t n = from; n < bands; ++n) newest[n] = 0.5f * x[bands - 1 - n];
}

// Each band n is an independent column through the ten history rows, which is what lets the work
// be split at any band. Odd rows sum into f and even rows into g, both with the signs + - + - +.
// The history is only read here, so the caller has to put the rows in the order that matches the
// taps.
void analysis_portable(const history_rows& u, const qmf_stage_taps& h, const qmf_twiddles& tw, cplx* z,
                       std::uint32_t from, std::uint32_t bands) {
    for (std::uint32_t n = from; n < bands; ++n) {
        float f = h[1][n] * u[1][n];
        f = f - h[3][n] * u[3][n];
        f = f + h[5][n] * u[5][n];
        f = f - h[7][n] * u[7][n];
        f = f + h[9][n] * u[9][n];
        float g = h[0][n] * u[0][n];
        g = g - h[2][n] * u[2][n];
        g = g + h[4][n] * u[4][n];
        g = g - h[6][n] * u[6][n];
        g = g + h[8][n] * u[8][n];
        // This is (f + i g) times the twiddle. With f = 1 and g = 0 the result is the twiddle
        // itself; with f = 0 and g = 1 it is (-im, re), the twiddle turned by i.
        z[n] = {f * tw.re[n] - g * tw.im[n], f * tw.im[n] + g * tw.re[n]};
    }
}

// A transposed delay line: each stage holds a partly summed future output, not an old input.
// Unrolled over calls t, a band's output is 2 (h9 m[t] - h8 o[t-1] - h7 m[t-2] + h6 o[t-3] + h5
// m[t-4] - h4 o[t-5] - h3 m[t-6] + h2 o[t-7] + h1 m[t-8] - h0 o[t-9]), so one spectrum is heard in
// ten successive blocks. The stages must therefore survive between calls, and each band must be
// processed exactly once per call.
void synthesis_portable(const cplx* z, const qmf_stage_taps& h, const qmf_twiddles& tw, const stage_rows& st,
                        float* out, std::uint32_t from, std::uint32_t bands) {
    // H_s is prototype row 9 - s; ascending order reads every stage before it is overwritten.
    for (std::uint32_t n = from; n < bands; ++n) {
        // m and o are the real and imaginary parts of z times the twiddle. They go to alternate
        // stages: m meets the odd tap rows, o the even ones.
        const float m = z[n].re * tw.re[n] - z[n].im * tw.im[n];
        const float o = z[n].re * tw.im[n] + z[n].im * tw.re[n];
        // Uses st[0] as the previous call left it, so it has to come before the update below.
        // Samples are written from the end of the block down: band 0 gives the last one.
        out[bands - 1 - n] = 2.0f * (h[9][n] * m + st[0][n]);
        st[0][n] = st[1][n] - h[8][n] * o;
        st[1][n] = st[2][n] - h[7][n] * m;
        st[2][n] = st[3][n] + h[6][n] * o;
        st[3][n] = st[4][n] + h[5][n] * m;
        st[4][n] = st[5][n] - h[4][n] * o;
        st[5][n] = st[6][n] - h[3][n] * m;
        st[6][n] = st[7][n] + h[2][n] * o;
        st[7][n] = st[8][n] + h[1][n] * m;
        // The last stage has no successor to take over, so it starts a new sum from this call's
        // value alone.
        st[8][n] = -(h[0][n] * o);
    }
}

// Unfolds the spectrum: even row values come from its lower half going up, odd ones from its upper
// half going down. With 64 bands, row[0] and row[1] come from spectrum[0] and spectrum[63],
// row[62] and row[63] from spectrum[31] and spectrum[32]. As complex products they are -i *
// conj(lo) and i * hi. The row must not share storage with the spectrum, because writing row[1]
// would destroy spectrum[1] before it is read.
void spectrum_row_portable(const cplx* spectrum, float scale, cplx* row, std::uint32_t from,
                           std::uint32_t bands) {
    for (std::uint32_t l = from; l < bands / 2; ++l) {
        const cplx lo = {spectrum[l].re * scale, spectrum[l].im * scale};
        const cplx hi = {spectrum[bands - 1 - l].re * scale, spectrum[bands - 1 - l].im * scale};
        row[2 * l] = {-lo.im, -lo.re};
        row[2 * l + 1] = {-hi.im, hi.re};
    }
}

// Folds a row the opposite way: even values fill z from the bottom, odd values from the top. Row
// values at or beyond `count` are never read and count as zero, so a short row still yields all of
// z when `bands` is even.
void row_spectrum_portable(const cplx* row, std::uint32_t count, cplx* z, std::uint32_t from,
                           std::uint32_t bands) {
    for (std::uint32_t l = from; l < bands / 2; ++l) {
        // The two tests are separate because an odd `count` ends between the halves of a pair:
        // with count = 5 and l = 2, row[4] is used and row[5] is taken as zero.
        const cplx even = 2 * l < count ? row[2 * l] : cplx{0.0f, 0.0f};
        const cplx odd = 2 * l + 1 < count ? row[2 * l + 1] : cplx{0.0f, 0.0f};
        z[l] = {-even.im, even.re};           // i * X[2l]
        z[bands - 1 - l] = {odd.im, odd.re};  // i * conj(X[2l + 1])
    }
}

#if ZET_SIMD_SSE2

// --- SSE2: four bands per register ----------------------------------------------------------------

inline __m128 product4(const float* a, const float* b, std::uint32_t n) {
    return _mm_mul_ps(_mm_loadu_ps(a + n), _mm_loadu_ps(b + n));
}

// Real and imaginary parts of the four values at p, in band order.
inline void split4(const cplx* p, __m128& re, __m128& im) {
    // Two loads hold re0 im0 re1 im1 and re2 im2 re3 im3; picking elements 0 and 2 of each gives
    // the real parts, 1 and 3 the imaginary parts. This relies on cplx being two adjacent floats,
    // re first.
    const __m128 first = _mm_loadu_ps(&p[0].re);
    const __m128 second = _mm_loadu_ps(&p[2].re);
    re = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
}

// Inverse of split4: interleaving the low halves gives values 0 and 1, the high halves values 2
// and 3.
inline void join4(cplx* p, __m128 re, __m128 im) {
    _mm_storeu_ps(&p[0].re, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(&p[2].re, _mm_unpackhi_ps(re, im));
}

inline __m128 reversed4(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

std::uint32_t newest_sse2(const float* x, float* newest, std::uint32_t bands) {
    const __m128 half = _mm_set1_ps(0.5f);
    std::uint32_t n = 0;
    // The source window moves down as n moves up: for 64 bands the first step loads x[60..63] and
    // reverses it into newest[0..3]. The loop condition also keeps `bands - 4 - n` from going
    // below zero.
    for (; n + 4 <= bands; n += 4)
        _mm_storeu_ps(newest + n, _mm_mul_ps(half, reversed4(_mm_loadu_ps(x + bands - 4 - n))));
    return n;
}

// Keeps the portable loop's order of terms, with multiplies and adds as separate operations.
// Regrouping the sum or fusing a multiply with an add would change the rounding, and results could
// then differ between the paths.
std::uint32_t analysis_sse2(const history_rows& u, const qmf_stage_taps& h, const qmf_twiddles& tw, cplx* z,
                            std::uint32_t bands) {
    std::uint32_t n = 0;
    for (; n + 4 <= bands; n += 4) {
        __m128 f = product4(h[1], u[1], n);
        f = _mm_sub_ps(f, product4(h[3], u[3], n));
        f = _mm_add_ps(f, product4(h[5], u[5], n));
        f = _mm_sub_ps(f, product4(h[7], u[7], n));
        f = _mm_add_ps(f, product4(h[9], u[9], n));
        __m128 g = product4(h[0], u[0], n);
        g = _mm_sub_ps(g, product4(h[2], u[2], n));
        g = _mm_add_ps(g, product4(h[4], u[4], n));
        g = _mm_sub_ps(g, product4(h[6], u[6], n));
        g = _mm_add_ps(g, product4(h[8], u[8], n));
        const __m128 tw_re = _mm_loadu_ps(tw.re + n);
        const __m128 tw_im = _mm_loadu_ps(tw.im + n);
        join4(z + n, _mm_sub_ps(_mm_mul_ps(f, tw_re), _mm_mul_ps(g, tw_im)),
              _mm_add_ps(_mm_mul_ps(f, tw_im), _mm_mul_ps(g, tw_re)));
    }
    return n;
}

// stage = next +- tap * value
inline void move_stage4(float* stage, const float* next, const float* tap, __m128 value, bool add,
                        std::uint32_t n) {
    // `next` is loaded before `stage` is stored, and only the four bands from n on are touched.
    // The order in which the caller moves the stages is what keeps `next` at its old value.
    const __m128 term = _mm_mul_ps(_mm_loadu_ps(tap + n), value);
    const __m128 from = _mm_loadu_ps(next + n);
    _mm_storeu_ps(stage + n, add ? _mm_add_ps(from, term) : _mm_sub_ps(from, term));
}

std::uint32_t synthesis_sse2(const cplx* z, const qmf_stage_taps& h, const qmf_twiddles& tw,
                             const stage_rows& st, float* out, std::uint32_t bands) {
    const __m128 two = _mm_set1_ps(2.0f);
    // Only the sign bit is set, so the xor below negates exactly as unary minus does. Subtracting
    // from zero would differ for a zero product, giving +0 instead of -0.
    const __m128 sign = _mm_set1_ps(-0.0f);
    std::uint32_t n = 0;
    for (; n + 4 <= bands; n += 4) {
        __m128 z_re, z_im;
        split4(z + n, z_re, z_im);
        const __m128 tw_re = _mm_loadu_ps(tw.re + n);
        const __m128 tw_im = _mm_loadu_ps(tw.im + n);
        const __m128 m = _mm_sub_ps(_mm_mul_ps(z_re, tw_re), _mm_mul_ps(z_im, tw_im));
        const __m128 o = _mm_add_ps(_mm_mul_ps(z_re, tw_im), _mm_mul_ps(z_im, tw_re));
        const __m128 sample =
            _mm_mul_ps(two, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(h[9] + n), m), _mm_loadu_ps(st[0] + n)));
        // Bands n to n + 3 land mirrored at the far end: for 64 bands and n = 0, out[60..63]
        // receives bands 3, 2, 1, 0.
        _mm_storeu_ps(out + bands - 4 - n, reversed4(sample));
        // The stages must move from st[0] upward. Going down would let st[7] pick up an st[8]
        // already holding this call's value, and the delay would collapse.
        move_stage4(st[0], st[1], h[8], o, false, n);
        move_stage4(st[1], st[2], h[7], m, false, n);
        move_stage4(st[2], st[3], h[6], o, true, n);
        move_stage4(st[3], st[4], h[5], m, true, n);
        move_stage4(st[4], st[5], h[4], o, false, n);
        move_stage4(st[5], st[6], h[3], m, false, n);
        move_stage4(st[6], st[7], h[2], o, true, n);
        move_stage4(st[7], st[8], h[1], m, true, n);
        _mm_storeu_ps(st[8] + n, _mm_xor_ps(_mm_mul_ps(_mm_loadu_ps(h[0] + n), o), sign));
    }
    return n;
}

#endif

#if ZET_SIMD_AVX2

// --- AVX2: eight bands per register ---------------------------------------------------------------

ZET_TARGET_AVX2 inline __m256 product8(const float* a, const float* b, std::uint32_t n) {
    return _mm256_mul_ps(_mm256_loadu_ps(a + n), _mm256_loadu_ps(b + n));
}

// The in-lane shuffles leave the values in the order 0 1 4 5 2 3 6 7; the cross-lane permute of
// 64-bit pairs restores band order.
ZET_TARGET_AVX2 inline __m256 band_order(__m256 v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Same split as split4, but AVX shuffles work within each 128-bit lane, so both results need
// band_order afterwards.
ZET_TARGET_AVX2 inline void split8(const cplx* p, __m256& re, __m256& im) {
    const __m256 first = _mm256_loadu_ps(&p[0].re);
    const __m256 second = _mm256_loadu_ps(&p[4].re);
    re = band_order(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
    im = band_order(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
}

ZET_TARGET_AVX2 inline void join8(cplx* p, __m256 re, __m256 im) {
    const __m256 low = _mm256_unpacklo_ps(re, im);   // values 0 1 | 4 5
    const __m256 high = _mm256_unpackhi_ps(re, im);  // values 2 3 | 6 7
    // Selector 0x20 joins the two lower lanes, giving values 0 to 3; 0x31 joins the two upper
    // lanes, giving values 4 to 7.
    _mm256_storeu_ps(&p[0].re, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(&p[4].re, _mm256_permute2f128_ps(low, high, 0x31));
}

ZET_TARGET_AVX2 inline __m256 reversed8(__m256 v) {
    // A full reversal moves values across the lane boundary, so an in-lane shuffle is not enough
    // and the index-driven permute is used.
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

ZET_TARGET_AVX2 std::uint32_t newest_avx2(const float* x, float* newest, std::uint32_t bands) {
    const __m256 half = _mm256_set1_ps(0.5f);
    std::uint32_t n = 0;
    for (; n + 8 <= bands; n += 8)
        _mm256_storeu_ps(newest + n, _mm256_mul_ps(half, reversed8(_mm256_loadu_ps(x + bands - 8 - n))));
    return n;
}

ZET_TARGET_AVX2 std::uint32_t analysis_avx2(const history_rows& u, const qmf_stage_taps& h,
                                            const qmf_twiddles& tw, cplx* z, std::uint32_t bands) {
    std::uint32_t n = 0;
    for (; n + 8 <= bands; n += 8) {
        __m256 f = product8(h[1], u[1], n);
        f = _mm256_sub_ps(f, product8(h[3], u[3], n));
        f = _mm256_add_ps(f, product8(h[5], u[5], n));
        f = _mm256_sub_ps(f, product8(h[7], u[7], n));
        f = _mm256_add_ps(f, product8(h[9], u[9], n));
        __m256 g = product8(h[0], u[0], n);
        g = _mm256_sub_ps(g, product8(h[2], u[2], n));
        g = _mm256_add_ps(g, product8(h[4], u[4], n));
        g = _mm256_sub_ps(g, product8(h[6], u[6], n));
        g = _mm256_add_ps(g, product8(h[8], u[8], n));
        const __m256 tw_re = _mm256_loadu_ps(tw.re + n);
        const __m256 tw_im = _mm256_loadu_ps(tw.im + n);
        join8(z + n, _mm256_sub_ps(_mm256_mul_ps(f, tw_re), _mm256_mul_ps(g, tw_im)),
              _mm256_add_ps(_mm256_mul_ps(f, tw_im), _mm256_mul_ps(g, tw_re)));
    }
    return n;
}

ZET_TARGET_AVX2 inline void move_stage8(float* stage, const float* next, const float* tap, __m256 value,
                                        bool add, std::uint32_t n) {
    // Multiply and add stay separate here too, as in move_stage4, instead of using a fused
    // instruction.
    const __m256 term = _mm256_mul_ps(_mm256_loadu_ps(tap + n), value);
    const __m256 from = _mm256_loadu_ps(next + n);
    _mm256_storeu_ps(stage + n, add ? _mm256_add_ps(from, term) : _mm256_sub_ps(from, term));
}

ZET_TARGET_AVX2 std::uint32_t synthesis_avx2(const cplx* z, const qmf_stage_taps& h, const qmf_twiddles& tw,
                                             const stage_rows& st, float* out, std::uint32_t bands) {
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::uint32_t n = 0;
    // With 20 bands this runs for n = 0 and 8 and returns 16, having written out[4..19]; the
    // remaining bands 16 to 19 then fill out[3] down to out[0].
    for (; n + 8 <= bands; n += 8) {
        __m256 z_re, z_im;
        split8(z + n, z_re, z_im);
        const __m256 tw_re = _mm256_loadu_ps(tw.re + n);
        const __m256 tw_im = _mm256_loadu_ps(tw.im + n);
        const __m256 m = _mm256_sub_ps(_mm256_mul_ps(z_re, tw_re), _mm256_mul_ps(z_im, tw_im));
        const __m256 o = _mm256_add_ps(_mm256_mul_ps(z_re, tw_im), _mm256_mul_ps(z_im, tw_re));
        const __m256 sample = _mm256_mul_ps(
            two, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(h[9] + n), m), _mm256_loadu_ps(st[0] + n)));
        _mm256_storeu_ps(out + bands - 8 - n, reversed8(sample));
        move_stage8(st[0], st[1], h[8], o, false, n);
        move_stage8(st[1], st[2], h[7], m, false, n);
        move_stage8(st[2], st[3], h[6], o, true, n);
        move_stage8(st[3], st[4], h[5], m, true, n);
        move_stage8(st[4], st[5], h[4], o, false, n);
        move_stage8(st[5], st[6], h[3], m, false, n);
        move_stage8(st[6], st[7], h[2], o, true, n);
        move_stage8(st[7], st[8], h[1], m, true, n);
        _mm256_storeu_ps(st[8] + n, _mm256_xor_ps(_mm256_mul_ps(_mm256_loadu_ps(h[0] + n), o), sign));
    }
    return n;
}

// Exchanges the real and imaginary part of each of the four complex values. Together with a sign
// mask this multiplies by i or conjugates without any arithmetic, hence without rounding.
ZET_TARGET_AVX2 inline __m256 swap_parts8(__m256 v) {
    return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// INT_MIN has just the top bit set, which is the sign bit of a float lane. `even` selects the real
// parts and `odd` the imaginary parts of interleaved complex values.
ZET_TARGET_AVX2 inline __m256 sign_bits8(int even, int odd) {
    const int e = even != 0 ? INT_MIN : 0;
    const int o = odd != 0 ? INT_MIN : 0;
    return _mm256_castsi256_ps(_mm256_setr_epi32(e, o, e, o, e, o, e, o));
}

// Four values of each half per step: the low ones in order, the high ones from the top down.
ZET_TARGET_AVX2 std::uint32_t spectrum_row_avx2(const cplx* spectrum, float scale, cplx* row,
                                                std::uint32_t bands) {
    const __m256 factor = _mm256_set1_ps(scale);
    const __m256 both = sign_bits8(1, 1);
    const __m256 first = sign_bits8(1, 0);
    std::uint32_t l = 0;
    for (; l + 4 <= bands / 2; l += 4) {
        const __m256 lo = _mm256_mul_ps(_mm256_loadu_ps(&spectrum[l].re), factor);
        const __m256 top = _mm256_loadu_ps(&spectrum[bands - 4 - l].re);
        // Reverses whole complex values, 64 bits each, so that lane 0 holds spectrum[bands - 1 -
        // l] and pairs with spectrum[l].
        const __m256 hi = _mm256_mul_ps(
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(top), _MM_SHUFFLE(0, 1, 2, 3))), factor);
        const __m256d even = _mm256_castps_pd(_mm256_xor_ps(swap_parts8(lo), both));  // -im, -re
        const __m256d odd = _mm256_castps_pd(_mm256_xor_ps(swap_parts8(hi), first));  // -im, re
        const __m256d low = _mm256_unpacklo_pd(even, odd);                            // l, l | l + 2, l + 2
        const __m256d high = _mm256_unpackhi_pd(even, odd);                           // l + 1 | l + 3
        // `low` carries pairs l and l + 2, `high` pairs l + 1 and l + 3, so joining lower with
        // lower and upper with upper lanes puts the pairs back in sequence.
        _mm256_storeu_ps(&row[2 * l].re, _mm256_castpd_ps(_mm256_permute2f128_pd(low, high, 0x20)));
        _mm256_storeu_ps(&row[2 * l + 4].re, _mm256_castpd_ps(_mm256_permute2f128_pd(low, high, 0x31)));
    }
    return l;
}

// Whole steps of four while all eight row values are given.
ZET_TARGET_AVX2 std::uint32_t row_spectrum_avx2(const cplx* row, std::uint32_t count, cplx* z,
                                                std::uint32_t bands) {
    const __m256 first = sign_bits8(1, 0);
    std::uint32_t l = 0;
    // The second condition leaves the zero filling to the portable loop. With 64 bands and count =
    // 20, steps run at l = 0 and 4; the portable loop resumes at l = 8, reads row[16..19] and uses
    // zeros from l = 10 on.
    for (; l + 4 <= bands / 2 && 2 * l + 8 <= count; l += 4) {
        const __m256d a = _mm256_castps_pd(_mm256_loadu_ps(&row[2 * l].re));      // e0 o0 | e1 o1
        const __m256d b = _mm256_castps_pd(_mm256_loadu_ps(&row[2 * l + 4].re));  // e2 o2 | e3 o3
        const __m256d even = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        // unpackhi leaves o0 o2 | o1 o3; this permute turns it into o3 o2 o1 o0, the descending
        // order in which the odd values fill the top of z.
        const __m256d odd = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), _MM_SHUFFLE(0, 2, 1, 3));
        _mm256_storeu_ps(&z[l].re, _mm256_xor_ps(swap_parts8(_mm256_castpd_ps(even)), first));
        _mm256_storeu_ps(&z[bands - 4 - l].re, swap_parts8(_mm256_castpd_ps(odd)));
    }
    return l;
}

#endif

}  // namespace

// The rows are pointers into `prototype`, not copies, so it must outlive the result and hold
// `bands` floats for each stage. With 64 bands, row 9 starts at index 576. Widening `a` first
// keeps the product from wrapping at 32 bits.
qmf_stage_taps qmf_stage_rows(const float* prototype, std::uint32_t bands) {
    qmf_stage_taps rows{};
    for (std::uint32_t a = 0; a < qmf_window_stages; ++a) rows[a] = prototype + std::size_t{a} * bands;
    return rows;
}

// Each vector form covers whole registers of bands and returns where it stopped; the portable
// loop does the rest.
void qmf_window_newest(simd_path path, const float* x, float* newest, std::uint32_t bands) {
    // Stays 0 when no vector form was compiled in for `path`, and the portable loop then covers
    // the whole block. There is no processor check here: the caller must pass a path that the
    // machine can run.
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = newest_avx2(x, newest, bands);
#endif
#if ZET_SIMD_SSE2
    if (path == simd_path::sse2) done = newest_sse2(x, newest, bands);
#endif
    // Keeps `path` from being reported as unused in builds where both branches above are compiled
    // out.
    static_cast<void>(path);
    newest_portable(x, newest, done, bands);
}

void qmf_window_analysis(simd_path path, const std::array<const float*, qmf_window_stages>& history,
                         const qmf_stage_taps& taps, const qmf_twiddles& twiddle, cplx* z,
                         std::uint32_t bands) {
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = analysis_avx2(history, taps, twiddle, z, bands);
#endif
#if ZET_SIMD_SSE2
    if (path == simd_path::sse2) done = analysis_sse2(history, taps, twiddle, z, bands);
#endif
    static_cast<void>(path);
    analysis_portable(history, taps, twiddle, z, done, bands);
}

void qmf_window_synthesis(simd_path path, const cplx* spectrum, const qmf_stage_taps& taps,
                          const qmf_twiddles& twiddle,
                          const std::array<float*, qmf_window_stages - 1>& stages, float* out,
                          std::uint32_t bands) {
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = synthesis_avx2(spectrum, taps, twiddle, stages, out, bands);
#endif
#if ZET_SIMD_SSE2
    if (path == simd_path::sse2) done = synthesis_sse2(spectrum, taps, twiddle, stages, out, bands);
#endif
    static_cast<void>(path);
    // Starting at `done` is essential here and not just a saving: a band run a second time would
    // advance its delay stages twice in one call.
    synthesis_portable(spectrum, taps, twiddle, stages, out, done, bands);
}

// There is no SSE2 form of this step, so simd_path::sse2 goes through the portable loop from l =
// 0. `done` counts pairs of row values here, not bands, and so reaches at most bands / 2.
void qmf_window_spectrum_row(simd_path path, const cplx* spectrum, float scale, cplx* row,
                             std::uint32_t bands) {
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = spectrum_row_avx2(spectrum, scale, row, bands);
#endif
    static_cast<void>(path);
    spectrum_row_portable(spectrum, scale, row, done, bands);
}

// As in the step above, only AVX2 has a vector form and `done` counts pairs. A `count` larger than
// `bands` has no effect, since both loops stop at bands / 2 pairs.
void qmf_window_row_spectrum(simd_path path, const cplx* row, std::uint32_t count, cplx* z,
                             std::uint32_t bands) {
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = row_spectrum_avx2(row, count, z, bands);
#endif
    static_cast<void>(path);
    row_spectrum_portable(row, count, z, done, bands);
}

}  // namespace zet
