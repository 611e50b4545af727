// The content classifier: its stages on signals whose answer is known, its pacing, its output
// trackers, and the stored models against the bounds of their format.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "analysis/classifier/classifier.h"
#include "analysis/classifier/classifier_parts.h"

namespace zet {
namespace {

// A block of hybrid rows (4 slots, 77 bands in rows of 80) that a test fills.
struct hybrid_block {
    // Storage always covers eight channels, whatever `channels` says; that count only goes into
    // the buffer header. A test can therefore fill extra channels or leave them silent without any
    // pointer being null.
    explicit hybrid_block(std::uint32_t channels) {
        // The rows must exist before their addresses are taken below, and must not be resized
        // afterwards, or `slot_ptrs` would dangle.
        rows.assign(8 * 4, std::vector<cplx>(80, cplx{0.0f, 0.0f}));
        for (std::uint32_t c = 0; c < 8; ++c) {
            for (std::uint32_t s = 0; s < 4; ++s) slot_ptrs[c][s] = rows[c * 4 + s].data();
            planes[c] = slot_ptrs[c].data();
        }
        // The buffer points into this object's own arrays (`planes`, then `slot_ptrs`, then the
        // row data), so a copied block would still refer to the original. Pass blocks by
        // reference, as `run` and `fill_noise` do.
        buffer = qmf_buffer{channels, 4, 77, planes.data(), 8, 4, 80};
    }
    // Rows are stored channel by channel, four slots each: channel 2, slot 3 is row 2 * 4 + 3 =
    // 11. Indices are not checked.
    cplx& at(std::uint32_t ch, std::uint32_t slot, std::uint32_t band) { return rows[ch * 4 + slot][band]; }
    std::vector<std::vector<cplx>> rows;
    std::array<std::array<cplx*, 4>, 8> slot_ptrs{};
    std::array<cplx**, 8> planes{};
    qmf_buffer buffer{};
};

// Holds one classifier together with the memory it lives in. The state is built inside `memory`,
// so that vector must keep its size for as long as `state` is used, and the object must not be
// copied, or two destructors would close the same state.
struct module {
    explicit module(std::uint32_t rate)
        : memory(classifier_state_size()), scratch(classifier_scratch_size()) {
        state = classifier_init({rate, 8, 0.7924466f, 1}, memory.data());
    }
    // The destructor body runs before the member vectors are released, so the state is closed
    // while its memory still exists.
    ~module() { classifier_close(state); }
    // Runs one block of four slots. State carries over from call to call, so the order and number
    // of calls decide when a decision falls; the first lands in the 21st call.
    classifier_result run(hybrid_block& b) {
        classifier_result r{};
        classifier_process(state, b.buffer, &r, scratch.data());
        return r;
    }
    std::vector<unsigned char> memory, scratch;
    classifier_state* state;
};

// Fills every slot of a block with noise of the given spread, band by band.
void fill_noise(hybrid_block& b, std::mt19937& rng, float spread, std::uint32_t channels) {
    // The spread applies to the real and the imaginary part separately. Only bands 0 to 76 of the
    // first `channels` channels are written; the last three entries of a row and the other
    // channels keep what they held. Braced initialisers are evaluated left to right, so a seed
    // gives the same draw order for the two parts.
    std::normal_distribution<float> g(0.0f, spread);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t s = 0; s < 4; ++s)
            for (std::uint32_t j = 0; j < 77; ++j) b.at(c, s, j) = {g(rng), g(rng)};
}

// Nothing enables the module here, so this pins the state that initialisation leaves behind:
// processing is a bypass until `classifier_set_enabled` is called.
TEST(ClassifierModule, DisabledWritesTheNeutralSteeringAndTouchesNothing) {
    std::vector<unsigned char> memory(classifier_state_size());
    classifier_state* s = classifier_init({48000, 8, 0.7924466f, 1}, memory.data());
    // The snapshot is taken after initialisation, so a difference at the end can only come from
    // the processing call.
    const std::vector<unsigned char> before = memory;
    hybrid_block b(2);
    std::vector<unsigned char> scratch(classifier_scratch_size());
    // 0.5 is none of the expected results, which are all 0 or 1, so a field that was left
    // unwritten would fail its check.
    classifier_result r{0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    classifier_process(s, b.buffer, &r, scratch.data());
    EXPECT_EQ(r.bandgain_steer_a, 1.0f);
    EXPECT_EQ(r.bandgain_steer_b, 1.0f);
    EXPECT_EQ(r.bandtrack_steer, 0.0f);
    EXPECT_EQ(r.dynamics_steer, 0.0f);
    EXPECT_EQ(r.spkvirt_steer, 1.0f);
    EXPECT_EQ(memory, before);
}

// Slot 81 is the first slot of block 21, since 20 blocks hold 80 slots. The 60 blocks give 240
// slots, so evaluations fall at 81 and 161, and the next one, 241, would lie just past the end.
TEST(ClassifierModule, FirstDecisionLandsInThe21stBlockAndThenEvery80Slots) {
    for (std::uint32_t rate : {32000u, 44100u, 48000u}) {
        module m(rate);
        classifier_set_enabled(m.state, 1);
        hybrid_block b(2);
        std::mt19937 rng(7);
        std::vector<std::uint32_t> evaluated_slots;
        std::uint32_t slot = 0;
        for (int block = 1; block <= 60; ++block) {
            fill_noise(b, rng, 0.1f, 2);
            // Run slot by slot to see the evaluated flag.
            for (std::uint32_t s = 0; s < 4; ++s) {
                // The core takes one slot at a time as a list of channel rows, so slot `s` of both
                // channels is picked out of the block's pointer table.
                const cplx* rows[2] = {b.slot_ptrs[0][s], b.slot_ptrs[1][s]};
                std::vector<float> work(classifier_second_input_size);
                classifier_core_process(m.state->core, {2, rows}, work.data());
                // Counted before the flag is read, so slot numbers start at 1.
                ++slot;
                // The flag has to drop again on the slots between evaluations. If it stayed set,
                // slots 81 and 82 would both be recorded and the spacing check would see 1 instead
                // of 80.
                if (m.state->core->scores.evaluated) evaluated_slots.push_back(slot);
            }
        }
        ASSERT_GE(evaluated_slots.size(), 2u);
        EXPECT_EQ(evaluated_slots[0], 81u) << rate;
        for (std::size_t i = 1; i < evaluated_slots.size(); ++i)
            EXPECT_EQ(evaluated_slots[i] - evaluated_slots[i - 1], 80u);
    }
}

// The classifier on every vector path against the portable one: the same feature vector, scores and
// result bits after every block, over programme whose level and tilt move from block to block, with
// silent stretches, at every rate and for two and six channels.
TEST(ClassifierModule, EveryPathGivesThePortableFeaturesAndScores) {
    for (simd_path path : simd_all_paths) {
        if (!simd_path_runs(path) || path == simd_path::portable) continue;
        for (std::uint32_t rate : {48000u, 44100u, 32000u})
            for (std::uint32_t channels : {2u, 6u}) {
                module wide(rate), portable(rate);
                for (module* m : {&wide, &portable}) classifier_set_enabled(m->state, 1);
                classifier_core* reference = portable.state->core;
                // The input, feature and decision stages each keep their own path, so the
                // reference has to be switched in three places. Missing one would let that stage
                // compare vector code with itself.
                classifier_input_use_path(reference->input, simd_path::portable);
                reference->features->path = simd_path::portable;
                reference->decision->path = simd_path::portable;
                hybrid_block b(channels);
                // The seed depends only on rate and channel count, 48002 for stereo at 48000 Hz,
                // so a failing block can be reproduced.
                std::mt19937 rng(rate + channels);
                std::uniform_real_distribution<float> unit(0.0f, 1.0f);
                for (int block = 0; block < 300; ++block) {
                    // Blocks 91 to 96 of each run of 97 are silent: 91 to 96, 188 to 193 and 285
                    // to 290 here. That is 24 silent slots at a time, enough to close whole silent
                    // frames of 16 slots between loud ones.
                    const bool silent = block % 97 > 90;
                    // The level is a random fraction scaled by 2^0 down to 2^-23, so consecutive
                    // blocks can differ widely and exercise the shared exponents.
                    const float level = silent ? 0.0f : std::ldexp(unit(rng), -static_cast<int>(rng() % 24));
                    const float tilt = unit(rng) * 0.08f;
                    std::normal_distribution<float> g(0.0f, 1.0f);
                    for (std::uint32_t c = 0; c < channels; ++c)
                        for (std::uint32_t s = 0; s < 4; ++s)
                            for (std::uint32_t j = 0; j < 77; ++j) {
                                // With the steepest tilt of 0.08 the top band, 76, gets
                                // exp(-6.08), about 0.0023 of the level of band 0.
                                const float spread = level * std::exp(-tilt * static_cast<float>(j));
                                b.at(c, s, j) = {spread * g(rng), spread * g(rng)};
                            }
                    // Both modules process the same block once, which keeps their histories and
                    // pacing in step. The comparisons below rely on that.
                    const classifier_result a = wide.run(b);
                    const classifier_result r = portable.run(b);
                    const auto& va = wide.state->core->features->vector;
                    const auto& vr = reference->features->vector;
                    // Comparing bit patterns is stricter than comparing floats: 0 and -0 count as
                    // different, while two identical NaN patterns count as equal.
                    for (std::size_t i = 0; i < va.size(); ++i)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(va[i]), std::bit_cast<std::uint32_t>(vr[i]))
                            << static_cast<int>(path) << " " << rate << " Hz, " << channels
                            << " channels, block " << block << ", feature " << i;
                    // The whole structure is compared byte for byte, so the winner, the evaluated
                    // flag and the sums have to agree along with the probabilities.
                    ASSERT_EQ(
                        std::memcmp(&wide.state->core->scores, &reference->scores, sizeof(classifier_scores)),
                        0)
                        << rate << " " << channels << " " << block;
                    ASSERT_EQ(std::memcmp(&a, &r, sizeof(classifier_result)), 0) << block;
                }
            }
    }
}

// The first 20 blocks are the 80 slots before the first evaluation, so the results come from the
// start values of the trackers. They differ from the disabled case in one field:
// `bandgain_steer_b` is 0 here and 1 when the module is off.
TEST(ClassifierModule, FirstTwentyBlocksGiveTheStartValues) {
    module m(48000);
    classifier_set_enabled(m.state, 1);
    hybrid_block b(2);
    std::mt19937 rng(3);
    for (int block = 1; block <= 21; ++block) {
        fill_noise(b, rng, 0.3f, 2);
        const classifier_result r = m.run(b);
        if (block <= 20) {
            EXPECT_EQ(r.bandgain_steer_a, 1.0f) << block;
            EXPECT_EQ(r.bandgain_steer_b, 0.0f) << block;
            EXPECT_EQ(r.bandtrack_steer, 0.0f) << block;
            EXPECT_EQ(r.dynamics_steer, 0.0f) << block;
            EXPECT_EQ(r.spkvirt_steer, 1.0f) << block;
        } else {
            // Block 21 contains slot 81, where the first evaluation runs. From then on the winner
            // holds a class code, and 0 means that nothing has been decided yet.
            EXPECT_NE(m.state->core->scores.winner, 0u);
        }
    }
}

TEST(ClassifierModule, OutputsStayFiniteAndWithinUnitRangeForAnyInput) {
    for (std::uint32_t channels : {1u, 2u, 3u, 6u, 8u}) {
        module m(44100);
        classifier_set_enabled(m.state, 1);
        hybrid_block b(channels);
        std::mt19937 rng(channels);
        std::uniform_int_distribution<int> pick(0, 5);
        for (int block = 0; block < 400; ++block) {
            // The spread changes every 40 blocks and the cycle of six lasts 240, so blocks 240 to
            // 399 repeat the first four kinds. Block 250, for example, gives 250 / 40 = 6 and 6 %
            // 6 = 0. This also puts the quietest input directly after the loudest.
            const int kind = (block / 40) % 6;
            // The ends are chosen for their squares: 1e-30 squared underflows to zero in a float
            // and 1e30 squared overflows, so a power computed naively would be 0 or infinite.
            const float spreads[6] = {0.0f, 1e-30f, 1e-6f, 1.0f, 1e6f, 1e30f};
            fill_noise(b, rng, spreads[kind], channels);
            // About one block in six gets a single sample close to the largest float. The next
            // `fill_noise` overwrites it, so the spike itself lasts one block while its effect on
            // the histories lasts longer.
            if (pick(rng) == 0) b.at(0, 1, 5) = {3e38f, -3e38f};
            const classifier_result r = m.run(b);
            for (float v : {r.bandgain_steer_a, r.bandgain_steer_b, r.bandtrack_steer, r.dynamics_steer,
                            r.spkvirt_steer}) {
                ASSERT_TRUE(std::isfinite(v)) << channels << " " << block;
                ASSERT_GE(v, 0.0f);
                ASSERT_LE(v, 1.0f);
            }
        }
    }
}

// ---- Input stage ----

struct input_fixture {
    input_fixture() : values(77) {
        classifier_input_init(&in, 8, 2, 0.7924466f, 1);
        // The frame record does not own its values; it points at the fixture's vector, which must
        // have room for the 77 bands.
        frame.values = values.data();
    }
    // Runs one frame of 16 slots in which every slot holds `rows` for `channels` channels.
    void frame_of(const std::vector<std::vector<cplx>>& rows) {
        std::vector<const cplx*> ptrs;
        for (auto& r : rows) ptrs.push_back(r.data());
        for (int s = 0; s < 16; ++s) {
            // The stage reports true only on the slot that completes a frame. The check on the
            // 16th slot therefore holds only if a call starts at a frame boundary, which whole
            // calls of `frame_of` preserve.
            const bool closed =
                classifier_input(&in, {static_cast<std::uint32_t>(rows.size()), ptrs.data()}, &frame);
            EXPECT_EQ(closed, s == 15);
        }
    }
    // The bands of a frame share one exponent and the values are mantissas: 0.5 with exponent 3
    // stands for 0.5 / 8 = 0.0625. Magnitudes from different frames can be compared only after
    // this scaling.
    float magnitude(std::uint32_t j) const { return std::ldexp(frame.values[j], -frame.exponent); }
    classifier_input_stage in{};
    std::vector<float> values;
    classifier_frame frame{};
};

TEST(ClassifierInput, BandMagnitudeIsTheScaledRootOfTheFramePower) {
    std::vector<cplx> row(80, cplx{0.0f, 0.0f});
    row[0] = {0.25f, 0.0f};
    // The modulus is 0.005 (a 3-4-5 triangle), so the expected value needs both the real and the
    // imaginary part in the power.
    row[10] = {0.003f, -0.004f};
    row[76] = {1e-5f, 0.0f};
    for (std::uint32_t channels : {1u, 2u}) {
        input_fixture f;
        f.frame_of(std::vector<std::vector<cplx>>(channels, row));
        // One or two channels carrying the same signal: g = 1/2 of 0.7924466 sqrt(16 |s|^2).
        EXPECT_NEAR(f.magnitude(0), 0.5 * 0.7924466 * 4 * 0.25, 1e-6);
        // The expected value is 0.5 * 0.7924466 * 4 * 0.005 = 0.007924. The tolerances shrink
        // along with the magnitudes, so the weak band 76 is held to a relative accuracy similar to
        // that of band 0.
        EXPECT_NEAR(f.magnitude(10), 0.5 * 0.7924466 * 4 * 0.005, 1e-8);
        EXPECT_NEAR(f.magnitude(76), 0.5 * 0.7924466 * 4 * 1e-5, 1e-10);
        EXPECT_EQ(f.magnitude(40), 0.0f);
        // The frame's sum adds the mantissas and divides by 128 without applying the exponent. The
        // feature tests build their frames by the same rule in `features_fixture::set`.
        float sum = 0.0f;
        for (float v : f.values) sum += v;
        EXPECT_FLOAT_EQ(f.frame.sum, sum / 128.0f);
    }
}

TEST(ClassifierInput, CentreOnlyThreeChannelInputGivesSeventyPercentOfStereo) {
    std::vector<cplx> row(80, cplx{0.0f, 0.0f}), silent(80, cplx{0.0f, 0.0f});
    // Bands rise steadily, so a band taken from the wrong index would show up in the ratios.
    for (int j = 0; j < 77; ++j) row[j] = {0.01f * (j + 1), 0.002f};
    input_fixture stereo, three, eight;
    stereo.frame_of({row, row});
    three.frame_of({silent, silent, row});
    // Channels beyond the third never reach the classifier.
    std::vector<cplx> loud(80, cplx{5.0f, 5.0f});
    eight.frame_of({silent, silent, row, loud, loud, loud, loud, loud});
    for (std::uint32_t j = 0; j < 77; j += 7) {
        // The centre channel enters with gain 0.3535 against 0.5 for a signal present in both
        // stereo channels, a magnitude ratio of 0.707, which is half the power.
        EXPECT_NEAR(three.magnitude(j) / stereo.magnitude(j), 0.3535 / 0.5, 1e-5) << j;
        EXPECT_FLOAT_EQ(eight.magnitude(j), three.magnitude(j)) << j;
    }
}

// Mantissas and sum must be exactly zero. The exponent is not checked, since zero is the same
// value at any exponent.
TEST(ClassifierInput, SilenceGivesZeroMantissas) {
    input_fixture f;
    f.frame_of({std::vector<cplx>(80, cplx{0.0f, 0.0f})});
    for (float v : f.values) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(f.frame.sum, 0.0f);
}

// Every vector path against the portable loop over frames of every size, signed zeros, values that
// are not numbers and values beyond the mix's bound, for each channel count: the same power bits
// after every slot and the same frame records.
TEST(ClassifierInput, EveryPathGivesThePortableBits) {
    std::mt19937 random(77);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // One value in 24 is a special one. The others are scaled by 2^-80 to 2^39, which spreads
    // exponents within a single frame.
    auto value = [&]() {
        if (random() % 24 == 0) {
            const float specials[] = {0.0f,
                                      -0.0f,
                                      std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(),
                                      1.0e-40f,
                                      -3.0e38f};
            return specials[random() % 6];
        }
        return std::ldexp(unit(random), static_cast<int>(random() % 120) - 80);
    };
    for (simd_path path : simd_all_paths) {
        if (!simd_path_runs(path) || path == simd_path::portable) continue;
        for (std::uint32_t channels : {1u, 2u, 3u, 8u}) {
            input_fixture wide, portable;
            // Both fixtures get their path explicitly, so the result does not depend on what
            // initialisation selects.
            classifier_input_use_path(&wide.in, path);
            classifier_input_use_path(&portable.in, simd_path::portable);
            std::vector<std::vector<cplx>> rows(channels, std::vector<cplx>(80));
            std::vector<const cplx*> ptrs;
            // The pointers are taken once. The loop below rewrites the samples in place and never
            // resizes a row, so they stay valid.
            for (auto& r : rows) ptrs.push_back(r.data());
            // The 64 slots make four frames, shifted by 2^-30, 2^-11, 2^8 and 2^27. Across them
            // the squares of the samples would leave the range of a float at both ends.
            for (int slot = 0; slot < 64; ++slot) {
                // Each frame of 16 slots has its own range, so that band powers cross exponents.
                const int frame_shift = (slot / 16) * 19 - 30;
                for (auto& r : rows)
                    for (auto& v : r)
                        v = {std::ldexp(value(), frame_shift), std::ldexp(value(), frame_shift)};
                const classifier_slot_view view{channels, ptrs.data()};
                const bool closed = classifier_input(&wide.in, view, &wide.frame);
                // This assertion is also the call that feeds the portable stage. Moving or
                // dropping it would leave that stage a slot behind.
                ASSERT_EQ(closed, classifier_input(&portable.in, view, &portable.frame));
                for (std::uint32_t j = 0; j < 77; ++j) {
                    // Power is kept as a mantissa and an exponent per band, and both are compared
                    // after every slot. The same value split differently between the two would
                    // fail.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(wide.in.power[j]),
                              std::bit_cast<std::uint32_t>(portable.in.power[j]))
                        << static_cast<int>(path) << " " << channels << " " << slot << " " << j;
                    ASSERT_EQ(wide.in.power_exp[j], portable.in.power_exp[j]);
                }
                // The exponent and the sum belong to a finished frame, so they are compared only
                // on slots 16, 32, 48 and 64.
                if (!closed) continue;
                EXPECT_EQ(wide.frame.exponent, portable.frame.exponent);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(wide.frame.sum),
                          std::bit_cast<std::uint32_t>(portable.frame.sum));
            }
        }
    }
}

