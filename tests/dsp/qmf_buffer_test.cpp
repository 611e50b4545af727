/*
 * Checks the operations on a QMF buffer of 8 channels by 4 slots, first against numbers worked by
 * hand and then vector code against the portable loops. The fixture owns the bytes and has the
 * buffer laid out in them; a test fills the planes, runs one operation and reads the planes or the
 * returned arrays back. For the path comparison the planes hold random values that include
 * infinities and NaN, and both sides start from the same data. Results are compared by their bits,
 * except that two NaNs count as equal.
 */
#include "dsp/qmf_buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace zet {
namespace {

// The buffer is laid out in the bytes of memory, so that vector must not be resized afterwards. A
// copied fixture would still point into the bytes of the first one.
struct fixture_buffer {
    std::vector<unsigned char> memory;
    qmf_buffer* buffer = nullptr;
    explicit fixture_buffer(std::uint32_t row_capacity) {
        // The layout runs twice with the same arguments: over a null carver to learn the size,
        // then over the real bytes.
        carver count(nullptr);
        qmf_buffer_layout(count, 8, 4, row_capacity);
        memory.assign(count.used(), 0xff);  // NaN bytes: nothing may read them
        carver c(memory.data());
        buffer = qmf_buffer_layout(c, 8, 4, row_capacity);
        // Both passes must take the same number of bytes, or the second would not match the size
        // allocated from the first.
        EXPECT_EQ(c.used(), count.used());
    }
    // Writes all 8 channels over the whole row capacity, whatever counts are passed, so a test can
    // tell untouched rows from changed ones. The value names its channel: channel 3 holds (4, -2),
    // so a moved row shows where it came from.
    void fill(std::uint32_t channels, std::uint32_t bands) {
        buffer->channels = channels;
        buffer->bands = bands;
        for (std::uint32_t ch = 0; ch < 8; ++ch)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < buffer->row_capacity; ++k)
                    buffer->planes[ch][s][k] = {float(ch + 1), -float(ch + 1) * 0.5f};
    }
};

TEST(QmfBuffer, RowsAreAlignedAndDistinct) {
    fixture_buffer f(80);
    for (std::uint32_t ch = 0; ch < 8; ++ch)
        for (std::uint32_t s = 0; s < 4; ++s)
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.buffer->planes[ch][s]) % 32, 0u);
    EXPECT_NE(f.buffer->planes[0][0], f.buffer->planes[0][1]);
}

TEST(QmfBuffer, FillMissingChannels) {
    fixture_buffer f(77);
    f.fill(6, 77);
    qmf_fill_missing_channels(f.buffer, 8);  // surrounds move to the backs
    EXPECT_EQ(f.buffer->channels, 8u);
    // Channel 3 keeps its own 4. The 5 and 6 now found in channels 6 and 7 were in 4 and 5, which
    // end up zero.
    EXPECT_EQ(f.buffer->planes[3][2][10].re, 4.0f);
    EXPECT_EQ(f.buffer->planes[6][2][10].re, 5.0f);
    EXPECT_EQ(f.buffer->planes[7][2][10].re, 6.0f);
    EXPECT_EQ(f.buffer->planes[4][2][10].re, 0.0f);
    EXPECT_EQ(f.buffer->planes[5][2][10].im, 0.0f);

    f.fill(2, 77);
    // With two channels there is nothing to move: channels 2 to 5 lose the 3 to 6 that fill wrote
    // and become zero, up to the last band, 76.
    qmf_fill_missing_channels(f.buffer, 6);
    for (std::uint32_t ch = 2; ch < 6; ++ch) EXPECT_EQ(f.buffer->planes[ch][3][76].re, 0.0f);
    EXPECT_EQ(f.buffer->planes[6][3][76].re, 7.0f);  // beyond the target: untouched

    f.fill(8, 77);
    // A target below the present count leaves the count at 8.
    qmf_fill_missing_channels(f.buffer, 6);
    EXPECT_EQ(f.buffer->channels, 8u);
}

