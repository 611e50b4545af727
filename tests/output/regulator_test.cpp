#include "core/output/regulator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "buffers.h"
#include "dsp/analysis_bands.h"

namespace zet {
namespace {

constexpr float db = 1.0f / 130.0f;

float db_of(float ratio) {
    return 20.0f * std::log10(ratio);
}

// A regulator object in memory that starts out full of junk.
struct object {
    std::vector<unsigned char> memory;
    regulator_state* state;
    explicit object(std::uint32_t rate, unsigned char junk = 0xC3)
        : memory(regulator_state_size(rate) + 1, junk), state(regulator_init(memory.data() + 1, rate)) {}
    ~object() { regulator_close(state); }
    object(const object&) = delete;
    object& operator=(const object&) = delete;
};

// The threshold curve's defaults: low -12 dB, high 0 dB, no flags; and the pipeline's settings at
// its defaults (amount 1, no post gain, boost reference 6 dB over the boost, level b 0, level a 6 dB).
struct input_fixture {
    std::array<float, 20> low{};
    std::array<float, 20> high{};
    std::array<std::int32_t, 20> flags{};
    regulator_settings settings{1.0f, 0.0f, 6.0f * db, 0.0f, 18.0f * db, 6.0f * db};
    regulator_input input{};
    explicit input_fixture(float boost = 0.0f) {
        low.fill(-12.0f * db);
        settings.boost_reference = boost + 6.0f * db;
        input = regulator_input{&settings, low.data(), high.data(), flags.data(), nullptr, nullptr, nullptr};
    }
};

channel_mix_gains unity_mix() {
    channel_mix_gains m{};
    m.gain = 1.0f;
    return m;
}

// Copies of the hybrid rows of one block, to compare with what the regulator leaves.
std::vector<cplx> snapshot(const qmf_buffer* b) {
    std::vector<cplx> v;
    for (std::uint32_t c = 0; c < b->channels; ++c)
        for (std::uint32_t s = 0; s < 4; ++s) v.insert(v.end(), b->planes[c][s], b->planes[c][s] + b->bands);
    return v;
}

TEST(Regulator, OffWithoutCurvesOnlyScalesByTheBoostAndReportsNothing) {
    const float boost = 3.0f * db;
    object o(48000);
    regulator_configure(o.state, 2, boost, regulator_mode_off);
    test::block_buffers b(48000);
    b.clear(2);
    b.tone(0, 20, 0.01f);
    b.tone(1, 40, 0.02f);
    const auto before = snapshot(b.hybrid);
    input_fixture in(boost);
    std::array<std::int32_t, 20> report{};
    report.fill(5);
    std::array<std::int32_t, 20> level_report{};
    std::array<std::int32_t, 20> gain_report{};
    level_report.fill(77);
    gain_report.fill(77);
    std::array<float, 20> sum{};
    regulator_process(o.state, in.input, b.hybrid, nullptr, unity_mix(), b.synthesis, &b.levels, &b.gains,
                      &b.out, sum.data(), report.data(), level_report.data(), gain_report.data());

    const auto after = snapshot(b.hybrid);
    const float factor = o.state->gain_record.mantissa;
    EXPECT_NEAR(factor, std::pow(10.0f, 3.0f / 20.0f), 2e-3f);
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(after[i].re, before[i].re * factor) << i;
        ASSERT_EQ(after[i].im, before[i].im * factor) << i;
    }
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(report[j], 5);
        EXPECT_EQ(level_report[j], 77);
        EXPECT_EQ(gain_report[j], 77);
        EXPECT_EQ(b.gain_rows[0][j], 0.0f);
        EXPECT_EQ(b.gain_rows[1][j], 0.0f);
        // The sum row receives the power sum of the measured levels.
        EXPECT_NEAR(sum[j],
                    dsp_level_log_add(dsp_level_log_add(-1.0f, b.level_rows[0][j]), b.level_rows[1][j]),
                    1e-6f);
    }
    EXPECT_EQ(b.levels.rows, 2u);
    // A tone of amplitude 0.01 in one bin measures -40 dB in its band (band 11 holds hybrid band 20).
    EXPECT_NEAR(b.level_rows[0][11] * 130.0f, -40.0f, 0.1f);
    EXPECT_EQ(b.out.channels, 2u);
    EXPECT_EQ(b.out.frames, 256u);
}

