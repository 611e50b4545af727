// The eq curve and the per-channel eq move a quiet tone by what was set, and the regulator's per-band
// mode holds a loud band down without touching a distant quiet one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "signals.h"

namespace zet::test {
namespace {

constexpr double tone_hz = 1000.0;

// Output level of a quiet stereo tone, in dB, after the given set-up.
template <class Setup>
double tone_level_db(std::uint32_t rate, Setup setup) {
    core c(rate, 0);
    // The regulator is off so that the eq alone moves the level; otherwise it could take back part
    // of a boost.
    zet_fmxr_set_regulator_enable(c.get(), 0);
    setup(c.get());
    const std::size_t frames = rate;
    const channels_t in{sine(frames, tone_hz, rate, 0.01f), sine(frames, tone_hz, rate, 0.01f)};
    const channels_t out = c.run(in, 2, c.latency());
    // The second half alone is measured, which leaves half a second for the chain to settle.
    const std::size_t from = frames / 2;
    return 20.0 * std::log10(tone_amplitude(out[0], tone_hz, rate, from, frames));
}

TEST(Eq, CurveAndPerChannelEqMoveAToneByTheSetGain) {
    const std::uint32_t freqs[3] = {200, 1000, 5000};  // flat around the tone's band
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u}) {
        // Results are compared with this run, so any fixed gain of the chain cancels out.
        const double flat = tone_level_db(rate, [](zet_fmxr_instance*) {});
        // Sixteenths of a dB: -12, -6, +6 and +10 dB.
        for (std::int32_t gain_db16 : {-192, -96, 96, 160}) {
            const std::int32_t gains[3] = {gain_db16, gain_db16, gain_db16};
            const double eq = tone_level_db(rate, [&](zet_fmxr_instance* in) {
                zet_fmxr_set_eq_curve(in, 3, freqs, gains);
                zet_fmxr_set_eq_enable(in, 1);
            });
            EXPECT_NEAR(eq - flat, gain_db16 / 16.0, 0.2) << rate << " Hz, eq " << gain_db16;

            // One gain list per channel. The two channels in use share the same gains and the
            // other six have none.
            const std::int32_t* slots[8] = {gains,   gains,   nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr};
            const double per_channel = tone_level_db(rate, [&](zet_fmxr_instance* in) {
                zet_fmxr_set_channel_eq_curves(in, 3, freqs, slots);
                zet_fmxr_set_channel_eq_enable(in, 1);
            });
            EXPECT_NEAR(per_channel - flat, gain_db16 / 16.0, 0.2) << rate << " Hz, channel eq " << gain_db16;
        }
    }
}

TEST(Regulator, PerBandModeHoldsALoudBandDownAndLeavesADistantQuietOne) {
    const std::uint32_t rate = 48000;
    const std::size_t frames = 2 * rate;
    // Returns the output levels of the loud and the quiet tone, in that order; both runs differ in
    // the regulator switch alone.
    auto levels = [&](bool regulate) {
        core c(rate, 0);
        zet_fmxr_set_regulator_enable(c.get(), regulate ? 1 : 0);
        zet_fmxr_set_regulator_alt_mode(c.get(), 1);
        const std::uint32_t freqs[2] = {100, 10000};
        // In sixteenths of a dB the thresholds are -30 and -20 dB. The loud tone at 0.7 is about
        // -3 dB, above both, and the quiet one at 0.003 about -50 dB, below both.
        const std::int32_t low[2] = {-480, -480}, high[2] = {-320, -320}, flags[2] = {1, 1};
        zet_fmxr_set_regulator_thresholds(c.get(), 2, freqs, low, high, flags);
        channels_t in(2, std::vector<float>(frames));
        const auto loud = sine(frames, 1000.0, rate, 0.7f);
        const auto quiet = sine(frames, 9000.0, rate, 0.003f);
        // Both tones share one signal, so a gain applied to the whole spectrum would pull the
        // quiet one down too and break the 1 dB limit below.
        for (std::size_t i = 0; i < frames; ++i) in[0][i] = in[1][i] = loud[i] + quiet[i];
        const channels_t out = c.run(in, 2, c.latency());
        return std::pair{20.0 * std::log10(tone_amplitude(out[0], 1000.0, rate, frames / 2, frames)),
                         20.0 * std::log10(tone_amplitude(out[0], 9000.0, rate, frames / 2, frames))};
    };
    const auto [loud_off, quiet_off] = levels(false);
    const auto [loud_on, quiet_on] = levels(true);
    std::printf("loud %.2f -> %.2f dB, quiet %.2f -> %.2f dB\n", loud_off, loud_on, quiet_off, quiet_on);
    EXPECT_LT(loud_on, loud_off - 3.0);     // held down
    EXPECT_NEAR(quiet_on, quiet_off, 1.0);  // left alone
}

}  // namespace
}  // namespace zet::test
