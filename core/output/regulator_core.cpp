/*
 * Computes one gain per band, shared by all channels, from the loudest channel of that band, and
 * adds it to the caller's levels and gains. regulator_core_process runs a fixed chain: peak and
 * level followers, thresholds from the headroom, threshold tracking, gain law, smoothing in time,
 * then spreading to neighbouring bands. The followers, the headroom, the common offset, the
 * smoothed gains and the last block's final gains carry over, so the chain has to run once per
 * block and in this order. The vector versions take whole groups of eight bands and return the
 * band where the portable loops go on.
 */
#include "core/output/regulator_core.h"

#include <algorithm>
#include <cmath>

#include "core/output/regulator_tables.h"
#include "dsp/carve.h"

#if ZET_SIMD_AVX2
#include "dsp/avx2_lanes.h"
#endif

namespace zet {
namespace {

constexpr float headroom_start_db130 = 0.06922409f;           // +9.0 dB
// Lies 0.1 dB above the knee on purpose: a recovery from below can then cross -3 dB, after which
// the target becomes +9 dB.
constexpr float headroom_recovery_low_db130 = -0.022307692f;  // -2.9 dB: target while h is below -3 dB
constexpr float headroom_knee_db130 = -0.023076924f;          // -3 dB
constexpr float limiter_tolerance_db130 = 0.0076923077f;      // 1 dB of limiter reduction is let pass
constexpr float threshold_span_db130 = 0.092307694f;          // 12 dB from lower to upper threshold
constexpr float smoothing_start_db130 = 0.0076923077f;        // +1 dB
constexpr float masking_range_db130 = 0.30769232f;            // 40 dB
constexpr float masking_depth_db130 = 0.076923080f;           // 10 dB
constexpr float masking_scale = 20.799805f;
// Times masking_scale this is just under 1, so the masking value worked out in band_levels runs
// from 1 down to almost 0 and does not turn negative.
constexpr float masking_limit = 0.048076924f;
// The two shares add up to 1, so the tracking offset cannot exceed the largest excess among the
// unflagged bands.
constexpr float tracking_peak_share = 0.5638341f;
constexpr float tracking_mean_share = 0.4361659f;
constexpr float tracking_excess_cap = 2.0f;
constexpr float report_db16_per_unit = 2080.0f;

// Each row of the table below adds up to 1: the share of a neighbour that is left out goes to the
// band itself, so equal gains stay equal.
struct neighbour_weights {
    float previous;
    float current;
    float next;
};

// Indexed by 4 flag(previous) + 2 flag(current) + flag(next); a flagged band neither takes from nor
// gives to its neighbours.
constexpr std::array<neighbour_weights, 8> neighbour_coefficients = {{
    {0.333f, 0.334f, 0.333f},
    {0.333f, 0.667f, 0.0f},
    {0.0f, 1.0f, 0.0f},
    {0.0f, 1.0f, 0.0f},
    {0.0f, 0.667f, 0.333f},
    {0.0f, 1.0f, 0.0f},
    {0.0f, 1.0f, 0.0f},
    {0.0f, 1.0f, 0.0f},
}};

// Limits the table's count to what the fixed-size state arrays hold; the init functions and
// regulator_core_process take their count from here.
std::uint32_t band_count(const regulator_rate_table* table) {
    return std::min(table->band_count, regulator_max_bands);
}

// The loudest row of band j, never below the floor.
float loudest(const band_matrix& m, std::uint32_t j) {
    float x = level_db130_floor;
    for (std::uint32_t r = 0; r < m.rows; ++r) {
        x = std::max(x, m.row[r][j]);
    }
    return x;
}

// a / b for b > 0, with the shared reciprocal on b brought into [0.5, 1).
float divide(float a, float b) {
    int exponent = 0;
    const float mantissa = std::frexp(b, &exponent);
    return a * dsp_ldexp(dsp_recip(mantissa), 1 - exponent);
}

// --- Per-band steps in lanes --------------------------------------------------------------------
// The steps that treat every band alike run on eight bands per register while whole registers
// remain (the portable loops do the rest, and all of a block on the portable path), with the
// portable operations lane by lane; the sums and running values over the bands stay in order.

#if ZET_SIMD_AVX2

// dsp_soft_knee_square (Cubic false) or dsp_soft_knee_cubic, all three branches worked and the
// portable one's chosen.
template <bool Cubic>
ZET_TARGET_AVX2 __m256 soft_knee8(const knee_params& p, __m256 previous, __m256 input) {
    // The work is done at half scale, so the difference of two values within [-1, 1] stays within
    // [-1, 1]; the last line doubles the result.
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 half_prev = _mm256_mul_ps(previous, half);
    const __m256 d = _mm256_sub_ps(_mm256_mul_ps(input, half), half_prev);
    // Falling input: floor_half bounds how far the value can drop in one block, however far the
    // input lies below it.
    const __m256 fall = _mm256_add_ps(
        half_prev, _mm256_max_ps(_mm256_set1_ps(p.floor_half), _mm256_mul_ps(_mm256_set1_ps(p.slope), d)));
    const __m256 rise = _mm256_add_ps(half_prev, _mm256_add_ps(_mm256_set1_ps(p.offset_half), d));
    __m256 bend;
    if constexpr (Cubic) {
        const __m256 e = _mm256_mul_ps(_mm256_set1_ps(2.0f), d);
        bend = _mm256_mul_ps(_mm256_set1_ps(4.0f), _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(e, e), e),
                                                                 _mm256_set1_ps(p.knee_coeff)));
    } else {
        const __m256 e = _mm256_mul_ps(_mm256_set1_ps(4.0f), d);
        bend = _mm256_mul_ps(_mm256_mul_ps(e, e), _mm256_set1_ps(p.knee_coeff));
    }
    __m256 r = _mm256_add_ps(half_prev, bend);
    // The order matters: the fall is chosen last and wins for negative d. At d = 0 the bend is
    // zero and the previous value stays.
    r = avx2::select8(_mm256_cmp_ps(d, _mm256_set1_ps(p.knee_width_half), _CMP_GT_OQ), rise, r);
    r = avx2::select8(_mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_LT_OQ), fall, r);
    return _mm256_mul_ps(_mm256_set1_ps(2.0f), r);
}

