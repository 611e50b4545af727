// Thresholds and signal levels: a band's signal level follows only the blocks in which the band stands
// clearly above its floor (15 dB, less 10 dB times the activity).
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

namespace zet {

namespace {

constexpr float threshold_above_floor = 0.115384616f;  // 15 dB
constexpr float threshold_per_activity = 0.07692308f;  // 10 dB
constexpr float signal_floor = -0.61538464f;           // -80 dB

}  // namespace

void bandtrack_track_signal(bandtrack_state* state, bandtrack_block* block) {
    const float keep = state->signal_coeff;
    for (std::uint32_t k = 0; k < block->groups; ++k) {
        const bandtrack_row& level = state->smoothed[k];
        const bandtrack_row& floor = state->floor.floors[k];
        bandtrack_row& threshold = block->thresholds[k];
        bandtrack_row& signal = state->signal[k];
        threshold.fill(0.0f);
        for (std::uint32_t j = 0; j < block->bands; ++j) {
            threshold[j] = floor[j] + threshold_above_floor - threshold_per_activity * block->activity[k];
            if (level[j] > threshold[j])
                signal[j] = keep * signal[j] + (1.0f - keep) * std::max(level[j], signal_floor);
        }
    }
}

}  // namespace zet
