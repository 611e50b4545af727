// The output end as the core's caller sees it, through the public interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "signals.h"

namespace zet::test {
namespace {

TEST(CoreOutput, TwentyDecibelsOverFullScaleLeavesWithNoSampleAbove1_0003) {
    // Profile 0 renders through the band gain regulator, profile 2 through the output stage alone.
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u, 192000u}) {
        for (std::uint32_t profile : {0u, 2u}) {
            core c(rate, profile);
            const std::size_t frames = rate / 2;
            channels_t in(2, std::vector<float>(frames));
            const auto bursts = noise(frames, 3.0f, rate);
            for (std::size_t i = 0; i < frames; ++i) {
                const double t = static_cast<double>(i) / rate;
                in[0][i] = static_cast<float>(10.0 * std::sin(2.0 * M_PI * (50.0 * t + 8000.0 * t * t)));
                in[1][i] = (i / 3000) % 2 == 0 ? bursts[i] : 0.0f;
            }
            const channels_t out = c.run(in, 2, c.latency());
            const float p = std::max(peak(out[0]), peak(out[1]));
            EXPECT_LE(p, 1.0003f) << rate << " profile " << profile;
            EXPECT_GT(p, 0.99f) << rate << " profile " << profile;
        }
    }
}

// A +6 dBFS tone at 250 Hz and a -40 dBFS tone at 9 kHz: the change of each tone's level, in dB.
std::pair<double, double> tone_changes(std::uint32_t rate, bool regulator) {
    core c(rate);
    zet_fmxr_set_regulator_enable(c.get(), regulator ? 1 : 0);
    zet_fmxr_set_regulator_alt_mode(c.get(), 1);
    const std::size_t frames = 3 * rate;
    const auto loud = sine(frames, 250.0, rate, 2.0f);
    const auto quiet = sine(frames, 9000.0, rate, 0.01f);
    channels_t in(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) in[0][i] = in[1][i] = loud[i] + quiet[i];
    const std::size_t latency = c.latency();
    const channels_t out = c.run(in, 2, latency);
    EXPECT_LE(std::max(peak(out[0]), peak(out[1])), 1.0003f);
    const std::size_t from = latency + 2 * rate;  // settled
    const std::size_t to = from + rate / 2;
    return {20.0 * std::log10(tone_amplitude(out[0], 250.0, rate, from, to) / 2.0),
            20.0 * std::log10(tone_amplitude(out[1], 9000.0, rate, from, to) / 0.01)};
}

TEST(CoreOutput, PerBandRegulatorHoldsALoudBandDownAndLeavesADistantQuietOneAlone) {
    for (std::uint32_t rate : {44100u, 48000u}) {
        // The limiter alone takes both tones down by the loud one's excess.
        const auto [loud_limited, quiet_limited] = tone_changes(rate, false);
        EXPECT_LT(quiet_limited, -5.0) << rate;
        // The regulator holds the loud band down itself; the quiet band keeps its level but for the
        // decibel or so that the headroom lets the limiter take.
        const auto [loud, quiet] = tone_changes(rate, true);
        EXPECT_LT(loud, -5.0) << rate;
        EXPECT_GT(quiet, -2.0) << rate;
        EXPECT_LT(quiet, 0.2) << rate;
        EXPECT_NEAR(loud, loud_limited, 0.5) << rate;
    }
}

}  // namespace
}  // namespace zet::test