// 1 where a > b, else 0.
ZET_TARGET_AVX2 void store_flags8(std::uint32_t* flags, __m256 a, __m256 b) {
    // The comparison yields all ones or zero per lane; the mask with 1 turns that into the 1 or 0
    // the portable loops store.
    const __m256i above = _mm256_castps_si256(_mm256_cmp_ps(a, b, _CMP_GT_OQ));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(flags), _mm256_and_si256(above, _mm256_set1_epi32(1)));
}

ZET_TARGET_AVX2 std::uint32_t loudest_avx2(const band_matrix& m, std::uint32_t bands, float* out) {
    std::uint32_t j = 0;
    for (; j + 8 <= bands; j += 8) {
        __m256 x = _mm256_set1_ps(level_db130_floor);
        // The running maximum is the second operand, so a NaN level leaves it as it is, just as
        // std::max does in the portable loop.
        for (std::uint32_t r = 0; r < m.rows; ++r) x = _mm256_max_ps(_mm256_loadu_ps(m.row[r] + j), x);
        _mm256_storeu_ps(out + j, x);
    }
    return j;
}

ZET_TARGET_AVX2 std::uint32_t band_peaks_avx2(regulator_band_peaks_state* p, const float* loud,
                                              float peak_offset) {
    const regulator_rate_table& t = *p->table;
    const __m256 offset = _mm256_set1_ps(peak_offset);
    std::uint32_t j = 0;
    for (; j + 8 <= p->bands; j += 8) {
        const __m256 x = avx2::clamp8(_mm256_add_ps(_mm256_loadu_ps(loud + j), offset), -1.0f, 1.0f);
        const __m256 fast = _mm256_loadu_ps(p->fast.data() + j);
        // The flag compares with the follower before its update. Storing the new value first would
        // hide small rises.
        store_flags8(p->rising.data() + j, x, fast);
        _mm256_storeu_ps(p->fast.data() + j, soft_knee8<false>(t.fast_peak, fast, x));
        _mm256_storeu_ps(p->slow.data() + j,
                         soft_knee8<true>(t.slow_peak, _mm256_loadu_ps(p->slow.data() + j), x));
    }
    return j;
}

