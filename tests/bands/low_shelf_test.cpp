#include "core/bands/low_shelf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/analysis_bands.h"

namespace zet {
namespace {

const std::uint32_t* const centres_48000 = analysis_band_centres(48000);

float db(float level) {
    return level * 130.0f;
}

// The shelf in decibels, exactly: (g + k log2 fc) (+) (g + k log2 f) - (g + k log2 fc) (+) (k log2 f),
// with k = -16 g / width dB per octave and (+) the power sum.
double ideal_db(double gain_db, double corner_hz, double width, double f) {
    const double k = -16.0 * gain_db / width;
    const auto power_sum = [](double a, double b) {
        return 10.0 * std::log10(std::pow(10.0, a / 10.0) + std::pow(10.0, b / 10.0));
    };
    const double corner = gain_db + k * std::log2(corner_hz);
    return power_sum(corner, gain_db + k * std::log2(f)) - power_sum(corner, k * std::log2(f));
}

struct shelf_case {
    std::int32_t gain_db16, frequency_hz, width;
    std::vector<float> expected_db;  // leading bands, about; the rest as stated by zero_from
    int zero_from;                   // first band with exactly 0, or -1
};

TEST(LowShelf, BandGainsAt48000) {
    const shelf_case cases[] = {
        {192, 200, 16, {11.8f, 6.1f, 1.7f, 0.6f, 0.15f}, 5},
        {384, 2000, 2, {24, 24, 24, 24, 24, 24, 24, 24, 24, 24}, 10},
        {96, 100, 64, {2.55f}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.gain_db16 / 16 << " dB at " << c.frequency_hz << " Hz, width " << c.width);
        const auto gains = low_shelf_curve_compute(c.gain_db16, c.frequency_hz, c.width, centres_48000, 20);
        for (std::size_t j = 0; j < c.expected_db.size(); ++j)
            EXPECT_NEAR(db(gains[j]), c.expected_db[j], 0.05f) << "band " << j;
        for (int j = 0; j < 20; ++j) {
            if (c.zero_from >= 0 && j >= c.zero_from) {
                EXPECT_EQ(gains[j], 0.0f) << "band " << j;
            } else {
                // Within the slope's coarse ratio and the power-sum polynomial of the exact shelf.
                EXPECT_NEAR(db(gains[j]),
                            ideal_db(c.gain_db16 / 16.0, c.frequency_hz, c.width, centres_48000[j]), 0.06)
                    << "band " << j;
            }
            if (j > 0) {
                EXPECT_LE(gains[j], gains[j - 1]) << "band " << j;
            }
        }
    }
    const auto gentle = low_shelf_curve_compute(96, 100, 64, centres_48000, 20);
    EXPECT_NEAR(db(gentle[19]), 0.2f, 0.03f);
}

TEST(LowShelf, NoGainGivesNoShelfAndBandsPastTheCountStayZero) {
    const auto flat = low_shelf_curve_compute(0, 200, 16, centres_48000, 20);
    for (float g : flat) EXPECT_EQ(g, 0.0f);
    const auto short_list = low_shelf_curve_compute(192, 200, 16, centres_48000, 19);
    EXPECT_GT(short_list[0], 0.0f);
    EXPECT_EQ(short_list[19], 0.0f);
}

TEST(LowShelf, CommitFollowsEnableAndChanges) {
    low_shelf_curve curve;
    low_shelf_curve_init(&curve, centres_48000, 20);
    const auto defaults = low_shelf_curve_compute(192, 200, 16, centres_48000, 20);
    EXPECT_EQ(curve.band_gains, defaults);
    EXPECT_EQ(curve.enable, 0);
    EXPECT_EQ(curve.dirty, 0);
    EXPECT_EQ(curve.active_band_gains[0], 0.0f);

    // Only the enable changed: the commit still notices it.
    curve.enable_pending = 1;
    low_shelf_curve_commit(&curve);
    EXPECT_EQ(curve.enable, 1);
    EXPECT_EQ(curve.active_band_gains, defaults);

    // A new gain is computed and made active at once.
    curve.gain_db16 = 96;
    curve.dirty = 1;
    low_shelf_curve_commit(&curve);
    const auto six_db = low_shelf_curve_compute(96, 200, 16, centres_48000, 20);
    EXPECT_EQ(curve.active_band_gains, six_db);
    EXPECT_EQ(curve.dirty, 0);

    // Disabling zeroes the active gains and keeps the computed ones; enabling again restores them.
    curve.enable_pending = 0;
    low_shelf_curve_commit(&curve);
    for (float g : curve.active_band_gains) EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(curve.band_gains, six_db);
    curve.enable_pending = 1;
    low_shelf_curve_commit(&curve);
    EXPECT_EQ(curve.active_band_gains, six_db);

    // A change while disabled is computed but stays inactive.
    curve.enable_pending = 0;
    low_shelf_curve_commit(&curve);
    curve.width = 2;
    curve.dirty = 1;
    low_shelf_curve_commit(&curve);
    EXPECT_EQ(curve.band_gains, low_shelf_curve_compute(96, 200, 2, centres_48000, 20));
    for (float g : curve.active_band_gains) EXPECT_EQ(g, 0.0f);
}

}  // namespace
}  // namespace zet
