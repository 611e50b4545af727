// Locking, the connection caching that opens the core, and the real-time path.
#include "apo/apo.h"
#include "apo/formats.h"

namespace {

constexpr LONGLONG kHundredNanosecondsPerSecond = 10000000;

// The core's rate and block for a connection rate; other rates run the core at 48000 Hz.
UINT32 CoreRateFor(FLOAT rate, UINT32& blockFrames) {
    if (rate == 32000.0f) return 32000;
    if (rate == 44100.0f) return 44100;
    if (rate == 48000.0f) return 48000;
    if (rate == 96000.0f) {
        blockFrames = 512;
        return 96000;
    }
    if (rate == 192000.0f) {
        blockFrames = 1024;
        return 192000;
    }
    return 48000;
}

}  // namespace

// The flag is set and cleared under the base class's lock (which the base methods take again), so
// that locks and unlocks from different threads leave it as the last of them decided.
STDMETHODIMP CTovanQEL2APO::LockForProcess(UINT32 u32NumInputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                           UINT32 u32NumOutputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    CComCritSecLock hold(m_CritSec);
    m_bLockForProcessCalled.store(TRUE);
    return CBaseAudioProcessingObject::LockForProcess(u32NumInputConnections, ppInputConnections,
                                                      u32NumOutputConnections, ppOutputConnections);
}

// Lock order: the base class's lock, then the effects lock, never the other way round. Taking the
// effects lock here keeps notifications away while the core is configured and the channel counts
// change.
HRESULT CTovanQEL2APO::ValidateAndCacheConnectionInfo(UINT32 u32NumInputConnections,
                                                      APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                      UINT32 u32NumOutputConnections,
                                                      APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    CComCritSecLock hold(m_CritSec);
    if (u32NumInputConnections == 0 || u32NumOutputConnections == 0 || ppInputConnections == nullptr ||
        ppOutputConnections == nullptr) {
        return APOERR_NUM_CONNECTIONS_INVALID;
    }
    IAudioMediaType* inputType = ppInputConnections[0]->pFormat;
    IAudioMediaType* outputType = ppOutputConnections[0]->pFormat;
    UNCOMPRESSEDAUDIOFORMAT input{};
    UNCOMPRESSEDAUDIOFORMAT output{};
    HRESULT hr = inputType->GetUncompressedAudioFormat(&input);
    if (FAILED(hr)) return hr;
    hr = outputType->GetUncompressedAudioFormat(&output);
    if (FAILED(hr)) return hr;
    const HRESULT inputRead = ApoFormatRead(&input, inputType);
    hr = ApoFormatRead(&output, outputType);
    if (FAILED(hr)) return hr;  // the lock fails: nothing is cached or opened for it
    // The counts cached here size every copy into and out of the staging blocks, so they are
    // checked as they are read here, not as the format answers saw them: a media type may answer
    // differently from one call to the next.
    if (FAILED(inputRead) || input.dwSamplesPerFrame == 0 || input.dwSamplesPerFrame > kMaxChannels ||
        output.dwSamplesPerFrame != input.dwSamplesPerFrame) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    m_modeHandler.Configure(input, output);

    CComCritSecLock effects(m_csEffects);
    const UINT32 previousOutputChannels = m_core.m_outputChannels.load();
    m_core.m_inputChannels.store(input.dwSamplesPerFrame);
    m_core.m_outputChannels.store(output.dwSamplesPerFrame);
    const UINT32 inputFrames = ppInputConnections[0]->u32MaxFrameCount;
    const UINT32 outputFrames = ppOutputConnections[0]->u32MaxFrameCount;
    m_maxFrames = inputFrames < outputFrames ? inputFrames : outputFrames;
    std::memset(m_inputBlock, 0, sizeof m_inputBlock);
    std::memset(m_outputBlock, 0, sizeof m_outputBlock);

    if (!m_bCoreConfigured.load()) {
        m_core.m_openConfig.sample_rate = CoreRateFor(input.fFramesPerSecond, m_core.m_blockFrames);
        m_core.OpenCore();
        // The pages of the real-time path are held in memory as the core's are.
        LockRealtimeSections();
        if (m_core.m_bFxEnabled.load() == 0) {
            m_core.SetFeatureGroupEnable(0, m_endpointType.load());
        } else if (!ApplyEndpointParameters(nullptr)) {
            m_core.SetFeatureGroupEnable(1, m_endpointType.load());
        }
        m_bCoreConfigured.store(TRUE);
    } else if (output.dwSamplesPerFrame != previousOutputChannels) {
        // The core must never be asked for more channels than this connection has.
        ApplyChannelMode();
    }
    return hr;
}

void CTovanQEL2APO::ApplyChannelMode() noexcept {
    if (!m_core.m_bReady) return;
    const int on = m_core.m_bFxEnabled.load() != 0 ? 1 : 0;
    if (on != 0) {
        const PROPERTYKEY virtualizer = PKEY_FxParameter_virtualizer_enable;
        if (ApplyEndpointParameters(&virtualizer)) return;
    }
    m_core.m_setters->channel_mode(
        m_core.m_hCore, CProcessingCoreWrapper::VirtualizerModeFor(on, m_core.m_outputChannels.load(),
                                                                   m_endpointType.load()));
}