// The function returns ln(x * 2^a) / 64: for x = 0.5 and a = 2 that is ln(2) / 64 = 0.0108. The
// tolerance allows an error of 0.0009 in the base 2 logarithm, converted by ln(2) / 64, plus a
// little rounding.
TEST(ClassifierInput, Log64IsTheScaledLogarithm) {
    for (float x : {1e-9f, 3e-7f, 0.001f, 0.1f, 0.5f, 0.75f, 0.999f, 1.0f, 1.5f, 40.0f, 3e20f}) {
        for (int a : {0, 2, 7}) {
            EXPECT_NEAR(classifier_log64(x, a), std::log(x * std::ldexp(1.0, a)) / 64.0,
                        0.0009 * 0.6931 / 64 + 1e-6)
                << x << " " << a;
        }
    }
    // Below 2^-31 the floor of 2^-48 holds.
    EXPECT_FLOAT_EQ(classifier_log64(1e-12f, 0), (0.0f - 0.75f) * 0.6931472f);
    // The floor applies to x alone and the exponent is still added: (7 - 48) / 64 * 0.6931472 =
    // -0.444. Zero input therefore gives a finite value that still depends on a.
    EXPECT_FLOAT_EQ(classifier_log64(0.0f, 7), (7.0f / 64.0f - 0.75f) * 0.6931472f);
    EXPECT_NEAR(classifier_log64(1.0f, 0), 0.0f, 1e-5);
    EXPECT_TRUE(std::isfinite(classifier_log64(std::numeric_limits<float>::infinity(), 0)));
}

