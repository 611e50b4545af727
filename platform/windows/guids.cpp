// Defines, once, the identifiers that the toolchain's device headers only declare.
#include <initguid.h>
// initguid.h must come first.
#include "platform/windows/sdk.h"
