#pragma once

#include <array>
#include <cstdint>

#include "core/bass/vbass_harmonics.h"

namespace zet {

// The virtual bass properties (ids 41 to 46) as the setters store them, with the values the running
// object last took from them.
struct vbass_params {
    std::int32_t mode;  // 0 off, 1 second harmonic, 2 and third, 3 and fourth
    std::int32_t dirty;
    std::uint32_t channel_count;  // channels the current object serves
    std::uint32_t previous_channel_count;
    std::uint32_t
        split;  // 1 while the output is split into two channel groups (four outputs, no virtualizer)
    std::uint32_t split_new;
    std::int32_t mode_in_effect;
    std::array<std::uint32_t, 2> low_range;  // Hz: lowest and highest source frequency
    std::array<std::uint32_t, 2> low_range_applied;
    std::array<float, 2> low_range_normalised;  // cycles per time slot
    float rate_factor;                          // one over the time-slot rate
    std::int32_t gain_db16;
    std::int32_t gain_applied_db16;
    std::int32_t weight_set;  // -3 ... 0
    std::int32_t weight_set_applied;
    std::array<std::int32_t, 3> harmonic_gains;  // level_db16
    std::array<std::int32_t, 3> harmonic_gains_applied;
    std::array<float, 3> harmonic_gains_linear;
    std::uint32_t high_range_top;  // Hz
    std::uint32_t high_range_top_applied;
    std::uint32_t top_position;
    std::uint32_t high_range_bottom;  // Hz
    std::uint32_t high_range_bottom_applied;
    std::uint32_t bottom_position;
    const std::uint32_t* top_table;  // {Hz, position} pairs of the module rate
    const std::uint32_t* bottom_table;
    const vbass_weight_set* weight_table;  // null without a weight set
};

void vbass_params_init(vbass_params* params, std::uint32_t module_rate);

// Whether applying the record switches the harmonics off (the running objects then restart).
bool vbass_params_turns_off(const vbass_params& params);
// Brings the record's derived values up to date with what the setters stored and clears its dirty
// flag; only a dirty record changes.
void vbass_params_apply(vbass_params* params, std::uint32_t module_rate);

vbass_settings vbass_settings_of(const vbass_params& params);

// The sub-band position of a frequency in Hz: the top position is that of the highest table
// frequency at or below it, the bottom position that of the lowest table frequency at or above it.
std::uint32_t vbass_top_position(const std::uint32_t* table, std::uint32_t hz);
std::uint32_t vbass_bottom_position(const std::uint32_t* table, std::uint32_t hz);

}  // namespace zet
