// Stage 2: silence, the return from silence and sudden level drops of the combined row raise the
// restart flag and the end-of-silence flag that the later stages obey; the adaptation value speeds the
// trackers up after a restart.
#include <array>

#include "analysis/bandgain/bandgain_state.h"

namespace zet {

namespace {

// By rate class: none, 48000, 44100, 32000 Hz.
constexpr std::array<std::int32_t, 4> silence_limits{0, 47, 44, 32};  // blocks, about 0.25 s
constexpr std::array<float, 4> adaptation_coeffs{0.0f, 0.98532164f, 0.984034f, 0.97806346f};  // about 0.36 s
constexpr std::array<float, 4> skew_coeffs{0.0f, 0.94406086f, 0.9392671f, 0.9172759f};

constexpr float initial_silence_threshold = 0.23846152f;  // 31 dB, until the first reference is set
constexpr float restart_adaptation = 0.01f;
// A fall of the mean band level by more than 20 dB over two blocks, in the 1/64 scale of the drop sum.
constexpr float level_drop_limit = 0.0024038462f;

}  // namespace

void bandgain_detector_init(const bandgain_control* control, bandgain_detector* detector) {
    const std::int32_t rate_class = control->rate_class;
    detector->inverse_band_count = rate_class == 3 ? 0.05263158f : 0.05f;
    detector->previous_row.fill(-1.0f);
    detector->older_row.fill(-1.0f);
    detector->silence_threshold = initial_silence_threshold;
    detector->silence_limit = silence_limits[rate_class];
    detector->silence_counter = detector->silence_limit;
    detector->drop_counter = 0;
    detector->adaptation = restart_adaptation;
    detector->adaptation_coeff = adaptation_coeffs[rate_class];
    detector->new_weighted_flux_peak = 0;
    detector->held_flux = 0.0f;
    detector->flux_measure = 0.0f;
    detector->held_weighted_flux = 0.0f;
    detector->weighted_flux_measure = 0.0f;
    detector->previous_shape.fill(0.0f);
    detector->smoothed_skew = fraction_one;
    detector->skew_coeff = skew_coeffs[rate_class];
    detector->skew_ceiling = 0.15f;
    detector->skew_floor = 0.044444446f;
    detector->skew_span = 0.10555556f;
    detector->skew_scale = 0.5921053f;  // 16 times this is 1 / span
    detector->hold_decay = adaptation_coeffs[rate_class];
    detector->restart = 0;
    detector->end_of_silence = 0;
}

void bandgain_detect_change(bandgain_control* control, bandgain_detector* detector, std::uint32_t band_count,
                            const bandgain_scratch* scratch) {
    const bandgain_row& combined = scratch->weighted_levels[control->channels];
    float total = -1.0f;
    float drop = 0.0f;
    for (std::uint32_t j = 0; j < band_count; ++j) {
        total = dsp_level_log_add(total, combined[j]);
        drop = drop + detector->older_row[j] / 64.0f - combined[j] / 64.0f;
        detector->older_row[j] = detector->previous_row[j];
        detector->previous_row[j] = combined[j];
    }

    bool silence_hit = false;
    if (total >= detector->silence_threshold) {
        detector->end_of_silence = detector->silence_counter == detector->silence_limit ? 1 : 0;
        detector->silence_counter = 0;
        detector->adaptation =
            detector->adaptation * detector->adaptation_coeff + 1.0f - detector->adaptation_coeff;
    } else {
        detector->end_of_silence = 0;
        if (detector->silence_counter < detector->silence_limit) {
            ++detector->silence_counter;
            silence_hit = detector->silence_counter == detector->silence_limit;
        }
    }

    // A level drop restarts the stages one block after it is seen.
    if (drop * detector->inverse_band_count > level_drop_limit || detector->drop_counter > 0)
        ++detector->drop_counter;

    if (detector->drop_counter > 1 || silence_hit || control->reset_request != 0) {
        detector->restart = 1;
        detector->adaptation = restart_adaptation;
        detector->drop_counter = 0;
        control->reset_request = 0;
    } else {
        detector->restart = 0;
    }
}

}  // namespace zet
