#include "dsp/ratio.h"

#include <cmath>

#include "dsp/level.h"

namespace zet {

namespace {

constexpr float tiny_divisor = 5e-9f;  // divisors of this magnitude or less give 0

// Doublings that bring a positive, finite x into [0.5, 1). The callers keep their values below 1,
// where this is the normalising shift; a larger value is halved instead (a negative count), so that
// the guess below stays valid for it.
int doubling_headroom(float x) {
    if (x < 1.0f) return dsp_normalising_shift(x);
    return -(std::ilogb(x) + 1);
}

// About 1/(2d) for d in [0.5, 1): a parabola, within 1.8 % (exact near 0.5 and 1).
float half_reciprocal_guess(float d) {
    const float t = 0.82305908f * d - 0.92102051f;
    return 2.0f * (t * t) + 0.48077393f;
}

float clamp_half(float v) {
    return v < -0.5f ? -0.5f : (v > 0.5f ? 0.5f : v);
}

// num / den for finite 0 <= num < den, den > 5e-9; both scaled by the same power of two first.
float unit_quotient(float num, float den) {
    const int shift = doubling_headroom(den);
    return 2.0f * clamp_half(dsp_ldexp(num, shift) * half_reciprocal_guess(dsp_ldexp(den, shift)));
}

// The quotient of two magnitudes, 0 ... 1: 0 for a tiny divisor, 1 when num >= den. Not-a-number
// gives 0, and an infinite divisor under a finite numerator 0.
float coarse_quotient(float num, float den) {
    if (std::isnan(num) || std::isnan(den) || den <= tiny_divisor) return 0.0f;
    if (num >= den) return 1.0f;
    if (std::isinf(den)) return 0.0f;
    return unit_quotient(num, den);
}

}  // namespace

float dsp_clipped_ratio_unit(float a, float b) {
    // The guess of the reciprocal is made for the divisor's magnitude and the sign put on after: for
    // a positive divisor this is the same as scaling a and b and clamping a' p(b'), for a negative one
    // it still gives a / b.
    const float ratio = coarse_quotient(std::fabs(a), std::fabs(b));
    return (a < 0.0f) != (b < 0.0f) ? -ratio : ratio;
}

float dsp_atan2_turns(float y, float x) {
    const float magnitude_y = std::fabs(y);
    const float magnitude_x = std::fabs(x);
    const bool swapped = magnitude_y > magnitude_x;
    const float ratio =
        swapped ? coarse_quotient(magnitude_x, magnitude_y) : coarse_quotient(magnitude_y, magnitude_x);
    // About arctan(ratio) / (2 pi) on [0, 1].
    float turns = ratio * (0.16864014f - 0.043182373f * ratio);
    if (swapped) turns = 0.25f - turns;
    if (x < 0.0f) turns = 0.5f - turns;
    if (y < 0.0f) turns = -turns;
    return turns;
}

}  // namespace zet
