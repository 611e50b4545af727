#pragma once

#include <cstdint>
#include <vector>

#include "bench/programme.h"
#include "zet_fmxr.h"

// One open core as the APO host opens it (profile 0, classifier enabled, virtual bass disabled),
// fed block by block from a programme through the public interface.
namespace zet::bench {

class core_runner {
  public:
    core_runner(std::uint32_t rate, std::uint32_t output_channels);
    ~core_runner();
    core_runner(const core_runner&) = delete;
    core_runner& operator=(const core_runner&) = delete;

    zet_fmxr_instance* get() const { return instance_; }
    std::uint32_t block_length() const { return block_; }
    double block_seconds() const { return static_cast<double>(block_) / rate_; }
    std::uint32_t instance_bytes() const { return static_cast<std::uint32_t>(instance_memory_.size()); }
    std::uint32_t scratch_bytes() const { return static_cast<std::uint32_t>(scratch_memory_.size()); }

    // Prepares and processes the block that starts at frame `start` of the programme (its channels
    // as given, wrapping around at its end).
    void run_block(const programme& p, std::size_t start);
    // The same block of silence, with as many channels as the programme.
    void run_silent_block(std::uint32_t channels);
    // Whole blocks over `seconds` of the programme from its start.
    void run_seconds(const programme& p, double seconds);
    // The block's first output sample of channel c, so that the work cannot be optimised away.
    float first_output(std::uint32_t c) const { return output_[c][0]; }
    const std::vector<float>& output(std::uint32_t c) const { return output_[c]; }

  private:
    void process(std::uint32_t channels, void* const* inputs);

    std::uint32_t rate_;
    std::uint32_t block_;
    zet_fmxr_open_config config_{};
    std::vector<unsigned char> instance_memory_;
    std::vector<unsigned char> scratch_memory_;
    zet_fmxr_instance* instance_ = nullptr;
    std::vector<std::vector<float>> input_;   // one block per channel, where the programme wraps
    std::vector<std::vector<float>> output_;  // eight channels of one block
    std::vector<void*> output_pointers_;
};

// The standard feature group as the APO switches it on over an empty property store: the fourteen
// switches in the host's order, the channel mode in tenth place.
void standard_group_on(zet_fmxr_instance* instance, std::int32_t channel_mode);

// Stereo in and out: the leveller, an eq curve, the band gain regulator and the limiter.
void leveller_eq_regulator_on(zet_fmxr_instance* instance);

// A commit before every block: each setter alternates between two values, so that every prepare
// step finds pending changes in the eq, the band gain analyser, the regulator and the gain plan.
void change_parameters(zet_fmxr_instance* instance, std::int64_t block);

// The host's channel mode for the standard group: headphone-like endpoints and other endpoints by
// output channel count (2, 6 or 8 outputs here).
std::int32_t standard_channel_mode(std::uint32_t output_channels, bool headphones);

}  // namespace zet::bench
