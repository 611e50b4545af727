// The trained classifier on real recordings it has not seen in training: a few seconds of speech
// and of music, through the core's own input stages (prescale, QMF analysis, hybrid splitting).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/classifier/classifier.h"
#include "core/block_scratch.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "signals.h"

namespace zet {
namespace {

// Mono 16-bit PCM samples of a WAV file, as floats.
std::vector<float> read_wav(const std::string& name) {
    const std::string path = std::string(ZET_TEST_DATA) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return {};
    std::vector<unsigned char> bytes;
    unsigned char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    std::vector<float> out;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, &bytes[pos + 4], 4);
        if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            for (std::size_t i = pos + 8; i + 1 < pos + 8 + size && i + 1 < bytes.size(); i += 2) {
                std::int16_t v;
                std::memcpy(&v, &bytes[i], 2);
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

struct steering_means {
    float bandtrack;
    float bandgain_b;
};

// Runs the signal (the same on every channel, scaled by gain) at 48000 Hz and averages the last
// two seconds of steering.
steering_means classify(const std::vector<float>& signal, std::uint32_t channels, float gain) {
    constexpr std::uint32_t rate = 48000, block = 256, bands = 64;
    std::vector<unsigned char> qmf_memory(qmf_analysis_size(max_channels, block_slots, bands));
    std::vector<unsigned char> hybrid_memory(hybrid_analysis_size(max_channels, bands, 0, 0));
    qmf_analysis* qmf = qmf_analysis_init(max_channels, block_slots, bands, qmf_memory.data());
    hybrid_analysis* hybrid = hybrid_analysis_init(max_channels, bands, 0, 0, hybrid_memory.data());
    std::vector<unsigned char> state_memory(classifier_state_size());
    classifier_state* cls = classifier_init({rate, 8, 0.7924466f, 1}, state_memory.data());
    classifier_set_enabled(cls, 1);
    carver counter(nullptr);
    block_scratch_layout(counter, block, 0, classifier_scratch_size());
    std::vector<unsigned char> scratch(counter.used());
    carver c(scratch.data());
    block_scratch s = block_scratch_layout(c, block, 0, classifier_scratch_size());

    const std::size_t blocks = signal.size() / block;
    const std::size_t tail_from = blocks - 2 * rate / block;
    double track = 0.0, b = 0.0;
    for (std::size_t n = 0; n < blocks; ++n) {
        s.samples->channels = channels;
        s.samples->frames = block;
        for (std::uint32_t ch = 0; ch < channels; ++ch)
            for (std::uint32_t i = 0; i < block; ++i)
                s.samples->samples[ch][i] = signal[n * block + i] * gain * 0.63062155f;
        qmf_analysis_process(qmf, s.samples, s.qmf);
        s.hybrid->channels = s.qmf->channels;
        hybrid_analysis_process(hybrid, s.qmf, s.hybrid, nullptr, block_slots);
        classifier_result r{};
        classifier_process(cls, *s.hybrid, &r, s.module_scratch);
        if (n >= tail_from) {
            track += r.bandtrack_steer;
            b += r.bandgain_steer_b;
        }
    }
    classifier_close(cls);
    hybrid_analysis_close(hybrid);
    qmf_analysis_close(qmf);
    const double count = static_cast<double>(blocks - tail_from);
    return {static_cast<float>(track / count), static_cast<float>(b / count)};
}

// The fixtures are at -24 dBFS RMS; the gains bring them to -40 and -14 dBFS.
constexpr float gain_minus_40 = 0.15848932f;
constexpr float gain_minus_14 = 3.1622777f;
// The steering must clear the 0.5 of the clip criterion by this much on the fixtures, so that a
// retrained model that only just passes them is caught.
constexpr float margin = 0.15f;

TEST(ClassifierOnRecordings, SpeechSteersTheBandTrackerAndNotTheMusicWeight) {
    const std::vector<float> speech = read_wav("speech_ru_48k.wav");
    ASSERT_GE(speech.size(), 48000u * 4);
    for (std::uint32_t channels : {1u, 2u}) {
        for (float gain : {gain_minus_40, 1.0f, gain_minus_14}) {
            const steering_means m = classify(speech, channels, gain);
            EXPECT_GT(m.bandtrack, 0.5f + margin) << channels << " channels, gain " << gain;
            EXPECT_LT(m.bandgain_b, 0.5f - margin) << channels << " channels, gain " << gain;
        }
    }
}

TEST(ClassifierOnRecordings, MusicSteersTheMusicWeightAndNotTheBandTracker) {
    const std::vector<float> music = read_wav("music_planetblupi_48k.wav");
    ASSERT_GE(music.size(), 48000u * 4);
    for (std::uint32_t channels : {1u, 2u}) {
        for (float gain : {gain_minus_40, 1.0f, gain_minus_14}) {
            const steering_means m = classify(music, channels, gain);
            EXPECT_LT(m.bandtrack, 0.5f - margin) << channels << " channels, gain " << gain;
            EXPECT_GT(m.bandgain_b, 0.5f + margin) << channels << " channels, gain " << gain;
        }
    }
}

TEST(ClassifierOnRecordings, SilenceAndSteadyNoiseSteerNeither) {
    std::vector<float> silence(48000 * 4, 0.0f);
    const steering_means m = classify(silence, 2, 1.0f);
    EXPECT_LT(m.bandtrack, 0.2f);
    EXPECT_LT(m.bandgain_b, 0.2f);
    std::vector<float> noise(48000 * 4);
    std::uint32_t x = 1;
    for (auto& v : noise) {
        x = x * 1664525u + 1013904223u;
        v = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.1f;  // white, about -30 dBFS
    }
    const steering_means n = classify(noise, 1, 1.0f);
    EXPECT_LT(n.bandtrack, 0.2f);
    EXPECT_LT(n.bandgain_b, 0.2f);
}

// Through the core's public interface: the block result carries the classifier's steering as Q31,
// the start values until the first decision in the 21st block, and the same steering as the
// module run on the core's own input stages.
TEST(ClassifierOnRecordings, BlockResultCarriesTheClassifierSteering) {
    const std::vector<float> speech = read_wav("speech_ru_48k.wav");
    ASSERT_GE(speech.size(), 48000u * 4);
    test::core core(48000, 0, false);
    ASSERT_NE(core.get(), nullptr);
    const std::uint32_t block = core.block();
    test::channels_t in(2, std::vector<float>(block)), out(2, std::vector<float>(block));
    const std::size_t blocks = speech.size() / block;
    const std::size_t tail_from = blocks - 2 * 48000 / block;
    double track = 0.0, b = 0.0;
    for (std::size_t n = 0; n < blocks; ++n) {
        for (auto& ch : in)
            std::copy(speech.begin() + n * block, speech.begin() + (n + 1) * block, ch.begin());
        const zet_fmxr_block_result r = core.block_once(in, out);
        if (n < 20) {
            EXPECT_EQ(r.bandgain_steer_a, 2147483647) << n;
            EXPECT_EQ(r.bandgain_steer_b, 0) << n;
            EXPECT_EQ(r.bandtrack_steer, 0) << n;
            EXPECT_EQ(r.dynamics_steer, 0) << n;
            EXPECT_EQ(r.spkvirt_steer, 2147483647) << n;
        } else if (n == 20) {
            EXPECT_GT(r.bandtrack_steer, 0) << "the first decision lands in the 21st block";
        }
        for (std::int32_t v :
             {r.bandgain_steer_a, r.bandgain_steer_b, r.bandtrack_steer, r.dynamics_steer, r.spkvirt_steer})
            EXPECT_GE(v, 0);
        if (n >= tail_from) {
            track += std::ldexp(static_cast<double>(r.bandtrack_steer), -31);
            b += std::ldexp(static_cast<double>(r.bandgain_steer_b), -31);
        }
    }
    const double count = static_cast<double>(blocks - tail_from);
    const steering_means module = classify(speech, 2, 1.0f);
    EXPECT_NEAR(track / count, module.bandtrack, 1e-6);
    EXPECT_NEAR(b / count, module.bandgain_b, 1e-6);
    EXPECT_GT(track / count, 0.5);
}

}  // namespace
}  // namespace zet
