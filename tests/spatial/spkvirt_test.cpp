/*
 * Feeds the speaker virtualizer tone blocks written straight into its bins and checks the output
 * bins for level, leakage to the other side and channel count. spkvirt_process works in place: the
 * output replaces channels 0 and 1, plus channel 2 when the third output is asked for, and the
 * block's channel count changes to match. A test that compares with the input therefore copies
 * those bins before the call, and one that reuses a block sets the channel count again first.
 * Where no formula gives the expected output, a second virtualizer fed an equivalent block serves
 * as the reference.
 */
#include "core/spatial/spkvirt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "block_fixture.h"
#include "kemar_10deg_fixture.h"

namespace zet::test {
namespace {

// Members are initialised in declaration order, so memory has to stay ahead of state: the
// constructor passes memory.data() to spkvirt_init. A copy would keep the source object's state
// pointer, so the tests build each one in place.
struct speaker_virtualizer {
    std::vector<unsigned char> memory = std::vector<unsigned char>(spkvirt_size());
    std::vector<unsigned char> scratch = std::vector<unsigned char>(spkvirt_scratch_size());
    spkvirt_state* state;
    explicit speaker_virtualizer(std::uint32_t rate) : state(spkvirt_init(rate, memory.data())) {}
};

constexpr std::uint32_t rates[] = {32000, 44100, 48000};

// At steering 0 the virtual angle is the loudspeakers' own, for every set: set 5 (30 degrees) reaches
// it through its 30-degree node, which must be the same pass-through.
TEST(SpeakerVirtualizer, AtSteeringZeroTheSurroundsKeepTheirSideWithoutCrossfeed) {
    for (const std::uint32_t rate : rates) {
        for (std::int32_t set = 0; set < 6; ++set) {
            speaker_virtualizer v(rate);
            spkvirt_configure(v.state, set);
            // With the delay off, an output slot can be compared with the same slot of the input,
            // with only a gain between them.
            spkvirt_set_delay_enable(v.state, 0);
            hybrid_block b(6);
            b.set_tone(4, 0.1f, 0.0f, 0);
            const cplx ls = b.at(4, 1, 30);
            spkvirt_process(v.state, b.buffer, v.scratch.data(), 0, 0, 0.0f);
            EXPECT_EQ(b.buffer->channels, 2u);
            // The comparison is with exact zero, so the slightest crossfeed into the right output
            // fails.
            EXPECT_EQ(channel_power(b.buffer, 1), 0.0) << rate << " set " << set;
            // The product is about 1.001: an input component of 0.1 is expected as 0.1001, which
            // the 1e-5 tolerance still tells apart from a plain gain of 1.
            const float g = 2.0f * 0.707f * 0.70795f;
            EXPECT_NEAR(b.at(0, 1, 30).re, g * ls.re, 1e-5) << rate << " set " << set;
            EXPECT_NEAR(b.at(0, 1, 30).im, g * ls.im, 1e-5) << rate << " set " << set;
        }
    }
}

TEST(SpeakerVirtualizer, FrontsAndCentreFoldStraightAndTheLowBinsBypass) {
    speaker_virtualizer v(48000);
    hybrid_block b(6);
    for (std::uint32_t ch : {0u, 2u, 4u}) b.set_tone(ch, 0.1f, 0.5f * float(ch), 0);
    const cplx l = b.at(0, 2, 3), c = b.at(2, 2, 3), ls = b.at(4, 2, 3);
    spkvirt_process(v.state, b.buffer, v.scratch.data(), 10, 0, 1.0f);
    // Below the bypass frequency: left + 0.707 centre + left surround, nothing of it on the right.
    EXPECT_NEAR(b.at(0, 2, 3).re, l.re + 0.707f * c.re + ls.re, 1e-6);
    // The right output must hold the centre's share alone, so a left or left surround signal that
    // leaks across shows here even when the left sum matches.
    EXPECT_NEAR(b.at(1, 2, 3).re, 0.707f * c.re, 1e-6);
}

TEST(SpeakerVirtualizer, EightChannelsRenderAsSixWithTheBacksAdded) {
    speaker_virtualizer a(44100), c(44100);
    hybrid_block eight(8), six(6);
    // Both states live through all six blocks, so whatever one block leaves behind for the next is
    // compared too.
    for (std::uint32_t n = 0; n < 6; ++n) {
        eight.buffer->channels = 8;
        six.buffer->channels = 6;
        for (std::uint32_t ch = 0; ch < 8; ++ch)
            eight.set_tone(ch, 0.02f * float(ch + 1), 0.4f * float(ch), n);
        for (std::uint32_t ch = 0; ch < 6; ++ch) six.set_tone(ch, 0.02f * float(ch + 1), 0.4f * float(ch), n);
        for (std::uint32_t s = 0; s < 4; ++s)
            for (std::uint32_t k = 0; k < 77; ++k) {
                // The fold has to happen before either call overwrites its input. Channel 6 is
                // added to channel 4 and channel 7 to channel 5, as complex values, so their
                // phases count as well as their levels.
                for (std::uint32_t side = 0; side < 2; ++side) {
                    cplx& x = six.at(4 + side, s, k);
                    x = {x.re + eight.at(6 + side, s, k).re, x.im + eight.at(6 + side, s, k).im};
                }
            }
        spkvirt_process(a.state, eight.buffer, a.scratch.data(), 4, 0, 0.6f);
        spkvirt_process(c.state, six.buffer, c.scratch.data(), 4, 0, 0.6f);
        for (std::uint32_t ch = 0; ch < 2; ++ch)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < 77; ++k)
                    ASSERT_NEAR(eight.at(ch, s, k).re, six.at(ch, s, k).re, 1e-6);
    }
}

TEST(SpeakerVirtualizer, LowFrequencyEffectsOnlyReachTheThirdOutput) {
    for (const std::int32_t three : {0, 1}) {
        speaker_virtualizer v(48000);
        hybrid_block b(6);
        b.set_tone(3, 0.1f, 0.0f, 0);
        const cplx lfe = b.at(3, 0, 12);
        spkvirt_process(v.state, b.buffer, v.scratch.data(), 0, three, 1.0f);
        // Powers cannot be negative, so the sum is zero only when both outputs are silent.
        EXPECT_EQ(channel_power(b.buffer, 0) + channel_power(b.buffer, 1), 0.0);
        EXPECT_EQ(b.buffer->channels, three == 1 ? 3u : 2u);
        if (three == 1) {
            EXPECT_EQ(b.at(2, 0, 12).re, lfe.re);
        }
    }
}

TEST(SpeakerVirtualizer, BlocksWithoutSomePositionsRenderThemAsSilence) {
    for (const std::uint32_t channels : {3u, 4u, 5u, 7u}) {
        speaker_virtualizer a(48000), c(48000);
        hybrid_block partial(channels), full(8);
        for (std::uint32_t n = 0; n < 3; ++n) {
            partial.buffer->channels = channels;
            full.buffer->channels = 8;
            // Zeros wipe the output that the previous block left in the first channels and also
            // stand in for the positions the partial block lacks.
            full.fill_all({0.0f, 0.0f});
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                partial.set_tone(ch, 0.03f, 0.2f * float(ch), n);
                full.set_tone(ch, 0.03f, 0.2f * float(ch), n);
            }
            partial.poison_absent();
            spkvirt_process(a.state, partial.buffer, a.scratch.data(), 2, 1, 0.8f);
            spkvirt_process(c.state, full.buffer, c.scratch.data(), 2, 1, 0.8f);
            for (std::uint32_t ch = 0; ch < 3; ++ch)
                for (std::uint32_t s = 0; s < 4; ++s)
                    for (std::uint32_t k = 0; k < 77; ++k) {
                        ASSERT_TRUE(std::isfinite(partial.at(ch, s, k).re)) << channels;
                        // Silence in a position must give the very same arithmetic result as its
                        // absence, hence equality without a tolerance.
                        ASSERT_EQ(partial.at(ch, s, k).re, full.at(ch, s, k).re) << channels;
                    }
        }
    }
}

