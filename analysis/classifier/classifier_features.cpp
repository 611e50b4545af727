/*
 * Turns the slot-wise band magnitudes into the feature vector that the class models score. At the
 * end of each 16-slot frame the frame features append one row to each of seven ring histories;
 * every few frames the summaries reduce all 32 rows of each history to means, spreads and
 * modulation values at fixed slots of the vector. The summaries are spread over two consecutive
 * slots, and each advances its own history's start once it has read it. Scoring halves the vector
 * in place, so a summary round has to rewrite all 262 slots. The statistics and the cepstrum have
 * an AVX2 and a portable path that add their terms in the same order.
 */
#include <algorithm>
#include <cmath>

#include "analysis/classifier/classifier_parts.h"
#include "analysis/classifier/classifier_tables.h"
#include "dsp/avx2_lanes.h"
#include "dsp/level.h"

namespace zet {

namespace {

constexpr std::uint32_t rows = classifier_history_rows;

// Hands out the row to fill and moves on. The row still holds the frame from 32 frames ago, so the
// caller must write each of its cells, also for a silent frame.
template <std::size_t W>
float* next_row(classifier_history<W>* h) {
    float* row = h->rows[h->write_pos].data();
    h->write_pos = (h->write_pos + 1) % rows;
    return row;
}

template <std::size_t W>
void history_init(classifier_history<W>* h) {
    for (auto& r : h->rows) r.fill(0.0f);
    // Writing starts late in the ring while reading starts at row 0, so after the first summary
    // period the write position has wrapped to 0 and again points at the oldest row. The rows
    // before it are zeros and count as silence in the first summary.
    h->write_pos = classifier_history_start;
    h->start = 0;
}

// Keeps `start` on the oldest row: it moves by as many rows as are written between two summaries.
// Each history needs exactly one call per summary round, after its last read in time order; a
// missed or doubled call would shift its time axis for good.
template <std::size_t W>
void history_advance(classifier_history<W>* h) {
    h->start = (h->start + classifier_summary_period) % rows;
}

// Column `col` of a history, oldest row first.
template <std::size_t W>
void column_in_time_order(const classifier_history<W>& h, std::uint32_t col, float* out) {
    for (std::uint32_t i = 0; i < rows; ++i) out[i] = h.rows[(h.start + i) % rows][col];
}

// The smallest normalising shift over a group of values (that of the largest magnitude).
int group_shift(const float* v, std::uint32_t count, int limit) {
    float largest = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(v[i]));
    // The cap bounds the scaling when all values are tiny or zero.
    return std::min(dsp_normalising_shift(largest), limit);
}

// Frame magnitude M_j = m_j * 2^-E.
float magnitude(const classifier_frame& frame, std::uint32_t j) {
    return dsp_ldexp(frame.values[j], -frame.exponent);
}

// Nine edges bound eight half-open ranges: range i covers bands edges[i] up to but not including
// edges[i + 1].
const std::array<std::uint32_t, 9>& edges_of(const classifier_features& f) {
    return classifier_range_edges[f.rate_class];
}

}  // namespace

// ---- Column statistics ----

namespace {

// Eight history columns side by side: value t of column c at values[8 t + c], t in time order.
using column_group = std::array<float, rows * 8>;
static_assert(classifier_range_count == 8, "a range row is one group of eight columns");

// With `time_order` off the rows come in storage order. That serves mean and deviation, where the
// order touches only the rounding of the sums.
template <std::size_t W>
void gather_columns(const classifier_history<W>& h, std::uint32_t first, bool time_order, column_group& out) {
    for (std::uint32_t t = 0; t < rows; ++t) {
        const auto& r = h.rows[time_order ? (h.start + t) % rows : t];
        for (std::uint32_t c = 0; c < 8; ++c) out[8 * t + c] = r[first + c];
    }
}

#if ZET_SIMD_AVX2
// The normalising shift of the largest magnitude of each column, starting from `largest`, capped at
// 60 as group_shift caps it.
ZET_TARGET_AVX2 __m256i column_shift_avx2(const column_group& x, __m256 largest) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // std::max(largest, |v|) keeps largest unless it is below |v|: max_ps(|v|, largest).
    for (std::uint32_t t = 0; t < rows; ++t)
        largest = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(&x[8 * t]), magnitude), largest);
    return avx2::normalising_shift8(largest);
}

