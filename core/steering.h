#pragma once

#include <cstdint>

#include "dsp/classifier_result.h"

namespace zet {

// Which steering values the band modules follow (ids 31 to 34 and the speaker virtualizer's gate),
// stored as the setters give them and read as truth values.
struct steer_gates {
    std::int32_t bandgain_steer_b_enable;
    std::int32_t bandgain_steer_a_enable;
    std::int32_t bandtrack_steer_enable;
    std::int32_t bandtrack_steer_effective;  // requested, and a classifier or an override exists
    std::int32_t dynamics_steer_enable;
    std::int32_t spkvirt_steer_enable;
    std::int32_t dirty;
};

void steer_gates_init(steer_gates* gates);
void steer_gates_update(steer_gates* gates, bool allowed);

}  // namespace zet