TEST(Regulator, EqAndLowShelfAreAppliedReportedAndCappedOnEveryChannel) {
    object o(48000);
    regulator_configure(o.state, 2, 0.0f, regulator_mode_off);
    test::block_buffers b(48000);
    b.clear(2);
    b.tone(0, 8, 0.001f);  // band 4, -60 dB: well under the cap
    b.tone(0, 20, 0.1f);   // band 11, -20 dB on channel 0 only: over the -24 dB cap
    b.tone(1, 20, 0.001f);
    const auto before = snapshot(b.hybrid);
    input_fixture in;
    std::array<float, 20> eq{};
    std::array<float, 20> shelf{};
    eq.fill(0.046153847f);     // +6 dB
    shelf.fill(0.046153847f);  // +6 dB
    in.input.eq_gains = eq.data();
    in.input.low_shelf_gains = shelf.data();
    std::array<std::int32_t, 20> report{};
    std::array<std::int32_t, 20> gain_report{};
    gain_report.fill(77);
    regulator_process(o.state, in.input, b.hybrid, nullptr, unity_mix(), b.synthesis, &b.levels, &b.gains,
                      &b.out, nullptr, report.data(), nullptr, gain_report.data());

    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(report[j], 96 + 48) << j;  // the eq in full, the shelf at half
        EXPECT_EQ(gain_report[j], 77) << j;  // the core does not run in mode 0
    }
    const auto after = snapshot(b.hybrid);
    const auto ratio = [&](std::uint32_t c, std::uint32_t k) {
        const std::size_t i = (c * 4) * 77 + k;
        return std::hypot(after[i].re, after[i].im) / std::hypot(before[i].re, before[i].im);
    };
    EXPECT_NEAR(db_of(ratio(0, 8)), 12.0f, 0.05f);
    // Band 11: -20 dB + 12 dB of curves exceeds the -24 dB cap by 16 dB, so both channels get
    // 12 - 16 = -4 dB.
    EXPECT_NEAR(db_of(ratio(0, 20)), -4.0f, 0.05f);
    EXPECT_NEAR(db_of(ratio(1, 20)), -4.0f, 0.05f);
    EXPECT_EQ(b.gain_rows[0][11], b.gain_rows[1][11]);
}

TEST(Regulator, HighBandMixCountsUnsetChannelGainsAsOne) {
    struct row {
        std::int32_t per_channel;
        float channel_gain[2];
        float expected[2];  // before the last band's gain
    };
    const row rows[] = {
        {0, {9.0f, 9.0f}, {0.5f, 0.5f}},  // gains the mix did not set count as 1, on every channel
        {1, {0.5f, 2.0f}, {0.25f, 1.0f}},
    };
    for (const auto& r : rows) {
        object o(96000);
        regulator_configure(o.state, 2, 0.0f, regulator_mode_off);
        test::block_buffers b(96000);
        b.clear(2);
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < b.high->bands; ++k)
                    b.high->planes[c][s][k] = cplx{0.01f, -0.01f};
        input_fixture in;
        std::array<float, 20> eq{};
        eq[19] = -6.0f * db;  // the high bands follow the last analysis band
        in.input.eq_gains = eq.data();
        channel_mix_gains mix{};
        mix.gain = 0.5f;
        mix.per_channel = r.per_channel;
        mix.channel_gain.fill(9.0f);
        mix.channel_gain[0] = r.channel_gain[0];
        mix.channel_gain[1] = r.channel_gain[1];
        const channel_mix_gains kept = mix;
        regulator_process(o.state, in.input, b.hybrid, b.high, mix, b.synthesis, &b.levels, &b.gains, &b.out,
                          nullptr, nullptr, nullptr, nullptr);
        const float last = dsp_level_to_linear(-6.0f * db, level_to_amplitude_log2);
        for (std::uint32_t c = 0; c < 2; ++c) {
            EXPECT_NEAR(b.high->planes[c][2][10].re, 0.01f * r.expected[c] * last, 1e-7f)
                << r.per_channel << c;
            EXPECT_NEAR(b.high->planes[c][2][10].im, -0.01f * r.expected[c] * last, 1e-7f)
                << r.per_channel << c;
        }
        EXPECT_EQ(std::memcmp(&kept, &mix, sizeof mix), 0);  // the caller's mix is not changed
    }
}

