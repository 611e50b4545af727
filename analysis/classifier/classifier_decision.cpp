#include <algorithm>
#include <cmath>
#include <cstddef>

#include "analysis/classifier/classifier_parts.h"
#include "dsp/level.h"

#if ZET_SIMD_AVX2
#include <immintrin.h>
#endif

namespace zet {

namespace {

constexpr float clip_unit = 7.6293945e-06f;  // 2^-17: the clip bound at e = 0
constexpr float score_limit = 0.125f;        // beyond it the logistic curve is held
constexpr int max_power = 21;

}  // namespace

void classifier_decision_init(classifier_decision* d, std::uint32_t rate_class) {
    for (std::uint32_t i = 0; i < classifier_class_count; ++i) {
        d->classes[i] = {classifier_model_codes[i], &classifier_model_tables[i][rate_class]};
    }
    d->slot_counter = 0;
    d->frame_length = classifier_frame_slots;
    d->frame_counter = classifier_history_start;
    d->decision_point = classifier_history_rows;
    d->counter_restart = classifier_history_start;
    d->pending = 0;
    d->path = simd_widest_path();
}

void classifier_decision_close(classifier_decision* d) {
    for (auto& c : d->classes) c.model = nullptr;
}

float classifier_sigmoid_exp(float z) {
    const float u = 0.7213475f * z;  // z / (2 ln 2)
    const float scaled = dsp_ldexp(u, -10) * 32768.0f;
    float rounded = scaled >= 0.0f ? scaled + 0.5f : scaled - 0.5f;
    rounded = std::min(std::trunc(rounded), 32767.0f);
    const int b = static_cast<int>(rounded);
    const int e = std::clamp(b + 1, -max_power, max_power);
    const float f = (u - dsp_ldexp(static_cast<float>(b) * 1024.0f, -15)) * 32.0f * 0.6931472f;
    const float f2 = f * f;
    const float series = f + f2 * 0.5f + f2 * f * 0.16666667f +
                         f2 * f2 * ((0.0013888889f * f + 0.008333334f) * f + 0.041666668f);
    const float m = 0.5f + 0.5f * series;  // 0.5 e^f
    if (e < 0) return 0.5f / (dsp_ldexp(m, e - 1) + 0.5f);
    const float small = dsp_ldexp(1.0f, -e - 1);
    return small / (0.5f * m + small);
}

namespace {

// Scoring counts at most the record's 500 terms, whatever its term count says.
std::uint32_t counted_terms(const classifier_model& model) {
    return static_cast<std::uint32_t>(std::clamp<std::int32_t>(model.term_count, 0, classifier_term_count));
}

}  // namespace

bool classifier_model_reads_within(const classifier_model& model, std::uint32_t input_size) {
    const std::uint32_t count = counted_terms(model);
    for (std::uint32_t t = 0; t < count; ++t)
        if (model.terms[t].feature >= input_size) return false;
    return true;
}

namespace {

// One term's share of the score sum: its centred feature clipped at 2^(e-17) and weighted by
// 2^(11-e). A feature that is not a number contributes nothing.
float term_share(const classifier_term& term, const float* input) {
    const int e = term.e;
    const float bound = dsp_ldexp(clip_unit, e);
    const float centred = (input[term.feature] - term.mean) * term.scale;
    // The clip as two selections, which the compiler keeps free of branches: which way a term
    // clips changes from term to term, and mispredicted branches made this loop the slowest step
    // of the blocks that score.
    const float above_floor = centred < -bound ? -bound : centred;
    const float clipped = bound < above_floor ? bound : above_floor;
    const float v = centred == centred ? clipped : 0.0f;
    return dsp_ldexp(term.weight, 11 - e) * v;
}

#if ZET_SIMD_AVX2
// The shares of eight terms at a time, added to the sum one by one in term order; returns the first
// term it left. A group with a clip exponent beyond 127, where dsp_ldexp leaves the power of two,
// stops it, and the portable loop goes on from there.
ZET_TARGET_AVX2 std::uint32_t score_terms_avx2(const classifier_term* terms, std::uint32_t count,
                                               const float* input, float& sum) {
    static_assert(sizeof(classifier_term) == 16 && offsetof(classifier_term, scale) == 4 &&
                  offsetof(classifier_term, weight) == 8 && offsetof(classifier_term, mean) == 12);
    const __m256i low_half = _mm256_set1_epi32(0xffff);
    const __m256i largest_e = _mm256_set1_epi32(127);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 negate = _mm256_set1_ps(-0.0f);
    const __m256 unit = _mm256_set1_ps(clip_unit);
    // Lane i of the transposed registers holds term order[i]; the shares are put back in term order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::uint32_t t = 0;
    for (; t + 8 <= count; t += 8) {
        const float* base = reinterpret_cast<const float*>(terms + t);
        // Two terms per register, then a 4 x 4 transpose in each half: terms 0 2 4 6 | 1 3 5 7.
        const __m256 r01 = _mm256_loadu_ps(base);
        const __m256 r23 = _mm256_loadu_ps(base + 8);
        const __m256 r45 = _mm256_loadu_ps(base + 16);
        const __m256 r67 = _mm256_loadu_ps(base + 24);
        const __m256 a = _mm256_unpacklo_ps(r01, r23);
        const __m256 b = _mm256_unpackhi_ps(r01, r23);
        const __m256 c = _mm256_unpacklo_ps(r45, r67);
        const __m256 d = _mm256_unpackhi_ps(r45, r67);
        const __m256i words =
            _mm256_castpd_si256(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(c)));
        const __m256 scale = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(c)));
        const __m256 weight = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(b), _mm256_castps_pd(d)));
        const __m256 mean = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(b), _mm256_castps_pd(d)));
        const __m256i feature = _mm256_and_si256(words, low_half);
        const __m256i e = _mm256_srli_epi32(words, 16);
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(e, largest_e), _mm256_set1_epi32(-1))) break;
        const __m256 bound =
            _mm256_mul_ps(unit, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, bias), 23)));
        const __m256 factor = _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(_mm256_set1_epi32(11), e), bias), 23));
        const __m256 x = _mm256_i32gather_ps(input, feature, 4);
        const __m256 centred = _mm256_mul_ps(_mm256_sub_ps(x, mean), scale);
        const __m256 lowest = _mm256_xor_ps(bound, negate);
        const __m256 above_floor =
            _mm256_blendv_ps(centred, lowest, _mm256_cmp_ps(centred, lowest, _CMP_LT_OQ));
        const __m256 clipped =
            _mm256_blendv_ps(above_floor, bound, _mm256_cmp_ps(bound, above_floor, _CMP_LT_OQ));
        const __m256 v = _mm256_and_ps(clipped, _mm256_cmp_ps(centred, centred, _CMP_EQ_OQ));
        const __m256 share = _mm256_permutevar8x32_ps(_mm256_mul_ps(_mm256_mul_ps(weight, factor), v), order);
        float shares[8];
        _mm256_storeu_ps(shares, share);
        for (const float one : shares) sum += one;
    }
    return t;
}
#endif

}  // namespace

