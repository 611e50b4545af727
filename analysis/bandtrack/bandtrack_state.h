#pragma once

#include <array>
#include <cstdint>

#include "analysis/bandtrack/bandtrack.h"
#include "analysis/bandtrack/bandtrack_tables.h"
#include "dsp/simd.h"

// The band level tracker's records and stages. Levels and gains are level_db130; band powers are
// linear, 10^(13 level).
namespace zet {

inline constexpr std::uint32_t bandtrack_bands = 20;  // room per row
inline constexpr std::uint32_t bandtrack_rows = 3;    // channel groups of the block
inline constexpr std::uint32_t bandtrack_groups = 2;  // groups tracked: rows 0 and 1
inline constexpr std::uint32_t long_window_capacity = 50;
inline constexpr std::uint32_t short_window_capacity = 4;
inline constexpr std::uint32_t change_window_capacity = 18;

using bandtrack_row = std::array<float, bandtrack_bands>;

// A moving average of the last `length` vectors, with its running mean in double precision; every
// length-th block the mean is rebuilt from an accumulator, so rounding drift cannot build up.
template <std::uint32_t capacity>
struct bandtrack_moving_average {
    std::array<bandtrack_row, capacity> ring;
    std::array<double, bandtrack_bands> mean;
    std::array<double, bandtrack_bands> accumulator;
    std::uint32_t length;
    std::uint32_t position;  // the oldest entry, replaced next
};

struct bandtrack_floor_tracker {
    std::array<bandtrack_moving_average<long_window_capacity>, bandtrack_groups> level_average;
    std::array<bandtrack_moving_average<short_window_capacity>, bandtrack_groups> spread_average;
    std::array<bandtrack_row, bandtrack_groups> floors;
    float spread_scale_mantissa;  // 1 / (long window - 1) as mantissa and power-of-two shift
    std::int32_t spread_scale_shift;
    float k0;
    float k1;
    float steered_base;
    float steered_scale;
};

struct bandtrack_change_tracker {
    std::array<bandtrack_row, change_window_capacity> powers;  // the last K block power vectors
    std::array<bandtrack_row, change_window_capacity> means;   // delay line of the mean vectors
    std::array<float, 4 * change_window_capacity> changes;     // the last 4K change values
    double change_sum;
    std::uint32_t position;
    std::uint32_t change_position;
    float activity;  // towards -1 for a steady spectrum, +1 for one that keeps changing
};

struct bandtrack_boost_stage {
    std::uint32_t rate_index;  // 0 at 32000 Hz, 1 at 44100 Hz, 2 at 48000 Hz
    std::int32_t mode;
    const bandtrack_row* slopes;
    const bandtrack_row* references;
    float smoothing;       // N
    float smoothing_rest;  // 1 - N
    float decay_unit;
    float decay_step;
    std::array<bandtrack_row, bandtrack_groups> boosts;
    std::array<std::array<std::int32_t, bandtrack_bands>, bandtrack_groups> counters;
};

// Balance of the other groups against group 0. Background levels, the reference and the attenuation
// states are held at a quarter of their real value.
struct bandtrack_balance {
    float slew_base;
    std::array<std::array<std::int32_t, bandtrack_bands>, bandtrack_groups> slew_counters;  // rows 1 and 2
    float amount;
    std::array<bandtrack_row, bandtrack_groups> attenuation;  // rows 1 and 2
    std::array<bandtrack_row, bandtrack_groups> background;
    float smoothed_activity_0;
    float smoothed_activity_1;
    float activity_difference;
    float background_smoothing;   // d
    float attenuation_smoothing;  // m
    const bandtrack_row* offsets;
    bandtrack_row reference;
    float reference_coeff;
    float crossfade_step;
    float crossfade;  // x: 1 while group 0 is silent, group 1 keeps its own boost
};

struct bandtrack_state {
    const bandtrack_rate_constants* rate;
    std::array<bandtrack_row, bandtrack_rows> smoothed;  // S
    bandtrack_floor_tracker floor;
    std::array<bandtrack_change_tracker, bandtrack_groups> change;
    std::array<bandtrack_row, bandtrack_groups> signal;  // P
    float signal_coeff;
    float tilt;         // t, of group 0's upper floors
    float upper_floor;  // u
    bandtrack_boost_stage boost;
    bandtrack_balance balance;
    simd_path path;  // of the change tracker's band sums, chosen at init
};

// What one block's stages pass on to each other.
struct bandtrack_block {
    std::uint32_t rows;    // R
    std::uint32_t groups;  // C
    std::uint32_t bands;   // n
    std::array<bandtrack_row, bandtrack_groups> powers;
    std::array<float, bandtrack_groups> activity;  // v; group 0's is the steered value with a steer
    std::array<bandtrack_row, bandtrack_groups> thresholds;
    float gate;  // w
    std::array<bandtrack_row, bandtrack_rows> gains;
};

void bandtrack_smooth_input(bandtrack_state* state, float level_offset, const band_matrix* levels,
                            std::uint32_t rows);
void bandtrack_track_change(bandtrack_state* state, bandtrack_block* block);
void bandtrack_track_floors(bandtrack_state* state, const float* steer, bandtrack_block* block);
void bandtrack_track_signal(bandtrack_state* state, bandtrack_block* block);
void bandtrack_high_band_gate(bandtrack_state* state, bandtrack_block* block);
void bandtrack_boost(bandtrack_state* state, bandtrack_block* block);
void bandtrack_group_balance(bandtrack_state* state, bandtrack_block* block);

void bandtrack_balance_reset(bandtrack_balance* balance);

}  // namespace zet
