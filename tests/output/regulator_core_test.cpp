/*
 * Checks the band gain regulator's core, both as a whole and through its separate steps: the gain
 * law, the headroom and the neighbour pass. Most cases load band levels into small matrices, call
 * regulator_core_process for many blocks so that its followers settle, then read the gains, the
 * reports or the core's own fields. All of that state lives in one caller-supplied memory block
 * and carries over between calls, so the number and order of blocks matter. The last case runs the
 * vector paths beside the portable one and demands equal bits.
 */
#include "core/output/regulator_core.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zet {
namespace {

// Levels and gains are fractions of 130 dB, so -1.0 stands for -130 dB and -12 dB is about
// -0.0923.
constexpr float db = 1.0f / 130.0f;

// Band matrices with their own rows.
struct matrices {
    // The band matrices hold pointers into these arrays, so an object is used where it was built
    // and not copied.
    std::array<std::array<float, 20>, 8> level_rows{};
    std::array<std::array<float, 20>, 8> gain_rows{};
    band_matrix levels{};
    band_matrix gains{};

    matrices(std::uint32_t rows, std::uint32_t bands) {
        // All eight rows get a pointer whatever the row count, so the matrix is complete up to its
        // stated capacity.
        for (std::uint32_t r = 0; r < 8; ++r) {
            levels.row[r] = level_rows[r].data();
            gains.row[r] = gain_rows[r].data();
        }
        levels.rows = gains.rows = rows;
        levels.bands = gains.bands = bands;
        levels.row_capacity = gains.row_capacity = 8;
        levels.band_capacity = gains.band_capacity = 20;
    }
    // Every row gets the same levels; the gains start at 0.
    void load(const std::array<float, 20>& band_levels) {
        // Writes all 20 entries of each row in use, even when the matrix has 19 bands. A test that
        // plants a marker in entry 19 must do so after this call. Rows beyond the count keep their
        // zeros.
        for (std::uint32_t r = 0; r < levels.rows; ++r) {
            level_rows[r] = band_levels;
            gain_rows[r].fill(0.0f);
        }
    }
};

// A core in memory that starts out full of junk, so that nothing may depend on it.
struct core_fixture {
    // Must come before core, which is built inside it. The 3 byte shift makes init cope with an
    // unaligned start within regulator_core_size() bytes.
    std::vector<unsigned char> memory;
    regulator_core* core;
    explicit core_fixture(std::uint32_t module_rate, std::uint32_t option = 0)
        : memory(regulator_core_size() + 3, 0xA5) {
        core = regulator_core_init(&regulator_table_for_module_rate(module_rate), memory.data() + 3);
        regulator_core_set_mode(core, option);
    }
};

regulator_settings default_settings() {
    // amount 16/16, no post gain, no boost (reference 6 dB), level b 0, peak offset 18 dB, level a 6 dB.
    return {1.0f, 0.0f, 6.0f * db, 0.0f, 18.0f * db, 6.0f * db};
}

struct curve {
    std::array<float, 20> low{};
    std::array<float, 20> high{};
    std::array<std::int32_t, 20> flags{};
    curve() {
        // Each lower threshold lies 12 dB under its upper one, and no band is flagged.
        low.fill(-12.0f * db);
        high.fill(0.0f);
    }
};

TEST(RegulatorCore, SilenceSettlesAtTheHeadroomStartWithNoGain) {
    core_fixture f(48000);
    matrices m(2, 20);
    std::array<float, 20> silence{};
    // -1.0 is the floor of the level scale, -130 dB.
    silence.fill(-1.0f);
    curve c;
    std::array<std::int32_t, 20> gain_report{};
    std::array<std::int32_t, 20> level_report{};
    for (int block = 0; block < 2000; ++block) {
        m.load(silence);
        regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(), 0.0f,
                               &m.levels, &m.gains, level_report.data(), gain_report.data());
    }
    // 0.06922409 x 130 = 8.999 dB, a hair under +9 dB. With no limiter reduction passed in,
    // nothing pulls it away from there.
    EXPECT_NEAR(f.core->headroom.level, 0.06922409f, 1e-6f);
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(gain_report[j], 0) << j;
        EXPECT_EQ(m.gain_rows[1][j], 0.0f) << j;
        // The fast peak settles at the floor plus the 18 dB peak offset; the report adds the reference.
        EXPECT_NEAR(level_report[j], (-1.0f + 24.0f * db) * 2080.0f, 1.5f) << j;
    }
}

