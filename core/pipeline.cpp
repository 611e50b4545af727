// The block pipeline: one block of samples into the hybrid QMF domain, through the band stage and the
// renderers, and out again through the regulators or the output stage. It reads only active values.
#include "core/pipeline.h"

#include <algorithm>
#include <atomic>

#include "analysis/bandgain/bandgain.h"
#include "analysis/bandtrack/bandtrack.h"
#include "core/bands/band_meter.h"
#include "core/bands/channel_eq.h"
#include "core/bands/gain_stage.h"
#include "core/bands/lowboost.h"
#include "core/bass/vbass.h"
#include "core/block_scratch.h"
#include "core/channel_classes.h"
#include "core/channel_mix.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "core/high_band.h"
#include "core/output/outstage.h"
#include "core/output/regulator.h"
#include "core/sample_io.h"
#include "core/spatial/chmix.h"
#include "core/spatial/downmix.h"
#include "core/spatial/hpvirt.h"
#include "core/spatial/spkvirt.h"
#include "core/vbass_control.h"
#include "dsp/analysis_bands.h"

namespace zet {

// The null test stands before channel_eq_enabled, so an instance without that object gives false
// instead of passing null on.
bool zet_fmxr_channel_eq_on(const zet_fmxr_instance* in) {
    return zet_fmxr_has_regulators(in) && in->channel_eq != nullptr &&
           channel_eq_enabled(in->channel_eq) != 0;
}

namespace {

// 20 * log10(0.63062155) is about -4.005 dB, slightly under the 0.630957 of an exact -4 dB, so
// recomputing it from the decibel figure would change the output samples.
constexpr float input_prescale_minus_4_db = 0.63062155f;

void input_prescale(sample_block* block, float factor) {
    for (std::uint32_t c = 0; c < block->channels; ++c)
        for (std::uint32_t i = 0; i < block->frames; ++i)
            block->samples[c][i] = block->samples[c][i] * factor;
}

// Every report entry starts at the gain plan's report base, every level sum at its level base.
void zet_fmxr_init_band_report(const zet_fmxr_instance* in, std::uint32_t bands, band_gain_report* report,
                               band_level_row* level_row) {
    // Entries from bands upwards keep the zeros that zet_fmxr_run_block initialises both arrays
    // with.
    for (std::uint32_t i = 0; i < bands; ++i) {
        (*report)[i] = in->plan.report_base_db16;
        (*level_row)[i] = in->plan.level_base;
    }
}

// Rows a block does not carry are silence wherever the output stage reads them.
void silence_channels_up_to(qmf_buffer* buffer, std::uint32_t channels) {
    // The request is cut to the planes that exist. With 3 channels held and 5 asked for, planes 3
    // and 4 are cleared and the count becomes 5.
    channels = std::min(channels, buffer->plane_capacity);
    for (std::uint32_t ch = buffer->channels; ch < channels; ++ch)
        for (std::uint32_t slot = 0; slot < buffer->slots; ++slot)
            qmf_row_clear(buffer->planes[ch][slot], buffer->bands);
    // The count only grows: a buffer that already holds more channels than asked for keeps them.
    buffer->channels = std::max(buffer->channels, channels);
}

// Index into the per-rate tables of the band stage; every rate other than 32000 and 44100 shares
// class 2.
std::uint32_t rate_class(std::uint32_t sample_rate) {
    return sample_rate == 32000 ? 0 : sample_rate == 44100 ? 1 : 2;
}

void zet_fmxr_band_layout(const zet_fmxr_instance* in, qmf_buffer* hybrid, bool band_stage) {
    if (band_stage) {
        // Both the block and the mixer's target must be two channels; if the mixer is to produce
        // another count, the pair stays as it is.
        if (hybrid->channels == 2 && zet_fmxr_mixer_channels(in) == 2) {
            dsp_sum_difference(hybrid);  // the band stage works on mid and side
        } else if (hybrid->channels == 1) {
            qmf_buffer_mono_to_mid_side(hybrid);
            // The second plane counts as a channel only from here, so the modules that follow
            // treat the former mono block as a pair.
            hybrid->channels = 2;
        }
    } else if (hybrid->channels == 1 && in->output_channels >= 2) {
        // Without the band stage nothing later turns mid and side back, so mono goes straight to
        // two output channels here.
        qmf_buffer_mono_to_dual(hybrid);
        hybrid->channels = 2;
    }
}

// The gains of the last analysis band carry on above it, through the output mix.
void output_mix_take_last_band(channel_mix_gains* mix, const band_matrix& gains,
                               std::uint32_t hybrid_channels) {
    // Needs at least one band and one row: both counts are unsigned, and 0 - 1 would wrap to a
    // huge index.
    const std::uint32_t last = gains.bands - 1;
    // A row number past the matrix falls back to its last row, so a matrix with two rows gives the
    // surround channels the front gain.
    auto linear = [&](std::uint32_t row) {
        return dsp_level_to_linear(gains.row[std::min(row, gains.rows - 1)][last], level_to_amplitude_log2);
    };
    if (hybrid_channels == 2) {
        // Separate mid and side gains equal a 2x2 mix of left and right. Mid 1.0 and side 0.5 give
        // direct 0.75 and cross 0.25; equal gains give cross 0, a plain per-channel gain.
        const float mid = linear(0);
        const float side = linear(1);
        mix->cross = 1;
        mix->direct = (mid + side) * 0.5f;
        mix->cross_gain = (mid - side) * 0.5f;
    } else {
        // Row order differs from channel order: row 0 drives channel 2, row 1 drives channels 0, 1
        // and 3, and row 2 drives channels 4 to 7.
        const float centre = linear(0), front = linear(1), surround = linear(2);
        mix->per_channel = 1;
        mix->channel_gain = {front, front, centre, front, surround, surround, surround, surround};
    }
}

// Runs ahead of zet_fmxr_run_bandgain, so the level_offset read here is the one stored before this
// block's bandgain update.
void zet_fmxr_run_lowboost(zet_fmxr_instance* in, block_scratch& s, band_gain_report* report) {
    if (!zet_fmxr_lowboost_active(in) || in->lowboost == nullptr) return;
    float amount = in->lowboost_amount;
    // The steer works inversely: 0 keeps the full amount, 0.25 leaves three quarters and 1 takes
    // it to zero.
    if (in->gates.dynamics_steer_effective != 0) amount = amount * (1.0f - in->steering.dynamics_steer);
    lowboost_process(in->lowboost, in->level_offset, amount, s.levels, s.gains, report);
}

void zet_fmxr_run_bandgain(zet_fmxr_instance* in, block_scratch& s, band_gain_report* report) {
    if (!zet_fmxr_any_analyser_feature(in)) return;
    // Both steers are set on every run, with 1.0 when the gate is closed, so a value from an
    // earlier block cannot linger in the object.
    bandgain_set_steer_a(in->bandgain,
                         in->gates.bandgain_steer_a_effective != 0 ? in->steering.bandgain_steer_a : 1.0f);
    bandgain_set_steer_b(in->bandgain,
                         in->gates.bandgain_steer_b_effective != 0 ? in->steering.bandgain_steer_b : 1.0f);
    bandgain_process(in->bandgain, s.levels, s.gains, report, s.module_scratch);
    // Feedback to the next block: lowboost and bandtrack have already run with the old offset.
    // When no analyser feature is on, the early return leaves the stored value as it was.
    in->level_offset = bandgain_get_level_offset(in->bandgain);
}

// Measures band levels, lets each module add to the shared gain matrix, limits the sum and applies
// it once to the hybrid bands. The caller must have set the rows and bands of both matrices and
// brought a two-channel block to mid and side.
void band_stage(zet_fmxr_instance* in, block_scratch& s, band_gain_report* report, channel_mix_gains* mix) {
    const std::uint32_t rc = rate_class(zet_fmxr_module_rate(in->config.sample_rate));
    // Measuring and applying must share this map and the band ends, or a gain would land on
    // channels or bands other than those it was derived from.
    const std::uint8_t* row_map = s.hybrid->channels == 2 ? gain_row_map_two_channel : gain_row_map_grouped;
    const std::uint8_t* ends = analysis_band_ends(rc);
    gain_stage_measure(s.hybrid, in->plan.input_stage_gain, band_peak_offsets[rc], ends, row_map, s.levels,
                       s.gains);

    // The band modules, each seeing the levels after the earlier ones' gains.
    zet_fmxr_run_lowboost(in, s, report);
    if (in->bandtrack_enable != 0) {
        // A local copy whose address serves as an optional argument: bandtrack gets null when its
        // steer is not in effect.
        const float steer = in->steering.bandtrack_steer;
        bandtrack_process(in->bandtrack, in->bandtrack_amount, in->bandtrack_mode, in->level_offset,
                          in->gates.bandtrack_steer_effective != 0 ? &steer : nullptr, s.levels, s.gains,
                          report);
    }
    zet_fmxr_run_bandgain(in, s, report);
    // Comes after the last module, so the ceiling holds for the sum of their gains, and before the
    // gains are handed to the mix and applied.
    dsp_band_gains_ceiling(s.levels->row.data(), s.gains->row.data(), s.levels->rows, s.levels->bands,
                           in->plan.band_ceiling);
    output_mix_take_last_band(mix, *s.gains, s.hybrid->channels);
    gain_stage_apply(s.levels, s.gains, in->plan.chain_cut, 1.0f, row_map, ends, s.hybrid);
    // Undoes the mid and side form that zet_fmxr_band_layout set up, so rendering gets left and
    // right again.
    if (s.hybrid->channels == 2) dsp_sum_difference(s.hybrid);
}

// Turns the mixed block into the output layout. Mode 1 only folds down; modes 2 and 3 render in
// place in s.hybrid; mode 4 fills s.hybrid and s.hybrid_second with two separate renderings.
void render(zet_fmxr_instance* in, block_scratch& s) {
    // Taken before any renderer runs, since a downmix may change the channel count of s.hybrid.
    const std::uint32_t mixed = s.hybrid->channels;
    if (in->virtualizer_mode == 1) {
        if (in->output_channels == 4) {
            if (mixed > 2)
                downmix_process(s.hybrid, 2, in->downmix_centre, in->downmix_surround,
                                static_cast<std::int32_t>(in->downmix_mode));
            // Four outputs in this mode are two pairs with the same content; the copy follows the
            // downmix so that both hold the folded signal.
            qmf_buffer_copy(s.hybrid_second, s.hybrid);
        } else if (in->output_channels < mixed) {
            downmix_process(s.hybrid, in->output_channels, in->downmix_centre, in->downmix_surround,
                            static_cast<std::int32_t>(in->downmix_mode));
        }
        return;
    }
    // Virtualizers render blocks of more than two channels.
    const float steer = in->gates.spkvirt_steer_effective != 0 ? in->steering.spkvirt_steer : 1.0f;
    const bool speakers = zet_fmxr_virtualizer_active(in) && in->spkvirt != nullptr;
    if (in->virtualizer_mode == 2) {
        if (mixed > 2 && in->hpvirt != nullptr)
            hpvirt_process(in->hpvirt, s.hybrid, s.module_scratch, in->virt.hpvirt_gain);
    } else if (in->virtualizer_mode == 3) {
        if (mixed > 2 && speakers)
            spkvirt_process(in->spkvirt, s.hybrid, s.module_scratch, in->virt.frequency_index,
                            in->output_channels == 3 ? 1 : 0, steer);
    } else if (in->virtualizer_mode == 4 && s.hybrid_second != nullptr) {
        // The copy must precede both virtualizers: each works in place on its own buffer and needs
        // the unrendered mix. With two channels or fewer both buffers simply keep that mix.
        qmf_buffer_copy(s.hybrid_second, s.hybrid);
        if (mixed > 2) {
            if (in->hpvirt != nullptr)
                hpvirt_process(in->hpvirt, s.hybrid_second, s.module_scratch, in->virt.hpvirt_gain);
            if (speakers)
                spkvirt_process(in->spkvirt, s.hybrid, s.module_scratch, in->virt.frequency_index,
                                in->output_channels == 5 ? 1 : 0, steer);
        }
    }
}

// Publishes the regulator's reports for the getters: each word is stored whole, and the getters load
// them under the lock.
void publish_reports(zet_fmxr_instance* in, const std::int32_t* gain_report,
                     const std::int32_t* level_report) {
    // Covers the full array, not just the bands in use; the caller's arrays were preloaded with
    // the published values, so entries the regulator leaves alone are stored back unchanged.
    for (std::uint32_t i = 0; i < max_analysis_bands; ++i) {
        std::atomic_ref<std::int32_t>(in->regulator_gain_report[i])
            .store(gain_report[i], std::memory_order_relaxed);
        std::atomic_ref<std::int32_t>(in->regulator_level_report[i])
            .store(level_report[i], std::memory_order_relaxed);
    }
}

// The current regulator object renders the block's output channels; in virtualizer mode 4 and with a
// split four-channel output the other renders two more, which come out first.
void render_through_regulators(zet_fmxr_instance* in, block_scratch& s, const channel_mix_gains& mix,
                               bool split, band_level_row* level_row, band_gain_report* report) {
    // Positional, in the field order of regulator_settings: level_b comes before peak_offset, and
    // level_a is last.
    const regulator_settings settings{in->thresholds.amount,    in->plan.post_gain_copy,
                                      in->plan.boost_reference, in->thresholds.level_b,
                                      in->plan.peak_offset,     in->thresholds.level_a};
    const bool channel_eq_on = zet_fmxr_channel_eq_on(in);
    // Holds pointers into the instance and to the local settings, so it is valid only during this
    // call. A null gain pointer marks a stage that is switched off.
    const regulator_input input{&settings,
                                in->thresholds.active_low.data(),
                                in->thresholds.active_high.data(),
                                in->thresholds.active_flags.data(),
                                channel_eq_on ? channel_eq_rows(in->channel_eq) : nullptr,
                                in->eq.active_enable != 0 ? in->eq.active_gains.data() : nullptr,
                                in->low_shelf.enable != 0 ? in->low_shelf.active_band_gains.data() : nullptr};
    std::int32_t gain_report[max_analysis_bands];
    std::int32_t level_report[max_analysis_bands];
    for (std::uint32_t i = 0; i < max_analysis_bands; ++i) {
        gain_report[i] =
            std::atomic_ref<std::int32_t>(in->regulator_gain_report[i]).load(std::memory_order_relaxed);
        level_report[i] =
            std::atomic_ref<std::int32_t>(in->regulator_level_report[i]).load(std::memory_order_relaxed);
    }
    regulator_process(in->regulators[in->current_regulator], input, s.hybrid, s.high, mix, s.qmf, s.levels,
                      s.gains, s.samples, level_row->data(), report->data(), level_report, gain_report);
    publish_reports(in, gain_report, level_report);
    if (!split || s.hybrid_second == nullptr) return;

    // Rows 3 and 4 come first, so that the other object's pair leads: 3, 4, 0, 1, 2.
    float** rows = s.samples->samples;
    // Saved first because the moves below overwrite rows 3 and 4. They then run from the top down,
    // so each pointer is read before it is replaced: A B C D E becomes D E A B C. Only pointers
    // move, the samples stay in place.
    float* const pair[2] = {rows[3], rows[4]};
    rows[4] = rows[2];
    rows[3] = rows[1];
    rows[2] = rows[0];
    rows[0] = pair[0];
    rows[1] = pair[1];
    // A view of the first two rows with a channel count of its own, so the second object writes
    // the leading pair and leaves the rows behind it alone.
    sample_block second{2, s.samples->frames, rows, 2, s.samples->frame_capacity};
    // The second pair does not follow the caller's amount, level_a and level_b; it shares the post
    // gain, boost reference, peak offset, thresholds and equalizer gains, but gets neither channel
    // equalizer nor low shelf.
    const regulator_settings other_settings{1.0f, settings.post_gain,   settings.boost_reference,
                                            0.0f, settings.peak_offset, 0.046153847f};
    const regulator_input other_input{&other_settings,
                                      input.low_thresholds,
                                      input.high_thresholds,
                                      input.band_flags,
                                      nullptr,
                                      input.eq_gains,
                                      nullptr};
    // The index flips between 0 and 1. Null report pointers keep the published reports and the
    // meter data those of the current object. Both calls share s.qmf, s.levels and s.gains, so
    // they cannot overlap.
    regulator_process(in->regulators[in->current_regulator ^ 1u], other_input, s.hybrid_second, s.high_second,
                      mix, s.qmf, s.levels, s.gains, &second, nullptr, nullptr, nullptr, nullptr);
    // The second call counted its channels in its own view, so the block's total is raised here: 3
    // rendered channels become 5.
    s.samples->channels += 2;
}

}  // namespace

// The largest single need rather than the sum, because the modules use the one scratch area in
// turn and keep nothing in it between calls.
std::size_t zet_fmxr_module_scratch_bytes(const zet_fmxr_open_config& config) {
    std::size_t bytes = std::max(chmix_scratch_size(), bandgain_scratch_size());
    // True for every profile except 3, which leaves the virtualizers' sizes out.
    if (config.profile <= 2 || config.profile > 3)
        bytes = std::max({bytes, hpvirt_scratch_size(), spkvirt_scratch_size()});
    if (config.vbass_enable != 0) bytes = std::max(bytes, vbass_scratch_size());
    return bytes;
}

void zet_fmxr_run_block(zet_fmxr_block_result* result, zet_fmxr_instance* in, const zet_fmxr_buffer_desc& out,
                        void* scratch) {
    // 1. Block set-up.
    const std::uint32_t block_length = zet_fmxr_block_length(in->config.sample_rate);
    const std::uint32_t bands = in->band_count;
    carver c(scratch);
    block_scratch s =
        block_scratch_layout(c, block_length, in->config.profile, zet_fmxr_module_scratch_bytes(in->config));
    // Collects what the bands above the hybrid range still need: the chain cut now, the last
    // band's gains from band_stage, and the regulator boost after high_band_step.
    channel_mix_gains mix{gain_linear(in->plan.chain_cut_record), 0, 0.0f, 0.0f, 0, {}};
    band_gain_report report{};
    band_level_row level_row{};
    zet_fmxr_init_band_report(in, bands, &report, &level_row);

    // 2.-5. Into the hybrid QMF domain.
    zet_fmxr_buffer_desc layout = in->input;
    // Limits a copy, so the channel count in the instance's input description stays as it was.
    layout.channel_count = std::min(layout.channel_count, in->filterbank_channels);
    sample_block_read(s.samples, layout, block_length);
    // With 2 input channels and a filterbank of 6, channels 2 to 5 are zeroed; otherwise the
    // analysis would take in whatever the scratch memory held.
    for (std::uint32_t ch = layout.channel_count; ch < in->filterbank_channels; ++ch)
        std::fill(s.samples->samples[ch], s.samples->samples[ch] + block_length, 0.0f);
    // Must be set before the prescale and the analysis, as input_prescale loops over this count.
    s.samples->channels = in->filterbank_channels;
    input_prescale(s.samples, input_prescale_minus_4_db);
    qmf_analysis_process(in->qmf, s.samples, s.qmf);
    s.hybrid->channels = s.qmf->channels;
    hybrid_analysis_process(in->hybrid, s.qmf, s.hybrid, s.high, block_slots);

    // 7. Block result.
    result->bandgain_steer_a = q31_from_float(in->steering.bandgain_steer_a);
    result->bandgain_steer_b = q31_from_float(in->steering.bandgain_steer_b);
    result->bandtrack_steer = q31_from_float(in->steering.bandtrack_steer);
    result->dynamics_steer = q31_from_float(in->steering.dynamics_steer);
    result->spkvirt_steer = q31_from_float(in->steering.spkvirt_steer);

    // 8.-11. Channel layout and the band stage.
    const bool band_stage_on = zet_fmxr_band_stage_active(in);
    zet_fmxr_band_layout(in, s.hybrid, band_stage_on);
    const bool mixer_on = zet_fmxr_chmix_active(in);
    if (mixer_on) chmix_process(in->chmix, s.hybrid, zet_fmxr_mixer_channels(in), s.module_scratch);
    // Kept because rendering may change the count, while the high bands are folded later from this
    // layout to the rendered one.
    const std::uint32_t mixed = s.hybrid->channels;
    // Set even when the band stage is off, since the regulators receive the same two matrices.
    s.levels->rows = s.gains->rows = zet_fmxr_band_rows(in);
    s.levels->bands = s.gains->bands = bands;
    if (band_stage_on)
        band_stage(in, s, &report, &mix);
    else
        qmf_buffer_scale_channels(s.hybrid, in->plan.chain_cut_record);

    // 12. Rendering.
    render(in, s);
    // Read before silence_channels_up_to raises the count, so the fold sees only channels that
    // were really rendered.
    const std::uint32_t rendered = s.hybrid->channels;
    const bool split = in->virtualizer_mode == 4 || zet_fmxr_is_split_four(in);

    // 13. Virtual bass.
    zet_fmxr_run_vbass(in, s.hybrid, split ? s.hybrid_second : nullptr, s.module_scratch);

    // 14.-15. The bands above 24 kHz.
    if (s.high != nullptr) {
        const high_band_fold fold{
            rendered,        mixed, mixer_on, in->virtualizer_mode, in->downmix_centre, in->downmix_surround,
            in->downmix_mode};
        high_band_step(s.high, &mix, fold);
        // Copied after high_band_step, so the second pair gets the processed high bands.
        if (s.high_second != nullptr && split) high_band_copy_second(s.high_second, s.high);
    }

    // 16. The regulator boost reaches the high bands through the mix.
    mix.gain = mix.gain * gain_linear(in->plan.regulator_boost_record);

    // 17. Out of the QMF domain.
    const std::uint32_t outputs = in->output_channels;
    // A split block leaves two outputs to the other buffer: 5 outputs give a first group of 3, and
    // 4 give 2. A split needs at least two outputs, or the unsigned subtraction wraps.
    const std::uint32_t first_group = split ? outputs - 2 : outputs;
    silence_channels_up_to(s.hybrid, first_group);
    if (s.high != nullptr) silence_channels_up_to(s.high, first_group);
    s.samples->channels = 0;
    if (zet_fmxr_has_regulators(in)) {
        render_through_regulators(in, s, mix, split, &level_row, &report);
    } else {
        // The hybrid bands take the boost directly on this path, while the high bands get it
        // together with the chain cut and last-band gains through mix.
        qmf_buffer_scale_channels(s.hybrid, in->plan.regulator_boost_record);
        if (s.high != nullptr) qmf_buffer_apply_mix(s.high, mix);
        outstage_process(in->outstage, first_group, s.hybrid, s.high, s.qmf, s.samples);
    }

    // 18. The band meter shows the block's band gains and smooths its band levels.
    band_meter_process(in->meter, bands, report.data(), level_row.data());

    // 19. Output: the rendered channels, and silence in any active channel the mode leaves empty.
    const std::uint32_t written = std::min(s.samples->channels, outputs);
    for (std::uint32_t ch = written; ch < outputs; ++ch)
        std::fill(s.samples->samples[ch], s.samples->samples[ch] + block_length, 0.0f);
    s.samples->frames = block_length;
    sample_block_write(*s.samples, out, outputs);
}

}  // namespace zet