ZET_TARGET_AVX2 std::uint32_t level_followers_avx2(regulator_band_levels_state* l, const float* loud,
                                                   const float* last_gains, float* values) {
    const regulator_rate_table& t = *l->table;
    std::uint32_t j = 0;
    for (; j + 8 <= l->bands; j += 8) {
        const __m256 v = _mm256_add_ps(_mm256_loadu_ps(loud + j), _mm256_loadu_ps(last_gains + j));
        _mm256_storeu_ps(values + j, v);
        const __m256 follower =
            soft_knee8<false>(t.level_follower, _mm256_loadu_ps(l->follower.data() + j), v);
        _mm256_storeu_ps(l->follower.data() + j, follower);
        // Unlike the peak flag, this one compares with the follower after its update, so it says
        // that the input is still ahead of it.
        store_flags8(l->rising.data() + j, v, follower);
    }
    return j;
}

ZET_TARGET_AVX2 std::uint32_t masking_weights_avx2(regulator_band_levels_state* l, float value) {
    const regulator_rate_table& t = *l->table;
    const __m256 v = _mm256_set1_ps(value);
    const __m256 step = _mm256_mul_ps(v, _mm256_set1_ps(t.masking_step));
    std::uint32_t j = 0;
    for (; j + 8 <= l->bands; j += 8) {
        const __m256 weight = _mm256_loadu_ps(l->weight.data() + j);
        const __m256i rising = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l->rising.data() + j));
        const __m256 rose = _mm256_castsi256_ps(
            _mm256_xor_si256(_mm256_cmpeq_epi32(rising, _mm256_setzero_si256()), _mm256_set1_epi32(-1)));
        // Both conditions are needed for the jump: the band is rising and the new value is not
        // below the held weight.
        const __m256 take = _mm256_and_ps(rose, _mm256_cmp_ps(v, weight, _CMP_GE_OQ));
        const __m256 kept = _mm256_add_ps(_mm256_mul_ps(weight, _mm256_set1_ps(t.masking_keep)), step);
        _mm256_storeu_ps(l->weight.data() + j, avx2::select8(take, v, kept));
    }
    return j;
}

ZET_TARGET_AVX2 std::uint32_t smooth_gains_avx2(regulator_smoothing_state* s, const float* gains,
                                                const std::uint32_t* rising) {
    const regulator_rate_table& t = *s->table;
    std::uint32_t j = 0;
    for (; j + 8 <= s->bands; j += 8) {
        const __m256 g = _mm256_loadu_ps(gains + j);
        const __m256 held = _mm256_loadu_ps(s->smoothed.data() + j);
        const __m256 rose = _mm256_castsi256_ps(_mm256_xor_si256(
            _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rising + j)),
                               _mm256_setzero_si256()),
            _mm256_set1_epi32(-1)));
        // The rising flag picks which comparison counts for each lane: deeper than the held gain
        // on a rise, at or above it otherwise.
        const __m256 pass =
            avx2::select8(rose, _mm256_cmp_ps(g, held, _CMP_LT_OQ), _mm256_cmp_ps(g, held, _CMP_GE_OQ));
        const __m256 moved = _mm256_add_ps(_mm256_mul_ps(held, _mm256_set1_ps(t.smoothing_keep)),
                                           _mm256_mul_ps(g, _mm256_set1_ps(t.smoothing_step)));
        _mm256_storeu_ps(s->smoothed.data() + j, avx2::select8(pass, g, moved));
    }
    return j;
}

// floor(x * 2080) as a whole number, per lane.
ZET_TARGET_AVX2 void store_report8(std::int32_t* report, __m256 x) {
    // The floor comes before the conversion because that truncates toward zero: -2.08 has to
    // become -3, not -2.
    const __m256 scaled = _mm256_floor_ps(_mm256_mul_ps(x, _mm256_set1_ps(report_db16_per_unit)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(report), _mm256_cvttps_epi32(scaled));
}

ZET_TARGET_AVX2 std::uint32_t apply_gains_avx2(regulator_core* core, std::uint32_t bands,
                                               const float* final_gains, const float* level_values,
                                               band_matrix* levels, band_matrix* gains,
                                               std::int32_t* level_report, std::int32_t* gain_report) {
    // Bands beyond the last whole group of eight are left to the caller, which continues at the
    // returned index.
    std::uint32_t j = 0;
    for (; j + 8 <= bands; j += 8) {
        const __m256 g = _mm256_loadu_ps(final_gains + j);
        _mm256_storeu_ps(core->band_gains.data() + j, g);
        for (std::uint32_t r = 0; r < levels->rows; ++r)
            _mm256_storeu_ps(levels->row[r] + j, _mm256_add_ps(_mm256_loadu_ps(levels->row[r] + j), g));
        for (std::uint32_t r = 0; r < gains->rows; ++r)
            _mm256_storeu_ps(gains->row[r] + j, _mm256_add_ps(_mm256_loadu_ps(gains->row[r] + j), g));
        if (gain_report != nullptr) store_report8(gain_report + j, g);
        if (level_report != nullptr) store_report8(level_report + j, _mm256_loadu_ps(level_values + j));
    }
    return j;
}

#endif

// The loudest row of every band.
void loudest_bands(simd_path path, const band_matrix& m, std::uint32_t bands, regulator_band_array& out) {
    // j stays 0 when no vector path runs, so the portable loop then does every band; otherwise it
    // finishes the remainder.
    std::uint32_t j = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) j = loudest_avx2(m, bands, out.data());
#endif
    static_cast<void>(path);
    for (; j < bands; ++j) out[j] = loudest(m, j);
}

