// A hostile caller of the core, through its public interface alone: any configuration, any sequence of
// setter calls with any values and blobs, any channel count, sample format, stride and sample bits per
// block. Every float sample that comes out must be finite and under the output ceiling, the core must
// write nothing outside the samples of its active output channels, and what comes out must not depend
// on what the instance and scratch memory held before.
//
// Input layout (read front to back; missing bytes read as zero, so every input is a valid one):
//   header: rate selector, profile, flags (1 disable_classifier, 2 vbass_enable, 4 reserved words follow,
//           8 run twice, the second time in memory filled with the complement), instance memory fill,
//           instance memory misalignment
//   then steps, each an opcode byte and its operands (see the step functions below).
// fuzz/make_seeds.py writes seeds in this layout.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "input_reader.h"
#include "zet_fmxr.h"

namespace {

using fuzz::input_reader;

constexpr std::uint32_t rates[] = {32000, 44100, 48000, 96000, 192000};
constexpr float float_ceiling = 1.0003f;  // the limiter's ceiling with its rounding margin
constexpr unsigned char canary = 0xA5;
constexpr std::size_t guard_bytes = 64;
constexpr int max_steps = 64;
constexpr std::uint32_t max_frames = 48 * 1024;  // per input, repeats included: a second at 48000 Hz
constexpr std::uint32_t max_blob_points = 25;

// Output channels and virtualizer mode (1 none, 4 both) of each channel mode, id 47.
struct channel_mode_row {
    std::uint32_t outputs;
    std::uint32_t virtualizer;
};
constexpr channel_mode_row channel_modes[13] = {{1, 1}, {2, 1}, {2, 1}, {6, 1}, {6, 1}, {8, 1}, {2, 2},
                                                {2, 3}, {3, 3}, {4, 4}, {5, 4}, {4, 1}, {4, 1}};

bool channel_mode_taken(std::uint32_t profile, std::int32_t value) {
    if (value < 0 || value > 12) return false;
    const channel_mode_row row = channel_modes[value];
    if (profile == 0) return true;
    if (row.outputs == 4) return false;
    if (profile == 3) return row.virtualizer == 1;
    return row.virtualizer != 4;
}

// CORE_FUZZ_TRACE=1 prints every step, for reading a failing input.
const bool tracing = std::getenv("CORE_FUZZ_TRACE") != nullptr;
#define TRACE(...) (tracing ? (void)std::fprintf(stderr, __VA_ARGS__) : (void)0)

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    fuzz::fail("core_fuzz", what, a, b);
}

// An integer argument: small, medium, raw or one of the boundary values.
std::int32_t read_value(input_reader& r) {
    static constexpr std::int32_t boundaries[] = {0,
                                                  1,
                                                  -1,
                                                  2,
                                                  7,
                                                  8,
                                                  12,
                                                  13,
                                                  16,
                                                  20,
                                                  64,
                                                  96,
                                                  144,
                                                  192,
                                                  375,
                                                  384,
                                                  480,
                                                  938,
                                                  2000,
                                                  2080,
                                                  -2080,
                                                  -3000,
                                                  20000,
                                                  30000,
                                                  65535,
                                                  -32768,
                                                  23134,
                                                  16384,
                                                  std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()};
    switch (r.u8() & 3) {
        case 0:
            return static_cast<std::int8_t>(r.u8());
        case 1:
            return static_cast<std::int16_t>(r.u16());
        case 2:
            return static_cast<std::int32_t>(r.u32());
        default:
            return boundaries[r.u8() % std::size(boundaries)];
    }
}

// A heap block of exactly n elements, so that AddressSanitizer sees any access past it. n may be 0.
template <class T>
struct exact_array {
    explicit exact_array(std::size_t n) : count(n), data(new T[n]()) {}
    std::size_t count;
    std::unique_ptr<T[]> data;
    T* get() { return data.get(); }
};

