#pragma once

#include "core/instance.h"

namespace zet {

// Turns every pending change into active values and reconfigures the modules concerned. Called with
// the instance lock held (by the prepare step's try), or from open before any other call.
void zet_fmxr_commit(zet_fmxr_instance* in);

}  // namespace zet
