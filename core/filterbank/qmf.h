#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/complex.h"
#include "dsp/dft.h"
#include "dsp/qmf_buffer.h"
#include "dsp/qmf_window.h"
#include "dsp/sample_block.h"
#include "dsp/simd.h"

// The complex-modulated QMF filterbank of M = 64, 128 or 256 bands: a polyphase network over a
// prototype lowpass of 10M taps, a complex twiddle and one DFT of length M per channel and slot.
// Analysis followed by synthesis gives back the input 9M samples later.
//
// Every object lives in caller memory: size, init, process, close. The transform set-ups are
// constant tables, so init, reset and close allocate and free nothing and cannot fail. A band count
// without a prototype gives an object whose process writes zeros.
namespace zet {

struct qmf_config {
    std::uint32_t channels;  // channel capacity (8 in the core)
    std::uint32_t slots;     // time slots per block (4)
    std::uint32_t bands;     // M
};

// The transforms of one length and the work area they share.
struct qmf_dft_record {
    dft_setup plain;           // unscaled (synthesis)
    dft_setup forward_scaled;  // forward transform divided by the length (analysis)
    cplx* work;                // dft_work_values(length) values
    std::uint32_t length;
};

// Per-channel history of one direction and what its kernel needs. The analysis keeps, per channel,
// the nine previous slots halved and time-reversed; the synthesis keeps nine stages of M partial sums.
struct qmf_kernel_state {
    std::uint32_t channels;
    std::uint32_t bands;
    float* history;          // channels x 9 x bands, 32-byte aligned, zero after init
    cplx* transform;         // 2 x bands values: the kernel's transform input, then its output
    float* newest;           // bands values: the analysis's new slot, halved and reversed
    const float* prototype;  // 10 x bands taps, or null when the band count has none
    qmf_twiddles twiddle;    // bands values each
    simd_path path;          // the windows' vector path, chosen at init
    qmf_dft_record dft;
};

struct qmf_analysis {
    qmf_config config;
    std::uint32_t ring;  // which of the nine stored slots is the oldest; shared by all channels
    qmf_kernel_state* kernel;
};

struct qmf_synthesis {
    qmf_config config;
    void* kernel_memory;  // where the kernel state is laid out again by a reset
    qmf_kernel_state* kernel;
};

// Slots of delay through analysis and synthesis.
inline constexpr std::uint32_t qmf_delay_slots = 9;

// Kernel state: per-channel histories (zeroed) and the transform record of length `bands`.
std::size_t qmf_dft_size(std::uint32_t channels, std::uint32_t bands);
qmf_kernel_state* qmf_dft_init(std::uint32_t channels, std::uint32_t bands, void* memory);

// One slot of one channel through a kernel of a ready state (prototype and transforms present).
// Analysis: x holds the M new samples, row receives M bands, `ring` names the oldest stored slot.
// Synthesis: row holds `count` bands (the rest count as zero), out receives M samples.
void qmf_analysis_kernel(qmf_kernel_state* k, std::uint32_t channel, std::uint32_t ring, const float* x,
                         cplx* row);
void qmf_synthesis_kernel(qmf_kernel_state* k, std::uint32_t channel, const cplx* row, std::uint32_t count,
                          float* out);
// Init gives a state the widest vector path of this processor; this puts its windows and transforms
// on another one (every path gives the same bits).
void qmf_kernel_use_path(qmf_kernel_state* k, simd_path path);

std::size_t qmf_analysis_size(const qmf_config& config);
qmf_analysis* qmf_analysis_init(const qmf_config& config, void* memory);
// in: channels, 4M frames, one pointer per channel. out: channels = in's, slots = frames / M,
// bands = M; row [c][slot] from samples slot*M ... slot*M + M - 1 of channel c.
void qmf_analysis_process(qmf_analysis* analysis, const sample_block* in, qmf_buffer* out);
void qmf_analysis_close(qmf_analysis* analysis);

std::size_t qmf_synthesis_size(const qmf_config& config);
qmf_synthesis* qmf_synthesis_init(const qmf_config& config, void* memory);
// Zeroes the stages and takes the transform set-ups again: a fresh object in the same memory.
void qmf_synthesis_reset(qmf_synthesis* synthesis);
// out: channels = in's, frames = slots * M; slot s of channel c into samples[c] + s*M.
void qmf_synthesis_process(qmf_synthesis* synthesis, const qmf_buffer* in, sample_block* out);
void qmf_synthesis_close(qmf_synthesis* synthesis);

// The same with the configuration spelled out.
inline std::size_t qmf_analysis_size(std::uint32_t channels, std::uint32_t slots, std::uint32_t bands) {
    return qmf_analysis_size(qmf_config{channels, slots, bands});
}
inline qmf_analysis* qmf_analysis_init(std::uint32_t channels, std::uint32_t slots, std::uint32_t bands,
                                       void* memory) {
    return qmf_analysis_init(qmf_config{channels, slots, bands}, memory);
}

}  // namespace zet
