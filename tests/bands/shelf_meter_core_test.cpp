// The low shelf and the band meter through the core's public interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "signals.h"

namespace zet::test {
namespace {

struct shelf {
    std::int32_t gain_db16;
    std::uint32_t frequency_hz;
    std::int32_t width;
};

// Gain in dB that the shelf gives a quiet tone: the output with the shelf against the output
// without it.
double shelf_gain_db(std::uint32_t rate, const shelf& s, double hz) {
    const std::size_t frames = rate;
    const channels_t in{sine(frames, hz, rate, 0.01f), sine(frames, hz, rate, 0.01f)};  // -40 dBFS
    double amplitude[2] = {};
    for (int on = 0; on < 2; ++on) {
        core c(rate, 0);
        zet_fmxr_set_regulator_enable(c.get(), 0);
        zet_fmxr_set_low_shelf_gain(c.get(), s.gain_db16);
        zet_fmxr_set_low_shelf_frequency(c.get(), s.frequency_hz);
        zet_fmxr_set_low_shelf_width(c.get(), s.width);
        zet_fmxr_set_low_shelf_enable(c.get(), on);
        const channels_t out = c.run(in, 2);
        amplitude[on] = tone_amplitude(out[0], hz, rate, rate / 2, frames);
    }
    return 20.0 * std::log10(amplitude[1] / amplitude[0]);
}

// The shelf's band gains, heard: a quiet 50 Hz tone (analysis band 0) is lifted by band 0's gain, a
// tone well above the corner is left alone.
TEST(LowShelfCore, LiftsALowToneAndLeavesTheUpperBandsAlone) {
    struct heard {
        shelf s;
        double hz;
        double expected_db;
        double tolerance_db;
    };
    const heard cases[] = {
        {{192, 200, 16}, 50.0, 11.8, 0.6},     // the defaults: band 0 about 11.8 dB, band 1 6.1 dB
        {{192, 200, 16}, 2000.0, 0.0, 0.1},    // 0 above band 4
        {{384, 2000, 2}, 50.0, 24.0, 0.3},     // 24 dB up to 1688 Hz
        {{384, 2000, 2}, 1000.0, 24.0, 0.3},   //
        {{384, 2000, 2}, 5000.0, 0.0, 0.1},    // 0 from 2250 Hz
        {{96, 100, 64}, 50.0, 2.55, 0.3},      // gentle: 2.55 dB at band 0, 1.8 dB at band 1
        {{96, 100, 64}, 10000.0, 0.27, 0.15},  // still about a quarter of a decibel
    };
    for (std::uint32_t rate : {44100u, 48000u, 96000u})
        for (const heard& h : cases) {
            SCOPED_TRACE(testing::Message()
                         << rate << " Hz, shelf " << h.s.gain_db16 / 16 << " dB at " << h.s.frequency_hz
                         << " Hz, width " << h.s.width << ", tone " << h.hz << " Hz");
            EXPECT_NEAR(shelf_gain_db(rate, h.s, h.hz), h.expected_db, h.tolerance_db);
        }
}

struct meter_read {
    std::uint32_t count = 0;
    std::array<std::uint32_t, 20> frequencies{};
    std::array<std::int32_t, 20> current{};
    std::array<std::int32_t, 20> smoothed{};
};

meter_read read_meter(zet_fmxr_instance* in) {
    meter_read m;
    zet_fmxr_get_band_meter(in, &m.count, m.frequencies.data(), m.current.data(), m.smoothed.data());
    return m;
}

// The meter's current values are the block's band gains: with the regulator off, the eq curve.
TEST(BandMeterCore, CurrentValuesShowTheEqCurve) {
    core c(48000, 0);
    zet_fmxr_set_regulator_enable(c.get(), 0);
    const std::uint32_t frequencies[] = {1000, 3000};
    const std::int32_t gains[] = {0, 320};  // 0 dB at 1 kHz rising to 20 dB at 3 kHz
    zet_fmxr_set_eq_curve(c.get(), 2, frequencies, gains);
    zet_fmxr_set_eq_enable(c.get(), 1);
    const channels_t in{noise(4 * c.block(), 0.01f, 1), noise(4 * c.block(), 0.01f, 2)};
    c.run(in, 2);
    const meter_read m = read_meter(c.get());
    ASSERT_EQ(m.count, 20u);
    EXPECT_EQ(m.frequencies[7], 1031u);
    const std::int32_t expected[20] = {0,   0,   0,   0,   0,   0,   0,   5,   51,  111,
                                       200, 320, 320, 320, 320, 320, 320, 320, 320, 320};
    for (int j = 0; j < 20; ++j) EXPECT_NEAR(m.current[j], expected[j], 1) << "band " << j;

    // The same regrouped onto a caller's frequencies: means of the bands each one covers.
    const std::uint32_t at[] = {100, 2000, 10000};
    std::array<std::int32_t, 3> current{}, smoothed{};
    zet_fmxr_get_band_meter_at(c.get(), 3, at, current.data(), smoothed.data());
    EXPECT_EQ(current[0], 0);  // bands 0, 1: below 200 Hz
    EXPECT_NEAR(current[1], (0 + 0 + 0 + 0 + 0 + 5 + 51 + 111 + 200 + 320 + 320) / 11,
                1);  // 2 ... 12: below 3800 Hz
    EXPECT_NEAR(current[2], 320, 1);
}

std::uint32_t loudest_band(const meter_read& m) {
    return static_cast<std::uint32_t>(std::max_element(m.smoothed.begin(), m.smoothed.begin() + m.count) -
                                      m.smoothed.begin());
}

// The smoothed values follow the band of a tone: up within a few blocks, down at about 60 dB/s.
TEST(BandMeterCore, SmoothedValuesFollowATonesBand) {
    for (std::uint32_t rate : {32000u, 48000u, 192000u}) {
        SCOPED_TRACE(rate);
        core c(rate, 0);
        const std::size_t second = rate;
        const std::uint32_t first_band = 7, second_band = 13;  // about 1 and 4.5 kHz
        const double first_hz = read_meter(c.get()).frequencies[first_band];
        const double second_hz = read_meter(c.get()).frequencies[second_band];
        const channels_t low{sine(second, first_hz, rate, 0.1f), sine(second, first_hz, rate, 0.1f)};
        c.run(low, 2);
        const meter_read before = read_meter(c.get());
        EXPECT_EQ(loudest_band(before), first_band);
        EXPECT_GT(before.smoothed[first_band], before.smoothed[2] + 20 * 16);  // 20 dB above band 2

        // Regrouped: the caller's band around the tone is the loudest of three.
        const std::uint32_t at[] = {250, static_cast<std::uint32_t>(first_hz), 4000};
        std::array<std::int32_t, 3> current{}, smoothed{};
        zet_fmxr_get_band_meter_at(c.get(), 3, at, current.data(), smoothed.data());
        EXPECT_GT(smoothed[1], smoothed[0] + 20 * 16);
        EXPECT_GT(smoothed[1], smoothed[2] + 20 * 16);
        EXPECT_GE(smoothed[1], before.smoothed[first_band]);  // a power sum is never below its parts

        // The tone moves up; a tenth of a second later the new band is the loudest and the old one
        // has fallen at about 60 dB/s for the time the latency leaves: 4 to 6 dB.
        const channels_t high{sine(second / 10, second_hz, rate, 0.1f),
                              sine(second / 10, second_hz, rate, 0.1f)};
        c.run(high, 2);
        const meter_read after = read_meter(c.get());
        EXPECT_EQ(loudest_band(after), second_band);
        EXPECT_GE(before.smoothed[first_band] - after.smoothed[first_band], 4 * 16);
        EXPECT_LE(before.smoothed[first_band] - after.smoothed[first_band], 6 * 16);
    }
}

TEST(BandMeterCore, RefusedFrequencyListsWriteNothing) {
    core c(48000, 0);
    std::array<std::int32_t, 2> current{7, 7}, smoothed{7, 7};
    const std::uint32_t low_pair[] = {10, 15};         // both at or below 20 Hz
    const std::uint32_t high_pair[] = {20000, 21000};  // both at or above 20000 Hz
    const std::uint32_t descending[] = {1000, 500};
    for (const std::uint32_t* f : {low_pair, high_pair, descending}) {
        zet_fmxr_get_band_meter_at(c.get(), 2, f, current.data(), smoothed.data());
        EXPECT_EQ(current[0], 7);
        EXPECT_EQ(smoothed[1], 7);
    }
    zet_fmxr_get_band_meter_at(c.get(), 0, low_pair, current.data(), smoothed.data());
    zet_fmxr_get_band_meter_at(c.get(), 2, nullptr, current.data(), smoothed.data());
    zet_fmxr_get_band_meter_at(c.get(), 21, descending, current.data(), smoothed.data());
    EXPECT_EQ(current[0], 7);
    // One output missing: nothing is written either.
    const std::uint32_t fine[] = {100, 1000};
    zet_fmxr_get_band_meter_at(c.get(), 2, fine, current.data(), nullptr);
    EXPECT_EQ(current[0], 7);
    zet_fmxr_get_band_meter_at(c.get(), 2, fine, current.data(), smoothed.data());
    EXPECT_NE(smoothed[0], 7);
}

}  // namespace
}  // namespace zet::test
