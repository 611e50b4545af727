// Whole configurations through the public interface: the cost of a block as the host pays it,
// the cost of silence and of the tail after a loud passage, the slowest blocks at the largest
// block size with a commit before every block, and the memory the host allocates.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_options.h"
#include "bench/core_runner.h"
#include "bench/programme.h"

namespace zet::bench {

namespace {

constexpr double programme_seconds = 20.0;  // looped
constexpr double warm_up_seconds = 2.0;
constexpr double tail_seconds = 30.0;  // the tail benchmarks cover this much silence after the passage

const programme& stereo_music() {
    static const programme p = make_programme(48000, 2, programme_seconds);
    return p;
}

const programme& loud_passage() {
    static const programme p = make_programme(48000, 2, 4.0, 1.4125f);  // peaks at full scale
    return p;
}

// The per-block cost as a rate: audio seconds per CPU second, "times real time".
void count_real_time(benchmark::State& state, double block_seconds) {
    state.counters["x_realtime"] =
        benchmark::Counter(block_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void configure_standard_headphones(zet_fmxr_instance* in) {
    standard_group_on(in, standard_channel_mode(2, true));
}

using configure_fn = void (*)(zet_fmxr_instance*);

void bm_music(benchmark::State& state, configure_fn configure) {
    const programme& music = stereo_music();
    core_runner core(48000, 2);
    configure(core.get());
    core.run_seconds(music, warm_up_seconds);
    std::size_t start = static_cast<std::size_t>(warm_up_seconds * 48000);
    for (auto _ : state) {
        core.run_block(music, start);
        start += core.block_length();
        benchmark::DoNotOptimize(core.first_output(0));
    }
    count_real_time(state, core.block_seconds());
}

// Digital silence into a core that has heard nothing else.
void bm_silence(benchmark::State& state, configure_fn configure) {
    core_runner core(48000, 2);
    configure(core.get());
    for (auto _ : state) {
        core.run_silent_block(2);
        benchmark::DoNotOptimize(core.first_output(0));
    }
    count_real_time(state, core.block_seconds());
}

// Silence after a loud passage: every iteration is one block of the tail, which restarts after the
// passage every tail_seconds. With flush_to_zero the block runs as the APO runs it, with denormals
// flushed; without, any denormal slow-down shows.
void bm_tail(benchmark::State& state, configure_fn configure, bool flush_to_zero) {
    const unsigned saved_csr = _mm_getcsr();
    if (flush_to_zero) _mm_setcsr(saved_csr | 0x8040u);  // FTZ and DAZ
    core_runner core(48000, 2);
    configure(core.get());
    const auto tail_blocks = static_cast<std::int64_t>(tail_seconds * 48000 / core.block_length());
    std::int64_t block = 0;
    for (auto _ : state) {
        if (block++ % tail_blocks == 0) {
            state.PauseTiming();
            core.run_seconds(loud_passage(), 4.0);
            state.ResumeTiming();
        }
        core.run_silent_block(2);
        benchmark::DoNotOptimize(core.first_output(0));
    }
    _mm_setcsr(saved_csr);
    count_real_time(state, core.block_seconds());
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The slowest blocks: 8 channels at 192000 Hz with the standard group on, a commit before every
// block. Reports percentiles of the wall time (what the deadline sees) and of the thread's CPU
// time per block, and the 99.9th percentile against the block's duration.
void bm_block_percentile(benchmark::State& state, bool headphones) {
    const std::int64_t blocks = options().quick ? 300 : 20000;
    static const programme music = make_programme(192000, 8, 10.0);
    core_runner core(192000, 8);
    standard_group_on(core.get(), standard_channel_mode(8, headphones));
    core.run_seconds(music, 1.0);
    std::vector<double> wall(static_cast<std::size_t>(blocks));
    std::vector<double> cpu(static_cast<std::size_t>(blocks));
    for (auto _ : state) {
        std::size_t start = 192000;
        for (std::int64_t b = 0; b < blocks; ++b) {
            change_parameters(core.get(), b);
            const double cpu_start = thread_cpu_seconds();
            const auto wall_start = std::chrono::steady_clock::now();
            core.run_block(music, start);
            const auto wall_end = std::chrono::steady_clock::now();
            cpu[static_cast<std::size_t>(b)] = thread_cpu_seconds() - cpu_start;
            wall[static_cast<std::size_t>(b)] = std::chrono::duration<double>(wall_end - wall_start).count();
            benchmark::DoNotOptimize(core.first_output(0));
            start += core.block_length();
        }
    }
    auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
        return v[index];
    };
    const double block = core.block_seconds();
    state.counters["block_us"] = block * 1e6;
    state.counters["wall_p50_us"] = percentile(wall, 0.5) * 1e6;
    state.counters["wall_p999_us"] = percentile(wall, 0.999) * 1e6;
    state.counters["wall_max_us"] = percentile(wall, 1.0) * 1e6;
    state.counters["cpu_p50_us"] = percentile(cpu, 0.5) * 1e6;
    state.counters["cpu_p999_us"] = percentile(cpu, 0.999) * 1e6;
    state.counters["wall_p999_pct"] = 100.0 * percentile(wall, 0.999) / block;
    state.counters["cpu_p999_pct"] = 100.0 * percentile(cpu, 0.999) / block;
}

// Instance and scratch as the APO opens the core.
void bm_memory(benchmark::State& state, std::uint32_t rate) {
    zet_fmxr_open_config config{};
    config.sample_rate = rate;
    config.disable_classifier = 0;
    config.vbass_enable = 0;
    config.profile = 0;
    std::uint32_t instance = 0, scratch = 0;
    for (auto _ : state) {
        instance = zet_fmxr_query_instance_size(&config);
        scratch = zet_fmxr_query_scratch_size(&config);
        benchmark::DoNotOptimize(instance);
    }
    state.counters["instance_bytes"] = instance;
    state.counters["scratch_bytes"] = scratch;
    state.counters["total_kib"] = (instance + scratch) / 1024.0;
}

}  // namespace

void register_configuration_benchmarks() {
    benchmark::RegisterBenchmark("config/standard_headphones/music", bm_music, configure_standard_headphones);
    benchmark::RegisterBenchmark("config/leveller_eq_regulator/music", bm_music, leveller_eq_regulator_on);
    const auto tail_blocks = static_cast<std::int64_t>(tail_seconds * 48000 / 256);
    const std::int64_t quiet_blocks = options().quick ? 64 : tail_blocks;
    benchmark::RegisterBenchmark("config/leveller_eq_regulator/silence", bm_silence, leveller_eq_regulator_on)
        ->Iterations(quiet_blocks);
    benchmark::RegisterBenchmark("config/leveller_eq_regulator/tail", bm_tail, leveller_eq_regulator_on,
                                 false)
        ->Iterations(quiet_blocks);
    benchmark::RegisterBenchmark("config/leveller_eq_regulator/tail_ftz", bm_tail, leveller_eq_regulator_on,
                                 true)
        ->Iterations(quiet_blocks);
    benchmark::RegisterBenchmark("config/standard_headphones/silence", bm_silence,
                                 configure_standard_headphones)
        ->Iterations(quiet_blocks);
    benchmark::RegisterBenchmark("config/standard_headphones/tail", bm_tail, configure_standard_headphones,
                                 false)
        ->Iterations(quiet_blocks);
    benchmark::RegisterBenchmark("config/standard_headphones/tail_ftz", bm_tail,
                                 configure_standard_headphones, true)
        ->Iterations(quiet_blocks);
    // One run of many blocks each: the run is itself the distribution.
    benchmark::RegisterBenchmark("percentile/8ch_192k_speakers", bm_block_percentile, false)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("percentile/8ch_192k_headphones", bm_block_percentile, true)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u, 192000u})
        benchmark::RegisterBenchmark(("memory/" + std::to_string(rate)).c_str(), bm_memory, rate)
            ->Iterations(1)
            ->Repetitions(1);
}

}  // namespace zet::bench
