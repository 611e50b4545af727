#pragma once

#include <cstddef>
#include <span>

#include "dsp/simd.h"

// Vector operations on float arrays. These are the per-element definitions: a wide path added later
// must give exactly the same results, and these stay as its reference. Where two spans are given,
// the operation covers the shorter length; an output may be the same array as an input.
namespace zet {

void vector_fill(std::span<float> destination, float value);

// Largest and smallest element; 0 for an empty vector.
float vector_max(std::span<const float> values);
float vector_min(std::span<const float> values);

// destination[i] = max(a[i], b[i]).
void vector_max_every(std::span<const float> a, std::span<const float> b, std::span<float> destination);

// destination[i] = source[i] * factor, and in place.
void vector_mul_const(std::span<const float> source, float factor, std::span<float> destination);
void vector_mul_const(std::span<float> values, float factor);

// max(|largest element|, |smallest element|), 0 for an empty vector.
float vector_max_abs(std::span<const float> values);
// The same value, for vectors whose length is a multiple of 4 (the limiter's aligned sub-blocks):
// four running extremes side by side. Any remainder is still included.
float vector_max_abs_dup(std::span<const float> values);

// Two gains crossfaded over a sub-block that leaves through a delay of one sub-block:
//   y[i] = delay[i] * (rise[i] * now * now_scale + rise[n - 1 - i] * before * before_scale) * output,
//   delay[i] = x[i],
// each product taken from the left. x may be the same array as y; delay must be apart from both.
// Every vector path gives the same bits (dsp/simd.h).
struct crossfade_gains {
    float now;
    float now_scale;
    float before;
    float before_scale;
    float output;
};
void vector_delay_crossfade(simd_path path, const float* rise, const crossfade_gains& gains, float* delay,
                            const float* x, float* y, std::size_t count);

}  // namespace zet
