/*
 * Re-pans the block's source pair, four slots of complex QMF rows, over the channels of a wider or
 * equal layout. In each band the steering splits the pair into a directional part, panned to two
 * outputs, and a remainder kept as two ambience rows, which are then added to the outputs by
 * per-output gains. chmix_configure picks the mode table and has to run before chmix_process can
 * do more than pass audio through. chmix_process then runs analysis, steering, centre spread,
 * quarter turns, ambience and finish in that order, each step working on the rows the one before
 * left. Only the state, with its delay ring and analysis, lasts between blocks; the working rows
 * are carved from the caller's scratch at each call.
 */
#include "core/spatial/chmix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/avx2_lanes.h"
#include "dsp/carve.h"
#include "dsp/level.h"

namespace zet {

namespace {

using ring_type = std::array<std::array<float, 4>, chmix_ring_entries + chmix_ring_mirror>;
using row_table = std::array<std::array<cplx*, chmix_slots>, 8>;

// For two sides of unit gain the squares add up to one either way: 2 x 0.7071^2 where the centre
// is emptied, and 0.7071^2 + 2 x 0.5^2 where it keeps 0.7071 of itself.
constexpr float spread_full = 0.70710677f;  // the two lowest bins: all of the centre moves out
constexpr float spread_half = 0.5f;
// Added to a band's S before it divides. A silent band then gives the ratio 0 / 2e-7 = 0, so its
// directional gains are zero and the ambience gains pass the pair through unchanged.
constexpr float sum_floor = 2e-7f;

// Serves both for measuring and for placing, so chmix_size and chmix_init agree only as long as
// both go through these same takes. A counting carver has no memory behind it, hence the return
// before the first write.
chmix_state* chmix_layout(carver& c) {
    auto* state = c.take<chmix_state>();
    auto* ring = c.take<ring_type>();
    if (c.counting()) return nullptr;
    state->ring = ring;
    return state;
}

// The block's working rows, laid out in the scratch at every call.
struct chmix_work {
    std::array<std::array<cplx*, chmix_slots>, 5> sources;  // ambience 1, ambience 2, d1, d2, d3
    row_table outputs;                                      // modes 4 ... 7
    std::array<cplx*, 2 * chmix_slots> scaled;              // the analysis' scaled copy
    std::int32_t* angles;
    float* band_values;
};

// Carves the working rows for chmix_process, or only measures them for chmix_scratch_size. Every
// take comes before the counting check; one placed after it would be missing from the reported
// size.
chmix_work* chmix_scratch_layout(carver& c) {
    auto* w = c.take<chmix_work>();
    // Fifteen sets of rows: 5 sources, 8 output channels and 2 for the scaled pair, which makes 60
    // rows at four slots. The loops below hand them out in that order through one running index.
    std::array<cplx*, 5 * chmix_slots + 8 * chmix_slots + 2 * chmix_slots> rows{};
    for (auto& r : rows) r = static_cast<cplx*>(c.take_bytes(sizeof(cplx) * chmix_row, qmf_row_alignment));
    auto* angles = c.take<std::int32_t>(chmix_bands);
    // Two values per band, passed on to the analysis by chmix_analysis_bind.
    auto* values = c.take<float>(2 * chmix_bands);
    if (c.counting()) return nullptr;
    std::uint32_t n = 0;
    for (auto& src : w->sources)
        for (auto& r : src) r = rows[n++];
    for (auto& ch : w->outputs)
        for (auto& r : ch) r = rows[n++];
    for (auto& r : w->scaled) r = rows[n++];
    w->angles = angles;
    w->band_values = values;
    return w;
}

// Empties the whole ring, mirror included, so that no tap can bring back audio from before a
// reset.
void clear_decorrelator(chmix_state* s) {
    for (auto& e : *s->ring) e = {0.0f, 0.0f, 0.0f, 0.0f};
    s->write_index = 0;
}

// +0 in every part: all bits clear.
void clear_bins(cplx* row, std::uint32_t from, std::uint32_t to) {
    // An empty or reversed range does nothing; without the test the unsigned difference would wrap
    // to a huge length.
    if (to > from) std::memset(row + from, 0, sizeof(cplx) * (to - from));
}

// Finds the segment an angle falls in: the first whose upper bound, itself excluded, lies above
// the index. The segments must therefore be sorted by upper bound. An index past the last bound
// gets the last segment, so a table needs at least one.
const chmix_segment& segment_of(const chmix_mode_table* t, std::int32_t index) {
    for (std::uint32_t i = 0; i < t->segment_count; ++i) {
        if (std::int32_t(t->segments[i].upper) > index) return t->segments[i];
    }
    return t->segments[t->segment_count - 1];
}

cplx mul(float g, cplx v) {
    return {g * v.re, g * v.im};
}

// A band's gains: directional outputs a and b and the two ambiences, each from the source pair.
struct steering_gains {
    // The suffix names the source a gain applies to. These four are half the final gain, and the
    // steering loops double them; the ambience gains are applied as they are.
    float al, ar, bl, br;
    float amb1_l, amb1_r, amb2_l, amb2_r;
};

struct steering_rows {
    const cplx* l;
    const cplx* r;
    cplx* a;
    cplx* b;
    cplx* amb1;
    cplx* amb2;
};

// Writes one slot's bins from up to, but not including, end. The results replace what the four
// target rows held, so bins outside the band keep their contents and the bands can be done one
// after another.
void steer_bins(const steering_gains& g, const steering_rows& x, std::uint32_t from, std::uint32_t end) {
    for (std::uint32_t k = from; k < end; ++k) {
        const cplx l = x.l[k];
        const cplx r = x.r[k];
        x.a[k] = {2.0f * (g.al * l.re + g.ar * r.re), 2.0f * (g.al * l.im + g.ar * r.im)};
        x.b[k] = {2.0f * (g.bl * l.re + g.br * r.re), 2.0f * (g.bl * l.im + g.br * r.im)};
        x.amb1[k] = {g.amb1_l * l.re + g.amb1_r * r.re, g.amb1_l * l.im + g.amb1_r * r.im};
        x.amb2[k] = {g.amb2_l * l.re + g.amb2_r * r.re, g.amb2_l * l.im + g.amb2_r * r.im};
    }
}

#if ZET_SIMD_AVX2
// The lanes of the first `count` complex values of a register, 0 ... 4.
ZET_TARGET_AVX2 __m256i first_values(std::uint32_t count) {
    // Each complex value fills two lanes, so its index appears twice. A count of 3 selects lanes 0
    // to 5, and a count of 0 selects none.
    const __m256i lane = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lane);
}

// A band's gains, each in every lane.
struct steering_lanes {
    __m256 al, ar, bl, br, amb1_l, amb1_r, amb2_l, amb2_r;
};

// One band's values k ... k + 3 of one slot; with a mask, only its lanes are read and written.
template <bool Masked>
ZET_TARGET_AVX2 inline void steer_four(const steering_lanes& g, const steering_rows& x, std::uint32_t k,
                                       __m256i mask) {
    using namespace avx2;
    // A masked load gives zero in the lanes left out and does not touch their memory, so a band
    // may end at the very end of a row.
    const __m256 l = Masked ? _mm256_maskload_ps(&x.l[k].re, mask) : load4(x.l + k);
    const __m256 r = Masked ? _mm256_maskload_ps(&x.r[k].re, mask) : load4(x.r + k);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 va = _mm256_mul_ps(two, add4(_mm256_mul_ps(g.al, l), _mm256_mul_ps(g.ar, r)));
    const __m256 vb = _mm256_mul_ps(two, add4(_mm256_mul_ps(g.bl, l), _mm256_mul_ps(g.br, r)));
    const __m256 v1 = add4(_mm256_mul_ps(g.amb1_l, l), _mm256_mul_ps(g.amb1_r, r));
    const __m256 v2 = add4(_mm256_mul_ps(g.amb2_l, l), _mm256_mul_ps(g.amb2_r, r));
    if (Masked) {
        _mm256_maskstore_ps(&x.a[k].re, mask, va);
        _mm256_maskstore_ps(&x.b[k].re, mask, vb);
        _mm256_maskstore_ps(&x.amb1[k].re, mask, v1);
        _mm256_maskstore_ps(&x.amb2[k].re, mask, v2);
    } else {
        store4(x.a + k, va);
        store4(x.b + k, vb);
        store4(x.amb1 + k, v1);
        store4(x.amb2 + k, v2);
    }
}

// steer_bins over one band of all four slots, four bins at a time; a band's last bins go through
// masked loads and stores, so nothing outside the band is read into a result or written.
ZET_TARGET_AVX2 void steer_band_avx2(const steering_gains& gains,
                                     const std::array<steering_rows, chmix_slots>& rows, std::uint32_t from,
                                     std::uint32_t end) {
    const steering_lanes g{_mm256_set1_ps(gains.al),     _mm256_set1_ps(gains.ar),
                           _mm256_set1_ps(gains.bl),     _mm256_set1_ps(gains.br),
                           _mm256_set1_ps(gains.amb1_l), _mm256_set1_ps(gains.amb1_r),
                           _mm256_set1_ps(gains.amb2_l), _mm256_set1_ps(gains.amb2_r)};
    // For a band of bins 5 to 10, from is 5 and end is 11: whole becomes 9, one full group covers
    // bins 5 to 8, and the mask selects two values for bins 9 and 10.
    const __m256i tail = first_values((end - from) % 4);
    const std::uint32_t whole = from + (end - from) / 4 * 4;
    for (const steering_rows& slot_rows : rows) {
        const steering_rows x = slot_rows;
        std::uint32_t k = from;
        for (; k < whole; k += 4) steer_four<false>(g, x, k, tail);
        if (k < end) steer_four<true>(g, x, k, tail);
    }
}

// row += the sum over i < Sources of g[i] src[i], added in order, from bin 0; returns the first bin
// it left. With a quarter turn the row's signal bins are turned first, as chmix_rotate turns them.
template <std::uint32_t Sources>
ZET_TARGET_AVX2 std::uint32_t mix_row_avx2(cplx* row, const float* g, const cplx* const* src,
                                           std::int8_t turn) {
    using namespace avx2;
    // Once real and imaginary parts are swapped, flipping the even lanes gives (-im, re), a
    // product with i, and flipping the odd lanes gives (im, -re), a product with -i. So 1 + 2i
    // becomes -2 + 1i or 2 - 1i.
    const __m256 sign = turn > 0 ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f)
                                 : _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    // The lanes of the group that holds the last signal bin which are signal bins.
    const __m256 last_signal =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(2 * (chmix_bins % 4))),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    std::uint32_t k = 0;
    for (; k + 4 <= chmix_row; k += 4) {
        __m256 v = add4(scale4(g[0], load4(src[0] + k)), scale4(g[1], load4(src[1] + k)));
        for (std::uint32_t i = 2; i < Sources; ++i) v = add4(v, scale4(g[i], load4(src[i] + k)));
        __m256 r = load4(row + k);
        // Only the row's own content is turned, before the sum v is added; the ambience goes in
        // unturned, as it does when chmix_rotate runs first.
        if (turn != 0 && k < chmix_bins) {
            const __m256 turned = _mm256_xor_ps(_mm256_permute_ps(r, _MM_SHUFFLE(2, 3, 0, 1)), sign);
            // A group that straddles the end of the signal bins takes turned values only below
            // that end. With 77 signal bins, the group from bin 76 would turn bin 76 and leave the
            // other three.
            r = k + 4 <= chmix_bins ? turned : _mm256_blendv_ps(r, turned, last_signal);
        }
        store4(row + k, add4(r, v));
    }
    return k;
}

