#include "core/high_band.h"

#include <algorithm>

#include "core/spatial/downmix.h"

namespace zet {

namespace {

struct upmix_row {
    float from_left;
    float from_right;
};

// A stereo or 5.1 high band brought to the channel mixer's 6 or 8 channels; rows give each output
// channel's share of the two sources (left/right, or the two surrounds for 6 to 8).
void upmix_pair(qmf_buffer* high, std::uint32_t source_a, std::uint32_t source_b,
                const std::uint32_t* targets, const upmix_row* rows, std::uint32_t count) {
    for (std::uint32_t s = 0; s < high->slots; ++s) {
        cplx* a = high->planes[source_a][s];
        cplx* b = high->planes[source_b][s];
        for (std::uint32_t k = 0; k < high->bands; ++k) {
            const cplx av = a[k];
            const cplx bv = b[k];
            for (std::uint32_t t = 0; t < count; ++t) {
                cplx* out = high->planes[targets[t]][s];
                out[k] = {rows[t].from_left * av.re + rows[t].from_right * bv.re,
                          rows[t].from_left * av.im + rows[t].from_right * bv.im};
            }
        }
    }
}

void high_band_upmix(qmf_buffer* high, std::uint32_t target) {
    const std::uint32_t source = high->channels;
    if (source == 2 && target == 6) {
        constexpr std::uint32_t targets[] = {0, 1, 2, 3, 4, 5};
        constexpr upmix_row rows[] = {{0.6035f, 0.3389f}, {0.3389f, 0.6035f},  {0.25f, 0.25f},
                                      {0.0f, 0.0f},       {0.6343f, -0.3409f}, {-0.3409f, 0.6343f}};
        upmix_pair(high, 0, 1, targets, rows, 6);
        high->channels = 6;
    } else if (source == 2 && target == 8) {
        constexpr std::uint32_t targets[] = {0, 1, 2, 3, 4, 5, 6, 7};
        constexpr upmix_row rows[] = {{0.5303f, 0.3391f}, {0.3391f, 0.5303f},  {0.25f, 0.25f},
                                      {0.0f, 0.0f},       {0.5608f, -0.0445f}, {-0.0445f, 0.5608f},
                                      {0.4877f, -0.217f}, {-0.217f, 0.4877f}};
        upmix_pair(high, 0, 1, targets, rows, 8);
        high->channels = 8;
    } else if (source == 6 && target == 8) {
        constexpr std::uint32_t targets[] = {4, 5, 6, 7};
        constexpr upmix_row rows[] = {
            {0.7539f, 0.3156f}, {0.3156f, 0.7539f}, {0.5702f, 0.0675f}, {0.0675f, 0.5702f}};
        upmix_pair(high, 4, 5, targets, rows, 4);
        high->channels = 8;
    }
}

}  // namespace

void high_band_step(qmf_buffer* high, channel_mix_gains* mix, const high_band_fold& fold) {
    const std::uint32_t rendered = fold.rendered_channels;
    if (rendered < high->channels || fold.mixer_ran) {
        // Per-channel gains go on while the high bands still have the input's layout.
        qmf_buffer_apply_mix(high, *mix);
        *mix = channel_mix_gains{1.0f, 0, 0.0f, 0.0f, 0, {}};
        if (fold.mixer_ran) high_band_upmix(high, fold.mixed_channels);

        if (rendered < high->channels) {
            float centre = fold.centre_level;
            float surround = fold.surround_level;
            std::uint32_t mode = fold.downmix_mode;
            if (fold.virtualizer_mode == 2) {
                centre = 0.25f;
                surround = 0.3535f;
                mode = 1;
            } else if (fold.virtualizer_mode == 3) {
                centre = 0.3535f;
                surround = 0.5f;
                mode = 1;
            }
            if (rendered == 3) {
                // Left and right, then the low-frequency effects in position 2, where the speaker
                // virtualizer's three-channel output has it.
                downmix_process(high, 2, centre, surround, static_cast<std::int32_t>(mode));
                for (std::uint32_t s = 0; s < high->slots; ++s)
                    qmf_row_copy(high->planes[2][s], high->planes[3][s], high->bands);
                high->channels = 3;
            } else {
                downmix_process(high, rendered, centre, surround, static_cast<std::int32_t>(mode));
            }
        } else if (rendered == 3) {
            for (std::uint32_t s = 0; s < high->slots; ++s) qmf_row_clear(high->planes[2][s], high->bands);
            high->channels = 3;
        }
    }

    // The main buffer may carry channels the high band has not written: a mono input that became
    // two channels (the high band follows it into both), or a mixer target the upmix does not cover
    // (those rows are silent).
    if (high->channels == 1 && rendered >= 2) {
        for (std::uint32_t s = 0; s < high->slots; ++s)
            qmf_row_copy(high->planes[1][s], high->planes[0][s], high->bands);
        high->channels = 2;
    }
    for (std::uint32_t ch = high->channels; ch < rendered && ch < high->plane_capacity; ++ch)
        for (std::uint32_t s = 0; s < high->slots; ++s) qmf_row_clear(high->planes[ch][s], high->bands);
    if (high->channels < rendered) high->channels = std::min(rendered, high->plane_capacity);
}

void high_band_copy_second(qmf_buffer* second, const qmf_buffer* high) {
    qmf_buffer_copy(second, high);
    if (second->channels == 3) second->channels = 2;
}

}  // namespace zet