TEST(RegulatorCore, GainLawHasASoftKneeCentredOnTheUpperThreshold) {
    const float lower = -12.0f * db;
    const float upper = 0.0f;
    struct row {
        float level, expected;
    };
    // Between L = -12 dB and 2U - L = +12 dB the expected gain is -(level - L)^2 / (4 (U - L)).
    // Its slope runs from 0 at L to -1 at the far end, so it joins the flat part below and the
    // hard limit above without a kink.
    const row rows[] = {
        {-20.0f * db, 0.0f},
        {lower, 0.0f},
        {upper, -3.0f * db},                         // -(U - L) / 4
        {-6.0f * db, -0.75f * db},                   // (6 dB)^2 / 48 dB
        {2.0f * upper - lower, upper - 12.0f * db},  // the branches meet: -(24)^2/48 = -12 dB
        {20.0f * db, -20.0f * db},                   // held at the upper threshold
    };
    for (const auto& r : rows)
        EXPECT_NEAR(regulator_gain_law(r.level, lower, upper), r.expected, 2e-6f) << r.level * 130.0f;
}

TEST(RegulatorCore, LimiterReductionPullsTheHeadroomDown) {
    struct row {
        std::uint32_t rate;
        float pull;
    };
    // The pull grows as the rate falls, since a block of equal length then lasts longer. The
    // values fit one time constant: 1 - 0.137458 = 0.862542 is kept per block at 48 kHz, and at 32
    // kHz, where a block lasts 1.5 times as long, 0.862542^1.5 = 0.80107, so the pull is 0.19893.
    const row rows[] = {{48000, 0.137457967f}, {44100, 0.148664057f}, {32000, 0.198930129f}};
    for (const auto& r : rows) {
        // A new core for each rate, so that the headroom starts from 0.06922409 every time.
        core_fixture f(r.rate);
        regulator_thresholds_pair t{};
        regulator_band_array weights{};
        regulator_headroom(&f.core->headroom, -4.0f * db, default_settings(), 0, weights, nullptr, nullptr,
                           &t);
        // Only the part of the reduction beyond 1 dB counts: 4 - 1 = 3 dB. At 48 kHz that lowers
        // the headroom by 3 x 0.1375 = 0.41 dB, from 9.00 to about 8.59 dB.
        EXPECT_NEAR(f.core->headroom.level, 0.06922409f - 3.0f * db * r.pull, 1e-7f) << r.rate;
        EXPECT_NEAR(t.upper[0], f.core->headroom.level, 1e-7f);
        EXPECT_NEAR(t.lower[0], f.core->headroom.level - 12.0f * db, 1e-7f);
        // A reduction of 1 dB or less is let pass: the headroom recovers toward +9 dB.
        const float before = f.core->headroom.level;
        regulator_headroom(&f.core->headroom, -0.9f * db, default_settings(), 0, weights, nullptr, nullptr,
                           &t);
        EXPECT_GT(f.core->headroom.level, before);
    }
}

// A pink-ish programme with one band well above the others; returns the final gains after settling.
std::array<float, 20> settle(std::uint32_t module_rate, std::uint32_t option,
                             const std::array<float, 20>& levels, const regulator_settings& s, const curve& c,
                             int blocks = 3000) {
    core_fixture f(module_rate, option);
    // The 32 kHz table has 19 bands, the others 20.
    matrices m(2, module_rate == 32000 ? 19 : 20);
    for (int b = 0; b < blocks; ++b) {
        // Loaded anew for each block, so that every block starts from the same levels and from
        // gains of 0.
        m.load(levels);
        regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), s, 0.0f, &m.levels,
                               &m.gains, nullptr, nullptr);
    }
    // Returned by value, so the gains outlive the fixture and its memory.
    return f.core->band_gains;
}

