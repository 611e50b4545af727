// core-plots: measures the core through its public interface and writes the measurements as CSV
// files, which tools/docs_plots.py draws into the figures of docs/.
//
//   core-plots <directory>
//
// filterbank.csv        the round trip with every feature off: gain, delay and residual per frequency
// filterbank_impulse.csv  the round trip's impulse response around the reported latency
// leveller_static.csv   output level of a programme against its input level, per leveller amount
// leveller_trace.csv    short-term levels of a programme that steps between levels
// limiter_static.csv    output peak against input peak, for a tone and for noise
// limiter_transient.csv a tone burst far over full scale, input (aligned) and output
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "zet_fmxr.h"

namespace {

using samples = std::vector<float>;

// One open core in heap memory, with the settings of the plots: no classifier, profile 0.
class core {
  public:
    explicit core(std::uint32_t rate) {
        config_.sample_rate = rate;
        config_.disable_classifier = 1;
        instance_memory_.resize(zet_fmxr_query_instance_size(&config_));
        scratch_memory_.resize(zet_fmxr_query_scratch_size(&config_));
        instance_ = zet_fmxr_open(&config_, instance_memory_.data());
    }
    ~core() { zet_fmxr_close(instance_); }
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    zet_fmxr_instance* get() const { return instance_; }
    std::uint32_t latency() const { return zet_fmxr_query_latency(&config_); }

    // Stereo in, stereo out, the same signal on both inputs; returns the left output. The output
    // keeps the core's delay; the input is padded with silence to whole blocks.
    samples run(const samples& in) {
        const std::uint32_t block = zet_fmxr_block_length(config_.sample_rate);
        const std::size_t blocks = (in.size() + block - 1) / block;
        samples left(blocks * block);
        samples right(blocks * block);
        samples in_block(block);
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::uint32_t i = 0; i < block; ++i) {
                const std::size_t at = b * block + i;
                in_block[i] = at < in.size() ? in[at] : 0.0f;
            }
            void* const in_channels[2] = {in_block.data(), in_block.data()};
            void* const out_channels[2] = {left.data() + b * block, right.data() + b * block};
            const zet_fmxr_buffer_desc in_desc{2, 1, ZET_FMXR_FORMAT_FLOAT32, in_channels};
            const zet_fmxr_buffer_desc out_desc{2, 1, ZET_FMXR_FORMAT_FLOAT32, out_channels};
            zet_fmxr_prepare_block(instance_, &in_desc, nullptr, nullptr);
            zet_fmxr_block_result result{};
            zet_fmxr_process(&result, instance_, &out_desc, scratch_memory_.data());
        }
        return left;
    }

  private:
    zet_fmxr_open_config config_{};
    std::vector<unsigned char> instance_memory_;
    std::vector<unsigned char> scratch_memory_;
    zet_fmxr_instance* instance_ = nullptr;
};

double to_db(double value) {
    return 20.0 * std::log10(std::max(value, 1e-12));
}

double rms(const samples& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

float peak(const samples& x, std::size_t from, std::size_t to) {
    float largest = 0.0f;
    for (std::size_t i = from; i < to; ++i) largest = std::max(largest, std::fabs(x[i]));
    return largest;
}

samples sine(std::size_t frames, double hz, double rate, double amplitude) {
    samples x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(amplitude *
                                  std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return x;
}

// Pink noise (a sum of one-pole filtered white noise, flat to 0.5 dB from 10 Hz up), unit RMS.
samples pink_noise(std::size_t frames, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    constexpr double keep[6] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000, -0.7616};
    constexpr double feed[6] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522, -0.0168980};
    double state[6] = {};
    double previous = 0.0;
    samples x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = white(generator);
        double sum = previous + w * 0.5362;
        for (int k = 0; k < 6; ++k) {
            state[k] = keep[k] * state[k] + w * feed[k];
            sum += state[k];
        }
        previous = w * 0.115926;
        x[i] = static_cast<float>(sum);
    }
    const double scale = 1.0 / rms(x, 0, frames);
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

