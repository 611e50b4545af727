#pragma once

#include <cstdint>

#include "dsp/complex.h"
#include "dsp/qmf_buffer.h"

// The downmixer folds a block's channels down to fewer in place, in the hybrid QMF domain. Mode 1 is
// a level-controlled fold with the centre and surround levels (each applied twice: the defaults 0.3535
// and 0.5 give gains of 0.707 and 1.0); mode 2 a fixed matrix that mixes the surrounds into left and
// right with opposite-signed cross terms. The low-frequency effects channel is dropped.
//
// Positions: 0 left, 1 right, 2 centre, 3 low-frequency effects, 4 and 5 surrounds, 6 and 7 backs. A
// block of 3, 4 or 5 channels folds as a 6-channel one and a block of 7 as an 8-channel one, the
// positions it does not carry counted as silence.
namespace zet {

inline constexpr float downmix_default_centre_level = 0.3535f;
inline constexpr float downmix_default_surround_level = 0.5f;

// Folds to `target` channels and sets the channel count to it; slot and band counts stay. Rows of
// dropped channels are left as they were. Targets without a fold of their own (3 to 5, or 7) take the
// largest fold below them, with the positions above it silent. A mode other than 1 is mode 2.
void downmix_process(qmf_buffer* buffer, std::uint32_t target, float centre_level, float surround_level,
                     std::int32_t mode);

// The six-to-two fold of one slot, into left and right; a null row is silence.
void downmix_six_to_two(cplx* left, cplx* right, const cplx* centre, const cplx* left_surround,
                        const cplx* right_surround, std::uint32_t bins, float centre_level,
                        float surround_level, std::int32_t mode);

}  // namespace zet
