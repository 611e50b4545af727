// Stage 6: the leveller gain turned into smoothed gains per row and band. Each row and band asks the
// gain curve what would bring it, measured against its own long-term trackers, to the level the
// leveller aims at; the gains are limited against each other, boosts scaled down for quiet programme,
// smoothed at a pace set by how fast the loudness moves, and spread over neighbouring bands.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"
#include "analysis/bandgain/coefficient_curves.h"
#include "dsp/avx2_lanes.h"

namespace zet {

namespace {

constexpr float audible_loudness = 0.6686316f;       // 86.9 dB
constexpr float boost_floor_loudness = 0.24094655f;  // 31.3 dB: quieter programme gets no boost
constexpr float pace_step = 0.021477653f;            // a loudness difference of 5.58 dB, in halves
constexpr float cap_reach = 0.21077698f;             // 27.4 dB below the combined tracker
constexpr float release_span = 0.042955298f;  // the release measure is full at 5.58 dB above the tracker
constexpr float limited_floor_half = -0.49999994f;
constexpr float limited_ceiling_half = 0.042955305f;  // at most 11.17 dB of boost
constexpr std::uint32_t spread_reach = 4;             // bands on each side of the gain spread

constexpr std::array<band_leveller_coeffs, 4> make_coeffs() {
    std::array<band_leveller_coeffs, 4> sets{};
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const auto& q = band_leveller_coefficients[i];
        sets[i] = {q[0], q[1], q[2], q[3], q[4], q[5]};
    }
    return sets;
}
constexpr std::array<band_leveller_coeffs, 4> leveller_coeff_sets = make_coeffs();

float clamp_fraction(float x) {
    return std::clamp(x, -fraction_one, fraction_one);
}

// Raises x to lower, else lowers it to upper: the first bound wins when they cross.
float bound(float x, float lower, float upper) {
    if (x < lower) return lower;
    if (x > upper) return upper;
    return x;
}

#if ZET_SIMD_AVX2
// bound and std::min(cap, x) over a row, eight bands per step: bound raises x below lower, else lowers
// it above upper; std::min(cap, x) keeps cap unless x < cap, which is _mm256_min_ps(x, cap).
ZET_TARGET_AVX2 std::uint32_t bound_row_avx2(float* row, float lower, float upper, std::uint32_t count) {
    const __m256 l = _mm256_set1_ps(lower);
    const __m256 u = _mm256_set1_ps(upper);
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_loadu_ps(row + k);
        _mm256_storeu_ps(row + k, avx2::select8(_mm256_cmp_ps(x, l, _CMP_LT_OQ), l,
                                                avx2::select8(_mm256_cmp_ps(x, u, _CMP_GT_OQ), u, x)));
    }
    return k;
}

ZET_TARGET_AVX2 std::uint32_t cap_row_avx2(float* row, float cap, std::uint32_t count) {
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8)
        _mm256_storeu_ps(row + k, _mm256_min_ps(_mm256_loadu_ps(row + k), _mm256_set1_ps(cap)));
    return k;
}
#endif

void bound_row(simd_path path, float* row, float lower, float upper, std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) k = bound_row_avx2(row, lower, upper, count);
#else
    static_cast<void>(path);
#endif
    for (; k < count; ++k) row[k] = bound(row[k], lower, upper);
}

void cap_row(simd_path path, float* row, float cap, std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) k = cap_row_avx2(row, cap, count);
#else
    static_cast<void>(path);
#endif
    for (; k < count; ++k) row[k] = std::min(cap, row[k]);
}

// (G + W) times the boost factor, within -0.99999988 ... +11.17 dB.
float limited_gain(float gain, float boost, float w) {
    return 2.0f * std::clamp((gain / 2.0f + w / 2.0f) * boost, limited_floor_half, limited_ceiling_half);
}

float release_measure(float above) {
    if (above <= 0.0f) return 0.0f;
    if (above >= release_span) return 1.0f;
    const float scaled = above * 0.727478f * 32.0f;
    return scaled * scaled;
}

