// zet_bench: Google Benchmark over the core's modules and whole configurations.
//
//   zet_bench [benchmark flags] [--quick]
//   zet_bench --write-programme PATH SECONDS   the stereo 48000 Hz programme as raw float32 (f32le)
//   zet_bench --digest                         a digest of the output bits of several configurations:
//                                              a speed-up that keeps the audio leaves it unchanged
//   zet_bench --profile CONFIG BLOCKS          BLOCKS blocks of one configuration after a second of
//                                              warm-up, for instruction counts and profiles:
//       valgrind --tool=callgrind --toggle-collect='*profiled_blocks*' zet_bench --profile headphones 400
//     CONFIG: headphones (stereo 48000 Hz, the standard group for headphones), stereo (the leveller,
//     eq, regulator and limiter at 48000 Hz), 8ch_192k (the standard group, 8 channels at 192000 Hz,
//     a commit before every block)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_options.h"
#include "bench/core_runner.h"
#include "bench/programme.h"

namespace zet::bench {

namespace {
bench_options global_options;
}

const bench_options& options() {
    return global_options;
}

namespace {

// FNV-1a over the bits of every output sample of every block.
struct digest {
    std::uint64_t value = 14695981039346656037ull;
    void add(const std::vector<float>& samples) {
        for (float v : samples) {
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            for (int b = 0; b < 4; ++b) value = (value ^ ((bits >> (8 * b)) & 0xffu)) * 1099511628211ull;
        }
    }
};

// Each configuration runs a few seconds of its programme, with a parameter change now and then so
// that commits fall among the blocks, and prints the digest of its output.
int print_digests() {
    struct configuration {
        const char* name;
        std::uint32_t rate, inputs, outputs;
        std::int32_t mode;  // channel mode with the standard group; -1: stereo leveller, eq, regulator
    };
    const configuration configurations[] = {
        {"standard_headphones_48k", 48000, 2, 2, 6},    {"standard_speakers_44k", 44100, 2, 2, 7},
        {"leveller_eq_regulator_32k", 32000, 2, 2, -1}, {"standard_both_96k_6ch", 96000, 6, 5, 10},
        {"standard_192k_8ch", 192000, 8, 8, 5},         {"standard_headphones_192k_8ch", 192000, 8, 2, 6},
    };
    for (const auto& c : configurations) {
        const programme music = make_programme(c.rate, c.inputs, 3.0);
        core_runner core(c.rate, c.outputs);
        if (c.mode >= 0) {
            standard_group_on(core.get(), c.mode);
        } else {
            zet_fmxr_set_leveller_enable(core.get(), 1);
            zet_fmxr_set_eq_enable(core.get(), 1);
        }
        digest d;
        std::size_t block = 0;
        for (std::size_t start = 0; start + core.block_length() <= music.frames;
             start += core.block_length()) {
            if (++block % 50 == 0)
                zet_fmxr_set_chain_gain(core.get(), static_cast<std::int32_t>(block % 3) * -24);
            core.run_block(music, start);
            for (std::uint32_t ch = 0; ch < c.outputs; ++ch) d.add(core.output(ch));
        }
        std::printf("%-30s %016llx\n", c.name, static_cast<unsigned long long>(d.value));
    }
    return 0;
}

// Kept out of line, so that a profiler can count exactly these blocks.
[[gnu::noinline]] void profiled_blocks(core_runner& core, const programme& music, std::size_t start,
                                       long blocks, bool commit_every_block) {
    for (long b = 0; b < blocks; ++b) {
        if (commit_every_block) change_parameters(core.get(), b);
        core.run_block(music, start);
        start += core.block_length();
    }
}

int profile(const char* name, long blocks) {
    const bool eight = std::strcmp(name, "8ch_192k") == 0;
    const bool stereo = std::strcmp(name, "stereo") == 0;
    if (!eight && !stereo && std::strcmp(name, "headphones") != 0) {
        std::fprintf(stderr, "zet_bench: unknown configuration %s\n", name);
        return 2;
    }
    const std::uint32_t rate = eight ? 192000 : 48000;
    const std::uint32_t channels = eight ? 8 : 2;
    const programme music = make_programme(rate, channels, 4.0);
    core_runner core(rate, channels);
    if (stereo)
        leveller_eq_regulator_on(core.get());
    else
        standard_group_on(core.get(), standard_channel_mode(channels, !eight));
    core.run_seconds(music, 1.0);
    profiled_blocks(core, music, rate, blocks, eight);
    std::printf("%s: %ld blocks, first output %g\n", name, blocks, static_cast<double>(core.first_output(0)));
    return 0;
}

}  // namespace

}  // namespace zet::bench

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-programme") == 0) {
        const double seconds = std::atof(argv[3]);
        const auto music = zet::bench::make_programme(48000, 2, seconds);
        if (!zet::bench::write_f32le(music, argv[2])) {
            std::fprintf(stderr, "zet_bench: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--digest") == 0) return zet::bench::print_digests();
    if (argc == 4 && std::strcmp(argv[1], "--profile") == 0)
        return zet::bench::profile(argv[2], std::atol(argv[3]));
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            zet::bench::global_options.quick = true;
        } else {
            std::fprintf(stderr, "zet_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    zet::bench::register_configuration_benchmarks();
    zet::bench::register_module_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
