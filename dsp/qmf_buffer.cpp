#include "dsp/qmf_buffer.h"

#include "dsp/analysis_bands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZET_QMF_ROWS_WIDE 1
#else
#define ZET_QMF_ROWS_WIDE 0
#endif
#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

// The row operations and the band scans run four floats (two complex values) per register with SSE2,
// the baseline of every x86-64 target, and applying gains and the band scans also with AVX2 where the
// buffer's path says so. Each lane does the operations of the portable loop in the same
// order, so that both paths give the same bits; the portable functions stay as their reference.
namespace zet {

namespace {

constexpr std::uint32_t scan_width = 80;  // peak and energy scans cover the whole hybrid row

// Running per-value peak and energy of a row: peak[k] = max(peak[k], max(|re|, |im|)),
// energy[k] = energy[k] + (re * re + im * im). std::max(a, b) keeps a unless a < b, which is
// _mm_max_ps(b, a), NaN and signed zeros included.
void row_peaks_portable(const cplx* row, float* peak, std::uint32_t from, std::uint32_t width) {
    for (std::uint32_t k = from; k < width; ++k)
        peak[k] = std::max(peak[k], std::max(std::fabs(row[k].re), std::fabs(row[k].im)));
}

void row_energies_portable(const cplx* row, float* energy, std::uint32_t from, std::uint32_t width) {
    for (std::uint32_t k = from; k < width; ++k)
        energy[k] = energy[k] + (row[k].re * row[k].re + row[k].im * row[k].im);
}

#if ZET_QMF_ROWS_WIDE
inline __m128 load2(const cplx* p) {
    return _mm_loadu_ps(reinterpret_cast<const float*>(p));
}

inline void store2(cplx* p, __m128 v) {
    _mm_storeu_ps(reinterpret_cast<float*>(p), v);
}

inline __m128 real_parts(__m128 first, __m128 second) {
    return _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
}

inline __m128 imaginary_parts(__m128 first, __m128 second) {
    return _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
}

void row_peaks_wide(const cplx* row, float* peak, std::uint32_t width) {
    const __m128 magnitude_bits = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    std::uint32_t k = 0;
    for (; k + 4 <= width; k += 4) {
        const __m128 first = _mm_and_ps(load2(row + k), magnitude_bits);
        const __m128 second = _mm_and_ps(load2(row + k + 2), magnitude_bits);
        const __m128 larger = _mm_max_ps(imaginary_parts(first, second), real_parts(first, second));
        _mm_storeu_ps(peak + k, _mm_max_ps(larger, _mm_loadu_ps(peak + k)));
    }
    row_peaks_portable(row, peak, k, width);
}

void row_energies_wide(const cplx* row, float* energy, std::uint32_t width) {
    std::uint32_t k = 0;
    for (; k + 4 <= width; k += 4) {
        const __m128 first = load2(row + k);
        const __m128 second = load2(row + k + 2);
        const __m128 squares_first = _mm_mul_ps(first, first);
        const __m128 squares_second = _mm_mul_ps(second, second);
        const __m128 power = _mm_add_ps(real_parts(squares_first, squares_second),
                                        imaginary_parts(squares_first, squares_second));
        _mm_storeu_ps(energy + k, _mm_add_ps(_mm_loadu_ps(energy + k), power));
    }
    row_energies_portable(row, energy, k, width);
}
#endif

#if ZET_SIMD_AVX2
// The wide scans with eight values per step. The real and the imaginary parts of two registers are
// gathered per 128-bit half, which leaves the values in the order 0 1 4 5 2 3 6 7; the operations
// are per value, so the order is put right once, before the running values are touched.
ZET_TARGET_AVX2 inline __m256 in_value_order(__m256 v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

ZET_TARGET_AVX2 void row_peaks_avx2(const cplx* row, float* peak, std::uint32_t width) {
    const __m256 magnitude_bits = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    std::uint32_t k = 0;
    for (; k + 8 <= width; k += 8) {
        const __m256 first = _mm256_and_ps(_mm256_loadu_ps(&row[k].re), magnitude_bits);
        const __m256 second = _mm256_and_ps(_mm256_loadu_ps(&row[k + 4].re), magnitude_bits);
        const __m256 re = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 im = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 larger = in_value_order(_mm256_max_ps(im, re));
        _mm256_storeu_ps(peak + k, _mm256_max_ps(larger, _mm256_loadu_ps(peak + k)));
    }
    row_peaks_portable(row, peak, k, width);
}

ZET_TARGET_AVX2 void row_energies_avx2(const cplx* row, float* energy, std::uint32_t width) {
    std::uint32_t k = 0;
    for (; k + 8 <= width; k += 8) {
        const __m256 first = _mm256_loadu_ps(&row[k].re);
        const __m256 second = _mm256_loadu_ps(&row[k + 4].re);
        const __m256 squares_first = _mm256_mul_ps(first, first);
        const __m256 squares_second = _mm256_mul_ps(second, second);
        const __m256 power = in_value_order(
            _mm256_add_ps(_mm256_shuffle_ps(squares_first, squares_second, _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm256_shuffle_ps(squares_first, squares_second, _MM_SHUFFLE(3, 1, 3, 1))));
        _mm256_storeu_ps(energy + k, _mm256_add_ps(_mm256_loadu_ps(energy + k), power));
    }
    row_energies_portable(row, energy, k, width);
}
#endif

// The band peaks and energies from the per-value scans. The scans of a band run in order; what
// follows from each band's peak or sum is also done eight bands at a time on the AVX2 path.
int band_exponent(float band_peak) {
    if (!(band_peak > 1.1920929e-07f)) return 22;
    if (band_peak >= 1.0f) {
        int e = 0;
        while (band_peak >= 1.0f && e > -200) {
            band_peak *= 0.5f;
            --e;
        }
        return e;
    }
    return dsp_normalising_shift(band_peak);
}

void band_mantissa(float sum, int exponent, float* mantissa, int* shift) {
    const float c = dsp_ldexp(1.0f, std::clamp(exponent, -126, 127));
    const float f = (c * c) * sum;
    const int h = dsp_normalising_shift(f);
    const int l = std::min(std::max(h, 2), 23) - 2;
    *mantissa = dsp_ldexp(f, l);
    *shift = l;
}

#if ZET_SIMD_AVX2
// The exponent field of each lane, as dsp_normalising_shift reads it.
ZET_TARGET_AVX2 inline __m256i biased_exponents(__m256 x) {
    return _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 23), _mm256_set1_epi32(0xff));
}

// band_exponent for eight peaks. Halving a finite peak p >= 1 until it is below 1 takes
// (exponent field - 126) steps, and below 1 the normalising shift is 126 - field (at most 22 above
// the threshold): 126 - field in both cases; an infinite peak stops the halving at -200.
ZET_TARGET_AVX2 std::uint32_t band_exponents_avx2(const float* peaks, const std::int8_t* offsets,
                                                  std::uint32_t band_count, int* exponents) {
    std::uint32_t i = 0;
    for (; i + 8 <= band_count; i += 8) {
        const __m256 p = _mm256_loadu_ps(peaks + i);
        const __m256i field = _mm256_sub_epi32(_mm256_set1_epi32(126), biased_exponents(p));
        const __m256 infinite = _mm256_cmp_ps(p, _mm256_set1_ps(HUGE_VALF), _CMP_EQ_OQ);
        const __m256 audible = _mm256_cmp_ps(p, _mm256_set1_ps(1.1920929e-07f), _CMP_GT_OQ);
        __m256i e = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(field), _mm256_castsi256_ps(_mm256_set1_epi32(-200)), infinite));
        e = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(22)), _mm256_castsi256_ps(e), audible));
        std::int64_t packed;
        std::memcpy(&packed, offsets + i, sizeof packed);
        const __m256i offset = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(packed));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(exponents + i), _mm256_sub_epi32(e, offset));
    }
    return i;
}

