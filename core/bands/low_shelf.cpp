#include "core/bands/low_shelf.h"

#include <algorithm>
#include <cmath>

#include "dsp/level.h"
#include "dsp/ratio.h"

namespace zet {

namespace {

// The slope is -16 * gain / width level per octave; with the gain and the log-frequencies both held
// at 1/64 scale it is this ratio of two 16-bit fractions.
constexpr float slope_numerator_per_level = -0.16869166f;
constexpr float slope_denominator_per_width = 0.015624523f;

// Frequencies in Hz brought into (0, 1] before their base-2 logarithm: the corner times about 2^-11
// (32767 / 2^26), a band centre times 2^-15.
constexpr float corner_scale = 0.00048826635f;
constexpr int corner_exponent = 11;
constexpr int centre_exponent = 15;

constexpr float db16_per_level = 2080.0f;  // level_db16 steps per level_db130 unit
constexpr float one_64th = 1.0f / 64.0f;
// 20 dB in level_db130 at 1/64 scale: levels further apart add nothing to the larger one.
constexpr float apart_20_db_at_64th = 0.0024038462f;

// Power sum of two levels held at 1/64 scale, with the polynomial of dsp_level_log_add.
float log_add_64th(float a, float b) {
    const float larger = std::max(a, b);
    const float distance = std::fabs(a - b);
    if (distance >= apart_20_db_at_64th) return larger;
    const float c = 64.0f * distance;
    const float correction = c * ((-0.63515127f * c + 0.23647338f) * c - 0.030754402f) + 0.0014472456f;
    return std::clamp(larger + correction * 0.25f, -1.0f, 1.0f);
}

}  // namespace

std::array<float, max_analysis_bands> low_shelf_curve_compute(std::int32_t gain_db16,
                                                              std::int32_t frequency_hz, std::int32_t width,
                                                              const std::uint32_t* band_centres,
                                                              std::uint32_t band_count) {
    std::array<float, max_analysis_bands> gains{};
    // A plain quotient: the shared db16 conversion goes through a 16-bit fraction and differs from it
    // in the last bit for some gains (129, 193, 258 and 321 in the property's range).
    const float gain = static_cast<float>(gain_db16) / db16_per_level;
    const float slope = dsp_clipped_ratio_unit(slope_numerator_per_level * gain,
                                               static_cast<float>(width) * slope_denominator_per_width);
    const float corner_log = dsp_linear_to_level(static_cast<float>(frequency_hz) * corner_scale,
                                                 corner_exponent, scale_power_to_level);
    const float gain_64th = gain * one_64th;
    const float corner_term = slope * corner_log + gain_64th;
    const std::uint32_t bands = std::min(band_count, max_analysis_bands);
    for (std::uint32_t j = 0; j < bands; ++j) {
        const float centre_log =
            dsp_linear_to_level(std::ldexp(static_cast<float>(band_centres[j]), -centre_exponent),
                                centre_exponent, scale_power_to_level);
        const float below = slope * centre_log;
        const float with_shelf = log_add_64th(corner_term, gain_64th + below);
        const float without_shelf = log_add_64th(corner_term, below);
        gains[j] = 64.0f * (with_shelf - without_shelf);
    }
    return gains;
}

void low_shelf_curve_init(low_shelf_curve* curve, const std::uint32_t* band_centres,
                          std::uint32_t band_count) {
    *curve = low_shelf_curve{};
    curve->gain_db16 = 192;
    curve->frequency_hz = 200;
    curve->width = 16;
    curve->band_centres = band_centres;
    curve->band_count = band_count;
    curve->band_gains = low_shelf_curve_compute(curve->gain_db16, curve->frequency_hz, curve->width,
                                                band_centres, band_count);
}

void low_shelf_curve_commit(low_shelf_curve* curve) {
    const bool dirty = curve->dirty != 0;
    if (dirty)
        curve->band_gains = low_shelf_curve_compute(curve->gain_db16, curve->frequency_hz, curve->width,
                                                    curve->band_centres, curve->band_count);
    if (curve->enable_pending == curve->enable && !dirty) return;
    curve->enable = curve->enable_pending;
    curve->dirty = 0;
    const std::uint32_t bands = std::min(curve->band_count, max_analysis_bands);
    for (std::uint32_t j = 0; j < bands; ++j)
        curve->active_band_gains[j] = curve->enable != 0 ? curve->band_gains[j] : 0.0f;
}

}  // namespace zet
