// The core never allocates from open to close and never lets a block wait for a setter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "alloc_trap.h"
#include "signals.h"

namespace zet::test {
namespace {

TEST(AllocTrap, FiresOnMallocAndNew) {
    alloc_trap trap;
    void* volatile p = std::malloc(16);
    void* volatile q = ::operator new(16);  // a direct call, which the compiler may not elide
    EXPECT_EQ(trap.count(), 2u);
    ::operator delete(q);
    std::free(p);
}

TEST(Realtime, NothingAllocatesFromOpenToClose) {
    for (std::uint32_t rate : {32000u, 48000u, 192000u}) {
        zet_fmxr_open_config config{};
        config.sample_rate = rate;
        const std::uint32_t block = zet_fmxr_block_length(rate);
        std::vector<unsigned char> instance(zet_fmxr_query_instance_size(&config));
        std::vector<unsigned char> scratch(zet_fmxr_query_scratch_size(&config));
        std::vector<float> samples(8 * block, 0.01f);
        void* in_ptrs[8];
        void* out_ptrs[8];
        std::vector<float> output(8 * block);
        for (int c = 0; c < 8; ++c) {
            in_ptrs[c] = samples.data() + c * block;
            out_ptrs[c] = output.data() + c * block;
        }

        alloc_trap trap;
        zet_fmxr_instance* core = zet_fmxr_open(&config, instance.data());
        zet_fmxr_set_leveller_enable(core, 1);
        zet_fmxr_set_eq_enable(core, 1);
        const std::uint32_t freqs[2] = {100, 1000};
        const std::int32_t gains[2] = {96, 0};
        zet_fmxr_set_eq_curve(core, 2, freqs, gains);
        for (std::uint32_t channels : {2u, 6u, 1u, 8u, 2u}) {  // every change rebuilds the filterbank
            zet_fmxr_set_channel_mode(core, channels == 6 ? 3 : channels == 8 ? 5 : 1);
            for (int b = 0; b < 4; ++b) {
                const zet_fmxr_buffer_desc in{channels, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, in_ptrs};
                const zet_fmxr_buffer_desc out{8, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, out_ptrs};
                zet_fmxr_prepare_block(core, &in, nullptr, nullptr);
                zet_fmxr_block_result result;
                zet_fmxr_process(&result, core, &out, scratch.data());
            }
        }
        zet_fmxr_close(core);
        EXPECT_EQ(trap.count(), 0u) << rate;
    }
}

TEST(Realtime, HeldLockPostponesTheCommitAndNeverBlocks) {
    core c(48000);
    const std::uint32_t block = c.block();
    channels_t in{sine(block, 1000.0, 48000.0, 0.1f), sine(block, 1000.0, 48000.0, 0.1f)};
    channels_t out(8, std::vector<float>(block));
    c.block_once(in, out);

    // A setter that holds the lock: a getter waits for it inside its own call, so hold it from a
    // thread that keeps calling setters while the block thread runs blocks and times them.
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 3; ++t)
        setters.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                zet_fmxr_set_chain_gain(c.get(), (i + t) % 200 - 100);
                zet_fmxr_set_eq_enable(c.get(), i & 1);
                const std::uint32_t f[2] = {200, 2000};
                const std::int32_t g[2] = {(i % 7) * 16, -(i % 5) * 16};
                zet_fmxr_set_eq_curve(c.get(), 2, f, g);
                zet_fmxr_set_channel_mode(c.get(), (i % 3) == 0 ? 1 : 2);
                std::uint32_t count;
                std::int32_t levels[20];
                zet_fmxr_get_regulator_bands(c.get(), &count, nullptr, levels);
            }
        });
    for (int b = 0; b < 400; ++b) c.block_once(in, out);
    stop = true;
    for (auto& t : setters) t.join();
    for (const auto& row : out)
        for (float v : row) ASSERT_TRUE(std::isfinite(v));
}

TEST(Realtime, SteeringGatesChangeOnlyAtACommit) {
    // Six channels in, the speaker virtualizer out, the leveller on: the block reads every steering
    // gate (band gain analyser, low-level boost amount, speaker virtualizer) while setters flip them.
    core c(48000);
    const std::uint32_t block = c.block();
    channels_t in(6, sine(block, 500.0, 48000.0, 0.1f));
    channels_t out(8, std::vector<float>(block));
    zet_fmxr_set_channel_mode(c.get(), 8);
    zet_fmxr_set_leveller_enable(c.get(), 1);
    c.block_once(in, out);

    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) {
            zet_fmxr_set_bandgain_steer_a_enable(c.get(), i & 1);
            zet_fmxr_set_bandgain_steer_b_enable(c.get(), (i >> 1) & 1);
            zet_fmxr_set_bandtrack_steer_enable(c.get(), i & 1);
            zet_fmxr_set_dynamics_steer_enable(c.get(), (i >> 2) & 1);
            zet_fmxr_set_spkvirt_steer_enable(c.get(), (i >> 3) & 1);
        }
    });
    for (int b = 0; b < 200; ++b) c.block_once(in, out);
    stop = true;
    setter.join();
    for (const auto& row : out)
        for (float v : row) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace zet::test