// Bands falling 1 dB per band from -35 dB, with one band raised to loud_db.
std::array<float, 20> programme(int loud_band, float loud_db) {
    std::array<float, 20> levels{};
    for (int j = 0; j < 20; ++j) levels[j] = (-35.0f - 1.0f * j) * db;
    // For example, programme(3, -16) puts band 3 at -16 dB between neighbours at -37 and -39 dB.
    levels[loud_band] = loud_db * db;
    return levels;
}

TEST(RegulatorCore, PerBandModeHoldsALoudBandDownAndLeavesADistantQuietOneAlone) {
    for (std::uint32_t rate : {48000u, 44100u, 32000u}) {
        const std::uint32_t bands = rate == 32000 ? 19 : 20;
        // Full amount and none: the second switches the broadband share off, which leaves the
        // per-band part to be seen alone.
        for (float amount : {1.0f, 0.0f}) {
            regulator_settings s = default_settings();
            s.amount = amount;
            const auto gains = settle(rate, 1, programme(3, -16.0f), s, curve());
            EXPECT_LT(gains[3] * 130.0f, -3.5f) << rate << " " << amount;
            // Band 10 is seven bands away from the loud one, well out of reach of a pass that
            // mixes direct neighbours.
            for (std::uint32_t j = 10; j < bands; ++j) {
                // The broadband share of the amount moves every band a little; without it the far
                // bands keep exactly 0.
                if (amount == 0.0f)
                    EXPECT_EQ(gains[j], 0.0f) << rate << " " << j;
                else
                    EXPECT_GT(gains[j] * 130.0f, -1.0f) << rate << " " << j;
            }
        }
    }
}

TEST(RegulatorCore, FlaggedBandsKeepTheirThresholdsAndDoNotSpread) {
    curve c;
    c.flags.fill(1);
    core_fixture f(48000, 1);
    matrices m(2, 20);
    const auto levels = programme(3, -4.0f);
    for (int b = 0; b < 50; ++b) {
        m.load(levels);
        regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(), 0.0f,
                               &m.levels, &m.gains, nullptr, nullptr);
        // Checked after every block and not just at the end, so that a passing offset would show
        // as well.
        EXPECT_EQ(f.core->gains.offset, 0.0f);
        // The neighbour pass leaves every smoothed gain as it is.
        for (int j = 0; j < 20; ++j) EXPECT_EQ(f.core->band_gains[j], f.core->smoothing.smoothed[j]);
    }
    // Some gain must differ from 0, or the equalities above would hold with nothing to spread.
    // Band 2 sits next to the loud band, where a spread would show first.
    EXPECT_LT(f.core->band_gains[3], 0.0f);
    EXPECT_EQ(f.core->band_gains[2], f.core->smoothing.smoothed[2]);
}

TEST(RegulatorCore, NeighbourPassNeverReducesABandLessThanTheMeanOfItsUnflaggedNeighbours) {
    regulator_band_array g{};
    g[5] = -9.0f * db;
    regulator_flag_array flags{};
    regulator_band_array out{};
    // Each band takes the lower of its own gain and the mean 0.333 left + 0.334 own + 0.333 right.
    // Bands 4 and 6 have gain 0 and get 0.333 x -9 = -3.0 dB. For band 5 the mean is 0.334 x -9 =
    // -3.0 dB, higher than its own -9, so it stays.
    regulator_neighbour_pass(g, flags, 20, &out);
    EXPECT_NEAR(out[4], 0.333f * -9.0f * db, 1e-7f);
    EXPECT_NEAR(out[6], 0.333f * -9.0f * db, 1e-7f);
    EXPECT_EQ(out[5], g[5]);
    // The ends count a flagged neighbour of gain 0: band 0 takes nothing from outside.
    g.fill(-3.0f * db);
    regulator_neighbour_pass(g, flags, 20, &out);
    // With equal gains all round, the weights add up to 1 and each band stays at -3 dB: 0.667 +
    // 0.333 at the ends, 0.333 + 0.334 + 0.333 in the middle.
    EXPECT_NEAR(out[0], (0.667f * -3.0f + 0.333f * -3.0f) * db, 1e-7f);
    EXPECT_NEAR(out[19], (0.333f * -3.0f + 0.667f * -3.0f) * db, 1e-7f);
    EXPECT_NEAR(out[10], (0.333f + 0.334f + 0.333f) * -3.0f * db, 1e-7f);
}

