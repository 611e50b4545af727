#pragma once

#include <cstdint>

#include "core/channel_mix.h"
#include "dsp/qmf_buffer.h"

namespace zet {

// The bands above 24 kHz (96000 and 192000 Hz) bypass the band stage and the renderers; these steps
// bring them to the main buffer's layout and broadly its gain.
struct high_band_fold {
    std::uint32_t rendered_channels;  // the main buffer's count after rendering (K)
    std::uint32_t mixed_channels;     // its count after the channel mixer (H)
    bool mixer_ran;
    std::uint32_t virtualizer_mode;
    float centre_level;
    float surround_level;
    std::uint32_t downmix_mode;
};

void high_band_step(qmf_buffer* high, channel_mix_gains* mix, const high_band_fold& fold);
// The copy the second regulator object renders from: a three-channel layout becomes two channels.
void high_band_copy_second(qmf_buffer* second, const qmf_buffer* high);

}  // namespace zet
