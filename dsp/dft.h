#pragma once

#include <cstdint>

#include "dsp/complex.h"
#include "dsp/simd.h"

// Discrete Fourier transforms of the lengths the filterbank, the hybrid split, virtual bass and the
// classifier use. Every transform reads its twiddles and index tables from constant data built at
// compile time, so a set-up is only a reference to that data: it cannot fail, needs no memory and can
// be copied freely.
//
//   forward  Y[k] = sum_n z[n] e^(-2 pi i k n / N)
//   inverse  Y[k] = sum_n z[n] e^(+2 pi i k n / N)
//
// times 1/N where the set-up's scaling asks for it. 1/N is a power of two, so scaling is exact.
//
// The caller gives a work area of dft_work_values(N) complex values; the transforms allocate nothing.
// Input and output may be the same array (the input is then copied into the work area first); they
// must not overlap otherwise. Results are the same on every build: the order of operations is fixed
// and nothing is contracted into fused multiply-adds.
namespace zet {

enum class dft_scaling : std::uint8_t {
    none,               // neither direction is scaled
    forward_by_length,  // the forward transform is divided by N
    inverse_by_length,  // the inverse transform is divided by N
};

struct dft_plan;  // the constant tables of one length

// A trivially copyable reference to the tables of one length plus the scaling of each direction.
// An unsupported length gives an invalid set-up (plan == nullptr) that keeps the requested length:
// its transforms compute nothing and write `length` zeros (complex values, or floats for the real
// transform), so a caller that sized its buffers for the request never reads stale data.
struct dft_setup {
    const dft_plan* plan;
    std::uint32_t length;
    float forward_scale;  // 1 or 1/N
    float inverse_scale;  // 1 or 1/N
    simd_path path;       // the widest path of this processor; every path gives the same bits
};

// Complex transforms: N = 4, 8, 32, 64, 128 or 256.
dft_setup dft_complex_setup(std::uint32_t length, dft_scaling scaling);
// Real forward transform: N = 32.
dft_setup dft_real_setup(std::uint32_t length, dft_scaling scaling);

inline bool dft_valid(const dft_setup& setup) {
    return setup.plan != nullptr;
}

// Complex values of work area that a transform of this length needs (complex and real alike).
constexpr std::uint32_t dft_work_values(std::uint32_t length) {
    return length;
}

// in, out and work hold setup.length complex values each (work: dft_work_values).
void dft_forward(const dft_setup& setup, const cplx* in, cplx* out, cplx* work);
void dft_inverse(const dft_setup& setup, const cplx* in, cplx* out, cplx* work);

// Real forward transform of setup.length real values into setup.length floats, packed as
//   out[0] = Re X[0], out[1] = Re X[N/2], out[2k] = Re X[k], out[2k + 1] = Im X[k] for k = 1 ... N/2 - 1.
// X[0] and X[N/2] are real; the bins above N/2 are the conjugates of those below. in and out may be
// the same array.
void dft_real_forward(const dft_setup& setup, const float* in, float* out, cplx* work);

}  // namespace zet