// classifier_mean_std of each column, and with `about` classifier_std_about around that mean in
// place of the standard deviation; each lane's sums run over time in order.
ZET_TARGET_AVX2 void column_stats_avx2(const column_group& x, bool about, float* mean, float* spread) {
    const __m256 count = _mm256_set1_ps(static_cast<float>(rows));
    __m256i k = column_shift_avx2(x, _mm256_setzero_ps());
    __m256 up = avx2::power_of_two8(k);
    __m256 sum = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < rows; ++t)
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(&x[8 * t]), up));
    __m256 centre = _mm256_div_ps(sum, count);
    const __m256 column_mean =
        _mm256_mul_ps(centre, avx2::power_of_two8(_mm256_sub_epi32(_mm256_setzero_si256(), k)));
    _mm256_storeu_ps(mean, column_mean);
    if (about) {
        const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
        // The shift is chosen again with |mean| among the candidates, as classifier_std_about
        // does. The centre is then rebuilt from the unscaled mean, since the earlier one belongs
        // to the earlier shift.
        k = column_shift_avx2(x, _mm256_and_ps(column_mean, magnitude));
        up = avx2::power_of_two8(k);
        centre = _mm256_mul_ps(column_mean, up);
    }
    __m256 squares = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < rows; ++t) {
        const __m256 d = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(&x[8 * t]), up), centre);
        squares = _mm256_add_ps(squares, _mm256_mul_ps(d, d));
    }
    const __m256 deviation = _mm256_sqrt_ps(_mm256_div_ps(squares, count));
    _mm256_storeu_ps(
        spread, _mm256_mul_ps(deviation, avx2::power_of_two8(_mm256_sub_epi32(_mm256_setzero_si256(), k))));
}
#endif

// The first `count` (at most 8) columns' means and spreads: the standard deviation, or with `about`
// the deviation about the mean (classifier_std_about).
void column_stats(simd_path path, const column_group& x, std::uint32_t count, bool about, float* mean,
                  float* spread) {
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) {
        // The wide path always produces eight results, so they go through temporaries and only
        // `count` are copied. With seven columns a direct store would run into the next group's
        // slot, for example v[47] after the means v[40] to v[46].
        std::array<float, 8> m, d;
        column_stats_avx2(x, about, m.data(), d.data());
        std::copy(m.begin(), m.begin() + count, mean);
        std::copy(d.begin(), d.begin() + count, spread);
        return;
    }
#else
    (void)path;
#endif
    for (std::uint32_t c = 0; c < count; ++c) {
        float column[rows];
        for (std::uint32_t t = 0; t < rows; ++t) column[t] = x[8 * t + c];
        const classifier_mean_std_result st = classifier_mean_std(column, rows);
        mean[c] = st.mean;
        spread[c] = about ? classifier_std_about(column, rows, st.mean) : st.std;
    }
}

}  // namespace

// The squares are divided by count, not count - 1, and count must not be 0. All values are first
// scaled by one power of two, so that squares of small magnitudes keep their precision, and both
// results are scaled back at the end. For 3 and 5 the mean is 4, the squares sum to 2 and the
// deviation is 1.
classifier_mean_std_result classifier_mean_std(const float* values, std::uint32_t count) {
    const int k = group_shift(values, count, 60);
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) sum += dsp_ldexp(values[i], k);
    const float mean = sum / static_cast<float>(count);
    float squares = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float d = dsp_ldexp(values[i], k) - mean;
        squares += d * d;
    }
    const float std = std::sqrt(squares / static_cast<float>(count));
    return {dsp_ldexp(mean, -k), dsp_ldexp(std, -k)};
}

// Takes the deviation around a mean that was already scaled back and rounded, which may differ in
// the last bits from classifier_mean_std's own. The mean takes part in the choice of the shift, so
// that centre and values share one scale.
float classifier_std_about(const float* values, std::uint32_t count, float mean) {
    float largest = std::fabs(mean);
    for (std::uint32_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(values[i]));
    const int k = std::min(dsp_normalising_shift(largest), 60);
    const float centre = dsp_ldexp(mean, k);
    float squares = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        const float d = dsp_ldexp(values[i], k) - centre;
        squares += d * d;
    }
    return dsp_ldexp(std::sqrt(squares / static_cast<float>(count)), -k);
}

// ---- Set-up and pacing ----

void classifier_features_init(classifier_features* f, std::uint32_t rate_class, void* transform_memory) {
    history_init(&f->spectrum);
    history_init(&f->band_ratios);
    history_init(&f->irregularity);
    history_init(&f->change);
    history_init(&f->cepstrum);
    history_init(&f->cepstrum_change);
    history_init(&f->peak);
    f->rate_class = rate_class;
    f->previous_values.fill(0.0f);
    f->previous_exponent = 0;
    f->previous_sum = 0.0f;
    f->previous_cepstrum.fill(0.0f);
    f->transform = classifier_dft_init(transform_memory, rows, rows / 2);
    f->vector.fill(0.0f);
    f->slot_counter = 0;
    f->frame_length = classifier_frame_slots;
    // The frame counter starts at the same value as the histories' write positions, so it reaches
    // the summary point just when they wrap. classifier_decision_init uses the same start, end and
    // restart, which keeps scoring in step with the summaries.
    f->frame_counter = classifier_history_start;
    f->summary_point = rows;
    f->counter_restart = classifier_history_start;
    f->phase2_pending = 0;
    f->path = simd_widest_path();
}

