/*
 * Renders a multichannel block to two loudspeaker signals in place, with a third output on
 * request. For each slot the fronts are scaled down and the backs folded into the surrounds, the
 * surrounds get a delayed, cross-fed echo and pass a crossed pair of complex filters, and their
 * sum with fronts and centre is scaled back up. The filters are set once per block from the
 * steering value, by blending table nodes. The two echo rings carry sound from slot to slot, so
 * blocks must follow in time order.
 */
#include "core/spatial/spkvirt.h"

#include <algorithm>
#include <cmath>

#include "core/spatial/spkvirt_tables.h"
#include "dsp/carve.h"
#include "dsp/level.h"

namespace zet {

namespace {

using row_type = std::array<cplx, 80>;

constexpr std::uint32_t row_capacity = 80;
constexpr std::int32_t echo_delay_slots = 4;
constexpr std::int32_t startup_slots = 4;
constexpr float echo_direct = 0.25f;  // each surround's own share of its echo
constexpr float echo_cross = 0.1f;    // the other surround's share
constexpr float centre_fold = 0.707f;
constexpr float gain_at_own_angle = 0.707f;  // the interpolated filters' gain at steering 0
constexpr float gain_rise = 0.293f;          // ... rising with the steering value squared to 1

spkvirt_state* spkvirt_layout(carver& c) {
    auto* s = c.take<spkvirt_state>();
    auto* a = c.take<row_type>(spkvirt_echo_rows, qmf_row_alignment);
    auto* b = c.take<row_type>(spkvirt_echo_rows, qmf_row_alignment);
    if (c.counting()) return nullptr;
    s->echo_a.rows = a;
    s->echo_b.rows = b;
    return s;
}

struct spkvirt_work {
    row_type* saved_left;  // the low bins of the surrounds before echo and filter
    row_type* saved_right;
    row_type* filtered_left;
    row_type* filtered_right;
    row_type* absent_left;  // stands in for a surround the block does not carry
    row_type* absent_right;
};

spkvirt_work spkvirt_scratch_layout(carver& c) {
    spkvirt_work w{};
    row_type** rows[] = {&w.saved_left,     &w.saved_right, &w.filtered_left,
                         &w.filtered_right, &w.absent_left, &w.absent_right};
    for (row_type** r : rows) *r = c.take<row_type>(1, qmf_row_alignment);
    return w;
}

const float* table_for(std::uint32_t rate) {
    const std::uint32_t k = rate == 32000 ? 0 : rate == 44100 ? 1 : 2;
    return spkvirt_tables[k].data();
}

// A table row holds spkvirt_bins real parts followed by as many imaginary parts. Bins above them
// get zero coefficients, which silences the filtered surrounds there. The table and coeff_set must
// be set before the call.
void load_node(spkvirt_state* s, std::uint32_t node) {
    const float* a = s->table + spkvirt_row_offset(node, 0, std::uint32_t(s->coeff_set));
    const float* b = s->table + spkvirt_row_offset(node, 1, std::uint32_t(s->coeff_set));
    for (std::uint32_t k = 0; k < spkvirt_bins; ++k) {
        s->coeff_a[k] = {a[k], a[spkvirt_bins + k]};
        s->coeff_b[k] = {b[k], b[spkvirt_bins + k]};
    }
    for (std::uint32_t k = spkvirt_bins; k < row_capacity; ++k) s->coeff_a[k] = s->coeff_b[k] = {0.0f, 0.0f};
}

void clear_ring(spkvirt_echo_ring* r) {
    for (std::int32_t i = 0; i < r->length; ++i) r->rows[i].fill({0.0f, 0.0f});
    r->write_index = 0;
}

// The row written four slots before the one about to be written.
row_type& delayed_row(spkvirt_echo_ring* r) {
    // Adding the length first keeps the dividend from going negative when write_index is below 4.
    // The result is four slots back only while write_index still names the current slot's row, so
    // the index may move on only after this is used.
    return r->rows[(r->write_index + r->length - echo_delay_slots) % r->length];
}

void scale_row(cplx* row, float g, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) row[k] = {row[k].re * g, row[k].im * g};
}

void add_row(cplx* dst, const cplx* src, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) dst[k] = {dst[k].re + src[k].re, dst[k].im + src[k].im};
}

