/*
 * Supplies the buffers that tests of the output stage pass around: QMF-domain records carved from
 * one junk-filled block, plus sample rows and band matrices that point at storage held in the same
 * object. The constructor sizes it all from the sample rate; a test then calls clear() to set
 * counts and silence the inputs, and tone() to place signals.
 */
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/band_matrix.h"
#include "dsp/carve.h"
#include "dsp/qmf_buffer.h"
#include "dsp/sample_block.h"
#include "zet_fmxr.h"

// The records one block of the output end works on, in heap memory that starts out full of junk.
namespace zet::test {

// Holds pointers into its own vectors and arrays, so it is meant to be used where it was built,
// with rows and memory left at their size. block_length is declared before qmf_bands because the
// latter is computed from it.
struct block_buffers {
    std::uint32_t block_length;
    std::uint32_t qmf_bands;
    std::vector<unsigned char> memory;
    qmf_buffer* hybrid = nullptr;
    qmf_buffer* high = nullptr;  // only when the rate has bands above 64
    qmf_buffer* synthesis = nullptr;
    std::vector<std::vector<float>> rows;
    std::vector<float*> row_pointers;
    sample_block out{};
    std::array<std::array<float, max_analysis_bands>, max_band_rows> level_rows{};
    std::array<std::array<float, max_analysis_bands>, max_band_rows> gain_rows{};
    band_matrix levels{};
    band_matrix gains{};

    explicit block_buffers(std::uint32_t rate, unsigned char junk = 0x7F)
        : block_length(zet_fmxr_block_length(rate)), qmf_bands(block_length / 4) {
        // Layout runs twice: first on a null base just to count the bytes, then on the real
        // memory. The second pass replaces the pointers set by the first.
        carver counter(nullptr);
        layout(counter);
        memory.assign(counter.used(), junk);
        carver c(memory.data());
        layout(c);
        rows.assign(8, std::vector<float>(block_length, 0.0f));
        for (auto& r : rows) row_pointers.push_back(r.data());
        // Both counts start at 0; the room is 8 channels of block_length samples.
        out = sample_block{0, 0, row_pointers.data(), 8, block_length};
        for (std::uint32_t r = 0; r < max_band_rows; ++r) {
            levels.row[r] = level_rows[r].data();
            gains.row[r] = gain_rows[r].data();
        }
        levels.row_capacity = gains.row_capacity = max_band_rows;
        levels.band_capacity = gains.band_capacity = max_analysis_bands;
        levels.bands = gains.bands = rate == 32000 ? 19 : 20;
        // Four 0x7F bytes make a finite float of about 3.4e38, so a level or gain that nobody
        // wrote stands out.
        std::memset(level_rows.data(), 0x7F, sizeof level_rows);
        std::memset(gain_rows.data(), 0x7F, sizeof gain_rows);
    }

    // Both passes have to make the same requests, or the counted size would not fit. Hybrid rows
    // have room for 80 values though 77 bands are used. With 64 QMF bands, high stays null.
    void layout(carver& c) {
        hybrid = qmf_buffer_layout(c, 8, 4, 80);
        synthesis = qmf_buffer_layout(c, 8, 4, qmf_bands);
        if (qmf_bands > 64) high = qmf_buffer_layout(c, 8, 4, qmf_bands - 64);
    }

    // Clears the hybrid (and high-band) rows of channels below `channels` and sets the counts.
    void clear(std::uint32_t channels) {
        hybrid->channels = channels;
        hybrid->slots = 4;
        hybrid->bands = 77;
        // Zeroes all 80 values, including the three past the last band. Channels from the given
        // count upwards keep their contents.
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t s = 0; s < 4; ++s) std::memset(hybrid->planes[c][s], 0, sizeof(cplx) * 80);
        if (high != nullptr) {
            high->channels = channels;
            high->slots = 4;
            high->bands = qmf_bands - 64;
            for (std::uint32_t c = 0; c < channels; ++c)
                for (std::uint32_t s = 0; s < 4; ++s)
                    std::memset(high->planes[c][s], 0, sizeof(cplx) * (qmf_bands - 64));
        }
    }

    // A stationary complex tone in hybrid band k of channel c: value a * e^(i phase) in every slot.
    void tone(std::uint32_t c, std::uint32_t k, float a, float phase_step = 0.0f) {
        // Call after clear(), which would wipe the tone. A step of pi/2 gives a, ja, -a, -ja; the
        // phase starts from 0 again on each call, so it does not run on from block to block.
        for (std::uint32_t s = 0; s < 4; ++s) {
            hybrid->planes[c][s][k].re = a * std::cos(phase_step * static_cast<float>(s));
            hybrid->planes[c][s][k].im = a * std::sin(phase_step * static_cast<float>(s));
        }
    }

    float magnitude(std::uint32_t c, std::uint32_t k, std::uint32_t s = 0) const {
        const cplx v = hybrid->planes[c][s][k];
        return std::sqrt(v.re * v.re + v.im * v.im);
    }
};

}  // namespace zet::test
