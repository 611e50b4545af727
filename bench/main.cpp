// zet_bench: Google Benchmark over the core's modules and whole configurations.
//
//   zet_bench [benchmark flags] [--quick]
//   zet_bench --write-programme PATH SECONDS   the stereo 48000 Hz programme as raw float32 (f32le)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_options.h"
#include "bench/programme.h"

namespace zet::bench {

namespace {
bench_options global_options;
}

const bench_options& options() {
    return global_options;
}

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