#endif

// Every band's steering gains, from its smoothed S, D and X and the pan gains of the segment its
// direction falls in (ga1, ga2, gb1, gb2 per band).
struct band_gain_table {
    std::array<steering_gains, chmix_bands> bands;
};

using pan_table = std::array<std::array<float, chmix_bands>, 4>;

// Builds the symmetric matrix [A u; u B] from the band's ratios. Twice that matrix gives the
// directional part of the pair, and the ambience gains are the identity minus it, so direct and
// ambience add back to the source before panning. The pan gains then weight the two directional
// components: ga1 and ga2 for output a, gb1 and gb2 for output b.
steering_gains band_steering_gains(float s_value, float d_value, float x_value, float ga1, float ga2,
                                   float gb1, float gb2) {
    const float sum = std::clamp(s_value + sum_floor, -1.0f, 1.0f);
    // Leaving out the floor, D = S and X = 0 give u = 0 and v = 0.25, so A = 0.5 and B = 0: the
    // first source is all direct, the second all ambience. X = S and D = 0 give A = B = u = 0.25:
    // the direct part is half of l + r on both sides, and equal sources cancel out of the
    // ambience.
    const float u = 0.5f * dsp_clipped_ratio(x_value / 2.0f, sum);
    const float v = 0.5f * dsp_clipped_ratio(d_value / 2.0f, sum);
    const float w = std::sqrt(u * u + v * v);
    // w is at least as large as |v|, so A and B do not go negative beyond rounding. Their product
    // is w^2 - v^2 = u^2, which gives the matrix rank one: it picks out a single direction.
    const float big_a = w + v;
    const float big_b = w - v;
    const float al = ga1 * big_a + ga2 * u, ar = ga1 * u + ga2 * big_b;
    const float bl = gb1 * big_a + gb2 * u, br = gb1 * u + gb2 * big_b;
    const float amb1_l = 1.0f - 2.0f * big_a, amb1_r = -2.0f * u;
    const float amb2_l = -2.0f * u, amb2_r = 1.0f - 2.0f * big_b;
    return {al, ar, bl, br, amb1_l, amb1_r, amb2_l, amb2_r};
}

