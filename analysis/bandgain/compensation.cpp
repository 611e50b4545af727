// Stage 8, gain compensation: the gain target mapped to a compensation value on the loudness scale
// while compensation is active, and a correction of the upper bands from the total cut.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"

namespace zet {

namespace {

constexpr float compensation_step = 0.04615385f;  // 6 dB between the curve's points
constexpr float compensation_slope = 21.666666f;  // 1 / compensation_step
constexpr float correction_scale = 0.26953775f;
constexpr std::uint32_t first_corrected_band = 12;

float clamp_fraction(float x) {
    return std::clamp(x, -fraction_one, fraction_one);
}

}  // namespace

void bandgain_compensation_gains(const bandgain_control* control, std::uint32_t band_count,
                                 bandgain_scratch* scratch) {
    const auto& x = compensation_targets;
    const auto& y = compensation_values;
    constexpr std::size_t last = compensation_targets.size() - 1;
    float cut = scratch->leveller_gain;  // a local copy: the leveller gain itself stays
    float compensation = 0.0f;
    if (control->compensation_active != 0) {
        const float target = control->target;
        if (target <= x[0] - compensation_step) {
            compensation = -1.0f;
            cut = clamp_fraction(cut - 1.0f);
        } else {
            if (target >= x[last] + compensation_step) {
                compensation = 1.0f;
            } else if (target >= x[last]) {
                compensation = y[last] + compensation_slope * (target - x[last]) * (y[last] - y[last - 1]);
            } else {
                std::size_t k = 0;
                if (!(target < x[1])) {
                    // The largest point at or below the target.
                    std::size_t low = 1;
                    std::size_t high = last;  // x[high] > target
                    while (high - low > 1) {
                        const std::size_t mid = (low + high) / 2;
                        if (x[mid] <= target)
                            low = mid;
                        else
                            high = mid;
                    }
                    k = low;
                }
                compensation =
                    clamp_fraction(y[k] + (y[k + 1] - y[k]) * compensation_slope * (target - x[k]));
            }
            cut = clamp_fraction(cut + compensation);
        }
    }
    scratch->compensation = compensation;

    scratch->corrections.fill(0.0f);
    if (cut <= 0.0f && band_count > first_corrected_band) {
        for (std::uint32_t k = first_corrected_band; k < band_count; ++k) {
            const float weight = correction_weights[k - first_corrected_band];
            scratch->corrections[k] = cut > -1.0f ? clamp_fraction(weight * cut * correction_scale) : -1.0f;
        }
    }
}

}  // namespace zet
