/*
 * Applies the output mix to a block in place: an overall gain, optional gains per channel, and an
 * optional 2 x 2 matrix that blends channels 0 and 1.
 */
#include "core/channel_mix.h"

namespace zet {

namespace {

void scale_plane(qmf_buffer* buffer, std::uint32_t ch, float g) {
    for (std::uint32_t s = 0; s < buffer->slots; ++s)
        qmf_row_scale(buffer->planes[ch][s], g, 0, buffer->bands);
}

}  // namespace

void qmf_buffer_apply_mix(qmf_buffer* buffer, const channel_mix_gains& mix) {
    const float g = mix.gain;
    const std::uint32_t channels = buffer->channels;
    // The matrix needs a pair, so a buffer with a single channel falls through to plain scaling
    // even when cross is set.
    if (mix.cross != 0 && channels >= 2) {
        // With gain 0.5, direct 0.8 and cross_gain 0.2 the factors are 0.4 and 0.1, so a value of
        // 1 in channel 0 alone leaves 0.4 there and 0.1 in channel 1.
        const float direct = g * mix.direct;
        const float cross = g * mix.cross_gain;
        for (std::uint32_t s = 0; s < buffer->slots; ++s) {
            cplx* x = buffer->planes[0][s];
            cplx* y = buffer->planes[1][s];
            if (mix.per_channel != 0) {
                const float g0 = mix.channel_gain[0];
                const float g1 = mix.channel_gain[1];
                for (std::uint32_t k = 0; k < buffer->bands; ++k) {
                    // Both inputs are copied first, since x[k] is overwritten before y[k] is
                    // computed from it.
                    const cplx xv = x[k];
                    const cplx yv = y[k];
                    x[k] = {g0 * (direct * xv.re + cross * yv.re), g0 * (direct * xv.im + cross * yv.im)};
                    y[k] = {g1 * (cross * xv.re + direct * yv.re), g1 * (cross * xv.im + direct * yv.im)};
                }
            } else {
                qmf_row_pair_matrix(buffer->path, x, y, direct, cross, cross, direct, buffer->bands);
            }
        }
        if (mix.per_channel != 0)
            for (std::uint32_t ch = 2; ch < channels; ++ch) scale_plane(buffer, ch, mix.channel_gain[ch] * g);
        return;
    }
    if (mix.per_channel != 0) {
        for (std::uint32_t ch = 0; ch < channels; ++ch) scale_plane(buffer, ch, g * mix.channel_gain[ch]);
        return;
    }
    for (std::uint32_t ch = 0; ch < channels; ++ch) scale_plane(buffer, ch, g);
}

}  // namespace zet
