#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/spatial/hpvirt_tables.h"
#include "dsp/level.h"
#include "dsp/qmf_buffer.h"
#include "dsp/simd.h"

// The headphone virtualizer: renders a multichannel block to two ears. Every channel reaches the
// ears directly and through a four-line feedback delay network (the room, its level set by the room
// gain); fronts, centre, surrounds and backs then pass per-bin binaural filters in sum and
// difference form.
//
// Channels: 0 left, 1 right, 2 centre, 3 low-frequency effects (not rendered), 4, 5 surrounds,
// 6, 7 backs. A block that lacks some of these positions is rendered with the missing ones silent.
namespace zet {

inline constexpr std::uint32_t hpvirt_lines = 4;

struct hpvirt_line {
    std::int32_t write_index;
    std::int32_t length;
    hpvirt_row_type* rows;
};

struct hpvirt_state {
    const hpvirt_table* table;
    std::array<hpvirt_line, hpvirt_lines> lines;
    simd_path path;  // the vector path of the per-bin steps, chosen at init
};

std::size_t hpvirt_size();
std::size_t hpvirt_scratch_size();
hpvirt_state* hpvirt_init(std::uint32_t module_rate, void* memory);
// Renders every slot into channels 0 and 1 and sets the channel count to 2.
void hpvirt_process(hpvirt_state* state, qmf_buffer* buffer, void* scratch, const gain_mant_exp& room_gain);

// Binaural output of one slot: channel 0 = (E + F) / 2, channel 1 = (E - F) / 2 with
// E = H0 (r1 + r0) + Re(H2) r2 + H3 (r4 + r3) [+ Re(H5) r5] and F = H1 (r1 - r0) + H4 (r4 - r3),
// on the given vector path.
void virt_combine_five(simd_path path, const hpvirt_table& table, const cplx* const* render, cplx* left,
                       cplx* right, std::uint32_t bins);
void virt_combine_six(simd_path path, const hpvirt_table& table, const cplx* const* render, cplx* left,
                      cplx* right, std::uint32_t bins);

}  // namespace zet
