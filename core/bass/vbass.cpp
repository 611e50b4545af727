/*
 * Runs a block delay line and a harmonic generator side by side. Each block of four slots enters
 * the history, and its low band enters a ring, from which two overlapping frames are transformed,
 * turned into harmonics and overlap-added into two accumulators. Synthesis then adds the finished
 * accumulator entries to the oldest block of the history, which replaces the input. The steps must
 * keep this order, since each one reads what the one before has just written.
 */
#include "core/bass/vbass.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dsp/carve.h"
#include "dsp/unit_root.h"

namespace zet {

namespace {

// The 20 history slots and the 264 ring entries are both multiples of this, as is the ring's write
// start of 64, so no block is split by a wrap.
constexpr std::uint32_t block_slots = 4;
constexpr std::size_t state_alignment = 32;

// Hybrid sub-bands of QMF band 0 in the hybrid row, and those of QMF band 1.
constexpr std::array<std::uint32_t, 8> band0_subbands{0, 1, 2, 3, 4, 6, 7, 9};

constexpr float half_sqrt2 = 0.70710677f;

// Band-0 synthesis taps h_k e^(j k pi / 8), k = 0 ... 6: the 8-band prototype from its centre outwards.
constexpr std::array<float, 7> band0_taps{0.125f,        0.117937103f,  0.0988510847f, 0.0726611391f,
                                          0.0454686582f, 0.0227042101f, 0.00746082934f};
constexpr auto band0_coefficients = [] {
    std::array<cplx, 7> c{};
    for (std::uint32_t k = 0; k < 7; ++k) {
        // The root's exponent is negative, so counting down from a full turn gives the positive
        // angle: k = 4 takes root 12 of 16, which is +j.
        const cplx turn = dsp_unit_root(16 - k, 16);  // e^(+j k pi / 8)
        c[k] = {band0_taps[k] * turn.re, band0_taps[k] * turn.im};
    }
    return c;
}();

// Band-1 synthesis taps of the 4-band prototype.
constexpr float band1_tap_centre = 0.25f;
// The digit is the accumulator entry, counted from the slot, that the tap multiplies; the centre
// tap belongs to entry 6.
constexpr float band1_tap_5 = 0.212278068f;
constexpr float band1_tap_1 = 0.00794862304f;
constexpr float band1_tap_4 = 0.125424489f;
constexpr float band1_tap_0 = 0.00305151916f;
constexpr float band1_tap_3 = 0.0431892388f;

cplx mul(cplx a, cplx b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
cplx scale(cplx a, float g) {
    return {g * a.re, g * a.im};
}
cplx sum(cplx a, cplx b) {
    return {a.re + b.re, a.im + b.im};
}
cplx conj(cplx a) {
    return {a.re, -a.im};
}
void add_to(cplx& total, cplx a) {
    total.re = total.re + a.re;
    total.im = total.im + a.im;
}

cplx entry(const vbass_accumulator& acc, std::uint32_t n) {
    return {acc.re[n], acc.im[n]};
}

// Called once per block before new frames are added. Synthesis reads entries 0 to 9, while the
// frames of the next block start at entry 6 after the shift, which is entry 10 before it, so what
// has been read was already complete.
void shift_accumulator(vbass_accumulator* acc) {
    for (auto* half : {&acc->re, &acc->im}) {
        std::copy(half->begin() + block_slots, half->end(), half->begin());
        std::fill(half->end() - block_slots, half->end(), 0.0f);
    }
}

// QMF band 0 of one slot, rebuilt from its hybrid sub-bands; sub-bands 1 and 3 are conjugated back.
cplx low_band_of(const cplx* row) {
    cplx total{0.0f, 0.0f};
    for (const std::uint32_t b : band0_subbands) {
        total.re = total.re + row[b].re;
        // Mirrors vbass_synthesize, which stores these two sub-bands conjugated; the two places
        // have to change together.
        total.im = (b == 1 || b == 3) ? total.im - row[b].im : total.im + row[b].im;
    }
    return total;
}

bool transforms_ready(const vbass_state* s) {
    return dft_valid(s->forward_256) && dft_valid(s->inverse_32) && dft_valid(s->inverse_8) &&
           dft_valid(s->inverse_4);
}

// Shared by the size query and by vbass_process, so that the measured size and the real layout
// cannot drift apart.
template <class Carver>
vbass_frame_scratch scratch_layout(Carver& c) {
    vbass_frame_scratch s{};
    s.phases = c.template take<cplx>(vbass_spectrum_length, 8);
    s.bins = c.template take<cplx>(vbass_spectrum_length, 8);
    s.transform_input = c.template take<cplx>(vbass_spectrum_length, 32);
    s.spectrum = c.template take<cplx>(vbass_spectrum_length, 32);
    return s;
}

}  // namespace

std::size_t vbass_size() {
    carver c(nullptr);
    c.take<vbass_state>(1, state_alignment);
    return c.used();
}

std::size_t vbass_scratch_size() {
    carver c(nullptr);
    scratch_layout(c);
    return c.used();
}

vbass_state* vbass_init(void* memory) {
    carver c(memory);
    // Value-initialisation zeroes the history, the ring and the accumulators; just the ring
    // positions and the transform set-ups need other values.
    auto* s = new (c.take<vbass_state>(1, state_alignment)) vbass_state{};
    s->ring_read = vbass_ring_read_start;
    s->ring_write = vbass_ring_write_start;
    s->forward_256 = dft_complex_setup(256, dft_scaling::forward_by_length);
    s->inverse_32 = dft_complex_setup(32, dft_scaling::none);
    s->inverse_8 = dft_complex_setup(8, dft_scaling::none);
    s->inverse_4 = dft_complex_setup(4, dft_scaling::none);
    return s;
}

void vbass_close(vbass_state* state) {
    // The set-ups refer to constant tables: there is nothing to free, only to let go of.
    for (dft_setup* setup : {&state->forward_256, &state->inverse_32, &state->inverse_8, &state->inverse_4})
        setup->plan = nullptr;
}

void vbass_restart(vbass_state* state) {
    state->ring.fill(cplx{0.0f, 0.0f});
    state->band0 = vbass_accumulator{};
    state->band1 = vbass_accumulator{};
    state->ring_read = vbass_ring_read_start;
    state->ring_write = vbass_ring_write_start;
}

void vbass_reset(vbass_state* state) {
    vbass_restart(state);
    std::memset(static_cast<void*>(state->history.data()), 0, sizeof state->history);
    state->history_position = 0;
}

void vbass_clear_channels(vbass_state* state, std::uint32_t first, std::uint32_t last) {
    // With first 2 and last 15, channels 2 to 9 are silenced.
    last = std::min(last, vbass_history_channels - 1);
    for (std::uint32_t c = first; c <= last; ++c)
        std::memset(static_cast<void*>(state->history[c].data()), 0, sizeof state->history[c]);
}

void vbass_copy_row(cplx* destination, const cplx* source) {
    std::copy(source, source + vbass_row_values, destination);
}

void vbass_extract_low_band(vbass_state* state, const qmf_buffer* hybrid) {
    const bool pair = hybrid->channels >= 2;
    for (std::uint32_t s = 0; s < block_slots; ++s) {
        cplx low = low_band_of(hybrid->planes[0][s]);
        // Halving each side keeps the level of a signal that is equal in both channels.
        if (pair) low = sum(scale(low, 0.5f), scale(low_band_of(hybrid->planes[1][s]), 0.5f));
        // Turned by -(1 + j)/sqrt(2).
        const cplx turned{-half_sqrt2 * (low.re - low.im), -half_sqrt2 * (low.re + low.im)};
        const std::uint32_t at = state->ring_write + s;
        state->ring[at] = turned;
        // A frame is read as 64 consecutive entries without wrapping, so blocks written at 0 to 60
        // are repeated behind the end.
        if (state->ring_write < vbass_ring_tail) state->ring[at + vbass_ring_entries] = turned;
    }
    state->ring_write = (state->ring_write + block_slots) % vbass_ring_entries;
    state->ring_read = (state->ring_read + block_slots) % vbass_ring_entries;
}

void vbass_synthesize(vbass_state* state, const vbass_settings& settings, std::uint32_t channels) {
    if (channels == 0) return;
    const std::uint32_t bottom = settings.bottom_position;
    const std::uint32_t top = settings.top_position;
    // True when bottom is at most the first number and top at least the second. With bottom 2 and
    // top 4, sub-bands 4, 5, 6 and 7 receive harmonics and the others none.
    const auto within = [&](std::uint32_t lowest_bottom, std::uint32_t lowest_top) {
        return bottom <= lowest_bottom && top >= lowest_top;
    };
    for (std::uint32_t n = 0; n < block_slots; ++n) {
        std::array<cplx, 8> z{};
        // Entry n + 6 meets the centre tap, as in band 1 below, which keeps both bands aligned in
        // time. There are seven taps, so z[7] stays zero.
        for (std::uint32_t k = 0; k < 7; ++k)
            z[k] = mul(band0_coefficients[k], entry(state->band0, n + 6 - k));
        std::array<cplx, 8> v{};
        dft_inverse(state->inverse_8, z.data(), v.data(), state->work_8.data());

        const auto b = [&](std::uint32_t m) { return entry(state->band1, n + m); };
        std::array<cplx, 4> r{};
        r[0] = scale(b(6), band1_tap_centre);
        // Entries four apart share an input of the 4-point transform, hence the sums of 5 with 1
        // and of 4 with 0. Entry 2 takes no part.
        r[1] = mul(cplx{half_sqrt2, half_sqrt2}, sum(scale(b(5), band1_tap_5), scale(b(1), band1_tap_1)));
        const cplx inner = sum(scale(b(4), band1_tap_4), scale(b(0), band1_tap_0));
        r[2] = {-inner.im, inner.re};
        r[3] = mul(scale(cplx{-half_sqrt2, half_sqrt2}, band1_tap_3), b(3));
        std::array<cplx, 4> t{};
        dft_inverse(state->inverse_4, r.data(), t.data(), state->work_4.data());

        // Both front channels receive the same harmonics, since the source was their average.
        for (std::uint32_t c = 0; c < std::min(channels, 2u); ++c) {
            cplx* row = state->history[c][state->history_position + n].data();
            if (bottom == 0) {
                add_to(row[0], v[0]);
                add_to(row[1], conj(v[7]));
            }
            if (within(1, 1)) {
                add_to(row[2], v[1]);
                add_to(row[3], conj(v[6]));
            }
            if (within(2, 2)) add_to(row[4], v[2]);
            if (within(3, 3)) add_to(row[6], v[3]);
            if (within(4, 4)) add_to(row[7], v[4]);
            if (within(5, 5)) add_to(row[9], v[5]);
            if (within(2, 3)) add_to(row[5], t[1]);
            if (within(4, 5)) add_to(row[8], t[2]);
            if (within(6, 7)) add_to(row[10], t[3]);
            if (within(8, 9)) add_to(row[12], t[0]);
        }
    }
}

void vbass_process(vbass_state* state, const vbass_settings& settings, qmf_buffer* hybrid, void* scratch) {
    const std::uint32_t channels = std::min(hybrid->channels, vbass_history_channels);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t s = 0; s < block_slots; ++s)
            vbass_copy_row(state->history[c][state->history_position + s].data(), hybrid->planes[c][s]);
    // After this step the position names the oldest block. A block written at slot 0 comes out
    // when the fifth block, written at 16, wraps the position to 0: four blocks, or 16 slots,
    // later.
    state->history_position += block_slots;
    if (state->history_position == vbass_history_slots) state->history_position = 0;

