/*
 * Turns each block's band gains and band levels into integer values for display. Processing clamps
 * the gains, smooths the levels over time and stores both per analysis band. Readers either copy
 * those values directly or first map the bands onto their own frequencies and then read one value
 * per requested frequency. The mapping is kept in the meter, so a read uses the ranges of the
 * latest map call.
 */
#include "core/bands/band_meter.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "dsp/carve.h"
#include "dsp/shared_word.h"

namespace zet {

namespace {

// Per module rate: a fall is limited to about 60.2 dB/s with an exponential time constant of about
// 144 ms; a rise follows within a few blocks and never lags the new level by more than 10 to 11.5 dB.
constexpr smoothing_params smoothing_32000{-0.0753011107f, -0.00370498467f, 0.331646681f, 0.0539012142f};
constexpr smoothing_params smoothing_44100{-0.0855154395f, -0.0026884242f, 0.293475121f, 0.0394016467f};
constexpr smoothing_params smoothing_48000{-0.0882386044f, -0.0024699897f, 0.28316763f, 0.0362576507f};

// 16 steps per dB times 130 dB per unit of level: a level of 0.125 becomes 260, which is 16.25 dB.
constexpr float db16_per_level = 2080.0f;

// floor(level * 2080) within the meter's range; a level that is not a number shows the floor.
std::int32_t meter_value(float level) {
    const float scaled = std::floor(level * db16_per_level);
    // The negated comparison is also true for NaN; a plain less-than would let NaN through to the
    // integer cast.
    if (!(scaled >= static_cast<float>(meter_floor_db16))) return meter_floor_db16;
    if (scaled >= static_cast<float>(meter_ceiling_db16)) return meter_ceiling_db16;
    return static_cast<std::int32_t>(scaled);
}

// Shared by the size query and the init, so the size reported and the memory used cannot drift
// apart.
band_meter* band_meter_layout(carver& c) {
    return c.take<band_meter>();
}

}  // namespace

std::size_t band_meter_size() {
    carver c(nullptr);
    band_meter_layout(c);
    return c.used();
}

band_meter* band_meter_init(void* memory, std::uint32_t module_rate) {
    carver c(memory);
    auto* meter = new (band_meter_layout(c)) band_meter{};
    meter->smoothed_levels.fill(level_db130_floor);
    meter->regroup_frequencies.fill(0xFFFFFFFFu);
    // No frequency count equals -1, so the first map request always builds the ranges, and a read
    // before it writes nothing.
    meter->regroup_count = -1;
    meter->half_rate_hz = module_rate / 2;
    meter->smoothing = module_rate == 32000   ? &smoothing_32000
                       : module_rate == 44100 ? &smoothing_44100
                                              : &smoothing_48000;
    return meter;
}

void band_meter_process(band_meter* meter, std::uint32_t band_count, const std::int32_t* report,
                        const float* levels) {
    const std::uint32_t bands = std::min(band_count, max_analysis_bands);
    for (std::uint32_t i = 0; i < bands; ++i) {
        shared_store(meter->current[i], std::clamp(report[i], meter_floor_db16, meter_ceiling_db16));
        // The smoothing continues from the unclamped float level, not from the displayed integer,
        // so the display range and its rounding do not feed back into it.
        const float level =
            dsp_smooth_attack_release(*meter->smoothing, shared_load(meter->smoothed_levels[i]), levels[i]);
        shared_store(meter->smoothed_levels[i], level);
        shared_store(meter->smoothed[i], meter_value(level));
    }
}

// Each band is loaded on its own, so a copy taken during a block may mix bands of two blocks.
void band_meter_copy_current(const band_meter* meter, std::int32_t* destination, std::uint32_t count) {
    count = std::min(count, max_analysis_bands);
    for (std::uint32_t i = 0; i < count; ++i) destination[i] = shared_load(meter->current[i]);
}

void band_meter_copy_smoothed(const band_meter* meter, std::int32_t* destination, std::uint32_t count) {
    count = std::min(count, max_analysis_bands);
    for (std::uint32_t i = 0; i < count; ++i) destination[i] = shared_load(meter->smoothed[i]);
}

void band_meter_map_bands(band_meter* meter, const std::uint32_t* band_centres, std::uint32_t band_count,
                          std::uint32_t frequency_count, const std::uint32_t* frequencies) {
    frequency_count = std::min(frequency_count, max_analysis_bands);
    band_count = std::min(band_count, max_analysis_bands);
    if (meter->regroup_count == static_cast<std::int32_t>(frequency_count) &&
        meter->regroup_band_count == band_count &&
        std::equal(frequencies, frequencies + frequency_count, meter->regroup_frequencies.begin()))
        return;
    meter->regroup_count = static_cast<std::int32_t>(frequency_count);
    meter->regroup_band_count = band_count;
    std::copy(frequencies, frequencies + frequency_count, meter->regroup_frequencies.begin());
    // Edges in 64 bits: frequencies near the top of the u32 range neither wrap nor swap the edges.
    std::uint64_t lower = 0;
    std::uint32_t k = 0;
    for (std::uint32_t j = 0; j < frequency_count; ++j) {
        const std::uint64_t own = frequencies[j];
        const std::uint64_t next = j + 1 < frequency_count ? frequencies[j + 1] : meter->half_rate_hz;
        // For 100, 200 and 400 Hz the first edge is min(150, 200) = 150, the second min(300, 400 -
        // 150) = 250. With half the rate at 24000 the last is min(12200, 800 - 250) = 550.
        // Ascending frequencies keep lower below own, so the subtraction cannot wrap.
        const std::uint64_t upper = std::min((own + next) / 2, 2 * own - lower);
        // k carries on from the previous range, so no analysis band is counted twice. Bands at or
        // above the last edge belong to no range.
        meter->regroup_starts[j] = k;
        while (k < band_count && band_centres[k] < upper) ++k;
        meter->regroup_ends[j] = k;
        lower = upper;
    }
}

void band_meter_read_bands(const band_meter* meter, std::int32_t* smoothed_destination,
                           std::int32_t* current_destination) {
    const std::uint32_t bands = meter->regroup_band_count;
    for (std::int32_t j = 0; j < meter->regroup_count; ++j) {
        const std::uint32_t start = meter->regroup_starts[j];
        const std::uint32_t end = meter->regroup_ends[j];
        if (start >= end) {
            // Without analysis bands there is nothing to show, and both destinations keep their
            // contents.
            if (bands == 0) continue;
            // An empty range behind the last band starts at the band count, so it is held at the
            // last valid index.
            const std::uint32_t shown = std::min(start, bands - 1);
            smoothed_destination[j] = shared_load(meter->smoothed[shown]);
            current_destination[j] = shared_load(meter->current[shown]);
            continue;
        }
        std::int64_t sum = 0;
        float power_sum = level_db130_floor;
        for (std::uint32_t i = start; i < end; ++i) {
            sum += shared_load(meter->current[i]);
            power_sum = dsp_level_log_add(power_sum, shared_load(meter->smoothed_levels[i]));
        }
        // Integer division drops the fraction towards zero: a sum of -5 over two bands gives -2.
        current_destination[j] = static_cast<std::int32_t>(sum / static_cast<std::int64_t>(end - start));
        smoothed_destination[j] = meter_value(power_sum);
    }
}

}  // namespace zet
