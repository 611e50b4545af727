/*
 * Turns one block's band levels into band gains and passes the scaled audio to its own output
 * stage. Two matrices travel together through regulator_process: levels tracks where each band
 * stands after the gains so far, and gains collects what is to be applied; the curves and the core
 * add the same amount to both. The audio is scaled once the gains are settled. The output stage's
 * minimum gain feeds back into the core, read before that stage has run on the current block. Both
 * regulator_init and regulator_set_rate leave the mode off and the boost at 0 dB, so
 * regulator_configure has to follow them.
 */
#include "core/output/regulator.h"

#include <cmath>

#include "core/bands/gain_stage.h"
#include "dsp/analysis_bands.h"
#include "dsp/carve.h"
#include "zet_fmxr.h"

namespace zet {
namespace {

// Every band is capped 24 dB below the regulator boost.
constexpr float band_ceiling_db130 = -0.18461539f;
// A level unit is 130 dB and the report counts sixteenths of a dB: 130 * 16 = 2080.
constexpr float eq_report_db16_per_unit = 2080.0f;
// The low shelf is reported at half its value.
constexpr float low_shelf_report_db16_per_unit = 1040.0f;

struct regulator_layout_result {
    regulator_state* record;
    void* core_memory;
    void* stage_memory;
};

// The record, then the core, then the output stage, each on an 8-byte boundary.
regulator_layout_result regulator_layout(carver& c, std::uint32_t sample_rate) {
    regulator_layout_result r{};
    r.record = c.take<regulator_state>();
    r.core_memory = c.take_bytes(regulator_core_size());
    r.stage_memory = c.take_bytes(outstage_size(sample_rate));
    return r;
}

// The stream rate is mapped to a module rate first; a module rate other than 32000 or 44100 gets
// the 48000 table.
const regulator_rate_table* table_for(std::uint32_t sample_rate) {
    return &regulator_table_for_module_rate(zet_fmxr_module_rate(sample_rate));
}

// A fresh object: mode 0, two channels, no boost.
void set_fresh(regulator_state* s, std::uint32_t sample_rate) {
    s->sample_rate = static_cast<std::int32_t>(sample_rate);
    s->channels = 2;
    // Off has to match option 0 of a newly built core, since regulator_configure talks to the core
    // only when the mode changes.
    s->mode = regulator_mode_off;
    s->gain = 0.0f;
    // The record agrees with the stored gain (0 dB), so that an object that runs before its first
    // configure passes the audio rather than muting it.
    dsp_level_to_gain_record(&s->gain_record, s->gain, scale_level_to_amplitude_exp);
}

void add_to_rows(band_matrix* m, const float* values, std::uint32_t bands) {
    for (std::uint32_t r = 0; r < m->rows; ++r) {
        for (std::uint32_t j = 0; j < bands; ++j) {
            m->row[r][j] = m->row[r][j] + values[j];
        }
    }
}

// One curve serves all rows. It goes into levels as well as gains so that later steps judge the
// level the gain will produce.
void add_curve(band_matrix* levels, band_matrix* gains, const float* curve, std::uint32_t bands,
               std::int32_t* report, float report_scale) {
    add_to_rows(levels, curve, bands);
    add_to_rows(gains, curve, bands);
    if (report != nullptr) {
        // The report accumulates, so both curves add up in it and the caller sets its starting
        // value. Rounding is downward for negative values too: -0.001 * 2080 = -2.08 is counted as
        // -3.
        for (std::uint32_t j = 0; j < bands; ++j) {
            report[j] += static_cast<std::int32_t>(std::floor(curve[j] * report_scale));
        }
    }
}

// The bands above the analysis bands follow the gain of the last analysis band of their channel. A
// channel gain that the mix did not set counts as 1.
void apply_high_band_mix(const channel_mix_gains& mix, const band_matrix& gains, std::uint32_t channels,
                         std::uint32_t bands, qmf_buffer* high_band) {
    channel_mix_gains m = mix;
    if (m.per_channel == 0) {
        m.channel_gain.fill(1.0f);
        m.per_channel = 1;
    }
    for (std::uint32_t c = 0; c < channels && c < m.channel_gain.size(); ++c) {
        m.channel_gain[c] =
            m.channel_gain[c] * dsp_level_to_linear(gains.row[c][bands - 1], level_to_amplitude_log2);
    }
    qmf_buffer_apply_mix(high_band, m);
}

}  // namespace

// Runs the layout on a null base just to count bytes, so the size follows the same steps as the
// placement in regulator_init.
std::size_t regulator_state_size(std::uint32_t sample_rate) {
    carver c(nullptr);
    regulator_layout(c, sample_rate);
    return c.used();
}

regulator_state* regulator_init(void* memory, std::uint32_t sample_rate) {
    carver c(memory);
    const regulator_layout_result r = regulator_layout(c, sample_rate);
    regulator_state* s = r.record;
    if (s == nullptr) {
        return nullptr;  // no memory given
    }
    *s = regulator_state{};
    // Kept so that regulator_set_rate can rebuild the core in place.
    s->core_memory = r.core_memory;
    s->core = regulator_core_init(table_for(sample_rate), r.core_memory);
    s->output_stage = outstage_init(r.stage_memory, sample_rate);
    set_fresh(s, sample_rate);
    return s;
}

void regulator_configure(regulator_state* s, std::uint32_t channels, float gain, std::uint32_t mode) {
    s->channels = channels;
    // Going to off drops the core's running state, so a later start begins fresh. A change between
    // the two active modes keeps the followers and only switches the core's option.
    if (mode != s->mode) {
        if (mode == regulator_mode_off) {
            regulator_core_reset(s->core);
        } else {
            regulator_core_set_mode(s->core, mode == regulator_mode_per_band ? 1u : 0u);
        }
        s->mode = mode;
    }
    s->gain = gain;
    dsp_level_to_gain_record(&s->gain_record, gain, scale_level_to_amplitude_exp);
}

void regulator_set_rate(regulator_state* s, std::uint32_t sample_rate) {
    // The rebuilt core sets its followers up again at its next block.
    s->core = regulator_core_init(table_for(sample_rate), s->core_memory);
    set_fresh(s, sample_rate);
    outstage_set_rate(s->output_stage, sample_rate);
}

void regulator_process(regulator_state* s, const regulator_input& input, qmf_buffer* hybrid,
                       qmf_buffer* high_band, const channel_mix_gains& mix, qmf_buffer* synthesis,
                       band_matrix* levels, band_matrix* gains, sample_block* out, float* band_level_sum,
                       std::int32_t* report, std::int32_t* level_report, std::int32_t* gain_report) {
    const std::uint32_t rate_class = band_rate_class(static_cast<std::uint32_t>(s->sample_rate));
    const std::uint32_t bands = analysis_band_count_of_class(rate_class);
    const std::uint8_t* ends = analysis_band_ends(rate_class);
    // A single curve is enough to take the gain path with the regulator off; the core is then
    // skipped, but the ceiling still applies.
    const bool active = s->mode != regulator_mode_off || input.channel_eq != nullptr ||
                        input.eq_gains != nullptr || input.low_shelf_gains != nullptr;

    const std::uint32_t rows = hybrid->channels < max_band_rows ? hybrid->channels : max_band_rows;
    levels->rows = gains->rows = rows;
    levels->bands = gains->bands = bands;
    gain_stage_measure(hybrid, 0.0f, band_peak_offsets[rate_class], ends, gain_row_map_identity, levels,
                       gains);

    if (active) {
        if (input.eq_gains != nullptr) {
            add_curve(levels, gains, input.eq_gains, bands, report, eq_report_db16_per_unit);
        }
        if (input.low_shelf_gains != nullptr) {
            add_curve(levels, gains, input.low_shelf_gains, bands, report, low_shelf_report_db16_per_unit);
        }
    }

    // Taken after the curves shared by all channels and before the per-channel equalisation and
    // the regulator, so those two do not show in the sum.
    if (band_level_sum != nullptr) {
        dsp_band_levels_log_sum(levels->row.data(), band_level_sum, bands, rows);
    }

    if (active) {
        if (input.channel_eq != nullptr) {
            for (std::uint32_t c = 0; c < rows; ++c) {
                for (std::uint32_t j = 0; j < bands; ++j) {
                    levels->row[c][j] = levels->row[c][j] + input.channel_eq[c][j];
                    gains->row[c][j] = gains->row[c][j] + input.channel_eq[c][j];
                }
            }
        }
        if (s->mode != regulator_mode_off && input.settings != nullptr) {
            regulator_core_process(s->core, input.low_thresholds, input.high_thresholds, input.band_flags,
                                   *input.settings, outstage_get_min_gain(s->output_stage), levels, gains,
                                   level_report, gain_report);
        }
        // The levels do not contain the boost yet, so it is taken off the ceiling here: with 12 dB
        // of boost the limit is -24 - 12 = -36 dB, which the boost then brings back to -24 dB.
        dsp_band_gains_ceiling(levels->row.data(), gains->row.data(), rows, bands,
                               band_ceiling_db130 - s->gain);
        if (high_band != nullptr) {
            apply_high_band_mix(mix, *gains, rows, bands, high_band);
        }
        // The boost enters here, on top of the collected gains.
        gain_stage_apply(levels, gains, s->gain, 1.0f, gain_row_map_identity, ends, hybrid);
    } else {
        if (high_band != nullptr) {
            qmf_buffer_apply_mix(high_band, mix);
        }
        // Without per-band gains the boost is the same for every band, so the prepared factor is
        // enough.
        qmf_buffer_scale_channels(hybrid, s->gain_record);
    }

    // Has to come after the gains: the core reads this stage's minimum gain at the next block.
    outstage_process(s->output_stage, s->channels, hybrid, high_band, synthesis, out);
}

void regulator_close(regulator_state* s) {
    outstage_close(s->output_stage);
}

}  // namespace zet
