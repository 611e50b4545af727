// The band level tracker and its group balance against their worked figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/bandtrack/bandtrack.h"
#include "analysis/bandtrack/bandtrack_state.h"
#include "analysis/bandtrack/boost_tables.h"
#include "bandgain_fixture.h"

namespace zet {
namespace {

using test::band_block;

// Levels, gains and floors are held in units of 130 dB, so multiplying by this converts from dB: a
// level of -0.5 is -65 dB, and a gain of 20 dB is 0.1538.
constexpr float db = 1.0f / 130.0f;

// Owns the memory and the state placed in it. `memory` must stay declared before `state`, because
// the constructor's initialiser uses it. A copied tracker's `state` would still point into the
// source's memory.
struct tracker {
    // One byte more than the state asks for, since init is given the address one past the start.
    // That address is odd, so these tests also cover a block without alignment.
    std::vector<unsigned char> memory = std::vector<unsigned char>(bandtrack_state_size() + 1);
    bandtrack_state* state;
    explicit tracker(std::int32_t rate) : state(bandtrack_init(rate, memory.data() + 1)) {}
    // Levels, gains and report are passed by address and updated in the block itself, so a test
    // that needs the input levels afterwards must copy them first. A null steer means the block is
    // not steered.
    void run(band_block& b, float amount, int mode, const float* steer = nullptr, float offset = 0.0f) {
        bandtrack_process(state, amount, mode, offset, steer, &b.levels, &b.gains, &b.report);
    }
};

TEST(BandtrackSmoother, LargeStepsAreFollowedQuickly) {
    struct row {
        float step_db, coeff;
    };
    // The share of a step that is followed within one block. Rises are followed faster than falls,
    // and larger steps faster than small ones: after 6 dB up the smoothed level has moved 0.5475 *
    // 6 = 3.3 dB, after 6 dB down only 0.75 dB.
    const row rows[] = {{6.0f, 0.5475f}, {-6.0f, 0.125f}, {1.0f, 0.4f}, {-1.0f, 0.05f}, {20.0f, 0.99f}};
    for (const auto& r : rows) {
        tracker t(48000);
        band_block b(1, 20);
        // Starts the smoother at a known level, so the step is exactly the distance from -0.5 to
        // the new input.
        for (auto& row : t.state->smoothed) row.fill(-0.5f);
        b.set(-0.5f + r.step_db * db);
        bandtrack_smooth_input(t.state, 0.0f, &b.levels, 1);
        // Dividing by the signed step gives a positive share for falls as well as rises.
        EXPECT_NEAR((t.state->smoothed[0][3] + 0.5f) / (r.step_db * db), r.coeff, 2e-4f) << r.step_db;
    }
}

TEST(BandtrackTables, AnchorRowsAndBounds) {
    // 48000 Hz keeps the stated rows of modes 0 and 16.
    EXPECT_EQ(bandtrack_slopes[2][0][6], -0.04639f);
    EXPECT_EQ(bandtrack_slopes[2][16][5], -0.07837f);
    EXPECT_EQ(bandtrack_slopes[2][16][19], -0.6667f);
    EXPECT_EQ(bandtrack_references[2][0][16], -0.1788f);
    EXPECT_EQ(bandtrack_references[2][16][19], -0.06374f);
    for (std::size_t rate = 0; rate < 3; ++rate) {
        // Rate index 0 has one band fewer, so its band 19 must hold a zero slope.
        const std::size_t bands = rate == 0 ? 19 : 20;
        for (std::size_t mode = 0; mode < 17; ++mode) {
            for (std::size_t j = 0; j < 20; ++j) {
                const float slope = bandtrack_slopes[rate][mode][j];
                const float reference = bandtrack_references[rate][mode][j];
                EXPECT_LE(slope, 0.0f);
                // Both lower bounds are reached: -0.6667 is the mode 16 slope of band 19 checked
                // above, and -0.1788 the mode 0 reference of band 16.
                EXPECT_GE(slope, -0.6667f);
                EXPECT_LE(reference, 0.0f);
                EXPECT_GE(reference, -0.1788f);
                if (j < 5 || j >= bands) {
                    EXPECT_EQ(slope, 0.0f) << rate << " " << mode << " " << j;
                }
                // Mode 0 has no mode before it to compare with, and mode - 1 would wrap around.
                if (mode > 0) {
                    EXPECT_LE(slope, bandtrack_slopes[rate][mode - 1][j]);  // deepens with mode
                }
            }
        }
    }
}

// Quiet speech-like bursts: a few hundred milliseconds of signal in the middle and upper bands over a
// low noise floor, then a pause.
void bursts(band_block& b, int block, std::mt19937& random, float signal_db, float noise_db,
            std::uint32_t rows = 1, float noise_tilt_db = 0.0f) {
    std::normal_distribution<float> wobble(0.0f, 1.5f);
    // Thirty blocks on, thirty off: blocks 0 to 29 carry signal, 30 to 59 only noise.
    const bool on = (block / 30) % 2 == 0;
    // Every row is filled, whatever `rows` says: the signal goes into all of them, and `rows` only
    // limits which ones get the noise floor.
    for (std::uint32_t r = 0; r < max_band_rows; ++r) {
        for (std::uint32_t k = 0; k < 20; ++k) {
            // The peak is at band 9 and falls 0.6 dB per band to either side, so band 4 is 3 dB
            // lower and band 17 4.8 dB lower. The -200 dB stands for nothing while keeping the
            // power above zero for the logarithm.
            const float speech = on && k >= 4 && k <= 17 ? signal_db - 0.6f * std::fabs(k - 9.0f) : -200.0f;
            // The tilt acts above band 9 only: with -75 dB and 3 dB per band, band 19 lies at -45
            // dB.
            const float noise = r < rows ? noise_db + noise_tilt_db * std::max(0.0f, k - 9.0f) : -200.0f;
            const float power =
                std::pow(10.0f, speech / 10.0f) + std::pow(10.0f, (noise + wobble(random)) / 10.0f);
            b.level_rows[r][k] = 10.0f * std::log10(power) * db;
        }
        // Gains and report are cleared with each new block, so a nonzero value read after a run
        // comes from that run.
        b.gain_rows[r].fill(0.0f);
    }
    b.report.fill(0);
}

// Every vector path tracks as the portable one: the same levels, gains, report, floor and change trackers,
// bit for bit, block by block, for one to three rows, band counts that are and are not a multiple of
// four, and a steer that comes and goes.
TEST(BandtrackPaths, EveryPathGivesThePortableBits) {
    for (simd_path path : simd_all_paths) {
        if (!simd_path_runs(path) || path == simd_path::portable) continue;
        for (const std::int32_t rate : {48000, 44100, 32000})
            for (const std::uint32_t rows : {1u, 2u, 3u})
                for (const std::uint32_t bands : {20u, 19u, 17u}) {
                    tracker wide(rate), portable(rate);
                    // The path is overridden after init, so the two trackers differ in nothing
                    // else.
                    wide.state->path = path;
                    portable.state->path = simd_path::portable;
                    band_block a(rows, bands), b(rows, bands);
                    std::mt19937 random(static_cast<unsigned>(rate) + rows * 31 + bands);
                    for (int block = 0; block < 400; ++block) {
                        // Only `a` is generated and `b` is copied from it. A second call would
                        // draw other random numbers and give the two trackers different input.
                        bursts(a, block, random, -50.0f + static_cast<float>(block % 7), -92.0f, rows, 0.5f);
                        b.level_rows = a.level_rows;
                        b.gain_rows = a.gain_rows;
                        b.report = a.report;
                        const float steer = 0.25f + 0.001f * static_cast<float>(block % 300);
                        // Steered in blocks 120 to 199 and 320 to 399, so the steer both starts
                        // and stops within a run.
                        const float* steering = block % 200 < 120 ? nullptr : &steer;
                        // The mode moves up every 40 blocks, from 1 to 10 over the 400 blocks,
                        // which covers mode changes in mid-stream.
                        wide.run(a, 1.0f / 16.0f, 1 + block / 40 % 16, steering, -0.01f);
                        portable.run(b, 1.0f / 16.0f, 1 + block / 40 % 16, steering, -0.01f);
                        // A byte comparison also tells 0.0 from -0.0, which == would not.
                        ASSERT_EQ(std::memcmp(a.level_rows.data(), b.level_rows.data(), sizeof(a.level_rows)),
                                  0)
                            << static_cast<int>(path) << " " << rate << " Hz, " << rows << " rows, " << bands
                            << " bands, block " << block;
                        ASSERT_EQ(std::memcmp(a.gain_rows.data(), b.gain_rows.data(), sizeof(a.gain_rows)),
                                  0);
                        ASSERT_EQ(a.report, b.report);
                        // The state is compared too, so a difference is caught in the block where
                        // it arises, even if it has not yet reached the output.
                        ASSERT_EQ(std::memcmp(&wide.state->floor, &portable.state->floor,
                                              sizeof(wide.state->floor)),
                                  0);
                        ASSERT_EQ(std::memcmp(&wide.state->change, &portable.state->change,
                                              sizeof(wide.state->change)),
                                  0);
                    }
                }
    }
}

TEST(BandtrackBoost, Mode16RaisesQuietBurstsByAtMost20dB) {
    for (const std::int32_t rate : {48000, 44100, 32000}) {
        tracker t(rate);
        band_block b(1, rate == 32000 ? 19 : 20);
        std::mt19937 random(7);
        float upper_max = 0.0f;
        float overall_max = 0.0f;
        for (int block = 0; block < 3000; ++block) {
            bursts(b, block, random, -55.0f, -95.0f);
            t.run(b, 0.0f, 16);
            for (std::uint32_t k = 0; k < 20; ++k) {
                overall_max = std::max(overall_max, b.gain_rows[0][k]);
                if (k >= 12) upper_max = std::max(upper_max, b.gain_rows[0][k]);
                // The report holds the gain in sixteenths of a dB, as 2080 = 130 * 16: a gain of
                // 20 dB reads 320.
                EXPECT_EQ(b.report[k], static_cast<int>(std::lround(b.gain_rows[0][k] * 2080.0f)));
            }
            if (rate == 32000) {
                EXPECT_EQ(b.gain_rows[0][19], 0.0f);
            }
        }
        EXPECT_GT(upper_max, 3.0f * db) << rate;
        // 0.15384616 is 20 / 130, the 20 dB limit; the small addition allows for rounding.
        EXPECT_LE(overall_max, 0.15384616f + 1e-6f) << rate;
        RecordProperty("upper_boost_db_" + std::to_string(rate), std::to_string(upper_max * 130.0f));
    }
}

TEST(BandtrackBoost, Mode0WithoutAmountAppliesNothingButTracks) {
    tracker t(48000);
    band_block b(2, 20);
    std::mt19937 random(1);
    for (int block = 0; block < 300; ++block) {
        bursts(b, block, random, -55.0f, -95.0f, 2);
        const auto before = b.level_rows;
        t.run(b, 0.0f, 0);
        EXPECT_EQ(before[0], b.level_rows[0]);
        for (std::uint32_t k = 0; k < 20; ++k) EXPECT_EQ(b.report[k], 0);
    }
    EXPECT_NE(t.state->floor.floors[0][8], 0.0f);
    EXPECT_NE(t.state->change[0].activity, 0.0f);
    bursts(b, 0, random, -55.0f, -95.0f, 2);
    const auto before = b.level_rows;
    t.run(b, 1.0f / 16.0f, 0);  // an amount applies the mode-0 boost
    bool changed = false;
    for (std::uint32_t k = 0; k < 20; ++k) changed |= before[0][k] != b.level_rows[0][k];
    EXPECT_TRUE(changed);
}

TEST(BandtrackBoost, BoostCeilingFollowsTheHighBandGate) {
    // A high noise floor that rises over the upper bands opens the gate fully: at most 10 dB.
    tracker t(48000);
    band_block b(1, 20);
    std::mt19937 random(2);
    float largest = 0.0f;
    for (int block = 0; block < 3000; ++block) {
        bursts(b, block, random, -40.0f, -75.0f, 1, 3.0f);
        t.run(b, 0.0f, 16);
        // The thresholds are 2.5 dB of tilt and an upper floor of -70 dB. Blocks before the gate
        // opens are left out, as the lower ceiling does not apply to them.
        const bool gate_open = t.state->tilt > 0.01923077f && t.state->upper_floor > -0.5383846f;
        if (gate_open)
            for (std::uint32_t k = 0; k < 20; ++k) largest = std::max(largest, b.gain_rows[0][k]);
    }
    // Also shows that the gate opened at least once; otherwise the ceiling check below would pass
    // without testing anything.
    EXPECT_GT(largest, 0.0f);
    EXPECT_GT(t.state->upper_floor, -0.5383846f);
    EXPECT_GT(t.state->tilt, 0.01923077f);
    // 20 dB less about 10 dB taken off by the open gate.
    EXPECT_LE(largest, 0.15384616f - 0.076934814f + 1e-6f);
}

TEST(BandtrackFloors, SteerSetsTheActivityAndFreezesRisingFloors) {
    tracker t(48000);
    band_block b(1, 20);
    b.set(-0.4f);
    const float half = 0.5f;
    t.run(b, 0.0f, 0, &half);
    // Steered, a level below the floor pulls it a tenth of the way down.
    EXPECT_FLOAT_EQ(t.state->floor.floors[0][3], 0.1f * t.state->smoothed[0][3]);
    const float one = 1.0f;
    for (int block = 0; block < 50; ++block) t.run(b, 0.0f, 0, &one);
    const float frozen = t.state->floor.floors[0][3];
    b.set(-0.1f);
    for (int block = 0; block < 50; ++block) t.run(b, 0.0f, 0, &one);
    EXPECT_LE(t.state->floor.floors[0][3], frozen + 1e-4f);  // keep 1.000007: it does not rise
}

TEST(BandtrackFloors, AfterAResetTheFloorsDropToTheFirstLevels) {
    tracker t(44100);
    band_block b(2, 20);
    std::mt19937 random(4);
    for (int block = 0; block < 200; ++block) {
        bursts(b, block, random, -50.0f, -80.0f, 2);
        t.run(b, 0.5f, 8);
    }
    bandtrack_reset(t.state);
    // Has to be read before the next run, which passes mode 0.
    EXPECT_EQ(t.state->boost.mode, 8);  // the mode stays
    EXPECT_EQ(t.state->change[0].activity, 0.0f);
    b.set(-0.5f);
    t.run(b, 0.0f, 0);
    // The first smoothed level is a step from 0: the floor follows it down at once.
    EXPECT_EQ(t.state->floor.floors[0][5], t.state->smoothed[0][5]);
}

TEST(BandtrackBalance, OneRowRunsNoBalance) {
    tracker t(48000);
    band_block b(1, 20);
    std::mt19937 random(5);
    const bandtrack_balance before = t.state->balance;
    for (int block = 0; block < 100; ++block) {
        bursts(b, block, random, -50.0f, -80.0f);
        t.run(b, 1.0f, 16);
    }
    EXPECT_EQ(std::memcmp(&before.reference, &t.state->balance.reference, sizeof before.reference), 0);
    EXPECT_EQ(t.state->balance.crossfade, 0.0f);
    EXPECT_EQ(b.gain_rows[1][5], 0.0f);
}

// Group 0 carries bursts; the other groups carry a steady background at `background_db`.
void competing(band_block& b, int block, std::mt19937& random, float background_db) {
    // Must come first: it writes all rows and clears the gains and report, and the loop below then
    // replaces rows 1 and 2.
    bursts(b, block, random, -35.0f, -90.0f, 1);
    std::normal_distribution<float> wobble(0.0f, 1.0f);
    for (std::uint32_t r = 1; r < 3; ++r)
        for (std::uint32_t k = 0; k < 20; ++k) b.level_rows[r][k] = (background_db + wobble(random)) * db;
}

TEST(BandtrackBalance, AnAmountLowersACompetingBackgroundOneStepPerBlock) {
    for (const std::int32_t rate : {48000, 32000}) {
        tracker t(rate);
        const std::uint32_t bands = rate == 32000 ? 19 : 20;
        band_block b(3, bands);
        std::mt19937 random(6);
        // One slew step, real scale at the full amount. Between two steps of its staircase the output may
        // sit on the attenuation state itself, so it moves by less than two steps per block.
        const float step = 4.0f * t.state->rate->slew_base / 8192.0f;
        float largest_move = 0.0f;
        // Carried from block to block and starting at zero, so the first block's move is measured
        // from no attenuation.
        std::array<float, 20> previous{};
        float deepest = 0.0f;
        for (int block = 0; block < 4000; ++block) {
            competing(b, block, random, -45.0f);
            t.run(b, 1.0f, 0);
            for (std::uint32_t k = 0; k < bands; ++k) {
                const float cut = b.gain_rows[2][k];
                EXPECT_LE(cut, 0.0f);
                largest_move = std::max(largest_move, std::fabs(cut - previous[k]));
                previous[k] = cut;
                deepest = std::min(deepest, cut);
            }
        }
        EXPECT_LT(deepest, -1.0f * db) << rate;
        EXPECT_LT(largest_move, 2.0f * step) << rate;
        RecordProperty("largest_move_in_steps_" + std::to_string(rate), std::to_string(largest_move / step));
        RecordProperty("background_cut_db_" + std::to_string(rate), std::to_string(deepest * 130.0f));

        // Without an amount the other groups get nothing of the attenuation.
        tracker quiet(rate);
        // A fresh tracker, so no attenuation built up above carries over.
        for (int block = 0; block < 2000; ++block) {
            competing(b, block, random, -45.0f);
            quiet.run(b, 0.0f, 16);
            for (std::uint32_t k = 0; k < bands; ++k) ASSERT_EQ(b.gain_rows[2][k], 0.0f);
        }
    }
    EXPECT_NEAR(4.0f * 0.787692308f / 8192.0f * 130.0f, 0.05f, 1e-6f);  // 0.05 dB per block at 48000 Hz
}

TEST(BandtrackBalance, GroupOneKeepsItsOwnBoostWhileGroupZeroIsSilent) {
    tracker t(48000);
    band_block b(2, 20);
    std::mt19937 random(8);
    for (int block = 0; block < 300; ++block) {
        bursts(b, block, random, -50.0f, -85.0f, 2);
        // Replaces everything the bursts wrote to both rows, leaving only their clearing of gains
        // and report in effect.
        for (std::uint32_t k = 0; k < 20; ++k) {
            b.level_rows[1][k] = -30.0f * db;
            // -1.0 is -130 dB.
            b.level_rows[0][k] = -1.0f;  // group 0 silent
        }
        t.run(b, 1.0f, 16);
    }
    EXPECT_EQ(t.state->balance.crossfade, 1.0f);
    // Group 1's gain is exactly its own boost.
    EXPECT_EQ(b.gain_rows[1][10], b.level_rows[1][10] - (-30.0f * db));
}

TEST(BandtrackBalance, ABackgroundBelow90dBIsNeverAttenuated) {
    tracker t(48000);
    band_block b(3, 20);
    std::mt19937 random(10);
    // The background estimate starts at -60 dB real and settles on the floor of -100 dB real.
    for (int block = 0; block < 6000; ++block) {
        competing(b, block, random, -100.0f);
        t.run(b, 1.0f, 16);
    }
    for (std::uint32_t k = 0; k < 20; ++k) {
        // The background is kept at a quarter of the real scale: 0.17307693 * 130 = 22.5 dB, times
        // 4 is 90 dB.
        EXPECT_LT(t.state->balance.background[1][k], -0.17307693f);  // below -90 dB real: no weight
        EXPECT_GT(b.gain_rows[2][k], -0.001f * db);
    }
}

}  // namespace
}  // namespace zet
