#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/classifier_result.h"
#include "dsp/qmf_buffer.h"

// The content classifier: watches the input after hybrid splitting and turns it, once per block,
// into the five steering values of classifier_result. Inside, band magnitudes per frame of 16 time
// slots feed seven frame features; every five frames their 32-frame histories are condensed into a
// feature vector that four class models and a second-stage model score; the class probabilities
// are tracked per slot and shaped into the outputs per block.
//
// Class codes: 1 speech (also over music or ambience), 2 music, 5 steady noise, hum and silence,
// 6 sound effects and ambience; 4 (second stage, scored when 1 or 2 wins) speech that sounds like a
// voice call.
namespace zet {

struct classifier_core;

struct classifier_config {
    std::uint32_t sample_rate;    // module rate: 32000, 44100 or 48000
    std::uint32_t channel_limit;  // 8
    float level_scale;            // factor of the input stage's band magnitudes
    std::uint16_t exponent_offset;
};

// The five output trackers and their per-rate coefficients.
struct classifier_output_state {
    float s2, s1, s5, s6, s4;  // tracked class probabilities
    float c0;                  // decay of the class trackers per time slot
    float c3_b, c4_b, y_b;     // bandgain_steer_b: fall, rise, state
    float c3_d, c4_d, y_d;     // dynamics_steer: fall, rise, state
    float c1, c2;              // hold time of the decision: slope and base
    float x;                   // slow average of s4
    float c5;                  // blend coefficient of the decision
    float e;                   // blend of the decision
    std::int32_t n;            // hold counter, -1 when idle
    std::uint32_t f;           // decision flag
    float c6, y_s;             // spkvirt_steer: smoothing, state
};

struct classifier_state {
    std::uint32_t enabled;
    std::uint32_t sample_rate;
    std::uint32_t channel_limit;
    float level_scale;
    std::uint16_t exponent_offset;
    classifier_core* core;
    classifier_output_state output;
};

std::size_t classifier_state_size();
std::size_t classifier_scratch_size();
// Lays the module out, disabled, in `memory` (at least classifier_state_size() bytes).
classifier_state* classifier_init(const classifier_config& config, void* memory);
// Turning the module on builds its core and resets the trackers.
void classifier_set_enabled(classifier_state* state, std::uint32_t on);
// One block of the hybrid buffer (4 time slots of 77 bands); scratch of classifier_scratch_size().
void classifier_process(classifier_state* state, const qmf_buffer& block, classifier_result* result,
                        void* scratch);
void classifier_close(classifier_state* state);

// Parts of the output stage, exposed for the tests.
struct classifier_scores;
void classifier_output_init(classifier_output_state* out, std::uint32_t sample_rate);
void classifier_track_classes(classifier_output_state* out, const classifier_scores& scores);
float classifier_out_weight(classifier_output_state* out);
float classifier_out_dynamics(classifier_output_state* out);
float classifier_out_spkvirt(classifier_output_state* out);
float classifier_out_bandtrack(const classifier_output_state* out);
float classifier_out_decision(classifier_output_state* out);

}  // namespace zet