void band_gains_portable(const chmix_analysis& a, const pan_table& pan, band_gain_table& out) {
    for (std::uint32_t b = 0; b < chmix_bands; ++b)
        out.bands[b] = band_steering_gains(a.sum[b], a.difference[b], a.cross[b], pan[0][b], pan[1][b],
                                           pan[2][b], pan[3][b]);
}

#if ZET_SIMD_AVX2
// dsp_clipped_ratio lane by lane, for values that are numbers: 0 for a tiny divisor, +-1 where the
// numerator's magnitude reaches the divisor's, else the normalised quotient through dsp_recip's
// guess and four refinements, clamped.
ZET_TARGET_AVX2 __m256 clipped_ratio_avx2(__m256 a, __m256 b) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 abs_a = _mm256_and_ps(a, magnitude);
    const __m256 abs_b = _mm256_and_ps(b, magnitude);
    const __m256 scale = avx2::power_of_two8(avx2::normalising_shift8(b));
    const __m256 a_norm = _mm256_mul_ps(a, scale);
    // The reciprocal is worked out on the magnitude alone; the divisor's sign is put back into r
    // afterwards.
    const __m256 x = _mm256_and_ps(_mm256_mul_ps(b, scale), magnitude);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    // The value sought is 1 / (2x). Both lines are exact at an end of the range 0.5 to 1: 2(1 - x)
    // gives 1 at x = 0.5, and 1 - x/2 gives 0.5 at x = 1.
    __m256 g = _mm256_blendv_ps(_mm256_mul_ps(two, _mm256_sub_ps(one, x)),
                                _mm256_sub_ps(one, _mm256_mul_ps(x, _mm256_set1_ps(0.5f))),
                                _mm256_cmp_ps(x, _mm256_set1_ps(0.707122802734375f), _CMP_GT_OQ));
    // Each pass is a Newton step, g += 2(0.5 - xg)g, which settles where xg = 0.5. For x = 0.75
    // the guess 0.625 becomes 0.6641 after one pass, on its way to 0.6667.
    for (int k = 0; k < 4; ++k)
        g = _mm256_add_ps(
            g,
            _mm256_mul_ps(two, _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(0.5f), _mm256_mul_ps(x, g)), g)));
    const __m256 b_negative = _mm256_cmp_ps(b, zero, _CMP_LT_OQ);
    const __m256 r = _mm256_xor_ps(g, _mm256_and_ps(b_negative, sign));
    // a_norm times r is half the quotient, so clamping it to +-0.5 and doubling gives a result
    // within +-1.
    __m256 ratio = _mm256_mul_ps(two, avx2::clamp8(_mm256_mul_ps(a_norm, r), -0.5f, 0.5f));
    const __m256 same_sign = _mm256_xor_ps(_mm256_cmp_ps(a, zero, _CMP_GE_OQ), b_negative);  // a < 0 == b < 0
    const __m256 whole = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), one, same_sign);
    ratio = _mm256_blendv_ps(ratio, whole, _mm256_cmp_ps(abs_a, abs_b, _CMP_GE_OQ));
    // Has to be the last choice: with a = 1 and b = 0 the step before has already selected +1, and
    // the tiny divisor must turn that into 0.
    return _mm256_blendv_ps(ratio, zero,
                            _mm256_cmp_ps(abs_b, _mm256_set1_ps(4.999999969612645e-09f), _CMP_LE_OQ));
}

