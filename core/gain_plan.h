#pragma once

#include <cstdint>

#include "dsp/level.h"

namespace zet {

// The static gains of the chain, derived from the gain properties (ids 0 to 7) and four flags of the
// commit. Levels are level_db130.
struct gain_plan {
    std::int32_t dirty;
    std::int32_t leveller_flag;
    std::int32_t feature_flag;
    std::int32_t dynamics_flag;
    std::int32_t reduction_flag;

    float pre_gain;
    float post_gain;
    float chain_gain;
    float chain_boost;
    float leveller_boost;
    float analysis_gain_offset;
    float reference_level_b;
    float reference_level_a;

    float input_stage_gain;  // subtracted from the measured band levels
    float chain_cut;         // static gain of the pipeline's gain stage
    gain_mant_exp chain_cut_record;
    float band_ceiling;
    float regulator_boost;  // static gain of the regulator or the output stage alone
    gain_mant_exp regulator_boost_record;
    float gain_a;  // handed to the band gain analyser
    float gain_b;
    float reference_b;
    float boost_reference;  // regulator settings
    float peak_offset;
    float post_gain_copy;
    float boost_share;  // the part of chain_boost that fits under the cap beside the leveller boost
    std::int32_t report_base_db16;  // start value of every band_gain_report entry
    float level_base;               // start value of every band level sum entry
};

void gain_plan_init(gain_plan* plan);
void gain_plan_update(gain_plan* plan, bool leveller, bool feature, bool dynamics, bool reduction);

}  // namespace zet
