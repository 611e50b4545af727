/*
 * Turns levels into linear gains, combines and limits band levels, moves smoothed levels one step
 * at a time, and approximates reciprocals and roots by iteration. A gain conversion multiplies the
 * level by a scale to get a base-2 exponent, splits that into whole and fraction, runs the
 * fraction through a cubic and restores the whole part with dsp_ldexp. The SSE2 loop mirrors the
 * scalar record function operation by operation, so a change to one must be made in the other. No
 * state is kept here: the followers take the previous value as an argument and return the next.
 */
#include "dsp/level.h"

#include <span>

#include "dsp/vector.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZET_LEVEL_RECORDS_WIDE 1
#else
#define ZET_LEVEL_RECORDS_WIDE 0
#endif

namespace zet {

namespace {

// floor() of a float as an int, kept in a range where the conversion is defined; levels that reach
// the limits are far outside anything a gain can mean.
int floor_to_int(float x, float* floored) {
    // A plain cast would truncate towards zero; floor takes -2.5 to -3, which leaves the callers a
    // fraction of 0.5 instead of -0.5.
    float f = std::floor(x);
    if (!(f > -1.0e6f)) f = -1.0e6f;  // also catches NaN
    if (f > 1.0e6f) f = 1.0e6f;
    *floored = f;
    return static_cast<int>(f);
}

}  // namespace

float dsp_db16_to_db130(level_db16 v) {
    return dsp_ldexp(dsp_ldexp(static_cast<float>(v), -15) * 0.98461538f, 4);
}

float dsp_level_to_linear(float level, float factor) {
    const float x = level * factor;
    float floored;
    const int whole = floor_to_int(x, &floored);
    const float frac = x - floored;
    // The cubic approximates 2^frac and gives 1 at frac 0 and 2 at frac 1, so the curve has no
    // step where whole changes. For x = -10.796, whole is -11, frac 0.204 and p about 1.151,
    // giving roughly 0.00056.
    const float p = ((0.05889892578125f * frac + 0.25482177734375f) * frac + 0.686279296875f) * frac + 1.0f;
    return dsp_ldexp(p, whole);
}

void dsp_level_to_gain_record(gain_mant_exp* out, float level, gain_mant_exp scale) {
    const float t = dsp_ldexp(level * scale.mantissa, scale.exponent);
    float floored;
    int whole = floor_to_int(t, &floored);
    float frac = t - floored;
    // A floor that was not clamped never exceeds t, so only a t below -1e6 gets here.
    if (frac < 0.0f) {
        whole -= 1;
        frac += 1.0f;
    }
    // Half the cubic of dsp_level_to_linear, running from 0.5 to 1; the + 1 on the exponent below
    // makes up for it. Level 0 gives 0.5 * 2^1 = 1.
    const float p =
        ((0.029449462890625f * frac + 0.127410888671875f) * frac + 0.3431396484375f) * frac + 0.5f;
    // Keeps the low 16 bits, so a large whole wraps instead of saturating: 40000 becomes -25536.
    // The wide loop wraps the same way.
    const auto whole16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(whole));
    out->mantissa = dsp_ldexp(p, whole16 + 1);
    out->exponent = 0;
}

// Converts whole groups of four only, as the wide loop does: with count 10, records 8 and 9 keep
// their old contents.
void dsp_levels_to_gain_records_portable(gain_mant_exp* out, const float* in, gain_mant_exp scale,
                                         std::uint32_t count) {
    for (std::uint32_t i = 0; i + 4 <= count; i += 4)
        for (std::uint32_t k = 0; k < 4; ++k) dsp_level_to_gain_record(&out[i + k], in[i + k], scale);
}

