// Stage 7, band emphasis: the programme's band-by-band loudness balance is followed per band (fast
// rises, slow falls) and compared with the target balance of the user curve; the differences, steered
// and scaled by the emphasis amount, become per-band gains.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/avx2_lanes.h"
#include "dsp/level.h"

namespace zet {

namespace {

constexpr float emphasis_gain_offset = 0.0015492858f;
constexpr float gain_scale_slope = 0.50426483f;  // loudness to the exponent of the band power
constexpr float gain_scale_offset = 0.09498166f;
constexpr float power_exponent_low = -0.3465736f;
constexpr float power_exponent_high = 0.16758925f;
constexpr gain_mant_exp band_power_scale{0.7213475f, 7};  // 2^(92.33 x) = e^(64 x)
constexpr float band_power_factor = 0.72f;
constexpr std::int32_t band_power_shift = 15;
constexpr float balance_scale = 0.6944444f;
constexpr gain_mant_exp balance_log_scale{0.6872849f, -6};  // about 0.010738826 log2
constexpr float log_step = 0.010738826f;                    // balance_log_scale's value: one octave of power
constexpr float curve_full = 0.044505253f;
constexpr float curve_offset = 0.33043253f;
constexpr float programme_full = 0.71208405f;
constexpr float programme_offset = 0.28747723f;
constexpr float negligible = 0.966f;

// One side of the balance: 1 when the share reaches `full`, -1 when it is negligible, else its log.
float balance_side(float share, std::int32_t shift, float full, std::int32_t negligible_shift, float offset) {
    bool reaches_full;
    if (shift >= 3)
        reaches_full = dsp_ldexp(share, 3 - shift) >= full;
    else
        reaches_full = share >= dsp_ldexp(full, shift - 3);
    if (reaches_full) return 1.0f;
    if (share <= dsp_ldexp(negligible, -std::clamp(negligible_shift - shift, -60, 60))) return -1.0f;
    return 4.0f *
           (offset - static_cast<float>(shift) * log_step + dsp_linear_to_level(share, 0, balance_log_scale));
}

// balance_side's constants for one shift: which comparison decides "full" and its bound, the bound
// of "negligible", and offset - shift * log_step.
struct balance_bounds {
    bool scale_share;  // shift >= 3: the share scaled by 2^(3 - shift) is compared with full
    float full_bound;  // full, or full scaled by 2^(shift - 3)
    float negligible_bound;
    float offset;
};

balance_bounds bounds_of(std::int32_t shift, float full, std::int32_t negligible_shift, float offset) {
    balance_bounds b{};
    b.scale_share = shift >= 3;
    b.full_bound = b.scale_share ? full : dsp_ldexp(full, shift - 3);
    b.negligible_bound = dsp_ldexp(negligible, -std::clamp(negligible_shift - shift, -60, 60));
    b.offset = offset - static_cast<float>(shift) * log_step;
    return b;
}

#if ZET_SIMD_AVX2
// balance_side for eight shares of one shift: both outcomes of the bounds and the logarithm are
// formed, and the same comparisons choose. The logarithm is dsp_linear_to_level's operations lane
// by lane (its normalising shift from the exponent field, 0 ... 60, and the scalings by powers of
// two within range, as products). A share scaled by 2^(3 - shift) needs 3 - shift >= -126.
ZET_TARGET_AVX2 __m256 balance_side8(__m256 share, std::int32_t shift, const balance_bounds& b) {
    using avx2::select8;
    const __m256 scaled =
        b.scale_share ? _mm256_mul_ps(share, avx2::power_of_two8(_mm256_set1_epi32(3 - shift))) : share;
    const __m256 full = _mm256_cmp_ps(scaled, _mm256_set1_ps(b.full_bound), _CMP_GE_OQ);
    const __m256 small = _mm256_cmp_ps(share, _mm256_set1_ps(b.negligible_bound), _CMP_LE_OQ);
    const __m256 level = avx2::linear_to_level8(share, _mm256_setzero_si256(), balance_log_scale);
    const __m256 value = _mm256_mul_ps(_mm256_set1_ps(4.0f), _mm256_add_ps(_mm256_set1_ps(b.offset), level));
    return select8(full, _mm256_set1_ps(1.0f), select8(small, _mm256_set1_ps(-1.0f), value));
}

// The differences of eight bands at a time; returns how many bands it did.
ZET_TARGET_AVX2 std::uint32_t balance_differences_avx2(float sum, const float* target_profile,
                                                       std::int32_t target_shift, const float* weighted,
                                                       std::int32_t shift, float steer,
                                                       std::uint32_t band_count, float* difference) {
    if (target_shift > 129 || shift > 129) return 0;  // 2^(3 - shift) below the normal range
    const balance_bounds target_bounds = bounds_of(target_shift, curve_full, 54, curve_offset);
    const balance_bounds programme_bounds = bounds_of(shift, programme_full, 50, programme_offset);
    const __m256 scale = _mm256_set1_ps(balance_scale);
    const __m256 two = _mm256_set1_ps(2.0f);
    std::uint32_t k = 0;
    for (; k + 8 <= band_count; k += 8) {
        const __m256 target_share =
            _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(sum), _mm256_loadu_ps(target_profile + k)), scale);
        const __m256 target = balance_side8(target_share, target_shift, target_bounds);
        const __m256 programme =
            balance_side8(_mm256_mul_ps(_mm256_loadu_ps(weighted + k), scale), shift, programme_bounds);
        _mm256_storeu_ps(difference + k, _mm256_mul_ps(_mm256_sub_ps(_mm256_div_ps(target, two),
                                                                     _mm256_div_ps(programme, two)),
                                                       _mm256_set1_ps(steer)));
    }
    return k;
}
#endif

