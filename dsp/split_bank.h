#pragma once

#include <array>
#include <cstdint>

#include "dsp/complex.h"
#include "dsp/simd.h"

// A bank of sixteen complex FIR filters of 13 taps over three complex histories, the inner loop of
// the hybrid split: filters 0 to 7 read history 0, filters 8 to 11 history 1 and filters 12 to 15
// history 2. For filter b over its history v,
//   y = 0;  for n = 0 ... 12:  y.re = y.re + (f.re v.re - f.im v.im),  y.im = y.im + (f.re v.im + f.im v.re)
// with f = tap n of filter b. The vector paths run filters side by side in the lanes and give the
// same bits (dsp/simd.h).
namespace zet {

inline constexpr std::uint32_t split_bank_filters = 16;
inline constexpr std::uint32_t split_bank_taps = 13;

// The taps per tap position, the sixteen filters side by side: real and imaginary parts apart.
struct split_bank_table {
    alignas(32) std::array<std::array<float, split_bank_filters>, split_bank_taps> re;
    alignas(32) std::array<std::array<float, split_bank_filters>, split_bank_taps> im;
};

using split_bank_history = std::array<cplx, split_bank_taps>;

// The three histories as split_bank_taps values each, oldest first.
void split_bank_apply(simd_path path, const split_bank_table& table, const cplx* first, const cplx* second,
                      const cplx* third, std::array<cplx, split_bank_filters>& out);

}  // namespace zet