// A region no access may touch: the core gets pointers into it for output channels it must not write.
struct poisoned_zone {
    alignas(64) unsigned char bytes[64 * 1024];
    poisoned_zone() { ASAN_POISON_MEMORY_REGION(bytes, sizeof bytes); }
};
poisoned_zone poison;

std::size_t element_bytes(std::uint32_t format) {
    switch (format) {
        case ZET_FMXR_FORMAT_INT16:
            return 2;
        case ZET_FMXR_FORMAT_FLOAT64:
            return 8;
        default:
            return 4;  // the float and 32-bit codes; unknown codes take no samples
    }
}

bool format_is_known(std::uint32_t format) {
    return format >= 3 && format <= 8;
}

std::uint32_t read_format(input_reader& r) {
    const std::uint8_t code = r.u8();
    if (code < 240) return 3 + code % 6;
    return code == 255 ? r.u32() : code - 240;  // 0 ... 14, and anything
}

// Samples of a frame span: frames - 1 strides and one element.
std::size_t span_elements(std::uint32_t frames, std::uint64_t stride) {
    return std::size_t(frames - 1) * std::size_t(stride) + 1;
}

void put_sample(unsigned char* at, std::uint32_t format, double v) {
    switch (format) {
        case ZET_FMXR_FORMAT_INT16: {
            const double c = std::isnan(v) ? 0.0 : std::clamp(v * 32768.0, -32768.0, 32767.0);
            const auto s = static_cast<std::int16_t>(c);
            std::memcpy(at, &s, sizeof s);
            break;
        }
        case ZET_FMXR_FORMAT_INT32_IN:
        case ZET_FMXR_FORMAT_INT32: {
            const double c = std::isnan(v) ? 0.0 : std::clamp(v * 2147483648.0, -2147483648.0, 2147483647.0);
            const auto s = static_cast<std::int32_t>(c);
            std::memcpy(at, &s, sizeof s);
            break;
        }
        case ZET_FMXR_FORMAT_FLOAT64:
            std::memcpy(at, &v, sizeof v);
            break;
        default: {
            const auto f = static_cast<float>(v);
            std::memcpy(at, &f, sizeof f);
            break;
        }
    }
}

// Values that break careless arithmetic, in the sample's own type where it has them.
void put_hostile(unsigned char* at, std::uint32_t format, std::uint8_t which) {
    if (format == ZET_FMXR_FORMAT_INT16) {
        const std::int16_t v = (which & 1) ? std::int16_t(-32768) : std::int16_t(32767);
        std::memcpy(at, &v, sizeof v);
        return;
    }
    if (format == ZET_FMXR_FORMAT_INT32 || format == ZET_FMXR_FORMAT_INT32_IN) {
        const std::int32_t v =
            (which & 1) ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
        std::memcpy(at, &v, sizeof v);
        return;
    }
    static constexpr double values[] = {std::numeric_limits<double>::quiet_NaN(),
                                        -std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::max(),
                                        -std::numeric_limits<double>::max(),
                                        3.4e38,
                                        -1e30,
                                        1e10,
                                        256.0,
                                        -300.0,
                                        1.4e-45,
                                        1e-300,
                                        -0.0};
    const double v = values[which % std::size(values)];
    if (format == ZET_FMXR_FORMAT_FLOAT64) {
        std::memcpy(at, &v, sizeof v);
    } else {
        // Out of float range: the float's own infinities and largest value.
        const float f = v > 3.5e38    ? std::numeric_limits<float>::infinity()
                        : v < -3.5e38 ? -std::numeric_limits<float>::infinity()
                                      : static_cast<float>(v);
        std::memcpy(at, &f, sizeof f);
    }
}

