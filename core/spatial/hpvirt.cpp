/*
 * Renders a multichannel block to two ears in place, slot by slot. The input rows become four
 * feeds, the delay network turns these into four room rows, direct and room sound are mixed into
 * render rows, and the combine step filters those into planes 0 and 1. Each stage reads what the
 * one before it wrote, so their order is fixed. Between slots, sound is kept in the delay lines'
 * rows alone; the work rows are scratch. With AVX2 chosen, a vector step does the bins in groups
 * of four and the portable step finishes the rest.
 */
#include "core/spatial/hpvirt.h"

#include <algorithm>

#include "dsp/avx2_lanes.h"
#include "dsp/carve.h"
#include "dsp/complex_rows.h"

namespace zet {

namespace {

constexpr std::array<std::int32_t, hpvirt_lines> line_lengths{10, 14, 13, 17};  // rows, every rate
// Must stay the sum of line_lengths, 10 + 14 + 13 + 17, because hpvirt_layout takes this many rows
// and then deals them out by length.
constexpr std::int32_t total_line_rows = 54;

// Feedback matrix (orthogonal): row k gives line k's new input from the line sums q0 ... q3.
constexpr std::array<std::array<float, hpvirt_lines>, hpvirt_lines> feedback{{
    {-0.15244f, -0.100363f, 0.298118f, 0.936918f},
    {-0.905755f, 0.211055f, -0.367428f, -0.00785f},
    {0.016285f, 0.882218f, 0.467714f, -0.051669f},
    {-0.395102f, -0.408748f, 0.74657f, -0.345621f},
}};

// Feed gains of the lines: 0 from the right front, 1 from the left front, 2 and 3 from the centre
// and a surround side each.
constexpr float feed_front = 0.656f;
constexpr float feed_centre = 0.278f;
constexpr float feed_surround = 0.672f;
constexpr float back_share = 0.5f;  // each back goes half to its side, half to the middle behind

// Runs with a counting carver to measure and on real memory to place, so both passes must take the
// same objects in the same order. While counting it returns before anything is written, as no
// storage stands behind the pointers. Zeroing the rows and choosing the table and path are left to
// hpvirt_init.
hpvirt_state* hpvirt_layout(carver& c) {
    auto* s = c.take<hpvirt_state>();
    auto* rows = c.take<hpvirt_row_type>(total_line_rows, qmf_row_alignment);
    if (c.counting()) return nullptr;
    hpvirt_row_type* next = rows;
    for (std::uint32_t i = 0; i < hpvirt_lines; ++i) {
        s->lines[i] = {0, line_lengths[i], next};
        next += line_lengths[i];
    }
    return s;
}

// Scratch rows of one slot. The feed step fills feeds, the reverb step reads them and fills
// outputs, and the render step mixes outputs with the input into render. Nothing here has to
// survive the slot except silent, which is zeroed once per block and must not be written after
// that.
struct hpvirt_work {
    std::array<hpvirt_row_type*, hpvirt_lines> feeds;
    std::array<hpvirt_row_type*, hpvirt_lines> outputs;  // u_i, what each line delivers
    std::array<hpvirt_row_type*, 6> render;
    hpvirt_row_type* silent;  // stands in for the positions the block does not carry
};

hpvirt_work hpvirt_scratch_layout(carver& c) {
    hpvirt_work w{};
    for (auto& r : w.feeds) r = c.take<hpvirt_row_type>(1, qmf_row_alignment);
    for (auto& r : w.outputs) r = c.take<hpvirt_row_type>(1, qmf_row_alignment);
    for (auto& r : w.render) r = c.take<hpvirt_row_type>(1, qmf_row_alignment);
    w.silent = c.take<hpvirt_row_type>(1, qmf_row_alignment);
    return w;
}

cplx cmul(cplx a, cplx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
cplx add(cplx a, cplx b) {
    return {a.re + b.re, a.im + b.im};
}
cplx sub(cplx a, cplx b) {
    return {a.re - b.re, a.im - b.im};
}
cplx scale(float g, cplx a) {
    return {g * a.re, g * a.im};
}

// Line k's new row: the feedback matrix's row k applied to the line sums q0 ... q3.
void hpvirt_reverb_mix(const std::array<hpvirt_row_type, hpvirt_lines>& q, std::uint32_t line,
                       hpvirt_row_type& dst, std::uint32_t from, std::uint32_t n) {
    for (std::uint32_t k = from; k < n; ++k) {
        cplx v = scale(feedback[line][0], q[0][k]);
        for (std::uint32_t i = 1; i < hpvirt_lines; ++i) v = add(v, scale(feedback[line][i], q[i][k]));
        dst[k] = v;
    }
}

#if ZET_SIMD_AVX2
// The portable steps four values at a time, in their order; each returns how many values it did.
ZET_TARGET_AVX2 std::uint32_t hpvirt_feed_sums_avx2(const hpvirt_row_type& feed, const hpvirt_row_type& u,
                                                    hpvirt_row_type& q, std::uint32_t n) {
    std::uint32_t k = 0;
    // Takes whole groups only: with n = 77 it does 76 bins and returns 76, which leaves bin 76 to
    // the portable loop.
    for (; k + 4 <= n; k += 4) avx2::store4(&q[k], avx2::add4(avx2::load4(&feed[k]), avx2::load4(&u[k])));
    return k;
}

ZET_TARGET_AVX2 std::uint32_t hpvirt_reverb_mix_avx2(const std::array<hpvirt_row_type, hpvirt_lines>& q,
                                                     std::uint32_t line, hpvirt_row_type& dst,
                                                     std::uint32_t n) {
    using namespace avx2;
    std::uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m256 v = scale4(feedback[line][0], load4(&q[0][k]));
        for (std::uint32_t i = 1; i < hpvirt_lines; ++i)
            v = add4(v, scale4(feedback[line][i], load4(&q[i][k])));
        store4(&dst[k], v);
    }
    return k;
}
#endif

// One slot of the delay network: every line delivers its row of delay - 1 slots ago through its
// filter (u), adds its feed (q), and the matrix mix of all q becomes the lines' new rows.
void hpvirt_reverb_step(hpvirt_state* s, const hpvirt_work& w, std::uint32_t n) {
    const hpvirt_table& t = *s->table;
    std::array<hpvirt_row_type, hpvirt_lines> q;
    for (std::uint32_t i = 0; i < hpvirt_lines; ++i) {
        hpvirt_line& line = s->lines[i];
        const hpvirt_row_type& delayed = line.rows[(line.write_index + t.line_delays[i] - 1) % line.length];
        hpvirt_row_type& u = *w.outputs[i];
        // Line i's filter on the row it delivers: u = filter x delayed row, per bin.
        complex_rows_multiply(s->path, t.line_filters[i].data(), delayed.data(), u.data(), n);
        std::uint32_t k = 0;
#if ZET_SIMD_AVX2
        if (s->path == simd_path::avx2) k = hpvirt_feed_sums_avx2(*w.feeds[i], u, q[i], n);
#endif
        for (; k < n; ++k) q[i][k] = add((*w.feeds[i])[k], u[k]);
    }
    // Runs after the first loop has finished, since each new row needs q of all four lines. The
    // row at write_index is the ring's oldest and has already been read above if the delay reaches
    // that far, so it can be overwritten.
    for (std::uint32_t line = 0; line < hpvirt_lines; ++line) {
        hpvirt_line& l = s->lines[line];
        std::uint32_t done = 0;
#if ZET_SIMD_AVX2
        if (s->path == simd_path::avx2) done = hpvirt_reverb_mix_avx2(q, line, l.rows[l.write_index], n);
#endif
        hpvirt_reverb_mix(q, line, l.rows[l.write_index], done, n);
        l.write_index = l.write_index == 0 ? l.length - 1 : l.write_index - 1;
    }
}

// The rows of one slot by position; positions the block does not carry read a silent row.
struct hpvirt_slot_rows {
    const cplx* left;
    const cplx* right;
    const cplx* centre;
    const cplx* left_surround;
    const cplx* right_surround;
    const cplx* left_back;
    const cplx* right_back;
};

// Feeds of the four lines: 0 from the right front, 1 from the left front, 2 and 3 from the centre
// and a side's surrounds.
void hpvirt_feed_six(const hpvirt_slot_rows& in, const hpvirt_work& w, std::uint32_t from, std::uint32_t n) {
    for (std::uint32_t k = from; k < n; ++k) {
        (*w.feeds[0])[k] = scale(-feed_front, in.right[k]);
        (*w.feeds[1])[k] = scale(feed_front, in.left[k]);
        (*w.feeds[2])[k] = add(scale(feed_centre, in.centre[k]), scale(feed_surround, in.left_surround[k]));
        (*w.feeds[3])[k] = add(scale(feed_centre, in.centre[k]), scale(feed_surround, in.right_surround[k]));
    }
}

// As hpvirt_feed_six, with each back added to its own side's line at the full surround gain; the
// halving by back_share applies to the direct sound only. It also serves channel counts other than
// six, whose missing rows are silent.
void hpvirt_feed_eight(const hpvirt_slot_rows& in, const hpvirt_work& w, std::uint32_t from,
                       std::uint32_t n) {
    for (std::uint32_t k = from; k < n; ++k) {
        (*w.feeds[0])[k] = scale(-feed_front, in.right[k]);
        (*w.feeds[1])[k] = scale(feed_front, in.left[k]);
        (*w.feeds[2])[k] =
            add(add(scale(feed_centre, in.centre[k]), scale(feed_surround, in.left_surround[k])),
                scale(feed_surround, in.left_back[k]));
        (*w.feeds[3])[k] =
            add(add(scale(feed_centre, in.centre[k]), scale(feed_surround, in.right_surround[k])),
                scale(feed_surround, in.right_back[k]));
    }
}

#if ZET_SIMD_AVX2
// Both feeds at once: with the backs (eight channels) or without.
template <bool Backs>
ZET_TARGET_AVX2 std::uint32_t hpvirt_feed_avx2(const hpvirt_slot_rows& in, const hpvirt_work& w,
                                               std::uint32_t n) {
    using namespace avx2;
    std::uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        store4(&(*w.feeds[0])[k], scale4(-feed_front, load4(in.right + k)));
        store4(&(*w.feeds[1])[k], scale4(feed_front, load4(in.left + k)));
        const __m256 centre = scale4(feed_centre, load4(in.centre + k));
        __m256 left = add4(centre, scale4(feed_surround, load4(in.left_surround + k)));
        __m256 right = add4(centre, scale4(feed_surround, load4(in.right_surround + k)));
        if (Backs) {
            left = add4(left, scale4(feed_surround, load4(in.left_back + k)));
            right = add4(right, scale4(feed_surround, load4(in.right_back + k)));
        }
        store4(&(*w.feeds[2])[k], left);
        store4(&(*w.feeds[3])[k], right);
    }
    return k;
}
#endif

// A render row's bin: the direct sound at its level plus a line's output at the room weight.
cplx hpvirt_direct_plus_reverb(float level, cplx direct, float room, cplx reverb) {
    return add(scale(level, direct), scale(room, reverb));
}

// Render rows 0 ... 4 (six channels) or 0 ... 5 (eight); room weights already carry the room gain.
void hpvirt_render_six(const hpvirt_table& t, const hpvirt_slot_rows& in, const hpvirt_work& w,
                       const float* front_room, const float* surround_room, std::uint32_t from,
                       std::uint32_t n) {
    const hpvirt_row_type& u0 = *w.outputs[0];
    const hpvirt_row_type& u1 = *w.outputs[1];
    const hpvirt_row_type& u2 = *w.outputs[2];
    const hpvirt_row_type& u3 = *w.outputs[3];
    auto& rr = w.render;
    for (std::uint32_t k = from; k < n; ++k) {
        (*rr[0])[k] = hpvirt_direct_plus_reverb(t.front_level, in.left[k], front_room[k], u3[k]);
        (*rr[1])[k] = hpvirt_direct_plus_reverb(t.front_level, in.right[k], front_room[k], u0[k]);
        (*rr[2])[k] = scale(t.centre_level, in.centre[k]);
        (*rr[3])[k] =
            hpvirt_direct_plus_reverb(t.surround_level, in.left_surround[k], surround_room[k], u1[k]);
        (*rr[4])[k] =
            hpvirt_direct_plus_reverb(t.surround_level, in.right_surround[k], surround_room[k], u2[k]);
    }
}

void hpvirt_render_eight(const hpvirt_table& t, const hpvirt_slot_rows& in, const hpvirt_work& w,
                         const float* front_room, const float* surround_room, std::uint32_t from,
                         std::uint32_t n) {
    const hpvirt_row_type& u0 = *w.outputs[0];
    const hpvirt_row_type& u1 = *w.outputs[1];
    const hpvirt_row_type& u2 = *w.outputs[2];
    const hpvirt_row_type& u3 = *w.outputs[3];
    auto& rr = w.render;
    for (std::uint32_t k = from; k < n; ++k) {
        (*rr[0])[k] = hpvirt_direct_plus_reverb(t.front_level, in.left[k], front_room[k], u3[k]);
        (*rr[1])[k] = hpvirt_direct_plus_reverb(t.front_level, in.right[k], front_room[k], u0[k]);
        (*rr[2])[k] = scale(t.centre_level, in.centre[k]);
        // With silent surrounds, a left back of 0.8 and a right back of 0.4 give sides of 0.4 and
        // 0.2, and row 5 becomes 0.6 times the surround level, without any room sound.
        const cplx left_side = add(in.left_surround[k], scale(back_share, in.left_back[k]));
        const cplx right_side = add(in.right_surround[k], scale(back_share, in.right_back[k]));
        (*rr[3])[k] = hpvirt_direct_plus_reverb(t.surround_level, left_side, surround_room[k], u1[k]);
        (*rr[4])[k] = hpvirt_direct_plus_reverb(t.surround_level, right_side, surround_room[k], u2[k]);
        (*rr[5])[k] = scale(t.surround_level,
                            add(scale(back_share, in.left_back[k]), scale(back_share, in.right_back[k])));
    }
}

#if ZET_SIMD_AVX2
// Serves both render forms and returns the first bin left for the portable loop. A change to
// either must be made in the other too, or bins of one row would be computed differently.
template <bool Backs>
ZET_TARGET_AVX2 std::uint32_t hpvirt_render_avx2(const hpvirt_table& t, const hpvirt_slot_rows& in,
                                                 const hpvirt_work& w, const float* front_room,
                                                 const float* surround_room, std::uint32_t n) {
    using namespace avx2;
    auto& rr = w.render;
    std::uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256 u0 = load4(&(*w.outputs[0])[k]);
        const __m256 u1 = load4(&(*w.outputs[1])[k]);
        const __m256 u2 = load4(&(*w.outputs[2])[k]);
        const __m256 u3 = load4(&(*w.outputs[3])[k]);
        store4(&(*rr[0])[k], add4(scale4(t.front_level, load4(in.left + k)), weigh4(front_room + k, u3)));
        store4(&(*rr[1])[k], add4(scale4(t.front_level, load4(in.right + k)), weigh4(front_room + k, u0)));
        store4(&(*rr[2])[k], scale4(t.centre_level, load4(in.centre + k)));
        __m256 left_side = load4(in.left_surround + k);
        __m256 right_side = load4(in.right_surround + k);
        if (Backs) {
            const __m256 left_back = scale4(back_share, load4(in.left_back + k));
            const __m256 right_back = scale4(back_share, load4(in.right_back + k));
            left_side = add4(left_side, left_back);
            right_side = add4(right_side, right_back);
            store4(&(*rr[5])[k], scale4(t.surround_level, add4(left_back, right_back)));
        }
        store4(&(*rr[3])[k], add4(scale4(t.surround_level, left_side), weigh4(surround_room + k, u1)));
        store4(&(*rr[4])[k], add4(scale4(t.surround_level, right_side), weigh4(surround_room + k, u2)));
    }
    return k;
}

