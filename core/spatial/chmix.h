#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/spatial/chmix_analysis.h"
#include "core/spatial/chmix_tables.h"
#include "dsp/qmf_buffer.h"
#include "dsp/simd.h"

// The QMF channel mixer: widens a block of 2, 6 or 8 channels to a 6- or 8-channel layout. Per
// analysis band the source pair splits into its directional part, panned between the two
// loudspeaker positions its direction points to, and an ambient remainder, spread over the layout
// (through a decorrelator when the layout feeds loudspeakers).
//
// Modes (input, target, variant): 1 (2, 6), 2 (2, 8), 3 (6, 8), 4 (6, 6, 0), 5 (6, 6, 1),
// 6 (8, 8, 0), 7 (8, 8, 1); 0 for anything else, which leaves the audio alone.
namespace zet {

using chmix_mode = std::uint32_t;  // 0 ... 7, as above

struct chmix_centre_target {
    std::uint32_t channel;
    float gain;
};

struct chmix_state {
    std::array<std::uint8_t, 2> source;
    chmix_mode mode;
    chmix_analysis analysis;
    std::int32_t* angles;           // 20 indices in the scratch, bound each block
    const chmix_mode_table* table;  // the mode's segments and output list; kept for mode 0
    std::uint32_t output_count;     // 0 in mode 0
    std::int32_t speaker;           // 1: decorrelator and the five-source ambience gains
    // Decorrelator: per entry ambience 1 re, ambience 2 re, ambience 1 im, ambience 2 im; the first
    // chmix_ring_mirror entries are mirrored past the end so that no tap wraps.
    std::array<std::array<float, 4>, chmix_ring_entries + chmix_ring_mirror>* ring;
    std::int32_t write_index;  // 0 ... 790
    std::int32_t centre_spread;
    std::array<chmix_centre_target, 4> centre_targets;
    simd_path path;  // the vector path of the per-bin steps, chosen at init
};

std::size_t chmix_size();
std::size_t chmix_scratch_size();
chmix_state* chmix_init(std::uint32_t module_rate, void* memory);
// Returns 0 in every case.
int chmix_configure(chmix_state* state, std::uint32_t inputs, std::uint32_t target, std::int32_t variant,
                    std::int32_t centre_spread_allowed, std::int32_t speaker);
void chmix_reset(chmix_state* state);
// Processes the block in place and sets its channel count to the target.
int chmix_process(chmix_state* state, qmf_buffer* buffer, std::uint32_t target, void* scratch);

// Parts of the process, exposed for the tests.
chmix_mode chmix_select_mode(std::uint32_t inputs, std::uint32_t target, std::int32_t variant);

}  // namespace zet
