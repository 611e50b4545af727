// The band loudness model: per-band level-to-loudness curves on a 6.5 dB grid, their inverse, and the
// row loudness that sums a band row into one value with a spreading rule.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/level.h"

#include "dsp/avx2_lanes.h"

namespace zet {

namespace {

constexpr std::uint32_t grid_points = 41;
constexpr float loudness_offset = 0.0429553f;  // 5.58 dB, added to every row loudness
constexpr std::uint32_t own_curve_bands = 7;   // bands 7 and up share band 7's curve
constexpr float grid_steps_per_unit = 20.0f;   // grid points per level_db130 unit
constexpr float grid_step = 0.05f;             // 6.5 dB
constexpr float mean_margin = 0.09999999f;     // the weighted mean less 13 dB
constexpr float spread_reach = 0.2854f;        // 37.1 dB: farther apart, two loudness values do not add

// The grid levels -1.0, -0.95, ... 1.0.
constexpr std::array<float, grid_points> make_grid() {
    constexpr std::array<float, grid_points> grid{
        -1.0f,  -0.95f, -0.9f,  -0.85f, -0.8f,  -0.75f, -0.7f,  -0.65f, -0.6f,  -0.55f, -0.5f,
        -0.45f, -0.4f,  -0.35f, -0.3f,  -0.25f, -0.2f,  -0.15f, -0.1f,  -0.05f, 0.0f,   0.05f,
        0.1f,   0.15f,  0.2f,   0.25f,  0.3f,   0.35f,  0.4f,   0.45f,  0.5f,   0.55f,  0.6f,
        0.65f,  0.7f,   0.75f,  0.8f,   0.85f,  0.9f,   0.95f,  1.0f};
    return grid;
}
constexpr std::array<float, grid_points> level_grid = make_grid();

// 1 / (rise of each curve segment), split into a mantissa in [0.5, 1) and a power-of-two exponent.
struct inverse_slopes {
    std::array<std::array<float, loudness_curve_capacity>, loudness_curve_count> mantissa{};
    std::array<std::array<std::int32_t, loudness_curve_capacity>, loudness_curve_count> exponent{};
};

constexpr inverse_slopes make_inverse_slopes() {
    inverse_slopes slopes{};
    for (std::uint32_t curve = 0; curve < loudness_curve_count; ++curve) {
        for (std::int32_t k = 0; k + 1 < loudness_point_counts[curve]; ++k) {
            float m = 1.0f / (loudness_curves[curve][k + 1] - loudness_curves[curve][k]);
            std::int32_t e = 0;
            while (m >= 1.0f) {
                m *= 0.5f;
                ++e;
            }
            while (m < 0.5f) {
                m *= 2.0f;
                --e;
            }
            slopes.mantissa[curve][k] = m;
            slopes.exponent[curve][k] = e;
        }
    }
    return slopes;
}
constexpr inverse_slopes loudness_inverse_slopes = make_inverse_slopes();

constexpr std::uint32_t curve_of(std::uint32_t band) {
    return band < own_curve_bands ? band : own_curve_bands;
}

float clamp_fraction(float x) {
    return std::clamp(x, -fraction_one, fraction_one);
}

// Spreading of two loudness values that lie `distance` apart: +0.043 for equal values, none at 0.2854.
float spread_term(float distance) {
    return 4.0f * (distance * distance) * (0.5099f - 0.7383f * distance) + 0.043f - 0.4921f * distance;
}

// The floor below which no band's loudness counts: the weighted mean less 13 dB.
float masking_floor_of(float weight_sum, float weighted_sum) {
    float masking_floor = -1.0f;
    if (weight_sum != 0.0f) {
        masking_floor = dsp_clipped_ratio(weighted_sum, weight_sum);
        if (masking_floor != -1.0f)
            masking_floor = masking_floor <= -0.9f ? loudness_silent : masking_floor - mean_margin;
    }
    return masking_floor;
}

// The bands' loudness values summed in order, two values closer than the reach adding a spreading term.
float spread_sum(const bandgain_loudness_model* model, const float* values) {
    float sum = -1.0f;
    for (std::uint32_t j = 0; j < model->band_count; ++j) {
        const float value = values[j];
        const float distance = std::fabs(value - sum);
        sum = std::max(sum, value);
        if (distance < spread_reach && sum > -1.0f)
            sum = std::clamp(sum + spread_term(distance), -1.0f, 1.0f);
    }
    return clamp_fraction(sum + model->loudness_offset);
}

#if ZET_SIMD_AVX2
// The maps eight bands at a time. Each band's curve, threshold code and point count are constants of
// the band, laid out per band; the curve values are gathered. Every lane does the portable map's
// operations in its order, and the comparisons are the portable ones (false for NaN).
// Three registers cover a row; the lanes past the last band take the last curve's constants, so that
// a partial group reads only the curves.
constexpr std::uint32_t band_lanes = 24;

struct band_constants {
    std::array<float, band_lanes> threshold{};     // level_grid[code]
    std::array<float, band_lanes> last_segment{};  // points - 2, as a float
    std::array<std::int32_t, band_lanes> last{};   // points - 2
    std::array<std::int32_t, band_lanes> curve{};  // curve * capacity: the curve's first value
    std::array<std::int32_t, band_lanes> code{};   // threshold code: the grid index of point 0
    std::array<float, band_lanes> second_value{};  // values[1]
    std::array<float, band_lanes> final_value{};   // values[points - 1]
};

constexpr band_constants make_band_constants() {
    band_constants b{};
    for (std::uint32_t j = 0; j < band_lanes; ++j) {
        const std::uint32_t c = curve_of(j);
        const std::int32_t points = loudness_point_counts[c];
        b.threshold[j] = level_grid[static_cast<std::uint32_t>(loudness_threshold_codes[c])];
        b.last_segment[j] = static_cast<float>(points - 2);
        b.last[j] = points - 2;
        b.curve[j] = static_cast<std::int32_t>(c * loudness_curve_capacity);
        b.code[j] = loudness_threshold_codes[c];
        b.second_value[j] = loudness_curves[c][1];
        b.final_value[j] = loudness_curves[c][static_cast<std::uint32_t>(points - 1)];
    }
    return b;
}
constexpr band_constants by_band = make_band_constants();

// The inverse slopes' exponents all scale by a normal power of two, so dsp_ldexp is the product
// with 2^e that the vector path forms from e.
constexpr bool exponents_in_range() {
    for (const auto& curve : loudness_inverse_slopes.exponent)
        for (const std::int32_t e : curve)
            if (e < -126 || e > 127) return false;
    return true;
}
static_assert(exponents_in_range());
static_assert(sizeof(loudness_curves) == sizeof(float) * loudness_curve_count * loudness_curve_capacity);

ZET_TARGET_AVX2 inline __m256 level_to_loudness8(std::uint32_t j, __m256 level) {
    const float* values = loudness_curves[0].data();
    const __m256 threshold = _mm256_loadu_ps(&by_band.threshold[j]);
    const __m256 silent = _mm256_cmp_ps(level, threshold, _CMP_LE_OQ);
    const __m256 steps =
        _mm256_floor_ps(_mm256_mul_ps(_mm256_set1_ps(grid_steps_per_unit), _mm256_sub_ps(level, threshold)));
    const __m256 inside = _mm256_cmp_ps(steps, _mm256_loadu_ps(&by_band.last_segment[j]), _CMP_LT_OQ);
    const __m256 truncated = _mm256_castsi256_ps(_mm256_cvttps_epi32(steps));
    const __m256 last = _mm256_castsi256_ps(avx2::load_int8(&by_band.last[j]));
    __m256i segment = _mm256_castps_si256(avx2::select8(inside, truncated, last));
    // A silent band reads nothing in the portable map; here it reads its curve's first point.
    segment = _mm256_andnot_si256(_mm256_castps_si256(silent), segment);
    const __m256i at = _mm256_add_epi32(avx2::load_int8(&by_band.curve[j]), segment);
    const __m256 v0 = _mm256_i32gather_ps(values, at, 4);
    const __m256 v1 = _mm256_i32gather_ps(values + 1, at, 4);
    const __m256i grid_at = _mm256_add_epi32(avx2::load_int8(&by_band.code[j]), segment);
    const __m256 grid = _mm256_i32gather_ps(level_grid.data(), grid_at, 4);
    const __m256 mapped = _mm256_add_ps(
        v0, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(grid_steps_per_unit), _mm256_sub_ps(level, grid)),
                          _mm256_sub_ps(v1, v0)));
    return avx2::select8(silent, _mm256_set1_ps(loudness_silent), mapped);
}