TEST(QmfBuffer, BandPeaksGiveHeadroomExponents) {
    fixture_buffer f(80);
    f.fill(1, 77);
    for (std::uint32_t s = 0; s < 4; ++s)
        for (std::uint32_t k = 0; k < 80; ++k) f.buffer->planes[0][s][k] = {0.0f, 0.0f};
    // One peak per band, each in another slot, one of them negative and imaginary: the scan has to
    // cover the slots and both parts, by magnitude.
    f.buffer->planes[0][1][0] = {1.0f, 0.0f};
    f.buffer->planes[0][2][1] = {0.0f, -0.5f};
    f.buffer->planes[0][3][2] = {0.25f, 0.0f};
    // Ends are exclusive, and a band starts where the one before it ended: bins 0, 1 and 2 alone,
    // then 3 to 9.
    const std::uint8_t ends[4] = {1, 2, 3, 10};
    const std::int8_t offsets[4] = {2, 2, 3, 4};
    int e[4];
    qmf_band_peaks(f.buffer, ends, offsets, 4, e);
    // Before the offset is taken off, the exponent is the one that brings the peak to 0.5: 1.0
    // needs -1, 0.5 needs 0 and 0.25 needs 1.
    EXPECT_EQ(e[0], -1 - 2);
    EXPECT_EQ(e[1], 0 - 2);
    EXPECT_EQ(e[2], 1 - 3);
    EXPECT_EQ(e[3], 22 - 4);  // silent band

    float mant[4];
    int shift[4];
    // The exponents from the peak scan are an input here, so the order of the two calls matters.
    qmf_band_energies(f.buffer, ends, e, 4, mant, shift);
    for (int i = 0; i < 3; ++i) {
        const double energy = i == 0 ? 1.0 : (i == 1 ? 0.25 : 0.0625);
        // Scaling amplitudes by 2^e scales energy by 2^(2e). Band 1 has e = -2 and energy 0.25, so
        // mantissa and shift must stand for 0.25 / 16 = 0.015625. The silent band is not compared.
        EXPECT_NEAR(std::ldexp(double(mant[i]), -shift[i]), energy * std::ldexp(1.0, 2 * e[i]), 1e-12);
    }
}

TEST(QmfBuffer, MonoToMidSideAndScaling) {
    fixture_buffer f(77);
    f.fill(2, 77);
    qmf_buffer_mono_to_mid_side(f.buffer);
    // The mid comes from channel 0 alone: its 1 becomes 1.414, the 2 in channel 1 adds nothing,
    // and channel 1 is cleared.
    EXPECT_FLOAT_EQ(f.buffer->planes[0][0][5].re, 1.41400146f);
    EXPECT_EQ(f.buffer->planes[1][0][5].re, 0.0f);
    // The row function takes a bare pointer, so it also works on channel 2, beyond the buffer's
    // count of two: 3 x 0.5 = 1.5.
    qmf_row_scale(f.buffer->planes[2][0], 0.5f, 0, 77);  // exponent 0: mantissa alone
    EXPECT_EQ(f.buffer->planes[2][0][0].re, 1.5f);
    qmf_buffer_scale_channels(f.buffer, gain_mant_exp{0.75f, 2});
    // The gain is mantissa times a power of two: 0.75 x 2^2 = 3.
    EXPECT_FLOAT_EQ(f.buffer->planes[0][3][76].re, 1.41400146f * 3.0f);
}

// Values that tell two paths apart: every scale from subnormal to huge, both zeros, infinities and
// NaN, at random places of every row.
float hostile_value(std::mt19937& random) {
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(),
                              -1.0e-40f,
                              3.0e38f,
                              std::bit_cast<float>(0xffc12345u)};  // a NaN of another sign and payload
    // The modulus must equal the number of entries in specials.
    if (random() % 16 == 0) return specials[random() % 9];
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // The exponent runs from -60 to 19.
    return std::ldexp(mantissa(random), static_cast<int>(random() % 80) - 60);
}

// Channels at and above the given count get such values too, so a scan that strays past the count
// is likely to give a different result.
void fill_hostile(qmf_buffer* buffer, std::uint32_t channels, std::mt19937& random) {
    buffer->channels = channels;
    buffer->bands = buffer->row_capacity;
    for (std::uint32_t ch = 0; ch < 8; ++ch)
        for (std::uint32_t s = 0; s < 4; ++s)
            for (std::uint32_t k = 0; k < buffer->row_capacity; ++k)
                buffer->planes[ch][s][k] = {hostile_value(random), hostile_value(random)};
}

// The same bits, or NaN on both sides: which NaN an addition of two NaNs keeps is the compiler's
// choice (it may swap the operands), in the portable loop as much as in the wide one.
bool same_value(float a, float b) {
    // Comparing the bits also tells -0.0 from 0.0, which == would not.
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// A failed ASSERT returns from this helper only, so the caller goes on with its next comparison.
void expect_same_bits(const cplx* a, const cplx* b, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
        ASSERT_TRUE(same_value(a[k].re, b[k].re)) << k << " " << a[k].re << " " << b[k].re;
        ASSERT_TRUE(same_value(a[k].im, b[k].im)) << k << " " << a[k].im << " " << b[k].im;
    }
}

