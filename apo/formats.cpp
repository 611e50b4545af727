#include "apo/formats.h"

#include <array>

namespace {

// Speaker masks by channel count, 1 to 8.
constexpr std::array<DWORD, 9> kDefaultChannelMasks = {0x0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x637, 0x63F};
constexpr DWORD kCountedMaskBits = 0x3FFFF;  // bits 0 to 17 name speakers

}  // namespace

DWORD DefaultChannelMask(UINT32 channels) noexcept {
    return channels < kDefaultChannelMasks.size() ? kDefaultChannelMasks[channels] : 0;
}

DWORD ApoFormatDefaultChannelMask(UINT32 channels) noexcept {
    return DefaultChannelMask(channels);
}

bool IsChannelMaskUnspecified(DWORD mask) noexcept {
    return mask == 0 || (mask & 0x80000000u) != 0;
}

bool ApoFormatIsMaskUnspecified(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    return IsChannelMaskUnspecified(format.dwChannelMask);
}

UINT32 CountChannelMaskBits(DWORD mask) noexcept {
    UINT32 count = 0;
    for (DWORD bits = mask & kCountedMaskBits; bits != 0; bits &= bits - 1) ++count;
    return count;
}

bool ApoFormatIsFloat(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    return IsEqualGUID(format.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

HRESULT ApoFormatValidateChannelMask(UNCOMPRESSEDAUDIOFORMAT* format) noexcept {
    if (format == nullptr) return E_POINTER;
    if (format->dwSamplesPerFrame == 0) return E_INVALIDARG;
    if (IsChannelMaskUnspecified(format->dwChannelMask)) {
        format->dwChannelMask = DefaultChannelMask(format->dwSamplesPerFrame);
        return S_OK;
    }
    return CountChannelMaskBits(format->dwChannelMask) == format->dwSamplesPerFrame ? S_OK : E_INVALIDARG;
}

HRESULT ApoFormatRead(UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType* type) noexcept {
    if (format == nullptr || type == nullptr) return E_POINTER;
    *format = UNCOMPRESSEDAUDIOFORMAT{};
    const HRESULT hr = type->GetUncompressedAudioFormat(format);
    if (FAILED(hr)) return hr;
    return ApoFormatValidateChannelMask(format);
}
