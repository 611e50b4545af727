#pragma once

#include <array>
#include <cstdint>

namespace zet {

// The low-shelf properties (ids 14 to 17) and the band gains made from them.
struct low_shelf_curve {
    std::int32_t enable_pending;
    std::int32_t enable;
    std::int32_t gain_db16;     // 0 ... 384
    std::int32_t frequency_hz;  // 20 ... 2000
    std::int32_t width;         // 2 ... 64
    const std::uint32_t* band_centres;
    std::uint32_t band_count;
    std::array<float, 20> band_gains;         // level_db130
    std::array<float, 20> active_band_gains;  // the band gains while enabled, else 0
    std::int32_t dirty;
};

}  // namespace zet

namespace zet {
// Defaults: 12 dB at 200 Hz, width 16, disabled.
void low_shelf_curve_init(low_shelf_curve* curve, const std::uint32_t* band_centres,
                          std::uint32_t band_count);
}  // namespace zet
