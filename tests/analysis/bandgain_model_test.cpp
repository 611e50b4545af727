// The analyser's settings, its loudness model and its curves, against their worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/bandgain/coefficient_curves.h"
#include "bandgain_fixture.h"

namespace zet {
namespace {

using test::analyser;
using test::band_block;

TEST(BandgainSettings, TargetFollowsTheGainsAndCompensation) {
    struct row {
        float gain_a, gain_b;
        int compensation;
        float target, offset;
        int active;
    };
    const row rows[] = {
        {-0.1f, 0.05f, 1, -0.05f, -0.05f, 1},  // a cut in sum: the sum is the target, gain b comes back out
        {-0.1f, 0.05f, 0, -0.1f, 0.0f, 0},
        {-0.1f, 0.2f, 1, -0.1f, 0.0f, 0},  // no cut in sum: compensation does not act
        {-2.0f, 0.0f, 1, -0.9999999f, 0.0f, 1},
    };
    for (const auto& r : rows) {
        analyser a(48000);
        bandgain_set_compensation_enable(a.state, r.compensation);
        bandgain_set_gain_a(a.state, r.gain_a);
        bandgain_set_gain_b(a.state, r.gain_b);
        EXPECT_NEAR(a.state->control.target, r.target, 1e-7f) << r.gain_a << " " << r.gain_b;
        EXPECT_NEAR(a.state->control.gain_offset, r.offset, 1e-7f);
        EXPECT_EQ(a.state->control.compensation_active, r.active);
    }
}

TEST(BandgainSettings, CurveFactorsAndAmountsAreScaledAndClamped) {
    analyser a(48000);
    const level_db16 gains[] = {480, 0, -480, 600, 160};
    bandgain_set_curve_gains(a.state, gains, 5);
    EXPECT_EQ(a.state->params.curve_factors[0], 1.0f);
    EXPECT_NEAR(a.state->params.curve_factors[1], 0.125f, 2e-8f);
    EXPECT_NEAR(a.state->params.curve_factors[2], 0.015625f, 2e-9f);
    EXPECT_EQ(a.state->params.curve_factors[3], 1.0f);
    EXPECT_NEAR(a.state->params.curve_factors[4], 0.25f, 1e-6f);  // +10 dB: 2^(1 - 3)

    const std::pair<int, float> amounts[] = {{10, 0.625f}, {16, 1.0f}, {32, 1.0f}, {-3, 0.0f}};
    for (const auto& [value, stored] : amounts) {
        bandgain_set_emphasis_amount(a.state, value);
        EXPECT_EQ(a.state->params.emphasis_amount, stored) << value;
    }
    bandgain_set_leveller_amount(a.state, 12);
    EXPECT_EQ(a.state->params.leveller_amount, 10u);
    EXPECT_EQ(a.state->leveller.amount, 10u);
}

TEST(BandgainSettings, InitValuesAndReferenceSideEffects) {
    analyser a(44100);
    const bandgain_params& p = a.state->params;
    EXPECT_EQ(p.emphasis_enable, 1u);
    EXPECT_EQ(p.emphasis_amount, 0.7f);
    EXPECT_EQ(p.leveller_amount, 7u);
    EXPECT_EQ(a.state->control.reset_request, 1);
    EXPECT_EQ(a.state->control.channels, 3u);
    EXPECT_EQ(a.state->detector.silence_threshold, 0.23846152f);
    EXPECT_EQ(a.state->detector.silence_limit, 44);
    EXPECT_EQ(a.state->histogram.rise_limit, 88200);
    EXPECT_EQ(a.state->leveller.quiet_limit, 5 * 172);
    EXPECT_EQ(a.state->leveller.amount, 0u);                           // the commit selects the amount's row
    EXPECT_NEAR(a.state->front_end.level_offset, 0.76538456f, 1e-7f);  // 99.5 dB

    bandgain_set_reference_a(a.state, -0.1f);
    EXPECT_NEAR(a.state->detector.silence_threshold, 0.1f, 1e-7f);
    EXPECT_NEAR(a.state->front_end.level_offset, 0.19615382f + 0.51538462f, 1e-7f);
    EXPECT_NEAR(a.state->control.reference_difference, -0.05384613f, 1e-7f);  // reference b - reference a
    bandgain_set_reference_b(a.state, -0.5f);                                 // clamped to -40 dB
    EXPECT_EQ(a.state->params.reference_b, -0.30769226f);
    EXPECT_NEAR(a.state->front_end.level_offset, 0.19615382f + 0.51538462f, 1e-7f);
}

TEST(BandgainSettings, LevelOffsetIsTheReferenceDifferencePlusTheLevellerShare) {
    analyser a(48000);
    bandgain_set_reference_b(a.state, -0.2f);
    EXPECT_NEAR(bandgain_get_level_offset(a.state), -0.2f + 0.15384613f, 1e-7f);
    a.state->histogram.leveller_gain = 0.05f;
    EXPECT_NEAR(bandgain_get_level_offset(a.state), -0.2f + 0.15384613f, 1e-7f);
    bandgain_set_leveller_enable(a.state, 1);
    EXPECT_NEAR(bandgain_get_level_offset(a.state), -0.2f + 0.15384613f + 1.7908107f * 0.05f, 1e-7f);
}

TEST(BandgainLoudness, CurvesMapLevelsAndBack) {
    bandgain_loudness_model model{};
    bandgain_loudness_model_init(&model, 1);
    EXPECT_EQ(bandgain_band_loudness(0, -0.25f), loudness_silent);      // at the threshold
    EXPECT_NEAR(bandgain_band_loudness(0, -0.2f), -0.6701927f, 1e-6f);  // one grid step above
    EXPECT_EQ(bandgain_band_threshold(12), -0.4f);                      // band 7's code and curve
    EXPECT_EQ(bandgain_band_loudness(12, 0.1f), bandgain_band_loudness(7, 0.1f));
    EXPECT_NE(bandgain_band_loudness(6, 0.1f), bandgain_band_loudness(7, 0.1f));

    bandgain_row loudness{};
    loudness.fill(0.0f);
    loudness[0] = 0.84f;  // between the last two points of band 0
    loudness[1] = -0.9f;  // below band 1's first point: the extension of segment 0
    loudness[2] = -1.0f;
    bandgain_row levels{};
    bandgain_loudness_to_level(&model, loudness.data(), levels.data());
    EXPECT_GT(levels[0], 0.95f);
    EXPECT_LT(levels[0], 1.0f);
    EXPECT_LT(levels[1], -0.3f);
    EXPECT_EQ(levels[2], -1.0f);
    // Level to loudness and back is the identity on every curve segment.
    for (std::uint32_t band = 0; band < 20; ++band) {
        for (float level = bandgain_band_threshold(band) + 0.013f; level < 0.99f; level += 0.037f) {
            bandgain_row in{}, out{};
            in.fill(0.5f);
            in[band] = bandgain_band_loudness(band, level);
            bandgain_loudness_to_level(&model, in.data(), out.data());
            EXPECT_NEAR(out[band], level, 2e-6f) << band << " " << level;
        }
    }
}

// Every vector path maps levels to loudness values and back with the portable path's bits, at both
// band counts: values on and between every curve's points, at and around the thresholds and the
// curve ends, out of range, and NaN; and the row loudness of the same levels.
TEST(BandgainLoudness, EveryVectorPathMapsWithThePortableBits) {
    std::uint32_t seed = 3;
    auto random_unit = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) * (1.0f / 16777216.0f);  // 0 ... 1
    };
    const float special[] = {-1.0f, -0.99999988f, -2.0f, 1.0f, 0.9999999f, 3.0f, std::nanf(""), 0.0f, -0.0f};
    for (const std::int32_t rate_class : {1, 3}) {
        bandgain_loudness_model portable{};
        bandgain_loudness_model_init(&portable, rate_class);
        portable.path = simd_path::portable;
        for (const simd_path path : simd_all_paths) {
            if (path == simd_path::portable || !simd_path_runs(path)) continue;
            bandgain_loudness_model wide = portable;
            wide.path = path;
            for (std::uint32_t trial = 0; trial < 4000; ++trial) {
                bandgain_row in{};
                for (std::uint32_t j = 0; j < 20; ++j) {
                    const float u = random_unit();
                    if (trial % 5 == 0)
                        in[j] = special[static_cast<std::uint32_t>(u * 9.0f) % 9];
                    else if (trial % 5 == 1)
                        in[j] = bandgain_band_threshold(j) + (u - 0.5f) * 1e-6f;  // around the threshold
                    else if (trial % 5 == 2)
                        in[j] = loudness_curves[std::min(j, 7u)][static_cast<std::uint32_t>(u * 28.0f)];
                    else
                        in[j] = 2.2f * u - 1.1f;
                }
                bandgain_row a{}, b{};
                a.fill(7.0f);
                b.fill(7.0f);
                bandgain_level_to_loudness(&portable, in.data(), a.data());
                bandgain_level_to_loudness(&wide, in.data(), b.data());
                ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0) << "to loudness, trial " << trial;
                a.fill(7.0f);
                b.fill(7.0f);
                bandgain_loudness_to_level(&portable, in.data(), a.data());
                bandgain_loudness_to_level(&wide, in.data(), b.data());
                ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0) << "to level, trial " << trial;
                // The row loudness of the levels, each band's own loudness from the portable map.
                bandgain_row mapped{}, work_a{}, work_b{};
                bandgain_level_to_loudness(&portable, in.data(), mapped.data());
                work_a.fill(7.0f);
                work_b.fill(7.0f);
                const float row_a = bandgain_row_loudness(&portable, in.data(), mapped.data(), work_a.data());
                const float row_b = bandgain_row_loudness(&wide, in.data(), mapped.data(), work_b.data());
                ASSERT_EQ(std::memcmp(&row_a, &row_b, sizeof row_a), 0) << "row loudness, trial " << trial;
                ASSERT_EQ(std::memcmp(work_a.data(), work_b.data(), sizeof work_a), 0)
                    << "row loudness work, trial " << trial;
            }
        }
    }
}