void band_peaks(simd_path path, regulator_band_peaks_state* p, const regulator_band_array& loud,
                float peak_offset) {
    const regulator_rate_table& t = *p->table;
    std::uint32_t j = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) j = band_peaks_avx2(p, loud.data(), peak_offset);
#endif
    static_cast<void>(path);
    for (; j < p->bands; ++j) {
        // The clamp keeps the input of both followers within full scale, whatever the offset adds.
        const float x = std::clamp(loud[j] + peak_offset, -1.0f, 1.0f);
        p->rising[j] = x > p->fast[j] ? 1 : 0;
        p->fast[j] = dsp_soft_knee_square(t.fast_peak, p->fast[j], x);
        p->slow[j] = dsp_soft_knee_cubic(t.slow_peak, p->slow[j], x);
    }
}

void band_levels(simd_path path, regulator_band_levels_state* l, const regulator_band_array& loud,
                 const regulator_band_array& last_gains) {
    const regulator_rate_table& t = *l->table;
    regulator_band_array values{};
    std::uint32_t j = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) j = level_followers_avx2(l, loud.data(), last_gains.data(), values.data());
#endif
    for (; j < l->bands; ++j) {
        // The measured level does not yet contain this block's regulator gain, so the last block's
        // final gain is added to estimate the level after regulation.
        const float v = loud[j] + last_gains[j];
        values[j] = v;
        l->follower[j] = dsp_soft_knee_square(t.level_follower, l->follower[j], v);
        l->rising[j] = v > l->follower[j] ? 1 : 0;
    }
    // Starts at the floor and adds the bands one after another in the log domain. The order is
    // part of the result because of rounding, so this sum is not split into lanes.
    float total = level_db130_floor;
    for (j = 0; j < l->bands; ++j) total = dsp_level_log_add(values[j], total);
    l->total_follower = dsp_soft_knee_square(t.level_follower, l->total_follower, total);

    // How much of the spectrum lies within 10 dB under the running peak of the bands below it.
    float run = -2.0f;
    float spread = -1.0f;
    for (j = 0; j < l->bands; ++j) {
        // run holds the highest follower so far minus 40 dB, and floor is this band minus 10 dB. A
        // band therefore counts once a lower band is at least 30 dB louder: with a peak at -20 dB
        // and this band at -55 dB, run is -60, floor is -65, and 5 dB enters with the band's
        // weight.
        run = std::max(run, l->follower[j] - masking_range_db130);
        const float floor = l->follower[j] - masking_depth_db130;
        if (run >= floor) {
            spread = spread + t.masking_weights[j] * (run - floor) / 8.0f;
        }
    }
    // Undoes the start at -1 and the division by 8, leaving the weighted sum itself. A sum of 0
    // gives q = 1, about 0.024 gives 0.5, and 0.048 or more gives nearly 0.
    const float q = 1.0f - masking_scale * std::clamp(8.0f * (spread + 1.0f), 0.0f, masking_limit);

    float value = 0.0f;
    // The value jumps up only while the total level is ahead of its follower, which has just been
    // updated; in other cases it moves gradually toward q.
    if (total > l->total_follower && q >= l->masking_value) {
        value = q;
    } else {
        value = l->masking_value * t.masking_keep + q * t.masking_step;
    }
    j = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) j = masking_weights_avx2(l, value);
#endif
    static_cast<void>(path);
    for (; j < l->bands; ++j) {
        // The same rule again per band: a rising band takes a higher value at once, the others
        // drift toward it. These weights later scale level_a in regulator_headroom, so band_levels
        // has to run first.
        if (l->rising[j] != 0 && value >= l->weight[j]) {
            l->weight[j] = value;
        } else {
            l->weight[j] = l->weight[j] * t.masking_keep + value * t.masking_step;
        }
    }
    l->masking_value = value;
}

