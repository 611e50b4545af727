// Spreading of per-band values over their neighbours within four bands, normalised per band so that an
// even row stays even.
#include "analysis/bandgain/bandgain_state.h"

namespace zet {

namespace {

constexpr band_spread make_spread(std::uint32_t bands) {
    band_spread spread{};
    spread.kernel = spread_kernel;
    for (std::uint32_t j = 0; j < bands; ++j) {
        float sum = 0.0f;
        for (std::uint32_t m = j >= 4 ? j - 4 : 0; m < bands && m <= j + 4; ++m)
            sum = sum + spread_kernel[m > j ? m - j : j - m];
        spread.normalisers[j] = 1.0f / sum;
    }
    return spread;
}

constexpr band_spread spread_20 = make_spread(20);
constexpr band_spread spread_19 = make_spread(19);

}  // namespace

const band_spread* bandgain_spread_for(std::uint32_t band_count) {
    return band_count == 19 ? &spread_19 : &spread_20;
}

}  // namespace zet
