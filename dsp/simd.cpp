#include "dsp/simd.h"

namespace zet {

bool simd_path_runs(simd_path path) {
    switch (path) {
        case simd_path::portable:
            return true;
        case simd_path::sse2:
            return ZET_SIMD_SSE2 != 0;
        case simd_path::avx2:
#if ZET_SIMD_AVX2
            // The compiler's run-time library reads the processor's feature bits once at start-up,
            // including whether the operating system saves the AVX registers.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
#else
            return false;
#endif
    }
    return false;
}

simd_path simd_widest_path() {
    if (simd_path_runs(simd_path::avx2)) return simd_path::avx2;
    if (simd_path_runs(simd_path::sse2)) return simd_path::sse2;
    return simd_path::portable;
}

}  // namespace zet
