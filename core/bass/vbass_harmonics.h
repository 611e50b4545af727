#pragma once

#include <array>
#include <cstdint>

#include "dsp/complex.h"
#include "dsp/dft.h"

// The spectral core of virtual bass. Twice per block it takes a 64-sample frame of the low-band
// signal (complex, at the time-slot rate), transforms it, builds the second, third and fourth
// harmonics of the components inside the source range in a second spectrum, and overlap-adds that
// spectrum, turned back into two short time signals, into the accumulators of QMF bands 0 and 1.
//
// A harmonic of order h takes a source bin's phase times h and lands at h times its frequency; its
// magnitude is the source magnitude (the geometric mean of two neighbours where the third harmonic
// falls between source bins).
namespace zet {

inline constexpr std::uint32_t vbass_spectrum_length = 256;
inline constexpr std::uint32_t vbass_frame_length = 64;
inline constexpr std::uint32_t vbass_fold_length = 32;
inline constexpr std::uint32_t vbass_accumulator_length = 16;

// Per-bin weights of one harmonic from its start bin on.
struct vbass_harmonic_weights {
    std::int32_t start_bin;
    std::int32_t count;
    const float* weights;
};

// Second, third and fourth harmonic.
struct vbass_weight_set {
    std::array<vbass_harmonic_weights, 3> harmonic;
};

// rate_class: 0 at 32000 Hz, 1 at 44100 Hz, 2 at 48000 Hz and up; set 1 ... 3; null otherwise.
const vbass_weight_set* vbass_weight_set_for(std::uint32_t rate_class, std::int32_t set);

// What one call of the module needs of its parameter record.
struct vbass_settings {
    std::int32_t mode;                    // 0 off, 1 second, 2 and third, 3 and fourth harmonic
    std::array<float, 2> low_range;       // source range, cycles per time slot
    std::array<float, 3> harmonic_gains;  // linear: second, third, fourth
    const vbass_weight_set* weights;      // or null: every bin takes its harmonic's plain gain
    std::uint32_t bottom_position;        // lowest and highest hybrid sub-band position the
    std::uint32_t top_position;           // harmonics go into
};

// A complex value kept as real parts and imaginary parts side by side.
struct vbass_accumulator {
    std::array<float, vbass_accumulator_length> re;
    std::array<float, vbass_accumulator_length> im;
};

// Working rows of one frame, in the call's scratch.
struct vbass_frame_scratch {
    cplx* phases;           // u
    cplx* bins;             // Y, the harmonics
    cplx* transform_input;  // also the work rows of the fold
    cplx* spectrum;         // X
};

// Windows the 64 entries from frame on into a zeroed 256-entry row, rotated so that entry 43 lands at
// index 0, and transforms it forward scaled by 1/256 into scratch.spectrum.
void vbass_window_dft(const cplx* frame, const dft_setup& forward_256, cplx* work,
                      const vbass_frame_scratch& scratch);

// scratch.bins = the harmonics of scratch.spectrum that the settings ask for.
void vbass_generate(const vbass_settings& settings, const vbass_frame_scratch& scratch);

// Folds the harmonics into a band-0 and a band-1 frame of 32 values each, transforms both back and
// adds their first eight values into accumulator entries offset + 6 ... offset + 13 (offset 0 or 2).
// work holds 3 * 32 complex values; transform_work the inverse transform's own.
void vbass_fold_spectrum(cplx* bins, std::uint32_t offset, const dft_setup& inverse_32, cplx* transform_work,
                         vbass_accumulator* band0, vbass_accumulator* band1, cplx* work);

// P^(-1/3), through the runtime's power function.
float vbass_cube_root_recip(float value);

}  // namespace zet
