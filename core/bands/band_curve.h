#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dsp/band_matrix.h"

// Band curves: a user curve of up to 20 points (frequency in Hz, value) becomes one value per analysis
// band, linear in frequency between neighbouring points and held flat beyond the first and last one.
// The mapping of the point frequencies onto the band centres is kept and reused until the frequencies
// change; a value array is interpolated again only when it or the frequencies change.
namespace zet {

inline constexpr std::uint32_t max_curve_points = 20;
inline constexpr std::uint32_t curve_frequency_min_hz = 20;
inline constexpr std::uint32_t curve_frequency_max_hz = 20000;

// Where each band sits between the points of a curve.
struct band_curve_mapping {
    std::array<float, max_analysis_bands> weight;           // weight of the segment's lower point, halved
    std::array<std::uint32_t, max_analysis_bands> segment;  // index of the segment's lower point
    std::uint32_t band_count;
};

enum class band_curve_mode : std::uint8_t {
    value,  // floor of the interpolated value, at most 32767
    flag,   // 1 when the flagged points weigh at least half
};

// Strictly ascending, with at most one point at or below `lower` and at most one at or above `upper`.
// Counts of 0 and 1 pass.
bool check_ascending_frequencies(std::span<const std::uint32_t> frequencies, std::uint32_t lower,
                                 std::uint32_t upper);

// Clamps every source value to [minimum, maximum] and writes it where force is set or where it differs
// from the destination. True when anything was written. The destination holds at least source.size().
bool clamp_copy_values(std::span<const std::int32_t> source, bool force, std::int32_t minimum,
                       std::int32_t maximum, std::span<std::int32_t> destination);
bool clamp_copy_values(std::span<const std::uint32_t> source, bool force, std::uint32_t minimum,
                       std::uint32_t maximum, std::span<std::uint32_t> destination);

// Maps the point frequencies (ascending) onto the band centres (at most max_analysis_bands).
void band_curve_map(band_curve_mapping* mapping, std::span<const std::uint32_t> band_centres,
                    std::span<const std::uint32_t> point_frequencies);

// One output per mapped band from the point values the mapping was made for.
void band_curve_interpolate(const band_curve_mapping& mapping, std::span<std::int32_t> output,
                            std::span<const std::int32_t> point_values, band_curve_mode mode);

// The common steps of a curve's set operation. Setting the point frequencies clamps them to
// 20 ... 20000 Hz and stores them (everything is rewritten when the count changed) and maps them again
// when they changed; setting a value array clamps and stores it and, when it or the frequencies
// changed, interpolates it into the band values.
struct band_curve_change {
    bool force;                // the point count changed
    bool frequencies_changed;  // the mapping was made again
};

band_curve_change band_curve_set_frequencies(band_curve_mapping* mapping,
                                             std::span<const std::uint32_t> band_centres,
                                             std::int32_t* stored_count,
                                             std::span<std::uint32_t, max_curve_points> stored_frequencies,
                                             std::span<const std::uint32_t> frequencies);

// True when the band values were interpolated again.
bool band_curve_set_values(const band_curve_mapping& mapping, band_curve_change change,
                           std::span<const std::int32_t> values, std::int32_t minimum, std::int32_t maximum,
                           std::span<std::int32_t, max_curve_points> stored_values,
                           std::span<std::int32_t> band_values, band_curve_mode mode);

// The band gain analyser's curve (property 13): band values stay level_db16 integers, handed to the
// analyser by the commit while the dirty flag is set.
inline constexpr std::int32_t bandgain_curve_gain_limit = 480;  // level_db16, 30 dB

struct bandgain_curve {
    std::int32_t dirty;
    std::int32_t point_count;
    std::array<std::uint32_t, max_curve_points> point_frequencies;
    std::array<std::int32_t, max_curve_points> point_gains;
    std::array<std::int32_t, max_analysis_bands> band_values;  // level_db16
    band_curve_mapping mapping;
};

// Ten flat points from 32 Hz to 16 kHz, mapped and interpolated, dirty.
void bandgain_curve_init(bandgain_curve* curve, std::span<const std::uint32_t> band_centres);
// Frequencies and gains of equal length (the setter has checked them); raises the dirty flag when
// the band values change.
void bandgain_curve_set(bandgain_curve* curve, std::span<const std::uint32_t> band_centres,
                        std::span<const std::uint32_t> frequencies, std::span<const std::int32_t> gains);

// A level_db16 band value as the level_db130 gain the modules receive.
inline float curve_level_db130(std::int32_t value_db16) {
    return static_cast<float>(value_db16) / 2080.0f;
}

// The default points of the eq curves and the analyser's curve, all at 0.
inline constexpr std::array<std::uint32_t, 10> default_curve_frequencies{32,   64,   125,  250,  500,
                                                                         1000, 2000, 4000, 8000, 16000};

}  // namespace zet
