/*
 * A peak limiter that looks one sub-block ahead. For each sub-block it measures one peak over all
 * channels, derives one gain from it, and lets the previous sub-block out of the delay line while
 * the gain fades from its old to its new value. The gain is the product of a fast part, which
 * catches peaks, and a slow part, which takes over lasting reduction. A limiter from
 * peaklim_create stays idle until it is enabled and has a sample rate, and handles no channel
 * until a channel count is set.
 */
#include "core/output/peaklim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/output/peaklim_tables.h"
#include "dsp/carve.h"
#include "dsp/level.h"
#include "dsp/vector.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {
namespace {

constexpr float default_output_scale = 1.0f / 256.0f;
constexpr float output_gain = 256.0f;                      // the fixed gain behind the output scales
constexpr float slow_takeover_gain = 0.84140015f;          // about -1.5 dB: the fast gain's largest share
constexpr float slow_takeover_recip = 2.0f * 0.59423828f;  // 1/0.8414 within rounding
constexpr std::uint32_t gather_chunk = 256;                // the longest sub-block

// The lengths listed here are the ones the limiter supports: for any other length the null result
// makes peaklim_create fail.
const float* window_for(std::uint32_t sub_block_length) {
    switch (sub_block_length) {
        case 32:
            return peaklim_tables::window_32.data();
        case 40:
            return peaklim_tables::window_40.data();
        case 64:
            return peaklim_tables::window_64.data();
        case 128:
            return peaklim_tables::window_128.data();
        case 256:
            return peaklim_tables::window_256.data();
        default:
            return nullptr;
    }
}

// The number of sub-blocks the gain is held after an attack before it may release. Shorter
// sub-blocks hold for more of them: 3 * 32 = 96, 2 * 40 = 80 and 1 * 64 = 64 samples.
std::int32_t hold_limit_for(std::uint32_t sub_block_length) {
    switch (sub_block_length) {
        case 32:
            return 3;
        case 40:
            return 2;
        default:
            return 1;
    }
}

// The constants are applied once per sub-block, so they depend on the rate and the sub-block
// length together. A pair that is not in the table gives null.
const peaklim_time_constants* time_constants_for(std::int32_t sample_rate, std::uint32_t sub_block_length) {
    for (const auto& entry : peaklim_tables::supported_pairs) {
        if (entry.sample_rate == sample_rate && entry.sub_block_length == sub_block_length) {
            return &peaklim_tables::time_constants[entry.record];
        }
    }
    return nullptr;
}

struct peaklim_layout_result {
    peaklim_state* record;
    float* delay_line;
};

// The record and the delay line each start on a 32-byte boundary; the delay line follows the record
// unless the owner keeps it elsewhere.
peaklim_layout_result peaklim_layout(carver& record_area, carver* delay_area, std::uint32_t max_channels,
                                     std::uint32_t sub_block_length) {
    peaklim_layout_result r{};
    r.record = record_area.take<peaklim_state>(1, peaklim_alignment);
    carver& delay = delay_area != nullptr ? *delay_area : record_area;
    r.delay_line = delay.take<float>(std::size_t{max_channels} * sub_block_length, peaklim_alignment);
    return r;
}

void clear_delay_line(peaklim_state* s) {
    std::memset(s->delay_line, 0, sizeof(float) * s->max_channels * s->sub_block_length);
}

// ceiling / e for e > 0, with the reciprocal of the shared DSP routines: e is brought into [0.5, 1)
// by a power of two, 1/(2m) is refined there and scaled back.
float ceiling_over(float ceiling, float e) {
    int exponent = 0;
    const float mantissa = std::frexp(e, &exponent);  // e = mantissa * 2^exponent, 0.5 <= mantissa < 1
    // For e = 3 the mantissa is 0.75 and the exponent 2: 1 / (2 * 0.75) = 0.6667, scaled by 2^(1 -
    // 2), gives 0.3333.
    const float reciprocal = dsp_ldexp(dsp_recip(mantissa), 1 - exponent);
    return ceiling * reciprocal;
}

#if ZET_SIMD_AVX2
// vector_max_abs_dup of n values (n a multiple of 4, at least 4) on eight lanes. Each half of the
// registers starts from the first four values, as the four lanes do there, and lanes j and j + 4
// together see exactly the values lane j sees there: a NaN can only stay from those first four, in
// both halves alike, and the largest and smallest of the rest do not depend on the order. The last
// steps are the same.
ZET_TARGET_AVX2 float max_abs_avx2(const float* x, std::uint32_t n) {
    const __m128 first = _mm_loadu_ps(x);
    __m256 high = _mm256_set_m128(first, first);
    __m256 low = high;
    std::uint32_t i = 4;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // The operand order matters: the instruction returns its second operand when either one is
        // a NaN, so a NaN in v is dropped and the running value survives.
        high = _mm256_max_ps(v, high);
        low = _mm256_min_ps(v, low);
    }
    __m128 high4 = _mm_max_ps(_mm256_extractf128_ps(high, 1), _mm256_castps256_ps128(high));
    __m128 low4 = _mm_min_ps(_mm256_extractf128_ps(low, 1), _mm256_castps256_ps128(low));
    // Past the first four values, n - 4 may leave a group of four: for n = 64 the loop takes 56 of
    // the remaining 60, and this step takes the last 4.
    if (i + 4 <= n) {
        const __m128 v = _mm_loadu_ps(x + i);
        high4 = _mm_max_ps(v, high4);
        low4 = _mm_min_ps(v, low4);
    }
    float largest[4];
    float smallest[4];
    _mm_storeu_ps(largest, high4);
    _mm_storeu_ps(smallest, low4);
    const float h = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    const float l = std::min(std::min(smallest[0], smallest[1]), std::min(smallest[2], smallest[3]));
    return std::fabs(h) > std::fabs(l) ? std::fabs(h) : std::fabs(l);
}
#endif

