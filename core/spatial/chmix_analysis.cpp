#include "core/spatial/chmix_analysis.h"

#include <algorithm>
#include <cmath>

#include "dsp/level.h"
#include "dsp/ratio.h"

namespace zet {

namespace {

constexpr int exponent_limit = 11;
constexpr int silent_headroom = 22;
constexpr float silent_peak = 1.1920929e-7f;  // 2^-23
constexpr int rescale_floor = -22;

struct rate_tables {
    std::array<std::uint32_t, chmix_bands> edges;
    std::array<std::int32_t, chmix_bands> offsets;
    std::array<float, chmix_bands> new_weight;
    std::array<float, chmix_bands> old_weight;
};

// Weights are multiples of 1/32768; the old weight is 1 minus the new one (32000 Hz band 19 is empty).
constexpr rate_tables make_tables(const std::array<std::uint32_t, chmix_bands>& edges,
                                  const std::array<std::int32_t, chmix_bands>& offsets,
                                  const std::array<int, chmix_bands>& weights) {
    rate_tables t{edges, offsets, {}, {}};
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        t.new_weight[b] = float(weights[b]) / 32768.0f;
        t.old_weight[b] = weights[b] == 0 ? 32767.0f / 32768.0f : float(32768 - weights[b]) / 32768.0f;
    }
    return t;
}

constexpr rate_tables tables_32000 =
    make_tables({2, 4, 7, 10, 12, 15, 17, 18, 19, 21, 23, 26, 29, 33, 39, 45, 53, 62, 77, 77},
                {3, 3, 3, 3, 3, 3, 3, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 0},
                {2544, 2646, 2758, 2879, 3011, 3156, 3315, 3492, 3688, 3908,
                 4155, 4436, 4757, 5129, 5563, 6077, 6696, 7453, 8403, 0});
constexpr rate_tables tables_44100 =
    make_tables({2, 4, 5, 7, 10, 12, 14, 15, 17, 18, 20, 22, 25, 28, 31, 36, 42, 48, 58, 77},
                {3, 3, 2, 3, 3, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5},
                {1866, 1942, 2025, 2115, 2213, 2321, 2441, 2573, 2720, 2884,
                 3071, 3282, 3525, 3807, 4138, 4532, 5008, 5596, 6339, 7309});
constexpr rate_tables tables_48000 =
    make_tables({2, 4, 5, 7, 10, 12, 14, 15, 17, 18, 20, 22, 24, 27, 30, 34, 40, 46, 54, 77},
                {3, 3, 2, 3, 3, 3, 3, 2, 3, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4, 5},
                {1719, 1789, 1865, 1948, 2039, 2139, 2249, 2371, 2507, 2660,
                 2832, 3028, 3254, 3515, 3822, 4188, 4631, 5179, 5874, 6782});

std::uint32_t band_start(const chmix_analysis* a, std::uint32_t band) {
    return band == 0 ? 0 : a->band_edges[band - 1];
}

}  // namespace

void chmix_analysis_init(chmix_analysis* analysis) {
    *analysis = chmix_analysis{};
}

int chmix_analysis_set_rate(chmix_analysis* analysis, std::uint32_t rate) {
    const rate_tables* t = rate == 32000   ? &tables_32000
                           : rate == 44100 ? &tables_44100
                           : rate == 48000 ? &tables_48000
                                           : nullptr;
    if (t == nullptr) return 2;
    analysis->band_edges = t->edges.data();
    analysis->headroom_offsets = t->offsets.data();
    analysis->new_weight = t->new_weight.data();
    analysis->old_weight = t->old_weight.data();
    return 1;
}

void chmix_analysis_reset(chmix_analysis* analysis) {
    analysis->exponent = 0;
    analysis->sum.fill(0.0f);
    analysis->difference.fill(0.0f);
    analysis->cross.fill(0.0f);
}

void chmix_analysis_bind(chmix_analysis* analysis, cplx* const* scaled_rows, float* band_energies) {
    analysis->scaled_rows = scaled_rows;
    analysis->band_energies = band_energies;
}

int chmix_block_headroom(const chmix_analysis* analysis, const cplx* const* rows) {
    std::array<float, chmix_row> peak{};
    for (std::uint32_t s = 0; s < chmix_slots; ++s) {
        for (std::uint32_t k = 0; k < chmix_row; ++k) {
            peak[k] = std::max(peak[k], std::max(std::fabs(rows[s][k].re), std::fabs(rows[s][k].im)));
        }
    }
    int lowest = 60;
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        float p = 0.0f;
        for (std::uint32_t k = band_start(analysis, b); k < analysis->band_edges[b]; ++k)
            p = std::max(p, peak[k]);
        const int h = p <= silent_peak ? silent_headroom : dsp_normalising_shift(p);
        lowest = std::min(lowest, h - analysis->headroom_offsets[b]);
    }
    return std::clamp(lowest, -exponent_limit, exponent_limit);
}

