#include "core/output/peaklim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "signals.h"

namespace zet {
namespace {

constexpr float ceiling = 0.12587996f;
constexpr float scale = 1017.0f / 32768.0f;
constexpr float output_gain = 1017.0f / 128.0f;  // scale x 256

using test::noise;
using test::sine;

// A limiter set up as the output stage sets it up, in memory that starts out full of junk.
struct limiter {
    std::vector<unsigned char> memory;
    peaklim_state* state = nullptr;

    limiter(std::uint32_t channels, std::uint32_t sub_block, std::int32_t rate, std::uint32_t sub_blocks = 1)
        : memory(peaklim_size(8, nullptr, nullptr, sub_block) + 5, 0xEE) {
        state = peaklim_create(8, sub_block, memory.data() + 5, nullptr);
        peaklim_set_enabled(state, 1);
        peaklim_set_block_length(state, sub_block * sub_blocks);
        peaklim_set_sample_rate(state, rate);
        peaklim_set_output_scales(state, scale, scale);
        peaklim_set_ceiling(state, ceiling);
        peaklim_set_channels(state, channels);
    }

    // Runs the whole signal through in place, one call per block length.
    void run(std::vector<std::vector<float>>& x) {
        const std::uint32_t n = peaklim_get_block_length(state);
        std::vector<float*> rows(x.size());
        for (std::size_t at = 0; at + n <= x[0].size(); at += n) {
            for (std::size_t c = 0; c < x.size(); ++c) rows[c] = x[c].data() + at;
            peaklim_process(state, rows.data(), rows.data(), 1, 1);
        }
    }
};

TEST(PeakLimiter, InputWithinTheCeilingLeavesOneSubBlockLaterScaled) {
    limiter l(2, 64, 48000);
    EXPECT_EQ(peaklim_get_latency(l.state), 64u);
    std::vector<std::vector<float>> x = {noise(4096, 0.03f, 1), noise(4096, 0.03f, 2)};
    for (auto& ch : x)
        for (auto& v : ch) v = std::clamp(v, -ceiling, ceiling);
    const auto in = x;
    l.run(x);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(x[c][i], 0.0f);
        for (std::size_t i = 64; i < x[c].size(); ++i)
            ASSERT_NEAR(x[c][i], in[c][i - 64] * output_gain, 1e-6f) << c << " " << i;
    }
    EXPECT_EQ(peaklim_get_gain(l.state), 1.0f);
}

TEST(PeakLimiter, ImpulseIsCaughtByTheAttackHeldThenReleased) {
    limiter l(1, 64, 48000);
    const float fast_release = 0.83123779f;
    std::vector<std::vector<float>> x(1, std::vector<float>(64 * 6, 0.0f));
    const std::size_t k = 2;
    x[0][k * 64 + 10] = 2.0f * ceiling;
    std::vector<float*> row(1);
    std::vector<float> gains;
    for (std::size_t b = 0; b < 6; ++b) {
        row[0] = x[0].data() + b * 64;
        peaklim_process(l.state, row.data(), row.data(), 1, 1);
        gains.push_back(peaklim_get_gain(l.state));
        if (b == k + 2) {
            EXPECT_NEAR(l.state->fast_gain, 1.0f - 0.5f * fast_release, 1e-5f);
        }
    }
    EXPECT_EQ(gains[k - 1], 1.0f);
    EXPECT_NEAR(gains[k], 0.5f, 1e-6f);      // attack
    EXPECT_NEAR(gains[k + 1], 0.5f, 1e-6f);  // hold
    EXPECT_GT(gains[k + 2], 0.5f);           // release
    // The impulse leaves in the next call at the ceiling, i.e. at full scale.
    EXPECT_NEAR(x[0][(k + 1) * 64 + 10], ceiling * output_gain, 2e-5f);
    EXPECT_NEAR(ceiling * output_gain, 1.00016f, 1e-5f);
}

TEST(PeakLimiter, TwentyDecibelsOverFullScaleLeavesAtFullScale) {
    // The stream rates with the sub-block lengths the output stage uses, and the other lengths.
    struct row {
        std::uint32_t sub_block;
        std::int32_t rate;
    };
    const row rows[] = {{64, 32000},   {64, 44100}, {64, 48000}, {128, 96000},
                        {256, 192000}, {32, 48000}, {40, 44100}};
    for (const auto& r : rows) {
        limiter l(3, r.sub_block, r.rate, 2);
        const std::size_t call = 2 * r.sub_block;
        const std::size_t frames = static_cast<std::size_t>(r.rate) / call * call;  // about a second
        std::vector<std::vector<float>> x(3);
        // +20 dB over the ceiling: tone bursts, noise and single-sample spikes, each channel different.
        x[0] = sine(frames, 997.0, r.rate, 10.0f * ceiling);
        x[1] = noise(frames, 3.0f * ceiling, 7);
        x[2] = std::vector<float>(frames, 0.0f);
        for (std::size_t i = 0; i < frames; ++i) {
            if ((i / 4000) % 2 == 0) x[0][i] *= 0.05f;  // bursts that rise from quiet
            if (i % 777 == 0) x[2][i] = (i % 2 ? -10.0f : 10.0f) * ceiling;
        }
        l.run(x);
        float loudest = 0.0f;
        for (const auto& ch : x) loudest = std::max(loudest, test::peak(ch));
        EXPECT_LE(loudest, 1.0003f) << r.sub_block << " at " << r.rate;
        EXPECT_GT(loudest, 0.99f) << r.sub_block << " at " << r.rate;
    }
}

TEST(PeakLimiter, SustainedOverloadMovesIntoTheSlowGainAndRecovers) {
    limiter l(1, 64, 48000);
    std::vector<std::vector<float>> x = {sine(48000, 440.0, 48000, 4.0f * ceiling)};
    l.run(x);
    // The fast gain keeps about 0.8414 of the reduction; the slow gain the rest.
    EXPECT_NEAR(l.state->fast_gain, 0.8414f, 0.01f);
    EXPECT_NEAR(peaklim_get_gain(l.state), 0.25f, 0.01f);
    std::vector<std::vector<float>> quiet = {std::vector<float>(3 * 48000, 0.0f)};
    l.run(quiet);
    EXPECT_NEAR(l.state->slow_gain, 1.0f, 1e-3f);
    EXPECT_NEAR(peaklim_get_gain(l.state), 1.0f, 1e-3f);
}

TEST(PeakLimiter, BypassClipsWithoutDelayAndDisabledWritesNothing) {
    limiter l(1, 64, 48000);
    peaklim_set_bypass(l.state, 1);
    EXPECT_EQ(peaklim_get_latency(l.state), 0u);
    std::vector<std::vector<float>> x = {std::vector<float>(64, 0.2f)};
    x[0][3] = -0.2f;
    x[0][4] = 0.05f;
    l.run(x);
    EXPECT_NEAR(x[0][0], 1.00016f, 1e-5f);
    EXPECT_NEAR(x[0][3], -1.00016f, 1e-5f);
    EXPECT_EQ(x[0][4], 0.05f * output_gain);

    peaklim_set_enabled(l.state, 0);
    std::vector<std::vector<float>> y = {noise(64, 1.0f, 3)};
    const auto before = y;
    l.run(y);
    EXPECT_EQ(y, before);
}

TEST(PeakLimiter, NullChannelIsSkippedAndStridesMatchUnitStrides) {
    limiter unit(2, 64, 44100, 2);
    limiter strided(2, 64, 44100, 2);
    const auto a = noise(1024, 0.3f, 4);
    const auto b = noise(1024, 0.3f, 5);

    // Channel 0 null: channel 1 is limited by its own peaks only, and the null one stays unwritten.
    std::vector<float> alone = b;
    std::vector<float> interleaved(2048);
    for (std::size_t i = 0; i < 1024; ++i) {
        interleaved[2 * i] = a[i];
        interleaved[2 * i + 1] = b[i];
    }
    for (std::size_t at = 0; at < 1024; at += 128) {
        float* rows[2] = {nullptr, alone.data() + at};
        peaklim_process(unit.state, rows, rows, 1, 1);
        const float* in[2] = {nullptr, interleaved.data() + 2 * at + 1};
        float* out[2] = {nullptr, interleaved.data() + 2 * at + 1};
        peaklim_process(strided.state, out, in, 2, 2);
    }
    for (std::size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(interleaved[2 * i + 1], alone[i]) << i;
        ASSERT_EQ(interleaved[2 * i], a[i]) << i;
    }
    EXPECT_LT(peaklim_get_gain(unit.state), 1.0f);
}

TEST(PeakLimiter, RefusedSettingsChangeNothing) {
    std::vector<unsigned char> memory(peaklim_size(8, nullptr, nullptr, 256));
    EXPECT_EQ(peaklim_create(8, 48, memory.data(), nullptr), nullptr);
    peaklim_state* s = peaklim_create(8, 128, memory.data(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(peaklim_set_sample_rate(s, 44100), -1);
    EXPECT_EQ(peaklim_get_sample_rate(s), -1);
    EXPECT_EQ(peaklim_set_sample_rate(s, 96000), 0);
    EXPECT_EQ(peaklim_set_channels(s, 9), -1);
    EXPECT_EQ(peaklim_get_channels(s), 0u);
    EXPECT_EQ(peaklim_set_block_length(s, 200), -1);
    EXPECT_EQ(peaklim_get_block_length(s), 128u);
    EXPECT_EQ(peaklim_set_block_length(s, 512), 0);
    EXPECT_EQ(peaklim_get_version()->major, 1u);
    EXPECT_EQ(peaklim_get_version()->minor, 5u);

    // The record's and the delay line's shares add up to the whole.
    std::size_t record = 0;
    std::size_t delay = 0;
    const std::size_t whole = peaklim_size(8, &record, &delay, 64);
    EXPECT_EQ(record + delay, whole);
    EXPECT_GE(delay, 8u * 64u * sizeof(float));
}

// Every vector path this processor runs against the portable one, at every sub-block length: music
// with overloads, a spike followed by a NaN in the same lane, then sub-blocks that open with a NaN or
// an infinity (the values the vector peak scan starts its lanes from; an infinity leaves the gains
// NaN from there on), NaN further in, and signed zeros. Every sample and gain keeps its bits.
TEST(PeakLimiter, EveryVectorPathGivesThePortableBits) {
    struct setting {
        std::int32_t rate;
        std::uint32_t sub_block;
    };
    const setting settings[] = {{48000, 32}, {44100, 40}, {48000, 64}, {96000, 128}, {192000, 256}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto same = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) ||
               std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    for (const simd_path path : {simd_path::sse2, simd_path::avx2}) {
        if (!simd_path_runs(path)) continue;
        for (const setting& c : settings) {
            SCOPED_TRACE(testing::Message()
                         << "path " << static_cast<int>(path) << ", sub-block " << c.sub_block);
            limiter wide(3, c.sub_block, c.rate), portable(3, c.sub_block, c.rate);
            wide.state->path = path;
            portable.state->path = simd_path::portable;
            const std::size_t n = 48 * c.sub_block;
            std::vector<std::vector<float>> x = {noise(n, 0.5f, 11), sine(n, 997.0f, c.rate, 0.2f),
                                                 noise(n, 0.05f, 12)};
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t block = i / c.sub_block;
                const std::size_t at = i % c.sub_block;
                if (block % 5 == 1) x[0][i] *= 40.0f;  // overloads in one channel
                if (block == 30 && at == 2) x[1][i] = nan;
                if (block == 33 && at == 0) x[2][i] = -inf;
                if (block >= 35 && block < 38 && (at == 6 || at == 13 || at == c.sub_block - 3))
                    x[block % 3][i] = nan;
                if (block == 39) x[1][i] = at % 2 == 0 ? -0.0f : 0.0f;
                if (block == 42 && at == 5) x[2][i] = inf;
                // A spike, then a NaN in the same lane of the next step: the spike must still count.
                if (block == 20 || block == 21) {
                    const float spike = block == 20 ? 6.0f : -6.0f;
                    x[0][i] = at == 4 ? spike : at == 12 ? nan : 0.01f;
                }
            }
            auto y = x;
            const std::uint32_t length = c.sub_block;
            for (std::size_t at = 0; at + length <= n; at += length) {
                float* rows_x[3] = {x[0].data() + at, x[1].data() + at, x[2].data() + at};
                float* rows_y[3] = {y[0].data() + at, y[1].data() + at, y[2].data() + at};
                peaklim_process(wide.state, rows_x, rows_x, 1, 1);
                peaklim_process(portable.state, rows_y, rows_y, 1, 1);
                ASSERT_TRUE(same(peaklim_get_gain(wide.state), peaklim_get_gain(portable.state))) << at;
            }
            for (std::size_t ch = 0; ch < 3; ++ch)
                for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same(x[ch][i], y[ch][i])) << ch << " " << i;
        }
    }
}

}  // namespace
}  // namespace zet
