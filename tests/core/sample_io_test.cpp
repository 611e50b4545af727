// Samples enter and leave the core in the host's formats: scaled, rounded and clamped as each format
// needs, with the stride between frames honoured.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/sample_io.h"

namespace zet::test {
namespace {

constexpr std::uint32_t frames = 4;

// Two interleaved channels of raw samples; the block reads channel 1, so stride 2 is honoured.
template <class T>
std::array<float, frames> read_second_channel(std::uint32_t format, const std::array<T, frames>& values) {
    std::array<T, 2 * frames> interleaved{};
    for (std::uint32_t i = 0; i < frames; ++i) interleaved[2 * i + 1] = values[i];
    void* channels[2] = {interleaved.data(), interleaved.data() + 1};
    const zet_fmxr_buffer_desc desc{2, 2, format, channels};
    std::array<float, frames> row0{};
    std::array<float, frames> row1{};
    row1.fill(99.0f);
    float* rows[2] = {row0.data(), row1.data()};
    sample_block block{0, frames, rows, 2, frames};
    sample_block_read(&block, desc, frames);
    EXPECT_EQ(block.channels, 2u);
    return row1;
}

TEST(SampleIo, InputFormatsReadIntoFloat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using row = std::array<float, frames>;
    EXPECT_EQ(read_second_channel<float>(ZET_FMXR_FORMAT_FLOAT32_HOST, {0.5f, -1.0f, 300.0f, -1000.0f}),
              (row{0.5f, -1.0f, 256.0f, -256.0f}));
    EXPECT_EQ(read_second_channel<float>(ZET_FMXR_FORMAT_FLOAT32, {nan, inf, -inf, 0.25f}),
              (row{0.0f, 0.0f, 0.0f, 0.25f}));
    EXPECT_EQ(read_second_channel<std::int16_t>(ZET_FMXR_FORMAT_INT16, {-32768, 16384, 1, 32767}),
              (row{-1.0f, 0.5f, 1.0f / 32768.0f, 32767.0f / 32768.0f}));
    for (std::uint32_t format : {ZET_FMXR_FORMAT_INT32_IN, ZET_FMXR_FORMAT_INT32})
        EXPECT_EQ(read_second_channel<std::int32_t>(
                      format, {std::numeric_limits<std::int32_t>::min(), 1 << 30, -(1 << 29), 0}),
                  (row{-1.0f, 0.5f, -0.25f, 0.0f}));
    EXPECT_EQ(read_second_channel<double>(ZET_FMXR_FORMAT_FLOAT64, {0.1, 1e300, -1e300, std::nan("")}),
              (row{0.1f, 256.0f, -256.0f, 0.0f}));
    // An unknown format carries no samples: the rows are silence, not what the scratch held.
    EXPECT_EQ(read_second_channel<float>(9, {0.5f, 0.5f, 0.5f, 0.5f}), (row{}));
}

template <class T>
std::array<T, frames> write_second_channel(std::uint32_t format, const std::array<float, frames>& values,
                                           T channel0 = T(0)) {
    std::array<T, 2 * frames> interleaved{};
    for (auto& v : interleaved) v = T(7);
    void* channels[2] = {interleaved.data(), interleaved.data() + 1};
    const zet_fmxr_buffer_desc desc{0, 2, format, channels};  // the channel count is not read
    std::array<float, frames> row0{};
    std::array<float, frames> row1 = values;
    float* rows[2] = {row0.data(), row1.data()};
    const sample_block block{2, frames, rows, 2, frames};
    sample_block_write(block, desc, 2);
    std::array<T, frames> out{};
    for (std::uint32_t i = 0; i < frames; ++i) {
        EXPECT_EQ(interleaved[2 * i], channel0) << "channel 0, frame " << i;
        out[i] = interleaved[2 * i + 1];
    }
    return out;
}

TEST(SampleIo, OutputFormatsAreRoundedAndClamped) {
    const float below_half = std::nextafter(0.5f, 0.0f) / 32768.0f;  // rounds to 0, not up to 1
    using i16 = std::array<std::int16_t, frames>;
    EXPECT_EQ(
        write_second_channel<std::int16_t>(ZET_FMXR_FORMAT_INT16, {below_half, -below_half, 2.0f, -2.0f}),
        (i16{0, 0, 32767, -32768}));
    EXPECT_EQ(write_second_channel<std::int16_t>(ZET_FMXR_FORMAT_INT16,
                                                 {0.5f / 32768.0f, -1.5f / 32768.0f, 0.5f, -1.0f}),
              (i16{1, -2, 16384, -32768}));

    // Q31, as the block result also carries it: 1.0 saturates, halves round away from zero.
    using i32 = std::array<std::int32_t, frames>;
    for (std::uint32_t format : {ZET_FMXR_FORMAT_INT32_IN, ZET_FMXR_FORMAT_INT32})
        EXPECT_EQ(write_second_channel<std::int32_t>(format, {1.0f, -1.0f, 0.25f, -3.0f}),
                  (i32{2147483647, std::numeric_limits<std::int32_t>::min(), 536870912,
                       std::numeric_limits<std::int32_t>::min()}));
    EXPECT_EQ(q31_from_float(std::ldexp(1.5f, -31)), 2);
    EXPECT_EQ(q31_from_float(std::ldexp(-1.5f, -31)), -2);
    EXPECT_EQ(write_second_channel<std::int32_t>(ZET_FMXR_FORMAT_INT32,
                                                 {std::ldexp(8388609.0f, -31), std::ldexp(-16777215.0f, -31),
                                                  std::ldexp(4194304.5f, -31), 0.0f}),
              (i32{8388609, -16777215, 4194305, 0}));

    using f64 = std::array<double, frames>;
    EXPECT_EQ(write_second_channel<double>(ZET_FMXR_FORMAT_FLOAT64, {0.1f, -0.5f, 0.0f, 1.5f}),
              (f64{double(0.1f), -0.5, 0.0, 1.5}));
    using f32 = std::array<float, frames>;
    EXPECT_EQ(write_second_channel<float>(ZET_FMXR_FORMAT_FLOAT32_HOST, {0.1f, -0.5f, 0.0f, 1.5f}),
              (f32{0.1f, -0.5f, 0.0f, 1.5f}));
    // An unknown output format writes nothing.
    EXPECT_EQ(write_second_channel<float>(2, {0.1f, -0.5f, 0.0f, 1.5f}, 7.0f), (f32{7.0f, 7.0f, 7.0f, 7.0f}));
}

// Longer rows of float frames, one or two to a frame, go four frames at a time: every value, in
// every position and at every length, reads as the per-sample definition and is written back as
// it was read (a pair of interleaved channels at once).
TEST(SampleIo, FloatFramesAtEveryLengthAndPositionMatchTheSampleDefinition) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              256.0f,
                              -256.0f,
                              300.0f,
                              -1e30f,
                              -0.0f,
                              1e-40f,
                              std::nextafter(256.0f, 0.0f)};
    const auto expected = [](float v) { return std::isfinite(v) ? std::clamp(v, -256.0f, 256.0f) : 0.0f; };
    for (std::uint32_t length = 1; length <= 13; ++length) {
        for (std::uint32_t stride : {1u, 2u}) {
            std::vector<float> raw(std::size_t(length) * stride);
            for (std::size_t i = 0; i < raw.size(); ++i)
                raw[i] = specials[(i * 7 + length) % std::size(specials)];
            std::vector<float> rows(2 * std::size_t(length), 99.0f);
            void* channels[2] = {raw.data(), raw.data() + (stride - 1)};
            const zet_fmxr_buffer_desc desc{stride, stride, ZET_FMXR_FORMAT_FLOAT32, channels};
            float* row[2] = {rows.data(), rows.data() + length};
            sample_block block{0, length, row, 2, length};
            sample_block_read(&block, desc, length);
            for (std::uint32_t c = 0; c < stride; ++c)
                for (std::uint32_t i = 0; i < length; ++i) {
                    const float want = expected(raw[i * stride + c]);
                    EXPECT_EQ(std::memcmp(&row[c][i], &want, sizeof want), 0)
                        << "length " << length << " stride " << stride << " channel " << c << " frame " << i;
                }
            std::vector<float> written(raw.size(), 7.0f);
            void* out_channels[2] = {written.data(), written.data() + (stride - 1)};
            const zet_fmxr_buffer_desc out{0, stride, ZET_FMXR_FORMAT_FLOAT32_HOST, out_channels};
            sample_block_write(block, out, stride);
            for (std::size_t i = 0; i < written.size(); ++i) {
                const float want = expected(raw[i]);
                EXPECT_EQ(std::memcmp(&written[i], &want, sizeof want), 0)
                    << "length " << length << " value " << i;
            }
        }
    }
}

// Every Q31 value that a float holds comes back from its float as itself, and t + 0.5 is rounded
// as an exact sum: from 2^23 on that sum needs a bit that a float lacks, and just below one half
// a float sum would come up to the next whole number.
TEST(SampleIo, Q31RoundsTheExactSum) {
    const struct {
        float t;  // v * 2^31
        std::int32_t q31;
    } cases[] = {
        {8388608.0f, 8388608},
        {8388609.0f, 8388609},
        {12582911.0f, 12582911},
        {16777215.0f, 16777215},
        {16777216.0f, 16777216},
        {16777218.0f, 16777218},
        {2147483520.0f, 2147483520},
        {-8388609.0f, -8388609},
        {-16777215.0f, -16777215},
        {-2147483648.0f, std::numeric_limits<std::int32_t>::min()},
        {4194304.5f, 4194305},
        {-4194304.5f, -4194305},
        {8388607.5f, 8388608},
        {std::nextafter(0.5f, 0.0f), 0},
        {-std::nextafter(0.5f, 0.0f), 0},
        {std::nextafter(1.5f, 0.0f), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(q31_from_float(std::ldexp(c.t, -31)), c.q31) << c.t;
}

}  // namespace
}  // namespace zet::test
