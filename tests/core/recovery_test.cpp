// After a burst of NaN, infinity or huge samples, with every feature on, ordinary audio comes out at an
// ordinary level again: each channel within a few dB of the same audio run without the burst, once the
// filters and the dynamics have settled.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "signals.h"

namespace zet::test {
namespace {

constexpr double pi = 3.14159265358979323846;

// Changing stereo programme at about -20 dBFS: coloured noise with a syllable-rate envelope and a
// steady low tone, partly common to both channels.
channels_t programme(std::uint32_t rate, double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    channels_t out(2, std::vector<float>(n));
    std::mt19937 random(29);
    std::normal_distribution<float> white(0.0f, 1.0f);
    double state[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double keep = (i / (rate / 3)) % 2 == 0 ? 0.3 : 0.8;
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * pi * 3.0 * i / rate);
        const double common = white(random);
        const double bass = 0.3 * std::sin(2.0 * pi * 80.0 * i / rate);
        for (int c = 0; c < 2; ++c) {
            state[c] = keep * state[c] + (1.0 - keep) * (0.8 * common + 0.6 * white(random));
            out[c][i] = float(0.1 * (state[c] * envelope + bass));
        }
    }
    return out;
}

enum class burst { nan, infinity, huge };

void add_burst(channels_t& x, burst kind, std::size_t from, std::size_t frames) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (auto& ch : x)
        for (std::size_t i = from; i < from + frames; ++i) {
            switch (kind) {
                case burst::nan:
                    ch[i] = std::numeric_limits<float>::quiet_NaN();
                    break;
                case burst::infinity:
                    ch[i] = (i & 1) ? inf : -inf;
                    break;
                case burst::huge:
                    ch[i] = (i % 7 < 3 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
                    break;
            }
        }
}

struct recovery_case {
    std::uint32_t rate;
    std::int32_t channel_mode;
    std::uint32_t outputs;
    bool vbass;
    const char* name;
};

// The test names stay the same from build to build.
void PrintTo(const recovery_case& c, std::ostream* os) {
    *os << c.name;
}

class Recovery : public ::testing::TestWithParam<recovery_case> {};

// A tenth of a second of garbage, as a misbehaving program might send for a few periods. NaN and
// infinity read as silence: a second later the programme is back at its level. Huge values read as
// +48 dB over full scale, which the leveller and the regulator's headroom remember for a few seconds
// as they would any loud passage: three seconds later the programme is within 3 dB.
TEST_P(Recovery, OrdinaryAudioReturnsToItsLevelAfterABurst) {
    const recovery_case& c = GetParam();
    constexpr double seconds = 8.0, burst_at = 0.5, burst_seconds = 0.1;
    struct tolerance {
        burst kind;
        double settle_seconds;
        double db;
    };
    constexpr tolerance tolerances[] = {
        {burst::nan, 1.0, 1.5}, {burst::infinity, 1.0, 1.5}, {burst::huge, 3.0, 3.0}};

    const channels_t clean = programme(c.rate, seconds);
    core reference(c.rate, 0, false, c.vbass);
    all_features_on(reference.get(), c.channel_mode);
    const channels_t expected = reference.run(clean, c.outputs);
    for (const tolerance& t : tolerances) {
        SCOPED_TRACE(t.kind == burst::nan ? "NaN" : t.kind == burst::infinity ? "infinity" : "huge");
        channels_t hostile = clean;
        add_burst(hostile, t.kind, std::size_t(burst_at * c.rate), std::size_t(burst_seconds * c.rate));
        core tested(c.rate, 0, false, c.vbass);
        all_features_on(tested.get(), c.channel_mode);
        const channels_t got = tested.run(hostile, c.outputs);

        const std::size_t from = std::size_t((burst_at + burst_seconds + t.settle_seconds) * c.rate);
        const std::size_t to = clean[0].size();
        for (std::uint32_t ch = 0; ch < c.outputs; ++ch) {
            SCOPED_TRACE(ch);
            for (float v : got[ch]) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0003f) << v;
            const double level = rms_db(expected[ch], from, to);
            if (level < -200.0) {
                EXPECT_LT(rms_db(got[ch], from, to), -200.0);  // a channel the mode leaves silent
                continue;
            }
            EXPECT_NEAR(rms_db(got[ch], from, to), level, t.db);
        }
    }
}

// Every virtualizer mode and the upmix in the host's configuration, virtual bass on its own, and the
// bands above 24 kHz at 192000 Hz.
INSTANTIATE_TEST_SUITE_P(EveryFeature, Recovery,
                         ::testing::Values(recovery_case{48000, 1, 2, false, "stereo"},
                                           recovery_case{48000, 3, 6, false, "upmix_6"},
                                           recovery_case{48000, 5, 8, false, "upmix_8"},
                                           recovery_case{48000, 6, 2, false, "headphones"},
                                           recovery_case{48000, 7, 2, false, "speakers"},
                                           recovery_case{48000, 8, 3, false, "speakers_3"},
                                           recovery_case{48000, 9, 4, false, "both_virtualizers_4"},
                                           recovery_case{48000, 10, 5, false, "both_virtualizers_5"},
                                           recovery_case{48000, 1, 2, true, "stereo_virtual_bass"},
                                           recovery_case{48000, 9, 4, true, "both_virtualizers_virtual_bass"},
                                           recovery_case{192000, 9, 4, false, "both_virtualizers_192000"}),
                         [](const ::testing::TestParamInfo<recovery_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace zet::test
