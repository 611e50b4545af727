#include "core/spatial/chmix_analysis.h"

#include <algorithm>
#include <cmath>

#include "dsp/avx2_lanes.h"
#include "dsp/level.h"
#include "dsp/ratio.h"

namespace zet {

namespace {

constexpr int exponent_limit = 11;
constexpr int silent_headroom = 22;
constexpr float silent_peak = 1.1920929e-7f;  // 2^-23
constexpr int rescale_floor = -22;

struct rate_tables {
    std::array<std::uint32_t, chmix_bands> edges;
    std::array<std::int32_t, chmix_bands> offsets;
    std::array<float, chmix_bands> new_weight;
    std::array<float, chmix_bands> old_weight;
};

// Weights are multiples of 1/32768; the old weight is 1 minus the new one (32000 Hz band 19 is empty).
constexpr rate_tables make_tables(const std::array<std::uint32_t, chmix_bands>& edges,
                                  const std::array<std::int32_t, chmix_bands>& offsets,
                                  const std::array<int, chmix_bands>& weights) {
    rate_tables t{edges, offsets, {}, {}};
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        t.new_weight[b] = float(weights[b]) / 32768.0f;
        t.old_weight[b] = weights[b] == 0 ? 32767.0f / 32768.0f : float(32768 - weights[b]) / 32768.0f;
    }
    return t;
}

constexpr rate_tables tables_32000 =
    make_tables({2, 4, 7, 10, 12, 15, 17, 18, 19, 21, 23, 26, 29, 33, 39, 45, 53, 62, 77, 77},
                {3, 3, 3, 3, 3, 3, 3, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 0},
                {2544, 2646, 2758, 2879, 3011, 3156, 3315, 3492, 3688, 3908,
                 4155, 4436, 4757, 5129, 5563, 6077, 6696, 7453, 8403, 0});
constexpr rate_tables tables_44100 =
    make_tables({2, 4, 5, 7, 10, 12, 14, 15, 17, 18, 20, 22, 25, 28, 31, 36, 42, 48, 58, 77},
                {3, 3, 2, 3, 3, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5},
                {1866, 1942, 2025, 2115, 2213, 2321, 2441, 2573, 2720, 2884,
                 3071, 3282, 3525, 3807, 4138, 4532, 5008, 5596, 6339, 7309});
constexpr rate_tables tables_48000 =
    make_tables({2, 4, 5, 7, 10, 12, 14, 15, 17, 18, 20, 22, 24, 27, 30, 34, 40, 46, 54, 77},
                {3, 3, 2, 3, 3, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4, 5},
                {1719, 1789, 1865, 1948, 2039, 2139, 2249, 2371, 2507, 2660,
                 2832, 3028, 3254, 3515, 3822, 4188, 4631, 5179, 5874, 6782});

std::uint32_t band_start(const chmix_analysis* a, std::uint32_t band) {
    return band == 0 ? 0 : a->band_edges[band - 1];
}

#if ZET_SIMD_AVX2
// The peak of each bin over the four slots, as the portable loop takes it: the larger of |re| and
// |im|, then the larger of that and the peak so far (a NaN never replaces the peak).
ZET_TARGET_AVX2 void bin_peaks_avx2(const cplx* const* rows, float* peak) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (std::uint32_t k = 0; k < chmix_row; k += 4) {
        __m256 p = _mm256_setzero_ps();
        for (std::uint32_t s = 0; s < chmix_slots; ++s) {
            const __m256 v = _mm256_and_ps(avx2::load4(rows[s] + k), magnitude);
            const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
            // std::max(re, im) is im when re < im, else re; max_ps(x, y) is x when x > y, else y.
            const __m256 larger = _mm256_max_ps(swapped, v);  // in the re lanes
            p = _mm256_max_ps(larger, p);
        }
        // Keep the re lanes: peaks of bins k ... k + 3.
        const __m256 packed = _mm256_permutevar8x32_ps(p, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
        _mm_storeu_ps(peak + k, _mm256_castps256_ps128(packed));
    }
}

// The scaled copy of one slot of both channels and each bin's power added to the sums.
ZET_TARGET_AVX2 void scale_and_power_avx2(const cplx* first, const cplx* second, cplx* first_scaled,
                                          cplx* second_scaled, float factor, float* power_first,
                                          float* power_second) {
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (std::uint32_t k = 0; k < chmix_row; k += 4) {
        const __m256 a = avx2::scale4(factor, avx2::load4(first + k));
        const __m256 b = avx2::scale4(factor, avx2::load4(second + k));
        avx2::store4(first_scaled + k, a);
        avx2::store4(second_scaled + k, b);
        // re * re + im * im per value, then added to the bin's sum.
        const __m256 a2 = _mm256_mul_ps(a, a);
        const __m256 b2 = _mm256_mul_ps(b, b);
        const __m256 a_sum = _mm256_add_ps(a2, _mm256_permute_ps(a2, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m256 b_sum = _mm256_add_ps(b2, _mm256_permute_ps(b2, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m128 pa = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(a_sum, pick));
        const __m128 pb = _mm256_castps256_ps128(_mm256_permutevar8x32_ps(b_sum, pick));
        _mm_storeu_ps(power_first + k, _mm_add_ps(_mm_loadu_ps(power_first + k), pa));
        _mm_storeu_ps(power_second + k, _mm_add_ps(_mm_loadu_ps(power_second + k), pb));
    }
}

// The lowest band headroom less its offset, from the bins' peaks (none of them a NaN, all at least
// 0, so a band's largest peak does not depend on the order it is looked for in): each band's
// largest peak eight bins at a time, then the headrooms of eight bands side by side.
ZET_TARGET_AVX2 int band_headroom_avx2(const chmix_analysis* analysis, const float* peak) {
    constexpr std::uint32_t padded = (chmix_bands + 7) / 8 * 8;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::array<float, padded> band_peak{};
    std::array<std::int32_t, padded> offsets{};
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        const std::uint32_t from = band_start(analysis, b);
        const std::uint32_t to = std::max(from, analysis->band_edges[b]);
        __m256 m = _mm256_setzero_ps();
        std::uint32_t k = from;
        for (; k + 8 <= to; k += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(peak + k));
        if (k < to)
            m = _mm256_max_ps(
                m, _mm256_maskload_ps(peak + k, _mm256_cmpgt_epi32(_mm256_set1_epi32(int(to - k)), lane)));
        m = _mm256_max_ps(m, _mm256_permute2f128_ps(m, m, 1));
        m = _mm256_max_ps(m, _mm256_permute_ps(m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm256_max_ps(m, _mm256_permute_ps(m, _MM_SHUFFLE(2, 3, 0, 1)));
        band_peak[b] = _mm256_cvtss_f32(m);
        offsets[b] = analysis->headroom_offsets[b];
    }
    __m256i lowest = _mm256_set1_epi32(60);
    for (std::uint32_t b = 0; b < padded; b += 8) {
        const __m256 p = _mm256_loadu_ps(&band_peak[b]);
        const __m256i h = _mm256_blendv_epi8(
            avx2::normalising_shift8(p), _mm256_set1_epi32(silent_headroom),
            _mm256_castps_si256(_mm256_cmp_ps(p, _mm256_set1_ps(silent_peak), _CMP_LE_OQ)));
        const __m256i headroom = _mm256_sub_epi32(h, avx2::load_int8(&offsets[b]));
        // Bands past the last keep the starting 60.
        const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(chmix_bands - b)), lane);
        lowest = _mm256_min_epi32(lowest, _mm256_blendv_epi8(_mm256_set1_epi32(60), headroom, inside));
    }
    std::array<std::int32_t, 8> lanes;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes.data()), lowest);
    return *std::min_element(lanes.begin(), lanes.end());
}

// acc + v[0] + v[1] + ..., in that order; the narrow bands' sums written out.
inline double add_in_order(double acc, const double* v, std::uint32_t count) {
    switch (count) {
        case 0:
            return acc;
        case 1:
            return acc + v[0];
        case 2:
            return (acc + v[0]) + v[1];
        case 3:
            return ((acc + v[0]) + v[1]) + v[2];
        default:
            for (std::uint32_t k = 0; k < count; ++k) acc += v[k];
            return acc;
    }
}

// Each bin's product term of the cross sum, re re + im im in double precision, for the four slots
// of the scaled pair; the sums over the bands are then taken from them in the portable loop's order.
ZET_TARGET_AVX2 void cross_products_avx2(const cplx* const* rows, double (*products)[chmix_row]) {
    for (std::uint32_t s = 0; s < chmix_slots; ++s) {
        const cplx* p = rows[s];
        const cplx* q = rows[chmix_slots + s];
        for (std::uint32_t k = 0; k < chmix_row; k += 4) {
            const __m256 a = avx2::load4(p + k);
            const __m256 b = avx2::load4(q + k);
            const __m256d low = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(a)),
                                              _mm256_cvtps_pd(_mm256_castps256_ps128(b)));
            const __m256d high = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)),
                                               _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)));
            // (re + im) of bins k, k + 2, k + 1, k + 3, put back in order.
            const __m256d sums = _mm256_hadd_pd(low, high);
            _mm256_storeu_pd(products[s] + k, _mm256_permute4x64_pd(sums, _MM_SHUFFLE(3, 1, 2, 0)));
        }
    }
}

