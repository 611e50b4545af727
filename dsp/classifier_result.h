#pragma once

namespace zet {

// The five steering values the content classifier writes each block (or a caller's override), each
// within 0 ... 1; the band modules and the speaker virtualizer read them.
struct classifier_result {
    float bandgain_steer_a;
    float bandgain_steer_b;
    float bandtrack_steer;
    float dynamics_steer;
    float spkvirt_steer;
};

inline constexpr classifier_result classifier_result_defaults{1.0f, 1.0f, 0.0f, 0.0f, 1.0f};

}  // namespace zet