// The band followers: they rise fast, fall at the rate's fall coefficient and never below the
// long-term power; direction is +1 for a band at or above its follower, -1 otherwise.
void follow_band_powers(simd_path path, const float* now_power, const float* long_power,
                        const std::array<float, 20>& rise, float fall, float* followers,
                        std::int32_t* direction, std::uint32_t band_count);
// The targets move slowly in steady programme; a lower target on a rising band is taken at once.
void move_targets(simd_path path, const float* difference, const std::int32_t* direction,
                  const std::array<float, 20>& blend, float held, float adaptation, float* targets,
                  std::uint32_t band_count);

#if ZET_SIMD_AVX2
// Both, eight bands per step: each lane forms the branches and the scalar comparisons choose among
// them (std::max(a, b) keeps a unless a < b: _mm256_max_ps(b, a)). Return how many bands they did.
ZET_TARGET_AVX2 std::uint32_t follow_band_powers_avx2(const float* now_power, const float* long_power,
                                                      const float* rise, float fall, float* followers,
                                                      std::int32_t* direction, std::uint32_t band_count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 fall_keep = _mm256_set1_ps(fall);
    const __m256 fall_new = _mm256_set1_ps(1.0f - fall);
    std::uint32_t k = 0;
    for (; k + 8 <= band_count; k += 8) {
        const __m256 now = _mm256_loadu_ps(now_power + k);
        const __m256 lasting = _mm256_loadu_ps(long_power + k);
        const __m256 follower = _mm256_loadu_ps(followers + k);
        const __m256 r = _mm256_loadu_ps(rise + k);
        const __m256 up = _mm256_cmp_ps(now, follower, _CMP_GE_OQ);
        const __m256 risen =
            _mm256_add_ps(_mm256_mul_ps(now, _mm256_sub_ps(one, r)), _mm256_mul_ps(r, follower));
        const __m256 fallen = _mm256_max_ps(
            _mm256_add_ps(_mm256_mul_ps(fall_new, now), _mm256_mul_ps(fall_keep, follower)), lasting);
        const __m256 held_up = _mm256_cmp_ps(lasting, follower, _CMP_LE_OQ);
        _mm256_storeu_ps(followers + k, avx2::select8(up, risen, avx2::select8(held_up, fallen, lasting)));
        // +1 where up (all bits set, shifted to 1), -1 elsewhere.
        const __m256i up_bits = _mm256_castps_si256(up);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(direction + k),
                            _mm256_or_si256(_mm256_srli_epi32(up_bits, 31),
                                            _mm256_andnot_si256(up_bits, _mm256_set1_epi32(-1))));
    }
    return k;
}

