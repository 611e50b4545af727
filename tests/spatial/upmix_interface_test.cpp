// Stereo widened to 5.1 and 7.1 by the channel mixer, measured on the samples that leave the core.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "signals.h"
#include "spectra.h"

namespace zet::test {
namespace {

constexpr std::uint32_t rates[] = {32000, 44100, 48000, 96000, 192000};

// One stereo input and the output channel indices it should reach, listed separately for six and
// eight outputs.
struct direction {
    const char* name;
    float right;  // the right channel is this times the left
    std::vector<std::uint32_t> five_one;
    std::vector<std::uint32_t> seven_one;
};

const direction directions[] = {
    {"in phase", 1.0f, {2}, {2}},
    {"left only", 0.0f, {0}, {0}},
    {"opposite phase", -1.0f, {4, 5}, {6, 7}},
};

// Each direction lands on its positions, at least 15 dB above every other channel from 500 to 4000 Hz.
TEST(UpmixInterface, StereoDirectionsLandOnTheirPositions) {
    for (const std::uint32_t rate : rates) {
        // Pairs each channel mode with the number of output channels to collect: mode 3 gives six,
        // mode 5 gives eight.
        for (const auto& [mode, outputs] : {std::pair{3, 6u}, std::pair{5, 8u}}) {
            for (const direction& d : directions) {
                core c(rate);
                zet_fmxr_set_channel_mode(c.get(), mode);
                const std::size_t frames = std::size_t(rate) * 3 / 2;
                const std::vector<float> left = noise(frames, 0.1f, 5);
                std::vector<float> right(frames);
                // Both inputs come from one noise signal, so they differ only by this factor: 1
                // makes them equal, 0 silences the right and -1 inverts it.
                for (std::size_t i = 0; i < frames; ++i) right[i] = d.right * left[i];
                const channels_t out = c.run({left, right}, outputs);
                const std::size_t n = fft_length(rate);
                const std::vector<std::uint32_t>& wanted = outputs == 6 ? d.five_one : d.seven_one;
                double lowest_wanted = 1e300, highest_other = -1e300;
                for (std::uint32_t ch = 0; ch < outputs; ++ch) {
                    // The measurement starts at rate / 2, which leaves out the first half second
                    // and keeps one full second. A silent channel reads -3000 dB through the floor
                    // in power_db, so the margin stays finite.
                    const double p = power_db(
                        band_power(power_spectrum(out[ch], rate / 2, frames, n), rate, n, 500.0, 4000.0));
                    const bool target = std::find(wanted.begin(), wanted.end(), ch) != wanted.end();
                    if (target)
                        lowest_wanted = std::min(lowest_wanted, p);
                    else
                        highest_other = std::max(highest_other, p);
                }
                // The weakest wanted channel is set against the loudest other one. With wanted
                // channels at -20 and -24 dB and the loudest other at -40 dB, the margin is 16 dB
                // and passes.
                const double margin = lowest_wanted - highest_other;
                std::printf("%6u Hz, %u outputs, %-14s: %.1f dB above the other channels\n", rate, outputs,
                            d.name, margin);
                EXPECT_GE(margin, 15.0) << rate << " Hz, " << outputs << " outputs, " << d.name;
            }
        }
    }
}

}  // namespace
}  // namespace zet::test
