// The parameter setters. Each clamps or maps its value, then stores it as a pending value under the
// instance lock; the commit at the start of a later block makes it active.
#include <algorithm>
#include <cmath>
#include <span>

#include "core/bands/channel_eq.h"
#include "core/bands/eq_curve.h"
#include "core/bands/threshold_curve.h"
#include "core/instance.h"

using zet::zet_fmxr_lock;
using zet::zet_fmxr_unlock;

namespace {

// Scope guard for the instance lock. Functions here that can return early, such as store_pending
// on an unchanged value, release the lock through the destructor and need no unlock of their own.
class instance_lock {
  public:
    // The instance is dereferenced at once, so it must not be null.
    explicit instance_lock(zet_fmxr_instance* instance) : instance_(instance) {
        zet_fmxr_lock(&instance->lock);
    }
    ~instance_lock() { zet_fmxr_unlock(&instance_->lock); }
    // A copied guard would unlock the same lock a second time when it went out of scope.
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

  private:
    // Not owned; the instance has to outlive the guard, whose destructor reaches through this
    // pointer.
    zet_fmxr_instance* instance_;
};

// NaN on either side counts as a change, so storing NaN over NaN still marks the instance dirty.
// 0.0 and -0.0 compare equal, so a change of sign alone on zero is dropped.
bool differs(float a, float b) {
    return a != b || std::isnan(a) || std::isnan(b);
}
// The integer overloads match the stored types exactly, which lets store_pending use one body for
// float, signed and unsigned fields.
bool differs(std::int32_t a, std::int32_t b) {
    return a != b;
}
bool differs(std::uint32_t a, std::uint32_t b) {
    return a != b;
}

// Stores value into a pending field when it differs; marks the group (if it has a flag) and the
// instance dirty.
template <class T>
void store_pending(zet_fmxr_instance* instance, T* field, T value, std::int32_t* group_dirty) {
    // The comparison, the store and both flags happen under one hold of the lock, so another
    // holder cannot see a new value without its flags. The caller must not already hold the lock.
    instance_lock guard(instance);
    // An equal value leaves the flags as they are: it raises none, and it clears none left by an
    // earlier setter.
    if (!differs(*field, value)) return;
    *field = value;
    // Null is for fields whose group has no flag of its own; for these the instance flag below is
    // the sole sign of a change.
    if (group_dirty != nullptr) *group_dirty = 1;
    instance->dirty = 1;
}

// Stores each word that differs; the caller holds the lock.
template <class T>
void store_words(zet_fmxr_instance* instance, T* stored, const T* values, std::uint32_t count,
                 std::int32_t* group_dirty) {
    // Flags are raised once after the loop, and group_dirty has to be a real pointer here, unlike
    // in store_pending. A count of 0 changes nothing and raises nothing.
    bool changed = false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (stored[i] != values[i]) {
            stored[i] = values[i];
            changed = true;
        }
    if (changed) {
        *group_dirty = 1;
        instance->dirty = 1;
    }
}

// std::clamp requires lo <= hi; the callers pass constant limits that satisfy this.
std::int32_t clamp_int(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    return std::clamp(v, lo, hi);
}
std::uint32_t clamp_unsigned(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return std::clamp(v, lo, hi);
}
// Reduces any non-zero switch to 1, so a call with 1 followed by one with 5 is no change to
// store_pending and does not dirty the instance again.
std::int32_t truth(std::int32_t v) {
    return v != 0 ? 1 : 0;
}

// The limits apply to the caller's integer, before conversion; the change test in store_pending
// then compares converted floats. An out-of-range request is therefore held at the limit, not
// refused.
void set_plan_level(zet_fmxr_instance* instance, float* field, std::int32_t value, std::int32_t lo,
                    std::int32_t hi) {
    store_pending(instance, field, zet::dsp_db16_to_db130(clamp_int(value, lo, hi)), &instance->plan.dirty);
}

// One selectable combination; the three values are stored together by zet_fmxr_set_channel_mode.
struct channel_mode_entry {
    std::uint32_t outputs;
    std::uint32_t virtualizer;
    std::uint32_t downmix;
};

// The position in this table is the mode number callers pass: 3 selects six outputs with
// virtualizer 1 and downmix 1. Inserting or reordering rows would change the meaning of existing
// numbers; a new row belongs at the end.
constexpr channel_mode_entry channel_modes[] = {
    {1, 1, 1}, {2, 1, 1}, {2, 1, 2}, {6, 1, 1}, {6, 1, 2}, {8, 1, 1}, {2, 2, 1},
    {2, 3, 1}, {3, 3, 1}, {4, 4, 1}, {5, 4, 1}, {4, 1, 1}, {4, 1, 2},
};

// Profile 0 takes every row. Profile 3 is left with modes 0 to 5, and any other profile with modes
// 0 to 8.
bool channel_mode_allowed(std::uint32_t profile, const channel_mode_entry& m) {
    if (profile == 0) return true;
    // Needed apart from the virtualizer tests: modes 11 and 12 have four outputs but virtualizer
    // 1, so both tests below would let them through.
    if (m.outputs == 4) return false;
    if (profile == 3) return m.virtualizer == 1;
    return m.virtualizer != 4;
}

}  // namespace

