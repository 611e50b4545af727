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
