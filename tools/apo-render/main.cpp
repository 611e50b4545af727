// apo-render: plays a file through the APO as the audio service would, and writes what comes out.
//
// It stands in for Windows and adds no processing of its own: the APO comes from the DLL's class
// object, the settings go into the endpoint's property store, and the file streams through
// APOProcess period by period in constant memory. The output has the input's length, aligned by the
// latency that the APO reports, in the format that its extension names.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apo/apo.h"
#include "apo/parameters.h"
#include "engine/engine.h"

namespace {

// Bounds the endpoint's channel count in render(). The option parser cannot check it alone,
// because without --channels the count comes from the file.
constexpr UINT32 kMaxEndpointChannels = 8;
// Units of an HNSTIME in one second. A latency of 100000 units at 48000 Hz is 100000 * 48000 / 1e7
// = 480 frames.
constexpr double kHundredNanoseconds = 1e7;

// How the core takes a parameter's value (clamps, maps or refuses it) and what it waits on.
enum class rule_kind {
    clamp,        // a signed range
    clamp_u32,    // an unsigned range: a negative value counts as very large
    boolean,      // any nonzero value is on
    unchanged,    // stored as given, used as a truth value
    angle,        // the speaker virtualizer's loudspeaker angle, mapped to one of six sets
    refused,      // a range outside which the value is refused
    virtualizer,  // on or off, mapped with the endpoint to a channel mode
    blob,         // checked by its form
};

// What a parameter acts on only while it is on: a switch's id, or one of the virtualizers.
constexpr DWORD kAlways = 0xFFFFFFFF;
// These markers share the `needs` field with real switch ids, so they must stay clear of every id
// in kRules. needs_met() tests for them by value before it reads the field as a switch id.
constexpr DWORD kHeadphoneVirtualizer = 0xFFFFFF01;
constexpr DWORD kSpeakerVirtualizer = 0xFFFFFF02;
// needs_met() answers false for this marker whatever the settings are, and report_settings() has
// its own message for it.
constexpr DWORD kVirtualBass = 0xFFFFFF03;
constexpr DWORD kAnalyser = 0xFFFFFF04;  // the leveller or the band emphasis

// One row per parameter id. The bounds are 64 bits wide so that signed and unsigned ranges fit the
// same fields. For blobs they are read for the two-column curves alone: the eight-channel curves,
// thresholds, pairs and value lists take their ranges from literals in blob_words(),
// check_thresholds() and check_pair(), so a changed range there has to be changed in both places.
struct parameter_rule {
    DWORD id;
    rule_kind kind;
    std::int64_t low;
    std::int64_t high;
    DWORD needs;
    const char* help;
};

// Ids of the switches of the standard feature group, in the order the APO sets them.
constexpr DWORD kGroupSwitches[] = {19, 14, 39, 20, 9, 31, 32, 33, 34, 47, 23, 35, 10, 8};
// Whether this id was set at all, not just its value, decides if the standard feature group is
// switched on over the other settings; see features_for().
constexpr DWORD kVirtualizerId = 47;
constexpr DWORD kDynamicsSteerId = 34;

// Units, ranges and defaults of the parameters, by id.
constexpr parameter_rule kRules[] = {
    {0, rule_kind::clamp, -2080, 480, kAlways, "db16 (1/16 dB), -2080 ... 480"},
    {1, rule_kind::clamp, 0, 192, kAlways, "db16, 0 ... 192"},
    {2, rule_kind::clamp, 0, 192, 10, "db16, 0 ... 192 (default 144), with the leveller"},
    {3, rule_kind::clamp, -2080, 480, kAlways, "db16, -2080 ... 480"},
    {4, rule_kind::clamp, -2080, 480, kAlways, "db16, -2080 ... 480"},
    {5, rule_kind::clamp, -320, 320, kAlways, "db16, -320 ... 320"},
    {6, rule_kind::clamp, -640, 0, kAlways, "db16, -640 ... 0 (default -320)"},
    {7, rule_kind::clamp, -640, 0, kAlways, "db16, -640 ... 0 (default -320)"},
    {8, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (group)"},
    {9, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (group)"},
    {10, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (group)"},
    {11, rule_kind::clamp, 0, 10, 10, "0 ... 10 (default 7)"},
    {12, rule_kind::clamp, 0, 16, 9, "0 ... 16 (default 10)"},
    {13, rule_kind::blob, -480, 480, 9, "Hz:db16,... 1 to 20 points, ascending, gains -480 ... 480"},
    {14, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (group)"},
    {15, rule_kind::clamp, 0, 384, 14, "db16, 0 ... 384 (default 192)"},
    {16, rule_kind::clamp_u32, 20, 2000, 14, "Hz, 20 ... 2000 (default 200)"},
    {17, rule_kind::clamp, 2, 64, 14, "2 ... 64 (default 16)"},
    {18, rule_kind::blob, -480, 480, 19,
     "Hz:g1:...:g8,... eight channel gains in db16 per point, or Hz:g for all; -480 ... 480"},
    {19, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (group)"},
    {20, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (group)"},
    {21, rule_kind::blob, -576, 576, 20, "Hz:db16,... 1 to 20 points, ascending, gains -576 ... 576"},
    {22, rule_kind::blob, -2080, 0, kAlways,
     "Hz:low:high:flags,... ascending, 20 ... 20000 Hz, thresholds db16 -2080 ... 0, low <= high"},
    {23, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (default 1; group)"},
    {24, rule_kind::boolean, 0, 1, kAlways, "0 or 1"},
    {25, rule_kind::clamp, 0, 144, kAlways, "db16, 0 ... 144 (default 96)"},
    {26, rule_kind::clamp, 0, 16, kAlways, "0 ... 16 (default 16)"},
    {27, rule_kind::clamp, 0, 192, kAlways, "db16, 0 ... 192"},
    {28, rule_kind::clamp, -2080, 192, kHeadphoneVirtualizer, "db16, -2080 ... 192"},
    {29, rule_kind::angle, 5, 30, kSpeakerVirtualizer, "loudspeaker angle in degrees, 5 ... 30 (default 10)"},
    {30, rule_kind::clamp_u32, 20, 20000, kSpeakerVirtualizer, "Hz, 20 ... 20000"},
    {31, rule_kind::unchanged, 0, 1, 9, "0 or 1 (group)"},
    {32, rule_kind::unchanged, 0, 1, kAnalyser, "0 or 1 (group)"},
    {33, rule_kind::unchanged, 0, 1, 39, "0 or 1 (group)"},
    {34, rule_kind::unchanged, 0, 1, kAlways, "0 or 1 (group)"},
    {35, rule_kind::boolean, 0, 1, kAlways, "0 or 1 (default 1; group)"},
    {36, rule_kind::clamp, 0, 96, kAlways, "db16, 0 ... 96 (default 96)"},
    {37, rule_kind::clamp, 0, 16, 39, "0 ... 16"},
    {38, rule_kind::clamp, 0, 16, 39, "0 ... 16"},
    {39, rule_kind::unchanged, 0, 1, kAlways, "0 or 1 (group)"},
    {41, rule_kind::refused, 0, 3, kVirtualBass, "0 ... 3"},
    {42, rule_kind::blob, 0, 0, kVirtualBass, "Hz:Hz, 30 ... 90 and 90 ... 270"},
    {43, rule_kind::clamp, -480, 0, kVirtualBass, "db16, -480 ... 0"},
    {44, rule_kind::clamp, -3, 0, kVirtualBass, "-3 ... 0"},
    {45, rule_kind::blob, -480, 0, kVirtualBass, "db16,db16,db16, each -480 ... 0"},
    {46, rule_kind::blob, 0, 0, kVirtualBass, "Hz:Hz, 0 ... 375 and 281 ... 938"},
    {47, rule_kind::virtualizer, 0, 1, kAlways,
     "0 or 1: the virtualizer, mapped with the endpoint to a channel mode"},
};

// The returned reference points into the constant table, so callers may keep it. main() builds the
// help footer on every start, and that looks up each parameter of the binding here. A parameter
// added to the binding without a row in kRules therefore aborts the program at once, even for
// --help.
const parameter_rule& rule_for(DWORD id) {
    for (const parameter_rule& rule : kRules) {
        if (rule.id == id) return rule;
    }
    std::abort();  // every key of the binding has a rule
}

// Also takes the ids in a rule's `needs` field, so a message can name the switch that a setting
// waits on.
const char* name_of(DWORD id) {
    for (const FxParameterInfo& info : FxParameters()) {
        if (info.id == id) return info.name;
    }
    return "?";
}

// Carries a message to main(), which prints it and exits with 1. It does not derive from
// std::exception, so a handler for that type would not catch it.
struct failure {
    std::string message;
};

// Throwing, rather than exiting, lets the destructors in render() run: the input is closed and the
// partial output removed. Because it does not return, callers may use a checked value straight
// after it, and output_format() may end in it without a return statement.
[[noreturn]] void fail(const std::string& message) {
    throw failure{message};
}

// Keeps empty parts: "a,,b" gives three parts, a trailing separator adds an empty last one, and
// empty text gives one empty part. The result thus has at least one element, which parse_points()
// relies on, and parse_int() turns the empty parts away as malformed.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Takes decimal text from INT32_MIN up to UINT32_MAX, so a word can be written as signed or
// unsigned, plus on/off and true/false. Anything left after the digits makes it malformed: "0x10"
// stops at the x.
std::optional<INT32> parse_int(const std::string& text) {
    if (text == "on" || text == "true") return 1;
    if (text == "off" || text == "false") return 0;
    // strtoll reads empty text as 0 with its end pointer on the terminator, so without this test a
    // missing number would pass as 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number look bad.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
    // Keeps the 32-bit pattern: 4294967295 comes out as -1, and -64 stays -64. Callers that need
    // the unsigned reading cast back.
    return static_cast<INT32>(static_cast<UINT32>(value));
}

// Points "a:b:...,a:b:..." with `fields` numbers each; 0 takes any count of at least one.
std::vector<std::vector<UINT32>> parse_points(const std::string& text, std::size_t fields) {
    // An empty result means malformed text. It cannot mean "no points", since split() yields at
    // least one part. "100:96,1000:0" with two fields gives {100, 96} and {1000, 0}. One bad
    // number or one wrong field count discards the whole list.
    std::vector<std::vector<UINT32>> points;
    for (const std::string& point : split(text, ',')) {
        std::vector<UINT32> numbers;
        for (const std::string& field : split(point, ':')) {
            const auto value = parse_int(field);
            if (!value) return {};
            numbers.push_back(static_cast<UINT32>(*value));
        }
        if (fields != 0 && numbers.size() != fields) return {};
        points.push_back(std::move(numbers));
    }
    return points;
}

// What the core will make of one --set: nothing to say, notes (clamped, mapped), or a refusal.
struct verdict {
    // Notes and a refusal can be present together, for instance when an early threshold point is
    // clamped and a later one is refused. report_settings() then prints the refusal alone. An
    // empty refusal means that the value is taken.
    std::vector<std::string> notes;
    std::string refusal;
};

std::string number(std::int64_t value) {
    return std::to_string(value);
}

// A signed value against a clamp range.
void check_clamp(verdict& v, const char* what, std::int64_t value, std::int64_t low, std::int64_t high) {
    // The bounds themselves draw no note. With a range of -2080 ... 480, a value of 600 is
    // reported as clamped to 480.
    if (value < low || value > high) {
        v.notes.push_back(std::string(what) + " " + number(value) + " is clamped to " +
                          number(std::clamp(value, low, high)) + " (range " + number(low) + " ... " +
                          number(high) + ")");
    }
}

// The same for a value that the core reads as unsigned.
void check_clamp_u32(verdict& v, const char* what, UINT32 value, UINT32 low, UINT32 high) {
    // The comparison is unsigned but the message prints the value as signed. For a range of 20 ...
    // 2000, -5 is compared as 4294967291, so the note says that -5 is clamped to 2000, the upper
    // end and not the lower.
    if (value < low || value > high) {
        v.notes.push_back(std::string(what) + " " + number(static_cast<INT32>(value)) + " is clamped to " +
                          number(std::clamp(value, low, high)) + " (range " + number(low) + " ... " +
                          number(high) + ", read as unsigned)");
    }
}

// The frequencies of a curve: strictly ascending, no two at or below 20 Hz and no two at or above
// 20000 Hz, as the core checks them.
std::string frequency_refusal(const std::vector<UINT32>& hz) {
    // Points beyond the limits are counted because clamping would put them on the same frequency:
    // 10 and 15 Hz rise as written, but both would become 20 Hz. One such point at each end is
    // accepted and gets a clamp note from check_curve().
    unsigned low = 0;
    unsigned high = 0;
    for (std::size_t i = 0; i < hz.size(); ++i) {
        // The comparison is unsigned, so a negative frequency counts as very large here as well.
        if (i > 0 && hz[i] <= hz[i - 1]) return "its frequencies must rise from point to point";
        low += hz[i] <= 20 ? 1u : 0u;
        high += hz[i] >= 20000 ? 1u : 0u;
    }
    if (low > 1) return "two of its points lie at or below 20 Hz";
    if (high > 1) return "two of its points lie at or above 20000 Hz";
    return {};
}

std::string point_count_refusal(std::size_t count) {
    if (count >= 1 && count <= 20) return {};
    return std::to_string(count) + " points, where 1 to 20 are taken";
}

// Checks a curve's points (frequency first, then one or more gains) as the core will take them.
verdict check_curve(const std::vector<std::vector<UINT32>>& points, std::int64_t low, std::int64_t high) {
    // Count and frequencies are tested first, and either refusal returns before any note is made.
    // Each point needs at least a frequency, which parse_points() provides. The gain loop runs
    // over whatever follows, so it serves points with one gain and points with eight.
    verdict v;
    v.refusal = point_count_refusal(points.size());
    if (!v.refusal.empty()) return v;
    std::vector<UINT32> hz;
    for (const auto& p : points) hz.push_back(p[0]);
    v.refusal = frequency_refusal(hz);
    if (!v.refusal.empty()) return v;
    for (const auto& p : points) {
        check_clamp_u32(v, "frequency", p[0], 20, 20000);
        for (std::size_t i = 1; i < p.size(); ++i)
            check_clamp(v, "gain", static_cast<INT32>(p[i]), low, high);
    }
    return v;
}

// Works on points of exactly four numbers: frequency, low threshold, high threshold, flag. Unlike
// a curve's, a frequency outside the range is refused and not clamped, so two points cannot
// collapse onto one limit and no count of outlying points is needed.
verdict check_thresholds(const std::vector<std::vector<UINT32>>& points) {
    verdict v;
    v.refusal = point_count_refusal(points.size());
    if (!v.refusal.empty()) return v;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (p[0] < 20 || p[0] > 20000) {
            v.refusal = "its frequencies must lie within 20 ... 20000 Hz";
        } else if (i > 0 && p[0] <= points[i - 1][0]) {
            v.refusal = "its frequencies must rise from point to point";
        } else if (static_cast<INT32>(p[1]) > static_cast<INT32>(p[2])) {
            // The two thresholds are compared as given, signed and before clamping. A low of 50
            // with a high of 20 is refused, although both would clamp to 0.
            v.refusal = "a low threshold lies above its high threshold";
        }
        // Returning at the first bad point leaves the notes of earlier points in the verdict.
        if (!v.refusal.empty()) return v;
        check_clamp(v, "low threshold", static_cast<INT32>(p[1]), -2080, 0);
        check_clamp(v, "high threshold", static_cast<INT32>(p[2]), -2080, 0);
        check_clamp(v, "flag", static_cast<INT32>(p[3]), 0, 1);
    }
    return v;
}

// Needs exactly two numbers, which the pair case of blob_words() ensures. Every id other than 42
// is checked by the rules for 46, so a new pair parameter needs a branch of its own.
verdict check_pair(DWORD id, const std::vector<UINT32>& pair) {
    verdict v;
    // These two ranges meet at 90, so after clamping the second frequency cannot lie below the
    // first and no refusal is needed.
    if (id == 42) {
        check_clamp_u32(v, "first", pair[0], 30, 90);
        check_clamp_u32(v, "second", pair[1], 90, 270);
        return v;
    }
    // Here the ranges overlap between 281 and 375, so the order can still be wrong after clamping.
    // For 370:300 the clamped values are 370 and 300, and the pair is refused; 300:370 passes.
    if (std::clamp<UINT32>(pair[1], 281, 938) < std::min<UINT32>(pair[0], 375)) {
        v.refusal = "its second frequency, clamped to 281 ... 938, lies below the first";
        return v;
    }
    check_clamp_u32(v, "first", pair[0], 0, 375);
    check_clamp_u32(v, "second", pair[1], 281, 938);
    return v;
}

// The loudspeaker angle of the speaker virtualizer's set for a value, as the core maps it.
UINT32 angle_of(UINT32 value) {
    // Each limit passed raises the angle by 5 degrees. A value of 20 passes 8, 13 and 18, which
    // gives 5 + 15 = 20, and stops at 23. Values below 8 give 5, and values from 28 up give 30, as
    // does a negative one, since it is read as unsigned.
    constexpr UINT32 limits[] = {8, 13, 18, 23, 28};
    UINT32 angle = 5;
    for (UINT32 limit : limits) {
        if (value < limit) return angle;
        angle += 5;
    }
    return angle;
}

// Only describes what will happen to the value. apply_setting() stores the number as it was given,
// so neither a note nor a refusal here changes what the APO finds in the store.
verdict check_integer(const parameter_rule& rule, INT32 value) {
    verdict v;
    switch (rule.kind) {
        case rule_kind::clamp:
            check_clamp(v, "the value", value, rule.low, rule.high);
            break;
        case rule_kind::clamp_u32:
            check_clamp_u32(v, "the value", static_cast<UINT32>(value), static_cast<UINT32>(rule.low),
                            static_cast<UINT32>(rule.high));
            break;
        case rule_kind::boolean:
        case rule_kind::virtualizer:
            if (value != 0 && value != 1) v.notes.push_back(number(value) + " is taken as 1 (on)");
            break;
        case rule_kind::angle: {
            // An angle that matches one of the six sets exactly draws no note. The comparison is
            // made in 64 bits with the signed value, so -1, mapped to 30, is still reported as -1.
            const UINT32 angle = angle_of(static_cast<UINT32>(value));
            if (static_cast<std::int64_t>(angle) != value) {
                v.notes.push_back(number(value) + " is taken as the set for " + number(angle) + " degrees");
            }
            break;
        }
        case rule_kind::refused:
            if (value < rule.low || value > rule.high) {
                v.refusal = number(value) + " lies outside " + number(rule.low) + " ... " + number(rule.high);
            }
            break;
        case rule_kind::unchanged:
        case rule_kind::blob:
            // Nothing to report for an integer of these kinds: an unchanged value goes in as it
            // is, and switch_on() later tests it against zero.
            break;
    }
    return v;
}

// The blob words of a readable value, with what the core will make of them; nothing when the text
// is malformed.
std::optional<std::vector<UINT32>> blob_words(const FxParameterInfo& info, const std::string& text,
                                              verdict& v) {
    // The words are returned even when `v` holds a refusal, so the store receives what was asked
    // for and the core does the refusing. An empty optional is kept for text that cannot be turned
    // into words at all.
    std::vector<UINT32> words;
    switch (info.form) {
        case FxValueForm::curve: {
            const auto points = parse_points(text, 2);
            if (points.empty()) return std::nullopt;
            const parameter_rule& rule = rule_for(info.id);
            v = check_curve(points, rule.low, rule.high);
            const auto n = static_cast<UINT32>(points.size());
            // The layout is a count and then one column per field, each led by the count again.
            // "100:96,1000:0" becomes 2, 2, 100, 1000, 2, 96, 0.
            words.push_back(n);
            for (std::size_t field = 0; field < 2; ++field) {
                words.push_back(n);
                for (const auto& p : points) words.push_back(p[field]);
            }
            return words;
        }
        case FxValueForm::curves8: {
            const auto points = parse_points(text, 0);
            if (points.empty()) return std::nullopt;
            // A point is a frequency with either one gain or eight, and both forms may be mixed in
            // one list. Every point must have one of these sizes before the columns are built,
            // because the gain column below indexes up to p[8].
            for (const auto& p : points) {
                if (p.size() != 2 && p.size() != 9) return std::nullopt;
            }
            v = check_curve(points, -480, 480);
            const auto n = static_cast<UINT32>(points.size());
            words.push_back(n);
            words.push_back(n);
            for (const auto& p : points) words.push_back(p[0]);
            // A single gain is repeated for all eight channels. With n points the blob has 2 + n +
            // 8 * (n + 1) words, so one point gives 19.
            for (std::size_t channel = 0; channel < 8; ++channel) {
                words.push_back(n);
                for (const auto& p : points) words.push_back(p.size() == 2 ? p[1] : p[1 + channel]);
            }
            return words;
        }
        case FxValueForm::thresholds: {
            const auto points = parse_points(text, 4);
            if (points.empty()) return std::nullopt;
            v = check_thresholds(points);
            const auto n = static_cast<UINT32>(points.size());
            // The same column layout as a curve but with four columns: frequencies, low
            // thresholds, high thresholds and flags, 1 + 4 * (n + 1) words in all.
            words.push_back(n);
            for (std::size_t field = 0; field < 4; ++field) {
                words.push_back(n);
                for (const auto& p : points) words.push_back(p[field]);
            }
            return words;
        }
        case FxValueForm::pair: {
            const auto points = parse_points(text, 2);
            // More than one point is malformed here. The pair is stored as its two bare words,
            // without the counts that the other blob forms carry.
            if (points.size() != 1) return std::nullopt;
            v = check_pair(info.id, points[0]);
            return points[0];
        }
        case FxValueForm::values: {
            std::vector<UINT32> values;
            for (const std::string& field : split(text, ',')) {
                const auto value = parse_int(field);
                if (!value) return std::nullopt;
                values.push_back(static_cast<UINT32>(*value));
            }
            // Range notes stop at the third value, in line with the note on extra values below.
            // All the values given still go into the blob and are counted in it.
            for (std::size_t i = 0; i < values.size() && i < 3; ++i) {
                check_clamp(v, "value", static_cast<INT32>(values[i]), -480, 0);
            }
            if (values.size() > 3) v.notes.push_back("only the first three values are kept");
            // The count is written twice, then the values: "-96,-48,0" becomes 3, 3, -96, -48, 0.
            words = {static_cast<UINT32>(values.size()), static_cast<UINT32>(values.size())};
            words.insert(words.end(), values.begin(), values.end());
            return words;
        }
        // Integers and the virtualizer switch are taken by apply_setting() before it calls this. A
        // form without a case above ends up reported as a malformed value.
        default:
            return std::nullopt;
    }
}

// One --set as it went into the store, with what the core makes of it.
struct setting {
    std::string text;  // NAME=VALUE as given
    DWORD id;
    INT32 value;  // integers only
    verdict check;
};

// Writes one --set NAME=VALUE into the endpoint's store.
setting apply_setting(engine::PropertyStore& store, const std::string& text) {
    // The first '=' ends the name. Without one, substr takes the whole text as the name, so a
    // misspelt name is reported as unknown before a missing value is complained about.
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const FxParameterInfo* info = nullptr;
    for (const FxParameterInfo& candidate : FxParameters()) {
        if (name == candidate.name) info = &candidate;
    }
    if (info == nullptr) fail("unknown parameter '" + name + "' (see --help)");
    if (equals == std::string::npos) fail("no value for '" + name + "': write " + name + "=VALUE");
    const std::string value = text.substr(equals + 1);
    const parameter_rule& rule = rule_for(info->id);
    setting result{text, info->id, 0, {}};
    if (info->form == FxValueForm::integer || info->form == FxValueForm::virtualizer) {
        const auto parsed = parse_int(value);
        if (!parsed) fail("malformed value '" + value + "' for " + name + ": " + rule.help);
        // The number goes into the store unclamped, and the clamping is left to the core. The
        // verdict is kept beside it for report_settings().
        store.SetInt(FxParameterKey(info->id), *parsed);
        result.value = *parsed;
        result.check = check_integer(rule, *parsed);
        return result;
    }
    const auto words = blob_words(*info, value, result.check);
    // Malformed text ends the run, whereas a readable value that the core will refuse is still
    // stored and merely reported.
    if (!words) fail("malformed value '" + value + "' for " + name + ": " + rule.help);
    store.SetBlob(FxParameterKey(info->id), *words);
    return result;
}

// The core's state as the APO will leave it after the first lock, for what the settings switch.
struct feature_state {
    bool effects = true;
    bool group = false;            // the standard feature group was switched on over the settings
    INT32 channel_mode = 1;        // as the virtualizer switch gives it
    // Blobs are left out. Absence matters as much as the value: switch_on() falls back to a
    // default for an id that is missing here.
    std::map<DWORD, INT32> given;  // the last value set for each integer id
};

// The virtualizer mode of a channel mode: 1 none, 2 headphone, 3 speaker, 4 both.
int virtualizer_mode(INT32 channel_mode) {
    // Every channel mode not named here, including the default of 1, counts as running no
    // virtualizer.
    if (channel_mode == 6) return 2;
    if (channel_mode == 7 || channel_mode == 8) return 3;
    if (channel_mode == 9 || channel_mode == 10) return 4;
    return 1;
}

bool in_group(DWORD id) {
    return std::find(std::begin(kGroupSwitches), std::end(kGroupSwitches), id) != std::end(kGroupSwitches);
}

// Whether a switch is on once the APO has applied the store (and, without the virtualizer key,
// the standard feature group over it).
bool switch_on(const feature_state& state, DWORD id) {
    // The order of these tests is the order of precedence: the effects gate, then the group, then
    // the value set, then the default. With the group on, id 20 set to 0 still reads as on,
    // because the group is applied over the settings.
    if (!state.effects) return false;
    if (state.group && in_group(id)) return true;
    const auto given = state.given.find(id);
    if (given != state.given.end()) return given->second != 0;
    return id == 23 || id == 35;  // the regulator and the upmix are on by default
}

// The markers are handled first, and any other value is taken as the id of a switch. The two
// virtualizer markers depend on the channel mode and not on the switch, so a virtualizer that is
// enabled but not run for this endpoint does not satisfy them.
bool needs_met(const feature_state& state, DWORD needs) {
    const int mode = virtualizer_mode(state.channel_mode);
    switch (needs) {
        case kAlways:
            return true;
        case kHeadphoneVirtualizer:
            return mode == 2 || mode == 4;
        case kSpeakerVirtualizer:
            return mode == 3 || mode == 4;
        case kVirtualBass:
            return false;
        case kAnalyser:
            return switch_on(state, 10) || switch_on(state, 9);
        default:
            return switch_on(state, needs);
    }
}

// Expects the settings in command-line order, since a later value for the same id overwrites the
// earlier one in the map. The result is a prediction made from the settings and is not read back
// from the APO.
feature_state features_for(const std::vector<setting>& settings, bool effects, UINT32 channels,
                           UINT32 endpoint_type) {
    feature_state state;
    state.effects = effects;
    for (const setting& s : settings) {
        if (rule_for(s.id).kind != rule_kind::blob) state.given[s.id] = s.value;
    }
    const auto virtualizer = state.given.find(kVirtualizerId);
    state.group = effects && virtualizer == state.given.end();
    // The iterator is dereferenced in the last branch alone. That branch is reached with effects
    // on and the group off, which means that the virtualizer key was found. Changing the order of
    // these tests could dereference end().
    const int on = !effects ? 0 : state.group ? 1 : virtualizer->second;
    state.channel_mode = CProcessingCoreWrapper::VirtualizerModeFor(on, channels, endpoint_type);
    return state;
}

// Why a switch that is on changes nothing: what it applies is at its neutral default.
std::string idle_reason(const std::vector<setting>& settings, DWORD id) {
    // A refused setting does not count as given, because the core then keeps its previous value
    // and the curve or amount stays at its default.
    const auto given = [&](DWORD wanted) {
        return std::any_of(settings.begin(), settings.end(),
                           [&](const setting& s) { return s.id == wanted && s.check.refusal.empty(); });
    };
    if (id == 20 && !given(21)) return "the eq curve is flat until eq_curve is set";
    if (id == 19 && !given(18)) return "the channel eq curves are flat until channel_eq_curves is set";
    if (id == 39 && !given(37)) return "bandtrack_amount is 0 until it is set";
    return {};
}

// Tells, on standard error, every setting that the sound will not follow as written.
void report_settings(const std::vector<setting>& settings, const feature_state& state) {
    for (auto at = settings.begin(); at != settings.end(); ++at) {
        const setting& s = *at;
        const auto say = [&](const std::string& why) {
            std::fprintf(stderr, "apo-render: %s: %s\n", s.text.c_str(), why.c_str());
        };
        // Only the last setting of an id goes through the checks that follow; earlier ones get
        // this message and nothing more.
        if (std::any_of(at + 1, settings.end(), [&](const setting& later) { return later.id == s.id; })) {
            say(std::string("no effect: a later --set of ") + name_of(s.id) + " replaces it");
            continue;
        }
        if (!s.check.refusal.empty()) {
            say("refused by the core, which keeps its previous value: " + s.check.refusal);
            continue;
        }
        for (const std::string& note : s.check.notes) say(note);
        const parameter_rule& rule = rule_for(s.id);
        // The first reason that applies is the one reported, so the broader causes come first: the
        // gate, virtual bass, the group, then an unmet dependency. Clamp and mapping notes have
        // already been printed and may precede it.
        if (!state.effects) {
            say("no effect: with --effects off the APO switches its features off and applies no parameter");
        } else if (rule.needs == kVirtualBass) {
            say("no effect: the APO runs its core without virtual bass");
        } else if (state.group && s.id == kDynamicsSteerId) {
            // This id is also among kGroupSwitches, so the test has to come before the general one
            // for the group. Otherwise the message would say that the value is overridden
            // altogether.
            say("the standard feature group switches dynamics steering on over it; only the speaker "
                "virtualizer's steering takes the value (set virtualizer_enable to keep the switches as "
                "set)");
        } else if (state.group && in_group(s.id)) {
            say("overridden: without virtualizer_enable the APO switches its standard feature group on over "
                "it (set virtualizer_enable=1 or 0 to keep the switches as set)");
        } else if (!needs_met(state, rule.needs)) {
            const std::string what = rule.needs == kHeadphoneVirtualizer ? "the headphone virtualizer is"
                                     : rule.needs == kSpeakerVirtualizer ? "the speaker virtualizer is"
                                     : rule.needs == kAnalyser
                                         ? "leveller_enable and band_emphasis_enable are"
                                         : std::string(name_of(rule.needs)) + " is";
            say("no effect while " + what + " off");
        } else if (s.value != 0 && !idle_reason(settings, s.id).empty()) {
            // A switch set to 0 gets no such message, since being off is then what was asked for.
            say("changes nothing yet: " + idle_reason(settings, s.id));
        }
    }
}

// The switches that are on, by name, the virtualizer by the one it runs.
std::string features_on(const feature_state& state) {
    if (!state.effects) return "none (--effects off)";
    std::string list;
    const auto add = [&](const std::string& name) { list += (list.empty() ? "" : ", ") + name; };
    for (const FxParameterInfo& info : FxParameters()) {
        const parameter_rule& rule = rule_for(info.id);
        if (info.id == kVirtualizerId) {
            // Indexed by the result of virtualizer_mode(), 1 to 4. The first two entries are
            // fillers, and the test for a mode above 1 keeps them out of the list.
            constexpr const char* names[] = {"", "", "virtualizer_enable (headphone virtualizer)",
                                             "virtualizer_enable (speaker virtualizer)",
                                             "virtualizer_enable (both virtualizers)"};
            const int mode = virtualizer_mode(state.channel_mode);
            if (mode > 1) add(names[mode]);
        } else if ((rule.kind == rule_kind::boolean || rule.kind == rule_kind::unchanged) &&
                   switch_on(state, info.id)) {
            add(info.name);
        }
    }
    if (list.empty()) list = "none";
    return state.group ? list + " (the standard feature group)" : list;
}

std::string parameter_list() {
    std::string text = "Parameters for --set NAME=VALUE (db16 is 1/16 dB; blobs are written as points):\n";
    for (const FxParameterInfo& info : FxParameters()) {
        char line[200];
        // A row longer than 199 characters would be cut short here, so a long help text needs a
        // larger buffer.
        std::snprintf(line, sizeof line, "  %-26s %s\n", info.name, rule_for(info.id).help);
        text += line;
    }
    text +=
        "Without virtualizer_enable in the store the APO switches its standard feature group (the switches\n"
        "marked 'group' and the virtualizer) on over what is set; with it, the switches are taken as set "
        "and\n"
        "those not set keep their defaults, off but for the regulator and the upmix.\n"
        "Rates: 32000, 44100, 48000, 96000 and 192000 Hz; 1 to 8 channels.\n"
        "OUT's extension chooses its format (wav, flac, aiff, caf, w64, rf64, oga, mp3, ...); wav, aiff,\n"
        "caf, w64 and rf64 are written as 32-bit float, flac as 24-bit PCM.\n"
        "Example: --set virtualizer_enable=1 --set leveller_enable=1 --set eq_enable=1 --set "
        "eq_curve=100:96,1000:0\n";
    return text;
}

const char* effect_name(REFGUID effect) {
    struct named {
        const GUID* id;
        const char* name;
    };
    static const named names[] = {
        {&AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION, "speaker protection"},
        {&AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION, "speaker compensation"},
        {&AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION, "dynamic range compression"},
        {&AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER, "loudness equalizer"},
        {&AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND, "virtual surround"},
        {&AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES, "virtual headphones"},
        {&AUDIO_EFFECT_TYPE_EQUALIZER, "equalizer"},
    };
    for (const named& n : names) {
        if (IsEqualGUID(*n.id, effect)) return n.name;
    }
    return "unknown effect";
}

std::string hresult_text(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// An output file that only takes the target's name once it is complete.
class pending_output {
  public:
    // Opens the temporary file at once, so a path that cannot be written fails before any audio is
    // processed. The container format is passed in, because the temporary name does not end in the
    // target's extension.
    pending_output(const std::filesystem::path& target, int rate, int channels, int format)
        : m_target(target) {
        m_temporary = target;
        // The suffix is added to the full target path, which keeps the temporary file in the same
        // directory, where a rename can replace the target in one step. The process id keeps two
        // runs with the same target apart.
        m_temporary += ".partial-" + std::to_string(getpid());
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        m_file = sf_open(m_temporary.c_str(), SFM_WRITE, &info);
        if (m_file == nullptr) fail("cannot write " + target.string() + ": " + sf_strerror(nullptr));
        // No peak chunk: it carries the time of writing, and the same audio must give the same file.
        sf_command(m_file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        // Integer formats clip what lies over full scale rather than wrap it.
        sf_command(m_file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    // Without a completed commit() this removes the temporary file and leaves an existing target
    // as it was. The error_code form of remove is used because a destructor that throws while a
    // failure unwinds would end the program.
    ~pending_output() {
        if (m_file != nullptr) sf_close(m_file);
        if (!m_committed) {
            std::error_code ignored;
            std::filesystem::remove(m_temporary, ignored);
        }
    }
    // A copy would share the SNDFILE handle and the temporary path, and both objects would close
    // the one and delete the other.
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;

    void write(const float* frames, sf_count_t count) {
        if (sf_writef_float(m_file, frames, count) != count) {
            fail("cannot write " + m_target.string() + ": " + sf_strerror(m_file));
        }
    }
    // The file is closed before the rename, since closing writes out the last data and the final
    // header. m_file is cleared before the result is tested, so a failure does not make the
    // destructor close it again. m_committed is set last, so a failed rename still removes the
    // temporary file. No write() may follow.
    void commit() {
        const int closed = sf_close(m_file);
        m_file = nullptr;
        if (closed != 0) fail("cannot write " + m_target.string() + ": " + sf_error_number(closed));
        std::error_code error;
        std::filesystem::rename(m_temporary, m_target, error);
        if (error) fail("cannot write " + m_target.string() + ": " + error.message());
        m_committed = true;
    }

  private:
    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    SNDFILE* m_file = nullptr;
    bool m_committed = false;
};

// A format's name as libsndfile gives it.
std::string format_name(int format) {
    // sf_command returns 0 on success here. The caller passes the container and the sample
    // encoding separately, each masked out of the combined format.
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr) return "?";
    return info.name;
}

// The libsndfile format that OUT's extension names, with the subtype that keeps the most of the
// float output (float, else 24- or 16-bit PCM, else the format's own codec).
int output_format(const std::filesystem::path& out, int rate, int channels) {
    std::string extension = out.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // tolower has undefined behaviour for negative arguments, which a plain char can hold for
    // bytes above 127, hence the cast to unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // libsndfile lists one extension for each container, so the other common spellings are mapped
    // to the listed one. `extension` keeps what was written, since "opus" and "ogg" both map to
    // "oga" and still need different codecs below.
    const std::map<std::string, std::string> aliases = {{"aif", "aiff"}, {"ogg", "oga"}, {"opus", "oga"},
                                                        {"snd", "au"},   {"mp3", "m1a"}, {"wave", "wav"}};
    const auto alias = aliases.find(extension);
    const std::string wanted = alias != aliases.end() ? alias->second : extension;

    int majors = 0;
    int subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    std::string known;
    for (int m = 0; m < majors; ++m) {
        SF_FORMAT_INFO major{};
        major.format = m;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major);
        const std::string name = major.extension != nullptr ? major.extension : "";
        // Names are stored as " wav," and searched for with both delimiters, so a short name is
        // not mistaken for part of a longer one. Containers that share an extension are listed
        // once.
        if (known.find(" " + name + ",") == std::string::npos) known += " " + name + ",";
        // The first container with the wanted extension settles the matter: the code below either
        // returns a format for it or fails.
        if (name != wanted) continue;
        // Tried in order of preference, each with the actual rate and channel count. Wav takes
        // float at once, flac has no float and gets 24-bit PCM, and mp3 falls through to MPEG
        // layer III. The library's whole subtype list follows as a last resort, and the repeats in
        // it do no harm.
        std::vector<int> order = {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16};
        order.push_back(extension == "opus" ? SF_FORMAT_OPUS : SF_FORMAT_VORBIS);
        order.push_back(SF_FORMAT_MPEG_LAYER_III);
        for (int t = 0; t < subtypes; ++t) {
            SF_FORMAT_INFO subtype{};
            subtype.format = t;
            sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &subtype, sizeof subtype);
            order.push_back(subtype.format);
        }
        for (int subtype : order) {
            SF_INFO probe{};
            probe.samplerate = rate;
            probe.channels = channels;
            probe.format = major.format | subtype;
            if (sf_format_check(&probe) != 0) return probe.format;
        }
        fail("cannot write " + out.string() + ": libsndfile writes no " + name + " at " +
             std::to_string(rate) + " Hz with " + std::to_string(channels) + " channels");
    }
    // Drops the comma after the last name, so the list reads properly in the message.
    known.pop_back();
    fail(
        "cannot write " + out.string() + ": " +
        (extension.empty() ? std::string("OUT has no extension") : "unknown extension '." + extension + "'") +
        "; its extension chooses the format, one of" + known + " (or aif, ogg, opus, mp3)");
}

// The length that a truncated file's header promised, from libsndfile's reading of its header
// ("data : 384000 (should be 191979)"); empty when the file is whole.
std::string truncation(SNDFILE* file) {
    // Zero-filled, so the text is terminated and empty if the library puts nothing in it.
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    for (const std::string& line : split(log, '\n')) {
        const bool data_chunk = line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0;
        const std::size_t should = line.find("(should be ");
        if (!data_chunk || should == std::string::npos) continue;
        const std::size_t colon = line.find(':');
        // For "data : 384000 (should be 191979)" the colon is at 5 and the bracket at 14, so 6
        // characters from position 7 give "384000". The second number starts 11 characters after
        // the bracket, which is the length of "(should be ", and runs to the closing bracket.
        const std::string promised = line.substr(colon + 2, should - colon - 3);
        const std::string present = line.substr(should + 11, line.find(')', should) - should - 11);
        // A mismatch the other way round, with more data present than the header names, is not
        // reported as truncation.
        if (std::strtoll(promised.c_str(), nullptr, 10) > std::strtoll(present.c_str(), nullptr, 10)) {
            return "its header promises " + promised + " bytes of audio, " + present + " are present";
        }
    }
    return {};
}

// Silence and an empty file give minus infinity, which keeps a division by zero and the logarithm
// of zero out of the report. A power sum of 500 over 1000 samples gives 10 * log10(0.5), about
// -3.0 dBFS.
double rms_dbfs(double power_sum, double samples) {
    return samples > 0 && power_sum > 0 ? 10.0 * std::log10(power_sum / samples) : -INFINITY;
}

struct options {
    std::string input;
    std::string output;
    std::string endpoint = "speakers";
    // Zero in this field and in `period` means "not given": render() then takes the file's channel
    // count and a period of 10 ms.
    UINT32 channels = 0;
    UINT32 period = 0;
    std::string effects = "on";
    std::vector<std::string> settings;
};

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) return true;
    // equivalent() sees through links but needs both files to exist. When OUT is not there yet it
    // reports an error, and the resolved paths are compared instead.
    return std::filesystem::weakly_canonical(a, error) == std::filesystem::weakly_canonical(b, error);
}

// Settles the input, the output format and the temporary file first, then fills the endpoint's
// stores, and after that takes the stream through Create, Initialize, Negotiate and Lock in that
// order before any Process. Problems are thrown as `failure`, so the normal return is 0 and an
// abandoned run leaves no output under the target's name.
int render(const options& opt) {
    if (same_file(opt.input, opt.output)) fail("OUT must not be IN");

    SF_INFO info{};
    SNDFILE* input = sf_open(opt.input.c_str(), SFM_READ, &info);
    if (input == nullptr) fail("cannot read " + opt.input + ": " + sf_strerror(nullptr));
    // Closes the input on every way out, including a failure thrown further down.
    struct closer {
        SNDFILE* file;
        ~closer() { sf_close(file); }
    } close_input{input};
    const std::string truncated = truncation(input);
    if (!truncated.empty()) {
        std::fprintf(stderr, "apo-render: %s is truncated: %s; rendering the %lld frames present\n",
                     opt.input.c_str(), truncated.c_str(), static_cast<long long>(info.frames));
    }

    const auto file_channels = static_cast<UINT32>(info.channels);
    const UINT32 channels = opt.channels != 0 ? opt.channels : file_channels;
    // An endpoint wider than the file is allowed, and the extra channels are fed silence. A
    // narrower one would need a downmix, which this program does not do.
    if (channels < file_channels) {
        fail("--channels " + std::to_string(channels) + " is fewer than the file's " +
             std::to_string(file_channels) + " channels");
    }
    if (channels > kMaxEndpointChannels) fail("an endpoint has at most 8 channels");
    const auto rate = static_cast<UINT32>(info.samplerate);
    // Ten milliseconds rounded to the nearest frame: 480 at 48000 Hz, 441 at 44100 Hz.
    const UINT32 period = opt.period != 0 ? opt.period : (rate + 50) / 100;

    const int format = output_format(opt.output, info.samplerate, static_cast<int>(channels));
    pending_output output(opt.output, info.samplerate, static_cast<int>(channels), format);

    engine::AudioService service;
    engine::EndpointConfig config;
    config.id = engine::Widen("{0.0.0.00000000}.{apo-render}");
    config.endpointGuid = engine::Widen("{7A0D6E1C-4F1B-4C36-9B7A-0E0D1A7E5B01}");
    config.formFactor = opt.endpoint == "headphones" ? Headphones : Speakers;
    CComPtr<engine::Endpoint> endpoint = service.AddEndpoint(config);
    const bool effects = opt.effects == "on";
    endpoint->FxStore()->SetUInt(PKEY_FxOnOff, effects ? 1 : 0);
    std::vector<setting> settings;
    for (const std::string& text : opt.settings)
        settings.push_back(apply_setting(*endpoint->EndpointStore(), text));
    // Worked out once all settings are known. It feeds the messages here and the "features on"
    // line at the end, and has no influence on the processing.
    const feature_state features = features_for(settings, effects, channels, config.formFactor);
    report_settings(settings, features);

    engine::Stream stream(endpoint);
    HRESULT hr = stream.Create();
    if (FAILED(hr)) fail("cannot create the APO: " + hresult_text(hr));
    // The offload probe writes its progress to the hosting process's standard output; the stand-in
    // driver runs nothing, so those lines say nothing here and are dropped.
    std::fflush(stdout);
    // The redirection is done on the descriptor, so it catches whatever is written to standard
    // output during Initialize, by whichever route. The duplicate is what allows the real output
    // to be restored.
    const int saved_stdout = dup(STDOUT_FILENO);
    const int discard = open("/dev/null", O_WRONLY);
    dup2(discard, STDOUT_FILENO);
    close(discard);
    hr = stream.Initialize();
    // Text still buffered must go to the discarded descriptor. If it were flushed after the dup2
    // that follows, it would appear in the real output. The result of Initialize is checked after
    // the restoration, so a failure also leaves standard output in order.
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    if (FAILED(hr)) fail("the APO refused to initialize: " + hresult_text(hr));
    hr = stream.Negotiate(rate, channels);
    // S_FALSE passes the SUCCEEDED test, so the comparison is with S_OK: any other answer means
    // that the format was not accepted as asked.
    if (hr != S_OK) {
        fail("the APO refuses " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
             " channels (" + hresult_text(hr) +
             "); it takes 32000, 44100, 48000, 96000 and 192000 Hz with 1 to 8 channels");
    }
    hr = stream.Lock(period);
    if (FAILED(hr)) fail("the APO refused the lock: " + hresult_text(hr));

    HNSTIME latency = 0;
    stream.object()->GetLatency(&latency);
    // Rounding matters because the latency is a whole number of 100 ns units. A reported 213333 at
    // 48000 Hz gives 1023.998 frames, which has to become 1024, where truncation would shift the
    // output by one frame.
    const auto delay =
        static_cast<sf_count_t>(std::llround(static_cast<double>(latency) * rate / kHundredNanoseconds));

    const sf_count_t total = info.frames;
    // Holds one period in the file's channel layout. The stream's own buffer uses the endpoint's
    // layout, which may be wider.
    std::vector<float> frames(static_cast<std::size_t>(period) * file_channels);
    const bool terminal = isatty(fileno(stderr)) != 0;
    const auto started = std::chrono::steady_clock::now();
    float peak = 0.0f;
    double input_power = 0.0;
    double output_power = 0.0;
    sf_count_t read_total = 0;
    sf_count_t skipped = 0;
    sf_count_t written = 0;
    int shown = -1;

    // Runs until as many frames are written as were read. With 1000 frames, a period of 480 and a
    // delay of 300, the passes write 180, 480 and 340 frames. The third pass reads the last 40
    // frames and pads with silence, which pushes the delayed end out. An empty file skips the
    // loop.
    while (written < total) {
        // The file, then silence until the delayed end has come out.
        sf_count_t got = 0;
        if (read_total < total) {
            got = sf_readf_float(input, frames.data(), period);
            // Reading nothing before the expected total is reached is an error, and is not padded
            // out with silence.
            if (got <= 0) fail("cannot read " + opt.input + ": " + sf_strerror(input));
            read_total += got;
            for (sf_count_t i = 0; i < got * file_channels; ++i) input_power += double(frames[i]) * frames[i];
        }
        float* in = stream.input();
        for (UINT32 f = 0; f < period; ++f) {
            for (UINT32 c = 0; c < channels; ++c) {
                // Frames past `got` must be zeroed explicitly, since `frames` still holds samples
                // of the previous period there. Channels that the file lacks are zeroed by the
                // same test.
                in[f * channels + c] = f < got && c < file_channels ? frames[f * file_channels + c] : 0.0f;
            }
        }
        stream.Process(period, BUFFER_VALID);
        sf_count_t from = 0;
        // Leading frames are dropped until the whole delay is gone. A delay longer than a period
        // takes several passes, and those that are dropped entirely leave `count` at 0 and write
        // nothing.
        if (skipped < delay) {
            from = std::min<sf_count_t>(delay - skipped, period);
            skipped += from;
        }
        const sf_count_t count = std::min<sf_count_t>(period - from, total - written);
        if (count > 0) {
            const float* out = stream.output() + from * channels;
            for (sf_count_t i = 0; i < count * channels; ++i) {
                peak = std::max(peak, std::fabs(out[i]));
                output_power += double(out[i]) * out[i];
            }
            output.write(out, count);
            written += count;
        }
        const int percent = total > 0 ? static_cast<int>(100 * written / total) : 100;
        if (terminal && percent != shown) {
            std::fprintf(stderr, "\rapo-render: %3d%%", percent);
            shown = percent;
        }
    }
    if (terminal) std::fprintf(stderr, "\r");
    // Comes before the report, so results are printed only for an output that has taken its final
    // name.
    output.commit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    CComPtr<IAudioSystemEffects2> fx;
    stream.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
    GUID* reported = nullptr;
    UINT count = 0;
    std::string list;
    // The array of effects is allocated for the caller, who has to release it with CoTaskMemFree.
    // If the interface is missing or the call fails, the list stays empty and is printed as
    // "none".
    if (fx != nullptr && SUCCEEDED(fx->GetEffectsList(&reported, &count, nullptr))) {
        for (UINT i = 0; i < count; ++i) list += (i ? ", " : "") + std::string(effect_name(reported[i]));
        CoTaskMemFree(reported);
    }
    const double audio_seconds = static_cast<double>(total) / rate;
    // The list is the APO's own answer to the audio service, built from the stored keys.
    std::printf("effect list: %s\n", list.empty() ? "none" : list.c_str());
    std::printf("features on: %s\n", features_on(features).c_str());
    // Each level is averaged over its own channel count. A stereo file on eight channels whose
    // added channels stay silent thus reads about 6 dB lower at equal energy, since the same power
    // is spread over four times as many samples.
    const double in_db = rms_dbfs(input_power, double(total) * file_channels);
    const double out_db = rms_dbfs(output_power, double(total) * channels);
    std::printf("level: input %.1f dBFS RMS, output %.1f dBFS RMS (%+.1f dB)\n", in_db, out_db,
                out_db - in_db);
    std::printf("output: %s, %s\n", format_name(format & SF_FORMAT_TYPEMASK).c_str(),
                format_name(format & SF_FORMAT_SUBMASK).c_str());
    std::printf("latency: %lld frames (%.2f ms)\n", static_cast<long long>(delay),
                static_cast<double>(latency) / 1e4);
    // Measured on the float samples before they are encoded, so it can lie above 0 dBFS even where
    // an integer output format clips.
    std::printf("peak: %.2f dBFS\n", peak > 0.0f ? 20.0 * std::log10(peak) : -INFINITY);
    std::printf("speed: %.1fx real time (%.2f s of audio in %.2f s)\n",
                seconds > 0 ? audio_seconds / seconds : 0.0, audio_seconds, seconds);
    return 0;
}

}  // namespace

// Exit codes are 0 for success and for --help, 1 for a failure while rendering and 2 for a command
// line that does not parse.
int main(int argc, char** argv) {
    options opt;
    CLI::App app{
        "Plays an audio file through the APO as the audio service would, and writes what comes out."};
    app.name("apo-render");
    app.footer(parameter_list());
    app.add_option("IN", opt.input, "input file (any format that libsndfile reads)")->required();
    app.add_option("OUT", opt.output, "output file of the input's length, its format chosen by its extension")
        ->required();
    app.add_option("--endpoint", opt.endpoint, "endpoint form factor")
        ->check(CLI::IsMember({"speakers", "headphones"}))
        ->capture_default_str();
    // The upper limit is enforced in render(), and an explicit 0 acts as if the option were
    // absent.
    app.add_option("--channels", opt.channels, "endpoint channels, 1 to 8 (default: the file's)");
    app.add_option("--period", opt.period, "engine period in frames (default: 10 ms)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--effects", opt.effects, "the effects gate")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();
    // May be repeated. The values keep their order, which matters because a later setting of the
    // same parameter replaces an earlier one.
    app.add_option("--set", opt.settings, "NAME=VALUE, a parameter in the endpoint's store (list below)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help, with an exit code of 0. app.exit() then prints the help
        // text and returns that code.
        if (error.get_exit_code() == 0) return app.exit(error);
        std::fprintf(stderr, "apo-render: %s\n", error.what());
        return 2;
    }
    try {
        return render(opt);
    } catch (const failure& error) {
        std::fprintf(stderr, "apo-render: %s\n", error.message.c_str());
        return 1;
    }
}