// ---- Frame features ----

struct features_fixture {
    features_fixture() : values(77) {
        // Index 0 is the 48000 Hz layout, which the band groups in the tests below assume. The
        // transform works in memory owned by the fixture, so the destructor has to close the
        // features before that memory goes away.
        classifier_features_init(&f, 0, &transform_memory);
        frame.values = values.data();
        frame.count = 77;
    }
    ~features_fixture() { classifier_features_close(&f); }
    // Copies the mantissas without checking the length, so `m` may hold at most 77 values.
    void set(const std::vector<float>& m, int exponent) {
        std::copy(m.begin(), m.end(), values.begin());
        frame.exponent = exponent;
        float s = 0.0f;
        for (float v : values) s += v;
        frame.sum = s / 128.0f;
    }
    template <std::size_t W>
    const std::array<float, W>& newest(const classifier_history<W>& h) const {
        // `write_pos` is the row that will be written next, so the newest is the one before it.
        // Adding 31 instead of subtracting 1 keeps the index from going below zero: position 0
        // gives row 31 and position 5 gives row 4.
        return h.rows[(h.write_pos + 31) % 32];
    }
    classifier_features f{};
    classifier_transform transform_memory{};
    std::vector<float> values;
    classifier_frame frame{};
};

TEST(ClassifierFrameFeatures, SilentFrameGivesZeroRows) {
    features_fixture x;
    x.set(std::vector<float>(77, 0.0f), 0);
    // Two passes are needed: the first compares silence with the zeroed start history, the second
    // with a real silent frame.
    for (int i = 0; i < 2; ++i) {
        classifier_feature_spectrum(&x.f, x.frame);
        classifier_feature_band_ratios(&x.f, x.frame);
        classifier_feature_irregularity(&x.f, x.frame);
        classifier_feature_change(&x.f, x.frame);
        classifier_feature_cepstrum(&x.f, x.frame);
        // Takes no frame: it works from the cepstrum rows already stored, so it has to follow
        // `classifier_feature_cepstrum`.
        classifier_feature_cepstrum_change(&x.f);
        classifier_feature_peak(&x.f, x.frame);
    }
    for (float v : x.newest(x.f.spectrum)) EXPECT_EQ(v, 0.0f);
    for (float v : x.newest(x.f.band_ratios)) EXPECT_EQ(v, 0.0f);
    for (float v : x.newest(x.f.irregularity)) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(x.newest(x.f.change)[0], 0.0f);
    for (float v : x.newest(x.f.cepstrum)) EXPECT_NEAR(v, 0.0f, 1e-5);
    // Exactly zero although the cepstrum itself is only near zero, because the second pass
    // compares two identical rows. After a single pass the rounding residue would still show.
    EXPECT_EQ(x.newest(x.f.cepstrum_change)[0], 0.0f);
    for (float v : x.newest(x.f.peak)) EXPECT_EQ(v, 0.0f);
}

