#include "core/sample_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/simd.h"

#if ZET_SIMD_SSE2
#include <immintrin.h>
#endif

namespace zet {

namespace {

float sanitise(float v) {
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, -input_sample_limit, input_sample_limit);
}

template <class T>
void read_channel(float* row, const void* base, std::uint64_t stride, std::uint32_t frames, float scale) {
    const T* src = static_cast<const T*>(base);
    for (std::uint32_t i = 0; i < frames; ++i) {
        T v;
        std::memcpy(&v, src + std::uint64_t(i) * stride, sizeof(T));
        row[i] = sanitise(static_cast<float>(v) * scale);
    }
}

// t rounded half away from zero, for |t| < 2^31. Adding 0.5 before truncating would round in
// single precision: the float just below one half would come up to 1, and from 2^23 on, where the
// sum needs a bit that a float lacks, an odd whole t would tie to its even neighbour. Some C
// runtimes' roundf (MinGW's among them) do the same. The fraction is taken exactly instead, as the
// value less its whole part.
std::int32_t round_half_away(float t) {
    const auto whole = static_cast<std::int32_t>(t);  // toward zero
    const float fraction = t - static_cast<float>(whole);
    return fraction >= 0.5f ? whole + 1 : fraction <= -0.5f ? whole - 1 : whole;
}

std::int16_t int16_from_float(float v) {
    // v * 32768 rounded half away from zero, clamped.
    const float t = v * 32768.0f;
    if (!(t < 32767.0f)) return t >= 32767.0f ? 32767 : 0;
    if (t <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(round_half_away(t));
}

// Float samples, one or two to a frame, four frames at a time; returns the frames done, the rest
// go through read_channel. A lane keeps v where v is finite and clamped: maxps(v, -limit) and
// minps(t, limit) are the clamp for every finite v, and |v| < inf is false for infinities and NaN.
// The loads stay within the channel's own samples: the last one ends at this channel's sample of
// frame i + 3.
std::uint32_t read_float_frames(float* row, const float* src, std::uint64_t stride, std::uint32_t frames) {
#if ZET_SIMD_SSE2
    if (stride != 1 && stride != 2) return 0;
    const __m128 magnitude_bits = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 high = _mm_set1_ps(input_sample_limit);
    const __m128 low = _mm_set1_ps(-input_sample_limit);
    std::uint32_t i = 0;
    for (; i + 4 <= frames && (stride == 1 || i + 4 < frames); i += 4) {
        __m128 v;
        if (stride == 1) {
            v = _mm_loadu_ps(src + i);
        } else {
            const __m128 first = _mm_loadu_ps(src + 2 * std::uint64_t(i));
            const __m128 second = _mm_loadu_ps(src + 2 * std::uint64_t(i) + 4);
            v = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
        }
        const __m128 finite = _mm_cmplt_ps(_mm_and_ps(v, magnitude_bits), infinity);
        const __m128 clamped = _mm_min_ps(_mm_max_ps(v, low), high);
        _mm_storeu_ps(row + i, _mm_and_ps(clamped, finite));
    }
    return i;
#else
    static_cast<void>(row);
    static_cast<void>(src);
    static_cast<void>(stride);
    static_cast<void>(frames);
    return 0;
#endif
}

// Two rows written as one interleaved pair of float channels; returns the frames done.
std::uint32_t write_float_pair(const float* first, const float* second, float* dst, std::uint32_t frames) {
#if ZET_SIMD_SSE2
    std::uint32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128 a = _mm_loadu_ps(first + i);
        const __m128 b = _mm_loadu_ps(second + i);
        _mm_storeu_ps(dst + 2 * std::uint64_t(i), _mm_unpacklo_ps(a, b));
        _mm_storeu_ps(dst + 2 * std::uint64_t(i) + 4, _mm_unpackhi_ps(a, b));
    }
    return i;
#else
    static_cast<void>(first);
    static_cast<void>(second);
    static_cast<void>(dst);
    static_cast<void>(frames);
    return 0;
#endif
}

}  // namespace

std::int32_t q31_from_float(float v) {
    if (v >= 1.0f) return 2147483647;
    if (std::isnan(v)) return 0;
    // Below 1.0 the product is at most 2^31 - 128, so the rounding cannot leave the range.
    return round_half_away(std::max(v * 2147483648.0f, -2147483648.0f));
}

