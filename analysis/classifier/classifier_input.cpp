#include <algorithm>
#include <cmath>

#include "analysis/classifier/classifier_parts.h"
#include "dsp/avx2_lanes.h"
#include "dsp/level.h"

namespace zet {

namespace {

constexpr float mix_centre = 0.3535f;  // centre weight of the three-channel mix
constexpr float mix_front = 0.125f;    // weight of each front channel
constexpr float power_quarter = 0.0625f;
constexpr std::int32_t empty_power_exp = 127;  // above any term's exponent (at most 62)
constexpr int max_row_shift = 31;
// Mixed values are held within +-2^60 (a value that is not a number counts as 0), so that the power
// sums of a frame stay finite whatever the input holds.
constexpr float mix_limit = 1.1529215e18f;

// As selections, which the compiler keeps free of branches.
float bounded(float v) {
    const float above_floor = v < -mix_limit ? -mix_limit : v;
    const float clipped = mix_limit < above_floor ? mix_limit : above_floor;
    return v != v ? 0.0f : clipped;
}

// ln 2 and 1/48 (as 44739244 * 2^-31) of the logarithm.
constexpr float ln2 = 0.6931472f;
constexpr float one_48th = 44739244.0f / 2147483648.0f;

}  // namespace

std::uint32_t classifier_rate_class(std::uint32_t sample_rate) {
    if (sample_rate == 44100) return 1;
    if (sample_rate == 32000) return 2;
    return 0;
}

float classifier_log64(float x, int a) {
    const float a64 = static_cast<float>(a) / 64.0f;
    int k = dsp_normalising_shift(x);
    if (k > 30) return (a64 - 0.75f) * ln2;
    if (k == 0 && !(x < 1.0f)) {
        if (!(x <= 3.4028235e38f)) x = 3.4028235e38f;
        // At 1 and above the cubic no longer follows the logarithm (it overflows for loud input):
        // the value is halved into [0.5, 1) like any other, with a negative shift.
        std::frexp(x, &k);
        k = -std::min(k, 127);
    }
    const float y = k != 0 ? dsp_ldexp(x, k) : x;
    // About -log2(y)/8 on [0.5, 1).
    const float p = ((-0.15321201f * y + 0.51502264f) * y - 0.7545026f) * y + 0.39259154f;
    return (a64 - (static_cast<float>(k) * one_48th + p / 6.0f) * 0.75f) * ln2;
}

void classifier_input_init(classifier_input_stage* in, std::uint32_t channel_limit, std::uint32_t mix_mode,
                           float level_scale, std::uint32_t exponent_offset) {
    *in = classifier_input_stage{};
    in->band_count = classifier_band_count;
    in->frame_length = classifier_frame_slots;
    in->channel_limit = channel_limit;
    in->slot_counter = 0;
    in->mix_mode = mix_mode;
    in->exponent_offset = exponent_offset;
    in->level_scale = level_scale;
    in->min_exp = empty_power_exp;
    in->path = simd_widest_path();
}

namespace {

// How one slot's bands enter the frame power: the mix's shift and power exponent offsets, which
// depend on the channel count only.
struct slot_mix {
    std::uint32_t channels;
    int half_channels;  // channels / 2, the down-shift of a one- or two-channel sum
    int scale_offset;   // the shift applied to the mixed value is its normalising shift plus this
    int exp_offset;     // the power's exponent is twice the normalising shift plus this
};

slot_mix slot_mix_for(std::uint32_t channels) {
    const int half = static_cast<int>(channels / 2);
    if (channels >= 3) return {channels, half, -1, -2};
    return {channels, half, half - 2, 0};
}

// Bands [first, last) of one slot, one band at a time: the reference every vector path follows.
void accumulate_bands(classifier_input_stage* in, const classifier_slot_view& slot, const slot_mix& mix,
                      std::uint32_t first, std::uint32_t last) {
    const std::uint32_t n = mix.channels;
    for (std::uint32_t j = first; j < last; ++j) {
        cplx s{0.0f, 0.0f};
        if (n >= 3) {
            const cplx x0 = slot.rows[0][j], x1 = slot.rows[1][j], x2 = slot.rows[2][j];
            s.re = mix_centre * x2.re + mix_front * x0.re + mix_front * x1.re;
            s.im = mix_centre * x2.im + mix_front * x0.im + mix_front * x1.im;
        } else {
            for (std::uint32_t c = 0; c < n; ++c) {
                s.re += slot.rows[c][j].re;
                s.im += slot.rows[c][j].im;
            }
            s.re = dsp_ldexp(s.re, -mix.half_channels);
            s.im = dsp_ldexp(s.im, -mix.half_channels);
        }
        s.re = bounded(s.re);
        s.im = bounded(s.im);
        const int l = std::min({max_row_shift, dsp_normalising_shift(s.re), dsp_normalising_shift(s.im)});
        const int scale = l + mix.scale_offset;
        const std::int32_t q = 2 * l + mix.exp_offset;
        const float ur = dsp_ldexp(s.re, scale), ui = dsp_ldexp(s.im, scale);
        const float p = (ur * ur + ui * ui) * power_quarter;
        // The sum keeps the larger power's exponent. Both sides are formed and one is selected:
        // which one wins changes from band to band, too often for a branch to guess it.
        const std::int32_t d = std::clamp(in->power_exp[j] - q, -60, 60);
        const float onto_kept = in->power[j] + dsp_ldexp(p, d);
        const float onto_new = p + dsp_ldexp(in->power[j], -d);
        const bool keep = d < 0;
        in->power[j] = keep ? onto_kept : onto_new;
        in->power_exp[j] = keep ? in->power_exp[j] : q;
    }
}

#if ZET_SIMD_AVX2
ZET_TARGET_AVX2 __m256 bounded_avx2(__m256 v) {
    // max(a, b) is a > b ? a : b and min(a, b) is a < b ? a : b, lane by lane: bounded()'s selections.
    const __m256 clipped =
        _mm256_min_ps(_mm256_set1_ps(mix_limit), _mm256_max_ps(_mm256_set1_ps(-mix_limit), v));
    return _mm256_andnot_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q), clipped);
}

