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
    // What the block reads: the requests as of the last commit.
    std::int32_t bandgain_steer_b_active;
    std::int32_t bandgain_steer_a_active;
    std::int32_t dynamics_steer_active;
    std::int32_t spkvirt_steer_active;
};

void steer_gates_init(steer_gates* gates);
void steer_gates_update(steer_gates* gates, bool allowed);

}  // namespace zet
