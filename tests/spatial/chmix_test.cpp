/*
 * Drives the channel mixer with synthetic hybrid blocks and checks where the sound lands, what
 * must stay untouched, and that the vector paths reproduce the portable path bit for bit. A run
 * builds a mixer, configures it, then sets the channel count and input before each block, because
 * chmix_process works in place and leaves the target count in the buffer. Direction is smoothed
 * over blocks, so the steering tests judge the last block of a long run. The path comparisons feed
 * identical bits to two mixers or two analyses that differ only in their path.
 */
#include "core/spatial/chmix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "block_fixture.h"

namespace zet::test {
namespace {

// Members initialise in declaration order, so memory has its full size before chmix_init receives
// it; state must stay declared after it. The scratch is separate and is handed over with each
// chmix_process call.
struct mixer {
    std::vector<unsigned char> memory = std::vector<unsigned char>(chmix_size());
    std::vector<unsigned char> scratch = std::vector<unsigned char>(chmix_scratch_size());
    chmix_state* state;
    explicit mixer(std::uint32_t rate) : state(chmix_init(rate, memory.data())) {}
};

// Runs enough blocks of a steady pair for the band smoothing to settle; returns the last block.
void steady(mixer& m, hybrid_block& b, std::uint32_t inputs, std::uint32_t target, float right_gain,
            float right_phase, std::uint32_t source_first = 0) {
    // The block number goes into set_tone so that the tones run on smoothly across blocks.
    // Clearing the block first removes the previous output, which would otherwise remain in the
    // rows.
    for (std::uint32_t n = 0; n < 150; ++n) {
        b.fill_all({0.0f, 0.0f});
        b.buffer->channels = inputs;
        b.set_tone(source_first, 0.1f, 0.0f, n);
        // With a gain of zero the second channel keeps the silence written by fill_all.
        if (right_gain != 0.0f) {
            b.set_tone(source_first + 1, 0.1f * right_gain, right_phase, n);
        }
        chmix_process(m.state, b.buffer, target, m.scratch.data());
    }
}

TEST(ChannelMixer, SteersDirectionsOntoTheirPositions) {
    struct direction {
        const char* name;
        float right_gain;
        float right_phase;
        std::vector<std::uint32_t> lands_on;
    };
    // Channel numbers are output rows: an equal pair belongs on row 2 alone, while an opposed pair
    // may spread over rows 4 and 5, whose powers are added together.
    const direction cases[] = {
        {"left alone", 0.0f, 0.0f, {0}},
        {"in phase", 1.0f, 0.0f, {2}},
        {"right alone", 1.0f, 0.0f, {1}},
        {"opposite phase", 1.0f, float(M_PI), {4, 5}},
    };
    for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
        for (const auto& c : cases) {
            // A new mixer per case keeps the smoothed direction of the previous case out of this
            // one.
            mixer m(rate);
            chmix_configure(m.state, 2, 6, 0, 0, 0);  // as for a virtualizer: no spread, no decorrelator
            hybrid_block b(2);
            // The name selects this branch, and the entry's gain and phase go unused. If the case
            // were renamed it would run through steady with gain 1 and phase 0, which is the
            // in-phase input, and would land on row 2 instead of row 1.
            if (std::string(c.name) == "right alone") {
                for (std::uint32_t n = 0; n < 150; ++n) {
                    b.fill_all({0.0f, 0.0f});
                    b.buffer->channels = 2;
                    b.set_tone(1, 0.1f, 0.0f, n);
                    chmix_process(m.state, b.buffer, 6, m.scratch.data());
                }
            } else {
                steady(m, b, 2, 6, c.right_gain, c.right_phase);
            }
            ASSERT_EQ(b.buffer->channels, 6u);
            // 30 dB means the wanted rows hold over 1000 times the power of the rest. If the rest
            // is exactly silent the ratio is infinite and passes; if the whole block is silent it
            // is 0/0, a NaN, and the comparison fails.
            double target = 0.0, other = 0.0;
            for (std::uint32_t ch = 0; ch < 6; ++ch) {
                const bool wanted = std::find(c.lands_on.begin(), c.lands_on.end(), ch) != c.lands_on.end();
                (wanted ? target : other) += channel_power(b.buffer, ch);
            }
            EXPECT_GT(db(target / other), 30.0) << c.name << " at " << rate;
        }
    }
}

TEST(ChannelMixer, OppositePhaseLandsOnTheSurroundsInOnePhase) {
    mixer m(48000);
    chmix_configure(m.state, 2, 6, 0, 0, 0);
    hybrid_block b(2);
    steady(m, b, 2, 6, 1.0f, float(M_PI));
    // After the quarter turns both surrounds carry the same signal.
    double diff = 0.0, sum = 0.0;
    // Equal rows make the difference vanish and opposed rows make the sum vanish, so the ratio
    // tells the two apart where a power measurement could not. The limit of -40 dB allows a
    // difference of 1% of the sum in amplitude. Two silent surrounds would give NaN and fail.
    for (std::uint32_t s = 0; s < 4; ++s)
        for (std::uint32_t k = 0; k < 77; ++k) {
            const cplx a = b.at(4, s, k), c = b.at(5, s, k);
            diff += std::pow(a.re - c.re, 2) + std::pow(a.im - c.im, 2);
            sum += std::pow(a.re + c.re, 2) + std::pow(a.im + c.im, 2);
        }
    EXPECT_LT(db(diff / sum), -40.0);
}

TEST(ChannelMixer, CentreSpreadMovesTheLowestCentreBinsToTheFronts) {
    mixer m(48000);
    chmix_configure(m.state, 2, 6, 0, 1, 1);
    hybrid_block b(2);
    // An equal pair would land on row 2 without the spread, so whatever the fronts hold in the low
    // bins was moved there.
    steady(m, b, 2, 6, 1.0f, 0.0f);
    // Bin ranges exclude their end: bins 0 and 1 must have left the centre, while bins 2 and 3
    // must still have some power there. The fronts are compared over all four bins and must match
    // within 0.1%.
    EXPECT_LT(db(channel_power(b.buffer, 2, 0, 2) / channel_power(b.buffer, 0, 0, 2)), -30.0);
    EXPECT_GT(channel_power(b.buffer, 2, 2, 4), 0.0);
    EXPECT_NEAR(channel_power(b.buffer, 0, 0, 4), channel_power(b.buffer, 1, 0, 4),
                1e-3 * channel_power(b.buffer, 0, 0, 4));
}

TEST(ChannelMixer, SixToEightLeavesTheFrontsAlone) {
    mixer m(48000);
    chmix_configure(m.state, 6, 8, 0, 1, 1);
    hybrid_block b(6);
    for (std::uint32_t n = 0; n < 5; ++n) {
        b.buffer->channels = 6;
        // Amplitudes from 0.05 to 0.30 and phases from 0 to 1.5 differ per channel, so rows that
        // were swapped or mixed would not match.
        for (std::uint32_t ch = 0; ch < 6; ++ch) b.set_tone(ch, 0.05f * float(ch + 1), 0.3f * float(ch), n);
        // The copy has to be taken before chmix_process overwrites the block.
        std::vector<cplx> fronts;
        for (std::uint32_t ch = 0; ch < 4; ++ch)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < 80; ++k) fronts.push_back(b.at(ch, s, k));
        chmix_process(m.state, b.buffer, 8, m.scratch.data());
        std::size_t i = 0;
        for (std::uint32_t ch = 0; ch < 4; ++ch)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < 80; ++k, ++i) {
                    // The comparison is exact, with no tolerance, so even a gain of nearly one
                    // would fail. Padding bins are held to zero instead of to their earlier
                    // content.
                    const float expect_re = k < 77 ? fronts[i].re : 0.0f;
                    ASSERT_EQ(b.at(ch, s, k).re, expect_re);
                }
        EXPECT_EQ(b.buffer->channels, 8u);
    }
}

