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
}

}  // namespace zet