ZET_TARGET_AVX2 std::uint32_t move_targets_avx2(const float* difference, const std::int32_t* direction,
                                                const float* blend, float held, float adaptation,
                                                float* targets, std::uint32_t band_count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 spare = _mm256_set1_ps(1.0f - held);
    std::uint32_t k = 0;
    for (; k + 8 <= band_count; k += 8) {
        const __m256 d = _mm256_loadu_ps(difference + k);
        const __m256 target = _mm256_loadu_ps(targets + k);
        const __m256i dir = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(direction + k));
        const __m256 rising = _mm256_castsi256_ps(_mm256_cmpeq_epi32(dir, _mm256_set1_epi32(1)));
        const __m256 falling = _mm256_castsi256_ps(_mm256_cmpeq_epi32(dir, _mm256_set1_epi32(-1)));
        const __m256 at_once = _mm256_and_ps(_mm256_cmp_ps(target, d, _CMP_GT_OQ), rising);
        const __m256 blended = _mm256_and_ps(_mm256_cmp_ps(target, d, _CMP_LT_OQ), falling);
        const __m256 blend_keep =
            _mm256_add_ps(spare, _mm256_mul_ps(_mm256_loadu_ps(blend + k), _mm256_set1_ps(held)));
        const __m256 keep = _mm256_mul_ps(
            avx2::select8(at_once, _mm256_setzero_ps(), avx2::select8(blended, blend_keep, one)),
            _mm256_set1_ps(adaptation));
        _mm256_storeu_ps(targets + k, _mm256_add_ps(_mm256_mul_ps(d, _mm256_sub_ps(one, keep)),
                                                    _mm256_mul_ps(keep, target)));
    }
    return k;
}
#endif

void follow_band_powers(simd_path path, const float* now_power, const float* long_power,
                        const std::array<float, 20>& rise, float fall, float* followers,
                        std::int32_t* direction, std::uint32_t band_count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        k = follow_band_powers_avx2(now_power, long_power, rise.data(), fall, followers, direction,
                                    band_count);
#else
    static_cast<void>(path);
#endif
    for (; k < band_count; ++k) {
        float& follower = followers[k];
        if (now_power[k] >= follower) {
            direction[k] = 1;
            follower = now_power[k] * (1.0f - rise[k]) + rise[k] * follower;
        } else {
            direction[k] = -1;
            if (long_power[k] <= follower)
                follower = std::max(long_power[k], (1.0f - fall) * now_power[k] + fall * follower);
            else
                follower = long_power[k];
        }
    }
}

void move_targets(simd_path path, const float* difference, const std::int32_t* direction,
                  const std::array<float, 20>& blend, float held, float adaptation, float* targets,
                  std::uint32_t band_count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        k = move_targets_avx2(difference, direction, blend.data(), held, adaptation, targets, band_count);
#else
    static_cast<void>(path);
#endif
    for (; k < band_count; ++k) {
        float& target = targets[k];
        float keep;
        if (target > difference[k] && direction[k] == 1)
            keep = 0.0f;
        else if (target < difference[k] && direction[k] == -1)
            keep = 1.0f - held + blend[k] * held;
        else
            keep = 1.0f;
        keep = keep * adaptation;
        target = difference[k] * (1.0f - keep) + keep * target;
    }
}
}  // namespace

