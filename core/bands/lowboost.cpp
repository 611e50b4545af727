/*
 * Raises the bands of matrix row 2 when that row is quiet. lowboost_process weights and smooths
 * the band levels, derives one boost from their smoothed power sum, then gives each band a share
 * of it by how far the band lies above its lower threshold. The smoothed levels carry over between
 * calls, so lowboost_init must run before the first.
 */
#include "core/bands/lowboost.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/bands/lowboost_tables.h"
#include "dsp/carve.h"

namespace zet {

struct lowboost_state {
    float overall_level;  // O, the smoothed power sum of the weighted band levels
    const smoothing_params* smoothing;
    std::array<float, max_analysis_bands> band_levels;  // E, the smoothed weighted band levels
    const std::array<float, 20>* weights;
    const std::array<float, 20>* lower_thresholds;
    std::uint32_t bands;
};

namespace {

constexpr std::uint32_t surround_row = 2;
constexpr float full_boost_loudness = -0.24615385f;  // -32 dB
constexpr float no_boost_loudness = -0.15384616f;    // -20 dB
constexpr float boost_slope = 10.833334f;            // 1 / 12 dB
constexpr float share_span = 0.07692308f;            // 10 dB from no share to the full share
constexpr float share_slope = 13.0f;                 // 1 / share_span

// Sizing and initialising both carve through here, so the two layouts agree.
lowboost_state* carve_state(carver& c) {
    return c.take<lowboost_state>();
}

std::size_t rate_index_of(std::int32_t rate) {
    if (rate == 32000) return 0;
    if (rate == 44100) return 1;
    return 2;
}

}  // namespace

std::size_t lowboost_size() {
    carver counter(nullptr);
    carve_state(counter);
    return counter.used();
}

lowboost_state* lowboost_init(std::int32_t module_rate, void* memory) {
    carver c(memory);
    lowboost_state* s = carve_state(c);
    const std::size_t index = rate_index_of(module_rate);
    s->overall_level = -1.0f;
    s->smoothing = &lowboost_smoothing[index];
    // Index 0 (32000 Hz) uses 19 bands; the twentieth keeps level 0 and is never processed.
    s->bands = index == 0 ? 19 : 20;
    s->band_levels.fill(0.0f);
    std::fill(s->band_levels.begin(), s->band_levels.begin() + s->bands, -1.0f);
    s->weights = &lowboost_weights[index];
    s->lower_thresholds = &lowboost_lower_thresholds[index];
    return s;
}

void lowboost_process(lowboost_state* s, level_db130 level_offset, level_db130 amount, band_matrix* levels,
                      band_matrix* gains, band_gain_report* report) {
    // Without row 2 the smoothing state stands still as well.
    if (levels->rows <= surround_row) return;
    const std::uint32_t bands = std::min(levels->bands, s->bands);
    float* level_row = levels->row[surround_row];
    float* gain_row = gains->row[surround_row];

    std::array<float, max_analysis_bands> weighted{};
    std::array<float, max_analysis_bands> band_level{};  // y
    float total = -1.0f;
    for (std::uint32_t j = 0; j < bands; ++j) {
        weighted[j] = level_row[j] + (*s->weights)[j];
        s->band_levels[j] = dsp_smooth_attack_release(*s->smoothing, s->band_levels[j], weighted[j]);
        band_level[j] = s->band_levels[j] + level_offset;
        // Sums the unsmoothed levels; the sum gets its own smoothing below.
        total = dsp_level_log_add(total, weighted[j]);
    }
    s->overall_level = dsp_smooth_attack_release(*s->smoothing, s->overall_level, total);
    const float loudness = level_offset + s->overall_level;

    // Full amount up to -32 dB, none from -20 dB, linear between: at -26 dB (-0.2) the factor is
    // 10.833334 * 0.04615384, half the amount.
    float boost;
    if (loudness <= full_boost_loudness)
        boost = amount;
    else if (loudness >= no_boost_loudness)
        boost = 0.0f;
    else
        boost = amount * boost_slope * (no_boost_loudness - loudness);

    for (std::uint32_t j = 0; j < bands; ++j) {
        // A band 5 dB above its threshold gets 13 * 0.03846154, half the boost.
        const float lower = (*s->lower_thresholds)[j];
        float share;
        if (lower >= band_level[j])
            share = 0.0f;
        else if (band_level[j] >= lower + share_span)
            share = 1.0f;
        else
            share = share_slope * (band_level[j] - lower);
        const float band_boost = share * boost;
        // The level rises with the gain, so a later ceiling test on these levels counts the boost.
        level_row[j] += band_boost;
        gain_row[j] += band_boost;
        // The report adds up in 1/16 dB steps, rounded down: a boost of 0.0625 adds 130.
        if (report != nullptr) (*report)[j] += static_cast<std::int32_t>(std::floor(band_boost * 2080.0f));
    }
}

}  // namespace zet
