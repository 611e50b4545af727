#pragma once

#include <array>
#include <cstdint>

// The instruction sets a vector kernel can run on. Every path does the operations of the portable
// loop, lane by lane and in the same order, so all of them give the same bits; the portable loops
// stay as their reference. A kernel's state records the path chosen when it was set up, so the
// processor is asked once, when a module is initialised, and never on the way through a block.
//
// SSE2 is the baseline of every x86-64 target. AVX2 is chosen only where the processor (and the
// operating system, which must save the wider registers) offers it; its functions carry the
// instruction set as a per-function target, so nothing else in the build assumes it.
namespace zet {

enum class simd_path : std::uint8_t {
    portable,  // plain C++
    sse2,      // four floats per register
    avx2,      // eight floats per register
};

inline constexpr std::array<simd_path, 3> simd_all_paths = {simd_path::portable, simd_path::sse2,
                                                            simd_path::avx2};

// Whether this build has the path and this processor runs it.
bool simd_path_runs(simd_path path);

// The widest path that runs here.
simd_path simd_widest_path();

}  // namespace zet

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define ZET_SIMD_SSE2 1
#define ZET_SIMD_AVX2 1
// On a function: compile it for AVX2 (without FMA, so that nothing is contracted).
#define ZET_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define ZET_SIMD_SSE2 0
#define ZET_SIMD_AVX2 0
#endif
