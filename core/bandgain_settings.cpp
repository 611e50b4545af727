#include "core/bandgain_settings.h"

namespace zet {

void bandgain_settings_init(bandgain_settings* settings, const std::uint32_t* band_centres,
                            std::uint32_t band_count) {
    *settings = bandgain_settings{};
    settings->leveller_amount = 7;
    settings->band_emphasis_amount = 10;
    bandgain_curve_init(&settings->curve, std::span<const std::uint32_t>(band_centres, band_count));
    settings->analyser_rows = 0;
}

}  // namespace zet
