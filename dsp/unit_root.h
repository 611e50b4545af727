#pragma once

#include <cstdint>

#include "dsp/complex.h"

// Roots of unity computed by the compiler, for transform twiddles and fixed rotations.
namespace zet {

namespace unit_root_detail {

inline constexpr double half_pi = 1.57079632679489661923;

struct root_d {
    double re;
    double im;
};

// sin and cos for |x| <= pi/4 by their Taylor series; 14 terms leave the error below 1e-17.
constexpr root_d cos_sin_small(double x) {
    const double x2 = x * x;
    double c = 1.0;
    double s = x;
    double term_c = 1.0;
    double term_s = x;
    for (int k = 1; k <= 14; ++k) {
        term_c = -term_c * x2 / static_cast<double>((2 * k - 1) * (2 * k));
        term_s = -term_s * x2 / static_cast<double>((2 * k) * (2 * k + 1));
        c += term_c;
        s += term_s;
    }
    return {c, s};
}

}  // namespace unit_root_detail

// e^(-2 pi i j / n), reduced to the first octant with integer arithmetic so that the symmetric values
// (0, +-1, +-sqrt(1/2), ...) come out exactly symmetric.
constexpr cplx dsp_unit_root(std::uint32_t j, std::uint32_t n) {
    using unit_root_detail::cos_sin_small;
    using unit_root_detail::half_pi;
    using unit_root_detail::root_d;
    j %= n;
    const std::uint32_t quadrant = (4 * j) / n;
    const std::uint32_t rest = 4 * j - quadrant * n;  // angle within the quadrant: (pi/2) rest / n
    root_d cs{};
    if (2 * rest <= n) {
        cs = cos_sin_small(half_pi * static_cast<double>(rest) / static_cast<double>(n));
    } else {
        const root_d sc = cos_sin_small(half_pi * static_cast<double>(n - rest) / static_cast<double>(n));
        cs = {sc.im, sc.re};
    }
    root_d angle{};  // cos and sin of the whole angle
    switch (quadrant) {
        case 0:
            angle = {cs.re, cs.im};
            break;
        case 1:
            angle = {-cs.im, cs.re};
            break;
        case 2:
            angle = {-cs.re, -cs.im};
            break;
        default:
            angle = {cs.im, -cs.re};
            break;
    }
    return {static_cast<float>(angle.re), static_cast<float>(-angle.im)};
}

}  // namespace zet
