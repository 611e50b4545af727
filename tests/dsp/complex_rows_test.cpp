/*
 * Checks the complex row product in two stages: the portable path against products worked by hand,
 * then the vector paths this processor can run against the portable result. The order matters,
 * because the portable row becomes the expected one. Rows have one spare element past the count,
 * which shows any write beyond the end.
 */
#include "dsp/complex_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zet {
namespace {

// Plain equality would let 0.0 pass for -0.0, so the bits are compared. Two NaNs count as equal
// whatever their payload; a value differs from itself only when it is NaN.
bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (a != a && b != b);
}

// The product by hand, then every vector path against the portable one over values of every size,
// signed zeros, infinities and values that are not numbers, for every remainder of the row length,
// into a separate row and in place.
TEST(ComplexRows, MultiplyOnEveryPathGivesThePortableBits) {
    // (1 + 2i)(3 - i) = 5 + 5i and (-0.5 + 0.25i)(4 + 8i) = -4 - 3i. Neither factor is conjugated:
    // the first product would then be 1 + 7i.
    const cplx a[2] = {{1.0f, 2.0f}, {-0.5f, 0.25f}};
    const cplx b[2] = {{3.0f, -1.0f}, {4.0f, 8.0f}};
    cplx p[2];
    complex_rows_multiply(simd_path::portable, a, b, p, 2);
    EXPECT_EQ(p[0].re, 5.0f);
    EXPECT_EQ(p[0].im, 5.0f);
    EXPECT_EQ(p[1].re, -4.0f);
    EXPECT_EQ(p[1].im, -3.0f);

    std::mt19937 random(99);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    auto value = [&]() {
        if (random() % 16 == 0) {
            const float specials[] = {0.0f,
                                      -0.0f,
                                      std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(),
                                      1.0e-40f,
                                      3.0e38f};
            return specials[random() % 6];
        }
        // Exponents run from -60 to 39, so products of ordinary values stay far from overflow; the
        // specials above reach the limits.
        return std::ldexp(unit(random), static_cast<int>(random() % 100) - 60);
    };
    for (std::uint32_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 13u, 77u, 80u}) {
        std::vector<cplx> x(count + 1), y(count + 1);
        for (auto& v : x) v = {value(), value()};
        for (auto& v : y) v = {value(), value()};
        std::vector<cplx> want(count + 1, cplx{7.0f, 7.0f});
        complex_rows_multiply(simd_path::portable, x.data(), y.data(), want.data(), count);
        for (simd_path path : simd_all_paths) {
            if (!simd_path_runs(path)) continue;
            std::vector<cplx> got(count + 1, cplx{7.0f, 7.0f});
            std::vector<cplx> in_place = y;
            complex_rows_multiply(path, x.data(), y.data(), got.data(), count);
            // Only the second factor is overwritten here, so this covers output over y, not over
            // x.
            complex_rows_multiply(path, x.data(), in_place.data(), in_place.data(), count);
            for (std::uint32_t k = 0; k < count; ++k) {
                ASSERT_TRUE(same_bits(got[k].re, want[k].re) && same_bits(got[k].im, want[k].im))
                    << static_cast<int>(path) << " " << count << " " << k;
                ASSERT_TRUE(same_bits(in_place[k].re, want[k].re) && same_bits(in_place[k].im, want[k].im));
            }
            // Nothing beyond the row is written.
            EXPECT_EQ(got[count].re, 7.0f);
            EXPECT_EQ(in_place[count].re, y[count].re);
        }
    }
}

}  // namespace
}  // namespace zet
