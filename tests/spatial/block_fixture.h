/*
 * Lays out a hybrid block in memory the test owns, writes known signals into it and measures the
 * power that comes back. All eight channels have storage whatever the channel count says, so a
 * test can hand over two channels and let the code under test grow the block in place. The tests
 * reset that count and rewrite the input before the next block.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/carve.h"
#include "dsp/qmf_buffer.h"

// A hybrid block (8 channels, 4 slots, rows of 80) in test-owned memory, and module memory.
namespace zet::test {

struct hybrid_block {
    std::vector<unsigned char> memory;
    qmf_buffer* buffer = nullptr;

    explicit hybrid_block(std::uint32_t channels) {
        // A carver over null only counts bytes. The second layout call must have the same
        // dimensions, or the buffer would not fit the memory sized here.
        carver count(nullptr);
        qmf_buffer_layout(count, 8, 4, 80);
        memory.assign(count.used(), 0);
        carver c(memory.data());
        buffer = qmf_buffer_layout(c, 8, 4, 80);
        buffer->channels = channels;
        buffer->slots = 4;
        // Rows are 80 long but carry 77 bins; the last three are padding.
        buffer->bands = 77;
        fill_all({0.0f, 0.0f});
    }
    // A copy's buffer would still point into the first object's memory.
    hybrid_block(const hybrid_block&) = delete;
    hybrid_block& operator=(const hybrid_block&) = delete;
    cplx& at(std::uint32_t ch, std::uint32_t slot, std::uint32_t bin) {
        return buffer->planes[ch][slot][bin];
    }
    void fill_all(cplx v) {
        for (std::uint32_t ch = 0; ch < 8; ++ch)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < 80; ++k) buffer->planes[ch][s][k] = v;
    }
    // Rows the block does not carry hold something that must never be read.
    void poison_absent() {
        // NaN survives sums and products, so one stray read shows up in the output.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (std::uint32_t ch = buffer->channels; ch < 8; ++ch)
            for (std::uint32_t s = 0; s < 4; ++s)
                for (std::uint32_t k = 0; k < 80; ++k) buffer->planes[ch][s][k] = {nan, nan};
    }
    // A steady complex tone in every bin of one channel: each bin turns by its own phase step per slot.
    void set_tone(std::uint32_t ch, float amplitude, float phase, std::uint32_t block_index) {
        for (std::uint32_t s = 0; s < 4; ++s)
            for (std::uint32_t k = 0; k < 77; ++k) {
                // block_index * 4 + s counts slots across blocks, so the phase runs on without a
                // jump: block 1 starts at step 4, right after step 3. Bin 0 turns 0.37 radians per
                // slot, bin 1 0.74.
                const double turn = phase + 0.37 * (k + 1) * double(block_index * 4 + s);
                buffer->planes[ch][s][k] = {float(amplitude * std::cos(turn)),
                                            float(amplitude * std::sin(turn))};
            }
    }
};

inline double row_power(const cplx* row, std::uint32_t from, std::uint32_t to) {
    double p = 0.0;
    for (std::uint32_t k = from; k < to; ++k)
        p += double(row[k].re) * row[k].re + double(row[k].im) * row[k].im;
    return p;
}

// The default range leaves out the padding; pass 80 to include it.
inline double channel_power(const qmf_buffer* b, std::uint32_t ch, std::uint32_t from = 0,
                            std::uint32_t to = 77) {
    double p = 0.0;
    for (std::uint32_t s = 0; s < b->slots; ++s) p += row_power(b->planes[ch][s], from, to);
    return p;
}

inline double db(double power_ratio) {
    // The small term keeps a ratio of zero finite, at -300 dB.
    return 10.0 * std::log10(power_ratio + 1e-30);
}

}  // namespace zet::test
