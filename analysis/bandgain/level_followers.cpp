// Stage 3: a slow follower of the combined row, slow per-band followers of each band row and fast
// followers of every row; their outputs mapped to loudness values, and one loudness per row.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"
#include "dsp/avx2_lanes.h"

namespace zet {

namespace {

// By the 10 dB equivalence, one unit of level spans about 130 dB. The comparison is strict, so a
// rise of exactly this size still uses the normal set.
constexpr float large_rise = 0.076923065f;  // 10 dB: the fast followers take their large-rise set above it

// The field order matters, because step_of and band_step fill the struct by position. max_fall and
// floor_below_input are signed offsets that get added to a level, so a negative value is what
// permits a drop.
struct follow_step {
    float max_fall;
    float floor_below_input;
    float rise_keep;
    float rise_new;
    float fall_keep;
    float fall_new;
};

// Rises and falls are smoothed, falls limited to the max fall per block, and the output never lies more
// than the floor below the input.
float follow(const follow_step& c, float previous, float input) {
    // A level of -1 or less counts as silence, and two silent values give exactly -1 with no
    // smoothing. When sound starts, only the input floor applies, because there is no earlier
    // level to fall from.
    if (previous <= -1.0f) {
        if (input <= -1.0f) return -1.0f;
        return std::max(c.rise_new * input + c.rise_keep * previous,
                        std::max(-1.0f, input + c.floor_below_input));
    }
    // With a silent input the floor below the input has no meaning, so just the fall limit holds
    // the output up while it decays.
    if (input <= -1.0f)
        return std::max(c.fall_new * input + c.fall_keep * previous, std::max(-1.0f, previous + c.max_fall));
    // With previous -0.2, input -0.6, fall weights 0.9 and 0.1, max_fall -0.02 and
    // floor_below_input -0.5, smoothing gives -0.24. The fall limit is -0.22 and the input floor
    // is clamped to -1, so the result is -0.22.
    const float smoothed = previous < input ? c.rise_new * input + c.rise_keep * previous
                                            : c.fall_new * input + c.fall_keep * previous;
    return std::max(smoothed, std::max(std::max(-1.0f, input + c.floor_below_input),
                                       std::max(-1.0f, previous + c.max_fall)));
}

float follow_fast(const follower_coeffs& normal, const follower_coeffs& large, float previous, float input) {
    // The whole set is switched, including its fall limit and input floor. From -0.5, an input of
    // -0.4 rises by 0.1 and picks the large set, while -0.45 rises by 0.05 and stays with the
    // normal one.
    const follower_coeffs& c = previous < input && input - previous > large_rise ? large : normal;
    const float smoothed = previous < input ? c.rise_new * input + c.rise_keep * previous
                                            : c.fall_new * input + c.fall_keep * previous;
    // A silent previous level or input contributes -1 here, so neither bound can lift the output
    // above silence. Unlike follow, the smoothing itself still runs from or into silence.
    const float fall_limit = previous > -1.0f ? std::max(-1.0f, previous + c.max_fall) : -1.0f;
    const float input_floor = input > -1.0f ? std::max(-1.0f, input + c.floor_below_input) : -1.0f;
    return std::max(smoothed, std::max(fall_limit, input_floor));
}

follow_step step_of(const follower_coeffs& c) {
    return {c.max_fall, c.floor_below_input, c.rise_keep, c.rise_new, c.fall_keep, c.fall_new};
}

// The table stores just the keep weights, and each new weight is the remainder to fraction_one.
// band_lanes derives them by the same subtraction, so the two must change together.
follow_step band_step(const band_follower_table& table, std::uint32_t band) {
    return {table.max_fall[band],  table.floor_below_input[band],
            table.rise_keep[band], fraction_one - table.rise_keep[band],
            table.fall_keep[band], fraction_one - table.fall_keep[band]};
}

// Chosen as a template argument, so the kind is settled at compile time and the band loops carry
// no test for it.
enum class follower_kind { combined, band, fast };

#if ZET_SIMD_AVX2
// The followers eight bands at a time: every branch of follow and follow_fast is formed and the same
// comparisons choose among them. std::max(a, b) keeps a unless a < b, which is _mm256_max_ps(b, a).
struct follow_lanes {
    // The fields follow the order of follow_step, and the braced lists in broadcast, band_lanes
    // and follow_fast8 rely on that order.
    __m256 max_fall;
    __m256 floor_below_input;
    __m256 rise_keep;
    __m256 rise_new;
    __m256 fall_keep;
    __m256 fall_new;
};

ZET_TARGET_AVX2 inline follow_lanes broadcast(const follower_coeffs& c) {
    return {_mm256_set1_ps(c.max_fall), _mm256_set1_ps(c.floor_below_input), _mm256_set1_ps(c.rise_keep),
            _mm256_set1_ps(c.rise_new), _mm256_set1_ps(c.fall_keep),         _mm256_set1_ps(c.fall_new)};
}

// Reads eight consecutive bands from each table column, so j + 8 must not pass the columns' end.
// The loads are unaligned, so j needs no alignment.
ZET_TARGET_AVX2 inline follow_lanes band_lanes(const band_follower_table& table, std::uint32_t j) {
    const __m256 one = _mm256_set1_ps(fraction_one);
    const __m256 rise_keep = _mm256_loadu_ps(&table.rise_keep[j]);
    const __m256 fall_keep = _mm256_loadu_ps(&table.fall_keep[j]);
    return {_mm256_loadu_ps(&table.max_fall[j]),
            _mm256_loadu_ps(&table.floor_below_input[j]),
            rise_keep,
            _mm256_sub_ps(one, rise_keep),
            fall_keep,
            _mm256_sub_ps(one, fall_keep)};
}

ZET_TARGET_AVX2 inline __m256 follow8(const follow_lanes& c, __m256 previous, __m256 input) {
    const __m256 silent = _mm256_set1_ps(-1.0f);
    // The ordered comparisons are false for NaN, just like the scalar <=, < and >, so both paths
    // take the same branch for it.
    const __m256 previous_silent = _mm256_cmp_ps(previous, silent, _CMP_LE_OQ);
    const __m256 input_silent = _mm256_cmp_ps(input, silent, _CMP_LE_OQ);
    const __m256 rise = _mm256_add_ps(_mm256_mul_ps(c.rise_new, input), _mm256_mul_ps(c.rise_keep, previous));
    const __m256 fall = _mm256_add_ps(_mm256_mul_ps(c.fall_new, input), _mm256_mul_ps(c.fall_keep, previous));
    // With silent as the second operand, a NaN sum becomes -1, as std::max(-1.0f, x) does in the
    // scalar code.
    const __m256 input_floor = _mm256_max_ps(_mm256_add_ps(input, c.floor_below_input), silent);
    const __m256 fall_limit = _mm256_max_ps(_mm256_add_ps(previous, c.max_fall), silent);
    const __m256 from_silence = avx2::select8(input_silent, silent, _mm256_max_ps(input_floor, rise));
    const __m256 into_silence = _mm256_max_ps(fall_limit, fall);
    const __m256 smoothed = avx2::select8(_mm256_cmp_ps(previous, input, _CMP_LT_OQ), rise, fall);
    const __m256 moving = _mm256_max_ps(_mm256_max_ps(fall_limit, input_floor), smoothed);
    // The previous level's test is outermost because follow checks it first. Swapping the two
    // selections would send lanes where both values are silent through the decay formula instead
    // of to -1.
    return avx2::select8(previous_silent, from_silence, avx2::select8(input_silent, into_silence, moving));
}

ZET_TARGET_AVX2 inline __m256 follow_fast8(const follow_lanes& normal, const follow_lanes& large,
                                           __m256 previous, __m256 input) {
    const __m256 silent = _mm256_set1_ps(-1.0f);
    const __m256 rising = _mm256_cmp_ps(previous, input, _CMP_LT_OQ);
    const __m256 use_large = _mm256_and_ps(
        rising, _mm256_cmp_ps(_mm256_sub_ps(input, previous), _mm256_set1_ps(large_rise), _CMP_GT_OQ));
    // The large set is taken only in rising lanes, so its fall weights never reach the result, but
    // its max_fall and floor_below_input do.
    const follow_lanes c{avx2::select8(use_large, large.max_fall, normal.max_fall),
                         avx2::select8(use_large, large.floor_below_input, normal.floor_below_input),
                         avx2::select8(use_large, large.rise_keep, normal.rise_keep),
                         avx2::select8(use_large, large.rise_new, normal.rise_new),
                         avx2::select8(use_large, large.fall_keep, normal.fall_keep),
                         avx2::select8(use_large, large.fall_new, normal.fall_new)};
    const __m256 rise = _mm256_add_ps(_mm256_mul_ps(c.rise_new, input), _mm256_mul_ps(c.rise_keep, previous));
    const __m256 fall = _mm256_add_ps(_mm256_mul_ps(c.fall_new, input), _mm256_mul_ps(c.fall_keep, previous));
    const __m256 smoothed = avx2::select8(rising, rise, fall);
    const __m256 fall_limit =
        avx2::select8(_mm256_cmp_ps(previous, silent, _CMP_GT_OQ),
                      _mm256_max_ps(_mm256_add_ps(previous, c.max_fall), silent), silent);
    const __m256 input_floor =
        avx2::select8(_mm256_cmp_ps(input, silent, _CMP_GT_OQ),
                      _mm256_max_ps(_mm256_add_ps(input, c.floor_below_input), silent), silent);
    // The bounds are nested in the opposite order from follow8, because follow_fast names the fall
    // limit first and follow names the input floor first.
    return _mm256_max_ps(_mm256_max_ps(input_floor, fall_limit), smoothed);
}

// One follower row over whole groups of eight bands; returns how many bands it did.
template <follower_kind kind>
ZET_TARGET_AVX2 std::uint32_t follow_row_avx2(const bandgain_followers& f, bool restart, const float* input,
                                              float* state, float* out, std::uint32_t bands) {
    const follow_lanes combined = broadcast(f.combined_coeffs);
    const follow_lanes normal = broadcast(f.fast_coeffs);
    const follow_lanes large = broadcast(f.fast_large_rise_coeffs);
    std::uint32_t j = 0;
    // With 20 bands this handles 16 and returns 16, leaving the last four to the scalar loop in
    // follow_row. With fewer than eight it does nothing and returns 0.
    for (; j + 8 <= bands; j += 8) {
        const __m256 in = _mm256_loadu_ps(input + j);
        // On a restart the old state is not read, and the input stands in as the previous level,
        // just as the scalar loop copies it into the state.
        const __m256 previous = restart ? in : _mm256_loadu_ps(state + j);
        __m256 next;
        if constexpr (kind == follower_kind::combined)
            next = follow8(combined, previous, in);
        else if constexpr (kind == follower_kind::band)
            next = follow8(band_lanes(*f.band_coeffs, j), previous, in);
        else
            next = follow_fast8(normal, large, previous, in);
        _mm256_storeu_ps(state + j, next);
        _mm256_storeu_ps(out + j, next);
    }
    return j;
}
#endif

// Every follower of one row: lanes where the path allows, the scalar follower for the other bands.
template <follower_kind kind>
void follow_row(const bandgain_followers& f, simd_path path, bool restart, const float* input, float* state,
                float* out, std::uint32_t bands) {
    // Stays 0 when the lanes are not used, so the scalar loop then covers the whole row. Otherwise
    // it resumes at the first band the lanes left.
    std::uint32_t j = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) j = follow_row_avx2<kind>(f, restart, input, state, out, bands);
#else
    static_cast<void>(path);
#endif
    const follow_step combined_step = step_of(f.combined_coeffs);
    for (; j < bands; ++j) {
        // After this copy, previous equals input, so previous < input is false and the step runs
        // through the fall weights. An input below -1 still comes out as -1.
        if (restart) state[j] = input[j];
        if constexpr (kind == follower_kind::combined)
            state[j] = follow(combined_step, state[j], input[j]);
        else if constexpr (kind == follower_kind::band)
            state[j] = follow(band_step(*f.band_coeffs, j), state[j], input[j]);
        else
            state[j] = follow_fast(f.fast_coeffs, f.fast_large_rise_coeffs, state[j], input[j]);
        out[j] = state[j];
    }
}

// Combines the first count rows into one. A single row is copied whole, including the entries past
// bands, with no log sum.
void combine_rows(simd_path path, const bandgain_rowset& rows, std::uint32_t count, std::uint32_t bands,
                  bandgain_row& combined) {
    if (count > 1) {
        // Starts from silence, so that bands the sum does not cover are left at -1.
        combined.fill(-1.0f);
        bandgain_log_sum_rows(path, rows, count, bands, combined.data());
    } else {
        combined = rows[0];
    }
}

}  // namespace

