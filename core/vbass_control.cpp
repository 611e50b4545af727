/*
 * Keeps two virtual bass objects in step with the output layout. vbass_set_channels works from the
 * pending modes, silences channels that drop out and picks the current object; vbass_configure
 * applies a changed parameter record, and zet_fmxr_run_vbass processes a block. They share the
 * record vbass[0] and the index current_vbass.
 */
#include "core/vbass_control.h"

#include <algorithm>

#include "core/bass/vbass.h"
#include "core/channel_classes.h"

namespace zet {

namespace {

vbass_state* current_object(zet_fmxr_instance* in) {
    return in->vbass_objects[in->current_vbass];
}
// The flip needs current_vbass to be 0 or 1.
vbass_state* other_object(zet_fmxr_instance* in) {
    return in->vbass_objects[in->current_vbass ^ 1u];
}

void clear(vbass_state* object, std::uint32_t first, std::uint32_t last) {
    if (object != nullptr) vbass_clear_channels(object, first, last);
}
void reset(vbass_state* object) {
    if (object != nullptr) vbass_reset(object);
}

// Goes by the active mode, while vbass_set_channels decides from the pending one.
bool second_pair_rendered(const zet_fmxr_instance* in) {
    return in->virtualizer_mode == 4 || zet_fmxr_is_split_four(in);
}

}  // namespace

void vbass_set_channels(zet_fmxr_instance* in, std::uint32_t processing_channels) {
    vbass_params& p = in->vbass[0];
    const std::uint32_t pending_mode = in->virtualizer_mode_pending;
    const std::uint32_t active_mode = in->virtualizer_mode;
    const std::uint32_t outputs = in->output_channels_pending;
    const bool split_now = pending_mode == 1 && outputs == 4;
    const bool split_before = p.split != 0;
    const bool pair_now = pending_mode == 4 || split_now;
    vbass_state* current = current_object(in);
    vbass_state* other = other_object(in);

    // Without a split, mode 1 serves no more channels than are processed: 2 processed and 6
    // outputs give 2.
    const std::uint32_t count =
        pending_mode == 1 && !split_now ? std::min(processing_channels, outputs) : outputs;
    p.split_new = split_now ? 1u : 0u;
    const std::uint32_t old = p.channel_count;
    if (count != old) {
        // Channels that stop being served lose their delay line, so that they start from silence
        // when they come back.
        if (active_mode != 4 && !split_before) {
            if (!pair_now) {
                // Going from 6 channels to 2 clears 2 to 5.
                if (old > count) clear(current, count, old - 1);
            } else if (old > count || (old == 3 && count == 4)) {
                // With a second pair the current object keeps channels 0 and 1, so going from 3 to
                // 4 clears its channel 2 although the count grows.
                clear(current, 2, old - 1);
            }
        } else if (pair_now) {
            if (old > count) clear(current, 2, 2);
        } else if (old > count) {
            if (pending_mode == 2) {
                // Coming from mode 4, the swap at the end turns this object into the other one;
                // the one that carries on keeps its delay line.
                reset(current);
            } else if (pending_mode == 3) {
                if (old == 5 && outputs == 2) clear(current, 2, 2);
                reset(other);
            } else {
                if (old == 5)
                    clear(current, outputs, 2);
                else if (old == 4 && outputs == 1)
                    clear(current, 1, 1);
                reset(other);
            }
        }
        p.previous_channel_count = old;
        p.channel_count = count;
    }
    // Stored this late because split_before must still see the old layout.
    p.split = p.split_new;
    // The object that rendered the headphone pair keeps rendering it.
    if (((pending_mode == 4 && active_mode == 2) || (pending_mode == 2 && active_mode == 4)) &&
        other != nullptr)
        in->current_vbass ^= 1u;
}

void vbass_configure(zet_fmxr_instance* in) {
    vbass_params& p = in->vbass[0];
    if (p.dirty == 0) return;
    // Has to be asked before vbass_params_apply, while the record still shows the mode turning
    // off.
    if (vbass_params_turns_off(p)) {
        if (current_object(in) != nullptr) vbass_restart(current_object(in));
        if (second_pair_rendered(in) && other_object(in) != nullptr) vbass_restart(other_object(in));
    }
    vbass_params_apply(&p, zet_fmxr_module_rate(in->config.sample_rate));
}

void zet_fmxr_run_vbass(zet_fmxr_instance* in, qmf_buffer* hybrid, qmf_buffer* hybrid_second, void* scratch) {
    if (in->config.vbass_enable == 0 || current_object(in) == nullptr) return;
    vbass_process(current_object(in), vbass_settings_of(in->vbass[0]), hybrid, scratch);
    if (second_pair_rendered(in) && other_object(in) != nullptr && hybrid_second != nullptr) {
        // Set to 0 ahead of the call, so that the second object only delays.
        in->vbass[1].mode_in_effect = 0;
        vbass_process(other_object(in), vbass_settings_of(in->vbass[1]), hybrid_second, scratch);
    }
}

}  // namespace zet