// The largest magnitude of n values on the limiter's path.
float max_abs(simd_path path, const float* x, std::uint32_t n) {
    const std::span<const float> v(x, n);
    // The AVX2 version reproduces vector_max_abs_dup, so it is used only under the alignment and
    // length conditions that would select that routine.
    const bool whole = reinterpret_cast<std::uintptr_t>(x) % 16 == 0 && n % 4 == 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2 && whole && n >= 4) return max_abs_avx2(x, n);
#endif
    static_cast<void>(path);
    return whole ? vector_max_abs_dup(v) : vector_max_abs(v);
}

// One peak serves all channels, so they get the same gain and the balance between them is kept.
// Null channels are skipped; with no channel at all the peak is 0.
float sub_block_peak(const peaklim_state* s, const float* const* in, std::size_t in_stride,
                     std::size_t offset) {
    float peak = 0.0f;
    const std::uint32_t n = s->sub_block_length;
    for (std::uint32_t c = 0; c < s->channels; ++c) {
        if (in[c] == nullptr) {
            continue;
        }
        const float* x = in[c] + offset * in_stride;
        float m = 0.0f;
        if (in_stride == 1) {
            m = max_abs(s->path, x, n);
        } else {
            for (std::uint32_t i = 0; i < n; ++i) {
                m = std::max(m, std::fabs(x[i * in_stride]));
            }
        }
        // std::max keeps its first argument when the comparison fails, so a channel maximum that
        // is a NaN leaves the peak as it was.
        peak = std::max(peak, m);
    }
    return peak;
}

