#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/band_matrix.h"
#include "dsp/level.h"

// The band level tracker: a per-band upward compressor for quiet programme detail. Per analysis band
// of up to two channel groups it tracks a smoothed level, a noise floor and the level of the band's
// signal, and boosts a band whose signal is quiet against the mode's reference level, by up to 20 dB.
// With more than one group it also attenuates the other groups' bands where their background would
// mask group 0's boosted signal.
namespace zet {

struct bandtrack_state;

std::size_t bandtrack_state_size();
// module_rate: 32000, 44100 or 48000; any other rate takes the 48000 Hz constants.
bandtrack_state* bandtrack_init(std::int32_t module_rate, void* memory);
// Every tracked quantity back to its initial value; the rate constants and the mode stay.
void bandtrack_reset(bandtrack_state* state);

// One block. amount: bandtrack_amount / 16; mode 0 ... 16; level_offset: the band gain analyser's of
// the previous block; steer: the classifier's bandtrack_steer (0 ... 1) or null; report may be null.
void bandtrack_process(bandtrack_state* state, float amount, std::int32_t mode, level_db130 level_offset,
                       const float* steer, band_matrix* levels, band_matrix* gains, band_gain_report* report);

}  // namespace zet
