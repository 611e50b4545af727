#include "dsp/level.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zet {
namespace {

// The inline power-of-two product must round exactly as the library does, everywhere: at every
// binary exponent of x (subnormals, zero, infinity and NaN included), both signs, and shifts on both
// sides of the range where it hands over to the library.
TEST(Level, LdexpGivesTheLibrarysBitsForEveryExponentAndShift) {
    constexpr std::uint32_t mantissas[] = {0u, 1u, 0x2aaaabu, 0x400000u, 0x555555u, 0x7fffffu};
    for (std::uint32_t biased = 0; biased <= 255; ++biased)
        for (std::uint32_t mantissa : mantissas)
            for (std::uint32_t sign : {0u, 1u}) {
                const float x = std::bit_cast<float>(sign << 31 | biased << 23 | mantissa);
                for (int shift = -300; shift <= 300; ++shift)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(dsp_ldexp(x, shift)),
                              std::bit_cast<std::uint32_t>(std::ldexp(x, shift)))
                        << std::hexfloat << x << " by 2^" << shift;
            }
}

TEST(Level, ConversionsGiveTheWorkedValues) {
    EXPECT_NEAR(dsp_level_to_linear(-6.0f / 130.0f, level_to_amplitude_log2), 0.50117f, 2e-4f);
    EXPECT_NEAR(dsp_linear_to_level(0.5f, 0, scale_amplitude_to_level), -0.0463137f, 1e-6f);
    EXPECT_NEAR(dsp_linear_to_level(1.0f, 0, scale_amplitude_to_level), -0.0000057f, 1e-6f);
    // Zero has the largest shift; callers that can see silence test for it first.
    EXPECT_NEAR(dsp_linear_to_level(0.0f, 3, scale_amplitude_to_level),
                0.046312332f * (3.0f - 62.6666259765625f), 1e-5f);

    gain_mant_exp g{};
    dsp_level_to_gain_record(&g, 0.0f, scale_level_to_amplitude_exp);
    EXPECT_EQ(g.mantissa, 1.0f);
    EXPECT_EQ(g.exponent, 0);
    dsp_level_to_gain_record(&g, 20.0f / 130.0f, scale_level_to_amplitude_exp);
    EXPECT_NEAR(g.mantissa, 9.99471f, 1e-4f);
}

// The vector conversion of a row of levels against the scalar one, bit for bit: ordinary levels,
// whole and half values, both sides of zero, the clamp at +-1e6, NaN and infinity, powers of two
// beyond the normal range, and scales whose own power of two is out of it.
TEST(Level, GainRecordsOfARowMatchTheScalarConversion) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> ordinary(-1.2f, 1.2f);
    const float specials[] = {0.0f,
                              -0.0f,
                              0.5f,
                              -0.5f,
                              1.0f,
                              -1.0f,
                              6.0f,
                              -6.0f,
                              1.0e6f,
                              -1.0e6f,
                              3.0e6f,
                              -3.0e6f,
                              46323.5f,
                              -46323.5f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              1.0e-30f};
    std::vector<float> levels(400);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = i % 3 == 0 ? specials[random() % std::size(specials)] : ordinary(random);
    for (gain_mant_exp scale : {scale_level_to_amplitude_exp, gain_mant_exp{0.75f, -3},
                                gain_mant_exp{0.5f, 130}, gain_mant_exp{0.5f, -130}}) {
        for (std::uint32_t count : {0u, 3u, 4u, 20u, 400u}) {
            std::vector<gain_mant_exp> wide(400, gain_mant_exp{-2.0f, 9}), portable = wide;
            dsp_levels_to_gain_records(wide.data(), levels.data(), scale, count);
            dsp_levels_to_gain_records_portable(portable.data(), levels.data(), scale, count);
            for (std::size_t i = 0; i < wide.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide[i].mantissa),
                          std::bit_cast<std::uint32_t>(portable[i].mantissa))
                    << levels[i] << " " << scale.exponent << " " << i;
                ASSERT_EQ(wide[i].exponent, portable[i].exponent);
            }
        }
    }
}

TEST(Level, LogAddFollowsThePowerSumAndItsLimits) {
    struct row {
        float a, b, expected;
    };
    const row rows[] = {
        {-0.1f, -0.1f, -0.0768441f},  // equal levels: +3.01 dB
        {-1.0f, -1.0f, -0.9768441f},
        {0.99f, 0.99f, 1.0f},                // clipped
        {2.0f, 0.0f, 2.0f},                  // beyond 20 dB: the larger, not clipped
        {0.0f, -0.1538461595773697f, 0.0f},  // exactly 20 dB apart
    };
    for (const auto& r : rows)
        EXPECT_NEAR(dsp_level_log_add(r.a, r.b), r.expected, 2e-6f) << r.a << " " << r.b;
}

