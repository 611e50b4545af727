// The input smoother: band levels, shifted by the analyser's level offset, followed quickly on large
// steps and slowly on small ones.
#include <algorithm>
#include <cmath>

#include "analysis/bandtrack/bandtrack_state.h"

namespace zet {

namespace {

constexpr float input_floor = -0.9230769f;     // -120 dB
constexpr float small_step = 0.015384615f;     // 2 dB: below it the base coefficient applies
constexpr float large_step = 0.07692308f;      // 10 dB
constexpr float largest_excess = 0.06153846f;  // 8 dB

}  // namespace

void bandtrack_smooth_input(bandtrack_state* state, float level_offset, const band_matrix* levels,
                            std::uint32_t rows) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        bandtrack_row& smoothed = state->smoothed[r];
        for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
            const float input = std::max(levels->row[r][j] + level_offset, input_floor);
            const float step = input - smoothed[j];
            const smoothing_triple& c =
                step >= 0.0f ? state->rate->rise_smoothing : state->rate->fall_smoothing;
            const float size = std::fabs(step);
            float excess;
            if (size < small_step)
                excess = 0.0f;
            else if (size > large_step)
                excess = largest_excess;
            else
                excess = size - small_step;
            const float scaled = 16.0f * excess;
            const float coeff = c.d + c.e * (4.0f * excess) + c.f * (scaled * scaled);
            smoothed[j] = smoothed[j] + coeff * (input - smoothed[j]);
        }
    }
}

}  // namespace zet
