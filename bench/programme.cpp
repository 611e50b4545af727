#include "bench/programme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zet::bench {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double beat_seconds = 0.5;  // 120 beats per minute, four beats to the bar
constexpr int voice_count = 5;        // pad, bass, kick, snare, hats

// Semitones above A (220 Hz) of the chords' three notes: Am, F, C, G, one chord per bar.
constexpr int chords[4][3] = {{0, 3, 7}, {-4, 0, 3}, {3, 7, 10}, {-2, 2, 5}};

double note_hz(double base_hz, int semitones) {
    return base_hz * std::pow(2.0, semitones / 12.0);
}

struct noise_source {
    std::uint32_t state;
    double next() {  // uniform in -1 ... 1
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

// How loud voice v is in channel c: stereo pans each voice to its own place; further channels take
// their own mix of the voices.
double voice_gain(int voice, std::uint32_t channel) {
    static constexpr double pan[voice_count] = {0.35, 0.5, 0.5, 0.6, 0.25};  // 0 left ... 1 right
    if (channel < 2) {
        const double angle = pan[voice] * two_pi / 4.0;
        return channel == 0 ? std::cos(angle) : std::sin(angle);
    }
    return 0.35 + 0.3 * std::cos(1.7 * voice + 2.3 * channel);
}

}  // namespace

programme make_programme(std::uint32_t rate, std::uint32_t channels, double seconds, float peak_gain) {
    programme p;
    p.rate = rate;
    p.channels = channels;
    p.frames = static_cast<std::size_t>(seconds * rate);
    p.samples.assign(channels, std::vector<float>(p.frames, 0.0f));
    std::vector<double> mix(p.frames * channels, 0.0);
    std::vector<noise_source> noise(channels);
    for (std::uint32_t c = 0; c < channels; ++c) noise[c].state = 12345u + 7919u * c;
    double hat_state = 0.0;

    for (std::size_t i = 0; i < p.frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beat_position = t / beat_seconds;
        const auto beat = static_cast<long>(beat_position);
        const double in_beat = (beat_position - static_cast<double>(beat)) * beat_seconds;  // seconds
        const int* chord = chords[(beat / 4) % 4];
        const double in_bar = std::fmod(t, 4.0 * beat_seconds);

        // Pad: three notes of eight harmonics, swelling in at every bar.
        double pad = 0.0;
        const double swell = std::min(1.0, in_bar / 0.05) * (0.7 + 0.3 * std::exp(-in_bar * 2.0));
        for (int n = 0; n < 3; ++n) {
            const double hz = note_hz(220.0, chord[n]) * (1.0 + 0.0007 * n);
            for (int h = 1; h <= 8; ++h) pad += std::sin(two_pi * hz * h * t + 0.3 * h * n) / (h * 1.5);
        }
        pad *= 0.09 * swell;

        // Bass: the chord's root two octaves down, plucked on every beat.
        double bass = 0.0;
        const double bass_hz = note_hz(55.0, chord[0]);
        for (int h = 1; h <= 6; ++h) bass += std::sin(two_pi * bass_hz * h * t) / (h * h);
        bass *= 0.35 * std::exp(-in_beat * 5.0) * std::min(1.0, in_beat / 0.004);

        // Kick on beats 1 and 3: a falling sine.
        double kick = 0.0;
        if (beat % 2 == 0) {
            const double sweep = 45.0 * in_beat + (120.0 - 45.0) / 25.0 * (1.0 - std::exp(-25.0 * in_beat));
            kick = 0.55 * std::sin(two_pi * sweep) * std::exp(-in_beat * 9.0);
        }

        // Snare on beats 2 and 4: a tone under a burst of noise.
        const double burst = noise[0].next();
        double snare = 0.0;
        if (beat % 2 == 1)
            snare = (0.22 * burst + 0.12 * std::sin(two_pi * 185.0 * in_beat)) * std::exp(-in_beat * 16.0);

        // Hats on every half beat: differenced noise, short.
        const double hat_noise = noise[channels > 1 ? 1 : 0].next();
        const double hat_hp = hat_noise - hat_state;
        hat_state = hat_noise;
        const double in_half = std::fmod(in_beat, beat_seconds / 2.0);
        const double hats = 0.06 * hat_hp * std::exp(-in_half * 60.0);

        const double voices[voice_count] = {pad, bass, kick, snare, hats};
        for (std::uint32_t c = 0; c < channels; ++c) {
            double sum = 0.0;
            for (int v = 0; v < voice_count; ++v) sum += voices[v] * voice_gain(v, c);
            // A little of each channel's own air, so that no two channels are correlated fully.
            if (c >= 2) sum += 0.01 * noise[c].next();
            mix[i * channels + c] = sum;
        }
    }

    double peak = 0.0;
    for (double v : mix) peak = std::max(peak, std::abs(v));
    const double scale = peak > 0.0 ? 0.7079 * peak_gain / peak : 0.0;  // -3 dBFS
    for (std::size_t i = 0; i < p.frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            p.samples[c][i] = static_cast<float>(mix[i * channels + c] * scale);
    return p;
}

bool write_f32le(const programme& p, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    std::vector<float> frame(p.channels);
    bool ok = true;
    for (std::size_t i = 0; i < p.frames && ok; ++i) {
        for (std::uint32_t c = 0; c < p.channels; ++c) frame[c] = p.samples[c][i];
        ok = std::fwrite(frame.data(), sizeof(float), p.channels, file) == p.channels;
    }
    return std::fclose(file) == 0 && ok;
}

}  // namespace zet::bench
