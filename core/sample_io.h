#pragma once

#include <cstdint>

#include "dsp/sample_block.h"
#include "zet_fmxr.h"

namespace zet {

// Largest magnitude a sample may bring into the core; anything beyond is held there, and a sample
// that is not a number is taken as silence, so that no filter state can be poisoned for good.
inline constexpr float input_sample_limit = 256.0f;

// Reads frames of every described channel into the block's rows (channel count = the description's).
// An unknown format reads as silence.
void sample_block_read(sample_block* block, const zet_fmxr_buffer_desc& in, std::uint32_t frames);
// Writes rows 0 ... channels-1 to the output description in its format.
void sample_block_write(const sample_block& block, const zet_fmxr_buffer_desc& out, std::uint32_t channels);

std::int32_t q31_from_float(float v);

}  // namespace zet
