// Channel modes through the core's public interface: both renders side by side, mode changes during a
// stream, and every mode's independence from what the memory held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "signals.h"
#include "spectra.h"

namespace zet::test {
namespace {

constexpr std::uint32_t rates[] = {32000, 44100, 48000, 96000, 192000};

// Level of y - x relative to x, 20 Hz to 20 kHz.
double difference_db(const std::vector<float>& x, const std::vector<float>& y, std::uint32_t rate,
                     std::size_t from) {
    std::vector<float> d(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) d[i] = y[i] - x[i];
    const std::size_t n = fft_length(rate);
    const double level = power_db(band_power(power_spectrum(d, from, d.size(), n), rate, n, 20.0, 20000.0)) -
                         power_db(band_power(power_spectrum(x, from, x.size(), n), rate, n, 20.0, 20000.0));
    return std::max(level, -200.0);  // -200: the same samples
}

channels_t render(std::uint32_t rate, std::int32_t mode, const channels_t& in, std::uint32_t outputs) {
    core c(rate);
    zet_fmxr_set_channel_mode(c.get(), mode);
    return c.run(in, outputs);
}

// With both virtualizers, the headphone render comes out in channels 0 and 1 and the speaker render
// after it: channels 2 and 3 (mode 9), or 2 to 4 with the low-frequency effects (mode 10). Below
// 20 kHz each channel is what the virtualizer alone gives; above 24 kHz (96000 and 192000 Hz) the
// headphone pair shares the speakers' fold of the high bands.
TEST(ModesInterface, BothRendersComeOutInTheirChannels) {
    struct both {
        std::int32_t mode;
        std::uint32_t outputs;
        std::int32_t speaker_mode;
        std::uint32_t speaker_outputs;
    };
    for (const std::uint32_t rate : rates) {
        const std::size_t frames = std::size_t(rate);
        channels_t in;
        for (std::uint32_t ch = 0; ch < 6; ++ch) in.push_back(noise(frames, 0.05f, 40 + ch));
        const channels_t phones = render(rate, 6, in, 2);
        for (const both b : {both{9, 4, 7, 2}, both{10, 5, 8, 3}}) {
            const channels_t out = render(rate, b.mode, in, b.outputs);
            const channels_t speaker = render(rate, b.speaker_mode, in, b.speaker_outputs);
            const std::size_t from = rate / 4;
            double worst = -1e300, closest_other = 1e300;
            for (std::uint32_t ch = 0; ch < b.outputs; ++ch) {
                const bool headphone = ch < 2;
                const std::vector<float>& same = headphone ? phones[ch] : speaker[ch - 2];
                const std::vector<float>& other = headphone ? speaker[ch] : phones[(ch - 2) % 2];
                worst = std::max(worst, difference_db(same, out[ch], rate, from));
                closest_other = std::min(closest_other, difference_db(other, out[ch], rate, from));
            }
            std::printf(
                "%6u Hz  mode %d: each channel within %.1f dB of its own render, %.1f dB of the "
                "other\n",
                rate, b.mode, worst, closest_other);
            EXPECT_LT(worst, -40.0) << rate << " Hz, mode " << b.mode;
            EXPECT_GT(closest_other, -3.0) << rate << " Hz, mode " << b.mode;
        }
    }
}

constexpr std::int32_t channel_modes = 13;
constexpr std::uint32_t mode_outputs[channel_modes] = {1, 2, 2, 6, 6, 8, 2, 2, 3, 4, 5, 4, 4};
constexpr float ceiling = 1.0003f;

// A walk through the channel modes that takes every change from one mode to another exactly once.
std::vector<std::int32_t> every_mode_change() {
    std::vector<std::vector<std::int32_t>> next(channel_modes);
    for (std::int32_t from = 0; from < channel_modes; ++from)
        for (std::int32_t to = channel_modes - 1; to >= 0; --to)
            if (to != from) next[from].push_back(to);
    std::vector<std::int32_t> stack{0}, walk;
    while (!stack.empty()) {
        const std::int32_t m = stack.back();
        if (next[m].empty()) {
            walk.push_back(m);
            stack.pop_back();
        } else {
            stack.push_back(next[m].back());
            next[m].pop_back();
        }
    }
    return {walk.rbegin(), walk.rend()};
}

// A loud stream (noise near full scale, the chain gain at its top) through all 156 mode changes, each
// mode held for two blocks, for 1 to 8 input channels, with the regulators (profile 0) and with the
// output stage alone (profile 2, which refuses four outputs): every sample stays finite and under the
// ceiling, and the walk gives the same samples from memory filled with 0x00 and with 0xff (the scratch
// filled again before every block).
class ModesAtRate : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ModesAtRate, EveryModeChangeDuringAStreamStaysFiniteAndUnderTheCeiling) {
    const std::vector<std::int32_t> walk = every_mode_change();
    ASSERT_EQ(walk.size(), std::size_t(channel_modes * (channel_modes - 1) + 1));
    const std::uint32_t rate = GetParam();
    for (const std::uint32_t profile : {0u, 2u}) {
        std::printf("%6u Hz, profile %u: the loudest sample of %zu blocks, 1 to 8 inputs:", rate, profile,
                    2 * walk.size());
        for (std::uint32_t inputs = 1; inputs <= 8; ++inputs) {
            SCOPED_TRACE(::testing::Message()
                         << rate << " Hz, profile " << profile << ", " << inputs << " in");
            float loudest = 0.0f;
            std::vector<float> first_run;
            for (const unsigned char fill : {0x00, 0xff}) {
                core c(rate, profile, true, false, fill);
                zet_fmxr_set_chain_gain(c.get(), 480);
                const std::uint32_t block = c.block();
                channels_t in(inputs), out(8, std::vector<float>(block));
                std::vector<float> samples;
                std::uint32_t blocks = 0;
                for (const std::int32_t mode : walk) {
                    zet_fmxr_set_channel_mode(c.get(), mode);
                    for (int b = 0; b < 2; ++b, ++blocks) {
                        for (std::uint32_t ch = 0; ch < inputs; ++ch) {
                            in[ch] = noise(block, 0.5f, blocks * 8 + ch);
                            for (float& v : in[ch]) v = std::clamp(v, -1.0f, 1.0f);
                        }
                        for (auto& row : out) std::fill(row.begin(), row.end(), 0.0f);
                        std::fill(c.scratch().begin(), c.scratch().end(), fill);
                        c.block_once(in, out);
                        for (std::uint32_t ch = 0; ch < 8; ++ch)
                            for (float v : out[ch]) {
                                ASSERT_TRUE(std::isfinite(v)) << "mode " << mode << ", block " << blocks;
                                loudest = std::max(loudest, std::fabs(v));
                                samples.push_back(v);
                            }
                    }
                }
                if (fill == 0x00)
                    first_run = samples;
                else
                    ASSERT_TRUE(samples == first_run) << "the walk depends on what the memory held";
            }
            std::printf(" %.5f", loudest);
            EXPECT_LE(loudest, ceiling);
        }
        std::printf("\n");
    }
}

// A few blocks of every channel mode, for 1 to 8 input channels, with the upmix on and off, the
// instance and scratch memory first filled with 0x00 and then with 0xff: the same samples both times,
// in exactly the mode's output channels (the others keep a marker). The scratch is filled again before
// every block: nothing may pass through it from one block to the next. The four profiles too (a mode
// that a profile refuses leaves the default stereo).
TEST_P(ModesAtRate, EveryModeIsIndependentOfPriorMemoryAndWritesOnlyItsOutputs) {
    constexpr float marker = 12345.0f;
    const std::uint32_t rate = GetParam();
    std::uint32_t configurations = 0;
    for (std::uint32_t profile = 0; profile <= 3; ++profile)
        for (std::int32_t mode = 0; mode < channel_modes; ++mode)
            for (std::uint32_t inputs = 1; inputs <= 8; ++inputs)
                for (const std::int32_t upmix : {1, 0}) {
                    SCOPED_TRACE(::testing::Message() << rate << " Hz, profile " << profile << ", mode "
                                                      << mode << ", " << inputs << " in, upmix " << upmix);
                    const bool refused = (profile >= 1 && mode >= 9) || (profile == 3 && mode >= 6);
                    const std::uint32_t outputs = refused ? 2 : mode_outputs[mode];
                    auto render_with = [&](unsigned char fill) {
                        core c(rate, profile, true, false, fill);
                        zet_fmxr_set_channel_mode(c.get(), mode);
                        zet_fmxr_set_upmix_enable(c.get(), upmix);
                        const std::uint32_t block = c.block();
                        channels_t in(inputs), out(8, std::vector<float>(block)), all;
                        for (std::uint32_t b = 0; b < 6; ++b) {
                            for (std::uint32_t ch = 0; ch < inputs; ++ch)
                                in[ch] = noise(block, 0.1f, 100 + 8 * b + ch);
                            for (auto& row : out) std::fill(row.begin(), row.end(), marker);
                            std::fill(c.scratch().begin(), c.scratch().end(), fill);
                            c.block_once(in, out);
                            all.insert(all.end(), out.begin(), out.end());
                        }
                        return all;
                    };
                    const channels_t zeros = render_with(0x00);
                    const channels_t ones = render_with(0xff);
                    for (std::size_t r = 0; r < zeros.size(); ++r) {
                        ASSERT_EQ(
                            0, std::memcmp(zeros[r].data(), ones[r].data(), zeros[r].size() * sizeof(float)))
                            << "output " << r % 8 << " of block " << r / 8;
                        const bool active = r % 8 < outputs;
                        for (float v : zeros[r]) {
                            if (active) {
                                ASSERT_TRUE(std::isfinite(v)) << "output " << r % 8;
                                ASSERT_NE(v, marker) << "active output " << r % 8 << " not written";
                            } else {
                                ASSERT_EQ(v, marker) << "inactive output " << r % 8 << " written";
                            }
                        }
                    }
                    ++configurations;
                }
    std::printf("%6u Hz: %u configurations alike from 0x00 and 0xff memory\n", rate, configurations);
}

INSTANTIATE_TEST_SUITE_P(EveryRate, ModesAtRate, ::testing::ValuesIn(rates),
                         [](const auto& rate) { return std::to_string(rate.param) + "Hz"; });

}  // namespace
}  // namespace zet::test