// dsp_atan2_turns(cross, difference) of eight bands, for magnitudes below 1 that are numbers (the
// coarse quotient's divisor then takes its normalising shift), and the angle index from it.
ZET_TARGET_AVX2 __m256i band_angles_avx2(__m256 y, __m256 x) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 magnitude_y = _mm256_and_ps(y, magnitude);
    const __m256 magnitude_x = _mm256_and_ps(x, magnitude);
    const __m256 swapped = _mm256_cmp_ps(magnitude_y, magnitude_x, _CMP_GT_OQ);
    const __m256 num = _mm256_blendv_ps(magnitude_y, magnitude_x, swapped);
    const __m256 den = _mm256_blendv_ps(magnitude_x, magnitude_y, swapped);
    // The coarse quotient: both scaled by the divisor's shift, times the parabola's guess of 1/(2d).
    const __m256 scale = avx2::power_of_two8(avx2::normalising_shift8(den));
    const __m256 t = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.82305908f), _mm256_mul_ps(den, scale)),
                                   _mm256_set1_ps(0.92102051f));
    const __m256 guess =
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_mul_ps(t, t)), _mm256_set1_ps(0.48077393f));
    __m256 ratio = _mm256_mul_ps(_mm256_set1_ps(2.0f),
                                 avx2::clamp8(_mm256_mul_ps(_mm256_mul_ps(num, scale), guess), -0.5f, 0.5f));
    ratio = _mm256_blendv_ps(ratio, one, _mm256_cmp_ps(num, den, _CMP_GE_OQ));
    ratio = _mm256_blendv_ps(ratio, zero, _mm256_cmp_ps(den, _mm256_set1_ps(5e-9f), _CMP_LE_OQ));
    __m256 turns = _mm256_mul_ps(ratio, _mm256_sub_ps(_mm256_set1_ps(0.16864014f),
                                                      _mm256_mul_ps(_mm256_set1_ps(0.043182373f), ratio)));
    turns = _mm256_blendv_ps(turns, _mm256_sub_ps(_mm256_set1_ps(0.25f), turns), swapped);
    turns = _mm256_blendv_ps(turns, _mm256_sub_ps(_mm256_set1_ps(0.5f), turns),
                             _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    turns = _mm256_blendv_ps(turns, _mm256_xor_ps(turns, sign), _mm256_cmp_ps(y, zero, _CMP_LT_OQ));
    // The index: a whole turn added below 0, rounded half away from zero at 2^15 per turn, over 32.
    turns = _mm256_blendv_ps(turns, _mm256_add_ps(turns, one), _mm256_cmp_ps(turns, zero, _CMP_LT_OQ));
    const __m256 scaled = _mm256_mul_ps(turns, _mm256_set1_ps(32768.0f));
    const __m256 rounded_magnitude =
        _mm256_floor_ps(_mm256_add_ps(_mm256_and_ps(scaled, magnitude), _mm256_set1_ps(0.5f)));
    const __m256 rounded = _mm256_or_ps(rounded_magnitude, _mm256_and_ps(scaled, sign));
    const __m256i q = _mm256_cvttps_epi32(avx2::clamp8(rounded, -32768.0f, 32767.0f));
    return _mm256_srai_epi32(q, 5);
}

