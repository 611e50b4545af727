// The analyser's stages against their worked figures, and its block process as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "bandgain_fixture.h"

namespace zet {
namespace {

using test::analyser;
using test::band_block;

// One decibel on the internal level scale, where 130 dB span 1.0: 20 dB is 20 / 130 = 0.1538. The
// tests below multiply by it to state level steps in decibels.
constexpr float db = 1.0f / 130.0f;

// Runs stage 2 on a combined row at `level` in every band (two band rows: the combined row is row 2).
void detect(analyser& a, float level) {
    // The combined row sits right after the channel rows, so its index equals the channel count.
    // The count and the row index 2 on the next line have to change together.
    a.state->control.channels = 2;
    a.work()->weighted_levels[2].fill(level);
    bandgain_detect_change(&a.state->control, &a.state->detector, 20, a.work());
}

// One analyser runs through the whole sequence, and each step depends on the counter and flags
// left by the step before, so the calls cannot be reordered or split up.
TEST(BandgainDetector, SilenceAndItsEndRaiseTheFlagsOnce) {
    analyser a(48000);
    bandgain_set_reference_a(a.state, -0.15384613f);  // silence threshold 20 dB on the internal scale
    detect(a, -1.0f);  // never reaches the threshold: only the init's reset request restarts
    EXPECT_EQ(a.state->detector.restart, 1);
    EXPECT_EQ(a.state->detector.end_of_silence, 0);
    EXPECT_EQ(a.state->detector.silence_counter, 47);
    // The counter already stands at its limit of 47, and a counter held there asks for no second
    // restart. The reset request was used up by the first call.
    detect(a, -1.0f);
    EXPECT_EQ(a.state->detector.restart, 0);

    // The combined row's power sum over 20 bands lies 13 dB above its band level.
    detect(a, 0.1f);  // the counter stood at its limit: the silence ends here
    EXPECT_EQ(a.state->detector.end_of_silence, 1);
    detect(a, 0.1f);
    EXPECT_EQ(a.state->detector.end_of_silence, 0);
    int restarts = 0;
    for (int block = 0; block < 100; ++block) {
        // A band level of 0.0 is judged as 0.1, below 0.1538. Coming from 0.2 that is a fall of 13
        // dB, less than the 20 dB that would cause a restart of its own, so the one restart
        // counted here must come from the silence counter.
        detect(a, 0.0f);  // below the threshold, but no level drop
        restarts += a.state->detector.restart;
        if (block == 46) {
            EXPECT_EQ(a.state->detector.restart, 1) << "the 47th block below the threshold";
        }
    }
    EXPECT_EQ(restarts, 1);
    // The loop runs 53 blocks past the restart, and the adaptation still holds the restart's 0.01.
    // It grows again only when a block above the threshold arrives, as the last check shows.
    EXPECT_EQ(a.state->detector.adaptation, 0.01f);
    detect(a, 0.1f);
    EXPECT_EQ(a.state->detector.end_of_silence, 1);
    EXPECT_GT(a.state->detector.adaptation, 0.01f);
}

TEST(BandgainDetector, ALevelDropOfMoreThan20dBRestartsInTheNextBlock) {
    // The two falls lie 1 dB to either side of the 20 dB limit: from 0.6 to about 0.438 (21 dB)
    // and to about 0.454 (19 dB).
    for (const auto& [fall_db, restarts] : {std::pair{21.0f, 1}, std::pair{19.0f, 0}}) {
        analyser a(48000);
        detect(a, 0.6f);  // consumes the init's reset request
        detect(a, 0.6f);
        detect(a, 0.6f);
        detect(a, 0.6f - fall_db * db);
        EXPECT_EQ(a.state->detector.restart, 0) << fall_db;
        // The restart comes one block after the fall, so the first lower block must still report
        // 0. The third lower block must report 0 again, since a lasting lower level is a single
        // drop.
        detect(a, 0.6f - fall_db * db);
        EXPECT_EQ(a.state->detector.restart, restarts) << fall_db;
        detect(a, 0.6f - fall_db * db);
        EXPECT_EQ(a.state->detector.restart, 0) << fall_db;
    }
}

TEST(BandgainFollowers, CombinedFollowerFallsAtItsLimitAndStaysNearItsInput) {
    analyser a(48000);
    bandgain_state* s = a.state;
    s->control.channels = 2;
    bandgain_scratch* w = a.work();
    // The detector stage does not run in this test, so the flag it would raise is set by hand for
    // the first call and cleared afterwards. Left at 1, it would ask for a restart in each block,
    // and the limits checked in the loop would not be what shapes the output.
    s->detector.restart = 1;
    for (auto& row : w->weighted_levels) row.fill(0.5f);
    bandgain_follow_levels(&s->control, &s->followers, &s->detector, 20, 2, w);
    s->detector.restart = 0;
    float previous = w->work.follow.smoothed_combined[0];
    for (int block = 0; block < 400; ++block) {
        // The long fall tests the rate limit: 200 blocks of at most 0.00247 take the output down
        // by no more than 0.494, so it is still near 0 when the input steps up to 0.3. In that
        // block the second bound forces it to at least 0.3 - 0.0882 = 0.2118 at once, and the
        // remaining blocks let it settle on the input.
        const float input = block < 200 ? -0.5f : 0.3f;
        for (auto& row : w->weighted_levels) row.fill(input);
        bandgain_follow_levels(&s->control, &s->followers, &s->detector, 20, 2, w);
        const float out = w->work.follow.smoothed_combined[0];
        EXPECT_GE(out - previous, -0.0024699897f - 1e-7f) << block;  // 0.32 dB per block
        EXPECT_GE(out - input, -0.088238604f - 1e-6f) << block;      // 11.47 dB
        previous = out;
    }
    EXPECT_NEAR(previous, 0.3f, 1e-4f);
}

// Every follower on every vector path against the portable one, bit for bit, from states and inputs
// at and around silence, equal, far apart (the fast followers' large rise), out of range and NaN, with
// and without a restart, for both band counts and channel counts.
TEST(BandgainFollowers, EveryVectorPathFollowsAsThePortableLoop) {
    // Silence is exactly -1.0, so the list holds that value and close neighbours on both sides of
    // it, to catch a path that compares with the wrong strictness. The values 0.2 and 0.2769231
    // lie 10 dB apart, and 0.076923065 lies the same distance above 0.0.
    const float special[] = {-1.0f,      -1.0000001f, -0.99999988f,  -2.0f, 0.0f,       -0.0f,
                             0.9999999f, 1.5f,        std::nanf(""), 0.2f,  0.2769231f, 0.076923065f};
    // The seed is fixed but the generator runs on through all paths, rates and trials. The data of
    // a trial therefore depends on everything drawn before it, including which paths this machine
    // runs, and a failing trial cannot be repeated by its number alone.
    std::mt19937 random(17);
    std::uniform_real_distribution<float> unit(-1.1f, 1.0f);
    std::uniform_int_distribution<std::uint32_t> pick(0, std::size(special) - 1);
    const auto value = [&](std::uint32_t trial) {
        return trial % 3 == 0 ? special[pick(random)] : unit(random);
    };
    for (const simd_path path : simd_all_paths) {
        // The portable path is the reference itself, and a path the processor lacks cannot be
        // executed. On a machine with no vector path the test passes without comparing anything.
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::int32_t rate : {32000, 48000})
            for (std::uint32_t trial = 0; trial < 300; ++trial) {
                const std::uint32_t channels = 2 + trial % 2;
                const std::uint32_t bands = rate == 32000 ? 19 : 20;
                analyser reference(rate), tested(rate);
                // This is a reference into the portable analyser, not a copy. It is first filled
                // with the start states, and after the run it holds the portable results that the
                // comparisons below read.
                bandgain_followers& f = reference.state->followers;
                // All the bands of the state are filled, also when only 19 are processed. The
                // comparisons cover the full arrays, so a vector path that touches an element past
                // the band count differently from the portable loop is caught.
                for (std::uint32_t j = 0; j < bandgain_bands; ++j) {
                    f.combined_state[j] = value(trial);
                    for (auto& row : f.band_state) row[j] = value(trial);
                    for (auto& row : f.fast_state) row[j] = value(trial);
                }
                // The start states have to be copied before either analyser runs, because the run
                // overwrites them in place.
                tested.state->followers = f;
                reference.state->control.loudness.path = simd_path::portable;
                tested.state->control.loudness.path = path;
                std::array<float, bandgain_bands> inputs[bandgain_rows]{};
                // Trials with a remainder of 1 by 4 feed special inputs even where the states are
                // random, as in trial 1. In trial 9 both are special, and in trial 2 both are
                // random.
                for (auto& row : inputs)
                    for (float& v : row) v = trial % 4 == 1 ? special[pick(random)] : value(trial);
                for (analyser* a : {&reference, &tested}) {
                    a->state->control.channels = channels;
                    // The flags are written directly because the detector stage is not run. A
                    // restart falls on every fifth trial, so it meets special states in trials 0,
                    // 15, 30 and so on, and random ones in between.
                    a->state->detector.restart = trial % 5 == 0 ? 1 : 0;
                    a->state->detector.end_of_silence = 0;
                    bandgain_scratch* w = a->work();
                    for (std::uint32_t r = 0; r < bandgain_rows; ++r)
                        std::copy(inputs[r].begin(), inputs[r].end(), w->weighted_levels[r].begin());
                    bandgain_follow_levels(&a->state->control, &a->state->followers, &a->state->detector,
                                           bands, channels, w);
                }
                const bandgain_followers& g = tested.state->followers;
                // The bytes are compared, not the floats: NaN is unequal to itself, which would
                // fail equal results, and -0.0 equals 0.0, which would hide a difference in sign.
                ASSERT_EQ(std::memcmp(&f.combined_state, &g.combined_state, sizeof f.combined_state), 0)
                    << "combined, trial " << trial;
                ASSERT_EQ(std::memcmp(&f.band_state, &g.band_state, sizeof f.band_state), 0)
                    << "bands, trial " << trial;
                ASSERT_EQ(std::memcmp(&f.fast_state, &g.fast_state, sizeof f.fast_state), 0)
                    << "fast, trial " << trial;
                // The follower stage also leaves a loudness value per row in the scratch memory.
                // Both scratch areas start zeroed, so entries that neither run writes compare
                // equal.
                ASSERT_EQ(std::memcmp(&reference.work()->row_loudness, &tested.work()->row_loudness,
                                      sizeof reference.work()->row_loudness),
                          0)
                    << "row loudness, trial " << trial;
            }
    }
}

// With a flat spectrum the flux weight comes down to steer_a alone. The steers 1 and 0 make the
// product exact in floating point, which is why the weighted flux can be compared for equality.
TEST(BandgainSpectralChange, FlatSpectrumWeightsTheFluxBySteerA) {
    for (const float steer : {1.0f, 0.0f}) {
        analyser a(48000);
        bandgain_state* s = a.state;
        s->control.channels = 2;
        s->params.steer_a = steer;
        bandgain_scratch* w = a.work();
        std::mt19937 random(5);
        std::uniform_real_distribution<float> spread(0.6f, 0.9f);
        float flux_seen = 0.0f;
        for (int block = 0; block < 50; ++block) {
            w->weighted_levels[2].fill(0.4f);  // stage 1 rows all equal: a flat spectrum
            // The flux is taken from these loudness values, which change at random from block to
            // block while the levels above stay flat. The two inputs are set independently so that
            // there is movement without any spectral slope.
            for (float& v : w->mapped_combined) v = spread(random);
            bandgain_spectral_change(&s->control, &s->detector, 20, w);
            flux_seen = std::max(flux_seen, s->detector.flux_measure);
            EXPECT_EQ(s->detector.weighted_flux_measure, steer * s->detector.flux_measure) << block;
        }
        EXPECT_NEAR(s->detector.smoothed_skew, 0.15f, 1e-7f);
        // Without this check the equality in the loop would also hold if the flux were 0 in every
        // block.
        EXPECT_GT(flux_seen, 0.0f);
    }
}

// Calls are gathered into periods of 9.375 calls, and each period commits one entry to the ring. A
// committed weight is scaled by 0.00833 and added to its bin, with a quarter of it added to each
// neighbouring bin.
TEST(BandgainHistogram, CommitsPerPeriodAndSharesWithNeighbours) {
    analyser a(48000);
    loudness_histogram* h = &a.state->histogram.histogram;
    // A loudness of 0.5 lies below the histogram's start at 0.5688925 and is held in bin 0. That
    // bin has a neighbour on one side only, so the total is 1.25 times the bin: 0.04165 + 0.0104 =
    // 0.0521.
    for (int call = 0; call < 100; ++call) loudness_histogram_add(h, 0.5f, 0.5f);  // bin 0
    EXPECT_EQ(h->ring_fill, 10u);                                                  // 100 / 9.375 calls
    EXPECT_NEAR(h->bins[0], 10 * 0.5f * 0.00833f, 1e-7f);
    EXPECT_NEAR(h->bins[1], 0.25f * h->bins[0], 1e-7f);
    EXPECT_NEAR(h->total, 1.25f * h->bins[0], 1e-7f);
    // The density is the bin's share of the total, 1 / 1.25 = 0.8. The loudness 0.3 asked for is
    // also below the start and so reads bin 0.
    EXPECT_NEAR(loudness_histogram_density(h, 0.3f), 0.8f, 1e-6f);

    loudness_histogram_reset(h);
    // The position 140 * (0.95 - 0.5688925) = 53.4 lies past the end and is held in bin 49. The
    // 1000 calls complete 106 periods, but the ring keeps 80, so the weights of the 26 oldest must
    // have been taken out of the bins again: 80 * 0.4 * 0.00833 = 0.2666.
    for (int call = 0; call < 1000; ++call) loudness_histogram_add(h, 0.95f, 0.4f);  // bin 49
    EXPECT_EQ(h->ring_fill, 80u);
    EXPECT_NEAR(h->bins[49], 80 * 0.4f * 0.00833f, 1e-5f);  // the oldest entries have left
    EXPECT_NEAR(h->bins[48], 0.25f * h->bins[49], 1e-6f);
    EXPECT_EQ(h->bins[47], 0.0f);
    // The largest weight of a period is the candidate; a tie keeps the louder.
    loudness_histogram_reset(h);
    // The weight 0.3 occurs twice, at loudness 0.7 and 0.65. The louder gives bin floor(140 *
    // 0.1311) = 18, the other would give bin 11, so the ring entry tells which one was kept.
    const float loudness[] = {0.6f, 0.7f, 0.65f, 0.62f, 0.61f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
    const float weight[] = {0.2f, 0.3f, 0.3f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    // Ten calls are the fewest that pass the period of 9.375, so exactly one entry is committed.
    for (int call = 0; call < 10; ++call) loudness_histogram_add(h, loudness[call], weight[call]);
    EXPECT_EQ(h->ring_fill, 1u);
    EXPECT_EQ(h->ring_bins[0], static_cast<int>(std::floor(140.0f * (0.7f - 0.5688925f))));
    EXPECT_NEAR(h->ring_weights[0], 0.3f * 0.00833f, 1e-9f);
}

// The band leveller with the leveller on and the stage inputs written by the test.
struct leveller_rig {
    analyser a{48000};
    // Only the stage's direct inputs are written: the loudness per row, the fast loudness per band
    // and the broadband gain. The earlier stages do not run, so a test controls the loudness and
    // the gain independently of each other.
    explicit leveller_rig(float combined_loudness, float gain) {
        bandgain_set_leveller_enable(a.state, 1);
        // The amount has to be set here although 7 is already the initial parameter.
        // Initialisation leaves the leveller's own amount at 0 until a commit, and this setter
        // writes it straight away.
        bandgain_set_leveller_amount(a.state, 7);
        a.state->control.channels = 2;
        bandgain_scratch* w = a.work();
        w->row_loudness.fill(combined_loudness);
        for (auto& row : w->mapped_fast) row.fill(combined_loudness);
        w->leveller_gain = gain;
    }
    // Runs the stage once for two channels and 20 bands. The leveller state carries over, so
    // repeated calls act as successive blocks with the same input.
    void run() {
        bandgain_leveller_gains(&a.state->control, &a.state->leveller, &a.state->detector,
                                &a.state->histogram, 20, 2, a.work());
    }
};

// The factor is (2.3381692 * (loudness - 0.24094655)) to the fifth power, held between 0 and 1. It
// reaches 1 at a loudness of about 0.6686. For 0.4548 the base is 0.5000, and its fifth power is
// 0.0313.
TEST(BandgainLeveller, QuietProgrammeScalesTheBoostDown) {
    const std::pair<float, float> rows[] = {
        {0.7f, 1.0f},                                                                     // loud: full boost
        {0.4548f, static_cast<float>(std::pow(2.3381692 * (0.4548 - 0.24094655), 5.0))},  // about 0.0313
        {0.2f, 0.0f},  // below 31.3 dB: no boost
    };
    for (const auto& [loudness, factor] : rows) {
        leveller_rig rig(loudness, 0.1f);
        rig.run();
        EXPECT_NEAR(rig.a.state->leveller.boost_factor, factor, 2e-6f) << loudness;
    }
    // The loudness 0.2 would give a factor of 0 for a boost. The factor scales boosts only, so
    // with a negative gain it has to stay at 1.
    leveller_rig cut(0.2f, -0.3f);  // a cut stays in quiet programme
    cut.run();
    EXPECT_EQ(cut.a.state->leveller.boost_factor, 1.0f);
}

TEST(BandgainLeveller, LimitedGainsNeverBoostMoreThan11dB) {
    // The requested gain of 0.5 is 65 dB, far beyond the limit of 0.08591061, or 11.17 dB, so the
    // limiter is what decides the result.
    leveller_rig rig(0.75f, 0.5f);
    for (int block = 0; block < 300; ++block) {
        rig.run();
        const auto& limited = rig.a.work()->work.leveller.band_limited;
        // Three rows are checked for two channels, as the combined row gets gains of its own.
        for (std::uint32_t r = 0; r < 3; ++r)
            for (std::uint32_t k = 0; k < 20; ++k) ASSERT_LE(limited[r][k], 0.08591061f);
    }
    for (std::uint32_t r = 0; r < 3; ++r)
        for (std::uint32_t k = 0; k < 20; ++k) {
            // The lower bound shows that the smoothed gains have really risen within 300 blocks,
            // here past 6.5 dB. Gains stuck at 0 would satisfy the upper limit as well.
            EXPECT_GT(rig.a.work()->leveller_band_gains[r][k], 0.05f);
            EXPECT_LE(rig.a.work()->leveller_band_gains[r][k], 0.08591061f);
        }
}

TEST(BandgainLeveller, OffWritesZerosAndLeavesTheStateAlone) {
    leveller_rig rig(0.75f, 0.05f);
    // Two blocks with the leveller on first give the state and the output gains something to hold,
    // so that the checks for unchanged state and for zeros mean more than a comparison with
    // initial values.
    rig.run();
    rig.run();
    bandgain_set_leveller_enable(rig.a.state, 0);
    // The copy is taken after the switch is set, so the comparison covers only what the run does
    // and not what the setter may change.
    const bandgain_leveller before = rig.a.state->leveller;
    rig.run();
    EXPECT_EQ(std::memcmp(&before, &rig.a.state->leveller, sizeof before), 0);
    for (std::uint32_t r = 0; r < 3; ++r)
        for (float g : rig.a.work()->leveller_band_gains[r]) EXPECT_EQ(g, 0.0f);
}

TEST(BandgainEmphasis, EqualCurveFactorsShareTheTargetEvenly) {
    for (const auto& [rate, bands] : {std::pair{48000, 20u}, std::pair{32000, 19u}}) {
        analyser a(rate);
        const std::vector<level_db16> flat(bands, 64);
        bandgain_set_curve_gains(a.state, flat.data(), bands);
        const bandgain_emphasis& e = a.state->emphasis;
        // The target profile is stored scaled by a power of two. Each of 20 equal bands has a
        // share of 1/20 = 0.05, which at a shift of 4, for example, would be stored as 0.8; with
        // 19 bands the share is 0.0526.
        const float share = std::ldexp(1.0f / static_cast<float>(bands), e.profile_shift);
        for (std::uint32_t k = 0; k < bands; ++k)
            EXPECT_NEAR(e.target_profile[k], share, 2e-6f) << rate << " " << k;
        EXPECT_EQ(e.first_block, 1);
        EXPECT_GT(e.profile_sum, 0.0f);
    }
    analyser a(48000);
    bandgain_row weighted{}, zeros{};
    // The sum starts at 1 so that the check below shows the function really writes 0 for silent
    // programme and does not just leave the variable alone.
    float sum = 1.0f;
    EXPECT_EQ(bandgain_balance_profile(weighted.data(), &sum, zeros.data(), &a.state->emphasis, 20), 60);
    EXPECT_EQ(sum, 0.0f);  // silent programme has no balance
}

// Programme with some spectral movement at a steady level, in both band rows.
void programme(band_block& b, std::mt19937& random, float level) {
    std::normal_distribution<float> wobble(0.0f, 2.0f * db);
    // All three rows are rewritten, whatever the block's row count, because processing changes
    // levels, gains and report in place. A block that was not refilled would enter the next call
    // with its gains already applied.
    for (std::uint32_t r = 0; r < 3; ++r) {
        // The level falls by 0.2 dB per band on either side of band 8, so band 19 lies 2.2 dB
        // lower. On top comes random movement with a standard deviation of 2 dB. Subtracting the
        // float 8.0f turns the unsigned band index into a float first, so bands below 8 do not
        // wrap around.
        for (std::uint32_t k = 0; k < 20; ++k)
            b.level_rows[r][k] = level - 0.02f * std::fabs(k - 8.0f) * db * 10 + wobble(random);
        b.gain_rows[r].fill(0.0f);
    }
    b.report.fill(0);
}

TEST(BandgainEmphasis, SteerBZeroLeavesOnlyTheGainOffset) {
    analyser a(48000);
    const std::vector<level_db16> curve(20, 0);
    bandgain_set_curve_gains(a.state, curve.data(), 20);
    bandgain_set_steer_b(a.state, 0.0f);
    band_block b(2, 20);
    std::mt19937 random(3);
    for (int block = 0; block < 50; ++block) {
        programme(b, random, -0.25f);
        a.process(b);
    }
    // What remains is a constant offset times the emphasis amount, which is still the initial 0.7:
    // 4 * 0.0015492858 * 0.7 = 0.00434, about 0.56 dB in every band.
    for (std::uint32_t k = 0; k < 20; ++k)
        EXPECT_NEAR(a.work()->emphasis_gains[k], 4.0f * 0.0015492858f * 0.7f, 1e-8f);
    // With an amount of 0 the offset has to vanish as well, and exactly, hence the comparison for
    // equality after one more block.
    bandgain_set_emphasis_amount(a.state, 0);
    programme(b, random, -0.25f);
    a.process(b);
    for (std::uint32_t k = 0; k < 20; ++k) EXPECT_EQ(a.work()->emphasis_gains[k], 0.0f);
}

TEST(BandgainCompensation, TargetsMapThroughTheCurve) {
    struct row {
        float target;
        float compensation;
    };
    // The curve has a point every 6 dB, and 21.666666 is 1 over that spacing of 6 / 130. The
    // second row, -27 dB, is halfway between the points at -30 and -24 dB. The last row, 32.5 dB,
    // lies past the point at 30 dB and continues the segment before it: 2.5 / 6 = 0.4167 of its
    // rise is added, giving 0.1164.
    const row rows[] = {
        {-0.2307692f, -0.1134218f},
        {-0.2076923f, -0.1014427f},  // halfway between two points
        {0.0f, 0.0f},
        {-0.9f, -1.0f},  // below -108 dB
        {0.3f, 1.0f},    // above +36 dB
        {0.25f, 0.1075211f + 21.666666f * (0.25f - 0.2307692f) * (0.1075211f - 0.08612995f)},
    };
    for (const auto& r : rows) {
        analyser a(48000);
        a.state->control.compensation_active = 1;
        // The target is written directly because the gain setters give a compensated target only
        // when the gains sum to a cut. The positive targets in the table could not be reached
        // through them.
        a.state->control.target = r.target;
        a.work()->leveller_gain = 0.0f;
        bandgain_compensation_gains(&a.state->control, 20, a.work());
        EXPECT_NEAR(a.work()->compensation, r.compensation, 1e-6f) << r.target;
    }
}

TEST(BandgainCompensation, UpperBandCorrectionsFollowTheCut) {
    analyser a(48000);
    a.state->control.compensation_active = 0;
    // The corrections scale with the cut and apply from band 12 upwards, growing from almost
    // nothing there to -0.128, about -16.7 dB, in band 19 for this cut of 65 dB.
    a.work()->leveller_gain = -0.5f;
    bandgain_compensation_gains(&a.state->control, 20, a.work());
    EXPECT_EQ(a.work()->compensation, 0.0f);
    EXPECT_NEAR(a.work()->corrections[19], -0.1284506f, 1e-7f);
    EXPECT_NEAR(a.work()->corrections[12], -0.0000985f, 1e-7f);
    EXPECT_EQ(a.work()->corrections[11], 0.0f);
    bandgain_compensation_gains(&a.state->control, 19, a.work());  // 32000 Hz: bands 12 ... 18
    EXPECT_NEAR(a.work()->corrections[18], 0.706728f * -0.5f * 0.26953775f, 1e-7f);
    // The call with 20 bands left -0.128 in this element. A zero here shows that the stage also
    // clears the row beyond the band count, so no correction survives from an earlier block.
    EXPECT_EQ(a.work()->corrections[19], 0.0f);
    a.work()->leveller_gain = 0.2f;  // a boost gives no corrections
    bandgain_compensation_gains(&a.state->control, 20, a.work());
    for (float c : a.work()->corrections) EXPECT_EQ(c, 0.0f);
}

TEST(BandgainFinalGains, ShortfallGoesToTheResidualAndIsPaidBack) {
    float loudness = -0.95f;
    float residual = 0.0f;
    // The sum of -1.05 is held at the floor of -0.9999999, just above silence. The missing
    // -0.0500001 is not lost: scaled by 0.25406066 it becomes the residual, about -0.0127.
    bandgain_apply_loudness_gain(-0.1f, &loudness, &residual);
    EXPECT_NEAR(loudness, -0.9999999f, 1e-7f);
    EXPECT_NEAR(residual, 0.25406066f * -0.0500001f, 1e-8f);
    bandgain_apply_loudness_gain(0.2f, &loudness, &residual);  // room enough to pay the residual back
    EXPECT_EQ(residual, 0.0f);
    // The whole gain of 0.2 arrives in the loudness, -0.9999999 + 0.2, so paying the residual back
    // takes nothing away from it.
    EXPECT_NEAR(loudness, -0.7999999f, 1e-6f);
    // A gain of exactly -1 means silence and sets the loudness to -1 itself, not to the floor of
    // -0.9999999 at which an ordinary sum stops.
    bandgain_apply_loudness_gain(-1.0f, &loudness, &residual);
    EXPECT_EQ(loudness, -1.0f);
}

// The three loudness steps of a row on every vector path against the portable loop, over values
// that reach each branch: silence (-1) in the loudness and in each gain, sums below the floor,
// residuals paid back in part and in whole, and plain sums.
TEST(BandgainFinalGains, EveryVectorPathAppliesTheLoudnessStepsAsThePortableLoop) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    const float specials[] = {-1.0f, -0.9999999f, 0.9999999f, 0.0f, -0.5f, 0.24999997f};
    // Three draws in four take a special value, so combinations such as silence in one gain and
    // the floor in another come up often. Purely random floats would hardly ever hit them exactly.
    const auto draw = [&] {
        const std::uint32_t pick = random() % 8;
        return pick < std::size(specials) ? specials[pick] : any(random);
    };
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (int trial = 0; trial < 2000; ++trial) {
            constexpr std::uint32_t count = 20;
            std::array<float, count> leveller{}, emphasis{}, slow{};
            for (std::uint32_t k = 0; k < count; ++k) {
                leveller[k] = draw();
                emphasis[k] = draw();
                slow[k] = draw();
            }
            // Every fifth trial starts from silence. The others halve the draw, which keeps the
            // compensation within -0.5 to 0.5 so that many sums stay above the floor.
            const float compensation = trial % 5 == 0 ? -1.0f : 0.5f * draw();
            std::array<float, count> want_loudness{}, want_residual{}, loudness{}, residual{};
            bandgain_apply_loudness_gains(simd_path::portable, compensation, leveller.data(), emphasis.data(),
                                          slow.data(), want_loudness.data(), want_residual.data(), count);
            bandgain_apply_loudness_gains(path, compensation, leveller.data(), emphasis.data(), slow.data(),
                                          loudness.data(), residual.data(), count);
            ASSERT_EQ(std::memcmp(loudness.data(), want_loudness.data(), sizeof loudness), 0) << trial;
            ASSERT_EQ(std::memcmp(residual.data(), want_residual.data(), sizeof residual), 0) << trial;
        }
    }
}

// The emphasis's balance differences on every vector path against the portable loop, with shares
// that reach full, that are negligible and that lie between, at small and large shifts.
// The emphasis spread on every vector path against the portable loop, bit for bit, at both band
// counts, with targets that saturate it at -1 (alone or summed), NaN and signed zeros.
TEST(BandgainEmphasis, EveryVectorPathSpreadsAsThePortableLoop) {
    std::mt19937 random(29);
    std::uniform_real_distribution<float> any(-1.5f, 1.0f);
    const float special[] = {-1.0f, -3.0f, std::nanf(""), 0.0f, -0.0f, -0.5f};
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::int32_t rate : {32000, 48000}) {
            // The spread reads the emphasis state, so an analyser is set up for each rate, and
            // both paths are given the same one.
            analyser a(rate);
            const std::uint32_t count = rate == 32000 ? 19 : 20;
            for (int trial = 0; trial < 500; ++trial) {
                bandgain_row input{};
                for (float& v : input)
                    v = trial % 3 == 0 ? special[random() % std::size(special)] : any(random);
                bandgain_row want{}, got{};
                // Both outputs are filled with 7, and the full rows are compared. At 19 bands, a
                // path that writes whole vectors past the last band would replace a 7 that the
                // portable loop leaves, or the reverse, and fail.
                want.fill(7.0f);
                got.fill(7.0f);
                bandgain_emphasis_spread(simd_path::portable, &a.state->emphasis, input.data(), count,
                                         want.data());
                bandgain_emphasis_spread(path, &a.state->emphasis, input.data(), count, got.data());
                ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof got), 0) << rate << " " << trial;
            }
        }
    }
}

