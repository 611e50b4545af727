#pragma once

#include <cstdint>

namespace zet {

// Planar float samples of one block: channel c, frame i is samples[c][i].
struct sample_block {
    std::uint32_t channels;
    std::uint32_t frames;
    float** samples;
    std::uint32_t channel_capacity;
    std::uint32_t frame_capacity;
};

}  // namespace zet
