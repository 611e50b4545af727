#include "core/bass/vbass_harmonics.h"

#include <algorithm>
#include <cmath>

#include "core/bass/vbass_tables.h"
#include "dsp/unit_root.h"

namespace zet {

namespace {

constexpr std::uint32_t highest_source_bin = 192;
constexpr std::uint32_t window_peak = 43;           // frame entry that lands at index 0 of the transform
constexpr float tiny_part = 1.1920929e-7f;          // 2^-23: a bin this small in both parts has no phase
constexpr float smallest_normal = 1.17549435e-38f;  // 2^-126

// Plain gains of the harmonics relative to their linear gain.
constexpr float second_gain = 2.0f;
constexpr float third_gain = 1.632993f;
constexpr float fourth_gain = 1.4142135f;

constexpr float half_sqrt2 = 0.70710677f;
constexpr cplx turn_eighth{half_sqrt2, half_sqrt2};          // e^(j pi/4)
constexpr cplx turn_three_eighths{-half_sqrt2, half_sqrt2};  // e^(j 3 pi/4)
constexpr cplx turn_minus_eighth{half_sqrt2, -half_sqrt2};   // e^(-j pi/4)

// Bins -8 ... 39 of the harmonics are turned by e^(-j 5 pi i / 32) before the fold.
constexpr std::int32_t fold_first_bin = -8;
constexpr std::int32_t fold_last_bin = 39;
constexpr auto fold_rotation = [] {
    std::array<cplx, fold_last_bin - fold_first_bin + 1> r{};
    for (std::int32_t i = fold_first_bin; i <= fold_last_bin; ++i)
        r[static_cast<std::size_t>(i - fold_first_bin)] =
            dsp_unit_root(static_cast<std::uint32_t>(5 * i + 320), 64);
    return r;
}();

cplx mul(cplx a, cplx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
cplx scale(cplx a, float g) {
    return {g * a.re, g * a.im};
}
cplx times_j(cplx a) {
    return {-a.im, a.re};
}
void add_to(cplx& sum, cplx a) {
    sum.re = sum.re + a.re;
    sum.im = sum.im + a.im;
}
float power(cplx a) {
    return a.re * a.re + a.im * a.im;
}

// Bin of the spectrum at 256 x an edge of the source range (cycles per slot), at most 192.
std::uint32_t source_bin(float edge) {
    const float bin = std::floor(256.0f * edge);
    if (!(bin >= 0.0f)) return 0;
    return bin >= static_cast<float>(highest_source_bin) ? highest_source_bin
                                                         : static_cast<std::uint32_t>(bin);
}

cplx unit_phase(cplx x) {
    if (std::fabs(x.re) <= tiny_part && std::fabs(x.im) <= tiny_part) return {0.0f, 0.0f};
    const float magnitude = std::sqrt(power(x));
    return {x.re / magnitude, x.im / magnitude};
}

// Index of bin 256 - e (bin 0 for e = 0).
std::uint32_t mirrored(std::uint32_t e) {
    return (vbass_spectrum_length - e) & (vbass_spectrum_length - 1);
}

void vbass_normalise_phases(const cplx* spectrum, cplx* phases, std::uint32_t low, std::uint32_t high,
                            std::uint32_t step) {
    const std::uint32_t first = low & ~3u;
    for (std::uint32_t e = first; e <= high; e += step) phases[e] = unit_phase(spectrum[e]);
    const std::uint32_t mirrored_high = std::min<std::uint32_t>(high, 62);
    for (std::uint32_t e = first; e <= mirrored_high; e += step)
        phases[mirrored(e)] = unit_phase(spectrum[mirrored(e)]);
}

// The gain of a harmonic at its output bins: the plain gain, or from the start bin on the plain gain
// times a weight. The third harmonic indexes its weights by bin; the others take them in order, one
// per bin of a loop, starting again with every loop.
struct harmonic_gain {
    float plain;
    const vbass_harmonic_weights* weights;
    std::int32_t taken;

    void restart() { taken = 0; }
    float in_order(std::uint32_t bin) {
        if (weights == nullptr || static_cast<std::int32_t>(bin) < weights->start_bin) return plain;
        return plain * weights->weights[taken++];
    }
    float by_bin(std::uint32_t bin) const {
        if (weights == nullptr || static_cast<std::int32_t>(bin) < weights->start_bin) return plain;
        return plain * weights->weights[static_cast<std::int32_t>(bin) - weights->start_bin];
    }
};

harmonic_gain gain_of(const vbass_settings& settings, std::uint32_t harmonic, float factor) {
    return {settings.harmonic_gains[harmonic] * factor,
            settings.weights != nullptr ? &settings.weights->harmonic[harmonic] : nullptr, 0};
}

// Output bin i from source bin 4i, with twice its phase.
void vbass_second_harmonic(const vbass_settings& settings, const cplx* x, const cplx* u, cplx* y,
                           std::uint32_t low, std::uint32_t high) {
    harmonic_gain gain = gain_of(settings, 0, second_gain);
    const std::uint32_t first = std::min(low / 4, highest_source_bin);
    const std::uint32_t last = std::min(high / 4, highest_source_bin);
    for (std::uint32_t i = first; i <= last; ++i)
        add_to(y[i], scale(mul(mul(x[4 * i], u[4 * i]), turn_eighth), gain.in_order(i)));
    gain.restart();
    for (std::uint32_t i = std::max(1u, first); i <= std::min(last, 15u); ++i)
        add_to(y[mirrored(i)],
               scale(mul(mul(x[mirrored(4 * i)], u[mirrored(4 * i)]), turn_eighth), gain.in_order(i)));
}

// Output bin i from source 8i/3 with three times its phase: from one bin where 8i/3 is whole, else
// from the two neighbours, weighted 2/3 and 1/3 in magnitude and phase.
cplx third_from(const cplx* x, const cplx* u, std::uint32_t bin, bool mirror) {
    const std::uint32_t source = (8 * bin) / 3;
    const std::uint32_t remainder = 8 * bin - 3 * source;
    const auto at = [&](std::uint32_t k) { return mirror ? mirrored(k) : k; };
    if (remainder == 0) {
        const cplx phase = u[at(source)];
        return times_j(mul(x[at(source)], mul(phase, phase)));
    }
    const cplx near = x[at(source)];
    const cplx next = x[at(source + 1)];
    const cplx once = remainder == 2 ? near : next;
    const cplx twice = remainder == 2 ? next : near;
    const float twice_power = power(twice);
    const float product = twice_power * twice_power * power(once);
    if (!(product >= smallest_normal)) return {0.0f, 0.0f};
    return scale(times_j(mul(once, mul(twice, twice))), vbass_cube_root_recip(product));
}

void vbass_third_harmonic(const vbass_settings& settings, const cplx* x, const cplx* u, cplx* y,
                          std::uint32_t low, std::uint32_t high) {
    const harmonic_gain gain = gain_of(settings, 1, third_gain);
    const std::uint32_t first = std::min(3 * low / 8, highest_source_bin);
    const std::uint32_t last = std::min(3 * high / 8, highest_source_bin);
    for (std::uint32_t i = first; i <= last; ++i)
        add_to(y[i], scale(third_from(x, u, i, false), gain.by_bin(i)));
    for (std::uint32_t i = std::max(1u, first); i <= std::min(last, 23u); ++i)
        add_to(y[mirrored(i)], scale(third_from(x, u, i, true), gain.by_bin(i)));
}

// Output bin i from source bin 2i, with four times its phase.
void vbass_fourth_harmonic(const vbass_settings& settings, const cplx* x, const cplx* u, cplx* y,
                           std::uint32_t low, std::uint32_t high) {
    harmonic_gain gain = gain_of(settings, 2, fourth_gain);
    const auto cube = [](cplx p) { return mul(mul(p, p), p); };
    const std::uint32_t first = std::min(low / 2, highest_source_bin);
    const std::uint32_t last = std::min(high / 2, highest_source_bin);
    for (std::uint32_t i = first; i <= last; ++i)
        add_to(y[i], scale(mul(mul(x[2 * i], cube(u[2 * i])), turn_three_eighths), gain.in_order(i)));
    gain.restart();
    for (std::uint32_t i = std::max(1u, first); i <= std::min(last, 31u); ++i)
        add_to(y[mirrored(i)],
               scale(mul(mul(x[mirrored(2 * i)], cube(u[mirrored(2 * i)])), turn_three_eighths),
                     gain.in_order(i)));
}

// Adds the first eight values of a band's inverse transform, weighted and turned, into the accumulator.
void overlap_add(vbass_accumulator* acc, const cplx* values, std::uint32_t offset, cplx turn) {
    for (std::uint32_t n = 0; n < 8; ++n) {
        const cplx v = mul(scale(values[n], vbass_output_weights[n]), turn);
        const std::uint32_t at = offset + 6 + n;
        acc->re[at] = acc->re[at] + v.re;
        acc->im[at] = acc->im[at] + v.im;
    }
}

}  // namespace

float vbass_cube_root_recip(float value) {
    return std::pow(value, -1.0f / 3.0f);
}

void vbass_window_dft(const cplx* frame, const dft_setup& forward_256, cplx* work,
                      const vbass_frame_scratch& scratch) {
    cplx* t = scratch.transform_input;
    constexpr std::uint32_t after_peak = vbass_frame_length - window_peak;  // entries 43 ... 63
    for (std::uint32_t n = window_peak; n < vbass_frame_length; ++n)
        t[n - window_peak] = scale(frame[n], vbass_analysis_window[n]);
    std::fill(t + after_peak, t + vbass_spectrum_length - window_peak, cplx{0.0f, 0.0f});
    for (std::uint32_t n = 0; n < window_peak; ++n)
        t[vbass_spectrum_length - window_peak + n] = scale(frame[n], vbass_analysis_window[n]);
    dft_forward(forward_256, t, scratch.spectrum, work);
}

void vbass_generate(const vbass_settings& settings, const vbass_frame_scratch& scratch) {
    cplx* y = scratch.bins;
    std::fill(y, y + vbass_spectrum_length, cplx{0.0f, 0.0f});
    const std::int32_t mode = settings.mode;
    if (mode < 1 || mode > 3) return;
    const cplx* x = scratch.spectrum;
    cplx* u = scratch.phases;
    const std::uint32_t low = source_bin(settings.low_range[0]);
    const std::uint32_t high = source_bin(settings.low_range[1]);
    vbass_normalise_phases(x, u, low, high, mode == 3 ? 2u : 4u);
    if (mode == 3) vbass_fourth_harmonic(settings, x, u, y, low, high);
    if (mode >= 2) vbass_third_harmonic(settings, x, u, y, low, high);
    vbass_second_harmonic(settings, x, u, y, low, high);
}

void vbass_fold_spectrum(cplx* bins, std::uint32_t offset, const dft_setup& inverse_32, cplx* transform_work,
                         vbass_accumulator* band0, vbass_accumulator* band1, cplx* work) {
    for (std::int32_t i = fold_first_bin; i <= fold_last_bin; ++i) {
        cplx& bin = bins[static_cast<std::uint32_t>(i) & (vbass_spectrum_length - 1)];
        bin = mul(bin, fold_rotation[static_cast<std::size_t>(i - fold_first_bin)]);
    }
    cplx* frame = work;
    cplx* values = work + vbass_fold_length;
    // Band 0: bins 0 ... 7, the crossfade region 8 ... 23 falling, and the negative bins -8 ... -1.
    std::copy(bins, bins + 8, frame);
    for (std::uint32_t n = 0; n < 16; ++n) frame[8 + n] = scale(bins[8 + n], vbass_fall_window[n]);
    std::copy(bins + vbass_spectrum_length - 8, bins + vbass_spectrum_length, frame + 24);
    dft_inverse(inverse_32, frame, values, transform_work);
    overlap_add(band0, values, offset, turn_three_eighths);
    // Band 1, one QMF band up: bins 32 ... 39, the crossfade region rising, then bins 24 ... 31.
    std::copy(bins + 32, bins + 40, frame);
    for (std::uint32_t n = 0; n < 16; ++n) frame[8 + n] = scale(bins[8 + n], vbass_rise_window[n]);
    std::copy(bins + 24, bins + 32, frame + 24);
    dft_inverse(inverse_32, frame, values, transform_work);
    overlap_add(band1, values, offset, turn_minus_eighth);
}

}  // namespace zet
