#pragma once

// The toolchain's own Windows headers, in the order they need each other.
#include <cstddef>
#include <cstring>
// The C++ headers first.
#include <windows.h>
// Keep windows.h first.
#include <objbase.h>
#include <oleauto.h>
// Keep the COM headers before the device headers.
#include <devicetopology.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ks.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>
#include <propsys.h>

// A wide string literal in the platform's WCHAR.
#define ZET_WIDE(text) L##text
