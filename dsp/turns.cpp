/*
 * Folds an angle into the first octant, approximates it there from a ratio of magnitudes, and
 * unfolds it again; the clipped ratio shares the same reciprocal approximation.
 */
#include "dsp/turns.h"

#include <algorithm>
#include <cmath>

#include "dsp/level.h"

namespace zet {

namespace {

constexpr float tiny_denominator = 5e-9f;

// About 1/(2 den) for den in [0.5, 1).
float half_reciprocal(float den) {
    // At den = 0.5, t is about -0.5095 and the result about 0.99994, against an exact 1.
    const float t = 0.82305908f * den - 0.92102051f;
    return 2.0f * (t * t) + 0.48077393f;
}

// 2 (num p(den)) clipped to [-1, 1], with num and den brought up so that den lies in [0.5, 1).
float normalised_ratio(float num, float den) {
    const int shift = dsp_normalising_shift(den);
    const float n = dsp_ldexp(num, shift);
    const float d = dsp_ldexp(den, shift);
    return 2.0f * std::clamp(n * half_reciprocal(d), -0.5f, 0.5f);
}

}  // namespace

float dsp_atan2_turns(float y, float x) {
    const float a = std::fabs(y);
    const float b = std::fabs(x);
    const bool swapped = a > b;
    const float num = swapped ? b : a;
    const float den = swapped ? a : b;
    float r;
    if (den <= tiny_denominator) {
        r = 0.0f;
    } else if (num >= den) {
        r = 1.0f;
    } else {
        r = normalised_ratio(num, den);
    }
    float q = r * (0.16864014f - 0.043182373f * r);  // about arctan(r) / (2 pi)
    // The folds are undone in this order. For y = -2, x = -1: r is about 0.5 and q about 0.0735,
    // then 0.1765, 0.3235 and finally -0.3235.
    if (swapped) q = 0.25f - q;
    if (x < 0.0f) q = 0.5f - q;
    if (y < 0.0f) q = -q;
    return q;
}

float dsp_clipped_ratio_unit(float a, float b) {
    // Tested first, so that 0 / 0 gives 0 and not a clipped 1.
    if (std::fabs(b) <= tiny_denominator) return 0.0f;
    if (std::fabs(a) >= std::fabs(b)) return (std::signbit(a) != std::signbit(b)) ? -1.0f : 1.0f;
    return normalised_ratio(a, b);
}

}  // namespace zet
