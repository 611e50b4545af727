#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dsp/analysis_bands.h"
#include "dsp/band_matrix.h"
#include "dsp/level.h"
#include "dsp/qmf_buffer.h"

// The gain stage brackets the band modules on a hybrid buffer: it measures the level of every analysis
// band of each group of channels into a level matrix (and clears the gain matrix), the modules add
// their gains, and it applies the gains under a ceiling, with a static gain on top, to the channels of
// each group.
namespace zet {

// Headroom offset of every band's peak exponent, per rate class: the smallest o >= 2 with
// 4^o >= 8 x (hybrid bands in the band), so that the summed energy of a band over its four slots and
// both parts stays below 1 after normalising by the band's peak. The empty twentieth band at 32000 Hz
// has 4.
inline constexpr std::int8_t band_peak_offsets[band_rate_classes][max_analysis_bands]{

    {2, 2, 3, 3, 2, 3, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4},
    {2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4},
    {2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4},
};

// A gain row map gives, for each of the 8 planes of a buffer, the row of the level and gain matrices
// the plane belongs to; gain_row_none names no row (such a plane is neither measured nor changed).
inline constexpr std::uint8_t gain_row_none = 0xff;

// Two-channel buffers: one row per channel.
inline constexpr std::uint8_t gain_row_map_two_channel[max_band_rows]{
    0, 1, gain_row_none, gain_row_none, gain_row_none, gain_row_none, gain_row_none, gain_row_none};
// Any other channel count: row 0 the centre; row 1 front left, front right and low-frequency effects;
// row 2 the surround and back channels.
inline constexpr std::uint8_t gain_row_map_grouped[max_band_rows]{1, 1, 0, 1, 2, 2, 2, 2};
// The band gain regulator: one row per channel.
inline constexpr std::uint8_t gain_row_map_identity[max_band_rows]{0, 1, 2, 3, 4, 5, 6, 7};

// Offsets and ends are the max_analysis_bands entries of the buffer's rate class, map a gain row map.
// Levels are written as level_db130 less input_gain, within -1 ... 0.23076923 (+30 dB); levels->rows
// and levels->bands decide what is measured, and the same rows of gains are cleared.
void gain_stage_measure(const qmf_buffer* buffer, float input_gain, const std::int8_t* offsets,
                        const std::uint8_t* ends, const std::uint8_t* map, band_matrix* levels,
                        band_matrix* gains);

// Lowers every band whose loudest group exceeds the ceiling by the excess, adds static_gain to every
// gain, and multiplies each group's planes by the gains as amplitude factors. Bands above the last
// analysis band take static_gain alone. Every value leaves clipped to -1 ... 1.
void gain_stage_apply(const band_matrix* levels, band_matrix* gains, float static_gain, float ceiling,
                      const std::uint8_t* map, const std::uint8_t* ends, qmf_buffer* buffer);

// One gain per hybrid band (gains.size() values of every slot row), clipped to -1 ... 1.
void qmf_plane_apply_gains(simd_path path, cplx* const* slot_rows, std::uint32_t slots,
                           std::span<const gain_mant_exp> gains);

// Planes 0 and 1 become their scaled sum and difference. The factor is a 16-bit fraction a little below
// 1/sqrt(2), so that the matrix applied twice scales by 0.9997 (-0.0026 dB).
inline constexpr float sum_difference_factor = 0.707000732421875f;
void dsp_sum_difference(qmf_buffer* buffer);

}  // namespace zet
