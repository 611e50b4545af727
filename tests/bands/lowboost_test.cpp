// The low-level boost against its worked figures.
#include "core/bands/lowboost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/bands/lowboost_tables.h"

namespace zet {
namespace {

constexpr float db = 1.0f / 130.0f;
constexpr float amount = 6.0f * db;

struct rig {
    std::vector<unsigned char> memory = std::vector<unsigned char>(lowboost_size() + 5);
    lowboost_state* state;
    std::array<std::array<float, 20>, 8> level_rows{};
    std::array<std::array<float, 20>, 8> gain_rows{};
    band_matrix levels{};
    band_matrix gains{};
    band_gain_report report{};
    std::size_t rate_index;
    std::uint32_t bands;

    explicit rig(std::int32_t rate)
        : state(lowboost_init(rate, memory.data() + 5)),
          rate_index(rate == 32000   ? 0
                     : rate == 44100 ? 1
                                     : 2),
          bands(rate == 32000 ? 19 : 20) {
        levels = {3, bands, {}, 8, 20};
        gains = {3, bands, {}, 8, 20};
        for (std::uint32_t r = 0; r < 8; ++r) {
            levels.row[r] = level_rows[r].data();
            gains.row[r] = gain_rows[r].data();
        }
    }
    // The surround row at weighted band levels `weighted` (before the band's weighting is added).
    void run(const std::array<float, 20>& weighted, float offset = 0.0f) {
        for (std::uint32_t j = 0; j < 20; ++j)
            level_rows[2][j] = weighted[j] - lowboost_weights[rate_index][j];
        for (auto& row : gain_rows) row.fill(0.0f);
        report.fill(0);
        lowboost_process(state, offset, amount, &levels, &gains, &report);
    }
};

// Weighted band levels whose power sum is `loudness`: every band at loudness less 10 log10(bands).
std::array<float, 20> even_row(float loudness, std::uint32_t bands) {
    std::array<float, 20> row{};
    row.fill(loudness - 10.0f * std::log10(static_cast<float>(bands)) * db);
    return row;
}

TEST(Lowboost, BoostFallsFromFullAtMinus32ToNoneAtMinus20dB) {
    for (const std::int32_t rate : {48000, 44100, 32000}) {
        struct row {
            float loudness_db, share;
        };
        const row rows[] = {{-40.0f, 1.0f}, {-32.0f, 1.0f}, {-26.0f, 0.5f}, {-20.0f, 0.0f}, {-10.0f, 0.0f}};
        for (const auto& r : rows) {
            rig t(rate);
            // The band levels sit far above their thresholds; the overall level takes a few blocks to rise.
            const auto levels = even_row(r.loudness_db * db, t.bands);
            for (int block = 0; block < 400; ++block) t.run(levels);
            // The sum by power is that of the log-addition, within its approximation.
            const float boost = t.gain_rows[2][12];
            EXPECT_NEAR(boost, r.share * amount, 0.03f * amount) << rate << " " << r.loudness_db;
            if (rate == 32000) {
                EXPECT_EQ(t.gain_rows[2][19], 0.0f);
            }
            EXPECT_EQ(t.gain_rows[1][12], 0.0f);
        }
    }
}

TEST(Lowboost, BandsNearTheirThresholdTakeAShare) {
    rig t(48000);
    std::array<float, 20> levels{};
    const auto& lower = lowboost_lower_thresholds[2];
    for (std::uint32_t j = 0; j < 20; ++j)
        levels[j] = lower[j] + static_cast<float>(j % 4) * 5.0f * db - 0.1f * db;
    for (int block = 0; block < 400; ++block) t.run(levels);
    for (std::uint32_t j = 0; j < 20; ++j) {
        const float above = levels[j] - lower[j];
        const float share = above <= 0.0f ? 0.0f : above >= 10.0f * db ? 1.0f : 13.0f * above;
        EXPECT_NEAR(t.gain_rows[2][j], share * amount, 2e-4f * amount) << j;
        EXPECT_EQ(t.level_rows[2][j], levels[j] - lowboost_weights[2][j] + t.gain_rows[2][j]);
        EXPECT_EQ(t.report[j], static_cast<int>(std::floor(t.gain_rows[2][j] * 2080.0f)));
    }
}

TEST(Lowboost, TheLevelOffsetShiftsTheLoudnessAndTheReportIsFloored) {
    rig t(48000);
    const auto levels = even_row(-26.0f * db, 20);
    for (int block = 0; block < 400; ++block) t.run(levels, -10.0f * db);  // -36 dB: the full boost
    EXPECT_NEAR(t.gain_rows[2][15], amount, 1e-7f);
    EXPECT_EQ(t.report[15], 96);

    rig small(48000);
    for (int block = 0; block < 400; ++block) {
        for (std::uint32_t j = 0; j < 20; ++j) small.level_rows[2][j] = -0.32f;
        for (auto& row : small.gain_rows) row.fill(0.0f);
        small.report.fill(0);
        lowboost_process(small.state, -0.05f, 0.5f / 2080.0f, &small.levels, &small.gains, &small.report);
    }
    EXPECT_NEAR(small.gain_rows[2][15], 0.5f / 2080.0f, 1e-9f);
    EXPECT_EQ(small.report[15], 0);  // half a sixteenth of a dB reports nothing
}

TEST(Lowboost, FallsAreLimitedAfterAPause) {
    rig t(48000);
    for (int block = 0; block < 200; ++block) t.run(even_row(-10.0f * db, 20));
    // A sudden quiet passage: the overall level falls at most 0.093 dB per block, so the boost waits.
    t.run(even_row(-60.0f * db, 20));
    EXPECT_EQ(t.gain_rows[2][10], 0.0f);
    for (int block = 0; block < 400; ++block) t.run(even_row(-60.0f * db, 20));
    EXPECT_GT(t.gain_rows[2][10], 0.0f);
}

}  // namespace
}  // namespace zet
