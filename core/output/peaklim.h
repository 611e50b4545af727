#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/simd.h"

// Peak limiter with one sub-block of look-ahead. The samples leaving a call are the previous
// sub-block's input; the gain applied to them moves from the previous sub-block's gain to the new one
// along a raised-cosine window, so the gain has arrived when the peak leaves. The gain is the product
// of a slow gain, which takes over sustained reduction, and a fast gain, which catches peaks and is
// held briefly before it releases.
namespace zet {

// Kept fractions per sub-block (and their complements) of one sub-block period.
struct peaklim_time_constants {
    float slow_attack_keep;
    float slow_attack_step;
    float slow_release_keep;
    float slow_release_step;
    float fast_release_keep;
};

struct peaklim_state {
    std::uint32_t enabled;       // 0: processing writes nothing
    float ceiling;               // largest absolute value let through, in the input's scale
    float output_scale;          // applied with the current gain; the output is further x256
    std::uint32_t bypass;        // nonzero: hard clip to the ceiling instead of limiting
    std::uint32_t channels;      // channels processed
    std::uint32_t max_channels;  // channels the delay line has room for
    std::int32_t sample_rate;    // -1 before the first selection
    std::uint32_t block_length;  // samples per call
    const peaklim_time_constants* time_constants;
    const float* window;  // crossfade gain window, sub_block_length values
    std::uint32_t sub_block_length;
    float previous_peak;        // largest absolute input of the previous sub-block
    float previous_gain;        // applied gain of the previous sub-block
    std::int32_t hold_counter;  // sub-blocks held since the last attack
    std::int32_t hold_limit;
    float slow_gain;
    float applied_gain;  // gain reached at the end of the last sub-block
    float fast_gain;
    float* delay_line;  // max_channels rows of sub_block_length samples
    std::uint32_t sub_blocks_per_call;
    float previous_output_scale;  // applied with the previous gain in the crossfade
    simd_path path;               // the peak scan's and the crossfade's vector path, chosen at create
};

inline constexpr std::size_t peaklim_alignment = 32;

// Bytes for the record and its delay line, each with room for its 32-byte alignment. When both out
// pointers are given they receive the record's and the delay line's share.
std::size_t peaklim_size(std::uint32_t max_channels, std::size_t* record_bytes, std::size_t* delay_bytes,
                         std::uint32_t sub_block_length);
// Lays the record out at memory (rounded up to 32 bytes) with its defaults; the delay line goes to
// delay_memory when given, else after the record's room, and is zeroed. Null for a sub-block length
// other than 32, 40, 64, 128 or 256.
peaklim_state* peaklim_create(std::uint32_t max_channels, std::uint32_t sub_block_length, void* memory,
                              void* delay_memory);

// Setters return 0, or -1 when they refuse (and change nothing).
int peaklim_set_enabled(peaklim_state* state, std::uint32_t enabled);
std::uint32_t peaklim_get_enabled(const peaklim_state* state);
int peaklim_set_bypass(peaklim_state* state, std::uint32_t bypass);
std::uint32_t peaklim_get_bypass(const peaklim_state* state);
int peaklim_set_channels(peaklim_state* state, std::uint32_t channels);
std::uint32_t peaklim_get_channels(const peaklim_state* state);
int peaklim_set_block_length(peaklim_state* state, std::uint32_t samples);
std::uint32_t peaklim_get_block_length(const peaklim_state* state);
// Selects the time constants for (rate, sub-block length) and returns slow and fast gain to 1.0.
int peaklim_set_sample_rate(peaklim_state* state, std::int32_t sample_rate);
std::int32_t peaklim_get_sample_rate(const peaklim_state* state);
int peaklim_set_ceiling(peaklim_state* state, float ceiling);
float peaklim_get_ceiling(const peaklim_state* state);
int peaklim_set_output_scales(peaklim_state* state, float previous_scale, float current_scale);
float peaklim_get_output_scale(const peaklim_state* state);
// Gains back to 1.0, peak and hold counter to 0, delay line zeroed; the settings stay.
int peaklim_reset(peaklim_state* state);
float peaklim_get_gain(const peaklim_state* state);
// Sub-block length while enabled and not bypassed, else 0.
std::uint32_t peaklim_get_latency(const peaklim_state* state);

struct peaklim_version {
    std::uint32_t major;
    std::uint32_t minor;
};
const peaklim_version* peaklim_get_version();

// One call's block length per channel below the channel count. A null input pointer is skipped: its
// output is not written and it adds nothing to the peak. Input and output may be the same buffers.
// Strides are in samples.
void peaklim_process(peaklim_state* state, float* const* out, const float* const* in, std::size_t in_stride,
                     std::size_t out_stride);

}  // namespace zet
