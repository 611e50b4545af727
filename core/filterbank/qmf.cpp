#include "core/filterbank/qmf.h"

#include <algorithm>
#include <cstring>

#include "core/filterbank/qmf_prototype_128.h"
#include "core/filterbank/qmf_prototype_256.h"
#include "core/filterbank/qmf_prototype_64.h"
#include "dsp/carve.h"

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

// One slot of one channel: x holds the M new samples (x[M - 1] the newest), row receives M bands.
void analysis_kernel(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring, const float* x,
                     cplx* row) {
    const std::uint32_t bands = k->bands;
    const float* h = k->prototype;
    float* u0 = k->newest;
    for (std::uint32_t n = 0; n < bands; ++n) u0[n] = 0.5f * x[bands - 1 - n];

    // u[a] is the slot a slots back; the stored slot a back sits ring - a places along the ring.
    const float* u[prototype_stages];
    u[0] = u0;
    for (std::uint32_t a = 1; a < prototype_stages; ++a)
        u[a] = history_slot(k, channel, (ring + history_slots - a) % history_slots);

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
    const cplx* tw = k->twiddle;
    cplx* z = k->transform;
    for (std::uint32_t n = 0; n < bands; ++n) {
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
                      float* out) {
    const std::uint32_t bands = k->bands;
    cplx* z = k->transform;
    for (std::uint32_t l = 0; l < bands / 2; ++l) {
        const cplx even = 2 * l < count ? row[2 * l] : cplx{0.0f, 0.0f};
        const cplx odd = 2 * l + 1 < count ? row[2 * l + 1] : cplx{0.0f, 0.0f};
        z[l] = {-even.im, even.re};           // i * X[2l]
        z[bands - 1 - l] = {odd.im, odd.re};  // i * conj(X[2l + 1])
    }
    dft_forward(k->dft.plain, z, z, k->dft.work);

    // H_s = h[(9 - s) M + n]; stage s_j is the partial sum that leaves j slots from now.
    const float* h = k->prototype;
    const float* hs[prototype_stages];
    for (std::uint32_t s = 0; s < prototype_stages; ++s) hs[s] = h + (prototype_stages - 1 - s) * bands;
    float* st[history_slots];
    for (std::uint32_t j = 0; j < history_slots; ++j) st[j] = history_slot(k, channel, j);
    const cplx* tw = k->twiddle;
    for (std::uint32_t n = 0; n < bands; ++n) {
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
                analysis_kernel(k, c, analysis->ring, in->samples[c] + std::size_t{s} * bands, row);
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
                synthesis_kernel(k, c, in->planes[c][s], count, samples);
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
