#include "dsp/qmf_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zet {

namespace {
constexpr std::uint32_t scan_width = 80;  // peak and energy scans cover the whole hybrid row
}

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
    *buffer = qmf_buffer{0, slot_capacity, row_capacity, planes, plane_capacity, slot_capacity, row_capacity};
    return buffer;
}

void qmf_row_scale(cplx* row, float mantissa, int exponent, std::uint32_t count) {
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

void qmf_row_pair_matrix(cplx* x, cplx* y, float a, float b, float c, float d, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
        const cplx xv = x[k];
        const cplx yv = y[k];
        x[k] = {a * xv.re + b * yv.re, a * xv.im + b * yv.im};
        y[k] = {c * xv.re + d * yv.re, c * xv.im + d * yv.im};
    }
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

void qmf_band_peaks(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                    std::uint32_t band_count, int* exponents) {
    float peak[scan_width] = {};
    const std::uint32_t width = std::min(scan_width, view->row_capacity);
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s) {
            const cplx* row = view->planes[ch][s];
            for (std::uint32_t k = 0; k < width; ++k)
                peak[k] = std::max(peak[k], std::max(std::fabs(row[k].re), std::fabs(row[k].im)));
        }
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < band_count; ++i) {
        const std::uint32_t end = std::min<std::uint32_t>(ends[i], scan_width);
        float band_peak = 0.0f;
        for (std::uint32_t k = start; k < end; ++k) band_peak = std::max(band_peak, peak[k]);
        start = std::max(start, end);
        int e;
        if (!(band_peak > 1.1920929e-07f)) {
            e = 22;
        } else if (band_peak >= 1.0f) {
            e = 0;
            while (band_peak >= 1.0f && e > -200) {
                band_peak *= 0.5f;
                --e;
            }
        } else {
            e = dsp_normalising_shift(band_peak);
        }
        exponents[i] = e - offsets[i];
    }
}

void qmf_band_energies(const qmf_buffer* view, const std::uint8_t* ends, const int* exponents,
                       std::uint32_t band_count, float* mantissas, int* shifts) {
    float energy[scan_width] = {};
    const std::uint32_t width = std::min(scan_width, view->row_capacity);
    for (std::uint32_t ch = 0; ch < view->channels; ++ch)
        for (std::uint32_t s = 0; s < view->slots; ++s) {
            const cplx* row = view->planes[ch][s];
            for (std::uint32_t k = 0; k < width; ++k)
                energy[k] = energy[k] + (row[k].re * row[k].re + row[k].im * row[k].im);
        }
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < band_count; ++i) {
        const std::uint32_t end = std::min<std::uint32_t>(ends[i], scan_width);
        float sum = 0.0f;
        for (std::uint32_t k = start; k < end; ++k) sum = sum + energy[k];
        start = std::max(start, end);
        const float c = dsp_ldexp(1.0f, std::clamp(exponents[i], -126, 127));
        const float f = (c * c) * sum;
        const int h = dsp_normalising_shift(f);
        const int l = std::min(std::max(h, 2), 23) - 2;
        mantissas[i] = dsp_ldexp(f, l);
        shifts[i] = l;
    }
}

}  // namespace zet
