// The band meter getters. The block thread writes the meter without the lock; these take it, which
// keeps the regrouping to one reader at a time, and load every value as one whole word.
#include <cstdint>

#include "core/bands/band_meter.h"
#include "core/instance.h"

namespace {

constexpr std::uint32_t lowest_distinct_hz = 20;      // two neighbours at or below are one point
constexpr std::uint32_t highest_distinct_hz = 20000;  // two neighbours at or above are one point

bool frequencies_acceptable(std::uint32_t count, const std::uint32_t* frequencies) {
    if (count < 1 || count > zet::max_analysis_bands || frequencies == nullptr) return false;
    for (std::uint32_t j = 1; j < count; ++j) {
        const std::uint32_t below = frequencies[j - 1];
        const std::uint32_t above = frequencies[j];
        if (above < below) return false;
        if (below <= lowest_distinct_hz && above <= lowest_distinct_hz) return false;
        if (below >= highest_distinct_hz && above >= highest_distinct_hz) return false;
    }
    return true;
}

}  // namespace

extern "C" {

void zet_fmxr_get_band_meter(zet_fmxr_instance* in, uint32_t* count_out, uint32_t* frequencies_out,
                             int32_t* current_out, int32_t* smoothed_out) {
    const std::uint32_t bands = in->band_count;
    if (count_out != nullptr) *count_out = bands;
    if (frequencies_out != nullptr)
        for (std::uint32_t i = 0; i < bands; ++i) frequencies_out[i] = in->band_centres[i];
    zet::zet_fmxr_lock(&in->lock);
    if (current_out != nullptr) zet::band_meter_copy_current(in->meter, current_out, bands);
    if (smoothed_out != nullptr) zet::band_meter_copy_smoothed(in->meter, smoothed_out, bands);
    zet::zet_fmxr_unlock(&in->lock);
}

void zet_fmxr_get_band_meter_at(zet_fmxr_instance* in, uint32_t count, const uint32_t* frequencies,
                                int32_t* current_out, int32_t* smoothed_out) {
    if (!frequencies_acceptable(count, frequencies)) return;
    zet::zet_fmxr_lock(&in->lock);
    if (current_out != nullptr && smoothed_out != nullptr) {
        zet::band_meter_map_bands(in->meter, in->band_centres, in->band_count, count, frequencies);
        zet::band_meter_read_bands(in->meter, smoothed_out, current_out);
    }
    zet::zet_fmxr_unlock(&in->lock);
}

}  // extern "C"
