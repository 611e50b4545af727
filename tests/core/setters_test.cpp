// Setters clamp, map or refuse their values and store them as pending values; only a change raises
// the dirty flags.
#include <gtest/gtest.h>

#include "core/instance.h"
#include "core/instance_lock.h"
#include "signals.h"

namespace zet::test {
namespace {

// Gains arrive in sixteenths of a decibel and are kept as a level in units of 130 dB. 480 is 30
// dB, and 30 / 130 = 0.230769. -3000 is -187.5 dB, below the scale, so it ends at the floor of
// -1.0. No block is prepared here: the setter itself writes the plan field.
TEST(Setters, GainLevelsAreClampedAndConverted) {
    core c(48000);
    zet_fmxr_instance* in = c.get();
    zet_fmxr_set_chain_gain(in, -3000);
    EXPECT_FLOAT_EQ(in->plan.chain_gain, -1.0f);
    zet_fmxr_set_chain_gain(in, 480);
    EXPECT_NEAR(in->plan.chain_gain, 0.23076923f, 1e-7f);
    // Values one step outside either end show the range of 0 to 10. They are pulled to the nearest
    // limit, not refused.
    zet_fmxr_set_leveller_amount(in, 11);
    EXPECT_EQ(in->analyser.leveller_amount, 10);
    zet_fmxr_set_leveller_amount(in, -1);
    EXPECT_EQ(in->analyser.leveller_amount, 0);
}

// The cases sit on both sides of two steps: 7 to 8 degrees moves from set 0 to 1, and 27 to 28
// from set 4 to 5. The angle is unsigned, so -1 arrives as 4294967295 and takes the last set
// instead of counting as a negative angle.
TEST(Setters, SpeakerAngleMapsToCoefficientSets) {
    core c(48000);
    const struct {
        std::uint32_t degrees;
        std::int32_t set;
    } cases[] = {{7, 0}, {8, 1}, {27, 4}, {28, 5}, {std::uint32_t(-1), 5}};
    for (const auto& k : cases) {
        zet_fmxr_set_spkvirt_coeff_set(c.get(), k.degrees);
        EXPECT_EQ(c.get()->virt.coeff_set_pending, k.set) << k.degrees;
    }
}

// 94 and 100 Hz lie on either side of the step from index 1 to 2. Frequencies past the end stay at
// the last index, 66, as does -1, which is a very large unsigned value.
TEST(Setters, SpeakerFrequencyMapsToTheNearestHybridBand) {
    core c(48000);
    const struct {
        std::uint32_t hz;
        std::uint32_t index;
    } cases[] = {{0, 0},      {20, 0},     {47, 0},
                 {94, 1},     {100, 2},    {141, 2},
                 {20000, 66}, {30000, 66}, {std::uint32_t(-1), 66}};
    for (const auto& k : cases) {
        zet_fmxr_set_spkvirt_frequency(c.get(), k.hz);
        EXPECT_EQ(c.get()->virt.frequency_index_pending, k.index) << k.hz;
    }
}

// The second constructor argument is the profile. The same mode 9 ends at 2 output channels under
// profile 1, but at 4 with virtualizer mode 4 under profile 0.
TEST(Setters, ChannelModeHonoursTheProfile) {
    core full(48000, 0), reduced(48000, 1), minimal(48000, 3);
    zet_fmxr_set_channel_mode(reduced.get(), 9);
    EXPECT_EQ(reduced.get()->output_channels_pending, 2u);
    zet_fmxr_set_channel_mode(full.get(), 9);
    EXPECT_EQ(full.get()->output_channels_pending, 4u);
    EXPECT_EQ(full.get()->virtualizer_mode_pending, 4u);
    // The 4 left by mode 9 shows that a bad mode keeps the previous choice; a fall back to plain
    // stereo would show 2 here.
    for (std::int32_t refused : {13, -1}) {
        zet_fmxr_set_channel_mode(full.get(), refused);
        EXPECT_EQ(full.get()->output_channels_pending, 4u);
    }
    zet_fmxr_set_channel_mode(minimal.get(), 6);  // a virtualizer: refused by profile 3
    EXPECT_EQ(minimal.get()->virtualizer_mode_pending, 1u);
    // Profile 3 still accepts a plain eight-channel mode after the refusal, so the refusal depends
    // on the mode and does not block later calls.
    zet_fmxr_set_channel_mode(minimal.get(), 5);
    EXPECT_EQ(minimal.get()->output_channels_pending, 8u);
}

TEST(Setters, OnlyAChangeRaisesTheDirtyFlags) {
    core c(48000);
    zet_fmxr_instance* in = c.get();
    ASSERT_EQ(in->dirty, 0);  // open committed everything
    // Zero is already the stored gain, so neither the global flag nor the plan's own flag may
    // rise. The next call, 16 or 1 dB, is a real change and raises both.
    zet_fmxr_set_chain_gain(in, 0);
    EXPECT_EQ(in->dirty, 0);
    EXPECT_EQ(in->plan.dirty, 0);
    zet_fmxr_set_chain_gain(in, 16);
    EXPECT_EQ(in->dirty, 1);
    EXPECT_EQ(in->plan.dirty, 1);

    // A new instance is needed because the flag on the first one is already up and would hide the
    // result.
    core d(48000);
    zet_fmxr_set_channel_mode(d.get(), 1);  // the same mode still raises the global flag
    EXPECT_EQ(d.get()->dirty, 1);

    core e(48000);
    zet_fmxr_set_bandtrack_enable(e.get(), 5);  // stored unchanged, used as a truth value
    EXPECT_EQ(e.get()->bandtrack_enable_pending, 5);
}

TEST(Setters, MalformedCurvesAreRefusedWhole) {
    core c(48000);
    zet_fmxr_instance* in = c.get();
    std::uint32_t f21[21];
    std::int32_t g21[21] = {};
    // The frequencies rise evenly from 100 to 2100 Hz, which leaves the count of 21 as the reason
    // for refusal.
    for (int i = 0; i < 21; ++i) f21[i] = 100 + 100 * i;
    zet_fmxr_set_bandgain_curve(in, 21, f21, g21);
    EXPECT_EQ(in->dirty, 0);
    const std::uint32_t low[2] = {10, 20};  // both at or below 20 Hz
    // The gains are not zero, so a curve that was wrongly stored would differ from a flat one. No
    // block is prepared in this test, so a flag raised by an earlier call would still be seen by
    // the later checks.
    const std::int32_t g2[2] = {16, 16};
    zet_fmxr_set_bandgain_curve(in, 2, low, g2);
    zet_fmxr_set_eq_curve(in, 2, low, g2);
    EXPECT_EQ(in->dirty, 0);
    const std::uint32_t f2[2] = {100, 1000};
    // Only the first band is wrong, with 0 above -16; the second, -192 below 0, is in order. One
    // bad band is enough to refuse the whole set.
    const std::int32_t lo[2] = {0, -192}, hi[2] = {-16, 0}, flags[2] = {0, 0};  // low above high
    zet_fmxr_set_regulator_thresholds(in, 2, f2, lo, hi, flags);
    EXPECT_EQ(in->dirty, 0);
    zet_fmxr_set_eq_curve(in, 2, f2, nullptr);
    EXPECT_EQ(in->dirty, 0);
}

TEST(Setters, VirtualBassRangesAndModes) {
    core c(48000);
    zet_fmxr_instance* in = c.get();
    // An unknown mode is refused, not clamped: clamping 4 would have left 3 here instead of 0.
    zet_fmxr_set_vbass_mode(in, 4);
    EXPECT_EQ(in->vbass[0].mode, 0);
    zet_fmxr_set_vbass_mode(in, 3);
    EXPECT_EQ(in->vbass[0].mode, 3);
    zet_fmxr_set_vbass_high_range(in, 375, 300);  // the top below the bottom: refused
    EXPECT_EQ(in->vbass[0].high_range_bottom, 94u);
    zet_fmxr_set_vbass_high_range(in, 100, 300);
    EXPECT_EQ(in->vbass[0].high_range_bottom, 100u);
    EXPECT_EQ(in->vbass[0].high_range_top, 300u);
    // -1000 is clamped to -480, which is -30 dB in sixteenths, while -16 is in range and stays as
    // it is.
    const std::int32_t gains[5] = {-16, -1000, 0, 7, 7};  // more than three: the first three
    zet_fmxr_set_vbass_gains(in, 5, gains);
    EXPECT_EQ(in->vbass[0].harmonic_gains[0], -16);
    EXPECT_EQ(in->vbass[0].harmonic_gains[1], -480);
    EXPECT_EQ(in->vbass[0].harmonic_gains[2], 0);
}

TEST(Prepare, HeldLockPostponesTheCommit) {
    core c(48000);
    zet_fmxr_instance* in = c.get();
    // The mode is stored before the lock is taken, so the pending value is complete and only the
    // held lock keeps it from being committed.
    zet_fmxr_set_channel_mode(in, 3);
    zet_fmxr_lock(&in->lock);  // as a setter in the middle of its store
    channels_t block_in(2, std::vector<float>(c.block(), 0.0f));
    channels_t block_out(8, std::vector<float>(c.block(), 0.0f));
    // Everything runs on one thread, so a block call that waited for the lock would hang the test
    // here. The old layout of 2 channels stays in force, and the pending one is picked up by the
    // next block after the unlock.
    c.block_once(block_in, block_out);  // returns: the block thread never waits
    EXPECT_EQ(in->output_channels, 2u);
    zet_fmxr_unlock(&in->lock);
    c.block_once(block_in, block_out);
    EXPECT_EQ(in->output_channels, 6u);
}

TEST(Prepare, OverridesAndDownmixLevels) {
    core c(48000);
    zet_fmxr_instance* in = c.get();
    channels_t block_in(2, std::vector<float>(c.block(), 0.0f));
    channels_t block_out(8, std::vector<float>(c.block(), 0.0f));
    EXPECT_EQ(c.block_once(block_in, block_out).bandgain_steer_a, 2147483647);
    // 1073741824 is 2^30, half of the 2^31 that stands for 1.0, hence the 0.5 in the steering. The
    // speaker steer is not part of the override and stays at full scale.
    const zet_fmxr_classifier_override half{{1073741824, 0, 0, 0}};
    const zet_fmxr_block_result r = c.block_once(block_in, block_out, &half);
    EXPECT_EQ(r.bandgain_steer_a, 1073741824);
    EXPECT_EQ(r.spkvirt_steer, 2147483647);
    EXPECT_FLOAT_EQ(in->steering.bandgain_steer_a, 0.5f);
    // With -1 as the third value the override is not applied: the steer keeps 0.5, where the 0
    // given here would have replaced it. Three blocks have run but the classifier only once, so a
    // block with an ignored override does not run it either.
    const zet_fmxr_classifier_override ignored{{0, 0, -1, 0}};
    c.block_once(block_in, block_out, &ignored);
    EXPECT_FLOAT_EQ(in->steering.bandgain_steer_a, 0.5f);
    EXPECT_EQ(in->classifier_runs, 1);
    // Overrides that a float holds come back unchanged, also from 2^23 on.
    const zet_fmxr_classifier_override odd{{8388609, 16777215, -8388609, 12582913}};
    // From 2^23 on, neighbouring floats are 1 apart, so rounding by adding 0.5 would fail:
    // 8388609.5 is not a float and would become 8388610.
    const zet_fmxr_block_result back = c.block_once(block_in, block_out, &odd);
    EXPECT_EQ(back.bandgain_steer_a, 8388609);
    EXPECT_EQ(back.bandgain_steer_b, 16777215);
    EXPECT_EQ(back.bandtrack_steer, -8388609);
    EXPECT_EQ(back.dynamics_steer, 12582913);

    const void* ptrs[2] = {block_in[0].data(), block_in[1].data()};
    const zet_fmxr_buffer_desc desc{2, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, const_cast<void* const*>(ptrs)};
    // Levels are in units of 1 / 32768. 30000 would be 0.916 and is cut to a separate limit for
    // centre and surround, while -100 passes with its sign as -0.00305.
    const zet_fmxr_downmix_levels high{30000, 30000}, low{-100, 100};
    zet_fmxr_prepare_block(in, &desc, nullptr, &high);
    EXPECT_FLOAT_EQ(in->downmix_centre, 23134.0f / 32768.0f);  // 0.706
    EXPECT_FLOAT_EQ(in->downmix_surround, 0.5f);
    zet_fmxr_prepare_block(in, &desc, nullptr, &low);
    EXPECT_FLOAT_EQ(in->downmix_centre, -0.0030517578f);
    EXPECT_FLOAT_EQ(in->downmix_surround, 0.0030517578f);
    zet_fmxr_block_result result;
    std::vector<float> out_rows(8 * c.block());
    void* out_ptrs[8];
    for (int ch = 0; ch < 8; ++ch) out_ptrs[ch] = out_rows.data() + ch * c.block();
    const zet_fmxr_buffer_desc out{8, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, out_ptrs};
    std::vector<unsigned char> scratch(zet_fmxr_query_scratch_size(&c.config()));
    zet_fmxr_process(&result, in, &out, scratch.data());
}

TEST(Interface, SizesVersionLatencyAndPrepareResult) {
    zet_fmxr_open_config config{};
    // A size of 0 is how an unsupported rate is reported, so a caller must test for it before
    // allocating.
    for (std::uint32_t rate : {0u, 22050u, 48001u}) {
        config.sample_rate = rate;
        EXPECT_EQ(zet_fmxr_query_instance_size(&config), 0u);
        EXPECT_EQ(zet_fmxr_query_scratch_size(&config), 0u);
    }
    config.sample_rate = 48000;
    EXPECT_EQ(zet_fmxr_query_latency(&config), 1024u);
    // Virtual bass adds another 1024 frames, so latency has to be queried with the same
    // configuration that is opened.
    config.vbass_enable = 1;
    EXPECT_EQ(zet_fmxr_query_latency(&config), 2048u);
    EXPECT_STREQ(zet_fmxr_get_version(), "QRN-0.0.2");

    core c(48000, 7);  // an unknown profile counts as 0
    EXPECT_EQ(c.get()->config.profile, 0u);
    std::vector<float> rows(8 * c.block(), 0.0f);
    void* ptrs[8];
    for (int ch = 0; ch < 8; ++ch) ptrs[ch] = rows.data() + ch * c.block();
    // The result does not follow the input count: one, two, six and eight channels all report 2,
    // while 3, 4, 5 and 7 report 0.
    for (std::uint32_t channels = 1; channels <= 8; ++channels) {
        const zet_fmxr_buffer_desc desc{channels, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, ptrs};
        const std::uint32_t reported = zet_fmxr_prepare_block(c.get(), &desc, nullptr, nullptr);
        const bool whole_layout = channels == 1 || channels == 2 || channels == 6 || channels == 8;
        EXPECT_EQ(reported, whole_layout ? 2u : 0u) << channels;
        zet_fmxr_block_result result;
        std::vector<unsigned char> scratch(zet_fmxr_query_scratch_size(&c.config()));
        // The same descriptor serves as input and output, so the block is processed in place, and
        // this call also follows the prepares that returned 0.
        zet_fmxr_process(&result, c.get(), &desc, scratch.data());
    }
}

}  // namespace
}  // namespace zet::test
