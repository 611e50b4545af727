// A careless host, driven by a seeded generator. Several objects on one endpoint are created,
// initialized, locked, run on audio threads, relocked with other rates, channel counts and periods
// and released, some while still locked and some on whichever thread drops the last reference,
// while other threads change every kind of endpoint property at once (blobs, wrong types, failing
// reads, removed keys, the gates, the type override, other devices' keys) and ask for the effect
// list. A sentinel object on a second endpoint keeps streaming throughout.
//
// Checked: every call answers as the interfaces promise; the output is always finite and within
// full scale; APOProcess keeps returning while a notification holds the object's effects lock
// inside a hanging store read, and its processor time per call stays within a bound proportional
// to the blocks it runs; each object's reference count reaches zero exactly once and the module can
// unload at the end. Data races and leaks are left to the sanitizers that run this test.
//
// ZET_STRESS_SEED=<number> replays a run's choices (the interleaving of the threads is the
// machine's); ZET_STRESS_LIVES=<number> lengthens it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::uint64_t kDefaultSeed = 20261230;
constexpr int kHostThreads = 3;   // objects on the shared endpoint at once, besides the pool's
constexpr int kStormThreads = 3;  // threads that change properties
constexpr int kDefaultLives = 8;  // objects each host thread makes in turn
constexpr int kSentinelSessions = 4;
constexpr std::size_t kPoolLimit = 3;
constexpr float kFullScale = 1.0f;
constexpr float kCeilingSlack = 1.0005f;  // the limiter's own rounding above its ceiling
constexpr milliseconds kWatchdog{60000};  // only a thread that waits for good reaches it
constexpr DWORD kStallId = 5;             // a key no effect-list read touches
// An APOProcess call may use as much processor time as the audio of the blocks it runs lasts, one
// block more for a commit that rebuilds, and a fixed slack: a virtual machine's host may count time
// it takes away to the thread, and Windows counts thread time in whole clock ticks. Processor time,
// unlike the wall clock, does not grow when a loaded machine preempts the thread. The sanitizers'
// slowdown is allowed for.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 20.0;
#else
constexpr double kSlowdown = 1.0;
#endif
constexpr double kCpuSlackSeconds = 0.05;

// splitmix64: the same sequence from every compiler and standard library.
class rng {
  public:
    explicit rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    float unit() { return static_cast<float>(next() >> 40) / 16777216.0f; }  // [0, 1)
    template <class T, std::size_t N>
    T pick(const T (&items)[N]) {
        return items[below(N)];
    }

  private:
    std::uint64_t m_state;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) return fallback;
    return std::strtoull(text, nullptr, 0);
}

double thread_cpu_seconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// What the threads found, reported by the test's own thread with the seed.
class findings {
  public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_first.size() < 12) m_first.push_back(what);
        ++m_count;
    }
    std::string report() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string out = std::to_string(m_count) + " finding(s)";
        for (const std::string& line : m_first) out += "\n  " + line;
        return out;
    }
    int count() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_count;
    }

  private:
    std::mutex m_lock;
    std::vector<std::string> m_first;
    int m_count = 0;
};

std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

PROPVARIANT integer_value(VARTYPE type, std::uint32_t bits) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = type;
    if (type == VT_BOOL)
        v.boolVal = static_cast<VARIANT_BOOL>(bits != 0 ? -1 : 0);
    else
        v.ulVal = bits;  // a VT_UI8 keeps its upper half zero
    return v;
}

// Integers as a careless control panel writes them: in range, at the edges, or anything at all.
std::uint32_t random_integer(rng& r) {
    switch (r.below(6)) {
        case 0:
            return r.below(3);
        case 1:
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(r.below(2561)) - 2080);
        case 2:
            return r.below(21);
        case 3: {
            constexpr std::uint32_t edges[] = {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0u, 20000u, 13u};
            return r.pick(edges);
        }
        default:
            return static_cast<std::uint32_t>(r.next());
    }
}

VARTYPE integer_type(rng& r) {
    constexpr VARTYPE types[] = {VT_I4, VT_I4, VT_UI4, VT_UI4, VT_UI4, VT_BOOL, VT_UI8, VT_EMPTY};
    return r.pick(types);
}

