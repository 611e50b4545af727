#include "core/output/regulator_core.h"

#include <algorithm>
#include <cmath>

#include "core/output/regulator_tables.h"
#include "dsp/carve.h"

namespace zet {
namespace {

constexpr float headroom_start_db130 = 0.06922409f;           // +9.0 dB
constexpr float headroom_recovery_low_db130 = -0.022307692f;  // -2.9 dB: target while h is below -3 dB
constexpr float headroom_knee_db130 = -0.023076924f;          // -3 dB
constexpr float limiter_tolerance_db130 = 0.0076923077f;      // 1 dB of limiter reduction is let pass
constexpr float threshold_span_db130 = 0.092307694f;          // 12 dB from lower to upper threshold
constexpr float smoothing_start_db130 = 0.0076923077f;        // +1 dB
constexpr float masking_range_db130 = 0.30769232f;            // 40 dB
constexpr float masking_depth_db130 = 0.076923080f;           // 10 dB
constexpr float masking_scale = 20.799805f;
constexpr float masking_limit = 0.048076924f;
constexpr float tracking_peak_share = 0.5638341f;
constexpr float tracking_mean_share = 0.4361659f;
constexpr float tracking_excess_cap = 2.0f;
constexpr float report_db16_per_unit = 2080.0f;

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

regulator_core* core_layout(carver& c) {
    return c.take<regulator_core>();
}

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
    core->table = table;
    // Set up now as well as at the first block, so that nothing the memory held can reach a block.
    set_up(core);
    return core;
}

void regulator_core_set_mode(regulator_core* core, std::uint32_t option) {
    if (option != core->option) {
        core->option = option;
        regulator_band_gains_init(&core->gains, core->table);
    }
}

void regulator_core_reset(regulator_core* core) {
    set_up(core);
}

void regulator_band_peaks(regulator_band_peaks_state* p, const band_matrix& levels, float peak_offset) {
    const regulator_rate_table& t = *p->table;
    for (std::uint32_t j = 0; j < p->bands; ++j) {
        const float x = std::clamp(loudest(levels, j) + peak_offset, -1.0f, 1.0f);
        p->rising[j] = x > p->fast[j] ? 1 : 0;
        p->fast[j] = dsp_soft_knee_square(t.fast_peak, p->fast[j], x);
        p->slow[j] = dsp_soft_knee_cubic(t.slow_peak, p->slow[j], x);
    }
}

void regulator_band_levels(regulator_band_levels_state* l, const band_matrix& levels,
                           const regulator_band_array& last_gains) {
    const regulator_rate_table& t = *l->table;
    float total = level_db130_floor;
    for (std::uint32_t j = 0; j < l->bands; ++j) {
        const float v = loudest(levels, j) + last_gains[j];
        l->follower[j] = dsp_soft_knee_square(t.level_follower, l->follower[j], v);
        l->rising[j] = v > l->follower[j] ? 1 : 0;
        total = dsp_level_log_add(v, total);
    }
    l->total_follower = dsp_soft_knee_square(t.level_follower, l->total_follower, total);

    // How much of the spectrum lies within 10 dB under the running peak of the bands below it.
    float run = -2.0f;
    float spread = -1.0f;
    for (std::uint32_t j = 0; j < l->bands; ++j) {
        run = std::max(run, l->follower[j] - masking_range_db130);
        const float floor = l->follower[j] - masking_depth_db130;
        if (run >= floor) {
            spread = spread + t.masking_weights[j] * (run - floor) / 8.0f;
        }
    }
    const float q = 1.0f - masking_scale * std::clamp(8.0f * (spread + 1.0f), 0.0f, masking_limit);

    float value = 0.0f;
    if (total > l->total_follower && q >= l->masking_value) {
        value = q;
    } else {
        value = l->masking_value * t.masking_keep + q * t.masking_step;
    }
    for (std::uint32_t j = 0; j < l->bands; ++j) {
        if (l->rising[j] != 0 && value >= l->weight[j]) {
            l->weight[j] = value;
        } else {
            l->weight[j] = l->weight[j] * t.masking_keep + value * t.masking_step;
        }
    }
    l->masking_value = value;
}

void regulator_headroom(regulator_headroom_state* h, float limiter_min_gain,
                        const regulator_settings& settings, std::uint32_t option,
                        const regulator_band_array& weights, const float* low_thresholds,
                        const float* high_thresholds, regulator_thresholds_pair* out) {
    const regulator_rate_table& t = *h->table;
    if (limiter_min_gain < -limiter_tolerance_db130) {
        const float pull = h->level > headroom_knee_db130 ? t.headroom_pull_above : t.headroom_pull_below;
        h->level = h->level + (limiter_min_gain + limiter_tolerance_db130) * pull;
    } else {
        const float target =
            h->level < headroom_knee_db130 ? headroom_recovery_low_db130 : headroom_start_db130;
        h->level = h->level * t.headroom_recovery_keep + target * t.headroom_recovery_step;
    }
    const float base = settings.post_gain > 0.0f ? h->level - settings.post_gain : h->level;

    for (std::uint32_t j = 0; j < h->bands; ++j) {
        out->upper[j] = base;
        out->lower[j] = base - threshold_span_db130;
        if (option == 1 && low_thresholds != nullptr && high_thresholds != nullptr) {
            const float raise = weights[j] * settings.level_a + settings.level_b - settings.post_gain;
            const float high = high_thresholds[j] + raise;
            if (base > high) {
                out->upper[j] = high;
                out->lower[j] = std::min(low_thresholds[j] + raise, high - threshold_span_db130);
            }
        }
    }
}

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
    const float offset = least + tracking_peak_share * peak + tracking_mean_share * mean;