// Fills a sample area: a signal or raw bytes, then a scattering of hostile values.
void fill_samples(input_reader& r, unsigned char* bytes, std::size_t elements, std::uint32_t format) {
    const std::size_t size = element_bytes(format);
    const std::uint8_t kind = r.u8();
    static constexpr double amplitudes[] = {0.0, 1e-6, 0.01, 0.1,   0.5, 0.99,
                                            1.0, 2.0,  10.0, 255.0, 1e6, 1e30};
    const double amplitude = amplitudes[r.u8() % std::size(amplitudes)];
    const std::uint32_t period = 2u + r.u16();
    switch (kind % 4) {
        case 0: {  // raw bits, tiled
            std::uint8_t pattern[64];
            const std::size_t n = 1 + r.u8() % 64;
            for (std::size_t i = 0; i < n; ++i) pattern[i] = r.u8();
            for (std::size_t i = 0; i < elements * size; ++i) bytes[i] = pattern[i % n];
            break;
        }
        case 1:  // a tone
            for (std::size_t i = 0; i < elements; ++i)
                put_sample(bytes + i * size, format,
                           amplitude * std::sin(6.283185307179586 * double(i % period) / double(period)));
            break;
        case 2: {  // noise
            std::uint32_t state = 0x9e3779b9u ^ period;
            for (std::size_t i = 0; i < elements; ++i) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                put_sample(bytes + i * size, format, amplitude * (double(state) / 2147483648.0 - 1.0));
            }
            break;
        }
        default:  // a square wave at full amplitude
            for (std::size_t i = 0; i < elements; ++i)
                put_sample(bytes + i * size, format, (i % period) < period / 2 ? amplitude : -amplitude);
            break;
    }
    const std::uint8_t hostile = r.u8() % 17;
    TRACE("  samples: kind %u amplitude %g period %u, %u hostile runs\n", kind % 4, amplitude, period,
          hostile);
    for (std::uint8_t k = 0; k < hostile; ++k) {
        const std::uint8_t which = r.u8();
        const std::size_t from = r.u16() % elements;
        const std::size_t run = std::min<std::size_t>(elements - from, std::size_t(1) << (r.u8() % 12));
        TRACE("    hostile %u at %zu x%zu\n", which, from, run);
        for (std::size_t i = from; i < from + run; ++i) put_hostile(bytes + i * size, format, which);
    }
}

struct session {
    zet_fmxr_open_config config{};
    std::uint32_t profile = 0;  // normalised
    std::uint32_t block = 0;
    std::uint32_t outputs = 2;  // the active output channel count, from the channel modes taken
    std::unique_ptr<unsigned char[]> scratch;
    std::size_t scratch_bytes = 0;
    zet_fmxr_instance* core = nullptr;
    std::uint32_t frames = 0;            // processed so far
    std::uint8_t memory_xor = 0;         // applied to every fill of instance and scratch memory
    std::vector<std::uint64_t> digests;  // of every block's output and every getter's answer
};

// FNV-1a over what the core hands back, so that two runs can be compared.
void digest(session& s, const void* bytes, std::size_t n) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<const unsigned char*>(bytes)[i]) * 1099511628211ull;
    s.digests.push_back(h);
}

