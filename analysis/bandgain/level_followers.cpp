// Stage 3: a slow follower of the combined row, slow per-band followers of each band row and fast
// followers of every row; their outputs mapped to loudness values, and one loudness per row.
#include <algorithm>

#include "analysis/bandgain/bandgain_state.h"

namespace zet {

namespace {

constexpr float large_rise = 0.076923065f;  // 10 dB: the fast followers take their large-rise set above it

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
    if (previous <= -1.0f) {
        if (input <= -1.0f) return -1.0f;
        return std::max(c.rise_new * input + c.rise_keep * previous,
                        std::max(-1.0f, input + c.floor_below_input));
    }
    if (input <= -1.0f)
        return std::max(c.fall_new * input + c.fall_keep * previous, std::max(-1.0f, previous + c.max_fall));
    const float smoothed = previous < input ? c.rise_new * input + c.rise_keep * previous
                                            : c.fall_new * input + c.fall_keep * previous;
    return std::max(smoothed, std::max(std::max(-1.0f, input + c.floor_below_input),
                                       std::max(-1.0f, previous + c.max_fall)));
}

float follow_fast(const follower_coeffs& normal, const follower_coeffs& large, float previous, float input) {
    const follower_coeffs& c = previous < input && input - previous > large_rise ? large : normal;
    const float smoothed = previous < input ? c.rise_new * input + c.rise_keep * previous
                                            : c.fall_new * input + c.fall_keep * previous;
    const float fall_limit = previous > -1.0f ? std::max(-1.0f, previous + c.max_fall) : -1.0f;
    const float input_floor = input > -1.0f ? std::max(-1.0f, input + c.floor_below_input) : -1.0f;
    return std::max(smoothed, std::max(fall_limit, input_floor));
}

follow_step step_of(const follower_coeffs& c) {
    return {c.max_fall, c.floor_below_input, c.rise_keep, c.rise_new, c.fall_keep, c.fall_new};
}

follow_step band_step(const band_follower_table& table, std::uint32_t band) {
    return {table.max_fall[band],  table.floor_below_input[band],
            table.rise_keep[band], fraction_one - table.rise_keep[band],
            table.fall_keep[band], fraction_one - table.fall_keep[band]};
}

void combine_rows(const bandgain_rowset& rows, std::uint32_t count, std::uint32_t bands,
                  bandgain_row& combined) {
    if (count > 1) {
        combined.fill(-1.0f);
        for (std::uint32_t i = 0; i < count; ++i)
            for (std::uint32_t j = 0; j < bands; ++j)
                combined[j] = dsp_level_log_add(combined[j], rows[i][j]);
    } else {
        combined = rows[0];
    }
}

}  // namespace

void bandgain_followers_init(bandgain_control* control, bandgain_followers* followers) {
    const std::int32_t rate_class = control->rate_class;
    followers->combined_coeffs = combined_follower_sets[rate_class];
    followers->combined_state.fill(-1.0f);
    followers->band_coeffs = &band_follower_tables[rate_class];
    for (auto& row : followers->band_state) row.fill(-1.0f);
    followers->fast_coeffs = combined_follower_sets[rate_class];
    followers->fast_large_rise_coeffs = large_rise_follower_sets[rate_class];
    for (auto& row : followers->fast_state) row.fill(-1.0f);
    bandgain_loudness_model_init(&control->loudness, rate_class);
}

void bandgain_follow_levels(const bandgain_control* control, bandgain_followers* followers,
                            const bandgain_detector* detector, std::uint32_t band_count,
                            std::uint32_t channels, bandgain_scratch* scratch) {
    const bool restart = detector->restart != 0 || detector->end_of_silence != 0;
    const std::uint32_t combined = channels;
    const std::uint32_t row_count = channels + 1;
    const bandgain_loudness_model* model = &control->loudness;
    auto& work = scratch->work.follow;

    // On a restart every follower starts from its input.
    const follow_step combined_step = step_of(followers->combined_coeffs);
    const bandgain_row& combined_levels = scratch->weighted_levels[combined];
    work.smoothed_combined.fill(-1.0f);
    for (std::uint32_t j = 0; j < band_count; ++j) {
        float& state = followers->combined_state[j];
        if (restart) state = combined_levels[j];
        state = follow(combined_step, state, combined_levels[j]);
        work.smoothed_combined[j] = state;
    }
    scratch->mapped_combined.fill(loudness_silent);
    bandgain_level_to_loudness(model, work.smoothed_combined.data(), scratch->mapped_combined.data());

    for (std::uint32_t i = 0; i < row_count; ++i) scratch->slow[i].fill(-1.0f);
    for (std::uint32_t i = 0; i < channels; ++i) {
        for (std::uint32_t j = 0; j < band_count; ++j) {
            float& state = followers->band_state[i][j];
            const float input = scratch->weighted_levels[i][j];
            if (restart) state = input;
            state = follow(band_step(*followers->band_coeffs, j), state, input);
            scratch->slow[i][j] = state;
        }
    }
    combine_rows(scratch->slow, channels, band_count, scratch->slow[combined]);
    for (std::uint32_t i = 0; i < row_count; ++i) {
        scratch->mapped_slow[i].fill(loudness_silent);
        bandgain_level_to_loudness(model, scratch->slow[i].data(), scratch->mapped_slow[i].data());
    }

    for (std::uint32_t i = 0; i < row_count; ++i) {
        work.fast[i].fill(-1.0f);
        for (std::uint32_t j = 0; j < band_count; ++j) {
            float& state = followers->fast_state[i][j];
            const float input = scratch->weighted_levels[i][j];
            if (restart) state = input;
            state = follow_fast(followers->fast_coeffs, followers->fast_large_rise_coeffs, state, input);
            work.fast[i][j] = state;
        }
        scratch->mapped_fast[i].fill(loudness_silent);
        bandgain_level_to_loudness(model, work.fast[i].data(), scratch->mapped_fast[i].data());
        scratch->row_loudness[i] = bandgain_row_loudness(
            model, work.fast[i].data(), scratch->mapped_fast[i].data(), work.loudness_work.data());
    }
}

}  // namespace zet