// band_mantissa for eight sums: the power of two of the clamped exponent, the product, its
// normalising shift held within 2 ... 23, less 2, and the product scaled by it (0 ... 21: in range).
ZET_TARGET_AVX2 std::uint32_t band_mantissas_avx2(const float* sums, const int* exponents,
                                                  std::uint32_t band_count, float* mantissas, int* shifts) {
    std::uint32_t i = 0;
    for (; i + 8 <= band_count; i += 8) {
        const __m256i e = _mm256_max_epi32(
            _mm256_min_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(exponents + i)),
                             _mm256_set1_epi32(127)),
            _mm256_set1_epi32(-126));
        const __m256 c =
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
        const __m256 f = _mm256_mul_ps(_mm256_mul_ps(c, c), _mm256_loadu_ps(sums + i));
        const __m256i h =
            _mm256_max_epi32(_mm256_min_epi32(_mm256_sub_epi32(_mm256_set1_epi32(126), biased_exponents(f)),
                                              _mm256_set1_epi32(60)),
                             _mm256_setzero_si256());
        const __m256i l = _mm256_sub_epi32(
            _mm256_min_epi32(_mm256_max_epi32(h, _mm256_set1_epi32(2)), _mm256_set1_epi32(23)),
            _mm256_set1_epi32(2));
        const __m256 scale =
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(l, _mm256_set1_epi32(127)), 23));
        _mm256_storeu_ps(mantissas + i, _mm256_mul_ps(f, scale));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(shifts + i), l);
    }
    return i;
}
#endif

