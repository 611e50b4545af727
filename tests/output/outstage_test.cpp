/*
 * Feeds the output stage random hybrid and high band values block by block and compares the result
 * with a bare hybrid and QMF synthesis given the same input. The stage adds a limiter to that
 * synthesis, so its output is expected one sub-block late and scaled by output_gain. Both sides
 * carry history from block to block, so they must see the same blocks in the same order. Further
 * cases cover overload, a change of channel count, six channels spread over eight, and heap use.
 */
#include "core/output/outstage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "alloc_trap.h"
#include "buffers.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "dsp/level.h"

namespace zet {
namespace {

// Comes to 7.9453125. A sample at the limiter's ceiling leaves at about full scale after this
// gain.
constexpr float output_gain = 1017.0f / 128.0f;

// An output stage in memory that starts out full of junk.
struct stage {
    // Declared before state, because members are initialised in this order and state is built
    // inside this memory. The start is moved by 3 bytes, so the stage must cope with an unaligned
    // address and still fit in the outstage_size(rate) bytes that remain.
    std::vector<unsigned char> memory;
    outstage_state* state;
    explicit stage(std::uint32_t rate, unsigned char junk = 0x5A)
        : memory(outstage_size(rate) + 3, junk), state(outstage_init(memory.data() + 3, rate)) {}
    // The body runs before the members are destroyed, so the stage is closed while its memory
    // still exists.
    ~stage() { outstage_close(state); }
    // A copy would point into the first object's memory and close the same stage a second time.
    stage(const stage&) = delete;
    stage& operator=(const stage&) = delete;
};

// The same synthesis without a limiter, to compare with.
struct plain_synthesis {
    std::vector<unsigned char> hybrid_memory;
    std::vector<unsigned char> qmf_memory;
    hybrid_synthesis* hybrid;
    qmf_synthesis* qmf;
    explicit plain_synthesis(std::uint32_t rate) {
        const hybrid_synthesis_config h{8, 1, 64};
        // A block has four slots, so each yields a quarter of it: 256 / 4 = 64 samples at 48 kHz,
        // 1024 / 4 = 256 at 192 kHz.
        const qmf_config q{8, 4, zet_fmxr_block_length(rate) / 4};
        // Both buffers get their final size before the init calls, since the synthesis objects
        // live inside them and a later resize could move the storage.
        hybrid_memory.assign(hybrid_synthesis_size(h), 0);
        qmf_memory.assign(qmf_synthesis_size(q), 0);
        hybrid = hybrid_synthesis_init(h, hybrid_memory.data());
        qmf = qmf_synthesis_init(q, qmf_memory.data());
    }
    ~plain_synthesis() {
        hybrid_synthesis_close(hybrid);
        qmf_synthesis_close(qmf);
    }
    plain_synthesis(const plain_synthesis&) = delete;
    plain_synthesis& operator=(const plain_synthesis&) = delete;
    // The hybrid step writes the slots into b.synthesis and the QMF step reads them there, so the
    // order is fixed. A block's tail comes out in the calls that follow.
    void run(test::block_buffers& b) {
        hybrid_synthesis_process(hybrid, b.hybrid, b.high, b.synthesis, 4);
        qmf_synthesis_process(qmf, b.synthesis, &b.out);
    }
};

// Random values in every hybrid and high band of the first `channels` channels.
void fill(test::block_buffers& b, std::uint32_t channels, float amplitude, std::mt19937& generator) {
    std::uniform_real_distribution<float> u(-amplitude, amplitude);
    b.clear(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t s = 0; s < 4; ++s) {
            // A braced list is evaluated left to right, so the order of draws is fixed: real part,
            // then imaginary part.
            for (std::uint32_t k = 0; k < 77; ++k)
                b.hybrid->planes[c][s][k] = cplx{u(generator), u(generator)};
            if (b.high != nullptr)
                for (std::uint32_t k = 0; k < b.high->bands; ++k)
                    b.high->planes[c][s][k] = cplx{u(generator), u(generator)};
        }
    }
}

// Both sets must be made for the same rate: only from.high is tested for null, and to.high is then
// written with from's band count. Callers copy before the stage runs, so nothing it does to its
// own buffers reaches the reference.
void copy_input(const test::block_buffers& from, test::block_buffers& to, std::uint32_t channels) {
    to.clear(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t s = 0; s < 4; ++s) {
            std::copy_n(from.hybrid->planes[c][s], 77, to.hybrid->planes[c][s]);
            if (from.high != nullptr)
                std::copy_n(from.high->planes[c][s], from.high->bands, to.high->planes[c][s]);
        }
    }
}