TEST(ChannelMixer, WithoutALayoutTheAudioStaysAndNewChannelsAreSilent) {
    mixer m(48000);
    chmix_configure(m.state, 4, 8, 0, 0, 0);  // no mode for four inputs
    hybrid_block b(4);
    b.set_tone(0, 0.1f, 0.0f, 0);
    b.set_tone(3, 0.1f, 1.0f, 0);
    const cplx kept = b.at(3, 2, 10);
    // This has to come after the channel count is set and before processing: it poisons from the
    // count up to row 7, and once the count is 8 it would write nothing.
    b.poison_absent();
    chmix_process(m.state, b.buffer, 8, m.scratch.data());
    EXPECT_EQ(b.buffer->channels, 8u);
    EXPECT_EQ(b.at(3, 2, 10).re, kept.re);
    // The new rows held NaN, and NaN times zero is still NaN, so they pass only if they were
    // overwritten. The range up to 80 covers the padding as well.
    for (std::uint32_t ch = 4; ch < 8; ++ch) EXPECT_EQ(channel_power(b.buffer, ch, 0, 80), 0.0);
}

TEST(ChannelMixer, OutputDoesNotDependOnWhatTheScratchHeld) {
    // The fill byte changes two things between runs: the scratch, and one bin in each row beyond
    // the input. Four bytes of 0x7f read as a float of about 3.4e38, so a value used before it is
    // written would swamp the result.
    auto run = [](unsigned char fill) {
        mixer m(44100);
        std::fill(m.scratch.begin(), m.scratch.end(), fill);
        chmix_configure(m.state, 2, 8, 0, 1, 1);
        hybrid_block b(2);
        std::vector<float> out;
        for (std::uint32_t n = 0; n < 40; ++n) {
            b.buffer->channels = 2;
            b.set_tone(0, 0.1f, 0.0f, n);
            b.set_tone(1, 0.07f, 0.9f, n);
            // Rows beyond the input hold whatever earlier blocks left.
            for (std::uint32_t ch = 2; ch < 8; ++ch) b.at(ch, 1, 5) = {float(fill), -1.0f};
            chmix_process(m.state, b.buffer, 8, m.scratch.data());
            for (std::uint32_t ch = 0; ch < 8; ++ch)
                for (std::uint32_t s = 0; s < 4; ++s)
                    for (std::uint32_t k = 0; k < 80; ++k) out.push_back(b.at(ch, s, k).re);
        }
        return out;
    };
    // Vector equality compares the real parts of every row, slot and bin, padding included, over
    // all 40 blocks, so a leak that fades after the first block is caught too.
    EXPECT_EQ(run(0x00), run(0x7f));
}

