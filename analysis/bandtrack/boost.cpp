// The boost stage: a band whose signal is quiet against the mode's reference gets up to 20 dB, smoothed
// over time and over its neighbours.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

namespace zet {

namespace {

constexpr float activity_boost_scale = 0.030769348f;  // at most 4 dB either way
constexpr float boost_limit = 0.12307692f;            // 16 dB
constexpr float boost_headroom = 0.046153847f;        // 6 dB
constexpr std::int32_t counter_limit = 100;
constexpr float signal_margin = 0.07692308f;       // 10 dB
constexpr float audible_level = -0.3846154f;       // -50 dB
constexpr float ceiling = 0.15384616f;             // 20 dB
constexpr float gated_ceiling_cut = 0.076934814f;  // 10 dB
constexpr std::array<float, 10> neighbour_reciprocals{
    0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.200012207f, 0.166656494f, 0.142852783f, 0.125f, 0.111114502f};

}  // namespace

void bandtrack_boost(bandtrack_state* state, bandtrack_block* block) {
    bandtrack_boost_stage& b = state->boost;
    const std::uint32_t n = block->bands;
    const bandtrack_row& slope = *b.slopes;
    const bandtrack_row& reference = *b.references;
    for (std::uint32_t k = 0; k < block->groups; ++k) {
        const bandtrack_row& level = state->smoothed[k];
        const bandtrack_row& threshold = block->thresholds[k];
        const bandtrack_row& signal = state->signal[k];
        bandtrack_row& boost = b.boosts[k];
        auto& counter = b.counters[k];

        // The activity moves the boost limit by up to 4 dB.
        const float v = block->activity[k];
        const float v5 = v * v * v * v * v;
        const float activity_shift =
            (std::min(0.0f, (v + v5) / 2.0f) + std::max(0.0f, v)) * activity_boost_scale;
        std::uint32_t above = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            if (!(level[j] >= threshold[j])) continue;
            ++above;
            const float target = std::min({activity_shift + boost_limit,
                                           slope[j] * (level[j] - 2.0f * reference[j]) + boost_headroom,
                                           slope[j] * (signal[j] - 2.0f * reference[j])});
            boost[j] = std::max(0.0f, b.smoothing * boost[j] + b.smoothing_rest * target);
        }
        for (std::uint32_t j = 0; j < n; ++j)
            counter[j] = level[j] >= threshold[j] ? std::min(counter[j] + 1, counter_limit)
                                                  : std::max(counter[j] - 1, 1);
        for (std::uint32_t j = 0; j < n; ++j) {
            if (!(threshold[j] >= level[j])) continue;
            const float decay = static_cast<float>(101 - counter[j]) * b.decay_unit;
            if (boost[j] > decay) boost[j] -= decay;
        }
        for (std::uint32_t j = 0; j < n; ++j)
            if (threshold[j] >= signal[j] + signal_margin && level[j] >= audible_level &&
                boost[j] > b.decay_step)
                boost[j] -= b.decay_step;

        bandtrack_row& gain = block->gains[k];
        gain.fill(0.0f);
        const float limit = ceiling - gated_ceiling_cut * block->gate;
        for (std::uint32_t j = 0; j < n; ++j) gain[j] = std::min(boost[j], limit);

        // Over the neighbours, in place: each band's mean already holds the smoothed lower bands.
        const float alpha = static_cast<float>(above) / static_cast<float>(2 * n);
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t low = std::max(j, 4u) - 4;
            const std::uint32_t high = std::min(j + 4, n - 1);
            float sum = 0.0f;
            for (std::uint32_t m = low; m <= high; ++m) sum = sum + gain[m];
            const float mean = sum * neighbour_reciprocals[high - low + 1];
            gain[j] = std::clamp((alpha * gain[j] + mean / 2.0f) / (0.5f + alpha), -1.0f, 1.0f);
        }
    }
}

}  // namespace zet
