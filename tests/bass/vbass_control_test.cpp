#include "core/vbass_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/bass/vbass.h"

namespace zet {
namespace {

// The instance words the virtual bass steps read, with two objects whose delay lines and rings are
// marked so that clears, resets and restarts show.
class two_objects : public testing::Test {
  protected:
    two_objects() : instance_(std::make_unique<zet_fmxr_instance>()) {
        in()->config.sample_rate = 48000;
        in()->config.vbass_enable = 1;
        for (int i = 0; i < 2; ++i) {
            memory_[i].resize(vbass_size());
            in()->vbass_objects[i] = vbass_init(memory_[i].data());
            vbass_params_init(&in()->vbass[i], 48000);
        }
        set_modes(1, 1, 2);
    }
    zet_fmxr_instance* in() { return instance_.get(); }
    vbass_state* object(int i) { return in()->vbass_objects[i]; }

    void set_modes(std::uint32_t active, std::uint32_t pending, std::uint32_t outputs) {
        in()->virtualizer_mode = active;
        in()->virtualizer_mode_pending = pending;
        in()->output_channels_pending = outputs;
    }
    void mark() {
        for (int i = 0; i < 2; ++i) {
            for (auto& channel : object(i)->history) channel[0][0] = {1.0f, 1.0f};
            object(i)->ring[10] = {1.0f, 1.0f};
            object(i)->band0.re[3] = 1.0f;
        }
    }
    bool kept(int i, std::uint32_t channel) { return object(i)->history[channel][0][0].re == 1.0f; }
    bool ring_kept(int i) { return object(i)->ring[10].re == 1.0f && object(i)->band0.re[3] == 1.0f; }

    std::unique_ptr<zet_fmxr_instance> instance_;
    std::vector<unsigned char> memory_[2];
};

TEST_F(two_objects, FewerChannelsSilenceTheDelayLinesThatLeave) {
    in()->vbass[0].channel_count = 6;
    set_modes(1, 1, 2);
    mark();
    vbass_set_channels(in(), 6);
    EXPECT_EQ(in()->vbass[0].channel_count, 2u);
    EXPECT_TRUE(kept(0, 0));
    EXPECT_TRUE(kept(0, 1));
    for (std::uint32_t c = 2; c < 6; ++c) EXPECT_FALSE(kept(0, c)) << c;
    EXPECT_TRUE(kept(0, 6));
    EXPECT_TRUE(ring_kept(0));

    // The processing count limits the served channels without a virtualizer.
    set_modes(1, 1, 6);
    vbass_set_channels(in(), 1);
    EXPECT_EQ(in()->vbass[0].channel_count, 1u);
}

TEST_F(two_objects, HeadphonePairKeepsItsObjectAcrossModesTwoAndFour) {
    set_modes(2, 4, 5);
    vbass_set_channels(in(), 8);
    EXPECT_EQ(in()->current_vbass, 1u);
    EXPECT_EQ(in()->vbass[0].channel_count, 5u);
    in()->virtualizer_mode = 4;
    in()->output_channels = 5;

    // Back to the headphone alone: the object that rendered the speaker outputs is reset, then the
    // objects change places again, so the one that rendered the headphone pair keeps rendering it,
    // delay line and all.
    mark();
    set_modes(4, 2, 2);
    vbass_set_channels(in(), 8);
    EXPECT_EQ(in()->current_vbass, 0u);
    EXPECT_FALSE(kept(1, 0));  // the object current at the change was reset
    EXPECT_TRUE(kept(0, 0));
}

TEST_F(two_objects, LeavingModeFourForTheSpeakerResetsTheOther) {
    in()->vbass[0].channel_count = 5;
    set_modes(4, 3, 3);
    mark();
    vbass_set_channels(in(), 8);
    EXPECT_EQ(in()->current_vbass, 0u);
    EXPECT_TRUE(kept(0, 2));
    EXPECT_FALSE(kept(1, 0));
    EXPECT_FALSE(ring_kept(1));
}

TEST_F(two_objects, TurningTheModeOffRestartsTheHarmonicsButKeepsTheDelay) {
    in()->vbass[0].mode = 2;
    in()->vbass[0].dirty = 1;
    vbass_configure(in());
    EXPECT_EQ(in()->vbass[0].mode_in_effect, 2);
    EXPECT_EQ(in()->vbass[0].dirty, 0);

    in()->virtualizer_mode = 4;
    mark();
    in()->vbass[0].mode = 0;
    in()->vbass[0].dirty = 1;
    vbass_configure(in());
    EXPECT_EQ(in()->vbass[0].mode_in_effect, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ring_kept(i)) << i;
        EXPECT_TRUE(kept(i, 0)) << i;
    }

    // Nothing dirty: nothing happens.
    mark();
    vbass_configure(in());
    EXPECT_TRUE(ring_kept(0));
}

}  // namespace
}  // namespace zet
