/*
 * Supplies the default behaviour of an audio processing object, which derived classes adjust
 * through virtual methods. Format queries pass through one shared routine that accepts a format
 * unchanged or refuses it. LockForProcess validates the connections against the registration
 * record, asks those same queries about each input and output pair, runs the derived class's hook
 * and then caches the first formats. UnlockForProcess undoes this, and both work under the same
 * critical section. The locked flag is atomic so that it can be read without that section.
 */
#include "platform/base_apo.h"

namespace {

// Bytes of a registration record with `interfaces` interface identifiers.
SIZE_T RegistrationBytes(UINT32 interfaces) {
    // The record already has room for one identifier, so only those beyond the first add bytes:
    // three interfaces need 2 * sizeof(IID) more. The test keeps a count of 0 from wrapping
    // around.
    const UINT32 extra = interfaces > 1 ? interfaces - 1 : 0;
    return sizeof(APO_REG_PROPERTIES) + static_cast<SIZE_T>(extra) * sizeof(IID);
}

}  // namespace

// Only the pointer is stored, so the record must outlive the object. A null record is tolerated
// here, but GetRegistrationProperties and LockForProcess then answer E_UNEXPECTED.
CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES* pRegProperties) noexcept
    : m_pRegProperties(pRegProperties) {
    m_CritSec.Init();
}

CBaseAudioProcessingObject::~CBaseAudioProcessingObject() {
    m_CritSec.Term();
}

STDMETHODIMP CBaseAudioProcessingObject::Reset() {
    return S_OK;
}

STDMETHODIMP CBaseAudioProcessingObject::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) return E_POINTER;
    *pTime = 0;
    return S_OK;
}

STDMETHODIMP CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) {
    if (ppRegProps == nullptr) return E_POINTER;
    *ppRegProps = nullptr;
    if (m_pRegProperties == nullptr) return E_UNEXPECTED;
    const SIZE_T bytes = RegistrationBytes(m_pRegProperties->u32NumAPOInterfaces);
    // The caller owns this copy and frees it with CoTaskMemFree, which is why the internal record
    // is not handed out.
    auto* copy = static_cast<APO_REG_PROPERTIES*>(CoTaskMemAlloc(bytes));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, m_pRegProperties, bytes);
    *ppRegProps = copy;
    return S_OK;
}

// The initialization data is ignored here; a derived class that needs it has to override this
// method.
STDMETHODIMP CBaseAudioProcessingObject::Initialize(UINT32, BYTE*) {
    if (IsLocked()) return APOERR_APO_LOCKED;
    m_bIsInitialized = TRUE;
    return S_OK;
}

// Answers with the very object that was asked about, never with a proposed alternative.
// ValidateDefaultAPOFormat may write to its record, but that record is a local copy and such
// changes do not reach the answer.
HRESULT CBaseAudioProcessingObject::DefaultFormatAnswer(IAudioMediaType* pRequested,
                                                        IAudioMediaType** ppSupported, bool bIsInput) {
    if (ppSupported == nullptr) return E_POINTER;
    *ppSupported = nullptr;
    if (pRequested == nullptr) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT format{};
    HRESULT hr = pRequested->GetUncompressedAudioFormat(&format);
    if (FAILED(hr)) return hr;
    hr = ValidateDefaultAPOFormat(format, bIsInput);
    if (FAILED(hr)) return hr;
    // The answer is a second owner of the same object, so it needs a reference of its own.
    pRequested->AddRef();
    *ppSupported = pRequested;
    return S_OK;
}

// The opposite format is not consulted; LockForProcess compares the two sides itself, as far as
// the registration flags ask for it.
STDMETHODIMP CBaseAudioProcessingObject::IsInputFormatSupported(IAudioMediaType*, IAudioMediaType* pRequested,
                                                                IAudioMediaType** ppSupported) {
    return DefaultFormatAnswer(pRequested, ppSupported, true);
}