TEST(OutputStage, WithinTheCeilingTheOutputIsTheSynthesisOneSlotLater) {
    struct row {
        std::uint32_t rate, frames, sub_block;
    };
    const row rows[] = {{44100, 256, 64}, {48000, 256, 64}, {96000, 512, 128}, {192000, 1024, 256}};
    for (const auto& r : rows) {
        stage st(r.rate);
        plain_synthesis reference(r.rate);
        test::block_buffers b(r.rate);
        test::block_buffers ref(r.rate);
        std::mt19937 generator(r.rate);
        std::vector<float> limited;
        std::vector<float> plain;
        for (int block = 0; block < 4; ++block) {
            fill(b, 2, 1e-3f, generator);
            copy_input(b, ref, 2);
            const float level = outstage_process(st.state, 2, b.hybrid, b.high, b.synthesis, &b.out);
            // Unity gain does not come back as exactly 0 but as about -0.0000057, which at 130 dB
            // per level unit is -0.0007 dB.
            EXPECT_EQ(level, dsp_linear_to_level(1.0f, 0, scale_amplitude_to_level));
            EXPECT_NEAR(level, -0.0000057f, 1e-7f);
            reference.run(ref);
            ASSERT_EQ(b.out.frames, r.frames);
            ASSERT_EQ(b.out.channels, 2u);
            for (std::uint32_t c = 0; c < 2; ++c) {
                // Rows are appended channel after channel within each block: block 0 channel 0,
                // block 0 channel 1, block 1 channel 0 and so on. The index arithmetic below
                // undoes this layout.
                limited.insert(limited.end(), b.rows[c].begin(), b.rows[c].begin() + r.frames);
                plain.insert(plain.end(), ref.rows[c].begin(), ref.rows[c].begin() + r.frames);
            }
        }
        EXPECT_EQ(st.state->limiter->sub_blocks_per_call, 1u);
        EXPECT_EQ(st.state->sub_block_length, r.sub_block);
        // Per block and channel: the limited output is the plain synthesis delayed by one sub-block
        // (one slot) and scaled to full scale.
        float largest = 0.0f;
        // At 48 kHz, i = 600 gives block 1, channel 0, frame 88, so t = 344. One sub-block earlier
        // is u = 280, which lies in block 1 at frame 24: index 512 + 24 = 536 of the plain output.
        for (std::size_t i = 0; i < limited.size(); ++i) {
            const std::size_t block = i / (2 * r.frames);
            const std::size_t channel = (i / r.frames) % 2;
            const std::size_t frame = i % r.frames;
            const std::size_t t = block * r.frames + frame;  // time in the channel
            float expected = 0.0f;
            if (t >= r.sub_block) {
                const std::size_t u = t - r.sub_block;
                expected =
                    plain[(u / r.frames) * 2 * r.frames + channel * r.frames + u % r.frames] * output_gain;
            }
            // The crossfade's two window halves add up to 1 within one step of 2^-15.
            ASSERT_NEAR(limited[i], expected, 4e-5f * std::fabs(expected) + 1e-7f) << r.rate << " " << i;
            largest = std::max(largest, std::fabs(limited[i]));
        }
        // Shows that the comparison ran on a real signal and not on silence on both sides.
        EXPECT_GT(largest, 0.01f) << r.rate;
    }
}

