#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/filterbank/qmf.h"

namespace zet {
namespace {

enum class input_kind { random, large, tiny, zeros, mixed };

// Values that tell two paths apart: near-overflow values whose sums overflow to infinities and NaN,
// subnormals whose products underflow, signed zeros, and a mixture with infinities and NaN of
// either sign and payload.
float input_value(input_kind kind, std::mt19937& random) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    switch (kind) {
        case input_kind::random:
            return unit(random);
        case input_kind::large:
            return unit(random) * 3.0e38f;
        case input_kind::tiny:
            return std::ldexp(unit(random), -126 - static_cast<int>(random() % 24));
        case input_kind::zeros:
            return random() % 2 == 0 ? 0.0f : -0.0f;
        case input_kind::mixed:
            break;
    }
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(),
                              -1.0e-40f,
                              3.0e38f,
                              std::bit_cast<float>(0xffc12345u)};
    if (random() % 16 == 0) return specials[random() % 9];
    return std::ldexp(unit(random), static_cast<int>(random() % 200) - 140);
}

// The same bits, or NaN on both sides: which NaN an operation on two NaNs keeps is the compiler's
// choice (it may swap the operands), in the portable loop as much as in the wide one.
bool same_value(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

::testing::AssertionResult same_floats(const float* a, const float* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!same_value(a[i], b[i]))
            return ::testing::AssertionFailure() << "at " << i << ": " << a[i] << " against " << b[i];
    return ::testing::AssertionSuccess();
}

struct kernel_memory {
    std::vector<unsigned char> bytes;
    qmf_kernel_state* state;
    kernel_memory(std::uint32_t channels, std::uint32_t bands)
        : bytes(qmf_dft_size(channels, bands), 0xff), state(qmf_dft_init(channels, bands, bytes.data())) {}
    std::size_t history_values() const {
        return std::size_t{state->channels} * qmf_delay_slots * state->bands;
    }
};

// Both kernels on every vector path this processor runs against the portable ones, over more slots
// than the history holds: every row, every output sample and every stored slot and stage, bit for bit.
TEST(QmfKernels, EveryVectorPathGivesThePortableBits) {
    const input_kind kinds[] = {input_kind::random, input_kind::large, input_kind::tiny, input_kind::zeros,
                                input_kind::mixed};
    constexpr std::uint32_t slots = 12;
    std::mt19937 random(2718);
    for (const simd_path path : {simd_path::sse2, simd_path::avx2}) {
        if (!simd_path_runs(path)) continue;
        for (std::uint32_t bands : {64u, 128u, 256u}) {
            for (std::uint32_t channels = 1; channels <= 8; ++channels) {
                for (input_kind kind : kinds) {
                    SCOPED_TRACE(::testing::Message()
                                 << "path " << static_cast<int>(path) << ", M " << bands << ", " << channels
                                 << " channels, input " << static_cast<int>(kind));
                    kernel_memory wide_analysis(channels, bands), portable_analysis(channels, bands);
                    kernel_memory wide_synthesis(channels, bands), portable_synthesis(channels, bands);
                    qmf_kernel_use_path(wide_analysis.state, path);
                    qmf_kernel_use_path(wide_synthesis.state, path);
                    qmf_kernel_use_path(portable_analysis.state, simd_path::portable);
                    qmf_kernel_use_path(portable_synthesis.state, simd_path::portable);
                    std::vector<float> x(bands);
                    std::vector<cplx> wide_row(bands), portable_row(bands), hostile_row(bands);
                    std::vector<float> wide_out(bands), portable_out(bands);
                    for (std::uint32_t s = 0; s < slots; ++s) {
                        const std::uint32_t ring = s % qmf_delay_slots;
                        for (std::uint32_t c = 0; c < channels; ++c) {
                            for (float& v : x) v = input_value(kind, random);
                            qmf_analysis_kernel(wide_analysis.state, c, ring, x.data(), wide_row.data());
                            qmf_analysis_kernel(portable_analysis.state, c, ring, x.data(),
                                                portable_row.data());
                            ASSERT_TRUE(same_floats(&wide_row[0].re, &portable_row[0].re, 2 * bands))
                                << "slot " << s;

                            // The synthesis takes rows of the same kind of values, all or part of the bands.
                            for (cplx& v : hostile_row)
                                v = {input_value(kind, random), input_value(kind, random)};
                            const std::uint32_t count = s % 3 == 2 ? bands - 1 - s : bands;
                            qmf_synthesis_kernel(wide_synthesis.state, c, hostile_row.data(), count,
                                                 wide_out.data());
                            qmf_synthesis_kernel(portable_synthesis.state, c, hostile_row.data(), count,
                                                 portable_out.data());
                            ASSERT_TRUE(same_floats(wide_out.data(), portable_out.data(), bands))
                                << "slot " << s;
                        }
                        ASSERT_TRUE(same_floats(wide_analysis.state->history,
                                                portable_analysis.state->history,
                                                wide_analysis.history_values()));
                        ASSERT_TRUE(same_floats(wide_synthesis.state->history,
                                                portable_synthesis.state->history,
                                                wide_synthesis.history_values()));
                    }
                }
            }
        }
    }
}

// Init takes the widest path this processor runs.
TEST(QmfKernels, InitChoosesTheWidestPath) {
    kernel_memory k(2, 64);
    EXPECT_EQ(k.state->path, simd_widest_path());
    EXPECT_EQ(k.state->dft.plain.path, simd_widest_path());
    EXPECT_TRUE(simd_path_runs(simd_widest_path()));
}

}  // namespace
}  // namespace zet
