// The static gain curves of the leveller and the coefficient curves of its trackers.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"
#include "analysis/bandgain/coefficient_curves.h"

namespace zet {

namespace {

// Both knees of each leveller row share this width, while the histogram rows take theirs from
// their spec. It gives a knee factor of 1 / (2 * 0.01382852), about 36.16.
constexpr float band_leveller_knee_width = 0.01382852f;  // 1.8 dB

struct mant_exp {
    float mantissa;
    std::int32_t exponent;
};

// x = mantissa * 2^exponent with the mantissa in [0.5, 1); zero stays zero with exponent 0.
constexpr mant_exp split(float x) {
    // x must be finite and not negative, since a negative value would never leave the second loop.
    // For example, 36.16 is halved six times to 0.565 with exponent 6, and 0.25 is doubled once to
    // 0.5 with exponent -1.
    mant_exp r{x, 0};
    if (x == 0.0f) return r;
    while (r.mantissa >= 1.0f) {
        r.mantissa *= 0.5f;
        ++r.exponent;
    }
    while (r.mantissa < 0.5f) {
        r.mantissa *= 2.0f;
        --r.exponent;
    }
    return r;
}

// Precomputes the knee ends, line offsets and factors from the settings, so that
// bandgain_leveller_curve needs no division.
constexpr gain_curve_row make_row(float upper_threshold, float upper_slope, float lower_threshold,
                                  float lower_slope, float knee_width, float input_floor) {
    // A zero width gets factor 0 instead of a division by zero. The knee end then equals the upper
    // threshold, so the upper side goes straight to its line.
    const float knee_factor = knee_width == 0.0f ? 0.0f : 1.0f / (2.0f * knee_width);
    const std::int32_t knee_exponent = knee_factor == 0.0f ? 0 : split(knee_factor).exponent;
    gain_curve_row row{};
    row.upper_threshold = upper_threshold;
    row.upper_knee_width = knee_width;
    row.upper_slope = upper_slope;
    row.lower_threshold = lower_threshold;
    row.lower_knee_width = knee_width;
    row.lower_slope = lower_slope;
    row.input_floor = input_floor;
    row.upper_knee_end = upper_threshold + knee_width;
    // The straight line is measured from the middle of the knee. At the knee's end both pieces
    // then give (1 - slope) * width / 2 with the same steepness, so the curve has no step or
    // corner there.
    row.upper_line_point = upper_threshold + knee_width * 0.5f;
    row.upper_one_minus_slope = 1.0f - upper_slope;
    row.upper_knee_exponent = knee_exponent;
    row.upper_knee_factor = knee_factor;
    row.lower_knee_start = lower_threshold - knee_width;
    row.lower_line_point = lower_threshold - knee_width * 0.5f;
    row.lower_slope_minus_one = -1.0f + lower_slope;
    row.lower_knee_exponent = knee_exponent;
    row.lower_knee_factor = knee_factor;
    return row;
}

constexpr std::array<gain_curve_row, 11> make_histogram_rows() {
    std::array<gain_curve_row, 11> rows{};
    for (std::size_t a = 0; a < rows.size(); ++a) {
        const gain_curve_spec& s = leveller_gain_curves[a];
        // The single threshold serves both sides, which leaves no flat range between cut and lift.
        rows[a] = make_row(s.threshold, s.slope, s.threshold, s.slope, s.knee_width, s.input_floor);
    }
    return rows;
}

constexpr std::array<gain_curve_row, 11> make_leveller_rows() {
    std::array<gain_curve_row, 11> rows{};
    for (std::size_t a = 0; a < rows.size(); ++a) {
        const leveller_curve_spec& s = band_leveller_curves[a];
        rows[a] = make_row(s.upper_threshold, s.upper_slope, s.lower_threshold, s.lower_slope,
                           band_leveller_knee_width, s.input_floor);
    }
    return rows;
}

constexpr std::array<gain_curve_row, 11> histogram_gain_rows = make_histogram_rows();
constexpr std::array<gain_curve_row, 11> leveller_gain_rows = make_leveller_rows();

struct grid_widths {
    std::array<float, 23> mantissa{};
    std::array<std::int32_t, 23> exponent{};
};

// 1 / (width of each grid interval) as mantissa and exponent.
constexpr grid_widths make_grid_widths() {
    grid_widths w{};
    // The grid must rise strictly, as two equal neighbours would divide by zero. A width of 0.25
    // has the inverse 4, kept as 0.5 and 3.
    for (std::size_t k = 0; k + 1 < coefficient_curve_grid.size(); ++k) {
        const mant_exp r = split(1.0f / (coefficient_curve_grid[k + 1] - coefficient_curve_grid[k]));
        w.mantissa[k] = r.mantissa;
        w.exponent[k] = r.exponent;
    }
    return w;
}
constexpr grid_widths inverse_grid_widths = make_grid_widths();

}  // namespace

const gain_curve_row* bandgain_histogram_gain_row(std::uint32_t amount) {
    // Amounts above 10 share the last row. The pointer refers to a constant table, so it stays
    // valid and the caller does not own it.
    return &histogram_gain_rows[std::min<std::uint32_t>(amount, 10)];
}

const gain_curve_row* bandgain_leveller_gain_row(std::uint32_t amount) {
    return &leveller_gain_rows[std::min<std::uint32_t>(amount, 10)];
}

// Returns an offset that is zero between the thresholds. For slopes under 1 it is negative above
// them and positive below.
float bandgain_leveller_curve(float loudness, const gain_curve_row* curve) {
    if (loudness > curve->upper_threshold) {
        if (loudness < curve->upper_knee_end) {
            const float above = loudness - curve->upper_threshold;
            // With slope 0.5 and width 0.01382852, an input 0.01 above the threshold gives
            // -(0.0001 * 0.5 * 36.16), about -0.0018.
            return -(above * above * curve->upper_one_minus_slope * curve->upper_knee_factor);
        }
        return -curve->upper_one_minus_slope * (loudness - curve->upper_line_point);
    }
    if (loudness > curve->lower_threshold) return 0.0f;
    // Inputs below the floor all get the floor's lift.
    const float input = std::max(loudness, curve->input_floor);
    if (input > curve->lower_knee_start) {
        const float below = input - curve->lower_threshold;
        return below * below * -curve->lower_slope_minus_one * curve->lower_knee_factor;
    }
    return curve->lower_slope_minus_one * (input - curve->lower_line_point);
}

float bandgain_coefficient_curve(const std::array<float, 24>& curve, float time_constant) {
    const auto& grid = coefficient_curve_grid;
    std::size_t segment;
    // The negated test also sends NaN here, which keeps the index valid. Values below grid[0]
    // extend the first segment instead of being clamped, and values past the last point extend
    // segment 22.
    if (!(time_constant >= grid[1])) {
        segment = 0;
    } else if (time_constant >= grid[22]) {
        segment = 22;
    } else {
        // A value equal to a grid point opens the segment starting there: at grid[5] the search
        // stops at 6 and the segment is 5.
        segment = static_cast<std::size_t>(
                      std::upper_bound(grid.begin() + 1, grid.begin() + 23, time_constant) - grid.begin()) -
                  1;
    }
    const float position = std::ldexp((time_constant - grid[segment]) * inverse_grid_widths.mantissa[segment],
                                      inverse_grid_widths.exponent[segment]);
    return curve[segment] + position * (curve[segment + 1] - curve[segment]);
}

float bandgain_time_shape(const std::array<float, 8>& shape, float typicality) {
    const float scaled = 7.0f * typicality;
    std::int32_t segment = scaled > 0.0f ? static_cast<std::int32_t>(std::floor(scaled)) : 0;
    // A typicality of 1 scales to 7, so it is held to segment 6 with position 1 and yields
    // shape[7]. A typicality of 0.5 gives segment 3 and position 0.5.
    segment = std::min(segment, 6);
    const float position = 7.0f * (typicality - static_cast<float>(segment) / 7.0f);
    return shape[segment] + position * (shape[segment + 1] - shape[segment]);
}

}  // namespace zet
