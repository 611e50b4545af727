#include "dsp/dft.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "dsp/unit_root.h"

#if ZET_SIMD_SSE2
#include <immintrin.h>
#endif

// Iterative decimation in time: the first stage reads the input in bit-reversed order and does the
// length-2 or length-4 transforms (radix 2 when log2 N is odd), then radix-4 stages combine four
// neighbouring sub-transforms of length h into one of length 4h, in place in the output. All tables
// are computed by the compiler.
//
// With SSE2 (every x86-64 target) the stages run two complex values per register, with AVX2 the
// radix-4 stages of four or more butterflies run four. The vector paths do the same operations in
// the same order as the portable one, so all give the same bits.
namespace zet {

struct dft_plan {
    std::uint32_t length;
    std::uint32_t first_radix;           // 2 or 4
    const std::uint16_t* first_sources;  // per first-stage butterfly: bit-reversed index of its first input
    const cplx* stage_twiddles;          // per radix-4 stage of length 4h, for k < h: W^k, W^2k, W^3k
    const float* wide_twiddles;  // the same per pair of k, for r = 1 ... 3: re re re' re', -im im -im' im'
    const float* quad_twiddles;  // the same per four k (stages of h >= 4): 4 x (re re), 4 x (-im im)
    // Lengths of 32 and more: the first stage and the first radix-4 stage (h = 4 after a radix-4
    // first stage, h = 2 after a radix-2 one) run on four groups of 4h outputs at a time (see
    // first_stages_avx2); per such chunk, the first source of each of its four loads, then the
    // output offset of each lane's group. Else null.
    const std::uint16_t* group_chunks;
    const float* group_twiddles;  // that radix-4 stage: per k and r, re x 8, then (-im im) x 4
    const dft_plan* half;         // real transforms: the complex plan of length N/2, else null
    const cplx* split_twiddles;   // real transforms: e^(-2 pi i k / N) for k < N/2, else null
};

namespace {

// --- Per-length tables ------------------------------------------------------------------------------

constexpr std::uint32_t log2_of(std::uint32_t n) {
    std::uint32_t bits = 0;
    while ((1u << bits) < n) ++bits;
    return bits;
}

constexpr std::uint32_t first_radix_of(std::uint32_t n) {
    return log2_of(n) % 2 == 1 ? 2 : 4;
}

constexpr std::uint32_t stage_twiddle_count(std::uint32_t n) {
    std::uint32_t count = 0;
    for (std::uint32_t h = first_radix_of(n); 4 * h <= n; h *= 4) count += 3 * h;
    return count;
}

constexpr std::uint32_t bit_reverse(std::uint32_t index, std::uint32_t bits) {
    std::uint32_t reversed = 0;
    for (std::uint32_t b = 0; b < bits; ++b) reversed |= ((index >> b) & 1u) << (bits - 1 - b);
    return reversed;
}

template <std::uint32_t N>
struct dft_tables {
    static constexpr std::uint32_t first_radix = first_radix_of(N);
    static constexpr std::uint32_t twiddle_count = stage_twiddle_count(N);