#if ZET_SIMD_AVX2
// The largest of a band's peaks from start on, four at a time; returns where the rest begins. The
// running maximum passes over NaN as std::max(band_peak, peak) does, and the peaks are magnitudes
// (+0 or more), so the lanes may be taken in any order.
inline std::uint32_t band_peak_sse(const float* peak, std::uint32_t start, std::uint32_t end,
                                   float* band_peak) {
    if (end < start + 4) return start;
    __m128 largest = _mm_setzero_ps();
    std::uint32_t k = start;
    for (; k + 4 <= end; k += 4) largest = _mm_max_ps(_mm_loadu_ps(peak + k), largest);
    largest = _mm_max_ps(largest, _mm_shuffle_ps(largest, largest, _MM_SHUFFLE(1, 0, 3, 2)));
    largest = _mm_max_ps(largest, _mm_shuffle_ps(largest, largest, _MM_SHUFFLE(2, 3, 0, 1)));
    *band_peak = _mm_cvtss_f32(largest);
    return k;
}
#endif

// A band's peak: the largest of its entries, from 0.
float band_peak_of(const float* peak, std::uint32_t start, std::uint32_t end, bool lanes) {
    float band_peak = 0.0f;
    std::uint32_t k = start;
#if ZET_SIMD_AVX2
    if (lanes) k = band_peak_sse(peak, start, end, &band_peak);
#endif
    static_cast<void>(lanes);
    for (; k < end; ++k) band_peak = std::max(band_peak, peak[k]);
    return band_peak;
}

// A band's energy: its entries summed in order, four terms per step.
float band_sum_of(const float* energy, std::uint32_t start, std::uint32_t end) {
    float sum = 0.0f;
    std::uint32_t k = start;
    for (; k + 4 <= end; k += 4) sum = (((sum + energy[k]) + energy[k + 1]) + energy[k + 2]) + energy[k + 3];
    for (; k < end; ++k) sum = sum + energy[k];
    return sum;
}

void exponents_of(const float* peaks, const std::int8_t* offsets, std::uint32_t band_count, int* exponents,
                  bool lanes) {
    std::uint32_t i = 0;
#if ZET_SIMD_AVX2
    if (lanes) i = band_exponents_avx2(peaks, offsets, band_count, exponents);
#endif
    static_cast<void>(lanes);
    for (; i < band_count; ++i) exponents[i] = band_exponent(peaks[i]) - offsets[i];
}

void mantissas_of(const float* sums, const int* exponents, std::uint32_t band_count, float* mantissas,
                  int* shifts, bool lanes) {
    std::uint32_t i = 0;
#if ZET_SIMD_AVX2
    if (lanes) i = band_mantissas_avx2(sums, exponents, band_count, mantissas, shifts);
#endif
    static_cast<void>(lanes);
    for (; i < band_count; ++i) band_mantissa(sums[i], exponents[i], &mantissas[i], &shifts[i]);
}

