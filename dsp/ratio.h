#pragma once

// Coarse ratio and angle, for steering and slopes: a quotient from a quadratic first guess of the
// reciprocal, without a division, and an arctangent from a quadratic in that quotient.
namespace zet {

// a / b clipped to [-1, 1], 0 when |b| <= 5e-9 (or either is not a number). Within the clip it is
// off by at most 0.018.
float dsp_clipped_ratio_unit(float a, float b);

// The angle of the point (x, y) in turns (one turn is 2 pi), in (-0.5, 0.5]; 0 for (0, 0). Off by at
// most 0.0017 turns; exact on the axes, 0.1254578 on the diagonal.
float dsp_atan2_turns(float y, float x);

}  // namespace zet