extern "C" {

// Gain plan (ids 0 to 7).
void zet_fmxr_set_chain_gain(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.chain_gain, v, -2080, 480);
}
void zet_fmxr_set_chain_boost(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.chain_boost, v, 0, 192);
}
void zet_fmxr_set_leveller_boost(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.leveller_boost, v, 0, 192);
}
void zet_fmxr_set_pre_gain(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.pre_gain, v, -2080, 480);
}
void zet_fmxr_set_post_gain(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.post_gain, v, -2080, 480);
}
void zet_fmxr_set_analysis_gain_offset(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.analysis_gain_offset, v, -320, 320);
}
void zet_fmxr_set_reference_level_b(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.reference_level_b, v, -640, 0);
}
void zet_fmxr_set_reference_level_a(zet_fmxr_instance* in, int32_t v) {
    set_plan_level(in, &in->plan.reference_level_a, v, -640, 0);
}

// Band gain analyser switches and amounts (ids 8 to 12): no group flag.
void zet_fmxr_set_gain_compensation_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->analyser.gain_compensation_enable, truth(v), nullptr);
}
void zet_fmxr_set_band_emphasis_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->analyser.band_emphasis_enable, truth(v), nullptr);
}
void zet_fmxr_set_leveller_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->analyser.leveller_enable, truth(v), nullptr);
}
void zet_fmxr_set_leveller_amount(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->analyser.leveller_amount, clamp_int(v, 0, 10), nullptr);
}
void zet_fmxr_set_band_emphasis_amount(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->analyser.band_emphasis_amount, clamp_int(v, 0, 16), nullptr);
}

// Takes the curve whole or not at all: a bad count, a null array or frequencies that fail the
// check leave the stored curve untouched.
void zet_fmxr_set_bandgain_curve(zet_fmxr_instance* in, uint32_t count, const uint32_t* frequencies,
                                 const int32_t* gains) {
    if (count < 1 || count > zet::max_curve_points || frequencies == nullptr || gains == nullptr) return;
    const std::span<const std::uint32_t> f(frequencies, count);
    if (!zet::check_ascending_frequencies(f, zet::curve_frequency_min_hz, zet::curve_frequency_max_hz))
        return;
    // Taken after validation, which reads nothing but the caller's arrays, so a refused curve
    // never makes another holder wait.
    instance_lock guard(in);
    zet::bandgain_curve_set(&in->analyser.curve, std::span(in->band_centres, in->band_count), f,
                            std::span(gains, count));
    // The group flag may still be set from an earlier change not yet committed; the instance flag
    // is then simply set again.
    if (in->analyser.curve.dirty != 0) in->dirty = 1;
}