TEST(BandgainEmphasis, EveryVectorPathGivesThePortableBalanceDifferences) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> exponent(-70.0f, 4.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (int trial = 0; trial < 3000; ++trial) {
            constexpr std::uint32_t count = 20;
            std::array<float, count> profile{}, weighted{};
            for (std::uint32_t k = 0; k < count; ++k) {
                // The weighted values run from 2^-70 to 2^4 and the profile from 2^-17.5 to 2,
                // drawn evenly in the exponent so that tiny and large shares are equally common.
                // Some trials put exact zeros in fixed bands, which no power of two would give.
                profile[k] = trial % 7 == 0 && k % 3 == 0 ? 0.0f : std::exp2(exponent(random) / 4.0f);
                weighted[k] = trial % 5 == 0 && k % 4 == 0 ? 0.0f : std::exp2(exponent(random));
            }
            const float sum = unit(random) * 2.0f;
            const auto shift = static_cast<std::int32_t>(random() % 64);
            // The target shift lies between 20 below and 59 above the other one, so it can be
            // negative. The cast to a signed type comes before the subtraction, which would
            // otherwise wrap in unsigned arithmetic.
            const std::int32_t target_shift = shift + static_cast<std::int32_t>(random() % 80) - 20;
            std::array<float, count> want{}, got{};
            bandgain_balance_differences(simd_path::portable, sum, profile.data(), target_shift,
                                         weighted.data(), shift, 0.75f, count, want.data());
            bandgain_balance_differences(path, sum, profile.data(), target_shift, weighted.data(), shift,
                                         0.75f, count, got.data());
            ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof got), 0) << trial;
        }
    }
}