TEST(ClassifierFrameFeatures, SpectrumSharesAndLevels) {
    features_fixture x;
    std::vector<float> m(77, 0.0f);
    // 48000 Hz: low group is bands 1..4; range 0 is bands 0..4, range 1 bands 5..9.
    m[0] = 0.5f;
    // Together with band 0 this separates two groupings: band 2 belongs to the low group and to
    // range 0, band 0 only to range 0. The low share is therefore 0.25 and the range share 0.75.
    m[2] = 0.25f;
    m[7] = 0.25f;
    x.set(m, 3);  // M = m / 8
    classifier_feature_spectrum(&x.f, x.frame);
    const auto& row = x.newest(x.f.spectrum);
    const double total_m = 1.0, total_M = 1.0 / 8;
    // Sum and levels use the true magnitudes, mantissa / 2^3, while the shares are ratios in which
    // the exponent cancels. Here that gives 0.125 / 128 = 0.000977.
    EXPECT_FLOAT_EQ(row[1], total_M / 128);
    EXPECT_NEAR(row[0], std::log(1 + total_M) / 64, 1e-5);
    EXPECT_FLOAT_EQ(row[2], 0.25 / total_m);
    EXPECT_NEAR(row[3], std::log(1 + 0.25 / 8) / 64, 1e-5);
    EXPECT_FLOAT_EQ(row[4], 0.75f);
    EXPECT_FLOAT_EQ(row[5], 0.25f);
    // The level of range r sits eight slots after its share, 12 against 4 for range 0. The first
    // division by 8 undoes the exponent and the second is a fixed scale, giving 0.0117.
    EXPECT_FLOAT_EQ(row[12], 0.75f / 8 / 8);
    EXPECT_FLOAT_EQ(row[13], 0.25f / 8 / 8);
    EXPECT_EQ(row[6], 0.0f);
}

TEST(ClassifierFrameFeatures, ChangeIsOneForTheFirstFrameAndZeroForARepeat) {
    features_fixture x;
    std::vector<float> m(77, 0.1f);
    m[30] = 0.9f;
    x.set(m, 5);
    classifier_feature_change(&x.f, x.frame);
    // The measure is the sum of differences over the sum of both frames. Against the empty start
    // history the two are equal, so the first frame gives exactly 1.
    EXPECT_EQ(x.newest(x.f.change)[0], 1.0f);
    classifier_feature_change(&x.f, x.frame);
    EXPECT_EQ(x.newest(x.f.change)[0], 0.0f);
    // The same magnitudes at another scale: no change either.
    for (auto& v : m) v *= 0.5f;
    // Halving the mantissas and lowering the exponent by one cancel out: 0.1 / 32 equals 0.05 /
    // 16. A version that compared mantissas directly would report a change here.
    x.set(m, 4);
    classifier_feature_change(&x.f, x.frame);
    EXPECT_NEAR(x.newest(x.f.change)[0], 0.0f, 1e-6);
    // Half the level: sum |dM| / (sum M + sum M/2) = 1/3.
    x.set(m, 5);
    // The previous frame is the one stored two lines up in time, so each call moves the reference
    // on and the order of these calls matters.
    classifier_feature_change(&x.f, x.frame);
    EXPECT_NEAR(x.newest(x.f.change)[0], 1.0 / 3, 1e-5);
}