void chmix_smooth_bands(const chmix_analysis* analysis, float* stored, const float* values, int shift) {
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        const float rescaled = dsp_ldexp(stored[b], shift);
        stored[b] = rescaled * analysis->old_weight[b] + values[b] * analysis->new_weight[b];
    }
}

void chmix_band_cross(chmix_analysis* analysis, int shift) {
    std::array<float, chmix_bands> x{};
    const cplx* const* rows = analysis->scaled_rows;
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        double acc = 0.0;
        for (std::uint32_t s = 0; s < chmix_slots; ++s) {
            const cplx* p = rows[s];
            const cplx* q = rows[chmix_slots + s];
            for (std::uint32_t k = band_start(analysis, b); k < analysis->band_edges[b]; ++k) {
                acc += double(p[k].re) * double(q[k].re) + double(p[k].im) * double(q[k].im);
            }
        }
        x[b] = 2.0f * float(acc);
    }
    chmix_smooth_bands(analysis, analysis->cross.data(), x.data(), shift);
}

void chmix_normalise_block(chmix_analysis* analysis, const cplx* const* first, const cplx* const* second) {
    // New exponent: as much headroom as the louder channel allows, rising by at most 11 per block and
    // never so far that the stored values, which grow with it, would reach 1.
    const int h = std::min(chmix_block_headroom(analysis, first), chmix_block_headroom(analysis, second));
    const int o = analysis->exponent;
    int u;
    int t;
    if (h - o > exponent_limit) {
        u = o + exponent_limit;
        t = 2 * exponent_limit;
    } else {
        u = h;
        t = 2 * (h - o);
    }
    if (t > 0) {
        float m = 0.0f;
        for (std::uint32_t b = 0; b < chmix_bands; ++b) {
            m = std::max({m, analysis->sum[b], analysis->difference[b], analysis->cross[b]});
        }
        m = std::max(m, silent_peak);
        const int room = dsp_normalising_shift(m);
        if (t > room) {
            u = o + room / 2;
            t = 2 * (room / 2);
        }
    }
    analysis->exponent = u;
    const int shift = std::max(t, rescale_floor);

    // Scaled copy and per-bin powers of each channel.
    cplx* const* scaled = analysis->scaled_rows;
    std::array<float, chmix_row> power_first{};
    std::array<float, chmix_row> power_second{};
    for (std::uint32_t s = 0; s < chmix_slots; ++s) {
        for (std::uint32_t k = 0; k < chmix_row; ++k) {
            const cplx a{dsp_ldexp(first[s][k].re, u), dsp_ldexp(first[s][k].im, u)};
            const cplx b{dsp_ldexp(second[s][k].re, u), dsp_ldexp(second[s][k].im, u)};
            scaled[s][k] = a;
            scaled[chmix_slots + s][k] = b;
            power_first[k] += a.re * a.re + a.im * a.im;
            power_second[k] += b.re * b.re + b.im * b.im;
        }
    }

    float* sums = analysis->band_energies;
    float* differences = analysis->band_energies + chmix_bands;
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        float e1 = 0.0f;
        float e2 = 0.0f;
        for (std::uint32_t k = band_start(analysis, b); k < analysis->band_edges[b]; ++k) {
            e1 += power_first[k];
            e2 += power_second[k];
        }
        sums[b] = e1 + e2;
        differences[b] = e1 - e2;
    }
    chmix_smooth_bands(analysis, analysis->sum.data(), sums, shift);
    chmix_smooth_bands(analysis, analysis->difference.data(), differences, shift);
    chmix_band_cross(analysis, shift);
}

void chmix_band_angles(std::int32_t* angles, const chmix_analysis* analysis) {
    for (std::uint32_t b = 0; b < chmix_bands; ++b) {
        float a = dsp_atan2_turns(analysis->cross[b], analysis->difference[b]);
        if (a < 0.0f) a += 1.0f;
        const float scaled = a * 32768.0f;
        const float rounded = std::copysign(std::floor(std::fabs(scaled) + 0.5f), scaled);
        const auto q = static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
        angles[b] = static_cast<std::int32_t>(q) >> 5;
    }
}

}  // namespace zet
