/*
 * Turns 32-value histories into a modulation spectrum and a few rhythm figures. The rhythm path
 * merges two histories into one onset curve, then measures the peaks of that curve and the peaks
 * and valleys of its autocorrelation. The spectrum path needs a transform set up beforehand for
 * length 32. Both scale by a power of two first and divide by a total or mean later, so results
 * follow shape rather than level.
 */
#include <algorithm>
#include <cmath>

#include "analysis/classifier/classifier_parts.h"
#include "analysis/classifier/classifier_tables.h"
#include "dsp/level.h"

namespace zet {

namespace {

constexpr std::uint32_t length = 32;
constexpr std::uint32_t bins = 16;
constexpr std::uint32_t max_lag = 24;
constexpr float onset_gain = 0.5413411f;
constexpr float peak_floor = 0.00625f;  // a normalised correlation of 0.1 (lag 0 is 1/16)

int group_shift(const float* v, std::uint32_t count, int limit) {
    float largest = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(v[i]));
    return std::min(dsp_normalising_shift(largest), limit);
}

// At least each of the two before, greater than each of the two after.
bool classifier_is_local_max(const float* v, std::uint32_t i) {
    // Reads two neighbours on each side, so i must stay within 2 .. count - 3. A flat top counts
    // once, at its last element: in 1, 3, 3, 1, 0 only index 2 passes.
    return v[i] >= v[i - 1] && v[i] >= v[i - 2] && v[i] > v[i + 1] && v[i] > v[i + 2];
}

// At most each of the two before, below each of the two after.
bool classifier_is_local_min(const float* v, std::uint32_t i) {
    return v[i] <= v[i - 1] && v[i] <= v[i - 2] && v[i] < v[i + 1] && v[i] < v[i + 2];
}

float classifier_mean(const float* v, std::uint32_t count) {
    float s = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) s += v[i];
    return s / static_cast<float>(count);
}

void classifier_sort(float* v, std::uint32_t count) {
    // Written as pass + 1 < count so that an empty list does not wrap the unsigned bound.
    for (std::uint32_t pass = 0; pass + 1 < count; ++pass) {
        for (std::uint32_t i = 0; i + 1 < count - pass; ++i) {
            if (v[i] > v[i + 1]) std::swap(v[i], v[i + 1]);
        }
    }
}

void classifier_onsets(const float* low, const float* range6, float* onsets) {
    std::array<float, 2 * length> both{};
    std::copy(low, low + length, both.begin());
    std::copy(range6, range6 + length, both.begin() + length);
    // One shift for both histories keeps their relative weight; it cancels in the division by
    // total.
    const int s = group_shift(both.data(), both.size(), 32);
    for (auto& v : both) v = dsp_ldexp(v, s - 1);
    const float* x = both.data();
    const float* y = both.data() + length;
    // Outside the history reads as 0, so a constant non-zero history still shows a rise at t = 0,
    // and at t = 31 a fall that is clamped away.
    auto at = [](const float* v, int t) { return t < 0 || t >= static_cast<int>(length) ? 0.0f : v[t]; };
    float total = 0.0f;
    for (std::uint32_t t = 0; t < length; ++t) total += x[t] + y[t];
    total = total / 32.0f;
    for (int t = 0; t < static_cast<int>(length); ++t) {
        const float rise_x = std::max(0.0f, onset_gain * (at(x, t + 1) - at(x, t - 1)));
        const float rise_y = std::max(0.0f, onset_gain * (at(y, t + 1) - at(y, t - 1)));
        onsets[t] = rise_x + rise_y;
    }
    if (total > 0.0f) {
        const int u = dsp_normalising_shift(total);
        const float divisor = dsp_ldexp(total, u);
        // Works out to onset / (sum of both histories): two constant equal histories give 2 *
        // 0.5413411 / 64, about 0.0169, at t = 0.
        for (std::uint32_t t = 0; t < length; ++t) onsets[t] = dsp_ldexp(onsets[t] * 0.5f / divisor, u - 4);
    }
}

// r(l) / (16 r(0)) for lags 0 .. max_lag.
void classifier_autocorr(const float* o, float* r) {
    std::array<float, length> scaled;
    const int k = group_shift(o, length, 30);
    for (std::uint32_t t = 0; t < length; ++t) scaled[t] = dsp_ldexp(o[t], k);
    for (std::uint32_t l = 0; l <= max_lag; ++l) {
        float s = 0.0f;
        for (std::uint32_t t = 0; t + l < length; ++t) s += scaled[t] * scaled[t + l];
        // Averages over the pairs available, 32 at lag 0 but 8 at lag 24, so long lags are not
        // understated.
        r[l] = s / static_cast<float>(length - l);
    }
    // Saved first, because the loop below overwrites r[0].
    const float r0 = r[0];
    for (std::uint32_t l = 0; l <= max_lag; ++l) r[l] = r0 == 0.0f ? 0.0f : r[l] / (16.0f * r0);
}