// The leveller's limited gains and release measures on every vector path against the portable
// loop, with gains beyond both limits and loudness states below, within and above the release span.
// The leveller curve of every band on every vector path against the portable one, bit for bit, for
// every curve row, with loudness values on and around the thresholds, knee ends and the input floor,
// out of range and NaN.
TEST(BandgainLeveller, EveryVectorPathTakesTheCurveAsThePortableLoop) {
    std::mt19937 random(23);
    std::uniform_real_distribution<float> any(-1.2f, 1.2f);
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        // The corners come from the curve row under test, so each amount is tried at its own
        // thresholds and knee ends.
        for (std::uint32_t amount = 0; amount <= 10; ++amount) {
            const gain_curve_row& curve = *bandgain_leveller_gain_row(amount);
            const float corners[] = {curve.upper_threshold,
                                     curve.upper_knee_end,
                                     curve.lower_threshold,
                                     curve.lower_knee_start,
                                     curve.input_floor,
                                     std::nanf(""),
                                     0.0f,
                                     -0.0f};
            for (int trial = 0; trial < 200; ++trial) {
                constexpr std::uint32_t count = 20;
                std::array<float, count> slow{}, fast{};
                for (std::uint32_t k = 0; k < count; ++k) {
                    fast[k] = trial % 2 == 0 ? corners[random() % std::size(corners)] : any(random);
                    // In every fourth trial this and the reference are zero, so nothing moves a
                    // corner value in the fast loudness off its exact position. The zeros come in
                    // both signs. In the remaining trials the offsets reach 0.12 and 0.24 and
                    // shift the values to either side.
                    slow[k] = trial % 4 == 0 ? (random() % 2 == 0 ? -0.0f : 0.0f) : any(random) * 0.1f;
                }
                const float reference = trial % 4 == 0 ? 0.0f : any(random) * 0.2f;
                std::array<float, count> want{}, got{};
                bandgain_band_curve_gains(simd_path::portable, curve, reference, slow.data(), fast.data(),
                                          want.data(), count);
                bandgain_band_curve_gains(path, curve, reference, slow.data(), fast.data(), got.data(),
                                          count);
                ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof got), 0) << amount << " " << trial;
            }
        }
    }
}