void smooth_gains(simd_path path, regulator_smoothing_state* s, const regulator_band_array& gains,
                  const regulator_flag_array& rising) {
    const regulator_rate_table& t = *s->table;
    std::uint32_t j = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) j = smooth_gains_avx2(s, gains.data(), rising.data());
#endif
    static_cast<void>(path);
    for (; j < s->bands; ++j) {
        const float g = gains[j];
        const float held = s->smoothed[j];
        // A rising peak takes a deeper gain at once; a falling one lets the gain go up at once.
        const bool pass = rising[j] != 0 ? g < held : g >= held;
        // With -6 dB held and -9 dB asked for, a rising band goes to -9 dB at once while any other
        // band moves there step by step. With -3 dB asked for it is the other way round.
        s->smoothed[j] = pass ? g : held * t.smoothing_keep + g * t.smoothing_step;
    }
}

// Size and placement share this one function, so they cannot drift apart.
regulator_core* core_layout(carver& c) {
    return c.take<regulator_core>();
}

// Puts the running state back to its start values. The table must be set before; option, channels
// and path are left as they are.
void set_up(regulator_core* core) {
    core->band_gains.fill(0.0f);
    regulator_band_peaks_init(&core->peaks, core->table);
    regulator_band_levels_init(&core->levels, core->table);
    regulator_band_gains_init(&core->gains, core->table);
    regulator_headroom_init(&core->headroom, core->table);
    regulator_smooth_gains_init(&core->smoothing, core->table);
}

}  // namespace

const regulator_rate_table& regulator_table_for_module_rate(std::uint32_t module_rate) {
    switch (module_rate) {
        case 32000:
            return regulator_tables::table_32000;
        case 44100:
            return regulator_tables::table_44100;
        // Any other rate ends up here, so the caller always gets a valid table.
        default:
            return regulator_tables::table_48000;
    }
}

void regulator_band_peaks_init(regulator_band_peaks_state* p, const regulator_rate_table* table) {
    p->table = table;
    p->bands = band_count(table);
    p->fast.fill(level_db130_floor);
    p->slow.fill(level_db130_floor);
    p->rising.fill(0);
}

void regulator_band_levels_init(regulator_band_levels_state* l, const regulator_rate_table* table) {
    l->table = table;
    l->bands = band_count(table);
    l->rising.fill(0);
    l->follower.fill(level_db130_floor);
    l->weight.fill(0.0f);
    l->total_follower = level_db130_floor;
    l->masking_value = 0.0f;
}

void regulator_headroom_init(regulator_headroom_state* h, const regulator_rate_table* table) {
    h->table = table;
    h->bands = band_count(table);
    // Starts at the upper recovery target, so with no limiter reduction the level stays put from
    // the first block.
    h->level = headroom_start_db130;
}

void regulator_band_gains_init(regulator_band_gains_state* g, const regulator_rate_table* table) {
    g->table = table;
    g->bands = band_count(table);
    g->offset = 0.0f;
}

void regulator_smooth_gains_init(regulator_smoothing_state* s, const regulator_rate_table* table) {
    s->table = table;
    s->bands = band_count(table);
    // Starts above 0 dB, which the first block's gains cannot exceed as the offset is still 0, so
    // a rising band takes its first gain at once.
    s->smoothed.fill(smoothing_start_db130);
}

std::size_t regulator_core_size() {
    carver c(nullptr);
    core_layout(c);
    return c.used();
}

regulator_core* regulator_core_init(const regulator_rate_table* table, void* memory) {
    carver c(memory);
    regulator_core* core = core_layout(c);
    if (core == nullptr) {
        return nullptr;  // no memory given
    }
    *core = regulator_core{};
    core->option = 0;
    core->channels = 0;
    // Has to be in place before set_up, which reads the band count from it. Only the pointer is
    // kept, so the table must outlive the core.
    core->table = table;
    core->path = simd_widest_path();
    // Set up now as well as at the first block, so that nothing the memory held can reach a block.
    set_up(core);
    return core;
}

void regulator_core_use_path(regulator_core* core, simd_path path) {
    // The choice lasts until the core is built again. The CPU has to support the path given here.
    core->path = path;
}

