#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/qmf_buffer.h"

// The speaker virtualizer: renders a multichannel block to two loudspeakers (and optionally the
// low-frequency effects channel as a third output). Fronts and centre fold straight into left and
// right; the surround pair passes a short echo and a per-bin 2 x 2 filter [[A, B], [B, A]] that
// places it at a virtual angle beyond the loudspeakers. The filter follows the loudspeaker angle
// (coefficient set 0 ... 5 for 5 ... 30 degrees) and a steering value that moves the virtual angle
// from the loudspeakers' own (0) to 90 degrees (1).
//
// Channels: 0 left, 1 right, 2 centre, 3 low-frequency effects, 4, 5 surrounds, 6, 7 backs. A block
// that lacks some of these positions is rendered with the missing ones silent.
namespace zet {

inline constexpr std::uint32_t spkvirt_echo_rows = 5;

struct spkvirt_echo_ring {
    std::int32_t write_index;  // 0 ... 4
    std::int32_t length;       // 5
    std::array<cplx, 80>* rows;
};

struct spkvirt_state {
    spkvirt_echo_ring echo_a;
    spkvirt_echo_ring echo_b;
    std::int32_t startup_active;  // the first slots after init read rows not yet written: cleared
    std::int32_t startup_countdown;
    std::int32_t saved_index_a;
    std::int32_t saved_index_b;
    std::int32_t echo_enable;
    std::int32_t coeff_set;  // 0 ... 5
    const float* table;      // the module rate's filters
    std::array<cplx, 80> coeff_a;
    std::array<cplx, 80> coeff_b;
    std::int32_t front_shift;
};

std::size_t spkvirt_size();
std::size_t spkvirt_scratch_size();
spkvirt_state* spkvirt_init(std::uint32_t module_rate, void* memory);
// A set outside 0 ... 5 is ignored.
void spkvirt_configure(spkvirt_state* state, std::int32_t set);
// low_bins: the lowest bins pass the surrounds without echo and filter. three_outputs: the
// low-frequency effects channel becomes output 2. steering: 0 ... 1.
void spkvirt_process(spkvirt_state* state, qmf_buffer* buffer, void* scratch, std::uint32_t low_bins,
                     std::int32_t three_outputs, float steering);
void spkvirt_restart_delay(spkvirt_state* state);
void spkvirt_set_delay_enable(spkvirt_state* state, std::int32_t enable);

// A and B for the state's set and a steering value (also run by the process, once per block).
void spkvirt_update_coeffs(spkvirt_state* state, float steering);

}  // namespace zet
