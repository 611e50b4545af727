// Stage 1: the block's band levels on the analyser's loudness-weighted level scale, per band row and
// for the combined row.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/avx2_lanes.h"

namespace zet {

#if ZET_SIMD_AVX2
namespace {

// Eight bands per step, each lane taking the rows in order; returns how many bands it did.
ZET_TARGET_AVX2 std::uint32_t log_sum_rows_avx2(const bandgain_rowset& rows, std::uint32_t count,
                                                std::uint32_t bands, float* combined) {
    std::uint32_t j = 0;
    for (; j + 8 <= bands; j += 8) {
        __m256 sum = _mm256_loadu_ps(combined + j);
        for (std::uint32_t i = 0; i < count; ++i)
            sum = avx2::level_log_add8(sum, _mm256_loadu_ps(&rows[i][j]));
        _mm256_storeu_ps(combined + j, sum);
    }
    return j;
}

}  // namespace
#endif

void bandgain_log_sum_rows(simd_path path, const bandgain_rowset& rows, std::uint32_t count,
                           std::uint32_t bands, float* combined) {
    count = std::min(count, bandgain_rows);
    bands = std::min(bands, bandgain_bands);
    std::uint32_t from = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) from = log_sum_rows_avx2(rows, count, bands, combined);
#else
    static_cast<void>(path);
#endif
    for (std::uint32_t i = 0; i < count; ++i)
        for (std::uint32_t j = from; j < bands; ++j) combined[j] = dsp_level_log_add(combined[j], rows[i][j]);
}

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
        bandgain_log_sum_rows(control->loudness.path, scratch->weighted_levels, rows, bands, combined.data());
    } else {
        combined = scratch->weighted_levels[0];
    }
}

}  // namespace zet