// A programme whose bands fall 1 dB per band from -45 dB, with band 3 raised to -20 dB (a full-scale
// tone measures about -27 dB); the tone of every band sits in its first hybrid band.
void load_programme(test::block_buffers& b, std::uint32_t channels) {
    b.clear(channels);
    const std::uint8_t* ends = analysis_band_ends(2);
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::uint32_t start = 0;
        for (std::uint32_t j = 0; j < 20; ++j) {
            const float level_db = j == 3 ? -20.0f : -45.0f - static_cast<float>(j);
            b.tone(c, start, std::pow(10.0f, level_db / 20.0f), 0.7f + static_cast<float>(j));
            start = ends[j];
        }
    }
}

TEST(Regulator, PerBandModeHoldsALoudBandDownAndLeavesADistantQuietOneAlone) {
    object o(48000);
    regulator_configure(o.state, 2, 0.0f, regulator_mode_per_band);
    test::block_buffers b(48000);
    input_fixture in;
    std::array<std::int32_t, 20> gain_report{};
    std::array<std::int32_t, 20> level_report{};
    float loud = 0.0f;
    float quiet = 0.0f;
    for (int block = 0; block < 1500; ++block) {
        load_programme(b, 2);
        const float loud_in = b.magnitude(0, 5);
        const float quiet_in = b.magnitude(1, 34);
        regulator_process(o.state, in.input, b.hybrid, nullptr, unity_mix(), b.synthesis, &b.levels, &b.gains,
                          &b.out, nullptr, nullptr, level_report.data(), gain_report.data());
        loud = db_of(b.magnitude(0, 5) / loud_in);
        quiet = db_of(b.magnitude(1, 34) / quiet_in);
    }
    EXPECT_LT(loud, -4.0f);
    EXPECT_GT(quiet, -1.0f);
    EXPECT_LT(quiet, 0.1f);
    EXPECT_LT(gain_report[3], -4 * 16);
    EXPECT_GT(gain_report[16], -16);
    // The level report is the band's fast peak plus the boost reference: -20 + 18 + 6 dB.
    EXPECT_NEAR(level_report[3], 4 * 16, 8);
    // The output stage's limiter reduces by about 1 dB: the headroom has found its level.
    EXPECT_NEAR(outstage_get_min_gain(o.state->output_stage) * 130.0f, -1.0f, 0.2f);
}