void classifier_features_close(classifier_features* f) {
    // Clearing the pointer makes a second close do nothing; the transform must not be used for a
    // summary after this.
    if (f->transform != nullptr) classifier_dft_free(f->transform);
    f->transform = nullptr;
}

// Called once per time slot. Only the call that completes a frame reads `frame`; the calls in
// between just count, apart from the slot that finishes a pending summary.
void classifier_update_features(classifier_features* f, const classifier_frame& frame) {
    f->slot_counter += 1;
    if (f->slot_counter == f->frame_length) {
        classifier_feature_spectrum(f, frame);
        classifier_feature_band_ratios(f, frame);
        classifier_feature_irregularity(f, frame);
        classifier_feature_change(f, frame);
        // The cepstrum must come before its change, which reads the row written here as the newest
        // one.
        classifier_feature_cepstrum(f, frame);
        classifier_feature_cepstrum_change(f);
        classifier_feature_peak(f, frame);
        f->slot_counter = 0;
        f->frame_counter += 1;
    }
    // First half of the summaries, in the same slot as the frame that completes the period.
    // Restarting the counter here keeps the test from firing again in the following slots of the
    // next frame.
    if (f->frame_counter == f->summary_point && f->phase2_pending == 0) {
        classifier_summary_modulation(f);
        classifier_summary_band_ratios(f);
        f->phase2_pending = 1;
        f->frame_counter = f->counter_restart;
    } else if (f->phase2_pending != 0) {
        // Second half, one slot later. No new frame has ended since, so these histories still hold
        // the same 32 frames as in the first half. The spectrum history has already been advanced,
        // so its level column is read from a rotated start: the rows are the same, only the order
        // of the sum differs.
        const float m = classifier_level_mean(*f);
        classifier_summary_irregularity(f);
        classifier_summary_change(f);
        classifier_summary_cepstrum(f);
        classifier_summary_cepstrum_change(f);
        classifier_summary_peak(f, m);
        f->phase2_pending = 0;
        f->frame_counter = f->counter_restart;
    }
}

// ---- Frame features ----

void classifier_feature_spectrum(classifier_features* f, const classifier_frame& frame) {
    float* row = next_row(&f->spectrum);
    const float a = frame.sum;
    // A silent frame still takes up a row, all zero, which also avoids dividing the shares by a
    // zero sum.
    if (a == 0.0f) {
        std::fill(row, row + spectrum_row_width, 0.0f);
        return;
    }
    const int e = frame.exponent;
    const float level_sum = dsp_ldexp(a, -e);  // A = sum of M_j / 128
    float low = 0.0f;
    // Band 0 is left out, and the upper bound is inclusive.
    for (std::uint32_t j = 1; j <= classifier_low_band_count[f->rate_class]; ++j) low += frame.values[j];
    low = dsp_ldexp(low, -3);
    // The sums below are divided by 8 and this divisor is 16 times a, where a is the band sum /
    // 128, so the quotient is a plain share of the frame. A range holding a quarter of the total
    // sums to 32a; 32a / 8 = 4a, and 4a / 16a = 0.25.
    const float share_divisor = 16.0f * a;
    row[0] = classifier_log64(level_sum + dsp_ldexp(1.0f, -7), 7);
    row[1] = level_sum;
    row[2] = low / share_divisor;
    row[3] = low == 0.0f ? 0.0f : classifier_log64(dsp_ldexp(low, -e) + 0.125f, 3);
    const auto& edges = edges_of(*f);
    for (std::uint32_t i = 0; i < classifier_range_count; ++i) {
        float r = 0.0f;
        for (std::uint32_t j = edges[i]; j < edges[i + 1]; ++j) r += frame.values[j];
        r = dsp_ldexp(r, -3);
        row[4 + i] = r / share_divisor;
        // The same range sum as a real magnitude, which equals 16 times share times A; the
        // summary's divisors make up for the 16.
        row[12 + i] = dsp_ldexp(r, -e);
    }
}