    std::array<std::uint16_t, N / first_radix> first_sources{};
    std::array<cplx, (twiddle_count > 0 ? twiddle_count : 1)> stage_twiddles{};
    alignas(16) std::array<float, (twiddle_count > 0 ? 4 * twiddle_count : 1)> wide_twiddles{};
    alignas(32) std::array<float, (twiddle_count > 0 ? 4 * twiddle_count : 1)> quad_twiddles{};
    std::array<cplx, N / 2> split_twiddles{};  // used when the length serves a real transform
};

// The lanes pass of the first two stages (lengths of 32 and more, see first_stages_avx2): the
// chunks of four groups of 4 * first_radix outputs and the first radix-4 stage's twiddles.
template <std::uint32_t N>
struct dft_group_tables {
    static constexpr std::uint32_t first_radix = first_radix_of(N);
    static constexpr std::uint32_t group_size = 4 * first_radix;  // outputs of four first butterflies
    alignas(32) std::array<float, first_radix * 3 * 16> twiddles{};
    std::array<std::uint16_t, N / group_size / 4 * 8> chunks{};
    bool laid_out = false;
};

// The four groups of outputs of a chunk read, for each of their four first-stage butterflies j,
// four neighbouring sources r_j, r_j + 1, r_j + 2, r_j + 3 (r_j a multiple of 4), so that a lane
// holds one group and a load fills all four lanes. True when every group fits such a chunk.
template <std::uint32_t N>
constexpr bool make_group_chunks(const dft_tables<N>& t, dft_group_tables<N>& layout) {
    constexpr std::uint32_t size = dft_group_tables<N>::group_size;
    constexpr std::uint32_t groups = N / size;
    std::uint32_t chunk = 0;
    for (std::uint32_t g = 0; g < groups; ++g) {
        if (t.first_sources[4 * g] % 4 != 0) continue;
        std::uint16_t* out = layout.chunks.data() + 8 * chunk++;
        for (std::uint32_t j = 0; j < 4; ++j) out[j] = t.first_sources[4 * g + j];
        for (std::uint32_t m = 0; m < 4; ++m) {
            std::uint32_t found = groups;
            for (std::uint32_t h = 0; h < groups; ++h) {
                if (t.first_sources[4 * h] == out[0] + m) found = h;
            }
            if (found == groups) return false;
            for (std::uint32_t j = 0; j < 4; ++j) {
                if (t.first_sources[4 * found + j] != out[j] + m) return false;
            }
            out[4 + m] = static_cast<std::uint16_t>(size * found);
        }
    }
    return chunk == groups / 4;
}

template <std::uint32_t N>
constexpr dft_tables<N> make_tables() {
    dft_tables<N> t{};
    constexpr std::uint32_t bits = log2_of(N);
    for (std::uint32_t b = 0; b < N / t.first_radix; ++b) {
        t.first_sources[b] = static_cast<std::uint16_t>(bit_reverse(b * t.first_radix, bits));
    }
    std::uint32_t at = 0;
    for (std::uint32_t h = t.first_radix; 4 * h <= N; h *= 4) {
        for (std::uint32_t k = 0; k < h; ++k) {
            for (std::uint32_t r = 1; r <= 3; ++r) t.stage_twiddles[at++] = dsp_unit_root(r * k, 4 * h);
        }
    }
    // Wide layout: each stage's twiddles in the same place as above (4 floats per complex value), for
    // a pair k, k + 1 and each r: the real parts doubled, then the imaginary parts with the sign of the
    // first of each pair turned, so that a * w = a * re + swap(a) * im.
    std::uint32_t stage_start = 0;
    for (std::uint32_t h = t.first_radix; 4 * h <= N; h *= 4) {
        for (std::uint32_t k = 0; k < h; k += 2) {
            for (std::uint32_t r = 0; r < 3; ++r) {
                const cplx w0 = t.stage_twiddles[stage_start + 3 * k + r];
                const cplx w1 = t.stage_twiddles[stage_start + 3 * (k + 1) + r];
                float* out = t.wide_twiddles.data() + 4 * stage_start + 12 * k + 8 * r;
                out[0] = w0.re;
                out[1] = w0.re;
                out[2] = w1.re;
                out[3] = w1.re;
                out[4] = -w0.im;
                out[5] = w0.im;
                out[6] = -w1.im;
                out[7] = w1.im;
            }
        }
        stage_start += 3 * h;
    }
    // The four-wide layout, in the same place: for four k and each r, the real parts doubled, then
    // the imaginary parts with the first sign of each pair turned. Stages of h = 2 have none.
    stage_start = 0;
    for (std::uint32_t h = t.first_radix; 4 * h <= N; h *= 4) {
        for (std::uint32_t k = 0; h % 4 == 0 && k < h; k += 4) {
            for (std::uint32_t r = 0; r < 3; ++r) {
                float* out = t.quad_twiddles.data() + 4 * stage_start + 12 * k + 16 * r;
                for (std::uint32_t j = 0; j < 4; ++j) {
                    const cplx w = t.stage_twiddles[stage_start + 3 * (k + j) + r];
                    out[2 * j] = w.re;
                    out[2 * j + 1] = w.re;
                    out[8 + 2 * j] = -w.im;
                    out[8 + 2 * j + 1] = w.im;
                }
            }
        }
        stage_start += 3 * h;
    }
    for (std::uint32_t k = 0; k < N / 2; ++k) t.split_twiddles[k] = dsp_unit_root(k, N);
    return t;
}

template <std::uint32_t N>
constexpr dft_group_tables<N> make_group_tables(const dft_tables<N>& t) {
    dft_group_tables<N> g{};
    // The first radix-4 stage's twiddles lead the table.
    for (std::uint32_t k = 0; k < t.first_radix; ++k) {
        for (std::uint32_t r = 0; r < 3; ++r) {
            const cplx w = t.stage_twiddles[3 * k + r];
            float* out = g.twiddles.data() + 16 * (3 * k + r);
            for (std::uint32_t j = 0; j < 4; ++j) {
                out[2 * j] = w.re;
                out[2 * j + 1] = w.re;
                out[8 + 2 * j] = -w.im;
                out[8 + 2 * j + 1] = w.im;
            }
        }
    }
    g.laid_out = make_group_chunks<N>(t, g);
    return g;
}

constexpr auto tables_4 = make_tables<4>();
constexpr auto tables_8 = make_tables<8>();
constexpr auto tables_16 = make_tables<16>();
constexpr auto tables_32 = make_tables<32>();
constexpr auto tables_64 = make_tables<64>();
constexpr auto tables_128 = make_tables<128>();
constexpr auto tables_256 = make_tables<256>();
constexpr auto groups_32 = make_group_tables(tables_32);
constexpr auto groups_64 = make_group_tables(tables_64);
constexpr auto groups_128 = make_group_tables(tables_128);
constexpr auto groups_256 = make_group_tables(tables_256);
static_assert(groups_32.laid_out && groups_64.laid_out && groups_128.laid_out && groups_256.laid_out);
static_assert(groups_64.chunks[4] == 0 && groups_64.chunks[5] == 32 && groups_64.chunks[6] == 16 &&
              groups_64.chunks[7] == 48);

template <std::uint32_t N>
constexpr dft_plan complex_plan(const dft_tables<N>& t, const dft_group_tables<N>* g = nullptr) {
    return {N,
            t.first_radix,
            t.first_sources.data(),
            t.stage_twiddles.data(),
            t.wide_twiddles.data(),
            t.quad_twiddles.data(),
            g != nullptr ? g->chunks.data() : nullptr,
            g != nullptr ? g->twiddles.data() : nullptr,
            nullptr,
            nullptr};
}

constexpr dft_plan plan_4 = complex_plan(tables_4);
constexpr dft_plan plan_8 = complex_plan(tables_8);
constexpr dft_plan plan_16 = complex_plan(tables_16);
constexpr dft_plan plan_32 = complex_plan(tables_32, &groups_32);
constexpr dft_plan plan_64 = complex_plan(tables_64, &groups_64);
constexpr dft_plan plan_128 = complex_plan(tables_128, &groups_128);
constexpr dft_plan plan_256 = complex_plan(tables_256, &groups_256);

// The real transform of 32 values is a complex transform of 16 pairs and a split.
constexpr dft_plan real_plan_32 = {32,      0,       nullptr, nullptr,  nullptr,
                                   nullptr, nullptr, nullptr, &plan_16, tables_32.split_twiddles.data()};

// --- Kernels ------------------------------------------------------------------------------------------

inline cplx add(cplx a, cplx b) {
    return {a.re + b.re, a.im + b.im};
}
inline cplx sub(cplx a, cplx b) {
    return {a.re - b.re, a.im - b.im};
}

// a * w for the forward direction, a * conj(w) for the inverse one.
template <bool Inverse>
inline cplx rotate(cplx a, cplx w) {
    if constexpr (Inverse) {
        return {a.re * w.re + a.im * w.im, a.im * w.re - a.re * w.im};
    } else {
        return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
    }
}

// d * (-i) forward, d * (+i) inverse.
template <bool Inverse>
inline cplx quarter_turn(cplx d) {
    if constexpr (Inverse) {
        return {-d.im, d.re};
    } else {
        return {d.im, -d.re};
    }
}

// Length-4 transform of t0 ... t3 (already twiddled) into y0 ... y3.
template <bool Inverse>
inline void butterfly4(cplx t0, cplx t1, cplx t2, cplx t3, cplx& y0, cplx& y1, cplx& y2, cplx& y3) {
    const cplx s02 = add(t0, t2);
    const cplx d02 = sub(t0, t2);
    const cplx s13 = add(t1, t3);
    const cplx d13 = quarter_turn<Inverse>(sub(t1, t3));
    y0 = add(s02, s13);
    y1 = add(d02, d13);
    y2 = sub(s02, s13);
    y3 = sub(d02, d13);
}

// First stage: gathers the input in bit-reversed order. In the bit-reversed layout a block of four
// holds the inputs r, r + N/2, r + N/4, r + 3N/4, that is the length-4 subsequence in the order 0, 2, 1, 3.
template <bool Inverse>
void first_stage(const dft_plan& plan, const cplx* in, cplx* out) {
    const std::uint32_t n = plan.length;
    if (plan.first_radix == 2) {
        for (std::uint32_t b = 0; b < n / 2; ++b) {
            const std::uint32_t r = plan.first_sources[b];
            const cplx x0 = in[r];
            const cplx x1 = in[r + n / 2];
            out[2 * b] = add(x0, x1);
            out[2 * b + 1] = sub(x0, x1);
        }
        return;
    }
    const std::uint32_t quarter = n / 4;
    for (std::uint32_t b = 0; b < quarter; ++b) {
        const std::uint32_t r = plan.first_sources[b];
        butterfly4<Inverse>(in[r], in[r + quarter], in[r + 2 * quarter], in[r + 3 * quarter], out[4 * b],
                            out[4 * b + 1], out[4 * b + 2], out[4 * b + 3]);
    }
}

// Radix-4 stages in place. A block of 4h holds the sub-transforms of the subsequences 0, 2, 1, 3 (mod 4)
// in that order, so the second and third quarters swap roles.
template <bool Inverse>
void radix4_stages(const dft_plan& plan, cplx* data) {
    const std::uint32_t n = plan.length;
    const cplx* twiddles = plan.stage_twiddles;
    for (std::uint32_t h = plan.first_radix; 4 * h <= n; h *= 4) {
        for (std::uint32_t p = 0; p < n; p += 4 * h) {
            cplx* q0 = data + p;
            cplx* q1 = q0 + h;
            cplx* q2 = q1 + h;
            cplx* q3 = q2 + h;
            for (std::uint32_t k = 0; k < h; ++k) {
                const cplx* w = twiddles + 3 * k;
                const cplx t0 = q0[k];
                const cplx t1 = rotate<Inverse>(q2[k], w[0]);
                const cplx t2 = rotate<Inverse>(q1[k], w[1]);
                const cplx t3 = rotate<Inverse>(q3[k], w[2]);
                butterfly4<Inverse>(t0, t1, t2, t3, q0[k], q1[k], q2[k], q3[k]);
            }
        }
        twiddles += 3 * h;
    }
}

#if ZET_SIMD_SSE2

inline __m128 load2(const cplx* p) {
    return _mm_loadu_ps(reinterpret_cast<const float*>(p));
}
inline void store2(cplx* p, __m128 v) {
    _mm_storeu_ps(reinterpret_cast<float*>(p), v);
}
inline __m128 load_pair(const cplx* low, const cplx* high) {
    const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(low));
    return _mm_loadh_pi(v, reinterpret_cast<const __m64*>(high));
}
inline __m128 sign_mask(int lane0, int lane1, int lane2, int lane3) {
    return _mm_castsi128_ps(
        _mm_set_epi32(lane3 ? INT_MIN : 0, lane2 ? INT_MIN : 0, lane1 ? INT_MIN : 0, lane0 ? INT_MIN : 0));
}
inline __m128 swap_parts(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

// Two values of a times their twiddles (conjugated for the inverse): re re' and -im im' as stored.
template <bool Inverse>
inline __m128 rotate2(__m128 a, const float* w) {
    const __m128 by_re = _mm_mul_ps(a, _mm_load_ps(w));
    const __m128 by_im = _mm_mul_ps(swap_parts(a), _mm_load_ps(w + 4));
    return Inverse ? _mm_sub_ps(by_re, by_im) : _mm_add_ps(by_re, by_im);
}

template <bool Inverse>
void first_stage_wide(const dft_plan& plan, const cplx* in, cplx* out) {
    const std::uint32_t n = plan.length;
    if (plan.first_radix == 2) {
        for (std::uint32_t b = 0; b < n / 2; b += 2) {
            const std::uint32_t r0 = plan.first_sources[b];
            const std::uint32_t r1 = plan.first_sources[b + 1];
            const __m128 x0 = load_pair(in + r0, in + r1);
            const __m128 x1 = load_pair(in + r0 + n / 2, in + r1 + n / 2);
            const __m128 sum = _mm_add_ps(x0, x1);
            const __m128 difference = _mm_sub_ps(x0, x1);
            store2(out + 2 * b, _mm_movelh_ps(sum, difference));
            store2(out + 2 * b + 2, _mm_movehl_ps(difference, sum));
        }
        return;
    }
    const std::uint32_t quarter = n / 4;
    // The quarter turn of the upper value only: d13 = (t1 - t3) * -i forward, * i inverse.
    const __m128 turn = Inverse ? sign_mask(0, 0, 1, 0) : sign_mask(0, 0, 0, 1);
    for (std::uint32_t b = 0; b < quarter; ++b) {
        const std::uint32_t r = plan.first_sources[b];
        const __m128 low = load_pair(in + r, in + r + quarter);                     // t0 | t1
        const __m128 high = load_pair(in + r + 2 * quarter, in + r + 3 * quarter);  // t2 | t3
        const __m128 sums = _mm_add_ps(low, high);                                  // s02 | s13
        __m128 differences = _mm_sub_ps(low, high);                                 // d02 | t1 - t3
        differences = _mm_xor_ps(_mm_shuffle_ps(differences, differences, _MM_SHUFFLE(2, 3, 1, 0)), turn);
        const __m128 left = _mm_movelh_ps(sums, differences);   // s02 | d02
        const __m128 right = _mm_movehl_ps(differences, sums);  // s13 | d13
        store2(out + 4 * b, _mm_add_ps(left, right));           // y0 | y1
        store2(out + 4 * b + 2, _mm_sub_ps(left, right));       // y2 | y3
    }
}

// One radix-4 stage of sub-transforms of length h (even), two butterflies per step.
template <bool Inverse>
void radix4_stage_sse2(cplx* data, std::uint32_t n, std::uint32_t h, const float* twiddles) {
    const __m128 turn = Inverse ? sign_mask(1, 0, 1, 0) : sign_mask(0, 1, 0, 1);
    for (std::uint32_t p = 0; p < n; p += 4 * h) {
        cplx* q0 = data + p;
        cplx* q1 = q0 + h;
        cplx* q2 = q1 + h;
        cplx* q3 = q2 + h;
        const float* w = twiddles;
        for (std::uint32_t k = 0; k < h; k += 2, w += 24) {
            const __m128 t0 = load2(q0 + k);
            const __m128 t1 = rotate2<Inverse>(load2(q2 + k), w);
            const __m128 t2 = rotate2<Inverse>(load2(q1 + k), w + 8);
            const __m128 t3 = rotate2<Inverse>(load2(q3 + k), w + 16);
            const __m128 s02 = _mm_add_ps(t0, t2);
            const __m128 d02 = _mm_sub_ps(t0, t2);
            const __m128 s13 = _mm_add_ps(t1, t3);
            const __m128 d13 = _mm_xor_ps(swap_parts(_mm_sub_ps(t1, t3)), turn);
            store2(q0 + k, _mm_add_ps(s02, s13));
            store2(q1 + k, _mm_add_ps(d02, d13));
            store2(q2 + k, _mm_sub_ps(s02, s13));
            store2(q3 + k, _mm_sub_ps(d02, d13));
        }
    }
}

void scale_values_wide(cplx* data, std::uint32_t count, float scale) {
    if (scale == 1.0f) return;
    const __m128 factor = _mm_set1_ps(scale);
    for (std::uint32_t i = 0; i < count; i += 2) store2(data + i, _mm_mul_ps(load2(data + i), factor));
}

#endif

#if ZET_SIMD_AVX2

ZET_TARGET_AVX2 inline __m256 load4(const cplx* p) {
    return _mm256_loadu_ps(&p->re);
}
ZET_TARGET_AVX2 inline void store4(cplx* p, __m256 v) {
    _mm256_storeu_ps(&p->re, v);
}
ZET_TARGET_AVX2 inline __m256 swap_parts4(__m256 v) {
    return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The signs that finish the quarter turn of swapped values: (im, -re) forward, (-im, re) inverse.
template <bool Inverse>
ZET_TARGET_AVX2 inline __m256 turn_signs4() {
    return _mm256_castsi256_ps(Inverse ? _mm256_setr_epi32(INT_MIN, 0, INT_MIN, 0, INT_MIN, 0, INT_MIN, 0)
                                       : _mm256_setr_epi32(0, INT_MIN, 0, INT_MIN, 0, INT_MIN, 0, INT_MIN));
}

// Four values of a times their twiddles (conjugated for the inverse), as rotate2.
template <bool Inverse>
ZET_TARGET_AVX2 inline __m256 rotate4(__m256 a, const float* w) {
    const __m256 by_re = _mm256_mul_ps(a, _mm256_load_ps(w));
    const __m256 by_im = _mm256_mul_ps(swap_parts4(a), _mm256_load_ps(w + 8));
    return Inverse ? _mm256_sub_ps(by_re, by_im) : _mm256_add_ps(by_re, by_im);
}

// One radix-4 stage of sub-transforms of length h (a multiple of 4), four butterflies per step.
template <bool Inverse>
ZET_TARGET_AVX2 void radix4_stage_avx2(cplx* data, std::uint32_t n, std::uint32_t h, const float* twiddles) {
    const __m256 turn = turn_signs4<Inverse>();
    for (std::uint32_t p = 0; p < n; p += 4 * h) {
        cplx* q0 = data + p;
        cplx* q1 = q0 + h;
        cplx* q2 = q1 + h;
        cplx* q3 = q2 + h;
        const float* w = twiddles;
        for (std::uint32_t k = 0; k < h; k += 4, w += 48) {
            const __m256 t0 = load4(q0 + k);
            const __m256 t1 = rotate4<Inverse>(load4(q2 + k), w);
            const __m256 t2 = rotate4<Inverse>(load4(q1 + k), w + 16);
            const __m256 t3 = rotate4<Inverse>(load4(q3 + k), w + 32);
            const __m256 s02 = _mm256_add_ps(t0, t2);
            const __m256 d02 = _mm256_sub_ps(t0, t2);
            const __m256 s13 = _mm256_add_ps(t1, t3);
            const __m256 d13 = _mm256_xor_ps(swap_parts4(_mm256_sub_ps(t1, t3)), turn);
            store4(q0 + k, _mm256_add_ps(s02, s13));
            store4(q1 + k, _mm256_add_ps(d02, d13));
            store4(q2 + k, _mm256_sub_ps(s02, s13));
            store4(q3 + k, _mm256_sub_ps(d02, d13));
        }
    }
}

// The length-4 transform of the first stage and, fused with it, the radix-4 stage of h = 4, on
// four groups of 16 outputs at a time: lane m of every register belongs to the chunk's group m, so
// the loads are whole registers and both stages are lane by lane; each group's 16 values are then
// turned from lanes into rows and stored. Every butterfly is the portable one on the same operands.
template <bool Inverse>
ZET_TARGET_AVX2 inline void butterfly4_lanes(__m256 t0, __m256 t1, __m256 t2, __m256 t3, __m256 turn,
                                             __m256& y0, __m256& y1, __m256& y2, __m256& y3) {
    const __m256 s02 = _mm256_add_ps(t0, t2);
    const __m256 d02 = _mm256_sub_ps(t0, t2);
    const __m256 s13 = _mm256_add_ps(t1, t3);
    const __m256 d13 = _mm256_xor_ps(swap_parts4(_mm256_sub_ps(t1, t3)), turn);
    y0 = _mm256_add_ps(s02, s13);
    y1 = _mm256_add_ps(d02, d13);
    y2 = _mm256_sub_ps(s02, s13);
    y3 = _mm256_sub_ps(d02, d13);
}

// Lanes into rows: rows[m] holds lane m of a, b, c and d (four complex values each).
ZET_TARGET_AVX2 inline void lanes_to_rows(__m256 a, __m256 b, __m256 c, __m256 d, __m256 (&rows)[4]) {
    const __m256d ab_even = _mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b));  // a0 b0 | a2 b2
    const __m256d ab_odd = _mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b));   // a1 b1 | a3 b3
    const __m256d cd_even = _mm256_unpacklo_pd(_mm256_castps_pd(c), _mm256_castps_pd(d));
    const __m256d cd_odd = _mm256_unpackhi_pd(_mm256_castps_pd(c), _mm256_castps_pd(d));
    rows[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab_even, cd_even, 0x20));
    rows[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab_odd, cd_odd, 0x20));
    rows[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab_even, cd_even, 0x31));
    rows[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab_odd, cd_odd, 0x31));
}