using int_setter = void (*)(zet_fmxr_instance*, std::int32_t);
constexpr int_setter int_setters[] = {
    zet_fmxr_set_chain_gain,
    zet_fmxr_set_chain_boost,
    zet_fmxr_set_leveller_boost,
    zet_fmxr_set_pre_gain,
    zet_fmxr_set_post_gain,
    zet_fmxr_set_analysis_gain_offset,
    zet_fmxr_set_reference_level_b,
    zet_fmxr_set_reference_level_a,
    zet_fmxr_set_gain_compensation_enable,
    zet_fmxr_set_band_emphasis_enable,
    zet_fmxr_set_leveller_enable,
    zet_fmxr_set_leveller_amount,
    zet_fmxr_set_band_emphasis_amount,
    zet_fmxr_set_low_shelf_enable,
    zet_fmxr_set_low_shelf_gain,
    zet_fmxr_set_low_shelf_width,
    zet_fmxr_set_channel_eq_enable,
    zet_fmxr_set_eq_enable,
    zet_fmxr_set_regulator_enable,
    zet_fmxr_set_regulator_alt_mode,
    zet_fmxr_set_regulator_level_a,
    zet_fmxr_set_regulator_amount,
    zet_fmxr_set_regulator_level_b,
    zet_fmxr_set_hpvirt_gain,
    zet_fmxr_set_bandgain_steer_b_enable,
    zet_fmxr_set_bandgain_steer_a_enable,
    zet_fmxr_set_bandtrack_steer_enable,
    zet_fmxr_set_dynamics_steer_enable,
    zet_fmxr_set_spkvirt_steer_enable,
    zet_fmxr_set_upmix_enable,
    zet_fmxr_set_lowboost_amount,
    zet_fmxr_set_bandtrack_amount,
    zet_fmxr_set_bandtrack_mode,
    zet_fmxr_set_bandtrack_enable,
    zet_fmxr_set_vbass_mode,
    zet_fmxr_set_vbass_gain,
    zet_fmxr_set_vbass_exponent,
};
using uint_setter = void (*)(zet_fmxr_instance*, std::uint32_t);
constexpr uint_setter uint_setters[] = {zet_fmxr_set_low_shelf_frequency, zet_fmxr_set_spkvirt_coeff_set,
                                        zet_fmxr_set_spkvirt_frequency};

// Step 0: one scalar setter. Operands: setter index, value.
void step_scalar(session& s, input_reader& r) {
    const std::uint8_t which = r.u8();
    const std::int32_t v = read_value(r);
    constexpr std::size_t ints = std::size(int_setters);
    TRACE("scalar setter %u value %d\n", unsigned(which % (ints + std::size(uint_setters))), v);
    if (which % (ints + std::size(uint_setters)) < ints)
        int_setters[which % (ints + std::size(uint_setters))](s.core, v);
    else
        uint_setters[which % (ints + std::size(uint_setters)) - ints](s.core, static_cast<std::uint32_t>(v));
}

// Step 1: the channel mode. Operand: value.
void step_channel_mode(session& s, input_reader& r) {
    const std::int32_t v = read_value(r);
    TRACE("channel mode %d\n", v);
    zet_fmxr_set_channel_mode(s.core, v);
    if (channel_mode_taken(s.profile, v)) s.outputs = channel_modes[v].outputs;
}

// Frequencies of a blob: ascending within 20 ... 20000 Hz, raw, or ascending raw.
void fill_frequencies(input_reader& r, std::uint32_t* f, std::size_t n) {
    const std::uint8_t mode = r.u8() % 4;
    std::uint32_t at = 20 + r.u16() % 200;
    for (std::size_t i = 0; i < n; ++i) {
        switch (mode) {
            case 0:
                at += 1 + r.u16() % 2000;
                f[i] = std::min<std::uint32_t>(at, 20000);
                break;
            case 1:
                f[i] = r.u32();
                break;
            case 2:
                f[i] = static_cast<std::uint32_t>(read_value(r));
                break;
            default:
                at += r.u8();  // repeats and small steps
                f[i] = at;
                break;
        }
    }
}

void fill_values(input_reader& r, std::int32_t* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] = read_value(r);
}

