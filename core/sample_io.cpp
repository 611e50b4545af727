#include "core/sample_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
            case ZET_FMXR_FORMAT_FLOAT32_HOST:
                read_channel<float>(row, src, in.stride, frames, 1.0f);
                break;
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
    for (std::uint32_t c = 0; c < channels; ++c) {
        void* dst = out.channels[c];
        const float* row = block.samples[c];
        const std::uint64_t stride = out.stride;
        switch (out.sample_format) {
            case ZET_FMXR_FORMAT_FLOAT32:
            case ZET_FMXR_FORMAT_FLOAT32_HOST:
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
