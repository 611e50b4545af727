/*
 * Checks the transforms against a naive double-precision sum, then requires work in place and on
 * the other vector paths to repeat the same bits. Seeded random input goes through a set-up, which
 * carries length, scaling and path, and through a work buffer sized by the caller; the result is
 * reduced to one relative error. Further tests cover the round trip, the packed layout of real
 * spectra, set-ups that are refused, and the absence of heap allocation.
 */
#include "dsp/dft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "alloc_trap.h"

namespace zet {
namespace {

using cd = std::complex<double>;

// 2 and 16 are missing because they are refused, as a later test expects. The allocation test runs
// over this list with fixed buffers of 256 values, so a longer length here needs larger buffers
// there.
constexpr std::uint32_t complex_lengths[] = {4, 8, 32, 64, 128, 256};
constexpr dft_scaling scalings[] = {dft_scaling::none, dft_scaling::forward_by_length,
                                    dft_scaling::inverse_by_length};

// The fixed seed makes a failure repeatable. Both parts lie between -1 and 1, which is what gives
// the absolute tolerances further down their meaning.
std::vector<cplx> random_values(std::uint32_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cplx> v(count);
    for (auto& z : v) z = {u(rng), u(rng)};
    return v;
}

// Naive transform in double precision, with the scale the set-up should apply.
std::vector<cd> reference(const std::vector<cplx>& in, bool inverse, double scale) {
    const std::size_t n = in.size();
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<cd> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        cd sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // The product is reduced modulo n before the angle is formed, which keeps it below one
            // full turn and the sine and cosine accurate. For n = 8 and k = j = 7, 49 becomes 1,
            // an eighth of a turn.
            const double angle =
                sign * 2.0 * M_PI * static_cast<double>((k * j) % n) / static_cast<double>(n);
            sum += cd(in[j].re, in[j].im) * cd(std::cos(angle), std::sin(angle));
        }
        out[k] = sum * scale;
    }
    return out;
}

// Largest error of any bin, relative to the RMS magnitude of the reference spectrum.
double relative_error(const std::vector<cplx>& got, const std::vector<cd>& want) {
    // Dividing by the RMS of the whole spectrum, not by each bin, keeps bins near zero from
    // blowing up the error. The reference must not be zero throughout. Its size sets the number of
    // bins compared, so the other row has to be at least as long.
    double power = 0.0;
    double worst = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) {
        power += std::norm(want[k]);
        worst = std::max(worst, std::abs(cd(got[k].re, got[k].im) - want[k]));
    }
    return worst / std::sqrt(power / static_cast<double>(want.size()));
}

TEST(Dft, ComplexTransformsMatchDoublePrecisionForEveryLengthAndScaling) {
    for (const std::uint32_t n : complex_lengths) {
        for (const dft_scaling scaling : scalings) {
            for (const bool inverse : {false, true}) {
                SCOPED_TRACE(testing::Message() << "N " << n << " scaling " << static_cast<int>(scaling)
                                                << (inverse ? " inverse" : " forward"));
                const dft_setup setup = dft_complex_setup(n, scaling);
                ASSERT_TRUE(dft_valid(setup));
                // The factor 1 / N belongs to one direction at most. With forward_by_length and N
                // = 64, the forward transform is scaled by 1 / 64 and the inverse by 1; with none,
                // both stay at 1.
                const bool scaled = inverse ? scaling == dft_scaling::inverse_by_length
                                            : scaling == dft_scaling::forward_by_length;
                const double scale = scaled ? 1.0 / n : 1.0;
                double worst = 0.0;
                for (std::uint32_t seed = 1; seed <= 4; ++seed) {
                    // Mixing the length into the seed gives each length its own input: round 1
                    // uses seed 981 for 4 points and 1233 for 256.
                    const std::vector<cplx> in = random_values(n, seed * 977 + n);
                    std::vector<cplx> out(n), work(dft_work_values(n));
                    (inverse ? dft_inverse : dft_forward)(setup, in.data(), out.data(), work.data());
                    worst = std::max(worst, relative_error(out, reference(in, inverse, scale)));

                    // In place, and every vector path this processor runs, give the same bits.
                    std::vector<cplx> same = in;
                    (inverse ? dft_inverse : dft_forward)(setup, same.data(), same.data(), work.data());
                    for (std::uint32_t k = 0; k < n; ++k) {
                        ASSERT_EQ(same[k].re, out[k].re);
                        ASSERT_EQ(same[k].im, out[k].im);
                    }
                    for (const simd_path path : simd_all_paths) {
                        // A path the processor lacks must be skipped, since calling it could stop
                        // the whole test program on an illegal instruction.
                        if (!simd_path_runs(path)) continue;
                        // Only the path is changed in the copy, so length and scaling are the same
                        // and any difference comes from the vector code.
                        dft_setup forced = setup;
                        forced.path = path;
                        std::vector<cplx> other(n);
                        (inverse ? dft_inverse : dft_forward)(forced, in.data(), other.data(), work.data());
                        for (std::uint32_t k = 0; k < n; ++k) {
                            ASSERT_EQ(other[k].re, out[k].re)
                                << "path " << static_cast<int>(path) << " at " << k;
                            ASSERT_EQ(other[k].im, out[k].im)
                                << "path " << static_cast<int>(path) << " at " << k;
                        }
                    }
                }
                // Measured: at most 3.2 float epsilons (1.19e-7) at 256 points, growing with log2 N.
                EXPECT_LT(worst, 1.0e-7 * std::log2(n)) << worst;
            }
        }
    }
}