void band_exponents(const float* peak, const std::uint8_t* ends, const std::int8_t* offsets,
                    std::uint32_t band_count, int* exponents, bool lanes = false) {
    float peaks[max_analysis_bands] = {};
    band_count = std::min(band_count, max_analysis_bands);
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < band_count; ++i) {
        const std::uint32_t end = std::min<std::uint32_t>(ends[i], scan_width);
        peaks[i] = band_peak_of(peak, start, end, lanes);
        start = std::max(start, end);
    }
    exponents_of(peaks, offsets, band_count, exponents, lanes);
}

void band_mantissas(const float* energy, const std::uint8_t* ends, const int* exponents,
                    std::uint32_t band_count, float* mantissas, int* shifts, bool lanes = false) {
    float sums[max_analysis_bands] = {};
    band_count = std::min(band_count, max_analysis_bands);
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < band_count; ++i) {
        const std::uint32_t end = std::min<std::uint32_t>(ends[i], scan_width);
        sums[i] = band_sum_of(energy, start, end);
        start = std::max(start, end);
    }
    mantissas_of(sums, exponents, band_count, mantissas, shifts, lanes);
}

}  // namespace

qmf_buffer* qmf_buffer_layout(carver& c, std::uint32_t plane_capacity, std::uint32_t slot_capacity,
                              std::uint32_t row_capacity) {
    auto* buffer = c.take<qmf_buffer>();
    auto* planes = c.take<cplx**>(plane_capacity);
    cplx** slot_tables[8] = {};
    for (std::uint32_t p = 0; p < plane_capacity && p < 8; ++p) slot_tables[p] = c.take<cplx*>(slot_capacity);
    for (std::uint32_t p = 0; p < plane_capacity && p < 8; ++p) {
        for (std::uint32_t s = 0; s < slot_capacity; ++s) {
            auto* row = static_cast<cplx*>(c.take_bytes(sizeof(cplx) * row_capacity, qmf_row_alignment));
            if (!c.counting()) slot_tables[p][s] = row;
        }
    }
    if (c.counting()) return nullptr;
    for (std::uint32_t p = 0; p < plane_capacity; ++p) planes[p] = slot_tables[p];
    *buffer = qmf_buffer{0,
                         slot_capacity,
                         row_capacity,
                         planes,
                         plane_capacity,
                         slot_capacity,
                         row_capacity,
                         simd_widest_path()};
    return buffer;
}

void qmf_row_scale_portable(cplx* row, float mantissa, int exponent, std::uint32_t count) {
    if (exponent == 0) {
        for (std::uint32_t k = 0; k < count; ++k) {
            row[k].re = row[k].re * mantissa;
            row[k].im = row[k].im * mantissa;
        }
        return;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        row[k].re = dsp_ldexp(row[k].re * mantissa, exponent);
        row[k].im = dsp_ldexp(row[k].im * mantissa, exponent);
    }
}

void qmf_row_scale(cplx* row, float mantissa, int exponent, std::uint32_t count) {
#if ZET_QMF_ROWS_WIDE
    // 2^exponent as a normal float is what dsp_ldexp multiplies by; beyond that range the library
    // rounds, and the portable loop calls it.
    if (exponent >= -126 && exponent <= 127) {
        const __m128 factor = _mm_set1_ps(mantissa);
        const __m128 power = _mm_set1_ps(dsp_ldexp(1.0f, exponent));
        std::uint32_t k = 0;
        for (; k + 2 <= count; k += 2) {
            const __m128 scaled = _mm_mul_ps(load2(row + k), factor);
            store2(row + k, exponent == 0 ? scaled : _mm_mul_ps(scaled, power));
        }
        qmf_row_scale_portable(row + k, mantissa, exponent, count - k);
        return;
    }
#endif
    qmf_row_scale_portable(row, mantissa, exponent, count);
}

void qmf_row_pair_matrix_portable(cplx* x, cplx* y, float a, float b, float c, float d, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
        const cplx xv = x[k];
        const cplx yv = y[k];
        x[k] = {a * xv.re + b * yv.re, a * xv.im + b * yv.im};
        y[k] = {c * xv.re + d * yv.re, c * xv.im + d * yv.im};
    }
}

