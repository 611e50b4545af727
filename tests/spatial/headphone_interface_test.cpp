// The headphone virtualizer through the core's public interface, measured at the two ears: which ear
// a source reaches louder and first, the centre's colour with the room off, and the room's decay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "kemar_ears_fixture.h"
#include "signals.h"
#include "spectra.h"

namespace zet::test {
namespace {

constexpr std::uint32_t rates[] = {32000, 44100, 48000, 96000, 192000};
constexpr std::int32_t headphones = 6;         // channel mode: two outputs, headphone virtualizer
constexpr std::int32_t room_off_db16 = -2080;  // the room 130 dB down

struct ears {
    double level_db;      // left ear over right ear, 500 ... 4000 Hz
    double lag_ms;        // how much later the right ear hears it than the left, below 1.5 kHz
    double broadband_ms;  // the same over the audible band, 20 Hz to 20 kHz
};

// Noise in the given input channels (each times its weight) through the headphone virtualizer. The
// arrival is the peak of the interaural cross-correlation: below 1.5 kHz, where the ear follows the
// waveform's timing, and over the audible band, where the envelope's timing counts too.
ears listen(std::uint32_t rate, std::uint32_t inputs, std::vector<std::pair<std::uint32_t, float>> sources,
            std::int32_t room_db16 = 0) {
    core c(rate);
    zet_fmxr_set_channel_mode(c.get(), headphones);
    zet_fmxr_set_hpvirt_gain(c.get(), room_db16);
    const std::size_t frames = std::size_t(rate) * 3 / 2;
    const std::vector<float> x = noise(frames, 0.1f, 11);
    channels_t in(inputs, std::vector<float>(frames, 0.0f));
    for (const auto& [ch, weight] : sources)
        for (std::size_t i = 0; i < frames; ++i) in[ch][i] = weight * x[i];
    const channels_t out = c.run(in, 2);
    const std::size_t n = fft_length(rate), from = rate / 2, most = rate / 500;  // 2 ms
    const double left = band_power(power_spectrum(out[0], from, frames, n), rate, n, 500.0, 4000.0);
    const double right = band_power(power_spectrum(out[1], from, frames, n), rate, n, 500.0, 4000.0);
    const double low = arrival_lag(out[0], out[1], from, frames, n, most, rate, 100.0, 1500.0);
    const double all = arrival_lag(out[0], out[1], from, frames, n, most, rate, 20.0, 20000.0);
    return {power_db(left) - power_db(right), 1000.0 * low / rate, 1000.0 * all / rate};
}

// With the room at its default level and off: a source reaches its side louder and first, a surround
// lies further out than a front, the right side mirrors the left and the centre is balanced. With the
// room off a left front's ears differ as much as the measured head's do at 30 degrees.
TEST(HeadphoneInterface, SourcesReachTheirSideLouderAndFirst) {
    for (const std::uint32_t rate : rates) {
        for (const std::int32_t room : {0, room_off_db16}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, room " << (room == 0 ? "on" : "off"));
            const ears left = listen(rate, 2, {{0, 1.0f}}, room);
            const ears right = listen(rate, 2, {{1, 1.0f}}, room);
            const ears centre = listen(rate, 2, {{0, 1.0f}, {1, 1.0f}}, room);
            const ears front = listen(rate, 6, {{0, 1.0f}}, room);
            const ears surround = listen(rate, 6, {{4, 1.0f}}, room);
            const ears right_surround = listen(rate, 6, {{5, 1.0f}}, room);
            const ears centre_channel = listen(rate, 6, {{2, 1.0f}}, room);
            auto show = [](const char* name, const ears& e) {
                std::printf(" | %s %+.2f dB %+.3f/%+.3f ms", name, e.level_db, e.lag_ms, e.broadband_ms);
            };
            std::printf(
                "%6u Hz, room %s (level left over right; right ear later by, below 1.5 kHz/broadband)\n",
                rate, room == 0 ? "on" : "off");
            show("stereo: left only", left);
            show("right only", right);
            show("centre", centre);
            std::printf("\n");
            show("5.1: left", front);
            show("left surround", surround);
            show("right surround", right_surround);
            show("centre", centre_channel);
            std::printf("\n");
            // A left-only source: louder in the left ear and there first.
            EXPECT_GE(left.level_db, 4.0);
            EXPECT_GE(left.lag_ms, 0.1);
            EXPECT_GE(left.broadband_ms, 0.1);
            // The right side mirrors the left.
            const double mirror_db = room == 0 ? 0.5 : 0.3;
            EXPECT_NEAR(right.level_db, -left.level_db, mirror_db);
            EXPECT_NEAR(right.lag_ms, -left.lag_ms, 0.02);
            EXPECT_NEAR(right.broadband_ms, -left.broadband_ms, 0.02);
            EXPECT_NEAR(right_surround.level_db, -surround.level_db, mirror_db);
            EXPECT_NEAR(right_surround.lag_ms, -surround.lag_ms, 0.02);
            // The left surround lies further out than the left front.
            EXPECT_GT(surround.level_db, front.level_db + 1.0);
            EXPECT_GT(surround.lag_ms, front.lag_ms + 0.1);
            EXPECT_GT(surround.broadband_ms, front.broadband_ms + 0.1);
            // The centre is balanced.
            for (const ears& e : {centre, centre_channel}) {
                EXPECT_NEAR(e.level_db, 0.0, 0.5);
                EXPECT_NEAR(e.lag_ms, 0.0, 0.02);
                EXPECT_NEAR(e.broadband_ms, 0.0, 0.02);
            }
            if (room == room_off_db16) {
                EXPECT_NEAR(front.level_db, kemar_30deg_ear_difference_db, 1.5);
            }
        }
    }
}

// Third-octave levels from 125 Hz to 10 kHz of what reaches each ear over what went in.
std::vector<double> ear_thirds_db(const std::vector<float>& in, const std::vector<float>& out, double rate,
                                  std::size_t from) {
    const std::size_t n = fft_length(std::uint32_t(rate)) * 2;
    const std::vector<double> pin = power_spectrum(in, from, in.size(), n);
    const std::vector<double> pout = power_spectrum(out, from, out.size(), n);
    std::vector<double> levels;
    for (int k = -9; k <= 10; ++k) {
        const double centre = 1000.0 * std::pow(2.0, k / 3.0);
        const double lo = centre * std::pow(2.0, -1.0 / 6.0), hi = centre * std::pow(2.0, 1.0 / 6.0);
        levels.push_back(power_db(band_power(pout, rate, n, lo, hi)) -
                         power_db(band_power(pin, rate, n, lo, hi)));
    }
    return levels;
}

// Dialogue keeps its timbre: with the room off, the centre channel alone and a stereo source with left
// equal to right (which the upmix sends to the centre) reach each ear with every third-octave from 125
// Hz to 10 kHz within 3 dB of their mean.
TEST(HeadphoneInterface, WithoutTheRoomTheCentreKeepsItsTimbre) {
    for (const std::uint32_t rate : rates) {
        for (const std::uint32_t inputs : {6u, 2u}) {
            core c(rate);
            zet_fmxr_set_channel_mode(c.get(), headphones);
            zet_fmxr_set_hpvirt_gain(c.get(), room_off_db16);
            const std::size_t frames = std::size_t(rate) * 3;
            const std::vector<float> pink = pink_noise(frames, 0.1f, 3);
            channels_t in(inputs, std::vector<float>(frames, 0.0f));
            if (inputs == 6) {
                in[2] = pink;
            } else {
                in = {pink, pink};
            }
            const channels_t out = c.run(in, 2);
            std::vector<float> aligned(c.latency(), 0.0f);
            aligned.insert(aligned.end(), pink.begin(), pink.end());
            for (std::uint32_t ear = 0; ear < 2; ++ear) {
                const std::vector<double> thirds = ear_thirds_db(aligned, out[ear], rate, rate / 2);
                double mean = 0.0;
                for (double d : thirds) mean += d / double(thirds.size());
                double low = 1e9, high = -1e9;
                std::printf("%6u Hz  %s, %s ear, third-octaves 125 Hz ... 10 kHz re their mean:", rate,
                            inputs == 6 ? "centre alone" : "stereo L = R", ear == 0 ? "left" : "right");
                for (double d : thirds) {
                    std::printf(" %+.1f", d - mean);
                    low = std::min(low, d - mean);
                    high = std::max(high, d - mean);
                }
                std::printf(" dB (span %.1f dB)\n", high - low);
                for (std::size_t b = 0; b < thirds.size(); ++b)
                    EXPECT_NEAR(thirds[b] - mean, 0.0, 3.0)
                        << rate << " Hz, " << inputs << " inputs, ear " << ear << ", third-octave " << b;
            }
        }
    }
}

// Half a second of noise, then silence: within a second of its end the ears' level is 60 dB below
// what it was while the noise played, with the room at its default level and at its top (+12 dB).
TEST(HeadphoneInterface, TheRoomTailFallsBySixtyDecibelsWithinASecond) {
    for (const std::uint32_t rate : rates) {
        for (const std::int32_t room_db16 : {0, 192}) {
            core c(rate);
            zet_fmxr_set_channel_mode(c.get(), headphones);
            zet_fmxr_set_hpvirt_gain(c.get(), room_db16);
            const std::size_t burst = rate / 2, frames = burst + 2 * std::size_t(rate);
            channels_t in{noise(burst, 0.1f, 1), noise(burst, 0.1f, 2)};
            for (auto& ch : in) ch.resize(frames, 0.0f);
            const channels_t out = c.run(in, 2);
            const std::size_t end = burst + c.latency(), window = rate / 100;  // 10 ms
            auto level = [&](std::size_t from) {
                return 10.0 * std::log10(std::pow(rms(out[0], from, from + window), 2) +
                                         std::pow(rms(out[1], from, from + window), 2) + 1e-30);
            };
            const double playing = level(end - 10 * window);
            double fallen_s = 0.0;
            for (std::size_t from = end; from + window <= frames; from += window)
                if (level(from) > playing - 60.0) fallen_s = double(from + window - end) / rate;
            std::printf("%6u Hz, room %+d dB: the tail is 60 dB down %.2f s after the noise ends\n", rate,
                        room_db16 / 16, fallen_s);
            EXPECT_LE(fallen_s, 1.0) << rate << " Hz";
            EXPECT_GT(fallen_s, 0.05) << rate << " Hz: no room at all";  // without the room: 0.01 s
        }
    }
}

// The filters' phase moves smoothly from band to band, so the filterbank's overlapping bands still
// cancel each other's aliases: a tone in a front or a surround reaches the ears with everything at
// other frequencies as far under it as through the centre's plain gain (room off).
TEST(HeadphoneInterface, TonesReachTheEarsWithoutAliases) {
    for (const std::uint32_t rate : {32000u, 48000u}) {
        double centre_db = 0.0;
        for (const std::uint32_t channel : {2u, 0u, 4u}) {
            double worst_db = -300.0, worst_hz = 0.0;
            for (double hz = 110.0; hz < 0.45 * rate; hz *= 1.37) {
                core c(rate);
                zet_fmxr_set_channel_mode(c.get(), headphones);
                zet_fmxr_set_hpvirt_gain(c.get(), room_off_db16);
                const std::size_t frames = std::size_t(rate);
                channels_t in(6, std::vector<float>(frames, 0.0f));
                in[channel] = sine(frames, hz, rate, 0.25f);
                const channels_t out = c.run(in, 2);
                const std::size_t n = fft_length(rate) * 2, from = rate / 4;
                for (std::uint32_t ear = 0; ear < 2; ++ear) {
                    const std::vector<double> p = power_spectrum(out[ear], from, frames, n);
                    const double tone = band_power(p, rate, n, hz - 30.0, hz + 30.0);
                    const double rest = band_power(p, rate, n, 20.0, hz - 30.0) +
                                        band_power(p, rate, n, hz + 30.0, 0.5 * rate);
                    if (power_db(rest) - power_db(tone) > worst_db) {
                        worst_db = power_db(rest) - power_db(tone);
                        worst_hz = hz;
                    }
                }
            }
            std::printf("%6u Hz  channel %u: everything else at most %.1f dB under the tone (at %.0f Hz)\n",
                        rate, channel, -worst_db, worst_hz);
            if (channel == 2) centre_db = worst_db;
            EXPECT_LT(worst_db, centre_db + 1.5) << rate << " Hz, channel " << channel;
            EXPECT_LT(worst_db, -50.0) << rate << " Hz, channel " << channel;
        }
    }
}

}  // namespace
}  // namespace zet::test
