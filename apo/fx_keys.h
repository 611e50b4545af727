#pragma once

// The FX parameter keys of the endpoint store: one property id each, under one format identifier.
// Integer keys hold VT_I4 or VT_UI4, blob keys VT_BLOB (layouts in docs/parameters.md). Id 40 is
// not used.
#include "platform/win32.h"

inline constexpr GUID kFxParameterFormat = {
    0xF112024A, 0xFE30, 0x42A8, {0x80, 0xAB, 0x8D, 0xD8, 0x25, 0xA0, 0x6F, 0x78}};

inline constexpr PROPERTYKEY PKEY_FxParameter_chain_gain = {kFxParameterFormat, 0};
inline constexpr PROPERTYKEY PKEY_FxParameter_chain_boost = {kFxParameterFormat, 1};
inline constexpr PROPERTYKEY PKEY_FxParameter_leveller_boost = {kFxParameterFormat, 2};
inline constexpr PROPERTYKEY PKEY_FxParameter_pre_gain = {kFxParameterFormat, 3};
inline constexpr PROPERTYKEY PKEY_FxParameter_post_gain = {kFxParameterFormat, 4};
inline constexpr PROPERTYKEY PKEY_FxParameter_analysis_gain_offset = {kFxParameterFormat, 5};
inline constexpr PROPERTYKEY PKEY_FxParameter_reference_level_b = {kFxParameterFormat, 6};
inline constexpr PROPERTYKEY PKEY_FxParameter_reference_level_a = {kFxParameterFormat, 7};
inline constexpr PROPERTYKEY PKEY_FxParameter_gain_compensation_enable = {kFxParameterFormat, 8};
inline constexpr PROPERTYKEY PKEY_FxParameter_band_emphasis_enable = {kFxParameterFormat, 9};
inline constexpr PROPERTYKEY PKEY_FxParameter_leveller_enable = {kFxParameterFormat, 10};
inline constexpr PROPERTYKEY PKEY_FxParameter_leveller_amount = {kFxParameterFormat, 11};
inline constexpr PROPERTYKEY PKEY_FxParameter_band_emphasis_amount = {kFxParameterFormat, 12};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandgain_curve = {kFxParameterFormat, 13};
inline constexpr PROPERTYKEY PKEY_FxParameter_low_shelf_enable = {kFxParameterFormat, 14};
inline constexpr PROPERTYKEY PKEY_FxParameter_low_shelf_gain = {kFxParameterFormat, 15};
inline constexpr PROPERTYKEY PKEY_FxParameter_low_shelf_frequency = {kFxParameterFormat, 16};
inline constexpr PROPERTYKEY PKEY_FxParameter_low_shelf_width = {kFxParameterFormat, 17};
inline constexpr PROPERTYKEY PKEY_FxParameter_channel_eq_curves = {kFxParameterFormat, 18};
inline constexpr PROPERTYKEY PKEY_FxParameter_channel_eq_enable = {kFxParameterFormat, 19};
inline constexpr PROPERTYKEY PKEY_FxParameter_eq_enable = {kFxParameterFormat, 20};
inline constexpr PROPERTYKEY PKEY_FxParameter_eq_curve = {kFxParameterFormat, 21};
inline constexpr PROPERTYKEY PKEY_FxParameter_regulator_thresholds = {kFxParameterFormat, 22};
inline constexpr PROPERTYKEY PKEY_FxParameter_regulator_enable = {kFxParameterFormat, 23};
inline constexpr PROPERTYKEY PKEY_FxParameter_regulator_alt_mode = {kFxParameterFormat, 24};
inline constexpr PROPERTYKEY PKEY_FxParameter_regulator_level_a = {kFxParameterFormat, 25};
inline constexpr PROPERTYKEY PKEY_FxParameter_regulator_amount = {kFxParameterFormat, 26};
inline constexpr PROPERTYKEY PKEY_FxParameter_regulator_level_b = {kFxParameterFormat, 27};
inline constexpr PROPERTYKEY PKEY_FxParameter_hpvirt_gain = {kFxParameterFormat, 28};
inline constexpr PROPERTYKEY PKEY_FxParameter_spkvirt_coeff_set = {kFxParameterFormat, 29};
inline constexpr PROPERTYKEY PKEY_FxParameter_spkvirt_frequency = {kFxParameterFormat, 30};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandgain_steer_b_enable = {kFxParameterFormat, 31};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandgain_steer_a_enable = {kFxParameterFormat, 32};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandtrack_steer_enable = {kFxParameterFormat, 33};
inline constexpr PROPERTYKEY PKEY_FxParameter_dynamics_steer_enable = {kFxParameterFormat, 34};
inline constexpr PROPERTYKEY PKEY_FxParameter_upmix_enable = {kFxParameterFormat, 35};
inline constexpr PROPERTYKEY PKEY_FxParameter_lowboost_amount = {kFxParameterFormat, 36};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandtrack_amount = {kFxParameterFormat, 37};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandtrack_mode = {kFxParameterFormat, 38};
inline constexpr PROPERTYKEY PKEY_FxParameter_bandtrack_enable = {kFxParameterFormat, 39};
inline constexpr PROPERTYKEY PKEY_FxParameter_vbass_mode = {kFxParameterFormat, 41};
inline constexpr PROPERTYKEY PKEY_FxParameter_vbass_low_range = {kFxParameterFormat, 42};
inline constexpr PROPERTYKEY PKEY_FxParameter_vbass_gain = {kFxParameterFormat, 43};
inline constexpr PROPERTYKEY PKEY_FxParameter_vbass_exponent = {kFxParameterFormat, 44};
inline constexpr PROPERTYKEY PKEY_FxParameter_vbass_gains = {kFxParameterFormat, 45};
inline constexpr PROPERTYKEY PKEY_FxParameter_vbass_high_range = {kFxParameterFormat, 46};
inline constexpr PROPERTYKEY PKEY_FxParameter_virtualizer_enable = {kFxParameterFormat, 47};