#if ZET_SIMD_AVX2
// Four values of each row per step; returns how many values it did.
ZET_TARGET_AVX2 std::uint32_t pair_matrix_avx2(cplx* x, cplx* y, float a, float b, float c, float d,
                                               std::uint32_t count) {
    const __m256 wa = _mm256_set1_ps(a), wb = _mm256_set1_ps(b), wc = _mm256_set1_ps(c),
                 wd = _mm256_set1_ps(d);
    std::uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256 xv = _mm256_loadu_ps(&x[k].re);
        const __m256 yv = _mm256_loadu_ps(&y[k].re);
        _mm256_storeu_ps(&x[k].re, _mm256_add_ps(_mm256_mul_ps(wa, xv), _mm256_mul_ps(wb, yv)));
        _mm256_storeu_ps(&y[k].re, _mm256_add_ps(_mm256_mul_ps(wc, xv), _mm256_mul_ps(wd, yv)));
    }
    return k;
}
#endif

void qmf_row_pair_matrix(simd_path path, cplx* x, cplx* y, float a, float b, float c, float d,
                         std::uint32_t count) {
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) {
        const std::uint32_t done = pair_matrix_avx2(x, y, a, b, c, d, count);
        qmf_row_pair_matrix_portable(x + done, y + done, a, b, c, d, count - done);
        return;
    }
#else
    (void)path;
#endif
#if ZET_QMF_ROWS_WIDE
    const __m128 wa = _mm_set1_ps(a), wb = _mm_set1_ps(b), wc = _mm_set1_ps(c), wd = _mm_set1_ps(d);
    std::uint32_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128 xv = load2(x + k);
        const __m128 yv = load2(y + k);
        store2(x + k, _mm_add_ps(_mm_mul_ps(wa, xv), _mm_mul_ps(wb, yv)));
        store2(y + k, _mm_add_ps(_mm_mul_ps(wc, xv), _mm_mul_ps(wd, yv)));
    }
    qmf_row_pair_matrix_portable(x + k, y + k, a, b, c, d, count - k);
#else
    qmf_row_pair_matrix_portable(x, y, a, b, c, d, count);
#endif
}

void qmf_row_apply_gains_portable(cplx* row, const gain_mant_exp* gains, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
        const float mantissa = gains[k].mantissa;
        const int exponent = gains[k].exponent;
        float re = row[k].re * mantissa;
        float im = row[k].im * mantissa;
        if (exponent != 0) {
            re = dsp_ldexp(re, exponent);
            im = dsp_ldexp(im, exponent);
        }
        // The clamp as selections, which the compiler keeps free of branches.
        re = re < -1.0f ? -1.0f : re;
        im = im < -1.0f ? -1.0f : im;
        row[k].re = 1.0f < re ? 1.0f : re;
        row[k].im = 1.0f < im ? 1.0f : im;
    }
}

#if ZET_SIMD_AVX2
// Four values per register, as the SSE2 loop below does two; a group of four with an exponent takes
// the portable loop. Returns how many values it did.
ZET_TARGET_AVX2 std::uint32_t apply_gains_avx2(cplx* row, const gain_mant_exp* gains, std::uint32_t count) {
    const __m256 floor = _mm256_set1_ps(-1.0f);
    const __m256 ceiling = _mm256_set1_ps(1.0f);
    // The 16-bit exponent of each record, padding left out.
    const __m256i exponent_bits = _mm256_set1_epi64x(0x0000ffff00000000ll);
    std::uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        // Mantissa, exponent, ... for four values: the mantissas in the even lanes.
        const __m256 records = _mm256_loadu_ps(&gains[k].mantissa);
        if (!_mm256_testz_si256(_mm256_castps_si256(records), exponent_bits)) {
            qmf_row_apply_gains_portable(row + k, gains + k, 4);
            continue;
        }
        const __m256 mantissas = _mm256_moveldup_ps(records);
        const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(&row[k].re), mantissas);
        _mm256_storeu_ps(&row[k].re, _mm256_min_ps(ceiling, _mm256_max_ps(floor, product)));
    }
    return k;
}
#endif

