// Stage 9: the compensation value, the leveller band gains and the emphasis gains applied to each row's
// loudness values, mapped back to levels and turned into one gain per band row and band, kept
// consistent with the combined row and offset by the references, the gain offset and the upper-band
// corrections.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/avx2_lanes.h"

namespace zet {

namespace {

// With the factors 32 and 8 in the weight formula, the slope is 40 per unit of deviation, and 40
// times this limit is about 1. The weight therefore runs down to about zero at the limit instead
// of stepping; a change to either needs the other changed too.
constexpr float leveller_deviation_limit = 0.024999997f;
constexpr float shortfall_share = 0.25406066f;  // of a loudness shortfall kept in the residual
// Twice shortfall_share. The payback halves its product, so a unit of room pays off as much
// residual as a unit of shortfall put in.
constexpr float payback_share = 0.5081213f;
// Four times its magnitude is about 3.936, the reciprocal of shortfall_share: it takes an amount
// on the residual's scale back to the loudness scale. The negative sign turns a positive overshoot
// into a reduction.
constexpr float payback_slope = -0.984017f;

float clamp_fraction(float x) {
    return std::clamp(x, -fraction_one, fraction_one);
}

// A gain that would push the loudness value below its floor keeps the shortfall in the residual, which
// later gains pay back when they leave room. Inline in the band loop, which applies three gains to
// every row and band.
[[gnu::always_inline]] inline void apply_loudness_gain(float gain, float* loudness, float* residual) {
    // The caller starts the residual at zero. From there it stays at or below zero: a shortfall
    // lowers it, and a payback that crosses zero resets it.
    const float value = *loudness;
    // The exact value -1 marks silence. It is sticky: once a value or a gain is -1 the result is
    // -1, no later positive gain brings it back, and the residual is left as it was.
    if (value == -1.0f || gain == -1.0f) {
        *loudness = -1.0f;
        return;
    }
    float sum = value + gain;
    float v = value;
    // For example, value -0.7 and gain -0.5 give a sum of -1.2: the shortfall of about -0.2 lowers
    // the residual by about 0.051, and taking it off v first makes the sum land on the floor.
    if (sum < -fraction_one) {
        const float shortfall = sum + fraction_one;
        *residual = clamp_fraction(*residual + shortfall_share * shortfall);
        sum = clamp_fraction(v - shortfall) + gain;
    } else if (*residual < 0.0f) {
        *residual = clamp_fraction(*residual + payback_share * (sum + fraction_one) / 2.0f);
        // Only the part above zero is more than was owed. With a residual of -0.05 and room of
        // 0.4, the payback is 0.1016 and 0.0516 is left over.
        if (*residual > 0.0f) {
            // The leftover, converted to loudness, is taken off v before the gain is added: 0.0516
            // becomes about 0.203. The inner clamp limits the reduction to 1.
            v = clamp_fraction(v + 4.0f * std::clamp(payback_slope * *residual, -0.25f, 0.24999997f));
            *residual = 0.0f;
        }
        // v still equals value unless the residual was paid off just above, so a partial payback
        // leaves the loudness sum unchanged.
        sum = v + gain;
    }
    *loudness = clamp_fraction(sum);
}

#if ZET_SIMD_AVX2
// apply_loudness_gain for eight bands: both branches and the plain sum are formed, and the same
// comparisons choose among them; each value is the scalar operations' in their order.
ZET_TARGET_AVX2 inline void apply_loudness_gain8(__m256 gain, __m256* loudness, __m256* residual) {
    using avx2::clamp8;
    using avx2::select8;
    // Silence is compared with and written as exactly -1, while the ordinary clamps use
    // fraction_one, as in the scalar function; the two constants must not be swapped.
    const __m256 silent = _mm256_set1_ps(-1.0f);
    const __m256 one = _mm256_set1_ps(fraction_one);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 value = *loudness;
    const __m256 r = *residual;
    // Lanes that the scalar function leaves early. Their other results are still computed here and
    // are thrown away by the last two selects.
    const __m256 dead =
        _mm256_or_ps(_mm256_cmp_ps(value, silent, _CMP_EQ_OQ), _mm256_cmp_ps(gain, silent, _CMP_EQ_OQ));
    const __m256 sum = _mm256_add_ps(value, gain);
    const __m256 falls_short = _mm256_cmp_ps(sum, _mm256_set1_ps(-fraction_one), _CMP_LT_OQ);
    // sum < -1: the shortfall goes into the residual.
    const __m256 shortfall = _mm256_add_ps(sum, one);
    // Formed for all lanes, but meaningful only where falls_short holds; elsewhere the value
    // called shortfall is positive and is the room above the floor.
    const __m256 short_residual =
        clamp8(_mm256_add_ps(r, _mm256_mul_ps(_mm256_set1_ps(shortfall_share), shortfall)), -fraction_one,
               fraction_one);
    const __m256 short_sum =
        _mm256_add_ps(clamp8(_mm256_sub_ps(value, shortfall), -fraction_one, fraction_one), gain);
    // Else a negative residual is paid back.
    const __m256 paying = _mm256_andnot_ps(falls_short, _mm256_cmp_ps(r, zero, _CMP_LT_OQ));
    // Reuses shortfall as the room, since both are sum + fraction_one. Multiplying before dividing
    // by two keeps the scalar order of operations.
    const __m256 paid = clamp8(
        _mm256_add_ps(
            r, _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(payback_share), shortfall), _mm256_set1_ps(2.0f))),
        -fraction_one, fraction_one);
    const __m256 paid_off = _mm256_cmp_ps(paid, zero, _CMP_GT_OQ);
    // In the lanes that use it paid is positive and the slope negative, so this lowers the value.
    const __m256 raised =
        clamp8(_mm256_add_ps(value, _mm256_mul_ps(_mm256_set1_ps(4.0f),
                                                  clamp8(_mm256_mul_ps(_mm256_set1_ps(payback_slope), paid),
                                                         -0.25f, 0.24999997f))),
               -fraction_one, fraction_one);
    const __m256 pay_sum = _mm256_add_ps(select8(paid_off, raised, value), gain);
    const __m256 pay_residual = select8(paid_off, zero, paid);
    // The nesting follows the scalar if / else if: a shortfall wins over a payback, and the plain
    // sum is left when neither applies.
    const __m256 new_sum = select8(falls_short, short_sum, select8(paying, pay_sum, sum));
    const __m256 new_residual = select8(falls_short, short_residual, select8(paying, pay_residual, r));
    *loudness = select8(dead, silent, clamp8(new_sum, -fraction_one, fraction_one));
    *residual = select8(dead, r, new_residual);
}