// Must run before bandgain_follow_levels, which dereferences band_coeffs and reads the loudness
// model in control. rate_class indexes the coefficient tables unchecked, so it has to be a valid
// class.
void bandgain_followers_init(bandgain_control* control, bandgain_followers* followers) {
    const std::int32_t rate_class = control->rate_class;
    followers->combined_coeffs = combined_follower_sets[rate_class];
    followers->combined_state.fill(-1.0f);
    // Kept as a pointer into the shared table, while the combined and fast sets are copied by
    // value.
    followers->band_coeffs = &band_follower_tables[rate_class];
    for (auto& row : followers->band_state) row.fill(-1.0f);
    followers->fast_coeffs = combined_follower_sets[rate_class];
    followers->fast_large_rise_coeffs = large_rise_follower_sets[rate_class];
    for (auto& row : followers->fast_state) row.fill(-1.0f);
    bandgain_loudness_model_init(&control->loudness, rate_class);
}

// Rows 0 to channels - 1 are the channels and row channels is the combined one, so the scratch
// rowsets need channels + 1 rows. With two channels the combined row is row 2.
void bandgain_follow_levels(const bandgain_control* control, bandgain_followers* followers,
                            const bandgain_detector* detector, std::uint32_t band_count,
                            std::uint32_t channels, bandgain_scratch* scratch) {
    // Either flag discards the history of the combined, slow and fast followers alike, so they
    // never mix old and new starting points.
    const bool restart = detector->restart != 0 || detector->end_of_silence != 0;
    const std::uint32_t combined = channels;
    const std::uint32_t row_count = channels + 1;
    const bandgain_loudness_model* model = &control->loudness;
    auto& work = scratch->work.follow;

    // On a restart every follower starts from its input.
    const simd_path path = model->path;
    // Bands from band_count upward are not written by the follower, and the mapping below receives
    // no band count, so they must already hold silence.
    work.smoothed_combined.fill(-1.0f);
    follow_row<follower_kind::combined>(*followers, path, restart, scratch->weighted_levels[combined].data(),
                                        followers->combined_state.data(), work.smoothed_combined.data(),
                                        band_count);
    scratch->mapped_combined.fill(loudness_silent);
    bandgain_level_to_loudness(model, work.smoothed_combined.data(), scratch->mapped_combined.data());

    for (std::uint32_t i = 0; i < row_count; ++i) scratch->slow[i].fill(-1.0f);
    for (std::uint32_t i = 0; i < channels; ++i)
        follow_row<follower_kind::band>(*followers, path, restart, scratch->weighted_levels[i].data(),
                                        followers->band_state[i].data(), scratch->slow[i].data(), band_count);
    // The slow combined row has no follower of its own. It is summed from the smoothed channel
    // rows, so it has to come after their loop and before the mapping loop that includes it.
    combine_rows(path, scratch->slow, channels, band_count, scratch->slow[combined]);
    for (std::uint32_t i = 0; i < row_count; ++i) {
        scratch->mapped_slow[i].fill(loudness_silent);
        bandgain_level_to_loudness(model, scratch->slow[i].data(), scratch->mapped_slow[i].data());
    }

    // Here the combined row does have its own follower state, in fast_state[channels], and is
    // smoothed directly from its weighted levels.
    for (std::uint32_t i = 0; i < row_count; ++i) {
        work.fast[i].fill(-1.0f);
        follow_row<follower_kind::fast>(*followers, path, restart, scratch->weighted_levels[i].data(),
                                        followers->fast_state[i].data(), work.fast[i].data(), band_count);
        scratch->mapped_fast[i].fill(loudness_silent);
        bandgain_level_to_loudness(model, work.fast[i].data(), scratch->mapped_fast[i].data());
        // Needs both the fast levels and their mapped values, so it comes last for the row.
        // loudness_work is reused by the next row, so only the returned value is kept.
        scratch->row_loudness[i] = bandgain_row_loudness(
            model, work.fast[i].data(), scratch->mapped_fast[i].data(), work.loudness_work.data());
    }
}

}  // namespace zet