// band_gains_portable eight bands at a time; false, with nothing written, when a band's S, D or X
// is not a number (the portable loop then takes them all).
ZET_TARGET_AVX2 bool band_gains_avx2(const chmix_analysis& a, const pan_table& pan, band_gain_table& out) {
    // The band count rounded up to whole registers; 20 bands would take 24 lanes. The zero-filled
    // padding lanes compute ordinary values that are not copied out.
    constexpr std::uint32_t padded = (chmix_bands + 7) / 8 * 8;
    std::array<float, padded> s_values{}, d_values{}, x_values{};
    std::array<std::array<float, padded>, 4> pans{};
    std::copy(a.sum.begin(), a.sum.end(), s_values.begin());
    std::copy(a.difference.begin(), a.difference.end(), d_values.begin());
    std::copy(a.cross.begin(), a.cross.end(), x_values.begin());
    for (std::uint32_t i = 0; i < 4; ++i) std::copy(pan[i].begin(), pan[i].end(), pans[i].begin());
    std::array<std::array<float, padded>, 8> gains;
    __m256 unordered = _mm256_setzero_ps();
    for (std::uint32_t b = 0; b < padded; b += 8) {
        const __m256 sv = _mm256_loadu_ps(&s_values[b]);
        const __m256 dv = _mm256_loadu_ps(&d_values[b]);
        const __m256 xv = _mm256_loadu_ps(&x_values[b]);
        // A value compares as unordered with itself only if it is NaN. The flags gather over all
        // the bands and are tested once, after the loop.
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(sv, sv, _CMP_UNORD_Q));
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(dv, dv, _CMP_UNORD_Q));
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(xv, xv, _CMP_UNORD_Q));
        const __m256 two = _mm256_set1_ps(2.0f);
        const __m256 half = _mm256_set1_ps(0.5f);
        const __m256 sum = avx2::clamp8(_mm256_add_ps(sv, _mm256_set1_ps(sum_floor)), -1.0f, 1.0f);
        const __m256 u = _mm256_mul_ps(half, clipped_ratio_avx2(_mm256_div_ps(xv, two), sum));
        const __m256 v = _mm256_mul_ps(half, clipped_ratio_avx2(_mm256_div_ps(dv, two), sum));
        const __m256 w = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v)));
        const __m256 big_a = _mm256_add_ps(w, v);
        const __m256 big_b = _mm256_sub_ps(w, v);
        const __m256 ga1 = _mm256_loadu_ps(&pans[0][b]), ga2 = _mm256_loadu_ps(&pans[1][b]);
        const __m256 gb1 = _mm256_loadu_ps(&pans[2][b]), gb2 = _mm256_loadu_ps(&pans[3][b]);
        const __m256 one = _mm256_set1_ps(1.0f);
        const __m256 minus_two_u = _mm256_mul_ps(_mm256_set1_ps(-2.0f), u);
        // The order matches the members of steering_gains, which the copy into out below relies
        // on.
        const __m256 lanes[8] = {
            _mm256_add_ps(_mm256_mul_ps(ga1, big_a), _mm256_mul_ps(ga2, u)),
            _mm256_add_ps(_mm256_mul_ps(ga1, u), _mm256_mul_ps(ga2, big_b)),
            _mm256_add_ps(_mm256_mul_ps(gb1, big_a), _mm256_mul_ps(gb2, u)),
            _mm256_add_ps(_mm256_mul_ps(gb1, u), _mm256_mul_ps(gb2, big_b)),
            _mm256_sub_ps(one, _mm256_mul_ps(two, big_a)),
            minus_two_u,
            minus_two_u,
            _mm256_sub_ps(one, _mm256_mul_ps(two, big_b)),
        };
        for (std::uint32_t i = 0; i < 8; ++i) _mm256_storeu_ps(&gains[i][b], lanes[i]);
    }
    // This comes before the first write to out, so on false the portable loop starts from an
    // untouched table.
    if (_mm256_movemask_ps(unordered) != 0) return false;
    for (std::uint32_t b = 0; b < chmix_bands; ++b)
        out.bands[b] = {gains[0][b], gains[1][b], gains[2][b], gains[3][b],
                        gains[4][b], gains[5][b], gains[6][b], gains[7][b]};
    return true;
}
#endif

