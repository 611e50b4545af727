#pragma once

#include <cstddef>
#include <cstdint>

#include "core/channel_mix.h"
#include "core/output/outstage.h"
#include "core/output/regulator_core.h"
#include "dsp/band_matrix.h"
#include "dsp/level.h"
#include "dsp/qmf_buffer.h"
#include "dsp/sample_block.h"

// The band gain regulator, the last band stage of a block: it measures every channel in every
// analysis band, adds the equalisation curves, lets the regulator core hold each band under its
// thresholds, caps every band at a fixed ceiling, applies the gains with its own static boost and
// runs its own output stage.
namespace zet {

// 0 off, 1 on, 2 on with per-band thresholds and flags.
inline constexpr std::uint32_t regulator_mode_off = 0;
inline constexpr std::uint32_t regulator_mode_on = 1;
inline constexpr std::uint32_t regulator_mode_per_band = 2;

// What the pipeline hands over every block. The threshold arrays and flags cover the analysis bands.
struct regulator_input {
    const regulator_settings* settings;
    const float* low_thresholds;     // level_db130
    const float* high_thresholds;    // level_db130
    const std::int32_t* band_flags;  // 0 or 1
    const float* const* channel_eq;  // 8 rows of per-band gains, or null when off
    const float* eq_gains;           // null when off
    const float* low_shelf_gains;    // null when off
};

struct regulator_state {
    std::int32_t sample_rate;  // the stream rate
    std::uint32_t channels;    // channels the output stage processes
    std::uint32_t mode;
    float gain;                 // the regulator boost, level_db130
    gain_mant_exp gain_record;  // the same boost as an amplitude factor
    regulator_core* core;
    void* core_memory;
    outstage_state* output_stage;
};

std::size_t regulator_state_size(std::uint32_t sample_rate);
regulator_state* regulator_init(void* memory, std::uint32_t sample_rate);
void regulator_configure(regulator_state* state, std::uint32_t channels, float gain, std::uint32_t mode);
// Returns the object to its state after init, for the rate it was built for.
void regulator_set_rate(regulator_state* state, std::uint32_t sample_rate);
// One block. band_level_sum, report, level_report and gain_report may be null.
void regulator_process(regulator_state* state, const regulator_input& input, qmf_buffer* hybrid,
                       qmf_buffer* high_band, const channel_mix_gains& mix, qmf_buffer* synthesis,
                       band_matrix* levels, band_matrix* gains, sample_block* out, float* band_level_sum,
                       std::int32_t* report, std::int32_t* level_report, std::int32_t* gain_report);
void regulator_close(regulator_state* state);

}  // namespace zet
