#include "dsp/ratio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zet {
namespace {

TEST(Ratio, ClippedRatioUnitQuotientClipAndTinyDivisor) {
    struct ratio_case {
        float a, b, want, tolerance;
    };
    const ratio_case cases[] = {
        {0.3f, 0.7f, 0.4285714f, 0.01f},
        {-0.3f, 0.7f, -0.4285714f, 0.01f},
        {1e-6f, 3e-6f, 0.3333333f, 0.01f},  // small operands are normalised first
        {0.25f, 0.5f, 0.5f, 1e-4f},         // the guess of the reciprocal is exact at 0.5 and 1
        {0.7f, 0.7f, 1.0f, 0.0f},
        {-5.0f, 0.7f, -1.0f, 0.0f},
        {5.0f, 0.7f, 1.0f, 0.0f},
        {0.0f, 0.7f, 0.0f, 0.0f},
        {1.0f, 5e-9f, 0.0f, 0.0f},  // divisor at the threshold
        {1.0f, 0.0f, 0.0f, 0.0f},
        // Outside what the callers pass: a negative divisor and one above 1 still give a / b.
        {0.3f, -0.7f, -0.4285714f, 0.01f},
        {-0.3f, -0.7f, 0.4285714f, 0.01f},
        {0.9f, -0.7f, -1.0f, 0.0f},
        {2.5f, 8.0f, 0.3125f, 0.01f},
        {1.0f, std::numeric_limits<float>::infinity(), 0.0f, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(dsp_clipped_ratio_unit(c.a, c.b), c.want, c.tolerance) << c.a << " / " << c.b;
    }
    // Just above the threshold the quotient is formed.
    EXPECT_NEAR(dsp_clipped_ratio_unit(3e-9f, 6e-9f), 0.5f, 0.01f);
}

TEST(Ratio, ClippedRatioUnitFollowsTheQuotient) {
    // The low-shelf slope: a divisor of width x 0.015624523 for widths 2 ... 64.
    float worst = 0.0f;
    for (int width = 2; width <= 64; ++width) {
        const float b = static_cast<float>(width) * 0.015624523f;
        for (int i = -999; i < 1000; ++i) {
            const float a = b * static_cast<float>(i) / 1000.0f;
            worst = std::max(worst, std::fabs(dsp_clipped_ratio_unit(a, b) - a / b));
        }
    }
    // The guess of the reciprocal is off by up to 1.8 %; measured worst 0.0177.
    EXPECT_LT(worst, 0.018f) << worst;
}

TEST(Ratio, Atan2TurnsAtTheAxesDiagonalsAndOrigin) {
    const float diagonal = 0.16864014f - 0.043182373f;  // 0.1254578 turns, a little above 1/8
    struct angle_case {
        float y, x, want;
    };
    const angle_case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {0.0f, 1.0f, 0.0f},
        {0.25f, 0.0f, 0.25f},
        {0.0f, -0.5f, 0.5f},
        {-0.25f, 0.0f, -0.25f},
        {0.5f, 0.5f, diagonal},
        {0.5f, -0.5f, 0.5f - diagonal},
        {-0.5f, -0.5f, diagonal - 0.5f},
        {-0.5f, 0.5f, -diagonal},
        {1e-9f, 1e-9f, 0.0f},  // both below the smallest divisor
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(dsp_atan2_turns(c.y, c.x), c.want) << c.y << ", " << c.x;

    // Just off the diagonal on the steep side the angle is taken from the swapped ratio.
    EXPECT_NEAR(dsp_atan2_turns(0.50001f, 0.5f), 0.25f - diagonal, 1e-4f);
    EXPECT_NEAR(dsp_atan2_turns(0.5f, 0.50001f), diagonal, 1e-4f);
}

TEST(Ratio, Atan2TurnsFollowsTheTrueAngleAllRound) {
    float worst = 0.0f;
    for (int step = -2047; step <= 2048; ++step) {
        const double angle = 2.0 * M_PI * step / 4096.0;
        for (const double radius : {1e-6, 0.3, 0.999, 40.0}) {
            const float got = dsp_atan2_turns(static_cast<float>(radius * std::sin(angle)),
                                              static_cast<float>(radius * std::cos(angle)));
            EXPECT_GT(got, -0.5f);
            EXPECT_LE(got, 0.5f);
            float error = std::fabs(got - static_cast<float>(step / 4096.0));
            error = std::min(error, 1.0f - error);  // -0.5 and 0.5 are the same direction
            worst = std::max(worst, error);
        }
    }
    // Measured worst 0.00165 turns, under two steps of the 1024-step angle index.
    EXPECT_LT(worst, 0.0017f) << worst;
}

}  // namespace
}  // namespace zet
