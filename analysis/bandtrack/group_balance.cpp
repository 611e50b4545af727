// The group balance: where another group's background in a band comes close to group 0's boosted
// signal, that group's band is attenuated, slew-limited and scaled by the amount. Group 1 keeps its own
// boost while group 0 is silent and takes the attenuation while group 0 carries signal; group 2 always
// takes the attenuation. Background levels, the reference and the attenuation are held at a quarter of
// their real value.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

namespace zet {

namespace {

constexpr float initial_level = -0.11538462f;    // -60 dB real
constexpr float reference_floor = -0.15384616f;  // -80 dB real
constexpr float background_floor = -0.1923077f;  // -100 dB real
constexpr float weight_slope = 52.0f;            // the weight runs from 0 at -90 dB to 1 at -80 dB real
constexpr float weight_start = 0.17307693f;
constexpr float active_level = -0.5769231f;  // -75 dB
constexpr float slew_unit = 1.0f / 8192.0f;
constexpr std::int32_t slew_counter_limit = -32768;
constexpr float silent_power = 1.0e-9f;
constexpr float silent_share = 1.0e-6f;

}  // namespace

void bandtrack_balance_reset(bandtrack_balance* balance) {
    for (auto& row : balance->slew_counters) row.fill(0);
    balance->amount = 0.0f;
    for (auto& row : balance->attenuation) row.fill(0.0f);
    for (auto& row : balance->background) row.fill(initial_level);
    balance->smoothed_activity_0 = 0.0f;
    balance->smoothed_activity_1 = 0.0f;
    balance->activity_difference = 0.0f;
    balance->reference.fill(initial_level);
    balance->crossfade = 0.0f;
}

void bandtrack_group_balance(bandtrack_state* state, bandtrack_block* block) {
    bandtrack_balance& g = state->balance;
    const std::uint32_t n = block->bands;
    const bandtrack_row& level_0 = state->smoothed[0];
    const bandtrack_row& threshold_0 = block->thresholds[0];
    const bandtrack_row& signal_0 = state->signal[0];
    const bandtrack_row& gain_0 = block->gains[0];

    // A long-term measure of group 0's boosted signal level.
    const float keep = g.reference_coeff;
    for (std::uint32_t j = 0; j < n; ++j)
        g.reference[j] = keep * g.reference[j] +
                         (1.0f - keep) * std::max((signal_0[j] + gain_0[j]) / 4.0f, reference_floor);

    const float d = g.background_smoothing;
    const float activity_0 = block->activity[0];
    const float activity_1 = block->activity[1];
    g.activity_difference =
        0.95f * g.activity_difference + 0.05f * std::clamp(activity_0 - activity_1, 0.0f, 1.0f);
    g.smoothed_activity_0 = d * g.smoothed_activity_0 + (1.0f - d) * activity_0;
    g.smoothed_activity_1 = d * g.smoothed_activity_1 + (1.0f - d) * activity_1;

    std::uint32_t active = 0;
    for (std::uint32_t j = 0; j < n; ++j)
        if (level_0[j] > threshold_0[j] && level_0[j] > active_level) ++active;
    const float step = g.slew_base * slew_unit;
    const float m = g.attenuation_smoothing;

    std::array<bandtrack_row, bandtrack_groups> output{};  // U of rows 1 and 2
    const std::uint32_t ducked = block->rows == 3 ? 2 : 1;
    for (std::uint32_t i = 0; i < ducked; ++i) {
        const std::uint32_t row = i + 1;
        const float calm = g.smoothed_activity_0 < 0.0f ? 1.0f + g.smoothed_activity_0 : 1.0f;
        const float depth = row == 1 ? std::min(calm, g.activity_difference) : calm;
        bandtrack_row& background = g.background[i];
        bandtrack_row& attenuation = g.attenuation[i];
        for (std::uint32_t j = 0; j < n; ++j) {
            if (threshold_0[j] > level_0[j])
                background[j] = d * background[j] +
                                (1.0f - d) * std::max(state->smoothed[row][j] / 4.0f, background_floor);
            const float weight = weight_slope * (background[j] + weight_start);
            attenuation[j] =
                m * attenuation[j] + (1.0f - m) * std::max(0.0f, std::min(depth, weight)) *
                                         std::min(0.0f, g.reference[j] - (*g.offsets)[j] - background[j]);
        }

        // The slew counter moves at most one step per block, releasing while group 0 is mostly
        // inactive. The output is the counter's new step, or the attenuation itself while that lies
        // within a step of the counter, so from one block to the next it can move by up to two steps.
        auto& counter = g.slew_counters[i];
        for (std::uint32_t j = 0; j < n; ++j) {
            const float current = static_cast<float>(counter[j]) * step;
            float value;
            if (attenuation[j] > current + step || active <= n / 4) {
                counter[j] = counter[j] < 0 ? counter[j] + 1 : 0;
                value = current + step;
            } else if (attenuation[j] < current - step) {
                counter[j] = std::max(counter[j] - 1, slew_counter_limit);
                value = current - step;
            } else {
                value = attenuation[j];
            }
            output[i][j] = 4.0f * g.amount * std::min(value, 0.0f);
        }
    }

    // Group 1 crossfades from the attenuation to its own boost while group 0 is silent.
    float power_0 = 0.0f;
    float power_1 = 0.0f;
    for (std::uint32_t j = 0; j < n; ++j) {
        power_0 = power_0 + block->powers[0][j];
        power_1 = power_1 + block->powers[1][j];
    }
    const bool silent = power_0 < silent_power && power_0 < silent_share * power_1;
    g.crossfade =
        std::clamp(silent ? g.crossfade + g.crossfade_step : g.crossfade - g.crossfade_step, 0.0f, 1.0f);
    const float x = g.crossfade;
    for (std::uint32_t j = 0; j < n; ++j)
        block->gains[1][j] = x * block->gains[1][j] + (1.0f - x) * output[0][j];
    if (block->rows == 3) {
        block->gains[2].fill(0.0f);
        for (std::uint32_t j = 0; j < n; ++j) block->gains[2][j] = output[1][j];
    }
}

}  // namespace zet
