// Streams through the APO: block buffering and delay, transparency with the effects off, the
// silence tail, copy modes, refused memory, channel counts and parameter changes while streaming.
#include <gtest/gtest.h>

#include <cmath>

#include "alloc_trap.h"
#include "host_fixture.h"
#include "signals.h"

namespace {

using zet::test::planar;
using zet::test::reported_delay;
using zet::test::stream_through;

// The base class is constructed before apo, so its endpoint member exists when apo takes it. Tests
// that need several independent streams, or a different endpoint, build their own engine::Stream
// and leave apo alone.
struct stream : zet::test::host {
    engine::Stream apo{endpoint};

    // Brings apo to the locked state in which it can process. Tests set the gate and parameters
    // before calling this, because initialization reads the gate. A failed ASSERT returns from
    // open only, not from the test that called it.
    void open(UINT32 rate, UINT32 channels, UINT32 max_frames = 4096) {
        ASSERT_EQ(apo.Create(), S_OK);
        ASSERT_EQ(apo.Initialize(), S_OK);
        ASSERT_EQ(apo.Negotiate(rate, channels), S_OK);
        ASSERT_EQ(apo.Lock(max_frames), S_OK);
    }
    // Each channel gets its own tone, 170 Hz above the one before (300, 470, 640 Hz and so on),
    // plus noise with its own third argument. Swapped or mixed channels therefore show up in a
    // comparison.
    static planar test_signal(UINT32 channels, std::size_t frames, UINT32 rate) {
        planar in;
        for (UINT32 c = 0; c < channels; ++c) {
            auto tone = zet::test::sine(frames, 300.0 + 170.0 * c, rate, 0.2f);
            auto hiss = zet::test::noise(frames, 0.05f, 11 + c);
            for (std::size_t i = 0; i < frames; ++i) tone[i] += hiss[i];
            in.push_back(std::move(tone));
        }
        return in;
    }
    APO_CONNECTION_PROPERTY silent(UINT32 frames) { return apo.Process(frames, BUFFER_SILENT); }
};

TEST_F(stream, effects_off_is_transparent_after_the_reported_delay) {
    gate(false);
    open(48000, 2);
    const std::size_t frames = 48000;
    const planar in = test_signal(2, frames, 48000);
    const planar out = stream_through(apo, in, 480);
    const std::size_t delay = reported_delay(apo.object(), 48000);
    // The latency at 48000 Hz is 266666 units of 100 ns, which is 1279.997 frames and so 1280 when
    // rounded.
    EXPECT_EQ(delay, 1280u);
    for (UINT32 c = 0; c < 2; ++c) {
        double gain = 0;
        // The first 4800 frames are left out as settling time, and the end at 48000 - 1280 = 46720
        // leaves room for the delay within the captured frames. The gain is checked as well, so
        // that an output that follows the input but is far quieter does not pass.
        const double residual = zet::test::residual_db(in[c], out[c], delay, 4800, frames - delay, &gain);
        EXPECT_LT(residual, -75.0) << "channel " << c;
        EXPECT_GT(gain, 0.5) << "channel " << c;
    }
    // Left stays left: each output channel carries its own input's tone.
    EXPECT_GT(zet::test::tone_amplitude(out[0], 300, 48000, 4800, frames),
              10 * zet::test::tone_amplitude(out[0], 470, 48000, 4800, frames));
}

TEST_F(stream, the_same_bits_for_every_period) {
    gate(false);
    const planar in = test_signal(2, 20000, 48000);
    planar reference;
    // The first period, 480, supplies the reference and the others must equal it exactly. 1 and
    // 441 do not line up with the 256-frame blocks, and 4096 is the most that the lock below
    // allows. Each period needs a fresh stream, since a used one still holds earlier audio.
    for (UINT32 period : {480u, 1u, 441u, 4096u}) {
        engine::Stream fresh(endpoint);
        ASSERT_EQ(fresh.Create(), S_OK);
        ASSERT_EQ(fresh.Initialize(), S_OK);
        ASSERT_EQ(fresh.Negotiate(48000, 2), S_OK);
        ASSERT_EQ(fresh.Lock(4096), S_OK);
        const planar out = stream_through(fresh, in, period);
        if (reference.empty())
            reference = out;
        else
            EXPECT_TRUE(out == reference) << "period " << period;
    }
}

TEST_F(stream, silence_tail_then_silent) {
    open(48000, 2);
    for (int i = 0; i < 4; ++i) apo.Process(480);
    // Three valid periods and then silence place the tail above 960 frames and at no more than
    // 1440.
    const APO_BUFFER_FLAGS want[] = {BUFFER_VALID, BUFFER_VALID, BUFFER_VALID, BUFFER_SILENT, BUFFER_SILENT};
    for (APO_BUFFER_FLAGS flag : want) {
        const APO_CONNECTION_PROPERTY out = silent(480);
        EXPECT_EQ(out.u32BufferFlags, flag);
        EXPECT_EQ(out.u32ValidFrameCount, 480u);
    }
    apo.Process(480);  // a valid buffer starts the tail again
    EXPECT_EQ(silent(480).u32BufferFlags, BUFFER_VALID);

    // An invalid buffer writes nothing; an empty valid one passes its count and flags.
    APO_CONNECTION_PROPERTY before = apo.Process(0);
    EXPECT_EQ(before.u32ValidFrameCount, 0u);
    EXPECT_EQ(before.u32BufferFlags, BUFFER_VALID);
    const float mark = 12345.0f;
    // The mark is far outside the range of the audio, so any write to the first output sample
    // would be noticed. The preceding call left a count of 0 and BUFFER_VALID, which differ from
    // the 480 and BUFFER_INVALID passed next, so a property that was updated would show too.
    const_cast<float*>(apo.output())[0] = mark;
    const APO_CONNECTION_PROPERTY after = apo.Process(480, BUFFER_INVALID);
    EXPECT_EQ(after.u32ValidFrameCount, before.u32ValidFrameCount);
    EXPECT_EQ(after.u32BufferFlags, before.u32BufferFlags);
    EXPECT_EQ(apo.output()[0], mark);
}

TEST_F(stream, latency_by_rate) {
    struct rate_case {
        UINT32 rate;
        HNSTIME latency;
    };
    // The first three latencies are 1280 frames at the stream's rate, cut to whole units of 100
    // ns: 1280 / 44100 s gives 290249. At 96000 and 192000 Hz the time stays that of 48000 Hz,
    // which is 2560 and 5120 stream frames.
    for (rate_case c : {rate_case{32000, 400000}, rate_case{44100, 290249}, rate_case{48000, 266666},
                        rate_case{96000, 266666}, rate_case{192000, 266666}}) {
        engine::Stream fresh(endpoint);
        ASSERT_EQ(fresh.Create(), S_OK);
        ASSERT_EQ(fresh.Initialize(), S_OK);
        ASSERT_EQ(fresh.Negotiate(c.rate, 2), S_OK);
        ASSERT_EQ(fresh.Lock(1024), S_OK);
        HNSTIME latency = 0;
        EXPECT_EQ(fresh.object()->GetLatency(&latency), S_OK);
        EXPECT_EQ(latency, c.latency) << c.rate;
    }
    // 88200 Hz is refused by the format answer; locked anyway, the core runs at 48000 Hz.
    ASSERT_EQ(apo.Create(), S_OK);
    ASSERT_EQ(apo.Initialize(), S_OK);
    EXPECT_EQ(apo.Negotiate(88200, 2), APOERR_FORMAT_NOT_SUPPORTED);
}

TEST_F(stream, lock_states) {
    open(48000, 2);
    EXPECT_EQ(apo.Lock(480), APOERR_ALREADY_LOCKED);
    UINT32 channels = 0;
    apo.object()->GetInputChannelCount(&channels);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(apo.Unlock(), S_OK);
    EXPECT_EQ(apo.Unlock(), APOERR_ALREADY_UNLOCKED);
    // Unlocking keeps the channel count of the last lock; only the lock with six channels below
    // changes it.
    apo.object()->GetInputChannelCount(&channels);
    EXPECT_EQ(channels, 2u);
    ASSERT_EQ(apo.Negotiate(48000, 6), S_OK);
    ASSERT_EQ(apo.Lock(480), S_OK);
    apo.object()->GetInputChannelCount(&channels);
    EXPECT_EQ(channels, 6u);

    // A later lock at another rate keeps the rate and block of the first.
    ASSERT_EQ(apo.Unlock(), S_OK);
    ASSERT_EQ(apo.Negotiate(44100, 2), S_OK);
    ASSERT_EQ(apo.Lock(480), S_OK);
    HNSTIME latency = 0;
    apo.object()->GetLatency(&latency);
    // A first lock at 44100 Hz would report 290249, as latency_by_rate expects; 266666 shows that
    // the 48000 Hz setup is still in use.
    EXPECT_EQ(latency, 266666);
}

TEST_F(stream, refused_memory_copies_one_block_late) {
    for (int granted : {0, 1}) {  // instance memory refused, then scratch memory refused
        engine::Stream fresh(endpoint);
        ASSERT_EQ(fresh.Create(), S_OK);
        ASSERT_EQ(fresh.Initialize(), S_OK);
        ASSERT_EQ(fresh.Negotiate(48000, 2), S_OK);
        // The refusal is in force only around Lock, so that creation before it and streaming after
        // it allocate normally. Lock still succeeds, and the stream falls back to copying.
        posix_refuse_virtual_alloc(1, granted);
        ASSERT_EQ(fresh.Lock(480), S_OK);
        posix_refuse_virtual_alloc(0);
        // Starting from -1 shows that GetLatency really wrote the 0.
        HNSTIME latency = -1;
        fresh.object()->GetLatency(&latency);
        EXPECT_EQ(latency, 0);
        const planar in = test_signal(2, 4800, 48000);
        const planar out = stream_through(fresh, in, 480);
        for (UINT32 c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[c][i], 0.0f);
            // Copying delays the input by one block of 256 frames without altering it: out[256] is
            // in[0] and out[4799] is in[4543].
            for (std::size_t i = 256; i < 4800; ++i) ASSERT_EQ(out[c][i], in[c][i - 256]) << granted;
        }
        // The tail is the unopened core's 1025 frames and one block.
        int valid = 0;
        while (fresh.Process(1, BUFFER_SILENT).u32BufferFlags == BUFFER_VALID && valid < 5000) ++valid;
        // With one frame per call, the number of valid calls is the tail in frames: 1025 + 256 =
        // 1281. The limit of 5000 ends the loop if the stream never falls silent.
        EXPECT_EQ(valid, 1281) << granted;
    }
}

