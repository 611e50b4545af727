/*
 * Turns each setter call into one line of text, so that a test can compare the calls made through
 * the table with the strings it expects. A caller gets the table from recording_setters and calls
 * its entries like any other CoreSetters; the entry formats its arguments and hands the string to
 * setter_log::add, and setter_log::take later returns the strings in call order. Every entry
 * ignores the instance pointer, so calls for different instances land in the same log and cannot
 * be told apart.
 */
#include "recording_setters.h"

namespace zet::test {

namespace {
// The lambdas fill CoreSetters by position, so their order must match the order of its members.
// Many neighbours share one signature, and swapping two of those still compiles but records a call
// under the wrong name. Do not sort them: reference_level_b comes before reference_level_a, while
// regulator_level_a comes before regulator_level_b.
const CoreSetters kRecording = {
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("chain_gain(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("chain_boost(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("leveller_boost(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("pre_gain(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("post_gain(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("analysis_gain_offset(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("reference_level_b(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("reference_level_a(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) {
        setter_log::add("gain_compensation_enable(" + std::to_string(v) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("band_emphasis_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("leveller_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("leveller_amount(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("band_emphasis_amount(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t n, const uint32_t* f, const int32_t* g) {
        // Commas separate arguments and colons separate the values of one array: n = 2 with f =
        // {100, 200} and g = {-3, 5} gives "bandgain_curve(2,100:200,-3:5)". A null array is
        // logged as "null".
        setter_log::add("bandgain_curve(" + std::to_string(n) + "," + join_values(n, f) + "," +
                        join_values(n, g) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("low_shelf_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("low_shelf_gain(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t v) { setter_log::add("low_shelf_frequency(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("low_shelf_width(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t n, const uint32_t* f, const int32_t* const* g) {
        std::string s = "channel_eq_curves(" + std::to_string(n) + "," + join_values(n, f);
        // Eight arrays are read whatever n is, so g must point to eight pointers; a null one among
        // them is logged as "null". With n = 0 and no null pointers the arrays are empty but their
        // commas stay, which gives "channel_eq_curves(0,,,,,,,,,)".
        for (int c = 0; c < 8; ++c) s += "," + join_values(n, g[c]);
        setter_log::add(s + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("channel_eq_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("eq_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t n, const uint32_t* f, const int32_t* g) {
        setter_log::add("eq_curve(" + std::to_string(n) + "," + join_values(n, f) + "," + join_values(n, g) +
                        ")");
    },
    [](zet_fmxr_instance*, uint32_t n, const uint32_t* f, const int32_t* lo, const int32_t* hi,
       const int32_t* fl) {
        // The arrays are logged in parameter order: f, lo, hi, fl. The one count n applies to all
        // four, so each that is not null must hold at least n values.
        setter_log::add("regulator_thresholds(" + std::to_string(n) + "," + join_values(n, f) + "," +
                        join_values(n, lo) + "," + join_values(n, hi) + "," + join_values(n, fl) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("regulator_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("regulator_alt_mode(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("regulator_level_a(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("regulator_amount(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("regulator_level_b(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("hpvirt_gain(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t v) { setter_log::add("spkvirt_coeff_set(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t v) { setter_log::add("spkvirt_frequency(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) {
        setter_log::add("bandgain_steer_b_enable(" + std::to_string(v) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) {
        setter_log::add("bandgain_steer_a_enable(" + std::to_string(v) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) {
        setter_log::add("bandtrack_steer_enable(" + std::to_string(v) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) {
        setter_log::add("dynamics_steer_enable(" + std::to_string(v) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("spkvirt_steer_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("upmix_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("lowboost_amount(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("bandtrack_amount(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("bandtrack_mode(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("bandtrack_enable(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("vbass_mode(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t a, uint32_t b) {
        // The two values are separate arguments, so a comma stands between them and not a colon:
        // 20 and 80 give "vbass_low_range(20,80)".
        setter_log::add("vbass_low_range(" + std::to_string(a) + "," + std::to_string(b) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("vbass_gain(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("vbass_exponent(" + std::to_string(v) + ")"); },
    [](zet_fmxr_instance*, uint32_t n, const int32_t* v) {
        setter_log::add("vbass_gains(" + std::to_string(n) + "," + join_values(n, v) + ")");
    },
    [](zet_fmxr_instance*, uint32_t a, uint32_t b) {
        setter_log::add("vbass_high_range(" + std::to_string(a) + "," + std::to_string(b) + ")");
    },
    [](zet_fmxr_instance*, int32_t v) { setter_log::add("channel_mode(" + std::to_string(v) + ")"); },
};
}  // namespace

// The table lasts for the whole program, so a caller may keep the reference. The log behind it is
// shared by all users of the table; a test that wants only its own calls has to empty it with
// setter_log::take first.
const CoreSetters& recording_setters() {
    return kRecording;
}

}  // namespace zet::test
