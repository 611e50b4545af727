#pragma once

#include <array>
#include <cstdint>

// The band level tracker's per-rate constants and the group balance's band offsets.
namespace zet {

// Coefficient of the input smoother from the excess c of a level step: d + e (4c) + f (16c)^2.
struct smoothing_triple {
    float f;
    float e;
    float d;
};

struct bandtrack_rate_constants {
    smoothing_triple rise_smoothing;
    smoothing_triple fall_smoothing;
    std::uint32_t long_window;   // blocks of the floor tracker's level average
    std::uint32_t short_window;  // blocks of its spread average
    float floor_k1;
    float floor_k0;
    float steered_floor_base;
    float steered_floor_scale;
    std::uint32_t change_window;  // blocks of the change tracker
    float signal_coeff;
    float boost_smoothing;
    float decay_unit;  // per block and count below 101 of a band that stays under its threshold
    float decay_step;  // per block of a band whose signal level falls 10 dB under its threshold
    float reference_coeff;
    float background_smoothing;
    float attenuation_smoothing;
    float slew_base;  // the slew step is this / 8192 per block
    float crossfade_step;
};

// Per-rate constants, in the order 32000, 44100, 48000 Hz.
inline constexpr std::array<bandtrack_rate_constants, 3> bandtrack_rates{{
    {{0.936746776f, -0.715366423f, 0.252982199f},
     {0.23892574f, -0.145227388f, 0.0111803403f},
     33,
     2,
     0.947998047f,
     0.481295437f,
     0.998500526f,
     0.00149536133f,
     12,
     0.7836613f,
     0.0894470215f,
     5.12820516e-05f,
     0.000512820552f,
     0.9970015f,
     0.9970015f,
     0.9701505f,
     0.525128186f,
     0.00665283203f},  // 32000 Hz
    {{0.667506933f, -0.109164596f, 0.36886549f},
     {0.300527424f, -0.0436568335f, 0.038363032f},
     45,
     3,
     0.689331055f,
     0.484300375f,
     0.998911619f,
     0.00109863281f,
     16,
     0.8378708f,
     0.173461914f,
     7.06730789e-05f,
     0.00070673076f,
     0.9978233f,
     0.9978233f,
     0.9782507f,
     0.723692298f,
     0.009185791015625f},  // 44100 Hz
    {{0.608581543f, 0.0f, 0.4f},
     {0.309448242f, 0.0f, 0.05f},
     50,
     4,
     0.633605957f,
     0.484947711f,
     0.999000013f,
     0.00100708008f,
     18,
     0.85f,
     0.200012207f,
     7.69230755e-05f,
     0.00076923077f,
     0.998f,
     0.998f,
     0.98f,
     0.787692308f,
     0.010009765625f},  // 48000 Hz
}};
// Offset of each band below group 0's reference at which a background is attenuated, quarter scale.
inline constexpr std::array<std::array<float, 20>, 3> bandtrack_balance_offsets{{
    {0.001492308f, 0.002186918f, 0.004436669f, 0.01235807f,   0.0211162f,  0.02798139f, 0.03226708f,
     0.03591027f,  0.03707376f,  0.03827439f,  0.03800428f,   0.03685895f, 0.03456455f, 0.02751878f,
     0.01850752f,  0.01119802f,  0.00421528f,  0.0001195003f, 0.0f,        0.0f},  // 32000 Hz
    {0.001492308f, 0.003043383f, 0.005100843f, 0.01147895f,   0.02064937f, 0.02730383f, 0.03062669f,
     0.03341005f,  0.03628659f,  0.03767187f,  0.03819513f,   0.03708506f, 0.03458768f, 0.02632921f,
     0.01897187f,  0.0120649f,   0.004334631f, 0.0003122429f, 0.0f,        0.0f},  // 44100 Hz
    {0.001492308f, 0.003318062f, 0.006134219f, 0.01360284f, 0.02318449f, 0.02863101f, 0.03177415f,
     0.03473172f,  0.03678289f,  0.03808573f,  0.03800428f, 0.03651189f, 0.0337261f,  0.02607062f,
     0.018186f,    0.01176086f,  0.00421528f,  0.0f,        0.0f,        0.0f},  // 48000 Hz
}};

}  // namespace zet
