/*
 * Turns blocks of samples into rows of complex bands and back, one slot of M samples per channel
 * at a time. Analysis windows the new slot with the nine stored ones, transforms the result and
 * writes it out as a row; synthesis transforms a row and adds it into running partial sums, from
 * which the finished samples leave. Each object is carved from one block of caller memory by a
 * layout function that also measures the size, so the two cannot disagree. The channels share one
 * kernel state, including its scratch areas, and keep only their histories apart, so a state
 * serves one call at a time. Slots must arrive in time order.
 */
#include "core/filterbank/qmf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/filterbank/qmf_prototype_128.h"
#include "core/filterbank/qmf_prototype_256.h"
#include "core/filterbank/qmf_prototype_64.h"
#include "dsp/carve.h"

// The windows run on the vector path chosen when the kernel state was set up (dsp/qmf_window.h);
// the transforms on the path of their set-ups.
namespace zet {

namespace {

constexpr std::uint32_t history_slots = qmf_delay_slots;  // nine past slots per channel

// The twiddles with their real and imaginary parts apart, as the windows read them.
template <std::size_t N>
struct split_twiddle_table {
    alignas(32) std::array<float, N> re;
    alignas(32) std::array<float, N> im;
};

template <std::size_t N>
constexpr split_twiddle_table<N> split_twiddles(const std::array<cplx, N>& values) {
    split_twiddle_table<N> t{};
    for (std::size_t n = 0; n < N; ++n) {
        t.re[n] = values[n].re;
        t.im[n] = values[n].im;
    }
    return t;
}

// Evaluated at compile time, so the split tables are constant data that needs no set-up call and
// can be shared by all objects.
constexpr auto twiddle_64 = split_twiddles(qmf_twiddle_64);
constexpr auto twiddle_128 = split_twiddles(qmf_twiddle_128);
constexpr auto twiddle_256 = split_twiddles(qmf_twiddle_256);

// Borrowed pointers into constant tables. Null taps mark a band count without a prototype, which
// kernel_ready tests later.
struct prototype_tables {
    const float* taps;
    qmf_twiddles twiddle;
};

prototype_tables tables_for(std::uint32_t bands) {
    switch (bands) {
        case 64:
            return {qmf_prototype_64.data(), {twiddle_64.re.data(), twiddle_64.im.data()}};
        case 128:
            return {qmf_prototype_128.data(), {twiddle_128.re.data(), twiddle_128.im.data()}};
        case 256:
            return {qmf_prototype_256.data(), {twiddle_256.re.data(), twiddle_256.im.data()}};
        default:
            return {nullptr, {nullptr, nullptr}};
    }
}

// Runs once to count and once to place, with the same takes in the same order. For 8 channels of
// 64 bands the history alone takes 8 * 9 * 64 = 4608 floats, or 18432 bytes.
qmf_kernel_state* kernel_layout(carver& c, std::uint32_t channels, std::uint32_t bands) {
    auto* k = c.take<qmf_kernel_state>();
    auto* history = static_cast<float*>(
        c.take_bytes(sizeof(float) * std::size_t{channels} * history_slots * bands, qmf_row_alignment));
    // The transform's input and its output side by side.
    auto* transform = static_cast<cplx*>(c.take_bytes(sizeof(cplx) * 2 * bands, qmf_row_alignment));
    auto* newest = static_cast<float*>(c.take_bytes(sizeof(float) * bands, qmf_row_alignment));
    auto* work = static_cast<cplx*>(c.take_bytes(sizeof(cplx) * dft_work_values(bands), qmf_row_alignment));
    // While counting there is no memory behind the pointers, so the return has to come before the
    // first write.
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
        simd_widest_path(),
        qmf_dft_record{dft_complex_setup(bands, dft_scaling::none),
                       dft_complex_setup(bands, dft_scaling::forward_by_length), work, bands}};
    // Only the history carries meaning from slot to slot and must start as silence. The transform,
    // newest and work areas are scratch and keep whatever the memory held.
    std::memset(history, 0, sizeof(float) * std::size_t{channels} * history_slots * bands);
    return k;
}

bool kernel_ready(const qmf_kernel_state* k) {
    return k != nullptr && k->prototype != nullptr && dft_valid(k->dft.plain) &&
           dft_valid(k->dft.forward_scaled);
}

// Slots of one channel lie together, channel after channel: with 64 bands, slot 2 of channel 1
// starts at float (1 * 9 + 2) * 64 = 704. The slot must be below 9, or the pointer lands in the
// next channel's history.
float* history_slot(const qmf_kernel_state* k, std::uint32_t channel, std::uint32_t slot) {
    return k->history + (std::size_t{channel} * history_slots + slot) * k->bands;
}

// One slot of one channel: x holds the M new samples (x[M - 1] the newest), row receives M bands.
void analysis_kernel(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring, const float* x,
                     cplx* row) {
    const std::uint32_t bands = k->bands;
    // The new slot is built in scratch rather than in the ring, because its future place still
    // holds the oldest slot, which this window reads as u[9].
    float* u0 = k->newest;
    qmf_window_newest(k->path, x, u0, bands);

    // u[a] is the slot a slots back; the stored slot a back sits ring - a places along the ring.
    std::array<const float*, qmf_window_stages> u{};
    u[0] = u0;
    // Adding history_slots before subtracting keeps the unsigned index from wrapping. With ring =
    // 2, a = 1 gives slot 1, a = 2 slot 0, a = 3 slot 8, and a = 9 slot 2, the oldest.
    for (std::uint32_t a = 1; a < qmf_window_stages; ++a)
        u[a] = history_slot(k, channel, (ring + history_slots - a) % history_slots);

    cplx* z = k->transform;
    cplx* spectrum = k->transform + bands;
    qmf_window_analysis(k->path, u, qmf_stage_rows(k->prototype, bands), k->twiddle, z, bands);
    // The transform's division by M is taken where its output is laid out as the row: the same
    // product of each value with 1/M.
    dft_forward(k->dft.plain, z, spectrum, k->dft.work);
    qmf_window_spectrum_row(k->path, spectrum, k->dft.forward_scaled.forward_scale, row, bands);
    // The new slot replaces the oldest.
    std::memcpy(history_slot(k, channel, ring), u0, sizeof(float) * bands);
}

// One slot of one channel: row holds `count` bands (the rest count as zero), out receives M samples.
void synthesis_kernel(qmf_kernel_state* k, std::uint32_t channel, const cplx* row, std::uint32_t count,
                      float* out) {
    const std::uint32_t bands = k->bands;
    cplx* z = k->transform;
    cplx* spectrum = k->transform + bands;
    qmf_window_row_spectrum(k->path, row, count, z, bands);
    dft_forward(k->dft.plain, z, spectrum, k->dft.work);

    // Stage s_j is the partial sum that leaves j slots from now.
    std::array<float*, history_slots> st{};
    // The stages are passed in the same order for every slot. Unlike the analysis there is no ring
    // index here, so moving the sums along is left to the window call.
    for (std::uint32_t j = 0; j < history_slots; ++j) st[j] = history_slot(k, channel, j);
    qmf_window_synthesis(k->path, spectrum, qmf_stage_rows(k->prototype, bands), k->twiddle, st, out, bands);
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

// Readiness is not tested here; qmf_analysis_process does that once per block. A direct caller
// keeps ring below 9 and advances it once per slot, after the last channel.
void qmf_analysis_kernel(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring, const float* x,
                         cplx* row) {
    analysis_kernel(k, channel, ring, x, row);
}

void qmf_synthesis_kernel(qmf_kernel_state* k, std::uint32_t channel, const cplx* row, std::uint32_t count,
                          float* out) {
    synthesis_kernel(k, channel, row, count, out);
}

// Changes the windows and both transform set-ups together and leaves the history alone. The path
// is stored unchecked, so it must be one this processor can run.
void qmf_kernel_use_path(qmf_kernel_state* k, simd_path path) {
    k->path = path;
    k->dft.plain.path = path;
    k->dft.forward_scaled.path = path;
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

// The kernel state is laid out by a second carver inside the bytes reserved for it. The ring can
// start at 0 because all nine stored slots are equal, namely zero.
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
    // Whole slots only: 300 frames at 64 bands give 4 slots, and the last 44 samples are not read
    // or kept for the next call.
    const std::uint32_t slots = std::min({in->frames / bands, analysis->config.slots, out->slot_capacity});
    // Rows too short for all bands give an output of zero channels. The return below then leaves
    // both history and ring untouched, so they stay in step.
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
        // The ring moves only after every channel has stored this slot, since they share it; this
        // is why the channel loop is the inner one. After 8 it returns to 0.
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

// The record itself lies outside kernel_memory, so the configuration survives. The state is built
// afresh, so a path set by qmf_kernel_use_path goes back to the widest one.
void qmf_synthesis_reset(qmf_synthesis* synthesis) {
    synthesis->kernel =
        qmf_dft_init(synthesis->config.channels, synthesis->config.bands, synthesis->kernel_memory);
}

void qmf_synthesis_process(qmf_synthesis* synthesis, const qmf_buffer* in, sample_block* out) {
    qmf_kernel_state* k = synthesis->kernel;
    const std::uint32_t bands = synthesis->config.bands;
    const std::uint32_t channels =
        std::min({in->channels, synthesis->config.channels, out->channel_capacity});
    // Room in the output also limits the slots: 200 frames at 64 bands take 3 slots, and frames
    // becomes 192. Input slots beyond that do not enter the partial sums.
    const std::uint32_t slots = std::min({in->slots, synthesis->config.slots, out->frame_capacity / bands});
    out->channels = channels;
    out->frames = slots * bands;
    const bool ready = kernel_ready(k);
    // The input may have another band count: 64 bands into a synthesis of 128 leave the upper 64
    // as zero, while bands beyond M are ignored.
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
