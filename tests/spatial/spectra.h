#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// Spectral measurements on the samples that leave the core: averaged (Welch) power and cross spectra,
// band powers, transfer functions and the interaural cross-correlation.
namespace zet::test {

using c64 = std::complex<double>;

inline void fft(std::vector<c64>& x, bool inverse = false) {
    const std::size_t n = x.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double turn = (inverse ? 2.0 : -2.0) * std::numbers::pi / double(len);
        const c64 step(std::cos(turn), std::sin(turn));
        for (std::size_t i = 0; i < n; i += len) {
            c64 w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const c64 a = x[i + k];
                const c64 b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
                w *= step;
            }
        }
    }
}

// The FFT length for a rate: about 85 ms, so that the lowest octave bands hold several bins.
inline std::size_t fft_length(std::uint32_t rate) {
    std::size_t n = 1;
    while (double(n) < 0.085 * rate) n <<= 1;
    return n;
}

// Averaged cross spectrum conj(X) Y over Hann-windowed, half-overlapping frames of [from, to).
// With x == y it is the power spectrum.
inline std::vector<c64> cross_spectrum(const std::vector<float>& x, const std::vector<float>& y,
                                       std::size_t from, std::size_t to, std::size_t n) {
    std::vector<c64> sum(n / 2 + 1), fx(n), fy(n);
    std::vector<double> window(n);
    for (std::size_t i = 0; i < n; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
    to = std::min({to, x.size(), y.size()});
    for (std::size_t start = from; start + n <= to; start += n / 2) {
        for (std::size_t i = 0; i < n; ++i) {
            fx[i] = window[i] * x[start + i];
            fy[i] = window[i] * y[start + i];
        }
        fft(fx);
        fft(fy);
        for (std::size_t k = 0; k <= n / 2; ++k) sum[k] += std::conj(fx[k]) * fy[k];
    }
    return sum;
}

inline std::vector<double> power_spectrum(const std::vector<float>& x, std::size_t from, std::size_t to,
                                          std::size_t n) {
    const std::vector<c64> s = cross_spectrum(x, x, from, to, n);
    std::vector<double> p(s.size());
    for (std::size_t k = 0; k < s.size(); ++k) p[k] = s[k].real();
    return p;
}

// Power in [lo, hi) Hz of a spectrum of an n-point FFT.
inline double band_power(const std::vector<double>& spectrum, double rate, std::size_t n, double lo,
                         double hi) {
    double p = 0.0;
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        const double f = double(k) * rate / double(n);
        if (f >= lo && f < hi) p += spectrum[k];
    }
    return p;
}

inline double power_db(double p) {
    return 10.0 * std::log10(std::max(p, 1e-300));
}

// Octave bands from 125 Hz to 8 kHz (edges at the centre over and times the square root of 2).
inline std::vector<double> octave_levels_db(const std::vector<double>& spectrum, double rate, std::size_t n) {
    std::vector<double> levels;
    for (double centre = 125.0; centre <= 8000.0 * 1.01; centre *= 2.0)
        levels.push_back(power_db(
            band_power(spectrum, rate, n, centre / std::numbers::sqrt2, centre * std::numbers::sqrt2)));
    return levels;
}

// The transfer function from x to y at f Hz, from the averaged spectra (nearest bin).
inline c64 transfer_at(const std::vector<c64>& sxy, const std::vector<c64>& sxx, double rate, std::size_t n,
                       double f) {
    const auto k = static_cast<std::size_t>(std::lround(f * double(n) / rate));
    return sxy[k] / sxx[k].real();
}

// The lag in frames at which y best matches x (positive: y comes later), within +-max_lag, from the
// cross spectrum of [from, to) between lo_hz and hi_hz.
inline double arrival_lag(const std::vector<float>& x, const std::vector<float>& y, std::size_t from,
                          std::size_t to, std::size_t n, std::size_t max_lag, double rate = 1.0,
                          double lo_hz = 0.0, double hi_hz = 1e300) {
    std::vector<c64> s = cross_spectrum(x, y, from, to, n);
    std::vector<c64> full(n);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const double f = double(k) * rate / double(n);
        full[k] = f >= lo_hz && f < hi_hz ? s[k] : c64();
    }
    for (std::size_t k = n / 2 + 1; k < n; ++k) full[k] = std::conj(full[n - k]);
    fft(full, true);
    double best = -1e300;
    long best_lag = 0;
    for (long lag = -long(max_lag); lag <= long(max_lag); ++lag) {
        const double v = full[std::size_t((lag + long(n)) % long(n))].real();
        if (v > best) {
            best = v;
            best_lag = lag;
        }
    }
    // A parabola through the peak and its neighbours places it between frames.
    auto at = [&](long lag) { return full[std::size_t((lag + long(n)) % long(n))].real(); };
    const double a = at(best_lag - 1), b = at(best_lag), c = at(best_lag + 1);
    const double d = a - 2.0 * b + c;
    return double(best_lag) + (d != 0.0 ? 0.5 * (a - c) / d : 0.0);
}

// Pink noise (-3 dB per octave) from white noise through a sum of first-order sections.
inline std::vector<float> pink_noise(std::size_t frames, float rms_value, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> y(frames);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : y) {
        const double w = white(gen);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    double s = 0.0;
    for (double v : y) s += v * v;
    const double g = rms_value / std::sqrt(s / double(std::max<std::size_t>(frames, 1)));
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) x[i] = float(g * y[i]);
    return x;
}

}  // namespace zet::test
