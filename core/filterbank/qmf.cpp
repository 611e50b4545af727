#include "core/filterbank/qmf.h"

#include <algorithm>
#include <cstring>

#include "core/filterbank/qmf_prototype_128.h"
#include "core/filterbank/qmf_prototype_256.h"
#include "core/filterbank/qmf_prototype_64.h"
#include "dsp/carve.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZET_QMF_KERNELS_WIDE 1
#else
#define ZET_QMF_KERNELS_WIDE 0
#endif

// The windowing loops of both kernels run four bands per register with SSE2, the baseline of every
// x86-64 target. Each lane does the operations of the portable loop on its band in the same order, so
// that both paths give the same bits; the portable kernels stay as their reference.
namespace zet {

namespace {

constexpr std::uint32_t history_slots = qmf_delay_slots;  // nine past slots per channel
constexpr std::uint32_t prototype_stages = 10;            // the prototype is 10 slots long

struct prototype_tables {
    const float* taps;
    const cplx* twiddle;
};

prototype_tables tables_for(std::uint32_t bands) {
    switch (bands) {
        case 64:
            return {qmf_prototype_64.data(), qmf_twiddle_64.data()};
        case 128:
            return {qmf_prototype_128.data(), qmf_twiddle_128.data()};
        case 256:
            return {qmf_prototype_256.data(), qmf_twiddle_256.data()};
        default:
            return {nullptr, nullptr};
    }
}

qmf_kernel_state* kernel_layout(carver& c, std::uint32_t channels, std::uint32_t bands) {
    auto* k = c.take<qmf_kernel_state>();
    auto* history = static_cast<float*>(
        c.take_bytes(sizeof(float) * std::size_t{channels} * history_slots * bands, qmf_row_alignment));
    auto* transform = static_cast<cplx*>(c.take_bytes(sizeof(cplx) * bands, qmf_row_alignment));
    auto* newest = static_cast<float*>(c.take_bytes(sizeof(float) * bands, qmf_row_alignment));
    auto* work = static_cast<cplx*>(c.take_bytes(sizeof(cplx) * dft_work_values(bands), qmf_row_alignment));
    if (c.counting()) return nullptr;
    const prototype_tables t = tables_for(bands);
    *k = qmf_kernel_state{
        channels,
        bands,
        history,
        transform,
        newest,
        t.taps,
        t.twiddle,
        qmf_dft_record{dft_complex_setup(bands, dft_scaling::none),
                       dft_complex_setup(bands, dft_scaling::forward_by_length), work, bands}};
    std::memset(history, 0, sizeof(float) * std::size_t{channels} * history_slots * bands);
    return k;
}

bool kernel_ready(const qmf_kernel_state* k) {
    return k != nullptr && k->prototype != nullptr && dft_valid(k->dft.plain) &&
           dft_valid(k->dft.forward_scaled);
}

float* history_slot(const qmf_kernel_state* k, std::uint32_t channel, std::uint32_t slot) {
    return k->history + (std::size_t{channel} * history_slots + slot) * k->bands;
}

// The analysis window of bands from..bands - 1: ten products over the slots, odd and even taps
// apart, then the twiddle.
void analysis_window_portable(const float* const* u, const float* h, const cplx* tw, cplx* z,
                              std::uint32_t from, std::uint32_t bands) {
    const float* h0 = h;
    const float* h1 = h + bands;
    const float* h2 = h + 2 * bands;
    const float* h3 = h + 3 * bands;
    const float* h4 = h + 4 * bands;
    const float* h5 = h + 5 * bands;
    const float* h6 = h + 6 * bands;
    const float* h7 = h + 7 * bands;
    const float* h8 = h + 8 * bands;
    const float* h9 = h + 9 * bands;
    for (std::uint32_t n = from; n < bands; ++n) {
        float f = h1[n] * u[1][n];
        f = f - h3[n] * u[3][n];
        f = f + h5[n] * u[5][n];
        f = f - h7[n] * u[7][n];
        f = f + h9[n] * u[9][n];
        float g = h0[n] * u[0][n];
        g = g - h2[n] * u[2][n];
        g = g + h4[n] * u[4][n];
        g = g - h6[n] * u[6][n];
        g = g + h8[n] * u[8][n];
        z[n] = {f * tw[n].re - g * tw[n].im, f * tw[n].im + g * tw[n].re};
    }
}

// The synthesis window of bands from..bands - 1: the twiddle, the output and the stage updates.
void synthesis_window_portable(const cplx* z, const float* h, const cplx* tw, float* const* st, float* out,
                               std::uint32_t from, std::uint32_t bands) {
    // H_s = h[(9 - s) M + n]; stage s_j is the partial sum that leaves j slots from now.
    const float* hs[prototype_stages];
    for (std::uint32_t s = 0; s < prototype_stages; ++s) hs[s] = h + (prototype_stages - 1 - s) * bands;
    for (std::uint32_t n = from; n < bands; ++n) {
        const float m = z[n].re * tw[n].re - z[n].im * tw[n].im;
        const float o = z[n].re * tw[n].im + z[n].im * tw[n].re;
        out[bands - 1 - n] = 2.0f * (hs[0][n] * m + st[0][n]);
        // Ascending order reads every stage before it is overwritten.
        st[0][n] = st[1][n] - hs[1][n] * o;
        st[1][n] = st[2][n] - hs[2][n] * m;
        st[2][n] = st[3][n] + hs[3][n] * o;
        st[3][n] = st[4][n] + hs[4][n] * m;
        st[4][n] = st[5][n] - hs[5][n] * o;
        st[5][n] = st[6][n] - hs[6][n] * m;
        st[6][n] = st[7][n] + hs[7][n] * o;
        st[7][n] = st[8][n] + hs[8][n] * m;
        st[8][n] = -(hs[9][n] * o);
    }
}

#if ZET_QMF_KERNELS_WIDE
inline __m128 load4(const float* p) {
    return _mm_loadu_ps(p);
}

inline __m128 product(const float* a, const float* b, std::uint32_t n) {
    return _mm_mul_ps(_mm_loadu_ps(a + n), _mm_loadu_ps(b + n));
}

// Real and imaginary parts of the four values at p, in band order.
inline void split4(const cplx* p, __m128& re, __m128& im) {
    const __m128 first = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    const __m128 second = _mm_loadu_ps(reinterpret_cast<const float*>(p + 2));
    re = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void join4(cplx* p, __m128 re, __m128 im) {
    _mm_storeu_ps(reinterpret_cast<float*>(p), _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(reinterpret_cast<float*>(p + 2), _mm_unpackhi_ps(re, im));
}

inline __m128 reversed(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

void analysis_window_wide(const float* const* u, const float* h, const cplx* tw, cplx* z,
                          std::uint32_t bands) {
    const float* h0 = h;
    const float* h1 = h + bands;
    const float* h2 = h + 2 * bands;
    const float* h3 = h + 3 * bands;
    const float* h4 = h + 4 * bands;
    const float* h5 = h + 5 * bands;
    const float* h6 = h + 6 * bands;
    const float* h7 = h + 7 * bands;
    const float* h8 = h + 8 * bands;
    const float* h9 = h + 9 * bands;
    std::uint32_t n = 0;
    for (; n + 4 <= bands; n += 4) {
        __m128 f = product(h1, u[1], n);
        f = _mm_sub_ps(f, product(h3, u[3], n));
        f = _mm_add_ps(f, product(h5, u[5], n));
        f = _mm_sub_ps(f, product(h7, u[7], n));
        f = _mm_add_ps(f, product(h9, u[9], n));
        __m128 g = product(h0, u[0], n);
        g = _mm_sub_ps(g, product(h2, u[2], n));
        g = _mm_add_ps(g, product(h4, u[4], n));
        g = _mm_sub_ps(g, product(h6, u[6], n));
        g = _mm_add_ps(g, product(h8, u[8], n));
        __m128 tw_re, tw_im;
        split4(tw + n, tw_re, tw_im);
        join4(z + n, _mm_sub_ps(_mm_mul_ps(f, tw_re), _mm_mul_ps(g, tw_im)),
              _mm_add_ps(_mm_mul_ps(f, tw_im), _mm_mul_ps(g, tw_re)));
    }
    analysis_window_portable(u, h, tw, z, n, bands);
}

void synthesis_window_wide(const cplx* z, const float* h, const cplx* tw, float* const* st, float* out,
                           std::uint32_t bands) {
    const float* hs[prototype_stages];
    for (std::uint32_t s = 0; s < prototype_stages; ++s) hs[s] = h + (prototype_stages - 1 - s) * bands;
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    std::uint32_t n = 0;
    for (; n + 4 <= bands; n += 4) {
        __m128 z_re, z_im, tw_re, tw_im;
        split4(z + n, z_re, z_im);
        split4(tw + n, tw_re, tw_im);
        const __m128 m = _mm_sub_ps(_mm_mul_ps(z_re, tw_re), _mm_mul_ps(z_im, tw_im));
        const __m128 o = _mm_add_ps(_mm_mul_ps(z_re, tw_im), _mm_mul_ps(z_im, tw_re));
        const __m128 sample = _mm_mul_ps(two, _mm_add_ps(_mm_mul_ps(load4(hs[0] + n), m), load4(st[0] + n)));
        _mm_storeu_ps(out + bands - 4 - n, reversed(sample));
        _mm_storeu_ps(st[0] + n, _mm_sub_ps(load4(st[1] + n), _mm_mul_ps(load4(hs[1] + n), o)));
        _mm_storeu_ps(st[1] + n, _mm_sub_ps(load4(st[2] + n), _mm_mul_ps(load4(hs[2] + n), m)));
        _mm_storeu_ps(st[2] + n, _mm_add_ps(load4(st[3] + n), _mm_mul_ps(load4(hs[3] + n), o)));
        _mm_storeu_ps(st[3] + n, _mm_add_ps(load4(st[4] + n), _mm_mul_ps(load4(hs[4] + n), m)));
        _mm_storeu_ps(st[4] + n, _mm_sub_ps(load4(st[5] + n), _mm_mul_ps(load4(hs[5] + n), o)));
        _mm_storeu_ps(st[5] + n, _mm_sub_ps(load4(st[6] + n), _mm_mul_ps(load4(hs[6] + n), m)));
        _mm_storeu_ps(st[6] + n, _mm_add_ps(load4(st[7] + n), _mm_mul_ps(load4(hs[7] + n), o)));
        _mm_storeu_ps(st[7] + n, _mm_add_ps(load4(st[8] + n), _mm_mul_ps(load4(hs[8] + n), m)));
        _mm_storeu_ps(st[8] + n, _mm_xor_ps(_mm_mul_ps(load4(hs[9] + n), o), sign));
    }
    synthesis_window_portable(z, h, tw, st, out, n, bands);
}
#endif

// One slot of one channel: x holds the M new samples (x[M - 1] the newest), row receives M bands.
void analysis_kernel(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring, const float* x,
                     cplx* row, bool wide) {
    const std::uint32_t bands = k->bands;
    float* u0 = k->newest;
    std::uint32_t first = 0;
#if ZET_QMF_KERNELS_WIDE
    if (wide) {
        const __m128 half = _mm_set1_ps(0.5f);
        for (; first + 4 <= bands; first += 4)
            _mm_storeu_ps(u0 + first, _mm_mul_ps(half, reversed(load4(x + bands - 4 - first))));
    }
#endif
    for (std::uint32_t n = first; n < bands; ++n) u0[n] = 0.5f * x[bands - 1 - n];

    // u[a] is the slot a slots back; the stored slot a back sits ring - a places along the ring.
    const float* u[prototype_stages];
    u[0] = u0;
    for (std::uint32_t a = 1; a < prototype_stages; ++a)
        u[a] = history_slot(k, channel, (ring + history_slots - a) % history_slots);

    cplx* z = k->transform;
#if ZET_QMF_KERNELS_WIDE
    if (wide) {
        analysis_window_wide(u, k->prototype, k->twiddle, z, bands);
    } else {
        analysis_window_portable(u, k->prototype, k->twiddle, z, 0, bands);
    }
#else
    (void)wide;
    analysis_window_portable(u, k->prototype, k->twiddle, z, 0, bands);
#endif
    dft_forward(k->dft.forward_scaled, z, z, k->dft.work);
    for (std::uint32_t l = 0; l < bands / 2; ++l) {
        const cplx lo = z[l];
        const cplx hi = z[bands - 1 - l];
        row[2 * l] = {-lo.im, -lo.re};
        row[2 * l + 1] = {-hi.im, hi.re};
    }
    // The new slot replaces the oldest.
    std::memcpy(history_slot(k, channel, ring), u0, sizeof(float) * bands);
}

// One slot of one channel: row holds `count` bands (the rest count as zero), out receives M samples.
void synthesis_kernel(qmf_kernel_state* k, std::uint32_t channel, const cplx* row, std::uint32_t count,
                      float* out, bool wide) {
    const std::uint32_t bands = k->bands;
    cplx* z = k->transform;
    for (std::uint32_t l = 0; l < bands / 2; ++l) {
        const cplx even = 2 * l < count ? row[2 * l] : cplx{0.0f, 0.0f};
        const cplx odd = 2 * l + 1 < count ? row[2 * l + 1] : cplx{0.0f, 0.0f};
        z[l] = {-even.im, even.re};           // i * X[2l]
        z[bands - 1 - l] = {odd.im, odd.re};  // i * conj(X[2l + 1])
    }
    dft_forward(k->dft.plain, z, z, k->dft.work);

    float* st[history_slots];
    for (std::uint32_t j = 0; j < history_slots; ++j) st[j] = history_slot(k, channel, j);
#if ZET_QMF_KERNELS_WIDE
    if (wide) {
        synthesis_window_wide(z, k->prototype, k->twiddle, st, out, bands);
    } else {
        synthesis_window_portable(z, k->prototype, k->twiddle, st, out, 0, bands);
    }
#else
    (void)wide;
    synthesis_window_portable(z, k->prototype, k->twiddle, st, out, 0, bands);
#endif
}

struct analysis_layout {
    qmf_analysis* analysis;
    void* kernel;
};

analysis_layout layout_analysis(carver& c, const qmf_config& config) {
    analysis_layout l{};
    l.analysis = c.take<qmf_analysis>();
    l.kernel = c.take_bytes(qmf_dft_size(config.channels, config.bands));
    return l;
}

struct synthesis_layout {
    qmf_synthesis* synthesis;
    void* kernel;
};

synthesis_layout layout_synthesis(carver& c, const qmf_config& config) {
    synthesis_layout l{};
    l.synthesis = c.take<qmf_synthesis>();
    l.kernel = c.take_bytes(qmf_dft_size(config.channels, config.bands));
    return l;
}

}  // namespace

void qmf_analysis_kernel(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring, const float* x,
                         cplx* row) {
    analysis_kernel(k, channel, ring, x, row, true);
}

void qmf_analysis_kernel_portable(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring,
                                  const float* x, cplx* row) {
    analysis_kernel(k, channel, ring, x, row, false);
}

void qmf_synthesis_kernel(qmf_kernel_state* k, std::uint32_t channel, const cplx* row, std::uint32_t count,
                          float* out) {
    synthesis_kernel(k, channel, row, count, out, true);
}

void qmf_synthesis_kernel_portable(qmf_kernel_state* k, std::uint32_t channel, const cplx* row,
                                   std::uint32_t count, float* out) {
    synthesis_kernel(k, channel, row, count, out, false);
}

std::size_t qmf_dft_size(std::uint32_t channels, std::uint32_t bands) {
    carver c(nullptr);
    kernel_layout(c, channels, bands);
    return c.used();
}

qmf_kernel_state* qmf_dft_init(std::uint32_t channels, std::uint32_t bands, void* memory) {
    carver c(memory);
    return kernel_layout(c, channels, bands);
}

std::size_t qmf_analysis_size(const qmf_config& config) {
    carver c(nullptr);
    layout_analysis(c, config);
    return c.used();
}

qmf_analysis* qmf_analysis_init(const qmf_config& config, void* memory) {
    carver c(memory);
    const analysis_layout l = layout_analysis(c, config);
    if (l.analysis == nullptr) return nullptr;  // no memory given
    *l.analysis = qmf_analysis{config, 0, qmf_dft_init(config.channels, config.bands, l.kernel)};
    return l.analysis;
}

void qmf_analysis_process(qmf_analysis* analysis, const sample_block* in, qmf_buffer* out) {
    qmf_kernel_state* k = analysis->kernel;
    const std::uint32_t bands = analysis->config.bands;
    const std::uint32_t channels = std::min({in->channels, analysis->config.channels, out->plane_capacity});
    const std::uint32_t slots = std::min({in->frames / bands, analysis->config.slots, out->slot_capacity});
    out->channels = out->row_capacity >= bands ? channels : 0;
    out->slots = slots;
    out->bands = bands;
    if (out->channels == 0) return;
    const bool ready = kernel_ready(k);
    for (std::uint32_t s = 0; s < slots; ++s) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            cplx* row = out->planes[c][s];
            if (ready) {
                qmf_analysis_kernel(k, c, analysis->ring, in->samples[c] + std::size_t{s} * bands, row);
            } else {
                std::fill(row, row + bands, cplx{0.0f, 0.0f});
            }
        }
        analysis->ring = (analysis->ring + 1) % history_slots;
    }
}

void qmf_analysis_close(qmf_analysis* analysis) {
    // The set-ups are constant tables: nothing to free.
    (void)analysis;
}

std::size_t qmf_synthesis_size(const qmf_config& config) {
    carver c(nullptr);
    layout_synthesis(c, config);
    return c.used();
}

qmf_synthesis* qmf_synthesis_init(const qmf_config& config, void* memory) {
    carver c(memory);
    const synthesis_layout l = layout_synthesis(c, config);
    if (l.synthesis == nullptr) return nullptr;
    *l.synthesis = qmf_synthesis{config, l.kernel, qmf_dft_init(config.channels, config.bands, l.kernel)};
    return l.synthesis;
}

void qmf_synthesis_reset(qmf_synthesis* synthesis) {
    synthesis->kernel =
        qmf_dft_init(synthesis->config.channels, synthesis->config.bands, synthesis->kernel_memory);
}

void qmf_synthesis_process(qmf_synthesis* synthesis, const qmf_buffer* in, sample_block* out) {
    qmf_kernel_state* k = synthesis->kernel;
    const std::uint32_t bands = synthesis->config.bands;
    const std::uint32_t channels =
        std::min({in->channels, synthesis->config.channels, out->channel_capacity});
    const std::uint32_t slots = std::min({in->slots, synthesis->config.slots, out->frame_capacity / bands});
    out->channels = channels;
    out->frames = slots * bands;
    const bool ready = kernel_ready(k);
    const std::uint32_t count = std::min(in->bands, bands);
    for (std::uint32_t s = 0; s < slots; ++s) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            float* samples = out->samples[c] + std::size_t{s} * bands;
            if (ready) {
                qmf_synthesis_kernel(k, c, in->planes[c][s], count, samples);
            } else {
                std::fill(samples, samples + bands, 0.0f);
            }
        }
    }
}

void qmf_synthesis_close(qmf_synthesis* synthesis) {
    (void)synthesis;
}

}  // namespace zet
