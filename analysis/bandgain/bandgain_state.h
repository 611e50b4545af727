#pragma once

#include <array>
#include <cstdint>

#include "analysis/bandgain/bandgain_tables.h"
#include "dsp/band_matrix.h"
#include "dsp/level.h"
#include "dsp/simd.h"

// The band gain analyser's records and its stage functions. Levels and gains are level_db130; loudness
// values are on the loudness scale of the band loudness model (-1 ... 1). The stage arrays hold one row
// of 20 bands per band row (two or three) and one more for the combined row, whose index is the row
// count in use ("channels").
namespace zet {

inline constexpr std::uint32_t bandgain_bands = 20;  // room per row
inline constexpr std::uint32_t bandgain_rows = 4;    // up to three band rows and the combined row
inline constexpr float fraction_one = 0.9999999f;    // the largest value below one: "1" of the coefficients
inline constexpr float loudness_silent = -0.99999988f;  // a loudness value at or below a band's threshold

using bandgain_row = std::array<float, bandgain_bands>;
using bandgain_rowset = std::array<bandgain_row, bandgain_rows>;

struct bandgain_params {
    level_db130 gain_a;
    level_db130 gain_b;
    std::uint32_t leveller_enable;
    std::uint32_t leveller_amount;
    level_db130 reference_a;
    level_db130 reference_b;
    std::uint32_t compensation_enable;
    std::uint32_t emphasis_enable;
    float emphasis_amount;  // 0 ... 1
    bandgain_row curve_factors;
    float reference_a_term;  // 54 dB minus reference a
    float reference_b_term;
    float steer_a;
    float steer_b;
};

// The per-band loudness curves: a threshold, a level-to-loudness curve on a 6.5 dB grid, its inverse and
// a per-band offset for the row loudness. Bands 7 and up share band 7's curve.
struct bandgain_loudness_model {
    std::uint32_t band_count;
    std::uint32_t own_curve_bands;
    float loudness_offset;  // added to every row loudness
    std::uint32_t rate_class;
    simd_path path;  // of the loudness maps and the final gains' loudness steps, chosen at init
};

struct bandgain_control {
    bandgain_params* params;
    std::int32_t rate_class;
    std::int32_t blocks_per_second;
    float rate_ratio;
    std::int32_t reset_request;
    level_db130 target;
    std::uint32_t channels;   // band rows in use, 2 or 3
    std::uint32_t rows;       // 20 x channels: where the combined row starts in a flat stage array
    std::uint32_t row_count;  // channels + 1
    std::int32_t compensation_active;
    level_db130 reference_difference;  // reference b - reference a
    level_db130 gain_offset;           // -gain b while compensation is active
    bandgain_loudness_model loudness;
};

struct bandgain_detector {
    float inverse_band_count;
    bandgain_row previous_row;
    bandgain_row older_row;
    float silence_threshold;
    std::int32_t silence_limit;    // blocks, about 0.25 s
    std::int32_t silence_counter;  // consecutive blocks below the threshold, up to the limit
    std::int32_t drop_counter;
    float adaptation;  // 0.01 after a restart, towards 1 while the input is not silent
    float adaptation_coeff;
    std::int32_t new_weighted_flux_peak;
    float held_flux;
    float flux_measure;
    float held_weighted_flux;
    float weighted_flux_measure;
    bandgain_row previous_shape;
    float smoothed_skew;
    float skew_coeff;
    float skew_ceiling;
    float skew_floor;
    float skew_span;
    float skew_scale;
    float hold_decay;
    std::int32_t restart;
    std::int32_t end_of_silence;
};

struct bandgain_followers {
    follower_coeffs combined_coeffs;
    bandgain_row combined_state;
    const band_follower_table* band_coeffs;
    bandgain_rowset band_state;
    follower_coeffs fast_coeffs;
    follower_coeffs fast_large_rise_coeffs;
    bandgain_rowset fast_state;
};

// A gain curve: it cuts loudness above the upper threshold and lifts loudness below the lower one by
// (1 - slope) of the distance, with quadratic knees of the knee width.
struct gain_curve_row {
    float upper_threshold;
    float upper_knee_width;
    float upper_slope;
    float lower_threshold;
    float lower_knee_width;
    float lower_slope;
    float input_floor;
    float upper_knee_end;
    float upper_line_point;
    float upper_one_minus_slope;
    std::int32_t upper_knee_exponent;
    float upper_knee_factor;  // 1 / (2 knee width)
    float lower_knee_start;
    float lower_line_point;
    float lower_slope_minus_one;
    std::int32_t lower_knee_exponent;
    float lower_knee_factor;
};

inline constexpr std::uint32_t histogram_bins = 50;
inline constexpr std::uint32_t histogram_ring_capacity = 80;

struct loudness_histogram {
    float lower_bound;
    float upper_bound;
    std::uint32_t bin_count;
    std::array<float, histogram_bins> bins;
    float total;
    std::int32_t bins_per_unit;
    std::uint32_t ring_capacity;
    std::uint32_t ring_fill;
    std::array<std::int32_t, histogram_ring_capacity> ring_bins;
    std::array<float, histogram_ring_capacity> ring_weights;
    std::uint32_t write_index;
    float commit_threshold;
    float commit_increment;
    float accumulator;
    std::int32_t first_in_period;
    float candidate_loudness;
    float candidate_weight;
    float weight_scale;
    float neighbour_share;
};

struct bandgain_histogram {
    const gain_curve_row* gain_curve;
    float hold_factor;
    float hold_decay;
    float maturity_coeff;
    std::int32_t rise_counter;  // samples of continuous rise
    std::int32_t rise_limit;
    float rate_ratio;
    float maturity;
    float leveller_gain;
    std::array<float, bandgain_rows> row_trackers;
    bandgain_rowset band_trackers;
    std::array<float, bandgain_rows> secondary_row_trackers;
    bandgain_rowset secondary_band_trackers;
    loudness_histogram histogram;
};

struct band_spread {
    std::array<float, 5> kernel;
    bandgain_row normalisers;
};

struct band_leveller_coeffs {
    float quick_rise;         // q0
    float fast_rise;          // q1
    float fall;               // q2
    float fast_fall;          // q3
    float release_fall;       // q4
    float release_fast_fall;  // q5
};

struct bandgain_leveller {
    std::uint32_t amount;
    const gain_curve_row* table_row;
    gain_curve_row curve;
    const band_leveller_coeffs* coeffs;
    bandgain_rowset band_gain_states;
    std::array<float, bandgain_rows> row_gain_states;
    bandgain_rowset band_loudness_states;
    std::array<float, bandgain_rows> row_loudness_states;
    std::int32_t falling_latch;
    const band_spread* spread;
    std::int32_t quiet_counter;
    std::int32_t quiet_limit;
    float boost_factor;
    simd_path path;  // of the per-band smoothing, chosen at init
};

struct bandgain_emphasis {
    float gain_offset;
    const std::array<float, 20>* profile_weights;
    const std::array<float, 20>* blend_coeffs;
    const std::array<float, 20>* rise_coeffs;
    float fall_coeff;
    bandgain_row target_profile;
    float profile_sum;
    std::int32_t profile_shift;
    std::int32_t first_block;
    bandgain_row band_followers;
    bandgain_row targets;
    const band_spread* spread;
};

struct bandgain_front_end {
    const std::array<float, 20>* weights;
    float level_offset;  // 25.5 dB + 54 dB - reference a
};

struct bandgain_state {
    bandgain_front_end front_end;
    bandgain_detector detector;
    bandgain_followers followers;
    bandgain_leveller leveller;
    bandgain_histogram histogram;
    bandgain_emphasis emphasis;
    bandgain_control control;
    bandgain_params params;
};

// The block's working area: each array keeps its contents from the stage that writes it to the last
// stage that reads it; the stage-internal rows share one area.
struct bandgain_scratch {
    bandgain_rowset weighted_levels;                // stage 1 -> 2, 3, 4
    bandgain_row mapped_combined;                   // stage 3 -> 4
    bandgain_rowset mapped_slow;                    // stage 3 -> 9
    bandgain_rowset slow;                           // stage 3 -> 9
    bandgain_rowset mapped_fast;                    // stage 3 -> 5, 6, 7
    std::array<float, bandgain_rows> row_loudness;  // stage 3 -> 5, 6
    bandgain_rowset leveller_band_gains;            // stage 6 -> 7, 9
    bandgain_row emphasis_gains;                    // stage 7 -> 9, report
    float compensation;                             // stage 8 -> 9
    bandgain_row corrections;                       // stage 8 -> 9
    float leveller_gain;                            // stage 5 -> 6, 8, 9
    std::array<bandgain_row, 3> final_gains;        // stage 9 -> output
    union {
        struct {
            bandgain_rowset fast;
            bandgain_row smoothed_combined;
            bandgain_row loudness_work;
        } follow;
        struct {
            bandgain_rowset band_curve_gains;  // W
            std::array<float, bandgain_rows> row_curve_gains;
            bandgain_rowset band_limited;  // Z
            std::array<float, bandgain_rows> row_limited;
            bandgain_rowset band_release;  // D
            std::array<float, bandgain_rows> row_release;
        } leveller;
        struct {
            bandgain_rowset loudness;    // N
            bandgain_rowset residual;    // R
            bandgain_rowset new_levels;  // L'
            std::array<bandgain_row, 3> weights;
            bandgain_row row_sum;
            bandgain_row balance;
        } final;
    } work;
};

// ---- band loudness model
void bandgain_loudness_model_init(bandgain_loudness_model* model, std::int32_t rate_class);
float bandgain_band_threshold(std::uint32_t band);
void bandgain_floor_levels(const bandgain_loudness_model* model, float* levels);
float bandgain_band_loudness(std::uint32_t band, float level);
void bandgain_level_to_loudness(const bandgain_loudness_model* model, const float* levels, float* loudness);
void bandgain_loudness_to_level(const bandgain_loudness_model* model, const float* loudness, float* levels);
float bandgain_row_loudness(const bandgain_loudness_model* model, const float* levels, const float* loudness,
                            float* work);

// ---- stages 1 to 4
void bandgain_detector_init(const bandgain_control* control, bandgain_detector* detector);
void bandgain_followers_init(bandgain_control* control, bandgain_followers* followers);
void bandgain_band_levels(const bandgain_control* control, const bandgain_state* state,
                          const band_matrix* first, bandgain_scratch* scratch);
// combined[j] = dsp_level_log_add(combined[j], rows[i][j]) for rows 0 ... count - 1 in order, every band.
void bandgain_log_sum_rows(simd_path path, const bandgain_rowset& rows, std::uint32_t count,
                           std::uint32_t bands, float* combined);
void bandgain_detect_change(bandgain_control* control, bandgain_detector* detector, std::uint32_t band_count,
                            const bandgain_scratch* scratch);
void bandgain_follow_levels(const bandgain_control* control, bandgain_followers* followers,
                            const bandgain_detector* detector, std::uint32_t band_count,
                            std::uint32_t channels, bandgain_scratch* scratch);
void bandgain_spectral_change(const bandgain_control* control, bandgain_detector* detector,
                              std::uint32_t band_count, const bandgain_scratch* scratch);

// ---- stage 5
void bandgain_histogram_init(const bandgain_control* control, std::uint32_t band_count,
                             std::int32_t module_rate, bandgain_histogram* histogram);
void bandgain_select_gain_curve(std::uint32_t leveller_amount, bandgain_histogram* histogram);
void loudness_histogram_add(loudness_histogram* histogram, float loudness, float weight);
float loudness_histogram_density(const loudness_histogram* histogram, float loudness);
void loudness_histogram_reset(loudness_histogram* histogram);
const gain_curve_row* bandgain_histogram_gain_row(std::uint32_t amount);  // the loudness leveller's curves
const gain_curve_row* bandgain_leveller_gain_row(std::uint32_t amount);   // the band leveller's curves
float bandgain_leveller_curve(float loudness, const gain_curve_row* curve);
// A one-pole coefficient for a normalised time constant; the curves are in coefficient_curves.h.
float bandgain_coefficient_curve(const std::array<float, 24>& curve, float time_constant);
// The tracking time's shaping by how typical the loudness is (0 ... 1).
float bandgain_time_shape(const std::array<float, 8>& shape, float typicality);
void bandgain_level_histogram(const bandgain_control* control, bandgain_histogram* histogram,
                              const bandgain_detector* detector, std::uint32_t channels,
                              std::uint32_t band_count, bandgain_scratch* scratch);

// ---- stage 6
const band_spread* bandgain_spread_for(std::uint32_t band_count);
void bandgain_leveller_init(const bandgain_control* control, bandgain_leveller* leveller,
                            std::uint32_t band_count);
void bandgain_leveller_select_row(bandgain_leveller* leveller, std::uint32_t amount);
void bandgain_leveller_restart(const bandgain_control* control, bandgain_leveller* leveller,
                               std::uint32_t band_count);
// The leveller's limited gains of a row's bands ((G + W) times the boost factor, within -0.99999988
// ... +11.17 dB) and their release measures (the loudness states against the trackers, at most the
// row's). On a vector path or the portable one (the same bits).
// The leveller curve of clamp_fraction(reference - slow_bands[k] + fast[k]) for every band, reference
// being the combined row's tracker plus the leveller gain.
void bandgain_band_curve_gains(simd_path path, const gain_curve_row& curve, float reference,
                               const float* slow_bands, const float* fast, float* gains, std::uint32_t count);
void bandgain_limit_and_release(simd_path path, float gain, float boost, const float* curve,
                                const float* loudness_states, const float* trackers, float release_row,
                                float* limited, float* release, std::uint32_t count);
void bandgain_leveller_gains(const bandgain_control* control, bandgain_leveller* leveller,
                             const bandgain_detector* detector, const bandgain_histogram* histogram,
                             std::uint32_t band_count, std::uint32_t channels, bandgain_scratch* scratch);

// ---- stage 7
void bandgain_emphasis_init(bandgain_control* control, bandgain_emphasis* emphasis, std::uint32_t band_count);
void bandgain_emphasis_curve(bandgain_emphasis* emphasis, const float* curve_factors, std::uint32_t count);
// The emphasis's target balance against the programme's, per band: each side 1 where its share
// reaches full, -1 where it is negligible, else its logarithm; their halves' difference times the
// steering. On a vector path or the portable one (the same bits).
void bandgain_balance_differences(simd_path path, float sum, const float* target_profile,
                                  std::int32_t target_shift, const float* weighted, std::int32_t shift,
                                  float steer, std::uint32_t band_count, float* difference);
void bandgain_emphasis_gains(const bandgain_control* control, bandgain_emphasis* emphasis,
                             const bandgain_detector* detector, const bandgain_histogram* histogram,
                             std::uint32_t band_count, bandgain_scratch* scratch);
std::int32_t bandgain_balance_profile(float* weighted, float* sum, const float* input,
                                      const bandgain_emphasis* emphasis, std::uint32_t count);
void bandgain_emphasis_spread(simd_path path, const bandgain_emphasis* emphasis, const float* input,
                              std::uint32_t count, float* output);

// ---- stages 8 and 9
void bandgain_compensation_gains(const bandgain_control* control, std::uint32_t band_count,
                                 bandgain_scratch* scratch);
void bandgain_apply_loudness_gain(float gain, float* loudness, float* residual);
// The three gains of a row (the compensation, the leveller's and the emphasis gains) applied in turn
// to each band's loudness, from the slow loudness and no residual, on a vector path or the portable
// one (the same bits).
void bandgain_apply_loudness_gains(simd_path path, float compensation, const float* leveller,
                                   const float* emphasis, const float* slow, float* loudness, float* residual,
                                   std::uint32_t count);
void bandgain_final_gains(const bandgain_control* control, band_matrix* second, band_matrix* first,
                          bandgain_scratch* scratch);

}  // namespace zet