cplx cmul(cplx a, cplx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

void spkvirt_prescale(const spkvirt_state* s, cplx* const* rows, std::uint32_t channels, std::uint32_t n) {
    // With a shift of 0 the fronts and centre are halved. The closing scale in spkvirt_process
    // then multiplies by 2, so the fronts return to a gain of 1.0 and the centre ends at 0.707 in
    // each side.
    const float front = dsp_ldexp(1.0f, -(s->front_shift + 1));
    const float rear = dsp_ldexp(1.0f, -s->front_shift);
    for (std::uint32_t ch : {0u, 1u, 2u}) scale_row(rows[ch], front, n);
    if (s->front_shift != 0) {
        for (std::uint32_t ch = 4; ch < 8; ++ch) scale_row(rows[ch], rear, n);
    }
    if (channels > 6) add_row(rows[4], rows[6], n);
    if (channels > 7) add_row(rows[5], rows[7], n);
}

void spkvirt_surround_echo(spkvirt_state* s, cplx* ls, cplx* rs, std::uint32_t n) {
    if (s->echo_enable == 0) return;
    // After a restart the rows read in the first four slots still hold sound from before it, so
    // they are zeroed just ahead of being read. The countdown runs from 4 to 0, and the fifth slot
    // hears the row written in the first.
    if (s->startup_active != 0) {
        delayed_row(&s->echo_a).fill({0.0f, 0.0f});
        delayed_row(&s->echo_b).fill({0.0f, 0.0f});
        if (--s->startup_countdown <= 0) s->startup_active = 0;
    }
    row_type& ea = s->echo_a.rows[s->echo_a.write_index];
    for (std::uint32_t k = 0; k < n; ++k) {
        ea[k] = {echo_direct * ls[k].re + echo_cross * rs[k].re,
                 echo_direct * ls[k].im + echo_cross * rs[k].im};
    }
    add_row(ls, delayed_row(&s->echo_a).data(), n);
    s->echo_a.write_index = (s->echo_a.write_index + 1) % s->echo_a.length;
    row_type& eb = s->echo_b.rows[s->echo_b.write_index];
    // The left surround already holds its echo here, so ring B also takes in ring A's delayed
    // sound at 0.1. Swapping the two halves would change the output.
    for (std::uint32_t k = 0; k < n; ++k) {
        eb[k] = {echo_cross * ls[k].re + echo_direct * rs[k].re,
                 echo_cross * ls[k].im + echo_direct * rs[k].im};
    }
    const row_type& db = delayed_row(&s->echo_b);
    // The right echo is subtracted where the left one was added, so sound common to both surrounds
    // comes back with opposite signs.
    for (std::uint32_t k = 0; k < n; ++k) rs[k] = {rs[k].re - db[k].re, rs[k].im - db[k].im};
    s->echo_b.write_index = (s->echo_b.write_index + 1) % s->echo_b.length;
}

// Surround filter: Ls' = A Ls + B Rs, Rs' = B Ls + A Rs, per bin (complex products).
void spkvirt_filter_pair(const spkvirt_state* s, const cplx* ls, const cplx* rs, cplx* fl, cplx* fr,
                         std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
        const cplx al = cmul(s->coeff_a[k], ls[k]);
        const cplx br = cmul(s->coeff_b[k], rs[k]);
        const cplx bl = cmul(s->coeff_b[k], ls[k]);
        const cplx ar = cmul(s->coeff_a[k], rs[k]);
        fl[k] = {al.re + br.re, al.im + br.im};
        fr[k] = {bl.re + ar.re, bl.im + ar.im};
    }
}

}  // namespace

std::size_t spkvirt_size() {
    carver c(nullptr);
    spkvirt_layout(c);
    return c.used();
}