TEST_F(stream, a_period_longer_than_the_lock_allows_is_cut_to_it) {
    open(48000, 2, 256);
    for (APO_BUFFER_FLAGS flags : {BUFFER_VALID, BUFFER_SILENT}) {
        // Both kinds of buffer must report the 256 frames of the lock, not the 100000 asked for.
        const APO_CONNECTION_PROPERTY out = apo.Process(100000, flags);
        EXPECT_EQ(out.u32ValidFrameCount, 256u) << flags;
    }
}

TEST_F(stream, a_relock_clears_the_blocks_and_keeps_the_fill) {
    // Copy mode shows the staging exactly: the core's memory is refused.
    ASSERT_EQ(apo.Create(), S_OK);
    ASSERT_EQ(apo.Initialize(), S_OK);
    ASSERT_EQ(apo.Negotiate(48000, 1), S_OK);
    posix_refuse_virtual_alloc(1);
    ASSERT_EQ(apo.Lock(1024), S_OK);
    posix_refuse_virtual_alloc(0);
    // Despite its name the signal is a constant 0.5, so anything left over from before the relock
    // would stand out from the zeros and ones expected below.
    const planar ramp = {std::vector<float>(300, 0.5f)};
    stream_through(apo, ramp, 300);  // the second block holds 44 frames
    ASSERT_EQ(apo.Unlock(), S_OK);
    ASSERT_EQ(apo.Lock(1024), S_OK);
    const planar ones = {std::vector<float>(768, 1.0f)};
    const planar out = stream_through(apo, ones, 768);
    // The fill of 44 survives, so 212 new frames complete the block while the cleared output block
    // plays as zeros. The completed block then plays its 44 cleared frames before the first one,
    // which makes 212 + 44 = 256 zeros in all.
    for (std::size_t i = 0; i < 212 + 44; ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
    for (std::size_t i = 256; i < 768; ++i) ASSERT_EQ(out[0][i], 1.0f) << i;
}

TEST_F(stream, the_gate_turning_off_makes_the_stream_transparent) {
    gate(true);
    set_int(47, 1);
    open(48000, 2);
    const planar in = test_signal(2, 48000, 48000);
    const planar on = stream_through(apo, in, 480);
    const std::size_t delay = reported_delay(apo.object(), 48000);
    EXPECT_GT(zet::test::residual_db(in[0], on[0], delay, 4800, 48000 - delay), -40.0);  // processed
    PROPVARIANT off;
    PropVariantInit(&off);
    off.vt = VT_UI4;
    off.ulVal = 0;
    service.ChangeProperty(endpoint, endpoint->FxStore(), PKEY_FxOnOff, off);
    // Waiting here makes sure the change has been delivered before more audio is streamed.
    service.Enumerator()->WaitForNotifications();
    // This pass only gives the switch time to settle and its output is dropped. It also leaves the
    // end of the signal in the delay, which the wrapped comparison below relies on.
    stream_through(apo, in, 480);
    const planar out = stream_through(apo, in, 480);
    // The same signal again: out[t] follows in[t - delay] once the switch has settled.
    std::vector<float> shifted(in[0].size());
    // The index wraps because the signal is played twice in a row: with a delay of 1280, frame 0
    // follows in[46720] and frame 1280 follows in[0]. Adding 48000 before subtracting keeps the
    // unsigned index from going below zero.
    for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] = in[0][(i + 48000 - delay) % 48000];
    EXPECT_LT(zet::test::residual_db(shifted, out[0], 0, 4800, 48000), -75.0);
}

