// Virtual bass through the core's public interface.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "alloc_trap.h"
#include "signals.h"

namespace zet::test {
namespace {

constexpr std::uint32_t all_rates[] = {32000, 44100, 48000, 96000, 192000};

double db(double ratio) {
    return 20.0 * std::log10(ratio + 1e-15);
}

struct transparency_case {
    std::uint32_t rate;
    std::uint32_t profile;
    std::uint32_t channels;
};

class VirtualBassTransparency : public ::testing::TestWithParam<transparency_case> {};

// Opened with virtual bass and left in mode 0, the core is a delay of the latency it then reports,
// every band included (white noise carries half its power above 24 kHz at 96000 Hz), and no less
// transparent than without virtual bass.
TEST_P(VirtualBassTransparency, NoiseComesOutAtTheLongerLatency) {
    const auto [rate, profile, channels] = GetParam();
    core with(rate, profile, true, true);
    core without(rate, profile, true, false);
    EXPECT_EQ(with.latency(), 2 * without.latency());
    const std::size_t frames = rate / 2;
    channels_t in;
    for (std::uint32_t ch = 0; ch < channels; ++ch) in.push_back(noise(frames, 0.0316f, 21 + ch));
    double residual[2][8] = {};
    core* cores[2] = {&with, &without};
    for (int k = 0; k < 2; ++k) {
        zet_fmxr_set_regulator_enable(cores[k]->get(), 0);
        zet_fmxr_set_channel_mode(cores[k]->get(), plain_channel_mode(channels));
        const std::size_t latency = cores[k]->latency();
        const channels_t out = cores[k]->run(in, channels, latency);
        const std::size_t from = latency + rate / 20;
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            double gain = 0.0;
            residual[k][ch] = residual_db(in[ch], out[ch], latency, from, frames, &gain);
            EXPECT_LT(std::fabs(20.0 * std::log10(gain)), 0.05) << "channel " << ch;
            EXPECT_GT(residual_db(in[ch], out[ch], latency + 1, from, frames), -10.0);
        }
    }
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        EXPECT_LT(residual[0][ch], -75.0) << "channel " << ch;
        EXPECT_LT(residual[0][ch], residual[1][ch] + 1.0) << "channel " << ch;
    }
}

std::vector<transparency_case> transparency_cases() {
    std::vector<transparency_case> cases;
    for (std::uint32_t rate : all_rates)
        for (std::uint32_t profile : {0u, 1u, 3u})
            for (std::uint32_t channels : {1u, 2u, 6u}) cases.push_back({rate, profile, channels});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RatesProfilesLayouts, VirtualBassTransparency,
                         ::testing::ValuesIn(transparency_cases()), [](const auto& p) {
                             return std::to_string(p.param.rate) + "Hz_profile" +
                                    std::to_string(p.param.profile) + "_" + std::to_string(p.param.channels) +
                                    "ch";
                         });

// Levels in dB of harmonics 1 to 4 of an 80 Hz stereo tone through a core in the given mode,
// relative to the tone that went in.
struct harmonic_levels {
    double db[5];
};

harmonic_levels harmonics_of(std::uint32_t rate, std::int32_t mode, std::int32_t gain_db16 = 0,
                             double tone_hz = 80.0) {
    core c(rate, 0, true, true);
    zet_fmxr_set_regulator_enable(c.get(), 0);
    zet_fmxr_set_vbass_mode(c.get(), mode);
    zet_fmxr_set_vbass_gain(c.get(), gain_db16);
    const std::size_t frames = rate * 2;
    const float level = 0.1f;
    const channels_t in{sine(frames, tone_hz, rate, level), sine(frames, tone_hz, rate, level)};
    const channels_t out = c.run(in, 2);
    harmonic_levels h{};
    for (int k = 1; k <= 4; ++k)
        h.db[k] = db(windowed_tone_amplitude(out[0], tone_hz * k, rate, rate / 2, frames) / level);
    return h;
}

// An 80 Hz tone gains 160 Hz in mode 1, also 240 Hz in mode 2 and 320 Hz in mode 3, each at least
// 20 dB above what mode 0 leaves there; what a mode does not ask for stays away.
TEST(VirtualBassCore, HarmonicsByModeAtEveryRate) {
    for (std::uint32_t rate : all_rates) {
        SCOPED_TRACE(rate);
        const harmonic_levels off = harmonics_of(rate, 0);
        for (std::int32_t mode = 1; mode <= 3; ++mode) {
            const harmonic_levels on = harmonics_of(rate, mode);
            EXPECT_NEAR(on.db[1], off.db[1], 0.1) << "mode " << mode;
            for (int k = 2; k <= 4; ++k) {
                if (k <= mode + 1)
                    EXPECT_GT(on.db[k], off.db[k] + 20.0) << "mode " << mode << ", harmonic " << k;
                else
                    EXPECT_LT(on.db[k], -60.0) << "mode " << mode << ", harmonic " << k;
            }
        }
    }
}

TEST(VirtualBassCore, GainScalesTheHarmonics) {
    const harmonic_levels full = harmonics_of(48000, 3);
    const harmonic_levels lower = harmonics_of(48000, 3, -96);  // -6 dB
    for (int k = 2; k <= 4; ++k) EXPECT_NEAR(lower.db[k] - full.db[k], -6.0, 0.2) << "harmonic " << k;
    EXPECT_NEAR(lower.db[1], full.db[1], 0.01);
}

