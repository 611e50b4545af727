#pragma once

#include <cstdint>

#include "dsp/level.h"

namespace zet {

// The virtualizer settings (ids 28 to 30), pending and active.
struct virt_settings {
    std::int32_t hpvirt_gain_db16;            // pending
    std::int32_t hpvirt_gain_converted_db16;  // the value the record was last made from
    gain_mant_exp hpvirt_gain;                // room level, amplitude
    std::int32_t coeff_set_pending;
    std::int32_t coeff_set;
    std::uint32_t frequency_index_pending;
    std::uint32_t frequency_index;
    std::int32_t dirty;
    std::int32_t coeff_set_given;  // the set last given to the speaker virtualizer, -1 for none
};

// Index of the hybrid band nearest to hz (ties to the lower band) over ascending centres.
std::uint32_t hybrid_band_nearest(const std::uint32_t* centres, std::uint32_t count, std::uint32_t hz);

void virt_settings_init(virt_settings* settings, const std::uint32_t* hybrid_centres, std::uint32_t count);
// Makes the pending values active; the caller hands a changed coefficient set to the speaker
// virtualizer.
void virt_settings_commit(virt_settings* settings);

}  // namespace zet