// Every vector path mixes the portable path's bits: every mode, with and without the decorrelator and
// the centre spread, over blocks whose level jumps (so that the block exponent moves both ways) and
// includes silence.
TEST(ChannelMixer, EveryVectorPathGivesThePortableBits) {
    struct layout {
        std::uint32_t inputs, target;
        std::int32_t variant;
    };
    // Layouts with equal input and target counts run with both variants.
    constexpr layout layouts[] = {{2, 6, 0}, {2, 8, 0}, {6, 8, 0}, {6, 6, 0},
                                  {6, 6, 1}, {8, 8, 0}, {8, 8, 1}};
    // The order matters, since the level must both rise and fall between neighbours. Forty blocks
    // go through the list five times, which also takes the wrap from 0.5 back to 0.1.
    constexpr float levels[] = {0.1f, 0.0f, 3e-5f, 0.9f, 2e-3f, 0.02f, 0.0f, 0.5f};
    for (const simd_path path : simd_all_paths) {
        // The portable path is the reference, and a path the processor lacks cannot be executed,
        // so the set of paths compared depends on the machine.
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::uint32_t rate : {32000u, 44100u, 48000u})
            for (const layout& l : layouts)
                for (const std::int32_t speaker : {0, 1})
                    for (const std::int32_t spread : {0, 1}) {
                        mixer reference(rate), tested(rate);
                        // The mixer and its analysis each hold a path. Setting only one would
                        // leave the other half on whatever path it had, and the comparison would
                        // not cover it.
                        reference.state->path = reference.state->analysis.path = simd_path::portable;
                        tested.state->path = tested.state->analysis.path = path;
                        for (mixer* m : {&reference, &tested})
                            chmix_configure(m->state, l.inputs, l.target, l.variant, spread, speaker);
                        hybrid_block a(l.inputs), b(l.inputs);
                        // The seed is fixed per rate and layout, so a failure can be repeated:
                        // 48000 Hz with 2 to 6 starts from 48000 + 14 + 6 = 48020. The variant is
                        // not part of it, so both variants hear the same noise.
                        std::uint32_t seed = rate + l.inputs * 7 + l.target;
                        for (std::uint32_t n = 0; n < 40; ++n) {
                            // A signed 32-bit number reaches about 2.1e9, and times 2.3e-10 that
                            // is 0.49, so level 0.9 peaks near 0.44.
                            const float level = levels[n % 8] * 2.3e-10f;
                            for (hybrid_block* x : {&a, &b}) x->buffer->channels = l.inputs;
                            // Rows beyond the input and the padding get noise too, the same in
                            // both blocks, so differing output cannot be blamed on leftovers.
                            for (std::uint32_t ch = 0; ch < 8; ++ch)
                                for (std::uint32_t s = 0; s < 4; ++s)
                                    for (std::uint32_t k = 0; k < 80; ++k) {
                                        // Unsigned arithmetic wraps modulo 2^32, which gives the
                                        // same sequence on every machine. The real part is taken
                                        // before the second step, so the two parts come from
                                        // successive numbers.
                                        seed = seed * 1664525u + 1013904223u;
                                        const float re = level * float(std::int32_t(seed));
                                        seed = seed * 1664525u + 1013904223u;
                                        a.at(ch, s, k) =
                                            b.at(ch, s, k) = {re, level * float(std::int32_t(seed))};
                                    }
                            chmix_process(reference.state, a.buffer, l.target, reference.scratch.data());
                            chmix_process(tested.state, b.buffer, l.target, tested.scratch.data());
                            // Comparing bytes is stricter than comparing floats: 0.0 and -0.0
                            // count as different here. Only the target's rows are compared, with
                            // their padding.
                            for (std::uint32_t ch = 0; ch < l.target; ++ch)
                                for (std::uint32_t s = 0; s < 4; ++s)
                                    ASSERT_EQ(std::memcmp(a.buffer->planes[ch][s], b.buffer->planes[ch][s],
                                                          sizeof(cplx) * 80),
                                              0)
                                        << rate << " Hz, " << l.inputs << " to " << l.target << " ("
                                        << l.variant << "), speaker " << speaker << ", spread " << spread
                                        << ", block " << n << ", channel " << ch;
                        }
                    }
    }
}

