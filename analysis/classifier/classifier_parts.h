#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/carve.h"
#include "dsp/complex.h"
#include "dsp/dft.h"
#include "dsp/qmf_buffer.h"
#include "dsp/simd.h"

// The inside of the content classifier: the input stage that turns hybrid rows into band
// magnitudes per frame of 16 time slots, the seven frame features and their 32-frame histories,
// the summaries that condense them into one feature vector every five frames, and the decision
// stage that scores that vector with the class models.
namespace zet {

inline constexpr std::uint32_t classifier_band_count = 77;  // hybrid bands the classifier reads
inline constexpr std::uint32_t classifier_frame_slots = 16;
inline constexpr std::uint32_t classifier_history_rows = 32;
inline constexpr std::uint32_t classifier_summary_period = 5;  // frames between summaries
inline constexpr std::uint32_t classifier_history_start = 27;  // rows - period
inline constexpr std::uint32_t classifier_range_count = 8;
inline constexpr std::uint32_t classifier_vector_size = 262;
// The summaries of the seven frame histories, condensed every five frames and scored by the models.
using classifier_feature_vector = std::array<float, classifier_vector_size>;
inline constexpr std::uint32_t classifier_second_input_size = 296;
inline constexpr std::uint32_t classifier_term_count = 500;
inline constexpr std::uint32_t classifier_class_count = 5;  // four first-stage classes, one second

// 0 for 48000 Hz, 1 for 44100 Hz, 2 for 32000 Hz; any other rate counts as 48000 Hz.
std::uint32_t classifier_rate_class(std::uint32_t sample_rate);

// ln(x * 2^a) / 64 from the float's exponent and a cubic on its mantissa; x below 2^-31 gives the
// value for 2^-48.
float classifier_log64(float x, int a);

// ---- Input stage and frame record ----

struct classifier_frame {
    float* values;          // band magnitude mantissas m_j, 77 of them
    std::uint32_t count;    // 77
    std::int32_t exponent;  // E: the band magnitude is m_j * 2^-E
    float sum;              // (sum of m_j) * 2^-7
};

struct classifier_input_stage {
    std::uint32_t band_count;
    std::uint32_t frame_length;
    std::uint32_t channel_limit;
    std::uint32_t slot_counter;
    std::uint32_t mix_mode;
    std::uint32_t exponent_offset;
    float level_scale;
    std::array<float, classifier_band_count> power;
    std::array<std::int32_t, classifier_band_count> power_exp;
    std::int32_t min_exp;
    simd_path path;  // the band loop's vector path, chosen at init
};

// One time slot: `channels` rows of 77 (or more) complex values.
struct classifier_slot_view {
    std::uint32_t channels;
    const cplx* const* rows;
};

void classifier_input_init(classifier_input_stage* in, std::uint32_t channel_limit, std::uint32_t mix_mode,
                           float level_scale, std::uint32_t exponent_offset);
// Accumulates one slot; returns true on the slot that closes a frame (the frame record is then new).
bool classifier_input(classifier_input_stage* in, const classifier_slot_view& slot, classifier_frame* frame);
// Runs the band loop on `path` from now on (the tests set each path that runs here).
void classifier_input_use_path(classifier_input_stage* in, simd_path path);

// ---- Frame feature histories ----

template <std::size_t Width>
struct classifier_history {
    std::array<std::array<float, Width>, classifier_history_rows> rows;
    std::uint32_t write_pos;  // next row to write
    std::uint32_t start;      // oldest row at the next summary
};

inline constexpr std::size_t spectrum_row_width = 20;
inline constexpr std::size_t peak_row_width = 3;

struct classifier_features {
    std::uint32_t rate_class;
    classifier_history<spectrum_row_width> spectrum;
    classifier_history<classifier_range_count> band_ratios;
    classifier_history<classifier_range_count> irregularity;
    classifier_history<1> change;
    classifier_history<classifier_range_count> cepstrum;
    classifier_history<1> cepstrum_change;
    classifier_history<peak_row_width> peak;
    // The change extractor's previous frame, the cepstrum change extractor's previous row.
    std::array<float, classifier_band_count> previous_values;
    std::int32_t previous_exponent;
    float previous_sum;
    std::array<float, classifier_range_count> previous_cepstrum;
    struct classifier_transform* transform;
    classifier_feature_vector vector;
    std::uint32_t slot_counter;
    std::uint32_t frame_length;
    std::uint32_t frame_counter;
    std::uint32_t summary_point;
    std::uint32_t counter_restart;
    std::uint32_t phase2_pending;
    simd_path path;  // of the summaries' column statistics, chosen at init
};

void classifier_features_init(classifier_features* f, std::uint32_t rate_class, void* transform_memory);
void classifier_features_close(classifier_features* f);
// Per time slot, after the input stage: frame features on a frame close, summaries on their period.
void classifier_update_features(classifier_features* f, const classifier_frame& frame);

// The seven frame features; each writes the next row of its history.
void classifier_feature_spectrum(classifier_features* f, const classifier_frame& frame);
void classifier_feature_band_ratios(classifier_features* f, const classifier_frame& frame);
void classifier_feature_irregularity(classifier_features* f, const classifier_frame& frame);
void classifier_feature_change(classifier_features* f, const classifier_frame& frame);
void classifier_feature_cepstrum(classifier_features* f, const classifier_frame& frame);
void classifier_feature_cepstrum_change(classifier_features* f);
void classifier_feature_peak(classifier_features* f, const classifier_frame& frame);

// Summaries, phase 1 (spectrum, band ratios) and phase 2 (the others).
float classifier_level_mean(const classifier_features& f);
void classifier_summary_modulation(classifier_features* f);
void classifier_summary_band_ratios(classifier_features* f);
void classifier_summary_irregularity(classifier_features* f);
void classifier_summary_change(classifier_features* f);
void classifier_summary_cepstrum(classifier_features* f);
void classifier_summary_cepstrum_change(classifier_features* f);
void classifier_summary_peak(classifier_features* f, float level_mean);

struct classifier_mean_std_result {
    float mean;
    float std;
};
classifier_mean_std_result classifier_mean_std(const float* values, std::uint32_t count);
float classifier_std_about(const float* values, std::uint32_t count, float mean);

// ---- Modulation spectrum and rhythm ----

// The 32-point real transform of the modulation spectra. Its set-up refers to constant tables, so it
// cannot fail; it is invalid only after classifier_dft_free.
struct classifier_transform {
    std::uint32_t length;  // 32
    std::uint32_t bins;    // 16
    dft_setup real;
};

classifier_transform* classifier_dft_init(void* memory, std::uint32_t length, std::uint32_t bins);
void classifier_dft_free(classifier_transform* t);
// |X_j| / (2 X_0) for j = 1 .. 16 of 32 trajectory values; zeros when they sum to 0 or the
// transform is gone.
void classifier_modulation_dft(const classifier_transform* t, const float* values, float* out);
// Onset peak height, onset peak rate, periodicity and peak-to-valley ratio from the low band
// group's and band range 6's trajectories, 32 values each in time order.
void classifier_rhythm_features(const float* low, const float* range6, std::uint32_t count, float* out);

// ---- Decision stage ----

struct classifier_term {
    std::uint16_t feature;  // index into the scored vector
    std::uint16_t e;        // clip exponent: clipped at 2^(e-17), weighted by 2^(11-e)
    float scale;
    float weight;
    float mean;
};
static_assert(sizeof(classifier_term) == 16);

struct classifier_model {
    std::int32_t term_count;
    float k;
    float bias;
    std::array<classifier_term, classifier_term_count> terms;
};
static_assert(sizeof(classifier_model) == 8012);

// The stored models: per class code in the order 1, 2, 6, 5, 4, per rate class 48000, 44100,
// 32000 Hz.
extern const std::array<std::array<classifier_model, 3>, classifier_class_count> classifier_model_tables;
inline constexpr std::array<std::uint32_t, classifier_class_count> classifier_model_codes{1, 2, 6, 5, 4};

struct classifier_scores {
    std::uint32_t winner;  // winning class code, 0 before the first evaluation
    std::array<float, 7> probability;
    std::array<float, 7> sum;
    float second_probability;
    float second_sum;
    std::uint32_t evaluated;
};

struct classifier_class_ref {
    std::uint32_t code;
    const classifier_model* model;
};

struct classifier_decision {
    std::array<classifier_class_ref, classifier_class_count> classes;
    std::uint32_t slot_counter;
    std::uint32_t frame_length;
    std::uint32_t frame_counter;
    std::uint32_t decision_point;
    std::uint32_t counter_restart;
    std::uint32_t pending;
    simd_path path;  // of the terms' shares, chosen at init
};

void classifier_decision_init(classifier_decision* d, std::uint32_t rate_class);
void classifier_decision_close(classifier_decision* d);
// Per time slot, after the feature update. `scratch` holds the second stage's 296 floats.
void classifier_evaluate(classifier_decision* d, float* vector, classifier_scores* scores, float* scratch);
void classifier_score_classes(const float* vector, const classifier_class_ref* classes, std::uint32_t count,
                              classifier_scores* scores, simd_path path = simd_path::portable);
// The second stage, when the winner is 1 or 2: the model scores the vector with the first-stage
// probabilities appended (in `scratch`, 296 floats); otherwise probability 0.5 and sum 0.
void classifier_score_second(const float* vector, const classifier_model* model, classifier_scores* scores,
                             float* scratch, simd_path path = simd_path::portable);
// Score sum and probability of one model on an input vector.
struct classifier_model_score {
    float sum;
    float probability;
};
classifier_model_score classifier_score_model(const classifier_model& model, const float* input);
// The same on a vector path: the terms' shares in lanes, their sum still taken in term order.
classifier_model_score classifier_score_model(const classifier_model& model, const float* input,
                                              simd_path path);
// True when every term that scoring counts reads inside an input of `input_size` floats: 262 for
// the first stage, 296 for the second. The stored models keep to it; a model from elsewhere is
// checked before it is scored.
bool classifier_model_reads_within(const classifier_model& model, std::uint32_t input_size);
// 1 / (1 + e^(16 z)) through a power of two and a polynomial.
float classifier_sigmoid_exp(float z);

// ---- The core ----

struct classifier_core_config {
    std::uint32_t sample_rate;
    std::uint32_t channel_limit;
    std::uint32_t summary_period;
    std::uint32_t mix_mode;
    float level_scale;
    std::uint32_t exponent_offset;
};

struct classifier_core {
    classifier_input_stage* input;
    classifier_features* features;
    classifier_decision* decision;
    classifier_frame* frame;
    classifier_scores scores;
    std::uint32_t sample_rate;
    std::uint32_t band_count;
    std::uint32_t channel_limit;
    std::uint32_t mix_mode;
    void* transform_memory;
};

// The core and all its parts, laid out after it in the same memory (size query with a null base).
template <class Carver>
classifier_core* classifier_core_layout(Carver& c) {
    auto* core = c.template take<classifier_core>();
    auto* input = c.template take<classifier_input_stage>();
    auto* features = c.template take<classifier_features>();
    auto* decision = c.template take<classifier_decision>();
    auto* frame = c.template take<classifier_frame>();
    auto* values = c.template take<float>(classifier_band_count);
    void* transform = c.take_bytes(sizeof(classifier_transform), 32);
    if (c.counting()) return nullptr;
    core->input = input;
    core->features = features;
    core->decision = decision;
    core->frame = frame;
    frame->values = values;
    core->transform_memory = transform;
    return core;
}

void classifier_core_init(classifier_core* core, const classifier_core_config& config);
void classifier_core_process(classifier_core* core, const classifier_slot_view& slot, float* scratch);
void classifier_core_close(classifier_core* core);

}  // namespace zet
