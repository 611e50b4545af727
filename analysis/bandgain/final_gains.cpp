// Stage 9: the compensation value, the leveller band gains and the emphasis gains applied to each row's
// loudness values, mapped back to levels and turned into one gain per band row and band, kept
// consistent with the combined row and offset by the references, the gain offset and the upper-band
// corrections.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/avx2_lanes.h"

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

#if ZET_SIMD_AVX2
// apply_loudness_gain for eight bands: both branches and the plain sum are formed, and the same
// comparisons choose among them; each value is the scalar operations' in their order.
ZET_TARGET_AVX2 inline void apply_loudness_gain8(__m256 gain, __m256* loudness, __m256* residual) {
    using avx2::clamp8;
    using avx2::select8;
    const __m256 silent = _mm256_set1_ps(-1.0f);
    const __m256 one = _mm256_set1_ps(fraction_one);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 value = *loudness;
    const __m256 r = *residual;
    const __m256 dead =
        _mm256_or_ps(_mm256_cmp_ps(value, silent, _CMP_EQ_OQ), _mm256_cmp_ps(gain, silent, _CMP_EQ_OQ));
    const __m256 sum = _mm256_add_ps(value, gain);
    const __m256 falls_short = _mm256_cmp_ps(sum, _mm256_set1_ps(-fraction_one), _CMP_LT_OQ);
    // sum < -1: the shortfall goes into the residual.
    const __m256 shortfall = _mm256_add_ps(sum, one);
    const __m256 short_residual =
        clamp8(_mm256_add_ps(r, _mm256_mul_ps(_mm256_set1_ps(shortfall_share), shortfall)), -fraction_one,
               fraction_one);
    const __m256 short_sum =
        _mm256_add_ps(clamp8(_mm256_sub_ps(value, shortfall), -fraction_one, fraction_one), gain);
    // Else a negative residual is paid back.
    const __m256 paying = _mm256_andnot_ps(falls_short, _mm256_cmp_ps(r, zero, _CMP_LT_OQ));
    const __m256 paid = clamp8(
        _mm256_add_ps(
            r, _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(payback_share), shortfall), _mm256_set1_ps(2.0f))),
        -fraction_one, fraction_one);
    const __m256 paid_off = _mm256_cmp_ps(paid, zero, _CMP_GT_OQ);
    const __m256 raised =
        clamp8(_mm256_add_ps(value, _mm256_mul_ps(_mm256_set1_ps(4.0f),
                                                  clamp8(_mm256_mul_ps(_mm256_set1_ps(payback_slope), paid),
                                                         -0.25f, 0.24999997f))),
               -fraction_one, fraction_one);
    const __m256 pay_sum = _mm256_add_ps(select8(paid_off, raised, value), gain);
    const __m256 pay_residual = select8(paid_off, zero, paid);
    const __m256 new_sum = select8(falls_short, short_sum, select8(paying, pay_sum, sum));
    const __m256 new_residual = select8(falls_short, short_residual, select8(paying, pay_residual, r));
    *loudness = select8(dead, silent, clamp8(new_sum, -fraction_one, fraction_one));
    *residual = select8(dead, r, new_residual);
}

ZET_TARGET_AVX2 std::uint32_t apply_loudness_gains_avx2(float compensation, const float* leveller,
                                                        const float* emphasis, const float* slow,
                                                        float* loudness, float* residual,
                                                        std::uint32_t count) {
    const __m256 first = _mm256_set1_ps(compensation);
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 l = _mm256_loadu_ps(slow + k);
        __m256 r = _mm256_setzero_ps();
        apply_loudness_gain8(first, &l, &r);
        apply_loudness_gain8(_mm256_loadu_ps(leveller + k), &l, &r);
        apply_loudness_gain8(_mm256_loadu_ps(emphasis + k), &l, &r);
        _mm256_storeu_ps(loudness + k, l);
        _mm256_storeu_ps(residual + k, r);
    }
    return k;
}
#endif

}  // namespace

void bandgain_apply_loudness_gain(float gain, float* loudness, float* residual) {
    apply_loudness_gain(gain, loudness, residual);
}

void bandgain_apply_loudness_gains(simd_path path, float compensation, const float* leveller,
                                   const float* emphasis, const float* slow, float* loudness, float* residual,
                                   std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        k = apply_loudness_gains_avx2(compensation, leveller, emphasis, slow, loudness, residual, count);
#endif
    static_cast<void>(path);
    for (; k < count; ++k) {
        loudness[k] = slow[k];
        residual[k] = 0.0f;
        apply_loudness_gain(compensation, &loudness[k], &residual[k]);
        apply_loudness_gain(leveller[k], &loudness[k], &residual[k]);
        apply_loudness_gain(emphasis[k], &loudness[k], &residual[k]);
    }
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
            bandgain_apply_loudness_gains(control->loudness.path, compensation, leveller[r].data(),
                                          scratch->emphasis_gains.data(), scratch->mapped_slow[r].data(),
                                          work.loudness[r].data(), work.residual[r].data(), bands);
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
