#pragma once

namespace zet::bench {

struct bench_options {
    bool quick = false;  // a few blocks of each measurement: a check that the bench runs, not a figure
};

const bench_options& options();

void register_configuration_benchmarks();
void register_module_benchmarks();

}  // namespace zet::bench