STDMETHODIMP CTovanQEL2APO::UnlockForProcess() {
    CComCritSecLock hold(m_CritSec);
    m_bLockForProcessCalled.store(FALSE);
    m_modeHandler.Reset();
    return CBaseAudioProcessingObject::UnlockForProcess();
}

STDMETHODIMP CTovanQEL2APO::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) return E_POINTER;
    const UINT32 rate = m_core.m_openConfig.sample_rate;
    if (!m_core.m_bReady || rate == 0) {
        *pTime = 0;
        return S_OK;
    }
    const LONGLONG frames = static_cast<LONGLONG>(m_core.m_latencyFrames) + m_core.m_blockFrames;
    *pTime = frames * kHundredNanosecondsPerSecond / rate;
    return S_OK;
}

// Every output frame is the processed frame of the previous block at the same position: a full
// block is processed only when further frames arrive.
ZET_RT_CODE UINT32 CTovanQEL2APO::BufferAndProcess(float* output, const float* input,
                                                   UINT32 frames) noexcept {
    const UINT32 inputChannels = m_core.m_inputChannels.load(std::memory_order_relaxed);
    const UINT32 outputChannels = m_core.m_outputChannels.load(std::memory_order_relaxed);
    const UINT32 blockFrames = m_core.m_blockFrames;
    UINT32 fill = m_blockFill;
    while (frames != 0) {
        if (fill >= blockFrames) {
            m_core.ProcessBlock(m_outputBlock, m_inputBlock, blockFrames);
            fill = 0;
        }
        const UINT32 room = blockFrames - fill;
        const UINT32 take = room < frames ? room : frames;
        std::memcpy(m_inputBlock + static_cast<std::size_t>(fill) * inputChannels, input,
                    static_cast<std::size_t>(take) * inputChannels * sizeof(float));
        std::memcpy(output, m_outputBlock + static_cast<std::size_t>(fill) * outputChannels,
                    static_cast<std::size_t>(take) * outputChannels * sizeof(float));
        fill += take;
        input += static_cast<std::size_t>(take) * inputChannels;
        output += static_cast<std::size_t>(take) * outputChannels;
        frames -= take;
    }
    m_blockFill = fill;
    return 0;
}

ZET_RT_CODE STDMETHODIMP_(void) CTovanQEL2APO::APOProcess(UINT32 u32NumInputConnections,
                                                          APO_CONNECTION_PROPERTY** ppInputConnections,
                                                          UINT32 u32NumOutputConnections,
                                                          APO_CONNECTION_PROPERTY** ppOutputConnections) {
    if (u32NumInputConnections == 0 || ppInputConnections == nullptr || ppInputConnections[0] == nullptr)
        return;
    APO_CONNECTION_PROPERTY& in = *ppInputConnections[0];
    APO_CONNECTION_PROPERTY* out =
        u32NumOutputConnections != 0 && ppOutputConnections != nullptr ? ppOutputConnections[0] : nullptr;
    auto* inputSamples = reinterpret_cast<float*>(in.pBuffer);
    // A period never runs past the buffers that the lock described, whatever count it carries.
    const UINT32 frames = in.u32ValidFrameCount < m_maxFrames ? in.u32ValidFrameCount : m_maxFrames;
    const UINT32 inputChannels = m_core.m_inputChannels.load(std::memory_order_relaxed);
    const UINT32 outputChannels = m_core.m_outputChannels.load(std::memory_order_relaxed);

    if (in.u32BufferFlags == BUFFER_VALID) {
        m_silenceFrames = 0;
        if (out == nullptr) return;
        auto* outputSamples = reinterpret_cast<float*>(out->pBuffer);
        if (!m_bOffloaded) {
            BufferAndProcess(outputSamples, inputSamples, frames);
        } else if (outputSamples != inputSamples) {
            const UINT32 channels = inputChannels < outputChannels ? inputChannels : outputChannels;
            std::memcpy(outputSamples, inputSamples,
                        static_cast<std::size_t>(frames) * channels * sizeof(float));
        }
        out->u32ValidFrameCount = frames;
        out->u32BufferFlags = BUFFER_VALID;
        return;
    }

    if (in.u32BufferFlags == BUFFER_SILENT) {
        if (out == nullptr) return;
        if (m_bOffloaded) {
            out->u32BufferFlags = BUFFER_SILENT;
            out->u32ValidFrameCount = frames;
            return;
        }
        std::memset(inputSamples, 0, static_cast<std::size_t>(frames) * inputChannels * sizeof(float));
        BufferAndProcess(reinterpret_cast<float*>(out->pBuffer), inputSamples, frames);
        // The tail: output stays valid until the delayed audio has left.
        if (m_silenceFrames < m_core.m_latencyFrames + m_core.m_blockFrames) {
            out->u32BufferFlags = BUFFER_VALID;
            m_silenceFrames += frames;
        } else {
            out->u32BufferFlags = BUFFER_SILENT;
        }
        out->u32ValidFrameCount = frames;
    }
}
