#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bench's programme material: a deterministic stereo piece at 48000 Hz (or any rate), built from
// chords of harmonic tones, a bass line, kick, snare and hats, each voice panned to its own place.
// The same samples feed the core and, written as raw float32, the FFmpeg yardstick.
namespace zet::bench {

struct programme {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::size_t frames = 0;
    std::vector<std::vector<float>> samples;  // [channel][frame]
};

// seconds of music at the given rate; channels beyond two carry the same piece with each channel's
// own voicing and panning, so that a multichannel block is not a copy of its front pair. peak_gain
// scales the whole piece (1: peaks near -3 dBFS).
programme make_programme(std::uint32_t rate, std::uint32_t channels, double seconds, float peak_gain = 1.0f);

// Interleaved 32-bit float, little endian, as `ffmpeg -f f32le` reads it. False when the file
// cannot be written.
bool write_f32le(const programme& p, const char* path);

}  // namespace zet::bench
