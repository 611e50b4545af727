#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "filterbank_rig.h"

namespace zet::test {
namespace {

constexpr double rate_48k = 48000.0;

// Mean power of every hybrid band for a steady cosine at 48000 Hz, once the filters have filled.
std::vector<double> hybrid_powers(double hz) {
    filterbank_chain chain(64, true);
    const channels_t in{cosine(40 * chain.block(), hz, rate_48k)};
    std::vector<double> power(hybrid_band_list_count, 0.0);
    for (std::size_t from = 0; from < in[0].size(); from += chain.block()) {
        chain.analyse(in, from);
        if (from < 20 * chain.block()) continue;
        for (std::uint32_t s = 0; s < rig_slots; ++s)
            for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) {
                const cplx v = chain.hybrid_rows().at(0, s, k);
                power[k] += double(v.re) * v.re + double(v.im) * v.im;
            }
    }
    return power;
}

std::uint32_t loudest(const std::vector<double>& power) {
    return static_cast<std::uint32_t>(std::max_element(power.begin(), power.end()) - power.begin());
}

double relative_db(const std::vector<double>& power, std::uint32_t band, std::uint32_t reference) {
    return 10.0 * std::log10(power[band] / power[reference] + 1e-30);
}

TEST(HybridSplit, ToneLandsInItsBand) {
    // 234.375 Hz: band 4, everything else at least 20 dB down.
    auto p = hybrid_powers(234.375);
    ASSERT_EQ(loudest(p), 4u);
    for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) {
        if (k != 4) {
            EXPECT_LT(relative_db(p, k, 4), -20.0) << "band " << k;
        }
    }
    // 468.75 Hz: band 8, its neighbours 7 and 9 about 18 dB down.
    p = hybrid_powers(468.75);
    ASSERT_EQ(loudest(p), 8u);
    EXPECT_NEAR(relative_db(p, 7, 8), -18.0, 1.0);
    EXPECT_NEAR(relative_db(p, 9, 8), -18.0, 1.0);
    // 140.625 Hz: band 2, the mirrored band 3 of the same frequency about 21 dB down.
    p = hybrid_powers(140.625);
    ASSERT_EQ(loudest(p), 2u);
    EXPECT_NEAR(relative_db(p, 3, 2), -21.0, 1.0);

    // The bands that lie inside their QMF band's pass band peak at their own centre; the others
    // (mirrored, or on a QMF band's flank) share a centre with one of these or catch what the QMF
    // band lets through beside it. The delayed QMF bands sit at (3.5 + j) x 375 Hz.
    const struct {
        double hz;
        std::uint32_t band;
    } centres[] = {{46.875, 0},  {140.625, 2},  {234.375, 4}, {328.125, 6},  {468.75, 8},  {656.25, 10},
                   {843.75, 13}, {1031.25, 14}, {1312.5, 16}, {12562.5, 46}, {23812.5, 76}};
    for (const auto& c : centres) EXPECT_EQ(loudest(hybrid_powers(c.hz)), c.band) << c.hz << " Hz";
}

struct delay_case {
    std::uint32_t qmf_bands;
    std::uint32_t extra_high_delay;
};

class HybridDelay : public ::testing::TestWithParam<delay_case> {};