struct pace {
    const band_leveller_coeffs* q;
    float quiet_rise;
    float fall;
    float fast_fall;
    bool falling_latch;
    bool quiet_hold;
    bool rising_quiet;
};

// One smoothed gain state A and its loudness state B, towards the limited gain and the input loudness.
void smooth(const pace& p, float input, float limited, float release, float* gain_state,
            float* loudness_state) {
    const float a = *gain_state;
    const float b = *loudness_state;
    float coeff;
    if (input >= b && limited >= a) {
        coeff = p.rising_quiet ? p.quiet_rise : p.fall;
    } else {
        const float delta = input / 2.0f - b / 2.0f;
        if (delta > pace_step) {
            coeff = p.q->fast_rise;
        } else if (delta > 0.0f) {
            coeff = p.q->quick_rise;
        } else if (delta > -pace_step || !p.falling_latch) {
            if (release > 0.0f)
                coeff = p.q->release_fall * release + (fraction_one - release) * p.q->fall;
            else
                coeff = p.quiet_hold && limited < a ? p.q->fall : p.fall;
        } else {
            if (release > 0.0f)
                coeff = p.q->release_fast_fall * release + (fraction_one - release) * p.q->fast_fall;
            else
                coeff = p.quiet_hold && limited < a ? p.q->fast_fall : p.fast_fall;
        }
    }
    *loudness_state = input * (fraction_one - coeff) + b * coeff;
    *gain_state = limited * (fraction_one - coeff) + a * coeff;
}

// smooth over a row of bands, from band `from`.
void smooth_bands(const pace& p, const float* input, const float* limited, const float* release,
                  float* gain_states, float* loudness_states, std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t k = from; k < count; ++k)
        smooth(p, input[k], limited[k], release[k], &gain_states[k], &loudness_states[k]);
}

