#pragma once

// The FX parameter keys: their ids, names and value forms, and the blob cursor.
#include <span>

#include "platform/win32.h"

// How a key's value is held in the store.
enum class FxValueForm {
    integer,      // VT_I4 or VT_UI4
    curves8,      // count; frequencies; eight gain arrays
    curve,        // count; frequencies; gains
    thresholds,   // count; frequencies; low; high; flags
    pair,         // first; second
    values,       // count; values
    virtualizer,  // an integer mapped, with the output channels and endpoint type, to a channel mode
};

struct FxParameterInfo {
    DWORD id;
    FxValueForm form;
    const char* name;
};

// Every key, in the order in which they are applied.
std::span<const FxParameterInfo> FxParameters() noexcept;

// Reads little-endian 32-bit words and counted arrays from a blob. Any read past the end clears
// `ok`, and later reads give nothing.
struct BlobCursor {
    const BYTE* data;
    ULONG size;
    ULONG offset = 0;
    bool ok = true;
};
UINT32 ReadBlobWord(BlobCursor& cursor) noexcept;
// The array behind the length word at the cursor (null when empty or out of bounds); its length
// goes to `length`.
const UINT32* ReadBlobCountedArray(BlobCursor& cursor, UINT32* length) noexcept;
