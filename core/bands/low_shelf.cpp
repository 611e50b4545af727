#include "core/bands/low_shelf.h"

namespace zet {

void low_shelf_curve_init(low_shelf_curve* curve, const std::uint32_t* band_centres,
                          std::uint32_t band_count) {
    *curve = low_shelf_curve{};
    curve->gain_db16 = 192;
    curve->frequency_hz = 200;
    curve->width = 16;
    curve->band_centres = band_centres;
    curve->band_count = band_count;
}

}  // namespace zet