// Hybrid synthesis of the hybrid analysis gives back every QMF band six slots late, but for float
// rounding; the high bands come back six slots late, or 22 with the extra delay. The first slots
// carry silence in every delayed band.
TEST_P(HybridDelay, SynthesisOfAnalysisIsTheDelayedInput) {
    const auto p = GetParam();
    const std::uint32_t high_bands = p.qmf_bands - 64;
    const std::uint32_t high_delay = hybrid_delay_slots + p.extra_high_delay;
    module_memory analysis_memory(hybrid_analysis_size(rig_channels, 64, high_bands, p.extra_high_delay));
    module_memory synthesis_memory(hybrid_synthesis_size({rig_channels, hybrid_split_mode, 64}));
    hybrid_analysis* analysis =
        hybrid_analysis_init(rig_channels, 64, high_bands, p.extra_high_delay, analysis_memory.get());
    hybrid_synthesis* synthesis =
        hybrid_synthesis_init({rig_channels, hybrid_split_mode, 64}, synthesis_memory.get());
    ASSERT_NE(synthesis, nullptr);

    qmf_test_buffer qmf(p.qmf_bands);
    qmf_test_buffer hybrid(80);
    qmf_test_buffer high(high_bands > 0 ? high_bands : 4);
    qmf_test_buffer merged(p.qmf_bands);
    qmf->slots = rig_slots;
    qmf->bands = p.qmf_bands;
    qmf->channels = rig_channels;

    std::mt19937 engine(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<std::vector<std::vector<cplx>>> sent;  // [slot][channel][band]
    const std::uint32_t blocks = 12;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::uint32_t s = 0; s < rig_slots; ++s) {
            sent.emplace_back(rig_channels, std::vector<cplx>(p.qmf_bands));
            for (std::uint32_t c = 0; c < rig_channels; ++c)
                for (std::uint32_t k = 0; k < p.qmf_bands; ++k)
                    qmf.at(c, s, k) = sent.back()[c][k] = {value(engine), value(engine)};
        }
        hybrid_analysis_process(analysis, qmf.get(), hybrid.get(), high_bands > 0 ? high.get() : nullptr,
                                rig_slots);
        ASSERT_EQ(hybrid->channels, rig_channels);
        ASSERT_EQ(hybrid->bands, hybrid_band_list_count);
        if (high_bands > 0) {
            ASSERT_EQ(high->channels, rig_channels);
            ASSERT_EQ(high->bands, high_bands);
        }
        hybrid_synthesis_process(synthesis, hybrid.get(), high_bands > 0 ? high.get() : nullptr, merged.get(),
                                 rig_slots);
        ASSERT_EQ(merged->bands, p.qmf_bands);
        ASSERT_EQ(merged->channels, rig_channels);

        for (std::uint32_t s = 0; s < rig_slots; ++s) {
            const std::uint32_t t = b * rig_slots + s;
            for (std::uint32_t c = 0; c < rig_channels; ++c) {
                for (std::uint32_t k = 0; k < p.qmf_bands; ++k) {
                    const std::uint32_t delay = k < 64 ? hybrid_delay_slots : high_delay;
                    const cplx want = t >= delay ? sent[t - delay][c][k] : cplx{0.0f, 0.0f};
                    const cplx got = merged.at(c, s, k);
                    // Bands 0 to 2 come through the split filters: rounding only. The rest are copies.
                    const float tolerance = k < hybrid_split_bands ? 2e-6f : 0.0f;
                    ASSERT_NEAR(got.re, want.re, tolerance)
                        << "slot " << t << " channel " << c << " band " << k;
                    ASSERT_NEAR(got.im, want.im, tolerance)
                        << "slot " << t << " channel " << c << " band " << k;
                }
            }
        }
    }
    hybrid_analysis_close(analysis);
    hybrid_synthesis_close(synthesis);
}

INSTANTIATE_TEST_SUITE_P(Bands, HybridDelay,
                         ::testing::Values(delay_case{64, 0}, delay_case{64, 16}, delay_case{128, 0},
                                           delay_case{128, 16}, delay_case{256, 0}, delay_case{256, 16}),
                         [](const auto& param_info) {
                             return "M" + std::to_string(param_info.param.qmf_bands) + "_extra" +
                                    std::to_string(param_info.param.extra_high_delay);
                         });

TEST(HybridSplit, ConfigurationOfModeOne) {
    hybrid_config record{1, 2, 3, 4};
    qmf_config_init(&record, 1, 64);
    EXPECT_EQ(record.sub_band_count, 16u);
    EXPECT_EQ(record.total_band_count, 77u);
    EXPECT_EQ(record.split_qmf_bands, 3u);
    EXPECT_EQ(record.delay, 6u);
    hybrid_config other{1, 2, 3, 4};
    qmf_config_init(&other, 2, 64);
    EXPECT_EQ(other.total_band_count, 2u);  // any other mode leaves the record alone
    EXPECT_EQ(hybrid_synthesis_size({8, 2, 64}), 0u);
}

}  // namespace
}  // namespace zet::test