TEST(Dft, ForwardThenInverseReturnsTheInput) {
    for (const std::uint32_t n : complex_lengths) {
        SCOPED_TRACE(n);
        const std::vector<cplx> in = random_values(n, 7 + n);
        std::vector<cplx> spectrum(n), back(n), work(dft_work_values(n));
        // Either direction may carry the 1/N.
        for (const dft_scaling scaling : {dft_scaling::forward_by_length, dft_scaling::inverse_by_length}) {
            // Scaling by none is left out because the round trip would then return N times the
            // input, for instance 32 times at 32 points.
            const dft_setup setup = dft_complex_setup(n, scaling);
            dft_forward(setup, in.data(), spectrum.data(), work.data());
            dft_inverse(setup, spectrum.data(), back.data(), work.data());
            for (std::uint32_t i = 0; i < n; ++i) {
                EXPECT_NEAR(back[i].re, in[i].re, 4e-7f);
                EXPECT_NEAR(back[i].im, in[i].im, 4e-7f);
            }
        }
    }
}

TEST(Dft, RealTransformMatchesTheComplexOneInPackedLayout) {
    constexpr std::uint32_t n = 32;
    for (const dft_scaling scaling : scalings) {
        SCOPED_TRACE(static_cast<int>(scaling));
        const dft_setup real = dft_real_setup(n, scaling);
        const dft_setup full = dft_complex_setup(n, scaling);
        ASSERT_TRUE(dft_valid(real));
        const std::vector<cplx> random = random_values(n, 99);
        std::vector<float> in(n);
        std::vector<cplx> as_complex(n), spectrum(n), work(dft_work_values(n));
        for (std::uint32_t i = 0; i < n; ++i) {
            in[i] = random[i].re;
            as_complex[i] = {in[i], 0.0f};
        }
        std::vector<float> packed(n);
        dft_real_forward(real, in.data(), packed.data(), work.data());
        dft_forward(full, as_complex.data(), spectrum.data(), work.data());
        // Only the forward direction exists in this comparison, so inverse_by_length must behave
        // like none and leave the spectrum unscaled.
        const double scale = scaling == dft_scaling::forward_by_length ? 1.0 / n : 1.0;
        const std::vector<cd> want = reference(as_complex, false, scale);

        // Bins 0 ... N/2 are all the classifier reads; compare them with the reference and with the
        // complex transform of the same values.
        std::vector<cplx> unpacked(n / 2 + 1);
        // For real input the first and the middle bin have no imaginary part, so the two real
        // values share the first two places. The 15 bins between them follow as pairs: 2 + 2 * 15
        // = 32 floats, the length of the input. The upper bins are conjugates of these and are not
        // stored.
        unpacked[0] = {packed[0], 0.0f};
        unpacked[n / 2] = {packed[1], 0.0f};
        for (std::uint32_t k = 1; k < n / 2; ++k) unpacked[k] = {packed[2 * k], packed[2 * k + 1]};
        EXPECT_LT(relative_error(unpacked, {want.begin(), want.begin() + n / 2 + 1}), 3e-7);
        std::vector<cd> complex_bins;
        for (std::uint32_t k = 0; k <= n / 2; ++k) complex_bins.emplace_back(spectrum[k].re, spectrum[k].im);
        EXPECT_LT(relative_error(unpacked, complex_bins), 3e-7);

        std::vector<float> same = in;
        dft_real_forward(real, same.data(), same.data(), work.data());
        // This is exact equality of all 32 floats, without a tolerance: input and output may be
        // the same buffer.
        EXPECT_EQ(same, packed);
        for (const simd_path path : simd_all_paths) {
            if (!simd_path_runs(path)) continue;
            dft_setup forced = real;
            forced.path = path;
            std::vector<float> other(n);
            dft_real_forward(forced, in.data(), other.data(), work.data());
            EXPECT_EQ(other, packed) << "path " << static_cast<int>(path);
        }
    }
}

