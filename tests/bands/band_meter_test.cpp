#include "core/bands/band_meter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "dsp/analysis_bands.h"

namespace zet {
namespace {

const std::uint32_t* const centres_48000 = analysis_band_centres(48000);
const std::uint32_t* const centres_32000 = analysis_band_centres(32000);

class meter {
  public:
    explicit meter(std::uint32_t module_rate) : memory_(band_meter_size()) {
        meter_ = band_meter_init(memory_.data(), module_rate);
    }
    band_meter* operator->() { return meter_; }
    band_meter* get() { return meter_; }

    void block(std::int32_t report_value, float level, std::uint32_t bands = 20) {
        std::array<std::int32_t, 20> report{};
        std::array<float, 20> levels{};
        report.fill(report_value);
        levels.fill(level);
        band_meter_process(meter_, bands, report.data(), levels.data());
    }

  private:
    std::vector<unsigned char> memory_;
    band_meter* meter_;
};

TEST(BandMeter, CurrentValuesAreClampedReportsAndSmoothedStartAtTheFloor) {
    meter m(48000);
    std::array<std::int32_t, 20> copied{};
    band_meter_copy_smoothed(m.get(), copied.data(), 20);
    EXPECT_EQ(copied[0], 0);  // nothing measured yet

    std::array<std::int32_t, 20> report{};
    report[0] = 1000;
    report[1] = -500;
    report[2] = 7;
    std::array<float, 20> levels{};
    levels.fill(-1.0f);
    band_meter_process(m.get(), 20, report.data(), levels.data());
    band_meter_copy_current(m.get(), copied.data(), 20);
    EXPECT_EQ(copied[0], 576);
    EXPECT_EQ(copied[1], -192);
    EXPECT_EQ(copied[2], 7);
    band_meter_copy_smoothed(m.get(), copied.data(), 20);
    for (std::int32_t v : copied) EXPECT_EQ(v, -192);
}

// Per module rate: a rise never lags by more than about 10 to 11.5 dB and follows within a few
// blocks; a fall goes at about 60.2 dB/s, with an exponential time constant of about 144 ms.
TEST(BandMeter, SmoothingRisesFastAndFallsAtSixtyDecibelsPerSecond) {
    for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const double blocks_per_second = rate / 256.0;
        meter m(rate);
        const float loud = 0.2f;  // 26 dB
        m.block(0, loud);
        const float lag_db = (loud - m->smoothed_levels[0]) * 130.0f;
        EXPECT_GT(lag_db, 9.5f);
        EXPECT_LT(lag_db, 11.6f);
        for (int b = 0; b < 12; ++b) m.block(0, loud);
        EXPECT_NEAR(m->smoothed_levels[0], loud, 0.5f / 130.0f);
        for (int b = 0; b < 200; ++b) m.block(0, loud);

        // Silence: at first the fall rate limit holds.
        const float start = m->smoothed_levels[0];
        m.block(0, -1.0f);
        EXPECT_NEAR((start - m->smoothed_levels[0]) * 130.0 * blocks_per_second, 60.2, 0.3);
        // Once the level is near the floor the exponential part takes over: 1/e of the distance left
        // after about 144 ms.
        meter quiet(rate);
        quiet.block(0, -0.9f);
        for (int b = 0; b < 50; ++b) quiet.block(0, -0.9f);
        const float from = quiet->smoothed_levels[0];
        const int blocks = static_cast<int>(0.144 * blocks_per_second + 0.5);
        for (int b = 0; b < blocks; ++b) quiet.block(0, -0.9f - 0.01f);
        EXPECT_NEAR((quiet->smoothed_levels[0] - (-0.91f)) / (from - (-0.91f)), 0.3679f, 0.03f);

        std::array<std::int32_t, 20> shown{};
        band_meter_copy_smoothed(m.get(), shown.data(), 20);
        EXPECT_EQ(shown[0], static_cast<std::int32_t>(std::floor(m->smoothed_levels[0] * 2080.0f)));
    }
}

TEST(BandMeter, RegroupsOntoCallerFrequencies) {
    meter m(48000);
    for (std::uint32_t i = 0; i < 20; ++i) {
        m->current[i] = static_cast<std::int32_t>(10 * i) - 3;
        m->smoothed[i] = static_cast<std::int32_t>(i);
        m->smoothed_levels[i] = 0.0f;
    }
    m->current[0] = -3;
    m->current[1] = 0;
    std::array<std::int32_t, 20> smoothed{}, current{};

    // One frequency covers every band whose centre lies below min((f + 24000) / 2, 2 f).
    const std::uint32_t one[] = {1000};
    band_meter_map_bands(m.get(), centres_48000, 20, 1, one);
    EXPECT_EQ(m->regroup_starts[0], 0u);
    EXPECT_EQ(m->regroup_ends[0], 10u);  // up to 1688 Hz, below 2000
    band_meter_read_bands(m.get(), smoothed.data(), current.data());
    // Mean of -3, 0, 17, 27, ..., 87, truncated toward zero; ten equal levels add 10 dB.
    EXPECT_EQ(current[0], (-3 + 0 + 17 + 27 + 37 + 47 + 57 + 67 + 77 + 87) / 10);
    EXPECT_NEAR(smoothed[0], 10.0 * 16.0, 1.0);

    // Equal neighbours: the second has an empty range and shows the next analysis band.
    const std::uint32_t twice[] = {1000, 1000};
    band_meter_map_bands(m.get(), centres_48000, 20, 2, twice);
    band_meter_read_bands(m.get(), smoothed.data(), current.data());
    EXPECT_EQ(m->regroup_ends[0], 7u);
    EXPECT_EQ(m->regroup_starts[1], m->regroup_ends[1]);
    EXPECT_EQ(current[1], m->current[7]);
    EXPECT_EQ(smoothed[1], m->smoothed[7]);

    // Bands 0 and 1 alone: the integer mean truncates toward zero.
    const std::uint32_t low[] = {100, 200};
    band_meter_map_bands(m.get(), centres_48000, 20, 2, low);
    EXPECT_EQ(m->regroup_ends[0], 2u);  // 47 and 141 Hz lie below (100 + 200) / 2
    band_meter_read_bands(m.get(), smoothed.data(), current.data());
    EXPECT_EQ(current[0], -1);
    EXPECT_EQ(smoothed[0], 48);  // two equal levels: +3.01 dB

    // The mirror of the lower edge limits the upper one.
    const std::uint32_t mirrored[] = {60, 2000};
    band_meter_map_bands(m.get(), centres_48000, 20, 2, mirrored);
    EXPECT_EQ(m->regroup_ends[0], 1u);   // below min(1030, 120)
    EXPECT_EQ(m->regroup_ends[1], 13u);  // from 120 Hz below min(13000, 3880)
}

TEST(BandMeter, EmptyRangePastTheLastBandShowsTheLastBand) {
    meter m(32000);
    for (std::uint32_t i = 0; i < 20; ++i) m->current[i] = static_cast<std::int32_t>(i);
    const std::uint32_t high[] = {15000, 15500};
    band_meter_map_bands(m.get(), centres_32000, 19, 2, high);
    std::array<std::int32_t, 20> smoothed{}, current{};
    band_meter_read_bands(m.get(), smoothed.data(), current.data());
    EXPECT_EQ(m->regroup_ends[0], 19u);
    EXPECT_EQ(m->regroup_starts[1], 19u);
    EXPECT_EQ(current[1], 18);
}

}  // namespace
}  // namespace zet