ZET_TARGET_AVX2 inline __m256 loudness_to_level8(std::uint32_t j, __m256 value) {
    const float* values = loudness_curves[0].data();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i curve = avx2::load_int8(&by_band.curve[j]);
    const __m256i last = avx2::load_int8(&by_band.last[j]);
    // The search of the portable map, run for its longest case in every lane: once high - low is 1,
    // mid is low, whose value lies at or below the loudness, and nothing moves. Lanes that take
    // another branch search too and are replaced below; their indices stay on the curve.
    __m256i low = one;
    __m256i high = _mm256_add_epi32(last, one);
    for (std::uint32_t step = 0; (1u << step) < loudness_curve_capacity; ++step) {
        const __m256i mid = _mm256_srli_epi32(_mm256_add_epi32(low, high), 1);
        const __m256 at_mid = _mm256_i32gather_ps(values, _mm256_add_epi32(curve, mid), 4);
        const __m256i at_or_below = _mm256_castps_si256(_mm256_cmp_ps(at_mid, value, _CMP_LE_OQ));
        low = _mm256_blendv_epi8(low, mid, at_or_below);
        high = _mm256_blendv_epi8(mid, high, at_or_below);
    }
    const __m256 below_second = _mm256_cmp_ps(value, _mm256_loadu_ps(&by_band.second_value[j]), _CMP_LT_OQ);
    const __m256 from_final = _mm256_cmp_ps(value, _mm256_loadu_ps(&by_band.final_value[j]), _CMP_GE_OQ);
    __m256i segment = _mm256_blendv_epi8(low, last, _mm256_castps_si256(from_final));
    segment = _mm256_andnot_si256(_mm256_castps_si256(below_second), segment);
    const __m256i at = _mm256_add_epi32(curve, segment);
    const __m256 start = _mm256_i32gather_ps(values, at, 4);
    const __m256 mantissa = _mm256_i32gather_ps(loudness_inverse_slopes.mantissa[0].data(), at, 4);
    const __m256i exponent = _mm256_i32gather_epi32(loudness_inverse_slopes.exponent[0].data(), at, 4);
    const __m256 step =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(value, start), _mm256_set1_ps(grid_step)), mantissa);
    const __m256 power = avx2::power_of_two8(exponent);
    const __m256i grid_at = _mm256_add_epi32(avx2::load_int8(&by_band.code[j]), segment);
    const __m256 grid = _mm256_i32gather_ps(level_grid.data(), grid_at, 4);
    const __m256 level =
        avx2::clamp8(_mm256_add_ps(grid, _mm256_mul_ps(step, power)), -fraction_one, fraction_one);
    const __m256 silent = _mm256_cmp_ps(value, _mm256_set1_ps(-1.0f), _CMP_LE_OQ);
    return avx2::select8(silent, _mm256_set1_ps(-1.0f), level);
}