// The indices of `count` bands, eight at a time (count a multiple of 8).
ZET_TARGET_AVX2 void angles_avx2(const float* y, const float* x, std::int32_t* index, std::uint32_t count) {
    for (std::uint32_t b = 0; b < count; b += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + b),
                            band_angles_avx2(_mm256_loadu_ps(y + b), _mm256_loadu_ps(x + b)));
}
#endif

static_assert(chmix_row % 4 == 0, "the vector paths take whole rows four values at a time");

}  // namespace

void chmix_analysis_init(chmix_analysis* analysis) {
    *analysis = chmix_analysis{};
    analysis->path = simd_widest_path();
}

int chmix_analysis_set_rate(chmix_analysis* analysis, std::uint32_t rate) {
    const rate_tables* t = rate == 32000   ? &tables_32000
                           : rate == 44100 ? &tables_44100
                           : rate == 48000 ? &tables_48000
                                           : nullptr;
    if (t == nullptr) return 2;
    analysis->band_edges = t->edges.data();
    analysis->headroom_offsets = t->offsets.data();
    analysis->new_weight = t->new_weight.data();
    analysis->old_weight = t->old_weight.data();
    return 1;
}

void chmix_analysis_reset(chmix_analysis* analysis) {
    analysis->exponent = 0;
    analysis->sum.fill(0.0f);
    analysis->difference.fill(0.0f);
    analysis->cross.fill(0.0f);
}

