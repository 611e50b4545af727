// The cost per block of each module, at 48000 Hz in the standard configuration for headphones
// (stereo in, mixed up to 8 channels, the band stage on three channel groups, the headphone
// virtualizer, the band gain regulator with its output stage). Each module runs on its own state
// inside an opened and warmed-up core, on inputs recorded from the same programme at the point of the
// pipeline where the module sits; the inputs are restored before every block, outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/bandgain/bandgain.h"
#include "analysis/bandtrack/bandtrack.h"
#include "bench/bench_options.h"
#include "bench/core_runner.h"
#include "bench/programme.h"
#include "core/bands/gain_stage.h"
#include "core/bands/lowboost.h"
#include "core/block_scratch.h"
#include "core/channel_mix.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "core/instance.h"
#include "core/output/outstage.h"
#include "core/output/regulator.h"
#include "core/pipeline.h"
#include "core/spatial/chmix.h"
#include "core/spatial/downmix.h"
#include "core/spatial/hpvirt.h"
#include "core/spatial/spkvirt.h"
#include "dsp/analysis_bands.h"
#include "dsp/carve.h"

namespace zet::bench {

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t rate_class_48000 = 2;
// At 256 frames a block this is 8192 frames, about 0.17 s of the programme; the benchmarks go
// round these blocks again and again.
constexpr std::uint32_t recorded_blocks = 32;
// Whole rows are copied, not only the bands in use, so a restored row matches the recorded one up
// to its full capacity.
constexpr std::uint32_t row_values = hybrid_row_capacity;

// One recorded hybrid block: [channel][slot][value].
using hybrid_record = std::vector<std::array<std::array<cplx, row_values>, block_slots>>;

// The full capacity of both matrices, whatever part is in use. The numbers of rows and bands are
// not kept here, so load() takes them from its caller.
struct band_record {
    std::array<std::array<float, max_analysis_bands>, max_band_rows> levels;
    std::array<std::array<float, max_analysis_bands>, max_band_rows> gains;
};

// The record's size is the channel count: resizing it here is what lets load() restore that count
// without a separate field.
void store(hybrid_record& record, const qmf_buffer* buffer) {
    record.resize(buffer->channels);
    for (std::uint32_t c = 0; c < buffer->channels; ++c)
        for (std::uint32_t s = 0; s < block_slots; ++s)
            std::memcpy(record[c][s].data(), buffer->planes[c][s], sizeof(cplx) * row_values);
}

// Undoes whatever a module did in place, the channel count included: a stereo record loaded after
// an 8-channel pass sets the buffer back to 2 channels. Slots and bands are not part of the
// record, so they are written as constants.
void load(qmf_buffer* buffer, const hybrid_record& record) {
    buffer->channels = static_cast<std::uint32_t>(record.size());
    buffer->slots = block_slots;
    buffer->bands = 77;
    for (std::uint32_t c = 0; c < buffer->channels; ++c)
        for (std::uint32_t s = 0; s < block_slots; ++s)
            std::memcpy(buffer->planes[c][s], record[c][s].data(), sizeof(cplx) * row_values);
}

void store(band_record& record, const band_matrix* levels, const band_matrix* gains) {
    for (std::uint32_t r = 0; r < max_band_rows; ++r) {
        std::memcpy(record.levels[r].data(), levels->row[r], sizeof(float) * max_analysis_bands);
        std::memcpy(record.gains[r].data(), gains->row[r], sizeof(float) * max_analysis_bands);
    }
}

// Restores both matrices in full, including rows past the given count, so nothing a module wrote
// in an earlier iteration is left in them.
void load(band_matrix* levels, band_matrix* gains, const band_record& record, std::uint32_t rows,
          std::uint32_t bands) {
    levels->rows = gains->rows = rows;
    levels->bands = gains->bands = bands;
    for (std::uint32_t r = 0; r < max_band_rows; ++r) {
        std::memcpy(levels->row[r], record.levels[r].data(), sizeof(float) * max_analysis_bands);
        std::memcpy(gains->row[r], record.gains[r].data(), sizeof(float) * max_analysis_bands);
    }
}

// A warmed-up core in the standard configuration for headphones, the block records of the pipeline
// and the inputs recorded at each module's place.
struct module_rig {
    programme music = make_programme(rate, 2, 4.0);
    core_runner core{rate, 2};
    zet_fmxr_instance* in = nullptr;
    // Backing store for the buffers that s points to. It must keep its size once s has been laid
    // out, since a reallocation would leave those pointers dangling.
    std::vector<unsigned char> scratch_memory;
    block_scratch s{};
    std::uint32_t band_rows = 3;
    std::vector<std::vector<float>> samples;  // [block][channel * frames]: prescaled input
    std::vector<hybrid_record> stereo;        // after the hybrid analysis
    std::vector<hybrid_record> mixed;         // after the channel mixer (8 channels)
    std::vector<band_record> measured;        // after the band measurement
    std::vector<hybrid_record> virtualizer;   // into the virtualizer: the band stage's output
    std::vector<hybrid_record> rendered;      // out of the headphone virtualizer (2 channels)