// The filters' power gain over all bins never falls as the steering value rises: interpolating
// between the designed angles makes no notch.
TEST(SpeakerVirtualizer, SteeringSweepShowsNoDipInLevel) {
    for (const std::uint32_t rate : rates) {
        for (std::int32_t set = 0; set < 6; ++set) {
            speaker_virtualizer v(rate);
            spkvirt_configure(v.state, set);
            // previous holds the highest level so far, not the last one, so a slow slide is caught
            // too: levels of 0, -0.06 and -0.12 dB fall by only 0.06 per step, yet give a worst
            // drop of 0.12 and fail. Its very low start keeps the first step from counting as a
            // drop.
            double previous = -1e9, worst_drop = 0.0, first = 0.0, last = 0.0;
            for (int step = 0; step <= 100; ++step) {
                spkvirt_update_coeffs(v.state, float(step) / 100.0f);
                double p = 0.0;
                for (std::uint32_t k = 0; k < 77; ++k) {
                    // The gain is read from the coefficients themselves, so this test processes no
                    // audio and needs no block.
                    const cplx a = v.state->coeff_a[k], b = v.state->coeff_b[k];
                    p += a.re * a.re + a.im * a.im + b.re * b.re + b.im * b.im;
                }
                const double level = db(p / 77.0);
                if (step == 0) first = level;
                last = level;
                worst_drop = std::max(worst_drop, previous - level);
                previous = std::max(previous, level);
            }
            EXPECT_LT(worst_drop, 0.1) << "rate " << rate << " set " << set;
            EXPECT_NEAR(last - first, 3.01, 0.05);  // 0.707 at the loudspeakers' own angle, 1 at 90 degrees
        }
    }
}