#if ZET_SIMD_AVX2
// smooth for eight bands per step: every branch's coefficient is formed and the branches' conditions,
// the same comparisons, choose among them in the same precedence. Returns how many bands it did.
ZET_TARGET_AVX2 std::uint32_t smooth_bands_avx2(const pace& p, const float* input, const float* limited,
                                                const float* release, float* gain_states,
                                                float* loudness_states, std::uint32_t count) {
    using avx2::select8;
    const __m256 one = _mm256_set1_ps(fraction_one);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 rising = _mm256_set1_ps(p.rising_quiet ? p.quiet_rise : p.fall);
    const __m256 fast_rise = _mm256_set1_ps(p.q->fast_rise);
    const __m256 quick_rise = _mm256_set1_ps(p.q->quick_rise);
    const __m256 q_fall = _mm256_set1_ps(p.q->fall);
    const __m256 q_fast_fall = _mm256_set1_ps(p.q->fast_fall);
    const __m256 released_fall = _mm256_set1_ps(p.q->release_fall);
    const __m256 released_fast_fall = _mm256_set1_ps(p.q->release_fast_fall);
    const __m256 pace_fall = _mm256_set1_ps(p.fall);
    const __m256 pace_fast_fall = _mm256_set1_ps(p.fast_fall);
    const __m256 no_latch = _mm256_castsi256_ps(_mm256_set1_epi32(p.falling_latch ? 0 : -1));
    const __m256 quiet_hold = _mm256_castsi256_ps(_mm256_set1_epi32(p.quiet_hold ? -1 : 0));
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_loadu_ps(input + k);
        const __m256 z = _mm256_loadu_ps(limited + k);
        const __m256 r = _mm256_loadu_ps(release + k);
        const __m256 a = _mm256_loadu_ps(gain_states + k);
        const __m256 b = _mm256_loadu_ps(loudness_states + k);
        const __m256 up = _mm256_and_ps(_mm256_cmp_ps(x, b, _CMP_GE_OQ), _mm256_cmp_ps(z, a, _CMP_GE_OQ));
        const __m256 delta = _mm256_sub_ps(_mm256_div_ps(x, two), _mm256_div_ps(b, two));
        const __m256 fast = _mm256_cmp_ps(delta, _mm256_set1_ps(pace_step), _CMP_GT_OQ);
        const __m256 quick = _mm256_cmp_ps(delta, _mm256_setzero_ps(), _CMP_GT_OQ);
        const __m256 slow_fall =
            _mm256_or_ps(_mm256_cmp_ps(delta, _mm256_set1_ps(-pace_step), _CMP_GT_OQ), no_latch);
        const __m256 releasing = _mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_GT_OQ);
        const __m256 held_lower = _mm256_and_ps(quiet_hold, _mm256_cmp_ps(z, a, _CMP_LT_OQ));
        const __m256 rest = _mm256_sub_ps(one, r);
        const __m256 fall =
            select8(releasing, _mm256_add_ps(_mm256_mul_ps(released_fall, r), _mm256_mul_ps(rest, q_fall)),
                    select8(held_lower, q_fall, pace_fall));
        const __m256 fast_fall = select8(
            releasing, _mm256_add_ps(_mm256_mul_ps(released_fast_fall, r), _mm256_mul_ps(rest, q_fast_fall)),
            select8(held_lower, q_fast_fall, pace_fast_fall));
        const __m256 coeff = select8(
            up, rising,
            select8(fast, fast_rise, select8(quick, quick_rise, select8(slow_fall, fall, fast_fall))));
        const __m256 keep_new = _mm256_sub_ps(one, coeff);
        _mm256_storeu_ps(loudness_states + k,
                         _mm256_add_ps(_mm256_mul_ps(x, keep_new), _mm256_mul_ps(b, coeff)));
        _mm256_storeu_ps(gain_states + k, _mm256_add_ps(_mm256_mul_ps(z, keep_new), _mm256_mul_ps(a, coeff)));
    }
    return k;
}
// The limited gains and the release measures of a row, eight bands per step: limit's scaled clamp
// and release_measure's three outcomes chosen by its comparisons, then the smaller of the row's
// measure and the band's (std::min(a, b) is b < a ? b : a: minps(b, a)). Returns how many bands it did.
ZET_TARGET_AVX2 std::uint32_t limit_and_release_avx2(float gain, float boost, const float* curve,
                                                     const float* loudness_states, const float* trackers,
                                                     float release_row, float* limited, float* release,
                                                     std::uint32_t count) {
    using avx2::clamp8;
    using avx2::select8;
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 half_gain = _mm256_div_ps(_mm256_set1_ps(gain), two);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 span = _mm256_set1_ps(release_span);
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 w = _mm256_loadu_ps(curve + k);
        const __m256 z =
            _mm256_mul_ps(_mm256_add_ps(half_gain, _mm256_div_ps(w, two)), _mm256_set1_ps(boost));
        _mm256_storeu_ps(limited + k,
                         _mm256_mul_ps(two, clamp8(z, limited_floor_half, limited_ceiling_half)));
        const __m256 above =
            _mm256_sub_ps(_mm256_loadu_ps(loudness_states + k), _mm256_loadu_ps(trackers + k));
        const __m256 scaled =
            _mm256_mul_ps(_mm256_mul_ps(above, _mm256_set1_ps(0.727478f)), _mm256_set1_ps(32.0f));
        const __m256 measure = select8(_mm256_cmp_ps(above, zero, _CMP_LE_OQ), zero,
                                       select8(_mm256_cmp_ps(above, span, _CMP_GE_OQ), _mm256_set1_ps(1.0f),
                                               _mm256_mul_ps(scaled, scaled)));
        _mm256_storeu_ps(release + k, _mm256_min_ps(measure, _mm256_set1_ps(release_row)));
    }
    return k;
}
#endif