// A programme: pink noise under a syllable-like envelope (3 to 6 Hz bursts with short pauses),
// scaled to the given RMS level over its whole length.
samples programme(std::size_t frames, double rate, double level_db, std::uint32_t seed) {
    samples x = pink_noise(frames, seed);
    std::mt19937 generator(seed + 1);
    std::uniform_real_distribution<double> syllable(0.16, 0.33);
    std::uniform_real_distribution<double> loudness(0.35, 1.0);
    std::size_t at = 0;
    while (at < frames) {
        const auto length = static_cast<std::size_t>(syllable(generator) * rate);
        const double height = loudness(generator);
        for (std::size_t i = 0; i < length && at + i < frames; ++i) {
            const double phase = static_cast<double>(i) / static_cast<double>(length);
            x[at + i] = static_cast<float>(x[at + i] * height * std::sin(std::numbers::pi * phase));
        }
        at += length;
    }
    const double scale = std::pow(10.0, level_db / 20.0) / rms(x, 0, frames);
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

// The tone at hz in y over [from, to), fitted as a * sin + b * cos of the input's phase delayed by
// `delay` frames: the gain and the extra phase, and what the fit leaves over.
struct tone_fit {
    double gain;
    double phase;
    double residual_rms;
};

tone_fit fit_tone(const samples& y, double hz, double rate, double amplitude, std::size_t delay,
                  std::size_t from, std::size_t to) {
    double ss = 0.0, sc = 0.0, cc = 0.0, ys = 0.0, yc = 0.0;
    const double step = 2.0 * std::numbers::pi * hz / rate;
    for (std::size_t i = from; i < to; ++i) {
        const double angle = step * (static_cast<double>(i) - static_cast<double>(delay));
        const double s = std::sin(angle), c = std::cos(angle);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double left = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double angle = step * (static_cast<double>(i) - static_cast<double>(delay));
        const double e = y[i] - (a * std::sin(angle) + b * std::cos(angle));
        left += e * e;
    }
    return {std::hypot(a, b) / amplitude, std::atan2(b, a), std::sqrt(left / static_cast<double>(to - from))};
}

FILE* open_csv(const std::string& directory, const char* name, const char* header) {
    const std::string path = directory + "/" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "core-plots: cannot write %s\n", path.c_str());
        return nullptr;
    }
    std::fprintf(file, "%s\n", header);
    return file;
}

// Every feature off and the regulator off: what is left is the filterbank's round trip, the fixed
// gains around it and the limiter, which a -20 dBFS tone never reaches.
void quiet_path(core& c) {
    zet_fmxr_set_regulator_enable(c.get(), 0);
}

bool filterbank(const std::string& directory) {
    FILE* response =
        open_csv(directory, "filterbank.csv", "rate,frequency_hz,gain_db,delay_frames,residual_db");
    FILE* impulse = open_csv(directory, "filterbank_impulse.csv", "rate,frame,value");
    if (response == nullptr || impulse == nullptr) return false;
    constexpr double amplitude = 0.1;  // -20 dBFS
    constexpr int points = 72;
    for (const std::uint32_t rate : {48000u, 96000u, 192000u}) {
        const double top = 0.47 * rate;
        for (int k = 0; k < points; ++k) {
            const double hz = 20.0 * std::pow(top / 20.0, k / static_cast<double>(points - 1));
            core c(rate);
            quiet_path(c);
            const std::size_t latency = c.latency();
            const std::size_t from = latency + rate / 20;
            const std::size_t to = from + rate / 5;
            const samples out = c.run(sine(to, hz, rate, amplitude));
            const tone_fit fit = fit_tone(out, hz, rate, amplitude, latency, from, to);
            const double delay =
                static_cast<double>(latency) - fit.phase / (2.0 * std::numbers::pi * hz / rate);
            std::fprintf(response, "%u,%.3f,%.5f,%.4f,%.2f\n", rate, hz, to_db(fit.gain), delay,
                         to_db(fit.residual_rms / (amplitude / std::numbers::sqrt2)));
        }
        core c(rate);
        quiet_path(c);
        const std::size_t latency = c.latency();
        const std::size_t at = rate / 10 + 37;  // off the time-slot grid, where aliasing shows
        samples in(at + latency + rate / 10, 0.0f);
        in[at] = 0.5f;
        const samples out = c.run(in);
        const std::size_t span = latency;  // as far again either side
        for (std::size_t i = at + latency - span; i <= at + latency + span; ++i)
            std::fprintf(impulse, "%u,%lld,%.5e\n", rate,
                         static_cast<long long>(i) - static_cast<long long>(at), out[i] / 0.5f);
    }
    std::fclose(response);
    std::fclose(impulse);
    return true;
}

// The band gain analyser's leveller, alone: no other feature, the regulator off.
void leveller(core& c, int amount) {
    zet_fmxr_set_regulator_enable(c.get(), 0);
    if (amount < 0) return;
    zet_fmxr_set_leveller_enable(c.get(), 1);
    zet_fmxr_set_leveller_amount(c.get(), amount);
}

