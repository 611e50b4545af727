// Stage 1: the block's band levels on the analyser's loudness-weighted level scale, per band row and
// for the combined row.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"

namespace zet {

void bandgain_band_levels(const bandgain_control* control, const bandgain_state* state,
                          const band_matrix* first, bandgain_scratch* scratch) {
    const std::uint32_t rows = control->channels;
    const std::uint32_t bands = std::min(first->bands, control->loudness.band_count);
    const float offset = state->front_end.level_offset;
    const auto& weights = *state->front_end.weights;
    for (std::uint32_t i = 0; i < rows; ++i) {
        bandgain_row& level = scratch->weighted_levels[i];
        // A row the matrix does not carry (a block with fewer rows than the analyser runs) counts as silent.
        const float* input = i < first->row.size() ? first->row[i] : nullptr;
        for (std::uint32_t j = 0; j < bands; ++j)
            level[j] = offset + (input != nullptr ? input[j] : -1.0f) + weights[j];
        for (std::uint32_t j = bands; j < bandgain_bands; ++j) level[j] = -1.0f;
        bandgain_floor_levels(&control->loudness, level.data());
    }
    bandgain_row& combined = scratch->weighted_levels[rows];
    if (rows > 1) {
        combined.fill(-1.0f);
        for (std::uint32_t i = 0; i < rows; ++i)
            for (std::uint32_t j = 0; j < bands; ++j)
                combined[j] = dsp_level_log_add(combined[j], scratch->weighted_levels[i][j]);
    } else {
        combined = scratch->weighted_levels[0];
    }
}

}  // namespace zet
