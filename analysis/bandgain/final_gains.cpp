// Stage 9: the compensation value, the leveller band gains and the emphasis gains applied to each row's
// loudness values, mapped back to levels and turned into one gain per band row and band, kept
// consistent with the combined row and offset by the references, the gain offset and the upper-band
// corrections.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"

namespace zet {

namespace {

constexpr float leveller_deviation_limit = 0.024999997f;
constexpr float shortfall_share = 0.25406066f;  // of a loudness shortfall kept in the residual
constexpr float payback_share = 0.5081213f;
constexpr float payback_slope = -0.984017f;

float clamp_fraction(float x) {
    return std::clamp(x, -fraction_one, fraction_one);
}

// A gain that would push the loudness value below its floor keeps the shortfall in the residual, which
// later gains pay back when they leave room. Inline in the band loop, which applies three gains to
// every row and band.
[[gnu::always_inline]] inline void apply_loudness_gain(float gain, float* loudness, float* residual) {
    const float value = *loudness;
    if (value == -1.0f || gain == -1.0f) {
        *loudness = -1.0f;
        return;
    }
    float sum = value + gain;
    float v = value;
    if (sum < -fraction_one) {
        const float shortfall = sum + fraction_one;
        *residual = clamp_fraction(*residual + shortfall_share * shortfall);
        sum = clamp_fraction(v - shortfall) + gain;
    } else if (*residual < 0.0f) {
        *residual = clamp_fraction(*residual + payback_share * (sum + fraction_one) / 2.0f);
        if (*residual > 0.0f) {
            v = clamp_fraction(v + 4.0f * std::clamp(payback_slope * *residual, -0.25f, 0.24999997f));
            *residual = 0.0f;
        }
        sum = v + gain;
    }
    *loudness = clamp_fraction(sum);
}

}  // namespace

void bandgain_apply_loudness_gain(float gain, float* loudness, float* residual) {
    apply_loudness_gain(gain, loudness, residual);
}

void bandgain_final_gains(const bandgain_control* control, band_matrix* second, band_matrix* first,
                          bandgain_scratch* scratch) {
    const bandgain_params* params = control->params;
    const std::uint32_t rows = control->channels;  // n
    const std::uint32_t c = rows;                  // the combined row
    const std::uint32_t bands = std::min(first->bands, control->loudness.band_count);
    auto& work = scratch->work.final;
    auto& gains = scratch->final_gains;
    const float leveller_gain = scratch->leveller_gain;
    const auto& leveller = scratch->leveller_band_gains;

    // Weights of the row balance: rows whose leveller gains stray from the combined row's take less.
    for (auto& row : work.weights) row.fill(0.0f);
    if (params->leveller_enable != 0 && rows >= 2) {
        for (std::uint32_t j = 0; j < rows; ++j) {
            for (std::uint32_t k = 0; k < bands; ++k) {
                const float deviation =
                    std::fabs(leveller[j][k] - leveller_gain) + std::fabs(leveller[j][k] - leveller[c][k]);
                if (deviation < leveller_deviation_limit) {
                    const float w = fraction_one - 32.0f * deviation - 8.0f * deviation;
                    work.weights[j][k] = w * w;
                }
            }
        }
    } else if (params->leveller_enable != 0) {
        std::fill(work.weights[0].begin(), work.weights[0].begin() + bands, 1.0f);
    } else {
        for (std::uint32_t j = 0; j < rows; ++j) work.weights[j].fill(1.0f);
    }

    const float compensation = scratch->compensation;
    if (compensation == -1.0f) {
        for (std::uint32_t j = 0; j < rows; ++j) gains[j].fill(-1.0f);
    } else if (params->leveller_enable == 0 && control->compensation_active == 0 &&
               params->emphasis_enable == 0) {
        for (std::uint32_t j = 0; j < rows; ++j) gains[j].fill(0.0f);
    } else {
        const std::uint32_t row_count = rows + 1;
        for (std::uint32_t r = 0; r < row_count; ++r) {
            work.loudness[r].fill(loudness_silent);
            work.residual[r].fill(0.0f);
            for (std::uint32_t k = 0; k < bands; ++k) {
                float& loudness = work.loudness[r][k];
                float& residual = work.residual[r][k];
                loudness = scratch->mapped_slow[r][k];
                apply_loudness_gain(compensation, &loudness, &residual);
                apply_loudness_gain(leveller[r][k], &loudness, &residual);
                apply_loudness_gain(scratch->emphasis_gains[k], &loudness, &residual);
            }
        }
        for (std::uint32_t r = 0; r < row_count; ++r) {
            bandgain_row& level = work.new_levels[r];
            level.fill(-1.0f);
            bandgain_loudness_to_level(&control->loudness, work.loudness[r].data(), level.data());
            for (std::uint32_t k = 0; k < bands; ++k) {
                level[k] = clamp_fraction(level[k] + work.residual[r][k]);
                if (control->compensation_active == 0) level[k] = clamp_fraction(level[k] + control->target);
            }
        }
        for (std::uint32_t j = 0; j < rows; ++j) {
            gains[j].fill(0.0f);
            for (std::uint32_t k = 0; k < bands; ++k)
                gains[j][k] = clamp_fraction(work.new_levels[j][k] - scratch->slow[j][k]);
        }

        // A row set whose combined new level exceeds the combined row's own is pulled down, each row in
        // proportion to its weight.
        bandgain_row& sum = work.row_sum;
        if (rows > 1) {
            sum.fill(-1.0f);
            for (std::uint32_t j = 0; j < rows; ++j)
                for (std::uint32_t k = 0; k < bands; ++k)
                    sum[k] = dsp_level_log_add(sum[k], work.new_levels[j][k]);
        } else {
            sum = work.new_levels[0];
        }
        for (std::uint32_t k = 0; k < bands; ++k)
            work.balance[k] =
                sum[k] > -1.0f ? std::min(0.0f, clamp_fraction(work.new_levels[c][k] - sum[k])) : sum[k];
        for (std::uint32_t j = 0; j < rows; ++j)
            for (std::uint32_t k = 0; k < bands; ++k)
                gains[j][k] = clamp_fraction(gains[j][k] + work.weights[j][k] * work.balance[k]);
    }

    // Common offset: the reference difference, the gain offset and the upper-band corrections.
    const float offset = control->reference_difference <= -1.0f || control->gain_offset <= -1.0f
                             ? -1.0f
                             : control->reference_difference + control->gain_offset;
    for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t k = 0; k < bands; ++k) {
            float& q = gains[j][k];
            if (q <= -1.0f || scratch->corrections[k] <= -1.0f || offset <= -1.0f)
                q = -1.0f;
            else
                q = clamp_fraction(q + offset + scratch->corrections[k]);
        }
    }

    for (std::uint32_t j = 0; j < rows; ++j) {
        if (j >= first->row.size()) break;
        float* level_row = first->row[j];
        float* gain_row = second->row[j];
        for (std::uint32_t k = 0; k < bands; ++k) {
            if (level_row != nullptr) level_row[k] += gains[j][k];
            if (gain_row != nullptr) gain_row[k] += gains[j][k];
        }
    }
}

}  // namespace zet