TEST(BandgainLeveller, EveryVectorPathLimitsAndReleasesAsThePortableLoop) {
    std::mt19937 random(13);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    std::uniform_real_distribution<float> near(-0.06f, 0.06f);
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (int trial = 0; trial < 2000; ++trial) {
            constexpr std::uint32_t count = 20;
            std::array<float, count> curve{}, states{}, trackers{};
            for (std::uint32_t k = 0; k < count; ++k) {
                curve[k] = any(random) * 0.3f;
                trackers[k] = any(random) * 0.5f;
                // The state stays within 0.06, or 7.8 dB, of its tracker. Independent draws would
                // mostly lie far apart and seldom land inside the release span.
                states[k] = trackers[k] + near(random);
            }
            const float gain = any(random) * 0.3f;
            // Every third trial applies the full boost of exactly 1; the others scale it by a
            // random factor between 0 and 1.
            const float boost = trial % 3 == 0 ? 1.0f : std::abs(any(random));
            const float release_row = std::abs(any(random));
            std::array<float, count> want_limited{}, want_release{}, limited{}, release{};
            bandgain_limit_and_release(simd_path::portable, gain, boost, curve.data(), states.data(),
                                       trackers.data(), release_row, want_limited.data(), want_release.data(),
                                       count);
            bandgain_limit_and_release(path, gain, boost, curve.data(), states.data(), trackers.data(),
                                       release_row, limited.data(), release.data(), count);
            ASSERT_EQ(std::memcmp(limited.data(), want_limited.data(), sizeof limited), 0) << trial;
            ASSERT_EQ(std::memcmp(release.data(), want_release.data(), sizeof release), 0) << trial;
        }
    }
}

