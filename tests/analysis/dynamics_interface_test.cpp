// The dynamics through the core's public interface: the leveller, band emphasis, gain compensation, the
// band level tracker and the low-level boost, measured on the samples that come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "signals.h"

namespace zet::test {
namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::uint32_t rates[] = {32000, 44100, 48000};
// The output stage alone: the low-level boost, the tracker and the analyser all exist with it.
constexpr std::uint32_t profile = 2;

// Band centres of the analysis bands, Hz.
std::vector<double> band_centres(std::uint32_t rate) {
    if (rate == 32000)
        return {31,   94,   188,  313,  438,  625,  875,  1125,  1375, 1750,
                2250, 2875, 3625, 4500, 5750, 7250, 9000, 11125, 14125};
    if (rate == 44100)
        return {43,   129,  215,  301,  431,  603,  775,  947,   1206,  1550,
                2067, 2756, 3618, 4651, 5685, 7063, 8958, 11025, 13781, 18777};
    return {47,   141,  234,  328,  469,  656,  844,  1031,  1313,  1688,
            2250, 3000, 3750, 4688, 5813, 7125, 9000, 11250, 13875, 19688};
}

// A steady tone in each of the bands from 2 up (the lowest bands hold too few cycles to measure well),
// each at `tone_db` dBFS, with fixed random phases.
std::vector<float> tones(std::uint32_t rate, double seconds, double tone_db, const std::vector<double>& hz) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate), 0.0f);
    std::mt19937 random(17);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * pi);
    const double amplitude = std::pow(10.0, tone_db / 20.0);
    for (double f : hz) {
        const double p = phase(random);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += float(amplitude * std::sin(2.0 * pi * f * i / rate + p));
    }
    return x;
}

// Per-tone output over input in dB, measured over the last `window` seconds.
std::vector<double> tone_gains_db(const std::vector<float>& in, const std::vector<float>& out,
                                  std::uint32_t rate, const std::vector<double>& hz, std::size_t delay,
                                  double window) {
    const std::size_t to = in.size();
    const std::size_t from = to - static_cast<std::size_t>(window * rate);
    std::vector<double> gains;
    std::vector<float> shifted(out.begin() + std::ptrdiff_t(delay), out.end());
    for (double f : hz) {
        const double a_in = tone_amplitude(in, f, rate, from - delay, to - delay);
        const double a_out = tone_amplitude(shifted, f, rate, from - delay, to - delay);
        gains.push_back(20.0 * std::log10(a_out / a_in));
    }
    return gains;
}

// Changing programme: noise through a colouring that changes every 300 ms, with a syllable-rate
// envelope, scaled to `rms_db` dBFS RMS per channel.
channels_t programme(std::uint32_t rate, double seconds, double rms_db, std::uint32_t seed) {
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    channels_t out(2, std::vector<float>(n));
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    double state[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const int part = int(i / (0.3 * rate)) % 3;
        const double keep = part == 0 ? 0.05 : part == 1 ? 0.5 : 0.9;
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * pi * 4.0 * i / rate);
        const double common = white(random);
        for (int c = 0; c < 2; ++c) {
            state[c] = keep * state[c] + (1.0 - keep) * (0.8 * common + 0.6 * white(random));
            out[c][i] = float(state[c] * envelope);
        }
    }
    const double scale = std::pow(10.0, rms_db / 20.0) / rms(out[0]);
    for (auto& ch : out)
        for (auto& x : ch) x = float(x * scale);
    return out;
}

double tail_rms_db(const std::vector<float>& x, std::uint32_t rate, double seconds) {
    return rms_db(x, x.size() - static_cast<std::size_t>(seconds * rate), x.size());
}

// ---- the leveller

TEST(DynamicsInterface, LevellerBringsTwoLevelsTogether) {
    for (const std::uint32_t rate : rates) {
        double spread[2] = {};
        for (int a = 0; a < 2; ++a) {
            double out_db[2] = {};
            for (int l = 0; l < 2; ++l) {
                core c(rate, profile);
                zet_fmxr_set_leveller_enable(c.get(), 1);
                if (a == 1) zet_fmxr_set_leveller_amount(c.get(), 10);
                const channels_t in = programme(rate, 60.0, l == 0 ? -42.0 : -22.0, 5);
                const channels_t out = c.run(in, 2);
                out_db[l] = tail_rms_db(out[0], rate, 20.0);
            }
            spread[a] = out_db[1] - out_db[0];
            RecordProperty("spread_db_" + std::to_string(rate) + (a == 0 ? "_amount7" : "_amount10"),
                           std::to_string(spread[a]));
        }
        EXPECT_LE(spread[0], 10.0) << rate;
        EXPECT_LT(spread[1], spread[0]) << rate;
    }
}

