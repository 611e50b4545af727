#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/band_matrix.h"
#include "dsp/level.h"

// The band meter: per analysis band the total band gain of the latest block and a smoothed band
// level, both in level_db16 within -192 ... 576 (-12 to +36 dB), for callers to display. It is
// written by the block thread without the instance lock and read under it, so every value is one
// whole 32-bit word (dsp/shared_word.h). Nothing in the core reads it back.
namespace zet {

inline constexpr level_db16 meter_floor_db16 = -192;   // -12 dB
inline constexpr level_db16 meter_ceiling_db16 = 576;  // +36 dB

struct band_meter {
    std::array<std::int32_t, max_analysis_bands> current;   // level_db16
    std::array<std::int32_t, max_analysis_bands> smoothed;  // level_db16
    std::array<float, max_analysis_bands> smoothed_levels;  // level_db130
    // The regrouping onto a caller's frequencies; touched only by the reads, under the lock.
    std::array<std::uint32_t, max_analysis_bands> regroup_starts;       // analysis band indices
    std::array<std::uint32_t, max_analysis_bands> regroup_ends;         // exclusive
    std::array<std::uint32_t, max_analysis_bands> regroup_frequencies;  // Hz
    std::int32_t regroup_count;                                         // -1 until the first request
    std::uint32_t regroup_band_count;  // analysis bands the regrouping was built over
    std::uint32_t half_rate_hz;
    const smoothing_params* smoothing;
};

std::size_t band_meter_size();
// module_rate: 32000, 44100 or 48000 (96000 and 192000 Hz streams run their modules at 48000 Hz).
band_meter* band_meter_init(void* memory, std::uint32_t module_rate);

// Once per block: the block's band_gain_report and its band level sum row (level_db130).
void band_meter_process(band_meter* meter, std::uint32_t band_count, const std::int32_t* report,
                        const float* levels);

void band_meter_copy_current(const band_meter* meter, std::int32_t* destination, std::uint32_t count);
void band_meter_copy_smoothed(const band_meter* meter, std::int32_t* destination, std::uint32_t count);

// Regroups onto frequency_count (1 ... 20) caller frequencies; rebuilt only when they change. Each
// caller band covers the analysis bands whose centres lie from the previous band's upper edge up to
// its own: the midpoint to the next frequency (half the module rate after the last), at most the
// mirror of its lower edge about its own frequency.
void band_meter_map_bands(band_meter* meter, const std::uint32_t* band_centres, std::uint32_t band_count,
                          std::uint32_t frequency_count, const std::uint32_t* frequencies);
// One value per caller band of the last regrouping: the mean of the current values and the power sum
// of the smoothed levels over its range; an empty range shows the next analysis band.
void band_meter_read_bands(const band_meter* meter, std::int32_t* smoothed_destination,
                           std::int32_t* current_destination);

}  // namespace zet
