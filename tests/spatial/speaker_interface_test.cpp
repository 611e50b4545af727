// The speaker virtualizer through the core's public interface: the loudspeaker pair it drives, played
// to the measured head, and its level over the steering value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numbers>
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

// Noise in one input channel at the given loudspeaker angle (the coefficient set) and steering value
// (below 0: steering off).
feeds play(std::uint32_t rate, std::size_t frames, std::uint32_t inputs, std::uint32_t channel,
           std::uint32_t angle, float steer) {
    core c(rate);
    zet_fmxr_set_channel_mode(c.get(), speakers);
    zet_fmxr_set_spkvirt_coeff_set(c.get(), angle);
    if (steer >= 0.0f) {
        // The content classifier is this value's only writer; opened without it, the test plays its part.
        zet_fmxr_set_spkvirt_steer_enable(c.get(), 1);
        c.get()->steering.spkvirt_steer = steer;
    }
    channels_t in(inputs, std::vector<float>(frames, 0.0f));
    in[channel] = noise(frames, 0.1f, 21);
    feeds f{std::vector<float>(c.latency(), 0.0f), c.run(in, 2)};
    f.input.insert(f.input.end(), in[channel].begin(), in[channel].end());
    return f;
}

feeds play_left_surround(std::uint32_t rate, std::size_t frames, float steer) {
    return play(rate, frames, 6, left_surround, 10, steer);  // loudspeakers at +-10 degrees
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

// The loudspeaker feeds' transfer from the source at the given frequencies.
struct transfers {
    std::vector<c64> left, right;
    double peak_db = -300.0;  // the louder feed's largest gain over the source, 20 Hz to 20 kHz
};

transfers measure(const feeds& f, std::uint32_t rate, const double* hz, std::size_t count) {
    // About a third of a second per frame, so that the lowest tones hold several bins.
    const std::size_t n = fft_length(rate) * 4, from = rate / 2;
    const std::vector<c64> sxx = cross_spectrum(f.input, f.input, from, f.input.size(), n);
    const std::vector<c64> sxl = cross_spectrum(f.input, f.out[0], from, f.input.size(), n);
    const std::vector<c64> sxr = cross_spectrum(f.input, f.out[1], from, f.input.size(), n);
    transfers t;
    for (std::size_t i = 0; i < count; ++i) {
        t.left.push_back(transfer_at(sxl, sxx, rate, n, hz[i]));
        t.right.push_back(transfer_at(sxr, sxx, rate, n, hz[i]));
    }
    for (std::size_t k = 1; k <= n / 2; ++k) {
        const double hz_k = double(k) * rate / double(n);
        if (hz_k < 20.0 || hz_k > std::min(20000.0, 0.45 * rate)) continue;
        const double p = std::max(std::norm(sxl[k]), std::norm(sxr[k])) / std::norm(sxx[k]);
        t.peak_db = std::max(t.peak_db, power_db(p));
    }
    return t;
}

// The head's low-tone responses to a source at one of the fixture's angles.
struct low_head {
    std::vector<c64> ipsi, contra;
};

low_head low_responses(int angle) {
    for (std::size_t a = 0; a < kemar_low_angles.size(); ++a) {
        if (kemar_low_angles[a] != angle) continue;
        low_head h;
        for (std::size_t t = 0; t < kemar_low_tone_count; ++t) {
            h.ipsi.emplace_back(kemar_low[a][0][t], kemar_low[a][1][t]);
            h.contra.emplace_back(kemar_low[a][2][t], kemar_low[a][3][t]);
        }
        return h;
    }
    ADD_FAILURE() << "no low tones for " << angle << " degrees";
    return {};
}

// At the ears, 60 to 200 Hz: the mean interaural phase difference (left ear ahead: positive, degrees)
// and the power of both ears together (dB).
struct low_ears {
    double phase_deg = 0.0, level_db = 0.0;
};

low_ears ears_of(const std::vector<c64>& left, const std::vector<c64>& right) {
    low_ears e;
    double p = 0.0;
    for (std::size_t t = 0; t < left.size(); ++t) {
        e.phase_deg += std::arg(left[t] / right[t]) * 180.0 / std::numbers::pi / double(left.size());
        p += std::norm(left[t]) + std::norm(right[t]);
    }
    e.level_db = power_db(p);
    return e;
}

// A surround's bass for every coefficient set, through loudspeakers at +-10 degrees and at the set's
// own angle: at the measured head's ears it keeps its side (at least a third of the interaural phase
// difference that a real source at 90 degrees gives) at a level between 10 dB under and 3 dB over that
// source's, and no loudspeaker is driven more than 6 dB over the source at any frequency. The right
// surround mirrors the left, and a left back (7.1) renders as the left surround.
TEST(SpeakerInterface, SurroundBassStaysBesideTheListener) {
    const low_head real = low_responses(90);
    const low_ears real_left = ears_of(real.ipsi, real.contra);
    struct source {
        const char* name;
        std::uint32_t inputs, channel;
        double side;  // +1 on the left, -1 on the right
    };
    const source sources[] = {
        {"left surround", 6, 4, 1.0}, {"right surround", 6, 5, -1.0}, {"left back", 8, 6, 1.0}};
    for (const std::uint32_t rate : {32000u, 44100u, 48000u}) {
        for (int angle = 5; angle <= 30; angle += 5) {
            for (const source& s : sources) {
                const feeds f =
                    play(rate, std::size_t(rate) * 4, s.inputs, s.channel, std::uint32_t(angle), -1.0f);
                const transfers t = measure(f, rate, kemar_low_tone_hz.data(), kemar_low_tone_count);
                std::vector<int> listeners{10};
                if (angle != 10) listeners.push_back(angle);
                for (const int listener : listeners) {
                    SCOPED_TRACE(::testing::Message()
                                 << rate << " Hz, set for " << angle << " deg, loudspeakers at " << listener
                                 << " deg, " << s.name);
                    const low_head speaker = low_responses(listener);
                    // Each ear hears the loudspeaker on its side through ipsi, the other through contra.
                    std::vector<c64> ear_l, ear_r;
                    for (std::size_t i = 0; i < kemar_low_tone_count; ++i) {
                        ear_l.push_back(speaker.ipsi[i] * t.left[i] + speaker.contra[i] * t.right[i]);
                        ear_r.push_back(speaker.contra[i] * t.left[i] + speaker.ipsi[i] * t.right[i]);
                    }
                    const low_ears e = ears_of(ear_l, ear_r);
                    const double phase_share = s.side * e.phase_deg / real_left.phase_deg;
                    const double level_db = e.level_db - real_left.level_db;
                    std::printf(
                        "%6u Hz  set %2d deg  at %2d deg  %-14s  60-200 Hz: ear phase %+6.1f deg (real "
                        "90 deg: %+.1f, share %.2f), level %+5.1f dB re real; feeds peak %+.1f dB\n",
                        rate, angle, listener, s.name, e.phase_deg, s.side * real_left.phase_deg, phase_share,
                        level_db, t.peak_db);
                    EXPECT_GE(phase_share, 1.0 / 3.0);
                    EXPECT_GE(level_db, -10.0);
                    EXPECT_LE(level_db, 3.0);
                }
                EXPECT_LE(t.peak_db, 6.0) << rate << " Hz, set for " << angle << " deg, " << s.name;
            }
        }
    }
}

}  // namespace
}  // namespace zet::test
