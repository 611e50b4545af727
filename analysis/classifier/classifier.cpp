/*
 * Runs a classifier core over each time slot of a block and turns its class scores into five
 * steering values. Each slot's scores feed smoothed class tracks in the output state; after the
 * last slot, the classifier_out functions combine those tracks, most of them through smoothing of
 * their own that advances once per block. State and core share one caller-supplied memory block,
 * and the core is initialised only when the module goes from disabled to enabled. While disabled,
 * processing returns fixed values and leaves all state alone.
 */
#include "analysis/classifier/classifier.h"

#include <algorithm>
#include <cmath>

#include "analysis/classifier/classifier_parts.h"
#include "analysis/classifier/classifier_tables.h"
#include "dsp/carve.h"

namespace zet {

namespace {

constexpr std::uint32_t max_view_channels = 8;

// Both the size query and the initialisation carve through here, so the size asked for and the
// memory used cannot drift apart.
template <class Carver>
classifier_state* classifier_layout(Carver& c, classifier_core** core) {
    auto* state = c.template take<classifier_state>();
    *core = classifier_core_layout(c);
    return state;
}

// The trackers' own row order: 32000, 44100, 48000 Hz; any other rate takes the 32000 Hz row.
std::uint32_t output_row(std::uint32_t sample_rate) {
    if (sample_rate == 48000) return 2;
    if (sample_rate == 44100) return 1;
    return 0;
}

// Smoothing with separate rise and fall coefficients.
float track_rise_fall(float* y, float v, float rise, float fall) {
    // The coefficient is the share of the old value kept, so a larger one is slower; an equal
    // value takes the fall branch.
    const float c = v > *y ? rise : fall;
    *y = c * *y + (1.0f - c) * v;
    return *y;
}

}  // namespace

std::size_t classifier_state_size() {
    // A null carver only adds up sizes; the pointers it yields must not be used.
    carver c(nullptr);
    classifier_core* core;
    classifier_layout(c, &core);
    return c.used();
}

std::size_t classifier_scratch_size() {
    // The 31 spare bytes let classifier_process move the start up to a 32-byte boundary.
    return classifier_second_input_size * sizeof(float) + 31;
}

// The memory must hold classifier_state_size() bytes and outlive the state, which lives inside it.
// The core is only placed here, not initialised.
classifier_state* classifier_init(const classifier_config& config, void* memory) {
    carver c(memory);
    classifier_core* core;
    classifier_state* state = classifier_layout(c, &core);
    *state = classifier_state{};
    state->enabled = 0;
    state->sample_rate = config.sample_rate;
    state->channel_limit = config.channel_limit;
    state->level_scale = config.level_scale;
    state->exponent_offset = config.exponent_offset;
    state->core = core;
    classifier_output_init(&state->output, config.sample_rate);
    return state;
}

void classifier_set_enabled(classifier_state* state, std::uint32_t on) {
    // Only the change from off to on starts afresh; enabling again while on keeps the history.
    if (state->enabled == 0 && on != 0) {
        const classifier_core_config config{state->sample_rate,        state->channel_limit,
                                            classifier_summary_period, 2,
                                            state->level_scale,        state->exponent_offset};
        classifier_core_init(state->core, config);
        classifier_output_init(&state->output, state->sample_rate);
    }
    state->enabled = on;
}

void classifier_process(classifier_state* state, const qmf_buffer& block, classifier_result* result,
                        void* scratch) {
    if (state->enabled == 0) {
        result->bandgain_steer_a = 1.0f;
        result->bandgain_steer_b = 1.0f;
        result->bandtrack_steer = 0.0f;
        result->dynamics_steer = 0.0f;
        result->spkvirt_steer = 1.0f;
        return;
    }
    // The second stage's input lives in the scratch, on a 32-byte boundary.
    auto* bytes = static_cast<unsigned char*>(scratch);
    // An address 5 past a boundary moves up by 27; one already on a boundary stays, because of the
    // outer mask.
    bytes += (32 - (reinterpret_cast<std::uintptr_t>(bytes) & 31u)) & 31u;
    auto* work = reinterpret_cast<float*>(bytes);

    // Channels beyond the eighth are ignored, since the rows array has no place for them.
    const std::uint32_t channels = std::min(block.channels, max_view_channels);
    std::array<const cplx*, max_view_channels> rows{};
    for (std::uint32_t slot = 0; slot < block.slots; ++slot) {
        for (std::uint32_t ch = 0; ch < channels; ++ch) rows[ch] = block.planes[ch][slot];
        classifier_core_process(state->core, classifier_slot_view{channels, rows.data()}, work);
        const classifier_scores scores = state->core->scores;
        classifier_track_classes(&state->output, scores);
    }
    // Call each of these once per block: all but classifier_out_bandtrack advance a smoother or
    // counter, so a second call would speed up its timing.
    result->bandgain_steer_b = classifier_out_weight(&state->output);
    result->bandgain_steer_a = classifier_out_decision(&state->output);
    result->bandtrack_steer = classifier_out_bandtrack(&state->output);
    result->dynamics_steer = classifier_out_dynamics(&state->output);
    result->spkvirt_steer = classifier_out_spkvirt(&state->output);
}

void classifier_close(classifier_state* state) {
    // The core is initialised only by enabling, so a module that is off has nothing to close here.
    if (state->enabled != 0) classifier_core_close(state->core);
    // A closed module can no longer run its stages; it answers like a disabled one.
    state->enabled = 0;
}

void classifier_output_init(classifier_output_state* out, std::uint32_t sample_rate) {
    const auto& c = classifier_output_coefficients[output_row(sample_rate)];
    *out = classifier_output_state{};
    out->c0 = c[0];
    out->c1 = c[1];
    out->c2 = c[2];
    out->c3_b = c[3];
    out->c4_b = c[4];
    out->c3_d = c[3];
    out->c4_d = c[4];
    out->c5 = c[5];
    out->c6 = c[6];
    // -1 means no switch is pending; zero would flip the decision on the first block.
    out->n = -1;
    out->f = 0;
}

void classifier_track_classes(classifier_output_state* out, const classifier_scores& scores) {
    const float c0 = out->c0;
    // A track jumps to a higher probability at once and decays by c0 per slot towards a lower one.
    auto track = [c0](float* s, float p) {
        if (p > *s) {
            *s = p;
        } else {
            *s = c0 * *s + (1.0f - c0) * p;
        }
    };
    track(&out->s1, scores.probability[1]);
    track(&out->s2, scores.probability[2]);
    track(&out->s5, scores.probability[5]);
    track(&out->s6, scores.probability[6]);
    // While class 5 or 6 wins, s4 holds its last value, so those slots do not move the decision's
    // average.
    if (scores.winner != 5 && scores.winner != 6) {
        out->s4 = c0 * out->s4 + (1.0f - c0) * scores.second_probability;
    }
}

float classifier_out_weight(classifier_output_state* out) {
    // The square makes a weak s1 count little: s1 = 0.5 and s2 = 0.8 give 0.6.
    const float v = (1.0f - out->s1 * out->s1) * out->s2;
    return track_rise_fall(&out->y_b, v, out->c4_b, out->c3_b);
}

float classifier_out_dynamics(classifier_output_state* out) {
    const float speechlike = std::max(out->s6, out->s1);
    const float v = (1.0f - speechlike * speechlike) * out->s2;
    const float y = track_rise_fall(&out->y_d, v, out->c4_d, out->c3_d);
    // Slopes 0.4, 1.9, 0.4, meeting at 0.12 (y = 0.3) and 0.88 (y = 0.7).
    if (y <= 0.3f) return 0.4f * y;
    if (y < 0.7f) return (y - 0.3f) * 0.95f * 2.0f + 0.12f;
    return (y - 0.7f) * 0.4f + 0.88f;
}

float classifier_out_spkvirt(classifier_output_state* out) {
    const float other = std::max(std::max(out->s5, out->s6), out->s1);
    const float v = (1.0f - other * other) * out->s2;
    out->y_s = out->c6 * out->y_s + (1.0f - out->c6) * v;
    // The scaling saturates, so a y_s of 0.75 or more already counts as full.
    const float z = std::clamp(1.3333334f * out->y_s, 0.0f, 1.0f);
    float w;
    if (z <= 0.3f) {
        w = 0.33333334f * z;
    } else if (z < 0.7f) {
        // The three pieces meet at 0.1 (z = 0.3) and 0.9 (z = 0.7); the result is then inverted,
        // so a strong s2 alone drives the steer to 0.
        w = 0.5f + (z - 0.5f) * 2.0f;
    } else {
        w = 1.0f - (1.0f - z) * 0.33333334f;
    }
    return std::clamp(1.0f - w, 0.0f, 1.0f);
}

float classifier_out_bandtrack(const classifier_output_state* out) {
    return out->s1;
}

float classifier_out_decision(classifier_output_state* out) {
    constexpr float average_rise = 0.0024999976f;
    constexpr float average_keep = 0.9975f;
    out->x = average_rise * out->s4 + average_keep * out->x;
    const float x = out->x;
    // n above zero counts down blocks, zero flips f on this call without testing x again, and -1
    // waits for x to cross a threshold.
    if (out->n > 0) {
        // A pending switch is dropped when the average falls back inside the hysteresis.
        if ((out->f == 1 && x > 0.55f) || (out->f == 0 && x < 0.45f)) {
            out->n = -1;
        } else {
            out->n -= 1;
        }
    } else if (out->n == 0) {
        out->f = 1 - out->f;
        out->n = -1;
    } else if ((out->f == 0 && x > 0.6f) || (out->f == 1 && x < 0.25f)) {
        // Hold time in blocks: the further x lies from 0.5, the sooner the switch.
        const float hold = std::floor((std::fabs(0.5f - x) * out->c1 + out->c2) * 32768.0f);
        // The cap comes before the cast so that a large hold fits the integer. A hold of 80 gives
        // n = 10: ten blocks count down and the eleventh flips f.
        const auto counts = static_cast<std::int32_t>(std::min(hold, 32767.0f));
        out->n = counts >> 3;
    }
    // e glides between 0 and 1 after a flip, so the output does not jump with f.
    out->e = out->c5 * out->e + (1.0f - out->c5) * static_cast<float>(out->f);
    const float e = out->e;
    const float s1 = out->s1, s5 = out->s5, s6 = out->s6;
    // e blends two rules: at 1 either s5 or s6 lowers the result, at 0 only s5 does, and less so
    // when s1 is high. With e = 0.5, s1 = 0.5, s5 = 0.4 and s6 = 0.2 it is 0.3 + 0.4 = 0.7.
    return (1.0f - std::max(s5, s6)) * e + (1.0f - e) * (1.0f - s5 * (1.0f - s1));
}

}  // namespace zet