// The centre frequency of a bin in Hz. The first 16 bins are sub-bands listed in units of rate /
// 128; from bin 16 on the bands are evenly spaced. At 48000 Hz the unit is 375 Hz, so bin 15 lies
// at 3.25 * 375 = 1218.75 Hz and bin 16 at 3.5 * 375 = 1312.5 Hz.
double band_centre(std::uint32_t bin, std::uint32_t rate) {
    static const double sub[16] = {0.125, 0.125, 0.375, 0.375, 0.625, 0.75, 0.875, 1.125,
                                   1.25,  1.375, 1.75,  1.75,  2.25,  2.25, 2.75,  3.25};
    return (bin < 16 ? sub[bin] : bin - 13 + 0.5) * rate / 128.0;
}

// A left surround at full steering, played through loudspeakers at +-10 degrees to the measured
// head: each test tone runs alone through its nearest band (turning per slot as a tone of that
// frequency does, so that the echo adds as it would), and the two loudspeaker signals reach the
// ears through the head's responses. The interaural level difference must exceed the one of the
// left loudspeaker alone by at least 3 dB.
TEST(SpeakerVirtualizer, LeftSurroundWidensTheEarsOfTheMeasuredHead) {
    using c64 = std::complex<double>;
    double alone_l = 0.0, alone_r = 0.0;
    for (std::size_t t = 0; t < kemar_tone_count; ++t) {
        alone_l += std::norm(c64(kemar_10deg_ipsi_re[t], kemar_10deg_ipsi_im[t]));
        alone_r += std::norm(c64(kemar_10deg_contra_re[t], kemar_10deg_contra_im[t]));
    }
    const double alone_db = db(alone_l / alone_r);
    // Pins the baseline that the final comparison subtracts, so changed head data fails here
    // first.
    EXPECT_NEAR(alone_db, 3.0, 0.05);
    for (const std::uint32_t rate : rates) {
        double ear_l = 0.0, ear_r = 0.0;
        for (std::size_t t = 0; t < kemar_tone_count; ++t) {
            const double f = kemar_tone_hz[t];
            std::uint32_t bin = 16;
            for (std::uint32_t k = 0; k < 77; ++k) {
                if (k == 1 || k == 3) continue;  // mirrored sub-bands
                if (std::fabs(band_centre(k, rate) - f) < std::fabs(band_centre(bin, rate) - f)) bin = k;
            }
            // The phase advance in radians per slot of 64 samples. A 1000 Hz tone at 48000 Hz
            // makes 1.333 turns per slot, about 8.38 radians.
            const double step = 2.0 * M_PI * f * 64.0 / rate;
            speaker_virtualizer v(rate);
            hybrid_block b(6);
            c64 out_l, out_r, in;
            // Each pass overwrites in, out_l and out_r, so only slot 3 of the last block is kept.
            // By then 15 earlier slots of the tone have gone through the state, which gives
            // delayed parts time to build up.
            for (std::uint32_t n = 0; n < 4; ++n) {
                b.fill_all({0.0f, 0.0f});
                b.buffer->channels = 6;
                for (std::uint32_t s = 0; s < 4; ++s)
                    b.at(4, s, bin) = {float(std::cos(step * (4 * n + s))),
                                       float(std::sin(step * (4 * n + s)))};
                in = c64(b.at(4, 3, bin).re, b.at(4, 3, bin).im);
                spkvirt_process(v.state, b.buffer, v.scratch.data(), 0, 0, 1.0f);
                // Dividing by the input of the same slot removes the tone's own rotation and
                // leaves the complex gain to each loudspeaker. The input has magnitude 1, so the
                // divisor is never zero.
                out_l = c64(b.at(0, 3, bin).re, b.at(0, 3, bin).im) / in;
                out_r = c64(b.at(1, 3, bin).re, b.at(1, 3, bin).im) / in;
            }
            const c64 ipsi(kemar_10deg_ipsi_re[t], kemar_10deg_ipsi_im[t]);
            const c64 contra(kemar_10deg_contra_re[t], kemar_10deg_contra_im[t]);
            // Each ear sums its near and far loudspeaker as complex values before taking the
            // power, so cancellation between them counts. One pair of responses serves both ears,
            // which treats the head as symmetric.
            ear_l += std::norm(ipsi * out_l + contra * out_r);
            ear_r += std::norm(contra * out_l + ipsi * out_r);
        }
        const double surround_db = db(ear_l / ear_r);
        EXPECT_GE(surround_db - alone_db, 3.0) << rate;
        std::printf("KEMAR at 10 deg, %u Hz: loudspeaker alone %.2f dB, left surround %.2f dB\n", rate,
                    alone_db, surround_db);
    }
}

}  // namespace
}  // namespace zet::test