// A tone far above the source range (35 ... 160 Hz by default) comes out as it does in mode 0.
TEST(VirtualBassCore, ToneFarOutsideTheRangeGainsNothing) {
    for (std::uint32_t rate : {44100u, 48000u}) {
        const std::size_t frames = rate;
        const channels_t in{sine(frames, 600.0, rate, 0.1f), sine(frames, 600.0, rate, 0.1f)};
        channels_t out[2];
        for (int k = 0; k < 2; ++k) {
            core c(rate, 0, true, true);
            zet_fmxr_set_regulator_enable(c.get(), 0);
            zet_fmxr_set_vbass_mode(c.get(), k == 0 ? 0 : 3);
            out[k] = c.run(in, 2);
        }
        EXPECT_LT(residual_db(out[0][0], out[1][0], 0, rate / 4, frames), -60.0) << rate;
    }
}

// Every rate, weight set, mode and extreme of the two ranges, for loud noise: nothing leaves the
// tables (the sanitizer builds check every read) and the output stays finite and limited.
TEST(VirtualBassCore, ExtremesOfEveryRangeAndWeightSet) {
    struct range {
        std::uint32_t first, second;
    };
    const range low_ranges[] = {{30, 90}, {90, 270}, {30, 270}};
    const range high_ranges[] = {{0, 281}, {375, 938}, {0, 938}};
    for (std::uint32_t rate : all_rates) {
        SCOPED_TRACE(rate);
        core c(rate, 0, true, true);
        const std::size_t frames = 6 * c.block();
        const channels_t in{noise(frames, 0.5f, 5), noise(frames, 0.5f, 6)};
        for (std::int32_t exponent = -3; exponent <= 0; ++exponent)
            for (const range& low : low_ranges)
                for (const range& high : high_ranges) {
                    zet_fmxr_set_vbass_exponent(c.get(), exponent);
                    zet_fmxr_set_vbass_low_range(c.get(), low.first, low.second);
                    zet_fmxr_set_vbass_high_range(c.get(), high.first, high.second);
                    for (std::int32_t mode = 1; mode <= 3; ++mode) {
                        zet_fmxr_set_vbass_mode(c.get(), mode);
                        const channels_t out = c.run(in, 2);
                        for (const auto& ch : out) {
                            for (float v : ch) ASSERT_TRUE(std::isfinite(v));
                            ASSERT_LE(peak(ch), 1.0003f);
                        }
                    }
                }
    }
}

// From open to close nothing allocates: the transforms come from constant tables and every record
// lives in the caller's memory, through mode changes, layouts with a second pair of outputs and the
// getters.
TEST(VirtualBassCore, NothingAllocatesFromOpenToClose) {
    for (std::uint32_t rate : {44100u, 96000u}) {
        zet_fmxr_open_config config{};
        config.sample_rate = rate;
        config.vbass_enable = 1;
        const std::uint32_t block = zet_fmxr_block_length(rate);
        std::vector<unsigned char> instance(zet_fmxr_query_instance_size(&config));
        std::vector<unsigned char> scratch(zet_fmxr_query_scratch_size(&config));
        const std::vector<float> tone = sine(8 * block, 80.0, rate, 0.2f);
        std::vector<float> output(8 * block);
        void* in_ptrs[8];
        void* out_ptrs[8];
        for (int c = 0; c < 8; ++c) {
            in_ptrs[c] = const_cast<float*>(tone.data()) + c * block;
            out_ptrs[c] = output.data() + c * block;
        }
        const std::int32_t gains[3] = {0, -20, -40};
        std::uint32_t count = 0;
        std::int32_t current[20], smoothed[20];
        const std::uint32_t frequencies[2] = {100, 1000};

        alloc_trap trap;
        zet_fmxr_instance* core = zet_fmxr_open(&config, instance.data());
        zet_fmxr_set_vbass_gains(core, 3, gains);
        zet_fmxr_set_vbass_exponent(core, -2);
        struct step {
            std::uint32_t inputs;
            std::int32_t channel_mode;
            std::int32_t vbass_mode;
        };
        const step steps[] = {{2, 1, 3}, {6, 9, 2}, {6, 10, 1}, {6, 7, 0}, {2, 11, 3}, {1, 0, 2}, {2, 1, 1}};
        for (const step& st : steps) {
            zet_fmxr_set_channel_mode(core, st.channel_mode);
            zet_fmxr_set_vbass_mode(core, st.vbass_mode);
            for (int b = 0; b < 6; ++b) {
                const zet_fmxr_buffer_desc in{st.inputs, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, in_ptrs};
                const zet_fmxr_buffer_desc out{8, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, out_ptrs};
                zet_fmxr_prepare_block(core, &in, nullptr, nullptr);
                zet_fmxr_block_result result;
                zet_fmxr_process(&result, core, &out, scratch.data());
            }
            zet_fmxr_get_band_meter(core, &count, nullptr, current, smoothed);
            zet_fmxr_get_band_meter_at(core, 2, frequencies, current, smoothed);
        }
        zet_fmxr_close(core);
        EXPECT_EQ(trap.count(), 0u) << rate;
        for (float v : output) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
}  // namespace zet::test