TEST(DynamicsInterface, LevellerKeepsSilenceSilentAndLoudPassagesUnderTheCeiling) {
    for (const std::uint32_t rate : rates) {
        core c(rate, profile);
        zet_fmxr_set_leveller_enable(c.get(), 1);
        zet_fmxr_set_leveller_amount(c.get(), 10);
        // Long silence, then a loud passage; a long quiet passage, then a loud one.
        const std::size_t second = rate;
        channels_t in(2, std::vector<float>(70 * second, 0.0f));
        const channels_t quiet = programme(rate, 30.0, -60.0, 7);
        const channels_t loud = programme(rate, 5.0, -3.0, 8);
        for (int ch = 0; ch < 2; ++ch) {
            std::copy(loud[ch].begin(), loud[ch].end(), in[ch].begin() + 30 * second);
            std::copy(quiet[ch].begin(), quiet[ch].end(), in[ch].begin() + 35 * second);
            std::copy(loud[ch].begin(), loud[ch].end(), in[ch].begin() + 65 * second);
        }
        const channels_t out = c.run(in, 2);
        // The output stage's ceiling in full-scale units.
        const float ceiling = 0.12587996f * 7.9453125f;
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(peak(std::vector<float>(out[ch].begin(), out[ch].begin() + 29 * second)), 0.0f) << rate;
            EXPECT_LE(peak(out[ch]), ceiling * 1.000001f) << rate;
        }
        RecordProperty("loud_after_silence_peak_" + std::to_string(rate),
                       std::to_string(peak(
                           std::vector<float>(out[0].begin() + 30 * second, out[0].begin() + 31 * second))));
        RecordProperty("loud_after_quiet_peak_" + std::to_string(rate),
                       std::to_string(peak(
                           std::vector<float>(out[0].begin() + 65 * second, out[0].begin() + 66 * second))));
    }
}

// ---- band emphasis

// How far the output's band balance has moved towards the curve: the mean tone gain of the bands the
// curve raises less that of the bands it lowers.
double emphasis_contrast(std::uint32_t rate, int amount, std::uint32_t channel_count) {
    core c(rate, profile);
    if (channel_count == 6) zet_fmxr_set_channel_mode(c.get(), 3);  // six outputs: three band rows
    const std::vector<double> hz = band_centres(rate);
    const std::uint32_t frequencies[] = {150, 400, 1000, 3000, 8000};
    const std::int32_t gains[] = {-192, -192, 0, 192, 192};  // -12 dB below 400 Hz, +12 dB above 3 kHz
    zet_fmxr_set_bandgain_curve(c.get(), 5, frequencies, gains);
    zet_fmxr_set_band_emphasis_enable(c.get(), 1);
    zet_fmxr_set_band_emphasis_amount(c.get(), amount);
    const std::vector<double> measured(hz.begin() + 2, hz.end() - 1);
    const std::vector<float> mono = tones(rate, 20.0, -40.0, measured);
    const channels_t out = c.run(channels_t(channel_count, mono), channel_count);
    const auto g = tone_gains_db(mono, out[0], rate, measured, c.latency(), 5.0);
    double raised = 0.0, lowered = 0.0;
    int n_raised = 0, n_lowered = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        if (measured[i] <= 400.0) {
            lowered += g[i];
            ++n_lowered;
        } else if (measured[i] >= 3000.0) {
            raised += g[i];
            ++n_raised;
        }
    }
    return raised / n_raised - lowered / n_lowered;
}

TEST(DynamicsInterface, EmphasisMovesTheSpectrumTowardsTheCurve) {
    for (const std::uint32_t channel_count : {2u, 6u}) {
        for (const std::uint32_t rate : rates) {
            const double none = emphasis_contrast(rate, 0, channel_count);
            const double half = emphasis_contrast(rate, 8, channel_count);
            const double full = emphasis_contrast(rate, 16, channel_count);
            RecordProperty(
                "emphasis_contrast_db_" + std::to_string(rate) + "_" + std::to_string(channel_count),
                std::to_string(none) + " " + std::to_string(half) + " " + std::to_string(full));
            EXPECT_NEAR(none, 0.0, 0.3) << rate << " " << channel_count;
            EXPECT_GT(half, none + 0.5) << rate << " " << channel_count;
            EXPECT_GT(full, half) << rate << " " << channel_count;
        }
    }
}

// ---- gain compensation

