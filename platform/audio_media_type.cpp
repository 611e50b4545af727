// The audio media type: one uncompressed format, readable as the record and as a wave format.
#include <atomic>
#include <new>

#include "platform/apo.h"

namespace {

// Speaker mask of the wave format, and the plain formats' tags.
WORD PlainTag(REFGUID subtype) {
    // Zero stands for every other subtype, and CreateAudioMediaType relies on that to refuse an
    // extensible header it cannot describe.
    if (IsEqualGUID(subtype, KSDATAFORMAT_SUBTYPE_PCM)) return WAVE_FORMAT_PCM;
    if (IsEqualGUID(subtype, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) return WAVE_FORMAT_IEEE_FLOAT;
    return 0;
}

// The wave format's whole rate: a rate that no DWORD holds (not a number, negative, too large) is
// held at the nearest end instead of being converted out of range.
DWORD WaveRate(FLOAT rate) {
    // The test is written as a negated comparison because a NaN compares false with everything;
    // rate <= 0.0f would let it through to the cast.
    if (!(rate > 0.0f)) return 0;
    // The bound is 2^32, which a FLOAT holds exactly, whereas 0xFFFFFFFF would round up to it.
    // Fractions below the bound are cut off, so 44100.5 becomes 44100.
    if (rate >= 4294967296.0f) return 0xFFFFFFFF;
    return static_cast<DWORD>(rate);
}

// Holds the same format twice, as the record and as a wave header. Both are filled in the
// constructor and not changed afterwards, so the getters need no lock.
class CAudioMediaType final : public IAudioMediaType {
  public:
    explicit CAudioMediaType(const UNCOMPRESSEDAUDIOFORMAT& format) : m_format(format) {
        WAVEFORMATEX& wave = m_wave.Format;
        wave.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wave.nChannels = static_cast<WORD>(format.dwSamplesPerFrame);
        wave.nSamplesPerSec = WaveRate(format.fFramesPerSecond);
        wave.nBlockAlign = static_cast<WORD>(format.dwBytesPerSampleContainer * format.dwSamplesPerFrame);
        wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
        wave.wBitsPerSample = static_cast<WORD>(format.dwBytesPerSampleContainer * 8);
        // Counts only the bytes that follow the WAVEFORMATEX part; CreateAudioMediaType demands at
        // least this value when it reads an extensible header.
        wave.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        m_wave.Samples.wValidBitsPerSample = static_cast<WORD>(format.dwValidBitsPerSample);
        m_wave.dwChannelMask = format.dwChannelMask;
        m_wave.SubFormat = format.guidFormatType;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioMediaType)) {
            *ppv = static_cast<IAudioMediaType*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the members are gone after delete, yet the return
        // value is still needed.
        const long refs = --m_refs;
        if (refs == 0) delete this;
        return static_cast<ULONG>(refs);
    }

    // The answer is fixed, since an object can only be built from an uncompressed record.
    STDMETHODIMP IsCompressedFormat(BOOL* pfCompressed) override {
        if (pfCompressed == nullptr) return E_POINTER;
        *pfCompressed = FALSE;
        return S_OK;
    }

    // The result is in the flags, not in the return code: formats that differ still give S_OK.
    // Both sides are compared as records, so the other object may be any implementation of the
    // interface.
    STDMETHODIMP IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override {
        if (pIAudioType == nullptr || pdwFlags == nullptr) return E_POINTER;
        UNCOMPRESSEDAUDIOFORMAT other{};
        *pdwFlags = 0;
        // A type that cannot give an uncompressed record counts as different: the flags stay 0 and
        // the call succeeds.
        if (FAILED(pIAudioType->GetUncompressedAudioFormat(&other))) return S_OK;
        if (IsEqualGUID(other.guidFormatType, m_format.guidFormatType)) {
            *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
            // The data flags are reached only when the subtypes match. Two float formats at 48000
            // and 44100 Hz therefore report equal format types and nothing more.
            if (other.dwSamplesPerFrame == m_format.dwSamplesPerFrame &&
                other.dwBytesPerSampleContainer == m_format.dwBytesPerSampleContainer &&
                other.dwValidBitsPerSample == m_format.dwValidBitsPerSample &&
                other.fFramesPerSecond == m_format.fFramesPerSecond &&
                other.dwChannelMask == m_format.dwChannelMask) {
                *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
            }
        }
        return S_OK;
    }

    // The pointer leads into this object and carries no reference, so it is valid only while the
    // caller keeps the media type alive.
    STDMETHODIMP_(const WAVEFORMATEX*) GetAudioFormat() override { return &m_wave.Format; }

    STDMETHODIMP GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override {
        if (pUncompressedAudioFormat == nullptr) return E_POINTER;
        *pUncompressedAudioFormat = m_format;
        return S_OK;
    }

  private:
    // Private, so that Release is the only way to destroy an object and none can be placed on the
    // stack.
    ~CAudioMediaType() = default;

    // Starts at one: this is the creator's reference, which the factory function hands to its
    // caller without a further AddRef.
    std::atomic<long> m_refs{1};
    UNCOMPRESSEDAUDIOFORMAT m_format;
    WAVEFORMATEXTENSIBLE m_wave{};
};

}  // namespace

HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(
    const UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat, IAudioMediaType** ppIAudioMediaType) {
    if (ppIAudioMediaType == nullptr) return E_POINTER;
    *ppIAudioMediaType = nullptr;
    if (pUncompressedAudioFormat == nullptr) return E_POINTER;
    // The non-throwing new turns a lack of memory into an HRESULT, so no exception leaves the
    // function.
    auto* type = new (std::nothrow) CAudioMediaType(*pUncompressedAudioFormat);
    if (type == nullptr) return E_OUTOFMEMORY;
    *ppIAudioMediaType = type;
    return S_OK;
}

// Translates a wave header into the record and lets the other factory build the object. The wave
// header that GetAudioFormat later returns is rebuilt from that record and is always extensible,
// even if a plain one came in.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType) {
    if (ppIAudioMediaType == nullptr) return E_POINTER;
    *ppIAudioMediaType = nullptr;
    if (pAudioFormat == nullptr) return E_POINTER;
    // Must come before any field is read, as the caller's size is the only bound on the memory
    // behind the pointer.
    if (cbAudioFormatSize < sizeof(WAVEFORMATEX)) return E_INVALIDARG;
    UNCOMPRESSEDAUDIOFORMAT format{};
    format.dwSamplesPerFrame = pAudioFormat->nChannels;
    format.fFramesPerSecond = static_cast<FLOAT>(pAudioFormat->nSamplesPerSec);
    format.dwBytesPerSampleContainer = pAudioFormat->wBitsPerSample / 8u;
    // Right for the plain tags, which have no separate count of valid bits. The extensible case
    // replaces it, for instance with 24 valid bits in a 32-bit container.
    format.dwValidBitsPerSample = pAudioFormat->wBitsPerSample;
    switch (pAudioFormat->wFormatTag) {
        case WAVE_FORMAT_PCM:
            format.guidFormatType = KSDATAFORMAT_SUBTYPE_PCM;
            break;
        case WAVE_FORMAT_IEEE_FLOAT:
            format.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
            break;
        case WAVE_FORMAT_EXTENSIBLE: {
            // Both the buffer and the header's own cbSize must cover the extension; the cast below
            // may read past WAVEFORMATEX only after this.
            if (cbAudioFormatSize < sizeof(WAVEFORMATEXTENSIBLE) ||
                pAudioFormat->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
                return E_INVALIDARG;
            }
            const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pAudioFormat);
            format.guidFormatType = extensible->SubFormat;
            format.dwValidBitsPerSample = extensible->Samples.wValidBitsPerSample;
            format.dwChannelMask = extensible->dwChannelMask;
            if (PlainTag(format.guidFormatType) == 0) return E_INVALIDARG;
            break;
        }
        default:
            return E_INVALIDARG;
    }
    return CreateAudioMediaTypeFromUncompressedAudioFormat(&format, ppIAudioMediaType);
}
