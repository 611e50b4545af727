#pragma once

// Where render_twin takes the APO's class objects from.
#include "engine/engine.h"

using ClassObjectSource = engine::ClassObjectSource;

// Linux: the DllGetClassObject that is linked in (the argument is not read). Windows: the export of
// the DLL at `dll`, loaded; null when it cannot be had.
ClassObjectSource ClassObjects(const char* dll);