// Measures the programme seldom reaches, set straight into the smoothed S, D and X under a very quiet
// input (whose own contribution is negligible and whose block exponent stays at its limit): a sum
// that cancels the floor, differences and cross terms beyond the sum (the ratio's +-1), negative
// sums and sums above 1. Every vector path steers them as the portable path does.
TEST(ChannelMixer, EveryVectorPathSteersExtremeMeasuresAsThePortablePath) {
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::uint32_t rate : {32000u, 44100u, 48000u})
            for (const std::int32_t speaker : {0, 1}) {
                mixer reference(rate), tested(rate);
                reference.state->path = reference.state->analysis.path = simd_path::portable;
                tested.state->path = tested.state->analysis.path = path;
                hybrid_block a(2), b(2);
                for (mixer* m : {&reference, &tested}) chmix_configure(m->state, 2, 8, 0, 1, speaker);
                std::uint32_t seed = rate;
                // Twelve plain blocks run before any measure is planted, giving the block exponent
                // time to climb; the next twelve carry the extremes.
                for (std::uint32_t n = 0; n < 24; ++n) {
                    for (hybrid_block* x : {&a, &b}) x->buffer->channels = 2;
                    for (std::uint32_t ch = 0; ch < 2; ++ch)
                        for (std::uint32_t s = 0; s < 4; ++s)
                            for (std::uint32_t k = 0; k < 80; ++k) {
                                seed = seed * 1664525u + 1013904223u;
                                // The peak is about 4.9e-21, and its square, about 2.4e-41, is
                                // below the normal range of a float, so the planted measures
                                // decide the steering.
                                const float re = 1e-20f * float(std::int32_t(seed)) * 2.3e-10f;
                                seed = seed * 1664525u + 1013904223u;
                                a.at(ch, s, k) =
                                    b.at(ch, s, k) = {re, 1e-20f * float(std::int32_t(seed)) * 2.3e-10f};
                            }
                    // The measures are planted again before each block because processing updates
                    // them.
                    if (n >= 12) {
                        for (mixer* m : {&reference, &tested}) {
                            chmix_analysis& an = m->state->analysis;
                            for (std::uint32_t band = 0; band < chmix_bands; ++band) {
                                // The case moves on by one per block and the sign flips per block.
                                // Periods of 5 and 2 share no factor, so within ten blocks a band
                                // meets every case with both signs: band 0 has case 2 with a plus
                                // at block 12 and with a minus at block 17.
                                const float sign = (band + n) % 2 == 0 ? 1.0f : -1.0f;
                                switch ((band + n) % 5) {
                                    case 0:  // S + floor within the ratio's tiny divisor
                                        // Dividing by the band's weight makes weight times sum
                                        // come to -2e-7 whatever weight the rate gave that band.
                                        an.sum[band] = -2e-7f / an.old_weight[band];
                                        break;
                                    case 1:  // |D| and |X| beyond the sum: +-1
                                        // Both measures are five times the sum in size, and their
                                        // signs are opposed, so the two limits are hit on opposite
                                        // sides.
                                        an.sum[band] = 0.01f, an.difference[band] = 0.05f * sign,
                                        an.cross[band] = -0.05f * sign;
                                        break;
                                    case 2:  // a negative sum
                                        // Dividing by a negative sum flips the sign of a ratio;
                                        // the difference alternates while the cross term stays
                                        // positive, which covers both pairings.
                                        an.sum[band] = -0.3f, an.difference[band] = 0.1f * sign,
                                        an.cross[band] = 0.2f;
                                        break;
                                    case 3:  // above 1: clamped
                                        // The cross term is 1.2 in size on blocks divisible by
                                        // three and 0.9 on the others, so it falls on both sides
                                        // of 1.
                                        an.sum[band] = 1.5f, an.difference[band] = 0.3f,
                                        an.cross[band] = (n % 3 == 0 ? -1.2f : -0.9f) * sign;
                                        break;
                                    default:
                                        // The cross term exceeds the sum, 0.7 against 0.5, while
                                        // the difference stays below it, so only one of the two
                                        // ratios goes past 1.
                                        an.sum[band] = 0.5f, an.difference[band] = -0.2f * sign,
                                        an.cross[band] = 0.7f;
                                }
                            }
                        }
                    }
                    chmix_process(reference.state, a.buffer, 8, reference.scratch.data());
                    chmix_process(tested.state, b.buffer, 8, tested.scratch.data());
                    for (std::uint32_t ch = 0; ch < 8; ++ch)
                        for (std::uint32_t s = 0; s < 4; ++s)
                            ASSERT_EQ(std::memcmp(a.buffer->planes[ch][s], b.buffer->planes[ch][s],
                                                  sizeof(cplx) * 80),
                                      0)
                                << rate << " Hz, speaker " << speaker << ", block " << n << ", channel "
                                << ch;
                }
            }
    }
}

