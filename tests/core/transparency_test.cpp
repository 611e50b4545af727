// With every feature off the core is a delay: noise comes out after exactly the reported latency, at
// the same level and with only the filterbank's reconstruction error.
#include <gtest/gtest.h>

#include <cmath>

#include "signals.h"

namespace zet::test {
namespace {

struct transparency_case {
    std::uint32_t rate;
    std::uint32_t profile;
    std::uint32_t channels;
};

class Transparency : public ::testing::TestWithParam<transparency_case> {};

TEST_P(Transparency, NoiseComesOutDelayedAndUnchanged) {
    const auto [rate, profile, channels] = GetParam();
    core c(rate, profile);
    zet_fmxr_set_regulator_enable(c.get(), 0);
    zet_fmxr_set_channel_mode(c.get(), plain_channel_mode(channels));

    const std::size_t frames = rate / 2;  // half a second
    channels_t in;
    for (std::uint32_t ch = 0; ch < channels; ++ch)
        in.push_back(noise(frames, 0.0316f, 11 + ch));  // -30 dBFS
    const std::size_t latency = c.latency();
    const channels_t out = c.run(in, channels, latency);

    const std::size_t from = latency + rate / 20;  // past the filters' start
    const std::size_t to = frames;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        double gain = 0.0;
        const double residual = residual_db(in[ch], out[ch], latency, from, to, &gain);
        EXPECT_LT(std::fabs(20.0 * std::log10(gain)), 0.05) << "channel " << ch;
        EXPECT_LT(residual, -75.0) << "channel " << ch;
        // The delay is exact: one frame off would leave a residual near 0 dB.
        EXPECT_GT(residual_db(in[ch], out[ch], latency + 1, from, to), -10.0);
    }
}

std::vector<transparency_case> all_cases() {
    std::vector<transparency_case> cases;
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u, 192000u})
        for (std::uint32_t profile = 0; profile < 4; ++profile)
            for (std::uint32_t channels : {1u, 2u, 6u, 8u}) cases.push_back({rate, profile, channels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RatesProfilesLayouts, Transparency, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<transparency_case>& param_info) {
                             const transparency_case& k = param_info.param;
                             return std::to_string(k.rate) + "Hz_profile" + std::to_string(k.profile) + "_" +
                                    std::to_string(k.channels) + "ch";
                         });

TEST(Ceiling, InputTwentyDecibelsOverFullScaleStaysUnderFullScale) {
    for (std::uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        core c(rate, 0);
        const std::size_t frames = rate / 2;
        channels_t in{noise(frames, 3.0f, 3), sine(frames, 997.0, rate, 10.0f)};
        const channels_t out = c.run(in, 2, c.latency());
        for (const auto& ch : out) EXPECT_LE(peak(ch), 1.0003f) << rate;
    }
}

}  // namespace
}  // namespace zet::test