TEST(Regulator, TwoObjectsRenderTheirOwnChannels) {
    // The current object renders O - 2 = 3 channels in per-band mode, the other two more from a
    // two-channel buffer of its own into a block that holds only those two.
    object current(48000);
    object other(48000);
    regulator_configure(current.state, 3, 0.0f, regulator_mode_per_band);
    regulator_configure(other.state, 2, 0.0f, regulator_mode_on);
    test::block_buffers a(48000);
    test::block_buffers b(48000);
    sample_block second{0, 0, b.row_pointers.data(), 2, 256};
    input_fixture main_in;
    input_fixture other_in;
    other_in.settings.level_b = 0.0f;
    other_in.settings.level_a = 6.0f * db;
    std::array<double, 5> energy{};
    for (int block = 0; block < 40; ++block) {
        a.clear(3);
        b.clear(2);
        for (std::uint32_t c = 0; c < 3; ++c) a.tone(c, 30, 0.01f * static_cast<float>(c + 1), 0.9f);
        for (std::uint32_t c = 0; c < 2; ++c) b.tone(c, 30, 0.02f * static_cast<float>(c + 1), 0.9f);
        regulator_process(current.state, main_in.input, a.hybrid, nullptr, unity_mix(), a.synthesis,
                          &a.levels, &a.gains, &a.out, nullptr, nullptr, nullptr, nullptr);
        regulator_process(other.state, other_in.input, b.hybrid, nullptr, unity_mix(), b.synthesis, &b.levels,
                          &b.gains, &second, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(a.out.channels, 3u);
        ASSERT_EQ(second.channels, 2u);
        if (block < 20) continue;
        for (std::uint32_t c = 0; c < 3; ++c)
            for (float v : a.rows[c]) energy[c] += double(v) * v;
        for (std::uint32_t c = 0; c < 2; ++c)
            for (float v : b.rows[c]) energy[3 + c] += double(v) * v;
    }
    // Each channel carries its own input: amplitudes 1, 2, 3 and 2, 4 in the same bin.
    EXPECT_NEAR(10.0 * std::log10(energy[1] / energy[0]), 6.02, 0.2);
    EXPECT_NEAR(10.0 * std::log10(energy[2] / energy[0]), 9.54, 0.2);
    EXPECT_NEAR(10.0 * std::log10(energy[4] / energy[3]), 6.02, 0.2);
    // The other object's block held two channels; nothing was written past them.
    for (std::uint32_t c = 2; c < 8; ++c)
        for (float v : b.rows[c]) ASSERT_EQ(v, 0.0f);
}

TEST(Regulator, GainOnlyConfigureKeepsTheCoreAndModeOffResetsIt) {
    object o(48000);
    regulator_configure(o.state, 2, 0.0f, regulator_mode_on);
    test::block_buffers b(48000);
    input_fixture in;
    for (int block = 0; block < 50; ++block) {
        load_programme(b, 2);
        regulator_process(o.state, in.input, b.hybrid, nullptr, unity_mix(), b.synthesis, &b.levels, &b.gains,
                          &b.out, nullptr, nullptr, nullptr, nullptr);
    }
    const float fast = o.state->core->peaks.fast[3];
    ASSERT_GT(fast, -1.0f);
    regulator_configure(o.state, 2, 2.0f * db, regulator_mode_on);
    EXPECT_EQ(o.state->core->peaks.fast[3], fast);
    EXPECT_EQ(o.state->gain, 2.0f * db);
    regulator_configure(o.state, 2, 2.0f * db, regulator_mode_off);
    EXPECT_EQ(o.state->core->peaks.fast[3], -1.0f);
}

// Runs blocks of the programme, scaled, through an object and returns the output samples.
std::vector<float> render(regulator_state* s, test::block_buffers& b, int blocks, float scale) {
    input_fixture in;
    std::vector<float> out;
    for (int block = 0; block < blocks; ++block) {
        load_programme(b, 2);
        qmf_buffer_scale_channels(b.hybrid, gain_mant_exp{scale, 0});
        regulator_process(s, in.input, b.hybrid, nullptr, unity_mix(), b.synthesis, &b.levels, &b.gains,
                          &b.out, nullptr, nullptr, nullptr, nullptr);
        for (std::uint32_t c = 0; c < 2; ++c) out.insert(out.end(), b.rows[c].begin(), b.rows[c].end());
    }
    return out;
}

TEST(Regulator, SetRateGivesAFreshObjectWhateverItsMemoryHeld) {
    object used(44100, 0x00);
    object fresh(44100, 0xFF);
    regulator_configure(used.state, 2, 0.0f, regulator_mode_per_band);
    test::block_buffers b(44100);
    render(used.state, b, 100, 4.0f);  // loud enough for the limiter to work
    ASSERT_LT(outstage_get_min_gain(used.state->output_stage) * 130.0f, -0.5f);

    regulator_set_rate(used.state, 44100);
    EXPECT_EQ(used.state->mode, regulator_mode_off);
    EXPECT_EQ(used.state->channels, 2u);
    for (auto* s : {used.state, fresh.state}) regulator_configure(s, 2, 1.0f * db, regulator_mode_per_band);
    test::block_buffers b1(44100, 0x11);
    test::block_buffers b2(44100, 0x99);
    EXPECT_EQ(render(used.state, b1, 30, 1.0f), render(fresh.state, b2, 30, 1.0f));
}

}  // namespace
}  // namespace zet