std::size_t spkvirt_scratch_size() {
    carver c(nullptr);
    spkvirt_scratch_layout(c);
    return c.used();
}

spkvirt_state* spkvirt_init(std::uint32_t module_rate, void* memory) {
    carver c(memory);
    spkvirt_state* s = spkvirt_layout(c);
    // The reset below wipes the row pointers the layout stored, so they are kept here and put back
    // with the ring lengths.
    auto* a = s->echo_a.rows;
    auto* b = s->echo_b.rows;
    *s = spkvirt_state{};
    s->echo_a = {0, std::int32_t(spkvirt_echo_rows), a};
    s->echo_b = {0, std::int32_t(spkvirt_echo_rows), b};
    clear_ring(&s->echo_a);
    clear_ring(&s->echo_b);
    s->echo_enable = 1;
    spkvirt_restart_delay(s);
    s->table = table_for(module_rate);
    s->coeff_set = 1;
    load_node(s, spkvirt_nodes - 1);
    return s;
}

// An out-of-range set is ignored and the current one stays. The last node loaded here serves until
// spkvirt_process picks new coefficients from its steering value.
void spkvirt_configure(spkvirt_state* s, std::int32_t set) {
    if (set < 0 || set >= std::int32_t(spkvirt_sets)) return;
    s->coeff_set = set;
    load_node(s, spkvirt_nodes - 1);
}

void spkvirt_restart_delay(spkvirt_state* s) {
    s->startup_active = 1;
    s->startup_countdown = startup_slots;
    s->saved_index_a = s->echo_a.write_index;
    s->saved_index_b = s->echo_b.write_index;
}

// While the flag is 0 the rings and the startup countdown stand still, so on re-enabling the old
// rows are heard unless spkvirt_restart_delay is called too.
void spkvirt_set_delay_enable(spkvirt_state* s, std::int32_t enable) {
    s->echo_enable = enable;
}

void spkvirt_update_coeffs(spkvirt_state* s, float steering) {
    // A steering value outside 0 ... 1 (or not a number) would leave the nodes behind.
    const float x = std::isnan(steering) ? 1.0f : std::clamp(steering, 0.0f, 1.0f);
    // With set 1 the own angle is 10, and a steering of 0.6 gives 10 + 80 x 0.36 = 38.8: node 1 at
    // 30, f = 8.8 / 15 = 0.587 and g = 0.293 x 0.36 + 0.707 = 0.812. Not-a-number counts as 1.
    const float own = 5.0f * float(s->coeff_set + 1);
    const std::array<float, spkvirt_nodes> angles{own, 30.0f, 45.0f, 90.0f};
    const float virtual_angle = own + (90.0f - own) * (x * x);
    std::uint32_t node = 0;
    for (std::uint32_t i = 0; i < spkvirt_nodes; ++i) {
        if (angles[i] <= virtual_angle) node = i;
    }
    // The last node has no upper neighbour to blend with. It is reached at steering 1, where g
    // would be 1.0, so loading it without a gain leaves no jump.
    if (node == spkvirt_nodes - 1) {
        load_node(s, node);
        return;
    }
    const float f = (virtual_angle - angles[node]) / (angles[node + 1] - angles[node]);
    const float g = gain_rise * (x * x) + gain_at_own_angle;
    const auto set = std::uint32_t(s->coeff_set);
    for (std::uint32_t part = 0; part < 2; ++part) {
        const float* lo = s->table + spkvirt_row_offset(node, part, set);
        const float* hi = s->table + spkvirt_row_offset(node + 1, part, set);
        std::array<cplx, 80>& dst = part == 0 ? s->coeff_a : s->coeff_b;
        for (std::uint32_t k = 0; k < spkvirt_bins; ++k) {
            const float re = (lo[k] + (hi[k] - lo[k]) * f) * g;
            const float im = (lo[spkvirt_bins + k] + (hi[spkvirt_bins + k] - lo[spkvirt_bins + k]) * f) * g;
            dst[k] = {re, im};
        }
        for (std::uint32_t k = spkvirt_bins; k < row_capacity; ++k) dst[k] = {0.0f, 0.0f};
    }
}