void qmf_row_apply_gains(simd_path path, cplx* row, const gain_mant_exp* gains, std::uint32_t count) {
#if ZET_QMF_ROWS_WIDE
    // max(-1, x) keeps x unless -1 > x and min(1, x) keeps x unless 1 < x: the selections of the
    // portable loop, NaN included. A pair with an exponent takes the portable loop.
    static_assert(sizeof(gain_mant_exp) == 2 * sizeof(float));
    if (path == simd_path::portable) {
        qmf_row_apply_gains_portable(row, gains, count);
        return;
    }
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) k = apply_gains_avx2(row, gains, count);
#endif
    const __m128 floor = _mm_set1_ps(-1.0f);
    const __m128 ceiling = _mm_set1_ps(1.0f);
    for (; k + 2 <= count; k += 2) {
        if (gains[k].exponent != 0 || gains[k + 1].exponent != 0) {
            qmf_row_apply_gains_portable(row + k, gains + k, 2);
            continue;
        }
        // Mantissa, exponent, mantissa, exponent: the mantissas, each twice.
        const __m128 pair = _mm_loadu_ps(&gains[k].mantissa);
        const __m128 mantissas = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 product = _mm_mul_ps(load2(row + k), mantissas);
        store2(row + k, _mm_min_ps(ceiling, _mm_max_ps(floor, product)));
    }
    qmf_row_apply_gains_portable(row + k, gains + k, count - k);
#else
    (void)path;
    qmf_row_apply_gains_portable(row, gains, count);
#endif
}

void qmf_row_copy(cplx* destination, const cplx* source, std::uint32_t count) {
    if (destination != source && count > 0) std::memmove(destination, source, sizeof(cplx) * count);
}

void qmf_row_clear(cplx* row, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) row[k] = {0.0f, 0.0f};
}

void qmf_buffer_scale_channels(qmf_buffer* buffer, gain_mant_exp gain) {
    for (std::uint32_t ch = 0; ch < buffer->channels; ++ch)
        for (std::uint32_t s = 0; s < buffer->slots; ++s)
            qmf_row_scale(buffer->planes[ch][s], gain.mantissa, gain.exponent, buffer->bands);
}

void qmf_fill_missing_channels(qmf_buffer* buffer, std::uint32_t wanted) {
    wanted = std::min(wanted, buffer->plane_capacity);
    if (buffer->channels >= wanted) return;
    if (buffer->channels == 6) {
        // Surrounds move to the back positions; the side positions fall silent.
        for (std::uint32_t s = 0; s < buffer->slots; ++s) {
            qmf_row_copy(buffer->planes[6][s], buffer->planes[4][s], buffer->bands);
            qmf_row_copy(buffer->planes[7][s], buffer->planes[5][s], buffer->bands);
            qmf_row_clear(buffer->planes[4][s], buffer->bands);
            qmf_row_clear(buffer->planes[5][s], buffer->bands);
        }
    } else {
        for (std::uint32_t ch = buffer->channels; ch < wanted; ++ch)
            for (std::uint32_t s = 0; s < buffer->slots; ++s)
                qmf_row_clear(buffer->planes[ch][s], buffer->bands);
    }
    buffer->channels = wanted;
}

void qmf_buffer_copy(qmf_buffer* destination, const qmf_buffer* source) {
    destination->channels = std::min(source->channels, destination->plane_capacity);
    destination->slots = std::min(source->slots, destination->slot_capacity);
    destination->bands = std::min(source->bands, destination->row_capacity);
    for (std::uint32_t ch = 0; ch < destination->channels; ++ch)
        for (std::uint32_t s = 0; s < destination->slots; ++s)
            qmf_row_copy(destination->planes[ch][s], source->planes[ch][s], destination->bands);
}

void qmf_buffer_mono_to_dual(qmf_buffer* buffer) {
    for (std::uint32_t s = 0; s < buffer->slots; ++s)
        qmf_row_copy(buffer->planes[1][s], buffer->planes[0][s], buffer->bands);
}

