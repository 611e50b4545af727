#pragma once

#include <array>
#include <cstdint>

#include "dsp/complex.h"
#include "dsp/simd.h"

// The polyphase windows of the QMF filterbank: per band, ten products of prototype taps with the
// channel's history, and the complex twiddle. They are the filterbank's inner loops, in a portable
// form and in vector forms that give the same bits (dsp/simd.h).
namespace zet {

inline constexpr std::uint32_t qmf_window_stages = 10;  // the prototype is ten slots long

// The complex twiddle of each band, its real and imaginary parts apart.
struct qmf_twiddles {
    const float* re;
    const float* im;
};

// Row a of the prototype (taps a*M ... a*M + M - 1) for a = 0 ... 9.
using qmf_stage_taps = std::array<const float*, qmf_window_stages>;
qmf_stage_taps qmf_stage_rows(const float* prototype, std::uint32_t bands);

// The newest slot as the analysis history keeps it: newest[n] = x[M - 1 - n] / 2.
void qmf_window_newest(simd_path path, const float* x, float* newest, std::uint32_t bands);

// Analysis: history[a] is the slot a slots back (history[0] the newest). For each band n
//   f = h1 u1 - h3 u3 + h5 u5 - h7 u7 + h9 u9,  g = h0 u0 - h2 u2 + h4 u4 - h6 u6 + h8 u8,
//   z[n] = (f + i g) twiddle[n],
// each sum from its first term on.
void qmf_window_analysis(simd_path path, const std::array<const float*, qmf_window_stages>& history,
                         const qmf_stage_taps& taps, const qmf_twiddles& twiddle, cplx* z,
                         std::uint32_t bands);

// Synthesis: W = spectrum[n] twiddle[n], m = Re W, o = Im W; the slot's sample M - 1 - n is
// 2 (H0 m + s0), and the nine stages s0 ... s8 (H_s = taps[9 - s]) move one slot along:
//   s0 = s1 - H1 o, s1 = s2 - H2 m, s2 = s3 + H3 o, s3 = s4 + H4 m, s4 = s5 - H5 o,
//   s5 = s6 - H6 m, s6 = s7 + H7 o, s7 = s8 + H8 m, s8 = -(H9 o).
void qmf_window_synthesis(simd_path path, const cplx* spectrum, const qmf_stage_taps& taps,
                          const qmf_twiddles& twiddle,
                          const std::array<float*, qmf_window_stages - 1>& stages, float* out,
                          std::uint32_t bands);

// Analysis: the transform's output times `scale` into the slot's row of bands,
//   row[2l] = -i conj(scale spectrum[l]),  row[2l + 1] = i scale spectrum[M - 1 - l],  l < M/2,
// that is {-(im s), -(re s)} and {-(im s), re s}.
void qmf_window_spectrum_row(simd_path path, const cplx* spectrum, float scale, cplx* row,
                             std::uint32_t bands);

// Synthesis: the slot's row, of which the first `count` bands are given and the rest count as zero,
// into the transform's input: z[l] = i row[2l], z[M - 1 - l] = i conj(row[2l + 1]), l < M/2.
void qmf_window_row_spectrum(simd_path path, const cplx* row, std::uint32_t count, cplx* z,
                             std::uint32_t bands);

}  // namespace zet
