#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "dsp/analysis_bands.h"
#include "dsp/sample_block.h"
#include "qmf_test_buffer.h"

// The filterbank as the core strings it together: QMF analysis, hybrid analysis, hybrid synthesis,
// QMF synthesis, each object in its own heap memory, which starts out as NaN bytes so that a read of
// anything that init did not set shows in the output.
namespace zet::test {

using channels_t = std::vector<std::vector<float>>;  // [channel][frame]

// White Gaussian noise of the given RMS.
inline std::vector<float> white_noise(std::size_t frames, float rms, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> x(frames);
    for (auto& v : x) v = dist(engine);
    return x;
}

inline std::vector<float> cosine(std::size_t frames, double hz, double rate, double amplitude = 1.0) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(amplitude * std::cos(2.0 * std::numbers::pi * hz * double(i) / rate));
    return x;
}

// Level of y[i] - x[i - delay] over [from, to) relative to x, in dB (unity gain, no fitting).
inline double delayed_residual_db(const std::vector<float>& x, const std::vector<float>& y, std::size_t delay,
                                  std::size_t from, std::size_t to) {
    double e = 0.0;
    double r = 0.0;
    for (std::size_t i = std::max(from, delay); i < to && i < y.size(); ++i) {
        const double xv = i - delay < x.size() ? x[i - delay] : 0.0;
        e += (y[i] - xv) * (y[i] - xv);
        r += xv * xv;
    }
    return 10.0 * std::log10(std::max(e, 1e-300) / std::max(r, 1e-300));
}

// Gain in dB of y against x delayed, by least squares.
inline double delayed_gain_db(const std::vector<float>& x, const std::vector<float>& y, std::size_t delay,
                              std::size_t from, std::size_t to) {
    double xy = 0.0;
    double xx = 0.0;
    for (std::size_t i = std::max(from, delay); i < to && i < y.size(); ++i) {
        const double xv = i - delay < x.size() ? x[i - delay] : 0.0;
        xy += xv * y[i];
        xx += xv * xv;
    }
    return 20.0 * std::log10(std::max(xy, 1e-300) / std::max(xx, 1e-300));
}

inline constexpr std::uint32_t rig_channels = 8;
inline constexpr std::uint32_t rig_slots = 4;
inline constexpr unsigned char nan_bytes = 0xff;

struct module_memory {
    std::vector<unsigned char> bytes;
    explicit module_memory(std::size_t size, unsigned char fill = nan_bytes) : bytes(size, fill) {}
    void* get() { return bytes.data(); }
    void refill(unsigned char fill) { std::memset(bytes.data(), fill, bytes.size()); }
};

// Planar samples of one block behind a sample_block.
struct sample_rows {
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
    sample_block block{};

    sample_rows(std::uint32_t channels, std::uint32_t frames)
        : data(channels, std::vector<float>(frames, std::numeric_limits<float>::quiet_NaN())),
          pointers(channels) {
        for (std::uint32_t c = 0; c < channels; ++c) pointers[c] = data[c].data();
        block = sample_block{channels, frames, pointers.data(), channels, frames};
    }
};

class filterbank_chain {
  public:
    // bands: M. split: run the hybrid analysis and synthesis between the QMF ones.
    filterbank_chain(std::uint32_t bands, bool split, std::uint32_t extra_high_delay = 0,
                     unsigned char fill = nan_bytes)
        : bands_(bands),
          split_(split),
          config_{rig_channels, rig_slots, bands},
          analysis_memory_(qmf_analysis_size(config_), fill),
          synthesis_memory_(qmf_synthesis_size(config_), fill),
          hybrid_memory_(hybrid_analysis_size(rig_channels, 64, high_bands(), extra_high_delay), fill),
          hybrid_synthesis_memory_(hybrid_synthesis_size({rig_channels, hybrid_split_mode, 64}), fill),
          qmf_rows_(bands),
          hybrid_rows_(80),
          high_rows_(high_bands() > 0 ? high_bands() : 4),
          merged_rows_(bands),
          input_(rig_channels, rig_slots * bands),
          output_(rig_channels, rig_slots * bands),
          extra_high_delay_(extra_high_delay) {
        init();
    }

    std::uint32_t high_bands() const { return bands_ > 64 ? bands_ - 64 : 0; }
    std::uint32_t block() const { return rig_slots * bands_; }
    // Slots of delay from input to output.
    std::uint32_t delay_slots() const { return qmf_delay_slots + (split_ ? hybrid_delay_slots : 0); }

