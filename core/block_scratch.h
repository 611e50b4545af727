#pragma once

#include <cstdint>

#include "dsp/band_matrix.h"
#include "dsp/carve.h"
#include "dsp/qmf_buffer.h"
#include "dsp/sample_block.h"

namespace zet {

// The block's working records, laid out in the caller's scratch memory at every block (and counted
// with the same function for the size query). Nothing in them outlives the block.
struct block_scratch {
    sample_block* samples;
    qmf_buffer* qmf;
    qmf_buffer* hybrid;
    qmf_buffer* hybrid_second;  // profile 0 only
    qmf_buffer* high;           // M > 64 only
    qmf_buffer* high_second;    // M > 64 and profile 0
    band_matrix* levels;
    band_matrix* gains;
    void* module_scratch;
};

inline constexpr std::uint32_t max_channels = 8;
inline constexpr std::uint32_t block_slots = 4;
inline constexpr std::uint32_t hybrid_row_capacity = 80;
inline constexpr std::uint32_t hybrid_split_qmf_bands = 64;  // QMF bands the modules see

// module_scratch_bytes: the largest scratch any created module asks for.
block_scratch block_scratch_layout(carver& c, std::uint32_t block_length, std::uint32_t profile,
                                   std::size_t module_scratch_bytes);

}  // namespace zet
