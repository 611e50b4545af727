// The change tracker: how much the band spectrum of a group changes from one stretch of K blocks to
// the next, as an activity that tends to -1 for a steady spectrum and to +1 for one that keeps changing.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

namespace zet {

namespace {

constexpr double product_scale = 1.0 / 32.0;  // keeps the double sums in range; cancels in the ratio

}  // namespace

void bandtrack_track_change(bandtrack_state* state, bandtrack_block* block) {
    const std::uint32_t window = state->rate->change_window;
    for (std::uint32_t k = 0; k < block->groups; ++k) {
        // Band powers of the smoothed levels.
        bandtrack_row& power = block->powers[k];
        power.fill(0.0f);
        for (std::uint32_t j = 0; j < block->bands; ++j) {
            gain_mant_exp record{};
            dsp_level_to_gain_record(&record, state->smoothed[k][j], scale_level_to_power_exp);
            power[j] = gain_linear(record);
        }

        bandtrack_change_tracker& t = state->change[k];
        const std::uint32_t slot = t.position;
        t.powers[slot] = power;
        bandtrack_row mean{};
        for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
            double sum = 0.0;
            for (std::uint32_t i = 0; i < window; ++i) sum += t.powers[i][j];
            mean[j] = static_cast<float>(sum * (1.0 / window));
        }
        const bandtrack_row earlier = t.means[slot];  // the mean of K blocks ago
        t.means[slot] = mean;
        t.position = (slot + 1) % window;

        double cross = 0.0;
        double now_squares = 0.0;
        double then_squares = 0.0;
        for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
            const double now = mean[j];
            const double then = earlier[j];
            cross += now * then * product_scale;
            now_squares += now * now * product_scale;
            then_squares += then * then * product_scale;
        }
        const double squares = now_squares + then_squares;
        // Like spectra give 0, unrelated ones 1; two silent stretches count as alike.
        const float change = squares > 0.0 ? static_cast<float>(1.0 - 2.0 * cross / squares) : 0.0f;

        const std::uint32_t history = 4 * window;
        const std::uint32_t entry = t.change_position;
        t.change_sum += static_cast<double>(change) - t.changes[entry];
        t.changes[entry] = change;
        t.change_position = (entry + 1) % history;
        if (t.change_position == 0) {
            t.change_sum = 0.0;
            for (std::uint32_t i = 0; i < history; ++i) t.change_sum += t.changes[i];
        }
        const float average = static_cast<float>(t.change_sum / history);
        t.activity = 0.99f * t.activity + 0.04f * (std::min(average, 0.5f) - 0.25f);
        block->activity[k] = t.activity;
    }
}

}  // namespace zet