void chmix_analysis_bind(chmix_analysis* analysis, cplx* const* scaled_rows, float* band_energies) {
    analysis->scaled_rows = scaled_rows;
    analysis->band_energies = band_energies;
}

int chmix_block_headroom(const chmix_analysis* analysis, const cplx* const* rows) {
    std::array<float, chmix_row> peak{};
#if ZET_SIMD_AVX2
    if (analysis->path == simd_path::avx2) {
        bin_peaks_avx2(rows, peak.data());
    } else
#endif
    {
        for (std::uint32_t s = 0; s < chmix_slots; ++s) {
            for (std::uint32_t k = 0; k < chmix_row; ++k) {
                peak[k] = std::max(peak[k], std::max(std::fabs(rows[s][k].re), std::fabs(rows[s][k].im)));
            }
        }
    }
#if ZET_SIMD_AVX2
    if (analysis->path == simd_path::avx2)
        return std::clamp(band_headroom_avx2(analysis, peak.data()), -exponent_limit, exponent_limit);
#endif
    int lowest = 60;
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        float p = 0.0f;
        for (std::uint32_t k = band_start(analysis, b); k < analysis->band_edges[b]; ++k)
            p = std::max(p, peak[k]);
        const int h = p <= silent_peak ? silent_headroom : dsp_normalising_shift(p);
        lowest = std::min(lowest, h - analysis->headroom_offsets[b]);
    }
    return std::clamp(lowest, -exponent_limit, exponent_limit);
}

void chmix_smooth_bands(const chmix_analysis* analysis, float* stored, const float* values, int shift) {
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        const float rescaled = dsp_ldexp(stored[b], shift);
        stored[b] = rescaled * analysis->old_weight[b] + values[b] * analysis->new_weight[b];
    }
}

void chmix_band_cross(chmix_analysis* analysis, int shift) {
    std::array<float, chmix_bands> x{};
    const cplx* const* rows = analysis->scaled_rows;
#if ZET_SIMD_AVX2
    if (analysis->path == simd_path::avx2) {
        double products[chmix_slots][chmix_row];
        cross_products_avx2(rows, products);
        for (std::uint32_t b = 0; b < chmix_bands; ++b) {
            const std::uint32_t from = band_start(analysis, b);
            const std::uint32_t width = analysis->band_edges[b] > from ? analysis->band_edges[b] - from : 0;
            double acc = 0.0;
            for (std::uint32_t s = 0; s < chmix_slots; ++s)
                acc = add_in_order(acc, products[s] + from, width);
            x[b] = 2.0f * float(acc);
        }
        chmix_smooth_bands(analysis, analysis->cross.data(), x.data(), shift);
        return;
    }
#endif
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        double acc = 0.0;
        for (std::uint32_t s = 0; s < chmix_slots; ++s) {
            const cplx* p = rows[s];
            const cplx* q = rows[chmix_slots + s];
            for (std::uint32_t k = band_start(analysis, b); k < analysis->band_edges[b]; ++k) {
                acc += double(p[k].re) * double(q[k].re) + double(p[k].im) * double(q[k].im);
            }
        }
        x[b] = 2.0f * float(acc);
    }
    chmix_smooth_bands(analysis, analysis->cross.data(), x.data(), shift);
}

