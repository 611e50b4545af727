// The three band modules in the order of the core's band stage (low-level boost, band level tracker,
// band gain analyser), with the analyser's level offset fed back to the next block: over long stretches
// of changing programme every state stays finite and every gain in range, at every rate and row count.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/bandtrack/bandtrack_state.h"
#include "bandgain_fixture.h"
#include "core/bands/lowboost.h"

namespace zet {
namespace {

using test::analyser;
using test::band_block;

// One decibel on the modules' scale, where 1.0 spans 130 dB: the floor of -1.0 is -130 dB and a 6
// dB step is about 0.046.
constexpr float db = 1.0f / 130.0f;

// Holds the three modules with their memory and the offset that links one block to the next. The
// memory vectors are declared before track and boost because members are initialised in that
// order, and the init calls are handed their data.
struct band_stage {
    analyser gain;
    std::vector<unsigned char> track_memory = std::vector<unsigned char>(bandtrack_state_size());
    std::vector<unsigned char> boost_memory = std::vector<unsigned char>(lowboost_size());
    bandtrack_state* track;
    lowboost_state* boost;
    // Zero for the first block; afterwards what the analyser reported at the end of the block
    // before.
    float level_offset = 0.0f;

    explicit band_stage(std::int32_t rate)
        : gain(rate),
          track(bandtrack_init(rate, track_memory.data())),
          boost(lowboost_init(rate, boost_memory.data())) {
        // Turns on the leveller, compensation, emphasis and a curve that swings between both
        // signs, so that their states are all exercised. The count passed with the curve must
        // match its twenty entries.
        bandgain_set_leveller_enable(gain.state, 1);
        bandgain_set_leveller_amount(gain.state, 7);
        bandgain_set_compensation_enable(gain.state, 1);
        bandgain_set_emphasis_amount(gain.state, 16);
        const std::vector<level_db16> curve = {200, 120, 40, 0,    -40,  -120, -200, -120, 0,   120,
                                               200, 120, 0,  -120, -200, -120, 0,    120,  200, 0};
        bandgain_set_curve_gains(gain.state, curve.data(), 20);
        bandgain_set_gain_a(gain.state, -0.1f);
        bandgain_set_gain_b(gain.state, 0.05f);
    }
    float largest_step = 0.0f;  // the largest gain a single module added to a band in the last block

