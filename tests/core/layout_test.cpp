// Every channel mode without a virtualizer, for every input layout: the output does not depend on
// what the memory held before, and exactly the active output channels are written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/instance.h"
#include "core/instance_lock.h"
#include "signals.h"

namespace zet::test {
namespace {

constexpr std::int32_t modes_without_virtualizer[] = {0, 1, 2, 3, 4, 5, 11, 12};
constexpr std::uint32_t mode_outputs[] = {1, 2, 2, 6, 6, 8, 0, 0, 0, 0, 0, 4, 4};

// Runs a few blocks with the instance and scratch memory first filled with `fill`; returns the output
// of all eight output rows (canaries in the rows the core must not write).
channels_t render(std::uint32_t rate, std::int32_t mode, std::uint32_t inputs, unsigned char fill) {
    core c(rate, 0, true, false, fill);
    zet_fmxr_set_channel_mode(c.get(), mode);
    zet_fmxr_set_eq_enable(c.get(), 1);
    const std::uint32_t block = c.block();
    channels_t in(inputs);
    for (std::uint32_t ch = 0; ch < inputs; ++ch) in[ch] = noise(block, 0.1f, 100 + ch);
    channels_t out(8, std::vector<float>(block));
    channels_t all;
    for (int b = 0; b < 12; ++b) {
        for (auto& row : out) std::fill(row.begin(), row.end(), 12345.0f);
        c.block_once(in, out);
        for (const auto& row : out) all.push_back(row);
    }
    return all;
}

TEST(Layouts, OutputIsIndependentOfPriorMemoryAndWritesOnlyActiveChannels) {
    for (std::uint32_t rate : {48000u, 96000u}) {
        for (std::int32_t mode : modes_without_virtualizer) {
            for (std::uint32_t inputs = 1; inputs <= 8; ++inputs) {
                SCOPED_TRACE(::testing::Message() << rate << " Hz, mode " << mode << ", " << inputs << " in");
                const channels_t zeros = render(rate, mode, inputs, 0x00);
                const channels_t nans = render(rate, mode, inputs, 0xff);
                ASSERT_EQ(zeros.size(), nans.size());
                for (std::size_t r = 0; r < zeros.size(); ++r)
                    ASSERT_EQ(0,
                              std::memcmp(zeros[r].data(), nans[r].data(), zeros[r].size() * sizeof(float)))
                        << "row " << r;
                const std::uint32_t outputs = mode_outputs[mode];
                for (std::size_t r = 0; r < zeros.size(); ++r) {
                    const bool active = (r % 8) < outputs;
                    for (float v : zeros[r]) {
                        if (active) {
                            ASSERT_TRUE(std::isfinite(v));
                            ASSERT_NE(v, 12345.0f);
                        } else {
                            ASSERT_EQ(v, 12345.0f) << "inactive output " << r % 8 << " written";
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace zet::test

namespace zet::test {
namespace {

// A block whose commit is postponed (a setter holds the lock) while the input layout changes keeps
// the last committed layout: missing channels are silence and nothing depends on old memory.
channels_t render_postponed(std::uint32_t first, std::uint32_t second, unsigned char fill) {
    core c(48000, 0, true, false, fill);
    zet_fmxr_set_channel_mode(c.get(), 3);  // six outputs: the upmix runs for stereo
    const std::uint32_t block = c.block();
    channels_t out(8, std::vector<float>(block));
    channels_t all;
    auto run = [&](std::uint32_t inputs) {
        channels_t in(inputs);
        for (std::uint32_t ch = 0; ch < inputs; ++ch) in[ch] = noise(block, 0.1f, 7 + ch);
        c.block_once(in, out);
        for (const auto& row : out) all.push_back(row);
    };
    for (int b = 0; b < 4; ++b) run(first);
    zet_fmxr_lock(&c.get()->lock);
    for (int b = 0; b < 3; ++b) run(second);
    zet_fmxr_unlock(&c.get()->lock);
    for (int b = 0; b < 3; ++b) run(second);
    return all;
}

TEST(Layouts, PostponedCommitKeepsTheCommittedLayout) {
    for (auto [first, second] :
         {std::pair{2u, 6u}, std::pair{6u, 2u}, std::pair{8u, 1u}, std::pair{1u, 5u}}) {
        SCOPED_TRACE(::testing::Message() << first << " then " << second << " channels");
        const channels_t zeros = render_postponed(first, second, 0x00);
        const channels_t nans = render_postponed(first, second, 0xff);
        for (std::size_t r = 0; r < zeros.size(); ++r) {
            ASSERT_EQ(0, std::memcmp(zeros[r].data(), nans[r].data(), zeros[r].size() * sizeof(float))) << r;
            for (float v : zeros[r]) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

}  // namespace
}  // namespace zet::test