TEST(ClassifierFrameFeatures, PeakWindowsAreCutAtTheBandEdges) {
    features_fixture x;
    std::vector<float> m(77, 0.01f);
    m[2] = 1.0f;   // window 1: bands 0..6
    m[60] = 0.5f;  // window 2: bands 55..64
    x.set(m, 0);
    classifier_feature_peak(&x.f, x.frame);
    const auto& row = x.newest(x.f.peak);
    // A window reaches five bands below its peak and four above. Around band 60 that is ten bands,
    // around band 2 the lower part is cut away and seven remain, which gives g1 = 1.06 / 16 =
    // 0.06625 and g2 = 0.59 / 16 = 0.036875.
    const float g1 = (1.0f + 6 * 0.01f) / 16, g2 = (0.5f + 9 * 0.01f) / 16;
    // Window sums are divided by 16 and the frame sum by 128, so a further 1/8 brings them to one
    // scale: 2.25 / 128 - 0.06625 / 8 = 0.0093. Taking the second window away too leaves 60 bands
    // of 0.01, and 0.6 / 128 = 0.0046875.
    const float h = x.frame.sum - g1 / 8;
    EXPECT_NEAR(row[0], h, 1e-6);
    EXPECT_NEAR(row[1], h - g2 / 8, 1e-6);
    EXPECT_NEAR(row[2], g2, 1e-6);
}

TEST(ClassifierFrameFeatures, BandRatioOfATwoLevelRange) {
    features_fixture x;
    std::vector<float> m(77, 0.0f);
    // Range 0 (bands 0..4): two bands at 0.8, three at 0.2; M = m.
    m[0] = m[1] = 0.8f;
    m[2] = m[3] = m[4] = 0.2f;
    x.set(m, 0);
    classifier_feature_band_ratios(&x.f, x.frame);
    classifier_feature_irregularity(&x.f, x.frame);
    // The result is close to ln(4) / 32 = 0.0433. The 1e-5 added on both sides keeps an empty
    // range defined: range 1 becomes ln(1), exactly zero.
    EXPECT_NEAR(x.newest(x.f.band_ratios)[0], std::log((0.8 + 1e-5) / (0.2 + 1e-5)) / 32, 2e-5);
    EXPECT_EQ(x.newest(x.f.band_ratios)[1], 0.0f);  // a flat range
    // The norm is sqrt(1.4) = 1.183. The only step between neighbours inside the range is 0.8 to
    // 0.2, so the irregularity is 0.6 / 5 / 1.183 = 0.101; the drop to zero at band 5 lies outside
    // the range and does not count.
    const double norm = std::sqrt(2 * 0.64 + 3 * 0.04);
    EXPECT_NEAR(x.newest(x.f.irregularity)[0], (0.6 / 5) / norm, 1e-5);
}

// ---- Summaries ----

// The cepstrum of silence is close to zero but not zero (rounding of the cosine sums), so the first
// silent frame's cepstrum change against the all-zero start row is not 0, and it stays in the
// history's statistics (slots 258, 259) until it leaves the history.
TEST(ClassifierSummaries, SilenceFromTheStartGivesAZeroVectorButTheCepstrum) {
    module m(48000);
    classifier_set_enabled(m.state, 1);
    hybrid_block b(2);
    // 21 blocks are the fewest that reach an evaluation, so the vector has been summarised and
    // halved exactly once.
    for (int block = 0; block < 21; ++block) m.run(b);
    // The decision stage has halved the vector in place; zeros stay zeros.
    const auto& v = m.state->core->features->vector;
    for (std::uint32_t i = 0; i < 262; ++i) {
        // Slots 228 to 257 carry the cepstrum statistics, which are held only to a tolerance.
        // Outside 228 to 259 a single nonzero bit would fail.
        if (i >= 228 && i <= 259) {
            if (i >= 258) continue;
            EXPECT_NEAR(v[i], 0.0f, 1e-5) << i;
        } else {
            EXPECT_EQ(v[i], 0.0f) << "slot " << i;
        }
    }
}

TEST(ClassifierSummaries, MeanAndPopulationDeviation) {
    std::vector<float> v(32);
    // Sixteen values of 1e-12 and sixteen of 3e-12. At this size any constant added for stability,
    // in the variance or under the root, would swamp the result.
    for (int i = 0; i < 32; ++i) v[i] = (i % 2 ? 3.0f : 1.0f) * 1e-12f;
    const auto st = classifier_mean_std(v.data(), 32);
    EXPECT_FLOAT_EQ(st.mean, 2e-12f);
    // Dividing by n gives exactly 1e-12, while dividing by n - 1 would give about 1.016e-12 and
    // fail.
    EXPECT_FLOAT_EQ(st.std, 1e-12f);
    // Around 1e-12 instead of the mean, half the squares are 0 and half are 4e-24. Their average
    // is 2e-24 and its root sqrt(2) * 1e-12.
    EXPECT_FLOAT_EQ(classifier_std_about(v.data(), 32, 1e-12f), std::sqrt(2.0f) * 1e-12f);
}

// ---- Modulation and rhythm ----