// Returns the stages done: two, or all three at 64 points.
template <bool Inverse>
ZET_TARGET_AVX2 std::uint32_t first_stages_avx2(const dft_plan& plan, const cplx* in, cplx* out) {
    const std::uint32_t quarter = plan.length / 4;
    const __m256 turn = turn_signs4<Inverse>();
    const std::uint32_t chunks = plan.length / 64;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        const std::uint16_t* chunk = plan.group_chunks + 8 * c;
        // y[j][k]: output k of first-stage butterfly j of each lane's group.
        __m256 y[4][4];
        for (std::uint32_t j = 0; j < 4; ++j) {
            const cplx* x = in + chunk[j];
            butterfly4_lanes<Inverse>(load4(x), load4(x + quarter), load4(x + 2 * quarter),
                                      load4(x + 3 * quarter), turn, y[j][0], y[j][1], y[j][2], y[j][3]);
        }
        // The stage of h = 4: butterfly k takes output k of the four first-stage butterflies, the
        // second and third swapped (see radix4_stages).
        __m256 z[4][4];
        for (std::uint32_t k = 0; k < 4; ++k) {
            const float* w = plan.group_twiddles + 48 * k;
            butterfly4_lanes<Inverse>(y[0][k], rotate4<Inverse>(y[2][k], w),
                                      rotate4<Inverse>(y[1][k], w + 16), rotate4<Inverse>(y[3][k], w + 32),
                                      turn, z[0][k], z[1][k], z[2][k], z[3][k]);
        }
        // Group row 4j + k is z[j][k]. At 64 points the chunk is the whole transform, and its last
        // stage (h = 16) combines the same four values of the four groups: rows j of the groups
        // in order make its butterflies 4j ... 4j + 3.
        for (std::uint32_t j = 0; j < 4; ++j) {
            __m256 rows[4];
            lanes_to_rows(z[j][0], z[j][1], z[j][2], z[j][3], rows);
            if (plan.length == 64) {
                // Lanes 0 ... 3 hold groups 0, 2, 1, 3: the order the butterflies take them in.
                const float* w = plan.quad_twiddles + 48 + 48 * j;
                __m256 y0, y1, y2, y3;
                butterfly4_lanes<Inverse>(rows[0], rotate4<Inverse>(rows[1], w),
                                          rotate4<Inverse>(rows[2], w + 16),
                                          rotate4<Inverse>(rows[3], w + 32), turn, y0, y1, y2, y3);
                store4(out + 4 * j, y0);
                store4(out + 16 + 4 * j, y1);
                store4(out + 32 + 4 * j, y2);
                store4(out + 48 + 4 * j, y3);
            } else {
                for (std::uint32_t m = 0; m < 4; ++m) store4(out + chunk[4 + m] + 4 * j, rows[m]);
            }
        }
    }
    return plan.length == 64 ? 3 : 2;
}