// A blob of one of the binding's forms, well formed or broken in one of the ways a writer breaks it.
std::vector<std::uint32_t> random_blob_words(rng& r, DWORD id) {
    std::vector<std::uint32_t> words;
    const std::uint32_t count = r.chance(10) ? r.below(40) : r.below(21);
    const auto array = [&](std::uint32_t length, bool frequencies) {
        words.push_back(length);
        std::uint32_t at = 20 + r.below(40);
        for (std::uint32_t i = 0; i < length; ++i) {
            if (frequencies) {
                at += r.below(3000);
                words.push_back(r.chance(10) ? r.below(40000) : at);
            } else {
                words.push_back(random_integer(r));
            }
        }
    };
    const auto length = [&] { return r.chance(85) ? count : r.below(25); };
    switch (id) {
        case 18:  // count; frequencies; eight gain arrays
            words.push_back(count);
            array(length(), true);
            for (int k = 0; k < 8; ++k) array(length(), false);
            break;
        case 21:
        case 13:  // count; frequencies; gains
            words.push_back(count);
            array(length(), true);
            array(length(), false);
            break;
        case 22:  // count; frequencies; low thresholds; high thresholds; flags
            words.push_back(count);
            array(length(), true);
            for (int k = 0; k < 3; ++k) array(length(), false);
            break;
        case 45:  // count; values
            words.push_back(count);
            array(length(), false);
            break;
        default:  // two words
            words.push_back(random_integer(r));
            words.push_back(random_integer(r));
            break;
    }
    if (r.chance(25) && !words.empty()) {
        switch (r.below(3)) {
            case 0:
                words.resize(r.below(static_cast<std::uint32_t>(words.size())));  // cut short
                break;
            case 1:
                words[r.below(static_cast<std::uint32_t>(words.size()))] = 0xFFFFFFFFu;  // a huge length
                break;
            default:
                words[r.below(static_cast<std::uint32_t>(words.size()))] = random_integer(r);
                break;
        }
    }
    return words;
}

bool is_blob_id(DWORD id) {
    return id == 13 || id == 18 || id == 21 || id == 22 || id == 42 || id == 45 || id == 46;
}

// Writes a random value (or removes the key) and tells the service's clients.
void change_parameter(rng& r, engine::AudioService& service, engine::Endpoint* endpoint) {
    const DWORD id = r.below(48);
    const PROPERTYKEY key = FxParameterKey(id);
    engine::PropertyStore* store = endpoint->EndpointStore();
    if (r.chance(3)) {
        store->Remove(key);
        service.Enumerator()->NotifyPropertyChanged(endpoint->Id(), key);
        return;
    }
    if (r.chance(3)) {
        constexpr HRESULT results[] = {E_FAIL, S_FALSE, S_OK, S_OK};
        store->SetReadResult(key, r.pick(results));
    }
    if (is_blob_id(id) && r.chance(85)) {
        std::vector<std::uint32_t> words = random_blob_words(r, id);
        std::vector<BYTE> bytes(words.size() * sizeof(std::uint32_t) + 3);
        if (!words.empty()) std::memcpy(bytes.data(), words.data(), words.size() * sizeof(std::uint32_t));
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_BLOB;
        // Now and then a size that is not a whole number of words.
        v.blob.cbSize =
            static_cast<ULONG>(words.size() * sizeof(std::uint32_t) + (r.chance(5) ? 1 + r.below(3) : 0));
        v.blob.pBlobData = bytes.data();
        service.ChangeProperty(endpoint, store, key, v);
        return;
    }
    if (id == PKEY_FxParameter_virtualizer_enable.pid && r.chance(70)) {
        service.ChangeProperty(endpoint, store, key, integer_value(VT_UI4, r.below(3)));
        return;
    }
    service.ChangeProperty(endpoint, store, key, integer_value(integer_type(r), random_integer(r)));
}

void change_gate(rng& r, engine::AudioService& service, engine::Endpoint* endpoint) {
    const PROPERTYKEY key = r.chance(70) ? PKEY_FxOnOff : PKEY_AudioEndpoint_Disable_SysFx;
    const VARTYPE type = r.chance(85) ? VT_UI4 : r.pick({VT_I4, VT_EMPTY, VT_BOOL});
    service.ChangeProperty(endpoint, endpoint->FxStore(), key, integer_value(type, r.below(2)));
}