classifier_model_score classifier_score_model(const classifier_model& model, const float* input) {
    return classifier_score_model(model, input, simd_path::portable);
}

classifier_model_score classifier_score_model(const classifier_model& model, const float* input,
                                              simd_path path) {
    float sum = 0.0f;
    const std::uint32_t count = counted_terms(model);
    std::uint32_t t = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) t = score_terms_avx2(model.terms.data(), count, input, sum);
#else
    (void)path;
#endif
    for (; t < count; ++t) sum += term_share(model.terms[t], input);
    const float y = 2.0f * sum * model.k + dsp_ldexp(model.bias, -10);
    float z;
    if (y > score_limit) {
        z = 1.0f;
    } else if (y < -score_limit) {
        z = -1.0f;
    } else {
        z = 8.0f * y;
    }
    return {sum, classifier_sigmoid_exp(z)};
}

void classifier_score_classes(const float* vector, const classifier_class_ref* classes, std::uint32_t count,
                              classifier_scores* scores, simd_path path) {
    float best = -1.0f;
    std::uint32_t winner = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto s = classifier_score_model(*classes[i].model, vector, path);
        scores->sum[classes[i].code] = s.sum;
        scores->probability[classes[i].code] = s.probability;
        if (s.sum > best) {
            best = s.sum;
            winner = classes[i].code;
        }
    }
    scores->winner = winner;
}

void classifier_score_second(const float* vector, const classifier_model* model, classifier_scores* scores,
                             float* scratch, simd_path path) {
    if (scores->winner == 1 || scores->winner == 2) {
        // The 262 halved slots, then the first-stage probabilities in slots 292 to 295; slots 262 to
        // 291 are left as they are (no model reads them).
        std::copy(vector, vector + classifier_vector_size, scratch);
        scratch[292] = 0.5f * scores->probability[1];
        scratch[293] = 0.5f * scores->probability[2];
        scratch[294] = 0.5f * scores->probability[6];
        scratch[295] = 0.5f * scores->probability[5];
        const auto s = classifier_score_model(*model, scratch, path);
        scores->second_sum = s.sum;
        scores->second_probability = s.probability;
    } else {
        scores->second_probability = 0.5f;
        scores->second_sum = 0.0f;
    }
}

void classifier_evaluate(classifier_decision* d, float* vector, classifier_scores* scores, float* scratch) {
    scores->evaluated = 0;
    d->slot_counter += 1;
    if (d->slot_counter == d->frame_length) {
        d->slot_counter = 0;
        d->frame_counter += 1;
    }
    if (d->frame_counter == d->decision_point) {
        d->pending = 1;
        d->frame_counter = d->counter_restart;
        return;
    }
    if (d->pending == 0) return;
    d->pending = 0;
    if (d->classes[0].model == nullptr) return;

    for (std::uint32_t i = 0; i < classifier_vector_size; ++i) vector[i] = vector[i] * 0.5f;
    classifier_score_classes(vector, d->classes.data(), 4, scores, d->path);
    classifier_score_second(vector, d->classes[4].model, scores, scratch, d->path);
    scores->evaluated = 1;
}

}  // namespace zet
