/*
 * Holds the band gain analyser's properties in two stages. Callers change the pending switches,
 * amounts and curve, and the commit copies the switches to their active fields and passes
 * everything on to the analyser. The curve is sent only while its dirty flag is set, whereas
 * switches and amounts are sent at every commit.
 */
#include "core/bandgain_settings.h"

#include "analysis/bandgain/bandgain.h"

namespace zet {

void bandgain_settings_init(bandgain_settings* settings, const std::uint32_t* band_centres,
                            std::uint32_t band_count) {
    *settings = bandgain_settings{};
    settings->leveller_amount = 7;
    settings->band_emphasis_amount = 10;
    bandgain_curve_init(&settings->curve, std::span<const std::uint32_t>(band_centres, band_count));
    settings->analyser_rows = 0;
}

void bandgain_settings_commit(bandgain_settings* s, bandgain_state* analyser, std::uint32_t module_rate,
                              std::uint32_t rows, std::uint32_t band_count) {
    // A new row count builds the analyser anew; so does switching every feature off, for a fresh start.
    const bool was_active = bandgain_any_active(*s);
    // Read before the active switches are overwritten below; afterwards the step from on to off
    // could no longer be seen.
    bool reset = false;
    if (rows != s->analyser_rows) {
        bandgain_init(static_cast<std::int32_t>(module_rate), analyser);
        s->analyser_rows = rows;
        // The curve may be unchanged, but an analyser just built must be given its gains again.
        s->curve.dirty = 1;
        reset = true;
    }
    if (was_active && !bandgain_any_requested(*s)) reset = true;
    if (reset) bandgain_request_reset(analyser);

    s->leveller_active = s->leveller_enable;
    bandgain_set_leveller_enable(analyser, s->leveller_active);
    // A feature that is off gets amount 0, while its setting keeps the pending amount for later.
    bandgain_set_leveller_amount(
        analyser, s->leveller_active != 0 ? static_cast<std::uint32_t>(s->leveller_amount) : 0u);
    s->compensation_active = s->gain_compensation_enable;
    bandgain_set_compensation_enable(analyser, s->compensation_active);
    s->emphasis_active = s->band_emphasis_enable;
    bandgain_set_emphasis_enable(analyser, s->emphasis_active);
    bandgain_set_emphasis_amount(analyser, s->emphasis_active != 0 ? s->band_emphasis_amount : 0);
    if (s->curve.dirty != 0) {
        bandgain_set_curve_gains(analyser, s->curve.band_values.data(), band_count);
        s->curve.dirty = 0;
    }
}

}  // namespace zet
