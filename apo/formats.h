#pragma once

// Format records: reading them from media types and the channel-mask rules.
#include "platform/apo.h"

// The default speaker mask of a channel count (0 for counts without one).
DWORD DefaultChannelMask(UINT32 channels) noexcept;
DWORD ApoFormatDefaultChannelMask(UINT32 channels) noexcept;
// A mask of 0 or with bit 31 set names no speakers.
bool IsChannelMaskUnspecified(DWORD mask) noexcept;
bool ApoFormatIsMaskUnspecified(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;
// Speakers among the mask's bits 0 to 17.
UINT32 CountChannelMaskBits(DWORD mask) noexcept;

// Zeroes the record and fills it from the media type, then checks its mask.
HRESULT ApoFormatRead(UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType* type) noexcept;
// An unspecified mask becomes the default; a mask whose speakers differ from the channels fails.
HRESULT ApoFormatValidateChannelMask(UNCOMPRESSEDAUDIOFORMAT* format) noexcept;
bool ApoFormatIsFloat(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;

// Format routines that no live path calls; they follow the same record rules.
HRESULT ApoFormatReadRaw(UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType* type) noexcept;
HRESULT ApoFormatClear(UNCOMPRESSEDAUDIOFORMAT* format) noexcept;
HRESULT ApoFormatCreateMediaType(IAudioMediaType** type, const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;
// A negative code or a float record passes the code through; any other record becomes 32-bit float.
HRESULT ApoFormatForceFloat(UNCOMPRESSEDAUDIOFORMAT* format, HRESULT code) noexcept;
// Code 0: the requested type as it is; code 1: a proposal, refused when it is the request itself.
HRESULT ApoFormatAnswer(HRESULT code, IAudioMediaType* requestedType, const UNCOMPRESSEDAUDIOFORMAT& request,
                        const UNCOMPRESSEDAUDIOFORMAT& proposal, IAudioMediaType** answer) noexcept;
bool ApoFormatEqual(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept;
bool ApoFormatEqual2(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept;
bool ApoFormatEqualOrSame(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept;
// A float proposal from `from` at the rate of `other`, refused unless the two frames agree.
HRESULT ApoFormatNegotiate(const UNCOMPRESSEDAUDIOFORMAT& from, const UNCOMPRESSEDAUDIOFORMAT& other,
                           UNCOMPRESSEDAUDIOFORMAT* proposal) noexcept;
bool ApoFormatCompatibleLayouts(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) noexcept;
bool ApoMaskHasFrontPair(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;
DWORD ApoFormatFrameBytes(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;
bool ApoGuidCompare(REFGUID a, REFGUID b) noexcept;