TEST(ClassifierModulation, ConstantAlternatingAndZeroTrajectories) {
    classifier_transform memory{};
    classifier_transform* t = classifier_dft_init(&memory, 32, 16);
    // The outputs start at -1, so an entry that the transform skipped cannot pass for a zero.
    std::vector<float> x(32, 0.3f), out(16, -1.0f);
    classifier_modulation_dft(t, x.data(), out.data());
    // The constant part does not appear in the output: `out[j]` holds bin j + 1, and bin 0 only
    // serves as the divisor.
    for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-6);
    for (int i = 0; i < 32; ++i) x[i] = i % 2 ? 0.3f - 0.1f : 0.3f + 0.1f;
    classifier_modulation_dft(t, x.data(), out.data());
    for (int j = 0; j < 15; ++j) EXPECT_NEAR(out[j], 0.0f, 1e-6) << j;
    // The alternating curve sits in bin 16, the highest of a 32 point transform: 0.1 / 0.6 =
    // 0.1667.
    EXPECT_NEAR(out[15], 0.1 / (2 * 0.3), 1e-6);
    // A slow cosine of depth d/a appears in its bin as d/(4a).
    for (int i = 0; i < 32; ++i) x[i] = 1.0f + 0.5f * std::cos(2 * 3.14159265 * 3 * i / 32);
    classifier_modulation_dft(t, x.data(), out.data());
    EXPECT_NEAR(out[2], 0.125, 1e-5);
    // An all-zero trajectory has a zero mean to divide by. The transform has to return zeros there
    // and not NaN.
    std::fill(x.begin(), x.end(), 0.0f);
    classifier_modulation_dft(t, x.data(), out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
    classifier_dft_free(t);
    classifier_modulation_dft(t, x.data(), out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(ClassifierModulation, RhythmOfARegularPulseAndOfAFlatCurve) {
    std::vector<float> flat(32, 0.2f), out(4, -1.0f);
    classifier_rhythm_features(flat.data(), flat.data(), 32, out.data());
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    // A sharp pulse every 4 frames: onsets one frame early, 7 of them in t = 2..29; the onset
    // autocorrelation is zero between its peaks, so it has no strict valley.
    std::vector<float> pulse(32, 0.01f), none(32, 0.0f);
    for (int t = 1; t < 32; t += 4) pulse[t] = 1.0f;
    classifier_rhythm_features(pulse.data(), none.data(), 32, out.data());
    EXPECT_GT(out[0], 0.0f);
    // Pulses at 1, 5, ..., 29 put onsets at 0, 4, ..., 28. The one at 0 is outside the counted
    // frames, which leaves 7 / 32 = 0.219.
    EXPECT_NEAR(out[1], 7.0f / 32, 1e-6);
    EXPECT_GT(out[2], 0.5f * 0.00625f);
    // Without a valley there is nothing to divide the peak by, and the ratio is reported as 0.
    EXPECT_EQ(out[3], 0.0f);
    // A smooth beat of period 8 on a slow rise: periodicity and a peak-to-valley ratio.
    std::vector<float> beat(32);
    for (int t = 0; t < 32; ++t) beat[t] = 1.0f + 0.8f * std::sin(2 * 3.14159265f * t / 8) + 0.3f * t / 32;
    classifier_rhythm_features(beat.data(), beat.data(), 32, out.data());
    // Period 8 gives four rises in 32 frames, near t = 0, 8, 16 and 24. The first falls before the
    // counted frames, so 3 / 32 remains.
    EXPECT_NEAR(out[1], 3.0f / 32, 1e-6);
    EXPECT_GT(out[2], 0.5f * 0.00625f);
    EXPECT_GT(out[3], 0.0f);
}

// ---- Decision stage ----

classifier_model flat_model(float k, float bias) {
    classifier_model m{};
    m.term_count = 500;
    m.k = k;
    m.bias = bias;
    // Every term has zero scale and zero weight, so the score of this model comes from its bias
    // alone. The tests then replace single terms and see only their effect. Feature 2 keeps the
    // unused terms inside any input size.
    for (auto& t : m.terms) t = {2, 0, 0.0f, 0.0f, 0.0f};
    return m;
}

TEST(ClassifierDecision, LogisticCurveAndItsLimits) {
    // The curve falls with z and is an approximation: the exact logistic at z = 1 would be about
    // 1.1e-7, while the function's own end value of 9.0e-7 is what is pinned here.
    EXPECT_NEAR(classifier_sigmoid_exp(1.0f), 9.0e-7, 0.05e-7);
    EXPECT_NEAR(classifier_sigmoid_exp(-1.0f), 0.99999978, 1e-7);
    for (float z = -0.9f; z <= 0.9f; z += 0.05f) {
        EXPECT_NEAR(classifier_sigmoid_exp(z), 1.0 / (1.0 + std::exp(16.0 * z)), 2e-4) << z;
    }
    // Beyond |y| = 0.125 nothing changes.
    classifier_model m = flat_model(-0.5f, 0.0f);
    m.bias = 200.0f;  // y = 0.195
    // With neutral terms y is bias / 1024. The temporary vector lives until the end of the full
    // expression, so the pointer is valid throughout the call.
    const float high = classifier_score_model(m, std::vector<float>(296).data()).probability;
    m.bias = 128.0f;  // y = 0.125
    EXPECT_EQ(classifier_score_model(m, std::vector<float>(296).data()).probability, high);
}

TEST(ClassifierDecision, TermIsAClippedRampAroundItsMean) {
    classifier_model m = flat_model(-0.5f, 0.0f);
    // Fields in order are feature, clip exponent, scale, weight and mean. A clipped term
    // contributes plus or minus weight / 64, here 0.01, and the contribution is zero when the
    // feature sits at the mean.
    m.terms[0] = {10, 7, 0.5f, 0.64f, 0.1f};
    std::vector<float> x(296, 0.0f);
    x[10] = 0.1f;
    EXPECT_EQ(classifier_score_model(m, x.data()).sum, 0.0f);
    x[10] = 5.0f;
    EXPECT_FLOAT_EQ(classifier_score_model(m, x.data()).sum, 0.64f / 64);
    x[10] = -5.0f;
    EXPECT_FLOAT_EQ(classifier_score_model(m, x.data()).sum, -0.64f / 64);
    // The sign of the scale sets the direction of the ramp, so the same low feature value now adds
    // to the sum.
    m.terms[0].scale = -0.5f;
    EXPECT_FLOAT_EQ(classifier_score_model(m, x.data()).sum, 0.64f / 64);
    // Inside the ramp: half width 2^(7-17)/0.5.
    m.terms[0].scale = 0.5f;
    // The half width is 2^-10 / 0.5 = 2^-9. An offset of 2^-10 is half of that, so half the full
    // contribution is expected, 0.005.
    x[10] = 0.1f + std::ldexp(1.0f, -10);
    EXPECT_NEAR(classifier_score_model(m, x.data()).sum, 0.5 * 0.64 / 64, 1e-7);
}

// Every vector path scores every stored model as the portable loop does, sum and probability to the
// bit: on feature vectors near each term's mean (inside the ramp), far out (clipped), with values that
// are not numbers or infinite, and on a model whose clip exponents leave the power of two part-way.
TEST(ClassifierDecision, EveryPathScoresThePortableBits) {
    std::mt19937 random(262);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Working on copies allows the last model to be altered, since the stored tables stay as they
    // are. The list holds the 15 stored models and the altered one at index 15.
    std::vector<classifier_model> models;
    for (const auto& per_rate : classifier_model_tables)
        for (const classifier_model& m : per_rate) models.push_back(m);
    classifier_model odd = classifier_model_tables[0][0];
    // 437 leaves a remainder for groups of 4, 8 and 16 terms (1, 5 and 5). Both altered terms, 203
    // and 330, lie below it and are counted.
    odd.term_count = 437;  // a tail shorter than a group
    odd.terms[203].e = 140;
    odd.terms[330].e = 65535;
    models.push_back(odd);
    for (simd_path path : simd_all_paths) {
        if (!simd_path_runs(path) || path == simd_path::portable) continue;
        for (std::size_t i = 0; i < models.size(); ++i) {
            const classifier_model& m = models[i];
            for (int trial = 0; trial < 12; ++trial) {
                std::vector<float> x(296);
                for (float& v : x) v = std::ldexp(unit(random), static_cast<int>(random() % 40) - 30);
                // Some features sit at a term's mean and some just inside or past its ramp.
                for (std::uint32_t t = 0; t < 500; t += 7) {
                    const classifier_term& term = m.terms[t];
                    // The distance from the mean to the clip point, negative when the scale is.
                    // The exponent is capped at 100 so that the altered term 203, with exponent
                    // 140, still gives a feature value well inside the float range.
                    const float width = std::ldexp(1.0f, std::min<int>(term.e, 100) - 17) / term.scale;
                    // Trials cycle through halfway up the ramp, its very edge and far beyond it.
                    // Where several terms read the same feature, the last one written decides its
                    // value.
                    x[term.feature] = term.mean + width * (trial % 3 == 0   ? 0.5f
                                                           : trial % 3 == 1 ? 1.0f
                                                                            : 3.0f);
                }
                if (trial >= 8) {
                    // Trials 8 to 11 use one kind of special value each, in this order, at up to
                    // 20 random places.
                    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity(), -0.0f};
                    for (int n = 0; n < 20; ++n) x[random() % 296] = specials[trial - 8];
                }
                const classifier_model_score wide = classifier_score_model(m, x.data(), path);
                // Called without a path, the function runs the portable loop, which makes this the
                // reference.
                const classifier_model_score plain = classifier_score_model(m, x.data());
                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide.sum), std::bit_cast<std::uint32_t>(plain.sum))
                    << static_cast<int>(path) << " model " << i << " trial " << trial;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide.probability),
                          std::bit_cast<std::uint32_t>(plain.probability));
            }
        }
    }
}