TEST(BandgainLoudness, RowLoudnessOfAnEvenRowHasNoMeanLift) {
    bandgain_loudness_model model{};
    bandgain_loudness_model_init(&model, 1);
    // Levels equal after the offsets: the weighted mean has no weight, no band is raised by it.
    bandgain_row levels{}, loudness{}, work{};
    for (std::uint32_t j = 0; j < 20; ++j) levels[j] = 0.3f - loudness_band_offsets[j];
    bandgain_level_to_loudness(&model, levels.data(), loudness.data());
    const float even = bandgain_row_loudness(&model, levels.data(), loudness.data(), work.data());
    for (std::uint32_t j = 0; j < 20; ++j) EXPECT_NEAR(work[j], levels[j], 1e-6f) << j;

    // The loudest band sets a floor for the sum; spreading only ever adds.
    float loudest = -1.0f;
    for (std::uint32_t j = 0; j < 20; ++j) loudest = std::max(loudest, loudness[j]);
    EXPECT_GE(even, loudest + 0.0429553f);
}

TEST(BandgainCurves, GainCurveWorkedValues) {
    struct row {
        std::uint32_t amount;
        float tracked, gain;
    };
    const row rows[] = {
        {7, 0.7926661f, 0.0f},
        {7, 0.8064947f, -0.0062228f},                 // the knee end
        {7, 0.7f, 0.9f * (0.7857519f - 0.7f)},        // below the knee
        {7, 0.6f, 0.9f * (0.7857519f - 0.6638002f)},  // below the floor: the floor's lift
        {9, 0.85f, 0.7926661f - 0.85f},
        {9, 0.5f, 0.1288659f},
        {10, 0.6f, 0.1288659f},
    };
    for (const auto& r : rows)
        EXPECT_NEAR(bandgain_leveller_curve(r.tracked, bandgain_histogram_gain_row(r.amount)), r.gain, 2e-7f)
            << r.amount << " " << r.tracked;
    // The knee joins the line on both sides.
    const gain_curve_row* curve = bandgain_histogram_gain_row(7);
    EXPECT_NEAR(bandgain_leveller_curve(curve->upper_knee_end - 1e-6f, curve),
                bandgain_leveller_curve(curve->upper_knee_end, curve), 1e-6f);
    EXPECT_NEAR(bandgain_leveller_curve(curve->lower_knee_start + 1e-6f, curve),
                bandgain_leveller_curve(curve->lower_knee_start, curve), 1e-6f);
    EXPECT_EQ(bandgain_histogram_gain_row(8)->upper_knee_exponent, 7);
    EXPECT_EQ(bandgain_histogram_gain_row(9)->upper_knee_exponent, 0);
    // The band leveller's rows: dead band between the thresholds, knee factor 36.15716 (exponent 6).
    const gain_curve_row* band = bandgain_leveller_gain_row(3);
    EXPECT_NEAR(band->upper_knee_factor, 36.15716f, 2e-5f);
    EXPECT_EQ(band->upper_knee_exponent, 6);
    EXPECT_EQ(bandgain_leveller_curve(0.79f, band), 0.0f);
}

