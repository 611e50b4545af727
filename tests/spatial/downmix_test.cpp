/*
 * Checks downmix_process against gain matrices built here independently of it. Small helpers build
 * one matrix per folding stage, and chaining, averaging or silencing these gives the expected
 * result for each pair of channel counts. The first test fills a block with a known pattern, folds
 * it in place and compares every output bin with the matrix applied to that pattern. The second
 * feeds one channel at a time and compares a few bins with gains written as plain numbers, so it
 * does not depend on the helpers.
 */
#include "core/spatial/downmix.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "qmf_test_buffer.h"

namespace zet {
namespace {

using test::qmf_test_buffer;
using matrix = std::array<std::array<double, 8>, 8>;  // [output position][input position]

matrix identity() {
    matrix m{};
    for (int i = 0; i < 8; ++i) m[i][i] = 1.0;
    return m;
}

// The right-hand matrix acts on the input first, so an 8 to 2 fold is product(six_to_two,
// eight_to_six); swapping the arguments would describe a different fold.
matrix product(const matrix& a, const matrix& b) {
    matrix m{};
    for (int o = 0; o < 8; ++o)
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 8; ++k) m[o][i] += a[o][k] * b[k][i];
    return m;
}

// The folds as matrices over the positions L R C LFE LS RS LB RB.
matrix six_to_two(int mode, double centre_level, double surround_level) {
    // Starting from identity leaves the rows below the folded ones as pass-through; the comparison
    // stops at the target count, so they matter only if a later step uses them.
    matrix m = identity();
    if (mode == 1) {
        // Levels count double: 0.25 gives the centre a gain of 0.5 on each side. The zero in the
        // fourth column drops LFE.
        m[0] = {1, 0, 2 * centre_level, 0, 2 * surround_level, 0, 0, 0};
        m[1] = {0, 1, 2 * centre_level, 0, 0, 2 * surround_level, 0, 0};
    } else {
        // Each surround reaches both sides with opposite signs: LS goes to the left at -0.87 and
        // to the right at 0.5.
        m[0] = {1, 0, 0.707, 0, -0.87, -0.5, 0, 0};
        m[1] = {0, 1, 0.707, 0, 0.5, 0.87, 0, 0};
    }
    return m;
}

matrix eight_to_six(int mode) {
    matrix m = identity();
    if (mode == 1) {
        m[4] = {0, 0, 0, 0, 1, 0, 1, 0};
        m[5] = {0, 0, 0, 0, 0, 1, 0, 1};
    } else {
        // Each back channel spreads over both surrounds. Chained with the matrix fold to two, LB
        // reaches the left at -0.87 * 0.87 - 0.5 * 0.5 = -1.0069 and the right at 0.5 * 0.87 +
        // 0.87 * 0.5 = 0.87.
        m[4] = {0, 0, 0, 0, 1, 0, 0.87, 0.5};
        m[5] = {0, 0, 0, 0, 0, 1, 0.5, 0.87};
    }
    return m;
}

matrix to_mono(const matrix& two) {
    matrix m = two;
    // Mono is the mean of the two sides, so matrix-mode LS ends up at 0.5 * -0.87 + 0.5 * 0.5 =
    // -0.185.
    for (int i = 0; i < 8; ++i) m[0][i] = 0.5 * two[0][i] + 0.5 * two[1][i];
    return m;
}

matrix silence_from(const matrix& folded, int first) {
    matrix m = folded;
    for (int o = first; o < 8; ++o) m[o] = {};
    return m;
}

// Only the first target rows and the first channels columns of expected are read; the rest may
// hold anything.
struct fold_case {
    const char* name;
    std::uint32_t channels;
    std::uint32_t target;
    std::int32_t mode;
    float centre_level;
    float surround_level;
    matrix expected;
};

TEST(Downmix, FoldsFollowTheirMatrices) {
    const float c = downmix_default_centre_level;
    const float s = downmix_default_surround_level;
    const fold_case cases[] = {
        {"6 to 2, levels", 6, 2, 1, c, s, six_to_two(1, c, s)},
        {"6 to 2, levels 0.25 and 0.3535", 6, 2, 1, 0.25f, 0.3535f, six_to_two(1, 0.25, 0.3535)},
        {"6 to 2, matrix", 6, 2, 2, c, s, six_to_two(2, c, s)},
        {"6 to 2, mode 0 is the matrix", 6, 2, 0, c, s, six_to_two(2, c, s)},
        {"8 to 6, levels", 8, 6, 1, c, s, eight_to_six(1)},
        {"8 to 6, matrix", 8, 6, 2, c, s, eight_to_six(2)},
        {"8 to 2, levels", 8, 2, 1, c, s, product(six_to_two(1, c, s), eight_to_six(1))},
        {"8 to 2, matrix", 8, 2, 2, c, s, product(six_to_two(2, c, s), eight_to_six(2))},
        {"2 to 1", 2, 1, 1, c, s, to_mono(identity())},
        {"6 to 1, levels", 6, 1, 1, c, s, to_mono(six_to_two(1, c, s))},
        {"8 to 1, matrix", 8, 1, 2, c, s, to_mono(product(six_to_two(2, c, s), eight_to_six(2)))},
        // Blocks without a layout of their own fold as the next larger one, absent positions silent.
        {"3 to 2, levels", 3, 2, 1, c, s, six_to_two(1, c, s)},
        {"3 to 1, levels", 3, 1, 1, c, s, to_mono(six_to_two(1, c, s))},
        {"4 to 2, matrix", 4, 2, 2, c, s, six_to_two(2, c, s)},
        {"5 to 2, levels", 5, 2, 1, c, s, six_to_two(1, c, s)},
        {"7 to 6, levels", 7, 6, 1, c, s, eight_to_six(1)},
        {"7 to 2, matrix", 7, 2, 2, c, s, product(six_to_two(2, c, s), eight_to_six(2))},
        // Targets without a fold of their own take the largest fold below them.
        {"8 to 7, levels", 8, 7, 1, c, s, silence_from(eight_to_six(1), 6)},
        {"6 to 4, levels", 6, 4, 1, c, s, silence_from(six_to_two(1, c, s), 2)},
        {"8 to 5, matrix", 8, 5, 2, c, s, silence_from(product(six_to_two(2, c, s), eight_to_six(2)), 2)},
        // Nothing to fold: the count is raised over silent positions.
        {"2 to 6", 2, 6, 1, c, s, silence_from(identity(), 2)},
        {"1 to 1", 1, 1, 1, c, s, identity()},
    };
    for (const std::uint32_t bins : {77u, 192u}) {  // hybrid rows; high-band rows at 192000 Hz
        for (const auto& fc : cases) {
            SCOPED_TRACE(std::string(fc.name) + ", " + std::to_string(bins) + " bins");
            // The fold overwrites its input, so each case needs a fresh buffer.
            qmf_test_buffer b(bins);
            b.fill_pattern(fc.channels);  // the rest stays NaN: positions the block lacks are never read
            b->channels = fc.channels;
            b->slots = 4;
            b->bands = bins;
            downmix_process(b.get(), fc.target, fc.centre_level, fc.surround_level, fc.mode);
            EXPECT_EQ(b->channels, fc.target);
            EXPECT_EQ(b->slots, 4u);
            EXPECT_EQ(b->bands, bins);
            for (std::uint32_t o = 0; o < fc.target; ++o)
                for (std::uint32_t slot = 0; slot < 4; ++slot)
                    for (std::uint32_t k = 0; k < bins; ++k) {
                        double re = 0.0, im = 0.0;
                        // Summing over the supplied channels alone makes absent positions count as
                        // silence. For 2 to 6 the sums for outputs 2 to 5 are zero, and a NaN left
                        // there would fail the comparison.
                        for (std::uint32_t i = 0; i < fc.channels; ++i) {
                            // The input is regenerated from the pattern because the buffer now
                            // holds the folded output.
                            const cplx in = qmf_test_buffer::pattern(i, slot, k);
                            re += fc.expected[o][i] * in.re;
                            im += fc.expected[o][i] * in.im;
                        }
                        const cplx out = b.at(o, slot, k);
                        ASSERT_NEAR(out.re, re, 1e-6) << "channel " << o << " slot " << slot << " bin " << k;
                        ASSERT_NEAR(out.im, im, 1e-6) << "channel " << o << " slot " << slot << " bin " << k;
                    }
            // Dropped channels keep what they held.
            for (std::uint32_t ch = fc.target; ch < fc.channels; ++ch)
                for (std::uint32_t k = 0; k < bins; ++k) {
                    // Exact equality holds because these samples must be untouched, not
                    // recomputed. The loop is empty when the target is not below the input count.
                    ASSERT_EQ(b.at(ch, 3, k).re, qmf_test_buffer::pattern(ch, 3, k).re) << "channel " << ch;
                    ASSERT_EQ(b.at(ch, 3, k).im, qmf_test_buffer::pattern(ch, 3, k).im) << "channel " << ch;
                }
        }
    }
}

// The worked values, on single channels.
TEST(Downmix, CentreAndSurroundReachLeftAndRightAsGiven) {
    struct row {
        std::uint32_t channels;
        std::uint32_t source;
        std::int32_t mode;
        // Gains from the source channel to each output, not sample values.
        float left, right;
    };
    const row rows[] = {
        {6, 2, 1, 0.707f, 0.707f},  // centre, default levels
        {6, 4, 2, -0.87f, 0.5f},    // left surround, matrix
        {6, 5, 2, -0.5f, 0.87f},    // right surround, matrix
        {8, 6, 1, 1.0f, 0.0f},      // left back, levels
        {6, 3, 1, 0.0f, 0.0f},      // the low-frequency effects channel is dropped
        {8, 3, 2, 0.0f, 0.0f},
    };
    for (const auto& r : rows) {
        qmf_test_buffer b(77);
        // The silent channels need real zeros, since a NaN in any of them would spread into the
        // sums.
        for (std::uint32_t ch = 0; ch < r.channels; ++ch) b.fill_channel(ch, {0.0f, 0.0f});
        // Different real and imaginary values reveal a swap or a lost sign.
        b.fill_channel(r.source, {0.5f, -0.25f});
        b->channels = r.channels;
        b->bands = 77;
        downmix_process(b.get(), 2, downmix_default_centre_level, downmix_default_surround_level, r.mode);
        // For left surround in matrix mode this expects 0.5 * -0.87 = -0.435, and the imaginary
        // part below -0.25 * -0.87 = 0.2175.
        EXPECT_NEAR(b.at(0, 1, 40).re, 0.5f * r.left, 1e-6f) << r.source;
        EXPECT_NEAR(b.at(0, 1, 40).im, -0.25f * r.left, 1e-6f) << r.source;
        // Bin 76 is the last of the 77, so a loop ending early would show here.
        EXPECT_NEAR(b.at(1, 2, 76).re, 0.5f * r.right, 1e-6f) << r.source;
    }
}

}  // namespace
}  // namespace zet