void change_override(rng& r, engine::AudioService& service, engine::Endpoint* endpoint) {
    const VARTYPE type = r.chance(80) ? VT_UI4 : VT_I4;
    service.ChangeProperty(endpoint, endpoint->EndpointStore(), PKEY_EndpointTypeOverride,
                           integer_value(type, r.below(13)));
}

// An object given up by its host thread; the storm may ask it for its effect list and drop it.
struct pool {
    std::mutex lock;
    std::vector<IUnknown*> objects;  // one reference each
};

struct shared_state {
    explicit shared_state(std::uint64_t seed_value) : seed(seed_value) {}
    std::uint64_t seed;
    engine::AudioService service;
    CComPtr<engine::Endpoint> endpoint;  // the shared endpoint
    CComPtr<engine::Endpoint> other;     // the sentinel's
    findings found;
    pool given_up;
    std::atomic<int> created{0};
    std::atomic<int> reached_zero{0};
    std::atomic<bool> storm_stop{false};
    std::atomic<long long> calls{0};
    std::atomic<long long> blocks{0};
    std::mutex timing_lock;
    double worst_cpu = 0.0;        // seconds, of any one APOProcess call
    double worst_wall = 0.0;       // seconds, for the record only
    double worst_cpu_ratio = 0.0;  // of the bound
    double worst_load = 0.0;       // processor time over the length of the audio, of calls that run blocks
    float peak = 0.0f;

    void release(IUnknown* object) {
        if (object->Release() == 0) ++reached_zero;
    }
};

// One locked session of one object on its own audio thread.
class audio_thread {
  public:
    audio_thread(shared_state& shared, engine::Stream& stream, std::uint64_t seed, UINT32 max_frames,
                 UINT32 core_rate, UINT32* block_fill, std::string who)
        : m_shared(shared),
          m_stream(stream),
          m_rng(seed),
          m_max(max_frames),
          m_blockFrames(core_rate == 96000    ? 512
                        : core_rate == 192000 ? 1024
                                              : 256),
          m_blockSeconds(static_cast<double>(m_blockFrames) / core_rate),
          m_fill(block_fill),
          m_who(std::move(who)) {}

    // Runs `periods` periods, or until stopped when `periods` is 0.
    void start(int periods) {
        m_thread = std::thread([this, periods] { run(periods); });
    }
    void stop() { m_stop = true; }
    void join() { m_thread.join(); }
    long long periods() const { return m_periods.load(); }

  private:
    void run(int periods) {
        const UINT32 channels = m_stream.channels();
        // The programme: a tone per channel up to 12 dB over full scale, noise, and a spike now and then.
        const float level = m_rng.pick({0.01f, 0.3f, 1.0f, 4.0f});
        std::vector<float> phase(channels, 0.0f);
        std::vector<float> step(channels);
        for (float& s : step) s = 0.001f + 0.5f * m_rng.unit();
        APO_CONNECTION_PROPERTY last{};
        bool have_last = false;
        for (int p = 0; periods == 0 ? !m_stop.load() : p < periods; ++p) {
            const UINT32 frames = m_rng.chance(5) ? 0 : m_rng.chance(70) ? m_max : 1 + m_rng.below(m_max);
            const UINT32 roll = m_rng.below(100);
            const APO_BUFFER_FLAGS flags = roll < 80   ? BUFFER_VALID
                                           : roll < 96 ? BUFFER_SILENT
                                                       : BUFFER_INVALID;
            float* in = m_stream.input();
            for (UINT32 f = 0; f < frames; ++f) {
                for (UINT32 c = 0; c < channels; ++c) {
                    phase[c] += step[c];
                    if (phase[c] > 3.14159265f) phase[c] -= 6.2831853f;
                    float x = level * std::sin(phase[c]) + 0.05f * (m_rng.unit() - 0.5f);
                    if (m_rng.below(4096) == 0) x = m_rng.chance(50) ? 4.0f : -4.0f;
                    in[f * channels + c] = x;
                }
            }
            const UINT32 blocks = blocks_run(frames, flags);
            const double cpu0 = thread_cpu_seconds();
            const auto wall0 = steady_clock::now();
            const APO_CONNECTION_PROPERTY out = m_stream.Process(frames, flags);
            const double wall = std::chrono::duration<double>(steady_clock::now() - wall0).count();
            const double cpu = thread_cpu_seconds() - cpu0;
            record_time(cpu, wall, blocks);
            check_answer(flags, frames, out, have_last ? &last : nullptr);
            if (flags != BUFFER_INVALID) check_samples(m_stream.output(), frames * channels);
            last = out;
            have_last = true;
            ++m_periods;
        }
    }

