/*
 * Tests a bank of complex filters that run over three histories of samples. One filter is first
 * worked out by hand on the portable path, which fixes the sign convention and the choice of
 * history. The portable path then serves as the reference for each vector path the processor can
 * run, over 200 rounds of random tables and histories.
 */
#include "dsp/split_bank.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace zet {
namespace {

// One filter by hand, then every vector path against the portable one over values of every size,
// signed zeros and infinities: the same bits, or NaN on both sides.
TEST(SplitBank, EveryPathGivesThePortableBits) {
    std::mt19937 random(4242);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // No NaN is fed in: one in the output comes from the arithmetic, as when infinities of
    // opposite sign are added. Specials are rare because a single infinity among the taps swamps
    // the whole sum.
    auto value = [&]() {
        if (random() % 32 == 0) {
            const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), 1.0e-40f,
                                      -3.0e38f};
            return specials[random() % 5];
        }
        return std::ldexp(unit(random), static_cast<int>(random() % 80) - 60);
    };
    {
        // With the table zeroed, only the two taps set below add to filter 9. The first and third
        // histories stay zero, so reading the wrong one would give 0.
        split_bank_table table{};
        split_bank_history first{}, second{}, third{};
        table.re[0][9] = 2.0f;  // filter 9 reads the second history
        table.im[12][9] = 0.5f;
        second[0] = {1.0f, -3.0f};
        second[12] = {4.0f, 8.0f};
        std::array<cplx, split_bank_filters> out{};
        split_bank_apply(simd_path::portable, table, first.data(), second.data(), third.data(), out);
        // A complex product: real 2 x 1 - 0.5 x 8 = -2, imaginary 2 x -3 + 0.5 x 4 = -4.
        EXPECT_EQ(out[9].re, 2.0f - 0.5f * 8.0f);
        EXPECT_EQ(out[9].im, -6.0f + 0.5f * 4.0f);
    }
    for (int round = 0; round < 200; ++round) {
        split_bank_table table{};
        split_bank_history first{}, second{}, third{};
        for (std::uint32_t n = 0; n < split_bank_taps; ++n) {
            for (std::uint32_t b = 0; b < split_bank_filters; ++b) {
                table.re[n][b] = unit(random);
                table.im[n][b] = unit(random);
            }
            first[n] = {value(), value()};
            second[n] = {value(), value()};
            third[n] = {value(), value()};
        }
        std::array<cplx, split_bank_filters> want{};
        split_bank_apply(simd_path::portable, table, first.data(), second.data(), third.data(), want);
        for (const simd_path path : simd_all_paths) {
            if (!simd_path_runs(path)) continue;
            std::array<cplx, split_bank_filters> got{};
            split_bank_apply(path, table, first.data(), second.data(), third.data(), got);
            for (std::uint32_t b = 0; b < split_bank_filters; ++b) {
                const float got_parts[] = {got[b].re, got[b].im};
                const float want_parts[] = {want[b].re, want[b].im};
                for (int part = 0; part < 2; ++part) {
                    const float g = got_parts[part], w = want_parts[part];
                    // Here the ASSERT sits in the test body, so the first mismatch ends the test.
                    ASSERT_TRUE((std::isnan(g) && std::isnan(w)) ||
                                std::bit_cast<std::uint32_t>(g) == std::bit_cast<std::uint32_t>(w))
                        << "path " << static_cast<int>(path) << ", filter " << b << ": " << g << " against "
                        << w;
                }
            }
        }
    }
}

}  // namespace
}  // namespace zet
