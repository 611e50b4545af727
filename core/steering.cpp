#include "core/steering.h"

namespace zet {

void steer_gates_init(steer_gates* gates) {
    *gates = steer_gates{};
    gates->dirty = 1;
}

void steer_gates_update(steer_gates* gates, bool allowed) {
    if (gates->dirty == 0) return;
    gates->dirty = 0;
    gates->bandtrack_steer_effective = (gates->bandtrack_steer_enable != 0 && allowed) ? 1 : 0;
    // The setters write the requests at any time; a block must see them only through a commit.
    gates->bandgain_steer_b_active = gates->bandgain_steer_b_enable;
    gates->bandgain_steer_a_active = gates->bandgain_steer_a_enable;
    gates->dynamics_steer_active = gates->dynamics_steer_enable;
    gates->spkvirt_steer_active = gates->spkvirt_steer_enable;
}

}  // namespace zet