    // The blocks the call runs: a full staging block is processed when further frames arrive.
    UINT32 blocks_run(UINT32 frames, APO_BUFFER_FLAGS flags) {
        if (flags == BUFFER_INVALID) return 0;
        UINT32 blocks = 0;
        UINT32 fill = *m_fill;
        while (frames != 0) {
            if (fill >= m_blockFrames) {
                ++blocks;
                fill = 0;
            }
            const UINT32 take = std::min(m_blockFrames - fill, frames);
            fill += take;
            frames -= take;
        }
        *m_fill = fill;
        return blocks;
    }

    void record_time(double cpu, double wall, UINT32 blocks) {
        ++m_shared.calls;
        m_shared.blocks += blocks;
        const double bound = kSlowdown * m_blockSeconds * (blocks + 1) + kCpuSlackSeconds;
        std::lock_guard<std::mutex> hold(m_shared.timing_lock);
        m_shared.worst_cpu = std::max(m_shared.worst_cpu, cpu);
        m_shared.worst_wall = std::max(m_shared.worst_wall, wall);
        m_shared.worst_cpu_ratio = std::max(m_shared.worst_cpu_ratio, cpu / bound);
        if (blocks != 0) m_shared.worst_load = std::max(m_shared.worst_load, cpu / (m_blockSeconds * blocks));
    }

    void check_answer(APO_BUFFER_FLAGS flags, UINT32 frames, const APO_CONNECTION_PROPERTY& out,
                      const APO_CONNECTION_PROPERTY* last) {
        if (flags == BUFFER_INVALID) {
            if (last != nullptr && (out.u32BufferFlags != last->u32BufferFlags ||
                                    out.u32ValidFrameCount != last->u32ValidFrameCount)) {
                m_shared.found.add(m_who + ": an invalid buffer changed the output connection");
            }
            return;
        }
        const bool flags_ok = flags == BUFFER_VALID
                                  ? out.u32BufferFlags == BUFFER_VALID
                                  : out.u32BufferFlags == BUFFER_VALID || out.u32BufferFlags == BUFFER_SILENT;
        if (!flags_ok || out.u32ValidFrameCount != frames) {
            m_shared.found.add(m_who + ": flags " + std::to_string(flags) + " frames " +
                               std::to_string(frames) + " answered flags " +
                               std::to_string(out.u32BufferFlags) + " frames " +
                               std::to_string(out.u32ValidFrameCount));
        }
    }

    void check_samples(const float* out, UINT32 samples) {
        float peak = 0.0f;
        for (UINT32 i = 0; i < samples; ++i) {
            if (!std::isfinite(out[i])) {
                m_shared.found.add(m_who + ": a sample that is not finite");
                return;
            }
            peak = std::max(peak, std::fabs(out[i]));
        }
        if (peak > kFullScale * kCeilingSlack) {
            m_shared.found.add(m_who + ": a sample of " + std::to_string(peak) + " over full scale");
        }
        std::lock_guard<std::mutex> hold(m_shared.timing_lock);
        m_shared.peak = std::max(m_shared.peak, peak);
    }

    shared_state& m_shared;
    engine::Stream& m_stream;
    rng m_rng;
    UINT32 m_max;
    UINT32 m_blockFrames;
    double m_blockSeconds;
    UINT32* m_fill;
    std::string m_who;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_periods{0};
};

constexpr UINT32 kGoodRates[] = {32000, 44100, 48000, 96000, 192000};
constexpr UINT32 kPeriods[] = {1, 33, 256, 441, 480, 480, 512, 960, 1024, 2048};

engine::StreamInit random_init(rng& r) {
    engine::StreamInit init;
    init.extended = r.chance(80);
    init.discoveryOnly = r.chance(15);
    if (r.chance(15))
        init.mode = GUID{0x98951333, 0xB9CD, 0x48B1, {0xA0, 0xA3, 0xFF, 0x40, 0x68, 0x2D, 0x73, 0xF7}};
    return init;
}