// Carries loudness and residual in registers through the three gains and stores them once per
// group. Returns a multiple of eight, so that for 20 bands it gives 16 and the caller's scalar
// loop does the last four.
ZET_TARGET_AVX2 std::uint32_t apply_loudness_gains_avx2(float compensation, const float* leveller,
                                                        const float* emphasis, const float* slow,
                                                        float* loudness, float* residual,
                                                        std::uint32_t count) {
    const __m256 first = _mm256_set1_ps(compensation);
    std::uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 l = _mm256_loadu_ps(slow + k);
        // The residual starts at zero for each group and is handed from one gain to the next, so a
        // shortfall from the compensation can be paid back by the leveller or emphasis gain.
        __m256 r = _mm256_setzero_ps();
        apply_loudness_gain8(first, &l, &r);
        apply_loudness_gain8(_mm256_loadu_ps(leveller + k), &l, &r);
        apply_loudness_gain8(_mm256_loadu_ps(emphasis + k), &l, &r);
        _mm256_storeu_ps(loudness + k, l);
        _mm256_storeu_ps(residual + k, r);
    }
    return k;
}
#endif

// The steps of the final gains that follow the loudness maps, band by band: each runs its AVX2 lanes
// over whole groups of eight bands where the path allows, and the portable loop over the rest. Every
// lane does the portable operations in their order; the sums over rows stay in row order per band.
struct band_range {
    std::uint32_t from;
    std::uint32_t to;
};

