#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "filterbank_rig.h"

namespace zet::test {
namespace {

TEST(Explore, Figures) {
    for (std::uint32_t bands : {64u, 128u, 256u}) {
        for (bool split : {false, true}) {
            filterbank_chain chain(bands, split);
            const std::size_t frames = 200 * bands;
            channels_t in;
            for (std::uint32_t c = 0; c < 8; ++c) in.push_back(white_noise(frames, 0.0316f, 11 + c));
            const channels_t out = chain.run(in);
            const std::size_t d = chain.delay_slots() * bands;
            for (std::uint32_t c = 0; c < 8; c += 7) {
                const double r = delayed_residual_db(in[c], out[c], d, 20 * bands, frames);
                const double g = delayed_gain_db(in[c], out[c], d, 20 * bands, frames);
                const double r1 = delayed_residual_db(in[c], out[c], d + 1, 20 * bands, frames);
                std::printf("M=%u split=%d ch=%u residual %.2f dB gain %.6f dB (d+1: %.1f)\n", bands, split, c, r,
                            g, r1);
            }
        }
    }
}

}  // namespace
}  // namespace zet::test