TEST(Level, RatiosAndReciprocals) {
    EXPECT_NEAR(dsp_recip(0.75f), 0.6666667f, 1e-6f);
    struct row {
        float a, b, expected;
    };
    const row rows[] = {
        {0.3f, 0.7f, 0.4285715f}, {0.3f, -0.7f, -0.4285715f}, {0.2f, 0.0f, 0.0f},        {0.5f, 0.5f, 1.0f},
        {-0.5f, 0.5f, -1.0f},     {-0.0f, 1e-3f, 0.0f},       {0.002f, -0.008f, -0.25f},
    };
    for (const auto& r : rows)
        EXPECT_NEAR(dsp_clipped_ratio(r.a, r.b), r.expected, 1e-6f) << r.a << " " << r.b;
    EXPECT_EQ(dsp_clipped_ratio(-0.0f, -0.0f), 0.0f);
    EXPECT_NEAR(dsp_recip_sqrt(0.5f), 0.5f / std::sqrt(0.5f), 1e-4f);
    EXPECT_NEAR(dsp_recip_cbrt(0.5f), 0.5f * std::cbrt(2.0f), 1e-3f);
}

TEST(Level, NormalisingShift) {
    EXPECT_EQ(dsp_normalising_shift(0.0f), 60);
    EXPECT_EQ(dsp_normalising_shift(0.5f), 0);
    EXPECT_EQ(dsp_normalising_shift(-0.99f), 0);
    EXPECT_EQ(dsp_normalising_shift(0.25f), 1);
    EXPECT_EQ(dsp_normalising_shift(4.0f), 0);
    EXPECT_EQ(dsp_normalising_shift(0.3f), 1);
}

TEST(Level, KneesAndSmoothing) {
    const knee_params p{-0.05f, 0.5f, 2.0f, 0.01f, -0.005f};
    // Below: slope limited by the floor; above the width: offset added; inside: the cubic.
    EXPECT_NEAR(dsp_soft_knee_cubic(p, 0.2f, 0.1f), 2.0f * (0.1f + std::max(0.5f * -0.05f, -0.05f)), 1e-7f);
    EXPECT_NEAR(dsp_soft_knee_cubic(p, 0.0f, 0.1f), 2.0f * (0.0f + (-0.005f + 0.05f)), 1e-7f);
    EXPECT_NEAR(dsp_soft_knee_cubic(p, 0.0f, 0.01f), 2.0f * 4.0f * (0.01f * 0.01f * 0.01f * 2.0f), 1e-9f);
    EXPECT_NEAR(dsp_soft_knee_square(p, 0.0f, 0.01f), 2.0f * ((0.02f * 0.02f) * 2.0f), 1e-9f);

    const smoothing_params r{-0.01f, -0.002f, 0.5f, 0.1f};
    EXPECT_NEAR(dsp_smooth_attack_release(r, 0.0f, 0.0f), 0.0f, 1e-9f);    // equal: the rising branch
    EXPECT_NEAR(dsp_smooth_attack_release(r, 0.0f, 0.1f), 0.09f, 1e-7f);   // rise lags at most 0.01
    EXPECT_NEAR(dsp_smooth_attack_release(r, 0.1f, 0.0f), 0.098f, 1e-7f);  // fall limited to 0.002
}

TEST(Level, BandGainsCeilingLowersOnlyBandsOverIt) {
    float l0[2] = {0.1f, -0.2f}, l1[2] = {0.05f, -0.1f};
    float g0[2] = {0.0f, 0.0f}, g1[2] = {0.02f, 0.0f};
    const float* levels[2] = {l0, l1};
    float* gains[2] = {g0, g1};
    dsp_band_gains_ceiling(levels, gains, 2, 2, -0.1f);
    EXPECT_NEAR(g0[0], -0.2f, 1e-7f);
    EXPECT_NEAR(g1[0], -0.18f, 1e-7f);
    EXPECT_EQ(g0[1], 0.0f);  // loudest equals the ceiling: unchanged
    EXPECT_EQ(g1[1], 0.0f);
}

TEST(Level, VectorPowerOfTwoScaling) {
    float v[3] = {1.0f, -0.75f, 0.25f};
    dsp_vector_scale_pow2(v, 3, 3);
    EXPECT_EQ(v[0], 8.0f);
    EXPECT_EQ(v[1], -6.0f);
    dsp_vector_scale_pow2(v, -100, 1);  // clamped to -60
    EXPECT_EQ(v[0], std::ldexp(8.0f, -60));
    EXPECT_EQ(dsp_vector_block_exponent(v + 1, 2), 0);
}

}  // namespace
}  // namespace zet