void classifier_feature_band_ratios(classifier_features* f, const classifier_frame& frame) {
    float* row = next_row(&f->band_ratios);
    const auto& edges = edges_of(*f);
    for (std::uint32_t i = 0; i < classifier_range_count; ++i) {
        float lo = frame.values[edges[i]], hi = lo;
        for (std::uint32_t j = edges[i]; j < edges[i + 1]; ++j) {
            lo = std::min(lo, frame.values[j]);
            hi = std::max(hi, frame.values[j]);
        }
        // A flat range has no contrast and yields 0. Written as a negated comparison, the test
        // also takes this way out when a bound is not a number.
        if (!(hi > lo + 2e-7f)) {
            row[i] = 0.0f;
            continue;
        }
        // The bands within a fifth of the spread from either end form the high and low groups, the
        // rest is ignored: with lo = 1 and hi = 2 they are the bands from 1.8 up and those up to
        // 1.2.
        const float upper = 0.8f * hi + 0.2f * lo;
        const float lower = 0.2f * hi + 0.8f * lo;
        float high_sum = 0.0f, low_sum = 0.0f;
        std::uint32_t high_n = 0, low_n = 0;
        for (std::uint32_t j = edges[i]; j < edges[i + 1]; ++j) {
            const float m = frame.values[j];
            if (m >= upper) {
                high_sum += magnitude(frame, j);
                ++high_n;
            } else if (m <= lower) {
                low_sum += magnitude(frame, j);
                ++low_n;
            }
        }
        const float h = high_n > 0 ? high_sum / static_cast<float>(high_n) : 0.0f;
        const float l = low_n > 0 ? low_sum / static_cast<float>(low_n) : 0.0f;
        // The small offset on both sides keeps the quotient defined for a zero mean and pulls it
        // towards 1 when both means are tiny.
        row[i] = -2.0f * classifier_log64((l + 1e-5f) / (h + 1e-5f), 0);
    }
}

void classifier_feature_irregularity(classifier_features* f, const classifier_frame& frame) {
    float* row = next_row(&f->irregularity);
    float squares = 0.0f;
    for (std::uint32_t j = 0; j < classifier_band_count; ++j) squares += frame.values[j] * frame.values[j];
    const float c = std::sqrt(0.5f * dsp_ldexp(squares, -7));  // sqrt(sum m^2) / 16
    const auto& edges = edges_of(*f);
    for (std::uint32_t i = 0; i < classifier_range_count; ++i) {
        const std::uint32_t width = edges[i + 1] - edges[i];
        float d = 0.0f;
        // Steps across a range edge belong to neither range. The sum is divided by the width,
        // which is one more than the number of steps: magnitudes 0, 1, 0, 1 give 3 / 4 = 0.75.
        for (std::uint32_t j = edges[i]; j + 1 < edges[i + 1]; ++j)
            d += std::fabs(frame.values[j + 1] - frame.values[j]);
        d = d * (1.0f / static_cast<float>(width));
        if (c == 0.0f) {
            row[i] = 0.0f;
        } else {
            // The -4 divides d by 16, matching the 1/16 inside c, so the row holds the mean step
            // relative to sqrt(sum m^2). Numerator and denominator come from the same frame, so
            // its exponent cancels and is not applied. Scaling both by 2^k keeps a quiet frame's
            // quotient accurate.
            const int k = dsp_normalising_shift(c);
            row[i] = dsp_ldexp(d, k - 4) / dsp_ldexp(c, k);
        }
    }
}

void classifier_feature_change(classifier_features* f, const classifier_frame& frame) {
    float* row = next_row(&f->change);
    // Common scale: the frame with the larger exponent (the quieter one) is scaled down.
    const std::int32_t diff = frame.exponent - f->previous_exponent;
    // At most one of the two shifts is non-zero. With exponents 7 now and 4 before, the current
    // values are scaled by 2^-3 and the previous ones stay as they are; the cap at 60 bounds the
    // shift.
    const int cur_down = diff > 0 ? std::min(diff, 60) : 0;
    const int prev_down = diff < 0 ? std::min(-diff, 60) : 0;
    const float a_cur = dsp_ldexp(frame.sum, -cur_down);
    const float a_prev = dsp_ldexp(f->previous_sum, -prev_down);
    float distance = 0.0f;
    for (std::uint32_t j = 0; j < classifier_band_count; ++j) {
        distance +=
            std::fabs(dsp_ldexp(frame.values[j], -cur_down) - dsp_ldexp(f->previous_values[j], -prev_down));
    }
    // Both halves carry the same 1/128, so the quotient is the summed difference over the summed
    // magnitudes of both frames. Equal frames give 0, a frame after silence gives 1, and the same
    // shape at three times the level gives 2 / 4 = 0.5. The result is held at 1 should rounding
    // push it over.
    const float half_sum = 0.5f * (a_cur + a_prev);
    const float half_distance = 0.5f * dsp_ldexp(distance, -7);
    if (!(half_sum > 0.0f)) {
        row[0] = 0.0f;
    } else {
        row[0] = half_sum > half_distance ? half_distance / half_sum : 1.0f;
    }
    // Stored unscaled with its own exponent and sum, since the next frame picks a new common
    // scale. This has to wait until the distance has been taken.
    std::copy(frame.values, frame.values + classifier_band_count, f->previous_values.begin());
    f->previous_exponent = frame.exponent;
    f->previous_sum = frame.sum;
}

