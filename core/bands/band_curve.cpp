/*
 * Turns a user curve of a few frequency points into one value per analysis band. Setting the
 * frequencies clamps and stores them, then finds for each band its segment and the weight of the
 * segment's lower point. Setting the values stores them and mixes the two neighbouring points with
 * those weights. The change record returned by the first step tells the second whether it must
 * rewrite and interpolate, so frequencies have to be set before values.
 */
#include "core/bands/band_curve.h"

#include <algorithm>
#include <cmath>

namespace zet {

namespace {

constexpr float two_pow_minus_15 = 1.0f / 32768.0f;
constexpr float two_pow_minus_16 = 1.0f / 65536.0f;
constexpr float two_pow_minus_17 = 1.0f / 131072.0f;
constexpr float curve_value_max = 32767.0f;
constexpr float curve_value_min = -32768.0f;

// Compares the clamped value with the stored one, so a request outside the range that clamps to
// what is already there counts as no change. An empty source writes nothing and returns false,
// even with force.
template <class T>
bool clamp_copy(std::span<const T> source, bool force, T minimum, T maximum, std::span<T> destination) {
    bool written = false;
    const std::size_t count = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < count; ++i) {
        const T value = std::clamp(source[i], minimum, maximum);
        if (force || value != destination[i]) {
            destination[i] = value;
            written = true;
        }
    }
    return written;
}

constexpr std::array<std::int32_t, max_curve_points> zero_values{};

}  // namespace

// Counting the points at the limits catches lists that clamping would spoil. With lower at 20, the
// list 10, 20, 100 is strictly ascending, but its first two points would both clamp to 20, so it
// fails.
bool check_ascending_frequencies(std::span<const std::uint32_t> frequencies, std::uint32_t lower,
                                 std::uint32_t upper) {
    std::uint32_t at_or_below = 0;
    std::uint32_t at_or_above = 0;
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
        if (i > 0 && !(frequencies[i - 1] < frequencies[i])) return false;
        if (frequencies[i] <= lower) ++at_or_below;
        if (frequencies[i] >= upper) ++at_or_above;
    }
    return at_or_below <= 1 && at_or_above <= 1;
}

bool clamp_copy_values(std::span<const std::int32_t> source, bool force, std::int32_t minimum,
                       std::int32_t maximum, std::span<std::int32_t> destination) {
    return clamp_copy(source, force, minimum, maximum, destination);
}

bool clamp_copy_values(std::span<const std::uint32_t> source, bool force, std::uint32_t minimum,
                       std::uint32_t maximum, std::span<std::uint32_t> destination) {
    return clamp_copy(source, force, minimum, maximum, destination);
}

void band_curve_map(band_curve_mapping* mapping, std::span<const std::uint32_t> band_centres,
                    std::span<const std::uint32_t> point_frequencies) {
    const auto bands =
        static_cast<std::uint32_t>(std::min<std::size_t>(band_centres.size(), max_analysis_bands));
    const std::size_t points = std::min<std::size_t>(point_frequencies.size(), max_curve_points);
    const auto u = point_frequencies;
    mapping->band_count = bands;
    std::size_t i = 0;  // the search only moves upward from the previous band's segment
    for (std::uint32_t j = 0; j < bands; ++j) {
        const std::uint32_t centre = band_centres[j];
        // Weights are stored halved, so 0.5 puts the whole weight on the lower point. This holds
        // the band at the first point and also covers curves of fewer than two points, which have
        // no segment.
        if (points < 2 || centre <= u[0]) {
            mapping->segment[j] = 0;
            mapping->weight[j] = 0.5f;
            continue;
        }
        // Weight 0 puts everything on the upper point of the last segment, which is the last
        // point. At least two points are certain here, so points - 2 cannot wrap.
        if (centre >= u[points - 1]) {
            mapping->segment[j] = static_cast<std::uint32_t>(points - 2);
            mapping->weight[j] = 0.0f;
            continue;
        }
        // The centre lies strictly between the first and last point here, so the search below
        // stops before i + 1 passes the last point.
        if (u[i] > centre) i = 0;  // centres out of order: search from the start again
        while (!(centre < u[i + 1])) ++i;
        const float upper = static_cast<float>(u[i + 1]);
        const float lower = static_cast<float>(u[i]);
        const float c = static_cast<float>(centre);
        mapping->segment[j] = static_cast<std::uint32_t>(i);
        // Computes (upper - c) / (2 * (upper - lower)). For points at 1000 and 2000 Hz and a
        // centre at 1250 Hz this is 750 / 2000 = 0.375, leaving 0.5 - 0.375 = 0.125 for the upper
        // point. The search guarantees lower <= c < upper, so the divisor is above zero.
        mapping->weight[j] = (upper * two_pow_minus_17 - c * two_pow_minus_17) /
                             (upper * two_pow_minus_16 - lower * two_pow_minus_16);
    }
}

