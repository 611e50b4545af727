/*
 * Checks how a few frequency and value points become one value per analysis band, and how four
 * curve records build on that mapping. The first tests drive the mapping, the frequency check and
 * the clamping copy directly, and their numbers return in the later ones. In the EQ, threshold and
 * channel EQ records a set call clamps and stores the points, interpolates what changed and raises
 * dirty; a commit then turns the pending integers into active floats and clears dirty. The band
 * gain record has no commit here: its set call fills the integer band values at once.
 */
#include "core/bands/band_curve.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/bands/channel_eq.h"
#include "core/bands/eq_curve.h"
#include "core/bands/threshold_curve.h"
#include "dsp/analysis_bands.h"

namespace zet {
namespace {

using u32s = std::vector<std::uint32_t>;
using i32s = std::vector<std::int32_t>;

// The table row has room for the largest band count, so it is cut to the bands in use at this
// rate: 19 at 32000 Hz, 20 at the other rates used here.
std::span<const std::uint32_t> centres_of(std::uint32_t rate) {
    return std::span<const std::uint32_t>(analysis_band_centre_table[band_rate_class(rate)])
        .first(analysis_band_count(rate));
}

i32s interpolate(std::uint32_t rate, const u32s& frequencies, const i32s& values,
                 band_curve_mode mode = band_curve_mode::value) {
    band_curve_mapping mapping{};
    band_curve_map(&mapping, centres_of(rate), frequencies);
    // The filler is a value no row expects, so a band that the interpolation failed to write shows
    // up in the comparison.
    i32s out(analysis_band_count(rate), 12345);
    band_curve_interpolate(mapping, out, values, mode);
    return out;
}

i32s repeat(std::size_t n, std::int32_t v) {
    return i32s(n, v);
}

// The first list is taken by value, so appending changes only this copy and the calls can be
// nested.
i32s join(i32s a, const i32s& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(BandCurve, InterpolatesLinearlyInFrequencyAndHoldsTheEnds) {
    struct row {
        const char* name;
        std::uint32_t rate;
        u32s frequencies;
        i32s values;
        band_curve_mode mode;
        i32s expected;
    };
    // In the first row band 8 lies at 1313 Hz: -320 x 313 / 2000 = -50.08, which the floor makes
    // -51. The seven bands at the low end hold the first value and the nine at the high end the
    // last, 7 + 4 + 9 = 20 in all.
    const row rows[] = {
        {"two points at 48000 Hz",
         48000,
         {1000, 3000},
         {0, -320},
         band_curve_mode::value,
         join(join(repeat(7, 0), {-5, -51, -111, -200}), repeat(9, -320))},
        {"a single point", 44100, {500}, {77}, band_curve_mode::value, repeat(20, 77)},
        {"19 bands at 32000 Hz",
         32000,
         {100, 10000},
         {-100, 100},
         band_curve_mode::value,
         {-100, -100, -99, -96, -94, -90, -85, -80, -75, -67, -57, -44, -29, -12, 14, 44, 79, 100, 100}},
        // 1313 Hz lies halfway between 1000 and 1626 Hz. The floor goes toward minus infinity: -0.5
        // becomes -1 and +0.5 becomes 0.
        {"floor below zero",
         48000,
         {1000, 1626},
         {0, -1},
         band_curve_mode::value,
         join(repeat(7, 0), repeat(13, -1))},
        {"floor above zero",
         48000,
         {1000, 1626},
         {0, 1},
         band_curve_mode::value,
         join(repeat(9, 0), repeat(11, 1))},
        {"the cap", 48000, {1000, 2000}, {40000, 40000}, band_curve_mode::value, repeat(20, 32767)},
        // Flags: a band halfway between a flagged and an unflagged point is flagged, a nearer one not.
        {"flag below", 48000, {1000, 1626}, {1, 0}, band_curve_mode::flag, join(repeat(9, 1), repeat(11, 0))},
        {"flag above",
         48000,
         {1000, 1626},
         {0, 1},
         band_curve_mode::flag,
         join(join(repeat(8, 0), {1}), repeat(11, 1))},
        {"any nonzero value is a flag",
         48000,
         {1000, 3000, 9000},
         {0, -7, 0},
         band_curve_mode::flag,
         join(join(repeat(10, 0), repeat(5, 1)), repeat(5, 0))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(interpolate(r.rate, r.frequencies, r.values, r.mode), r.expected);
    }
}

TEST(BandCurve, FrequencyCheck) {
    struct row {
        u32s frequencies;
        bool passes;
    };
    // The limits are 20 and 20000, both inclusive. One point may lie at or beyond each limit, but
    // not two: clamping would move both to the same frequency and the list would no longer ascend
    // strictly.
    const row rows[] = {
        {{}, true},
        {{7}, true},
        {{10, 30}, true},
        {{10, 15}, false},  // two at or below 20 Hz
        {{15, 20}, false},
        {{20, 25}, true},
        {{30, 30}, false},  // not strictly ascending
        {{40, 30}, false},
        {{19000, 25000}, true},
        {{19000, 20000, 25000}, false},  // two at or above 20 kHz
        {{30, 0x80000000u}, true},       // unsigned: a negative value is very large
        {{0x80000000u, 30}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(check_ascending_frequencies(r.frequencies, 20, 20000), r.passes);
}

TEST(BandCurve, ClampCopyWritesWhatDiffersOrEverythingWhenForced) {
    std::array<std::int32_t, 3> stored{5, 6, 7};
    const std::array<std::int32_t, 3> same{5, 6, 7};
    EXPECT_FALSE(clamp_copy_values(same, false, -10, 10, stored));
    // The values equal the stored ones, so the true result comes from the force flag alone.
    EXPECT_TRUE(clamp_copy_values(same, true, -10, 10, stored));
    const std::array<std::int32_t, 3> wide{-50, 6, 50};
    EXPECT_TRUE(clamp_copy_values(wide, false, -10, 10, stored));
    EXPECT_EQ(stored, (std::array<std::int32_t, 3>{-10, 6, 10}));

    std::array<std::uint32_t, 2> frequencies{20, 20000};
    const std::array<std::uint32_t, 2> outside{0xffffffffu, 3};  // unsigned: -1 is very large
    // Each entry is clamped by itself and keeps its place, so the result can be out of order, here
    // 20000 before 20. Ascending order is a matter for check_ascending_frequencies.
    EXPECT_TRUE(clamp_copy_values(outside, false, 20u, 20000u, frequencies));
    EXPECT_EQ(frequencies, (std::array<std::uint32_t, 2>{20000, 20}));
}

TEST(EqCurve, SetInterpolatesClampsAndCommits) {
    eq_curve curve;
    // The pattern makes every field start nonzero, so one that the init leaves out cannot pass for
    // a zero default.
    std::memset(&curve, 0x5a, sizeof curve);
    const auto centres = centres_of(48000);
    eq_curve_init(&curve, centres.data(), static_cast<std::uint32_t>(centres.size()));
    EXPECT_EQ(curve.dirty, 1);  // the first commit makes the defaults active
    EXPECT_EQ(curve.point_count, 10);
    eq_curve_commit(&curve);
    EXPECT_EQ(curve.dirty, 0);
    EXPECT_EQ(curve.active_enable, 0);
    for (float g : curve.active_gains) EXPECT_EQ(g, 0.0f);

    const u32s defaults(default_curve_frequencies.begin(), default_curve_frequencies.end());
    eq_curve_set(&curve, defaults, repeat(10, 0));
    EXPECT_EQ(curve.dirty, 0);  // nothing changed

    const u32s frequencies{1000, 3000};
    eq_curve_set(&curve, frequencies, i32s{0, -320});
    EXPECT_EQ(curve.dirty, 1);
    // Enabling is also two-stage: the pending switch reaches active_enable only at the commit.
    curve.pending_enable = 1;
    eq_curve_commit(&curve);
    EXPECT_EQ(curve.active_enable, 1);
    // Band 7 gets -5 as in the first interpolation row. The commit divides by 2080, which is 130
    // dB in steps of 1/16 dB, so an active value of 1.0 stands for 130 dB.
    EXPECT_FLOAT_EQ(curve.active_gains[7], -5.0f / 2080.0f);
    EXPECT_FLOAT_EQ(curve.active_gains[19], -320.0f / 2080.0f);

    eq_curve_set(&curve, frequencies, i32s{0, -320});
    EXPECT_EQ(curve.dirty, 0);
    // A different count re-applies everything, even where the values match.
    eq_curve_set(&curve, u32s{1000}, i32s{0});
    EXPECT_EQ(curve.dirty, 1);
    eq_curve_commit(&curve);
    for (float g : curve.active_gains) EXPECT_EQ(g, 0.0f);

    // Gains are clamped to +-36 dB; frequencies to 20 ... 20000 Hz before mapping.
    eq_curve_set(&curve, u32s{10, 62}, i32s{1000, -1000});
    EXPECT_EQ(curve.point_frequencies[0], 20u);
    // 36 dB x 16 steps = 576. The gain clamp comes before interpolation too, so the bands between
    // the points follow the line between the clamped ends.
    EXPECT_EQ(curve.point_gains[0], 576);
    EXPECT_EQ(curve.point_gains[1], -576);
    // The division gives 576 - 740.57 = -164.57, floored to -165. Had the first point stayed at 10
    // Hz, the same band would come out at -244.
    eq_curve_commit(&curve);
    // 47 Hz from (20, 576) and (62, -576): 576 - 1152 x 27 / 42.
    EXPECT_FLOAT_EQ(curve.active_gains[0], -165.0f / 2080.0f);
}

TEST(EqCurve, ThirtyTwoKilohertzMapsNineteenBands) {
    eq_curve curve;
    const auto centres = centres_of(32000);
    eq_curve_init(&curve, centres.data(), static_cast<std::uint32_t>(centres.size()));
    // Serves as a marker: the commit must stop at the mapping's 19 bands and leave this entry as
    // it is.
    curve.active_gains[19] = 0.5f;  // the twentieth entry belongs to no band
    eq_curve_set(&curve, u32s{1000}, i32s{100});
    eq_curve_commit(&curve);
    EXPECT_FLOAT_EQ(curve.active_gains[18], 100.0f / 2080.0f);
    EXPECT_EQ(curve.active_gains[19], 0.5f);
    EXPECT_EQ(curve.mapping.band_count, 19u);
}

TEST(ThresholdCurve, DefaultsAndCommit) {
    threshold_curve curve;
    std::memset(&curve, 0x5a, sizeof curve);
    const auto centres = centres_of(44100);
    threshold_curve_init(&curve, centres.data(), static_cast<std::uint32_t>(centres.size()));
    EXPECT_EQ(curve.active_enable, 0);
    EXPECT_EQ(curve.pending_enable, 1);
    EXPECT_EQ(curve.dirty, 1);

    std::array<std::int32_t, 20> gain_report;
    std::array<std::int32_t, 20> level_report;
    // Nonzero fillers, so that a report being cleared can be told from one left alone.
    gain_report.fill(-3);
    level_report.fill(-4);
    threshold_curve_commit(&curve, gain_report.data(), level_report.data());
    EXPECT_EQ(curve.dirty, 0);
    // The init leaves the curve inactive with pending_enable at 1, so this first commit is the one
    // that switches it on.
    EXPECT_EQ(curve.active_enable, 1);
    EXPECT_EQ(gain_report[0], -3);  // switching on clears nothing
    EXPECT_EQ(curve.amount, 1.0f);
    // 96 / 2080, that is 6 dB in 1/16 dB steps; the low default of -192 is -12 dB.
    EXPECT_FLOAT_EQ(curve.level_a, 0.046153847f);
    EXPECT_EQ(curve.level_b, 0.0f);
    for (std::uint32_t j = 0; j < 20; ++j) {
        EXPECT_FLOAT_EQ(curve.active_low[j], -192.0f / 2080.0f);
        EXPECT_EQ(curve.active_high[j], 0.0f);
        EXPECT_EQ(curve.active_flags[j], 0);
    }

    // Setter values are converted at the commit; switching off clears both reports.
    curve.regulator_amount = 8;
    curve.regulator_level_b = 104;
    curve.regulator_level_a = 48;
    curve.pending_enable = 0;
    curve.pending_alt_mode = 1;
    // Writing the fields directly does not raise dirty, so the test does it by hand before
    // committing.
    curve.dirty = 1;
    threshold_curve_commit(&curve, gain_report.data(), level_report.data());
    // The amount is in sixteenths, 8 / 16 = 0.5, while both levels are divided by 2080: 104 / 2080
    // = 0.05.
    EXPECT_EQ(curve.amount, 0.5f);
    EXPECT_FLOAT_EQ(curve.level_b, 0.05f);
    EXPECT_FLOAT_EQ(curve.level_a, 48.0f / 2080.0f);
    EXPECT_EQ(curve.active_enable, 0);
    EXPECT_EQ(curve.active_alt_mode, 1);
    for (std::uint32_t j = 0; j < 20; ++j) {
        EXPECT_EQ(gain_report[j], 0);
        EXPECT_EQ(level_report[j], 0);
    }
}

TEST(ThresholdCurve, SetClampsEachArrayAndFlagsByWeight) {
    threshold_curve curve;
    const auto centres = centres_of(48000);
    threshold_curve_init(&curve, centres.data(), static_cast<std::uint32_t>(centres.size()));
    std::array<std::int32_t, 20> gain_report{};
    std::array<std::int32_t, 20> level_report{};
    threshold_curve_commit(&curve, gain_report.data(), level_report.data());

    const u32s frequencies{1000, 1626};
    threshold_curve_set(&curve, frequencies, i32s{-3000, -100}, i32s{50, -20}, i32s{5, 0});
    EXPECT_EQ(curve.dirty, 1);
    // Low thresholds stop at -2080, which becomes exactly -1.0, high ones may not exceed 0, and
    // any nonzero flag is stored as 1.
    EXPECT_EQ(curve.point_low[0], -2080);
    EXPECT_EQ(curve.point_high[0], 0);
    EXPECT_EQ(curve.point_flags[0], 1);
    threshold_curve_commit(&curve, gain_report.data(), level_report.data());
    EXPECT_EQ(curve.active_low[0], -1.0f);
    EXPECT_FLOAT_EQ(curve.active_low[19], -100.0f / 2080.0f);
    // The line runs from the clamped 0 to -20. From the unclamped 50 it would give +15 at this
    // band.
    EXPECT_FLOAT_EQ(curve.active_high[8], -10.0f / 2080.0f);  // halfway: -10
    EXPECT_EQ(curve.active_flags[8], 1);                      // halfway: flagged
    EXPECT_EQ(curve.active_flags[9], 0);

    // Only the array that changed is interpolated again; the same values raise nothing.
    threshold_curve_set(&curve, frequencies, i32s{-3000, -100}, i32s{50, -20}, i32s{5, 0});
    // The stored -2080 and 0 differ from the -3000 and 50 passed in, so the comparison has to be
    // made with the clamped input. Otherwise an out-of-range setting would raise dirty on every
    // call.
    EXPECT_EQ(curve.dirty, 0);
    curve.band_low[3] = 7;  // a marker: the low thresholds are not interpolated again
    threshold_curve_set(&curve, frequencies, i32s{-3000, -100}, i32s{50, -20}, i32s{0, 1});
    EXPECT_EQ(curve.dirty, 1);
    EXPECT_EQ(curve.band_low[3], 7);
    EXPECT_EQ(curve.band_flags[0], 0);
    EXPECT_EQ(curve.band_flags[19], 1);
}

TEST(ChannelEq, SlotsAreInterpolatedOnlyWhenTheyChange) {
    // The record aligns itself inside the memory it is given, with the room its size reports.
    const std::size_t size = channel_eq_size();
    // Moving an arbitrary address up to a multiple of 8 costs at most 7 bytes, so the reported
    // size must include them.
    EXPECT_GE(size, sizeof(channel_eq) + 7);
    // The extra byte lets the record start at data() + 1 and still have the full reported size
    // behind it.
    std::vector<unsigned char> memory(size + 1, 0x5a);
    const auto centres = centres_of(48000);
    channel_eq* eq =
        channel_eq_init(centres.data(), static_cast<std::uint32_t>(centres.size()), memory.data() + 1);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(eq) % 8, 0u);
    ASSERT_LE(reinterpret_cast<unsigned char*>(eq + 1), memory.data() + memory.size());
    EXPECT_EQ(eq->dirty, 1);
    channel_eq_commit(eq);
    EXPECT_EQ(channel_eq_enabled(eq), 0);
    // Fetched once and read again after the second commit, so the row pointers must stay valid and
    // show the newly committed gains.
    const float* const* rows = channel_eq_rows(eq);
    for (std::uint32_t slot = 0; slot < channel_eq_slots; ++slot)
        for (std::uint32_t j = 0; j < 20; ++j) EXPECT_EQ(rows[slot][j], 0.0f);

    const u32s defaults(default_curve_frequencies.begin(), default_curve_frequencies.end());
    const i32s flat(10, 0);
    // The array holds pointers only, so the lists they point to must live through each set call.
    std::array<const std::int32_t*, channel_eq_slots> gains{};
    channel_eq_set_curves(eq, defaults, gains);  // null slots stand for flat ones
    EXPECT_EQ(eq->dirty, 0);
    gains[2] = flat.data();
    channel_eq_set_curves(eq, defaults, gains);
    EXPECT_EQ(eq->dirty, 0);

    const i32s loud(10, 900);  // clamped to 480 (+30 dB)
    gains[3] = loud.data();
    eq->pending_gains[5][0] = 0.25f;  // a marker: slot 5 did not change and is not interpolated
    channel_eq_set_curves(eq, defaults, gains);
    EXPECT_EQ(eq->dirty, 1);
    EXPECT_EQ(eq->pending_gains[5][0], 0.25f);
    // Cleared before the commit so that the marker does not become an active gain.
    eq->pending_gains[5][0] = 0.0f;
    eq->pending_enable = 1;
    channel_eq_commit(eq);
    EXPECT_EQ(channel_eq_enabled(eq), 1);
    for (std::uint32_t j = 0; j < 20; ++j) {
        // The single-precision weights may leave a flat segment one 1/16 dB step below its value.
        const float step = rows[3][j] * 2080.0f;
        EXPECT_TRUE(step == 480.0f || step == 479.0f) << j << ": " << step;
        EXPECT_EQ(rows[2][j], 0.0f);
    }
}

TEST(BandgainCurve, InitAndSet) {
    bandgain_curve curve;
    std::memset(&curve, 0x5a, sizeof curve);
    const auto centres = centres_of(48000);
    bandgain_curve_init(&curve, centres);
    EXPECT_EQ(curve.dirty, 1);
    EXPECT_EQ(curve.point_count, 10);
    for (auto v : curve.band_values) EXPECT_EQ(v, 0);
    // No commit clears the flag for this record, so the test resets it before each check that
    // depends on it.
    curve.dirty = 0;
    bandgain_curve_set(&curve, centres, u32s{1000, 3000}, i32s{0, -320});
    EXPECT_EQ(curve.dirty, 1);
    // The same -51 as in the first interpolation row, kept as an integer and readable without a
    // commit.
    EXPECT_EQ(curve.band_values[8], -51);
    curve.dirty = 0;
    bandgain_curve_set(&curve, centres, u32s{1000, 3000}, i32s{0, -320});
    EXPECT_EQ(curve.dirty, 0);
    bandgain_curve_set(&curve, centres, u32s{500}, i32s{600});  // +-30 dB
    // A single point holds for every band, so the clamped 30 x 16 = 480 already appears in the
    // lowest one.
    EXPECT_EQ(curve.band_values[0], 480);
}

}  // namespace
}  // namespace zet