void dsp_levels_to_gain_records(gain_mant_exp* out, const float* in, gain_mant_exp scale,
                                std::uint32_t count) {
#if ZET_LEVEL_RECORDS_WIDE
    // Four levels per register with SSE2, lane by lane the operations of dsp_level_to_gain_record.
    // Its floor is taken after the clamp to +-1e6 (the same value: the clamp bounds are whole), where
    // truncation is exact; a group whose power of two leaves the normal range takes the scalar call.
    if (scale.exponent < -126 || scale.exponent > 127) {
        dsp_levels_to_gain_records_portable(out, in, scale, count);
        return;
    }
    const __m128 mantissa = _mm_set1_ps(scale.mantissa);
    const __m128 power = _mm_set1_ps(dsp_ldexp(1.0f, scale.exponent));
    const __m128 lowest = _mm_set1_ps(-1.0e6f);
    const __m128 highest = _mm_set1_ps(1.0e6f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i bias = _mm_set1_epi32(127);
    for (std::uint32_t i = 0; i + 4 <= count; i += 4) {
        const __m128 t = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(in + i), mantissa), power);
        // !(t > -1e6) ? -1e6 : t, NaN included, then min(1e6, t).
        const __m128 above_lowest = _mm_cmpgt_ps(t, lowest);
        const __m128 bounded =
            _mm_min_ps(highest, _mm_or_ps(_mm_and_ps(above_lowest, t), _mm_andnot_ps(above_lowest, lowest)));
        // Truncation takes -2.5 to -2, which is above the input; the comparison mask is then all
        // ones, or -1 as an integer, and adding it gives -3.
        __m128i whole = _mm_cvttps_epi32(bounded);
        __m128 floored = _mm_cvtepi32_ps(whole);
        const __m128 truncated_up = _mm_cmpgt_ps(floored, bounded);
        whole = _mm_add_epi32(whole, _mm_castps_si128(truncated_up));  // less one where it rounded up
        floored = _mm_cvtepi32_ps(whole);
        // Subtracts from t, not from bounded, because the scalar code also takes its fraction from
        // the unclamped value.
        __m128 frac = _mm_sub_ps(t, floored);
        const __m128 negative = _mm_cmplt_ps(frac, _mm_setzero_ps());
        whole = _mm_add_epi32(whole, _mm_castps_si128(negative));
        frac = _mm_or_ps(_mm_and_ps(negative, _mm_add_ps(frac, one)), _mm_andnot_ps(negative, frac));
        __m128 p =
            _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.029449462890625f), frac), _mm_set1_ps(0.127410888671875f));
        p = _mm_add_ps(_mm_mul_ps(p, frac), _mm_set1_ps(0.3431396484375f));
        p = _mm_add_ps(_mm_mul_ps(p, frac), _mm_set1_ps(0.5f));
        // The exponent as the record's 16 bits, plus one; 2^exponent from its bits while it is normal.
        const __m128i exponent =
            _mm_add_epi32(_mm_srai_epi32(_mm_slli_epi32(whole, 16), 16), _mm_set1_epi32(1));
        const __m128i out_of_range =
            _mm_or_si128(_mm_cmplt_epi32(exponent, _mm_set1_epi32(-126)), _mm_cmpgt_epi32(exponent, bias));
        if (_mm_movemask_epi8(out_of_range) != 0) {
            for (std::uint32_t k = 0; k < 4; ++k) dsp_level_to_gain_record(&out[i + k], in[i + k], scale);
            continue;
        }
        // Builds 2^exponent directly in the exponent field: exponent 1 becomes 128 << 23, which is
        // 2.0f.
        const __m128 powers = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(exponent, bias), 23));
        alignas(16) float mantissas[4];
        _mm_store_ps(mantissas, _mm_mul_ps(p, powers));
        for (std::uint32_t k = 0; k < 4; ++k) out[i + k] = {mantissas[k], 0};
    }
#else
    dsp_levels_to_gain_records_portable(out, in, scale, count);
#endif
}

// Adds the rows' combined level to what out already holds, so out must be initialised. Two rows at
// -0.3 combine to about -0.2768, which is 3 dB more.
void dsp_band_levels_log_sum(const float* const* level_rows, float* out, std::uint32_t bands,
                             std::uint32_t rows) {
    for (std::uint32_t i = 0; i < bands; ++i) {
        float sum = level_db130_floor;
        for (std::uint32_t r = 0; r < rows; ++r) sum = dsp_level_log_add(sum, level_rows[r][i]);
        out[i] = out[i] + sum;
    }
}

// Lowers the gains of a band by the same amount in every row, so the differences between rows
// survive unless the clamp acts. With ceiling -0.1 and loudest 0.05, a gain of 0.1 becomes -0.05.
void dsp_band_gains_ceiling(const float* const* level_rows, float* const* gain_rows, std::uint32_t rows,
                            std::uint32_t bands, float ceiling) {
    if (rows == 0) return;
    for (std::uint32_t i = 0; i < bands; ++i) {
        float loudest = level_rows[0][i];
        for (std::uint32_t r = 1; r < rows; ++r) loudest = std::max(loudest, level_rows[r][i]);
        if (ceiling < loudest) {
            const float excess = ceiling - loudest;
            for (std::uint32_t r = 0; r < rows; ++r)
                gain_rows[r][i] = std::clamp(gain_rows[r][i] + excess, -1.0f, 1.0f);
        }
    }
}

