#pragma once

#include <cstdint>

#include "dsp/carve.h"
#include "dsp/complex.h"
#include "dsp/level.h"
#include "dsp/simd.h"

namespace zet {

// A multichannel block of complex sub-band rows: planes[channel][slot] is a row of `bands` values
// (room for row_capacity), 32-byte aligned. Rows of channels at or above `channels` keep whatever
// they held; a method that raises the channel count fills them first. The vector path of the row
// kernels is chosen when the buffer is laid out.
struct qmf_buffer {
    std::uint32_t channels;
    std::uint32_t slots;
    std::uint32_t bands;
    cplx*** planes;
    std::uint32_t plane_capacity;
    std::uint32_t slot_capacity;
    std::uint32_t row_capacity;
    simd_path path = simd_path::portable;
};

inline constexpr std::size_t qmf_row_alignment = 32;

// Lays out a record with its pointer tables and rows (the same call counts and carves). The record
// starts with zero channels, `slot_capacity` slots and `row_capacity` bands.
qmf_buffer* qmf_buffer_layout(carver& c, std::uint32_t plane_capacity, std::uint32_t slot_capacity,
                              std::uint32_t row_capacity);

void qmf_row_scale(cplx* row, float mantissa, int exponent, std::uint32_t count);
// x = a x + b y, y = c x + d y, per value (with the old x), on the given vector path.
void qmf_row_pair_matrix(simd_path path, cplx* x, cplx* y, float a, float b, float c, float d,
                         std::uint32_t count);
// value k times gains[k] (mantissa, then times 2^exponent unless that is 0), clamped to [-1, 1]
// (a NaN stays as it is).
void qmf_row_apply_gains(simd_path path, cplx* row, const gain_mant_exp* gains, std::uint32_t count);
void qmf_row_copy(cplx* destination, const cplx* source, std::uint32_t count);
void qmf_row_clear(cplx* row, std::uint32_t count);

void qmf_buffer_scale_channels(qmf_buffer* buffer, gain_mant_exp gain);
void qmf_fill_missing_channels(qmf_buffer* buffer, std::uint32_t wanted);
// Copies counts and every row value in use; the destination keeps its own rows.
void qmf_buffer_copy(qmf_buffer* destination, const qmf_buffer* source);
void qmf_buffer_mono_to_dual(qmf_buffer* buffer);
void qmf_buffer_mono_to_mid_side(qmf_buffer* buffer);

// Headroom exponent of every analysis band over the view's channels; ends[i] is the exclusive end
// of band i's run of values, offsets the per-band peak offsets.
void qmf_band_peaks(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                    std::uint32_t band_count, int* exponents);
// Normalised energy of every analysis band: mantissas[i] * 2^-shifts[i] = energy * 2^(2 exponents[i]).
void qmf_band_energies(const qmf_buffer* view, const std::uint8_t* ends, const int* exponents,
                       std::uint32_t band_count, float* mantissas, int* shifts);

// The same operations without vector instructions: the reference that the wide path matches bit for
// bit. Where the target has no wide path, the functions above are these.
void qmf_row_scale_portable(cplx* row, float mantissa, int exponent, std::uint32_t count);
void qmf_row_pair_matrix_portable(cplx* x, cplx* y, float a, float b, float c, float d, std::uint32_t count);
void qmf_row_apply_gains_portable(cplx* row, const gain_mant_exp* gains, std::uint32_t count);
void qmf_band_peaks_portable(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                             std::uint32_t band_count, int* exponents);
void qmf_band_energies_portable(const qmf_buffer* view, const std::uint8_t* ends, const int* exponents,
                                std::uint32_t band_count, float* mantissas, int* shifts);

// qmf_band_peaks, the exponents less headroom, then qmf_band_energies from them: the same values, with
// both scans in one pass over the rows where the view's path allows.
void qmf_band_peaks_and_energies(const qmf_buffer* view, const std::uint8_t* ends, const std::int8_t* offsets,
                                 int headroom, std::uint32_t band_count, int* exponents, float* mantissas,
                                 int* shifts);

}  // namespace zet