// A map over every band of a row, eight bands per step; the last, partial group from a copy padded
// with silence, of which only the bands' own values are stored.
template <__m256 (*map8)(std::uint32_t, __m256)>
ZET_TARGET_AVX2 void map_row_avx2(std::uint32_t bands, const float* in, float* out) {
    bands = std::min(bands, bandgain_bands);
    std::uint32_t j = 0;
    for (; j + 8 <= bands; j += 8) _mm256_storeu_ps(out + j, map8(j, _mm256_loadu_ps(in + j)));
    if (j == bands) return;
    alignas(32) std::array<float, 8> part{};
    part.fill(-1.0f);
    std::copy(in + j, in + bands, part.begin());
    _mm256_store_ps(part.data(), map8(j, _mm256_load_ps(part.data())));
    std::copy_n(part.begin(), bands - j, out + j);
}
#endif

}  // namespace

void bandgain_loudness_model_init(bandgain_loudness_model* model, std::int32_t rate_class) {
    model->band_count = rate_class == 3 ? 19 : 20;
    model->own_curve_bands = own_curve_bands;
    model->loudness_offset = loudness_offset;
    model->rate_class = static_cast<std::uint32_t>(rate_class);
    model->path = simd_widest_path();
}

float bandgain_band_threshold(std::uint32_t band) {
    return level_grid[loudness_threshold_codes[curve_of(band)]];
}

void bandgain_floor_levels(const bandgain_loudness_model* model, float* levels) {
    for (std::uint32_t j = 0; j < model->band_count; ++j)
        levels[j] = std::max(levels[j], bandgain_band_threshold(j));
}