// Weight of a row's band in the row balance: rows whose leveller gains stray take less.
float row_weight(float leveller, float leveller_gain, float combined) {
    // Distance from the overall leveller gain plus distance from the combined row's gain in the
    // same band. A deviation of 0.01 gives w of about 0.6 and a weight of about 0.36.
    const float deviation = std::fabs(leveller - leveller_gain) + std::fabs(leveller - combined);
    // Written as a negated "less than" so that a NaN deviation also gets weight 0; the ordered
    // comparison in the AVX2 form does the same.
    if (!(deviation < leveller_deviation_limit)) return 0.0f;
    // The two products stay separate because the lanes subtract them in the same two steps;
    // folding them into 40 in one place could make the paths round differently.
    const float w = fraction_one - 32.0f * deviation - 8.0f * deviation;
    return w * w;
}

float offset_gain(float q, float offset, float correction) {
    // Without this test a silent band with q = -1 and an offset of 0.3 would come back at -0.7.
    if (q <= -1.0f || correction <= -1.0f || offset <= -1.0f) return -1.0f;
    return clamp_fraction(q + offset + correction);
}

// Zero or negative for a live band, so the balance can lower gains but not raise them: combined
// 0.30 against a sum of 0.35 gives -0.05, and a weight of 0.36 then takes 0.018 off the gain. A
// sum of -1 is passed through, which pulls by the full weight.
float balance_of(float sum, float combined) {
    return sum > -1.0f ? std::min(0.0f, clamp_fraction(combined - sum)) : sum;
}

#if ZET_SIMD_AVX2
ZET_TARGET_AVX2 inline __m256 clamp_fraction8(__m256 x) {
    return avx2::clamp8(x, -fraction_one, fraction_one);
}

// Clears the sign bit of each lane, the counterpart of std::fabs.
ZET_TARGET_AVX2 inline __m256 magnitude8(__m256 x) {
    return _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
}

ZET_TARGET_AVX2 std::uint32_t row_weights_avx2(const float* leveller, float leveller_gain,
                                               const float* combined, float* weights, std::uint32_t bands) {
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8) {
        const __m256 l = _mm256_loadu_ps(leveller + k);
        const __m256 deviation = _mm256_add_ps(magnitude8(_mm256_sub_ps(l, _mm256_set1_ps(leveller_gain))),
                                               magnitude8(_mm256_sub_ps(l, _mm256_loadu_ps(combined + k))));
        const __m256 w = _mm256_sub_ps(
            _mm256_sub_ps(_mm256_set1_ps(fraction_one), _mm256_mul_ps(_mm256_set1_ps(32.0f), deviation)),
            _mm256_mul_ps(_mm256_set1_ps(8.0f), deviation));
        // The mask is ANDed with the square, which leaves +0 in lanes at or beyond the limit, like
        // the scalar early return.
        const __m256 near = _mm256_cmp_ps(deviation, _mm256_set1_ps(leveller_deviation_limit), _CMP_LT_OQ);
        _mm256_storeu_ps(weights + k, _mm256_and_ps(near, _mm256_mul_ps(w, w)));
    }
    return k;
}

// The residual added to a row's new levels, and the target unless compensation acts.
ZET_TARGET_AVX2 std::uint32_t new_levels_avx2(const float* residual, bool add_target, float target,
                                              float* level, std::uint32_t bands) {
    // The clamp after the residual must come before the target is added. Level -0.95 with residual
    // -0.1 and target 0.2 stops near -1 and then gives about -0.8; one joint sum would give -0.85.
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8) {
        __m256 v = clamp_fraction8(_mm256_add_ps(_mm256_loadu_ps(level + k), _mm256_loadu_ps(residual + k)));
        if (add_target) v = clamp_fraction8(_mm256_add_ps(v, _mm256_set1_ps(target)));
        _mm256_storeu_ps(level + k, v);
    }
    return k;
}

ZET_TARGET_AVX2 std::uint32_t level_differences_avx2(const float* levels, const float* slow, float* gains,
                                                     std::uint32_t bands) {
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8)
        _mm256_storeu_ps(gains + k, clamp_fraction8(_mm256_sub_ps(_mm256_loadu_ps(levels + k),
                                                                  _mm256_loadu_ps(slow + k))));
    return k;
}

