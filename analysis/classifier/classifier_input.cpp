#include <algorithm>
#include <cmath>

#include "analysis/classifier/classifier_parts.h"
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
}

bool classifier_input(classifier_input_stage* in, const classifier_slot_view& slot, classifier_frame* frame) {
    if (in->slot_counter == 0) {
        in->power.fill(0.0f);
        in->power_exp.fill(empty_power_exp);
        in->min_exp = empty_power_exp;
    }
    const std::uint32_t n = slot.channels;
    const int half_n = static_cast<int>(n / 2);
    for (std::uint32_t j = 0; j < classifier_band_count; ++j) {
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
            s.re = dsp_ldexp(s.re, -half_n);
            s.im = dsp_ldexp(s.im, -half_n);
        }
        s.re = bounded(s.re);
        s.im = bounded(s.im);
        const int l = std::min({max_row_shift, dsp_normalising_shift(s.re), dsp_normalising_shift(s.im)});
        int scale;
        std::int32_t q;
        if (n >= 3) {
            scale = l - 1;
            q = 2 * l - 2;
        } else {
            scale = l + half_n - 2;
            q = 2 * l;
        }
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
