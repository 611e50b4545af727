/*
 * Drives the QMF analysis and synthesis through the rig's filterbank_chain and checks what comes
 * out: delay, gain and residual on noise, the place and size of an impulse, the selectivity of
 * single bands, and independence from old memory contents. Most tests hand whole signals to run(),
 * which takes them through analysis and synthesis block by block. The tone test calls only
 * analyse() and reads the QMF rows itself. A chain keeps filter history from block to block, so
 * tests build a new one, or call restart(), where they need a silent start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "alloc_trap.h"
#include "core/filterbank/qmf_prototype_128.h"
#include "core/filterbank/qmf_prototype_256.h"
#include "core/filterbank/qmf_prototype_64.h"
#include "filterbank_rig.h"

namespace zet::test {
namespace {

constexpr double rate_48k = 48000.0;

// The seed is 101 plus the channel index, so the channels carry different noise and a swapped pair
// can be told apart. A second call with the same arguments uses the same seeds.
channels_t noise_channels(std::uint32_t count, std::size_t frames) {
    channels_t in;
    for (std::uint32_t c = 0; c < count; ++c)
        in.push_back(white_noise(frames, 0.0316f, 101 + c));  // -30 dBFS
    return in;
}

struct round_trip_case {
    std::uint32_t bands;
    bool split;
    double residual_db;  // the most the residual may be
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// Every channel comes back as itself, exactly 9 slots late (15 with the hybrid split), at unity gain.
TEST_P(RoundTrip, OutputIsTheDelayedInput) {
    // With 64 bands and the split, the delay is 15 x 64 = 960 samples. Measuring starts another 16
    // slots later, at 1984, and ends at 10240, so the start-up of the filters stays out of the
    // figures.
    const auto p = GetParam();
    filterbank_chain chain(p.bands, p.split);
    const std::size_t frames = 160 * p.bands;
    const channels_t in = noise_channels(rig_channels, frames);
    const channels_t out = chain.run(in);
    ASSERT_EQ(out.size(), rig_channels);
    const std::size_t delay = chain.delay_slots() * p.bands;
    EXPECT_EQ(delay, (p.split ? 15u : 9u) * p.bands);
    const std::size_t from = delay + 16 * p.bands;
    for (std::uint32_t c = 0; c < rig_channels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_LT(delayed_residual_db(in[c], out[c], delay, from, frames), p.residual_db);
        EXPECT_NEAR(delayed_gain_db(in[c], out[c], delay, from, frames), 0.0, 0.001);
        // A sample early or late, or the neighbour's channel, is nowhere near.
        EXPECT_GT(delayed_residual_db(in[c], out[c], delay + 1, from, frames), 0.0);
        // White noise does not resemble itself one sample away, so a wrong delay leaves a residual
        // at least as strong as the signal. These checks show that the tight limit above is met by
        // the exact alignment alone.
        EXPECT_GT(delayed_residual_db(in[c], out[c], delay - 1, from, frames), 0.0);
        EXPECT_GT(delayed_residual_db(in[(c + 1) % rig_channels], out[c], delay, from, frames), 0.0);
    }
}

// Residual limits sit about 1.5 dB above what the committed prototypes give (-83.6, -88.5, -91.6).
INSTANTIATE_TEST_SUITE_P(
    Bands, RoundTrip,
    ::testing::Values(round_trip_case{64, false, -82.0}, round_trip_case{128, false, -87.0},
                      round_trip_case{256, false, -90.0}, round_trip_case{64, true, -82.0},
                      round_trip_case{128, true, -87.0}, round_trip_case{256, true, -90.0}),
    [](const auto& param_info) {
        // The suffix keeps the names unique: without it the plain and split cases of one band
        // count would both be M64, and GoogleTest needs distinct names within a suite.
        return "M" + std::to_string(param_info.param.bands) + (param_info.param.split ? "_hybrid" : "");
    });

TEST(QmfFilterbank, ImpulseComesOutNineSlotsLater) {
    for (std::uint32_t bands : {64u, 128u, 256u}) {
        SCOPED_TRACE(bands);
        filterbank_chain chain(bands, false);
        // With 64 bands the impulse sits at 209 and is expected at 209 + 576 = 785, well inside
        // the 1536 samples. The offset of 17 puts it inside a slot rather than on its edge, so an
        // error in sample order within a slot shows up too.
        const std::size_t at = 3 * bands + 17;
        channels_t in{std::vector<float>(24 * bands, 0.0f)};
        in[0][at] = 1.0f;
        const channels_t out = chain.run(in);
        const std::size_t expected = at + 9 * bands;
        EXPECT_NEAR(out[0][expected], 1.0f, 0.001f);
        for (std::size_t i = 0; i < out[0].size(); ++i) {
            if (i != expected) {
                ASSERT_LT(std::fabs(out[0][i]), 0.001f) << "at " << i;
            }
        }
    }
}

// Mean of re² + im² over the slots of the block analysed last, for channel 0. It reads the chain's
// current rows, so analyse() has to come first.
double band_power(filterbank_chain& chain, std::uint32_t band) {
    double power = 0.0;
    for (std::uint32_t s = 0; s < rig_slots; ++s) {
        const cplx v = chain.qmf_rows().at(0, s, band);
        power += double(v.re) * v.re + double(v.im) * v.im;
    }
    return power / rig_slots;
}

// Adds the float taps up in double, so that rounding does not build up over the long prototypes.
template <std::size_t N>
double tap_sum(const std::array<float, N>& h) {
    double sum = 0.0;
    for (float v : h) sum += v;
    return sum;
}

// A cosine at a band's centre: magnitude sum(h)/(4M) in that band, about 34 dB less in its
// neighbours, and the stop band (from 1.25 pi/M off the centre, below -60 dB) everywhere else.
TEST(QmfFilterbank, BandCentreToneStaysInItsBand) {
    const struct {
        std::uint32_t bands;
        double taps_sum;
    } sizes[] = {{64, tap_sum(qmf_prototype_64)},
                 {128, tap_sum(qmf_prototype_128)},
                 {256, tap_sum(qmf_prototype_256)}};
    for (const auto& size : sizes) {
        const std::uint32_t bands = size.bands;
        // The rate grows with the band count, which keeps every band 375 Hz wide: band 3 is
        // centred on 1312.5 Hz for all three sizes.
        const double rate = rate_48k * bands / 64;
        const double expected = size.taps_sum / (4.0 * bands);
        // The sum of the taps has to grow in step with the band count for this to hold: about 90.5
        // for 64 bands and about 362 for 256.
        EXPECT_NEAR(expected, 0.3534, 0.0002);
        // One band near the bottom, one just above the middle and one near the top: 3, 33 and 60
        // of 64. Each has a neighbour on both sides, which the -34 dB check relies on.
        for (std::uint32_t k : {3u, bands / 2 + 1, bands - 4}) {
            SCOPED_TRACE(testing::Message() << "M " << bands << " band " << k);
            filterbank_chain chain(bands, false);
            const channels_t in{cosine(24 * chain.block(), (k + 0.5) * rate / (2.0 * bands), rate)};
            std::vector<double> power(bands, 0.0);
            for (std::size_t from = 0; from < in[0].size(); from += chain.block()) {
                chain.analyse(in, from);
                if (from < 4 * chain.block()) continue;  // the history fills in 10 slots
                // 24 blocks less the 4 skipped leave 20, so dividing by 20 makes power[j] a mean.
                // Changing the signal length or the skip means changing this divisor too.
                for (std::uint32_t j = 0; j < bands; ++j) power[j] += band_power(chain, j) / 20.0;
            }
            EXPECT_NEAR(std::sqrt(power[k]), expected, 0.002 * expected);
            for (std::uint32_t j = 0; j < bands; ++j) {
                // The 1e-30 keeps the logarithm finite for a band with no power at all, which then
                // reads as -300 dB.
                const double db = 10.0 * std::log10(power[j] / power[k] + 1e-30);
                if (j + 1 == k || j == k + 1) {
                    EXPECT_NEAR(db, -34.0, 1.0) << "band " << j;
                } else if (j != k) {
                    EXPECT_LT(db, -60.0) << "band " << j;
                }
            }
        }
    }
}

// The rows have room for channels, but the count is zero. A NaN still found in the first value
// after each call shows that the junk was left as it was, while the channel count is passed on as
// 0.
TEST(QmfFilterbank, ZeroChannelsWriteNothing) {
    filterbank_chain chain(64, false);
    const channels_t none;
    sample_rows rows(rig_channels, 256);
    rows.block.channels = 0;
    qmf_analysis_process(chain.analysis(), &rows.block, chain.qmf_rows().get());
    EXPECT_EQ(chain.qmf_rows()->channels, 0u);
    EXPECT_TRUE(std::isnan(chain.qmf_rows().at(0, 0, 0).re));
    qmf_synthesis_process(chain.synthesis(), chain.qmf_rows().get(), &rows.block);
    EXPECT_EQ(rows.block.channels, 0u);
    EXPECT_TRUE(std::isnan(rows.data[0][0]));
}

// Compares bits, so 0.0 and -0.0 count as different. The finite check comes first because equal
// NaN bits would pass memcmp. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_same_samples(const channels_t& a, const channels_t& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t c = 0; c < a.size(); ++c) {
        ASSERT_EQ(a[c].size(), b[c].size());
        for (float v : a[c]) ASSERT_TRUE(std::isfinite(v));
        EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), sizeof(float) * a[c].size()), 0) << "channel " << c;
    }
}

// Objects laid out in NaN bytes, zero bytes or any other bytes give the same output, bit for bit;
// so does an object restarted after it has run, against a fresh one.
TEST(QmfFilterbank, OutputDependsOnlyOnTheInput) {
    for (std::uint32_t bands : {64u, 128u, 256u}) {
        SCOPED_TRACE(bands);
        const channels_t first = noise_channels(rig_channels, 12 * bands);
        const channels_t second = noise_channels(rig_channels, 40 * bands);
        filterbank_chain nan_memory(bands, true, 16, nan_bytes);
        filterbank_chain zero_memory(bands, true, 16, 0x00);
        filterbank_chain other_memory(bands, true, 16, 0x5a);
        const channels_t reference = zero_memory.run(second);
        expect_same_samples(nan_memory.run(second), reference);
        expect_same_samples(other_memory.run(second), reference);
        // The values of each hybrid row past its bands are zero, whatever the scratch held.
        for (std::uint32_t c = 0; c < rig_channels; ++c)
            for (std::uint32_t s = 0; s < rig_slots; ++s)
                for (std::uint32_t k = hybrid_band_list_count; k < 80; ++k) {
                    EXPECT_EQ(nan_memory.hybrid_rows().at(c, s, k).re, 0.0f);
                    EXPECT_EQ(nan_memory.hybrid_rows().at(c, s, k).im, 0.0f);
                }

        // The first run leaves noise in the histories. If restart() kept any of it, the start of
        // the second run would differ from the reference, which came from a chain that had not run
        // before.
        filterbank_chain restarted(bands, true, 16, nan_bytes);
        restarted.run(first);
        restarted.restart();
        expect_same_samples(restarted.run(second), reference);
    }
}

TEST(QmfFilterbank, NothingAllocates) {
    filterbank_chain chain(256, true, 16);
    chain.run(noise_channels(rig_channels, 8 * chain.block()));  // the rig's rows now hold a block
    // Counting starts here, after the noise and the output vectors of run() have been made. The
    // single steps are used from now on because run() returns vectors, which allocate. Closing and
    // setting up again are counted as well.
    alloc_trap trap;
    chain.restart();
    for (int block = 0; block < 4; ++block) {
        chain.analysis_step();
        chain.synthesis_step();
    }
    chain.close();
    chain.init();
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zet::test