    // The order matters: the group is switched on before the warm-up so that the states settle
    // with it, the scratch is laid out next, and record() comes last because it needs both the
    // instance and the scratch.
    module_rig() {
        standard_group_on(core.get(), standard_channel_mode(2, true));
        core.run_seconds(music, 2.0);
        in = core.get();
        // The layout runs twice. The first pass, over a null base, only counts the bytes; the
        // second carves the same layout out of real memory. Both calls must get the same
        // arguments, or the memory would not fit what is carved from it.
        carver count(nullptr);
        const std::size_t module_scratch = zet_fmxr_module_scratch_bytes(in->config);
        block_scratch_layout(count, 256, 0, module_scratch);
        scratch_memory.assign(count.used(), 0);
        carver c(scratch_memory.data());
        s = block_scratch_layout(c, 256, 0, module_scratch);
        band_rows = 3;
        record();
    }

    // Walks the blocks through the modules by hand, in pipeline order and on the core's own
    // states. The modules from the mixer on work in place on s.hybrid, so each input has to be
    // stored before the next call overwrites it.
    void record() {
        const std::uint32_t frames = 256;
        for (std::uint32_t b = 0; b < recorded_blocks; ++b) {
            // Recording begins two seconds into the programme, matching the length of the warm-up.
            // The first block starts at frame 96000 and the last, b = 31, at 103936; it ends at
            // 104192, well inside the 192000 frames of the four seconds.
            const std::size_t start = rate * 2 + std::size_t{b} * frames;
            std::vector<float> block(2 * frames);
            for (std::uint32_t c = 0; c < 2; ++c)
                for (std::uint32_t i = 0; i < frames; ++i)
                    block[c * frames + i] = music.samples[c][start + i] * 0.63062155f;
            // Pushed before point_samples(b), which reads the block back from samples[b].
            samples.push_back(block);
            point_samples(b);
            qmf_analysis_process(in->qmf, s.samples, s.qmf);
            s.hybrid->channels = s.qmf->channels;
            hybrid_analysis_process(in->hybrid, s.qmf, s.hybrid, nullptr, block_slots);
            stereo.emplace_back();
            store(stereo.back(), s.hybrid);
            chmix_process(in->chmix, s.hybrid, 8, s.module_scratch);
            mixed.emplace_back();
            store(mixed.back(), s.hybrid);
            // Fills s.levels and s.gains from the mixed block. They are stored at once, as the
            // starting point for the three benchmarks that work on band matrices.
            measure();
            measured.emplace_back();
            store(measured.back(), s.levels, s.gains);
            // The gains applied are those of the measurement itself, since lowboost, bandtrack and
            // bandgain are not run during the recording.
            gain_stage_apply(s.levels, s.gains, in->plan.chain_cut, 1.0f, gain_row_map_grouped,
                             analysis_band_ends(rate_class_48000), s.hybrid);
            virtualizer.emplace_back();
            store(virtualizer.back(), s.hybrid);
            hpvirt_process(in->hpvirt, s.hybrid, s.module_scratch, in->virt.hpvirt_gain);
            rendered.emplace_back();
            store(rendered.back(), s.hybrid);
        }
    }

