/*
 * Checks the band gain stage from both ends: measuring turns hybrid planes into levels per row and
 * analysis band, and applying turns levels and gains back into scaled, clipped planes. A row map
 * sends planes to matrix rows, and a rate class picks the table that assigns hybrid entries to
 * bands. Measuring leaves the used gains at 0, so gains are put in after it and before applying,
 * which works on the planes in place. Expected values are worked out by hand in tables, while the
 * vector paths are compared bit for bit with the portable one. The sum and difference step on a
 * channel pair is tested last.
 */
#include "core/bands/gain_stage.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/bands/channel_eq.h"
#include "core/bands/eq_curve.h"
#include "qmf_test_buffer.h"

namespace zet {
namespace {

using test::qmf_test_buffer;

// Levels and gains share one unit in which 1.0 is 130 dB, so db(-20.0f) is about -0.154 and the
// floor of -1.0 is -130 dB. Both are logarithmic, so gains combine by addition.
constexpr float db(float decibels) {
    return decibels / 130.0f;
}

// Level and gain matrices with their own rows, 0xff-free: every entry starts at a marker value.
struct matrices {
    // The band_matrix members hold pointers into these arrays. Assigning new contents to the
    // arrays keeps the pointers valid, but a copy of the whole struct would still point into the
    // object it was copied from.
    std::array<std::array<float, max_analysis_bands>, max_band_rows> level_rows{};
    std::array<std::array<float, max_analysis_bands>, max_band_rows> gain_rows{};
    band_matrix levels{};
    band_matrix gains{};
    // All max_band_rows rows get the marker and a pointer, not just the rows in use, so a write
    // past the row or band count lands in valid memory and shows up as a changed marker.
    matrices(std::uint32_t rows, std::uint32_t bands, float marker = 0.7f) {
        for (auto& r : level_rows) r.fill(marker);
        for (auto& r : gain_rows) r.fill(marker);
        levels = {rows, bands, {}, max_band_rows, max_analysis_bands};
        // Copied while the row pointers are still empty; the loop below then gives each matrix its
        // own storage.
        gains = levels;
        for (std::uint32_t r = 0; r < max_band_rows; ++r) {
            levels.row[r] = level_rows[r].data();
            gains.row[r] = gain_rows[r].data();
        }
    }
};

// A hybrid buffer of silent channels (rows 80 wide, the last three bins included).
qmf_test_buffer silent_buffer(std::uint32_t channels) {
    // Rows are 80 entries wide but only the first hybrid_band_list_count are declared in use,
    // which leaves room to notice work done past the end.
    qmf_test_buffer b(80);
    for (std::uint32_t ch = 0; ch < channels; ++ch) b.fill_channel(ch, {0.0f, 0.0f});
    b->channels = channels;
    b->bands = hybrid_band_list_count;
    return b;
}

// Writes the value to all four time slots, so a tone is constant over the block and its level
// follows from its magnitude alone.
void set_bin(qmf_test_buffer& b, std::uint32_t channel, std::uint32_t k, cplx v) {
    for (std::uint32_t s = 0; s < 4; ++s) b.at(channel, s, k) = v;
}

// Used as the index into band_peak_offsets and as the argument of analysis_band_ends; class 0 is
// the 32000 Hz one with 19 bands.
constexpr std::uint32_t r48 = 2;  // rate class of 48000 Hz
// At 48000 Hz hybrid entries 20 and 21 form band 11, entries 10 and 11 band 5.
constexpr std::uint32_t bin_in_band_11 = 20;

// Each case puts constant tones into one hybrid entry of band 11 and leaves the rest silent, so
// band 11 shows the measurement and the other bands show what silence gives under the same input
// gain.
TEST(GainStage, MeasuresGroupLevels) {
    struct tone {
        std::uint32_t channel;
        cplx value;
    };
    struct row {
        const char* name;
        std::uint32_t channels;
        // Gives the matrix row for each plane. The grouped cases rely on plane 2 going to row 0,
        // planes 0, 1 and 3 to row 1, and planes 4, 5 and 7 to row 2.
        const std::uint8_t* map;
        std::uint32_t rows;
        std::vector<tone> tones;  // in hybrid entry bin_in_band_11, every slot
        float input_gain;
        std::vector<float> expected_band_11;  // per row
        float expected_elsewhere;             // every other band of every row
    };
    // A level is the summed power of the row's planes in dB, floored at -130 dB, less the input
    // gain, then held between -1.0 and 30/130. Two planes at 0.1 give a power of 0.02, or -16.99
    // dB. Silence with an input gain of -0.1 gives -0.9, but with +0.1 it stays at -1.0. A tone of
    // 0.5 with a gain of -0.3 comes to -6 + 39 = 33 dB and is cut to 30 dB, which is 0.2308.
    const row rows[] = {
        {"silence", 2, gain_row_map_two_channel, 2, {}, 0.0f, {-1.0f, -1.0f}, -1.0f},
        {"silence, input gain above 0", 2, gain_row_map_two_channel, 2, {}, 0.1f, {-1.0f, -1.0f}, -1.0f},
        {"silence, input gain below 0", 2, gain_row_map_two_channel, 2, {}, -0.1f, {-0.9f, -0.9f}, -0.9f},
        {"-20 dB", 2, gain_row_map_two_channel, 2, {{0, {0.1f, 0.0f}}}, 0.0f, {db(-20.0f), -1.0f}, -1.0f},
        {"-20 dB, complex",
         2,
         gain_row_map_two_channel,
         2,
         {{1, {0.06f, -0.08f}}},
         0.0f,
         {-1.0f, db(-20.0f)},
         -1.0f},
        {"less the input gain",
         2,
         gain_row_map_two_channel,
         2,
         {{0, {0.1f, 0.0f}}},
         db(-10.0f),
         {db(-10.0f), -1.0f + db(10.0f)},
         -1.0f + db(10.0f)},
        {"two planes of a group add",
         6,
         gain_row_map_grouped,
         3,
         {{0, {0.1f, 0.0f}}, {1, {0.0f, 0.1f}}},
         0.0f,
         {-1.0f, db(-20.0f + 3.0103f), -1.0f},
         -1.0f},
        {"groups",
         8,
         gain_row_map_grouped,
         3,
         {{2, {0.1f, 0.0f}}, {3, {0.01f, 0.0f}}, {7, {0.5f, 0.0f}}},
         0.0f,
         {db(-20.0f), db(-40.0f), db(-6.0206f)},
         -1.0f},
        {"a group without planes",
         2,
         gain_row_map_grouped,
         3,
         {{0, {0.1f, 0.0f}}},
         db(-20.0f),
         {-1.0f + db(20.0f), db(0.0f), -1.0f + db(20.0f)},
         -1.0f + db(20.0f)},
        {"at most +30 dB",
         2,
         gain_row_map_two_channel,
         2,
         {{0, {0.5f, 0.0f}}},
         -0.3f,
         {0.23076923f, -0.7f},
         -0.7f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qmf_test_buffer b = silent_buffer(r.channels);
        for (const auto& t : r.tones) set_bin(b, t.channel, bin_in_band_11, t.value);
        // The default marker of 0.7 lies above the highest level a measurement can give, so an
        // entry that was not written cannot pass for a result.
        matrices m(r.rows, 20);
        gain_stage_measure(b.get(), r.input_gain, band_peak_offsets[r48], analysis_band_ends(r48), r.map,
                           &m.levels, &m.gains);
        for (std::uint32_t row_index = 0; row_index < r.rows; ++row_index)
            for (std::uint32_t j = 0; j < 20; ++j) {
                const float expected = j == 11 ? r.expected_band_11[row_index] : r.expected_elsewhere;
                // The logarithm is a short polynomial: within 0.04 dB.
                EXPECT_NEAR(m.level_rows[row_index][j], expected, 3e-4f)
                    << "row " << row_index << " band " << j;
                // Measuring also resets the gains in use to exactly 0 dB, overwriting the marker,
                // so band gains have to be entered afterwards.
                EXPECT_EQ(m.gain_rows[row_index][j], 0.0f);
            }
        // Rows beyond the matrix's row count must keep the marker in both matrices.
        for (std::uint32_t unused = r.rows; unused < max_band_rows; ++unused) {
            EXPECT_EQ(m.level_rows[unused][0], 0.7f);
            EXPECT_EQ(m.gain_rows[unused][0], 0.7f);
        }
    }
}

// Every vector path measures the portable path's bits: levels from silence to full scale and past it,
// per band and per slot, one to eight channels in each grouping, at every rate class.
TEST(GainStage, EveryVectorPathMeasuresThePortableBits) {
    // The fixed seed repeats the same inputs on every run, so a reported trial can be reproduced.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Scales run from 2^-80, whose square underflows a float to zero, up to 2^4 = 16, about 24 dB
    // above full scale.
    std::uniform_int_distribution<int> octave(-80, 4);
    const std::uint8_t* maps[] = {gain_row_map_two_channel, gain_row_map_grouped, gain_row_map_identity};
    // Row counts that belong to the maps at the same index; the identity map needs one row for
    // each of the eight planes.
    const std::uint32_t map_rows[] = {2, 3, 8};
    for (std::uint32_t rc = 0; rc < band_rate_classes; ++rc)
        for (std::uint32_t channels = 1; channels <= 8; ++channels)
            for (std::uint32_t m = 0; m < 3; ++m)
                for (std::uint32_t trial = 0; trial < 20; ++trial) {
                    qmf_test_buffer b = silent_buffer(channels);
                    for (std::uint32_t ch = 0; ch < channels; ++ch)
                        for (std::uint32_t s = 0; s < b.get()->slots; ++s)
                            for (std::uint32_t k = 0; k < b.get()->bands; ++k) {
                                // 2^-200 is too small for a float and becomes 0, so every fourth
                                // trial measures exact digital silence. The other trials draw a
                                // new scale for each entry, which puts very different magnitudes
                                // side by side in one vector.
                                const float scale = std::ldexp(1.0f, trial % 4 == 0 ? -200 : octave(random));
                                b.get()->planes[ch][s][k] = {scale * unit(random), scale * unit(random)};
                            }
                    const std::uint32_t bands = rc == 0 ? 19 : 20;
                    matrices portable(map_rows[m], bands), wide(map_rows[m], bands);
                    const float input_gain = 0.1f * unit(random);
                    // The implementation is chosen by a field of the buffer. The same planes are
                    // measured again by each path, so the comparison depends on measuring leaving
                    // them unchanged.
                    b.get()->path = simd_path::portable;
                    gain_stage_measure(b.get(), input_gain, band_peak_offsets[rc], analysis_band_ends(rc),
                                       maps[m], &portable.levels, &portable.gains);
                    for (const simd_path path : simd_all_paths) {
                        // Paths for which simd_path_runs is false are skipped, so the set of paths
                        // compared depends on the machine.
                        if (path == simd_path::portable || !simd_path_runs(path)) continue;
                        b.get()->path = path;
                        gain_stage_measure(b.get(), input_gain, band_peak_offsets[rc], analysis_band_ends(rc),
                                           maps[m], &wide.levels, &wide.gains);
                        // Covers the whole matrix, including rows and bands not in use, so a
                        // vector store that runs past the last band differs from the portable
                        // marker. Comparing bits also tells -0.0 from 0.0.
                        for (std::uint32_t r = 0; r < max_band_rows; ++r)
                            for (std::uint32_t j = 0; j < max_analysis_bands; ++j)
                                ASSERT_EQ(std::bit_cast<std::uint32_t>(wide.level_rows[r][j]),
                                          std::bit_cast<std::uint32_t>(portable.level_rows[r][j]))
                                    << "rate class " << rc << ", " << channels << " channels, map " << m
                                    << ", row " << r << ", band " << j;
                    }
                }
}

// The lowest rate class ends at band 18, which still reaches the last hybrid entry, 76. The matrix
// is given 19 bands, so index 19 must keep its marker in both matrices.
TEST(GainStage, MeasuresNineteenBandsAt32000Hz) {
    qmf_test_buffer b = silent_buffer(2);
    set_bin(b, 0, 76, {0.1f, 0.0f});  // the top of band 18
    matrices m(2, 19);
    gain_stage_measure(b.get(), 0.0f, band_peak_offsets[0], analysis_band_ends(0), gain_row_map_two_channel,
                       &m.levels, &m.gains);
    EXPECT_NEAR(m.level_rows[0][18], db(-20.0f), 3e-4f);
    EXPECT_EQ(m.level_rows[0][19], 0.7f);  // the twentieth entry belongs to no band
    EXPECT_EQ(m.gain_rows[1][19], 0.7f);
}

// With every gain at 0 dB the gain factor has to be exactly 1.0, since the results are compared
// for equality and not within a tolerance.
TEST(GainStage, UnityGainsOnlyClip) {
    qmf_test_buffer b(80);
    b->channels = 6;
    b->bands = hybrid_band_list_count;
    std::mt19937 rng(7);
    // Half of the values on average lie outside -1 to 1, so both clipped and unclipped ones occur.
    std::uniform_real_distribution<float> spread(-2.0f, 2.0f);
    for (std::uint32_t ch = 0; ch < 6; ++ch)
        for (std::uint32_t s = 0; s < 4; ++s)
            for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k)
                b.at(ch, s, k) = {spread(rng), spread(rng)};
    // Has to be copied before the call, because applying overwrites the planes.
    qmf_test_buffer before = b;
    // A marker of 0.0 sets levels and gains to 0 dB, well below the ceiling of 1.0, so no band is
    // lowered.
    matrices m(3, 20, 0.0f);
    gain_stage_apply(&m.levels, &m.gains, 0.0f, 1.0f, gain_row_map_grouped, analysis_band_ends(r48), b.get());
    for (std::uint32_t ch = 0; ch < 6; ++ch)
        for (std::uint32_t s = 0; s < 4; ++s) {
            for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) {
                // Real and imaginary parts are limited separately, so a clipped value can change
                // its phase and its magnitude can reach the square root of 2.
                ASSERT_EQ(b.at(ch, s, k).re, std::clamp(before.at(ch, s, k).re, -1.0f, 1.0f));
                ASSERT_EQ(b.at(ch, s, k).im, std::clamp(before.at(ch, s, k).im, -1.0f, 1.0f));
            }
            EXPECT_TRUE(std::isnan(b.at(ch, s, 77).re));  // past the band count: not touched
        }
}

// The loudest row of a band decides the reduction, and every row of that band loses the same
// amount, which keeps the balance between groups. The final gains are written back into the
// matrix, where the test reads them.
TEST(GainStage, CeilingLowersEveryGroupOfALoudBand) {
    qmf_test_buffer b = silent_buffer(2);
    const float ceiling = 0.1f;
    const float boost = db(2.0f);
    matrices m(2, 20, 0.0f);
    m.level_rows[0][5] = ceiling;  // exactly at the ceiling: kept
    m.level_rows[1][5] = -0.2f;
    m.level_rows[0][6] = -0.5f;  // 6 dB above it: both groups lose 6 dB
    // Only row 1 is over the ceiling, by 6 dB. Row 0 goes from -1 to -7 dB and row 1 from 3 to -3
    // dB, and the 2 dB boost then brings them to -5 and -1 dB.
    m.level_rows[1][6] = ceiling + db(6.0f);
    m.gain_rows[0][6] = db(-1.0f);
    m.gain_rows[1][6] = db(3.0f);
    // The ceiling is compared with the measured level alone: band 5 sits exactly on it and keeps
    // its full 2 dB boost, and the +3 dB gain of row 1 in band 6 does not enlarge that band's
    // reduction.
    gain_stage_apply(&m.levels, &m.gains, boost, ceiling, gain_row_map_two_channel, analysis_band_ends(r48),
                     b.get());
    EXPECT_FLOAT_EQ(m.gain_rows[0][5], boost);
    EXPECT_FLOAT_EQ(m.gain_rows[1][5], boost);
    EXPECT_NEAR(m.gain_rows[0][6], db(-7.0f) + boost, 1e-6f);
    EXPECT_NEAR(m.gain_rows[1][6], db(-3.0f) + boost, 1e-6f);
    EXPECT_FLOAT_EQ(m.gain_rows[1][0], boost);
}

// A band gain moves the hybrid entries of its band by what was set, and no others.
TEST(GainStage, AppliesBandGainsToTheirHybridEntries) {
    struct row {
        const char* name;
        // Number of bands in use. A band index at or above it means that no band gain is set for
        // the case.
        std::uint32_t bands;
        std::uint32_t band;
        float band_gain_db;
        float static_gain_db;
        std::uint32_t first, end;  // hybrid entries of the band
        float inside_db, outside_db;
    };
    // Band and static gain add in dB: +3 with -9 leaves -6 dB on entries 0 and 1 and -9 dB
    // elsewhere. The end index is exclusive, so 54 to 77 covers entries 54 to 76.
    const row rows[] = {
        {"-6 dB in band 5", 20, 5, -6.0f, 0.0f, 10, 12, -6.0f, 0.0f},
        {"+6 dB in band 11", 20, 11, 6.0f, 0.0f, 20, 22, 6.0f, 0.0f},
        {"+6 dB in the top band", 20, 19, 6.0f, 0.0f, 54, 77, 6.0f, 0.0f},
        {"static gain on top", 20, 0, 3.0f, -9.0f, 0, 2, -6.0f, -9.0f},
        // With 10 bands in use, hybrid entries from 18 up take the static gain alone.
        {"past the last band", 10, 19, 0.0f, -4.0f, 18, 77, -4.0f, -4.0f},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qmf_test_buffer b = silent_buffer(3);
        // Small enough that +6 dB stays far from the clip at 1.0. The parts differ in size and
        // sign, so swapped parts or a lost sign would show.
        const cplx quiet{0.01f, -0.005f};
        for (std::uint32_t ch = 0; ch < 3; ++ch)
            for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) set_bin(b, ch, k, quiet);
        matrices m(3, r.bands, 0.0f);
        m.level_rows[0].fill(-1.0f);
        m.level_rows[1].fill(-1.0f);
        m.level_rows[2].fill(-1.0f);
        // All three rows get the same gain, so the result does not depend on which row the grouped
        // map gives a channel.
        for (std::uint32_t row_index = 0; row_index < 3; ++row_index)
            if (r.band < r.bands) m.gain_rows[row_index][r.band] = db(r.band_gain_db);
        gain_stage_apply(&m.levels, &m.gains, db(r.static_gain_db), 1.0f, gain_row_map_grouped,
                         analysis_band_ends(r48), b.get());
        for (std::uint32_t ch = 0; ch < 3; ++ch)
            for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) {
                const float expected_db = (k >= r.first && k < r.end) ? r.inside_db : r.outside_db;
                // One slot stands for all four, which were filled alike.
                const cplx out = b.at(ch, 2, k);
                EXPECT_NEAR(20.0 * std::log10(out.re / quiet.re), expected_db, 0.02) << ch << " " << k;
                EXPECT_NEAR(20.0 * std::log10(out.im / quiet.im), expected_db, 0.02) << ch << " " << k;
            }
    }
}