TEST(BandgainProcess, ACompensatedTargetBelow108dBCutsEverything) {
    analyser a(48000);
    bandgain_set_compensation_enable(a.state, 1);
    bandgain_set_emphasis_enable(a.state, 0);
    bandgain_set_gain_a(a.state, -0.9f);
    band_block b(2, 20);
    b.set(-0.3f);
    a.process(b);
    for (std::uint32_t r = 0; r < 2; ++r)
        for (std::uint32_t k = 0; k < 20; ++k) {
            // The target of -0.9 is -117 dB, below the compensation curve's end at -108 dB, so the
            // gain becomes -1. It is added to the level without a floor: -0.3 - 1 = -1.3.
            EXPECT_EQ(b.gain_rows[r][k], -1.0f);
            EXPECT_EQ(b.level_rows[r][k], -1.3f);
        }
    // The report counts sixteenths of a decibel: a gain of -1 is -130 dB, and -130 * 16 = -2080.
    // The emphasis is off and adds nothing.
    EXPECT_EQ(b.report[0], -2080);
    EXPECT_EQ(b.gain_rows[2][0], 0.0f);  // the third row is not in use
}

TEST(BandgainProcess, AllFeaturesOffChangesNothing) {
    analyser a(48000);
    // Emphasis is the feature that initialisation turns on; the leveller and the compensation have
    // to be enabled explicitly. Switching it off leaves nothing active.
    bandgain_set_emphasis_enable(a.state, 0);
    // The whole memory is copied after the setter and before the block. Processing must then leave
    // every byte alone, including the row count and the pending reset request.
    std::vector<unsigned char> before(a.memory);
    band_block b(2, 20);
    b.set(-0.3f);
    a.process(b);
    EXPECT_EQ(before, a.memory);
    EXPECT_EQ(b.gain_rows[0][3], 0.0f);
    EXPECT_EQ(b.level_rows[1][3], -0.3f);
    EXPECT_EQ(b.report[3], 0);
}