    // Copies block b into the scratch sample buffer; no pointer is redirected. Blocks are planar,
    // so channel 1 starts at index 256, and 256 * 4 is the size of one channel's floats in bytes.
    void point_samples(std::uint32_t b) {
        for (std::uint32_t c = 0; c < 2; ++c)
            std::memcpy(s.samples->samples[c], &samples[b][c * 256], 256 * 4);
        // Set on every call because the regulator and output stage benchmarks reset the channel
        // count of this same buffer to 0.
        s.samples->channels = 2;
        s.samples->frames = 256;
    }

    // The dimensions of both matrices are set before the call. bm_gain_stage calls this inside its
    // timed step, so the cost measured there covers the measurement as well as the gains.
    void measure() {
        s.levels->rows = s.gains->rows = band_rows;
        s.levels->bands = s.gains->bands = in->band_count;
        gain_stage_measure(s.hybrid, in->plan.input_stage_gain, band_peak_offsets[rate_class_48000],
                           analysis_band_ends(rate_class_48000), gain_row_map_grouped, s.levels, s.gains);
    }

    // The result refers to the caller's settings and to arrays inside the instance, so both must
    // outlive it. The equalizer and low shelf gains are passed as null when their stage is off.
    regulator_input regulator_inputs(regulator_settings* settings) const {
        *settings =
            regulator_settings{in->thresholds.amount,  in->plan.post_gain_copy, in->plan.boost_reference,
                               in->thresholds.level_b, in->plan.peak_offset,    in->thresholds.level_a};
        return regulator_input{settings,
                               in->thresholds.active_low.data(),
                               in->thresholds.active_high.data(),
                               in->thresholds.active_flags.data(),
                               nullptr,
                               in->eq.active_enable != 0 ? in->eq.active_gains.data() : nullptr,
                               in->low_shelf.enable != 0 ? in->low_shelf.active_band_gains.data() : nullptr};
    }
};

// Built on the first call and shared by the benchmarks after that, so the warm-up and recording
// happen once, before the caller's timed loop. Module states are not reset between benchmarks:
// each continues from where the last use of that module left it.
module_rig& rig() {
    static module_rig r;
    return r;
}

// Runs `step` once per iteration after `restore`, which is not timed.
template <class Restore, class Step>
void run(benchmark::State& state, Restore restore, Step step) {
    // Index of the recorded block, passed to both restore and step so that they agree on it.
    std::uint32_t b = 0;
    for (auto _ : state) {
        state.PauseTiming();
        restore(b);
        state.ResumeTiming();
        step(b);
        // Makes the compiler assume that memory is read here, so the step's writes to the scratch
        // buffers cannot be dropped as unused.
        benchmark::ClobberMemory();
        // After block 31 comes block 0 again. The module's state is kept, so it sees a jump in the
        // programme at that point.
        b = (b + 1) % recorded_blocks;
    }
    // Seconds of audio processed per second of measured time. One block is 256 / 48000 s, about
    // 5.33 ms, so a step that takes 5.33 us reports about 1000. The flag multiplies the value by
    // the iteration count before dividing by the time.
    state.counters["x_realtime"] =
        benchmark::Counter(256.0 / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// Empty restore and step: what is left is the cost of pausing and resuming the timer, which is
// also contained in the other results. It matters most when reading the figures of the cheapest
// modules.
void bm_pause_resume(benchmark::State& state) {
    run(
        state, [](std::uint32_t) {}, [](std::uint32_t) {});
}

void bm_qmf_analysis(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state, [&](std::uint32_t b) { r.point_samples(b); },
        [&](std::uint32_t) { qmf_analysis_process(r.in->qmf, r.s.samples, r.s.qmf); });
}

// The QMF analysis of the same block runs in the restore part, so its output is fresh for each
// iteration but its cost is not counted.
void bm_hybrid_analysis(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state,
        [&](std::uint32_t b) {
            r.point_samples(b);
            qmf_analysis_process(r.in->qmf, r.s.samples, r.s.qmf);
        },
        [&](std::uint32_t) {
            hybrid_analysis_process(r.in->hybrid, r.s.qmf, r.s.hybrid, nullptr, block_slots);
        });
}

// The mixer works in place and leaves 8 channels, so without the reload the next iteration would
// mix an already mixed block.
void bm_chmix(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.stereo[b]); },
        [&](std::uint32_t) { chmix_process(r.in->chmix, r.s.hybrid, 8, r.s.module_scratch); });
}