void qmf_buffer_mono_to_mid_side(qmf_buffer* buffer) {
    // Mid = 2 * 0.70700073 * input, side = 0: the sum/difference matrix applied to a dual-mono pair.
    for (std::uint32_t s = 0; s < buffer->slots; ++s) {
        qmf_row_scale(buffer->planes[0][s], 0.70700073f, 1, buffer->bands);
        qmf_row_clear(buffer->planes[1][s], buffer->bands);
    }
}

void qmf_band_peaks_portable(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                             std::uint32_t band_count, int* exponents) {
    float peak[scan_width] = {};
    const std::uint32_t width = std::min(scan_width, view->row_capacity);
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s)
            row_peaks_portable(view->planes[ch][s], peak, 0, width);
    band_exponents(peak, ends, offsets, band_count, exponents);
}

void qmf_band_peaks(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                    std::uint32_t band_count, int* exponents) {
#if ZET_QMF_ROWS_WIDE
    float peak[scan_width] = {};
    const std::uint32_t width = std::min(scan_width, view->row_capacity);
#if ZET_SIMD_AVX2
    if (view->path == simd_path::avx2) {
        for (std::uint32_t ch = 0; ch < view->channels; ++ch)
            for (std::uint32_t s = 0; s < view->slots; ++s) row_peaks_avx2(view->planes[ch][s], peak, width);
        band_exponents(peak, ends, offsets, band_count, exponents, true);
        return;
    }
#endif
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s) row_peaks_wide(view->planes[ch][s], peak, width);
    band_exponents(peak, ends, offsets, band_count, exponents);
#else
    qmf_band_peaks_portable(view, ends, offsets, band_count, exponents);
#endif
}

void qmf_band_energies_portable(const qmf_buffer* view, const std::uint8_t* ends, const int* exponents,
                                std::uint32_t band_count, float* mantissas, int* shifts) {
    float energy[scan_width] = {};
    const std::uint32_t width = std::min(scan_width, view->row_capacity);
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s)
            row_energies_portable(view->planes[ch][s], energy, 0, width);
    band_mantissas(energy, ends, exponents, band_count, mantissas, shifts);
}

void qmf_band_energies(const qmf_buffer* view, const std::uint8_t* ends, const int* exponents,
                       std::uint32_t band_count, float* mantissas, int* shifts) {
#if ZET_QMF_ROWS_WIDE
    float energy[scan_width] = {};
    const std::uint32_t width = std::min(scan_width, view->row_capacity);
#if ZET_SIMD_AVX2
    if (view->path == simd_path::avx2) {
        for (std::uint32_t ch = 0; ch < view->channels; ++ch)
            for (std::uint32_t s = 0; s < view->slots; ++s)
                row_energies_avx2(view->planes[ch][s], energy, width);
        band_mantissas(energy, ends, exponents, band_count, mantissas, shifts, true);
        return;
    }
#endif
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s) row_energies_wide(view->planes[ch][s], energy, width);
    band_mantissas(energy, ends, exponents, band_count, mantissas, shifts);
#else
    qmf_band_energies_portable(view, ends, exponents, band_count, mantissas, shifts);
#endif
}

