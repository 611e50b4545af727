#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/band_matrix.h"
#include "dsp/level.h"

// The band gain analyser turns the block's band levels into per-band gains through three features, each
// with its own switch: the leveller (steers the programme loudness towards a target), band emphasis
// (moves the band-by-band loudness balance towards the one of a user curve) and gain compensation
// (keeps the low bands up when the combined gain target is a cut). It adds its gains to both band
// matrices of the block and to the block's report, and yields the level offset that the low-level boost
// and the band level tracker read in the next block.
namespace zet {

struct bandgain_state;

inline constexpr std::size_t bandgain_state_bytes = 4319;    // with the slack for aligning to 8 bytes
inline constexpr std::size_t bandgain_scratch_bytes = 3471;  // likewise

std::size_t bandgain_state_size();
std::size_t bandgain_scratch_size();
// sample_rate: 32000, 44100 or 48000 (the module rate).
bandgain_state* bandgain_init(std::int32_t sample_rate, void* memory);

void bandgain_set_gain_a(bandgain_state* state, level_db130 gain);
void bandgain_set_gain_b(bandgain_state* state, level_db130 gain);
void bandgain_set_reference_a(bandgain_state* state, level_db130 reference);
void bandgain_set_reference_b(bandgain_state* state, level_db130 reference);
void bandgain_set_compensation_enable(bandgain_state* state, std::int32_t enable);
void bandgain_set_leveller_enable(bandgain_state* state, std::int32_t enable);
void bandgain_set_leveller_amount(bandgain_state* state, std::uint32_t amount);
void bandgain_set_emphasis_enable(bandgain_state* state, std::int32_t enable);
void bandgain_set_emphasis_amount(bandgain_state* state, std::int32_t amount);  // in 1/16
void bandgain_set_curve_gains(bandgain_state* state, const level_db16* gains, std::uint32_t count);
void bandgain_set_steer_a(bandgain_state* state, float steer);
void bandgain_set_steer_b(bandgain_state* state, float steer);
void bandgain_request_reset(bandgain_state* state);

// One block. report may be null; scratch is bandgain_scratch_size() bytes at any alignment.
void bandgain_process(bandgain_state* state, band_matrix* levels, band_matrix* gains,
                      band_gain_report* report, void* scratch);
level_db130 bandgain_get_level_offset(const bandgain_state* state);

}  // namespace zet
