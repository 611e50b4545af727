#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

// Level units and the level/linear conversions every module shares.
//
//   level_db16:  int32, 1/16 dB per step (2080 = 130 dB); every level and gain property.
//   level_db130: float, 130 dB per unit (1 dB = 1/130; -1.0 = -130 dB, the silence floor).
//
// The conversions never call a transcendental function: a power of two is a short polynomial on the
// fractional part times an exact power-of-two scaling, a base-2 logarithm a polynomial on the mantissa
// plus the exponent. The coefficients are 16-bit fractions and are used exactly as written.
namespace zet {

using level_db16 = std::int32_t;
using level_db130 = float;

// A gain as mantissa * 2^exponent.
struct gain_mant_exp {
    float mantissa;
    std::int16_t exponent;
};

inline constexpr gain_mant_exp scale_level_to_amplitude_exp{0.674774169921875f, 5};  // 21.5927734375
inline constexpr gain_mant_exp scale_level_to_power_exp{0.674774169921875f, 6};      // 43.185546875
inline constexpr gain_mant_exp scale_db16_to_amplitude_exp{0.664398193359375f, 6};   // 42.521484375
inline constexpr gain_mant_exp scale_power_to_level{0.740997314453125f, -5};         // 0.023156166
inline constexpr gain_mant_exp scale_amplitude_to_level{0.740997314453125f, -4};     // 0.046312332
inline constexpr gain_mant_exp scale_power_to_half_level{0.740997314453125f, -6};    // 0.011578083

// The plain-float value of scale_level_to_amplitude_exp, the factor the pipeline passes to
// dsp_level_to_linear to turn a level_db130 gain into an amplitude factor.
inline constexpr float level_to_amplitude_log2 = 21.5927734375f;

inline constexpr float level_db130_floor = -1.0f;  // -130 dB

// Knee parameters: floor, slope, knee coefficient, knee width, offset (floor, width and offset in
// half-level units).
struct knee_params {
    float floor_half;
    float slope;
    float knee_coeff;
    float knee_width_half;
    float offset_half;
};

// Smoothing parameters: rise lag limit, fall limit, rise coefficient, fall coefficient.
struct smoothing_params {
    float rise_lag_limit;
    float fall_limit;
    float rise_coeff;
    float fall_coeff;
};

// x * 2^exponent, exact and rounded once as std::ldexp rounds it. While 2^exponent is a normal float
// the product by it is that same single rounding, and far cheaper than the library call; the rest of
// the range goes to the library.
inline float dsp_ldexp(float x, int exponent) {
    if (exponent >= -126 && exponent <= 127)
        return x * std::bit_cast<float>(static_cast<std::uint32_t>(exponent + 127) << 23);
    return std::ldexp(x, exponent);
}
// A level_db16 value as level_db130: v * 2^-15 * 0.98461538 * 2^4, that is v / 2080.
float dsp_db16_to_db130(level_db16 v);
// The smallest n >= 0 with |x| * 2^n >= 0.5, capped at 60 (60 for zero), from the exponent field.
// Inline: the band loops call it for every value.
inline int dsp_normalising_shift(float x) {
    const auto biased = static_cast<int>((std::bit_cast<std::uint32_t>(x) >> 23) & 0xffu);
    const int shift = 126 - biased;
    return shift < 0 ? 0 : (shift > 60 ? 60 : shift);
}

float dsp_level_to_linear(float level, float factor);
// Inline: the band loops call it for every band.
inline float dsp_linear_to_level(float x, int extra_exponent, gain_mant_exp scale) {
    const int shift = dsp_normalising_shift(x);
    const float m = dsp_ldexp(x, shift);
    const float quarter_log2 = (-0.333343505859375f * m + 0.999969482421875f) * m - 0.666656494140625f;
    const float whole = dsp_ldexp(static_cast<float>(extra_exponent - shift), scale.exponent - 2);
    const float sum = (whole + dsp_ldexp(quarter_log2, scale.exponent)) * scale.mantissa;
    return (sum * 2.0f) * 2.0f;
}

void dsp_level_to_gain_record(gain_mant_exp* out, float level, gain_mant_exp scale);
void dsp_levels_to_gain_records(gain_mant_exp* out, const float* in, gain_mant_exp scale,
                                std::uint32_t count);
// The same without vector instructions: the reference that the wide path matches bit for bit.
void dsp_levels_to_gain_records_portable(gain_mant_exp* out, const float* in, gain_mant_exp scale,
                                         std::uint32_t count);
inline float gain_linear(const gain_mant_exp& g) {
    return dsp_ldexp(g.mantissa, g.exponent);
}

// Inline: the band loops call it for every band.
inline float dsp_level_log_add(float a, float b) {
    const float larger = std::max(a, b);
    const float distance = std::fabs(a - b);
    constexpr float twenty_db = 0.1538461595773697f;
    if (distance >= twenty_db) return larger;
    const float correction =
        ((-0.6351512670516968f * distance + 0.23647338151931763f) * distance - 0.03075440227985382f) *
            distance +
        0.0014472455950453877f;
    return std::clamp(larger + 16.0f * correction, -1.0f, 1.0f);
}

void dsp_band_levels_log_sum(const float* const* level_rows, float* out, std::uint32_t bands,
                             std::uint32_t rows);
void dsp_band_gains_ceiling(const float* const* level_rows, float* const* gain_rows, std::uint32_t rows,
                            std::uint32_t bands, float ceiling);

float dsp_soft_knee_cubic(const knee_params& p, float previous, float input);
float dsp_soft_knee_square(const knee_params& p, float previous, float input);
float dsp_smooth_attack_release(const smoothing_params& r, float previous, float input);

float dsp_recip(float x);  // 1/(2x) for x in [0.5, 1)
float dsp_clipped_ratio(float a, float b);
float dsp_recip_cbrt(float x);
float dsp_recip_sqrt(float x);
void dsp_vector_scale_pow2(float* v, int n, std::uint32_t count);
int dsp_vector_block_exponent(const float* v, std::uint32_t count);

}  // namespace zet
