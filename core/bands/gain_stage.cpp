#include "core/bands/gain_stage.h"

#include <algorithm>
#include <cmath>

#include "dsp/avx2_lanes.h"

namespace zet {

namespace {

constexpr float silent_energy = 1e-18f;
constexpr float silent_level_half = -0.6923077f;  // -90 dB, in place of the logarithm of silence
// log2 of a power to half a level_db130 value, as the exponent correction of the band measurement.
constexpr float exponent_to_half_level = 0.011578076519072056f;
constexpr float level_ceiling_db130 = 0.23076923f;  // +30 dB
constexpr std::uint32_t hybrid_row_width = 80;

// Smallest k with 2^k >= planes: the energy sum over that many planes keeps its headroom.
int plane_headroom_bits(std::uint32_t planes) {
    int k = 0;
    while ((1u << k) < planes) ++k;
    return k;
}

std::uint32_t planes_in_use(const qmf_buffer* buffer) {
    return std::min({buffer->channels, buffer->plane_capacity, max_band_rows});
}

// A band's level from its energy mantissa, shift and peak exponent.
float band_level(float mantissa, int shift, int exponent, float input_gain) {
    const float energy = dsp_ldexp(mantissa, -shift);
    const float half_level = energy <= silent_energy
                                 ? silent_level_half
                                 : dsp_linear_to_level(mantissa, -shift, scale_power_to_half_level);
    // The normalisations cancel: y is 10 log10(S / 4) / 130 for the band's energy sum S.
    const float mu = half_level / 2.0f - static_cast<float>(exponent + 1) * exponent_to_half_level;
    const float y = std::clamp(4.0f * mu, -1.0f, 1.0f);
    return std::clamp(y - input_gain, -1.0f, level_ceiling_db130);
}

#if ZET_SIMD_AVX2
// band_level for eight bands per step. Returns how many bands it did.
ZET_TARGET_AVX2 std::uint32_t band_levels_avx2(const float* mantissas, const std::int32_t* shifts,
                                               const std::int32_t* exponents, std::uint32_t bands,
                                               float input_gain, float* level_row) {
    using namespace avx2;
    constexpr gain_mant_exp scale = scale_power_to_half_level;
    static_assert(scale.exponent - 2 >= -126 && scale.exponent <= 127);
    std::uint32_t j = 0;
    for (; j + 8 <= bands; j += 8) {
        const __m256 mantissa = _mm256_loadu_ps(mantissas + j);
        const __m256i extra = _mm256_sub_epi32(_mm256_setzero_si256(), load_int8(shifts + j));
        const __m256 energy = _mm256_mul_ps(mantissa, power_of_two8(extra));
        const __m256 silent = _mm256_cmp_ps(energy, _mm256_set1_ps(silent_energy), _CMP_LE_OQ);
        const __m256 level = linear_to_level8(mantissa, extra, scale);
        const __m256 half_level = select8(silent, _mm256_set1_ps(silent_level_half), level);
        const __m256 exponent =
            _mm256_cvtepi32_ps(_mm256_add_epi32(load_int8(exponents + j), _mm256_set1_epi32(1)));
        const __m256 mu = _mm256_sub_ps(_mm256_div_ps(half_level, _mm256_set1_ps(2.0f)),
                                        _mm256_mul_ps(exponent, _mm256_set1_ps(exponent_to_half_level)));
        const __m256 y = clamp8(_mm256_mul_ps(_mm256_set1_ps(4.0f), mu), -1.0f, 1.0f);
        _mm256_storeu_ps(level_row + j,
                         clamp8(_mm256_sub_ps(y, _mm256_set1_ps(input_gain)), -1.0f, level_ceiling_db130));
    }
    return j;
}
#endif

// Every hybrid entry of a band takes the band's record, the entries above the last band the static one.
void expand_band_records(const gain_mant_exp* band_records, gain_mant_exp static_record,
                         const std::uint8_t* ends, std::uint32_t bands, std::uint32_t width,
                         gain_mant_exp* hybrid_records) {
    std::uint32_t start = 0;
    for (std::uint32_t j = 0; j < bands; ++j) {
        const std::uint32_t end = std::min<std::uint32_t>(ends[j], width);
        for (std::uint32_t k = start; k < end; ++k) hybrid_records[k] = band_records[j];
        start = std::max(start, end);
    }
    for (std::uint32_t k = start; k < width; ++k) hybrid_records[k] = static_record;
}

#if ZET_SIMD_AVX2
// The records' mantissas per float of a row: each entry's twice, for its real and imaginary part.
// Four entries are written per store; a store that runs past a band's end is overwritten by the next
// band or the static gain, and the room holds the last one's overrun.
struct mantissa_row {
    alignas(32) std::array<float, 2 * (hybrid_row_width + 4)> twice;
};

// Whether every record had a zero exponent (only then are the mantissas the gains).
ZET_TARGET_AVX2 bool expand_mantissas_avx2(const gain_mant_exp* band_records, gain_mant_exp static_record,
                                           const std::uint8_t* ends, std::uint32_t bands, std::uint32_t width,
                                           mantissa_row* out) {
    std::int32_t exponents = static_record.exponent;
    std::uint32_t start = 0;
    for (std::uint32_t j = 0; j < bands; ++j) {
        const std::uint32_t end = std::min<std::uint32_t>(ends[j], width);
        const __m256 m = _mm256_set1_ps(band_records[j].mantissa);
        exponents |= band_records[j].exponent;
        for (std::uint32_t k = start; k < end; k += 4) _mm256_storeu_ps(&out->twice[2 * k], m);
        start = std::max(start, end);
    }
    const __m256 m = _mm256_set1_ps(static_record.mantissa);
    for (std::uint32_t k = start; k < width; k += 4) _mm256_storeu_ps(&out->twice[2 * k], m);
    return exponents == 0;
}

// value times its mantissa, clamped as qmf_row_apply_gains_portable does with a zero exponent: four
// values per register, two registers per step; the last values (fewer than four) are loaded and
// stored under a mask, so that nothing past the row's width is touched.
ZET_TARGET_AVX2 void apply_mantissas_avx2(const mantissa_row& gains, std::uint32_t width,
                                          std::span<cplx* const> rows) {
    const __m256 floor = _mm256_set1_ps(-1.0f);
    const __m256 ceiling = _mm256_set1_ps(1.0f);
    const std::uint32_t floats = 2 * width;
    const std::uint32_t whole = floats & ~7u;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i tail =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(floats - whole)), lane);
    for (cplx* row : rows) {
        float* v = &row->re;
        std::uint32_t i = 0;
        for (; i + 16 <= whole; i += 16) {
            const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(v + i), _mm256_load_ps(&gains.twice[i]));
            const __m256 b = _mm256_mul_ps(_mm256_loadu_ps(v + i + 8), _mm256_load_ps(&gains.twice[i + 8]));
            _mm256_storeu_ps(v + i, _mm256_min_ps(ceiling, _mm256_max_ps(floor, a)));
            _mm256_storeu_ps(v + i + 8, _mm256_min_ps(ceiling, _mm256_max_ps(floor, b)));
        }
        if (i < whole) {
            const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(v + i), _mm256_load_ps(&gains.twice[i]));
            _mm256_storeu_ps(v + i, _mm256_min_ps(ceiling, _mm256_max_ps(floor, a)));
            i += 8;
        }
        if (i < floats) {
            const __m256 a = _mm256_mul_ps(_mm256_maskload_ps(v + i, tail), _mm256_load_ps(&gains.twice[i]));
            _mm256_maskstore_ps(v + i, tail, _mm256_min_ps(ceiling, _mm256_max_ps(floor, a)));
        }
    }
}
#endif