void bandgain_balance_differences(simd_path path, float sum, const float* target_profile,
                                  std::int32_t target_shift, const float* weighted, std::int32_t shift,
                                  float steer, std::uint32_t band_count, float* difference) {
    std::uint32_t from = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        from = balance_differences_avx2(sum, target_profile, target_shift, weighted, shift, steer, band_count,
                                        difference);
#endif
    static_cast<void>(path);
    for (std::uint32_t k = from; k < band_count; ++k) {
        const float target =
            balance_side(sum * target_profile[k] * balance_scale, target_shift, curve_full, 54, curve_offset);
        const float programme =
            balance_side(weighted[k] * balance_scale, shift, programme_full, 50, programme_offset);
        difference[k] = (target / 2.0f - programme / 2.0f) * steer;
    }
}

std::int32_t bandgain_balance_profile(float* weighted, float* sum, const float* input,
                                      const bandgain_emphasis* emphasis, std::uint32_t count) {
    const auto& weights = *emphasis->profile_weights;
    float largest = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) largest = std::max(largest, input[i]);
    const std::int32_t shift = dsp_normalising_shift(largest);

    bandgain_row scaled{};
    float cube_sum = 0.0f;
    float weighted_square_sum = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        scaled[i] = dsp_ldexp(input[i], shift);
        cube_sum = cube_sum + scaled[i] * scaled[i] * scaled[i] / 32.0f;
        weighted_square_sum = weighted_square_sum + weights[i] * (scaled[i] * scaled[i]) / 32.0f;
    }
    // A / (16 B) from the normalised mantissas of both sums.
    float ratio = 0.0f;
    if (cube_sum > 0.0f && weighted_square_sum > 0.0f) {
        const std::int32_t cube_shift = dsp_normalising_shift(cube_sum);
        const std::int32_t square_shift = dsp_normalising_shift(weighted_square_sum);
        const float quotient = dsp_clipped_ratio(dsp_ldexp(cube_sum, cube_shift) * 0.5f,
                                                 dsp_ldexp(weighted_square_sum, square_shift));
        ratio = dsp_ldexp(quotient, square_shift - cube_shift - 3);
    }
    float total = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        weighted[i] = std::max(scaled[i] / 4.0f, 2.0f * ratio * weights[i]);
        total = total + weighted[i];
    }
    *sum = total / 16.0f;
    return shift;
}

#if ZET_SIMD_AVX2
namespace {

// The spread of eight bands per step, each lane taking its nine taps in order and saturating as the
// portable loop does; the last, partial group's normalisers come from a padded copy and only its
// bands are stored.
ZET_TARGET_AVX2 void emphasis_spread_avx2(const band_spread& spread, const float* padded, std::uint32_t count,
                                          float* output) {
    constexpr std::uint32_t reach = 4;
    alignas(32) std::array<float, 24> normalisers{};
    std::copy_n(spread.normalisers.begin(), count, normalisers.begin());
    const __m256 floor = _mm256_set1_ps(-1.0f);
    for (std::uint32_t i = 0; i < count; i += 8) {
        const __m256 normaliser = _mm256_load_ps(&normalisers[i]);
        __m256 sum = _mm256_setzero_ps();
        for (std::uint32_t t = 0; t <= 2 * reach; ++t) {
            const __m256 term =
                _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(padded + i + t), normaliser),
                              _mm256_set1_ps(spread.kernel[t < reach ? reach - t : t - reach]));
            sum = _mm256_add_ps(sum, term);
            const __m256 saturated =
                _mm256_or_ps(_mm256_cmp_ps(term, floor, _CMP_LE_OQ), _mm256_cmp_ps(sum, floor, _CMP_LE_OQ));
            sum = avx2::select8(saturated, floor, sum);
        }
        if (i + 8 <= count) {
            _mm256_storeu_ps(output + i, sum);
        } else {
            alignas(32) std::array<float, 8> part{};
            _mm256_store_ps(part.data(), sum);
            std::copy_n(part.begin(), count - i, output + i);
        }
    }
}

}  // namespace
#endif

