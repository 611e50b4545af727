/*
 * Turns the virtual bass properties that setters store into the values the harmonic generator
 * reads. Each property sits beside a copy of the value last applied, so applying a dirty record
 * recomputes what differs and then clears the flag. Initialisation has to come first, because it
 * picks the rate factor and the two position tables that applying relies on. The settings handed
 * to the generator come from the applied and derived fields, not from what a setter stored last.
 */
#include "core/bass/vbass_params.h"

#include <algorithm>

#include "dsp/level.h"

namespace zet {

namespace {

constexpr std::uint32_t bottom_pairs = 5;
constexpr std::uint32_t top_pairs = 6;

// {frequency in Hz, sub-band position} pairs per module rate: 48000, 44100, 32000 Hz.
constexpr std::uint32_t bottom_positions[3][2 * bottom_pairs] = {
    {0, 0, 94, 1, 187, 2, 281, 3, 375, 4},
    {0, 0, 86, 1, 172, 2, 258, 3, 345, 4},
    {0, 0, 63, 1, 125, 2, 188, 3, 250, 4},
};
constexpr std::uint32_t top_positions[3][2 * top_pairs] = {
    {281, 2, 375, 3, 469, 4, 563, 5, 750, 7, 938, 9},
    {258, 2, 344, 3, 431, 4, 517, 5, 689, 7, 861, 9},
    {187, 2, 250, 3, 312, 4, 375, 5, 500, 7, 625, 9},
};

constexpr std::int32_t lowest_gain_db16 = -480;  // -30 dB

// Row 0 is 48000 Hz here, while weight class 0 below is 32000 Hz, so the two indices must not be
// exchanged.
int rate_row(std::uint32_t module_rate) {
    return module_rate == 44100 ? 1 : module_rate == 32000 ? 2 : 0;
}

// Rate class of the weight sets: 0 at 32000 Hz, 1 at 44100 Hz, 2 otherwise.
std::uint32_t weight_rate_class(std::uint32_t module_rate) {
    return module_rate == 32000 ? 0u : module_rate == 44100 ? 1u : 2u;
}

// The sum is capped at 0, so a harmonic is never amplified: 40 and -32 give 8, taken as 0, while
// -400 and -144 give -544, raised to -480.
float linear_gain(std::int32_t gain_db16, std::int32_t harmonic_db16) {
    const std::int32_t total = std::max(std::min(gain_db16 + harmonic_db16, 0), lowest_gain_db16);
    return dsp_level_to_linear(static_cast<float>(total) / 2080.0f, level_to_amplitude_log2);
}

}  // namespace

void vbass_params_init(vbass_params* p, std::uint32_t module_rate) {
    *p = vbass_params{};
    p->channel_count = 2;
    p->previous_channel_count = 2;
    p->low_range = {35, 160};
    p->low_range_applied = p->low_range;
    const int row = rate_row(module_rate);
    // The time-slot rate is the module rate over 64, such as 48000 / 64 = 750, so 35 Hz becomes 35
    // / 750 = 0.047 cycles per slot.
    p->rate_factor = row == 1 ? 1.0f / 689.0625f : row == 2 ? 1.0f / 500.0f : 1.0f / 750.0f;
    p->low_range_normalised = {static_cast<float>(p->low_range[0]) * p->rate_factor,
                               static_cast<float>(p->low_range[1]) * p->rate_factor};
    p->harmonic_gains = {-32, -144, -192};
    p->harmonic_gains_applied = p->harmonic_gains;
    for (std::uint32_t h = 0; h < 3; ++h) p->harmonic_gains_linear[h] = linear_gain(0, p->harmonic_gains[h]);
    p->high_range_top = p->high_range_top_applied = 469;
    p->top_position = 4;
    p->high_range_bottom = p->high_range_bottom_applied = 94;
    p->bottom_position = 1;
    p->top_table = top_positions[row];
    p->bottom_table = bottom_positions[row];
    p->weight_table = nullptr;
}

// With the 48000 Hz table, 500 Hz stops at 563 and steps back to 469, position 4. Below the first
// entry there is nothing to step back to, so that entry's position is used.
std::uint32_t vbass_top_position(const std::uint32_t* table, std::uint32_t hz) {
    for (std::uint32_t i = 0; i < top_pairs; ++i) {
        if (table[2 * i] == hz) return table[2 * i + 1];
        if (table[2 * i] > hz) return table[2 * (i == 0 ? 0 : i - 1) + 1];
    }
    return table[2 * (top_pairs - 1) + 1];
}

std::uint32_t vbass_bottom_position(const std::uint32_t* table, std::uint32_t hz) {
    for (std::uint32_t i = 0; i < bottom_pairs; ++i)
        if (table[2 * i] >= hz) return table[2 * i + 1];
    return table[2 * (bottom_pairs - 1) + 1];
}

// Has to be asked before the record is applied, which copies the mode and clears the flag.
bool vbass_params_turns_off(const vbass_params& p) {
    return p.dirty != 0 && p.mode_in_effect != 0 && p.mode == 0;
}

void vbass_params_apply(vbass_params* p, std::uint32_t module_rate) {
    if (p->dirty == 0) return;
    p->mode_in_effect = p->mode;
    for (std::uint32_t k = 0; k < 2; ++k)
        if (p->low_range[k] != p->low_range_applied[k]) {
            p->low_range_applied[k] = p->low_range[k];
            p->low_range_normalised[k] = static_cast<float>(p->low_range[k]) * p->rate_factor;
        }
    // The common gain enters each harmonic's sum, so a change of it recomputes all three.
    const bool gain_changed = p->gain_db16 != p->gain_applied_db16;
    for (std::uint32_t h = 0; h < 3; ++h)
        if (gain_changed || p->harmonic_gains[h] != p->harmonic_gains_applied[h]) {
            p->harmonic_gains_applied[h] = p->harmonic_gains[h];
            p->harmonic_gains_linear[h] = linear_gain(p->gain_db16, p->harmonic_gains[h]);
        }
    p->gain_applied_db16 = p->gain_db16;
    if (p->high_range_top != p->high_range_top_applied) {
        p->high_range_top_applied = p->high_range_top;
        p->top_position = vbass_top_position(p->top_table, p->high_range_top);
    }
    if (p->high_range_bottom != p->high_range_bottom_applied) {
        p->high_range_bottom_applied = p->high_range_bottom;
        p->bottom_position = vbass_bottom_position(p->bottom_table, p->high_range_bottom);
    }
    p->weight_set_applied = p->weight_set;
    // Stored sets are zero or negative: -2 looks up set 2, and 0 finds no table.
    p->weight_table = vbass_weight_set_for(weight_rate_class(module_rate), -p->weight_set);
    p->dirty = 0;
}

vbass_settings vbass_settings_of(const vbass_params& p) {
    return {p.mode_in_effect, p.low_range_normalised, p.harmonic_gains_linear,
            p.weight_table,   p.bottom_position,      p.top_position};
}

}  // namespace zet