void update_gains(peaklim_state* s, float peak) {
    // The previous peak belongs to the sub-block now leaving the delay line and the new one to the
    // sub-block entering it, and the gain has to suit both. Multiplying by slow_gain leaves only
    // the remaining excess to the fast part: with a ceiling of 0.125, a peak of 0.5 and slow_gain
    // 0.5, e is 0.25, the target 0.5 and the total gain 0.25, which brings 0.5 down to 0.125.
    const float e = std::max(peak, s->previous_peak) * s->slow_gain;
    s->previous_peak = peak;
    // Saved before any branch changes applied_gain, because the crossfade starts from this value;
    // otherwise the gain would jump at the sub-block boundary.
    s->previous_gain = s->applied_gain;

    float target = 1.0f;
    if (e > s->ceiling) {
        target = ceiling_over(s->ceiling, e);
    }

    if (s->applied_gain > s->slow_gain * target) {
        // Attack: the gain reaches the target within the sub-block that is leaving.
        s->fast_gain = target;
        s->applied_gain = s->slow_gain * target;
        s->hold_counter = 0;
    } else if (s->hold_counter < s->hold_limit) {
        ++s->hold_counter;
        target = s->fast_gain;
    } else {
        // Release: the distance to the target shrinks by a constant factor. From 0.5 towards 1
        // with a factor of 0.9, the next value is 1 - 0.5 * 0.9 = 0.55.
        const float fast = target + (s->fast_gain - target) * s->time_constants->fast_release_keep;
        s->fast_gain = fast;
        // The inner maximum keeps a release from lowering the gain, and the outer minimum keeps it
        // from rising above what the current peaks allow.
        s->applied_gain = std::min(s->slow_gain * target, std::max(s->slow_gain * fast, s->applied_gain));
        target = fast;
    }

    // The slow gain is updated last, so its new value counts from the next sub-block on. When the
    // fast part falls below 0.8414, the slow one is drawn by the gain that would bring the fast
    // part back there: with slow_gain 1 and a target of 0.5 that is 0.5 * 1.188 = 0.594. Otherwise
    // it recovers with its release constants.
    const peaklim_time_constants& tc = *s->time_constants;
    if (target < slow_takeover_gain) {
        s->slow_gain = tc.slow_attack_keep * s->slow_gain +
                       tc.slow_attack_step * slow_takeover_recip * s->slow_gain * target;
    } else {
        s->slow_gain = tc.slow_release_keep * s->slow_gain + tc.slow_release_step;
    }
}

// Writes the delayed sub-block with the gain moving from the previous to the applied gain, and moves
// the new sub-block into the delay line. x and y may be the same samples.
void peaklim_apply_gain_crossfade(const peaklim_state* s, float* delay, const float* x, float* y) {
    const crossfade_gains gains{s->applied_gain, s->output_scale, s->previous_gain, s->previous_output_scale,
                                output_gain};
    vector_delay_crossfade(s->path, s->window, gains, delay, x, y, s->sub_block_length);
}

// Bypass has no delay and no gain control: samples are clipped at the ceiling and given the same
// output scale as limited ones. It covers block_length samples at once and leaves the delay line
// alone.
void process_bypass(const peaklim_state* s, float* const* out, const float* const* in, std::size_t in_stride,
                    std::size_t out_stride) {
    const float scale = s->output_scale * output_gain;
    for (std::uint32_t c = 0; c < s->channels; ++c) {
        if (in[c] == nullptr) {
            continue;
        }
        for (std::uint32_t i = 0; i < s->block_length; ++i) {
            const float x = std::clamp(in[c][i * in_stride], -s->ceiling, s->ceiling);
            out[c][i * out_stride] = x * scale;
        }
    }
}

}  // namespace

// The record and the delay line are measured separately, so an owner can place them apart. The two
// parts are reported only when both pointers are given; the sum is always returned.
std::size_t peaklim_size(std::uint32_t max_channels, std::size_t* record_bytes, std::size_t* delay_bytes,
                         std::uint32_t sub_block_length) {
    carver record_area(nullptr);
    carver delay_area(nullptr);
    peaklim_layout(record_area, &delay_area, max_channels, sub_block_length);
    if (record_bytes != nullptr && delay_bytes != nullptr) {
        *record_bytes = record_area.used();
        *delay_bytes = delay_area.used();
    }
    return record_area.used() + delay_area.used();
}