void bandgain_emphasis_spread(simd_path path, const bandgain_emphasis* emphasis, const float* input,
                              std::uint32_t count, float* output) {
    const band_spread& spread = *emphasis->spread;
    // Every band takes the nine taps in one fixed loop over the input with four zeros on each side. A
    // tap on a zero adds +0: that leaves the sum (never -0, as it starts at +0) as it is and saturates
    // nothing, so each band's sum is the one over its neighbours alone, in their order.
    constexpr std::uint32_t reach = 4;
    count = std::min(count, bandgain_bands);
    std::array<float, bandgain_bands + 8 + 2 * reach> padded{};
    std::copy_n(input, count, padded.begin() + reach);
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) {
        emphasis_spread_avx2(spread, padded.data(), count, output);
        return;
    }
#else
    static_cast<void>(path);
#endif
    for (std::uint32_t i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (std::uint32_t t = 0; t <= 2 * reach; ++t) {
            const float term =
                padded[i + t] * spread.normalisers[i] * spread.kernel[t < reach ? reach - t : t - reach];
            sum = sum + term;
            if (term <= -1.0f || sum <= -1.0f) sum = -1.0f;
        }
        output[i] = sum;
    }
}

void bandgain_emphasis_init(bandgain_control* control, bandgain_emphasis* emphasis,
                            std::uint32_t band_count) {
    const std::int32_t rate_class = control->rate_class;
    emphasis->gain_offset = emphasis_gain_offset;
    emphasis->profile_weights = &profile_weights;
    emphasis->blend_coeffs = &emphasis_blend_coefficients[rate_class];
    emphasis->rise_coeffs = &emphasis_rise_coefficients[rate_class];
    emphasis->fall_coeff = emphasis_fall_coefficients[rate_class];
    emphasis->target_profile.fill(0.0f);
    emphasis->profile_sum = 0.0f;
    emphasis->profile_shift = 0;
    emphasis->first_block = 1;
    emphasis->band_followers.fill(0.0f);
    emphasis->targets.fill(0.0f);
    emphasis->spread = bandgain_spread_for(band_count);
    control->params->emphasis_enable = 1;
    control->params->emphasis_amount = 0.7f;
}

void bandgain_emphasis_curve(bandgain_emphasis* emphasis, const float* curve_factors, std::uint32_t count) {
    count = std::min(count, bandgain_bands);
    emphasis->first_block = 1;
    bandgain_row weighted{};
    float sum = 0.0f;
    const std::int32_t shift =
        bandgain_balance_profile(weighted.data(), &sum, curve_factors, emphasis, count);
    emphasis->target_profile.fill(0.0f);
    emphasis->profile_shift = 0;
    if (sum > 0.0f) {
        // Each band's share of the sum, normalised so that the largest lies in [0.5, 1).
        const std::int32_t sum_shift = dsp_normalising_shift(sum);
        const float normalised_sum = dsp_ldexp(sum, sum_shift);
        bandgain_row share{};
        float largest = 0.0f;
        for (std::uint32_t i = 0; i < count; ++i) {
            share[i] = dsp_clipped_ratio(dsp_ldexp(weighted[i], sum_shift - 4), normalised_sum);
            largest = std::max(largest, share[i]);
        }
        const std::int32_t share_shift = dsp_normalising_shift(largest);
        for (std::uint32_t i = 0; i < count; ++i)
            emphasis->target_profile[i] = dsp_ldexp(share[i], share_shift);
        emphasis->profile_shift = share_shift;
    }
    emphasis->profile_sum = dsp_ldexp(sum, -shift);
}