TEST(BandgainProcess, RowCountsOtherThanTwoOrThreeKeepThePreviousOne) {
    // Emphasis stays on here as initialised, and the test needs that: with all features off a
    // block leaves the state untouched, so the row count would not be taken over either.
    analyser a(48000);
    band_block b(2, 20);
    b.set(-0.3f);
    a.process(b);
    EXPECT_EQ(a.state->control.channels, 2u);
    for (const std::uint32_t rows : {1u, 4u}) {
        band_block odd(rows, 20);
        odd.set(-0.3f);
        a.process(odd);
        EXPECT_EQ(a.state->control.channels, 2u) << rows;
    }
    band_block three(3, 19);
    three.set(-0.3f);
    a.process(three);
    EXPECT_EQ(a.state->control.channels, 3u);
}

TEST(BandgainProcess, ReportCarriesRowZeroAndTheEmphasis) {
    analyser a(44100);
    const std::vector<level_db16> curve = {96, 64, 32, 0,  -32, -64, -96, -96, -64, -32,
                                           0,  32, 64, 96, 96,  64,  32,  0,   0,   0};
    bandgain_set_curve_gains(a.state, curve.data(), 20);
    band_block b(3, 20);
    std::mt19937 random(9);
    for (int block = 0; block < 200; ++block) {
        programme(b, random, -0.3f);
        a.process(b);
    }
    for (std::uint32_t k = 0; k < 20; ++k) {
        // Each part is rounded down on its own before the sum. Rounding the sum once would differ:
        // 0.6 + 0.6 gives 0 + 0 = 0 here, but 1 when added first. Rounding down also matters for
        // negative gains, where -0.2 becomes -1 and a plain cast would give 0.
        const int expected = static_cast<int>(std::floor(b.gain_rows[0][k] * 2080.0f)) +
                             static_cast<int>(std::floor(a.work()->emphasis_gains[k] * 3724.8f));
        EXPECT_EQ(b.report[k], expected) << k;
    }
}