void smooth_row(simd_path path, const pace& p, const float* input, const float* limited, const float* release,
                float* gain_states, float* loudness_states, std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        k = smooth_bands_avx2(p, input, limited, release, gain_states, loudness_states, count);
#else
    (void)path;
#endif
    smooth_bands(p, input, limited, release, gain_states, loudness_states, k, count);
}

// The curve gains of a row's bands: what each band, measured against its own tracker, would need.
// Eight bands per step on the AVX2 path, each lane forming bandgain_leveller_curve's branches and
// choosing among them by its comparisons; the rest band by band.
#if ZET_SIMD_AVX2
ZET_TARGET_AVX2 inline __m256 leveller_curve8(const gain_curve_row& c, __m256 x) {
    using avx2::select8;
    const __m256 above = _mm256_sub_ps(x, _mm256_set1_ps(c.upper_threshold));
    const __m256 upper_knee = _mm256_xor_ps(
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(above, above), _mm256_set1_ps(c.upper_one_minus_slope)),
                      _mm256_set1_ps(c.upper_knee_factor)),
        _mm256_set1_ps(-0.0f));
    const __m256 upper_line = _mm256_mul_ps(_mm256_set1_ps(-c.upper_one_minus_slope),
                                            _mm256_sub_ps(x, _mm256_set1_ps(c.upper_line_point)));
    const __m256 upper =
        select8(_mm256_cmp_ps(x, _mm256_set1_ps(c.upper_knee_end), _CMP_LT_OQ), upper_knee, upper_line);
    // std::max(x, floor) keeps x unless x < floor.
    const __m256 input = _mm256_max_ps(_mm256_set1_ps(c.input_floor), x);
    const __m256 below = _mm256_sub_ps(input, _mm256_set1_ps(c.lower_threshold));
    const __m256 lower_knee =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(below, below), _mm256_set1_ps(-c.lower_slope_minus_one)),
                      _mm256_set1_ps(c.lower_knee_factor));
    const __m256 lower_line = _mm256_mul_ps(_mm256_set1_ps(c.lower_slope_minus_one),
                                            _mm256_sub_ps(input, _mm256_set1_ps(c.lower_line_point)));
    const __m256 lower =
        select8(_mm256_cmp_ps(input, _mm256_set1_ps(c.lower_knee_start), _CMP_GT_OQ), lower_knee, lower_line);
    const __m256 middle = _mm256_cmp_ps(x, _mm256_set1_ps(c.lower_threshold), _CMP_GT_OQ);
    return select8(_mm256_cmp_ps(x, _mm256_set1_ps(c.upper_threshold), _CMP_GT_OQ), upper,
                   select8(middle, _mm256_setzero_ps(), lower));
}

ZET_TARGET_AVX2 std::uint32_t band_curve_gains_avx2(const gain_curve_row& curve, float reference,
                                                    const float* slow_bands, const float* fast, float* gains,
                                                    std::uint32_t count) {
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = avx2::clamp8(
            _mm256_add_ps(_mm256_sub_ps(_mm256_set1_ps(reference), _mm256_loadu_ps(slow_bands + k)),
                          _mm256_loadu_ps(fast + k)),
            -fraction_one, fraction_one);
        _mm256_storeu_ps(gains + k, leveller_curve8(curve, x));
    }
    return k;
}
#endif

}  // namespace

void bandgain_band_curve_gains(simd_path path, const gain_curve_row& curve, float reference,
                               const float* slow_bands, const float* fast, float* gains,
                               std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) k = band_curve_gains_avx2(curve, reference, slow_bands, fast, gains, count);
#else
    static_cast<void>(path);
#endif
    for (; k < count; ++k)
        gains[k] = bandgain_leveller_curve(clamp_fraction(reference - slow_bands[k] + fast[k]), &curve);
}
void bandgain_limit_and_release(simd_path path, float gain, float boost, const float* curve,
                                const float* loudness_states, const float* trackers, float release_row,
                                float* limited, float* release, std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        k = limit_and_release_avx2(gain, boost, curve, loudness_states, trackers, release_row, limited,
                                   release, count);
#endif
    static_cast<void>(path);
    for (; k < count; ++k) {
        limited[k] = limited_gain(gain, boost, curve[k]);
        release[k] = std::min(release_row, release_measure(loudness_states[k] - trackers[k]));
    }
}

