/*
 * Folds a block of QMF audio down to fewer channels in place, bin by bin: backs into surrounds,
 * then centre and surrounds into left and right, then, for a single channel, the mean of those
 * two. downmix_process settles the channel counts and row limits, picks the fold and runs it over
 * the slots; downmix_six_to_two applies just the front fold to rows its caller supplies. Mode 1
 * adds with the caller's levels, while other modes use fixed matrix gains. No state is kept
 * between calls.
 */
#include "core/spatial/downmix.h"

#include <algorithm>

namespace zet {

namespace {

// Plane indices. Index 3 has no name because no fold reads it: it survives a fold to six and is
// lost or cleared in a narrower one.
enum position : std::uint32_t {
    front_left = 0,
    front_right = 1,
    centre_channel = 2,
    left_surround_channel = 4,
    right_surround_channel = 5,
    left_back_channel = 6,
    right_back_channel = 7,
};

// Near and far split one surround over both sides at about unit power: 0.87^2 + 0.5^2 = 1.0069.
constexpr float matrix_centre = 0.707f;
constexpr float matrix_near = 0.87f;
constexpr float matrix_far = 0.5f;

// A null row stands for an absent channel and reads as silence, so the folds need no cases for
// partial layouts.
cplx value_at(const cplx* row, std::uint32_t k) {
    return row != nullptr ? row[k] : cplx{0.0f, 0.0f};
}

// Left and right gain the centre and the surrounds.
void fold_front(cplx& left, cplx& right, cplx centre, cplx left_surround, cplx right_surround,
                float centre_level, float surround_level, bool level_mode) {
    // The levels count double here: a centre_level of 0.5 adds the centre at gain 1. Surrounds
    // stay on their own side.
    if (level_mode) {
        left.re = (left.re + 2.0f * (centre_level * centre.re)) + 2.0f * (surround_level * left_surround.re);
        left.im = (left.im + 2.0f * (centre_level * centre.im)) + 2.0f * (surround_level * left_surround.im);
        right.re =
            (right.re + 2.0f * (centre_level * centre.re)) + 2.0f * (surround_level * right_surround.re);
        right.im =
            (right.im + 2.0f * (centre_level * centre.im)) + 2.0f * (surround_level * right_surround.im);
        return;
    }
    // Surrounds enter left negated and right unchanged, so a left surround of 1 gives -0.87 left
    // and +0.5 right. The levels are not used.
    left.re = ((left.re + matrix_centre * centre.re) - matrix_near * left_surround.re) -
              matrix_far * right_surround.re;
    left.im = ((left.im + matrix_centre * centre.im) - matrix_near * left_surround.im) -
              matrix_far * right_surround.im;
    right.re = ((right.re + matrix_centre * centre.re) + matrix_far * left_surround.re) +
               matrix_near * right_surround.re;
    right.im = ((right.im + matrix_centre * centre.im) + matrix_far * left_surround.im) +
               matrix_near * right_surround.im;
}

// The surrounds gain the backs.
void fold_backs(cplx& left_surround, cplx& right_surround, cplx left_back, cplx right_back, bool level_mode) {
    if (level_mode) {
        left_surround.re = left_surround.re + left_back.re;
        left_surround.im = left_surround.im + left_back.im;
        right_surround.re = right_surround.re + right_back.re;
        right_surround.im = right_surround.im + right_back.im;
        return;
    }
    left_surround.re = (left_surround.re + matrix_near * left_back.re) + matrix_far * right_back.re;
    left_surround.im = (left_surround.im + matrix_near * left_back.im) + matrix_far * right_back.im;
    right_surround.re = (right_surround.re + matrix_far * left_back.re) + matrix_near * right_back.re;
    right_surround.im = (right_surround.im + matrix_far * left_back.im) + matrix_near * right_back.im;
}

}  // namespace

// Left and right are read and written, so they must be real rows; the other three may be null.
void downmix_six_to_two(cplx* left, cplx* right, const cplx* centre, const cplx* left_surround,
                        const cplx* right_surround, std::uint32_t bins, float centre_level,
                        float surround_level, std::int32_t mode) {
    const bool level_mode = mode == 1;
    for (std::uint32_t k = 0; k < bins; ++k)
        fold_front(left[k], right[k], value_at(centre, k), value_at(left_surround, k),
                   value_at(right_surround, k), centre_level, surround_level, level_mode);
}

void downmix_process(qmf_buffer* buffer, std::uint32_t target, float centre_level, float surround_level,
                     std::int32_t mode) {
    const std::uint32_t capacity = std::min(buffer->plane_capacity, 8u);
    const std::uint32_t channels = std::min(buffer->channels, capacity);
    // A target of 0 becomes 1 and one beyond the capacity is cut to it, so the count stored at the
    // end can differ from the one requested.
    target = std::clamp(target, 1u, capacity);
    const std::uint32_t bins = std::min(buffer->bands, buffer->row_capacity);
    const std::uint32_t slots = std::min(buffer->slots, buffer->slot_capacity);
    const bool level_mode = mode == 1;

    // Past this branch channels is at least 2, so the left and right rows exist.
    if (target >= channels) {
        // Nothing to fold; positions the block does not carry are silent.
        for (std::uint32_t ch = channels; ch < target; ++ch)
            for (std::uint32_t s = 0; s < slots; ++s) qmf_row_clear(buffer->planes[ch][s], bins);
        buffer->channels = target;
        return;
    }

    // The layout the block folds as, and the fold that serves the target.
    const std::uint32_t layout = channels == 2 ? 2u : channels <= 6 ? 6u : 8u;
    // Targets 3 to 5 also get the two-channel fold: 8 channels to 4 folds to 2, then clears planes
    // 2 and 3. Eight to 7 folds to 6 and clears plane 6.
    const std::uint32_t folded = target == 1 ? 1u : (layout == 8 && target >= 6) ? 6u : 2u;
    for (std::uint32_t s = 0; s < slots; ++s) {
        const auto row = [&](std::uint32_t ch) -> cplx* {
            return ch < channels ? buffer->planes[ch][s] : nullptr;
        };
        cplx* left = row(front_left);
        cplx* right = row(front_right);
        cplx* ls = row(left_surround_channel);
        cplx* rs = row(right_surround_channel);
        const cplx* c = row(centre_channel);
        const cplx* lb = row(left_back_channel);
        const cplx* rb = row(right_back_channel);
        // This fold needs layout 8, hence at least 7 channels, so ls and rs are not null; with
        // exactly 7, rb is null and reads as silence.
        if (folded == 6) {
            // Surrounds fold in place; the backs are dropped.
            for (std::uint32_t k = 0; k < bins; ++k)
                fold_backs(ls[k], rs[k], value_at(lb, k), value_at(rb, k), level_mode);
            continue;
        }
        // Per bin, writing only what the target keeps: the rows of dropped channels keep what they held.
        for (std::uint32_t k = 0; k < bins; ++k) {
            cplx l = left[k];
            cplx r = right[k];
            if (layout != 2) {
                // Copies, so the backs can be folded in without touching the surround rows. This
                // must precede the front fold, which carries the backs on to left and right.
                cplx ls_k = value_at(ls, k);
                cplx rs_k = value_at(rs, k);
                if (layout == 8) fold_backs(ls_k, rs_k, value_at(lb, k), value_at(rb, k), level_mode);
                fold_front(l, r, value_at(c, k), ls_k, rs_k, centre_level, surround_level, level_mode);
            }
            if (folded == 1) {
                // Halving before adding gives the mean: a matrix-mode left surround of 1 ends as
                // -0.435 + 0.25 = -0.185.
                left[k] = {l.re / 2.0f + r.re / 2.0f, l.im / 2.0f + r.im / 2.0f};
            } else {
                left[k] = l;
                right[k] = r;
            }
        }
    }
    // Positions between the fold and the target carried what the fold took in.
    for (std::uint32_t ch = folded; ch < target; ++ch)
        for (std::uint32_t s = 0; s < slots; ++s) qmf_row_clear(buffer->planes[ch][s], bins);
    buffer->channels = target;
}

}  // namespace zet
