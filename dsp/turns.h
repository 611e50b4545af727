#pragma once

// Coarse ratios and angles of the steering measurements, with power-of-two normalisation and short
// polynomials in place of a division or an arctangent.
namespace zet {

// The arctangent of y over x in turns (one turn is 2 pi), in (-0.5, 0.5]; 0 for (0, 0).
float dsp_atan2_turns(float y, float x);
// a / b clipped to [-1, 1] for positive b; 0 when b is at most 5e-9.
float dsp_clipped_ratio_unit(float a, float b);

}  // namespace zet