void bandgain_leveller_select_row(bandgain_leveller* leveller, std::uint32_t amount) {
    leveller->amount = std::min<std::uint32_t>(amount, 10);
    leveller->table_row = bandgain_leveller_gain_row(leveller->amount);
    leveller->curve = *leveller->table_row;
}

void bandgain_leveller_restart(const bandgain_control* /*control*/, bandgain_leveller* leveller,
                               std::uint32_t /*band_count*/) {
    for (auto& row : leveller->band_gain_states) row.fill(0.0f);
    leveller->row_gain_states.fill(0.0f);
    for (auto& row : leveller->band_loudness_states) row.fill(loudness_silent);
    leveller->row_loudness_states.fill(loudness_silent);
    leveller->boost_factor = 1.0f;
}

void bandgain_leveller_init(const bandgain_control* control, bandgain_leveller* leveller,
                            std::uint32_t band_count) {
    bandgain_leveller_select_row(leveller, 0);
    leveller->coeffs = &leveller_coeff_sets[control->rate_class];
    leveller->spread = bandgain_spread_for(band_count);
    leveller->quiet_counter = 0;
    leveller->quiet_limit = 5 * control->blocks_per_second;
    leveller->falling_latch = 1;
    leveller->path = simd_widest_path();
    bandgain_leveller_restart(control, leveller, band_count);
}

