// The output end behind the filterbank's analysis, as the core runs it: samples in, QMF analysis and
// hybrid splitting, the band gain regulator with its output stage, samples out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "buffers.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "core/output/regulator.h"

namespace zet {
namespace {

// One decibel on a scale where 1.0 stands for 130 dB, so -12 dB is about -0.092.
constexpr float db = 1.0f / 130.0f;
// What the core does to its input before the regulator at default settings: -4 dB, then the -14 dB
// chain cut. Full scale in thus meets the limiter's ceiling.
constexpr float input_to_internal = 0.63062155f * 0.19952623f;

// Owns the memory of the three processing objects and runs them in series. Their state carries on
// from one block to the next and from one run() to the next, so a test that needs a silent start
// builds a new chain.
struct chain {
    std::uint32_t rate;
    std::uint32_t block;
    std::vector<unsigned char> qmf_memory;
    std::vector<unsigned char> hybrid_memory;
    std::vector<unsigned char> regulator_memory;
    qmf_analysis* qmf = nullptr;
    hybrid_analysis* hybrid = nullptr;
    regulator_state* regulator = nullptr;
    test::block_buffers b;
    std::array<float, 20> low{};
    std::array<float, 20> high{};
    std::array<std::int32_t, 20> flags{};
    regulator_settings settings{1.0f, 0.0f, 6.0f * db, 0.0f, 18.0f * db, 6.0f * db};

    chain(std::uint32_t sample_rate, std::uint32_t channels, std::uint32_t mode)
        : rate(sample_rate), block(zet_fmxr_block_length(sample_rate)), b(sample_rate) {
        // Four slots per block. The rate has to give at least 64 bands, since bands - 64 is
        // unsigned; at exactly 64 there are no high bands.
        const std::uint32_t bands = block / 4;
        // The memory is filled with 0x3C bytes, not zeros, so the init calls cannot lean on
        // cleared memory.
        qmf_memory.assign(qmf_analysis_size(8, 4, bands), 0x3C);
        hybrid_memory.assign(hybrid_analysis_size(8, 64, bands - 64, 0), 0x3C);
        regulator_memory.assign(regulator_state_size(rate), 0x3C);
        qmf = qmf_analysis_init(8, 4, bands, qmf_memory.data());
        hybrid = hybrid_analysis_init(8, 64, bands - 64, 0, hybrid_memory.data());
        regulator = regulator_init(regulator_memory.data(), rate);
        regulator_configure(regulator, channels, 0.0f, mode);
        low.fill(-12.0f * db);
    }
    // Runs before the member vectors are freed, so the objects are closed while their memory still
    // exists.
    ~chain() {
        regulator_close(regulator);
        hybrid_analysis_close(hybrid);
        qmf_analysis_close(qmf);
    }
    // A copy would hold the same three pointers and close the same objects a second time.
    chain(const chain&) = delete;
    chain& operator=(const chain&) = delete;

    // in: channels of full-scale-relative samples, a whole number of blocks; returns the output.
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& in) {
        // The channel count should match the one given to the constructor, which configured the
        // regulator. There must be at least one channel, as in[0] sets the length.
        const auto channels = static_cast<std::uint32_t>(in.size());
        std::vector<std::vector<float>> out(channels);
        std::vector<std::vector<float>> rows(channels, std::vector<float>(block));
        std::vector<float*> pointers;
        for (auto& r : rows) pointers.push_back(r.data());
        const regulator_input input{&settings, low.data(), high.data(), flags.data(),
                                    nullptr,   nullptr,    nullptr};
        channel_mix_gains mix{};
        mix.gain = 1.0f;
        // Samples after the last whole block are left out, so the output can be shorter than the
        // input.
        for (std::size_t at = 0; at + block <= in[0].size(); at += block) {
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t i = 0; i < block; ++i) rows[c][i] = in[c][at + i] * input_to_internal;
            sample_block samples{channels, block, pointers.data(), channels, block};
            // b.synthesis serves twice: it carries the QMF rows to the hybrid split, then goes to
            // the regulator as its synthesis buffer. The split therefore has to read it first.
            qmf_analysis_process(qmf, &samples, b.synthesis);
            b.hybrid->channels = channels;
            if (b.high != nullptr) b.high->channels = channels;
            hybrid_analysis_process(hybrid, b.synthesis, b.hybrid, b.high, 4);
            regulator_process(regulator, input, b.hybrid, b.high, mix, b.synthesis, &b.levels, &b.gains,
                              &b.out, nullptr, nullptr, nullptr, nullptr);
            // b.out points at b.rows, so the finished samples are read from there, and before the
            // next block reuses them.
            for (std::uint32_t c = 0; c < channels; ++c)
                out[c].insert(out[c].end(), b.rows[c].begin(), b.rows[c].begin() + block);
        }
        return out;
    }
};

