/*
 * Lays out one block's working records in the caller's memory, or just counts their bytes when the
 * carver is counting. Both uses run the same sequence of takes, which is what keeps the counted
 * size and the real layout equal, so a take must never depend on whether the carver is counting.
 */
#include "core/block_scratch.h"

namespace zet {

namespace {

sample_block* sample_block_layout(carver& c, std::uint32_t frames) {
    auto* block = c.take<sample_block>();
    auto** rows = c.take<float*>(max_channels);
    // Row pointers wait in a local array because the record itself cannot be written while
    // counting.
    float* row[max_channels] = {};
    for (auto& r : row) r = static_cast<float*>(c.take_bytes(sizeof(float) * frames, qmf_row_alignment));
    // The early return comes after the last take; any sooner and the counted size would be too
    // small.
    if (c.counting()) return nullptr;
    for (std::uint32_t ch = 0; ch < max_channels; ++ch) rows[ch] = row[ch];
    *block = sample_block{0, frames, rows, max_channels, frames};
    return block;
}

band_matrix* band_matrix_layout(carver& c) {
    auto* matrix = c.take<band_matrix>();
    float* row[max_band_rows] = {};
    for (auto& r : row)
        r = static_cast<float*>(c.take_bytes(sizeof(float) * max_analysis_bands, qmf_row_alignment));
    if (c.counting()) return nullptr;
    *matrix = band_matrix{0, 0, {}, max_band_rows, max_analysis_bands};
    for (std::uint32_t r = 0; r < max_band_rows; ++r) matrix->row[r] = row[r];
    return matrix;
}

}  // namespace

block_scratch block_scratch_layout(carver& c, std::uint32_t block_length, std::uint32_t profile,
                                   std::size_t module_scratch_bytes) {
    // A block of 512 samples has 512 / 4 = 128 QMF bands, 64 of them high; 256 samples give 64
    // bands and no high buffers.
    const std::uint32_t qmf_bands = block_length / block_slots;
    const bool has_high = qmf_bands > hybrid_split_qmf_bands;
    block_scratch s{};
    s.samples = sample_block_layout(c, block_length);
    s.qmf = qmf_buffer_layout(c, max_channels, block_slots, qmf_bands);
    s.hybrid = qmf_buffer_layout(c, max_channels, block_slots, hybrid_row_capacity);
    if (profile == 0) s.hybrid_second = qmf_buffer_layout(c, max_channels, block_slots, hybrid_row_capacity);
    if (has_high) {
        s.high = qmf_buffer_layout(c, max_channels, block_slots, qmf_bands - hybrid_split_qmf_bands);
        if (profile == 0)
            s.high_second =
                qmf_buffer_layout(c, max_channels, block_slots, qmf_bands - hybrid_split_qmf_bands);
    }
    s.levels = band_matrix_layout(c);
    s.gains = band_matrix_layout(c);
    s.module_scratch = c.take_bytes(module_scratch_bytes, qmf_row_alignment);
    return s;
}

}  // namespace zet