float bandgain_band_loudness(std::uint32_t band, float level) {
    const std::uint32_t curve = curve_of(band);
    const std::int32_t code = loudness_threshold_codes[curve];
    const std::int32_t points = loudness_point_counts[curve];
    const float threshold = level_grid[code];
    if (level <= threshold) return loudness_silent;
    const auto& values = loudness_curves[curve];
    // A level above the curve's last point extends the last segment.
    const float steps = std::floor(grid_steps_per_unit * (level - threshold));
    const std::int32_t segment =
        steps < static_cast<float>(points - 2) ? static_cast<std::int32_t>(steps) : points - 2;
    return values[segment] + grid_steps_per_unit * (level - level_grid[code + segment]) *
                                 (values[segment + 1] - values[segment]);
}

void bandgain_level_to_loudness(const bandgain_loudness_model* model, const float* levels, float* loudness) {
#if ZET_SIMD_AVX2
    if (model->path == simd_path::avx2) {
        map_row_avx2<level_to_loudness8>(model->band_count, levels, loudness);
        return;
    }
#endif
    for (std::uint32_t j = 0; j < model->band_count; ++j) loudness[j] = bandgain_band_loudness(j, levels[j]);
}

void bandgain_loudness_to_level(const bandgain_loudness_model* model, const float* loudness, float* levels) {
#if ZET_SIMD_AVX2
    if (model->path == simd_path::avx2) {
        map_row_avx2<loudness_to_level8>(model->band_count, loudness, levels);
        return;
    }
#endif
    for (std::uint32_t j = 0; j < model->band_count; ++j) {
        const float value = loudness[j];
        if (value <= -1.0f) {
            levels[j] = -1.0f;
            continue;
        }
        const std::uint32_t curve = curve_of(j);
        const std::int32_t code = loudness_threshold_codes[curve];
        const std::int32_t points = loudness_point_counts[curve];
        const auto& values = loudness_curves[curve];
        std::int32_t segment;
        if (value < values[1]) {
            segment = 0;
        } else if (value >= values[points - 1]) {
            segment = points - 2;
        } else {
            // The largest segment whose start lies at or below the value.
            std::int32_t low = 1;
            std::int32_t high = points - 1;  // values[high] > value
            // As selections: which half holds the value is as good as random from band to band.
            while (high - low > 1) {
                const std::int32_t mid = (low + high) / 2;
                const bool at_or_below = values[mid] <= value;
                low = at_or_below ? mid : low;
                high = at_or_below ? high : mid;
            }
            segment = low;
        }
        const float step =
            (value - values[segment]) * grid_step * loudness_inverse_slopes.mantissa[curve][segment];
        const float offset = dsp_ldexp(step, loudness_inverse_slopes.exponent[curve][segment]);
        levels[j] = clamp_fraction(level_grid[code + segment] + offset);
    }
}