// Pans the direct part of every band to the two channels of the segment its angle picks, and
// leaves the remainder in sources[0] and sources[1]. The analysis results and s->angles must
// already belong to this block.
void chmix_apply_band_steering(chmix_state* s, const row_table& block, const row_table& out,
                               const std::array<std::array<cplx*, chmix_slots>, 5>& sources,
                               const row_table& spare) {
    const chmix_analysis& a = s->analysis;
    const chmix_mode_table* t = s->table;
    const std::uint32_t first = s->source[0];
    const std::uint32_t second = s->source[1];
    // Every output is silent outside the bands it is steered to. The outputs may be the block's own
    // rows (modes 1 to 3, which leave the spare rows unused): then the pair is read from a copy, so
    // that the outputs can be cleared at once and each band writes only its own two.
    std::array<const cplx*, chmix_slots> left{};
    std::array<const cplx*, chmix_slots> right{};
    // Tells the in-place case by address, so the caller has to pass the very same table object; an
    // equal copy of the pointers would not be recognised, and the source pair could be cleared
    // before it is read.
    const bool in_place = &out == &block;
    for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
        left[slot] = block[first][slot];
        right[slot] = block[second][slot];
        if (in_place) {
            qmf_row_copy(spare[0][slot], block[first][slot], chmix_row);
            qmf_row_copy(spare[1][slot], block[second][slot], chmix_row);
            left[slot] = spare[0][slot];
            right[slot] = spare[1][slot];
        }
        // Only the channels in the mode's output list are cleared. A segment that steered to any
        // other channel would leave old scratch contents around its band.
        for (std::uint32_t o = 0; o < s->output_count; ++o)
            clear_bins(out[t->outputs[o].channel][slot], 0, chmix_row);
    }
    // Segments and pan gains are looked up for all bands first, so that the gains can be computed
    // several bands at a time.
    std::array<const chmix_segment*, chmix_bands> segments;
    pan_table pan;
    for (std::uint32_t band = 0; band < chmix_bands; ++band) {
        segments[band] = &segment_of(t, s->angles[band]);
        for (std::uint32_t i = 0; i < 4; ++i) pan[i][band] = segments[band]->gain[i];
    }
    band_gain_table gains;
#if ZET_SIMD_AVX2
    if (s->path != simd_path::avx2 || !band_gains_avx2(a, pan, gains))
#endif
        band_gains_portable(a, pan, gains);

    // Bands lie end to end: an edge is one band's exclusive end and the next one's start. With
    // edges 2, 2, 5 the second band is empty and skipped, and the third covers bins 2 to 4.
    std::uint32_t start = 0;
    for (std::uint32_t band = 0; band < chmix_bands; ++band) {
        const std::uint32_t end = a.band_edges[band];
        if (end <= start) continue;
        const chmix_segment& seg = *segments[band];
        const steering_gains& g = gains.bands[band];
#if ZET_SIMD_AVX2
        if (s->path == simd_path::avx2) {
            std::array<steering_rows, chmix_slots> rows;
            for (std::uint32_t slot = 0; slot < chmix_slots; ++slot)
                rows[slot] = {
                    left[slot],       right[slot],     out[seg.channel_a][slot], out[seg.channel_b][slot],
                    sources[0][slot], sources[1][slot]};
            steer_band_avx2(g, rows, start, end);
            start = end;
            continue;
        }
#endif
        for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
            const steering_rows rows{
                left[slot],       right[slot],     out[seg.channel_a][slot], out[seg.channel_b][slot],
                sources[0][slot], sources[1][slot]};
            steer_bins(g, rows, start, end);
        }
        start = end;
    }
    // The band loop writes the ambience only up to the last band edge, but mixing reads whole
    // rows, so the rest of these scratch rows must be zeroed. The last edge has to reach
    // chmix_bins, or a gap would stay unset.
    for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
        clear_bins(sources[0][slot], chmix_bins, chmix_row);
        clear_bins(sources[1][slot], chmix_bins, chmix_row);
    }
}

// Moves part of the centre, channel 2, to the four targets set in chmix_configure, in the two
// lowest bands only. A centre bin of 1.0 in the first band becomes 0 and adds 0.7071 times its
// gain to each target; in the second it becomes 0.7071 and adds 0.5 times the gain.
void chmix_centre_spread_process(const chmix_state* s, const row_table& out) {
    const std::uint32_t e0 = s->analysis.band_edges[0];
    const std::uint32_t e1 = s->analysis.band_edges[1];
    for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
        cplx* centre = out[2][slot];
        for (std::uint32_t k = 0; k < e1; ++k) {
            // The old value is kept because the centre is overwritten before its shares are handed
            // out.
            const cplx c = centre[k];
            const bool lowest = k < e0;
            centre[k] = lowest ? cplx{0.0f, 0.0f} : mul(spread_full, c);
            const float share = lowest ? spread_full : spread_half;
            // The target bin is read again for each entry, so a channel listed twice receives both
            // shares.
            for (const auto& target : s->centre_targets) {
                cplx& x = out[target.channel][slot][k];
                const cplx add = mul(target.gain, mul(share, c));
                x = {x.re + add.re, x.im + add.im};
            }
        }
    }
}