void chmix_normalise_block(chmix_analysis* analysis, const cplx* const* first, const cplx* const* second) {
    // New exponent: as much headroom as the louder channel allows, rising by at most 11 per block and
    // never so far that the stored values, which grow with it, would reach 1.
    const int h = std::min(chmix_block_headroom(analysis, first), chmix_block_headroom(analysis, second));
    const int o = analysis->exponent;
    int u;
    int t;
    if (h - o > exponent_limit) {
        u = o + exponent_limit;
        t = 2 * exponent_limit;
    } else {
        u = h;
        t = 2 * (h - o);
    }
    if (t > 0) {
        float m = 0.0f;
        for (std::uint32_t b = 0; b < chmix_bands; ++b) {
            m = std::max({m, analysis->sum[b], analysis->difference[b], analysis->cross[b]});
        }
        m = std::max(m, silent_peak);
        const int room = dsp_normalising_shift(m);
        if (t > room) {
            u = o + room / 2;
            t = 2 * (room / 2);
        }
    }
    analysis->exponent = u;
    const int shift = std::max(t, rescale_floor);

    // Scaled copy and per-bin powers of each channel.
    cplx* const* scaled = analysis->scaled_rows;
    std::array<float, chmix_row> power_first{};
    std::array<float, chmix_row> power_second{};
    for (std::uint32_t s = 0; s < chmix_slots; ++s) {
#if ZET_SIMD_AVX2
        if (analysis->path == simd_path::avx2) {
            // dsp_ldexp by u (within +-11) is the product with 2^u.
            scale_and_power_avx2(first[s], second[s], scaled[s], scaled[chmix_slots + s], dsp_ldexp(1.0f, u),
                                 power_first.data(), power_second.data());
            continue;
        }
#endif
        for (std::uint32_t k = 0; k < chmix_row; ++k) {
            const cplx a{dsp_ldexp(first[s][k].re, u), dsp_ldexp(first[s][k].im, u)};
            const cplx b{dsp_ldexp(second[s][k].re, u), dsp_ldexp(second[s][k].im, u)};
            scaled[s][k] = a;
            scaled[chmix_slots + s][k] = b;
            power_first[k] += a.re * a.re + a.im * a.im;
            power_second[k] += b.re * b.re + b.im * b.im;
        }
    }

    float* sums = analysis->band_energies;
    float* differences = analysis->band_energies + chmix_bands;
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        float e1 = 0.0f;
        float e2 = 0.0f;
        for (std::uint32_t k = band_start(analysis, b); k < analysis->band_edges[b]; ++k) {
            e1 += power_first[k];
            e2 += power_second[k];
        }
        sums[b] = e1 + e2;
        differences[b] = e1 - e2;
    }
    chmix_smooth_bands(analysis, analysis->sum.data(), sums, shift);
    chmix_smooth_bands(analysis, analysis->difference.data(), differences, shift);
    chmix_band_cross(analysis, shift);
}

void chmix_band_angles(std::int32_t* angles, const chmix_analysis* analysis) {
#if ZET_SIMD_AVX2
    if (analysis->path == simd_path::avx2) {
        constexpr std::uint32_t padded = (chmix_bands + 7) / 8 * 8;
        std::array<float, padded> y{}, x{};
        std::copy(analysis->cross.begin(), analysis->cross.end(), y.begin());
        std::copy(analysis->difference.begin(), analysis->difference.end(), x.begin());
        // Magnitudes of 1 and more, infinities and values that are not numbers take the portable loop.
        bool ordinary = true;
        for (std::uint32_t b = 0; b < chmix_bands; ++b)
            ordinary = ordinary && std::fabs(y[b]) < 1.0f && std::fabs(x[b]) < 1.0f;
        if (ordinary) {
            std::array<std::int32_t, padded> index;
            angles_avx2(y.data(), x.data(), index.data(), padded);
            std::copy(index.begin(), index.begin() + chmix_bands, angles);
            return;
        }
    }
#endif
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        float a = dsp_atan2_turns(analysis->cross[b], analysis->difference[b]);
        if (a < 0.0f) a += 1.0f;
        const float scaled = a * 32768.0f;
        const float rounded = std::copysign(std::floor(std::fabs(scaled) + 0.5f), scaled);
        const auto q = static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
        angles[b] = static_cast<std::int32_t>(q) >> 5;
    }
}

}  // namespace zet
