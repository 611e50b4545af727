// The exact output of every channel mode with 2, 6 and 8 inputs at every rate, every feature on: a
// hash of every output channel's sample bits and of the block results, against the values recorded in
// output_hashes.inc. A change that is meant to keep the arithmetic (a faster loop, a new layout) must
// leave every hash as it is.
//
// Every configuration runs twice: with virtual bass and without it. Virtual bass takes a cube root
// through the C runtime's pow, whose last bit differs between runtimes, so the Windows build checks
// the configurations without it (which are the ones the APO runs: it opens the core without virtual
// bass) and every other build checks both. A third set runs two inputs through the leveller, an eq
// curve and the regulator alone, so that the stages a switched-off feature still runs are covered
// too.
//
// A change that is meant to change the output (a redesigned virtualizer table, retrained classifier
// models, a mended fault) changes hashes legitimately. Then regenerate the golden table and commit it
// with the change:
//
//     ZET_WRITE_OUTPUT_HASHES=tests/core/output_hashes.inc build/release/tests/core/core_hash_tests
//
// (run from the top of the tree; the test then passes and rewrites the file). A failing run also
// prints the whole new table, ready to paste into the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "signals.h"

namespace zet::test {
namespace {

struct output_hash {
    std::uint32_t rate;
    std::uint32_t inputs;
    std::int32_t channel_mode;
    std::uint32_t features;  // a feature_set
    std::uint64_t hash;
};

enum feature_set : std::uint32_t {
    every_feature = 0,
    every_feature_and_virtual_bass = 1,
    leveller_eq_regulator = 2,
};

#if defined(_WIN32)
constexpr bool checks_virtual_bass = false;
#else
constexpr bool checks_virtual_bass = true;
#endif

const std::vector<output_hash> golden = {
#include "output_hashes.inc"
};

constexpr std::uint32_t rates[] = {32000, 44100, 48000, 96000, 192000};
constexpr std::uint32_t input_counts[] = {2, 6, 8};
constexpr std::int32_t channel_modes = 13;
constexpr double seconds = 1.5;

// FNV-1a over bytes, 64 bits.
struct fnv1a {
    std::uint64_t value = 0xcbf29ce484222325ull;
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 0x100000001b3ull;
    }
};

// Noise and a tone per channel in sections of changing level, with a stretch of digital silence, made
// with integer noise and a rotating phasor so that no library function decides a sample's bits.
channels_t programme(std::uint32_t rate, std::uint32_t channels) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    channels_t out(channels, std::vector<float>(frames));
    constexpr float section_gain[6] = {0.03f, 0.3f, 0.0f, 0.1f, 0.6f, 0.01f};
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::uint32_t state = 12345u + 7919u * c;
        // A tone of 150 * (c + 1) Hz: cos and sin of one step, rounded once, from a short series.
        const double step = 2.0 * 3.14159265358979323846 * 150.0 * (c + 1) / rate;
        const double step2 = step * step;
        const float cs = static_cast<float>(1.0 - step2 / 2.0 + step2 * step2 / 24.0);
        const float sn = static_cast<float>(step - step * step2 / 6.0 + step * step2 * step2 / 120.0);
        float re = 1.0f, im = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            state = state * 1664525u + 1013904223u;
            const float white = static_cast<float>(static_cast<std::int32_t>(state)) * (1.0f / 2147483648.0f);
            const float next_re = re * cs - im * sn;
            im = re * sn + im * cs;
            re = next_re;
            const float g = section_gain[(i * 6) / frames];
            out[c][i] = g * (0.7f * white + 0.5f * re);
        }
    }
    return out;
}

void leveller_eq_regulator_on(zet_fmxr_instance* in, std::int32_t mode) {
    zet_fmxr_set_channel_mode(in, mode);
    zet_fmxr_set_upmix_enable(in, 0);
    zet_fmxr_set_leveller_enable(in, 1);
    zet_fmxr_set_eq_enable(in, 1);
    static constexpr std::uint32_t frequencies[5] = {60, 250, 1000, 4000, 12000};
    static constexpr std::int32_t gains[5] = {64, -32, 0, 48, 96};
    zet_fmxr_set_eq_curve(in, 5, frequencies, gains);
    zet_fmxr_set_regulator_enable(in, 1);
}