namespace {

// A follower on half-scale levels: a fall follows the slope, no further than the floor; a rise beyond
// the knee width is taken whole with the offset added; a rise within it follows the curve `bend`.
template <typename Bend>
float soft_knee(const knee_params& p, float previous, float input, Bend bend) {
    const float half_prev = previous * 0.5f;
    const float d = input * 0.5f - half_prev;
    float r;
    if (d < 0.0f) {
        // Both terms are normally negative, so max picks the smaller fall: with slope 0.5, floor
        // -0.05 and d = -0.2, the step is -0.05, not -0.1.
        r = half_prev + std::max(p.slope * d, p.floor_half);
    } else if (d > p.knee_width_half) {
        r = half_prev + (p.offset_half + d);
    } else {
        // d = 0 also lands here, and both curves return 0 for it, so a steady input leaves the
        // level unchanged.
        r = half_prev + bend(d);
    }
    return 2.0f * r;
}

}  // namespace

float dsp_soft_knee_cubic(const knee_params& p, float previous, float input) {
    return soft_knee(p, previous, input, [&p](float d) {
        // e is the full-scale rise, input - previous; after the final doubling the level moves by
        // 8 * e^3 * knee_coeff.
        const float e = 2.0f * d;
        return 4.0f * (((e * e) * e) * p.knee_coeff);
    });
}

float dsp_soft_knee_square(const knee_params& p, float previous, float input) {
    return soft_knee(p, previous, input, [&p](float d) {
        const float e = 4.0f * d;
        return (e * e) * p.knee_coeff;
    });
}

// With a negative fall_limit, one call drops by at most that much: from -0.2 towards -0.8 with
// coefficient 0.5 and limit -0.05, the result is -0.25, not -0.5. On a rise, the result trails the
// input by no more than rise_lag_limit.
float dsp_smooth_attack_release(const smoothing_params& r, float previous, float input) {
    if (previous > input)
        return std::max((1.0f - r.fall_coeff) * previous + r.fall_coeff * input, previous + r.fall_limit);
    return std::max((1.0f - r.rise_coeff) * previous + r.rise_coeff * input, input + r.rise_lag_limit);
}

float dsp_recip(float x) {
    float g = x > 0.707122802734375f ? 1.0f - x * 0.5f : 2.0f * (1.0f - x);
    // Newton's step for 1/(2x), which squares the relative error each time: x = 0.75 starts at
    // 0.625 and moves to 0.6641, towards 0.6667.
    for (int k = 0; k < 4; ++k) g = g + 2.0f * ((0.5f - x * g) * g);
    return g;
}

// Gives a / b limited to -1 ... 1, and 0 for a tiny b. Expects |b| below 1 when |a| is smaller,
// since the shift only scales up into dsp_recip's range. For 0.1 / -0.4 the shift is 1, the
// reciprocal of 0.8 is 0.625, and 2 * (0.2 * -0.625) = -0.25.
float dsp_clipped_ratio(float a, float b) {
    if (std::fabs(b) <= 4.999999969612645e-09f) return 0.0f;
    if (std::fabs(a) >= std::fabs(b)) return ((a < 0.0f) == (b < 0.0f)) ? 1.0f : -1.0f;
    const int shift = dsp_normalising_shift(b);
    const float a_norm = dsp_ldexp(a, shift);
    const float b_norm = dsp_ldexp(b, shift);
    float r = dsp_recip(std::fabs(b_norm));
    if (b < 0.0f) r = -r;
    return 2.0f * std::clamp(a_norm * r, -0.5f, 0.5f);
}

float dsp_recip_cbrt(float x) {
    constexpr float third = 0.3333333432674408f;
    constexpr float two_thirds = 0.6666666865348816f;
    float g = 2.0f * ((0.3346250057220459f * x - 0.6075500249862671f) * x + 0.5359500050544739f);
    for (int k = 0; k < 2; ++k) {
        const float g2 = g * g;
        // Settles where x * g^3 = 1/8, so the result is half the reciprocal cube root: 0.5 for x =
        // 1.
        g = 4.0f * (g * third - (two_thirds * x) * (g2 * g2));
    }
    return g;
}

float dsp_recip_sqrt(float x) {
    float g = -0.62f * x + 1.0716667175292969f;
    // Settles where x * g^2 = 1/4, so this too is half the true value: x = 0.25 starts near 0.917
    // and approaches 1.
    for (int k = 0; k < 2; ++k) g = (2.0f * g) * (0.75f - (x * g) * g);
    return g;
}

void dsp_vector_scale_pow2(float* v, int n, std::uint32_t count) {
    // The limit keeps n + 127 within 67 ... 187, so the bits below always form a normal float.
    n = std::clamp(n, -60, 60);
    if (n == 0) return;
    const float factor = std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
    for (std::uint32_t i = 0; i < count; ++i) v[i] *= factor;
}

// The result can be passed to dsp_vector_scale_pow2 as n: a maximum of 0.1 gives 3, which scales
// it to 0.8.
int dsp_vector_block_exponent(const float* v, std::uint32_t count) {
    return dsp_normalising_shift(vector_max_abs(std::span<const float>(v, count)));
}

}  // namespace zet
