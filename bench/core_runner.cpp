/*
 * Runs the audio core on float blocks held in memory and switches its features on for the
 * benchmarks. The constructor opens one instance in memory the runner owns; a feature setup is
 * then applied through get(), and the run calls feed it. Each of them ends in process(), which
 * prepares one block and then renders it, so settings made between two calls precede the next
 * prepare. The core keeps its state from block to block, so the order of calls shapes what is
 * measured.
 */
#include "bench/core_runner.h"

#include <algorithm>

namespace zet::bench {

core_runner::core_runner(std::uint32_t rate, std::uint32_t output_channels)
    : rate_(rate), block_(zet_fmxr_block_length(rate)) {
    // The configuration is filled first because both size queries and the open call read it.
    config_.sample_rate = rate;
    config_.disable_classifier = 0;
    config_.vbass_enable = 0;
    config_.profile = 0;
    instance_memory_.assign(zet_fmxr_query_instance_size(&config_), 0);
    scratch_memory_.assign(zet_fmxr_query_scratch_size(&config_), 0);
    instance_ = zet_fmxr_open(&config_, instance_memory_.data());
    input_.assign(8, std::vector<float>(block_, 0.0f));
    // At least eight rows, even for stereo, because process() describes eight output channels on
    // every call.
    output_.assign(std::max<std::uint32_t>(output_channels, 8), std::vector<float>(block_, 0.0f));
    // These pointers hold only while no row is resized, and nothing resizes one after this.
    for (auto& row : output_) output_pointers_.push_back(row.data());
}

core_runner::~core_runner() {
    // Runs before the vectors are destroyed, so the instance memory still exists during the close.
    if (instance_ != nullptr) zet_fmxr_close(instance_);
}

void core_runner::process(std::uint32_t channels, void* const* inputs) {
    const zet_fmxr_buffer_desc in{channels, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, inputs};
    zet_fmxr_prepare_block(instance_, &in, nullptr, nullptr);
    const zet_fmxr_buffer_desc out{8, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, output_pointers_.data()};
    zet_fmxr_block_result result{};
    zet_fmxr_process(&result, instance_, &out, scratch_memory_.data());
}

void core_runner::run_block(const programme& p, std::size_t start) {
    start %= p.frames;
    void* inputs[8] = {};
    // A block that fits is read straight from the programme without a copy. One that crosses the
    // end is gathered in input_: with 1000 frames, a block of 256 and start 900, it takes 100
    // frames from the end and 156 from the beginning.
    if (start + block_ <= p.frames) {
        for (std::uint32_t c = 0; c < p.channels; ++c)
            inputs[c] = const_cast<float*>(p.samples[c].data() + start);
    } else {
        for (std::uint32_t c = 0; c < p.channels; ++c) {
            for (std::uint32_t i = 0; i < block_; ++i) input_[c][i] = p.samples[c][(start + i) % p.frames];
            inputs[c] = input_[c].data();
        }
    }
    process(p.channels, inputs);
}

void core_runner::run_silent_block(std::uint32_t channels) {
    void* inputs[8] = {};
    for (std::uint32_t c = 0; c < channels; ++c) {
        // Cleared on every call, since a wrapped block may have left audio here.
        std::fill(input_[c].begin(), input_[c].end(), 0.0f);
        inputs[c] = input_[c].data();
    }
    process(channels, inputs);
}

void core_runner::run_seconds(const programme& p, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * rate_);
    // A started block is run whole: one second at 48000 Hz in blocks of 256 makes 188 blocks, not
    // 187.5.
    for (std::size_t start = 0; start < frames; start += block_) run_block(p, start);
}

void standard_group_on(zet_fmxr_instance* in, std::int32_t channel_mode) {
    zet_fmxr_set_channel_eq_enable(in, 1);
    zet_fmxr_set_low_shelf_enable(in, 1);
    zet_fmxr_set_bandtrack_enable(in, 1);
    zet_fmxr_set_eq_enable(in, 1);
    zet_fmxr_set_band_emphasis_enable(in, 1);
    zet_fmxr_set_bandgain_steer_b_enable(in, 1);
    zet_fmxr_set_bandgain_steer_a_enable(in, 1);
    zet_fmxr_set_bandtrack_steer_enable(in, 1);
    zet_fmxr_set_dynamics_steer_enable(in, 1);
    zet_fmxr_set_channel_mode(in, channel_mode);
    zet_fmxr_set_regulator_enable(in, 1);
    zet_fmxr_set_upmix_enable(in, 1);
    zet_fmxr_set_leveller_enable(in, 1);
    zet_fmxr_set_gain_compensation_enable(in, 1);
}

void leveller_eq_regulator_on(zet_fmxr_instance* in) {
    zet_fmxr_set_channel_mode(in, 1);
    zet_fmxr_set_upmix_enable(in, 0);
    zet_fmxr_set_leveller_enable(in, 1);
    zet_fmxr_set_eq_enable(in, 1);
    static constexpr std::uint32_t frequencies[5] = {60, 250, 1000, 4000, 12000};
    static constexpr std::int32_t gains[5] = {64, -32, 0, 48, 96};
    zet_fmxr_set_eq_curve(in, 5, frequencies, gains);
    zet_fmxr_set_regulator_enable(in, 1);
}

void change_parameters(zet_fmxr_instance* in, std::int64_t block) {
    // Only the parity of the block number counts. Even blocks give eq gains 0, -32, 16, 64 and
    // leveller amount 6; odd ones give 48, -32, 16, 32 and 7.
    const std::int32_t flip = static_cast<std::int32_t>(block & 1);
    static constexpr std::uint32_t frequencies[4] = {100, 800, 3000, 10000};
    const std::int32_t eq_gains[4] = {48 * flip, -32, 16, 64 - 32 * flip};
    const std::int32_t low[4] = {-480 - 16 * flip, -400, -400, -480};
    const std::int32_t high[4] = {-160, -128 + 16 * flip, -96, -160};
    static constexpr std::int32_t flags[4] = {1, 0, 1, 0};
    const std::int32_t* channel_curves[8] = {eq_gains, eq_gains, eq_gains, nullptr,
                                             eq_gains, eq_gains, eq_gains, eq_gains};
    zet_fmxr_set_eq_curve(in, 4, frequencies, eq_gains);
    zet_fmxr_set_bandgain_curve(in, 4, frequencies, eq_gains);
    zet_fmxr_set_channel_eq_curves(in, 4, frequencies, channel_curves);
    zet_fmxr_set_regulator_thresholds(in, 4, frequencies, low, high, flags);
    zet_fmxr_set_leveller_amount(in, 6 + flip);
    zet_fmxr_set_low_shelf_gain(in, 160 + 32 * flip);
    zet_fmxr_set_chain_gain(in, -16 * flip);
}

std::int32_t standard_channel_mode(std::uint32_t output_channels, bool headphones) {
    // Headphones take precedence over the channel count: eight outputs give 6 here, but 5 without
    // headphones.
    if (headphones) return 6;
    switch (output_channels) {
        case 2:
            return 7;
        case 6:
            return 3;
        case 8:
            return 5;
        default:
            return 1;
    }
}

}  // namespace zet::bench