// E and F as virt_combine_five and virt_combine_six give them, four bins at a time.
template <bool Backs>
ZET_TARGET_AVX2 std::uint32_t virt_combine_avx2(const hpvirt_table& t, const cplx* const* r, cplx* left,
                                                cplx* right, std::uint32_t bins) {
    using namespace avx2;
    const auto& h = t.binaural;
    std::uint32_t k = 0;
    for (; k + 4 <= bins; k += 4) {
        const __m256 r0 = load4(r[0] + k), r1 = load4(r[1] + k), r3 = load4(r[3] + k), r4 = load4(r[4] + k);
        __m256 e = add4(add4(cmul4(load4(&h[0][k]), add4(r1, r0)), weigh_real4(&h[2][k], load4(r[2] + k))),
                        cmul4(load4(&h[3][k]), add4(r4, r3)));
        if (Backs) e = add4(e, weigh_real4(&h[5][k], load4(r[5] + k)));
        const __m256 f = add4(cmul4(load4(&h[1][k]), sub4(r1, r0)), cmul4(load4(&h[4][k]), sub4(r4, r3)));
        store4(left + k, scale4(0.5f, add4(e, f)));
        store4(right + k, scale4(0.5f, sub4(e, f)));
    }
    return k;
}
#endif

}  // namespace

