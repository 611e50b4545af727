#include "dsp/complex_rows.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {

namespace {

void multiply_portable(const cplx* a, const cplx* b, cplx* product, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
        const cplx x = a[k], y = b[k];
        product[k] = {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
    }
}

#if ZET_SIMD_AVX2
// Four values per register: the real parts of a against b, the imaginary parts of a against b with
// its halves swapped, then subtract in the real lanes and add in the imaginary ones.
ZET_TARGET_AVX2 std::uint32_t multiply_avx2(const cplx* a, const cplx* b, cplx* product,
                                            std::uint32_t count) {
    std::uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256 x = _mm256_loadu_ps(&a[k].re);
        const __m256 y = _mm256_loadu_ps(&b[k].re);
        const __m256 with_re = _mm256_mul_ps(_mm256_moveldup_ps(x), y);
        const __m256 with_im =
            _mm256_mul_ps(_mm256_movehdup_ps(x), _mm256_permute_ps(y, _MM_SHUFFLE(2, 3, 0, 1)));
        _mm256_storeu_ps(&product[k].re, _mm256_addsub_ps(with_re, with_im));
    }
    return k;
}
#endif

}  // namespace

void complex_rows_multiply(simd_path path, const cplx* a, const cplx* b, cplx* product, std::uint32_t count) {
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) done = multiply_avx2(a, b, product, count);
#endif
    multiply_portable(a + done, b + done, product + done, count - done);
}

}  // namespace zet
