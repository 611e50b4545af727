// The change tracker: how much the band spectrum of a group changes from one stretch of K blocks to
// the next, as an activity that tends to -1 for a steady spectrum and to +1 for one that keeps changing.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {

namespace {

constexpr double product_scale = 1.0 / 32.0;  // keeps the double sums in range; cancels in the ratio

static_assert(bandtrack_bands % 4 == 0, "the vector path takes the bands four at a time");

// Band powers of the smoothed levels; bands past the block's stay 0.
void band_powers(simd_path path, const bandtrack_row& levels, std::uint32_t bands, bandtrack_row& power) {
    power.fill(0.0f);
    std::array<gain_mant_exp, bandtrack_bands> records{};
    std::uint32_t j = 0;
    if (path != simd_path::portable) {
        // Four at a time, lane by lane dsp_level_to_gain_record.
        j = bands / 4 * 4;
        dsp_levels_to_gain_records(records.data(), levels.data(), scale_level_to_power_exp, j);
    }
    for (; j < bands; ++j) dsp_level_to_gain_record(&records[j], levels[j], scale_level_to_power_exp);
    for (j = 0; j < bands; ++j) power[j] = gain_linear(records[j]);
}

// The mean of the last K power vectors and the three sums of the mean against the one of K blocks
// ago (cross, its own squares, the earlier one's squares), each a double sum in band order.
struct spectrum_sums {
    double cross;
    double now_squares;
    double then_squares;
};

void window_mean(const bandtrack_change_tracker& t, std::uint32_t window, bandtrack_row& mean) {
    for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
        double sum = 0.0;
        for (std::uint32_t i = 0; i < window; ++i) sum += t.powers[i][j];
        mean[j] = static_cast<float>(sum * (1.0 / window));
    }
}

spectrum_sums spectrum_products(const bandtrack_row& mean, const bandtrack_row& earlier) {
    spectrum_sums s{0.0, 0.0, 0.0};
    for (std::uint32_t j = 0; j < bandtrack_bands; ++j) {
        const double now = mean[j];
        const double then = earlier[j];
        s.cross += now * then * product_scale;
        s.now_squares += now * now * product_scale;
        s.then_squares += then * then * product_scale;
    }
    return s;
}

#if ZET_SIMD_AVX2
// window_mean with four bands per register of doubles; each band's sum still runs over the ring in
// index order.
ZET_TARGET_AVX2 void window_mean_avx2(const bandtrack_change_tracker& t, std::uint32_t window,
                                      bandtrack_row& mean) {
    const __m256d scale = _mm256_set1_pd(1.0 / window);
    for (std::uint32_t j = 0; j < bandtrack_bands; j += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (std::uint32_t i = 0; i < window; ++i)
            sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_loadu_ps(&t.powers[i][j])));
        _mm_storeu_ps(&mean[j], _mm256_cvtpd_ps(_mm256_mul_pd(sum, scale)));
    }
}

// spectrum_products with the three sums side by side in the lanes of one register (the fourth adds
// zeros): each band's three terms are formed four bands at a time and added in band order.
ZET_TARGET_AVX2 spectrum_sums spectrum_products_avx2(const bandtrack_row& mean,
                                                     const bandtrack_row& earlier) {
    const __m256d scale = _mm256_set1_pd(product_scale);
    const __m256d zero = _mm256_setzero_pd();
    __m256d sums = zero;
    for (std::uint32_t j = 0; j < bandtrack_bands; j += 4) {
        const __m256d now = _mm256_cvtps_pd(_mm_loadu_ps(&mean[j]));
        const __m256d then = _mm256_cvtps_pd(_mm_loadu_ps(&earlier[j]));
        const __m256d cross = _mm256_mul_pd(_mm256_mul_pd(now, then), scale);
        const __m256d now_squares = _mm256_mul_pd(_mm256_mul_pd(now, now), scale);
        const __m256d then_squares = _mm256_mul_pd(_mm256_mul_pd(then, then), scale);
        // Per band (cross, now squares, then squares, 0).
        const __m256d low_pairs = _mm256_unpacklo_pd(cross, now_squares);   // bands 0 and 2
        const __m256d high_pairs = _mm256_unpackhi_pd(cross, now_squares);  // bands 1 and 3
        const __m256d low_then = _mm256_unpacklo_pd(then_squares, zero);
        const __m256d high_then = _mm256_unpackhi_pd(then_squares, zero);
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(low_pairs, low_then, 0x20));
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(high_pairs, high_then, 0x20));
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(low_pairs, low_then, 0x31));
        sums = _mm256_add_pd(sums, _mm256_permute2f128_pd(high_pairs, high_then, 0x31));
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, sums);
    return {lanes[0], lanes[1], lanes[2]};
}
#endif

}  // namespace

void bandtrack_track_change(bandtrack_state* state, bandtrack_block* block) {
    const std::uint32_t window = state->rate->change_window;
    for (std::uint32_t k = 0; k < block->groups; ++k) {
        bandtrack_row& power = block->powers[k];
        band_powers(state->path, state->smoothed[k], block->bands, power);

        bandtrack_change_tracker& t = state->change[k];
        const std::uint32_t slot = t.position;
        t.powers[slot] = power;
        bandtrack_row mean{};
        const bandtrack_row earlier = t.means[slot];  // the mean of K blocks ago
        spectrum_sums sums;
#if ZET_SIMD_AVX2
        if (state->path == simd_path::avx2) {
            window_mean_avx2(t, window, mean);
            sums = spectrum_products_avx2(mean, earlier);
        } else
#endif
        {
            window_mean(t, window, mean);
            sums = spectrum_products(mean, earlier);
        }
        t.means[slot] = mean;
        t.position = (slot + 1) % window;

        const double cross = sums.cross;
        const double squares = sums.now_squares + sums.then_squares;
        // Like spectra give 0, unrelated ones 1; two silent stretches count as alike.
        const float change = squares > 0.0 ? static_cast<float>(1.0 - 2.0 * cross / squares) : 0.0f;

        const std::uint32_t history = 4 * window;
        const std::uint32_t entry = t.change_position;
        t.change_sum += static_cast<double>(change) - t.changes[entry];
        t.changes[entry] = change;
        t.change_position = (entry + 1) % history;
        if (t.change_position == 0) {
            t.change_sum = 0.0;
            for (std::uint32_t i = 0; i < history; ++i) t.change_sum += t.changes[i];
        }
        const float average = static_cast<float>(t.change_sum / history);
        t.activity = 0.99f * t.activity + 0.04f * (std::min(average, 0.5f) - 0.25f);
        block->activity[k] = t.activity;
    }
}

}  // namespace zet
