// Notifications on their own threads racing with initialization, locking, processing, the effect
// list and the last Release. Run under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_fixture.h"

namespace {

// The type tag is part of what is stored: this helper writes a signed VT_I4, while uint_value
// writes a VT_UI4. The storm uses the signed form for parameter 4, whose values run from 0 down to
// -96.
PROPVARIANT int_value(INT32 value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

PROPVARIANT uint_value(UINT32 value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
}

struct racing : zet::test::host {
    // Polled by the storm thread and written by the test body, hence atomic. It must be false
    // again before a new storm starts, or the second round's thread would end at once.
    std::atomic<bool> stop{false};

    // Changes parameters, the override and both gates, each change told on its own thread.
    std::thread storm() {
        // The lambda reaches the fixture through this, so the returned thread must be joined while
        // the fixture is alive. It ends after 400 changes or once it sees stop, whichever comes
        // first.
        return std::thread([this] {
            for (int i = 0; !stop.load() && i < 400; ++i) {
                // The cases step by 5, so i % 2 and i % 3 still vary within one case: case 1 sees
                // i = 1, 6, 11 and writes 1, 0, 1.
                switch (i % 5) {
                    case 0:
                        service.ChangeProperty(endpoint, endpoint->EndpointStore(), FxParameterKey(4),
                                               int_value(-(i % 97)));
                        break;
                    case 1:
                        service.ChangeProperty(endpoint, endpoint->FxStore(), PKEY_FxOnOff,
                                               uint_value(i % 2));
                        break;
                    case 2:
                        service.ChangeProperty(endpoint, endpoint->EndpointStore(), FxParameterKey(47),
                                               uint_value(i % 3));
                        break;
                    case 3:
                        service.ChangeProperty(endpoint, endpoint->EndpointStore(), PKEY_EndpointTypeOverride,
                                               uint_value(i % 2 != 0 ? Headphones : Speakers));
                        break;
                    default:
                        service.ChangeProperty(endpoint, endpoint->FxStore(),
                                               PKEY_AudioEndpoint_Disable_SysFx, uint_value(0));
                        break;
                }
                if (i % 16 == 15) std::this_thread::yield();
            }
        });
    }
};

TEST_F(racing, notifications_during_lock_process_and_release) {
    gate(true);
    for (int round = 0; round < 3; ++round) {
        engine::Stream stream(endpoint);
        ASSERT_EQ(stream.Create(), S_OK);
        ASSERT_EQ(stream.Initialize(), S_OK);
        stop = false;
        std::thread changes = storm();
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        for (UINT32 channels : {2u, 6u, 1u, 8u}) {
            ASSERT_EQ(stream.Negotiate(48000, channels), S_OK);
            ASSERT_EQ(stream.Lock(480), S_OK);
            // Periods 6, 13, 20 and 27 are passed as silent, so both buffer flags occur under
            // every lock.
            for (int period = 0; period < 30; ++period) {
                for (UINT32 i = 0; i < 480 * channels; ++i)
                    stream.input()[i] = 0.1f * static_cast<float>((i * 7 + period) % 13) - 0.6f;
                stream.Process(480, period % 7 == 6 ? BUFFER_SILENT : BUFFER_VALID);
            }
            // Holds a reference until this iteration ends. One that outlived the loop would keep
            // stream.Close() from being the last Release.
            CComPtr<IAudioSystemEffects2> fx;
            stream.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
            GUID* ids = nullptr;
            UINT count = 0;
            EXPECT_EQ(fx->GetEffectsList(&ids, &count, event), S_OK);
            CoTaskMemFree(ids);
            ASSERT_EQ(stream.Unlock(), S_OK);
        }
        // A second initialization while changes arrive keeps one registration.
        ASSERT_EQ(stream.Initialize(), S_OK);
        EXPECT_EQ(service.Enumerator()->ClientCount(), 1);
        // The last Release while notifications are still on their way.
        stream.Close();
        EXPECT_EQ(service.Enumerator()->ClientCount(), 0);
        stop = true;
        // The order matters: after the join no new change can start, then the notifications
        // already under way are waited for, and only then is the event given to GetEffectsList
        // closed.
        changes.join();
        service.Enumerator()->WaitForNotifications();
        CloseHandle(event);
    }
    // A reference leaked in any of the three rounds would still hold the module here.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