// Works on the sum and difference of each left-right pair, so a pair costs two complex products
// per bin instead of the four that separate near and far paths would take. The path only decides
// who does the bulk of the bins; without the vector step the loop below starts at bin 0 and does
// them all.
void virt_combine_five(simd_path path, const hpvirt_table& t, const cplx* const* r, cplx* left, cplx* right,
                       std::uint32_t bins) {
    const auto& h = t.binaural;
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) k = virt_combine_avx2<false>(t, r, left, right, bins);
#else
    (void)path;
#endif
    for (; k < bins; ++k) {
        // Take a left front of 1.0 alone, with near ear 0.8 and far ear 0.2: H0 = 1.0 and H1 = 0.2
        // - 0.8 = -0.6, so E = 1.0, F = -0.6 x (0 - 1) = 0.6, and the outputs are 0.8 left and 0.2
        // right.
        const cplx e = add(add(cmul(h[0][k], add(r[1][k], r[0][k])), scale(h[2][k].re, r[2][k])),
                           cmul(h[3][k], add(r[4][k], r[3][k])));
        const cplx f = add(cmul(h[1][k], sub(r[1][k], r[0][k])), cmul(h[4][k], sub(r[4][k], r[3][k])));
        left[k] = scale(0.5f, add(e, f));
        right[k] = scale(0.5f, sub(e, f));
    }
}