TEST(BandgainCurves, CoefficientCurvesInterpolateTheirGrid) {
    // At a grid point the curve gives its stored value; between points a straight line; beyond the
    // grid the last segment continues.
    for (std::size_t k = 1; k < 23; ++k)
        EXPECT_NEAR(bandgain_coefficient_curve(rise_coefficient_curve, coefficient_curve_grid[k]),
                    rise_coefficient_curve[k], 1e-6f)
            << k;
    const float mid = 0.5f * (coefficient_curve_grid[10] + coefficient_curve_grid[11]);
    EXPECT_NEAR(bandgain_coefficient_curve(fall_coefficient_curve, mid),
                0.5f * (fall_coefficient_curve[10] + fall_coefficient_curve[11]), 1e-6f);
    EXPECT_NEAR(bandgain_coefficient_curve(fall_coefficient_curve, 0.0f), 0.0f, 1e-9f);
    EXPECT_NEAR(fall_coefficient_curve[23], std::exp(-0.000574377 / 0.9999999), 1e-7);
    EXPECT_NEAR(bandgain_time_shape(rise_time_shape, 0.5f), 0.5f * (rise_time_shape[3] + rise_time_shape[4]),
                1e-7f);
    EXPECT_EQ(bandgain_time_shape(fall_time_shape, 0.0f), 0.05f);
}

TEST(BandgainCurves, SpreadNormalisersKeepAnEvenRowEven) {
    const float expected[] = {0.4607263f, 0.3417255f, 0.307544f, 0.3002639f, 0.2993141f};
    for (std::uint32_t bands : {19u, 20u}) {
        const band_spread* s = bandgain_spread_for(bands);
        for (std::uint32_t j = 0; j < 4; ++j) {
            EXPECT_NEAR(s->normalisers[j], expected[j], 1e-6f) << bands << " " << j;
            EXPECT_NEAR(s->normalisers[bands - 1 - j], expected[j], 1e-6f) << bands << " " << j;
        }
        EXPECT_NEAR(s->normalisers[9], expected[4], 1e-6f);
    }
}

}  // namespace
}  // namespace zet