// 9 slots for the QMF pair, 6 for the hybrid split and 1 for the look-ahead. With slots of 64
// samples, the impulse at 100 comes out at 100 + 1024 = 1124. Eight blocks are 32 slots, which
// leaves room for it.
TEST(OutputChain, SignalDelayIsSixteenSlotsWithOneForTheLookAhead) {
    for (std::uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        chain ch(rate, 1, regulator_mode_off);
        const std::size_t slot = ch.block / 4;
        std::vector<std::vector<float>> in(1, std::vector<float>(8 * ch.block, 0.0f));
        in[0][100] = 0.5f;
        const auto out = ch.run(in);
        // Compares magnitudes, so a larger negative sample would be found as the peak too.
        const auto peak = std::max_element(out[0].begin(), out[0].end(),
                                           [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(static_cast<std::size_t>(peak - out[0].begin()), 100 + 16 * slot) << rate;
        EXPECT_NEAR(*peak, 0.5f, 0.005f) << rate;
    }
}

TEST(OutputChain, TwentyDecibelsOverFullScaleLeavesWithNoSampleAbove1_0003) {
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u, 192000u}) {
        for (std::uint32_t mode : {regulator_mode_off, regulator_mode_on}) {
            chain ch(rate, 2, mode);
            // Division first, then multiplication, rounds down to whole blocks: with blocks of
            // 256, 44100 becomes 172 x 256 = 44032.
            const std::size_t frames = std::size_t{rate} / ch.block * ch.block;  // about a second
            std::vector<std::vector<float>> in(2, std::vector<float>(frames));
            // Seeded with the rate inside the mode loop, so both modes get the same noise.
            std::mt19937 generator(rate);
            std::normal_distribution<float> normal(0.0f, 3.0f);
            for (std::size_t i = 0; i < frames; ++i) {
                // A 20 dB over full scale tone that sweeps up, and noise of the same level in bursts.
                const double t = static_cast<double>(i) / rate;
                // The frequency is the derivative of the phase, 100 + 8000 t, so the tone climbs
                // from 100 Hz to about 8100 Hz within the second.
                in[0][i] = static_cast<float>(10.0 * std::sin(2.0 * M_PI * (100.0 * t + 4000.0 * t * t)));
                // 2000 samples of noise, then 2000 of silence. Each burst hits the limiter
                // suddenly after a pause.
                in[1][i] = (i / 2000) % 2 == 0 ? normal(generator) : 0.0f;
            }
            const auto out = ch.run(in);
            float peak = 0.0f;
            for (const auto& c : out)
                for (float v : c) peak = std::max(peak, std::fabs(v));
            EXPECT_LE(peak, 1.0003f) << rate << " mode " << mode;
            // The lower bound makes sure the ceiling is held by limiting and not by an output that
            // is far too quiet.
            EXPECT_GT(peak, 0.99f) << rate << " mode " << mode;
        }
    }
}

}  // namespace
}  // namespace zet