namespace {

float row_loudness_portable(const bandgain_loudness_model* model, const float* levels, const float* loudness,
                            float* work) {
    const std::uint32_t bands = model->band_count;
    for (std::uint32_t j = 0; j < bands; ++j) work[j] = clamp_fraction(levels[j] + loudness_band_offsets[j]);

    float smallest = fraction_one;
    for (std::uint32_t j = 0; j < bands; ++j) smallest = std::min(smallest, work[j]);
    const float lift = smallest <= -1.0f ? fraction_one : -smallest;

    // The mean of the offset levels, weighted by their square distance above the quietest band.
    float weight_sum = 0.0f;
    float weighted_sum = 0.0f;
    for (std::uint32_t j = 0; j < bands; ++j) {
        const float above = clamp_fraction(lift + work[j]);
        const float weight = 0.05f * (above * above);
        weight_sum = clamp_fraction(weight_sum + weight);
        weighted_sum = clamp_fraction(weighted_sum + weight * work[j]);
    }
    const float masking_floor = masking_floor_of(weight_sum, weighted_sum);

    // Each band's loudness, raised to the floor: the bands above silence are mapped again (a row at a
    // time, on the model's vector path), the others keep the loudness they came with.
    std::array<float, bandgain_bands> values{};
    std::array<bool, bandgain_bands> audible{};
    for (std::uint32_t j = 0; j < bands; ++j) {
        work[j] = std::max(masking_floor, work[j]);
        audible[j] = work[j] > -1.0f;
        if (audible[j]) work[j] = clamp_fraction(work[j] - loudness_band_offsets[j]);
    }
    bandgain_level_to_loudness(model, work, values.data());
    for (std::uint32_t j = 0; j < bands; ++j)
        if (!audible[j]) values[j] = loudness[j];
    return spread_sum(model, values.data());
}

#if ZET_SIMD_AVX2
// The row loudness with what is per band done in lanes: the offset levels, the smallest of them, the
// weights and weighted values, the raise to the floor and its audible bands. The two weighted sums and
// the spreading sum run band by band in their order. The smallest level is formed per lane and then
// across the lanes: std::min passes over NaN, so it is the smallest of the other values in any order
// (a zero's sign is lost in the square of the distance above it).
ZET_TARGET_AVX2 float row_loudness_avx2(const bandgain_loudness_model* model, const float* levels,
                                        const float* loudness, float* work) {
    const std::uint32_t bands = std::min<std::uint32_t>(model->band_count, bandgain_bands);
    constexpr std::uint32_t lanes = 24;  // three registers cover a row
    alignas(32) std::array<float, lanes> in{}, offsets{}, offset_levels{}, weights{}, weighted{}, raised{};
    alignas(32) std::array<std::int32_t, lanes> audible{};
    std::copy_n(levels, bands, in.begin());
    std::copy_n(loudness_band_offsets.begin(), bands, offsets.begin());
    const __m256i band_limit = _mm256_set1_epi32(static_cast<std::int32_t>(bands));
    __m256 smallest = _mm256_set1_ps(fraction_one);
    for (std::uint32_t j = 0; j < lanes; j += 8) {
        const __m256 w = avx2::clamp8(_mm256_add_ps(_mm256_load_ps(&in[j]), _mm256_load_ps(&offsets[j])),
                                      -fraction_one, fraction_one);
        _mm256_store_ps(&offset_levels[j], w);
        const __m256i lane = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(j)),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 in_row = _mm256_castsi256_ps(_mm256_cmpgt_epi32(band_limit, lane));
        smallest = _mm256_min_ps(avx2::select8(in_row, w, _mm256_set1_ps(fraction_one)), smallest);
    }
    alignas(32) std::array<float, 8> smallest_lanes{};
    _mm256_store_ps(smallest_lanes.data(), smallest);
    float least = fraction_one;
    for (const float v : smallest_lanes) least = std::min(least, v);
    const float lift = least <= -1.0f ? fraction_one : -least;

    for (std::uint32_t j = 0; j < lanes; j += 8) {
        const __m256 w = _mm256_load_ps(&offset_levels[j]);
        const __m256 above =
            avx2::clamp8(_mm256_add_ps(_mm256_set1_ps(lift), w), -fraction_one, fraction_one);
        const __m256 weight = _mm256_mul_ps(_mm256_set1_ps(0.05f), _mm256_mul_ps(above, above));
        _mm256_store_ps(&weights[j], weight);
        _mm256_store_ps(&weighted[j], _mm256_mul_ps(weight, w));
    }
    float weight_sum = 0.0f;
    float weighted_sum = 0.0f;
    for (std::uint32_t j = 0; j < bands; ++j) {
        weight_sum = clamp_fraction(weight_sum + weights[j]);
        weighted_sum = clamp_fraction(weighted_sum + weighted[j]);
    }
    const float masking_floor = masking_floor_of(weight_sum, weighted_sum);

    for (std::uint32_t j = 0; j < lanes; j += 8) {
        const __m256 w = _mm256_max_ps(_mm256_load_ps(&offset_levels[j]), _mm256_set1_ps(masking_floor));
        const __m256 heard = _mm256_cmp_ps(w, _mm256_set1_ps(-1.0f), _CMP_GT_OQ);
        const __m256 lowered =
            avx2::clamp8(_mm256_sub_ps(w, _mm256_load_ps(&offsets[j])), -fraction_one, fraction_one);
        _mm256_store_ps(&raised[j], avx2::select8(heard, lowered, w));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&audible[j]), _mm256_castps_si256(heard));
    }
    std::copy_n(raised.begin(), bands, work);
    std::array<float, bandgain_bands> values{};
    bandgain_level_to_loudness(model, work, values.data());
    for (std::uint32_t j = 0; j < bands; ++j)
        if (audible[j] == 0) values[j] = loudness[j];
    return spread_sum(model, values.data());
}
#endif

}  // namespace

float bandgain_row_loudness(const bandgain_loudness_model* model, const float* levels, const float* loudness,
                            float* work) {
#if ZET_SIMD_AVX2
    if (model->path == simd_path::avx2) return row_loudness_avx2(model, levels, loudness, work);
#endif
    return row_loudness_portable(model, levels, loudness, work);
}

}  // namespace zet