namespace {

constexpr std::uint32_t cepstrum_filters = 19;
// Nineteen filters fill three groups; the last one has three filters and five empty lanes.
constexpr std::uint32_t filter_groups = (cepstrum_filters + 7) / 8;
// Upper bound on the bands per filter. The lane tables are built at compile time, so a longer
// filter would index past the arrays and fail to compile.
constexpr std::uint32_t filter_taps = 10;

// The mel filters eight at a time, tap by tap: the band each tap reads and its weight per lane (band
// 0 and weight 0 past a filter's end, or past the last filter), and each filter's tap count.
struct filter_lanes {
    std::array<std::array<std::array<std::int32_t, 8>, filter_taps>, filter_groups> band;
    std::array<std::array<std::array<float, 8>, filter_taps>, filter_groups> weight;
    std::array<std::array<std::int32_t, 8>, filter_groups> taps;
    std::array<std::int32_t, filter_groups> widest;
};

constexpr filter_lanes make_filter_lanes(
    const std::array<classifier_cepstrum_filter, cepstrum_filters>& filters) {
    filter_lanes l{};
    // Filter k lands in group k / 8, lane k % 8: filter 18 is lane 2 of group 2. Cells not written
    // here stay zero from the initialisation, and band 0 keeps the gather's index valid in them.
    for (std::uint32_t k = 0; k < cepstrum_filters; ++k) {
        const std::uint32_t g = k / 8, lane = k % 8;
        l.taps[g][lane] = filters[k].band_count;
        l.widest[g] = std::max(l.widest[g], filters[k].band_count);
        for (std::int32_t i = 0; i < filters[k].band_count; ++i) {
            l.band[g][static_cast<std::uint32_t>(i)][lane] = filters[k].first_band + i;
            l.weight[g][static_cast<std::uint32_t>(i)][lane] =
                filters[k].weights[static_cast<std::uint32_t>(i)];
        }
    }
    return l;
}

constexpr std::array<filter_lanes, 3> cepstrum_filter_lanes{
    make_filter_lanes(classifier_cepstrum_filters[0]), make_filter_lanes(classifier_cepstrum_filters[1]),
    make_filter_lanes(classifier_cepstrum_filters[2])};

// The cosine each log meets in cepstrum coefficient j = 1 ... 8: [k][j - 1].
constexpr std::array<std::array<float, classifier_range_count>, cepstrum_filters> cepstrum_cosine_lanes = [] {
    std::array<std::array<float, classifier_range_count>, cepstrum_filters> c{};
    // The products j (2k + 1) are folded into a table of period 76 = 4 x 19. For j = 8 and k = 18
    // the product is 296, which folds to 68. The portable loop uses the same index, so the two
    // must change together.
    for (std::uint32_t k = 0; k < cepstrum_filters; ++k)
        for (std::uint32_t j = 1; j <= classifier_range_count; ++j)
            c[k][j - 1] = classifier_cepstrum_cosines[(j * (2 * k + 1)) % 76];
    return c;
}();

static_assert(classifier_cepstrum_filters[0].size() == cepstrum_filters);

#if ZET_SIMD_AVX2
// Each filter's weighted sum over its bands, eight filters side by side; each lane adds its own taps
// in order and stops at its filter's end.
ZET_TARGET_AVX2 void filter_sums_avx2(const filter_lanes& l, const float* values, float* sums) {
    const __m256i lane_taps[filter_groups] = {
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.taps[0].data())),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.taps[1].data())),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.taps[2].data()))};
    // The tap counts above are loaded group by group by hand, so another number of groups needs
    // that list changed too.
    static_assert(filter_groups == 3);
    for (std::uint32_t g = 0; g < filter_groups; ++g) {
        __m256 w = _mm256_setzero_ps();
        for (std::int32_t i = 0; i < l.widest[g]; ++i) {
            const std::uint32_t tap = static_cast<std::uint32_t>(i);
            const __m256i band = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.band[g][tap].data()));
            const __m256 term =
                _mm256_mul_ps(_mm256_i32gather_ps(values, band, 4), _mm256_loadu_ps(l.weight[g][tap].data()));
            // A lane that is past its filter's end keeps its sum untouched. Relying on the zero
            // weight alone would not do: an infinite value in band 0 times 0 is not a number and
            // would spoil the lane.
            const __m256 inside = _mm256_castsi256_ps(_mm256_cmpgt_epi32(lane_taps[g], _mm256_set1_epi32(i)));
            w = _mm256_blendv_ps(w, _mm256_add_ps(w, term), inside);
        }
        _mm256_storeu_ps(sums + 8 * g, w);
    }
}

// The eight cepstrum coefficients side by side, each adding the logs' terms in filter order.
ZET_TARGET_AVX2 void cepstrum_sums_avx2(const float* logs, float* row) {
    __m256 c = _mm256_setzero_ps();
    for (std::uint32_t k = 0; k < cepstrum_filters; ++k)
        c = _mm256_add_ps(
            c, _mm256_mul_ps(_mm256_set1_ps(logs[k]), _mm256_loadu_ps(cepstrum_cosine_lanes[k].data())));
    _mm256_storeu_ps(row, c);
}
#endif

}  // namespace

