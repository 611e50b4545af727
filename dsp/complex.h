#pragma once

// One complex sub-band sample: real part, then imaginary part, 32-bit each.
namespace zet {

struct cplx {
    float re;
    float im;
};

}  // namespace zet
