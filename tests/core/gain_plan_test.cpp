/*
 * Checks how gain_plan_update divides the requested gains between the input stage, the chain cut,
 * the regulator boost and the band ceiling. Each test builds a plan with plan_with, updates it
 * under a set of flags and reads the resulting fields.
 */
#include "core/gain_plan.h"

#include <gtest/gtest.h>

namespace zet {
namespace {

// Levels in the plan are fractions of 130 dB, so 6 dB is stored as about 0.046.
constexpr float db(float v) {
    return v / 130.0f;
}

gain_plan plan_with(float chain_gain_db, float reference_b_db = -20.0f, float reference_a_db = -20.0f) {
    gain_plan p;
    gain_plan_init(&p);
    p.chain_gain = db(chain_gain_db);
    p.reference_level_b = db(reference_b_db);
    p.reference_level_a = db(reference_a_db);
    return p;
}

TEST(GainPlan, DefaultsSplitIntoCutCeilingAndBases) {
    gain_plan p = plan_with(0.0f);
    gain_plan_update(&p, false, false, false, false);
    EXPECT_NEAR(p.input_stage_gain, db(-10.0f), 1e-6f);
    EXPECT_NEAR(p.chain_cut, db(-14.0f), 1e-6f);
    EXPECT_EQ(p.regulator_boost, 0.0f);
    EXPECT_NEAR(p.band_ceiling, db(18.0f), 1e-6f);
    EXPECT_EQ(p.report_base_db16, 0);
    EXPECT_NEAR(p.level_base, 0.46153846f, 1e-7f);
    EXPECT_EQ(p.dirty, 0);

    gain_plan_update(&p, false, false, false, true);  // fewer output channels than input
    EXPECT_NEAR(p.band_ceiling, db(8.0f), 1e-6f);
}

// The cut stays at its default -14 dB and the gain goes to the regulator. The report base counts
// sixteenths of a dB: 6 * 16 = 96.
TEST(GainPlan, PositiveChainGainBecomesRegulatorBoost) {
    gain_plan p = plan_with(6.0f);
    gain_plan_update(&p, false, false, false, false);
    EXPECT_NEAR(p.chain_cut, db(-14.0f), 1e-6f);
    EXPECT_NEAR(p.regulator_boost, db(6.0f), 1e-6f);
    EXPECT_NEAR(p.regulator_boost_record.mantissa, 1.995f, 2e-3f);
    EXPECT_EQ(p.report_base_db16, 96);
}

// With the second flag set, the -6 dB goes to gain_a; without it, the cut takes it: -14 - 6 = -20
// dB.
TEST(GainPlan, FeatureMovesTheCutToTheAnalyser) {
    gain_plan p = plan_with(-6.0f);
    gain_plan_update(&p, false, true, false, false);
    EXPECT_NEAR(p.gain_a, db(-6.0f), 1e-6f);
    EXPECT_NEAR(p.chain_cut, db(-14.0f), 1e-6f);

    gain_plan q = plan_with(-6.0f);
    gain_plan_update(&q, false, false, false, false);
    EXPECT_EQ(q.gain_a, 0.0f);
    EXPECT_NEAR(q.chain_cut, db(-20.0f), 1e-6f);
}

TEST(GainPlan, HigherReferenceRaisesTheBoostWhenDynamicsAreRequested) {
    gain_plan p = plan_with(0.0f, -10.0f, -20.0f);
    gain_plan_update(&p, true, true, true, false);
    // Reference b is lowered from -10 to -20 dB, and the 10 dB it loses go into the boost.
    EXPECT_NEAR(p.reference_b, db(-20.0f), 1e-6f);
    EXPECT_NEAR(p.regulator_boost, db(9.0f + 10.0f), 1e-6f);  // the leveller boost, raised by 10 dB

    // 20 dB of chain gain plus 20 dB of reference difference would make 40, so the limit applies.
    gain_plan q = plan_with(20.0f, 0.0f, -20.0f);
    gain_plan_update(&q, false, false, true, false);
    EXPECT_NEAR(q.regulator_boost, db(30.0f), 1e-6f);  // at most 30 dB
}

TEST(GainPlan, BoostsShareTheTwelveDecibelCap) {
    gain_plan p = plan_with(0.0f);
    p.chain_boost = db(12.0f);  // leveller boost 9 dB by default
    gain_plan_update(&p, true, false, false, false);
    // 12 dB less the leveller's 9 leaves 3.
    EXPECT_NEAR(p.boost_share, db(3.0f), 1e-6f);
    EXPECT_NEAR(p.regulator_boost, db(12.0f), 1e-6f);
    // The first update has already cleared dirty.
    gain_plan_update(&p, false, false, false, false);  // a flag change recomputes
    EXPECT_NEAR(p.boost_share, db(12.0f), 1e-6f);
}

}  // namespace
}  // namespace zet
