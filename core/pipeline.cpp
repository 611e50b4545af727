// The block pipeline: one block of samples into the hybrid QMF domain, through the band stage and the
// renderers, and out again through the regulators or the output stage. It reads only active values.
#include "core/pipeline.h"

#include <algorithm>

#include "analysis/classifier/classifier.h"
#include "core/bands/gain_stage.h"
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
#include "dsp/analysis_bands.h"

namespace zet {

namespace {

constexpr float input_prescale_minus_4_db = 0.63062155f;

void input_prescale(sample_block* block, float factor) {
    for (std::uint32_t c = 0; c < block->channels; ++c)
        for (std::uint32_t i = 0; i < block->frames; ++i)
            block->samples[c][i] = block->samples[c][i] * factor;
}

// Rows a block does not carry are silence wherever the output stage reads them.
void silence_channels_up_to(qmf_buffer* buffer, std::uint32_t channels) {
    channels = std::min(channels, buffer->plane_capacity);
    for (std::uint32_t ch = buffer->channels; ch < channels; ++ch)
        for (std::uint32_t slot = 0; slot < buffer->slots; ++slot)
            qmf_row_clear(buffer->planes[ch][slot], buffer->bands);
    buffer->channels = std::max(buffer->channels, channels);
}

std::uint32_t rate_class(std::uint32_t sample_rate) {
    return sample_rate == 32000 ? 0 : sample_rate == 44100 ? 1 : 2;
}

void zet_fmxr_band_layout(const zet_fmxr_instance* in, qmf_buffer* hybrid, bool band_stage) {
    if (band_stage) {
        if (hybrid->channels == 2 && zet_fmxr_mixer_channels(in) == 2) {
            dsp_sum_difference(hybrid);  // the band stage works on mid and side
        } else if (hybrid->channels == 1) {
            qmf_buffer_mono_to_mid_side(hybrid);
            hybrid->channels = 2;
        }
    } else if (hybrid->channels == 1 && in->output_channels >= 2) {
        qmf_buffer_mono_to_dual(hybrid);
        hybrid->channels = 2;
    }
}

// The gains of the last analysis band carry on above it, through the output mix.
void output_mix_take_last_band(channel_mix_gains* mix, const band_matrix& gains,
                               std::uint32_t hybrid_channels) {
    const std::uint32_t last = gains.bands - 1;
    auto linear = [&](std::uint32_t row) {
        return dsp_level_to_linear(gains.row[std::min(row, gains.rows - 1)][last], level_to_amplitude_log2);
    };
    if (hybrid_channels == 2) {
        const float mid = linear(0);
        const float side = linear(1);
        mix->cross = 1;
        mix->direct = (mid + side) * 0.5f;
        mix->cross_gain = (mid - side) * 0.5f;
    } else {
        const float centre = linear(0), front = linear(1), surround = linear(2);
        mix->per_channel = 1;
        mix->channel_gain = {front, front, centre, front, surround, surround, surround, surround};
    }
}

void band_stage(zet_fmxr_instance* in, block_scratch& s, band_gain_report* report, channel_mix_gains* mix) {
    const std::uint32_t rc = rate_class(zet_fmxr_module_rate(in->config.sample_rate));
    const std::uint8_t* row_map = s.hybrid->channels == 2 ? gain_row_map_two_channel : gain_row_map_grouped;
    const std::uint8_t* ends = analysis_band_ends(rc);
    gain_stage_measure(s.hybrid, in->plan.input_stage_gain, band_peak_offsets[rc], ends, row_map, s.levels,
                       s.gains);
    (void)report;
    dsp_band_gains_ceiling(s.levels->row.data(), s.gains->row.data(), s.levels->rows, s.levels->bands,
                           in->plan.band_ceiling);
    output_mix_take_last_band(mix, *s.gains, s.hybrid->channels);
    gain_stage_apply(s.levels, s.gains, in->plan.chain_cut, 1.0f, row_map, ends, s.hybrid);
    if (s.hybrid->channels == 2) dsp_sum_difference(s.hybrid);
}

void render(zet_fmxr_instance* in, block_scratch& s) {
    const std::uint32_t mixed = s.hybrid->channels;
    if (in->virtualizer_mode == 1) {
        if (in->output_channels == 4) {
            if (mixed > 2)
                downmix_process(s.hybrid, 2, in->downmix_centre, in->downmix_surround,
                                static_cast<std::int32_t>(in->downmix_mode));
            qmf_buffer_copy(s.hybrid_second, s.hybrid);
        } else if (in->output_channels < mixed) {
            downmix_process(s.hybrid, in->output_channels, in->downmix_centre, in->downmix_surround,
                            static_cast<std::int32_t>(in->downmix_mode));
        }
        return;
    }
    // Virtualizers render blocks of more than two channels.
    const float steer = in->gates.spkvirt_steer_enable != 0 ? in->steering.spkvirt_steer : 1.0f;
    const bool speakers = zet_fmxr_virtualizer_active(in) && in->spkvirt != nullptr;
    if (in->virtualizer_mode == 2) {
        if (mixed > 2 && in->hpvirt != nullptr)
            hpvirt_process(in->hpvirt, s.hybrid, s.module_scratch, in->virt.hpvirt_gain);
    } else if (in->virtualizer_mode == 3) {
        if (mixed > 2 && speakers)
            spkvirt_process(in->spkvirt, s.hybrid, s.module_scratch, in->virt.frequency_index,
                            in->output_channels == 3 ? 1 : 0, steer);
    } else if (in->virtualizer_mode == 4 && s.hybrid_second != nullptr) {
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

}  // namespace

std::size_t zet_fmxr_module_scratch_bytes(const zet_fmxr_open_config& config) {
    std::size_t bytes = chmix_scratch_size();
    if (config.profile <= 2 || config.profile > 3)
        bytes = std::max({bytes, hpvirt_scratch_size(), spkvirt_scratch_size()});
    if (config.disable_classifier == 0) bytes = std::max(bytes, classifier_scratch_size());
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
    channel_mix_gains mix{gain_linear(in->plan.chain_cut_record), 0, 0.0f, 0.0f, 0, {}};
    band_gain_report report{};
    band_level_row level_row{};
    for (std::uint32_t i = 0; i < bands; ++i) {
        report[i] = in->plan.report_base_db16;
        level_row[i] = in->plan.level_base;
    }

    // 2.-5. Into the hybrid QMF domain.
    sample_block_read(s.samples, in->input, block_length);
    input_prescale(s.samples, input_prescale_minus_4_db);
    qmf_analysis_process(in->qmf, s.samples, s.qmf);
    s.hybrid->channels = s.qmf->channels;
    hybrid_analysis_process(in->hybrid, s.qmf, s.hybrid, s.high, block_slots);

    // 6. Classifier, on the input's own channels, unless the caller steered this block.
    if (in->classifier != nullptr && in->classifier_runs == 1)
        classifier_process(in->classifier, *s.hybrid, &in->steering, s.module_scratch);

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
    const std::uint32_t mixed = s.hybrid->channels;
    s.levels->rows = s.gains->rows = zet_fmxr_band_rows(in);
    s.levels->bands = s.gains->bands = bands;
    if (band_stage_on)
        band_stage(in, s, &report, &mix);
    else
        qmf_buffer_scale_channels(s.hybrid, in->plan.chain_cut_record);

    // 12. Rendering.
    render(in, s);
    const std::uint32_t rendered = s.hybrid->channels;
    const bool split = in->virtualizer_mode == 4 || zet_fmxr_is_split_four(in);

    // 14.-15. The bands above 24 kHz.
    if (s.high != nullptr) {
        const high_band_fold fold{
            rendered,        mixed, mixer_on, in->virtualizer_mode, in->downmix_centre, in->downmix_surround,
            in->downmix_mode};
        high_band_step(s.high, &mix, fold);
        if (s.high_second != nullptr && split) high_band_copy_second(s.high_second, s.high);
    }

    // 16. The regulator boost reaches the high bands through the mix.
    mix.gain = mix.gain * gain_linear(in->plan.regulator_boost_record);

    // 17. Out of the QMF domain.
    const std::uint32_t outputs = in->output_channels;
    const std::uint32_t first_group = split ? outputs - 2 : outputs;
    silence_channels_up_to(s.hybrid, first_group);
    if (s.high != nullptr) silence_channels_up_to(s.high, first_group);
    s.samples->channels = 0;
    if (zet_fmxr_has_regulators(in)) {
        (void)level_row;
    } else {
        qmf_buffer_scale_channels(s.hybrid, in->plan.regulator_boost_record);
        if (s.high != nullptr) qmf_buffer_apply_mix(s.high, mix);
        outstage_process(in->outstage, first_group, s.hybrid, s.high, s.qmf, s.samples);
    }

    // 19. Output: the rendered channels, and silence in any active channel the mode leaves empty.
    const std::uint32_t written = std::min(s.samples->channels, outputs);
    for (std::uint32_t ch = written; ch < outputs; ++ch)
        std::fill(s.samples->samples[ch], s.samples->samples[ch] + block_length, 0.0f);
    s.samples->frames = block_length;
    sample_block_write(*s.samples, out, outputs);
}

}  // namespace zet