void regulator_core_set_mode(regulator_core* core, std::uint32_t option) {
    // An unchanged option does nothing, so repeated calls do not disturb the gain. On a change
    // only the common offset restarts, since it was averaged under the other option; followers,
    // headroom and smoothed gains run on.
    if (option != core->option) {
        core->option = option;
        regulator_band_gains_init(&core->gains, core->table);
    }
}

void regulator_core_reset(regulator_core* core) {
    // Option, channel count, table and path survive, so a reset core goes on in the same mode.
    set_up(core);
}

void regulator_band_peaks(regulator_band_peaks_state* p, const band_matrix& levels, float peak_offset) {
    regulator_band_array loud{};
    // This entry and the other single-step ones use the portable loops, whatever path a core has
    // chosen.
    loudest_bands(simd_path::portable, levels, p->bands, loud);
    band_peaks(simd_path::portable, p, loud, peak_offset);
}

void regulator_band_levels(regulator_band_levels_state* l, const band_matrix& levels,
                           const regulator_band_array& last_gains) {
    regulator_band_array loud{};
    loudest_bands(simd_path::portable, levels, l->bands, loud);
    band_levels(simd_path::portable, l, loud, last_gains);
}

void regulator_headroom(regulator_headroom_state* h, float limiter_min_gain,
                        const regulator_settings& settings, std::uint32_t option,
                        const regulator_band_array& weights, const float* low_thresholds,
                        const float* high_thresholds, regulator_thresholds_pair* out) {
    const regulator_rate_table& t = *h->table;
    // Reduction by the limiter beyond 1 dB pulls the headroom down in proportion: at -3 dB the
    // surplus is -2 dB, and the level drops by 2 dB times the pull factor. The factor depends on
    // which side of the knee the level is on.
    if (limiter_min_gain < -limiter_tolerance_db130) {
        const float pull = h->level > headroom_knee_db130 ? t.headroom_pull_above : t.headroom_pull_below;
        h->level = h->level + (limiter_min_gain + limiter_tolerance_db130) * pull;
    } else {
        // Recovery has two stages: below -3 dB it heads for -2.9 dB, and once past the knee for +9
        // dB.
        const float target =
            h->level < headroom_knee_db130 ? headroom_recovery_low_db130 : headroom_start_db130;
        h->level = h->level * t.headroom_recovery_keep + target * t.headroom_recovery_step;
    }
    // A positive post gain is taken off in advance to leave room for it; a negative one does not
    // raise the thresholds.
    const float base = settings.post_gain > 0.0f ? h->level - settings.post_gain : h->level;

    for (std::uint32_t j = 0; j < h->bands; ++j) {
        out->upper[j] = base;
        out->lower[j] = base - threshold_span_db130;
        if (option == 1 && low_thresholds != nullptr && high_thresholds != nullptr) {
            // The band's weight decides how much of level_a is added. The post gain comes off here
            // whatever its sign, unlike in base.
            const float raise = weights[j] * settings.level_a + settings.level_b - settings.post_gain;
            const float high = high_thresholds[j] + raise;
            // The caller's thresholds can only tighten the headroom threshold. With base +9, high
            // -10, low -15 and raise 0 (all in dB), upper becomes -10 and lower min(-15, -22) =
            // -22, which keeps the 12 dB span the gain law builds its bend on.
            if (base > high) {
                out->upper[j] = high;
                out->lower[j] = std::min(low_thresholds[j] + raise, high - threshold_span_db130);
            }
        }
    }
}