// Adds row 5, the middle behind, to what virt_combine_five does. Like the centre it enters E
// alone, so it reaches both ears equally, and only the real part of its filter counts.
void virt_combine_six(simd_path path, const hpvirt_table& t, const cplx* const* r, cplx* left, cplx* right,
                      std::uint32_t bins) {
    const auto& h = t.binaural;
    std::uint32_t k = 0;
#if ZET_SIMD_AVX2
    if (path == simd_path::avx2) k = virt_combine_avx2<true>(t, r, left, right, bins);
#else
    (void)path;
#endif
    for (; k < bins; ++k) {
        const cplx e = add(add(add(cmul(h[0][k], add(r[1][k], r[0][k])), scale(h[2][k].re, r[2][k])),
                               cmul(h[3][k], add(r[4][k], r[3][k]))),
                           scale(h[5][k].re, r[5][k]));
        const cplx f = add(cmul(h[1][k], sub(r[1][k], r[0][k])), cmul(h[4][k], sub(r[4][k], r[3][k])));
        left[k] = scale(0.5f, add(e, f));
        right[k] = scale(0.5f, sub(e, f));
    }
}

std::size_t hpvirt_size() {
    carver c(nullptr);
    hpvirt_layout(c);
    return c.used();
}

std::size_t hpvirt_scratch_size() {
    carver c(nullptr);
    hpvirt_scratch_layout(c);
    return c.used();
}

