// The APO object: construction, initialization, endpoint notifications and format negotiation.
#include "apo/apo.h"

#include "apo/formats.h"

namespace {

// Rates the core runs at, in the order they are tried.
constexpr FLOAT kSupportedRates[] = {44100.0f, 48000.0f, 32000.0f, 96000.0f, 192000.0f};
constexpr FLOAT kFallbackRate = 48000.0f;
constexpr DWORD kFloatContainerBytes = 4;
constexpr DWORD kFloatValidBits = 32;
constexpr UINT32 kMaxEndpointType = 10;

bool IsSupportedRate(FLOAT rate) {
    for (FLOAT supported : kSupportedRates) {
        if (rate == supported) return true;
    }
    return false;
}

}  // namespace

CTovanQEL2APO::CTovanQEL2APO() noexcept : CBaseAudioProcessingObject(&g_RegistrationProperties) {
    m_hrConstruct = m_csEffects.Init();
}

void CTovanQEL2APO::FinalRelease() noexcept {
    if (m_bIsInitialized) UnregisterEndpointNotifications();
}

// Notifications end first: once unregistration returns none is running, so none can reach the
// core after it is closed.
CTovanQEL2APO::~CTovanQEL2APO() {
    if (m_bIsInitialized) UnregisterEndpointNotifications();
    if (m_bCoreConfigured.load()) {
        m_core.CloseCore();
        m_bCoreConfigured.store(FALSE);
    }
    m_hEffectsChangedEvent.Close();
    m_bstrEndpointGuid.Empty();
    m_csEffects.Term();
    m_spEnumerator.Release();
    m_spEndpointStore.Release();
    m_spFxStore.Release();
}

// A locked object is streaming: a new payload would change the offload state and the stores under
// the audio thread, so it is refused as the base class refuses it, and nothing is touched.
STDMETHODIMP CTovanQEL2APO::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
    if (IsLocked()) return APOERR_APO_LOCKED;
    m_bIsInitialized = TRUE;
    if (pbyData == nullptr || cbDataSize == 0) return E_INVALIDARG;

    IPropertyStore* endpointStore = nullptr;
    IPropertyStore* fxStore = nullptr;
    IMMDeviceCollection* devices = nullptr;
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    if (cbDataSize == sizeof(APOInitSystemEffects2)) {
        APOInitSystemEffects2 init;
        std::memcpy(&init, pbyData, sizeof init);
        endpointStore = init.pAPOEndpointProperties;
        fxStore = init.pAPOSystemEffectsProperties;
        devices = init.pDeviceCollection;
        {
            CComCritSecLock hold(m_csEffects);
            m_spFxStore = fxStore;
            m_spEndpointStore = endpointStore;
        }
        if (devices == nullptr) return E_INVALIDARG;
        m_bOffloaded = FALSE;
        if (!init.InitializeForDiscoveryOnly) {
            const HRESULT probe = ProbeOffloadForEndpoint(devices, init.nSoftwareIoDeviceInCollection,
                                                          init.nSoftwareIoConnectorIndex);
            if (SUCCEEDED(probe)) m_bOffloaded = TRUE;
        }
        mode = init.AudioProcessingMode;
    } else if (cbDataSize == sizeof(APOInitSystemEffects)) {
        APOInitSystemEffects init;
        std::memcpy(&init, pbyData, sizeof init);
        endpointStore = init.pAPOEndpointProperties;
        fxStore = init.pAPOSystemEffectsProperties;
        {
            CComCritSecLock hold(m_csEffects);
            m_spFxStore = fxStore;
            m_spEndpointStore = endpointStore;
        }
        if (init.pDeviceCollection == nullptr) return E_INVALIDARG;
    } else {
        return E_INVALIDARG;
    }

    {
        CComCritSecLock hold(m_csEffects);
        m_modeHandler.SetMode(mode);
    }
    if (endpointStore == nullptr || fxStore == nullptr) return E_INVALIDARG;

    CPropVariant value;
    if (SUCCEEDED(endpointStore->GetValue(PKEY_AudioEndpoint_GUID, value.Receive())) &&
        value->vt == VT_LPWSTR && value->pwszVal != nullptr) {
        CComBSTR guid(value->pwszVal);
        guid.ToUpper();
        CComCritSecLock hold(m_csEffects);
        m_bstrEndpointGuid.Attach(guid.Detach());
    }

    const HRESULT hr = RegisterEndpointNotifications();
    // A core opened by an earlier lock takes a gate that changed in the store since then: a later
    // notification compares with this flag and would see no change.
    const bool enabled = IsFxEnabled(fxStore, PKEY_FxOnOff);
    CComCritSecLock hold(m_csEffects);
    ApplyFxGate(enabled);
    return hr;
}