TEST(Dft, RealTransformOfAnAlternatingSignalHasOnlyTheMeanAndNyquistBins) {
    // a + b, a - b, ... : X[0] = 32 a, X[16] = 32 b, nothing else.
    std::vector<float> in(32), packed(32);
    // Here a = 0.5 and b = 0.25, since 0.75 is their sum and 0.25 their difference. That gives 32
    // * 0.5 = 16 in the first place and 32 * 0.25 = 8 in the second.
    for (std::uint32_t i = 0; i < 32; ++i) in[i] = i % 2 == 0 ? 0.75f : 0.25f;
    std::vector<cplx> work(dft_work_values(32));
    dft_real_forward(dft_real_setup(32, dft_scaling::none), in.data(), packed.data(), work.data());
    EXPECT_FLOAT_EQ(packed[0], 16.0f);
    EXPECT_FLOAT_EQ(packed[1], 8.0f);
    for (std::uint32_t i = 2; i < 32; ++i) EXPECT_NEAR(packed[i], 0.0f, 2e-6f) << i;
}

TEST(Dft, UnsupportedSetUpsWriteZerosOfTheRequestedLength) {
    const cplx junk{3.0f, -5.0f};
    // The output has 21 elements so that the one just past the longest request, 20, can still be
    // examined.
    std::vector<cplx> in(20, junk), work(20), out(21, junk);
    for (const std::uint32_t n : {0u, 1u, 2u, 16u, 20u}) {
        // A refused set-up still remembers the requested length, and the transforms use it to
        // clear exactly that many values. For 0 nothing may be written, so the first element keeps
        // its junk.
        const dft_setup setup = dft_complex_setup(n, dft_scaling::none);
        EXPECT_FALSE(dft_valid(setup)) << n;
        // The junk is restored for each length, otherwise zeros left by the previous one would
        // pass as written by this one.
        std::fill(out.begin(), out.end(), junk);
        dft_forward(setup, in.data(), out.data(), work.data());
        for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i].re, 0.0f);
        EXPECT_EQ(out[n].re, junk.re) << "wrote past the requested length";
        dft_inverse(setup, in.data(), out.data(), work.data());
        for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i].im, 0.0f);
    }
    // 64 points are valid for a complex set-up but not for a real one.
    EXPECT_FALSE(dft_valid(dft_real_setup(64, dft_scaling::none)));

    // A set-up of the other kind is refused as well.
    std::vector<float> real_out(32, 1.0f), real_in(32, 1.0f);
    // Both set-ups below are valid in themselves; only the pairing with the transform is wrong.
    // The outputs start out non-zero, so the zeros must come from the call.
    std::vector<cplx> big(32, junk), big_out(32, junk), big_work(32);
    dft_real_forward(dft_complex_setup(32, dft_scaling::none), real_in.data(), real_out.data(),
                     big_work.data());
    EXPECT_EQ(real_out, std::vector<float>(32, 0.0f));
    dft_forward(dft_real_setup(32, dft_scaling::none), big.data(), big_out.data(), big_work.data());
    for (const cplx& z : big_out) EXPECT_EQ(z.re, 0.0f);
}

TEST(Dft, SetUpAndTransformsAllocateNothing) {
    // The vectors are built before the trap, so their own allocations are not counted. They have
    // the size of the longest transform and serve the shorter ones too.
    std::vector<cplx> in = random_values(256, 5), out(256), work(256);
    std::vector<float> real(32, 0.5f), packed(32);
    test::alloc_trap trap;
    for (const std::uint32_t n : complex_lengths) {
        const dft_setup setup = dft_complex_setup(n, dft_scaling::forward_by_length);
        dft_forward(setup, in.data(), out.data(), work.data());
        dft_inverse(setup, out.data(), out.data(), work.data());
    }
    dft_real_forward(dft_real_setup(32, dft_scaling::none), real.data(), packed.data(), work.data());
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zet