// Step 2: one blob setter. Operands: setter, count, null mask, then the arrays' contents.
void step_blob(session& s, input_reader& r) {
    const std::uint8_t which = r.u8() % 6;
    const std::uint8_t count_code = r.u8();
    const std::uint32_t count = count_code < 250 ? count_code % (max_blob_points + 1) : r.u32();
    const std::size_t n = std::min<std::uint32_t>(count, max_blob_points);
    const std::uint16_t nulls = r.u16();  // bit k: array k is null
    const auto present = [&](int k) { return (nulls >> k & 1) == 0 || (nulls & 0x8000) == 0; };
    exact_array<std::uint32_t> freqs(n);
    fill_frequencies(r, freqs.get(), n);
    const std::uint32_t* f = present(0) ? freqs.get() : nullptr;
    TRACE("blob setter %u count %u nulls %04x:", which, count, nulls);
    for (std::size_t i = 0; i < n; ++i) TRACE(" %u", freqs.get()[i]);
    TRACE("\n");
    switch (which) {
        case 0:
        case 1: {
            exact_array<std::int32_t> gains(n);
            fill_values(r, gains.get(), n);
            const std::int32_t* g = present(1) ? gains.get() : nullptr;
            if (which == 0)
                zet_fmxr_set_bandgain_curve(s.core, count, f, g);
            else
                zet_fmxr_set_eq_curve(s.core, count, f, g);
            break;
        }
        case 2: {
            std::vector<exact_array<std::int32_t>> rows;
            exact_array<const std::int32_t*> table(8);
            for (int c = 0; c < 8; ++c) {
                rows.emplace_back(n);
                fill_values(r, rows.back().get(), n);
                table.get()[c] = present(2 + c) ? rows.back().get() : nullptr;
            }
            zet_fmxr_set_channel_eq_curves(s.core, count, f, present(10) ? table.get() : nullptr);
            break;
        }
        case 3: {
            exact_array<std::int32_t> low(n), high(n), flags(n);
            fill_values(r, low.get(), n);
            fill_values(r, high.get(), n);
            fill_values(r, flags.get(), n);
            zet_fmxr_set_regulator_thresholds(s.core, count, f, present(1) ? low.get() : nullptr,
                                              present(2) ? high.get() : nullptr,
                                              present(3) ? flags.get() : nullptr);
            break;
        }
        case 4: {
            exact_array<std::int32_t> values(n);
            fill_values(r, values.get(), n);
            zet_fmxr_set_vbass_gains(s.core, count, present(1) ? values.get() : nullptr);
            break;
        }
        default: {
            const auto first = static_cast<std::uint32_t>(read_value(r));
            const auto second = static_cast<std::uint32_t>(read_value(r));
            if (count_code & 1)
                zet_fmxr_set_vbass_low_range(s.core, first, second);
            else
                zet_fmxr_set_vbass_high_range(s.core, first, second);
            break;
        }
    }
}

// Step 3: the getters, into arrays of exactly the size they may fill.
void step_getters(session& s, input_reader& r) {
    const std::uint8_t nulls = r.u8();
    TRACE("getters\n");
    std::uint32_t count = 99;
    exact_array<std::int32_t> gains(20), levels(20), current(20), smoothed(20);
    exact_array<std::uint32_t> centres(20);
    zet_fmxr_get_regulator_bands(s.core, (nulls & 1) ? nullptr : &count, (nulls & 2) ? nullptr : gains.get(),
                                 (nulls & 4) ? nullptr : levels.get());
    if (!(nulls & 1) && (count < 19 || count > 20)) fail("regulator band count", count);
    for (std::uint32_t i = 0; i < 19; ++i) {
        if (!(nulls & 2) && (gains.get()[i] < -2080 || gains.get()[i] > 0))
            fail("regulator gain", gains.get()[i]);
        if (!(nulls & 4) && (levels.get()[i] < -2080 || levels.get()[i] > 0))
            fail("regulator level", levels.get()[i]);
    }
    zet_fmxr_get_band_meter(s.core, (nulls & 8) ? nullptr : &count, (nulls & 16) ? nullptr : centres.get(),
                            (nulls & 32) ? nullptr : current.get(), (nulls & 64) ? nullptr : smoothed.get());
    for (auto* values : {&gains, &levels, &current, &smoothed})
        digest(s, values->get(), values->count * sizeof(std::int32_t));

    const std::uint8_t count_code = r.u8();
    const std::uint32_t asked = count_code < 250 ? count_code % (max_blob_points + 1) : r.u32();
    const std::size_t n = std::min<std::uint32_t>(asked, max_blob_points);
    exact_array<std::uint32_t> freqs(n);
    fill_frequencies(r, freqs.get(), n);
    exact_array<std::int32_t> at_current(n), at_smoothed(n);
    const std::uint8_t at_nulls = r.u8();
    zet_fmxr_get_band_meter_at(s.core, asked, (at_nulls & 1) ? nullptr : freqs.get(),
                               (at_nulls & 2) ? nullptr : at_current.get(),
                               (at_nulls & 4) ? nullptr : at_smoothed.get());
    digest(s, at_current.get(), n * sizeof(std::int32_t));
    digest(s, at_smoothed.get(), n * sizeof(std::int32_t));
}