// min(31, normalising shift), lane by lane.
ZET_TARGET_AVX2 __m256i row_shift_avx2(__m256 v) {
    return _mm256_min_epi32(avx2::normalising_shift8(v), _mm256_set1_epi32(max_row_shift));
}

// Four complex values, or with a mask only the lanes it names (the others read as 0).
template <bool Masked>
ZET_TARGET_AVX2 inline __m256 load_values_avx2(const cplx* p, __m256i mask) {
    return Masked ? _mm256_maskload_ps(&p->re, mask) : _mm256_loadu_ps(&p->re);
}

// Bands j ... j + 7 of one slot. On the slot's last group (Tail) only the bands below
// classifier_band_count are read and written, through masked loads and stores.
template <bool Tail>
ZET_TARGET_AVX2 inline void accumulate_eight_avx2(classifier_input_stage* in,
                                                  const classifier_slot_view& slot, const slot_mix& mix,
                                                  std::uint32_t j) {
    constexpr int valid = static_cast<int>(classifier_band_count % 8);  // bands of the last group
    const __m256i band_lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i value_lane = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const std::uint32_t n = mix.channels;
    // Two registers of four interleaved values each, mixed as the portable loop mixes them.
    __m256 mixed[2];
    for (int half = 0; half < 2; ++half) {
        const std::uint32_t band = j + 4 * static_cast<std::uint32_t>(half);
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid - 4 * half), value_lane);
        __m256 s;
        if (n >= 3) {
            const __m256 x0 = load_values_avx2<Tail>(&slot.rows[0][band], mask);
            const __m256 x1 = load_values_avx2<Tail>(&slot.rows[1][band], mask);
            const __m256 x2 = load_values_avx2<Tail>(&slot.rows[2][band], mask);
            s = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(mix_centre), x2),
                                            _mm256_mul_ps(_mm256_set1_ps(mix_front), x0)),
                              _mm256_mul_ps(_mm256_set1_ps(mix_front), x1));
        } else {
            s = _mm256_setzero_ps();
            for (std::uint32_t c = 0; c < n; ++c)
                s = _mm256_add_ps(s, load_values_avx2<Tail>(&slot.rows[c][band], mask));
            s = _mm256_mul_ps(s, avx2::power_of_two8(_mm256_set1_epi32(-mix.half_channels)));
        }
        mixed[half] = bounded_avx2(s);
    }
    // Real and imaginary parts of bands j ... j + 7 in order.
    const __m256 re = _mm256_castpd_ps(_mm256_permute4x64_pd(
        _mm256_castps_pd(_mm256_shuffle_ps(mixed[0], mixed[1], _MM_SHUFFLE(2, 0, 2, 0))),
        _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 im = _mm256_castpd_ps(_mm256_permute4x64_pd(
        _mm256_castps_pd(_mm256_shuffle_ps(mixed[0], mixed[1], _MM_SHUFFLE(3, 1, 3, 1))),
        _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256i l = _mm256_min_epi32(row_shift_avx2(re), row_shift_avx2(im));
    const __m256 scale = avx2::power_of_two8(_mm256_add_epi32(l, _mm256_set1_epi32(mix.scale_offset)));
    const __m256i q = _mm256_add_epi32(_mm256_add_epi32(l, l), _mm256_set1_epi32(mix.exp_offset));
    const __m256 ur = _mm256_mul_ps(re, scale), ui = _mm256_mul_ps(im, scale);
    const __m256 p = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ur, ur), _mm256_mul_ps(ui, ui)),
                                   _mm256_set1_ps(power_quarter));
    const __m256i bands = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), band_lane);
    int* exp_at = &in->power_exp[j];
    float* power_at = &in->power[j];
    const __m256i kept_exp = Tail ? _mm256_maskload_epi32(exp_at, bands)
                                  : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(exp_at));
    const __m256 kept = Tail ? _mm256_maskload_ps(power_at, bands) : _mm256_loadu_ps(power_at);
    const __m256i d = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_sub_epi32(kept_exp, q), _mm256_set1_epi32(-60)), _mm256_set1_epi32(60));
    const __m256 onto_kept = _mm256_add_ps(kept, _mm256_mul_ps(p, avx2::power_of_two8(d)));
    const __m256 onto_new = _mm256_add_ps(
        p, _mm256_mul_ps(kept, avx2::power_of_two8(_mm256_sub_epi32(_mm256_setzero_si256(), d))));
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_setzero_si256(), d);
    const __m256 power = _mm256_blendv_ps(onto_new, onto_kept, _mm256_castsi256_ps(keep));
    const __m256i power_exp = _mm256_blendv_epi8(q, kept_exp, keep);
    if (Tail) {
        _mm256_maskstore_ps(power_at, bands, power);
        _mm256_maskstore_epi32(exp_at, bands, power_exp);
    } else {
        _mm256_storeu_ps(power_at, power);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(exp_at), power_exp);
    }
}