void classifier_feature_cepstrum(classifier_features* f, const classifier_frame& frame) {
    float* row = next_row(&f->cepstrum);
    std::array<float, cepstrum_filters> logs{};
    const auto& filters = classifier_cepstrum_filters[f->rate_class];
    // Sized for whole groups, 24 instead of 19, because the wide path stores eight sums per group.
    std::array<float, 8 * filter_groups> sums{};
#if ZET_SIMD_AVX2
    const bool wide = f->path == simd_path::avx2;
    if (wide) filter_sums_avx2(cepstrum_filter_lanes[f->rate_class], frame.values, sums.data());
#else
    constexpr bool wide = false;
#endif
    for (std::uint32_t k = 0; k < filters.size(); ++k) {
        const auto& filter = filters[k];
        float w = 0.0f;
        if (wide) {
            w = sums[k];
        } else {
            for (std::int32_t i = 0; i < filter.band_count; ++i)
                w += frame.values[filter.first_band + i] * filter.weights[i];
        }
        w = 0.25f * w;
        // The offset bounds the argument away from zero; a silent frame gives 19 equal logs.
        logs[k] = classifier_log64(2.5e-6f + dsp_ldexp(w, -frame.exponent), 2);
    }
#if ZET_SIMD_AVX2
    if (wide) {
        cepstrum_sums_avx2(logs.data(), row);
        return;
    }
#endif
    // Coefficients 1 to 8 go to cells 0 to 7; coefficient 0 is not kept.
    for (std::uint32_t j = 1; j <= classifier_range_count; ++j) {
        float c = 0.0f;
        for (std::uint32_t k = 0; k < logs.size(); ++k)
            c += logs[k] * classifier_cepstrum_cosines[(j * (2 * k + 1)) % 76];
        row[j - 1] = c;
    }
}

void classifier_feature_cepstrum_change(classifier_features* f) {
    float* row = next_row(&f->cepstrum_change);
    // The row just before the write position, which is the one classifier_feature_cepstrum wrote
    // for this same frame; adding 31 instead of subtracting 1 avoids unsigned wrap-around when the
    // position is 0.
    const std::uint32_t newest = (f->cepstrum.write_pos + rows - 1) % rows;
    const auto& c = f->cepstrum.rows[newest];
    auto& p = f->previous_cepstrum;
    // One common power of two for both rows; it cancels in the ratio.
    std::array<float, 2 * classifier_range_count> both{};
    std::copy(c.begin(), c.end(), both.begin());
    std::copy(p.begin(), p.end(), both.begin() + classifier_range_count);
    const int k = group_shift(both.data(), both.size(), 60);
    float q = 0.0f, d = 0.0f;
    for (std::uint32_t i = 0; i < classifier_range_count; ++i) {
        const float cs = dsp_ldexp(c[i], k), ps = dsp_ldexp(p[i], k);
        q += (ps / 4.0f) * (ps / 4.0f) + (cs / 4.0f) * (cs / 4.0f);
        d += std::fabs((cs - ps) / 16.0f);
    }
    // Works out as the summed difference over 8 times the root of both rows' energy. A lone
    // coefficient going from 0 to 1 gives q = d = 1/16 and so 0.5 / 16 / 0.25 = 0.125. Two
    // all-zero rows give 0.
    row[0] = q == 0.0f ? 0.0f : 0.5f * d / std::sqrt(q);
    std::copy(c.begin(), c.end(), p.begin());
}

void classifier_feature_peak(classifier_features* f, const classifier_frame& frame) {
    float* row = next_row(&f->peak);
    std::array<float, classifier_band_count> copy;
    std::copy(frame.values, frame.values + classifier_band_count, copy.begin());
    // Sums the ten bands from centre - 5 to centre + 4, cut off at the ends of the spectrum, and
    // clears them in the copy. The maximum is taken before subtracting 5 so that a low centre does
    // not wrap: centre 3 covers bands 0 to 7.
    auto window_sum = [&copy](std::uint32_t centre) {
        const std::uint32_t from = std::max(centre, 5u) - 5;
        const std::uint32_t to = std::min(centre + 5, classifier_band_count);
        float g = 0.0f;
        for (std::uint32_t j = from; j < to; ++j) {
            g += copy[j] / 16.0f;
            copy[j] = 0.0f;
        }
        return g;
    };
    auto largest = [&copy]() {
        return static_cast<std::uint32_t>(std::max_element(copy.begin(), copy.end()) - copy.begin());
    };
    const float g1 = window_sum(largest());
    // Finds the second peak outside the first window, because the first call has cleared those
    // bands; the two calls must stay in this order.
    const float g2 = window_sum(largest());
    // The window sums are band sums / 16, so another 1/8 brings them to the unit of frame.sum. The
    // remainder is held at 0, since rounding could turn it negative.
    const float h = frame.sum < g1 / 8.0f ? 0.0f : frame.sum - g1 / 8.0f;
    const int e = frame.exponent;
    row[0] = dsp_ldexp(h, -e);
    row[1] = h < g2 / 8.0f ? 0.0f : dsp_ldexp(h - g2 / 8.0f, -e);
    // Kept without the 1/8, so this cell is 8 times larger in unit than the first two; the summary
    // makes up for it by dividing by 256 m instead of 32 m.
    row[2] = h > 0.0f ? dsp_ldexp(g2, -e) : 0.0f;
}

