#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bass/vbass_harmonics.h"
#include "dsp/complex.h"
#include "dsp/dft.h"
#include "dsp/qmf_buffer.h"

// Virtual bass: adds to the two front channels the second, third and fourth harmonics of the content
// of a low source range. Inside the hybrid QMF domain it rebuilds QMF band 0 from its hybrid
// sub-bands, keeps it in a ring at the time-slot rate, generates the harmonics frame by frame
// (vbass_harmonics.h), synthesises them into the hybrid sub-bands of QMF bands 0 and 1 and adds them
// to a copy of the block delayed by 16 time slots, so that they line up with the signal they come from.
// The whole block is delayed, also while the mode is 0.
namespace zet {

inline constexpr std::uint32_t vbass_history_channels = 10;
inline constexpr std::uint32_t vbass_history_slots = 20;  // five blocks: the delay is four
inline constexpr std::uint32_t vbass_row_values = 80;
inline constexpr std::uint32_t vbass_ring_entries = 264;
inline constexpr std::uint32_t vbass_ring_tail = 64;  // entries 0 ... 63 again after the end
inline constexpr std::uint32_t vbass_ring_read_start = 262;
inline constexpr std::uint32_t vbass_ring_write_start = 64;

struct vbass_state {
    std::array<std::array<std::array<cplx, vbass_row_values>, vbass_history_slots>, vbass_history_channels>
        history;                     // [channel][slot]: the delay line of the hybrid rows
    std::uint32_t history_position;  // slot where the next block starts: 0, 4, 8, 12 or 16
    std::array<cplx, vbass_ring_entries + vbass_ring_tail> ring;  // the low band; its tail keeps frames whole
    std::uint32_t ring_read;
    std::uint32_t ring_write;
    vbass_accumulator band0;
    vbass_accumulator band1;
    // The transform set-ups with their work rows: 256 points forward scaled by 1/256, 32, 8 and 4
    // points inverse unscaled.
    dft_setup forward_256;
    dft_setup inverse_32;
    dft_setup inverse_8;
    dft_setup inverse_4;
    std::array<cplx, 256> work_256;
    std::array<cplx, 32> work_32;
    std::array<cplx, 8> work_8;
    std::array<cplx, 4> work_4;
};

std::size_t vbass_size();
std::size_t vbass_scratch_size();

vbass_state* vbass_init(void* memory);
void vbass_close(vbass_state* state);

// One block of the hybrid buffer in place: delayed by 16 slots, with the harmonics added to channels
// 0 and 1 while the mode is 1, 2 or 3.
void vbass_process(vbass_state* state, const vbass_settings& settings, qmf_buffer* hybrid, void* scratch);

// Ring and accumulators emptied, so that the harmonics start afresh; the delay line stays.
void vbass_restart(vbass_state* state);
// vbass_restart, and the delay line silent.
void vbass_reset(vbass_state* state);
// Silences the delay line of channels first ... last; nothing when first > last.
void vbass_clear_channels(vbass_state* state, std::uint32_t first, std::uint32_t last);

// The steps of vbass_process, exposed for their tests.
void vbass_copy_row(cplx* destination, const cplx* source);
// Writes one block's low-band samples into the ring and advances both positions.
void vbass_extract_low_band(vbass_state* state, const qmf_buffer* hybrid);
// Adds the accumulated harmonics into the rows of the history's current block.
void vbass_synthesize(vbass_state* state, const vbass_settings& settings, std::uint32_t channels);

}  // namespace zet