struct output_channel {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;  // guard, span, guard
};

// Checks one output channel: guards and the bytes between samples untouched, float samples finite and
// under the ceiling.
void check_output(const output_channel& o, std::uint32_t format, std::uint64_t stride, std::uint32_t frames,
                  std::uint32_t channel) {
    const std::size_t size = element_bytes(format);
    const unsigned char* body = o.bytes.get() + guard_bytes;
    const bool written = format_is_known(format);
    for (std::size_t i = 0; i < o.size; ++i) {
        const std::ptrdiff_t off = std::ptrdiff_t(i) - std::ptrdiff_t(guard_bytes);
        bool sample_byte = false;
        if (written && off >= 0 && std::size_t(off) < span_elements(frames, stride) * size) {
            const std::size_t element = std::size_t(off) / size;
            sample_byte = stride == 0 ? element == 0 : element % stride == 0;
        }
        if (!sample_byte && o.bytes[i] != canary) fail("write outside the output samples", channel, off);
    }
    if (!written) return;
    unsigned char untouched[8];
    std::memset(untouched, canary, sizeof untouched);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const unsigned char* at = body + std::size_t(i) * std::size_t(stride) * size;
        double v = 0.0;
        if (format == ZET_FMXR_FORMAT_FLOAT64) {
            std::memcpy(&v, at, sizeof v);
        } else if (format == ZET_FMXR_FORMAT_FLOAT32 || format == ZET_FMXR_FORMAT_FLOAT32_HOST) {
            float f;
            std::memcpy(&f, at, sizeof f);
            v = f;
            if (std::memcmp(at, untouched, sizeof f) == 0) fail("output sample not written", channel, i);
        } else {
            continue;  // integers are in range by their type
        }
        if (!std::isfinite(v)) fail("output sample not finite", channel, i);
        if (std::fabs(v) > double(float_ceiling))
            fail("output sample above the ceiling", channel, static_cast<long>(v * 1e6));
    }
}

