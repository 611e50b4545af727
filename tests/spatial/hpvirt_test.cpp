/*
 * Checks the headphone virtualizer's render of a multichannel block of complex band values down to
 * two ears. Each test works on fresh instances, writes its input into a block, runs hpvirt_process
 * on it and reads the ears back from channels 0 and 1 of the same buffer. Unit values in a single
 * slot turn the output into the filters' own response, while the tests that loop over blocks
 * exercise what the state carries from one call to the next. Renders that must agree are compared
 * exactly; the filters' shape is held to dB and phase bounds.
 */
#include "core/spatial/hpvirt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "block_fixture.h"

namespace zet::test {
namespace {

// The order of the members matters: they are initialised as declared, so memory must stand before
// state for hpvirt_init to get an allocated buffer. A copy would duplicate the vectors but keep
// the old state pointer, so use each instance in place.
struct headphone_virtualizer {
    std::vector<unsigned char> memory = std::vector<unsigned char>(hpvirt_size());
    std::vector<unsigned char> scratch = std::vector<unsigned char>(hpvirt_scratch_size());
    hpvirt_state* state;
    explicit headphone_virtualizer(std::uint32_t rate) : state(hpvirt_init(rate, memory.data())) {}
};

constexpr std::uint32_t rates[] = {32000, 44100, 48000};
constexpr gain_mant_exp room_on{1.0f, 0};
constexpr gain_mant_exp room_off{0.0f, 0};

double band_centre(std::uint32_t bin, std::uint32_t rate) {
    static const double sub[16] = {0.125, 0.125, 0.375, 0.375, 0.625, 0.75, 0.875, 1.125,
                                   1.25,  1.375, 1.75,  1.75,  2.25,  2.25, 2.75,  3.25};
    return (bin < 16 ? sub[bin] : bin - 13 + 0.5) * rate / 128.0;
}

struct ears {
    double left_db;  // left over right, 500 ... 4000 Hz
    double lag_rad;  // mean phase lag of the right ear behind the left, 150 ... 500 Hz
};

// One channel at a time, unit value in every bin of one slot, room off: the filters' own response.
ears render_one(std::uint32_t rate, std::uint32_t channels, std::uint32_t source) {
    headphone_virtualizer v(rate);
    hybrid_block b(channels);
    for (std::uint32_t k = 0; k < 77; ++k) b.at(source, 0, k) = {1.0f, 0.0f};
    hpvirt_process(v.state, b.buffer, v.scratch.data(), room_off);
    double pl = 0.0, pr = 0.0, lag = 0.0;
    int n = 0;
    for (std::uint32_t k = 0; k < 77; ++k) {
        const double f = band_centre(k, rate);
        const cplx l = b.at(0, 0, k), r = b.at(1, 0, k);
        if (f >= 500.0 && f <= 4000.0) {
            pl += l.re * l.re + l.im * l.im;
            pr += r.re * r.re + r.im * r.im;
        }
        if (f >= 150.0 && f <= 500.0 && k != 1 && k != 3) {
            // The argument of the quotient is the left phase minus the right, wrapped to half a
            // turn either way. Up to 500 Hz half a period is at least 1 ms, longer than sound
            // takes from ear to ear, so the sign stays meaningful.
            lag += std::arg(std::complex<double>(l.re, l.im) / std::complex<double>(r.re, r.im));
            ++n;
        }
    }
    // At 48000 Hz the lag averages bins 4 to 8, at 32000 Hz bins 4 to 11, so n is not zero at the
    // tested rates.
    return {db(pl / pr), lag / n};
}

TEST(HeadphoneVirtualizer, SidesAreLouderAndEarlierInTheNearEarAndSurroundsLieFurtherOut) {
    for (const std::uint32_t rate : rates) {
        const ears front = render_one(rate, 6, 0);
        const ears surround = render_one(rate, 6, 4);
        const ears right_front = render_one(rate, 6, 1);
        const ears centre = render_one(rate, 6, 2);
        EXPECT_GE(front.left_db, 4.0) << rate;
        EXPECT_GT(front.lag_rad, 0.1) << rate;
        EXPECT_GT(surround.left_db, front.left_db) << rate;
        EXPECT_GT(surround.lag_rad, front.lag_rad) << rate;
        // Left and right must mirror each other, so the same ratio comes back with its sign
        // turned.
        EXPECT_NEAR(right_front.left_db, -front.left_db, 1e-6) << rate;
        EXPECT_NEAR(centre.left_db, 0.0, 1e-9) << rate;
    }
}

// Pink noise in the centre, room off: each octave band from 125 Hz to 8 kHz keeps its level within
// 6 dB of the others' mean (pink noise has equal power per octave, so the filter's own octave power
// averages are compared).
TEST(HeadphoneVirtualizer, CentreKeepsItsSpectralShapePerOctave) {
    for (const std::uint32_t rate : rates) {
        headphone_virtualizer v(rate);
        hybrid_block b(6);
        for (std::uint32_t k = 0; k < 77; ++k) b.at(2, 0, k) = {1.0f, 0.0f};
        hpvirt_process(v.state, b.buffer, v.scratch.data(), room_off);
        std::vector<double> octave_db;
        for (double centre = 125.0; centre <= 8000.0; centre *= 2.0) {
            double p = 0.0;
            int n = 0;
            for (std::uint32_t k = 0; k < 77; ++k) {
                const double f = band_centre(k, rate);
                // The half-open range puts a bin on an edge into one octave only. The lowest band,
                // 88.4 to 176.8 Hz, still holds bins 2 and 3 at 48000 Hz (140.6 Hz).
                if (f >= centre / std::sqrt(2.0) && f < centre * std::sqrt(2.0)) {
                    p += b.at(0, 0, k).re * b.at(0, 0, k).re + b.at(0, 0, k).im * b.at(0, 0, k).im;
                    ++n;
                }
            }
            // Dividing by the bin count makes octaves comparable: at 48000 Hz the 8 kHz band holds
            // 15 bins, the 125 Hz band two.
            octave_db.push_back(db(p / n));
        }
        double mean = 0.0;
        for (double d : octave_db) mean += d / octave_db.size();
        for (double d : octave_db) EXPECT_NEAR(d, mean, 6.0) << rate;
    }
}

TEST(HeadphoneVirtualizer, RoomTailFallsBySixtyDecibelsWithinOneSecond) {
    for (const std::uint32_t rate : rates) {
        headphone_virtualizer v(rate);
        hybrid_block b(6);
        // A block is 256 samples per channel, so 48000 Hz gives 187 blocks, rounded down.
        const std::uint32_t blocks_per_second = rate / 256;
        double peak = 0.0;
        std::uint32_t last_loud = 0;
        for (std::uint32_t n = 0; n < 2 * blocks_per_second; ++n) {
            // The previous call left its output in this buffer, so input and channel count are set
            // afresh for each block.
            b.fill_all({0.0f, 0.0f});
            b.buffer->channels = 6;
            if (n == 0)
                for (std::uint32_t k = 0; k < 77; ++k) b.at(0, 0, k) = b.at(4, 0, k) = {1.0f, 0.0f};
            hpvirt_process(v.state, b.buffer, v.scratch.data(), room_on);
            const double e = channel_power(b.buffer, 0) + channel_power(b.buffer, 1);
            peak = std::max(peak, e);
            // Comparing with the peak so far is enough: a block that raises the peak stands at 0
            // dB and marks itself loud, which overrides any earlier verdict. Running for two
            // seconds also catches a tail that swells again late.
            if (db(e / peak) > -60.0) last_loud = n;
        }
        EXPECT_LT(last_loud, blocks_per_second) << rate;
    }
}

TEST(HeadphoneVirtualizer, TheRoomAddsOnlyAfterTheShortestLine) {
    headphone_virtualizer on(48000), off(48000);
    hybrid_block a(6), c(6);
    for (std::uint32_t k = 0; k < 77; ++k) a.at(0, 0, k) = c.at(0, 0, k) = {1.0f, 0.0f};
    hpvirt_process(on.state, a.buffer, on.scratch.data(), room_on);
    hpvirt_process(off.state, c.buffer, off.scratch.data(), room_off);
    // Exact equality in the slot that holds the input also shows that the room gain leaves the
    // direct sound unscaled.
    for (std::uint32_t k = 0; k < 77; ++k) EXPECT_EQ(a.at(0, 0, k).re, c.at(0, 0, k).re);
}

TEST(HeadphoneVirtualizer, LowFrequencyEffectsNeverReachTheEars) {
    headphone_virtualizer v(44100);
    hybrid_block b(6);
    for (std::uint32_t n = 0; n < 20; ++n) {
        b.fill_all({0.0f, 0.0f});
        b.buffer->channels = 6;
        b.set_tone(3, 0.2f, 0.0f, n);
        hpvirt_process(v.state, b.buffer, v.scratch.data(), room_on);
        // Exactly zero, not merely quiet; with the room on for 20 blocks (about 116 ms), a leak
        // into the delay lines would have time to come out.
        EXPECT_EQ(channel_power(b.buffer, 0) + channel_power(b.buffer, 1), 0.0);
    }
}

TEST(HeadphoneVirtualizer, BlocksWithoutSomePositionsRenderThemAsSilence) {
    for (const std::uint32_t channels : {3u, 4u, 5u, 7u}) {
        headphone_virtualizer a(32000), c(32000);
        hybrid_block partial(channels), full(8);
        for (std::uint32_t n = 0; n < 30; ++n) {
            partial.buffer->channels = channels;
            full.buffer->channels = 8;
            // Clearing all of the full block first leaves silence in the positions that the
            // partial block lacks, which makes it the reference.
            full.fill_all({0.0f, 0.0f});
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                partial.set_tone(ch, 0.03f, 0.2f * float(ch), n);
                full.set_tone(ch, 0.03f, 0.2f * float(ch), n);
            }
            partial.poison_absent();
            hpvirt_process(a.state, partial.buffer, a.scratch.data(), room_on);
            hpvirt_process(c.state, full.buffer, c.scratch.data(), room_on);
            for (std::uint32_t ch = 0; ch < 2; ++ch)
                for (std::uint32_t s = 0; s < 4; ++s)
                    for (std::uint32_t k = 0; k < 77; ++k) {
                        ASSERT_TRUE(std::isfinite(partial.at(ch, s, k).re)) << channels;
                        ASSERT_EQ(partial.at(ch, s, k).re, full.at(ch, s, k).re) << channels;
                    }
        }
    }
}

// Every vector path renders the portable path's bits: six and eight channels, a room, band counts
// that leave a remainder after whole vectors, 40 blocks of noise so that the lines fill up.
TEST(HeadphoneVirtualizer, EveryVectorPathGivesThePortableBits) {
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::uint32_t rate : rates)
            for (const std::uint32_t channels : {6u, 8u})
                for (const std::uint32_t bands : {77u, 80u, 61u}) {
                    headphone_virtualizer reference(rate), tested(rate);
                    // hpvirt_init takes no path, so it is set in the state before the first block.
                    reference.state->path = simd_path::portable;
                    tested.state->path = path;
                    hybrid_block a(channels), b(channels);
                    std::uint32_t seed = 1 + bands + channels;
                    for (std::uint32_t n = 0; n < 40; ++n) {
                        for (hybrid_block* x : {&a, &b}) {
                            x->buffer->channels = channels;
                            x->buffer->bands = bands;
                        }
                        // Noise also fills channels and bins beyond the counts in use, so a path
                        // that mixes them into its result differs from the reference.
                        for (std::uint32_t ch = 0; ch < 8; ++ch)
                            for (std::uint32_t s = 0; s < 4; ++s)
                                for (std::uint32_t k = 0; k < 80; ++k) {
                                    // Unsigned arithmetic wraps modulo 2^32 by definition; read as
                                    // signed and scaled, the values span about -0.215 to 0.215.
                                    // The seed runs on across blocks, so the noise does not
                                    // restart.
                                    seed = seed * 1664525u + 1013904223u;
                                    const float re = float(std::int32_t(seed)) * 1e-10f;
                                    seed = seed * 1664525u + 1013904223u;
                                    a.at(ch, s, k) =
                                        b.at(ch, s, k) = {re, float(std::int32_t(seed)) * 1e-10f};
                                }
                        hpvirt_process(reference.state, a.buffer, reference.scratch.data(), room_on);
                        hpvirt_process(tested.state, b.buffer, tested.scratch.data(), room_on);
                        for (std::uint32_t ch = 0; ch < 2; ++ch)
                            for (std::uint32_t s = 0; s < 4; ++s)
                                ASSERT_EQ(std::memcmp(a.buffer->planes[ch][s], b.buffer->planes[ch][s],
                                                      sizeof(cplx) * bands),
                                          0)
                                    << rate << " Hz, " << channels << " channels, " << bands
                                    << " bands, block " << n;
                    }
                }
    }
}

}  // namespace
}  // namespace zet::test
