#include "dsp/qmf_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zet {
namespace {

struct fixture_buffer {
    std::vector<unsigned char> memory;
    qmf_buffer* buffer = nullptr;
    explicit fixture_buffer(std::uint32_t row_capacity) {
        carver count(nullptr);
        qmf_buffer_layout(count, 8, 4, row_capacity);
        memory.assign(count.used(), 0xff);  // NaN bytes: nothing may read them
        carver c(memory.data());
        buffer = qmf_buffer_layout(c, 8, 4, row_capacity);
        EXPECT_EQ(c.used(), count.used());
    }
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
    EXPECT_EQ(f.buffer->planes[3][2][10].re, 4.0f);
    EXPECT_EQ(f.buffer->planes[6][2][10].re, 5.0f);
    EXPECT_EQ(f.buffer->planes[7][2][10].re, 6.0f);
    EXPECT_EQ(f.buffer->planes[4][2][10].re, 0.0f);
    EXPECT_EQ(f.buffer->planes[5][2][10].im, 0.0f);

    f.fill(2, 77);
    qmf_fill_missing_channels(f.buffer, 6);
    for (std::uint32_t ch = 2; ch < 6; ++ch) EXPECT_EQ(f.buffer->planes[ch][3][76].re, 0.0f);
    EXPECT_EQ(f.buffer->planes[6][3][76].re, 7.0f);  // beyond the target: untouched

    f.fill(8, 77);
    qmf_fill_missing_channels(f.buffer, 6);
    EXPECT_EQ(f.buffer->channels, 8u);
}

TEST(QmfBuffer, BandPeaksGiveHeadroomExponents) {
    fixture_buffer f(80);
    f.fill(1, 77);
    for (std::uint32_t s = 0; s < 4; ++s)
        for (std::uint32_t k = 0; k < 80; ++k) f.buffer->planes[0][s][k] = {0.0f, 0.0f};
    f.buffer->planes[0][1][0] = {1.0f, 0.0f};
    f.buffer->planes[0][2][1] = {0.0f, -0.5f};
    f.buffer->planes[0][3][2] = {0.25f, 0.0f};
    const std::uint8_t ends[4] = {1, 2, 3, 10};
    const std::int8_t offsets[4] = {2, 2, 3, 4};
    int e[4];
    qmf_band_peaks(f.buffer, ends, offsets, 4, e);
    EXPECT_EQ(e[0], -1 - 2);
    EXPECT_EQ(e[1], 0 - 2);
    EXPECT_EQ(e[2], 1 - 3);
    EXPECT_EQ(e[3], 22 - 4);  // silent band

    float mant[4];
    int shift[4];
    qmf_band_energies(f.buffer, ends, e, 4, mant, shift);
    for (int i = 0; i < 3; ++i) {
        const double energy = i == 0 ? 1.0 : (i == 1 ? 0.25 : 0.0625);
        EXPECT_NEAR(std::ldexp(double(mant[i]), -shift[i]), energy * std::ldexp(1.0, 2 * e[i]), 1e-12);
    }
}

TEST(QmfBuffer, MonoToMidSideAndScaling) {
    fixture_buffer f(77);
    f.fill(2, 77);
    qmf_buffer_mono_to_mid_side(f.buffer);
    EXPECT_FLOAT_EQ(f.buffer->planes[0][0][5].re, 1.41400146f);
    EXPECT_EQ(f.buffer->planes[1][0][5].re, 0.0f);
    qmf_row_scale(f.buffer->planes[2][0], 0.5f, 0, 77);  // exponent 0: mantissa alone
    EXPECT_EQ(f.buffer->planes[2][0][0].re, 1.5f);
    qmf_buffer_scale_channels(f.buffer, gain_mant_exp{0.75f, 2});
    EXPECT_FLOAT_EQ(f.buffer->planes[0][3][76].re, 1.41400146f * 3.0f);
}

}  // namespace
}  // namespace zet