// ---- Summaries ----

float classifier_level_mean(const classifier_features& f) {
    float column[rows];
    column_in_time_order(f.spectrum, 1, column);
    const float m = classifier_mean_std(column, rows).mean;
    // The summaries divide by this mean, so an all-silent history returns a tiny positive value
    // instead of 0. The columns are zero as well in that case and their quotients stay 0.
    return m == 0.0f ? dsp_ldexp(1.0f, -32) : m;
}

// Fills vector slots 0 to 185 from the spectrum history. Dividing by the mean level m makes the
// magnitude features independent of the overall loudness.
void classifier_summary_modulation(classifier_features* f) {
    auto& v = f->vector;
    const auto& h = f->spectrum;
    const float m = classifier_level_mean(*f);
    float column[rows];
    column_group group;
    // Shares of the band ranges.
    gather_columns(h, 4, true, group);
    column_stats(f->path, group, classifier_range_count, true, &v[4], &v[24]);
    for (std::uint32_t s = 0; s < 2; ++s) {
        column_in_time_order(h, s, column);
        const auto st = classifier_mean_std(column, rows);
        v[s] = st.mean;
        v[20 + s] = st.std;
    }
    // Slot 1 is the mean of the same column that m is taken from, so it comes to about 1/32, or 0
    // for a silent history. The spread in slot 21 carries the information about level changes.
    v[1] = v[1] * (1.0f / (32.0f * m));
    v[21] = v[21] * (1.0f / (32.0f * m));

    // The trajectories of range magnitudes (share times A), scaled together by the A column's shift.
    float level[rows];
    column_in_time_order(h, 1, level);
    // One shift for all ranges and the rhythm inputs keeps their sizes comparable; a shift per
    // range would hide which range is the stronger.
    const int g = group_shift(level, rows, 32);
    float trajectory[rows];
    gather_columns(h, 12, true, group);
    column_stats(f->path, group, classifier_range_count, false, &v[12], &v[32]);
    for (std::uint32_t k = 0; k < classifier_range_count; ++k) {
        // The range magnitudes carry a factor 16 over share times A, so 512 m matches the 32 m
        // used for the level. A range holding a steady quarter of the level has 4m, and 4m / 512m
        // = 1/128 = 0.25 / 32.
        v[12 + k] = v[12 + k] * (1.0f / (512.0f * m));
        v[32 + k] = v[32 + k] * (1.0f / (512.0f * m));
        for (std::uint32_t t = 0; t < rows; ++t) {
            trajectory[t] = dsp_ldexp(h.rows[(h.start + t) % rows][4 + k] * level[t], g);
        }
        // Each range takes the next 16 slots: range 0 starts at 58 and range 7 at 170, ending at
        // 185, just before the irregularity slots.
        classifier_modulation_dft(f->transform, trajectory, &v[58 + 16 * k]);
    }
    // Differences of neighbouring range magnitudes: seven columns, the group's eighth left at 0.
    for (std::uint32_t t = 0; t < rows; ++t) {
        const auto& r = h.rows[(h.start + t) % rows];
        for (std::uint32_t k = 0; k < 7; ++k) group[8 * t + k] = r[13 + k] - r[12 + k];
        group[8 * t + 7] = 0.0f;
    }
    column_stats(f->path, group, 7, true, &v[40], &v[47]);
    for (std::uint32_t k = 0; k < 7; ++k) {
        v[40 + k] = v[40 + k] * (1.0f / (16.0f * m));
        v[47 + k] = v[47 + k] * (1.0f / (512.0f * m));
    }
    float low[rows], range6[rows];
    for (std::uint32_t t = 0; t < rows; ++t) {
        const auto& r = h.rows[(h.start + t) % rows];
        // Column 2 is the share of the low bands and column 10 the share of range 6; times the
        // level they become magnitudes again.
        low[t] = dsp_ldexp(r[2] * level[t], g);
        range6[t] = dsp_ldexp(r[10] * level[t], g);
    }
    classifier_rhythm_features(low, range6, rows, &v[54]);
    for (std::uint32_t s = 2; s < 4; ++s) {
        column_in_time_order(h, s, column);
        const auto st = classifier_mean_std(column, rows);
        v[s] = st.mean;
        v[20 + s] = st.std;
    }
    // Only after the last read above, since all of them rely on `start` being the oldest row.
    history_advance(&f->spectrum);
}