void classifier_rhythm(const float* o, float* out) {
    const float mean = classifier_mean(o, length);
    std::uint32_t peaks = 0;
    float heights = 0.0f;
    for (std::uint32_t t = 2; t <= 29; ++t) {
        if (classifier_is_local_max(o, t) && o[t] > mean) {
            ++peaks;
            heights += o[t];
        }
    }
    out[1] = static_cast<float>(peaks) / 32.0f;
    // With a = 6 this is about ln(64 h + 1) / 64 for mean height h, so it falls to 0 with h and
    // meets the no-peak value.
    out[0] = peaks > 0 ? classifier_log64(heights / static_cast<float>(peaks) + 1.0f / 64.0f, 6) : 0.0f;

    std::array<float, max_lag + 1> r;
    classifier_autocorr(o, r.data());
    std::array<float, max_lag + 1> peak_list, valley_list;
    std::uint32_t np = 0, nv = 0;
    for (std::uint32_t l = 2; l <= 22; ++l) {
        if (classifier_is_local_max(r.data(), l) && r[l] > peak_floor) peak_list[np++] = r[l];
        if (classifier_is_local_min(r.data(), l)) valley_list[nv++] = r[l];
    }
    // Ascending order puts the two strongest peaks last and the two deepest valleys first.
    classifier_sort(peak_list.data(), np);
    classifier_sort(valley_list.data(), nv);
    float pk = 0.0f;
    if (np >= 2) {
        pk = classifier_mean(&peak_list[np - 2], 2);
    } else if (np == 1) {
        pk = peak_list[0];
    }
    out[2] = 0.5f * pk;
    if (nv == 0) {
        out[3] = 0.0f;
        return;
    }
    const float vl = nv >= 2 ? classifier_mean(valley_list.data(), 2) : valley_list[0];
    const float tiny = dsp_ldexp(1.0f, -13);
    if (vl == 0.0f) {
        out[3] = 0.0f;
    } else if (vl >= tiny) {
        // Equals pk at vl = 2^-13 and shrinks as the valleys rise: pk 0.03 with vl 0.01 gives
        // about 0.00037.
        out[3] = pk * tiny / vl;
    } else {
        out[3] = pk;
    }
}

}  // namespace

// Builds the transform in storage the caller supplies, which must be large enough and aligned for
// it. The modulation transform accepts n = 32 only.
classifier_transform* classifier_dft_init(void* memory, std::uint32_t n, std::uint32_t out_bins) {
    auto* t = static_cast<classifier_transform*>(memory);
    t->length = n;
    t->bins = out_bins;
    t->real = dft_real_setup(n, dft_scaling::none);
    return t;
}

void classifier_dft_free(classifier_transform* t) {
    t->real.plan = nullptr;
}

void classifier_modulation_dft(const classifier_transform* t, const float* values, float* out) {
    // Cleared first, so each early return leaves zeros.
    std::fill(out, out + bins, 0.0f);
    if (t == nullptr || !dft_valid(t->real) || t->length != length) return;
    std::array<float, length> x;
    const int b = group_shift(values, length, 32);
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < length; ++i) {
        // The extra 2^-5 makes room for adding 32 values.
        x[i] = dsp_ldexp(values[i], b - 5);
        sum += x[i];
    }
    if (sum == 0.0f) return;
    // Packed: Re X0, Re X16, then Re and Im of bins 1 .. 15.
    std::array<float, length> packed;
    std::array<cplx, dft_work_values(length)> work;
    dft_real_forward(t->real, x.data(), packed.data(), work.data());
    const float mean = sum / static_cast<float>(length);
    const int s = dsp_normalising_shift(mean);
    const float divisor = dsp_ldexp(mean, s);
    // |X_j| / (2 X_0) = |X_j| * 0.5 / (32 d), with d the mean.
    for (std::uint32_t j = 1; j <= bins; ++j) {
        // Bin 16 of a real input has no imaginary part, so its real part sits in the second packed
        // place.
        const float re = j == bins ? packed[1] : packed[2 * j];
        const float im = j == bins ? 0.0f : packed[2 * j + 1];
        const float magnitude = std::sqrt(re * re + im * im);
        // Bin j lands in out[j - 1]; values alternating 0 and 2 give X0 = |X16| = 32, hence
        // out[15] = 0.5.
        out[j - 1] = dsp_ldexp(magnitude * 0.5f / divisor, s - 5);
    }
}

void classifier_rhythm_features(const float* low, const float* range6, std::uint32_t count, float* out) {
    (void)count;  // always 32, the history length
    std::array<float, length> onsets;
    classifier_onsets(low, range6, onsets.data());
    classifier_rhythm(onsets.data(), out);
}

}  // namespace zet