// The whole analyser on every vector path against the portable one, bit for bit: every feature on,
// two and three rows at each module rate, over band levels that wander, jump by 30 dB, fall silent
// and come back, so that the followers, the loudness maps and the leveller's smoothing take every
// branch.
TEST(BandgainProcess, EveryVectorPathGivesThePortableBits) {
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::int32_t rate : {32000, 44100, 48000})
            for (const std::uint32_t rows : {2u, 3u}) {
                analyser reference(rate), tested(rate);
                for (analyser* a : {&reference, &tested}) {
                    bandgain_set_leveller_enable(a->state, 1);
                    bandgain_set_emphasis_enable(a->state, 1);
                    bandgain_set_compensation_enable(a->state, 1);
                    const std::int32_t curve[4] = {48, -32, 16, 64};
                    bandgain_set_curve_gains(a->state, curve, 4);
                }
                // The path is held in two places, in the loudness model and in the leveller, and
                // both have to be set. With only one changed, part of the comparison would run the
                // same code on both sides.
                reference.state->control.loudness.path = simd_path::portable;
                reference.state->leveller.path = simd_path::portable;
                tested.state->control.loudness.path = path;
                tested.state->leveller.path = path;
                const std::uint32_t bands = rate == 32000 ? 19 : 20;
                band_block a(rows, bands), b(rows, bands);
                // The generator is created anew for each rate and row count, so every path sees
                // the same signal for a given combination.
                std::mt19937 random(static_cast<std::uint32_t>(rate) + rows);
                std::uniform_real_distribution<float> wander(-0.02f, 0.02f);
                std::array<float, max_analysis_bands> level{};
                level.fill(-0.3f);
                for (int block = 0; block < 800; ++block) {
                    // Blocks 150 to 169 of every 200 are silent. The level walk below goes on
                    // meanwhile, so the signal comes back at a different level from the one it
                    // left.
                    const bool silent = block % 200 >= 150 && block % 200 < 170;
                    // Multiples of 97 are alternately even and odd, so the jumps alternate: up at
                    // block 0, down at 97, up at 194. The size of 0.23 is 29.9 dB.
                    const float jump = block % 97 == 0 ? (block % 2 == 0 ? 0.23f : -0.23f) : 0.0f;
                    for (std::uint32_t k = 0; k < bands; ++k)
                        level[k] = std::clamp(level[k] + jump + wander(random), -0.9f, 0.2f);
                    for (band_block* x : {&a, &b}) {
                        // Clears the gains and the report as well as the levels, since the
                        // previous block's processing changed all of them. Both blocks then get
                        // the same input, with each row 0.05, or 6.5 dB, below the one before.
                        x->set(0.0f);
                        for (std::uint32_t r = 0; r < rows; ++r)
                            for (std::uint32_t k = 0; k < bands; ++k)
                                x->level_rows[r][k] =
                                    silent ? -1.0f : level[k] - 0.05f * static_cast<float>(r);
                    }
                    reference.process(a);
                    tested.process(b);
                    // The analysers' states are not compared directly. They carry over through 800
                    // blocks, so a difference in a follower or a smoother can still show up in the
                    // gains of a later block.
                    ASSERT_EQ(std::memcmp(a.gain_rows.data(), b.gain_rows.data(), sizeof a.gain_rows), 0)
                        << rate << " Hz, " << rows << " rows, block " << block;
                    ASSERT_EQ(std::memcmp(a.level_rows.data(), b.level_rows.data(), sizeof a.level_rows), 0);
                    ASSERT_EQ(a.report, b.report);
                }
            }
    }
}

}  // namespace
}  // namespace zet