// Per-channel eq (ids 18, 19) and eq (ids 20, 21).
void zet_fmxr_set_channel_eq_curves(zet_fmxr_instance* in, uint32_t count, const uint32_t* frequencies,
                                    const int32_t* const* gains) {
    // Without a channel_eq object the call is ignored. The null test has to come first, as the
    // code below dereferences the pointer.
    if (in->channel_eq == nullptr || count < 1 || count > zet::max_curve_points || frequencies == nullptr ||
        gains == nullptr)
        return;
    const std::span<const std::uint32_t> f(frequencies, count);
    if (!zet::check_ascending_frequencies(f, zet::curve_frequency_min_hz, zet::curve_frequency_max_hz))
        return;
    instance_lock guard(in);
    // The count is the number of points per curve, not of curves: the gains array must hold
    // channel_eq_slots pointers whatever the count.
    zet::channel_eq_set_curves(
        in->channel_eq, f,
        std::span<const std::int32_t* const, zet::channel_eq_slots>(gains, zet::channel_eq_slots));
    if (in->channel_eq->dirty != 0) in->dirty = 1;
}
void zet_fmxr_set_channel_eq_enable(zet_fmxr_instance* in, int32_t v) {
    // Has to precede the call below, which forms addresses of fields inside channel_eq.
    if (in->channel_eq == nullptr) return;
    store_pending(in, &in->channel_eq->pending_enable, truth(v), &in->channel_eq->dirty);
}
void zet_fmxr_set_eq_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->eq.pending_enable, truth(v), &in->eq.dirty);
}
void zet_fmxr_set_eq_curve(zet_fmxr_instance* in, uint32_t count, const uint32_t* frequencies,
                           const int32_t* gains) {
    if (count < 1 || count > zet::max_curve_points || frequencies == nullptr || gains == nullptr) return;
    const std::span<const std::uint32_t> f(frequencies, count);
    if (!zet::check_ascending_frequencies(f, zet::curve_frequency_min_hz, zet::curve_frequency_max_hz))
        return;
    instance_lock guard(in);
    zet::eq_curve_set(&in->eq, f, std::span(gains, count));
    if (in->eq.dirty != 0) in->dirty = 1;
}

// Band gain regulator (ids 22 to 27).
void zet_fmxr_set_regulator_thresholds(zet_fmxr_instance* in, uint32_t count, const uint32_t* frequencies,
                                       const int32_t* low, const int32_t* high, const int32_t* flags) {
    if (count < 1 || count > zet::max_curve_points || frequencies == nullptr || low == nullptr ||
        high == nullptr || flags == nullptr)
        return;
    // All points are checked before anything is stored, so one bad point refuses the whole set.
    for (std::uint32_t i = 0; i < count; ++i) {
        // Equal low and high thresholds are accepted.
        if (low[i] > high[i]) return;
        if (frequencies[i] < zet::curve_frequency_min_hz || frequencies[i] > zet::curve_frequency_max_hz)
            return;
        // Strictly ascending: 100, 200, 200 is refused at the third point. The i > 0 test keeps i
        // - 1 from wrapping at the first.
        if (i > 0 && frequencies[i] <= frequencies[i - 1]) return;
    }
    instance_lock guard(in);
    zet::threshold_curve_set(&in->thresholds, std::span(frequencies, count), std::span(low, count),
                             std::span(high, count), std::span(flags, count));
    if (in->thresholds.dirty != 0) in->dirty = 1;
}
void zet_fmxr_set_regulator_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->thresholds.pending_enable, truth(v), &in->thresholds.dirty);
}
void zet_fmxr_set_regulator_alt_mode(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->thresholds.pending_alt_mode, truth(v), &in->thresholds.dirty);
}
void zet_fmxr_set_regulator_level_a(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->thresholds.regulator_level_a, clamp_int(v, 0, 144), &in->thresholds.dirty);
}
void zet_fmxr_set_regulator_amount(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->thresholds.regulator_amount, clamp_int(v, 0, 16), &in->thresholds.dirty);
}
void zet_fmxr_set_regulator_level_b(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->thresholds.regulator_level_b, clamp_int(v, 0, 192), &in->thresholds.dirty);
}