// Fewer than two channels leave the block untouched. Bins below low_bins get neither echo nor
// filter in the output; a low_bins above the band count is cut to it.
void spkvirt_process(spkvirt_state* s, qmf_buffer* buffer, void* scratch, std::uint32_t low_bins,
                     std::int32_t three_outputs, float steering) {
    const std::uint32_t channels = buffer->channels;
    if (channels < 2) return;
    const std::uint32_t n = std::min(buffer->bands, row_capacity);
    const std::uint32_t bypass = std::min(low_bins, n);
    if (channels == 6 || channels == 8) s->front_shift = 0;
    spkvirt_update_coeffs(s, steering);
    carver c(scratch);
    const spkvirt_work w = spkvirt_scratch_layout(c);

    for (std::uint32_t slot = 0; slot < buffer->slots; ++slot) {
        // Positions the block does not carry read as silence; the surrounds get writable stand-ins.
        w.absent_left->fill({0.0f, 0.0f});
        w.absent_right->fill({0.0f, 0.0f});
        cplx* rows[8];
        for (std::uint32_t ch = 0; ch < 8; ++ch)
            rows[ch] = ch < channels ? buffer->planes[ch][slot] : nullptr;
        cplx* ls = rows[4] != nullptr ? rows[4] : w.absent_left->data();
        cplx* rs = rows[5] != nullptr ? rows[5] : w.absent_right->data();
        rows[4] = ls;
        rows[5] = rs;
        const cplx* lfe = rows[3];
        // Fronts and centre of a block of one or two channels are always there; a missing centre is
        // the only front position to stand in for.
        row_type centre_standin{};
        if (rows[2] == nullptr) rows[2] = centre_standin.data();

        spkvirt_prescale(s, rows, channels, n);
        std::copy_n(ls, bypass, w.saved_left->data());
        std::copy_n(rs, bypass, w.saved_right->data());
        spkvirt_surround_echo(s, ls, rs, n);

        cplx* fl = w.filtered_left->data();
        cplx* fr = w.filtered_right->data();
        spkvirt_filter_pair(s, ls, rs, fl, fr, n);
        // Puts the plain surrounds, saved after the fold but before the echo, in place of the
        // filtered low bins. At a shift of 0 the 0.5 cancels the closing factor of 2, giving a
        // gain of 1.0.
        for (std::uint32_t k = 0; k < bypass; ++k) {
            fl[k] = {0.5f * (*w.saved_left)[k].re, 0.5f * (*w.saved_left)[k].im};
            fr[k] = {0.5f * (*w.saved_right)[k].re, 0.5f * (*w.saved_right)[k].im};
        }

        cplx* left = rows[0];
        cplx* right = rows[1];
        const cplx* centre = rows[2];
        for (std::uint32_t k = 0; k < n; ++k) {
            const cplx c2 = {centre_fold * centre[k].re, centre_fold * centre[k].im};
            left[k] = {(left[k].re + c2.re) + fl[k].re, (left[k].im + c2.im) + fl[k].im};
            right[k] = {(right[k].re + c2.re) + fr[k].re, (right[k].im + c2.im) + fr[k].im};
        }
        // The third output carries the low-frequency effects unscaled, not the centre. It
        // overwrites the centre's plane, so it must wait until the centre has been folded into
        // both sides. A block of 3 channels gets silence here.
        if (three_outputs == 1 && channels > 2) {
            cplx* out_centre = buffer->planes[2][slot];
            for (std::uint32_t k = 0; k < n; ++k) out_centre[k] = lfe != nullptr ? lfe[k] : cplx{0.0f, 0.0f};
        }
        const float restore = dsp_ldexp(1.0f, s->front_shift + 1);
        scale_row(left, restore, n);
        scale_row(right, restore, n);
    }
    buffer->channels = three_outputs == 1 ? 3 : 2;
}

}  // namespace zet