// A mixer analysis at the rate, running on the path.
chmix_analysis analysis_on(std::uint32_t rate, simd_path path) {
    // The path is written last, so neither the init nor the rate call can replace it. The analysis
    // is returned by value before any rows are bound, so the caller binds its own copy.
    chmix_analysis a{};
    chmix_analysis_init(&a);
    chmix_analysis_set_rate(&a, rate);
    a.path = path;
    return a;
}

// The cross sums are double sums in slot and bin order: in every band the first three terms are
// 2^60, 1 and -2^60, where only that order gives 0 (the 1 is lost against 2^60). Every path agrees
// with the portable one.
TEST(ChannelMixerAnalysis, EveryPathKeepsTheOrderOfTheCrossSums) {
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
            // Rows 0 to 3 are the four slots of the first channel, rows 4 to 7 those of the
            // second.
            std::vector<std::vector<cplx>> rows(8, std::vector<cplx>(80, cplx{0.0f, 0.0f}));
            std::vector<cplx*> pointers;
            for (auto& r : rows) pointers.push_back(r.data());
            chmix_analysis reference = analysis_on(rate, simd_path::portable);
            chmix_analysis tested = analysis_on(rate, path);
            std::uint32_t start = 0;
            for (std::uint32_t band = 0; band < chmix_bands; ++band) {
                // An edge is the first bin past its band, so the width is the distance from the
                // previous edge. An empty band gets no terms, which also keeps the divisions by
                // width below from dividing by zero.
                const std::uint32_t width = reference.band_edges[band] - start;
                // The products are 2^60, 1 and -2^60. A double has 53 bits of precision, so 2^60 +
                // 1 rounds back to 2^60 and the total is 0; adding the two large terms first would
                // leave 1.
                const float terms[3][2] = {{0x1p30f, 0x1p30f}, {1.0f, 1.0f}, {0x1p30f, -0x1p30f}};
                for (std::uint32_t i = 0; i < 3 && width > 0; ++i) {
                    // Terms fill a slot's bins before moving to the next slot. Width 1 puts them
                    // in slots 0, 1 and 2 of one bin; width 2 puts two in slot 0 and the third in
                    // slot 1; from width 3 on, all sit in slot 0.
                    const std::uint32_t slot = i / width, bin = start + i % width;
                    rows[slot][bin] = {terms[i][0], 0.0f};
                    rows[4 + slot][bin] = {terms[i][1], 0.0f};
                }
                start = reference.band_edges[band];
            }
            std::vector<float> energies(40);
            for (chmix_analysis* a : {&reference, &tested}) {
                // Both analyses are bound to the same rows and energies and run in turn; the sums
                // compared below are stored in each analysis itself.
                chmix_analysis_bind(a, pointers.data(), energies.data());
                chmix_band_cross(a, 0);
            }
            for (std::uint32_t band = 0; band < chmix_bands; ++band)
                EXPECT_EQ(std::memcmp(&reference.cross[band], &tested.cross[band], sizeof(float)), 0)
                    << rate << " Hz, band " << band << ": " << reference.cross[band] << " "
                    << tested.cross[band];
            // Agreement alone would also hold if both paths summed in the same wrong order, so one
            // band is checked against the known answer.
            EXPECT_EQ(reference.cross[0], 0.0f);
        }
    }
}

