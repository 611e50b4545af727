// The band gain analyser: settings, their setters and the order of the nine stages of a block.
#include "analysis/bandgain/bandgain.h"

#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/carve.h"

namespace zet {

namespace {

constexpr float gain_low = -fraction_one;           // -130 dB
constexpr float gain_high = 0.2307692f;             // +30 dB
constexpr float reference_low = -0.30769226f;       // -40 dB
constexpr float default_reference = -0.15384613f;   // -20 dB
constexpr float reference_term_base = 0.41538462f;  // 54 dB
constexpr float front_end_base = 0.19615382f;       // 25.5 dB
constexpr float level_offset_per_gain = 2.0f * 0.89540535f;
constexpr std::uint32_t max_leveller_amount = 10;

bandgain_state* carve_state(carver& c) {
    return c.take<bandgain_state>();
}

// Gives the index into the four-entry tables that bandgain_init reads. A rate outside the three
// supported ones gets 0, whose block rate and rate ratio are both zero.
std::int32_t rate_class_of(std::int32_t rate) {
    switch (rate) {
        case 48000:
            return 1;
        case 44100:
            return 2;
        case 32000:
            return 3;
        default:
            return 0;
    }
}

// The gain target, the compensation flag, the gain offset and the reference difference follow the two
// gains, the two references and the compensation switch.
void recompute_target(bandgain_state* s) {
    bandgain_params& p = s->params;
    bandgain_control& control = s->control;
    // Each gain may be as low as -130 dB, so the sum could reach -260 dB; the clamp keeps it
    // within one full scale.
    const float sum = std::clamp(p.gain_a + p.gain_b, -fraction_one, fraction_one);
    if (sum >= 0.0f) {
        control.compensation_active = 0;
        control.target = p.gain_a;
        control.gain_offset = 0.0f;
    } else {
        // The switch takes effect only while the combined gain is a cut. With gain a at +10 dB and
        // gain b at -30 dB the sum is -20 dB: switched on, the target is -20 dB and the offset +30
        // dB; switched off, the target is +10 dB and the offset 0.
        control.compensation_active = static_cast<std::int32_t>(p.compensation_enable);
        if (control.compensation_active != 0) {
            control.target = sum;
            control.gain_offset = -p.gain_b;
        } else {
            control.target = p.gain_a;
            control.gain_offset = 0.0f;
        }
    }
    // Both terms are 54 dB minus their reference, so the 54 dB cancels and reference b minus
    // reference a remains: -20 dB for a and -30 dB for b give 74 - 84 = -10 dB.
    control.reference_difference = p.reference_a_term - p.reference_b_term;
}

// 2^(a / 160 - 3): -30 dB ... +30 dB of curve gain become 2^-6 ... 1, 0 dB is 0.125.
float curve_factor(level_db16 gain) {
    const float x = static_cast<float>(std::clamp(gain, -480, 480)) / 160.0f;
    const float whole = std::floor(x);
    // d lies in -1 ... 0, where the polynomial approximates 2^d. Since x = whole + 1 + d, the
    // wanted 2^(x - 3) is 2^d times 2^(whole - 2). A gain of 80 (5 dB) gives x = 0.5, whole = 0
    // and d = -0.5, so about 0.7071 / 4 = 0.177.
    const float d = (x - whole) - 1.0f;
    const float power = 1.0f + d * (0.6930371f + d * (0.23938589f + d * (0.053187143f + d * 0.006838336f)));
    return std::ldexp(power, static_cast<int>(whole) - 2);
}

bool any_feature(const bandgain_params& p) {
    return p.leveller_enable != 0 || p.compensation_enable != 0 || p.emphasis_enable != 0;
}

}  // namespace

// The 7 extra bytes in the check are the most that aligning to 8 can cost, so the state fits
// wherever the caller's block starts.
std::size_t bandgain_state_size() {
    carver counter(nullptr);
    carve_state(counter);
    static_assert(sizeof(bandgain_state) + 7 <= bandgain_state_bytes, "the analyser state outgrew its room");
    return bandgain_state_bytes;
}

std::size_t bandgain_scratch_size() {
    static_assert(sizeof(bandgain_scratch) + 7 <= bandgain_scratch_bytes,
                  "the analyser scratch outgrew its room");
    return bandgain_scratch_bytes;
}

bandgain_state* bandgain_init(std::int32_t sample_rate, void* memory) {
    carver c(memory);
    bandgain_state* s = carve_state(c);
    *s = bandgain_state{};
    bandgain_control& control = s->control;
    bandgain_params& p = s->params;
    // This pointer leads into the same state object, so the state must stay at its address; a byte
    // copy would still refer to the params of the first one.
    control.params = &p;
    control.channels = 3;
    control.rows = bandgain_bands * 3;
    control.row_count = 4;

    control.rate_class = rate_class_of(sample_rate);
    static constexpr std::array<std::int32_t, 4> blocks_per_second{0, 188, 172, 125};
    static constexpr std::array<float, 4> rate_ratios{0.0f, 1.0f, 0.91875f, 0.6666667f};
    control.blocks_per_second = blocks_per_second[control.rate_class];
    control.rate_ratio = rate_ratios[control.rate_class];
    // The first processed block starts with a reset pending, just as after bandgain_request_reset.
    control.reset_request = 1;

    p.reference_a = default_reference;
    p.reference_b = default_reference;
    p.reference_a_term = reference_term_base - default_reference;
    p.reference_b_term = reference_term_base - default_reference;
    p.compensation_enable = 0;
    p.leveller_enable = 0;
    p.leveller_amount = 7;
    p.gain_a = 0.0f;
    p.gain_b = 0.0f;
    p.emphasis_amount = 0.625f;
    p.steer_a = 1.0f;
    p.steer_b = 1.0f;
    p.curve_factors.fill(0.0f);
    // Needs the gains, reference terms and compensation switch set above. Both gains are 0 here,
    // so the target is 0 and compensation is inactive.
    recompute_target(s);

    // With the default reference of -20 dB this is 25.5 + 74 = 99.5 dB. bandgain_set_reference_a
    // repeats the formula, so the two must change together.
    s->front_end.level_offset = front_end_base + p.reference_a_term;
    s->front_end.weights = &band_weights[control.rate_class];
    bandgain_detector_init(&control, &s->detector);
    bandgain_followers_init(&control, &s->followers);
    // The loudness model is still zeroed when the init calls begin, and bandgain_followers_init is
    // the only call so far that takes the control as writable. The band count must therefore be
    // read after it and before the inits that need it.
    const std::uint32_t band_count = control.loudness.band_count;
    bandgain_histogram_init(&control, band_count, sample_rate, &s->histogram);
    bandgain_leveller_init(&control, &s->leveller, band_count);
    bandgain_emphasis_init(&control, &s->emphasis, band_count);
    return s;
}

void bandgain_set_gain_a(bandgain_state* s, level_db130 gain) {
    s->params.gain_a = std::clamp(gain, gain_low, gain_high);
    recompute_target(s);
}

void bandgain_set_gain_b(bandgain_state* s, level_db130 gain) {
    s->params.gain_b = std::clamp(gain, gain_low, gain_high);
    recompute_target(s);
}

// Reference a also feeds the front end and the detector, so both derived values are refreshed
// here. The 54 dB cancels in the silence threshold, leaving minus the reference: -20 dB gives +20
// dB.
void bandgain_set_reference_a(bandgain_state* s, level_db130 reference) {
    s->params.reference_a = std::clamp(reference, reference_low, 0.0f);
    s->params.reference_a_term = reference_term_base - s->params.reference_a;
    recompute_target(s);
    s->front_end.level_offset = front_end_base + s->params.reference_a_term;
    s->detector.silence_threshold = s->params.reference_a_term - reference_term_base;
}

// Unlike reference a, this one leaves the front end's level offset and the silence threshold
// alone.
void bandgain_set_reference_b(bandgain_state* s, level_db130 reference) {
    s->params.reference_b = std::clamp(reference, reference_low, 0.0f);
    s->params.reference_b_term = reference_term_base - s->params.reference_b;
    recompute_target(s);
}

void bandgain_set_compensation_enable(bandgain_state* s, std::int32_t enable) {
    s->params.compensation_enable = static_cast<std::uint32_t>(enable);
    recompute_target(s);
}

void bandgain_set_leveller_enable(bandgain_state* s, std::int32_t enable) {
    s->params.leveller_enable = static_cast<std::uint32_t>(enable);
}

// The histogram stage and the band leveller each hold their own curve selection, and both must
// follow the same amount. Amounts above 10 act as 10.
void bandgain_set_leveller_amount(bandgain_state* s, std::uint32_t amount) {
    s->params.leveller_amount = std::min(amount, max_leveller_amount);
    bandgain_select_gain_curve(s->params.leveller_amount, &s->histogram);
    bandgain_leveller_select_row(&s->leveller, s->params.leveller_amount);
}

void bandgain_set_emphasis_enable(bandgain_state* s, std::int32_t enable) {
    s->params.emphasis_enable = static_cast<std::uint32_t>(enable);
}

void bandgain_set_emphasis_amount(bandgain_state* s, std::int32_t amount) {
    // The two factors make 1/16: an amount of 10 gives 0.625, the initial value, and 16 or more
    // gives 1.
    s->params.emphasis_amount = std::clamp(static_cast<float>(amount) * 0.03125f * 2.0f, 0.0f, 1.0f);
}

void bandgain_set_curve_gains(bandgain_state* s, const level_db16* gains, std::uint32_t count) {
    count = std::min(count, bandgain_bands);
    // Bands from count upwards keep the factors they had.
    for (std::uint32_t i = 0; i < count; ++i) s->params.curve_factors[i] = curve_factor(gains[i]);
    bandgain_emphasis_curve(&s->emphasis, s->params.curve_factors.data(), count);
}

void bandgain_set_steer_a(bandgain_state* s, float steer) {
    s->params.steer_a = steer;
}

void bandgain_set_steer_b(bandgain_state* s, float steer) {
    s->params.steer_b = steer;
}

// Only marks the request. While all three features are off bandgain_process returns early, so the
// request stays pending until a block is really processed.
void bandgain_request_reset(bandgain_state* s) {
    s->control.reset_request = 1;
}

void bandgain_process(bandgain_state* s, band_matrix* levels, band_matrix* gains, band_gain_report* report,
                      void* scratch_memory) {
    // With every feature off, no state advances and neither the matrices nor the report is
    // touched.
    if (!any_feature(s->params)) return;
    bandgain_control& control = s->control;
    // Any other row count keeps the layout of the block before. Two rows give 2 channels, a
    // combined row starting at 40, and 3 rows in total.
    if (levels->rows == 2 || levels->rows == 3) {
        control.channels = levels->rows;
        control.rows = bandgain_bands * levels->rows;
        control.row_count = levels->rows + 1;
    }
    carver c(scratch_memory);
    bandgain_scratch* scratch = c.take<bandgain_scratch>();

    const std::uint32_t band_count = control.loudness.band_count;
    const std::uint32_t channels = control.channels;
    // The stages pass their results on through the scratch, so their order is fixed: the histogram
    // stage, for example, yields the leveller gain that the leveller, compensation and final
    // stages read.
    bandgain_band_levels(&control, s, levels, scratch);
    bandgain_detect_change(&control, &s->detector, band_count, scratch);
    bandgain_follow_levels(&control, &s->followers, &s->detector, band_count, channels, scratch);
    bandgain_spectral_change(&control, &s->detector, band_count, scratch);
    bandgain_level_histogram(&control, &s->histogram, &s->detector, channels, band_count, scratch);
    bandgain_leveller_gains(&control, &s->leveller, &s->detector, &s->histogram, band_count, channels,
                            scratch);
    bandgain_emphasis_gains(&control, &s->emphasis, &s->detector, &s->histogram, band_count, scratch);
    bandgain_compensation_gains(&control, band_count, scratch);
    // The argument order turns round here: gains goes in as the second matrix and levels as the
    // first.
    bandgain_final_gains(&control, gains, levels, scratch);

    if (report != nullptr) {
        const std::uint32_t bands = std::min(levels->bands, band_count);
        // Only the first band row is reported, added to what the report already holds. The factor
        // 2080 is 130 x 16, which turns the gain into 1/16 dB: 6 dB, or 0.04615, adds about 96.
        // The floor rounds cuts away from zero.
        for (std::uint32_t k = 0; k < bands; ++k)
            (*report)[k] += static_cast<std::int32_t>(std::floor(scratch->final_gains[0][k] * 2080.0f));
        if (s->params.emphasis_enable != 0)
            for (std::uint32_t k = 0; k < bands; ++k)
                (*report)[k] += static_cast<std::int32_t>(std::floor(scratch->emphasis_gains[k] * 3724.8f));
    }
}

level_db130 bandgain_get_level_offset(const bandgain_state* s) {
    float offset = s->params.reference_a_term - s->params.reference_b_term;
    // Switching the leveller off does not clear its last gain, so the switch has to be tested
    // here. Without the leveller the offset is just reference b minus reference a.
    if (s->params.leveller_enable != 0) offset = offset + level_offset_per_gain * s->histogram.leveller_gain;
    return offset;
}

}  // namespace zet
