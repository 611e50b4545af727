// Stage 5: slow loudness trackers of the rows and bands, whose coefficients adapt to how steady and how
// typical the loudness is, and the leveller gain from the combined row's tracked loudness.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"
#include "analysis/bandgain/coefficient_curves.h"

namespace zet {

namespace {

// By rate class: none, 48000, 44100, 32000 Hz.
constexpr std::array<float, 4> hold_decays{0.0f, 0.999538f, 0.9994972f, 0.9993071f};
constexpr std::array<float, 4> maturity_coeffs{0.0f, 0.98532164f, 0.984034f, 0.97806346f};
constexpr std::array<float, 4> commit_increments{0.0f, 0.0533333f, 0.0580499f,
                                                 0.08f};  // one commit per 50 ms

constexpr float tracker_start = 0.7926661f;  // 103.05 dB, the leveller's threshold
constexpr float band_tracker_start = 0.6686316f - 0.22860505f;
constexpr float audible_loudness = 0.6686316f;  // 86.9 dB: quieter loudness is not tracked
constexpr float min_confidence = 0.1f;
constexpr std::int32_t samples_per_block = 256;
constexpr std::uint32_t mature_entries = 4;  // the density counts once the ring holds more
constexpr float typical_density = 0.075f;    // a density of 7.5 % counts as fully typical

void histogram_record_init(const bandgain_control* control, loudness_histogram* h) {
    h->lower_bound = 0.5688925f;
    h->upper_bound = 0.9260353f;
    h->bin_count = histogram_bins;
    h->bins_per_unit = 140;
    h->ring_capacity = histogram_ring_capacity;
    h->commit_threshold = 0.5f;
    h->commit_increment = commit_increments[control->rate_class];
    h->weight_scale = 0.00833f;
    h->neighbour_share = 0.25f;
    loudness_histogram_reset(h);
}

void restart(bandgain_histogram* histogram) {
    histogram->maturity = 0.0f;
    histogram->rise_counter = 0;
    histogram->leveller_gain = 0.0f;
    histogram->hold_factor = fraction_one;
    histogram->secondary_row_trackers.fill(-fraction_one);
    for (auto& row : histogram->secondary_band_trackers) row.fill(-fraction_one);
    loudness_histogram_reset(&histogram->histogram);
}

// Both trackers of one quantity: the tracked value and its secondary, which also follows the
// adaptation value.
void track(float input, float keep, float adaptation, float* tracker, float* secondary) {
    *tracker = (fraction_one - keep) * input + keep * *tracker;
    const float secondary_keep = keep * adaptation;
    *secondary = (fraction_one - secondary_keep) * input + secondary_keep * *secondary;
}

}  // namespace

void bandgain_select_gain_curve(std::uint32_t leveller_amount, bandgain_histogram* histogram) {
    histogram->gain_curve = bandgain_histogram_gain_row(leveller_amount);
}

void bandgain_histogram_init(const bandgain_control* control, std::uint32_t band_count,
                             std::int32_t module_rate, bandgain_histogram* histogram) {
    bandgain_select_gain_curve(control->params->leveller_amount, histogram);
    histogram->rise_limit = 2 * module_rate;
    histogram->rate_ratio = control->rate_ratio;
    histogram->hold_decay = hold_decays[control->rate_class];
    histogram->maturity_coeff = maturity_coeffs[control->rate_class];
    histogram->row_trackers.fill(tracker_start);
    for (auto& row : histogram->band_trackers) {
        row.fill(0.0f);
        std::fill(row.begin(), row.begin() + band_count, band_tracker_start);
    }
    histogram_record_init(control, &histogram->histogram);
    restart(histogram);
}

void bandgain_level_histogram(const bandgain_control* /*control*/, bandgain_histogram* histogram,
                              const bandgain_detector* detector, std::uint32_t channels,
                              std::uint32_t band_count, bandgain_scratch* scratch) {
    if (detector->restart != 0) restart(histogram);

    const float loudness = scratch->row_loudness[channels];
    float& tracked = histogram->row_trackers[channels];

    // Rise test and the confidence of this block's loudness.
    const bool rising = loudness > tracked;
    float confidence;
    if (rising) {
        if (histogram->rise_counter + samples_per_block < histogram->rise_limit) {
            histogram->rise_counter += samples_per_block;
        } else {
            histogram->rise_counter = histogram->rise_limit;
            histogram->hold_factor = histogram->hold_factor * histogram->hold_decay;
        }
        const float hold = histogram->hold_factor;
        confidence = fraction_one - hold + detector->held_flux * hold;
    } else {
        histogram->hold_factor = fraction_one;
        histogram->rise_counter = 0;
        confidence = detector->held_weighted_flux;
    }

    if (loudness > audible_loudness && confidence > min_confidence)
        loudness_histogram_add(&histogram->histogram, loudness, confidence);

    // How long the trackers take: slower once the histogram is mature, faster for untypical loudness.
    float maturity;
    float typicality;
    if (histogram->histogram.ring_fill > mature_entries) {
        const float m = histogram->maturity_coeff;
        histogram->maturity = fraction_one - m + m * histogram->maturity;
        maturity = histogram->maturity;
        const float density = loudness_histogram_density(&histogram->histogram, tracked);
        typicality = std::min(fraction_one, std::min(density, typical_density) * 16.0f * 0.83333325f);
    } else {
        histogram->maturity = 0.0f;
        maturity = fraction_one;
        typicality = fraction_one;
    }

    float keep = fraction_one;       // the coefficient for the direction of the combined row
    float keep_up = fraction_one;    // a tracker whose input rises against it
    float keep_down = fraction_one;  // a tracker whose input falls against it
    if (!(confidence < min_confidence)) {
        const float rate = histogram->rate_ratio;
        const float rise_time = 0.5f * maturity + 0.05f * (fraction_one - maturity);
        const float fall_time = maturity * fraction_one + 0.09999999f * (fraction_one - maturity);
        const float unsure = fraction_one - confidence;
        if (rising) {
            const float shaped = rise_time * rate * bandgain_time_shape(rise_time_shape, typicality);
            keep = unsure + confidence * bandgain_coefficient_curve(rise_coefficient_curve, shaped);
        } else {
            const float shaped = fall_time * rate * bandgain_time_shape(fall_time_shape, typicality);
            keep = unsure + confidence * bandgain_coefficient_curve(fall_coefficient_curve, shaped);
        }
        keep_up = unsure + confidence * bandgain_coefficient_curve(rise_coefficient_curve, rise_time * rate);
        keep_down =
            unsure + confidence * bandgain_coefficient_curve(fall_coefficient_curve, fall_time * rate);
    }

    // A tracker that moves the way the combined row moves takes the combined row's coefficient; one that
    // moves the other way takes the plain rise or fall coefficient.
    auto keep_for = [&](float input, float tracker) {
        if (rising) return input > tracker ? keep : keep_down;
        return input <= tracker ? keep : keep_up;
    };

    const float adaptation = detector->adaptation;
    track(loudness, loudness > audible_loudness ? keep : fraction_one, adaptation, &tracked,
          &histogram->secondary_row_trackers[channels]);
    for (std::uint32_t i = 0; i < channels; ++i) {
        const float input = scratch->row_loudness[i];
        track(input, keep_for(input, histogram->row_trackers[i]), adaptation, &histogram->row_trackers[i],
              &histogram->secondary_row_trackers[i]);
    }
    for (std::uint32_t i = 0; i <= channels; ++i) {
        for (std::uint32_t k = 0; k < band_count; ++k) {
            const float input = scratch->mapped_fast[i][k];
            track(input, keep_for(input, histogram->band_trackers[i][k]), adaptation,
                  &histogram->band_trackers[i][k], &histogram->secondary_band_trackers[i][k]);
        }
    }

    histogram->leveller_gain = bandgain_leveller_curve(tracked, histogram->gain_curve);
    scratch->leveller_gain = histogram->leveller_gain;
}

}  // namespace zet