void ask_effects(shared_state& shared, IUnknown* object, HANDLE event, const std::string& who) {
    CComPtr<IAudioSystemEffects2> fx;
    if (FAILED(object->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx)))) {
        shared.found.add(who + ": no IAudioSystemEffects2");
        return;
    }
    GUID* ids = nullptr;
    UINT count = 99;
    const HRESULT hr = fx->GetEffectsList(&ids, &count, event);
    if (hr != S_OK || count > 6 || (count == 0) != (ids == nullptr)) {
        shared.found.add(who + ": GetEffectsList " + hex(hr) + " count " + std::to_string(count));
    }
    CoTaskMemFree(ids);
}

// A lock and an unlock from whichever thread has the object at hand; no audio runs on it.
void lock_cycle(shared_state& shared, rng& r, IUnknown* object, const std::string& who) {
    CComPtr<IAudioProcessingObjectConfiguration> config;
    object->QueryInterface(IID_IAudioProcessingObjectConfiguration, reinterpret_cast<void**>(&config));
    if (r.chance(40)) {
        const HRESULT hr = config->UnlockForProcess();
        if (hr != S_OK && hr != APOERR_ALREADY_UNLOCKED)
            shared.found.add(who + ": UnlockForProcess " + hex(hr));
        return;
    }
    const UINT32 channels = 1 + r.below(8);
    CComPtr<IAudioMediaType> format = engine::MakeMediaType(
        engine::FloatFormat(r.pick(kGoodRates), channels, DefaultChannelMask(channels)));
    const UINT32 max_frames = r.pick(kPeriods);
    std::vector<float> input(static_cast<std::size_t>(max_frames) * channels);
    std::vector<float> output(input.size());
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                 reinterpret_cast<UINT_PTR>(input.data()), max_frames, format, 0x4E565241};
    APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                  reinterpret_cast<UINT_PTR>(output.data()), max_frames, format, 0x4E565241};
    APO_CONNECTION_DESCRIPTOR* inputs[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outputs[] = {&out};
    const HRESULT hr = config->LockForProcess(1, inputs, 1, outputs);
    if (hr != S_OK && hr != APOERR_APO_LOCKED) shared.found.add(who + ": LockForProcess " + hex(hr));
}