// The memory must hold at least hpvirt_size() bytes and live as long as the returned state, whose
// line rows lie in it.
hpvirt_state* hpvirt_init(std::uint32_t module_rate, void* memory) {
    carver c(memory);
    hpvirt_state* s = hpvirt_layout(c);
    // A rate other than 32000 or 44100 takes the 48000 table; 96000, for example, does too.
    s->table = &hpvirt_tables[module_rate == 32000 ? 0 : module_rate == 44100 ? 1 : 2];
    for (auto& line : s->lines) {
        // The network feeds back on itself, so leftover values in the rows would go on
        // circulating; zeroed rows start the room silent.
        for (std::int32_t i = 0; i < line.length; ++i) line.rows[i].fill({0.0f, 0.0f});
        line.write_index = 0;
    }
    s->path = simd_widest_path();
    return s;
}

// Advances the delay lines by one row per slot, so blocks must come in time order on one state.
// The scratch needs hpvirt_scratch_size() bytes and carries nothing over to the next call. Planes
// 0 and 1 take the output and must exist.
void hpvirt_process(hpvirt_state* s, qmf_buffer* buffer, void* scratch, const gain_mant_exp& room_gain) {
    const hpvirt_table& t = *s->table;
    const std::uint32_t channels = buffer->channels;
    // Only a count of exactly six skips the backs. With 5 channels the eight-channel steps run,
    // and positions 5, 6 and 7 read the silent row.
    const bool six = channels == 6;
    // The tables and work rows hold 80 bins; bands above that are left untouched in the buffer.
    const std::uint32_t n = std::min<std::uint32_t>(buffer->bands, hpvirt_row);
    const float g = gain_linear(room_gain);
    carver c(scratch);
    const hpvirt_work w = hpvirt_scratch_layout(c);
    w.silent->fill({0.0f, 0.0f});
    std::array<float, hpvirt_row> front_room;
    std::array<float, hpvirt_row> surround_room;
    // The gain is constant over the block and scales what is heard of the lines, not what
    // circulates in them: a gain of 0 mutes the room while the network keeps running.
    for (std::uint32_t k = 0; k < hpvirt_row; ++k) {
        front_room[k] = g * t.front_room[k];
        surround_room[k] = g * t.surround_room[k];
    }

    for (std::uint32_t slot = 0; slot < buffer->slots; ++slot) {
        const cplx* in[8];
        for (std::uint32_t ch = 0; ch < 8; ++ch) {
            in[ch] = ch < channels ? buffer->planes[ch][slot] : w.silent->data();
        }
        const hpvirt_slot_rows rows{in[0], in[1], in[2], in[4], in[5], in[6], in[7]};
        std::uint32_t fed = 0;
        std::uint32_t rendered = 0;
#if ZET_SIMD_AVX2
        if (s->path == simd_path::avx2)
            fed = six ? hpvirt_feed_avx2<false>(rows, w, n) : hpvirt_feed_avx2<true>(rows, w, n);
#endif
        if (six) {
            hpvirt_feed_six(rows, w, fed, n);
        } else {
            hpvirt_feed_eight(rows, w, fed, n);
        }
        // Must run once per slot whatever the room gain, since it also moves the write indexes.
        hpvirt_reverb_step(s, w, n);
#if ZET_SIMD_AVX2
        if (s->path == simd_path::avx2)
            rendered = six ? hpvirt_render_avx2<false>(t, rows, w, front_room.data(), surround_room.data(), n)
                           : hpvirt_render_avx2<true>(t, rows, w, front_room.data(), surround_room.data(), n);
#endif
        if (six) {
            hpvirt_render_six(t, rows, w, front_room.data(), surround_room.data(), rendered, n);
        } else {
            hpvirt_render_eight(t, rows, w, front_room.data(), surround_room.data(), rendered, n);
        }
        const auto& rr = w.render;
        const cplx* render[6] = {rr[0]->data(), rr[1]->data(), rr[2]->data(),
                                 rr[3]->data(), rr[4]->data(), rr[5]->data()};
        // These are the rows that in[0] and in[1] point at. They can be overwritten now because
        // the render rows already hold all that is still needed of this slot's input.
        cplx* out_left = buffer->planes[0][slot];
        cplx* out_right = buffer->planes[1][slot];
        if (six) {
            virt_combine_five(s->path, t, render, out_left, out_right, n);
        } else {
            virt_combine_six(s->path, t, render, out_left, out_right, n);
        }
    }
    buffer->channels = 2;
}

}  // namespace zet