    void run(band_block& b, float steer) {
        largest_step = 0.0f;
        // Taken anew after each module, so that each one's share is measured alone. If a band's
        // gain goes from 0 to 0.4 and then to 1.1, the steps are 0.4 and 0.7, and the largest is
        // 0.7 and not 1.1.
        auto before = b.gain_rows;
        auto note = [&] {
            for (std::uint32_t r = 0; r < b.levels.rows; ++r)
                for (std::uint32_t k = 0; k < max_analysis_bands; ++k)
                    largest_step = std::max(largest_step, std::fabs(b.gain_rows[r][k] - before[r][k]));
            before = b.gain_rows;
        };
        // The low-level boost runs only with three rows. With two, the note after it finds no
        // change and adds nothing.
        if (b.levels.rows == 3)
            lowboost_process(boost, level_offset, 6.0f * db, &b.levels, &b.gains, &b.report);
        note();
        bandtrack_process(track, 0.5f, 16, level_offset, &steer, &b.levels, &b.gains, &b.report);
        note();
        gain.process(b);
        note();
        // Read last, so both earlier modules see the offset of the previous block, as they would
        // in a running stage.
        level_offset = bandgain_get_level_offset(gain.state);
    }
};

// Changing programme: a level that moves between silence, quiet, loud and over full scale every few
// seconds, a spectral tilt that changes, and block-to-block wobble.
class programme {
  public:
    // The seed fixes the whole sequence, so a failure at a given block can be repeated.
    explicit programme(std::uint32_t seed) : random_(seed) {}
    void next(band_block& b, std::uint32_t rows, std::uint32_t bands) {
        // Draws a new segment when the last has run out. A drawn length of n gives n + 1 blocks,
        // counting this one: 21 to 2001 blocks, or about 0.1 to 10.7 seconds at 48000 Hz with 256
        // samples a block.
        if (remaining_-- <= 0) {
            std::uniform_int_distribution<int> kind(0, 5), length(20, 2000);
            const float levels[] = {-200.0f, -70.0f, -45.0f, -25.0f, -8.0f, 6.0f};
            level_db_ = levels[kind(random_)];
            std::uniform_real_distribution<float> tilt(-2.0f, 2.0f);
            tilt_db_ = tilt(random_);
            remaining_ = length(random_);
        }
        std::normal_distribution<float> wobble(0.0f, 3.0f);
        for (std::uint32_t r = 0; r < max_band_rows; ++r) {
            for (std::uint32_t k = 0; k < max_analysis_bands; ++k) {
                // The tilt turns about the middle of twenty bands, so the overall level stays put
                // while the ends move by up to 19 dB. With -25 dB and a tilt of 2, band 0 gets -25
                // - 19 = -44 dB before the wobble, about -0.34. The -200 entry stands for silence
                // and gives the floor itself, without tilt or wobble.
                const float level =
                    level_db_ <= -200.0f ? -1.0f : (level_db_ + tilt_db_ * (k - 9.5f) + wobble(random_)) * db;
                // Rows and bands that the case doesn't use are held at the floor.
                b.level_rows[r][k] = r < rows && k < bands ? std::clamp(level, -1.0f, 0.3f) : -1.0f;
            }
            // The gains start from zero in each block, so that afterwards they hold this block's
            // sum alone and can be compared with the change in level.
            b.gain_rows[r].fill(0.0f);
        }
        b.report.fill(0);
    }

