// Stage 4: how peaked the combined row's spectrum is (its skew, weighted by steer a) and how fast its
// shape changes (the flux), with two held change measures for the later stages.
#include <algorithm>
#include <cmath>
#include <span>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/level.h"
#include "dsp/vector.h"

namespace zet {

namespace {

constexpr float flat_spread = 1.1920929e-7f;  // a power spread below this is a flat spectrum
constexpr std::int32_t max_quotient_steps = 24;
constexpr float shape_ceiling = 0.5688925f;  // loudness of the histogram's lower bound
constexpr float shape_start = 0.3770246f;    // below it, relative to the ceiling, a band has no shape
constexpr float shape_centre = 0.47593537f;

constexpr bool bounds_rise() {
    for (std::size_t i = 1; i < relative_power_bounds.size(); ++i)
        if (!(relative_power_bounds[i - 1] < relative_power_bounds[i])) return false;
    return true;
}
static_assert(bounds_rise() && relative_powers.size() == relative_power_bounds.size());

// The power of the first bound above the value, the last one's if none is (NaN included). The bounds
// rise, so that bound's index is the count of the bounds not above the value, counted without branches.
float relative_power(float below_peak) {
    if (below_peak == -1.0f) return 0.0f;
    std::uint32_t at = 0;
    for (const float bound : relative_power_bounds) at += bound > below_peak ? 0u : 1u;
    return relative_powers[std::min<std::size_t>(at, relative_powers.size() - 1)];
}

// m3 / (18 sigma^3), formed with a count of halving steps so that the quotient of the reduced values
// stays below one; results of magnitude one or more end between 0.5 and 1.
float skew_quotient(float third_moment, float spread_cubed) {
    float magnitude = std::fabs(third_moment);
    float divisor = spread_cubed;
    std::int32_t steps = 0;
    while (magnitude >= divisor) {
        if (divisor < 0.5f)
            divisor *= 2.0f;
        else
            magnitude *= 0.5f;
        if (++steps > max_quotient_steps) return 1.0f;
    }
    float quotient = magnitude / divisor / 18.0f;
    if (third_moment < 0.0f) quotient = -quotient;
    for (std::int32_t i = 0; i < steps && std::fabs(quotient) < 0.5f; ++i) quotient *= 2.0f;
    return quotient;
}

// 0 up to 0.005, 1 above 0.02, a straight line between.
float change_ramp(float value) {
    if (value <= 0.005f) return 0.0f;
    if (value > 0.02f) return 1.0f;
    return 128.0f * (0.5208333f * value - 0.0026041667f);
}

}  // namespace

void bandgain_spectral_change(const bandgain_control* control, bandgain_detector* detector,
                              std::uint32_t band_count, const bandgain_scratch* scratch) {
    const bandgain_row& combined = scratch->weighted_levels[control->channels];
    const bandgain_row& mapped = scratch->mapped_combined;

    float peak = -1.0f;
    for (std::uint32_t j = 0; j < band_count; ++j) peak = std::max(peak, combined[j]);
    bandgain_row powers{};
    for (std::uint32_t j = 0; j < band_count; ++j) powers[j] = relative_power(combined[j] - peak);

    // Skew of the band powers, scaled up to the normalised range first.
    const std::int32_t shift =
        dsp_normalising_shift(vector_max_abs(std::span<const float>(powers.data(), band_count)));
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < band_count; ++j) {
        powers[j] = dsp_ldexp(powers[j], shift);
        sum = sum + powers[j];
    }
    const float mean = 0.05f * sum;
    float square_sum = 0.0f;
    for (std::uint32_t j = 0; j < band_count; ++j) {
        powers[j] = powers[j] - mean;
        square_sum = square_sum + powers[j] * powers[j];
    }
    const float spread = std::sqrt(0.05f * square_sum);
    float skew;
    if (dsp_ldexp(spread, -shift) <= flat_spread) {
        skew = detector->skew_ceiling;
    } else {
        float cube_sum = 0.0f;
        for (std::uint32_t j = 0; j < band_count; ++j)
            cube_sum = cube_sum + powers[j] * powers[j] * powers[j];
        skew = skew_quotient(0.05263158f * cube_sum, spread * spread * spread);
    }

    const float keep = detector->skew_coeff * detector->adaptation;
    detector->smoothed_skew =
        std::max(detector->skew_floor,
                 std::min(detector->skew_ceiling, skew * (1.0f - keep) + detector->smoothed_skew * keep));
    const float above_floor = detector->smoothed_skew - detector->skew_floor;
    float weight = above_floor >= detector->skew_span ? 1.0f : above_floor * detector->skew_scale * 16.0f;
    weight = weight * control->params->steer_a;

    // Shape of the loudness balance and its change from the previous block.
    const float top = std::max(shape_ceiling, *std::max_element(mapped.begin(), mapped.begin() + band_count));
    bandgain_row shape{};
    for (std::uint32_t j = 0; j < band_count; ++j) {
        const float level = shape_ceiling - top + mapped[j];
        if (level < shape_start) {
            shape[j] = 0.0f;
            continue;
        }
        const float v = level - shape_centre;
        const float v2 = v * v;
        const float v3 = v2 * v;
        shape[j] = std::clamp(
            0.22313015f + 4.0f * 0.90013355f * v + 32.0f * 0.9078114f * v2 + 256.0f * 0.6103698f * v3, 0.0f,
            1.0f);
    }
    if (detector->restart != 0 || detector->end_of_silence != 0) detector->previous_shape = shape;
    float flux = 0.0f;
    for (std::uint32_t j = 0; j < band_count; ++j)
        flux = flux + 0.05f * std::fabs(shape[j] - detector->previous_shape[j]);
    detector->previous_shape = shape;

    detector->flux_measure = change_ramp(flux);
    detector->weighted_flux_measure = change_ramp(weight * flux);
    if (detector->flux_measure > detector->held_flux)
        detector->held_flux = detector->flux_measure;
    else
        detector->held_flux = detector->held_flux * detector->hold_decay;
    if (detector->weighted_flux_measure > detector->held_weighted_flux) {
        detector->held_weighted_flux = detector->weighted_flux_measure;
        detector->new_weighted_flux_peak = 1;
    } else {
        detector->held_weighted_flux = detector->held_weighted_flux * detector->hold_decay;
        detector->new_weighted_flux_peak = 0;
    }
}

}  // namespace zet
