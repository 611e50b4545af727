/*
 * Chains the classifier's stages for one time slot: the input stage fills the shared frame, the
 * feature stage condenses it into the feature vector, and the decision stage scores that vector
 * into the core's scores. The parts the core points to must already be in place before set-up.
 */
#include "analysis/classifier/classifier_parts.h"

namespace zet {

void classifier_core_init(classifier_core* core, const classifier_core_config& config) {
    const std::uint32_t rate_class = classifier_rate_class(config.sample_rate);
    core->sample_rate = config.sample_rate;
    core->band_count = classifier_band_count;
    core->channel_limit = config.channel_limit;
    core->mix_mode = config.mix_mode;
    core->scores = classifier_scores{};
    classifier_input_init(core->input, config.channel_limit, config.mix_mode, config.level_scale,
                          config.exponent_offset);
    core->frame->count = classifier_band_count;
    core->frame->exponent = 0;
    core->frame->sum = 0.0f;
    for (std::uint32_t j = 0; j < classifier_band_count; ++j) core->frame->values[j] = 0.0f;
    classifier_features_init(core->features, rate_class, core->transform_memory);
    classifier_decision_init(core->decision, rate_class);
}

void classifier_core_process(classifier_core* core, const classifier_slot_view& slot, float* scratch) {
    classifier_input(core->input, slot, core->frame);
    classifier_update_features(core->features, *core->frame);
    // Must follow the feature update: scoring halves the vector in place, one slot after the
    // decision point, when the second half of the summaries has just been written.
    classifier_evaluate(core->decision, core->features->vector.data(), &core->scores, scratch);
}

void classifier_core_close(classifier_core* core) {
    classifier_features_close(core->features);
    classifier_decision_close(core->decision);
}

}  // namespace zet