// Step 4: blocks. Operands: the input description and its samples, the output description, the
// optional steering override and downmix levels, a repeat count and a scratch fill.
void step_block(session& s, input_reader& r) {
    const std::uint32_t channels = r.u8() % 9;
    const std::uint32_t in_format = read_format(r);
    const std::uint8_t layout = r.u8();
    const std::uint8_t stride_extra = r.u8();
    const std::size_t in_size = element_bytes(in_format);
    const std::uint32_t frames = s.block;

    // Input: planar rows, one interleaved area, one row for every channel, or missing pointers.
    std::vector<exact_array<unsigned char>> areas;
    exact_array<void*> in_ptrs(channels);
    std::uint64_t in_stride = 1;
    bool null_array = false;
    switch (layout % 5) {
        case 0:
        case 3:
        case 4: {
            in_stride = stride_extra % 4 == 3 ? 0 : 1 + stride_extra % 4;
            const std::uint16_t null_mask = layout % 5 == 3 ? r.u16() : 0;
            null_array = layout % 5 == 4 && (stride_extra & 0x80) != 0;
            for (std::uint32_t c = 0; c < channels; ++c) {
                areas.emplace_back(span_elements(frames, in_stride) * in_size);
                fill_samples(r, areas.back().get(), span_elements(frames, in_stride), in_format);
                in_ptrs.get()[c] = (null_mask >> c & 1) ? nullptr : areas.back().get();
            }
            break;
        }
        case 1: {
            in_stride = std::max<std::uint32_t>(channels, 1) + stride_extra % 3;
            const std::size_t elements = std::size_t(frames) * in_stride;
            areas.emplace_back(elements * in_size);
            fill_samples(r, areas.back().get(), elements, in_format);
            for (std::uint32_t c = 0; c < channels; ++c) in_ptrs.get()[c] = areas.back().get() + c * in_size;
            break;
        }
        default: {
            in_stride = 1;
            areas.emplace_back(std::size_t(frames) * in_size);
            fill_samples(r, areas.back().get(), frames, in_format);
            for (std::uint32_t c = 0; c < channels; ++c) in_ptrs.get()[c] = areas.back().get();
            break;
        }
    }

    const std::uint32_t out_format = read_format(r);
    const std::uint8_t out_stride_code = r.u8();
    const std::uint64_t out_stride = out_stride_code % 8 == 7 ? 0 : 1 + out_stride_code % 8;
    const bool poisoned_pointers = (out_stride_code & 0x80) != 0;
    const std::uint32_t out_count_field = r.u8() % 10;
    zet_fmxr_classifier_override override_values{};
    const bool with_override = (r.u8() & 1) != 0;
    if (with_override)
        for (auto& v : override_values.values) v = read_value(r);
    zet_fmxr_downmix_levels levels{};
    const bool with_levels = (r.u8() & 1) != 0;
    if (with_levels) {
        levels.centre = read_value(r);
        levels.surround = read_value(r);
    }
    const std::uint32_t repeats = 1 + r.u8() % 32;
    const std::uint8_t scratch_fill = r.u8();

    TRACE("block x%u: %u in, format %u, layout %u, stride %llu; out format %u, stride %llu%s%s\n", repeats,
          channels, in_format, layout % 5, (unsigned long long)in_stride, out_format,
          (unsigned long long)out_stride, with_override ? ", override" : "", with_levels ? ", levels" : "");
    const zet_fmxr_buffer_desc in{channels, in_stride, in_format, null_array ? nullptr : in_ptrs.get()};
    const std::size_t out_size = element_bytes(out_format);
    for (std::uint32_t rep = 0; rep < repeats && s.frames < max_frames; ++rep, s.frames += frames) {
        const std::uint32_t returned = zet_fmxr_prepare_block(
            s.core, &in, with_override ? &override_values : nullptr, with_levels ? &levels : nullptr);
        const bool counted = channels == 1 || channels == 2 || channels == 6 || channels == 8;
        if (returned != (counted ? s.outputs : 0u)) fail("prepare result", returned, s.outputs);

        // The pointer array is either exactly as long as the active channels or has all eight, the
        // rest pointing at memory no access may touch.
        std::vector<output_channel> outs(s.outputs);
        exact_array<void*> out_ptrs(poisoned_pointers ? 8 : s.outputs);
        for (std::uint32_t c = 0; c < out_ptrs.count; ++c) out_ptrs.get()[c] = poison.bytes + 1024 * c;
        for (std::uint32_t c = 0; c < s.outputs; ++c) {
            output_channel& o = outs[c];
            o.size = 2 * guard_bytes + span_elements(frames, out_stride) * out_size;
            o.bytes.reset(new unsigned char[o.size]);
            std::memset(o.bytes.get(), canary, o.size);
            out_ptrs.get()[c] = o.bytes.get() + guard_bytes;
        }
        const zet_fmxr_buffer_desc out{out_count_field, out_stride, out_format, out_ptrs.get()};
        if (scratch_fill != 0) std::memset(s.scratch.get(), scratch_fill ^ s.memory_xor, s.scratch_bytes);
        zet_fmxr_block_result result;
        if (zet_fmxr_process(&result, s.core, &out, s.scratch.get()) != &result) fail("process result");
        for (std::uint32_t c = 0; c < s.outputs; ++c)
            check_output(outs[c], out_format, out_stride, frames, c);
        for (const output_channel& o : outs) digest(s, o.bytes.get(), o.size);
        digest(s, &result, sizeof result);
    }
}

