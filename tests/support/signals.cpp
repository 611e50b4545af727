/*
 * Builds repeatable test signals, measures sample vectors, and wraps the zet_fmxr C interface so
 * that a test can push whole signals through it. The signal makers and meters are free functions
 * that share no state. The harness queries block length and memory sizes, opens an instance in
 * memory it owns, then for each block calls prepare and process in that order. Its run method cuts
 * the input into blocks and joins the outputs, and block_once does a single block.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace zet::test {

// rms_value is the standard deviation of the distribution, so the RMS of a short vector only comes
// near it. A fixed seed repeats the same samples with the same standard library.
std::vector<float> noise(std::size_t frames, float rms_value, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, rms_value);
    std::vector<float> x(frames);
    for (auto& v : x) v = dist(gen);
    return x;
}

// The angle comes from the frame index in double, not from a running sum, so no rounding drift
// builds up over long signals. The phase is in radians.
std::vector<float> sine(std::size_t frames, double hz, double rate, float amplitude, double phase) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[i] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate + phase));
    return x;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    // Clamping lets the default SIZE_MAX mean "to the end"; a range that is then empty gives 0 and
    // avoids a division by zero.
    to = std::min(to, x.size());
    if (to <= from) return 0.0;
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
}

double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
    // The floor keeps the logarithm finite: silence reads as 20 * log10(1e-30) = -600 dB.
    return 20.0 * std::log10(std::max(rms(x, from, to), 1e-30));
}

float peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

double residual_db(const std::vector<float>& x, const std::vector<float>& y, std::size_t delay,
                   std::size_t from, std::size_t to, double* gain_out) {
    double xy = 0.0, xx = 0.0;
    for (std::size_t i = from; i < to && i < y.size(); ++i) {
        // Frames before the delay, or past the end of x, count as silence, so x may be shorter
        // than the range.
        const double xv = i >= delay && i - delay < x.size() ? x[i - delay] : 0.0;
        xy += xv * y[i];
        xx += xv * xv;
    }
    // Least-squares gain, which needs the sums of the whole range; hence a second pass for the
    // error. A silent x gives gain 0, and all of y then counts as error.
    const double g = xx > 0.0 ? xy / xx : 0.0;
    double e = 0.0;
    for (std::size_t i = from; i < to && i < y.size(); ++i) {
        const double xv = i >= delay && i - delay < x.size() ? x[i - delay] : 0.0;
        const double d = y[i] - g * xv;
        e += d * d;
    }
    if (gain_out != nullptr) *gain_out = g;
    // The reference is the energy of the scaled x, so scaling y does not change the result. The
    // floors keep the logarithm finite: a silent y against a sounding x gives 0 / 0, read as 0 dB.
    const double ref = xx * g * g;
    return 10.0 * std::log10(std::max(e, 1e-300) / std::max(ref, 1e-300));
}

double tone_amplitude(const std::vector<float>& x, double hz, double rate, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    double c = 0.0, s = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double w = 2.0 * std::numbers::pi * hz * double(i) / rate;
        c += x[i] * std::cos(w);
        s += x[i] * std::sin(w);
    }
    const double n = double(to - from);
    // Combining both correlations removes the phase. A 0.5 sine at 1 kHz over 48 frames at 48000
    // Hz correlates to 12, and 2 * 12 / 48 = 0.5. It is exact over whole periods.
    return 2.0 * std::sqrt(c * c + s * s) / std::max(n, 1.0);
}

double windowed_tone_amplitude(const std::vector<float>& x, double hz, double rate, std::size_t from,
                               std::size_t to) {
    std::complex<double> sum = 0.0;
    double weights = 0.0;
    const double length = double(to - from);
    for (std::size_t i = from; i < to; ++i) {
        // Sampling at half-frame centres keeps the window symmetric with no zero weight; four
        // frames weigh about 0.146, 0.854, 0.854, 0.146. The range is not clamped here: it must be
        // non-empty and end within x.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(i - from) + 0.5) / length);
        sum += w * double(x[i]) *
               std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi * hz * double(i) / rate));
        weights += w;
    }
    return 2.0 * std::abs(sum) / weights;
}

std::int32_t plain_channel_mode(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return 0;
        case 6:
            return 3;
        case 8:
            return 5;
        default:
            return 1;
    }
}

void all_features_on(zet_fmxr_instance* core, std::int32_t channel_mode) {
    zet_fmxr_set_vbass_mode(core, 3);  // effective only when opened with virtual bass
    zet_fmxr_set_leveller_enable(core, 1);
    zet_fmxr_set_band_emphasis_enable(core, 1);
    zet_fmxr_set_gain_compensation_enable(core, 1);
    zet_fmxr_set_eq_enable(core, 1);
    const std::uint32_t hz[4] = {100, 1000, 4000, 12000};
    const std::int32_t eq[4] = {96, -48, 64, 32};
    zet_fmxr_set_eq_curve(core, 4, hz, eq);
    const std::int32_t emphasis[4] = {48, 0, -32, 16};
    zet_fmxr_set_bandgain_curve(core, 4, hz, emphasis);
    zet_fmxr_set_channel_eq_enable(core, 1);
    const std::int32_t per_channel[4] = {32, -16, 16, 0};
    const std::int32_t* rows[8] = {per_channel, per_channel, per_channel, per_channel,
                                   per_channel, per_channel, per_channel, per_channel};
    zet_fmxr_set_channel_eq_curves(core, 4, hz, rows);
    zet_fmxr_set_low_shelf_enable(core, 1);
    zet_fmxr_set_regulator_enable(core, 1);
    zet_fmxr_set_bandtrack_enable(core, 1);
    zet_fmxr_set_bandtrack_amount(core, 8);
    zet_fmxr_set_bandtrack_mode(core, 4);
    zet_fmxr_set_upmix_enable(core, 1);
    zet_fmxr_set_bandgain_steer_a_enable(core, 1);
    zet_fmxr_set_bandgain_steer_b_enable(core, 1);
    zet_fmxr_set_bandtrack_steer_enable(core, 1);
    zet_fmxr_set_dynamics_steer_enable(core, 1);
    zet_fmxr_set_spkvirt_steer_enable(core, 1);
    zet_fmxr_set_channel_mode(core, channel_mode);
}

core::core(std::uint32_t rate, std::uint32_t profile, bool disable_classifier, bool vbass,
           unsigned char fill) {
    // The size queries and the open call all read config_, so it is filled first. The fill byte
    // sets what the memory holds before the open.
    config_.sample_rate = rate;
    config_.disable_classifier = disable_classifier ? 1 : 0;
    config_.vbass_enable = vbass ? 1 : 0;
    config_.profile = profile;
    block_ = zet_fmxr_block_length(rate);
    instance_memory_.assign(zet_fmxr_query_instance_size(&config_), fill);
    scratch_memory_.assign(zet_fmxr_query_scratch_size(&config_), fill);
    instance_ = zet_fmxr_open(&config_, instance_memory_.data());
}

core::~core() {
    // The member vectors are destroyed after this body, so the instance memory still exists during
    // the close.
    if (instance_ != nullptr) zet_fmxr_close(instance_);
}

zet_fmxr_block_result core::block_once(const channels_t& in, channels_t& out,
                                       const zet_fmxr_classifier_override* override_values) {
    std::vector<void*> in_ptrs(in.size());
    for (std::size_t c = 0; c < in.size(); ++c) in_ptrs[c] = const_cast<float*>(in[c].data());
    zet_fmxr_buffer_desc in_desc{static_cast<std::uint32_t>(in.size()), 1, ZET_FMXR_FORMAT_FLOAT32_HOST,
                                 in_ptrs.data()};
    zet_fmxr_prepare_block(instance_, &in_desc, override_values, nullptr);
    std::vector<void*> out_ptrs(out.size());
    for (std::size_t c = 0; c < out.size(); ++c) out_ptrs[c] = out[c].data();
    zet_fmxr_buffer_desc out_desc{static_cast<std::uint32_t>(out.size()), 1, ZET_FMXR_FORMAT_FLOAT32_HOST,
                                  out_ptrs.data()};
    zet_fmxr_block_result result{};
    zet_fmxr_process(&result, instance_, &out_desc, scratch_memory_.data());
    return result;
}

channels_t core::run(const channels_t& in, std::uint32_t out_channels, std::size_t tail,
                     const zet_fmxr_classifier_override* override_values) {
    const std::size_t frames = in.empty() ? 0 : in[0].size();
    // Rounds up to whole blocks: 1000 frames, a tail of 100 and blocks of 256 give 1355 / 256 = 5
    // blocks, 1280 frames. The instance is not reset, so a second run continues from the state the
    // first one left.
    const std::size_t total = (frames + tail + block_ - 1) / block_ * block_;
    channels_t out(out_channels, std::vector<float>(total, 0.0f));
    channels_t in_block(in.size(), std::vector<float>(block_));
    // Room for eight outputs, whatever the caller asked for: the core writes the active count.
    channels_t out_block(8, std::vector<float>(block_));
    for (std::size_t start = 0; start < total; start += block_) {
        for (std::size_t c = 0; c < in.size(); ++c)
            for (std::size_t i = 0; i < block_; ++i)
                in_block[c][i] = start + i < frames ? in[c][start + i] : 0.0f;
        // An output the core does not write then reads as silence instead of repeating the
        // previous block.
        for (auto& ch : out_block) std::fill(ch.begin(), ch.end(), 0.0f);
        block_once(in_block, out_block, override_values);
        // out_block has eight channels, so out_channels must not exceed 8.
        for (std::size_t c = 0; c < out_channels; ++c)
            std::copy(out_block[c].begin(), out_block[c].end(), out[c].begin() + std::ptrdiff_t(start));
    }
    return out;
}

}  // namespace zet::test
