#include "core/spatial/hpvirt.h"

#include <algorithm>

#include "dsp/carve.h"

namespace zet {

namespace {

constexpr std::array<std::int32_t, hpvirt_lines> line_lengths{10, 14, 13, 17};  // rows, every rate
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

// One slot of the delay network: every line delivers its row of delay - 1 slots ago through its
// filter (u), adds its feed (q), and the matrix mix of all q becomes the lines' new rows.
void hpvirt_reverb_step(hpvirt_state* s, const hpvirt_work& w, std::uint32_t n) {
    const hpvirt_table& t = *s->table;
    std::array<hpvirt_row_type, hpvirt_lines> q;
    for (std::uint32_t i = 0; i < hpvirt_lines; ++i) {
        hpvirt_line& line = s->lines[i];
        const hpvirt_row_type& delayed = line.rows[(line.write_index + t.line_delays[i] - 1) % line.length];
        hpvirt_row_type& u = *w.outputs[i];
        for (std::uint32_t k = 0; k < n; ++k) {
            u[k] = cmul(t.line_filters[i][k], delayed[k]);
            q[i][k] = add((*w.feeds[i])[k], u[k]);
        }
    }
    for (std::uint32_t line = 0; line < hpvirt_lines; ++line) {
        hpvirt_line& l = s->lines[line];
        hpvirt_row_type& dst = l.rows[l.write_index];
        for (std::uint32_t k = 0; k < n; ++k) {
            cplx v = scale(feedback[line][0], q[0][k]);
            for (std::uint32_t i = 1; i < hpvirt_lines; ++i) v = add(v, scale(feedback[line][i], q[i][k]));
            dst[k] = v;
        }
        l.write_index = l.write_index == 0 ? l.length - 1 : l.write_index - 1;
    }
}

}  // namespace

void virt_combine_five(const hpvirt_table& t, const cplx* const* r, cplx* left, cplx* right,
                       std::uint32_t bins) {
    const auto& h = t.binaural;
    for (std::uint32_t k = 0; k < bins; ++k) {
        const cplx e = add(add(cmul(h[0][k], add(r[1][k], r[0][k])), scale(h[2][k].re, r[2][k])),
                           cmul(h[3][k], add(r[4][k], r[3][k])));
        const cplx f = add(cmul(h[1][k], sub(r[1][k], r[0][k])), cmul(h[4][k], sub(r[4][k], r[3][k])));
        left[k] = scale(0.5f, add(e, f));
        right[k] = scale(0.5f, sub(e, f));
    }
}

void virt_combine_six(const hpvirt_table& t, const cplx* const* r, cplx* left, cplx* right,
                      std::uint32_t bins) {
    const auto& h = t.binaural;
    for (std::uint32_t k = 0; k < bins; ++k) {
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

hpvirt_state* hpvirt_init(std::uint32_t module_rate, void* memory) {
    carver c(memory);
    hpvirt_state* s = hpvirt_layout(c);
    s->table = &hpvirt_tables[module_rate == 32000 ? 0 : module_rate == 44100 ? 1 : 2];
    for (auto& line : s->lines) {
        for (std::int32_t i = 0; i < line.length; ++i) line.rows[i].fill({0.0f, 0.0f});
        line.write_index = 0;
    }
    return s;
}

void hpvirt_process(hpvirt_state* s, qmf_buffer* buffer, void* scratch, const gain_mant_exp& room_gain) {
    const hpvirt_table& t = *s->table;
    const std::uint32_t channels = buffer->channels;
    const bool six = channels == 6;
    const std::uint32_t n = std::min<std::uint32_t>(buffer->bands, hpvirt_row);
    const float g = gain_linear(room_gain);
    carver c(scratch);
    const hpvirt_work w = hpvirt_scratch_layout(c);
    w.silent->fill({0.0f, 0.0f});
    std::array<float, hpvirt_row> front_room;
    std::array<float, hpvirt_row> surround_room;
    for (std::uint32_t k = 0; k < hpvirt_row; ++k) {
        front_room[k] = g * t.front_room[k];
        surround_room[k] = g * t.surround_room[k];
    }

    for (std::uint32_t slot = 0; slot < buffer->slots; ++slot) {
        const cplx* in[8];
        for (std::uint32_t ch = 0; ch < 8; ++ch) {
            in[ch] = ch < channels ? buffer->planes[ch][slot] : w.silent->data();
        }
        const cplx* l = in[0];
        const cplx* r = in[1];
        const cplx* c_ = in[2];
        const cplx* ls = in[4];
        const cplx* rs = in[5];
        const cplx* lb = in[6];
        const cplx* rb = in[7];

        // hpvirt_feed_six / hpvirt_feed_eight
        for (std::uint32_t k = 0; k < n; ++k) {
            (*w.feeds[0])[k] = scale(-feed_front, r[k]);
            (*w.feeds[1])[k] = scale(feed_front, l[k]);
            cplx left_side = add(scale(feed_centre, c_[k]), scale(feed_surround, ls[k]));
            cplx right_side = add(scale(feed_centre, c_[k]), scale(feed_surround, rs[k]));
            if (!six) {
                left_side = add(left_side, scale(feed_surround, lb[k]));
                right_side = add(right_side, scale(feed_surround, rb[k]));
            }
            (*w.feeds[2])[k] = left_side;
            (*w.feeds[3])[k] = right_side;
        }
        hpvirt_reverb_step(s, w, n);

        // hpvirt_render_six / hpvirt_render_eight, each row direct plus room.
        const hpvirt_row_type& u0 = *w.outputs[0];
        const hpvirt_row_type& u1 = *w.outputs[1];
        const hpvirt_row_type& u2 = *w.outputs[2];
        const hpvirt_row_type& u3 = *w.outputs[3];
        auto& rr = w.render;
        for (std::uint32_t k = 0; k < n; ++k) {
            (*rr[0])[k] = add(scale(t.front_level, l[k]), scale(front_room[k], u3[k]));
            (*rr[1])[k] = add(scale(t.front_level, r[k]), scale(front_room[k], u0[k]));
            (*rr[2])[k] = scale(t.centre_level, c_[k]);
            cplx left_sur = ls[k];
            cplx right_sur = rs[k];
            if (!six) {
                left_sur = add(left_sur, scale(back_share, lb[k]));
                right_sur = add(right_sur, scale(back_share, rb[k]));
                (*rr[5])[k] =
                    scale(t.surround_level, add(scale(back_share, lb[k]), scale(back_share, rb[k])));
            }
            (*rr[3])[k] = add(scale(t.surround_level, left_sur), scale(surround_room[k], u1[k]));
            (*rr[4])[k] = add(scale(t.surround_level, right_sur), scale(surround_room[k], u2[k]));
        }
        const cplx* render[6] = {rr[0]->data(), rr[1]->data(), rr[2]->data(),
                                 rr[3]->data(), rr[4]->data(), rr[5]->data()};
        cplx* out_left = buffer->planes[0][slot];
        cplx* out_right = buffer->planes[1][slot];
        if (six) {
            virt_combine_five(t, render, out_left, out_right, n);
        } else {
            virt_combine_six(t, render, out_left, out_right, n);
        }
    }
    buffer->channels = 2;
}

}  // namespace zet
