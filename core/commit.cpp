/*
 * Carries pending settings over to the active ones in a single pass and reconfigures the modules
 * that depend on them. The early steps compare pending with active values to detect transitions,
 * so they must run before the copy in step 6; the later steps read the active values and rely on
 * the copy being done. Some results feed forward within the pass: the mixer's channel count sizes
 * virtual bass, the channel mixer and the analyser rows, and the gain plan supplies the
 * regulators' boost.
 */
#include "core/commit.h"

#include <algorithm>

#include "analysis/bandgain/bandgain.h"
#include "analysis/bandtrack/bandtrack.h"
#include "core/bands/band_curves.h"
#include "core/block_scratch.h"
#include "core/channel_classes.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "core/output/regulator.h"
#include "core/spatial/chmix.h"
#include "core/spatial/hpvirt.h"
#include "core/spatial/spkvirt.h"
#include "core/vbass_control.h"
#include "dsp/analysis_bands.h"

namespace zet {

bool zet_fmxr_any_analyser_feature(const zet_fmxr_instance* in) {
    return bandgain_any_active(in->analyser);
}

namespace {

// Both banks are rebuilt in the memory they already occupy. They are sized for max_channels, so
// any input count up to that fits without a new allocation.
void rebuild_filterbank(zet_fmxr_instance* in, std::uint32_t inputs) {
    const std::uint32_t qmf_bands = zet_fmxr_block_length(in->config.sample_rate) / block_slots;
    hybrid_analysis_close(in->hybrid);
    qmf_analysis_close(in->qmf);
    in->qmf = qmf_analysis_init(max_channels, block_slots, qmf_bands, in->qmf_memory);
    in->hybrid_band_count = hybrid_band_count_of_mode_one();
    // With virtual bass configured, the bands above the split get 16 more slots of delay on top of
    // their usual six.
    in->hybrid =
        hybrid_analysis_init(max_channels, hybrid_split_qmf_bands, qmf_bands - hybrid_split_qmf_bands,
                             in->config.vbass_enable != 0 ? 16u : 0u, in->hybrid_memory);
    // From here on input_channels() answers with the new count, and so do the tests in
    // channel_classes.h built on it.
    in->filterbank_channels = inputs;
}

void configure_regulators(zet_fmxr_instance* in) {
    const std::int32_t enable = in->thresholds.active_enable;
    // Mode 0 is off, 1 on and 2 on with the alternative mode; the second regulator below is given
    // 0 or 1 but not 2.
    const std::uint32_t mode = enable == 0 ? 0u : (in->thresholds.active_alt_mode != 0 ? 2u : 1u);
    regulator_state* current = in->regulators[in->current_regulator];
    regulator_state* other = in->regulators[in->current_regulator ^ 1u];
    const float boost = in->plan.regulator_boost;
    if (in->virtualizer_mode == 4 || zet_fmxr_is_split_four(in)) {
        // The outputs are divided between two regulators: four outputs give two to each, six give
        // four and two. The difference is unsigned, so this branch relies on at least two outputs.
        regulator_configure(current, in->output_channels - 2, boost, mode);
        if (other != nullptr) regulator_configure(other, 2, boost, mode != 0 ? 1u : 0u);
    } else {
        regulator_configure(current, in->output_channels, boost, mode);
    }
}

}  // namespace

void zet_fmxr_commit(zet_fmxr_instance* in) {
    // 1. Nothing changed: one test.
    if (in->dirty == 0) return;
    const std::uint32_t inputs = in->input.channel_count;
    const std::uint32_t profile = in->config.profile;

    // 2. Derivations from the pending values.
    const bool feature_requested = bandgain_any_requested(in->analyser);
    // Same test as zet_fmxr_virtualizer_active, but on the pending mode and the new input count,
    // because the active values still describe the previous layout.
    const bool virtualizer_pending =
        inputs > 1 && in->virtualizer_mode_pending >= 2 && in->virtualizer_mode_pending <= 4;
    // With upmix on and virtualizer mode 2, two inputs give 8 channels and six inputs give 6. A
    // single input gives 1 or 2, whatever the upmix setting.
    const std::uint32_t mixer_channels = mixer_channels_for(
        inputs, in->output_channels_pending, in->virtualizer_mode_pending, in->upmix_enable_pending != 0,
        in->bandtrack_enable_pending != 0, feature_requested);
    const std::uint32_t analyser_rows = std::min<std::uint32_t>(mixer_channels, 3);

    // 3. The filterbank follows the input channel count; its states start from zero.
    if (inputs != in->filterbank_channels) rebuild_filterbank(in, inputs);

    // 4. Virtual bass follows the coming layout before any active value changes.
    if (in->config.vbass_enable != 0) vbass_set_channels(in, mixer_channels);

    // 5. Virtualizer transitions.
    const std::uint32_t pending_mode = in->virtualizer_mode_pending;
    const std::uint32_t active_mode = in->virtualizer_mode;
    // Between modes 2 and 4 the two regulators trade places: the one that is current in mode 2
    // becomes the other in mode 4, where step 14 gives it two channels, and it is current again on
    // the way back.
    if ((pending_mode == 4 && active_mode == 2) || (pending_mode == 2 && active_mode == 4))
        if (in->regulators[1] != nullptr) in->current_regulator ^= 1u;
    // Follows the swap above on purpose, so that going from 4 to 2 the regulator reached here is
    // the one that was current in mode 4.
    if (active_mode == 4 && pending_mode != 4) {
        regulator_state* other = in->regulators[in->current_regulator ^ 1u];
        if (other != nullptr) regulator_set_rate(other, in->config.sample_rate);
    }
    // A virtualizer that stops being used starts afresh when it is used again.
    const std::uint32_t module_rate = zet_fmxr_module_rate(in->config.sample_rate);
    // Mode 4 counts for both virtualizers: leaving it for 1 restarts both, for 2 only spkvirt and
    // for 3 only hpvirt.
    if ((pending_mode == 1 || pending_mode == 2) && (active_mode == 3 || active_mode == 4) &&
        in->spkvirt_memory != nullptr) {
        in->spkvirt = spkvirt_init(module_rate, in->spkvirt_memory);
        // The fresh state has not been given a coefficient set; -1 makes step 10 see a difference
        // and configure it even if the chosen set stayed the same.
        in->virt.coeff_set_given = -1;
    }
    if ((pending_mode == 1 || pending_mode == 3) && (active_mode == 2 || active_mode == 4) &&
        in->hpvirt_memory != nullptr)
        in->hpvirt = hpvirt_init(module_rate, in->hpvirt_memory);

    // 6. Pending to active.
    in->output_channels = in->output_channels_pending;
    in->virtualizer_mode = in->virtualizer_mode_pending;
    in->downmix_mode = in->downmix_mode_pending;
    in->upmix_enable = in->upmix_enable_pending;
    in->lowboost_amount = in->lowboost_amount_pending;
    in->bandtrack_mode = in->bandtrack_mode_pending;
    in->bandtrack_amount = in->bandtrack_amount_pending;
    // Switching the band level tracker off makes it start afresh when it is switched on again.
    if (in->bandtrack_enable != 0 && in->bandtrack_enable_pending == 0) bandtrack_reset(in->bandtrack);
    // Copied after the test above, which needs the old value to notice a switch from on to off.
    in->bandtrack_enable = in->bandtrack_enable_pending;

    // 7. Channel mixer, on the values now active.
    const bool mixer_on = in->upmix_enable != 0 && mixer_channels >= 6 && inputs > 1 &&
                          (mixer_channels > inputs || zet_fmxr_virtualizer_active(in));
    // Only a change of state is acted on, and the reset happens on stopping, so the mixer is
    // already clean at its next start.
    if (mixer_on != (in->chmix_running != 0)) {
        in->chmix_running = mixer_on ? 1 : 0;
        if (!mixer_on) chmix_reset(in->chmix);
    }
    if (mixer_on) {
        const bool no_virtualizer = in->virtualizer_mode < 2 || in->virtualizer_mode > 4;
        chmix_configure(in->chmix, inputs, mixer_channels, in->bandtrack_enable, no_virtualizer ? 1 : 0,
                        virtualizer_pending ? 0 : 1);
    }

    // 8. The band gain analyser's settings.
    bandgain_settings_commit(&in->analyser, in->bandgain, zet_fmxr_module_rate(in->config.sample_rate),
                             analyser_rows, in->band_count);

    // 9. Steering gates.
    // The band level tracker follows its steering only where something writes it: the classifier,
    // or an override this block took.
    steer_gates_update(&in->gates, in->classifier != nullptr || in->classifier_runs == 0);

    // 10. Virtualizer settings.
    if (profile <= 2) {
        // Settings are committed before the comparison, so a coefficient set that changes here
        // reaches the virtualizer in the same pass.
        virt_settings_commit(&in->virt);
        if (in->spkvirt != nullptr && in->virt.coeff_set != in->virt.coeff_set_given) {
            spkvirt_configure(in->spkvirt, in->virt.coeff_set);
            in->virt.coeff_set_given = in->virt.coeff_set;
        }
    }

    // 11. Curves.
    if (profile <= 1) {
        eq_curve_commit(&in->eq);
        low_shelf_curve_commit(&in->low_shelf);
        // Has to precede step 14, which picks the regulator mode from the active fields of this
        // record.
        threshold_curve_commit(&in->thresholds, in->regulator_gain_report.data(),
                               in->regulator_level_report.data());
        if (in->channel_eq != nullptr) channel_eq_commit(in->channel_eq);
    }

    // 12. Gain plan.
    const std::uint32_t kept_channels =
        virtualizer_pending ? 2u : std::min(in->output_channels_pending, mixer_channels);
    // The last argument tells whether channels are lost: six inputs under a virtualizer keep 2, so
    // it is true; stereo into two outputs keeps both, so it is false.
    gain_plan_update(&in->plan, in->analyser.leveller_enable != 0, feature_requested,
                     in->analyser.leveller_enable != 0 || in->analyser.gain_compensation_enable != 0,
                     kept_channels < inputs);
    bandgain_set_reference_a(in->bandgain, in->plan.reference_level_a);
    bandgain_set_gain_a(in->bandgain, in->plan.gain_a);
    bandgain_set_gain_b(in->bandgain, in->plan.gain_b);
    bandgain_set_reference_b(in->bandgain, in->plan.reference_b);

    // 13. Virtual bass parameters.
    if (in->config.vbass_enable != 0) vbass_configure(in);

    // 14. Regulators.
    if (profile <= 1) configure_regulators(in);

    // 15.
    in->dirty = 0;
}

}  // namespace zet