// One host thread: objects made one after another on the shared endpoint, each through a few
// sessions, then released here or given up to the pool.
void host_thread(shared_state& shared, int index, int lives) {
    rng r(shared.seed * 1000003u + static_cast<std::uint64_t>(index));
    const std::string who = "host " + std::to_string(index);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (int life = 0; life < lives; ++life) {
        const std::string name = who + " object " + std::to_string(life);
        engine::Stream stream(shared.endpoint);
        if (stream.Create() != S_OK) {
            shared.found.add(name + ": creation failed");
            continue;
        }
        ++shared.created;
        IUnknown* object = stream.apo();
        object->AddRef();
        if (r.chance(30)) {
            ask_effects(shared, object, r.chance(50) ? event : nullptr, name + " before Initialize");
            HNSTIME latency = 1;
            stream.object()->GetLatency(&latency);
            if (latency != 0) shared.found.add(name + ": a latency before the first lock");
        }
        if (r.chance(10) && stream.object()->Initialize(0, nullptr) != E_INVALIDARG) {
            shared.found.add(name + ": Initialize without data accepted");
        }
        const engine::StreamInit init = random_init(r);
        HRESULT hr = stream.Initialize(init);
        if (hr != S_OK) shared.found.add(name + ": Initialize " + hex(hr));
        if (r.chance(20) && stream.Initialize(random_init(r)) != S_OK) {
            shared.found.add(name + ": a second Initialize failed");
        }

        UINT32 first_rate = 0;
        UINT32 fill = 0;
        const int sessions = 1 + static_cast<int>(r.below(4));
        for (int session = 0; session < sessions; ++session) {
            if (r.chance(25)) {
                // A format the object must refuse: an odd rate or too many channels.
                const bool odd_rate = r.chance(50);
                stream.Negotiate(odd_rate ? r.pick({88200u, 22050u, 8000u}) : 48000u,
                                 odd_rate ? 2 : 9 + r.below(4));
                if (stream.Lock(480) == S_OK) {
                    shared.found.add(name + ": locked with a format it does not take");
                    stream.Unlock();
                }
            }
            const UINT32 rate = r.pick(kGoodRates);
            const UINT32 channels = 1 + r.below(8);
            const UINT32 max_frames = r.pick(kPeriods);
            if ((hr = stream.Negotiate(rate, channels)) != S_OK || (hr = stream.Lock(max_frames)) != S_OK) {
                shared.found.add(name + ": " + std::to_string(rate) + " Hz " + std::to_string(channels) +
                                 " channels refused: " + hex(hr));
                continue;
            }
            if (first_rate == 0) first_rate = rate;
            if (r.chance(20) && stream.Lock(max_frames) != APOERR_APO_LOCKED) {
                shared.found.add(name + ": a second lock was not refused");
            }
            audio_thread audio(shared, stream, r.next(), max_frames, first_rate, &fill, name);
            audio.start(8 + static_cast<int>(r.below(32)));
            if (r.chance(20)) {
                // Initialization again, in the middle of the stream.
                const HRESULT again = stream.Initialize(random_init(r));
                if (again != APOERR_APO_LOCKED)
                    shared.found.add(name + ": Initialize while locked " + hex(again));
            }
            // The service's own calls while the audio runs.
            for (int k = static_cast<int>(r.below(4)); k > 0; --k) {
                ask_effects(shared, object, r.chance(70) ? event : nullptr, name);
                HNSTIME latency = 0;
                stream.object()->GetLatency(&latency);
                UINT32 count = 0;
                stream.object()->GetInputChannelCount(&count);
                if (count != channels)
                    shared.found.add(name + ": input channel count " + std::to_string(count));
                std::this_thread::yield();
            }
            audio.join();
            if (r.chance(15) && session + 1 == sessions) break;  // released while locked
            if ((hr = stream.Unlock()) != S_OK) shared.found.add(name + ": Unlock " + hex(hr));
            if (r.chance(15) && stream.Unlock() != APOERR_ALREADY_UNLOCKED) {
                shared.found.add(name + ": a second unlock was not refused");
            }
        }
        if (r.chance(25)) {
            // Lock and unlock from two threads at once, as two parts of a careless service might.
            rng other_rng(r.next());
            std::thread other([&] {
                for (int k = 0; k < 3; ++k) lock_cycle(shared, other_rng, object, name + " (second thread)");
            });
            for (int k = 0; k < 3; ++k) lock_cycle(shared, r, object, name);
            other.join();
        }
        stream.Close();
        bool given = false;
        if (r.chance(50)) {
            std::lock_guard<std::mutex> hold(shared.given_up.lock);
            if (shared.given_up.objects.size() < kPoolLimit) {
                shared.given_up.objects.push_back(object);
                given = true;
            }
        }
        if (!given) {
            // Nothing else holds it: notifications on their way hold no reference.
            const ULONG left = object->Release();
            if (left == 0)
                ++shared.reached_zero;
            else
                shared.found.add(name + ": " + std::to_string(left) + " references left at the last release");
        }
    }
    CloseHandle(event);
}