bool leveller_static(const std::string& directory) {
    FILE* file = open_csv(directory, "leveller_static.csv", "amount,input_db,output_db");
    if (file == nullptr) return false;
    constexpr std::uint32_t rate = 48000;
    constexpr std::size_t seconds = 30;
    constexpr std::size_t measured_seconds = 10;
    for (const int amount : {-1, 0, 4, 7, 10}) {
        for (int level = -70; level <= 0; level += 5) {
            core c(rate);
            leveller(c, amount);
            const samples in = programme(seconds * rate, rate, level, 7);
            const samples out = c.run(in);
            const std::size_t from = (seconds - measured_seconds) * rate;
            const double in_db = to_db(rms(in, from, in.size()));
            const double out_db = to_db(rms(out, from + c.latency(), in.size()));
            std::fprintf(file, "%d,%.2f,%.2f\n", amount, in_db, out_db);
        }
    }
    std::fclose(file);
    return true;
}

bool leveller_trace(const std::string& directory) {
    FILE* file = open_csv(directory, "leveller_trace.csv", "time_s,input_db,leveller_off_db,leveller_on_db");
    if (file == nullptr) return false;
    constexpr std::uint32_t rate = 48000;
    struct segment {
        double level_db;
        std::size_t seconds;
    };
    constexpr segment segments[] = {{-20.0, 15}, {-45.0, 20}, {-10.0, 20}, {-30.0, 20}};
    samples in;
    std::uint32_t seed = 21;
    for (const segment& s : segments) {
        const samples part = programme(s.seconds * rate, rate, s.level_db, seed++);
        in.insert(in.end(), part.begin(), part.end());
    }
    core off(rate);
    leveller(off, -1);
    core on(rate);
    leveller(on, 7);
    const samples out_off = off.run(in);
    const samples out_on = on.run(in);
    const std::size_t latency = on.latency();
    const std::size_t window = rate / 2;
    const std::size_t hop = rate / 10;
    for (std::size_t at = 0; at + latency + window <= out_on.size(); at += hop) {
        std::fprintf(file, "%.2f,%.2f,%.2f,%.2f\n", static_cast<double>(at + window) / rate,
                     to_db(rms(in, at, at + window)),
                     to_db(rms(out_off, at + latency, at + latency + window)),
                     to_db(rms(out_on, at + latency, at + latency + window)));
    }
    std::fclose(file);
    return true;
}

// The limiter behind the fixed gains, with the regulator off so that only the limiter holds the peak.
bool limiter_static(const std::string& directory) {
    FILE* file =
        open_csv(directory, "limiter_static.csv", "signal,input_peak_db,output_peak_db,output_rms_db");
    if (file == nullptr) return false;
    constexpr std::uint32_t rate = 48000;
    const std::size_t frames = rate;
    const std::size_t from = rate / 2;
    const samples noise = pink_noise(frames, 5);
    const float noise_peak = peak(noise, 0, frames);
    for (int level = -12; level <= 24; ++level) {
        const double amplitude = std::pow(10.0, level / 20.0);
        for (const char* kind : {"tone", "noise"}) {
            samples in = sine(frames, 997.0, rate, amplitude);
            if (kind[0] == 'n') {
                in = noise;
                for (float& v : in) v = static_cast<float>(v * amplitude / noise_peak);
            }
            core c(rate);
            quiet_path(c);
            const samples out = c.run(in);
            const std::size_t shift = c.latency();
            std::fprintf(file, "%s,%.2f,%.3f,%.3f\n", kind, to_db(peak(in, from, frames)),
                         to_db(peak(out, from + shift, frames)), to_db(rms(out, from + shift, frames)));
        }
    }
    std::fclose(file);
    return true;
}

bool limiter_transient(const std::string& directory) {
    FILE* file = open_csv(directory, "limiter_transient.csv", "time_ms,input,output");
    if (file == nullptr) return false;
    constexpr std::uint32_t rate = 48000;
    constexpr double hz = 997.0;
    const std::size_t frames = rate;
    const std::size_t burst_from = rate / 5;
    const std::size_t burst_to = burst_from + rate / 20;  // 50 ms at +12 dBFS over a -12 dBFS tone
    samples in = sine(frames, hz, rate, 1.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const bool loud = i >= burst_from && i < burst_to;
        in[i] = in[i] * (loud ? 3.98107f : 0.251189f);
    }
    core c(rate);
    quiet_path(c);
    const samples out = c.run(in);
    const std::size_t latency = c.latency();
    for (std::size_t i = burst_from - rate / 20; i < burst_to + rate / 2 && i + latency < out.size(); ++i) {
        std::fprintf(file, "%.4f,%.6f,%.6f\n", 1000.0 * (static_cast<double>(i) - burst_from) / rate, in[i],
                     out[i + latency]);
    }
    std::fclose(file);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: core-plots <directory>\n");
        return 2;
    }
    const std::string directory = argv[1];
    const bool ok = filterbank(directory) && limiter_static(directory) && limiter_transient(directory) &&
                    leveller_trace(directory) && leveller_static(directory);
    return ok ? 0 : 1;
}
