/*
 * Holds the virtualizer settings as pending and active values: init fills both, and the commit
 * copies pending to active when dirty is set. The band search supplies the starting frequency
 * index.
 */
#include "core/virt_settings.h"

namespace zet {

// count must be at least 1, since count - 1 would wrap at 0.
std::uint32_t hybrid_band_nearest(const std::uint32_t* centres, std::uint32_t count, std::uint32_t hz) {
    std::uint32_t d = 0;
    while (d < count && centres[d] < hz) ++d;
    if (d == count) return count - 1;
    // With centres 47, 47, 141 and hz 94, d stops at 2, both distances are 47 and the result is 1.
    if (d > 0 && centres[d] - hz >= hz - centres[d - 1]) return d - 1;
    return d;
}

void virt_settings_init(virt_settings* settings, const std::uint32_t* hybrid_centres, std::uint32_t count) {
    *settings = virt_settings{};
    settings->hpvirt_gain_db16 = 0;
    settings->hpvirt_gain_converted_db16 = 1;  // differs, so the first commit converts
    settings->hpvirt_gain = gain_mant_exp{1.0f, 0};
    settings->coeff_set_pending = 1;
    settings->coeff_set = 1;
    settings->frequency_index_pending = hybrid_band_nearest(hybrid_centres, count, 20);
    settings->frequency_index = settings->frequency_index_pending;
    settings->dirty = 1;
    settings->coeff_set_given = -1;
}

void virt_settings_commit(virt_settings* settings) {
    if (settings->dirty == 0) return;
    settings->dirty = 0;
    // The conversion is skipped when only the set or the frequency index changed.
    if (settings->hpvirt_gain_db16 != settings->hpvirt_gain_converted_db16) {
        dsp_level_to_gain_record(&settings->hpvirt_gain, dsp_ldexp(float(settings->hpvirt_gain_db16), -12),
                                 scale_db16_to_amplitude_exp);
        settings->hpvirt_gain_converted_db16 = settings->hpvirt_gain_db16;
    }
    settings->coeff_set = settings->coeff_set_pending;
    settings->frequency_index = settings->frequency_index_pending;
}

}  // namespace zet