TEST(RegulatorCore, ThirtyTwoKilohertzLeavesTheTwentiethEntryUntouched) {
    core_fixture f(32000);
    matrices m(2, 19);
    curve c;
    std::array<std::int32_t, 20> gain_report{};
    std::array<std::int32_t, 20> level_report{};
    // Arbitrary markers in the entry past the 19 bands. Any loop that runs to 20 at this rate
    // would overwrite them.
    gain_report[19] = 1234;
    level_report[19] = 4321;
    const auto levels = programme(2, 0.0f);
    m.load(levels);
    // Set after load, which would have cleared them, and the loop below does not load again.
    m.level_rows[0][19] = 0.5f;
    m.gain_rows[0][19] = 0.25f;
    for (int b = 0; b < 20; ++b) {
        regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(), 0.0f,
                               &m.levels, &m.gains, level_report.data(), gain_report.data());
    }
    EXPECT_EQ(gain_report[19], 1234);
    EXPECT_EQ(level_report[19], 4321);
    EXPECT_EQ(m.level_rows[0][19], 0.5f);
    EXPECT_EQ(m.gain_rows[0][19], 0.25f);
    // The core's memory started as junk, so a 0 here means that the restart clears this entry
    // although no band uses it.
    EXPECT_EQ(f.core->band_gains[19], 0.0f);
    // Band 2 is the loud one. Its reduction proves that the blocks were really processed while
    // entry 19 stayed untouched.
    EXPECT_LT(gain_report[2], 0);
}

TEST(RegulatorCore, RowCountChangeAndResetRestartEverything) {
    core_fixture f(48000);
    curve c;
    matrices two(2, 20);
    const auto levels = programme(3, 0.0f);
    for (int b = 0; b < 100; ++b) {
        two.load(levels);
        // The 6 dB of limiter reduction passed in drags the headroom down, so there is a state
        // that the restart has to undo.
        regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(),
                               -6.0f * db, &two.levels, &two.gains, nullptr, nullptr);
    }
    // 0.01 level units are 1.3 dB, a clear distance from the starting value.
    ASSERT_LT(f.core->headroom.level, 9.0f * db - 0.01f);

    // A fresh core and one that changed from 2 to 6 rows give the same block.
    core_fixture fresh(48000);
    matrices a(6, 20);
    matrices b(6, 20);
    a.load(levels);
    b.load(levels);
    // This call brings six rows where the core has been seeing two, and that alone must trigger
    // the restart.
    regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(), 0.0f,
                           &a.levels, &a.gains, nullptr, nullptr);
    regulator_core_process(fresh.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(), 0.0f,
                           &b.levels, &b.gains, nullptr, nullptr);
    // Compares the bits of all eight rows. The two rows not in use are zero in both matrices, so
    // they add no difference.
    EXPECT_EQ(std::memcmp(&a.gain_rows, &b.gain_rows, sizeof a.gain_rows), 0);
    EXPECT_EQ(f.core->channels, 6u);

    // A reset keeps the option and the row count and restarts the rest.
    regulator_core_set_mode(f.core, 1);
    // The mode is set before the reset, so the checks below can tell a kept option from one that
    // fell back to 0.
    regulator_core_reset(f.core);
    EXPECT_EQ(f.core->option, 1u);
    EXPECT_EQ(f.core->channels, 6u);
    EXPECT_EQ(f.core->headroom.level, 0.06922409f);
    // The fast peaks restart at the floor, -130 dB.
    EXPECT_EQ(f.core->peaks.fast[0], -1.0f);
    // 0.0076923077 is 1 / 130, so the smoothed gains restart at +1 dB and not at 0.
    EXPECT_EQ(f.core->smoothing.smoothed[0], 1.0f * 0.0076923077f);
}