TEST(ClassifierDecision, WinnerTiesAndTheSecondStage) {
    static classifier_model models[5] = {flat_model(-0.5f, 0), flat_model(-0.5f, 0), flat_model(-0.5f, 0),
                                         flat_model(-0.5f, 0), flat_model(-0.5f, 0)};
    // Pairs a class code with its model; the codes are not in numerical order. The first four
    // entries compete for the win, and the fifth, code 4, is the second stage.
    std::array<classifier_class_ref, 5> classes{
        {{1, &models[0]}, {2, &models[1]}, {6, &models[2]}, {5, &models[3]}, {4, &models[4]}}};
    std::vector<float> v(296, 0.0f);
    v[3] = 1.0f;
    classifier_scores s{};
    classifier_score_classes(v.data(), classes.data(), 4, &s);
    // Four identical models give equal scores, and the entry that comes first wins.
    EXPECT_EQ(s.winner, 1u);
    models[1].terms[0] = {3, 11, 1.0f, 0.5f, 0.0f};
    models[2].terms[0] = {3, 11, 1.0f, 0.5f, 0.0f};
    classifier_score_classes(v.data(), classes.data(), 4, &s);
    // Codes 2 and 6 now tie above the rest, and 2 wins because it stands earlier in the list.
    EXPECT_EQ(s.winner, 2u);
    // Probabilities are indexed by class code and not by list position: position 1 and position 2
    // were both raised by the same amount, so only codes 2 and 1 differ.
    EXPECT_GT(s.probability[2], s.probability[1]);

    // Through the paced evaluation: a class 6 win sets the second stage to 0.5 and 0.
    models[1].terms[0] = {3, 11, 1.0f, 0.1f, 0.0f};
    classifier_decision d{};
    classifier_decision_init(&d, 0);
    // Has to come after the initialisation, which sets up the decision state, so that the
    // evaluation uses the test's models.
    d.classes = classes;
    std::vector<float> vector(262, 0.0f), scratch(296, 0.0f);
    s = classifier_scores{};
    for (int slot = 0; slot < 81; ++slot) {
        // Set again before each call so that the value read on slot 81 is known. Feature 3 then
        // goes from 2 to 1 exactly once, which the last check confirms.
        vector[3] = 2.0f;  // halved in place on the evaluation
        classifier_evaluate(&d, vector.data(), &s, scratch.data());
    }
    EXPECT_EQ(s.evaluated, 1u);
    EXPECT_EQ(s.winner, 6u);
    // A class 6 win leaves the second stage at neutral values, not at whatever a previous
    // evaluation produced.
    EXPECT_EQ(s.second_probability, 0.5f);
    EXPECT_EQ(s.second_sum, 0.0f);
    EXPECT_EQ(vector[3], 1.0f);
}

TEST(ClassifierDecision, AModelFitsItsInputOnlyIfEveryCountedTermReadsInsideIt) {
    struct bounds_case {
        std::uint16_t feature;
        std::int32_t term_count;
        std::uint32_t input_size;
        bool fits;
    };
    // The term sits at index 20; a term count of 10 leaves it uncounted.
    const bounds_case cases[] = {
        {261, 500, 262, true},  {262, 500, 262, false}, {295, 500, 262, false},  {295, 500, 296, true},
        {296, 500, 296, false}, {9999, 10, 262, true},  {9999, 900, 262, false},
    };
    static classifier_model m = flat_model(-0.5f, 0.0f);
    for (const auto& c : cases) {
        // Both fields are rewritten for each case, so the cases do not depend on their order. The
        // other terms all read feature 2, which leaves term 20 to decide the feature bound: 261 is
        // the last index inside an input of 262.
        m.terms[20].feature = c.feature;
        m.term_count = c.term_count;
        EXPECT_EQ(classifier_model_reads_within(m, c.input_size), c.fits)
            << c.feature << " " << c.term_count << " " << c.input_size;
    }
    // The second stage model, code 4, reads the longer input of 296 values; the others must stay
    // within the 262 features.
    for (std::uint32_t c = 0; c < 5; ++c)
        for (const auto& stored : classifier_model_tables[c])
            EXPECT_TRUE(classifier_model_reads_within(stored, classifier_model_codes[c] == 4 ? 296 : 262));
}

// ---- Output trackers ----

TEST(ClassifierOutputs, ClassTrackersRiseAtOnceAndFallWithTheirCoefficient) {
    classifier_output_state o{};
    classifier_output_init(&o, 32000);
    classifier_scores s{};
    s.winner = 1;
    s.probability[1] = 0.8f;
    s.second_probability = 1.0f;
    classifier_track_classes(&o, s);
    // A rise is taken over at once, without smoothing.
    EXPECT_EQ(o.s1, 0.8f);
    // `s4` is smoothed upwards as well: from 0 towards 1 a single step covers 1 - 0.9944702 =
    // 0.0055.
    EXPECT_NEAR(o.s4, 1.0f - 0.9944702f, 1e-7);
    s.probability[1] = 0.0f;
    classifier_track_classes(&o, s);
    // A fall is gradual, multiplying by the coefficient once per call: 0.8 becomes 0.7956.
    EXPECT_FLOAT_EQ(o.s1, 0.8f * 0.9944702f);
    // s4 holds while class 5 or 6 wins.
    const float s4 = o.s4;
    s.winner = 6;
    classifier_track_classes(&o, s);
    s.winner = 5;
    classifier_track_classes(&o, s);
    EXPECT_EQ(o.s4, s4);
}