// A flat eq curve or per-channel eq slot, committed and applied as band gains, moves a quiet tone in
// every hybrid band by what was set.
TEST(GainStage, CurveGainsMoveQuietTonesByWhatWasSet) {
    for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
        // In sixteenths of a dB: 6, -12, 30 and -36 dB. The last one lies beyond the range of the
        // per-channel eq, so the two channels are expected to differ there, at -36 and -30 dB.
        for (const std::int32_t set_db16 : {96, -192, 480, -576}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(set_db16) + "/16 dB");
            const std::uint32_t bands = analysis_band_count(rate);
            // Equal gains at three points must give a flat curve, also below 100 Hz and above
            // 10000 Hz, because every hybrid entry is checked.
            const std::uint32_t points[] = {100, 1000, 10000};
            const std::int32_t gains[] = {set_db16, set_db16, set_db16};
            matrices m(2, bands, 0.0f);
            m.level_rows[0].fill(-1.0f);
            m.level_rows[1].fill(-1.0f);

            eq_curve eq;
            eq_curve_init(&eq, analysis_band_centres(rate), bands);
            eq_curve_set(&eq, points, gains);
            // The gains are read from active_gains after the commit, not directly after setting
            // the curve.
            eq_curve_commit(&eq);
            std::copy_n(eq.active_gains.begin(), bands, m.gain_rows[0].begin());

            // The caller provides the storage, so this vector has to outlive every use of ceq.
            std::vector<unsigned char> memory(channel_eq_size());
            channel_eq* ceq = channel_eq_init(analysis_band_centres(rate), bands, memory.data());
            // Only slot 1 has a curve; the other entries are null. Its gains are read back from
            // row 1 below and go to matrix row 1, which the two-channel map assigns to channel 1,
            // while channel 0 takes the eq curve from row 0.
            const std::int32_t* slots[channel_eq_slots] = {nullptr, gains};
            channel_eq_set_curves(ceq, points, std::span<const std::int32_t* const, channel_eq_slots>(slots));
            channel_eq_commit(ceq);
            std::copy_n(channel_eq_rows(ceq)[1], bands, m.gain_rows[1].begin());

            qmf_test_buffer b = silent_buffer(2);
            // At +30 dB, a factor of about 31.6, this becomes roughly 0.032, so clipping cannot
            // distort the measured gain.
            const cplx quiet{0.001f, 0.0005f};
            for (std::uint32_t ch = 0; ch < 2; ++ch)
                for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) set_bin(b, ch, k, quiet);
            gain_stage_apply(&m.levels, &m.gains, 0.0f, 1.0f, gain_row_map_two_channel,
                             analysis_band_ends(band_rate_class(rate)), b.get());
            // The per-channel eq holds its gains within +-30 dB, the eq curve within +-36 dB.
            const double set_db[2] = {set_db16 / 16.0, std::clamp(set_db16, -480, 480) / 16.0};
            for (std::uint32_t ch = 0; ch < 2; ++ch)
                for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k)
                    EXPECT_NEAR(20.0 * std::log10(b.at(ch, 1, k).re / quiet.re), set_db[ch], 0.1)
                        << ch << " " << k;
        }
    }
}