TEST(OutputStage, ABlockThatNeedsHalfGainReportsMinusSixDecibels) {
    // One block of content and its synthesis tail in the silent blocks after it.
    constexpr int blocks = 4;
    // The synthesis is linear, so a first pass without a limiter finds the content's peak, and a
    // second pass can scale the same content to a known overload.
    test::block_buffers probe(48000);
    test::block_buffers content(48000);
    std::mt19937 generator(9);
    fill(content, 1, 1e-3f, generator);
    plain_synthesis reference(48000);
    float peak = 0.0f;
    for (int block = 0; block < blocks; ++block) {
        if (block == 0)
            copy_input(content, probe, 1);
        else
            probe.clear(1);
        reference.run(probe);
        for (std::uint32_t i = 0; i < 256; ++i) peak = std::max(peak, std::fabs(probe.rows[0][i]));
    }
    // The same blocks, scaled so that the synthesis peaks at twice the ceiling.
    stage st(48000);
    test::block_buffers b(48000);
    float smallest = 0.0f;
    float out_peak = 0.0f;
    // One block more than in the first pass, because the limiter's delay pushes the end of the
    // tail into it.
    for (int block = 0; block < blocks + 1; ++block) {
        if (block == 0) {
            copy_input(content, b, 1);
            qmf_buffer_scale_channels(b.hybrid, gain_mant_exp{2.0f * outstage_ceiling / peak, 0});
        } else {
            b.clear(1);
        }
        smallest = std::min(smallest, outstage_process(st.state, 1, b.hybrid, nullptr, b.synthesis, &b.out));
        for (std::uint32_t i = 0; i < 256; ++i) out_peak = std::max(out_peak, std::fabs(b.rows[0][i]));
    }
    // Half gain is 20 log10(0.5) = -6.02 dB, and -6.02 / 130 = -0.0463 in level units.
    EXPECT_NEAR(smallest, -0.04631f, 2e-4f);
    EXPECT_NEAR(out_peak, outstage_ceiling * output_gain, 1e-4f);
}

TEST(OutputStage, ChannelCountChangeRestartsSynthesisAndLimiter) {
    stage changed(48000);
    test::block_buffers b(48000);
    std::mt19937 generator(3);
    for (int block = 0; block < 5; ++block) {
        fill(b, 2, 0.05f, generator);  // loud: the limiter works
        outstage_process(changed.state, 2, b.hybrid, nullptr, b.synthesis, &b.out);
    }
    // Without a reduction in force here, the checks below could not tell a restarted limiter from
    // one that ran on.
    ASSERT_LT(peaklim_get_gain(changed.state->limiter), 1.0f);

    fill(b, 6, 1e-3f, generator);
    test::block_buffers c(48000);
    copy_input(b, c, 6);
    stage fresh(48000);
    outstage_process(changed.state, 6, b.hybrid, nullptr, b.synthesis, &b.out);
    outstage_process(fresh.state, 6, c.hybrid, nullptr, c.synthesis, &c.out);
    ASSERT_EQ(b.out.channels, 6u);
    for (std::uint32_t ch = 0; ch < 6; ++ch) {
        // An emptied delay line gives one sub-block of exact zeros. Had the old one survived, the
        // end of the last loud block would come out here.
        for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(b.rows[ch][i], 0.0f) << ch << " " << i;
        EXPECT_EQ(b.rows[ch], c.rows[ch]) << ch;
    }
    EXPECT_EQ(peaklim_get_gain(changed.state->limiter), 1.0f);
}