    // If a set-up is not valid the block is still delayed, just without harmonics. While this
    // branch is skipped the ring and the accumulators stand still and keep their contents until
    // vbass_restart empties them.
    if (settings.mode >= 1 && settings.mode <= 3 && channels > 0 && transforms_ready(state)) {
        vbass_extract_low_band(state, hybrid);
        shift_accumulator(&state->band0);
        shift_accumulator(&state->band1);
        carver c(scratch);
        const vbass_frame_scratch frame = scratch_layout(c);
        // The offset moves the ring read and the accumulator write alike, so each frame lands at
        // its own time. After the first block ring_read is 2 and the frames cover entries 2 to 65
        // and 4 to 67, the last being the newest sample. At the highest position, 262, the second
        // frame ends at 327, the last entry of the tail.
        for (const std::uint32_t offset : {0u, 2u}) {
            vbass_window_dft(state->ring.data() + state->ring_read + offset, state->forward_256,
                             state->work_256.data(), frame);
            vbass_generate(settings, frame);
            // transform_input is free again once the forward transform has run, so the fold uses
            // it as its work area.
            vbass_fold_spectrum(frame.bins, offset, state->inverse_32, state->work_32.data(), &state->band0,
                                &state->band1, frame.transform_input);
        }
        vbass_synthesize(state, settings, channels);
    }

    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t s = 0; s < block_slots; ++s)
            vbass_copy_row(hybrid->planes[c][s], state->history[c][state->history_position + s].data());
}

}  // namespace zet