std::uint64_t render_hash(std::uint32_t rate, std::uint32_t inputs, std::int32_t mode, feature_set features) {
    core c(rate, 0, false, features == every_feature_and_virtual_bass);
    if (features == leveller_eq_regulator)
        leveller_eq_regulator_on(c.get(), mode);
    else
        all_features_on(c.get(), mode);
    static constexpr std::uint32_t hz[4] = {100, 1000, 4000, 12000};
    static constexpr std::int32_t low[4] = {-480, -400, -320, -480};
    static constexpr std::int32_t high[4] = {-160, -128, -96, -160};
    static constexpr std::int32_t flags[4] = {1, 0, 1, 0};
    zet_fmxr_set_regulator_thresholds(c.get(), 4, hz, low, high, flags);
    zet_fmxr_set_chain_boost(c.get(), 96);
    zet_fmxr_set_hpvirt_gain(c.get(), -16);

    const channels_t in = programme(rate, inputs);
    const std::uint32_t block = c.block();
    std::vector<void*> in_pointers(inputs);
    channels_t out(8, std::vector<float>(block));
    void* out_pointers[8];
    for (std::uint32_t ch = 0; ch < 8; ++ch) out_pointers[ch] = out[ch].data();
    fnv1a h;
    for (std::size_t start = 0; start + block <= in[0].size(); start += block) {
        for (std::uint32_t ch = 0; ch < inputs; ++ch)
            in_pointers[ch] = const_cast<float*>(in[ch].data() + start);
        const zet_fmxr_buffer_desc in_desc{inputs, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, in_pointers.data()};
        const std::uint32_t active = zet_fmxr_prepare_block(c.get(), &in_desc, nullptr, nullptr);
        const zet_fmxr_buffer_desc out_desc{8, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, out_pointers};
        zet_fmxr_block_result result{};
        zet_fmxr_process(&result, c.get(), &out_desc, c.scratch().data());
        h.add(&active, sizeof active);
        h.add(&result, sizeof result);
        for (std::uint32_t ch = 0; ch < active; ++ch) h.add(out[ch].data(), block * sizeof(float));
    }
    return h.value;
}

TEST(OutputHash, EveryModeAtEveryRateGivesTheRecordedBits) {
    std::vector<output_hash> measured;
    for (const feature_set features : {every_feature, every_feature_and_virtual_bass, leveller_eq_regulator})
        for (const std::uint32_t rate : rates)
            for (const std::uint32_t inputs : input_counts) {
                if (features == leveller_eq_regulator && inputs != 2) continue;
                for (std::int32_t mode = 0; mode < channel_modes; ++mode) {
                    const bool checked = features != every_feature_and_virtual_bass || checks_virtual_bass;
                    measured.push_back({rate, inputs, mode, features,
                                        checked ? render_hash(rate, inputs, mode, features) : 0});
                }
            }

    std::string table;
    char line[96];
    for (const output_hash& m : measured) {
        std::snprintf(line, sizeof line, "{%u, %u, %d, %u, 0x%016llxull},\n", m.rate, m.inputs,
                      m.channel_mode, m.features, static_cast<unsigned long long>(m.hash));
        table += line;
    }
    if (const char* path = std::getenv("ZET_WRITE_OUTPUT_HASHES")) {
        ASSERT_TRUE(checks_virtual_bass) << "the table is written by a build that checks every configuration";
        std::FILE* f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(
            "// Written by ZET_WRITE_OUTPUT_HASHES (see output_hash_test.cpp): rate, inputs, mode, feature "
            "set, hash.\n",
            f);
        std::fputs(table.c_str(), f);
        std::fclose(f);
        std::printf("wrote %zu hashes to %s\n", measured.size(), path);
        return;
    }

    std::size_t differing = 0;
    ASSERT_EQ(golden.size(), measured.size()) << "the table has another shape; the new one:\n" << table;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const output_hash& g = golden[i];
        const output_hash& m = measured[i];
        ASSERT_TRUE(g.rate == m.rate && g.inputs == m.inputs && g.channel_mode == m.channel_mode &&
                    g.features == m.features)
            << "the table has another order; the new one:\n"
            << table;
        if (m.features == every_feature_and_virtual_bass && !checks_virtual_bass) continue;
        if (g.hash != m.hash) {
            ++differing;
            ADD_FAILURE() << m.rate << " Hz, " << m.inputs << " inputs, channel mode " << m.channel_mode
                          << ", feature set " << m.features << ": the output's bits changed";
        }
    }
    if (differing != 0 && checks_virtual_bass)
        std::printf("%zu of %zu outputs changed. If that is meant, the new output_hashes.inc:\n%s", differing,
                    measured.size(), table.c_str());
    else if (differing != 0)
        std::printf(
            "%zu outputs changed. If that is meant, regenerate the table with a Linux build (see the "
            "head of output_hash_test.cpp).\n",
            differing);
}

}  // namespace
}  // namespace zet::test