// After a radix-2 first stage the same for groups of 8: butterfly j of a group gives its outputs
// 2j and 2j + 1, and the stage of h = 2 combines outputs 0 and 1 of the four butterflies.
template <bool Inverse>
ZET_TARGET_AVX2 void first_stages_radix2_avx2(const dft_plan& plan, const cplx* in, cplx* out) {
    const std::uint32_t half = plan.length / 2;
    const __m256 turn = turn_signs4<Inverse>();
    const std::uint32_t chunks = plan.length / 32;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        const std::uint16_t* chunk = plan.group_chunks + 8 * c;
        __m256 y[4][2];  // y[j][k]: output k of first-stage butterfly j of each lane's group
        for (std::uint32_t j = 0; j < 4; ++j) {
            const __m256 x0 = load4(in + chunk[j]);
            const __m256 x1 = load4(in + chunk[j] + half);
            y[j][0] = _mm256_add_ps(x0, x1);
            y[j][1] = _mm256_sub_ps(x0, x1);
        }
        __m256 z[4][2];
        for (std::uint32_t k = 0; k < 2; ++k) {
            const float* w = plan.group_twiddles + 48 * k;
            butterfly4_lanes<Inverse>(y[0][k], rotate4<Inverse>(y[2][k], w),
                                      rotate4<Inverse>(y[1][k], w + 16), rotate4<Inverse>(y[3][k], w + 32),
                                      turn, z[0][k], z[1][k], z[2][k], z[3][k]);
        }
        // Group row 2j + k is z[j][k].
        __m256 rows[4];
        lanes_to_rows(z[0][0], z[0][1], z[1][0], z[1][1], rows);
        for (std::uint32_t m = 0; m < 4; ++m) store4(out + chunk[4 + m], rows[m]);
        lanes_to_rows(z[2][0], z[2][1], z[3][0], z[3][1], rows);
        for (std::uint32_t m = 0; m < 4; ++m) store4(out + chunk[4 + m] + 4, rows[m]);
    }
}

