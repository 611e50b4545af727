#pragma once

#include <cstddef>
#include <cstdint>

#include "core/output/peaklim.h"
#include "dsp/qmf_buffer.h"
#include "dsp/sample_block.h"

// The output stage, the last step of every block: hybrid synthesis, QMF synthesis and the peak
// limiter over the synthesised block in four sub-blocks. After each block it keeps the smallest gain
// the limiter applied, as a level; the band gain regulator reads it as its headroom signal.
namespace zet {

struct hybrid_synthesis;
struct qmf_synthesis;

inline constexpr std::uint32_t outstage_max_channels = 8;
// The largest absolute sample the limiter lets through, in the core's internal scale (about -18 dB).
inline constexpr float outstage_ceiling = 0.12587996f;
// With the limiter's fixed x256 this is an output gain of 1017/128 (about +18 dB): the ceiling leaves
// at full scale.
inline constexpr float outstage_output_scale = 1017.0f / 32768.0f;

struct outstage_state {
    float min_gain_level;    // level_db130 of the smallest limiter gain of the last block; 0 when fresh
    std::uint32_t channels;  // channels last processed; 0 when fresh
    std::uint32_t sub_block_length;  // samples per limiter call
    void* hybrid_synthesis_memory;
    hybrid_synthesis* hybrid;
    void* qmf_synthesis_memory;
    qmf_synthesis* qmf;
    peaklim_state* limiter;
    void* limiter_memory;  // kept so that a rate change can rebuild the limiter in place
};

// 64 samples per limiter call; 128 at 96000 Hz and 256 at 192000 Hz.
std::uint32_t outstage_sub_block_length(std::uint32_t sample_rate);

std::size_t outstage_size(std::uint32_t sample_rate);
outstage_state* outstage_init(void* memory, std::uint32_t sample_rate);
// Rebuilds the limiter for the rate and restarts the QMF synthesis: a fresh stage for the rate it was
// built for.
void outstage_set_rate(outstage_state* stage, std::uint32_t sample_rate);
// Synthesises and limits one block into out; returns the block's min gain level. The hybrid and
// high-band buffers are widened to the channel count first.
float outstage_process(outstage_state* stage, std::uint32_t channels, qmf_buffer* hybrid,
                       qmf_buffer* high_band, qmf_buffer* synthesis, sample_block* out);
float outstage_get_min_gain(const outstage_state* stage);
void outstage_close(outstage_state* stage);

}  // namespace zet
