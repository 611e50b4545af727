/*
 * Turns the stored gain properties and four mode flags into the static gains used elsewhere in the
 * chain. Levels are fractions of 130 dB, so they add where amplitudes would multiply. Init must
 * come first; each update then recomputes the derived gains only when a flag changed or the dirty
 * word is set.
 */
#include "core/gain_plan.h"

#include <algorithm>
#include <cmath>

namespace zet {

namespace {
constexpr float four_db = 0.030769231f;
constexpr float minus_60_db = -0.46153846f;
constexpr float level_base_offset = 0.46153846f;  // 60 dB
constexpr float boost_cap = 0.092307694f;         // 12 dB: chain boost and leveller boost together
constexpr float plus_30_db = 0.23076923f;
constexpr float chain_cut_headroom = 0.10769231f;  // 14 dB
constexpr float six_db = 0.046153847f;
constexpr float peak_offset_18_db = 0.13846154f;
constexpr float ceiling_reduced = 0.061538465f;  // 8 dB, when the output has fewer channels
constexpr float ceiling_full = 0.13846154f;      // 18 dB
}  // namespace

void gain_plan_init(gain_plan* plan) {
    *plan = gain_plan{};
    // Forces the first update to compute even if all four flags are false and so match the zeroed
    // copies.
    plan->dirty = 1;
    plan->leveller_boost = 0.069230772f;     // 9 dB
    plan->reference_level_a = -0.15384616f;  // -20 dB
    plan->reference_level_b = -0.15384616f;
    plan->reference_b = -0.15384616f;
}

void gain_plan_update(gain_plan* plan, bool leveller, bool feature, bool dynamics, bool reduction) {
    const std::int32_t flags[4] = {leveller, feature, dynamics, reduction};
    std::int32_t* stored[4] = {&plan->leveller_flag, &plan->feature_flag, &plan->dynamics_flag,
                               &plan->reduction_flag};
    for (int i = 0; i < 4; ++i)
        if (*stored[i] != flags[i]) {
            *stored[i] = flags[i];
            plan->dirty = 1;
        }

    if (plan->dirty != 0) {
        const float leveller_boost = leveller ? plan->leveller_boost : 0.0f;
        // The pre-gain less 10 dB (4 and 6 dB, subtracted in turn), at least -60 dB.
        plan->input_stage_gain = std::max(plan->pre_gain - four_db - six_db, minus_60_db);
        const float total_boost = std::min(plan->chain_boost + leveller_boost, boost_cap);
        // With 9 dB leveller and 12 dB chain boost, the total is capped at 12 dB and the share is
        // 3 dB.
        plan->boost_share = total_boost - leveller_boost;
        const float chain = plan->chain_gain + total_boost;
        // At most one of cut and boost is nonzero: a chain of -8 dB gives cut -8 dB, boost 0.
        const float cut = std::clamp(chain, -1.0f, 0.0f);
        float boost = std::clamp(chain, 0.0f, plus_30_db);
        if (feature) {
            plan->gain_a = cut;
            plan->chain_cut = -chain_cut_headroom;
        } else {
            plan->gain_a = 0.0f;
            plan->chain_cut = std::max(cut - chain_cut_headroom, -1.0f);
        }
        dsp_level_to_gain_record(&plan->chain_cut_record, plan->chain_cut, scale_level_to_amplitude_exp);
        // Must precede the reference step below, which raises boost. The offset is added after the
        // cap, so the sum can pass 30 dB.
        plan->gain_b =
            std::min(plan->pre_gain + boost + plan->post_gain, plus_30_db) + plan->analysis_gain_offset;
        // A positive excess becomes boost, a negative one lowers the reference: with a at -20 dB,
        // b at -14 dB adds 6 dB, while b at -26 dB gives reference -26 dB.
        const float reference_excess = dynamics ? plan->reference_level_b - plan->reference_level_a : 0.0f;
        boost = std::min(boost + std::max(reference_excess, 0.0f), plus_30_db);
        plan->reference_b = plan->reference_level_a + std::min(reference_excess, 0.0f);
        plan->boost_reference = boost + six_db;
        plan->regulator_boost = boost;
        dsp_level_to_gain_record(&plan->regulator_boost_record, boost, scale_level_to_amplitude_exp);
        plan->post_gain_copy = plan->post_gain;
        plan->peak_offset = peak_offset_18_db;
        plan->band_ceiling = reduction ? ceiling_reduced : ceiling_full;
        plan->dirty = 0;
    }

    // 2080 is 130 dB in sixteenths; floor rounds negative values away from zero.
    plan->report_base_db16 = static_cast<std::int32_t>(std::floor(
        (chain_cut_headroom + plan->chain_cut + plan->regulator_boost - plan->boost_share) * 2080.0f));
    plan->level_base = level_base_offset - plan->boost_share + plan->regulator_boost;
}

}  // namespace zet