// The block headroom on every path against the portable one, with one loud bin at a time in any slot
// and at any level, so that its band alone sets the headroom.
TEST(ChannelMixerAnalysis, EveryPathFindsTheHeadroomOfEachBin) {
    for (const simd_path path : simd_all_paths) {
        if (path == simd_path::portable || !simd_path_runs(path)) continue;
        for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
            chmix_analysis reference = analysis_on(rate, simd_path::portable);
            chmix_analysis tested = analysis_on(rate, path);
            std::vector<std::vector<cplx>> rows(4, std::vector<cplx>(80, cplx{1e-9f, -1e-9f}));
            const cplx* pointers[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
            for (std::uint32_t bin = 0; bin < 77; ++bin)
                for (const float level : {0.9f, 3e-3f, 2e-5f}) {
                    const std::uint32_t slot = bin % 4;
                    // Even bins are loud in the real part with a positive sign, odd bins in the
                    // imaginary part with a negative one. Bin 5, for example, puts -level in the
                    // imaginary part of slot 1. A path that skipped a component or took no
                    // magnitude would differ.
                    rows[slot][bin] = {bin % 2 == 0 ? level : 1e-9f, bin % 2 == 0 ? 1e-9f : -level};
                    EXPECT_EQ(chmix_block_headroom(&reference, pointers),
                              chmix_block_headroom(&tested, pointers))
                        << rate << " Hz, bin " << bin << ", level " << level;
                    // The bin goes back to the quiet background, or an earlier 0.9 would hide the
                    // 3e-3 and 2e-5 that follow.
                    rows[slot][bin] = {1e-9f, -1e-9f};
                }
        }
    }
}

// One silent block on a fresh mixer is the whole input, so 11 is the exponent after a single step.
// Silence has no direction, and the test pins the answer to angle 0 in every band.
TEST(ChannelMixerAnalysis, SilenceGivesAngleZeroAndTheExponentClimbsByEleven) {
    mixer m(32000);
    chmix_configure(m.state, 2, 6, 0, 0, 0);
    hybrid_block b(2);
    chmix_process(m.state, b.buffer, 6, m.scratch.data());
    EXPECT_EQ(m.state->analysis.exponent, 11);
    for (std::uint32_t band = 0; band < chmix_bands; ++band) EXPECT_EQ(m.state->angles[band], 0);
}

}  // namespace
}  // namespace zet::test
