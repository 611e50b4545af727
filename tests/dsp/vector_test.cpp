/*
 * Tests the float vector helpers: extremes, fill, elementwise maximum, constant gain and the delay
 * crossfade. The first three tests compare with written-out results or a plain loop. The crossfade
 * is checked against its formula and then, path by path, against the portable code. Several calls
 * write over their own input, because working in place is part of what is being tested.
 */
#include "dsp/vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zet {
namespace {

TEST(Vector, ExtremesOfPositiveNegativeMixedAndEmptyVectors) {
    struct extremes_case {
        std::vector<float> values;
        float max, min, max_abs;
    };
    // An empty vector gives 0 for each of the extremes, not an infinity or an error.
    const extremes_case cases[] = {
        {{0.25f, 3.0f, 1.0f}, 3.0f, 0.25f, 3.0f},
        {{-0.5f, -7.0f, -2.0f}, -0.5f, -7.0f, 7.0f},
        {{-4.0f, 1.0f, 3.5f}, 3.5f, -4.0f, 4.0f},  // largest magnitude is the minimum
        {{-1.0f, 6.0f, 0.0f}, 6.0f, -1.0f, 6.0f},  // ... or the maximum
        {{-2.0f}, -2.0f, -2.0f, 2.0f},
        {{}, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vector_max(c.values), c.max);
        EXPECT_EQ(vector_min(c.values), c.min);
        EXPECT_EQ(vector_max_abs(c.values), c.max_abs);
        EXPECT_EQ(vector_max_abs_dup(c.values), c.max_abs);
    }
}

TEST(Vector, FourLaneMaxAbsAgreesWithThePlainOneAtEveryLengthAndPosition) {
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // Lengths 0 to 41 cover no full group of four, up to ten groups, and each remainder from 0 to
    // 3.
    for (std::size_t n = 0; n <= 41; ++n) {
        std::vector<float> v(n);
        for (auto& x : v) x = g(rng);
        // Starting from 0 gives the expected result for the empty vector as well.
        float want = 0.0f;
        for (float x : v) want = std::max(want, std::fabs(x));
        EXPECT_EQ(vector_max_abs(v), want) << n;
        EXPECT_EQ(vector_max_abs_dup(v), want) << n;
        // The peak in every lane and in the tail.
        for (std::size_t at = 0; at < n; ++at) {
            std::vector<float> w = v;
            // 100 is far above what a unit normal yields, so it is the peak wherever it stands.
            // The sign follows the position: even ones positive, odd ones negative, so a missing
            // absolute value shows.
            w[at] = (at % 2 == 0 ? 1.0f : -1.0f) * 100.0f;
            EXPECT_EQ(vector_max_abs_dup(w), 100.0f) << n << " " << at;
        }
    }
}

TEST(Vector, FillMaxEveryAndMultiplyInAndOutOfPlace) {
    std::vector<float> a = {1.0f, -2.0f, 3.0f, -4.0f, 5.0f};
    std::vector<float> floor(5);
    vector_fill(floor, -2.5f);
    EXPECT_EQ(floor, std::vector<float>(5, -2.5f));

    // The limiter's lower clamp: max(x, -ceiling), into the floor array itself.
    vector_max_every(a, floor, floor);
    // Only the fourth value is clamped: -4 lies below -2.5, while -2 lies above it and stays.
    EXPECT_EQ(floor, (std::vector<float>{1.0f, -2.0f, 3.0f, -2.5f, 5.0f}));

    std::vector<float> scaled(5);
    vector_mul_const(a, 0.5f, scaled);
    EXPECT_EQ(scaled, (std::vector<float>{0.5f, -1.0f, 1.5f, -2.0f, 2.5f}));
    // The two-argument form overwrites its input. The result also shows that the call before it
    // left a unchanged.
    vector_mul_const(a, -2.0f);
    EXPECT_EQ(a, (std::vector<float>{-2.0f, 4.0f, -6.0f, 8.0f, -10.0f}));

    // Spans of unequal length: only the common part is written.
    std::vector<float> longer(7, 9.0f);
    vector_mul_const(std::span<const float>(scaled), 2.0f, longer);
    EXPECT_EQ(longer, (std::vector<float>{1.0f, -2.0f, 3.0f, -4.0f, 5.0f, 9.0f, 9.0f}));
    // The shortest of the three spans sets the length, here 2: max(-2, 0.5) = 0.5 and max(4, -1) =
    // 4. The other five values remain from the previous call.
    vector_max_every(std::span<const float>(a).first(2), scaled, longer);
    EXPECT_EQ(longer, (std::vector<float>{0.5f, 4.0f, 3.0f, -4.0f, 5.0f, 9.0f, 9.0f}));
}

// The crossfade against its definition, then every vector path against the portable one, bit for
// bit, at lengths with and without a remainder and in place (x the same array as y).
TEST(Vector, DelayCrossfadeOnEveryPathGivesThePortableBits) {
    const crossfade_gains gains{0.8125f, 0.6f, 1.0f, 0.55f, 256.0f};
    {
        const std::vector<float> rise = {0.0f, 0.25f, 0.75f, 1.0f};
        std::vector<float> delay = {1.0f, 2.0f, 3.0f, 4.0f};
        const std::vector<float> x = {5.0f, 6.0f, 7.0f, 8.0f};
        std::vector<float> y(4);
        // Output is made from what the delay held before the call; x only replaces it, for use by
        // the next block.
        vector_delay_crossfade(simd_path::portable, rise.data(), gains, delay.data(), x.data(), y.data(), 4);
        for (std::size_t i = 0; i < 4; ++i) {
            // The second gain pair follows the same curve read backwards. For i = 1: 0.25 x 0.8125
            // x 0.6 + 0.75 x 0.55 = 0.534375, so y is 2 x 0.534375 x 256 = 273.6.
            const float gain = rise[i] * 0.8125f * 0.6f + rise[3 - i] * 1.0f * 0.55f;
            // The comparison is exact, so the order of the multiplications matters: another
            // grouping can round differently in the last bit.
            EXPECT_EQ(y[i], static_cast<float>(i + 1) * gain * 256.0f);
        }
        EXPECT_EQ(delay, x);
    }
    std::mt19937 random(77);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (const std::size_t n :
         {std::size_t{3}, std::size_t{8}, std::size_t{13}, std::size_t{64}, std::size_t{256}}) {
        std::vector<float> rise(n), x(n), delay(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Maps -1 ... 1 to 0 ... 1, the range of a rising fade.
            rise[i] = 0.5f + 0.5f * unit(random);
            x[i] = std::ldexp(unit(random), static_cast<int>(random() % 60) - 40);
            delay[i] = std::ldexp(unit(random), static_cast<int>(random() % 60) - 40);
        }
        // Each call overwrites the delay, so every run needs its own copy of the starting
        // contents.
        std::vector<float> want_delay = delay, want_y(n);
        vector_delay_crossfade(simd_path::portable, rise.data(), gains, want_delay.data(), x.data(),
                               want_y.data(), n);
        for (const simd_path path : simd_all_paths) {
            if (!simd_path_runs(path)) continue;
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", n " << n);
            std::vector<float> got_delay = delay, in_place = x;
            // With x and y the same array, a path must load each x before storing the y that
            // replaces it.
            vector_delay_crossfade(path, rise.data(), gains, got_delay.data(), in_place.data(),
                                   in_place.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(in_place[i]), std::bit_cast<std::uint32_t>(want_y[i]))
                    << i;
            // Compared with the untouched x, since in_place now holds the output.
            EXPECT_EQ(got_delay, x);
        }
    }
}

}  // namespace
}  // namespace zet