ZET_TARGET_AVX2 std::uint32_t balances_avx2(const float* sum, const float* combined, float* balance,
                                            std::uint32_t bands) {
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8) {
        const __m256 s = _mm256_loadu_ps(sum + k);
        // The operand order matters: _mm256_min_ps returns its second operand for equal or NaN
        // inputs, which matches std::min(0.0f, x) returning its first.
        const __m256 pulled = _mm256_min_ps(clamp_fraction8(_mm256_sub_ps(_mm256_loadu_ps(combined + k), s)),
                                            _mm256_setzero_ps());
        _mm256_storeu_ps(balance + k,
                         avx2::select8(_mm256_cmp_ps(s, _mm256_set1_ps(-1.0f), _CMP_GT_OQ), pulled, s));
    }
    return k;
}

ZET_TARGET_AVX2 std::uint32_t balanced_gains_avx2(const float* weights, const float* balance, float* gains,
                                                  std::uint32_t bands) {
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8)
        _mm256_storeu_ps(gains + k,
                         clamp_fraction8(_mm256_add_ps(
                             _mm256_loadu_ps(gains + k),
                             _mm256_mul_ps(_mm256_loadu_ps(weights + k), _mm256_loadu_ps(balance + k)))));
    return k;
}

ZET_TARGET_AVX2 std::uint32_t offset_gains_avx2(float offset, const float* corrections, float* gains,
                                                std::uint32_t bands) {
    const __m256 silent = _mm256_set1_ps(-1.0f);
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8) {
        const __m256 q = _mm256_loadu_ps(gains + k);
        const __m256 c = _mm256_loadu_ps(corrections + k);
        // The same three tests as offset_gain. The offset is common to all bands, so if it is -1
        // or lower every lane becomes silent.
        const __m256 dead = _mm256_or_ps(
            _mm256_or_ps(_mm256_cmp_ps(q, silent, _CMP_LE_OQ), _mm256_cmp_ps(c, silent, _CMP_LE_OQ)),
            _mm256_cmp_ps(_mm256_set1_ps(offset), silent, _CMP_LE_OQ));
        const __m256 moved = clamp_fraction8(_mm256_add_ps(_mm256_add_ps(q, _mm256_set1_ps(offset)), c));
        _mm256_storeu_ps(gains + k, avx2::select8(dead, silent, moved));
    }
    return k;
}

ZET_TARGET_AVX2 std::uint32_t add_gains_avx2(const float* gains, float* row, std::uint32_t bands) {
    // Unlike the steps before it, this addition is not clamped, so the row's values may leave the
    // fraction range.
    std::uint32_t k = 0;
    for (; k + 8 <= bands; k += 8)
        _mm256_storeu_ps(row + k, _mm256_add_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(gains + k)));
    return k;
}
#endif

#if ZET_SIMD_AVX2
// Gives the index at which the portable loop starts: the bands already done by the lanes, or 0.
// The call sits inside the conditional, so it does not run when lanes is false.
#define ZET_LANES(lanes, call) ((lanes) ? (call) : 0u)
#else
// The call argument is dropped before compilation, so the AVX2 functions need not exist in such a
// build; the cast keeps lanes used.
#define ZET_LANES(lanes, call) (static_cast<void>(lanes), 0u)
#endif

// This and the wrappers below share one pattern: lanes first, then the scalar helper from the
// returned index on. With 20 bands the loop does 16 to 19, or all of them without AVX2.
void row_weights(bool lanes, const float* leveller, float leveller_gain, const float* combined,
                 float* weights, std::uint32_t bands) {
    for (std::uint32_t k =
             ZET_LANES(lanes, row_weights_avx2(leveller, leveller_gain, combined, weights, bands));
         k < bands; ++k)
        weights[k] = row_weight(leveller[k], leveller_gain, combined[k]);
}

void new_levels(bool lanes, const float* residual, bool add_target, float target, float* level,
                std::uint32_t bands) {
    for (std::uint32_t k = ZET_LANES(lanes, new_levels_avx2(residual, add_target, target, level, bands));
         k < bands; ++k) {
        // Keep these two clamped additions in step with new_levels_avx2, or bands on either side
        // of the group boundary would follow different rules.
        level[k] = clamp_fraction(level[k] + residual[k]);
        if (add_target) level[k] = clamp_fraction(level[k] + target);
    }
}