// Lowers the thresholds of bands whose slow peak exceeds its threshold by less than the others, so
// that reduction follows the shape of the spectrum rather than flattening it. Flagged bands
// neither steer the offset nor have their upper threshold moved.
void regulator_track_thresholds(const regulator_band_array& slow_peaks, const regulator_flag_array& flags,
                                std::uint32_t bands, float blend, regulator_thresholds_pair* thr) {
    regulator_band_array excess{};
    std::uint32_t n = 0;
    float least = tracking_excess_cap;
    for (std::uint32_t j = 0; j < bands; ++j) {
        excess[j] = slow_peaks[j] - thr->upper[j];
        if (flags[j] == 0) {
            ++n;
            least = std::min(least, excess[j]);
        }
    }
    // With every band flagged there is nothing to average, and returning here leaves the
    // thresholds alone and avoids a division by zero.
    if (n == 0) {
        return;
    }
    float sum = 0.0f;
    float peak = 0.0f;
    for (std::uint32_t j = 0; j < bands; ++j) {
        if (flags[j] == 0) {
            const float x = excess[j] - least;
            sum = sum + x;
            peak = std::max(peak, x);
        }
    }
    const float mean = sum / static_cast<float>(n);
    // Two bands with upper thresholds at 0 dB and slow peaks at +10 and 0 dB have least 0, peak 10
    // and mean 5, so the offset is 5.64 + 2.18 = 7.82 dB. The first band would get +2.18 dB and is
    // held at 0; the second goes down to -7.82 dB.
    const float offset = least + tracking_peak_share * peak + tracking_mean_share * mean;

    for (std::uint32_t j = 0; j < bands; ++j) {
        // Both old values are copied first because each new threshold is worked out from them.
        const float upper = thr->upper[j];
        const float lower = thr->lower[j];
        const float t = flags[j] != 0 ? upper : upper + excess[j] - offset;
        // Tracking may lower a threshold but not raise it.
        const float t2 = std::min(upper, t);
        // The lower threshold moves down with the upper one and stays at least 12 dB under it. A
        // blend of 0 keeps the old pair and 1 takes the new one in full.
        thr->lower[j] = lower + blend * (std::min(lower + t2 - upper, t2 - threshold_span_db130) - lower);
        thr->upper[j] = upper + blend * (t2 - upper);
    }
}

// Gain for a level against its two thresholds: none up to lower, a quadratic bend, then full
// limiting to upper.
float regulator_gain_law(float level, float lower, float upper) {
    if (level <= lower) {
        return 0.0f;
    }
    // The bend ends where both formulas meet in value and slope. With lower -12 and upper 0 dB, a
    // level of 0 gives -(12 * 12) / 48 = -3 dB, and at +12 dB both sides give -12 dB. If upper is
    // not above lower this range is empty, so the division gets only a positive divisor.
    if (level < 2.0f * upper - lower) {
        const float over = level - lower;
        return -divide(over * over, 4.0f * (upper - lower));
    }
    return upper - level;
}

void regulator_band_gains(regulator_band_gains_state* g, const regulator_band_array& fast_peaks,
                          const regulator_thresholds_pair& thr, const regulator_flag_array& flags,
                          const regulator_settings& settings, regulator_band_array* out,
                          regulator_band_array* level_values) {
    const regulator_rate_table& t = *g->table;
    // This is the offset from the block before. It is added to the level going into the law and
    // again to the resulting gain, so the law only supplies what the common part leaves over.
    const float offset = g->offset;
    float sum = 0.0f;
    std::uint32_t n = 0;
    for (std::uint32_t j = 0; j < g->bands; ++j) {
        const float level = fast_peaks[j] + offset + settings.boost_reference;
        (*level_values)[j] = fast_peaks[j] + settings.boost_reference;
        (*out)[j] = regulator_gain_law(level, thr.lower[j], thr.upper[j]);
        // The sum takes the law's result before the offset is added; otherwise the offset would
        // feed on itself.
        if (flags[j] == 0) {
            sum = sum + (*out)[j];
            ++n;
        }
    }
    // The new offset takes effect at the next block; the loop below still uses the old one, even
    // when all bands are flagged and the stored offset is cleared.
    if (n == 0) {
        g->offset = 0.0f;
    } else {
        // With two unflagged bands at -6 and 0 dB and an amount of 0.5, the common part heads for
        // -1.5 dB.
        const float common = settings.amount * sum / static_cast<float>(n);
        g->offset = offset * t.offset_keep + common * t.offset_step;
    }
    for (std::uint32_t j = 0; j < g->bands; ++j) {
        (*out)[j] = (*out)[j] + offset;
    }
}

void regulator_smooth_gains(regulator_smoothing_state* s, const regulator_band_array& gains,
                            const regulator_flag_array& rising) {
    smooth_gains(simd_path::portable, s, gains, rising);
}