// Virtualizers (ids 28 to 30).
void zet_fmxr_set_hpvirt_gain(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->virt.hpvirt_gain_db16, clamp_int(v, -2080, 192), &in->virt.dirty);
}
void zet_fmxr_set_spkvirt_coeff_set(zet_fmxr_instance* in, uint32_t v) {
    // Loudspeaker angle in degrees to the nearest set of 5, 10, ... 30 degrees; unsigned, so a
    // negative angle is very large.
    const std::int32_t set = v < 8 ? 0 : v < 13 ? 1 : v < 18 ? 2 : v < 23 ? 3 : v < 28 ? 4 : 5;
    // The limits lie halfway between angles: 12 gives set 1 (10 degrees) and 13 gives set 2 (15
    // degrees). A caller's -1 arrives as 4294967295 and gives set 5.
    store_pending(in, &in->virt.coeff_set_pending, set, &in->virt.dirty);
}
void zet_fmxr_set_spkvirt_frequency(zet_fmxr_instance* in, uint32_t v) {
    const std::uint32_t index =
        zet::hybrid_band_nearest(in->hybrid_centres, in->hybrid_list_count, clamp_unsigned(v, 20, 20000));
    // The list index is what gets stored and compared, so two frequencies that resolve to the same
    // entry count as no change.
    store_pending(in, &in->virt.frequency_index_pending, index, &in->virt.dirty);
}

// Steering gates (ids 31 to 34), stored unchanged.
void zet_fmxr_set_bandgain_steer_b_enable(zet_fmxr_instance* in, int32_t v) {
    // Without truth(), going from 1 to 2 counts as a change and marks the group dirty.
    store_pending(in, &in->gates.bandgain_steer_b_enable, v, &in->gates.dirty);
}
void zet_fmxr_set_bandgain_steer_a_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->gates.bandgain_steer_a_enable, v, &in->gates.dirty);
}
void zet_fmxr_set_bandtrack_steer_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->gates.bandtrack_steer_enable, v, &in->gates.dirty);
}
void zet_fmxr_set_dynamics_steer_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->gates.dynamics_steer_enable, v, &in->gates.dirty);
}
void zet_fmxr_set_spkvirt_steer_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->gates.spkvirt_steer_enable, v, &in->gates.dirty);
}

// Switches (ids 35 to 39).
void zet_fmxr_set_upmix_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->upmix_enable_pending, truth(v), nullptr);
}
void zet_fmxr_set_lowboost_amount(zet_fmxr_instance* in, int32_t v) {
    // The integer is limited first, so the stored float runs from 0 to 96 / 2080, about 0.046.
    store_pending(in, &in->lowboost_amount_pending, float(clamp_int(v, 0, 96)) / 2080.0f, nullptr);
}
void zet_fmxr_set_bandtrack_amount(zet_fmxr_instance* in, int32_t v) {
    // Sixteenths to a fraction from 0 to 1: 8 is stored as 0.5, and 20 is held at 16 and stored as
    // 1.0.
    store_pending(in, &in->bandtrack_amount_pending, float(clamp_int(v, 0, 16)) / 16.0f, nullptr);
}
void zet_fmxr_set_bandtrack_mode(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->bandtrack_mode_pending, clamp_int(v, 0, 16), nullptr);
}
void zet_fmxr_set_bandtrack_enable(zet_fmxr_instance* in, int32_t v) {
    // Stored as given, unlike the upmix switch above: a 2 stays a 2.
    store_pending(in, &in->bandtrack_enable_pending, v, nullptr);
}

// Low shelf (ids 14 to 17): the enable has no group flag; the commit compares it.
void zet_fmxr_set_low_shelf_enable(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->low_shelf.enable_pending, truth(v), nullptr);
}
void zet_fmxr_set_low_shelf_gain(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->low_shelf.gain_db16, clamp_int(v, 0, 384), &in->low_shelf.dirty);
}
void zet_fmxr_set_low_shelf_frequency(zet_fmxr_instance* in, uint32_t v) {
    // Clamping before the cast keeps the value at 2000 or less, so the conversion to signed cannot
    // overflow.
    store_pending(in, &in->low_shelf.frequency_hz, std::int32_t(clamp_unsigned(v, 20, 2000)),
                  &in->low_shelf.dirty);
}
void zet_fmxr_set_low_shelf_width(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->low_shelf.width, clamp_int(v, 2, 64), &in->low_shelf.dirty);
}

