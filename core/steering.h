#pragma once

#include <cstdint>

namespace zet {

// The five steering values the content classifier writes each block (or a caller's override).
struct classifier_result {
    float bandgain_steer_a;
    float bandgain_steer_b;
    float bandtrack_steer;
    float dynamics_steer;
    float spkvirt_steer;
};

inline constexpr classifier_result classifier_result_defaults{1.0f, 1.0f, 0.0f, 0.0f, 1.0f};

// Which steering values the band modules follow (ids 31 to 34 and the speaker virtualizer's gate).
// The setters store the requested values as they are given; the commit turns them into the effective
// gates, which are all the block reads, so that a setter never writes a word the block is reading.
struct steer_gates {
    std::int32_t bandgain_steer_b_enable;  // requested
    std::int32_t bandgain_steer_a_enable;
    std::int32_t bandtrack_steer_enable;
    std::int32_t bandtrack_steer_effective;  // requested, and a classifier or an override exists
    std::int32_t dynamics_steer_enable;
    std::int32_t spkvirt_steer_enable;
    std::int32_t dirty;
    std::int32_t bandgain_steer_b_effective;  // 0 or 1, as the block reads them
    std::int32_t bandgain_steer_a_effective;
    std::int32_t dynamics_steer_effective;
    std::int32_t spkvirt_steer_effective;
};

void steer_gates_init(steer_gates* gates);
void steer_gates_update(steer_gates* gates, bool allowed);

}  // namespace zet