// Two radix-4 stages at once, of h and 4h (h a multiple of 4, 16h <= N): in each span of 16h values,
// value 4hc + hj + k is input j of butterfly k of the first stage in block c, and input c of
// butterfly hj + k of the second. Four neighbouring k fill a register, so both stages run lane by
// lane on the sixteen values loaded, with the portable butterflies, and each value is loaded and
// stored once.
template <bool Inverse>
ZET_TARGET_AVX2 void radix4_stage_pair_avx2(cplx* data, std::uint32_t n, std::uint32_t h, const float* first,
                                            const float* second) {
    const __m256 turn = turn_signs4<Inverse>();
    for (std::uint32_t p = 0; p < n; p += 16 * h) {
        cplx* span = data + p;
        for (std::uint32_t k = 0; k < h; k += 4) {
            const float* w = first + 12 * k;
            __m256 y[4][4];  // y[c][j]: output j of the first stage's butterfly k in block c
            for (std::uint32_t c = 0; c < 4; ++c) {
                const cplx* q = span + 4 * h * c + k;
                butterfly4_lanes<Inverse>(
                    load4(q), rotate4<Inverse>(load4(q + 2 * h), w), rotate4<Inverse>(load4(q + h), w + 16),
                    rotate4<Inverse>(load4(q + 3 * h), w + 32), turn, y[c][0], y[c][1], y[c][2], y[c][3]);
            }
            for (std::uint32_t j = 0; j < 4; ++j) {
                const float* v = second + 12 * (h * j + k);
                cplx* q = span + h * j + k;
                __m256 z0, z1, z2, z3;
                butterfly4_lanes<Inverse>(y[0][j], rotate4<Inverse>(y[2][j], v),
                                          rotate4<Inverse>(y[1][j], v + 16),
                                          rotate4<Inverse>(y[3][j], v + 32), turn, z0, z1, z2, z3);
                store4(q, z0);
                store4(q + 4 * h, z1);
                store4(q + 8 * h, z2);
                store4(q + 12 * h, z3);
            }
        }
    }
}