// One storm thread: property changes of every kind, each told on threads of their own, and calls
// on objects the hosts gave up, the last release among them.
void storm_thread(shared_state& shared, int index) {
    rng r(shared.seed * 7919u + 101u + static_cast<std::uint64_t>(index));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const std::string who = "storm " + std::to_string(index);
    for (int i = 0; !shared.storm_stop.load(); ++i) {
        const UINT32 roll = r.below(100);
        if (roll < 55) {
            change_parameter(r, shared.service, shared.endpoint);
        } else if (roll < 63) {
            change_gate(r, shared.service, shared.endpoint);
        } else if (roll < 67) {
            change_override(r, shared.service, shared.endpoint);
        } else if (roll < 75) {
            // The sentinel's endpoint: its changes apply there and are foreign to the others.
            if (r.chance(70))
                change_parameter(r, shared.service, shared.other);
            else
                change_gate(r, shared.service, shared.other);
        } else if (roll < 78) {
            shared.service.ChangeProperty(shared.endpoint, shared.endpoint->EndpointStore(),
                                          PKEY_AudioEndpoint_FormFactor,
                                          integer_value(VT_UI4, 1 + r.below(10)));
        } else if (roll < 81) {
            // A device nobody knows, and a key of nobody's.
            const PROPERTYKEY stranger = {
                {static_cast<std::uint32_t>(r.next()), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, r.below(4)};
            shared.service.Enumerator()->NotifyPropertyChanged(
                r.chance(50) ? engine::Widen("{0.0.0.00000000}.{nobody}") : shared.endpoint->Id(), stranger);
        } else {
            IUnknown* object = nullptr;
            bool drop = false;
            {
                std::lock_guard<std::mutex> hold(shared.given_up.lock);
                auto& objects = shared.given_up.objects;
                if (!objects.empty()) {
                    const std::size_t at = r.below(static_cast<std::uint32_t>(objects.size()));
                    object = objects[at];
                    drop = r.chance(15);
                    if (drop)
                        objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(at));
                    else
                        object->AddRef();
                }
            }
            if (object != nullptr) {
                const UINT32 what = r.below(100);
                if (what < 60) {
                    ask_effects(shared, object, r.chance(50) ? event : nullptr, who);
                } else if (what < 80) {
                    lock_cycle(shared, r, object, who);
                } else {
                    CComPtr<IMMNotificationClient> client;
                    object->QueryInterface(IID_IMMNotificationClient, reinterpret_cast<void**>(&client));
                    const engine::wstring id = shared.endpoint->Id();
                    client->OnPropertyValueChanged(r.chance(80) ? id.c_str() : nullptr,
                                                   r.chance(50) ? PKEY_FxOnOff : FxParameterKey(r.below(48)));
                }
                shared.release(object);  // the last one when it was dropped and nobody else holds it
            }
        }
        // The notification threads end before there are too many of them.
        if (i % 8 == 7) shared.service.Enumerator()->WaitForNotifications();
    }
    CloseHandle(event);
}

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + kWatchdog;
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// The sentinel on the second endpoint: sessions one after another, and in one of them the
// realtime check: while a notification hangs in a store read with the effects lock held, the
// audio thread must keep coming back from APOProcess.
void sentinel(shared_state& shared) {
    rng r(shared.seed * 31u + 7u);
    engine::Stream stream(shared.other);
    if (stream.Create() != S_OK) {
        shared.found.add("sentinel: creation failed");
        return;
    }
    ++shared.created;
    IUnknown* object = stream.apo();
    object->AddRef();
    if (stream.Initialize() != S_OK) shared.found.add("sentinel: Initialize failed");
    const int stall_session = static_cast<int>(r.below(kSentinelSessions));
    UINT32 first_rate = 0;
    UINT32 fill = 0;
    for (int session = 0; session < kSentinelSessions; ++session) {
        const UINT32 rate = r.pick(kGoodRates);
        const UINT32 channels = 1 + r.below(8);
        const UINT32 max_frames = r.pick(kPeriods);
        if (stream.Negotiate(rate, channels) != S_OK || stream.Lock(max_frames) != S_OK) {
            shared.found.add("sentinel: a good format refused");
            continue;
        }
        if (first_rate == 0) first_rate = rate;
        audio_thread audio(shared, stream, r.next(), max_frames, first_rate, &fill, "sentinel");
        audio.start(0);
        const long long min_periods = 10 + r.below(30);
        if (!wait_until([&] { return audio.periods() >= min_periods; }))
            shared.found.add("sentinel: its audio thread stopped coming back");
        if (session == stall_session) {
            engine::PropertyStore* store = shared.other->EndpointStore();
            store->StallReads(FxParameterKey(kStallId));
            shared.service.ChangeProperty(shared.other, store, FxParameterKey(kStallId),
                                          integer_value(VT_I4, random_integer(r)));
            // The notification thread now holds the sentinel's effects lock inside the read.
            if (!store->WaitForStalledReads(1, kWatchdog))
                shared.found.add("sentinel: no notification reached the hanging read");
            const long long from = audio.periods();
            if (!wait_until([&] { return audio.periods() >= from + 8; }))
                shared.found.add(
                    "sentinel: APOProcess did not return while a notification held the effects lock");
            store->LiftStall();
        }
        audio.stop();
        audio.join();
        if (stream.Unlock() != S_OK) shared.found.add("sentinel: Unlock failed");
    }
    stream.Close();
    const ULONG left = object->Release();
    if (left == 0)
        ++shared.reached_zero;
    else
        shared.found.add("sentinel: " + std::to_string(left) + " references left at the last release");
}

struct outcome {
    int findings = 0;
    std::string report;
    int created = 0;
    int reached_zero = 0;
    int clients_left = 0;
    HRESULT unload_while_pooled = S_FALSE;  // S_FALSE as well when the pool was empty
    double worst_cpu_ratio = 0.0;
    std::string summary;
};

