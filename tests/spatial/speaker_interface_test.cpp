// The speaker virtualizer through the core's public interface: the loudspeaker pair it drives, played
// to the measured head, and its level over the steering value.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "core/instance.h"
#include "kemar_10deg_fixture.h"
#include "signals.h"
#include "spectra.h"

namespace zet::test {
namespace {

constexpr std::uint32_t rates[] = {32000, 44100, 48000, 96000, 192000};
constexpr std::int32_t speakers = 7;  // channel mode: two outputs, speaker virtualizer
constexpr std::uint32_t left_surround = 4;

// Noise in the left surround of a 5.1 input; returns the two loudspeaker feeds and the input, delayed
// by the core's latency so that it lines up with them.
struct feeds {
    std::vector<float> input;
    channels_t out;
};

feeds play_left_surround(std::uint32_t rate, std::size_t frames, float steer) {
    core c(rate);
    zet_fmxr_set_channel_mode(c.get(), speakers);
    zet_fmxr_set_spkvirt_coeff_set(c.get(), 10);  // loudspeakers at +-10 degrees
    if (steer >= 0.0f) {
        // The content classifier is this value's only writer; opened without it, the test plays its part.
        zet_fmxr_set_spkvirt_steer_enable(c.get(), 1);
        c.get()->steering.spkvirt_steer = steer;
    }
    channels_t in(6, std::vector<float>(frames, 0.0f));
    in[left_surround] = noise(frames, 0.1f, 21);
    feeds f{std::vector<float>(c.latency(), 0.0f), c.run(in, 2)};
    f.input.insert(f.input.end(), in[left_surround].begin(), in[left_surround].end());
    return f;
}

double interaural_db(const std::vector<c64>& to_left, const std::vector<c64>& to_right) {
    double left = 0.0, right = 0.0;
    for (std::size_t t = 0; t < kemar_tone_count; ++t) {
        const c64 ipsi(kemar_10deg_ipsi_re[t], kemar_10deg_ipsi_im[t]);
        const c64 contra(kemar_10deg_contra_re[t], kemar_10deg_contra_im[t]);
        left += std::norm(ipsi * to_left[t] + contra * to_right[t]);
        right += std::norm(contra * to_left[t] + ipsi * to_right[t]);
    }
    return power_db(left) - power_db(right);
}

// The loudspeaker pair at +-10 degrees, played to the KEMAR head: a left surround at full steering
// gives the ears a level difference (500 to 4000 Hz) at least 3 dB larger than the left loudspeaker
// alone does.
TEST(SpeakerInterface, LeftSurroundWidensTheMeasuredHeadsEars) {
    const std::vector<c64> alone_left(kemar_tone_count, 1.0), alone_right(kemar_tone_count, 0.0);
    const double alone_db = interaural_db(alone_left, alone_right);
    for (const std::uint32_t rate : rates) {
        const std::size_t frames = std::size_t(rate) * 2;
        const feeds f = play_left_surround(rate, frames, -1.0f);
        const std::size_t n = fft_length(rate) * 2, from = rate / 2;
        const std::vector<c64> sxx = cross_spectrum(f.input, f.input, from, frames, n);
        const std::vector<c64> sxl = cross_spectrum(f.input, f.out[0], from, frames, n);
        const std::vector<c64> sxr = cross_spectrum(f.input, f.out[1], from, frames, n);
        std::vector<c64> to_left, to_right;
        for (double hz : kemar_tone_hz) {
            to_left.push_back(transfer_at(sxl, sxx, rate, n, hz));
            to_right.push_back(transfer_at(sxr, sxx, rate, n, hz));
        }
        const double surround_db = interaural_db(to_left, to_right);
        std::printf(
            "%6u Hz  KEMAR at +-10 deg: left loudspeaker alone %.2f dB, left surround %.2f dB "
            "(%+.2f dB)\n",
            rate, alone_db, surround_db, surround_db - alone_db);
        EXPECT_GE(surround_db - alone_db, 3.0) << rate << " Hz";
    }
}

// Over a sweep of the steering value from 0 to 1 the surround's level at the loudspeakers never falls:
// broadband, and in each octave band from 125 Hz to 8 kHz.
TEST(SpeakerInterface, SteeringSweepHasNoDipInLevel) {
    for (const std::uint32_t rate : rates) {
        const std::size_t frames = std::size_t(rate) * 3 / 4;
        const std::size_t n = fft_length(rate), from = rate / 4;
        std::vector<double> broadband;
        std::vector<std::vector<double>> octaves;
        for (int step = 0; step <= 20; ++step) {
            const feeds f = play_left_surround(rate, frames, float(step) / 20.0f);
            std::vector<double> p = power_spectrum(f.out[0], from, frames, n);
            const std::vector<double> right = power_spectrum(f.out[1], from, frames, n);
            for (std::size_t k = 0; k < p.size(); ++k) p[k] += right[k];
            broadband.push_back(power_db(band_power(p, rate, n, 20.0, 20000.0)));
            octaves.push_back(octave_levels_db(p, rate, n));
        }
        auto worst_dip = [](const std::vector<double>& levels) {
            double highest = levels[0], dip = 0.0;
            for (double l : levels) {
                dip = std::max(dip, highest - l);
                highest = std::max(highest, l);
            }
            return dip;
        };
        const double broadband_dip = worst_dip(broadband);
        double octave_dip = 0.0;
        for (std::size_t b = 0; b < octaves[0].size(); ++b) {
            std::vector<double> levels;
            for (const auto& o : octaves) levels.push_back(o[b]);
            octave_dip = std::max(octave_dip, worst_dip(levels));
        }
        std::printf(
            "%6u Hz  steering 0 -> 1: level %+.2f dB overall; worst dip %.2f dB broadband, %.2f dB "
            "in an octave band\n",
            rate, broadband.back() - broadband.front(), broadband_dip, octave_dip);
        EXPECT_LT(broadband_dip, 0.2) << rate << " Hz";
        EXPECT_LT(octave_dip, 1.0) << rate << " Hz";
    }
}

}  // namespace
}  // namespace zet::test