// Virtual bass (ids 41 to 46), into the first record.
void zet_fmxr_set_vbass_mode(zet_fmxr_instance* in, int32_t v) {
    // An unknown mode is ignored rather than clamped, and the earlier mode stays pending.
    if (v < 0 || v > 3) return;
    store_pending(in, &in->vbass[0].mode, v, &in->vbass[0].dirty);
}
void zet_fmxr_set_vbass_gain(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->vbass[0].gain_db16, clamp_int(v, -480, 0), &in->vbass[0].dirty);
}
void zet_fmxr_set_vbass_exponent(zet_fmxr_instance* in, int32_t v) {
    store_pending(in, &in->vbass[0].weight_set, clamp_int(v, -3, 0), &in->vbass[0].dirty);
}
// The two clamps meet at 90, so the stored pair is in order whatever the caller passes, and no
// order check is needed as it is for the high range.
void zet_fmxr_set_vbass_low_range(zet_fmxr_instance* in, uint32_t first, uint32_t second) {
    zet::vbass_params& p = in->vbass[0];
    const std::uint32_t values[2] = {clamp_unsigned(first, 30, 90), clamp_unsigned(second, 90, 270)};
    instance_lock guard(in);
    store_words(in, p.low_range.data(), values, 2, &p.dirty);
}
void zet_fmxr_set_vbass_high_range(zet_fmxr_instance* in, uint32_t first, uint32_t second) {
    const std::uint32_t top = clamp_unsigned(second, 281, 938);
    // Compares the values as they would be stored. 350 with 300 is refused; 400 with 380 is kept
    // as 375 and 380; 200 with 100 passes, since the top is first raised to 281.
    if (top < std::min<std::uint32_t>(first, 375)) return;
    zet::vbass_params& p = in->vbass[0];
    instance_lock guard(in);
    // The two bounds are separate fields while store_words wants an array, so they are copied out,
    // updated and copied back, all under the same lock.
    std::uint32_t stored[2] = {p.high_range_bottom, p.high_range_top};
    const std::uint32_t values[2] = {clamp_unsigned(first, 0, 375), top};
    store_words(in, stored, values, 2, &p.dirty);
    // Without this copy back the flags would be raised while the record kept its old bounds.
    p.high_range_bottom = stored[0];
    p.high_range_top = stored[1];
}
// A count below three updates the leading gains and leaves the rest; values past the third are
// ignored.
void zet_fmxr_set_vbass_gains(zet_fmxr_instance* in, uint32_t count, const int32_t* values) {
    if (values == nullptr) return;
    zet::vbass_params& p = in->vbass[0];
    std::int32_t clamped[3];
    const std::uint32_t n = std::min<std::uint32_t>(count, 3);  // the record holds three
    // Just the first n entries of clamped are initialised, and store_words is given the same n.
    for (std::uint32_t i = 0; i < n; ++i) clamped[i] = clamp_int(values[i], -480, 0);
    instance_lock guard(in);
    store_words(in, p.harmonic_gains.data(), clamped, n, &p.dirty);
}

// Channel mode (id 47): output channels, virtualizer mode and downmix mode together.
void zet_fmxr_set_channel_mode(zet_fmxr_instance* in, int32_t v) {
    // The size is cast to signed so that the comparison stays signed; 13 and above, like
    // negatives, leave the current mode in place.
    if (v < 0 || v >= static_cast<std::int32_t>(std::size(channel_modes))) return;
    const channel_mode_entry& mode = channel_modes[v];
    if (!channel_mode_allowed(in->config.profile, mode)) return;
    // One hold of the lock covers all three fields, so another holder cannot see outputs from one
    // row with a virtualizer or downmix from another.
    instance_lock guard(in);
    in->output_channels_pending = mode.outputs;
    in->virtualizer_mode_pending = mode.virtualizer;
    in->downmix_mode_pending = mode.downmix;
    // Set without a comparison: choosing the current mode again still marks the instance dirty,
    // unlike the setters that go through store_pending.
    in->dirty = 1;
}

}  // extern "C"
