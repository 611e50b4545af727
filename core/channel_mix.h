#pragma once

#include <array>
#include <cstdint>

#include "dsp/qmf_buffer.h"

namespace zet {

// The output mix: broadband gains that reach the bands the band stage does not see (above 24 kHz at
// 96000 and 192000 Hz) and the regulator's or output stage's final scaling.
struct channel_mix_gains {
    float gain;                         // overall linear gain
    std::int32_t cross;                 // 1: channels 0 and 1 get the 2 x 2 matrix below
    float direct;                       // matrix diagonal
    float cross_gain;                   // matrix off-diagonal
    std::int32_t per_channel;           // 1: every channel also gets its own gain
    std::array<float, 8> channel_gain;  // by channel position
};

void qmf_buffer_apply_mix(qmf_buffer* buffer, const channel_mix_gains& mix);

}  // namespace zet