// A row's gains per hybrid entry. The records come from dsp_level_to_gain_record, whose exponent is
// always 0, so the vector path multiplies by the mantissas alone; records with an exponent take the
// row kernel.
struct row_gains {
#if ZET_SIMD_AVX2
    mantissa_row mantissas;
    bool lanes;
#endif
    std::array<gain_mant_exp, hybrid_row_width> records;
};

void prepare_row_gains(simd_path path, const gain_mant_exp* band_records, gain_mant_exp static_record,
                       const std::uint8_t* ends, std::uint32_t bands, std::uint32_t width, row_gains* g) {
#if ZET_SIMD_AVX2
    g->lanes = path == simd_path::avx2 &&
               expand_mantissas_avx2(band_records, static_record, ends, bands, width, &g->mantissas);
    if (g->lanes) return;
#else
    static_cast<void>(path);
#endif
    expand_band_records(band_records, static_record, ends, bands, width, g->records.data());
}

void apply_row_gains(simd_path path, const row_gains& g, std::uint32_t width, std::span<cplx* const> rows) {
#if ZET_SIMD_AVX2
    if (g.lanes) {
        apply_mantissas_avx2(g.mantissas, width, rows);
        return;
    }
#endif
    for (cplx* row : rows) qmf_row_apply_gains(path, row, g.records.data(), width);
}

