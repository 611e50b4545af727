#pragma once

// The Windows form of the stand-in service's memory seam, for the host tests built as Windows
// programs: makes `count` committing VirtualAlloc calls of this program fail, as a system out of
// memory would, after letting `granted` calls through.
void posix_refuse_virtual_alloc(int count, int granted = 0);