#if ZET_SIMD_AVX2
namespace {

// The running peak and energy of eight values, in the gathered order until they are stored.
struct running_scan {
    __m256 peak = _mm256_setzero_ps();
    __m256 energy = _mm256_setzero_ps();
    ZET_TARGET_AVX2 void store(float* peak_out, float* energy_out) const {
        _mm256_storeu_ps(peak_out, in_value_order(peak));
        _mm256_storeu_ps(energy_out, in_value_order(energy));
    }
};

// One row's eight values folded into the running ones.
ZET_TARGET_AVX2 inline void scan_step(const cplx* values, __m256 magnitude_bits, running_scan* running) {
    const __m256 first = _mm256_loadu_ps(&values[0].re);
    const __m256 second = _mm256_loadu_ps(&values[4].re);
    const __m256 first_magnitude = _mm256_and_ps(first, magnitude_bits);
    const __m256 second_magnitude = _mm256_and_ps(second, magnitude_bits);
    const __m256 re = _mm256_shuffle_ps(first_magnitude, second_magnitude, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im = _mm256_shuffle_ps(first_magnitude, second_magnitude, _MM_SHUFFLE(3, 1, 3, 1));
    running->peak = _mm256_max_ps(_mm256_max_ps(im, re), running->peak);
    const __m256 squares_first = _mm256_mul_ps(first, first);
    const __m256 squares_second = _mm256_mul_ps(second, second);
    const __m256 power =
        _mm256_add_ps(_mm256_shuffle_ps(squares_first, squares_second, _MM_SHUFFLE(2, 0, 2, 0)),
                      _mm256_shuffle_ps(squares_first, squares_second, _MM_SHUFFLE(3, 1, 3, 1)));
    running->energy = _mm256_add_ps(running->energy, power);
}

// The peak and energy scans of qmf_band_peaks and qmf_band_energies in one pass: eight values at a
// time, every row of the view folded into the running values in the scans' order (channel, then
// slot) while they stay in registers. The running values stay in the gathered order 0 1 4 5 2 3 6 7
// until they are stored; every operation is per value.
ZET_TARGET_AVX2 void scan_rows_avx2(const qmf_buffer* view, std::uint32_t width, float* peak, float* energy) {
    const __m256 magnitude_bits = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // The rows in the scans' order, gathered once; a view of more rows than there is room for takes
    // the two scans one after the other.
    constexpr std::uint32_t room = 64;
    if (std::size_t{view->channels} * view->slots > room) {
        for (std::uint32_t ch = 0; ch < view->channels; ++ch)
            for (std::uint32_t s = 0; s < view->slots; ++s) {
                row_peaks_avx2(view->planes[ch][s], peak, width);
                row_energies_avx2(view->planes[ch][s], energy, width);
            }
        return;
    }
    std::array<const cplx*, room> rows{};
    std::uint32_t count = 0;
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s) rows[count++] = view->planes[ch][s];
    // Sixteen values per pass over the rows where the width allows, then eight.
    std::uint32_t k = 0;
    for (; k + 16 <= width; k += 16) {
        running_scan low{};
        running_scan high{};
        for (std::uint32_t r = 0; r < count; ++r) {
            scan_step(rows[r] + k, magnitude_bits, &low);
            scan_step(rows[r] + k + 8, magnitude_bits, &high);
        }
        low.store(peak + k, energy + k);
        high.store(peak + k + 8, energy + k + 8);
    }
    for (; k + 8 <= width; k += 8) {
        running_scan group{};
        for (std::uint32_t r = 0; r < count; ++r) scan_step(rows[r] + k, magnitude_bits, &group);
        group.store(peak + k, energy + k);
    }
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s) {
            row_peaks_portable(view->planes[ch][s], peak, k, width);
            row_energies_portable(view->planes[ch][s], energy, k, width);
        }
}

}  // namespace
#endif

void qmf_band_peaks_and_energies(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                                 int headroom, std::uint32_t band_count, int* exponents, float* mantissas,
                                 int* shifts) {
#if ZET_SIMD_AVX2
    if (view->path == simd_path::avx2) {
        float peak[scan_width] = {};
        float energy[scan_width] = {};
        scan_rows_avx2(view, std::min(scan_width, view->row_capacity), peak, energy);
        // Each band's peak and energy sum in one walk over the bands.
        const std::uint32_t bands = std::min(band_count, max_analysis_bands);
        float peaks[max_analysis_bands] = {};
        float sums[max_analysis_bands] = {};
        std::uint32_t start = 0;
        for (std::uint32_t i = 0; i < bands; ++i) {
            const std::uint32_t end = std::min<std::uint32_t>(ends[i], scan_width);
            peaks[i] = band_peak_of(peak, start, end, true);
            sums[i] = band_sum_of(energy, start, end);
            start = std::max(start, end);
        }
        exponents_of(peaks, offsets, bands, exponents, true);
        for (std::uint32_t j = 0; j < bands; ++j) exponents[j] -= headroom;
        mantissas_of(sums, exponents, bands, mantissas, shifts, true);
        return;
    }
#endif
    qmf_band_peaks(view, ends, offsets, band_count, exponents);
    for (std::uint32_t j = 0; j < band_count; ++j) exponents[j] -= headroom;
    qmf_band_energies(view, ends, exponents, band_count, mantissas, shifts);
}

}  // namespace zet