// The cut of the lowest measured bands less that of the middle ones, with a chain gain of -40 dB.
double low_minus_middle_db(std::uint32_t rate, bool compensation, std::uint32_t channel_count) {
    core c(rate, profile);
    if (channel_count == 6) zet_fmxr_set_channel_mode(c.get(), 3);
    zet_fmxr_set_chain_gain(c.get(), -640);
    zet_fmxr_set_gain_compensation_enable(c.get(), compensation ? 1 : 0);
    const std::vector<double> hz = band_centres(rate);
    const std::vector<double> measured(hz.begin() + 2, hz.end() - 1);
    const std::vector<float> mono = tones(rate, 10.0, -25.0, measured);
    const channels_t out = c.run(channels_t(channel_count, mono), channel_count);
    const auto g = tone_gains_db(mono, out[0], rate, measured, c.latency(), 4.0);
    double low = 0.0, middle = 0.0;
    int n_low = 0, n_middle = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        if (measured[i] < 350.0) {
            low += g[i];
            ++n_low;
        } else if (measured[i] > 800.0 && measured[i] < 3500.0) {
            middle += g[i];
            ++n_middle;
        }
    }
    return low / n_low - middle / n_middle;
}

TEST(DynamicsInterface, CompensationTakesLessFromTheLowestBands) {
    for (const std::uint32_t channel_count : {2u, 6u}) {
        for (const std::uint32_t rate : rates) {
            const double off = low_minus_middle_db(rate, false, channel_count);
            const double on = low_minus_middle_db(rate, true, channel_count);
            RecordProperty(
                "low_minus_middle_db_" + std::to_string(rate) + "_" + std::to_string(channel_count),
                std::to_string(off) + " " + std::to_string(on));
            EXPECT_GT(on, off + 1.0) << rate << " " << channel_count;
        }
    }
}

// ---- the band level tracker

// Speech-like bursts: band-limited noise with a syllable envelope, 300 ms on and 300 ms off.
std::vector<float> bursts(std::uint32_t rate, double seconds, double level_db, std::uint32_t seed) {
    const std::size_t n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> x(n);
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    double low = 0.0, band = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const bool on = std::fmod(t, 0.6) < 0.3;
        const double envelope = on ? std::sin(pi * std::fmod(t, 0.6) / 0.3) : 0.0;
        low = 0.7 * low + 0.3 * white(random);
        band = white(random) - low;  // a gentle high-pass: the speech band and above
        x[i] = float(band * envelope);
    }
    const double scale = std::pow(10.0, level_db / 20.0) / rms(x);
    for (auto& v : x) v = float(v * scale);
    return x;
}

TEST(DynamicsInterface, TrackerRaisesTheUpperBandsOfQuietBurstsByAtMost20dB) {
    for (const std::uint32_t rate : rates) {
        double upper_gain = 0.0;
        double largest = -100.0;
        const std::vector<float> x = bursts(rate, 20.0, -55.0, 3);
        channels_t out_on, out_off;
        for (int on = 0; on < 2; ++on) {
            core c(rate, profile);
            zet_fmxr_set_bandtrack_enable(c.get(), on);
            zet_fmxr_set_bandtrack_mode(c.get(), 16);
            (on ? out_on : out_off) = c.run({x, x}, 2);
        }
        // Level of the upper bands (above 3 kHz) with the tracker against without, in 100 ms windows.
        const std::size_t window = rate / 10;
        double sum = 0.0;
        int count = 0;
        for (std::size_t from = 10 * rate; from + window <= x.size(); from += window) {
            auto upper = [&](const std::vector<float>& y) {
                double e = 0.0;
                for (double f = 3200.0; f < 0.45 * rate; f *= 1.25) {
                    const double a = tone_amplitude(y, f, rate, from, from + window);
                    e += a * a;
                }
                return e;
            };
            const double off = upper(out_off[0]);
            if (off < 1e-14) continue;  // a pause
            const double gain = 10.0 * std::log10(upper(out_on[0]) / off);
            largest = std::max(largest, gain);
            sum += gain;
            ++count;
        }
        upper_gain = sum / count;
        RecordProperty("tracker_upper_gain_db_" + std::to_string(rate),
                       std::to_string(upper_gain) + " largest " + std::to_string(largest));
        EXPECT_GT(upper_gain, 1.0) << rate;
        EXPECT_LE(largest, 20.5) << rate;
    }
}