#if ZET_SIMD_AVX2
// The ceiling and the static gain for eight bands per step: the loudest group per band (std::max keeps
// the first unless it is below the next: _mm256_max_ps(next, loudest)), the drop where it lies above
// the ceiling, and the static gain added to every group. Returns how many bands it did.
ZET_TARGET_AVX2 std::uint32_t ceiling_and_static_gain_avx2(const band_matrix* levels, band_matrix* gains,
                                                           std::uint32_t rows, std::uint32_t bands,
                                                           float static_gain, float ceiling) {
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 ceiling_half = _mm256_div_ps(_mm256_set1_ps(ceiling), two);
    std::uint32_t j = 0;
    for (; j + 8 <= bands; j += 8) {
        __m256 loudest = _mm256_loadu_ps(levels->row[0] + j);
        for (std::uint32_t r = 1; r < rows; ++r)
            loudest = _mm256_max_ps(_mm256_loadu_ps(levels->row[r] + j), loudest);
        const __m256 loudest_half = _mm256_div_ps(loudest, two);
        const __m256 over = _mm256_cmp_ps(loudest_half, ceiling_half, _CMP_GT_OQ);
        const __m256 drop_half = _mm256_sub_ps(ceiling_half, loudest_half);
        for (std::uint32_t r = 0; r < rows; ++r) {
            const __m256 g = _mm256_loadu_ps(gains->row[r] + j);
            const __m256 dropped = avx2::clamp8(
                _mm256_mul_ps(two, _mm256_add_ps(_mm256_div_ps(g, two), drop_half)), -1.0f, 1.0f);
            _mm256_storeu_ps(gains->row[r] + j,
                             _mm256_add_ps(avx2::select8(over, dropped, g), _mm256_set1_ps(static_gain)));
        }
    }
    return j;
}
#endif
}  // namespace

void gain_stage_measure(const qmf_buffer* buffer, float input_gain, const std::int8_t* offsets,
                        const std::uint8_t* ends, const std::uint8_t* map, band_matrix* levels,
                        band_matrix* gains) {
    const std::uint32_t rows = std::min(levels->rows, max_band_rows);
    const std::uint32_t bands = std::min(levels->bands, max_analysis_bands);
    const std::uint32_t planes = planes_in_use(buffer);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::array<cplx**, max_band_rows> selected{};
        std::uint32_t count = 0;
        for (std::uint32_t p = 0; p < planes; ++p)
            if (map[p] == r) selected[count++] = buffer->planes[p];
        qmf_buffer view = *buffer;
        view.channels = count;
        view.planes = selected.data();

        std::array<int, max_analysis_bands> exponents{};
        std::array<float, max_analysis_bands> mantissas{};
        std::array<int, max_analysis_bands> shifts{};
        qmf_band_peaks_and_energies(&view, ends, offsets, plane_headroom_bits(count), bands, exponents.data(),
                                    mantissas.data(), shifts.data());

        float* level_row = levels->row[r];
        float* gain_row = gains->row[r];
        for (std::uint32_t j = 0; j < bands; ++j) gain_row[j] = 0.0f;
        std::uint32_t j = 0;
#if ZET_SIMD_AVX2
        if (buffer->path == simd_path::avx2)
            j = band_levels_avx2(mantissas.data(), shifts.data(), exponents.data(), bands, input_gain,
                                 level_row);
#endif
        for (; j < bands; ++j) level_row[j] = band_level(mantissas[j], shifts[j], exponents[j], input_gain);
    }
}