void band_curve_interpolate(const band_curve_mapping& mapping, std::span<std::int32_t> output,
                            std::span<const std::int32_t> point_values, band_curve_mode mode) {
    const std::size_t bands = std::min<std::size_t>(mapping.band_count, output.size());
    const std::size_t points = point_values.size();
    for (std::size_t j = 0; j < bands; ++j) {
        if (points == 0) {
            output[j] = 0;
            continue;
        }
        // A single point, or a band held at the first point, has no upper neighbour; its weight is 0.
        const std::size_t i = std::min<std::size_t>(mapping.segment[j], points - 1);
        const std::int32_t lower_value = point_values[i];
        // The index is held at the last point, so a single point serves as its own upper
        // neighbour.
        const std::int32_t upper_value = point_values[std::min(i + 1, points - 1)];
        const float w = mapping.weight[j];
        // A band exactly midway between a flagged and an unflagged point reaches 0.25 and becomes
        // 1, whichever side the flag is on.
        if (mode == band_curve_mode::flag) {
            const float lower_flag = lower_value != 0 ? 1.0f : 0.0f;
            const float upper_flag = upper_value != 0 ? 1.0f : 0.0f;
            // Halved: w * lower + (0.5 - w) * upper >= 0.25.
            output[j] = (w * lower_flag + (0.5f - w) * upper_flag >= 0.25f) ? 1 : 0;
            continue;
        }
        // The factor 2 undoes the halved weights. With w = 0.375, a lower value of 100 and an
        // upper value of 200, it gives 2 * (25 + 37.5) = 125, still scaled by 1/32768 until the
        // next step.
        const float mixed = 2.0f * ((0.5f - w) * static_cast<float>(upper_value) * two_pow_minus_15 +
                                    w * static_cast<float>(lower_value) * two_pow_minus_15);
        // floor rounds towards minus infinity, so -2.5 becomes -3. The clamp keeps the result in
        // the 16-bit range before the cast.
        const float value = std::clamp(std::floor(mixed * 32768.0f), curve_value_min, curve_value_max);
        output[j] = static_cast<std::int32_t>(value);
    }
}

band_curve_change band_curve_set_frequencies(band_curve_mapping* mapping,
                                             std::span<const std::uint32_t> band_centres,
                                             std::int32_t* stored_count,
                                             std::span<std::uint32_t, max_curve_points> stored_frequencies,
                                             std::span<const std::uint32_t> frequencies) {
    const std::size_t count = std::min<std::size_t>(frequencies.size(), max_curve_points);
    band_curve_change change{};
    // Must be compared before the stored count is replaced. Dropping the last point leaves the
    // remaining frequencies equal to the stored ones, yet the mapping has to be made again because
    // the curve now ends earlier.
    change.force = static_cast<std::int32_t>(count) != *stored_count;
    change.frequencies_changed =
        clamp_copy_values(frequencies.first(count), change.force, curve_frequency_min_hz,
                          curve_frequency_max_hz, stored_frequencies);
    *stored_count = static_cast<std::int32_t>(count);
    // Maps from the stored, clamped frequencies rather than the caller's, so the mapping always
    // matches what is kept.
    if (change.frequencies_changed)
        band_curve_map(mapping, band_centres,
                       std::span<const std::uint32_t>(stored_frequencies).first(count));
    return change;
}

bool band_curve_set_values(const band_curve_mapping& mapping, band_curve_change change,
                           std::span<const std::int32_t> values, std::int32_t minimum, std::int32_t maximum,
                           std::span<std::int32_t, max_curve_points> stored_values,
                           std::span<std::int32_t> band_values, band_curve_mode mode) {
    const std::size_t count = std::min<std::size_t>(values.size(), max_curve_points);
    // Runs before the early return, so new values are stored in any case. Unchanged values are
    // still interpolated again when the frequencies moved.
    const bool changed =
        clamp_copy_values(values.first(count), change.force, minimum, maximum, stored_values);
    if (!change.frequencies_changed && !changed) return false;
    band_curve_interpolate(mapping, band_values, std::span<const std::int32_t>(stored_values).first(count),
                           mode);
    return true;
}

void bandgain_curve_init(bandgain_curve* curve, std::span<const std::uint32_t> band_centres) {
    *curve = bandgain_curve{};
    // The cleared curve has a point count of 0, so going to ten points forces a full write, builds
    // the mapping and raises the dirty flag although all gains are 0.
    bandgain_curve_set(curve, band_centres, default_curve_frequencies,
                       std::span<const std::int32_t>(zero_values).first(default_curve_frequencies.size()));
}

// When the lengths differ, the surplus entries of the longer list are ignored. The flag is only
// raised here; clearing it is left to whoever passes the band values on.
void bandgain_curve_set(bandgain_curve* curve, std::span<const std::uint32_t> band_centres,
                        std::span<const std::uint32_t> frequencies, std::span<const std::int32_t> gains) {
    const std::size_t count = std::min(frequencies.size(), gains.size());
    const band_curve_change change =
        band_curve_set_frequencies(&curve->mapping, band_centres, &curve->point_count,
                                   curve->point_frequencies, frequencies.first(count));
    if (band_curve_set_values(curve->mapping, change, gains.first(count), -bandgain_curve_gain_limit,
                              bandgain_curve_gain_limit, curve->point_gains, curve->band_values,
                              band_curve_mode::value))
        curve->dirty = 1;
}

}  // namespace zet
