#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/band_matrix.h"
#include "dsp/level.h"

// The low-level boost raises the third channel group of a virtualized multichannel block (the surround
// group) while the programme is quiet: by the full amount at a weighted loudness of -32 dB or less, by
// none from -20 dB up, linearly between. A band takes its share only while its own weighted level lies
// above its lower threshold, and all of it from 10 dB above, so that near-silent bands are not raised.
namespace zet {

struct lowboost_state;

std::size_t lowboost_size();
// module_rate: 32000, 44100 or 48000; any other rate takes the 48000 Hz tables.
lowboost_state* lowboost_init(std::int32_t module_rate, void* memory);
// level_offset: the band gain analyser's of the previous block; amount: level_db130. Works on row 2 of
// both matrices; report may be null.
void lowboost_process(lowboost_state* state, level_db130 level_offset, level_db130 amount,
                      band_matrix* levels, band_matrix* gains, band_gain_report* report);

}  // namespace zet