// A plane is processed only if its mapped row is below the matrix's row count. With two rows the
// grouped map leaves planes 4 and 5 out, and with no rows nothing changes.
TEST(GainStage, PlanesOutsideTheRowsAreLeftAlone) {
    struct row {
        const char* name;
        std::uint32_t channels;
        const std::uint8_t* map;
        std::uint32_t rows;
        // Entries missing from a case's list are false; only those below its channel count are
        // read.
        std::array<bool, 8> changed;
    };
    const row rows[] = {
        {"grouped, two rows", 6, gain_row_map_grouped, 2, {true, true, true, true, false, false}},
        {"grouped, three rows", 8, gain_row_map_grouped, 3, {true, true, true, true, true, true, true, true}},
        {"two-channel map on three planes", 3, gain_row_map_two_channel, 2, {true, true, false}},
        {"identity, five rows", 6, gain_row_map_identity, 5, {true, true, true, true, true, false}},
        {"no rows", 2, gain_row_map_two_channel, 0, {false, false}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qmf_test_buffer b = silent_buffer(r.channels);
        for (std::uint32_t ch = 0; ch < r.channels; ++ch)
            for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) set_bin(b, ch, k, {0.25f, 0.25f});
        // The marker serves as both level and gain here. A level of -6 dB is under the ceiling, so
        // the gain applies in full and 0.25 becomes about 0.125.
        matrices m(r.rows, 20, db(-6.0f));
        gain_stage_apply(&m.levels, &m.gains, 0.0f, 1.0f, r.map, analysis_band_ends(r48), b.get());
        for (std::uint32_t ch = 0; ch < r.channels; ++ch) {
            // A plane that is left alone must match exactly, as even a multiplication by nearly 1
            // would count as touching it.
            if (r.changed[ch])
                EXPECT_NEAR(b.at(ch, 0, 30).re, 0.25f * 0.50117f, 1e-4f) << ch;
            else
                EXPECT_EQ(b.at(ch, 0, 30).re, 0.25f) << ch;
        }
    }
}