void sample_block_read(sample_block* block, const zet_fmxr_buffer_desc& in, std::uint32_t frames) {
    const std::uint32_t channels = std::min(in.channel_count, block->channel_capacity);
    block->channels = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        float* row = block->samples[c];
        const void* src = in.channels != nullptr ? in.channels[c] : nullptr;
        if (src == nullptr) {
            std::fill(row, row + frames, 0.0f);
            continue;
        }
        switch (in.sample_format) {
            case ZET_FMXR_FORMAT_FLOAT32:
            case ZET_FMXR_FORMAT_FLOAT32_HOST: {
                // x 1.0 changes no finite sample, and a NaN becomes 0 either way.
                const std::uint32_t done =
                    read_float_frames(row, static_cast<const float*>(src), in.stride, frames);
                read_channel<float>(row + done,
                                    static_cast<const float*>(src) + std::uint64_t(done) * in.stride,
                                    in.stride, frames - done, 1.0f);
                break;
            }
            case ZET_FMXR_FORMAT_INT16:
                read_channel<std::int16_t>(row, src, in.stride, frames, 1.0f / 32768.0f);
                break;
            case ZET_FMXR_FORMAT_INT32_IN:
            case ZET_FMXR_FORMAT_INT32:
                read_channel<std::int32_t>(row, src, in.stride, frames, 1.0f / 2147483648.0f);
                break;
            case ZET_FMXR_FORMAT_FLOAT64: {
                const double* d = static_cast<const double*>(src);
                for (std::uint32_t i = 0; i < frames; ++i) {
                    double v;
                    std::memcpy(&v, d + std::uint64_t(i) * in.stride, sizeof v);
                    row[i] =
                        std::isfinite(v) ? sanitise(static_cast<float>(std::clamp(v, -256.0, 256.0))) : 0.0f;
                }
                break;
            }
            default:
                std::fill(row, row + frames, 0.0f);
                break;  // unknown format: silence
        }
    }
}

void sample_block_write(const sample_block& block, const zet_fmxr_buffer_desc& out, std::uint32_t channels) {
    const bool float_format =
        out.sample_format == ZET_FMXR_FORMAT_FLOAT32 || out.sample_format == ZET_FMXR_FORMAT_FLOAT32_HOST;
    for (std::uint32_t c = 0; c < channels; ++c) {
        void* dst = out.channels[c];
        const float* row = block.samples[c];
        const std::uint64_t stride = out.stride;
        if (float_format && stride == 2 && c + 1 < channels &&
            out.channels[c + 1] == static_cast<void*>(static_cast<float*>(dst) + 1)) {
            // An interleaved pair: both channels at once, the remainder of each below.
            const std::uint32_t from =
                write_float_pair(row, block.samples[c + 1], static_cast<float*>(dst), block.frames);
            for (std::uint32_t i = from; i < block.frames; ++i)
                std::memcpy(static_cast<float*>(dst) + 1 + i * stride, &block.samples[c + 1][i],
                            sizeof(float));
            for (std::uint32_t i = from; i < block.frames; ++i)
                std::memcpy(static_cast<float*>(dst) + i * stride, &row[i], sizeof(float));
            ++c;
            continue;
        }
        switch (out.sample_format) {
            case ZET_FMXR_FORMAT_FLOAT32:
            case ZET_FMXR_FORMAT_FLOAT32_HOST:
                if (stride == 1) {
                    std::memcpy(dst, row, sizeof(float) * block.frames);
                    break;
                }
                for (std::uint32_t i = 0; i < block.frames; ++i)
                    std::memcpy(static_cast<float*>(dst) + i * stride, &row[i], sizeof(float));
                break;
            case ZET_FMXR_FORMAT_INT16:
                for (std::uint32_t i = 0; i < block.frames; ++i) {
                    const std::int16_t v = int16_from_float(row[i]);
                    std::memcpy(static_cast<std::int16_t*>(dst) + i * stride, &v, sizeof v);
                }
                break;
            case ZET_FMXR_FORMAT_INT32_IN:  // written like code 6
            case ZET_FMXR_FORMAT_INT32:
                for (std::uint32_t i = 0; i < block.frames; ++i) {
                    const std::int32_t v = q31_from_float(row[i]);
                    std::memcpy(static_cast<std::int32_t*>(dst) + i * stride, &v, sizeof v);
                }
                break;
            case ZET_FMXR_FORMAT_FLOAT64:
                for (std::uint32_t i = 0; i < block.frames; ++i) {
                    const double v = row[i];
                    std::memcpy(static_cast<double*>(dst) + i * stride, &v, sizeof v);
                }
                break;
            default:
                break;  // an unknown output format is not written
        }
    }
}

}  // namespace zet
