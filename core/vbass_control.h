#pragma once

#include <cstdint>

#include "core/instance.h"
#include "dsp/qmf_buffer.h"

// The steps of the commit and the block that drive the two virtual bass objects. The first
// parameter record always drives the current object; the other object, used only while a second
// pair of outputs is rendered (virtualizer mode 4, or four outputs without virtualizer), only delays.
namespace zet {

// Channel bookkeeping for the coming layout, from the pending channel words and the processing
// channel count; called by the commit before any active value changes.
void vbass_set_channels(zet_fmxr_instance* in, std::uint32_t processing_channels);

// Applies a changed parameter record; the harmonics restart when the mode turns off.
void vbass_configure(zet_fmxr_instance* in);

// One block of the current object over the hybrid buffer, and of the other over the second hybrid
// buffer when a second pair is rendered.
void zet_fmxr_run_vbass(zet_fmxr_instance* in, qmf_buffer* hybrid, qmf_buffer* hybrid_second, void* scratch);

}  // namespace zet