// One run of the input: a fresh core, every step, close. Returns the digests of what came back, empty
// for an unsupported configuration; twin is set when the input asks for a second run.
std::vector<std::uint64_t> run(const std::uint8_t* data, std::size_t size, std::uint8_t memory_xor,
                               bool* twin) {
    input_reader r(data, size);
    session s;
    s.memory_xor = memory_xor;
    const std::uint8_t rate_code = r.u8();
    s.config.sample_rate = rate_code < 250 ? rates[rate_code % 5] : r.u32();
    s.config.profile = r.u8();
    if (s.config.profile >= 8) s.config.profile = r.u32();
    const std::uint8_t flags = r.u8();
    s.config.disable_classifier = flags & 1;
    s.config.vbass_enable = (flags >> 1) & 1;
    if (flags & 4)
        for (auto& w : s.config.reserved) w = r.u32();
    *twin = (flags & 8) != 0;
    const std::uint8_t fill = r.u8() ^ memory_xor;
    const std::size_t misalign = r.u8() % 8;

    const std::uint32_t instance_bytes = zet_fmxr_query_instance_size(&s.config);
    const std::uint32_t scratch_bytes = zet_fmxr_query_scratch_size(&s.config);
    const bool supported =
        std::find(std::begin(rates), std::end(rates), s.config.sample_rate) != std::end(rates);
    if (!supported) {
        if (instance_bytes != 0 || scratch_bytes != 0) fail("sizes for an unsupported rate", instance_bytes);
        return {};
    }
    if (instance_bytes == 0 || scratch_bytes == 0)
        fail("no sizes for a supported rate", s.config.sample_rate);
    s.profile = s.config.profile <= 3 ? s.config.profile : 0;
    s.block = zet_fmxr_block_length(s.config.sample_rate);
    if (zet_fmxr_query_latency(&s.config) != s.block / 4 * (s.config.vbass_enable != 0 ? 32 : 16))
        fail("latency", zet_fmxr_query_latency(&s.config));
    TRACE("open: %u Hz, profile %u, classifier %s, vbass %s\n", s.config.sample_rate, s.config.profile,
          s.config.disable_classifier ? "off" : "on", s.config.vbass_enable ? "on" : "off");

    // Instance memory of exactly the queried size at any alignment, holding whatever it held before.
    auto memory = std::make_unique<unsigned char[]>(instance_bytes + misalign);
    std::memset(memory.get(), fill, instance_bytes + misalign);
    s.scratch.reset(new unsigned char[scratch_bytes]);
    s.scratch_bytes = scratch_bytes;
    std::memset(s.scratch.get(), fill, scratch_bytes);
    s.core = zet_fmxr_open(&s.config, memory.get() + misalign);
    if (s.core == nullptr) fail("open gave no instance");

    for (int step = 0; step < max_steps && !r.done() && s.frames < max_frames; ++step) {
        switch (r.u8() % 5) {
            case 0:
                step_scalar(s, r);
                break;
            case 1:
                step_channel_mode(s, r);
                break;
            case 2:
                step_blob(s, r);
                break;
            case 3:
                step_getters(s, r);
                break;
            default:
                step_block(s, r);
                break;
        }
    }
    zet_fmxr_close(s.core);
    return s.digests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool twin = false;
    const std::vector<std::uint64_t> first = run(data, size, 0, &twin);
    // The same steps in memory that held the complement before: what comes out must not depend on it.
    if (twin && run(data, size, 0xFF, &twin) != first) fail("output depends on what the memory held");
    return 0;
}