outcome run(std::uint64_t seed, int lives) {
    outcome result;
    shared_state shared(seed);
    rng r(seed);
    constexpr UINT32 form_factors[] = {Speakers, Headphones, Headset, 6, 1};
    shared.endpoint = shared.service.AddEndpoint(zet::test::endpoint_config(r.pick(form_factors)));
    engine::EndpointConfig other = zet::test::endpoint_config(r.pick(form_factors));
    other.id = engine::Widen("{0.0.0.00000000}.{5c1e2a3b-0002-4d2e-9f00-00000000a002}");
    other.endpointGuid = engine::Widen("{5c1e2a3b-0002-4d2e-9f00-00000000a002}");
    shared.other = shared.service.AddEndpoint(other);
    for (engine::Endpoint* e : {shared.endpoint.p, shared.other.p}) {
        e->FxStore()->SetUInt(PKEY_FxOnOff, r.below(2));
        if (r.chance(50)) e->EndpointStore()->SetUInt(PKEY_FxParameter_virtualizer_enable, r.below(2));
        if (r.chance(50)) e->EndpointStore()->SetInt(PKEY_FxParameter_regulator_enable, 1);
    }

    std::vector<std::thread> storm;
    for (int i = 0; i < kStormThreads; ++i) storm.emplace_back(storm_thread, std::ref(shared), i);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kHostThreads; ++i) hosts.emplace_back(host_thread, std::ref(shared), i, lives);
    sentinel(shared);
    for (std::thread& t : hosts) t.join();
    {
        // Objects the pool holds keep the module loaded.
        std::lock_guard<std::mutex> hold(shared.given_up.lock);
        if (!shared.given_up.objects.empty()) result.unload_while_pooled = DllCanUnloadNow();
    }
    shared.storm_stop = true;
    for (std::thread& t : storm) t.join();
    for (IUnknown* object : shared.given_up.objects) shared.release(object);
    shared.given_up.objects.clear();
    shared.service.Enumerator()->WaitForNotifications();

    result.findings = shared.found.count();
    result.report = shared.found.report();
    result.created = shared.created.load();
    result.reached_zero = shared.reached_zero.load();
    result.clients_left = shared.service.Enumerator()->ClientCount();
    result.worst_cpu_ratio = shared.worst_cpu_ratio;
    char line[400];
    std::snprintf(line, sizeof line,
                  "%d objects, %lld APOProcess calls running %lld blocks; worst call %.2f ms processor time "
                  "(%.3f of its bound; at most %.1f %% of the length of the audio a call ran), %.2f ms wall "
                  "clock; output peak %.5f",
                  shared.created.load(), shared.calls.load(), shared.blocks.load(), shared.worst_cpu * 1e3,
                  shared.worst_cpu_ratio, shared.worst_load * 100.0, shared.worst_wall * 1e3,
                  static_cast<double>(shared.peak));
    result.summary = line;
    return result;
}

TEST(stress, a_careless_host) {
    const std::uint64_t seed = env_number("ZET_STRESS_SEED", kDefaultSeed);
    const int lives = static_cast<int>(env_number("ZET_STRESS_LIVES", kDefaultLives));
    std::printf("stress seed %llu (ZET_STRESS_SEED replays it), %d lives per host thread\n",
                static_cast<unsigned long long>(seed), lives);
    std::fflush(stdout);
    SCOPED_TRACE("ZET_STRESS_SEED=" + std::to_string(seed));
    const auto started = steady_clock::now();
    // The offload probe of every initialization prints its findings, which are not this test's;
    // nothing is asserted while they are held back.
    ::testing::internal::CaptureStdout();
    const outcome result = run(seed, lives);
    const HRESULT unload = DllCanUnloadNow();
    ::testing::internal::GetCapturedStdout();
    std::printf("%s; %.2f s\n", result.summary.c_str(),
                std::chrono::duration<double>(steady_clock::now() - started).count());

    EXPECT_EQ(result.findings, 0) << result.report;
    EXPECT_EQ(result.reached_zero, result.created) << "objects whose count never reached zero";
    EXPECT_EQ(result.unload_while_pooled, S_FALSE);
    EXPECT_EQ(unload, S_OK);
    EXPECT_EQ(result.clients_left, 0);
    EXPECT_LE(result.worst_cpu_ratio, 1.0) << "an APOProcess call outran its processor time";
}

}  // namespace