STDMETHODIMP CBaseAudioProcessingObject::IsOutputFormatSupported(IAudioMediaType*,
                                                                 IAudioMediaType* pRequested,
                                                                 IAudioMediaType** ppSupported) {
    return DefaultFormatAnswer(pRequested, ppSupported, false);
}

// Without a cached input format, as before a lock or after an unlock, the count is 0 and the call
// still succeeds.
STDMETHODIMP CBaseAudioProcessingObject::GetInputChannelCount(UINT32* pu32ChannelCount) {
    if (pu32ChannelCount == nullptr) return E_POINTER;
    *pu32ChannelCount = 0;
    if (m_spInputFormat != nullptr) {
        UNCOMPRESSEDAUDIOFORMAT format{};
        if (SUCCEEDED(m_spInputFormat->GetUncompressedAudioFormat(&format))) {
            *pu32ChannelCount = format.dwSamplesPerFrame;
        }
    }
    return S_OK;
}

// Input and output frames are one to one here. An object that changes the frame count must
// override this together with CalcOutputFrames.
STDMETHODIMP_(UINT32) CBaseAudioProcessingObject::CalcInputFrames(UINT32 u32OutputFrameCount) {
    return u32OutputFrameCount;
}

STDMETHODIMP_(UINT32) CBaseAudioProcessingObject::CalcOutputFrames(UINT32 u32InputFrameCount) {
    return u32InputFrameCount;
}

// Makes the later dereferences in LockForProcess valid: every descriptor and its format pointer
// are non-null once this succeeds. A null array is accepted only with a count of 0, and only if
// the minimum allows that.
HRESULT CBaseAudioProcessingObject::CheckConnections(UINT32 count, APO_CONNECTION_DESCRIPTOR** connections,
                                                     UINT32 minimum, UINT32 maximum) const {
    if (count < minimum || count > maximum) return APOERR_NUM_CONNECTIONS_INVALID;
    if (count != 0 && connections == nullptr) return E_POINTER;
    for (UINT32 i = 0; i < count; ++i) {
        const APO_CONNECTION_DESCRIPTOR* connection = connections[i];
        if (connection == nullptr) return E_POINTER;
        if (connection->pFormat == nullptr) return APOERR_INVALID_CONNECTION_FORMAT;
        if (connection->u32MaxFrameCount == 0) return APOERR_INVALID_OUTPUT_MAXFRAMECOUNT;
    }
    return S_OK;
}