TEST(OutputStage, SixChannelsInAnEightChannelStageMoveTheSurroundsBack) {
    stage st(48000);
    plain_synthesis reference(48000);
    test::block_buffers b(48000);
    test::block_buffers ref(48000);
    std::mt19937 generator(5);
    fill(b, 6, 1e-3f, generator);
    copy_input(b, ref, 6);
    // Input channels 4 and 5 leave as 6 and 7, and outputs 4 and 5 stay silent. A single block is
    // enough: from sample 64 on, the delayed reference index i - 64 stays inside it.
    outstage_process(st.state, 8, b.hybrid, nullptr, b.synthesis, &b.out);
    reference.run(ref);
    ASSERT_EQ(b.out.channels, 8u);
    for (std::uint32_t i = 64; i < 256; ++i) {
        for (std::uint32_t ch = 0; ch < 4; ++ch)
            ASSERT_NEAR(b.rows[ch][i], ref.rows[ch][i - 64] * output_gain, 1e-6f) << ch;
        ASSERT_EQ(b.rows[4][i], 0.0f);
        ASSERT_EQ(b.rows[5][i], 0.0f);
        ASSERT_NEAR(b.rows[6][i], ref.rows[4][i - 64] * output_gain, 1e-6f);
        ASSERT_NEAR(b.rows[7][i], ref.rows[5][i - 64] * output_gain, 1e-6f);
    }
}

TEST(OutputStage, TwentyDecibelsOverFullScaleLeavesWithNoSampleAboveFullScale) {
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u, 192000u}) {
        stage st(rate);
        test::block_buffers b(rate);
        std::mt19937 generator(rate + 1);
        // Find the scale of random hybrid values that synthesises at full scale (the ceiling).
        plain_synthesis reference(rate);
        test::block_buffers probe(rate);
        double energy = 0.0;
        std::uint32_t count = 0;
        for (int block = 0; block < 8; ++block) {
            fill(probe, 1, 1.0f, generator);
            reference.run(probe);
            for (std::uint32_t i = 0; i < b.block_length; ++i)
                energy += double(probe.rows[0][i]) * probe.rows[0][i];
            count += b.block_length;
        }
        // Linearity again: random values of amplitude A synthesise at an rms of A times unit_rms,
        // so dividing the wanted rms by it gives the amplitude to fill with.
        const float unit_rms = static_cast<float>(std::sqrt(energy / count));
        float peak = 0.0f;
        float smallest_level = 0.0f;
        for (int block = 0; block < 200; ++block) {
            // Bursts: 20 dB over full scale in rms, with silent gaps, on 8 channels.
            const float rms = (block / 10) % 2 == 0 ? 10.0f * outstage_ceiling : 0.0f;
            fill(b, 8, rms / unit_rms, generator);
            smallest_level = std::min(smallest_level,
                                      outstage_process(st.state, 8, b.hybrid, b.high, b.synthesis, &b.out));
            for (std::uint32_t c = 0; c < 8; ++c)
                for (std::uint32_t i = 0; i < b.block_length; ++i)
                    peak = std::max(peak, std::fabs(b.rows[c][i]));
        }
        // The bound leaves a little room above 1, as ceiling times output gain need not be exactly
        // 1. The lower bound next to it catches a limiter that takes off too much.
        EXPECT_LE(peak, 1.0003f) << rate;
        EXPECT_GT(peak, 0.99f) << rate;
        // Peaks stand above the rms, so an rms 20 dB over the ceiling needs more than 20 dB of
        // reduction.
        EXPECT_LT(smallest_level * 130.0f, -20.0f) << rate;
    }
}

TEST(OutputStage, BlocksAndRestartsAllocateNothing) {
    for (std::uint32_t rate : {48000u, 192000u}) {
        stage st(rate);
        test::block_buffers b(rate);
        std::mt19937 generator(1);
        std::size_t allocations = 0;
        // The repeated 2 is the steady case; each later entry changes the channel count and so
        // forces a restart.
        for (std::uint32_t channels : {2u, 2u, 6u, 8u, 1u}) {
            fill(b, channels, 0.02f, generator);
            // Set after fill, so that only the stage's own call is counted. The sum is checked
            // once the traps are gone, which keeps the test framework's allocations out of it.
            test::alloc_trap trap;
            outstage_process(st.state, channels, b.hybrid, b.high, b.synthesis, &b.out);
            allocations += trap.count();
        }
        {
            test::alloc_trap trap;
            outstage_set_rate(st.state, rate);
            allocations += trap.count();
        }
        EXPECT_EQ(allocations, 0u) << rate;
    }
}

}  // namespace
}  // namespace zet