    // Lays every object out again in its memory (the core's rebuild and restart).
    void init() {
        analysis_ = qmf_analysis_init(config_, analysis_memory_.get());
        synthesis_ = qmf_synthesis_init(config_, synthesis_memory_.get());
        hybrid_ =
            hybrid_analysis_init(rig_channels, 64, high_bands(), extra_high_delay_, hybrid_memory_.get());
        hybrid_synthesis_ =
            hybrid_synthesis_init({rig_channels, hybrid_split_mode, 64}, hybrid_synthesis_memory_.get());
    }
    // The core's restart: analysis objects closed and laid out again in their memory, the QMF
    // synthesis reset (the hybrid synthesis keeps no state).
    void restart() {
        hybrid_analysis_close(hybrid_);
        qmf_analysis_close(analysis_);
        analysis_ = qmf_analysis_init(config_, analysis_memory_.get());
        hybrid_ =
            hybrid_analysis_init(rig_channels, 64, high_bands(), extra_high_delay_, hybrid_memory_.get());
        qmf_synthesis_reset(synthesis_);
    }
    void close() {
        hybrid_analysis_close(hybrid_);
        qmf_analysis_close(analysis_);
        hybrid_synthesis_close(hybrid_synthesis_);
        qmf_synthesis_close(synthesis_);
    }

    qmf_analysis* analysis() { return analysis_; }
    qmf_synthesis* synthesis() { return synthesis_; }
    hybrid_analysis* hybrid() { return hybrid_; }
    qmf_test_buffer& qmf_rows() { return qmf_rows_; }
    qmf_test_buffer& hybrid_rows() { return hybrid_rows_; }
    qmf_test_buffer& high_rows() { return high_rows_; }

    // Analysis of one block of in (channels x block frames starting at `from`; zeros past the end).
    void analyse(const channels_t& in, std::size_t from) {
        input_.block.channels = static_cast<std::uint32_t>(in.size());
        input_.block.frames = block();
        for (std::size_t c = 0; c < in.size(); ++c)
            for (std::uint32_t i = 0; i < block(); ++i)
                input_.data[c][i] = from + i < in[c].size() ? in[c][from + i] : 0.0f;
        analysis_step();
    }

    // Synthesis of what analyse() left, appended to out.
    void synthesise(channels_t& out) {
        synthesis_step();
        out.resize(output_.block.channels);
        for (std::uint32_t c = 0; c < output_.block.channels; ++c)
            out[c].insert(out[c].end(), output_.data[c].begin(),
                          output_.data[c].begin() + output_.block.frames);
    }

    // Whole blocks over in, `tail` more frames of silence; as many frames out as went in.
    channels_t run(const channels_t& in, std::size_t tail = 0) {
        const std::size_t frames = in.empty() ? 0 : in[0].size() + tail;
        channels_t out;
        for (std::size_t from = 0; from < frames; from += block()) {
            analyse(in, from);
            synthesise(out);
        }
        return out;
    }

    // One block through every object, from and to the rig's own sample rows.
    void analysis_step() {
        qmf_analysis_process(analysis_, &input_.block, qmf_rows_.get());
        if (split_)
            hybrid_analysis_process(hybrid_, qmf_rows_.get(), hybrid_rows_.get(),
                                    high_bands() > 0 ? high_rows_.get() : nullptr, rig_slots);
    }
    void synthesis_step() {
        if (split_) {
            hybrid_synthesis_process(hybrid_synthesis_, hybrid_rows_.get(),
                                     high_bands() > 0 ? high_rows_.get() : nullptr, merged_rows_.get(),
                                     rig_slots);
            qmf_synthesis_process(synthesis_, merged_rows_.get(), &output_.block);
        } else {
            qmf_synthesis_process(synthesis_, qmf_rows_.get(), &output_.block);
        }
    }

  private:
    std::uint32_t bands_;
    bool split_;
    qmf_config config_;
    module_memory analysis_memory_;
    module_memory synthesis_memory_;
    module_memory hybrid_memory_;
    module_memory hybrid_synthesis_memory_;
    qmf_test_buffer qmf_rows_;
    qmf_test_buffer hybrid_rows_;
    qmf_test_buffer high_rows_;
    qmf_test_buffer merged_rows_;
    sample_rows input_;
    sample_rows output_;
    std::uint32_t extra_high_delay_;
    qmf_analysis* analysis_ = nullptr;
    qmf_synthesis* synthesis_ = nullptr;
    hybrid_analysis* hybrid_ = nullptr;
    hybrid_synthesis* hybrid_synthesis_ = nullptr;
};

}  // namespace zet::test