// A second initialization reads a gate that the store changed while the object was unlocked; the
// notification of that change, arriving after it, leaves the core running what the gate says.
TEST_F(stream, a_gate_changed_before_a_second_initialization_reaches_the_core) {
    // Both directions are tried, and the second value alone decides what the output must look
    // like.
    const struct { bool first, second; } cases[] = {{true, false}, {false, true}};
    const planar in = test_signal(2, 48000, 48000);
    for (const auto& c : cases) {
        engine::Stream fresh(endpoint);
        gate(c.first);
        ASSERT_EQ(fresh.Create(), S_OK);
        ASSERT_EQ(fresh.Initialize(), S_OK);
        ASSERT_EQ(fresh.Negotiate(48000, 2), S_OK);
        ASSERT_EQ(fresh.Lock(480), S_OK);
        stream_through(fresh, in, 480);
        ASSERT_EQ(fresh.Unlock(), S_OK);

        gate(c.second);  // the store alone, while no notification is delivered
        ASSERT_EQ(fresh.Initialize(), S_OK);
        ASSERT_EQ(fresh.Lock(480), S_OK);
        PROPVARIANT value;
        PropVariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = c.second ? 1 : 0;
        // The store already holds this value from gate above; the call is made for the
        // notification it brings.
        service.ChangeProperty(endpoint, endpoint->FxStore(), PKEY_FxOnOff, value);
        service.Enumerator()->WaitForNotifications();

        stream_through(fresh, in, 480);
        const planar out = stream_through(fresh, in, 480);
        const std::size_t delay = reported_delay(fresh.object(), 48000);
        std::vector<float> shifted(in[0].size());
        for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] = in[0][(i + 48000 - delay) % 48000];
        const double residual = zet::test::residual_db(shifted, out[0], 0, 4800, 48000);
        if (c.second) {
            EXPECT_GT(residual, -40.0) << "gate on: processed " << residual;
        } else {
            EXPECT_LT(residual, -75.0) << "gate off: transparent " << residual;
        }
    }
}