void level_differences(bool lanes, const float* levels, const float* slow, float* gains,
                       std::uint32_t bands) {
    for (std::uint32_t k = ZET_LANES(lanes, level_differences_avx2(levels, slow, gains, bands)); k < bands;
         ++k)
        gains[k] = clamp_fraction(levels[k] - slow[k]);
}

void balances(bool lanes, const float* sum, const float* combined, float* balance, std::uint32_t bands) {
    for (std::uint32_t k = ZET_LANES(lanes, balances_avx2(sum, combined, balance, bands)); k < bands; ++k)
        balance[k] = balance_of(sum[k], combined[k]);
}

void balanced_gains(bool lanes, const float* weights, const float* balance, float* gains,
                    std::uint32_t bands) {
    for (std::uint32_t k = ZET_LANES(lanes, balanced_gains_avx2(weights, balance, gains, bands)); k < bands;
         ++k)
        gains[k] = clamp_fraction(gains[k] + weights[k] * balance[k]);
}

void offset_gains(bool lanes, float offset, const float* corrections, float* gains, std::uint32_t bands) {
    for (std::uint32_t k = ZET_LANES(lanes, offset_gains_avx2(offset, corrections, gains, bands)); k < bands;
         ++k)
        gains[k] = offset_gain(gains[k], offset, corrections[k]);
}

void add_gains(bool lanes, const float* gains, float* row, std::uint32_t bands) {
    for (std::uint32_t k = ZET_LANES(lanes, add_gains_avx2(gains, row, bands)); k < bands; ++k)
        row[k] += gains[k];
}
#undef ZET_LANES
}  // namespace

// Entry with external linkage for a single value; the band loops use the inlined function
// directly.
void bandgain_apply_loudness_gain(float gain, float* loudness, float* residual) {
    apply_loudness_gain(gain, loudness, residual);
}

// Overwrites loudness and residual for the first count bands and needs no prior contents in them;
// slow is the starting loudness.
void bandgain_apply_loudness_gains(simd_path path, float compensation, const float* leveller,
                                   const float* emphasis, const float* slow, float* loudness, float* residual,
                                   std::uint32_t count) {
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2)
        k = apply_loudness_gains_avx2(compensation, leveller, emphasis, slow, loudness, residual, count);
#endif
    static_cast<void>(path);
    for (; k < count; ++k) {
        loudness[k] = slow[k];
        residual[k] = 0.0f;
        // The order compensation, leveller, emphasis is part of the result, because each gain sees
        // the clamped value and residual left by the one before.
        apply_loudness_gain(compensation, &loudness[k], &residual[k]);
        apply_loudness_gain(leveller[k], &loudness[k], &residual[k]);
        apply_loudness_gain(emphasis[k], &loudness[k], &residual[k]);
    }
}