// The vector path of each row operation and band scan against the portable one, bit for bit, over
// the row widths of the hybrid and QMF buffers, odd lengths and every channel count.
TEST(QmfBuffer, WidePathsGiveThePortableBits) {
    std::mt19937 random(7);
    // The ends reach 80 whatever the capacity. At 64 the band from 62 to 70 straddles the end of
    // the row and the last two lie beyond it; the paths must agree there too.
    const std::uint8_t ends[20] = {1, 2, 3, 4, 6, 8, 10, 13, 16, 19, 23, 27, 32, 38, 45, 53, 62, 70, 77, 80};
    const std::int8_t offsets[20] = {2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4};
    for (std::uint32_t capacity : {64u, 77u, 80u, 128u})
        for (std::uint32_t channels = 1; channels <= 8; ++channels) {
            fixture_buffer f(capacity);
            fill_hostile(f.buffer, channels, random);
            int portable_exponents[20];
            qmf_band_peaks_portable(f.buffer, ends, offsets, 20, portable_exponents);
            float portable_mantissas[20];
            int portable_shifts[20];
            qmf_band_energies_portable(f.buffer, ends, portable_exponents, 20, portable_mantissas,
                                       portable_shifts);
            for (simd_path path : simd_all_paths) {
                // A path the processor lacks would stop the run on an illegal instruction.
                if (!simd_path_runs(path)) continue;
                // The band scans take their path from the buffer, whereas the pair matrix and the
                // gains below take it as an argument.
                f.buffer->path = path;
                int wide_exponents[20];
                qmf_band_peaks(f.buffer, ends, offsets, 20, wide_exponents);
                float wide_mantissas[20];
                int wide_shifts[20];
                // Fed with the portable exponents, so a wrong exponent from the wide scan does not
                // also upset the energies.
                qmf_band_energies(f.buffer, ends, portable_exponents, 20, wide_mantissas, wide_shifts);
                for (int i = 0; i < 20; ++i) {
                    EXPECT_EQ(wide_exponents[i], portable_exponents[i])
                        << capacity << " " << channels << " " << i << " path " << int(path);
                    EXPECT_TRUE(same_value(wide_mantissas[i], portable_mantissas[i]))
                        << capacity << " " << channels << " " << i << " path " << int(path);
                    EXPECT_EQ(wide_shifts[i], portable_shifts[i]);
                }
            }
        }

    // The short counts leave remainders for groups of two, four or eight, and 0 must leave the row
    // as it was.
    for (std::uint32_t count : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 64u, 77u, 80u}) {
        fixture_buffer f(80);
        fill_hostile(f.buffer, 4, random);
        std::vector<cplx> x(f.buffer->planes[0][0], f.buffer->planes[0][0] + 80);
        std::vector<cplx> y(f.buffer->planes[1][0], f.buffer->planes[1][0] + 80);
        // 127 and -126 are the last exponents whose power of two is a normal float; 128, -140 and
        // 200 lie outside that range.
        for (int exponent : {0, 1, -3, 127, -126, 128, -140, 200}) {
            std::vector<cplx> wide = x, portable = x;
            qmf_row_scale(wide.data(), 0.70700073f, exponent, count);
            qmf_row_scale_portable(portable.data(), 0.70700073f, exponent, count);
            // All 80 values are compared, not just count, so a write past the end shows.
            expect_same_bits(wide.data(), portable.data(), 80);
        }
        std::vector<cplx> portable_x = x, portable_y = y;
        // The factor 1.0e-20 takes the smallest inputs below the normal range: 2^-60 times it is
        // about 8.7e-39.
        qmf_row_pair_matrix_portable(portable_x.data(), portable_y.data(), 0.7f, -0.3f, 1.0e-20f, 3.0f,
                                     count);
        for (simd_path path : simd_all_paths) {
            if (!simd_path_runs(path)) continue;
            std::vector<cplx> wide_x = x, wide_y = y;
            qmf_row_pair_matrix(path, wide_x.data(), wide_y.data(), 0.7f, -0.3f, 1.0e-20f, 3.0f, count);
            expect_same_bits(wide_x.data(), portable_x.data(), 80);
            expect_same_bits(wide_y.data(), portable_y.data(), 80);
        }

        // Per-value gains, most without an exponent as the gain stage makes them, some with one
        // (within and beyond the range of a normal power of two): often, and rarely enough that
        // whole groups of four go without.
        for (std::uint32_t exponent_every : {2u, 13u}) {
            std::vector<gain_mant_exp> gains(80);
            const std::int16_t exponents[] = {3, -2, 130, -150};
            for (std::uint32_t k = 0; k < 80; ++k) {
                // The mantissas run up to 28, so they are not confined to a range such as 0.5 to
                // 1.
                gains[k] = {std::ldexp(1.0f + static_cast<float>(k % 7), static_cast<int>(k % 9) - 6),
                            random() % exponent_every == 0 ? exponents[random() % 4] : std::int16_t{0}};
            }
            std::vector<cplx> portable = x;
            qmf_row_apply_gains_portable(portable.data(), gains.data(), count);
            for (simd_path path : simd_all_paths) {
                if (!simd_path_runs(path)) continue;
                std::vector<cplx> wide = x;
                qmf_row_apply_gains(path, wide.data(), gains.data(), count);
                expect_same_bits(wide.data(), portable.data(), 80);
            }
        }
    }
}

}  // namespace
}  // namespace zet
