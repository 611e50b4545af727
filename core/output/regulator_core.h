#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/band_matrix.h"
#include "dsp/level.h"
#include "dsp/simd.h"

// The regulator core: one gain per analysis band and block that holds the loudest channel of each
// band under a pair of thresholds. The thresholds come from a headroom level steered by the output
// limiter's gain reduction and, with per-band thresholds, from the caller's threshold curve raised by
// a masking-weighted amount; they then follow the spectral shape of the slow band levels. A soft-knee
// law turns each band's fast peak into a gain, a slow broadband offset takes over the common part,
// and the gains are smoothed and spread to their neighbours.
//
// Every level, threshold and gain here is level_db130.
namespace zet {

inline constexpr std::uint32_t regulator_max_bands = 20;

using regulator_band_array = std::array<float, regulator_max_bands>;
using regulator_flag_array = std::array<std::uint32_t, regulator_max_bands>;

// Time constants and weights of one module rate; every value is per block of 256 samples.
struct regulator_rate_table {
    std::int32_t sample_rate;
    std::uint32_t band_count;
    float headroom_pull_above;  // share of the limiter's excess reduction taken while h > -3 dB
    float headroom_pull_below;
    float headroom_recovery_keep;
    float headroom_recovery_step;
    knee_params fast_peak;
    knee_params slow_peak;
    float offset_keep;
    float offset_step;
    float masking_keep;
    float masking_step;
    knee_params level_follower;
    float smoothing_keep;
    float smoothing_step;
    regulator_band_array masking_weights;
};

// The tables of the three module rates.
const regulator_rate_table& regulator_table_for_module_rate(std::uint32_t module_rate);

// What the band gain regulator passes per block.
struct regulator_settings {
    float amount;           // 0 ... 1: broadband share; threshold tracking blend with per-band thresholds
    float post_gain;        // headroom
    float boost_reference;  // the regulator boost + 6 dB
    float level_b;          // 0 ... 12 dB, per-band thresholds only
    float peak_offset;      // added to every band peak (18 dB)
    float level_a;          // 0 ... 9 dB, weighted by the masking weight, per-band thresholds only
};

struct regulator_band_peaks_state {
    const regulator_rate_table* table;
    std::uint32_t bands;
    regulator_band_array fast;
    regulator_band_array slow;
    regulator_flag_array rising;  // this block's peak rose above the fast follower
};

struct regulator_band_levels_state {
    const regulator_rate_table* table;
    std::uint32_t bands;
    regulator_flag_array rising;
    regulator_band_array follower;
    regulator_band_array weight;  // masking weight
    float total_follower;
    float masking_value;
};

struct regulator_headroom_state {
    const regulator_rate_table* table;
    std::uint32_t bands;
    float level;
};

struct regulator_band_gains_state {
    const regulator_rate_table* table;
    std::uint32_t bands;
    float offset;  // broadband offset
};

struct regulator_smoothing_state {
    const regulator_rate_table* table;
    std::uint32_t bands;
    regulator_band_array smoothed;
};

struct regulator_core {
    std::uint32_t option;    // 1: per-band thresholds and flags in use
    std::uint32_t channels;  // rows of the band matrices at the last block; 0: not yet set up
    const regulator_rate_table* table;
    regulator_band_peaks_state peaks;
    regulator_band_levels_state levels;
    regulator_headroom_state headroom;
    regulator_band_gains_state gains;
    regulator_smoothing_state smoothing;
    regulator_band_array band_gains;  // final gains of the last block
    simd_path path;                   // the per-band steps' vector path, chosen at init
};

// Per-block thresholds of every band.
struct regulator_thresholds_pair {
    regulator_band_array upper;
    regulator_band_array lower;
};

std::size_t regulator_core_size();
regulator_core* regulator_core_init(const regulator_rate_table* table, void* memory);
// Every path gives the same bits; tests force each one.
void regulator_core_use_path(regulator_core* core, simd_path path);

// A changed option restarts the broadband offset only.
void regulator_core_set_mode(regulator_core* core, std::uint32_t option);
// Restarts every follower and state; the option and channel count stay.
void regulator_core_reset(regulator_core* core);
// One block: adds its per-band gains to every row of both matrices and, when given, writes the
// final gains and the band peak levels (plus the boost reference) in db16.
void regulator_core_process(regulator_core* core, const float* low_thresholds, const float* high_thresholds,
                            const std::int32_t* band_flags, const regulator_settings& settings,
                            float limiter_min_gain, band_matrix* levels, band_matrix* gains,
                            std::int32_t* level_report, std::int32_t* gain_report);

// The steps of one block, in order.
void regulator_band_peaks_init(regulator_band_peaks_state* p, const regulator_rate_table* table);
void regulator_band_levels_init(regulator_band_levels_state* l, const regulator_rate_table* table);
void regulator_headroom_init(regulator_headroom_state* h, const regulator_rate_table* table);
void regulator_band_gains_init(regulator_band_gains_state* g, const regulator_rate_table* table);
void regulator_smooth_gains_init(regulator_smoothing_state* s, const regulator_rate_table* table);

void regulator_band_peaks(regulator_band_peaks_state* p, const band_matrix& levels, float peak_offset);
void regulator_band_levels(regulator_band_levels_state* l, const band_matrix& levels,
                           const regulator_band_array& last_gains);
void regulator_headroom(regulator_headroom_state* h, float limiter_min_gain,
                        const regulator_settings& settings, std::uint32_t option,
                        const regulator_band_array& weights, const float* low_thresholds,
                        const float* high_thresholds, regulator_thresholds_pair* out);
void regulator_track_thresholds(const regulator_band_array& slow_peaks, const regulator_flag_array& flags,
                                std::uint32_t bands, float blend, regulator_thresholds_pair* thresholds);
// Returns the band gains with the broadband offset before its update added; level_values receive
// each band's fast peak plus the boost reference.
void regulator_band_gains(regulator_band_gains_state* g, const regulator_band_array& fast_peaks,
                          const regulator_thresholds_pair& thresholds, const regulator_flag_array& flags,
                          const regulator_settings& settings, regulator_band_array* out,
                          regulator_band_array* level_values);
void regulator_smooth_gains(regulator_smoothing_state* s, const regulator_band_array& gains,
                            const regulator_flag_array& rising);
void regulator_neighbour_pass(const regulator_band_array& smoothed, const regulator_flag_array& flags,
                              std::uint32_t bands, regulator_band_array* out);
// The band gain law alone: 0 up to lower, a soft knee centred on upper, then held at upper.
float regulator_gain_law(float level, float lower, float upper);

}  // namespace zet
