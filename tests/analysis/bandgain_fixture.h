#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "analysis/bandgain/bandgain.h"
#include "analysis/bandgain/bandgain_state.h"
#include "dsp/band_matrix.h"

// An analyser in heap memory with the two band matrices of a block.
namespace zet::test {

struct band_block {
    std::array<std::array<float, max_analysis_bands>, max_band_rows> level_rows{};
    std::array<std::array<float, max_analysis_bands>, max_band_rows> gain_rows{};
    band_matrix levels{};
    band_matrix gains{};
    band_gain_report report{};

    band_block(std::uint32_t rows, std::uint32_t bands) {
        levels = {rows, bands, {}, max_band_rows, max_analysis_bands};
        gains = {rows, bands, {}, max_band_rows, max_analysis_bands};
        for (std::uint32_t r = 0; r < max_band_rows; ++r) {
            levels.row[r] = level_rows[r].data();
            gains.row[r] = gain_rows[r].data();
        }
    }
    // Every row at `level` in every band; gains and report cleared.
    void set(float level) {
        for (auto& row : level_rows) row.fill(level);
        for (auto& row : gain_rows) row.fill(0.0f);
        report.fill(0);
    }
};

struct analyser {
    std::vector<unsigned char> memory = std::vector<unsigned char>(bandgain_state_size() + 3);
    std::vector<unsigned char> scratch = std::vector<unsigned char>(bandgain_scratch_size() + 5);
    bandgain_state* state;

    // Deliberately misaligned memory: the module aligns it itself.
    explicit analyser(std::int32_t rate) : state(bandgain_init(rate, memory.data() + 3)) {}
    void process(band_block& b) {
        bandgain_process(state, &b.levels, &b.gains, &b.report, scratch.data() + 5);
    }
    bandgain_scratch* work() {
        auto address = reinterpret_cast<std::uintptr_t>(scratch.data() + 5);
        return reinterpret_cast<bandgain_scratch*>((address + 7) & ~std::uintptr_t{7});
    }
};

}  // namespace zet::test