void classifier_summary_band_ratios(classifier_features* f) {
    column_group group;
    gather_columns(f->band_ratios, 0, true, group);
    column_stats(f->path, group, classifier_range_count, false, &f->vector[202], &f->vector[210]);
    history_advance(&f->band_ratios);
}

void classifier_summary_irregularity(classifier_features* f) {
    column_group group;
    // Storage order is enough here, but the history is still advanced below so that `start` keeps
    // pointing at the oldest row.
    gather_columns(f->irregularity, 0, false, group);
    column_stats(f->path, group, classifier_range_count, false, &f->vector[186], &f->vector[194]);
    history_advance(&f->irregularity);
}

void classifier_summary_change(classifier_features* f) {
    float column[rows];
    for (std::uint32_t t = 0; t < rows; ++t) column[t] = f->change.rows[t][0];
    const auto st = classifier_mean_std(column, rows);
    f->vector[260] = st.mean;
    f->vector[261] = st.std;
    history_advance(&f->change);
}

void classifier_summary_cepstrum(classifier_features* f) {
    const auto& h = f->cepstrum;
    column_group group;
    gather_columns(h, 0, true, group);
    column_stats(f->path, group, classifier_range_count, true, &f->vector[228], &f->vector[236]);
    for (std::uint32_t t = 0; t < rows; ++t) {
        const auto& r = h.rows[(h.start + t) % rows];
        // Half the step between neighbouring coefficients: eight columns give seven differences,
        // and the eighth lane is set to 0 so that the wide path reads defined values.
        for (std::uint32_t j = 0; j < 7; ++j) group[8 * t + j] = 0.5f * r[j + 1] - 0.5f * r[j];
        group[8 * t + 7] = 0.0f;
    }
    column_stats(f->path, group, 7, true, &f->vector[244], &f->vector[251]);
    history_advance(&f->cepstrum);
}

void classifier_summary_cepstrum_change(classifier_features* f) {
    float column[rows];
    for (std::uint32_t t = 0; t < rows; ++t) column[t] = f->cepstrum_change.rows[t][0];
    const auto st = classifier_mean_std(column, rows);
    f->vector[258] = st.mean;
    f->vector[259] = st.std;
    history_advance(&f->cepstrum_change);
}

// Top and bottom of a history column: the mean of its two largest values and of its 30 others
// (after an ascending sort, which reorders the column).
struct top_bottom {
    float top;
    float bottom;
};

// Thirty values of 1 with a 3 and a 5 give a top of 4 and a bottom of 1.
top_bottom classifier_top_bottom(float (&column)[rows]) {
    std::sort(column, column + rows);
    const float top = 0.5f * (column[rows - 1] + column[rows - 2]);
    float bottom_sum = 0.0f;
    for (std::uint32_t t = 0; t < rows - 2; ++t) bottom_sum += column[t];
    return {top, bottom_sum / static_cast<float>(rows - 2)};
}

void classifier_summary_peak(classifier_features* f, float level_mean) {
    auto& v = f->vector;
    const float m = level_mean;
    float column[rows];
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::uint32_t t = 0; t < rows; ++t) column[t] = f->peak.rows[t][c];
        const auto st = classifier_mean_std(column, rows);
        v[218 + c] = st.mean / (32.0f * m);
        v[221 + c] = st.std / (32.0f * m);
        // Sorts the column in place, so mean and deviation are taken first, in storage order; the
        // next pass refills the column.
        const top_bottom tb = classifier_top_bottom(column);
        const float top = tb.top;
        const float floor = tb.bottom;
        v[224 + c] = top / (32.0f * m);
        // The ratio of top to bottom is used only when the bottom is at least m / 512. Below that
        // it would grow without bound, so the top relative to the level stands in, and a zero
        // bottom gives 0. With m = 0.1, top 0.4 and bottom 0.1 the ratio is 4, stored as 4 x
        // 2^-15.
        if (floor == 0.0f) {
            v[226 + c] = 0.0f;
        } else if (floor / (64.0f * m) >= dsp_ldexp(1.0f, -15)) {
            v[226 + c] = dsp_ldexp(top / floor, -15);
        } else {
            v[226 + c] = top / (32.0f * m);
        }
    }
    for (std::uint32_t t = 0; t < rows; ++t) column[t] = f->peak.rows[t][2];
    const auto st = classifier_mean_std(column, rows);
    v[220] = st.mean / (256.0f * m);
    v[223] = st.std / (256.0f * m);
    history_advance(&f->peak);
}

}  // namespace zet
