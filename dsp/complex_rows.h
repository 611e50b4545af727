#pragma once

#include <cstdint>

#include "dsp/complex.h"
#include "dsp/simd.h"

// Element-wise operations on rows of complex values, on a run-time vector path (dsp/simd.h): every
// path gives the bits of the portable loop.
namespace zet {

// product[k] = a[k] b[k], as (a.re b.re - a.im b.im, a.re b.im + a.im b.re). The product may be
// either input.
void complex_rows_multiply(simd_path path, const cplx* a, const cplx* b, cplx* product, std::uint32_t count);

}  // namespace zet