ZET_TARGET_AVX2 void scale_values_avx2(cplx* data, std::uint32_t count, float scale) {
    const __m256 factor = _mm256_set1_ps(scale);
    std::uint32_t i = 0;
    for (; i + 4 <= count; i += 4) store4(data + i, _mm256_mul_ps(load4(data + i), factor));
    for (; i < count; ++i) data[i] = {data[i].re * scale, data[i].im * scale};
}

#endif

template <bool Inverse>
void run_complex(const dft_plan& plan, const cplx* in, cplx* out, simd_path path) {
#if ZET_SIMD_SSE2
    if (path != simd_path::portable) {
        const std::uint32_t n = plan.length;
        std::uint32_t offset = 0;  // floats into the twiddle tables
        std::uint32_t h = plan.first_radix;
#if ZET_SIMD_AVX2
        if (path == simd_path::avx2 && plan.group_chunks != nullptr && plan.first_radix == 2) {
            first_stages_radix2_avx2<Inverse>(plan, in, out);
            offset += 12 * h;
            h *= 4;
        } else if (path == simd_path::avx2 && plan.group_chunks != nullptr) {
            // After the first stage, each radix-4 stage done moves on by its twiddles.
            for (std::uint32_t done = first_stages_avx2<Inverse>(plan, in, out); done > 1; --done) {
                offset += 12 * h;
                h *= 4;
            }
        } else {
            first_stage_wide<Inverse>(plan, in, out);
        }
#else
        first_stage_wide<Inverse>(plan, in, out);
#endif
        for (; 4 * h <= n; h *= 4) {
#if ZET_SIMD_AVX2
            if (path == simd_path::avx2 && h % 4 == 0 && 16 * h <= n) {
                radix4_stage_pair_avx2<Inverse>(out, n, h, plan.quad_twiddles + offset,
                                                plan.quad_twiddles + offset + 12 * h);
                offset += 12 * h + 48 * h;
                h *= 4;
                continue;
            }
            if (path == simd_path::avx2 && h % 4 == 0) {
                radix4_stage_avx2<Inverse>(out, n, h, plan.quad_twiddles + offset);
                offset += 12 * h;
                continue;
            }
#endif
            radix4_stage_sse2<Inverse>(out, n, h, plan.wide_twiddles + offset);
            offset += 12 * h;
        }
        return;
    }
#endif
    first_stage<Inverse>(plan, in, out);
    radix4_stages<Inverse>(plan, out);
}