// Every vector path applies the portable path's bits: gains from -130 to +30 dB and over the ceiling,
// values past full scale and NaN, rows of every width up to the buffer's and fewer bands than the
// rate class has; values past the row width are never touched.
TEST(GainStage, EveryVectorPathAppliesThePortableBits) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const std::uint8_t* maps[] = {gain_row_map_two_channel, gain_row_map_grouped, gain_row_map_identity};
    const std::uint32_t map_rows[] = {2, 3, 8};
    // Widths of 45 and 3 end before the last bands begin, so applying has to stop at the row width
    // inside the band table. The odd widths also leave a remainder after whole vectors of even
    // length.
    const std::uint32_t widths[] = {hybrid_band_list_count, 80, 66, 45, 3};
    for (std::uint32_t rc = 0; rc < band_rate_classes; ++rc)
        for (std::uint32_t m = 0; m < 3; ++m)
            for (std::uint32_t trial = 0; trial < 20; ++trial) {
                // Twenty trials run through all channel counts from 1 to 8, while the remainders
                // by 3, 4 and 5 vary band count, gains, ceiling and width in different
                // combinations.
                const std::uint32_t channels = 1 + trial % 8;
                qmf_test_buffer portable(80);
                portable->channels = channels;
                portable->bands = widths[trial % 5];
                // Fills all eight planes and all 80 entries, including those outside the declared
                // size, so stray writes meet real data. About one entry in a hundred is skipped
                // and keeps the NaN the buffer starts with.
                for (std::uint32_t ch = 0; ch < 8; ++ch)
                    for (std::uint32_t s = 0; s < 4; ++s)
                        for (std::uint32_t k = 0; k < 80; ++k)
                            if (unit(random) > -0.98f)
                                portable.at(ch, s, k) = {2.0f * unit(random), 2.0f * unit(random)};
                // The untouched input is kept because the portable run below turns its own buffer
                // into the reference output.
                const qmf_test_buffer input = portable;
                const std::uint32_t bands = trial % 3 == 0 ? 12 : analysis_band_count_of_class(rc);
                std::array<std::array<float, max_analysis_bands>, max_band_rows> levels{}, gains{};
                for (std::uint32_t r = 0; r < max_band_rows; ++r)
                    for (std::uint32_t j = 0; j < max_analysis_bands; ++j) {
                        // Levels range from -0.9 to 0.3 and the ceilings used below are -0.5,
                        // -0.25, 0 and 0.25, so each ceiling can be exceeded by some bands and not
                        // by others.
                        levels[r][j] = 0.6f * unit(random) - 0.3f;
                        gains[r][j] = 0.65f * unit(random) - 0.35f;
                    }
                // Builds new matrices for each run, since applying changes the gains it is given
                // and a second path would otherwise start from the first one's results.
                const auto apply = [&](qmf_test_buffer& b, simd_path path) {
                    matrices mx(map_rows[m], bands);
                    mx.level_rows = levels;
                    mx.gain_rows = gains;
                    b->path = path;
                    gain_stage_apply(&mx.levels, &mx.gains, 0.1f * static_cast<float>(trial % 3) - 0.1f,
                                     0.25f * static_cast<float>(trial % 4) - 0.5f, maps[m],
                                     analysis_band_ends(rc), b.get());
                };
                apply(portable, simd_path::portable);
                for (const simd_path path : simd_all_paths) {
                    if (path == simd_path::portable || !simd_path_runs(path)) continue;
                    qmf_test_buffer tested = input;
                    apply(tested, path);
                    // Runs over the full storage and not just the channels and width in use, so
                    // values outside them are compared as well.
                    for (std::uint32_t ch = 0; ch < 8; ++ch)
                        for (std::uint32_t s = 0; s < 4; ++s)
                            for (std::uint32_t k = 0; k < 80; ++k) {
                                const cplx a = tested.at(ch, s, k);
                                const cplx b = portable.at(ch, s, k);
                                // Packs both floats of a value into one integer. NaN never equals
                                // itself as a float, so only a comparison of bits can match the
                                // NaN entries.
                                ASSERT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b))
                                    << "rate class " << rc << ", map " << m << ", trial " << trial
                                    << ", channel " << ch << ", slot " << s << ", entry " << k;
                            }
                }
            }
}

