// The band level tracker: its state, the order of its stages in a block, and how the gains are applied
// and reported.
#include "analysis/bandtrack/bandtrack.h"

#include <algorithm>
#include <cmath>

#include "analysis/bandtrack/bandtrack_state.h"
#include "analysis/bandtrack/boost_tables.h"
#include "dsp/carve.h"

namespace zet {

namespace {

// Levels are in units of 130 dB, so -30 dB is -30 / 130 = -0.2308 and a gain of 20 dB is 0.1538.
constexpr float initial_signal = -0.23076923f;      // -30 dB
constexpr float initial_upper_floor = -0.6923077f;  // -90 dB
constexpr std::int32_t max_mode = 16;

// The size query and init both carve through here, so the size reported stays equal to what init
// takes from the memory.
bandtrack_state* carve_state(carver& c) {
    return c.take<bandtrack_state>();
}

std::uint32_t rate_index_of(std::int32_t rate) {
    if (rate == 32000) return 0;
    if (rate == 44100) return 1;
    return 2;
}

template <std::uint32_t capacity>
void clear_average(bandtrack_moving_average<capacity>& average, std::uint32_t length) {
    // The ring, mean and accumulator go to zero together: the mean runs on from block to block, so
    // it must match the entries the ring holds.
    for (auto& row : average.ring) row.fill(0.0f);
    average.mean.fill(0.0);
    average.accumulator.fill(0.0);
    average.length = length;
    average.position = 0;
}

void select_mode(bandtrack_boost_stage* b, std::int32_t mode) {
    // Clamped before it indexes the tables: mode 20 selects row 16 and mode -3 row 0. rate_index
    // must already be set.
    b->mode = std::clamp(mode, 0, max_mode);
    b->slopes = &bandtrack_slopes[b->rate_index][static_cast<std::size_t>(b->mode)];
    b->references = &bandtrack_references[b->rate_index][static_cast<std::size_t>(b->mode)];
}

// 2080 is 16 steps per dB times the 130 dB unit, so 6 dB (0.04615) reports 96. The clamp comes
// before the cast because converting an out-of-range float to an integer is undefined.
std::int32_t report_step(float gain) {
    const float scaled = std::round(gain * 2080.0f);  // halves away from zero
    return static_cast<std::int32_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

std::size_t bandtrack_state_size() {
    carver counter(nullptr);
    carve_state(counter);
    return counter.used();
}

// Reads the window lengths through s->rate, so that pointer must be set first.
void bandtrack_reset(bandtrack_state* s) {
    for (auto& row : s->smoothed) row.fill(0.0f);
    bandtrack_floor_tracker& f = s->floor;
    for (auto& average : f.level_average) clear_average(average, s->rate->long_window);
    for (auto& average : f.spread_average) clear_average(average, s->rate->short_window);
    for (auto& row : f.floors) row.fill(0.0f);
    for (auto& t : s->change) {
        for (auto& row : t.powers) row.fill(0.0f);
        for (auto& row : t.means) row.fill(0.0f);
        t.changes.fill(0.0f);
        // The sum is kept by adding the new change and subtracting the one it replaces, so it has
        // to be cleared along with the changes.
        t.change_sum = 0.0;
        t.position = 0;
        t.change_position = 0;
        t.activity = 0.0f;
    }
    for (auto& row : s->signal) row.fill(initial_signal);
    s->tilt = 0.0f;
    s->upper_floor = initial_upper_floor;
    for (auto& row : s->boost.boosts) row.fill(0.0f);
    for (auto& row : s->boost.counters) row.fill(0);
    bandtrack_balance_reset(&s->balance);
}

// The state lives inside the caller's memory, which must hold bandtrack_state_size() bytes and
// outlast every use of the returned pointer.
bandtrack_state* bandtrack_init(std::int32_t module_rate, void* memory) {
    carver c(memory);
    bandtrack_state* s = carve_state(c);
    const std::uint32_t index = rate_index_of(module_rate);
    const bandtrack_rate_constants& rate = bandtrack_rates[index];
    s->rate = &rate;
    s->path = simd_widest_path();

    bandtrack_floor_tracker& f = s->floor;
    // 1 / (long window - 1) as a mantissa in [0.5, 1) and a shift.
    int shift = 0;
    // At 48000 Hz the window is 50, so 1 / 49 = 0.020408 splits into 0.65306 and a shift of -5.
    f.spread_scale_mantissa = std::frexp(1.0f / static_cast<float>(rate.long_window - 1), &shift);
    f.spread_scale_shift = shift;
    f.k0 = rate.floor_k0;
    f.k1 = rate.floor_k1;
    f.steered_base = rate.steered_floor_base;
    f.steered_scale = rate.steered_floor_scale;
    s->signal_coeff = rate.signal_coeff;

    bandtrack_boost_stage& b = s->boost;
    b.rate_index = index;
    b.smoothing = rate.boost_smoothing;
    // The two weights add up to 1, so a boost that follows a constant target settles on that
    // target.
    b.smoothing_rest = 1.0f - rate.boost_smoothing;
    b.decay_unit = rate.decay_unit;
    b.decay_step = rate.decay_step;
    // Gives the slope and reference pointers a valid target from the start; it needs the
    // rate_index set above, and each block selects its own mode again.
    select_mode(&b, 0);

    bandtrack_balance& g = s->balance;
    g.slew_base = rate.slew_base;
    g.background_smoothing = rate.background_smoothing;
    g.attenuation_smoothing = rate.attenuation_smoothing;
    g.offsets = &bandtrack_balance_offsets[index];
    g.reference_coeff = rate.reference_coeff;
    g.crossfade_step = rate.crossfade_step;
    bandtrack_reset(s);
    return s;
}

void bandtrack_process(bandtrack_state* s, float amount, std::int32_t mode, level_db130 level_offset,
                       const float* steer, band_matrix* levels, band_matrix* gains,
                       band_gain_report* report) {
    bandtrack_block block{};
    // Zero rows count as one and more than three as three. A third row gets no tracker of its own,
    // since groups stops at 2.
    block.rows = std::clamp<std::uint32_t>(levels->rows, 1, bandtrack_rows);
    block.groups = block.rows <= 1 ? 1 : 2;
    block.bands = std::min(levels->bands, bandtrack_bands);

    // Clears the bands past the block's, 17 to 19 for a 17-band block, in both matrices. This
    // happens even when the block then returns without applying a gain.
    for (std::uint32_t r = 0; r < block.rows; ++r) {
        std::fill(levels->row[r] + block.bands, levels->row[r] + bandtrack_bands, 0.0f);
        std::fill(gains->row[r] + block.bands, gains->row[r] + bandtrack_bands, 0.0f);
    }
    select_mode(&s->boost, mode);
    s->balance.amount = amount;

    bandtrack_smooth_input(s, level_offset, levels, block.rows);
    // Fills block.activity from the smoothed levels, so the steer can only replace group 0's value
    // after this call, and must do so before the boost reads it. A steer of 0, 0.5 or 1 becomes
    // -1, 0 or +1.
    bandtrack_track_change(s, &block);
    // A steer replaces group 0's activity; its own activity keeps running underneath.
    if (steer != nullptr) block.activity[0] = 2.0f * (*steer - 0.5f);
    bandtrack_track_floors(s, steer, &block);
    bandtrack_track_signal(s, &block);
    bandtrack_high_band_gate(s, &block);
    // Reads the smoothed levels, activity, thresholds, signal levels and gate, so the stages that
    // set them have to run first.
    bandtrack_boost(s, &block);
    if (block.rows > 1) bandtrack_group_balance(s, &block);

    // Mode 0 without an amount applies nothing; the tracks above have still run.
    if (s->boost.mode == 0 && amount == 0.0f) return;
    for (std::uint32_t r = 0; r < block.rows; ++r) {
        for (std::uint32_t j = 0; j < block.bands; ++j) {
            // The same gain goes into both matrices, on top of what they already hold, so levels
            // carries the result and gains the running total.
            levels->row[r][j] += block.gains[r][j];
            gains->row[r][j] += block.gains[r][j];
        }
    }
    // Only row 0 is reported, and the steps add to the entries already in the report.
    if (report != nullptr)
        for (std::uint32_t j = 0; j < block.bands; ++j) (*report)[j] += report_step(block.gains[0][j]);
}

}  // namespace zet