// All checks come before the first change of state, so a refused call leaves the object unlocked
// with nothing to undo.
STDMETHODIMP CBaseAudioProcessingObject::LockForProcess(UINT32 u32NumInputConnections,
                                                        APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                        UINT32 u32NumOutputConnections,
                                                        APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    CComCritSecLock hold(m_CritSec);
    if (m_bIsLocked) return APOERR_APO_LOCKED;
    if (m_pRegProperties == nullptr) return E_UNEXPECTED;
    const APO_REG_PROPERTIES& reg = *m_pRegProperties;

    HRESULT hr = CheckConnections(u32NumInputConnections, ppInputConnections, reg.u32MinInputConnections,
                                  reg.u32MaxInputConnections);
    if (FAILED(hr)) return hr;
    hr = CheckConnections(u32NumOutputConnections, ppOutputConnections, reg.u32MinOutputConnections,
                          reg.u32MaxOutputConnections);
    if (FAILED(hr)) return hr;

    // Connections are matched by index up to the shorter list: with two inputs and one output,
    // only pair 0 is compared.
    const UINT32 pairs =
        u32NumInputConnections < u32NumOutputConnections ? u32NumInputConnections : u32NumOutputConnections;
    for (UINT32 i = 0; i < pairs; ++i) {
        const APO_CONNECTION_DESCRIPTOR& input = *ppInputConnections[i];
        const APO_CONNECTION_DESCRIPTOR& output = *ppOutputConnections[i];
        // A shared buffer is allowed only for objects registered as in-place. Zero means that no
        // buffer is set, so two zeros are not an overlap.
        if ((reg.Flags & APO_FLAG_INPLACE) == 0 && input.pBuffer != 0 && input.pBuffer == output.pBuffer) {
            return APOERR_BUFFERS_OVERLAP;
        }
        // Each side must be accepted as it stands, given the other.
        CComPtr<IAudioMediaType> answer;
        hr = IsOutputFormatSupported(input.pFormat, output.pFormat, &answer);
        // Compared with S_OK rather than tested with FAILED, because a success code such as
        // S_FALSE means that the format was not accepted as it stands.
        if (hr != S_OK) return APOERR_FORMAT_NOT_SUPPORTED;
        hr = IsInputFormatSupported(output.pFormat, input.pFormat, &answer);
        if (hr != S_OK) return APOERR_FORMAT_NOT_SUPPORTED;

        UNCOMPRESSEDAUDIOFORMAT in{};
        UNCOMPRESSEDAUDIOFORMAT out{};
        if (FAILED(input.pFormat->GetUncompressedAudioFormat(&in)) ||
            FAILED(output.pFormat->GetUncompressedAudioFormat(&out))) {
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
        // Each of these three checks applies only if its flag is registered. With this one set,
        // 48000 against 44100 is refused; without it, the rates may differ.
        if ((reg.Flags & APO_FLAG_FRAMESPERSECOND_MUST_MATCH) != 0 &&
            in.fFramesPerSecond != out.fFramesPerSecond) {
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
        if ((reg.Flags & APO_FLAG_BITSPERSAMPLE_MUST_MATCH) != 0 &&
            (in.dwBytesPerSampleContainer != out.dwBytesPerSampleContainer ||
             in.dwValidBitsPerSample != out.dwValidBitsPerSample)) {
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
        if ((reg.Flags & APO_FLAG_SAMPLESPERFRAME_MUST_MATCH) != 0 &&
            in.dwSamplesPerFrame != out.dwSamplesPerFrame) {
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
    }

    hr = ValidateAndCacheConnectionInfo(u32NumInputConnections, ppInputConnections, u32NumOutputConnections,
                                        ppOutputConnections);
    if (FAILED(hr)) return hr;
    // Only the first connection of each side is remembered, and the smart pointers keep those
    // formats alive until the unlock.
    m_spInputFormat = u32NumInputConnections != 0 ? ppInputConnections[0]->pFormat : nullptr;
    m_spOutputFormat = u32NumOutputConnections != 0 ? ppOutputConnections[0]->pFormat : nullptr;
    // Stored last and with release order, to pair with the acquire load in IsLocked: a thread that
    // sees TRUE also sees the formats and whatever the hook cached.
    __atomic_store_n(&m_bIsLocked, TRUE, __ATOMIC_RELEASE);
    // Passes on the hook's own code, which may be a success value other than S_OK.
    return hr;
}

STDMETHODIMP CBaseAudioProcessingObject::UnlockForProcess() {
    CComCritSecLock hold(m_CritSec);
    if (!m_bIsLocked) return APOERR_ALREADY_UNLOCKED;
    __atomic_store_n(&m_bIsLocked, FALSE, __ATOMIC_RELEASE);
    m_spInputFormat.Release();
    m_spOutputFormat.Release();
    return S_OK;
}

HRESULT CBaseAudioProcessingObject::ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR**,
                                                                   UINT32, APO_CONNECTION_DESCRIPTOR**) {
    return S_OK;
}

// Accepts only float samples in 4-byte containers with at least one channel, by the same rule for
// input and output. Rate, valid bits and channel mask are left to overrides.
HRESULT CBaseAudioProcessingObject::ValidateDefaultAPOFormat(UNCOMPRESSEDAUDIOFORMAT& audioFormat, bool) {
    if (!IsEqualGUID(audioFormat.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ||
        audioFormat.dwBytesPerSampleContainer != 4 || audioFormat.dwSamplesPerFrame == 0) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    return S_OK;
}
