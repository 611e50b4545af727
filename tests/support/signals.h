#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zet_fmxr.h"

// Test signals, measurements and a harness that runs the core through its public interface.
namespace zet::test {

using channels_t = std::vector<std::vector<float>>;  // [channel][frame]

std::vector<float> noise(std::size_t frames, float rms, std::uint32_t seed);  // white, Gaussian
std::vector<float> sine(std::size_t frames, double hz, double rate, float amplitude, double phase = 0.0);

double rms(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX);
double rms_db(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX);
float peak(const std::vector<float>& x);
// Level of y - gain * x over [from, to) relative to x, after delaying x by `delay` frames; the gain
// that best matches the two is used, and written to gain_out when given.
double residual_db(const std::vector<float>& x, const std::vector<float>& y, std::size_t delay,
                   std::size_t from, std::size_t to, double* gain_out = nullptr);
// Amplitude of the frequency component hz over [from, to), by correlation.
double tone_amplitude(const std::vector<float>& x, double hz, double rate, std::size_t from, std::size_t to);
// The same through a Hann window over [from, to), so that a strong neighbour does not leak into it.
double windowed_tone_amplitude(const std::vector<float>& x, double hz, double rate, std::size_t from,
                               std::size_t to);

// The channel mode that renders nothing and keeps `channels` output channels (1, 6 or 8; any other
// count as stereo).
std::int32_t plain_channel_mode(std::uint32_t channels);

// Every feature on, with curves that move each band stage, in the given channel mode: virtual bass
// (effective when the core was opened with it), the leveller with emphasis and compensation, both eqs,
// the low shelf, the regulator, the band level tracker, the upmix and all steering gates.
void all_features_on(zet_fmxr_instance* core, std::int32_t channel_mode);

// Owns an open core in heap memory (test code may allocate; the core may not).
class core {
  public:
    explicit core(std::uint32_t rate, std::uint32_t profile = 0, bool disable_classifier = true,
                  bool vbass = false, unsigned char fill = 0);
    ~core();
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    zet_fmxr_instance* get() const { return instance_; }
    const zet_fmxr_open_config& config() const { return config_; }
    std::uint32_t block() const { return block_; }
    std::uint32_t latency() const { return zet_fmxr_query_latency(&config_); }
    // The scratch memory handed to every block; it must carry nothing from one block to the next.
    std::vector<unsigned char>& scratch() { return scratch_memory_; }

    // Runs whole blocks over the input (padded with silence to a whole number of blocks plus
    // `tail` frames) and returns out_channels channels. The output channel count of every block
    // is what the prepare step reports, or out_channels when it reports 0.
    channels_t run(const channels_t& in, std::uint32_t out_channels, std::size_t tail = 0,
                   const zet_fmxr_classifier_override* override_values = nullptr);

    // One block; in and out hold block() frames per channel, planar.
    zet_fmxr_block_result block_once(const channels_t& in, channels_t& out,
                                     const zet_fmxr_classifier_override* override_values = nullptr);

  private:
    zet_fmxr_open_config config_{};
    std::uint32_t block_ = 0;
    std::vector<unsigned char> instance_memory_;
    std::vector<unsigned char> scratch_memory_;
    zet_fmxr_instance* instance_ = nullptr;
};

}  // namespace zet::test