// The first channel becomes the sum and the second the difference, left minus right, each scaled
// by about 0.7070007. Equal inputs therefore give 1.41400146 times the input and an exact zero.
TEST(GainStage, SumDifference) {
    qmf_test_buffer b = silent_buffer(2);
    for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) {
        set_bin(b, 0, k, {0.3f, -0.2f});
        set_bin(b, 1, k, {0.3f, -0.2f});
    }
    dsp_sum_difference(b.get());
    EXPECT_FLOAT_EQ(b.at(0, 3, 76).re, 0.3f * 1.41400146f);
    EXPECT_FLOAT_EQ(b.at(0, 0, 0).im, -0.2f * 1.41400146f);
    EXPECT_EQ(b.at(1, 1, 40).re, 0.0f);
    EXPECT_EQ(b.at(1, 1, 40).im, 0.0f);

    // Entry 9 gets new, unequal values. Its real parts 0.3 and -0.2 become 0.0707 and 0.3535, and
    // the second pass gives 0.29991 and -0.19994, since twice the squared scale is 0.9997001.
    set_bin(b, 0, 9, {0.3f, 0.1f});
    set_bin(b, 1, 9, {-0.2f, 0.4f});
    dsp_sum_difference(b.get());
    dsp_sum_difference(b.get());  // twice: back to left and right, 0.0026 dB down
    EXPECT_NEAR(b.at(0, 2, 9).re, 0.3f * 0.9997001f, 1e-6f);
    EXPECT_NEAR(b.at(1, 2, 9).re, -0.2f * 0.9997001f, 1e-6f);
    EXPECT_NEAR(b.at(1, 2, 9).im, 0.4f * 0.9997001f, 1e-6f);
}

}  // namespace
}  // namespace zet
