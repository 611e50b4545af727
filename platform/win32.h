#pragma once

// The Win32 and COM surface that the host uses. On Windows it is the SDK of the toolchain; on
// Linux it is the stand-in under platform/posix, with the same names and the same sizes.
#if defined(_WIN32)
#include "platform/windows/sdk.h"
#else
#include "platform/posix/sdk.h"
#endif
