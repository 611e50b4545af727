#pragma once

#include "core/instance.h"

namespace zet {

// Bytes of module scratch the block needs: the largest that any created module asks for.
std::size_t zet_fmxr_module_scratch_bytes(const zet_fmxr_open_config& config);

void zet_fmxr_run_block(zet_fmxr_block_result* result, zet_fmxr_instance* in, const zet_fmxr_buffer_desc& out,
                        void* scratch);

}  // namespace zet