// Returns null for an unsupported sub-block length or null memory. With a null delay_memory the
// delay line follows the record in memory, which then has to hold both parts.
peaklim_state* peaklim_create(std::uint32_t max_channels, std::uint32_t sub_block_length, void* memory,
                              void* delay_memory) {
    const float* window = window_for(sub_block_length);
    if (window == nullptr || memory == nullptr) {
        return nullptr;
    }
    carver record_area(memory);
    carver delay_area(delay_memory);
    const peaklim_layout_result r = peaklim_layout(
        record_area, delay_memory != nullptr ? &delay_area : nullptr, max_channels, sub_block_length);
    peaklim_state* s = r.record;
    *s = peaklim_state{};
    s->enabled = 0;
    s->ceiling = 1.0f;
    s->output_scale = default_output_scale;
    s->bypass = 0;
    s->channels = 0;
    s->max_channels = max_channels;
    // No table rate is -1, so the first peaklim_set_sample_rate does not take the early return for
    // an unchanged rate.
    s->sample_rate = -1;
    s->block_length = sub_block_length;
    s->time_constants = nullptr;
    s->window = window;
    s->sub_block_length = sub_block_length;
    s->previous_peak = 0.0f;
    s->previous_gain = 1.0f;
    s->hold_counter = 0;
    s->hold_limit = hold_limit_for(sub_block_length);
    s->slow_gain = 1.0f;
    s->applied_gain = 1.0f;
    s->fast_gain = 1.0f;
    s->delay_line = r.delay_line;
    s->sub_blocks_per_call = 1;
    s->previous_output_scale = default_output_scale;
    s->path = simd_widest_path();
    clear_delay_line(s);
    return s;
}

int peaklim_set_enabled(peaklim_state* s, std::uint32_t enabled) {
    // While disabled, peaklim_process does not touch the delay line, which would still hold
    // samples from before. With bypass on, the clearing is left to peaklim_set_bypass.
    if (enabled != 0 && s->enabled == 0 && s->bypass == 0) {
        clear_delay_line(s);  // no stale samples come out
    }
    s->enabled = enabled;
    return 0;
}

std::uint32_t peaklim_get_enabled(const peaklim_state* s) {
    return s->enabled;
}

int peaklim_set_bypass(peaklim_state* s, std::uint32_t bypass) {
    if (bypass == 0 && s->bypass != 0 && s->enabled != 0) {
        clear_delay_line(s);
    }
    s->bypass = bypass;
    return 0;
}

std::uint32_t peaklim_get_bypass(const peaklim_state* s) {
    return s->bypass;
}

// The delay line was carved for max_channels, so a larger count is refused and the old one stays.
// Gains and delayed samples are kept; a caller that wants a clean start calls peaklim_reset
// afterwards.
int peaklim_set_channels(peaklim_state* s, std::uint32_t channels) {
    if (channels > s->max_channels) {
        return -1;
    }
    s->channels = channels;
    return 0;
}

std::uint32_t peaklim_get_channels(const peaklim_state* s) {
    return s->channels;
}

// With sub-blocks of 64 samples, 256 gives four per call and 100 is refused. A length of 0 is
// accepted and makes peaklim_process do no limiting.
int peaklim_set_block_length(peaklim_state* s, std::uint32_t samples) {
    if (samples % s->sub_block_length != 0) {
        return -1;
    }
    s->block_length = samples;
    s->sub_blocks_per_call = samples / s->sub_block_length;
    return 0;
}

std::uint32_t peaklim_get_block_length(const peaklim_state* s) {
    return s->block_length;
}

// An unchanged rate returns early so that the gains are not disturbed, and an unsupported one
// leaves the old constants in force. applied_gain is not reset, so the next crossfade still starts
// from the gain last used.
int peaklim_set_sample_rate(peaklim_state* s, std::int32_t sample_rate) {
    if (sample_rate == s->sample_rate) {
        return 0;
    }
    const peaklim_time_constants* tc = time_constants_for(sample_rate, s->sub_block_length);
    if (tc == nullptr) {
        return -1;
    }
    s->time_constants = tc;
    s->sample_rate = sample_rate;
    s->slow_gain = 1.0f;
    s->fast_gain = 1.0f;
    return 0;
}

