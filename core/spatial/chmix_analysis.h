#pragma once

#include <array>
#include <cstdint>

#include "dsp/complex.h"
#include "dsp/simd.h"

// The channel mixer's measuring half: per analysis band the smoothed energy sum, energy difference
// and cross term of the source pair, and from the last two a direction angle in 1024 steps.
//
// The measurement works on a copy of the pair scaled by a block exponent; S, D and X are kept times
// 4^exponent. Only ratios of them are used, so the scale never reaches the audio.
namespace zet {

inline constexpr std::uint32_t chmix_bands = 20;
inline constexpr std::uint32_t chmix_slots = 4;
inline constexpr std::uint32_t chmix_row = 80;   // complex values per hybrid row
inline constexpr std::uint32_t chmix_bins = 77;  // values that carry signal

struct chmix_analysis {
    std::int32_t exponent;                      // of the previous block, -11 ... 11
    const std::uint32_t* band_edges;            // exclusive upper bin of each band
    const std::int32_t* headroom_offsets;       // bits of headroom kept per band
    const float* new_weight;                    // smoothing weight of the new value
    const float* old_weight;                    // smoothing weight of the stored value
    std::array<float, chmix_bands> sum;         // S
    std::array<float, chmix_bands> difference;  // D, first minus second channel
    std::array<float, chmix_bands> cross;       // X, twice Re(sum of first times conj second)
    float* band_energies;                       // 40 floats of scratch, bound each block
    cplx* const* scaled_rows;                   // 8 rows of scratch: first channel's slots, then the second's
    simd_path path;                             // of the per-bin peaks, scaling and powers
};

void chmix_analysis_init(chmix_analysis* analysis);
// 1 when the rate has tables (32000, 44100, 48000), else 2 and nothing is attached.
int chmix_analysis_set_rate(chmix_analysis* analysis, std::uint32_t rate);
void chmix_analysis_reset(chmix_analysis* analysis);
void chmix_analysis_bind(chmix_analysis* analysis, cplx* const* scaled_rows, float* band_energies);

// Headroom of one channel's four slot rows over the bands, less the per-band offsets, -11 ... 11.
int chmix_block_headroom(const chmix_analysis* analysis, const cplx* const* rows);
// The block's measurement: exponent, scaled copy, band energies, smoothed S, D and X.
void chmix_normalise_block(chmix_analysis* analysis, const cplx* const* first, const cplx* const* second);
// Twice the smoothed cross term of the scaled pair, accumulated in double precision.
void chmix_band_cross(chmix_analysis* analysis, int shift);
// stored = stored * 2^shift * old weight + value * new weight, per band.
void chmix_smooth_bands(const chmix_analysis* analysis, float* stored, const float* values, int shift);
// Direction index of each band, 0 ... 1023: 0 first channel alone, 256 both in phase, 512 second
// alone, 768 both in opposite phase.
void chmix_band_angles(std::int32_t* angles, const chmix_analysis* analysis);

}  // namespace zet