    for (std::uint32_t j = 0; j < bands; ++j) {
        const float upper = thr->upper[j];
        const float lower = thr->lower[j];
        const float t = flags[j] != 0 ? upper : upper + excess[j] - offset;
        const float t2 = std::min(upper, t);
        thr->lower[j] = lower + blend * (std::min(lower + t2 - upper, t2 - threshold_span_db130) - lower);
        thr->upper[j] = upper + blend * (t2 - upper);
    }
}

float regulator_gain_law(float level, float lower, float upper) {
    if (level <= lower) {
        return 0.0f;
    }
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
    const float offset = g->offset;
    float sum = 0.0f;
    std::uint32_t n = 0;
    for (std::uint32_t j = 0; j < g->bands; ++j) {
        const float level = fast_peaks[j] + offset + settings.boost_reference;
        (*level_values)[j] = fast_peaks[j] + settings.boost_reference;
        (*out)[j] = regulator_gain_law(level, thr.lower[j], thr.upper[j]);
        if (flags[j] == 0) {
            sum = sum + (*out)[j];
            ++n;
        }
    }
    if (n == 0) {
        g->offset = 0.0f;
    } else {
        const float common = settings.amount * sum / static_cast<float>(n);
        g->offset = offset * t.offset_keep + common * t.offset_step;
    }
    for (std::uint32_t j = 0; j < g->bands; ++j) {
        (*out)[j] = (*out)[j] + offset;
    }
}

void regulator_smooth_gains(regulator_smoothing_state* s, const regulator_band_array& gains,
                            const regulator_flag_array& rising) {
    const regulator_rate_table& t = *s->table;
    for (std::uint32_t j = 0; j < s->bands; ++j) {
        const float g = gains[j];
        const float held = s->smoothed[j];
        // A rising peak takes a deeper gain at once; a falling one lets the gain go up at once.
        const bool pass = rising[j] != 0 ? g < held : g >= held;
        s->smoothed[j] = pass ? g : held * t.smoothing_keep + g * t.smoothing_step;
    }
}

void regulator_neighbour_pass(const regulator_band_array& smoothed, const regulator_flag_array& flags,
                              std::uint32_t bands, regulator_band_array* out) {
    for (std::uint32_t j = 0; j < bands; ++j) {
        const bool first = j == 0;
        const bool last = j + 1 == bands;
        const float previous = first ? 0.0f : smoothed[j - 1];
        const float next = last ? 0.0f : smoothed[j + 1];
        const std::uint32_t flag_previous = first ? 1 : flags[j - 1];
        const std::uint32_t flag_next = last ? 1 : flags[j + 1];
        const std::uint32_t index = 4 * (flag_previous != 0) + 2 * (flags[j] != 0) + (flag_next != 0);
        const neighbour_weights& w = neighbour_coefficients[index];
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
    if (core->option == 1 && band_flags != nullptr) {
        for (std::uint32_t j = 0; j < bands; ++j) {
            flags[j] = band_flags[j] != 0 ? 1 : 0;
        }
    }
    if (levels->rows != core->channels) {
        core->channels = levels->rows;
        set_up(core);
    }

    regulator_band_peaks(&core->peaks, *levels, settings.peak_offset);
    regulator_band_levels(&core->levels, *levels, core->band_gains);

    regulator_thresholds_pair thresholds{};
    regulator_headroom(&core->headroom, limiter_min_gain, settings, core->option, core->levels.weight,
                       low_thresholds, high_thresholds, &thresholds);
    const float blend = core->option == 1 ? settings.amount : 1.0f;
    regulator_track_thresholds(core->peaks.slow, flags, bands, blend, &thresholds);

    regulator_band_array law{};
    regulator_band_array level_values{};
    regulator_band_gains(&core->gains, core->peaks.fast, thresholds, flags, settings, &law, &level_values);
    regulator_smooth_gains(&core->smoothing, law, core->peaks.rising);

    regulator_band_array final_gains{};
    regulator_neighbour_pass(core->smoothing.smoothed, flags, bands, &final_gains);

    for (std::uint32_t j = 0; j < bands; ++j) {
        core->band_gains[j] = final_gains[j];
        for (std::uint32_t r = 0; r < levels->rows; ++r) {
            levels->row[r][j] = levels->row[r][j] + final_gains[j];
        }
        for (std::uint32_t r = 0; r < gains->rows; ++r) {
            gains->row[r][j] = gains->row[r][j] + final_gains[j];
        }
        if (gain_report != nullptr) {
            gain_report[j] = static_cast<std::int32_t>(std::floor(final_gains[j] * report_db16_per_unit));
        }
        if (level_report != nullptr) {
            level_report[j] = static_cast<std::int32_t>(std::floor(level_values[j] * report_db16_per_unit));
        }
    }
}

}  // namespace zet