void scale_values(cplx* data, std::uint32_t count, float scale, simd_path path) {
    if (scale == 1.0f) return;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) {
        scale_values_avx2(data, count, scale);
        return;
    }
#endif
#if ZET_SIMD_SSE2
    if (path == simd_path::sse2) {
        scale_values_wide(data, count, scale);
        return;
    }
#endif
    static_cast<void>(path);
    for (std::uint32_t i = 0; i < count; ++i) data[i] = {data[i].re * scale, data[i].im * scale};
}

void write_zeros(cplx* out, std::uint32_t count) {
    if (out == nullptr) return;
    for (std::uint32_t i = 0; i < count; ++i) out[i] = {0.0f, 0.0f};
}

bool is_complex(const dft_setup& setup) {
    return setup.plan != nullptr && setup.plan->half == nullptr;
}

template <bool Inverse>
void transform(const dft_setup& setup, const cplx* in, cplx* out, cplx* work) {
    if (!is_complex(setup) || in == nullptr || out == nullptr) {
        write_zeros(out, setup.length);
        return;
    }
    const dft_plan& plan = *setup.plan;
    if (in == out) {
        for (std::uint32_t i = 0; i < plan.length; ++i) work[i] = in[i];
        in = work;
    }
    run_complex<Inverse>(plan, in, out, setup.path);
    scale_values(out, plan.length, Inverse ? setup.inverse_scale : setup.forward_scale, setup.path);
}