TEST_F(stream, offloaded_passes_audio_untouched) {
    engine::DriverConfig driver;
    driver.modules = {engine::MakeModule(0, kOffloadModuleId, "Ours", "1.0")};
    make_endpoint(Speakers, driver);
    // This stream is built after make_endpoint, because apo took its endpoint when the fixture was
    // constructed.
    engine::Stream offloaded(endpoint);
    ASSERT_EQ(offloaded.Create(), S_OK);
    ::testing::internal::CaptureStdout();
    // Whatever Initialize prints to standard output is captured and dropped.
    ASSERT_EQ(offloaded.Initialize(), S_OK);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(offloaded.Negotiate(48000, 2), S_OK);
    ASSERT_EQ(offloaded.Lock(480), S_OK);
    const planar in = test_signal(2, 4800, 48000);
    // The output is compared without any shift, so this path must add no delay as well as leave
    // every sample unchanged.
    EXPECT_TRUE(stream_through(offloaded, in, 480) == in);
    const APO_CONNECTION_PROPERTY out = offloaded.Process(480, BUFFER_SILENT);
    // The first silent period after audio is already flagged silent: there is no tail here, unlike
    // in silence_tail_then_silent.
    EXPECT_EQ(out.u32BufferFlags, BUFFER_SILENT);
    EXPECT_EQ(out.u32ValidFrameCount, 480u);
}