// The AVX2 path turns an output as it adds the ambience to it; the other paths turn every output
// first (chmix_rotate). Nothing lies between the two steps, so either way gives the same values.
bool turns_while_mixing(const chmix_state* s) {
    return s->path == simd_path::avx2;
}

std::int8_t turn_of(const chmix_state* s, const chmix_output& e) {
    // Gives 0 when chmix_rotate has already done the turn, so that no output is turned twice.
    return turns_while_mixing(s) ? e.quarter_turn : std::int8_t{0};
}

// Runs after the centre spread and before the ambience, so the spread centre turns with the direct
// part while the ambience does not.
void chmix_rotate(const chmix_state* s, const row_table& out) {
    if (turns_while_mixing(s)) return;
    for (std::uint32_t o = 0; o < s->output_count; ++o) {
        const chmix_output& e = s->table->outputs[o];
        if (e.quarter_turn == 0) continue;
        for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
            cplx* row = out[e.channel][slot];
            for (std::uint32_t k = 0; k < chmix_bins; ++k) {
                // Both parts of the new value need the old one, so it is copied before the write.
                const cplx v = row[k];
                row[k] = e.quarter_turn > 0 ? cplx{-v.im, v.re} : cplx{v.im, -v.re};
            }
        }
    }
}

// Makes three further source rows for one slot by pairing the two ambiences at different delays.
// Each bin has its own stretch of one shared ring, and all stretches move back one entry per slot,
// so slots must come in time order. Reading comes before writing: a tap of 0 fetches the previous
// slot, not the current one.
void chmix_decorrelate(chmix_state* s, const std::array<std::array<cplx*, chmix_slots>, 5>& src,
                       std::uint32_t slot) {
    ring_type& ring = *s->ring;
    const cplx* amb1 = src[0][slot];
    const cplx* amb2 = src[1][slot];
    cplx* d1 = src[2][slot];
    cplx* d2 = src[3][slot];
    cplx* d3 = src[4][slot];
    std::uint32_t start = std::uint32_t(s->write_index);
    for (std::uint32_t k = 0; k < chmix_decorrelator_bins; ++k) {
        const chmix_delay_line& line = chmix_delay_lines[k];
        // The index is not wrapped here; a tap that runs past the end lands in the mirror. With
        // 100 entries, start 98 and tap 5 read entry 103, the copy of entry 3. No tap may
        // therefore exceed chmix_ring_mirror.
        const auto& e0 = ring[start + line.tap0];
        const auto& e1 = ring[start + line.tap1];
        const auto& e3 = ring[start + line.tap3];
        // An entry holds both real parts, then both imaginary parts. Each output adds ambience 1
        // from one tap to ambience 2 from another, and the three pairs of taps all differ.
        d1[k] = {e0[0] + e1[1], e0[2] + e1[3]};
        d2[k] = {e3[0] + e0[1], e3[2] + e0[3]};
        d3[k] = {e1[0] + e3[1], e1[2] + e3[3]};
        // Steps to the next bin's stretch. The writing loop below must take the same steps, or the
        // bins would read each other's history.
        start = (start + line.length) % chmix_ring_entries;
    }
    for (std::uint32_t k = chmix_decorrelator_bins; k < chmix_row; ++k) {
        d1[k] = d2[k] = d3[k] = {0.0f, 0.0f};
    }
    // Stepping back makes every stored entry one slot older without moving it; index 0 wraps to
    // the end. The new entry of one bin takes the place of the oldest entry of the bin before it.
    s->write_index = s->write_index == 0 ? std::int32_t(chmix_ring_entries - 1) : s->write_index - 1;
    start = std::uint32_t(s->write_index);
    for (std::uint32_t k = 0; k < chmix_decorrelator_bins; ++k) {
        const std::array<float, 4> pair{amb1[k].re, amb2[k].re, amb1[k].im, amb2[k].im};
        ring[start] = pair;
        // Keeps the mirror equal to the ring's first entries, which the unwrapped reads depend on.
        if (start < chmix_ring_mirror) ring[start + chmix_ring_entries] = pair;
        start = (start + chmix_delay_lines[k].length) % chmix_ring_entries;
    }
}

// Adds both ambiences and the three delayed rows to each output, weighted by its speaker gains.
// chmix_decorrelate must have filled rows 2 to 4 for every slot first.
void chmix_mix_sources(const chmix_state* s, const row_table& out,
                       const std::array<std::array<cplx*, chmix_slots>, 5>& src) {
    for (std::uint32_t o = 0; o < s->output_count; ++o) {
        const chmix_output& e = s->table->outputs[o];
        const auto& g = e.speaker_gains;
        for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
            cplx* row = out[e.channel][slot];
            std::uint32_t from = 0;
#if ZET_SIMD_AVX2
            if (s->path == simd_path::avx2) {
                const cplx* rows[5] = {src[0][slot], src[1][slot], src[2][slot], src[3][slot], src[4][slot]};
                from = mix_row_avx2<5>(row, g.data(), rows, turn_of(s, e));
            }
#endif
            for (std::uint32_t k = from; k < chmix_row; ++k) {
                // The sources are summed first and the row is added last, in the same order as in
                // mix_row_avx2, because another order could round differently.
                float re = g[0] * src[0][slot][k].re + g[1] * src[1][slot][k].re;
                float im = g[0] * src[0][slot][k].im + g[1] * src[1][slot][k].im;
                re = re + g[2] * src[2][slot][k].re;
                im = im + g[2] * src[2][slot][k].im;
                re = re + g[3] * src[3][slot][k].re;
                im = im + g[3] * src[3][slot][k].im;
                re = re + g[4] * src[4][slot][k].re;
                im = im + g[4] * src[4][slot][k].im;
                row[k] = {row[k].re + re, row[k].im + im};
            }
        }
    }
}

