#pragma once

// The core's parameter setters, reached through one table so that the binding can be watched.
#include "zet_fmxr.h"

struct CoreSetters {
    void (*chain_gain)(zet_fmxr_instance*, int32_t);
    void (*chain_boost)(zet_fmxr_instance*, int32_t);
    void (*leveller_boost)(zet_fmxr_instance*, int32_t);
    void (*pre_gain)(zet_fmxr_instance*, int32_t);
    void (*post_gain)(zet_fmxr_instance*, int32_t);
    void (*analysis_gain_offset)(zet_fmxr_instance*, int32_t);
    void (*reference_level_b)(zet_fmxr_instance*, int32_t);
    void (*reference_level_a)(zet_fmxr_instance*, int32_t);
    void (*gain_compensation_enable)(zet_fmxr_instance*, int32_t);
    void (*band_emphasis_enable)(zet_fmxr_instance*, int32_t);
    void (*leveller_enable)(zet_fmxr_instance*, int32_t);
    void (*leveller_amount)(zet_fmxr_instance*, int32_t);
    void (*band_emphasis_amount)(zet_fmxr_instance*, int32_t);
    void (*bandgain_curve)(zet_fmxr_instance*, uint32_t, const uint32_t*, const int32_t*);
    void (*low_shelf_enable)(zet_fmxr_instance*, int32_t);
    void (*low_shelf_gain)(zet_fmxr_instance*, int32_t);
    void (*low_shelf_frequency)(zet_fmxr_instance*, uint32_t);
    void (*low_shelf_width)(zet_fmxr_instance*, int32_t);
    void (*channel_eq_curves)(zet_fmxr_instance*, uint32_t, const uint32_t*, const int32_t* const*);
    void (*channel_eq_enable)(zet_fmxr_instance*, int32_t);
    void (*eq_enable)(zet_fmxr_instance*, int32_t);
    void (*eq_curve)(zet_fmxr_instance*, uint32_t, const uint32_t*, const int32_t*);
    void (*regulator_thresholds)(zet_fmxr_instance*, uint32_t, const uint32_t*, const int32_t*,
                                 const int32_t*, const int32_t*);
    void (*regulator_enable)(zet_fmxr_instance*, int32_t);
    void (*regulator_alt_mode)(zet_fmxr_instance*, int32_t);
    void (*regulator_level_a)(zet_fmxr_instance*, int32_t);
    void (*regulator_amount)(zet_fmxr_instance*, int32_t);
    void (*regulator_level_b)(zet_fmxr_instance*, int32_t);
    void (*hpvirt_gain)(zet_fmxr_instance*, int32_t);
    void (*spkvirt_coeff_set)(zet_fmxr_instance*, uint32_t);
    void (*spkvirt_frequency)(zet_fmxr_instance*, uint32_t);
    void (*bandgain_steer_b_enable)(zet_fmxr_instance*, int32_t);
    void (*bandgain_steer_a_enable)(zet_fmxr_instance*, int32_t);
    void (*bandtrack_steer_enable)(zet_fmxr_instance*, int32_t);
    void (*dynamics_steer_enable)(zet_fmxr_instance*, int32_t);
    void (*spkvirt_steer_enable)(zet_fmxr_instance*, int32_t);
    void (*upmix_enable)(zet_fmxr_instance*, int32_t);
    void (*lowboost_amount)(zet_fmxr_instance*, int32_t);
    void (*bandtrack_amount)(zet_fmxr_instance*, int32_t);
    void (*bandtrack_mode)(zet_fmxr_instance*, int32_t);
    void (*bandtrack_enable)(zet_fmxr_instance*, int32_t);
    void (*vbass_mode)(zet_fmxr_instance*, int32_t);
    void (*vbass_low_range)(zet_fmxr_instance*, uint32_t, uint32_t);
    void (*vbass_gain)(zet_fmxr_instance*, int32_t);
    void (*vbass_exponent)(zet_fmxr_instance*, int32_t);
    void (*vbass_gains)(zet_fmxr_instance*, uint32_t, const int32_t*);
    void (*vbass_high_range)(zet_fmxr_instance*, uint32_t, uint32_t);
    void (*channel_mode)(zet_fmxr_instance*, int32_t);
};

// The core's own setters.
extern const CoreSetters g_CoreSetters;