dft_setup make_setup(const dft_plan* plan, std::uint32_t length, dft_scaling scaling) {
    const float by_length = 1.0f / static_cast<float>(length);
    return {plan, length, scaling == dft_scaling::forward_by_length ? by_length : 1.0f,
            scaling == dft_scaling::inverse_by_length ? by_length : 1.0f, simd_widest_path()};
}

}  // namespace

dft_setup dft_complex_setup(std::uint32_t length, dft_scaling scaling) {
    const dft_plan* plan = nullptr;
    switch (length) {
        case 4:
            plan = &plan_4;
            break;
        case 8:
            plan = &plan_8;
            break;
        case 32:
            plan = &plan_32;
            break;
        case 64:
            plan = &plan_64;
            break;
        case 128:
            plan = &plan_128;
            break;
        case 256:
            plan = &plan_256;
            break;
        default:
            return {nullptr, length, 1.0f, 1.0f, simd_path::portable};
    }
    return make_setup(plan, length, scaling);
}

dft_setup dft_real_setup(std::uint32_t length, dft_scaling scaling) {
    if (length != 32) return {nullptr, length, 1.0f, 1.0f, simd_path::portable};
    return make_setup(&real_plan_32, length, scaling);
}

void dft_forward(const dft_setup& setup, const cplx* in, cplx* out, cplx* work) {
    transform<false>(setup, in, out, work);
}

void dft_inverse(const dft_setup& setup, const cplx* in, cplx* out, cplx* work) {
    transform<true>(setup, in, out, work);
}

// With z[m] = x[2m] + i x[2m+1] and Z its transform of length M = N/2:
//   even part E[k] = (Z[k] + conj Z[M-k]) / 2, odd part O[k] = (Z[k] - conj Z[M-k]) / 2i,
//   X[k] = E[k] + e^(-2 pi i k / N) O[k],  X[0] = Re Z[0] + Im Z[0],  X[M] = Re Z[0] - Im Z[0].
void dft_real_forward(const dft_setup& setup, const float* in, float* out, cplx* work) {
    const bool real = setup.plan != nullptr && setup.plan->half != nullptr;
    if (!real || in == nullptr || out == nullptr || work == nullptr) {
        if (out != nullptr) {
            for (std::uint32_t i = 0; i < setup.length; ++i) out[i] = 0.0f;
        }
        return;
    }
    const dft_plan& plan = *setup.plan;
    const std::uint32_t half = plan.length / 2;
    cplx* pairs = work;
    cplx* spectrum = work + half;
    for (std::uint32_t m = 0; m < half; ++m) pairs[m] = {in[2 * m], in[2 * m + 1]};
    run_complex<false>(*plan.half, pairs, spectrum, setup.path);

    const float scale = setup.forward_scale;
    out[0] = (spectrum[0].re + spectrum[0].im) * scale;
    out[1] = (spectrum[0].re - spectrum[0].im) * scale;
    for (std::uint32_t k = 1; k < half; ++k) {
        const cplx a = spectrum[k];
        const cplx b = spectrum[half - k];
        const float even_re = 0.5f * (a.re + b.re);
        const float even_im = 0.5f * (a.im - b.im);
        const float odd_re = 0.5f * (a.im + b.im);
        const float odd_im = -0.5f * (a.re - b.re);
        const cplx w = plan.split_twiddles[k];
        out[2 * k] = (even_re + (w.re * odd_re - w.im * odd_im)) * scale;
        out[2 * k + 1] = (even_im + (w.re * odd_im + w.im * odd_re)) * scale;
    }
}

}  // namespace zet