// Speaker playback uses all five sources; any other value mixes just the two ambiences with the
// virtualizer gains. The ring stands still in that case, and chmix_configure clears it when the
// speaker value changes, so old history does not return.
void chmix_ambience_process(chmix_state* s, const row_table& out,
                            const std::array<std::array<cplx*, chmix_slots>, 5>& src) {
    if (s->speaker == 1) {
        for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) chmix_decorrelate(s, src, slot);
        chmix_mix_sources(s, out, src);
        return;
    }
    for (std::uint32_t o = 0; o < s->output_count; ++o) {
        const chmix_output& e = s->table->outputs[o];
        const auto& g = e.virtualizer_gains;
        for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
            cplx* row = out[e.channel][slot];
            std::uint32_t from = 0;
#if ZET_SIMD_AVX2
            if (s->path == simd_path::avx2) {
                const cplx* rows[2] = {src[0][slot], src[1][slot]};
                from = mix_row_avx2<2>(row, g.data(), rows, turn_of(s, e));
            }
#endif
            for (std::uint32_t k = from; k < chmix_row; ++k) {
                const float re = g[0] * src[0][slot][k].re + g[1] * src[1][slot][k].re;
                const float im = g[0] * src[0][slot][k].im + g[1] * src[1][slot][k].im;
                row[k] = {row[k].re + re, row[k].im + im};
            }
        }
    }
}

void add_rows(cplx* dst, const cplx* src) {
    for (std::uint32_t k = 0; k < chmix_row; ++k) dst[k] = {dst[k].re + src[k].re, dst[k].im + src[k].im};
}

// Equal-count modes: the front pair is replaced by its spread, the spread's other channels are laid
// over what the input already had.
void finish_front_and_surrounds(const row_table& block, const row_table& out, std::uint32_t slot) {
    qmf_row_copy(block[0][slot], out[0][slot], chmix_row);
    qmf_row_copy(block[1][slot], out[1][slot], chmix_row);
    add_rows(block[4][slot], out[4][slot]);
    add_rows(block[5][slot], out[5][slot]);
}

// Modes 6 and 7: as 4 and 5, with the backs added too; mode 6 also adds the centre.
void chmix_finish_eight(chmix_mode mode, const row_table& block, const row_table& out, std::uint32_t slot) {
    finish_front_and_surrounds(block, out, slot);
    add_rows(block[6][slot], out[6][slot]);
    add_rows(block[7][slot], out[7][slot]);
    if (mode == 6) add_rows(block[2][slot], out[2][slot]);
}

// Combines the spread with the input where the two lie in separate rows, modes 4 to 7. Mode 3
// worked on the block's own rows and needs nothing more; modes 1 and 2 also did, but channel 3 is
// silenced whatever it held.
void chmix_finish(const chmix_state* s, const row_table& block, const row_table& out) {
    const chmix_mode m = s->mode;
    for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) {
        if (m == 1 || m == 2) {
            clear_bins(block[3][slot], 0, chmix_row);
        } else if (m == 4 || m == 5) {
            finish_front_and_surrounds(block, out, slot);
            // Mode 5 leaves the input's centre as it was and drops whatever was steered to the
            // centre.
            if (m == 4) add_rows(block[2][slot], out[2][slot]);
        } else if (m == 6 || m == 7) {
            chmix_finish_eight(m, block, out, slot);
        }
    }
}

}  // namespace

// Maps a channel layout to a row of the mode table; 0 means no match, and chmix_process then
// leaves the audio as it is. With equal counts, a non-zero variant picks the mode that adds
// nothing to the centre.
chmix_mode chmix_select_mode(std::uint32_t inputs, std::uint32_t target, std::int32_t variant) {
    if (inputs == 2 && target == 6) return 1;
    if (inputs == 2 && target == 8) return 2;
    if (inputs == 6 && target == 8) return 3;
    if (inputs == 6 && target == 6) return variant == 0 ? 4 : 5;
    if (inputs == 8 && target == 8) return variant == 0 ? 6 : 7;
    return 0;
}

std::size_t chmix_size() {
    carver c(nullptr);
    chmix_layout(c);
    return c.used();
}

std::size_t chmix_scratch_size() {
    carver c(nullptr);
    chmix_scratch_layout(c);
    return c.used();
}

