#include "core/bass/vbass_params.h"

namespace zet {

namespace {

// {frequency in Hz, sub-band position} pairs per module rate: 48000, 44100, 32000 Hz.
constexpr std::uint32_t bottom_positions[3][10] = {
    {0, 0, 94, 1, 187, 2, 281, 3, 375, 4},
    {0, 0, 86, 1, 172, 2, 258, 3, 345, 4},
    {0, 0, 63, 1, 125, 2, 188, 3, 250, 4},
};
constexpr std::uint32_t top_positions[3][12] = {
    {281, 2, 375, 3, 469, 4, 563, 5, 750, 7, 938, 9},
    {258, 2, 344, 3, 431, 4, 517, 5, 689, 7, 861, 9},
    {187, 2, 250, 3, 312, 4, 375, 5, 500, 7, 625, 9},
};

int rate_row(std::uint32_t module_rate) {
    return module_rate == 44100 ? 1 : module_rate == 32000 ? 2 : 0;
}

}  // namespace

void vbass_params_init(vbass_params* p, std::uint32_t module_rate) {
    *p = vbass_params{};
    p->channel_count = 2;
    p->previous_channel_count = 2;
    p->low_range = {35, 160};
    p->low_range_applied = p->low_range;
    const int row = rate_row(module_rate);
    p->rate_factor = row == 1 ? 1.0f / 689.0625f : row == 2 ? 1.0f / 500.0f : 1.0f / 750.0f;
    p->low_range_normalised = {float(p->low_range[0]) * p->rate_factor,
                               float(p->low_range[1]) * p->rate_factor};
    p->harmonic_gains = {-32, -144, -192};
    p->harmonic_gains_applied = p->harmonic_gains;
    p->harmonic_gains_linear = {0.79474068f, 0.35481417f, 0.25117323f};
    p->high_range_top = p->high_range_top_applied = 469;
    p->top_position = 4;
    p->high_range_bottom = p->high_range_bottom_applied = 94;
    p->bottom_position = 1;
    p->top_table = top_positions[row];
    p->bottom_table = bottom_positions[row];
    p->weight_table = nullptr;
}

}  // namespace zet