// Measurement and application are timed together. Applying the gains changes s.hybrid, so the
// reload keeps them from piling up over the iterations.
void bm_gain_stage(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.mixed[b]); },
        [&](std::uint32_t) {
            r.measure();
            gain_stage_apply(r.s.levels, r.s.gains, r.in->plan.chain_cut, 1.0f, gain_row_map_grouped,
                             analysis_band_ends(rate_class_48000), r.s.hybrid);
        });
}

// Starts every block from the measured matrices; the 3 rows passed to load() match band_rows, with
// which they were recorded.
void bm_lowboost(benchmark::State& state) {
    module_rig& r = rig();
    band_gain_report report{};
    run(
        state, [&](std::uint32_t b) { load(r.s.levels, r.s.gains, r.measured[b], 3, r.in->band_count); },
        [&](std::uint32_t) {
            lowboost_process(r.in->lowboost, r.in->level_offset, r.in->lowboost_amount, r.s.levels, r.s.gains,
                             &report);
        });
}

void bm_bandtrack(benchmark::State& state) {
    module_rig& r = rig();
    band_gain_report report{};
    // A local copy, because the call takes the steering value by address.
    const float steer = r.in->steering.bandtrack_steer;
    run(
        state, [&](std::uint32_t b) { load(r.s.levels, r.s.gains, r.measured[b], 3, r.in->band_count); },
        [&](std::uint32_t) {
            bandtrack_process(r.in->bandtrack, r.in->bandtrack_amount, r.in->bandtrack_mode,
                              r.in->level_offset, &steer, r.s.levels, r.s.gains, &report);
        });
}

void bm_bandgain(benchmark::State& state) {
    module_rig& r = rig();
    band_gain_report report{};
    run(
        state, [&](std::uint32_t b) { load(r.s.levels, r.s.gains, r.measured[b], 3, r.in->band_count); },
        [&](std::uint32_t) {
            bandgain_process(r.in->bandgain, r.s.levels, r.s.gains, &report, r.s.module_scratch);
        });
}

void bm_hpvirt(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.virtualizer[b]); },
        [&](std::uint32_t) {
            hpvirt_process(r.in->hpvirt, r.s.hybrid, r.s.module_scratch, r.in->virt.hpvirt_gain);
        });
}

// Gets the same input as the headphone virtualizer, the band stage's output, so the two can be
// compared. record() does not run this module.
void bm_spkvirt(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.virtualizer[b]); },
        [&](std::uint32_t) {
            spkvirt_process(r.in->spkvirt, r.s.hybrid, r.s.module_scratch, r.in->virt.frequency_index, 0,
                            1.0f);
        });
}

// Unlike the virtualizers, the downmix is given no state from the instance, only the buffer and
// its levels.
void bm_downmix(benchmark::State& state) {
    module_rig& r = rig();
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.virtualizer[b]); },
        [&](std::uint32_t) {
            downmix_process(r.s.hybrid, 2, downmix_default_centre_level, downmix_default_surround_level, 1);
        });
}

