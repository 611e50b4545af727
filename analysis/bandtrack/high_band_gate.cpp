// The high-band gate: lowers the boost ceiling when group 0's upper floors are high and flat, as with
// steady noise.
#include <algorithm>

#include "analysis/bandtrack/bandtrack_state.h"

namespace zet {

namespace {

// Least-squares slope weights (j - 4.5) / 82.5 over ten bands.
constexpr std::array<float, 10> tilt_weights{-0.0545349121f,  -0.0424194336f, -0.0303039551f, -0.0181884766f,
                                             -0.00607299805f, 0.00607299805f, 0.0181884766f,  0.0303039551f,
                                             0.0424194336f,   0.0545349121f};
constexpr float tenth = 0.1000061f;
constexpr float seventh = 0.14285278f;
// keep and take add up to one within rounding, so a constant input settles at its own value; each
// call moves the state about 1 percent of the way.
constexpr float keep = 0.98999023f;
constexpr float take = 0.010009766f;
constexpr float flat_tilt = 0.01923077f;     // 2.5 dB
constexpr float quiet_floor = -0.65376925f;  // -85 dB
constexpr float noisy_floor = -0.5383846f;   // -70 dB

}  // namespace

void bandtrack_high_band_gate(bandtrack_state* state, bandtrack_block* block) {
    const bandtrack_row& floor = state->floor.floors[0];
    const std::uint32_t n = block->bands;
    // With n = 20 the slope is fitted over bands 9 to 18; n / 2 + 8 has to stay inside the row.
    const std::uint32_t first = n / 2 - 1;
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < 10; ++j) sum = sum + floor[first + j];
    const float mean = sum * tenth;
    float tilt = 0.0f;
    for (std::uint32_t j = 0; j < 10; ++j) tilt = tilt + (floor[first + j] - mean) * tilt_weights[j];
    state->tilt = keep * state->tilt + take * tilt;

    float upper = 0.0f;
    // n = 20 sums bands 12 to 18, the seven that the factor seventh averages; only 19, 20 or 21
    // bands give seven terms.
    for (std::uint32_t j = 2 * n / 3 - 1; j <= n - 2; ++j) upper = upper + floor[j];
    state->upper_floor = keep * state->upper_floor + take * (upper * seventh);

    float falling;
    // The ramp meets both limits without a jump: 26 times flat_tilt is 0.5, so zero tilt gives
    // 0.5.
    if (state->tilt < -flat_tilt)
        falling = 1.0f;
    else if (state->tilt > flat_tilt)
        falling = 0.0f;
    else
        falling = 0.5f - 26.0f * state->tilt;
    float quiet;
    if (state->upper_floor < quiet_floor)
        quiet = 1.0f;
    else if (state->upper_floor > noisy_floor)
        quiet = 0.0f;
    else
        quiet = 256.0f * (-0.018226562f - 0.033854168f * state->upper_floor);
    // Either term alone holds the gate down: falling 0.5 with quiet 0.2 gives 0.5.
    block->gate = 1.0f - std::max(falling, quiet);
}

}  // namespace zet