void gain_stage_apply(const band_matrix* levels, band_matrix* gains, float static_gain, float ceiling,
                      const std::uint8_t* map, const std::uint8_t* ends, qmf_buffer* buffer) {
    const std::uint32_t rows = std::min(levels->rows, max_band_rows);
    if (rows == 0) return;
    const std::uint32_t bands = std::min(levels->bands, max_analysis_bands);

    std::uint32_t band = 0;
#if ZET_SIMD_AVX2
    if (buffer->path == simd_path::avx2)
        band = ceiling_and_static_gain_avx2(levels, gains, rows, bands, static_gain, ceiling);
#endif
    for (; band < bands; ++band) {
        float loudest = levels->row[0][band];
        for (std::uint32_t r = 1; r < rows; ++r) loudest = std::max(loudest, levels->row[r][band]);
        if (loudest / 2.0f > ceiling / 2.0f) {
            const float drop_half = ceiling / 2.0f - loudest / 2.0f;
            for (std::uint32_t r = 0; r < rows; ++r)
                gains->row[r][band] =
                    std::clamp(2.0f * (gains->row[r][band] / 2.0f + drop_half), -1.0f, 1.0f);
        }
        for (std::uint32_t r = 0; r < rows; ++r) gains->row[r][band] += static_gain;
    }

    gain_mant_exp static_record{};
    dsp_level_to_gain_record(&static_record, static_gain, scale_level_to_amplitude_exp);
    const std::uint32_t width = std::min({buffer->bands, buffer->row_capacity, hybrid_row_width});
    const std::uint32_t planes = planes_in_use(buffer);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::array<gain_mant_exp, max_analysis_bands> band_records{};
        const std::uint32_t whole = bands & ~3u;
        dsp_levels_to_gain_records(band_records.data(), gains->row[r], scale_level_to_amplitude_exp, whole);
        for (std::uint32_t j = whole; j < bands; ++j)
            dsp_level_to_gain_record(&band_records[j], gains->row[r][j], scale_level_to_amplitude_exp);

        row_gains g;
        prepare_row_gains(buffer->path, band_records.data(), static_record, ends, bands, width, &g);
        for (std::uint32_t p = 0; p < planes; ++p)
            if (map[p] == r)
                apply_row_gains(buffer->path, g, width,
                                std::span<cplx* const>(buffer->planes[p], buffer->slots));
    }
}

void qmf_plane_apply_gains(simd_path path, cplx* const* slot_rows, std::uint32_t slots,
                           std::span<const gain_mant_exp> gains) {
    const auto count = static_cast<std::uint32_t>(gains.size());
    for (std::uint32_t s = 0; s < slots; ++s) qmf_row_apply_gains(path, slot_rows[s], gains.data(), count);
}

void dsp_sum_difference(qmf_buffer* buffer) {
    if (buffer->channels < 2) return;
    constexpr float a = sum_difference_factor;
    for (std::uint32_t s = 0; s < buffer->slots; ++s)
        qmf_row_pair_matrix(buffer->path, buffer->planes[0][s], buffer->planes[1][s], a, a, a, -a,
                            buffer->bands);
}

}  // namespace zet