TEST(RegulatorCore, ModeChangeRestartsOnlyTheBroadbandOffset) {
    core_fixture f(48000);
    curve c;
    matrices m(2, 20);
    const auto levels = programme(3, 0.0f);
    for (int b = 0; b < 200; ++b) {
        m.load(levels);
        regulator_core_process(f.core, c.low.data(), c.high.data(), c.flags.data(), default_settings(), 0.0f,
                               &m.levels, &m.gains, nullptr, nullptr);
    }
    // The offset has to be away from 0 first, or its restart could not be seen.
    ASSERT_LT(f.core->gains.offset, 0.0f);
    const float fast = f.core->peaks.fast[3];
    regulator_core_set_mode(f.core, 0);  // unchanged: nothing restarts
    EXPECT_LT(f.core->gains.offset, 0.0f);
    regulator_core_set_mode(f.core, 1);
    EXPECT_EQ(f.core->gains.offset, 0.0f);
    // The followers must carry on through a mode change: equality with the value saved before it
    // shows that no full reset took place.
    EXPECT_EQ(f.core->peaks.fast[3], fast);
}

// The same bits, or NaN on both sides (which NaN an operation on two keeps is the compiler's choice).
bool same_value(float a, float b) {
    // Comparing bits also tells -0 from +0, which the == operator treats as equal.
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Both option modes at every module rate, every vector path this processor runs against the portable
// one, block by block: levels on a coarse grid (so that followers and peaks often tie and every branch
// is taken), row counts that change, then specials (NaN, infinities, signed zeros, huge values) with
// the reports left out. Every output, report and follower must keep the portable bits.
TEST(RegulatorCore, EveryVectorPathGivesThePortableBits) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              0.0f,
                              3.0e38f,
                              -3.0e38f};
    for (const simd_path path : {simd_path::sse2, simd_path::avx2}) {
        if (!simd_path_runs(path)) continue;
        for (const std::uint32_t rate : {48000u, 44100u, 32000u}) {
            for (const std::uint32_t option : {0u, 1u}) {
                SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << ", rate " << rate
                                                  << ", option " << option);
                // Both cores get the same table, option and junk, so the path is the only
                // difference between them.
                core_fixture wide(rate, option), portable(rate, option);
                regulator_core_use_path(wide.core, path);
                regulator_core_use_path(portable.core, simd_path::portable);
                std::mt19937 random(rate + option);
                std::uniform_int_distribution<int> grid(-80, 20);
                curve c;
                std::uint32_t rows = 2;
                for (int block = 0; block < 600; ++block) {
                    const bool hostile = block >= 500;
                    // Block 0 draws a count at once, so the initial 2 is never used. A new count
                    // from 1 to 8 follows every 37 blocks and makes both cores restart mid-run.
                    if (block % 37 == 0) rows = 1 + random() % 8;
                    matrices a(rows, 20), b(rows, 20);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        for (std::uint32_t j = 0; j < 20; ++j) {
                            // Steps of 1/64, about 2 dB, from -1.25 to 0.3125. So few distinct
                            // values make equal levels common.
                            float level = static_cast<float>(grid(random)) / 64.0f;
                            // From block 500 on, one level in eight is a special. They come last
                            // because a NaN or infinity may stay in the followers for the rest of
                            // the run.
                            if (hostile && random() % 8 == 0) level = specials[random() % 7];
                            // One draw is stored in both matrices, so the two cores see identical
                            // input.
                            a.level_rows[r][j] = b.level_rows[r][j] = level;
                            a.gain_rows[r][j] = b.gain_rows[r][j] = static_cast<float>(grid(random)) / 256.0f;
                        }
                    }
                    for (std::uint32_t j = 0; j < 20; ++j) {
                        c.high[j] = static_cast<float>(grid(random)) / 256.0f;
                        // The lower threshold lies 0 to 15/64 under the upper one, so a knee of
                        // zero width occurs too.
                        c.low[j] = c.high[j] - static_cast<float>(random() % 16) / 64.0f;
                        c.flags[j] = random() % 5 == 0 ? 1 : 0;
                    }
                    regulator_settings s = default_settings();
                    s.amount = static_cast<float>(random() % 17) / 16.0f;
                    // The cast to int comes before the subtraction; in unsigned arithmetic a draw
                    // below 4 would wrap round to a huge number. The range is -4 to +4 dB.
                    s.post_gain = static_cast<float>(static_cast<int>(random() % 9) - 4) / 130.0f;
                    s.level_b = static_cast<float>(random() % 13) / 130.0f;
                    const float limiter = -static_cast<float>(random() % 6) / 130.0f;
                    std::array<std::int32_t, 20> level_a{}, gain_a{}, level_b{}, gain_b{};
                    regulator_core_process(wide.core, c.low.data(), c.high.data(), c.flags.data(), s, limiter,
                                           &a.levels, &a.gains, hostile ? nullptr : level_a.data(),
                                           hostile ? nullptr : gain_a.data());
                    regulator_core_process(portable.core, c.low.data(), c.high.data(), c.flags.data(), s,
                                           limiter, &b.levels, &b.gains, hostile ? nullptr : level_b.data(),
                                           hostile ? nullptr : gain_b.data());
                    // In the blocks with specials the report pointers are null and both arrays
                    // keep their zeros, so these two checks bear on the first 500 blocks.
                    ASSERT_EQ(level_a, level_b) << "block " << block;
                    ASSERT_EQ(gain_a, gain_b) << "block " << block;
                    const regulator_core& x = *wide.core;
                    const regulator_core& y = *portable.core;
                    // The inner state is compared as well as the output, so a deviation shows in
                    // the block where it begins and not only once it reaches a gain.
                    ASSERT_EQ(x.peaks.rising, y.peaks.rising) << "block " << block;
                    ASSERT_EQ(x.levels.rising, y.levels.rising) << "block " << block;
                    for (std::uint32_t j = 0; j < 20; ++j) {
                        for (std::uint32_t r = 0; r < rows; ++r) {
                            ASSERT_TRUE(same_value(a.level_rows[r][j], b.level_rows[r][j]))
                                << block << " " << j;
                            ASSERT_TRUE(same_value(a.gain_rows[r][j], b.gain_rows[r][j]))
                                << block << " " << j;
                        }
                        const float pairs[][2] = {{x.peaks.fast[j], y.peaks.fast[j]},
                                                  {x.peaks.slow[j], y.peaks.slow[j]},
                                                  {x.levels.follower[j], y.levels.follower[j]},
                                                  {x.levels.weight[j], y.levels.weight[j]},
                                                  {x.smoothing.smoothed[j], y.smoothing.smoothed[j]},
                                                  {x.band_gains[j], y.band_gains[j]}};
                        for (const auto& p : pairs) ASSERT_TRUE(same_value(p[0], p[1])) << block << " " << j;
                    }
                    ASSERT_TRUE(same_value(x.levels.total_follower, y.levels.total_follower));
                    ASSERT_TRUE(same_value(x.levels.masking_value, y.levels.masking_value));
                    ASSERT_TRUE(same_value(x.gains.offset, y.gains.offset));
                    ASSERT_TRUE(same_value(x.headroom.level, y.headroom.level));
                }
            }
        }
    }
}

}  // namespace
}  // namespace zet