HRESULT CTovanQEL2APO::RegisterEndpointNotifications() noexcept {
    // A second initialization replaces the first registration.
    UnregisterEndpointNotifications();

    CComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return hr;
    {
        CComCritSecLock hold(m_csEffects);
        m_spEnumerator = enumerator;
    }
    enumerator->RegisterEndpointNotificationCallback(this);

    CComPtr<IPropertyStore> store;
    {
        CComCritSecLock hold(m_csEffects);
        store = m_spEndpointStore;
    }
    CPropVariant value;
    hr = store->GetValue(PKEY_AudioEndpoint_FormFactor, value.Receive());
    if (FAILED(hr)) {
        UnregisterEndpointNotifications();
        return hr;
    }
    if (value->vt == VT_UI4) m_endpointType.store(value->ulVal);

    hr = store->GetValue(PKEY_EndpointTypeOverride, value.Receive());
    if (FAILED(hr)) {
        UnregisterEndpointNotifications();
        return hr;
    }
    if (hr == S_OK && value->vt == VT_UI4 && value->ulVal >= 1 && value->ulVal <= kMaxEndpointType) {
        m_endpointType.store(value->ulVal);
    }
    return hr;
}

// The enumerator is unregistered outside the effects lock: unregistration waits for callbacks
// that are running, and they take that lock.
HRESULT CTovanQEL2APO::UnregisterEndpointNotifications() noexcept {
    CComPtr<IMMDeviceEnumerator> enumerator;
    {
        CComCritSecLock hold(m_csEffects);
        enumerator.Attach(m_spEnumerator.Detach());
    }
    if (enumerator != nullptr) enumerator->UnregisterEndpointNotificationCallback(this);
    return S_OK;
}

HRESULT CTovanQEL2APO::FormatSupported(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequested,
                                       IAudioMediaType** ppSupported, bool adoptChannels) noexcept {
    if (ppSupported == nullptr) return E_POINTER;
    *ppSupported = nullptr;
    UNCOMPRESSEDAUDIOFORMAT request{};
    if (pRequested == nullptr || FAILED(pRequested->GetUncompressedAudioFormat(&request))) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    UNCOMPRESSEDAUDIOFORMAT proposal = request;
    bool changed = false;

    // The staging blocks hold eight channels.
    if (request.dwSamplesPerFrame == 0 || request.dwSamplesPerFrame > kMaxChannels) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    if (IsChannelMaskUnspecified(request.dwChannelMask)) {
        proposal.dwChannelMask = DefaultChannelMask(request.dwSamplesPerFrame);
    } else if (CountChannelMaskBits(request.dwChannelMask) != request.dwSamplesPerFrame) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }

    if (pOppositeFormat != nullptr) {
        UNCOMPRESSEDAUDIOFORMAT opposite{};
        if (FAILED(pOppositeFormat->GetUncompressedAudioFormat(&opposite)))
            return APOERR_FORMAT_NOT_SUPPORTED;
        if (opposite.fFramesPerSecond != request.fFramesPerSecond) {
            proposal.fFramesPerSecond = opposite.fFramesPerSecond;
            changed = true;
        }
        if (adoptChannels && opposite.dwSamplesPerFrame != request.dwSamplesPerFrame) {
            if (opposite.dwSamplesPerFrame == 0 || opposite.dwSamplesPerFrame > kMaxChannels) {
                return APOERR_FORMAT_NOT_SUPPORTED;
            }
            // The adopted count brings its own mask, so that the proposal is consistent.
            proposal.dwSamplesPerFrame = opposite.dwSamplesPerFrame;
            proposal.dwChannelMask = DefaultChannelMask(opposite.dwSamplesPerFrame);
            changed = true;
        }
    }

    if (!IsSupportedRate(proposal.fFramesPerSecond)) {
        proposal.fFramesPerSecond = kFallbackRate;
        changed = true;
    }
    // Every float sample is read as a 32-bit float, so a float request must have 4-byte
    // containers; its valid bits are not examined.
    if (!ApoFormatIsFloat(proposal) || proposal.dwBytesPerSampleContainer != kFloatContainerBytes) {
        proposal.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        proposal.dwBytesPerSampleContainer = kFloatContainerBytes;
        proposal.dwValidBitsPerSample = kFloatValidBits;
        changed = true;
    }

    if (!changed) {
        pRequested->AddRef();
        *ppSupported = pRequested;
        return S_OK;
    }
    const HRESULT hr = CreateAudioMediaTypeFromUncompressedAudioFormat(&proposal, ppSupported);
    return FAILED(hr) ? hr : S_FALSE;
}

STDMETHODIMP CTovanQEL2APO::IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                   IAudioMediaType* pRequestedInputFormat,
                                                   IAudioMediaType** ppSupportedInputFormat) {
    return FormatSupported(pOppositeFormat, pRequestedInputFormat, ppSupportedInputFormat, true);
}

STDMETHODIMP CTovanQEL2APO::IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                    IAudioMediaType* pRequestedOutputFormat,
                                                    IAudioMediaType** ppSupportedOutputFormat) {
    return FormatSupported(pOppositeFormat, pRequestedOutputFormat, ppSupportedOutputFormat, false);
}

STDMETHODIMP CTovanQEL2APO::GetInputChannelCount(UINT32* pu32ChannelCount) {
    if (pu32ChannelCount == nullptr) return E_POINTER;
    *pu32ChannelCount = m_bLockForProcessCalled.load() ? m_core.m_inputChannels.load() : 2;
    return S_OK;
}

HRESULT CTovanQEL2APO::ValidateDefaultAPOFormat(UNCOMPRESSEDAUDIOFORMAT&, bool) {
    return S_OK;
}