TEST(DynamicsInterface, TrackerAmountLowersACompetingBackground) {
    for (const std::uint32_t rate : rates) {
        // Speech-like bursts in the centre and a steady background as loud in the side: the band stage
        // works on mid and side, so the background is the second group.
        const std::vector<float> speech = bursts(rate, 40.0, -30.0, 4);
        const std::vector<float> background = noise(speech.size(), 0.0316f, 5);  // -30 dBFS
        channels_t in(2, std::vector<float>(speech.size()));
        for (std::size_t i = 0; i < speech.size(); ++i) {
            in[0][i] = speech[i] + background[i];
            in[1][i] = speech[i] - background[i];
        }
        double side_db[2] = {};
        for (int a = 0; a < 2; ++a) {
            core c(rate, profile);
            zet_fmxr_set_bandtrack_enable(c.get(), 1);
            zet_fmxr_set_bandtrack_amount(c.get(), a == 0 ? 0 : 16);
            const channels_t out = c.run(in, 2);
            std::vector<float> side(out[0].size());
            for (std::size_t i = 0; i < side.size(); ++i) side[i] = 0.5f * (out[0][i] - out[1][i]);
            side_db[a] = tail_rms_db(side, rate, 15.0);
        }
        RecordProperty("background_change_db_" + std::to_string(rate),
                       std::to_string(side_db[1] - side_db[0]));
        EXPECT_LT(side_db[1], side_db[0] - 1.0) << rate;
    }
}

// ---- the low-level boost

// Surround-only content through the headphone virtualizer: the output level with the boost at 6 dB
// against the boost at 0.
double lowboost_change_db(std::uint32_t rate, double level_db) {
    double out_db[2] = {};
    for (int a = 0; a < 2; ++a) {
        core c(rate, profile);
        zet_fmxr_set_channel_mode(c.get(), 6);  // two outputs, headphone virtualizer
        zet_fmxr_set_lowboost_amount(c.get(), a == 0 ? 0 : 96);
        const std::size_t n = 10 * rate;
        channels_t in(6, std::vector<float>(n, 0.0f));
        in[4] = noise(n, float(std::pow(10.0, level_db / 20.0)), 21);
        in[5] = noise(n, float(std::pow(10.0, level_db / 20.0)), 22);
        const channels_t out = c.run(in, 2);
        out_db[a] = tail_rms_db(out[0], rate, 4.0);
    }
    return out_db[1] - out_db[0];
}

TEST(DynamicsInterface, LowBoostLiftsQuietSurroundsAndLeavesLoudOnes) {
    for (const std::uint32_t rate : rates) {
        const double quiet = lowboost_change_db(rate, -36.0);
        const double loud = lowboost_change_db(rate, -12.0);
        RecordProperty("lowboost_db_" + std::to_string(rate),
                       std::to_string(quiet) + " " + std::to_string(loud));
        EXPECT_NEAR(quiet, 6.0, 1.0) << rate;
        EXPECT_NEAR(loud, 0.0, 0.2) << rate;
    }
}

// ---- everything at once, for a long stretch

TEST(DynamicsInterface, LongChangingProgrammeStaysFiniteAndUnderTheCeiling) {
    const std::uint32_t rate = 48000;
    core c(rate, profile);
    zet_fmxr_set_channel_mode(c.get(), 6);  // headphone virtualizer: the low-level boost runs
    zet_fmxr_set_leveller_enable(c.get(), 1);
    zet_fmxr_set_band_emphasis_enable(c.get(), 1);
    zet_fmxr_set_band_emphasis_amount(c.get(), 16);
    zet_fmxr_set_gain_compensation_enable(c.get(), 1);
    zet_fmxr_set_chain_gain(c.get(), -320);
    zet_fmxr_set_bandtrack_enable(c.get(), 1);
    zet_fmxr_set_bandtrack_mode(c.get(), 16);
    zet_fmxr_set_bandtrack_amount(c.get(), 16);
    const std::uint32_t frequencies[] = {100, 1000, 10000};
    const std::int32_t gains[] = {160, -160, 160};
    zet_fmxr_set_bandgain_curve(c.get(), 3, frequencies, gains);

    const float ceiling = 0.12587996f * 7.9453125f;
    std::mt19937 random(2);
    std::uniform_real_distribution<double> level(-80.0, 0.0);
    float largest = 0.0f;
    for (int minute = 0; minute < 10; ++minute) {
        // Ten-second pieces at random levels, now and then silence.
        for (int piece = 0; piece < 6; ++piece) {
            const double piece_db = level(random);
            const bool silent = piece_db < -70.0;
            const channels_t two =
                programme(rate, 10.0, piece_db, static_cast<std::uint32_t>(minute * 6 + piece));
            channels_t in(6, std::vector<float>(two[0].size(), 0.0f));
            if (!silent)
                for (int ch = 0; ch < 6; ++ch) in[ch] = two[ch % 2];
            const channels_t out = c.run(in, 2);
            for (const auto& ch : out) {
                for (float v : ch) ASSERT_TRUE(std::isfinite(v)) << minute << " " << piece;
                largest = std::max(largest, peak(ch));
            }
        }
    }
    EXPECT_LE(largest, ceiling * 1.000001f);
}

}  // namespace
}  // namespace zet::test