TEST(ClassifierOutputs, DynamicsCurveIsContinuousAndReachesOne) {
    // Each point starts from a fresh state. Setting the tracker and its input to the same value
    // makes the update a fixed point, so the output shows the curve alone.
    auto curve = [](float y) {
        classifier_output_state o{};
        classifier_output_init(&o, 48000);
        o.y_d = y;
        o.s2 = y;  // v = y: the tracker stays
        return classifier_out_dynamics(&o);
    };
    EXPECT_NEAR(curve(0.3f), 0.12f, 1e-6);
    // A point just past each corner checks that the segments meet there: a jump would exceed 1e-4,
    // while the slope over 1e-5 stays far below it.
    EXPECT_NEAR(curve(0.30001f), 0.12f, 1e-4);
    EXPECT_NEAR(curve(0.7f), 0.88f, 1e-6);
    EXPECT_NEAR(curve(0.69999f), 0.88f, 1e-4);
    EXPECT_NEAR(curve(1.0f), 1.0f, 1e-6);
}

TEST(ClassifierOutputs, SpeakerSteerEnds) {
    classifier_output_state o{};
    classifier_output_init(&o, 48000);
    EXPECT_EQ(classifier_out_spkvirt(&o), 1.0f);
    // Dividing by the decay coefficient cancels the one step the call applies, so the tracker
    // arrives at 0.75, the level at which the steer reaches 0.
    o.y_s = 0.75f / 0.9980037f;
    o.s2 = 0.75f;
    EXPECT_EQ(classifier_out_spkvirt(&o), 0.0f);
}

TEST(ClassifierOutputs, DecisionSwitchesAfterItsHoldAndCancelsInsideTheHysteresis) {
    classifier_output_state o{};
    classifier_output_init(&o, 32000);
    o.x = 0.61f;
    o.s4 = 0.61f;  // keeps x where it is
    classifier_out_decision(&o);
    // The first call only schedules the switch. For x = 0.61 the hold is 0.89 * 12000 = 10680, and
    // shifted right by 3 that is 1335 blocks.
    const std::int32_t hold = o.n;
    // 1350 blocks for x just above 0.6 at 32000 Hz, fewer further out.
    EXPECT_NEAR(hold, static_cast<int>(std::floor((0.11f * -0.36621094f + 0.36621094f) * 32768)) >> 3, 1);
    EXPECT_LT(hold, 1350);
    // Counting down takes `hold` further calls and leaves the flag untouched. The switch itself
    // happens on the call after the counter has reached 0.
    for (std::int32_t i = 0; i < hold; ++i) classifier_out_decision(&o);
    EXPECT_EQ(o.n, 0);
    EXPECT_EQ(o.f, 0u);
    classifier_out_decision(&o);
    EXPECT_EQ(o.f, 1u);
    // -1 means that no switch is pending, which keeps it distinct from a counter that has run down
    // to 0.
    EXPECT_EQ(o.n, -1);

    // Scheduled from f = 0, then x falls below 0.45: cancelled.
    classifier_output_init(&o, 32000);
    o.x = 0.61f;
    o.s4 = 0.61f;
    classifier_out_decision(&o);
    ASSERT_GT(o.n, 0);
    // Tracker and input are moved together, as above, so that x stays at 0.40 through the call.
    o.x = 0.40f;
    o.s4 = 0.40f;
    classifier_out_decision(&o);
    EXPECT_EQ(o.n, -1);
    EXPECT_EQ(o.f, 0u);
}

// ---- Stored models ----

TEST(ClassifierModels, EveryStoredModelKeepsTheBoundsOfTheFormat) {
    for (std::uint32_t c = 0; c < 5; ++c) {
        for (std::uint32_t r = 0; r < 3; ++r) {
            const classifier_model& m = classifier_model_tables[c][r];
            EXPECT_EQ(m.term_count, 500);
            EXPECT_GE(m.k, -0.56f);
            EXPECT_LE(m.k, -0.51f);
            float weights = 0.0f;
            for (const auto& t : m.terms) {
                const bool second = classifier_model_codes[c] == 4;
                // First stage models may read features 2 to 261. The second stage model may also
                // read 292 to 294, which lie in the part of its input beyond the 262 features.
                const bool feature_ok =
                    (t.feature >= 2 && t.feature <= 261) || (second && t.feature >= 292 && t.feature <= 294);
                ASSERT_TRUE(feature_ok) << c << " " << r << " " << t.feature;
                ASSERT_LE(t.e, 11);
                ASSERT_GE(t.scale, -1.0f);
                ASSERT_LE(t.scale, 1.0f);
                ASSERT_GE(t.weight, 0.012f);
                ASSERT_LE(t.weight, 0.9f);
                ASSERT_GE(t.mean, -0.33f);
                ASSERT_LE(t.mean, 0.40f);
                weights += t.weight;
            }
            // As a clipped term adds at most weight / 64, this bound keeps the sum of all terms
            // below 36 / 64 = 0.5625 in size for any input.
            EXPECT_LT(weights, 36.0f) << c << " " << r;
        }
    }
    // The headers and the speech model's first terms at 48000 Hz are given with the format; the
    // trainer keeps them, so a regenerated table must still carry them exactly.
    struct header {
        float k, bias;
    };
    constexpr header headers[5][3] = {
        {{-0.51463926f, 0.317856f}, {-0.51264f, 0.331848f}, {-0.5134463f, 0.244368f}},
        {{-0.55535626f, -0.499656f}, {-0.55087024f, -0.553832f}, {-0.551508f, -0.815656f}},
        {{-0.5399705f, 0.032216f}, {-0.5452205f, 0.187776f}, {-0.52819425f, -0.195424f}},
        {{-0.5539355f, 0.021104f}, {-0.5577305f, -0.114672f}, {-0.5573025f, -0.306584f}},
        {{-0.5504825f, 0.151176f}, {-0.55049425f, 0.542264f}, {-0.542267f, 0.33132f}},
    };
    for (std::uint32_t c = 0; c < 5; ++c) {
        for (std::uint32_t r = 0; r < 3; ++r) {
            // Compared exactly: the literals must round to the same floats as the table entries,
            // so even a change in the last digit of a stored value is caught.
            EXPECT_EQ(classifier_model_tables[c][r].k, headers[c][r].k) << c << " " << r;
            EXPECT_EQ(classifier_model_tables[c][r].bias, headers[c][r].bias) << c << " " << r;
        }
    }
    constexpr classifier_term given[3] = {{25, 10, 0.7588267f, 0.801088f, 0.03024f},
                                          {260, 10, 0.57405806f, 0.529296f, 0.085498f},
                                          {254, 7, 0.7803575f, 0.333958f, 0.004078086f}};
    const classifier_model& speech = classifier_model_tables[0][0];
    for (std::uint32_t t = 0; t < 3; ++t) {
        EXPECT_EQ(speech.terms[t].feature, given[t].feature) << t;
        EXPECT_EQ(speech.terms[t].e, given[t].e) << t;
        EXPECT_EQ(speech.terms[t].scale, given[t].scale) << t;
        EXPECT_EQ(speech.terms[t].weight, given[t].weight) << t;
        EXPECT_EQ(speech.terms[t].mean, given[t].mean) << t;
    }
}

}  // namespace
}  // namespace zet