// Needs the leveller gains, emphasis gains, compensation and corrections already in scratch. The
// gains are built from the slow levels and then added in place to the rows of both matrices, so a
// second call would add them again.
void bandgain_final_gains(const bandgain_control* control, band_matrix* second, band_matrix* first,
                          bandgain_scratch* scratch) {
    const bandgain_params* params = control->params;
    const std::uint32_t rows = control->channels;  // n
    // The combined row sits directly after the channel rows, so the per-row tables read with this
    // index need room for n + 1 rows.
    const std::uint32_t c = rows;                  // the combined row
    // Only first's band count is consulted; second must hold at least this many bands in each row
    // it provides.
    const std::uint32_t bands = std::min(first->bands, control->loudness.band_count);
    auto& work = scratch->work.final;
    auto& gains = scratch->final_gains;
    const float leveller_gain = scratch->leveller_gain;
    const auto& leveller = scratch->leveller_band_gains;

    const bool lanes = control->loudness.path == simd_path::avx2;

    // Weights of the row balance: rows whose leveller gains stray from the combined row's take less.
    for (auto& row : work.weights) row.fill(0.0f);
    // The deviation is only worth measuring with several rows and an active leveller. A single row
    // takes the whole correction, and with the leveller off all rows share it with equal weight 1.
    if (params->leveller_enable != 0 && rows >= 2) {
        for (std::uint32_t j = 0; j < rows; ++j)
            row_weights(lanes, leveller[j].data(), leveller_gain, leveller[c].data(), work.weights[j].data(),
                        bands);
    } else if (params->leveller_enable != 0) {
        std::fill(work.weights[0].begin(), work.weights[0].begin() + bands, 1.0f);
    } else {
        for (std::uint32_t j = 0; j < rows; ++j) work.weights[j].fill(1.0f);
    }

    const float compensation = scratch->compensation;
    // The exact -1 set by the compensation stage when the target lies below its curve. The maps
    // are skipped, and offset_gain keeps the -1 whatever the offset is.
    if (compensation == -1.0f) {
        for (std::uint32_t j = 0; j < rows; ++j) gains[j].fill(-1.0f);
    } else if (params->leveller_enable == 0 && control->compensation_active == 0 &&
               params->emphasis_enable == 0) {
        // With no stage acting, the loudness maps are bypassed and only the common offset and
        // corrections move the rows.
        for (std::uint32_t j = 0; j < rows; ++j) gains[j].fill(0.0f);
    } else {
        // The combined row goes through the same gains as the channels, since its new level is
        // what the row balance compares against.
        const std::uint32_t row_count = rows + 1;
        for (std::uint32_t r = 0; r < row_count; ++r) {
            // Bands past the processed count keep this value; the mapping to levels below is
            // passed no count.
            work.loudness[r].fill(loudness_silent);
            work.residual[r].fill(0.0f);
            bandgain_apply_loudness_gains(control->loudness.path, compensation, leveller[r].data(),
                                          scratch->emphasis_gains.data(), scratch->mapped_slow[r].data(),
                                          work.loudness[r].data(), work.residual[r].data(), bands);
        }
        for (std::uint32_t r = 0; r < row_count; ++r) {
            bandgain_row& level = work.new_levels[r];
            level.fill(-1.0f);
            bandgain_loudness_to_level(&control->loudness, work.loudness[r].data(), level.data());
            // The residual was kept apart from the loudness value, so the shortfall is applied
            // here, on the level side of the map. The target is added only while compensation is
            // inactive.
            new_levels(lanes, work.residual[r].data(), control->compensation_active == 0, control->target,
                       level.data(), bands);
        }
        for (std::uint32_t j = 0; j < rows; ++j) {
            gains[j].fill(0.0f);
            // The gain is the change from the slow level to the new one: a slow level of 0.50 and
            // a new level of 0.46 give -0.04.
            level_differences(lanes, work.new_levels[j].data(), scratch->slow[j].data(), gains[j].data(),
                              bands);
        }

        // A row set whose combined new level exceeds the combined row's own is pulled down, each row in
        // proportion to its weight.
        bandgain_row& sum = work.row_sum;
        // One row needs no log sum; its own new level is compared with that of the combined row.
        if (rows > 1) {
            sum.fill(-1.0f);
            bandgain_log_sum_rows(control->loudness.path, work.new_levels, rows, bands, sum.data());
        } else {
            sum = work.new_levels[0];
        }
        balances(lanes, sum.data(), work.new_levels[c].data(), work.balance.data(), bands);
        for (std::uint32_t j = 0; j < rows; ++j)
            balanced_gains(lanes, work.weights[j].data(), work.balance.data(), gains[j].data(), bands);
    }

    // Common offset: the reference difference, the gain offset and the upper-band corrections.
    const float offset = control->reference_difference <= -1.0f || control->gain_offset <= -1.0f
                             ? -1.0f
                             : control->reference_difference + control->gain_offset;
    // The offset is not clamped beforehand: -0.6 and -0.5 add up to -1.1, which offset_gain treats
    // as silence for every band.
    for (std::uint32_t j = 0; j < rows; ++j)
        offset_gains(lanes, offset, scratch->corrections.data(), gains[j].data(), bands);

    for (std::uint32_t j = 0; j < rows; ++j) {
        // Channels beyond the matrix's row table have gains in scratch but nothing to apply them
        // to.
        if (j >= first->row.size()) break;
        // Each matrix may lack a row independently of the other; where both have it, they receive
        // identical gains.
        if (first->row[j] != nullptr) add_gains(lanes, gains[j].data(), first->row[j], bands);
        if (second->row[j] != nullptr) add_gains(lanes, gains[j].data(), second->row[j], bands);
    }
}

}  // namespace zet