// The memory must hold at least chmix_size() bytes. Audio passes through the mixing steps only
// after chmix_configure has chosen a mode.
chmix_state* chmix_init(std::uint32_t module_rate, void* memory) {
    carver c(memory);
    chmix_state* s = chmix_layout(c);
    // Resetting the whole state wipes the ring pointer that chmix_layout has just set, so it is
    // saved and put back. The ring can be cleared only after that.
    ring_type* ring = s->ring;
    *s = chmix_state{};
    s->ring = ring;
    s->table = &chmix_modes[1];
    clear_decorrelator(s);
    chmix_analysis_init(&s->analysis);
    chmix_analysis_set_rate(&s->analysis, module_rate);
    s->path = simd_widest_path();
    // The analysis follows the same instruction path as the mixing.
    s->analysis.path = s->path;
    return s;
}

// Sets up the mode for the blocks that follow and can be called again with the same values without
// disturbing the running history. It returns 0 even when no mode fits.
int chmix_configure(chmix_state* s, std::uint32_t inputs, std::uint32_t target, std::int32_t variant,
                    std::int32_t centre_spread_allowed, std::int32_t speaker) {
    const std::uint32_t mode = chmix_select_mode(inputs, target, variant);
    // Changing to mode 0 clears nothing by itself, but s->mode then holds 0, so the next real mode
    // counts as a change and starts with empty history.
    const bool changed = mode != 0 && mode != s->mode;
    s->mode = mode;
    // The old speaker value is compared here, so it must not be overwritten any earlier.
    if (changed || speaker != s->speaker) {
        clear_decorrelator(s);
        chmix_analysis_reset(&s->analysis);
    }
    s->speaker = speaker;
    if (mode == 0) {
        s->output_count = 0;
        s->centre_spread = 0;
        return 0;
    }
    s->table = &chmix_modes[mode];
    s->source = s->table->source;
    s->output_count = s->table->output_count;
    s->centre_spread =
        (centre_spread_allowed == 1 && (mode == 1 || mode == 2 || mode == 4 || mode == 6)) ? 1 : 0;
    // The gains at 0 and 2 apply to the first source, those at 1 and 3 to the second. The spread
    // centre thus goes where the segment for index 0 sends the first source and the segment for
    // index 511 sends the second.
    const chmix_segment& low = segment_of(s->table, 0);
    const chmix_segment& mid = segment_of(s->table, 511);
    s->centre_targets = {chmix_centre_target{low.channel_a, low.gain[0]},
                         {low.channel_b, low.gain[2]},
                         {mid.channel_a, mid.gain[1]},
                         {mid.channel_b, mid.gain[3]}};
    return 0;
}

// Forgets the audio history but keeps the chosen mode, table and speaker setting.
void chmix_reset(chmix_state* s) {
    clear_decorrelator(s);
    chmix_analysis_reset(&s->analysis);
}

// Works on the buffer in place. Outside mode 0 it needs four slots, plane pointers for all eight
// channels however many carry audio, and a scratch of at least chmix_scratch_size() bytes.
int chmix_process(chmix_state* s, qmf_buffer* buffer, std::uint32_t target, void* scratch) {
    if (s->mode == 0) {
        // No layout: the audio stays as it is. Channels the block does not carry are silent, so that
        // whatever reads the wider block reads nothing left over from earlier blocks.
        for (std::uint32_t ch = buffer->channels; ch < target && ch < buffer->plane_capacity; ++ch) {
            for (std::uint32_t slot = 0; slot < buffer->slots; ++slot)
                clear_bins(buffer->planes[ch][slot], 0, buffer->row_capacity);
        }
        buffer->channels = target;
        return 0;
    }
    // Copying and mixing run over the full chmix_row, so anything left above the signal bins would
    // be spread to other channels.
    for (std::uint32_t ch = 0; ch < buffer->channels; ++ch) {
        for (std::uint32_t slot = 0; slot < buffer->slots; ++slot)
            clear_bins(buffer->planes[ch][slot], chmix_bins, chmix_row);
    }

    carver c(scratch);
    chmix_work* w = chmix_scratch_layout(c);
    // The scratch may lie elsewhere at the next call, so these pointers are set anew for each
    // block and mean nothing after it.
    chmix_analysis_bind(&s->analysis, w->scaled.data(), w->band_values);
    s->angles = w->angles;

    row_table block{};
    for (std::uint32_t ch = 0; ch < 8; ++ch) {
        for (std::uint32_t slot = 0; slot < chmix_slots; ++slot) block[ch][slot] = buffer->planes[ch][slot];
    }
    // Both choices are tables of the same type, so the reference binds to one of them without a
    // copy. The address test in chmix_apply_band_steering depends on this.
    const row_table& out = s->mode <= 3 ? block : w->outputs;

    const cplx* const first[chmix_slots] = {block[s->source[0]][0], block[s->source[0]][1],
                                            block[s->source[0]][2], block[s->source[0]][3]};
    const cplx* const second[chmix_slots] = {block[s->source[1]][0], block[s->source[1]][1],
                                             block[s->source[1]][2], block[s->source[1]][3]};
    // Must see the pair before the steering, which in modes 1 to 3 overwrites the block's rows.
    chmix_normalise_block(&s->analysis, first, second);
    chmix_band_angles(s->angles, &s->analysis);

    chmix_apply_band_steering(s, block, out, w->sources, w->outputs);
    if (s->centre_spread != 0) chmix_centre_spread_process(s, out);
    chmix_rotate(s, out);
    chmix_ambience_process(s, out, w->sources);
    chmix_finish(s, block, out);
    buffer->channels = target;
    return 0;
}

}  // namespace zet