// Every band of the slot, eight at a time; returns how many bands it took.
ZET_TARGET_AVX2 std::uint32_t accumulate_bands_avx2(classifier_input_stage* in,
                                                    const classifier_slot_view& slot, const slot_mix& mix) {
    const std::uint32_t whole = classifier_band_count / 8 * 8;
    for (std::uint32_t j = 0; j < whole; j += 8) accumulate_eight_avx2<false>(in, slot, mix, j);
    if (whole < classifier_band_count) accumulate_eight_avx2<true>(in, slot, mix, whole);
    return classifier_band_count;
}
#endif

}  // namespace

void classifier_input_use_path(classifier_input_stage* in, simd_path path) {
    in->path = path;
}

bool classifier_input(classifier_input_stage* in, const classifier_slot_view& slot, classifier_frame* frame) {
    if (in->slot_counter == 0) {
        in->power.fill(0.0f);
        in->power_exp.fill(empty_power_exp);
        in->min_exp = empty_power_exp;
    }
    const std::uint32_t n = slot.channels;
    const slot_mix mix = slot_mix_for(n);
    std::uint32_t done = 0;
#if ZET_SIMD_AVX2
    if (in->path == simd_path::avx2) done = accumulate_bands_avx2(in, slot, mix);
#endif
    accumulate_bands(in, slot, mix, done, classifier_band_count);
    in->slot_counter += 1;
    if (in->slot_counter < in->frame_length) return false;

    std::int32_t min_exp = empty_power_exp;
    for (std::uint32_t j = 0; j < classifier_band_count; ++j) min_exp = std::min(min_exp, in->power_exp[j]);
    in->min_exp = min_exp;
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < classifier_band_count; ++j) {
        const float m = in->level_scale * std::sqrt(in->power[j]);
        frame->values[j] = dsp_ldexp(m, -((in->power_exp[j] - min_exp) / 2));
        sum += frame->values[j];
    }
    frame->count = classifier_band_count;
    frame->sum = dsp_ldexp(sum, -7);
    frame->exponent = static_cast<std::int32_t>(std::min(n, 2u)) + (min_exp >> 1) -
                      static_cast<std::int32_t>(in->exponent_offset) - 3;
    in->slot_counter = 0;
    return true;
}

}  // namespace zet
