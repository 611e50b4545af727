/*
 * Turns one block of hybrid bands back into samples and limits them in place. The size query and
 * the initialisation walk one layout, so the state record, both synthesis banks and the limiter
 * share a single block of caller memory. Processing settles the channel count first, because the
 * buffers, the banks and the limiter all have to agree on it, then runs hybrid synthesis, QMF
 * synthesis and the limiter in that order.
 */
#include "core/output/outstage.h"

#include <algorithm>
#include <array>

#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "dsp/carve.h"
#include "dsp/level.h"
#include "zet_fmxr.h"

namespace zet {
namespace {

constexpr std::uint32_t synthesis_slots = 4;
constexpr std::uint32_t hybrid_qmf_bands = 64;
constexpr std::uint32_t hybrid_mode = 1;

// The band count is the block length over the four slots: a block of 256 samples gives 64 bands.
qmf_config synthesis_config(std::uint32_t sample_rate) {
    return qmf_config{outstage_max_channels, synthesis_slots,
                      zet_fmxr_block_length(sample_rate) / synthesis_slots};
}

hybrid_synthesis_config hybrid_synthesis_setup() {
    return hybrid_synthesis_config{outstage_max_channels, hybrid_mode, hybrid_qmf_bands};
}

struct outstage_layout_result {
    outstage_state* record;
    void* hybrid_memory;
    void* qmf_memory;
    void* limiter_memory;
};

// The record, then the hybrid synthesis, the QMF synthesis and the limiter (record and delay line).
outstage_layout_result outstage_layout(carver& c, std::uint32_t sample_rate) {
    outstage_layout_result r{};
    r.record = c.take<outstage_state>();
    r.hybrid_memory = c.take_bytes(hybrid_synthesis_size(hybrid_synthesis_setup()));
    r.qmf_memory = c.take_bytes(qmf_synthesis_size(synthesis_config(sample_rate)));
    r.limiter_memory = c.take_bytes(
        peaklim_size(outstage_max_channels, nullptr, nullptr, outstage_sub_block_length(sample_rate)));
    return r;
}

// The limiter comes back with no channels set, so the first outstage_process with a channel to
// handle finds a mismatch, sets the count and resets it. The rate has to be set here: without time
// constants peaklim_process returns without writing.
peaklim_state* build_limiter(void* memory, std::uint32_t sample_rate) {
    const std::uint32_t sub_block = outstage_sub_block_length(sample_rate);
    peaklim_state* limiter = peaklim_create(outstage_max_channels, sub_block, memory, nullptr);
    peaklim_set_enabled(limiter, 1);
    peaklim_set_block_length(limiter, sub_block);  // one sub-block per call
    peaklim_set_sample_rate(limiter, static_cast<std::int32_t>(sample_rate));
    // Both scales are equal, so the crossfade moves only the limiter gain and the output scale
    // stays constant.
    peaklim_set_output_scales(limiter, outstage_output_scale, outstage_output_scale);
    peaklim_set_ceiling(limiter, outstage_ceiling);
    return limiter;
}

}  // namespace

std::uint32_t outstage_sub_block_length(std::uint32_t sample_rate) {
    switch (sample_rate) {
        case 192000:
            return 256;
        case 96000:
            return 128;
        default:
            return 64;
    }
}

std::size_t outstage_size(std::uint32_t sample_rate) {
    carver c(nullptr);
    outstage_layout(c, sample_rate);
    return c.used();
}

outstage_state* outstage_init(void* memory, std::uint32_t sample_rate) {
    carver c(memory);
    const outstage_layout_result r = outstage_layout(c, sample_rate);
    outstage_state* s = r.record;
    if (s == nullptr) {
        return nullptr;  // no memory given
    }
    *s = outstage_state{};
    s->hybrid_synthesis_memory = r.hybrid_memory;
    s->qmf_synthesis_memory = r.qmf_memory;
    s->limiter_memory = r.limiter_memory;
    s->limiter = build_limiter(r.limiter_memory, sample_rate);
    s->min_gain_level = 0.0f;
    s->channels = 0;
    s->sub_block_length = outstage_sub_block_length(sample_rate);
    s->hybrid = hybrid_synthesis_init(hybrid_synthesis_setup(), r.hybrid_memory);
    s->qmf = qmf_synthesis_init(synthesis_config(sample_rate), r.qmf_memory);
    return s;
}

// The limiter is rebuilt in the memory carved by outstage_init, so the new rate must not need a
// longer sub-block: a stage built for 48000 Hz has delay lines of 64 samples per channel and
// cannot take the 128 of 96000 Hz.
void outstage_set_rate(outstage_state* s, std::uint32_t sample_rate) {
    s->limiter = build_limiter(s->limiter_memory, sample_rate);
    s->sub_block_length = outstage_sub_block_length(sample_rate);
    s->channels = 0;
    s->min_gain_level = 0.0f;
    qmf_synthesis_reset(s->qmf);
}

float outstage_process(outstage_state* s, std::uint32_t channels, qmf_buffer* hybrid, qmf_buffer* high_band,
                       qmf_buffer* synthesis, sample_block* out) {
    // A hybrid buffer with more channels than asked for still leaves limited: the stage covers every
    // channel it synthesises, up to what the output block can hold.
    std::uint32_t wanted = std::max(channels, hybrid->channels);
    // Two channels asked for with six in the hybrid buffer give 6, unless a capacity is smaller.
    wanted = std::min({wanted, outstage_max_channels, hybrid->plane_capacity, out->channel_capacity});

    if (wanted != s->channels) {
        // A count of 0 means a fresh stage or one just given a rate, whose QMF synthesis needs no
        // restart.
        if (s->channels != 0) {
            qmf_synthesis_reset(s->qmf);
        }
        s->channels = wanted;
    }

    qmf_fill_missing_channels(hybrid, s->channels);
    if (high_band != nullptr) {
        qmf_fill_missing_channels(high_band, s->channels);
    }
    synthesis->channels = hybrid->channels;
    out->channels = hybrid->channels;

    hybrid_synthesis_process(s->hybrid, hybrid, high_band, synthesis, synthesis_slots);
    // Cuts the count before the QMF synthesis, so it produces no channel that the limiter below
    // does not cover.
    synthesis->channels = std::min(synthesis->channels, s->channels);
    qmf_synthesis_process(s->qmf, synthesis, out);

    // frames has to be a multiple of the sub-block length; 256 frames at 64 give four limiter
    // calls.
    const std::uint32_t sub_blocks = out->frames / s->sub_block_length;
    if (peaklim_get_channels(s->limiter) != s->channels) {
        peaklim_set_channels(s->limiter, s->channels);
        // Setting the count alone keeps old gains and delayed samples, so the reset has to follow.
        peaklim_reset(s->limiter);
    }

    // Starting at 1 makes a block that needed no limiting report unity gain.
    float smallest = 1.0f;
    std::array<float*, outstage_max_channels> rows{};
    for (std::uint32_t k = 0; k < sub_blocks; ++k) {
        for (std::uint32_t c = 0; c < s->channels; ++c) {
            rows[c] = out->samples[c] + std::size_t{k} * s->sub_block_length;
        }
        // The limiter is asked for its gain after every sub-block, since it keeps only the latest
        // one and a short dip would otherwise be missed.
        peaklim_process(s->limiter, rows.data(), rows.data(), 1, 1);
        smallest = std::min(smallest, peaklim_get_gain(s->limiter));
    }

    s->min_gain_level = dsp_linear_to_level(smallest, 0, scale_amplitude_to_level);
    return s->min_gain_level;
}

float outstage_get_min_gain(const outstage_state* s) {
    return s->min_gain_level;
}

// Only the two banks are closed; the memory stays with its owner.
void outstage_close(outstage_state* s) {
    hybrid_synthesis_close(s->hybrid);
    qmf_synthesis_close(s->qmf);
}

}  // namespace zet
