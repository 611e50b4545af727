/*
 * Turns the requested steering switches into the 0 or 1 gates the block reads, once per change
 * marked by dirty.
 */
#include "core/steering.h"

namespace zet {

void steer_gates_init(steer_gates* gates) {
    *gates = steer_gates{};
    gates->dirty = 1;
}

void steer_gates_update(steer_gates* gates, bool allowed) {
    if (gates->dirty == 0) return;
    gates->dirty = 0;
    // allowed is looked at only while dirty is set, so a change of it alone leaves this gate as it
    // was.
    gates->bandtrack_steer_effective = (gates->bandtrack_steer_enable != 0 && allowed) ? 1 : 0;
    gates->bandgain_steer_b_effective = gates->bandgain_steer_b_enable != 0 ? 1 : 0;
    gates->bandgain_steer_a_effective = gates->bandgain_steer_a_enable != 0 ? 1 : 0;
    gates->dynamics_steer_effective = gates->dynamics_steer_enable != 0 ? 1 : 0;
    gates->spkvirt_steer_effective = gates->spkvirt_steer_enable != 0 ? 1 : 0;
}

}  // namespace zet
