// Format routines kept beside the live ones; no path of the object calls them.
#include "apo/formats.h"

namespace {

constexpr DWORD kFrontPair = 0x3;  // front left and front right

}  // namespace

HRESULT ApoFormatReadRaw(UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType* type) noexcept {
    if (format == nullptr || type == nullptr) return E_POINTER;
    *format = UNCOMPRESSEDAUDIOFORMAT{};
    return type->GetUncompressedAudioFormat(format);
}

HRESULT ApoFormatClear(UNCOMPRESSEDAUDIOFORMAT* format) noexcept {
    if (format == nullptr) return E_POINTER;
    *format = UNCOMPRESSEDAUDIOFORMAT{};
    return S_OK;
}

HRESULT ApoFormatCreateMediaType(IAudioMediaType** type, const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    if (type == nullptr) return E_POINTER;
    *type = nullptr;
    return CreateAudioMediaTypeFromUncompressedAudioFormat(&format, type);
}

HRESULT ApoFormatForceFloat(UNCOMPRESSEDAUDIOFORMAT* format, HRESULT code) noexcept {
    if (format == nullptr) return E_POINTER;
    if (FAILED(code) || ApoFormatIsFloat(*format)) return code;
    format->guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    format->dwBytesPerSampleContainer = 4;
    format->dwValidBitsPerSample = 32;
    return S_FALSE;
}

HRESULT ApoFormatAnswer(HRESULT code, IAudioMediaType* requestedType, const UNCOMPRESSEDAUDIOFORMAT& request,
                        const UNCOMPRESSEDAUDIOFORMAT& proposal, IAudioMediaType** answer) noexcept {
    if (answer == nullptr) return E_POINTER;
    *answer = nullptr;
    if (code == S_OK) {
        if (requestedType == nullptr) return E_POINTER;
        requestedType->AddRef();
        *answer = requestedType;
        return S_OK;
    }
    if (code == S_FALSE) {
        if (ApoFormatEqual(request, proposal)) return APOERR_FORMAT_NOT_SUPPORTED;
        const HRESULT hr = ApoFormatCreateMediaType(answer, proposal);
        return FAILED(hr) ? hr : S_FALSE;
    }
    return code;
}

bool ApoFormatEqual(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept {
    return ApoGuidCompare(a.guidFormatType, b.guidFormatType) && a.dwSamplesPerFrame == b.dwSamplesPerFrame &&
           a.dwBytesPerSampleContainer == b.dwBytesPerSampleContainer &&
           a.dwValidBitsPerSample == b.dwValidBitsPerSample && a.fFramesPerSecond == b.fFramesPerSecond &&
           (ApoFormatIsMaskUnspecified(a) || ApoFormatIsMaskUnspecified(b) ||
            a.dwChannelMask == b.dwChannelMask);
}

bool ApoFormatEqual2(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept {
    return ApoFormatEqual(a, b);
}

bool ApoFormatEqualOrSame(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept {
    return &a == &b || ApoFormatEqual(a, b);
}

bool ApoMaskHasFrontPair(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    return format.dwChannelMask == 0 || (format.dwChannelMask & kFrontPair) == kFrontPair;
}

bool ApoFormatCompatibleLayouts(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept {
    return a.fFramesPerSecond == b.fFramesPerSecond &&
           a.dwBytesPerSampleContainer == b.dwBytesPerSampleContainer && a.dwSamplesPerFrame >= 2 &&
           b.dwSamplesPerFrame >= 2 && ApoMaskHasFrontPair(a) && ApoMaskHasFrontPair(b);
}

DWORD ApoFormatFrameBytes(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    return format.dwBytesPerSampleContainer * format.dwSamplesPerFrame;
}

bool ApoGuidCompare(REFGUID a, REFGUID b) noexcept {
    return IsEqualGUID(a, b);
}

HRESULT ApoFormatNegotiate(const UNCOMPRESSEDAUDIOFORMAT& from, const UNCOMPRESSEDAUDIOFORMAT& other,
                           UNCOMPRESSEDAUDIOFORMAT* proposal) noexcept {
    if (proposal == nullptr) return E_POINTER;
    *proposal = from;
    ApoFormatForceFloat(proposal, S_OK);
    proposal->fFramesPerSecond = other.fFramesPerSecond;
    const bool sameFrame = ApoFormatFrameBytes(*proposal) == ApoFormatFrameBytes(other);
    const bool bothFloat = ApoFormatIsFloat(*proposal) && ApoFormatIsFloat(other);
    if (!sameFrame && !(bothFloat && ApoFormatCompatibleLayouts(*proposal, other)))
        return APOERR_FORMAT_NOT_SUPPORTED;
    return ApoFormatEqual(*proposal, from) ? S_OK : S_FALSE;
}