// The result has to go to a separate array, because each band reads its lower neighbour's original
// gain. The smoothed state stays untouched, so the spreading does not build up from block to
// block.
void regulator_neighbour_pass(const regulator_band_array& smoothed, const regulator_flag_array& flags,
                              std::uint32_t bands, regulator_band_array* out) {
    for (std::uint32_t j = 0; j < bands; ++j) {
        const bool first = j == 0;
        const bool last = j + 1 == bands;
        const float previous = first ? 0.0f : smoothed[j - 1];
        const float next = last ? 0.0f : smoothed[j + 1];
        // A missing neighbour at either end counts as flagged, so its 0.0 gets no weight and does
        // not pull the average up.
        const std::uint32_t flag_previous = first ? 1 : flags[j - 1];
        const std::uint32_t flag_next = last ? 1 : flags[j + 1];
        const std::uint32_t index = 4 * (flag_previous != 0) + 2 * (flags[j] != 0) + (flag_next != 0);
        const neighbour_weights& w = neighbour_coefficients[index];
        // The minimum with the band's own gain means a neighbour can deepen a gain but not lift
        // it. For 0, -6, 0 dB the middle band keeps -6 dB, while the outer two get 0.333 * -6 = -2
        // dB.
        const float current = smoothed[j];
        (*out)[j] = std::min(current, w.previous * previous + w.current * current + w.next * next);
    }
}

void regulator_core_process(regulator_core* core, const float* low_thresholds, const float* high_thresholds,
                            const std::int32_t* band_flags, const regulator_settings& settings,
                            float limiter_min_gain, band_matrix* levels, band_matrix* gains,
                            std::int32_t* level_report, std::int32_t* gain_report) {
    const std::uint32_t bands = band_count(core->table);
    regulator_flag_array flags{};
    // Outside option 1 all flags stay 0, so every band takes part in tracking, in the common
    // offset and in the spreading.
    if (core->option == 1 && band_flags != nullptr) {
        for (std::uint32_t j = 0; j < bands; ++j) {
            flags[j] = band_flags[j] != 0 ? 1 : 0;
        }
    }
    // The followers describe the loudest of a certain set of rows, so a new row count starts them
    // afresh. A newly built core has a count of 0 and therefore passes through here at its first
    // block with rows.
    if (levels->rows != core->channels) {
        core->channels = levels->rows;
        set_up(core);
    }

    // Both followers take the loudest row of each band, found once.
    regulator_band_array loud{};
    loudest_bands(core->path, *levels, std::max(core->peaks.bands, core->levels.bands), loud);
    band_peaks(core->path, &core->peaks, loud, settings.peak_offset);
    // band_gains still holds the last block's final gains here; it is overwritten at the end of
    // this function.
    band_levels(core->path, &core->levels, loud, core->band_gains);

    regulator_thresholds_pair thresholds{};
    regulator_headroom(&core->headroom, limiter_min_gain, settings, core->option, core->levels.weight,
                       low_thresholds, high_thresholds, &thresholds);
    // Outside option 1 the thresholds follow the spectrum in full; in option 1 the amount setting
    // sets how far.
    const float blend = core->option == 1 ? settings.amount : 1.0f;
    regulator_track_thresholds(core->peaks.slow, flags, bands, blend, &thresholds);

    regulator_band_array law{};
    regulator_band_array level_values{};
    regulator_band_gains(&core->gains, core->peaks.fast, thresholds, flags, settings, &law, &level_values);
    // Uses the flags band_peaks set in this same block, so the peak step has to come earlier.
    smooth_gains(core->path, &core->smoothing, law, core->peaks.rising);

    regulator_band_array final_gains{};
    regulator_neighbour_pass(core->smoothing.smoothed, flags, bands, &final_gains);

    // The portable loop starts where the vector version stopped, or at 0 if that did not run. Both
    // report pointers may be null.
    std::uint32_t first = 0;
#if ZET_SIMD_AVX2
    if (core->path == simd_path::avx2)
        first = apply_gains_avx2(core, bands, final_gains.data(), level_values.data(), levels, gains,
                                 level_report, gain_report);
#endif
    for (std::uint32_t j = first; j < bands; ++j) {
        // Remembered for the level followers of the next block.
        core->band_gains[j] = final_gains[j];
        for (std::uint32_t r = 0; r < levels->rows; ++r) {
            levels->row[r][j] = levels->row[r][j] + final_gains[j];
        }
        for (std::uint32_t r = 0; r < gains->rows; ++r) {
            gains->row[r][j] = gains->row[r][j] + final_gains[j];
        }
        // These reports are overwritten, not added to. The gain report holds the final gain; the
        // level report holds the fast peak plus the boost reference, without the common offset.
        if (gain_report != nullptr) {
            gain_report[j] = static_cast<std::int32_t>(std::floor(final_gains[j] * report_db16_per_unit));
        }
        if (level_report != nullptr) {
            level_report[j] = static_cast<std::int32_t>(std::floor(level_values[j] * report_db16_per_unit));
        }
    }
}

}  // namespace zet