std::int32_t peaklim_get_sample_rate(const peaklim_state* s) {
    return s->sample_rate;
}

int peaklim_set_ceiling(peaklim_state* s, float ceiling) {
    s->ceiling = ceiling;
    return 0;
}

float peaklim_get_ceiling(const peaklim_state* s) {
    return s->ceiling;
}

int peaklim_set_output_scales(peaklim_state* s, float previous_scale, float current_scale) {
    s->previous_output_scale = previous_scale;
    s->output_scale = current_scale;
    return 0;
}

float peaklim_get_output_scale(const peaklim_state* s) {
    return s->output_scale;
}

// Clears the signal history only: ceiling, rate, scales, channel count and the enabled and bypass
// states stay.
int peaklim_reset(peaklim_state* s) {
    s->slow_gain = 1.0f;
    s->fast_gain = 1.0f;
    s->applied_gain = 1.0f;
    s->previous_gain = 1.0f;
    s->previous_peak = 0.0f;
    s->hold_counter = 0;
    clear_delay_line(s);
    return 0;
}

// This is the gain after the latest sub-block. With several sub-blocks per call, a lower gain in
// an earlier one does not show here.
float peaklim_get_gain(const peaklim_state* s) {
    return s->applied_gain;
}

// The delay is one sub-block, and it exists only while the limiter really runs, since bypass
// passes samples straight through.
std::uint32_t peaklim_get_latency(const peaklim_state* s) {
    return s->enabled != 0 && s->bypass == 0 ? s->sub_block_length : 0;
}

const peaklim_version* peaklim_get_version() {
    static constexpr peaklim_version version{1, 5};
    return &version;
}

// A disabled limiter, or one without time constants, returns without writing to out. A null in[c]
// skips that channel; for each other channel out[c] must be valid.
void peaklim_process(peaklim_state* s, float* const* out, const float* const* in, std::size_t in_stride,
                     std::size_t out_stride) {
    if (s->enabled == 0) {
        return;
    }
    if (s->bypass != 0) {
        process_bypass(s, out, in, in_stride, out_stride);
        return;
    }
    if (s->time_constants == nullptr) {
        return;  // no rate selected yet: nothing to release with
    }
    const std::uint32_t n = s->sub_block_length;
    for (std::uint32_t k = 0; k < s->sub_blocks_per_call; ++k) {
        const std::size_t offset = std::size_t{k} * n;
        // The gains move once per sub-block, before the channel loop; doing it per channel would
        // run the hold count and the releases several times too fast.
        update_gains(s, sub_block_peak(s, in, in_stride, offset));
        for (std::uint32_t c = 0; c < s->channels; ++c) {
            if (in[c] == nullptr) {
                continue;
            }
            float* delay = s->delay_line + std::size_t{c} * n;
            if (in_stride == 1 && out_stride == 1) {
                peaklim_apply_gain_crossfade(s, delay, in[c] + offset, out[c] + offset);
                continue;
            }
            // The crossfade needs contiguous samples, so strided ones are gathered here first. The
            // buffer suffices because peaklim_create accepts no sub-block longer than 256.
            std::array<float, gather_chunk> local{};
            const float* x = in[c] + offset * in_stride;
            for (std::uint32_t i = 0; i < n; ++i) {
                local[i] = x[i * in_stride];
            }
            peaklim_apply_gain_crossfade(s, delay, local.data(), local.data());
            // The channel's whole sub-block has been read by now, so writing back over the input
            // with the same stride is fine.
            float* y = out[c] + offset * out_stride;
            for (std::uint32_t i = 0; i < n; ++i) {
                y[i * out_stride] = local[i];
            }
        }
    }
}

}  // namespace zet