void bandgain_leveller_gains(const bandgain_control* control, bandgain_leveller* leveller,
                             const bandgain_detector* detector, const bandgain_histogram* histogram,
                             std::uint32_t band_count, std::uint32_t channels, bandgain_scratch* scratch) {
    const std::uint32_t c = channels;  // the combined row
    const std::uint32_t rows = channels + 1;
    for (std::uint32_t r = 0; r < rows; ++r) scratch->leveller_band_gains[r].fill(0.0f);
    if (control->params->leveller_enable == 0) return;

    if (detector->restart != 0) bandgain_leveller_restart(control, leveller, band_count);

    // The curve moves from the loudness leveller's towards the band leveller's own as the trackers settle.
    const float adaptation = detector->adaptation;
    gain_curve_row& curve = leveller->curve;
    const gain_curve_row& start = *histogram->gain_curve;
    const gain_curve_row& own = *leveller->table_row;
    curve.upper_threshold =
        own.upper_threshold * adaptation + start.upper_threshold * (fraction_one - adaptation);
    curve.upper_knee_end = curve.upper_threshold + curve.upper_knee_width;
    curve.upper_line_point = curve.upper_threshold + 0.5f * curve.upper_knee_width;
    curve.upper_slope = own.upper_slope * adaptation + start.upper_slope * (fraction_one - adaptation);
    curve.upper_one_minus_slope = fraction_one - curve.upper_slope;

    const float gain = scratch->leveller_gain;  // G
    const auto& loudness = scratch->row_loudness;
    const auto& fast = scratch->mapped_fast;
    const auto& tracked_rows = histogram->row_trackers;
    const auto& tracked_bands = histogram->band_trackers;
    const auto& slow_rows = histogram->secondary_row_trackers;
    const auto& slow_bands = histogram->secondary_band_trackers;
    auto& work = scratch->work.leveller;
    auto& curve_row = work.row_curve_gains;    // W per row
    auto& curve_band = work.band_curve_gains;  // W per row and band
    for (auto& row : curve_band) row.fill(0.0f);

    // What each row and band would need to reach the leveller's aim.
    const float reference = slow_rows[c] + gain;
    curve_row[c] = bandgain_leveller_curve(gain + loudness[c], &curve);
    bandgain_band_curve_gains(leveller->path, curve, reference, slow_bands[c].data(), fast[c].data(),
                              curve_band[c].data(), band_count);
    for (std::uint32_t r = 0; r < c; ++r) {
        curve_row[r] =
            bandgain_leveller_curve(clamp_fraction(reference - slow_rows[r] + loudness[r]), &curve);
        bandgain_band_curve_gains(leveller->path, curve, reference, slow_bands[r].data(), fast[r].data(),
                                  curve_band[r].data(), band_count);
    }

    // Quiet programme gets less boost.
    const float combined_loudness = loudness[c];
    if (combined_loudness >= audible_loudness) {
        leveller->quiet_counter = 0;
        leveller->boost_factor = 1.0f;
    } else {
        leveller->quiet_counter = std::min(leveller->quiet_limit, leveller->quiet_counter + 1);
        if (gain + curve_row[c] <= 0.0f) {
            leveller->boost_factor = 1.0f;
        } else if (combined_loudness < boost_floor_loudness) {
            leveller->boost_factor = 0.0f;
        } else {
            const float x = (combined_loudness - boost_floor_loudness) * 0.5845423f * 4.0f;
            leveller->boost_factor = x * x * x * x * x;
        }
    }

    // The band gains stay between what the row asks for now and what it asked for at its held loudness.
    const float held = std::min(slow_rows[c], leveller->row_loudness_states[c]);
    const float held_gain = bandgain_leveller_curve(gain + held, &curve);
    const float now_gain = curve_row[c];
    float lower;
    float upper;
    if (held < combined_loudness) {
        lower = now_gain;
        upper = held_gain;
    } else {
        lower = held_gain;
        upper = now_gain;
    }
    bound_row(leveller->path, curve_band[c].data(), lower, upper, band_count);
    for (std::uint32_t r = 0; r < c; ++r) {
        curve_row[r] = bound(curve_row[r], lower, upper);
        const float row_held = std::min(slow_rows[r], leveller->row_loudness_states[r]);
        const float row_held_gain =
            bandgain_leveller_curve(slow_rows[c] + gain - slow_rows[r] + row_held, &curve);
        if (row_held < loudness[r])
            bound_row(leveller->path, curve_band[r].data(), curve_row[r], row_held_gain, band_count);
        else
            bound_row(leveller->path, curve_band[r].data(), row_held_gain, curve_row[r], band_count);
    }

    // Falling programme: no row or band boosts more than the loud bands of the combined row allow.
    if (slow_rows[c] >= combined_loudness) {
        const float row_reach = channels == 2 ? 0.0429553f : 0.0680825f;
        const float band_reach = slow_rows[c] - cap_reach;
        float cap = curve_row[c];
        for (std::uint32_t k = 0; k < band_count; ++k)
            if (slow_bands[c][k] > band_reach) cap = std::min(cap, curve_band[c][k]);
        curve_row[c] = cap;
        cap_row(leveller->path, curve_band[c].data(), cap, band_count);
        float row_cap = cap;
        for (std::uint32_t r = 0; r < c; ++r) {
            if (!(slow_rows[r] > slow_rows[c] - row_reach)) continue;
            row_cap = std::min(row_cap, curve_row[r]);
            for (std::uint32_t k = 0; k < band_count; ++k)
                if (slow_bands[r][k] > band_reach) row_cap = std::min(row_cap, curve_band[r][k]);
        }
        for (std::uint32_t r = 0; r < c; ++r) {
            curve_row[r] = std::min(row_cap, curve_row[r]);
            cap_row(leveller->path, curve_band[r].data(), row_cap, band_count);
        }
    }

    // Limited gains Z: (G + W) times the boost factor, within -0.99999988 ... +11.17 dB.
    const float boost = leveller->boost_factor;
    auto& limited_row = work.row_limited;
    auto& limited_band = work.band_limited;
    // With them, the release measure from the previous block's loudness states against the trackers.
    auto& release_row = work.row_release;
    auto& release_band = work.band_release;
    for (std::uint32_t r = 0; r < rows; ++r) {
        limited_row[r] = limited_gain(gain, boost, curve_row[r]);
        release_row[r] = release_measure(leveller->row_loudness_states[r] - tracked_rows[r]);
        release_band[r].fill(0.0f);
        bandgain_limit_and_release(leveller->path, gain, boost, curve_band[r].data(),
                                   leveller->band_loudness_states[r].data(), tracked_bands[r].data(),
                                   release_row[r], limited_band[r].data(), release_band[r].data(),
                                   band_count);
    }

    // This block's pace.
    const float held_flux = detector->held_flux;
    const float held_weighted_flux = detector->held_weighted_flux;
    pace p{};
    p.q = leveller->coeffs;
    p.quiet_rise = bandgain_coefficient_curve(
        quiet_rise_coefficient_curve,
        (0.0025f * held_flux + 0.125f * (fraction_one - held_flux)) * control->rate_ratio);
    p.fall = p.q->fall * held_weighted_flux + (fraction_one - held_weighted_flux);
    p.fast_fall = fraction_one - held_weighted_flux + held_weighted_flux * p.q->fast_fall;
    if (detector->new_weighted_flux_peak != 0)
        leveller->falling_latch =
            combined_loudness / 2.0f - leveller->row_loudness_states[c] / 2.0f <= -pace_step ? 1 : 0;
    p.falling_latch = leveller->falling_latch != 0;
    p.quiet_hold = leveller->quiet_counter >= leveller->quiet_limit;
    p.rising_quiet = leveller->row_loudness_states[c] <= combined_loudness &&
                     limited_row[c] >= leveller->row_gain_states[c] &&
                     leveller->row_loudness_states[c] < audible_loudness;

    smooth(p, loudness[c], limited_row[c], release_row[c], &leveller->row_gain_states[c],
           &leveller->row_loudness_states[c]);
    smooth_row(leveller->path, p, fast[c].data(), limited_band[c].data(), release_band[c].data(),
               leveller->band_gain_states[c].data(), leveller->band_loudness_states[c].data(), band_count);
    for (std::uint32_t r = 0; r < c; ++r)
        smooth(p, loudness[r], limited_row[r], release_row[r], &leveller->row_gain_states[r],
               &leveller->row_loudness_states[r]);
    for (std::uint32_t r = 0; r < c; ++r)
        smooth_row(leveller->path, p, fast[r].data(), limited_band[r].data(), release_band[r].data(),
                   leveller->band_gain_states[r].data(), leveller->band_loudness_states[r].data(),
                   band_count);

    // Spread over the neighbours; a band that releases keeps more of its own gain.
    const band_spread& spread = *leveller->spread;
    // Every band takes the nine taps in the same fixed loop over the states with four zeros on each
    // side, which the compiler runs over several bands at once. A tap on a zero adds a zero, which
    // leaves the sum as it is: the sum starts at +0 and is never -0, so each band's sum is the one
    // over its neighbours alone, in their order.
    for (std::uint32_t r = 0; r < rows; ++r) {
        const bandgain_row& states = leveller->band_gain_states[r];
        std::array<float, bandgain_bands + 2 * spread_reach> padded{};
        std::copy_n(states.begin(), band_count, padded.begin() + spread_reach);
        bandgain_row sums;
        for (std::uint32_t j = 0; j < band_count; ++j) {
            float sum = 0.0f;
            for (std::uint32_t t = 0; t <= 2 * spread_reach; ++t)
                sum = sum +
                      spread.kernel[t < spread_reach ? spread_reach - t : t - spread_reach] * padded[j + t];
            sums[j] = sum;
        }
        for (std::uint32_t j = 0; j < band_count; ++j) {
            float spread_gain = spread.normalisers[j] * sums[j];
            if (spread_gain > states[j])
                spread_gain = spread_gain + (states[j] - spread_gain) * release_band[r][j];
            scratch->leveller_band_gains[r][j] = spread_gain;
        }
    }
}

}  // namespace zet
