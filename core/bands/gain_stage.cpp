#include "core/bands/gain_stage.h"

#include <algorithm>
#include <cmath>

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
        qmf_band_peaks(&view, ends, offsets, bands, exponents.data());
        const int headroom = plane_headroom_bits(count);
        for (std::uint32_t j = 0; j < bands; ++j) exponents[j] -= headroom;
        std::array<float, max_analysis_bands> mantissas{};
        std::array<int, max_analysis_bands> shifts{};
        qmf_band_energies(&view, ends, exponents.data(), bands, mantissas.data(), shifts.data());

        float* level_row = levels->row[r];
        float* gain_row = gains->row[r];
        for (std::uint32_t j = 0; j < bands; ++j) {
            gain_row[j] = 0.0f;
            const float energy = dsp_ldexp(mantissas[j], -shifts[j]);
            const float half_level = energy <= silent_energy ? silent_level_half
                                                             : dsp_linear_to_level(mantissas[j], -shifts[j],
                                                                                   scale_power_to_half_level);
            // The normalisations cancel: y is 10 log10(S / 4) / 130 for the band's energy sum S.
            const float mu =
                half_level / 2.0f - static_cast<float>(exponents[j] + 1) * exponent_to_half_level;
            const float y = std::clamp(4.0f * mu, -1.0f, 1.0f);
            level_row[j] = std::clamp(y - input_gain, -1.0f, level_ceiling_db130);
        }
    }
}

void gain_stage_apply(const band_matrix* levels, band_matrix* gains, float static_gain, float ceiling,
                      const std::uint8_t* map, const std::uint8_t* ends, qmf_buffer* buffer) {
    const std::uint32_t rows = std::min(levels->rows, max_band_rows);
    if (rows == 0) return;
    const std::uint32_t bands = std::min(levels->bands, max_analysis_bands);

    for (std::uint32_t j = 0; j < bands; ++j) {
        float loudest = levels->row[0][j];
        for (std::uint32_t r = 1; r < rows; ++r) loudest = std::max(loudest, levels->row[r][j]);
        if (loudest / 2.0f > ceiling / 2.0f) {
            const float drop_half = ceiling / 2.0f - loudest / 2.0f;
            for (std::uint32_t r = 0; r < rows; ++r)
                gains->row[r][j] = std::clamp(2.0f * (gains->row[r][j] / 2.0f + drop_half), -1.0f, 1.0f);
        }
        for (std::uint32_t r = 0; r < rows; ++r) gains->row[r][j] += static_gain;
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

        std::array<gain_mant_exp, hybrid_row_width> hybrid_records{};
        std::uint32_t start = 0;
        for (std::uint32_t j = 0; j < bands; ++j) {
            const std::uint32_t end = std::min<std::uint32_t>(ends[j], width);
            for (std::uint32_t k = start; k < end; ++k) hybrid_records[k] = band_records[j];
            start = std::max(start, end);
        }
        for (std::uint32_t k = start; k < width; ++k) hybrid_records[k] = static_record;

        for (std::uint32_t p = 0; p < planes; ++p)
            if (map[p] == r)
                qmf_plane_apply_gains(buffer->path, buffer->planes[p], buffer->slots,
                                      std::span<const gain_mant_exp>(hybrid_records).first(width));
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
        qmf_row_pair_matrix(buffer->path, buffer->planes[0][s], buffer->planes[1][s], a, a, a, -a, buffer->bands);
}

}  // namespace zet
