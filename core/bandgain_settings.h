#pragma once

#include <array>
#include <cstdint>

#include "core/bands/band_curve.h"

namespace zet {

// The band gain analyser's properties (ids 8 to 13): pending switches and amounts, the user curve
// and its band values, and the active switches.
struct bandgain_settings {
    std::int32_t gain_compensation_enable;  // pending
    std::int32_t leveller_amount;
    std::int32_t leveller_enable;
    std::int32_t band_emphasis_enable;
    std::int32_t band_emphasis_amount;
    bandgain_curve curve;  // the user curve (id 13) and its band values
    std::int32_t compensation_active;
    std::int32_t leveller_active;
    std::int32_t emphasis_active;
    std::uint32_t analyser_rows;  // row count the analyser was last set up for; 0 at open
};

inline bool bandgain_any_requested(const bandgain_settings& s) {
    return s.gain_compensation_enable != 0 || s.leveller_enable != 0 || s.band_emphasis_enable != 0;
}
inline bool bandgain_any_active(const bandgain_settings& s) {
    return s.compensation_active != 0 || s.leveller_active != 0 || s.emphasis_active != 0;
}

}  // namespace zet

namespace zet {
// Features off, leveller amount 7, emphasis amount 10, a flat 10-point curve (mapped, dirty).
void bandgain_settings_init(bandgain_settings* settings, const std::uint32_t* band_centres,
                            std::uint32_t band_count);

struct bandgain_state;
// Moves the pending switches and amounts to the analyser; builds it anew for a new row count.
void bandgain_settings_commit(bandgain_settings* settings, bandgain_state* analyser,
                              std::uint32_t module_rate, std::uint32_t rows, std::uint32_t band_count);
}  // namespace zet
