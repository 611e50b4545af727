// The core's owner: memory, opening and closing, the per-block call and the feature group.
#include <xmmintrin.h>

#include "apo/apo.h"

namespace {

constexpr unsigned kFlushDenormals = 0x8040;  // MXCSR flush-to-zero (bit 15) and denormals-are-zero (bit 6)
constexpr UINT32 kLatencyUpTo48k = 1024;
constexpr UINT32 kLatency96k = 2048;
constexpr UINT32 kLatency192k = 4096;

void ReleaseBlock(void*& block, BOOL& locked, UINT64 size) {
    if (locked) VirtualUnlock(block, static_cast<SIZE_T>(size));
    locked = FALSE;
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
    block = nullptr;
}

}  // namespace

void CProcessingCoreWrapper::OpenCore() noexcept {
    m_openConfig.disable_classifier = 0;
    m_openConfig.vbass_enable = 0;
    m_stateSize = zet_fmxr_query_instance_size(&m_openConfig);
    m_pState = m_stateSize != 0 ? VirtualAlloc(nullptr, static_cast<SIZE_T>(m_stateSize),
                                               MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
                                : nullptr;
    if (m_pState == nullptr) {
        m_bReady = FALSE;
        return;
    }
    m_bStateLocked = VirtualLock(m_pState, static_cast<SIZE_T>(m_stateSize));
    m_hCore = zet_fmxr_open(&m_openConfig, m_pState);

    m_scratchSize = zet_fmxr_query_scratch_size(&m_openConfig);
    m_pScratch = m_scratchSize != 0 ? VirtualAlloc(nullptr, static_cast<SIZE_T>(m_scratchSize),
                                                   MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
                                    : nullptr;
    if (m_pScratch == nullptr) {
        CloseCore();
        m_bReady = FALSE;
        return;
    }
    m_bScratchLocked = VirtualLock(m_pScratch, static_cast<SIZE_T>(m_scratchSize));

    const UINT32 rate = m_openConfig.sample_rate;
    m_latencyFrames = rate <= 48000 ? kLatencyUpTo48k : rate == 96000 ? kLatency96k : kLatency192k;
    m_bReady = TRUE;
}

void CProcessingCoreWrapper::CloseCore() noexcept {
    if (m_hCore != nullptr) {
        zet_fmxr_close(m_hCore);
        m_hCore = nullptr;
    }
    ReleaseBlock(m_pState, m_bStateLocked, m_stateSize);
    ReleaseBlock(m_pScratch, m_bScratchLocked, m_scratchSize);
    m_bReady = FALSE;
}

void CProcessingCoreWrapper::ProcessBlock(float* outputBlock, const float* inputBlock,
                                          UINT32 frames) noexcept {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | kFlushDenormals);
    const UINT32 inputChannels = m_inputChannels.load(std::memory_order_relaxed);
    const UINT32 outputChannels = m_outputChannels.load(std::memory_order_relaxed);

    if (!m_bReady) {
        const UINT32 channels = inputChannels < outputChannels ? inputChannels : outputChannels;
        std::memcpy(outputBlock, inputBlock, static_cast<std::size_t>(frames) * channels * sizeof(float));
        _mm_setcsr(saved);
        return;
    }

    void* inputPointers[kMaxChannels] = {};
    void* outputPointers[kMaxChannels] = {};
    for (UINT32 c = 0; c < kMaxChannels; ++c) {
        inputPointers[c] = c < inputChannels ? const_cast<float*>(inputBlock + c) : nullptr;
        // Channels beyond the connection's land in the spill block, never in the output.
        outputPointers[c] = c < outputChannels ? outputBlock + c : m_spillBlock;
    }
    const zet_fmxr_buffer_desc input = {inputChannels, inputChannels, ZET_FMXR_FORMAT_FLOAT32_HOST,
                                        inputPointers};
    const zet_fmxr_buffer_desc output = {outputChannels, outputChannels, ZET_FMXR_FORMAT_FLOAT32_HOST,
                                         outputPointers};

    // Channels that the active mode does not fill leave as silence.
    std::memset(outputBlock, 0, static_cast<std::size_t>(frames) * outputChannels * sizeof(float));
    zet_fmxr_prepare_block(m_hCore, &input, nullptr, nullptr);
    zet_fmxr_block_result result;
    zet_fmxr_process(&result, m_hCore, &output, m_pScratch);
    _mm_setcsr(saved);
}

void CProcessingCoreWrapper::SetFeatureGroupEnable(int on, UINT32 endpointType) noexcept {
    if (!m_bReady) return;
    const CoreSetters& set = *m_setters;
    zet_fmxr_instance* core = m_hCore;
    set.channel_eq_enable(core, on);
    set.low_shelf_enable(core, on);
    set.bandtrack_enable(core, on);
    set.eq_enable(core, on);
    set.band_emphasis_enable(core, on);
    set.bandgain_steer_b_enable(core, on);
    set.bandgain_steer_a_enable(core, on);
    set.bandtrack_steer_enable(core, on);
    set.dynamics_steer_enable(core, on);
    set.channel_mode(core, VirtualizerModeFor(on, m_outputChannels.load(), endpointType));
    set.regulator_enable(core, on);
    set.upmix_enable(core, on);
    set.leveller_enable(core, on);
    set.gain_compensation_enable(core, on);
}