TEST_F(stream, unfilled_channels_are_silent) {
    // Five speakers: with the virtualizer on the core fills all five (mode 10); with the gate off
    // it fills four (mode 11), and the fifth falls silent instead of repeating its last block.
    gate(true);
    set_int(47, 1);
    open(48000, 5);
    const planar in = test_signal(5, 9600, 48000);
    const planar on = stream_through(apo, in, 480);
    EXPECT_GT(zet::test::peak(on[4]), 0.01f);
    PROPVARIANT off;
    PropVariantInit(&off);
    off.vt = VT_UI4;
    off.ulVal = 0;
    service.ChangeProperty(endpoint, endpoint->FxStore(), PKEY_FxOnOff, off);
    service.Enumerator()->WaitForNotifications();
    const planar out = stream_through(apo, in, 480);
    // The first 4800 frames, ten periods, may still carry audio from before the switch. After them
    // the fifth channel must be exactly zero, while the check on channel 0 shows that the stream
    // is still playing.
    EXPECT_EQ(zet::test::peak(std::vector<float>(out[4].begin() + 4800, out[4].end())), 0.0f);
    EXPECT_GT(zet::test::peak(out[0]), 0.1f);
}

TEST_F(stream, a_later_lock_with_fewer_channels_stays_inside_its_buffers) {
    gate(true);
    set_int(47, 1);
    open(48000, 8);
    stream_through(apo, test_signal(8, 4800, 48000), 480);
    // The lock for eight channels comes first, so each of these runs on a stream that was set up
    // for more. Going from 1 to 6 also covers a count that grows again.
    for (UINT32 channels : {2u, 1u, 6u}) {
        ASSERT_EQ(apo.Unlock(), S_OK);
        ASSERT_EQ(apo.Negotiate(48000, channels), S_OK);
        ASSERT_EQ(apo.Lock(480), S_OK);
        const planar out = stream_through(apo, test_signal(channels, 9600, 48000), 480);
        for (const auto& channel : out) {
            for (float v : channel) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

TEST_F(stream, a_later_lock_derives_the_channel_mode_again) {
    // Speakers with the virtualizer on: eight channels keep all eight, two get the speaker
    // virtualizer. A stream locked for eight and then for two renders as one locked for two.
    gate(true);
    set_int(47, 1);
    const planar in = test_signal(2, 96000, 48000);
    engine::Stream fresh(endpoint);
    ASSERT_EQ(fresh.Create(), S_OK);
    ASSERT_EQ(fresh.Initialize(), S_OK);
    ASSERT_EQ(fresh.Negotiate(48000, 2), S_OK);
    ASSERT_EQ(fresh.Lock(480), S_OK);
    const planar want = stream_through(fresh, in, 480);

    open(48000, 8);
    stream_through(apo, test_signal(8, 4800, 48000), 480);
    ASSERT_EQ(apo.Unlock(), S_OK);
    ASSERT_EQ(apo.Negotiate(48000, 2), S_OK);
    ASSERT_EQ(apo.Lock(480), S_OK);
    const planar got = stream_through(apo, in, 480);
    // Only the second half is compared, which gives what the eight-channel audio left behind 48000
    // frames to fade. No delay is passed, since both outputs come from the same kind of lock and
    // are equally late.
    for (UINT32 c = 0; c < 2; ++c) {
        // The states that the eight-channel stream left differ a little; another mode differs whole.
        EXPECT_LT(zet::test::residual_db(want[c], got[c], 0, 48000, 96000), -30.0) << "channel " << c;
    }
}

TEST_F(stream, process_allocates_nothing) {
    gate(true);
    set_int(47, 1);
    open(48000, 2);
    const planar in = test_signal(2, 4800, 48000);
    // Fills 480 interleaved stereo frames: i = 5 is channel 1 of frame 2. The input is prepared
    // before the trap exists, so that only Process is counted.
    for (int i = 0; i < 960; ++i) apo.input()[i] = in[i % 2][i / 2];
    zet::test::alloc_trap trap;
    // Every fifth call is silent, so both the valid and the silent path run under the trap.
    for (int i = 0; i < 40; ++i) apo.Process(480, i % 5 == 4 ? BUFFER_SILENT : BUFFER_VALID);
    EXPECT_EQ(trap.count(), 0u);
}

TEST_F(stream, a_change_on_another_thread_is_heard_and_signalled) {
    gate(true);
    open(48000, 2);
    // The event resets itself when a wait succeeds, so each later wait needs a new signal and
    // cannot pass on an old one.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CComPtr<IAudioSystemEffects2> fx;
    apo.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
    GUID* ids = nullptr;
    UINT count = 0;
    ASSERT_EQ(fx->GetEffectsList(&ids, &count, event), S_OK);
    // The caller owns the returned list and has to free it.
    CoTaskMemFree(ids);

    const planar in = test_signal(2, 48000, 48000);
    stream_through(apo, in, 480);
    const planar before = stream_through(apo, in, 480);
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_I4;
    value.lVal = -2080;  // the lowest chain gain

    // A change on another endpoint applies nothing and sets no event.
    CComPtr<engine::Endpoint> other = service.AddEndpoint([] {
        auto config = zet::test::endpoint_config();
        config.id = engine::Widen("{0.0.0.00000000}.{other}");
        config.endpointGuid = engine::Widen("{OTHER}");
        return config;
    }());
    service.ChangeProperty(other, other->EndpointStore(), FxParameterKey(0), value);
    service.Enumerator()->WaitForNotifications();
    // A timeout of zero only polls. That is enough because the notifications have already been
    // waited for.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const planar still = stream_through(apo, in, 480);
    EXPECT_NEAR(zet::test::rms_db(still[0], 24000) - zet::test::rms_db(before[0], 24000), 0.0, 1.0);

    // On this endpoint it is heard within the stream.
    service.ChangeProperty(endpoint, endpoint->EndpointStore(), FxParameterKey(0), value);
    service.Enumerator()->WaitForNotifications();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    const planar after = stream_through(apo, in, 480);
    // The drop must exceed 3 dB, well beyond the 1 dB allowed above for a stream that did not
    // change.
    EXPECT_LT(zet::test::rms_db(after[0], 24000), zet::test::rms_db(before[0], 24000) - 3.0);

    // The gate turning off is signalled too.
    PROPVARIANT off;
    PropVariantInit(&off);
    off.vt = VT_UI4;
    off.ulVal = 0;
    service.ChangeProperty(endpoint, endpoint->FxStore(), PKEY_FxOnOff, off);
    service.Enumerator()->WaitForNotifications();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

}  // namespace