void bm_regulator(benchmark::State& state) {
    module_rig& r = rig();
    // Declared beside the input that refers to it, so that it lives through the whole loop. Both
    // are built once, outside the timing.
    regulator_settings settings{};
    const regulator_input input = r.regulator_inputs(&settings);
    const channel_mix_gains mix{1.0f, 0, 0.0f, 0.0f, 0, {}};
    std::int32_t gain_report[max_analysis_bands] = {};
    std::int32_t level_report[max_analysis_bands] = {};
    band_level_row level_row{};
    band_gain_report report{};
    // The regulator the instance currently has selected; the output stage and synthesis benchmarks
    // below take their states from the same one.
    regulator_state* regulator = r.in->regulators[r.in->current_regulator];
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.rendered[b]); },
        [&](std::uint32_t) {
            // Clears the count left by the previous block or by another benchmark before the
            // output is written to this buffer.
            r.s.samples->channels = 0;
            regulator_process(regulator, input, r.s.hybrid, nullptr, mix, r.s.qmf, r.s.levels, r.s.gains,
                              r.s.samples, level_row.data(), report.data(), level_report, gain_report);
        });
}

// The regulator's output stage alone, and its two synthesis steps.
void bm_outstage(benchmark::State& state) {
    module_rig& r = rig();
    // The regulator's own output stage, not a separate copy, so its history is shared with
    // bm_regulator.
    outstage_state* stage = r.in->regulators[r.in->current_regulator]->output_stage;
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.rendered[b]); },
        [&](std::uint32_t) {
            r.s.samples->channels = 0;
            outstage_process(stage, 2, r.s.hybrid, nullptr, r.s.qmf, r.s.samples);
        });
}

void bm_hybrid_synthesis(benchmark::State& state) {
    module_rig& r = rig();
    outstage_state* stage = r.in->regulators[r.in->current_regulator]->output_stage;
    run(
        state, [&](std::uint32_t b) { load(r.s.hybrid, r.rendered[b]); },
        [&](std::uint32_t) {
            hybrid_synthesis_process(stage->hybrid, r.s.hybrid, nullptr, r.s.qmf, block_slots);
        });
}

// The synthesis reads s.qmf, which other modules overwrite, so the restore part rebuilds it from
// the recorded hybrid block with the stage's own hybrid synthesis, untimed.
void bm_qmf_synthesis(benchmark::State& state) {
    module_rig& r = rig();
    outstage_state* stage = r.in->regulators[r.in->current_regulator]->output_stage;
    run(
        state,
        [&](std::uint32_t b) {
            load(r.s.hybrid, r.rendered[b]);
            hybrid_synthesis_process(stage->hybrid, r.s.hybrid, nullptr, r.s.qmf, block_slots);
        },
        [&](std::uint32_t) { qmf_synthesis_process(stage->qmf, r.s.qmf, r.s.samples); });
}

}  // namespace

// The last part of a name gives the channels or band rows the module works on. The common module/
// prefix lets a benchmark filter pick out this group.
void register_module_benchmarks() {
    benchmark::RegisterBenchmark("module/pause_resume_overhead", bm_pause_resume);
    benchmark::RegisterBenchmark("module/qmf_analysis/2ch", bm_qmf_analysis);
    benchmark::RegisterBenchmark("module/hybrid_analysis/2ch", bm_hybrid_analysis);
    benchmark::RegisterBenchmark("module/chmix/2to8", bm_chmix);
    benchmark::RegisterBenchmark("module/gain_stage/8ch", bm_gain_stage);
    benchmark::RegisterBenchmark("module/lowboost/3rows", bm_lowboost);
    benchmark::RegisterBenchmark("module/bandtrack/3rows", bm_bandtrack);
    benchmark::RegisterBenchmark("module/bandgain/3rows", bm_bandgain);
    benchmark::RegisterBenchmark("module/hpvirt/8to2", bm_hpvirt);
    benchmark::RegisterBenchmark("module/spkvirt/8to2", bm_spkvirt);
    benchmark::RegisterBenchmark("module/downmix/8to2", bm_downmix);
    benchmark::RegisterBenchmark("module/regulator/2ch", bm_regulator);
    benchmark::RegisterBenchmark("module/outstage/2ch", bm_outstage);
    benchmark::RegisterBenchmark("module/hybrid_synthesis/2ch", bm_hybrid_synthesis);
    benchmark::RegisterBenchmark("module/qmf_synthesis/2ch", bm_qmf_synthesis);
}

}  // namespace zet::bench