  private:
    std::mt19937 random_;
    int remaining_ = 0;
    float level_db_ = -200.0f;
    float tilt_db_ = 0.0f;
};

template <class T>
bool finite(const T& values) {
    // An empty range counts as finite. The cast lets the same test take integer elements.
    for (const auto& v : values)
        if (!std::isfinite(static_cast<double>(v))) return false;
    return true;
}
template <class T, std::size_t n>
bool finite_rows(const std::array<T, n>& rows) {
    for (const auto& row : rows)
        if (!finite(row)) return false;
    return true;
}

// Looks into the modules' internal states, where a NaN could sit without having reached a gain
// yet. EXPECT is used so that one run reports every group that fails.
void expect_finite_states(const band_stage& s) {
    const bandgain_state& g = *s.gain.state;
    EXPECT_TRUE(finite(g.detector.previous_row) && finite(g.detector.older_row) &&
                finite(g.detector.previous_shape));
    EXPECT_TRUE(std::isfinite(g.detector.adaptation) && std::isfinite(g.detector.smoothed_skew) &&
                std::isfinite(g.detector.held_flux) && std::isfinite(g.detector.held_weighted_flux));
    EXPECT_TRUE(finite(g.followers.combined_state) && finite_rows(g.followers.band_state) &&
                finite_rows(g.followers.fast_state));
    EXPECT_TRUE(finite(g.histogram.row_trackers) && finite_rows(g.histogram.band_trackers) &&
                finite(g.histogram.secondary_row_trackers) &&
                finite_rows(g.histogram.secondary_band_trackers));
    EXPECT_TRUE(finite(g.histogram.histogram.bins) && std::isfinite(g.histogram.histogram.total) &&
                std::isfinite(g.histogram.leveller_gain) && std::isfinite(g.histogram.maturity));
    EXPECT_TRUE(finite_rows(g.leveller.band_gain_states) && finite(g.leveller.row_gain_states) &&
                finite_rows(g.leveller.band_loudness_states) && finite(g.leveller.row_loudness_states) &&
                std::isfinite(g.leveller.boost_factor));
    EXPECT_TRUE(finite(g.emphasis.band_followers) && finite(g.emphasis.targets) &&
                finite(g.emphasis.target_profile));
    const bandtrack_state& t = *s.track;
    EXPECT_TRUE(finite_rows(t.smoothed) && finite_rows(t.floor.floors) && finite_rows(t.signal));
    EXPECT_TRUE(finite_rows(t.boost.boosts) && std::isfinite(t.tilt) && std::isfinite(t.upper_floor));
    for (const auto& c : t.change) EXPECT_TRUE(std::isfinite(c.activity) && std::isfinite(c.change_sum));
    for (const auto& a : t.floor.level_average) EXPECT_TRUE(finite(a.mean));
    EXPECT_TRUE(finite_rows(t.balance.attenuation) && finite_rows(t.balance.background) &&
                finite(t.balance.reference) && std::isfinite(t.balance.crossfade));
    EXPECT_TRUE(std::isfinite(s.level_offset));
}

struct stage_case {
    std::int32_t rate;
    std::uint32_t rows;
    int minutes;
};

class BandStage : public ::testing::TestWithParam<stage_case> {};

TEST_P(BandStage, ChangingProgrammeKeepsStatesFiniteAndGainsInRange) {
    const auto [rate, rows, minutes] = GetParam();
    // At 32000 Hz the modules work on 19 bands; the twentieth must then stay untouched, which the
    // loop below checks.
    const std::uint32_t bands = rate == 32000 ? 19 : 20;
    // Whole blocks of 256 samples, rounded down: 187 at 48000 Hz, 172 at 44100 and 125 at 32000.
    // The hour-long case thus runs 60 * 60 * 187 = 673200 blocks.
    const int blocks_per_second = rate / 256;
    band_stage stage(rate);
    band_block b(rows, bands);
    // Each combination of rate and row count gets a different seed and so a different programme.
    programme p(static_cast<std::uint32_t>(rate) + rows);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> steer(0.0f, 1.0f);
    float steer_now = 0.5f;
    for (long block = 0; block < static_cast<long>(minutes) * 60 * blocks_per_second; ++block) {
        if (block % 500 == 0) steer_now = steer(random);
        p.next(b, rows, bands);
        // Copied before the run because the modules change the levels in place. Each level must
        // end up moved by exactly the gain recorded for it.
        const auto input = b.level_rows;
        stage.run(b, steer_now);
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t k = 0; k < bands; ++k) {
                const float gain = b.gain_rows[r][k];
                ASSERT_TRUE(std::isfinite(gain)) << block << " " << r << " " << k;
                ASSERT_FLOAT_EQ(b.level_rows[r][k], input[r][k] + gain);
            }
            if (bands == 19) {
                ASSERT_EQ(b.gain_rows[r][19], 0.0f);
            }
        }
        ASSERT_LE(stage.largest_step, 1.0f) << block;  // each module's gains within [-1, 1]
        for (std::uint32_t k = 0; k < bands; ++k) ASSERT_LE(std::abs(b.report[k]), 3 * 2080 + 2);
        // On the 130 dB scale the leveller's gain may lie between -39 and +26 dB.
        ASSERT_LE(stage.gain.state->histogram.leveller_gain, 0.2f);
        ASSERT_GE(stage.gain.state->histogram.leveller_gain, -0.3f);
    }
    // Reached only when every block has passed, since a failed ASSERT leaves the test at once.
    expect_finite_states(stage);
}

// One combination runs for an hour of programme to catch slow drift; the others take five minutes
// each.
INSTANTIATE_TEST_SUITE_P(Rates, BandStage,
                         ::testing::Values(stage_case{48000, 3, 60}, stage_case{48000, 2, 5},
                                           stage_case{44100, 3, 5}, stage_case{44100, 2, 5},
                                           stage_case{32000, 3, 5}, stage_case{32000, 2, 5}),
                         [](const auto& param_info) {
                             // Gives names such as 48000_rows3. The minutes aren't part of the
                             // name, and the names must be unique, so two cases can't differ in
                             // their length alone.
                             return std::to_string(param_info.param.rate) + "_rows" +
                                    std::to_string(param_info.param.rows);
                         });

}  // namespace
}  // namespace zet