void bandgain_emphasis_gains(const bandgain_control* control, bandgain_emphasis* emphasis,
                             const bandgain_detector* detector, const bandgain_histogram* histogram,
                             std::uint32_t band_count, bandgain_scratch* scratch) {
    const bandgain_params* params = control->params;
    const std::uint32_t c = control->channels;
    bandgain_row& gains = scratch->emphasis_gains;
    gains.fill(0.0f);

    if (detector->restart != 0) {
        emphasis->first_block = 1;
        std::fill(emphasis->band_followers.begin(), emphasis->band_followers.begin() + band_count, 0.0f);
        std::fill(emphasis->targets.begin(), emphasis->targets.begin() + band_count, 0.0f);
    }

    // Band powers of the programme now (with the leveller's gains) and in the long term.
    const float leveller_gain = histogram->leveller_gain;
    const bandgain_row& fast = scratch->mapped_fast[c];
    const bandgain_row& leveller = scratch->leveller_band_gains[c];
    const bandgain_row& long_term = histogram->secondary_band_trackers[c];
    bandgain_row now_exponent{};
    bandgain_row long_exponent{};
    for (std::uint32_t k = 0; k < bandgain_bands; ++k) {
        now_exponent[k] =
            std::clamp(gain_scale_slope * (fast[k] / 2.0f + leveller[k] / 2.0f) - gain_scale_offset,
                       power_exponent_low, power_exponent_high);
        long_exponent[k] =
            std::clamp(gain_scale_slope * (long_term[k] / 2.0f + leveller_gain / 2.0f) - gain_scale_offset,
                       power_exponent_low, power_exponent_high);
    }
    std::array<gain_mant_exp, bandgain_bands> records{};
    bandgain_row now_power{};
    bandgain_row long_power{};
    dsp_levels_to_gain_records(records.data(), now_exponent.data(), band_power_scale, bandgain_bands);
    for (std::uint32_t k = 0; k < bandgain_bands; ++k)
        now_power[k] = dsp_ldexp(band_power_factor * records[k].mantissa,
                                 -std::min(band_power_shift - records[k].exponent, 60));
    dsp_levels_to_gain_records(records.data(), long_exponent.data(), band_power_scale, bandgain_bands);
    for (std::uint32_t k = 0; k < bandgain_bands; ++k)
        long_power[k] = dsp_ldexp(band_power_factor * records[k].mantissa,
                                  -std::min(band_power_shift - records[k].exponent, 60));

    std::array<std::int32_t, bandgain_bands> direction{};
    follow_band_powers(control->loudness.path, now_power.data(), long_power.data(), *emphasis->rise_coeffs,
                       emphasis->fall_coeff, emphasis->band_followers.data(), direction.data(), band_count);

    bandgain_row weighted{};
    float sum = 0.0f;
    const std::int32_t shift = bandgain_balance_profile(
        weighted.data(), &sum, emphasis->band_followers.data(), emphasis, band_count);
    if (sum > 0.0f && emphasis->profile_sum > 0.0f) {
        // Target balance against the programme's, both on a log scale.
        const std::int32_t target_shift = shift + emphasis->profile_shift;
        bandgain_row difference{};
        bandgain_balance_differences(control->loudness.path, sum, emphasis->target_profile.data(),
                                     target_shift, weighted.data(), shift, params->steer_b, band_count,
                                     difference.data());

        if (emphasis->first_block != 0) {
            emphasis->first_block = 0;
            std::copy(difference.begin(), difference.begin() + band_count, emphasis->targets.begin());
        } else {
            move_targets(control->loudness.path, difference.data(), direction.data(), *emphasis->blend_coeffs,
                         detector->held_weighted_flux, detector->adaptation, emphasis->targets.data(),
                         band_count);
        }

        // Switched off, the stage keeps its followers and targets moving but gives no gains: the
        // spread would be cleared below.
        if (params->emphasis_enable != 0) {
            bandgain_emphasis_spread(control->loudness.path, emphasis, emphasis->targets.data(), band_count,
                                     gains.data());
            for (std::uint32_t k = 0; k < band_count; ++k)
                gains[k] = (gains[k] / 2.0f + emphasis->gain_offset) * params->emphasis_amount;
        }
    }

    if (params->emphasis_enable == 0) std::fill(gains.begin(), gains.begin() + band_count, 0.0f);
    for (std::uint32_t k = 0; k < band_count; ++k) gains[k] = 4.0f * gains[k];
}

}  // namespace zet
