// zet_dll_bench: the Windows DLL's cost per block, driven as the audio service drives it.
//
//   zet_dll_bench DLL [--quick] [--repetitions N] [--json PATH]
//
// The DLL is loaded with LoadLibrary; its class factory (DllGetClassObject) makes an APO object for
// a stand-in endpoint whose property store holds the configuration. The object is initialised,
// negotiated and locked like a stream of the audio service, then fed the bench's programme one
// engine period at a time on this one thread, the period being one core block, so that every
// APOProcess call runs one block. Each call is timed on the performance counter.
//
// Every measurement runs twice, over a short and a long stretch of audio; the cost per second of
// audio is the difference of the two sums over the difference of their lengths, so that creation,
// the lock and the first cold blocks fall out. The percentiles are those of the long run's blocks.
// Each repetition has a new APO object. The cost per block is that of the fastest repetition, as
// the core's report takes it: on a shared machine the others carry the neighbours' load. The
// percentiles are the medians of the repetitions'.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apo/apo.h"
#include "bench/programme.h"
#include "engine/engine.h"

namespace {

using engine::ClassObjectSource;

// An FX parameter as the control application stores it: one word is an integer, more a blob.
struct Setting {
    DWORD id;
    std::vector<UINT32> words;
};

UINT32 Word(std::int32_t value) {
    return static_cast<UINT32>(value);
}

enum class Material {
    music,    // the programme
    silence,  // silent buffers into an object that has heard nothing else
    tail,     // silent buffers after a loud passage
};

struct Measurement {
    const char* name;
    UINT32 rate;
    UINT32 channels;
    UINT32 formFactor;              // 1 speakers, 3 headphones
    std::vector<Setting> settings;  // none: the standard feature group
    Material material;
    bool commitEveryBlock;  // parameter changes land before every block
    double warmSeconds;     // before the timed blocks, in both runs
    double shortSeconds;
    double longSeconds;
};

// Stereo in and out: the leveller, an eq curve, the band gain regulator and the limiter behind it;
// virtualizer off gives two outputs and no virtualizer.
std::vector<Setting> LevellerEqSettings() {
    return {{47, {0}},
            {35, {0}},
            {10, {1}},
            {20, {1}},
            {21, {5, 5, 60, 250, 1000, 4000, 12000, 5, 64, Word(-32), 0, 48, 96}},
            {23, {1}}};
}

std::vector<Measurement> Measurements(bool quick) {
    const double s = quick ? 0.05 : 1.0;  // the quick run only shows that every path works
    const UINT32 headphones = 3;
    const UINT32 speakers = 1;
    return {
        {"standard_headphones/music",
         48000,
         2,
         headphones,
         {},
         Material::music,
         false,
         2.0 * s,
         4.0 * s,
         40.0 * s},
        {"leveller_eq_regulator/music", 48000, 2, speakers, LevellerEqSettings(), Material::music, false,
         2.0 * s, 4.0 * s, 40.0 * s},
        {"standard_headphones/silence",
         48000,
         2,
         headphones,
         {},
         Material::silence,
         false,
         0.0,
         3.0 * s,
         30.0 * s},
        {"leveller_eq_regulator/silence", 48000, 2, speakers, LevellerEqSettings(), Material::silence, false,
         0.0, 3.0 * s, 30.0 * s},
        {"standard_headphones/tail",
         48000,
         2,
         headphones,
         {},
         Material::tail,
         false,
         4.0 * s,
         3.0 * s,
         30.0 * s},
        {"leveller_eq_regulator/tail", 48000, 2, speakers, LevellerEqSettings(), Material::tail, false,
         4.0 * s, 3.0 * s, 30.0 * s},
        // 20000 blocks of 1024 frames in the long run, as the core's own percentile bench.
        {"percentile/8ch_192k_speakers",
         192000,
         8,
         speakers,
         {},
         Material::music,
         true,
         1.0 * s,
         10.0 * s,
         106.0 * s},
        {"percentile/8ch_192k_headphones",
         192000,
         8,
         headphones,
         {},
         Material::music,
         true,
         1.0 * s,
         10.0 * s,
         106.0 * s},
    };
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    return static_cast<double>(to.QuadPart - from.QuadPart) / frequency;
}

// A parameter change before every block, alternating between two values, as the control
// application makes it: the property is written into the endpoint store and the APO is told on
// its notification callback, as the platform's notification threads tell it. The eq, the band gain
// curve, the per-channel eq, the regulator's thresholds, the leveller, the low shelf and the chain
// gain change, so that every prepare step finds pending changes.
void ChangeParameters(engine::Endpoint* endpoint, IMMNotificationClient* apo, std::int64_t block) {
    const std::int32_t flip = static_cast<std::int32_t>(block & 1);
    const std::vector<UINT32> frequencies = {100, 800, 3000, 10000};
    const std::vector<UINT32> gains = {Word(48 * flip), Word(-32), 16, Word(64 - 32 * flip)};
    std::vector<UINT32> curve = {4, 4};
    curve.insert(curve.end(), frequencies.begin(), frequencies.end());
    curve.push_back(4);
    curve.insert(curve.end(), gains.begin(), gains.end());
    std::vector<UINT32> channelCurves = {4, 4};
    channelCurves.insert(channelCurves.end(), frequencies.begin(), frequencies.end());
    for (int c = 0; c < 8; ++c) {
        channelCurves.push_back(4);
        channelCurves.insert(channelCurves.end(), gains.begin(), gains.end());
    }
    const std::vector<UINT32> thresholds = {4, 4, 100, 800, 3000, 10000,
                                            // low limits, high limits, flags
                                            4, Word(-480 - 16 * flip), Word(-400), Word(-400), Word(-480), 4,
                                            Word(-160), Word(-128 + 16 * flip), Word(-96), Word(-160), 4, 1,
                                            0, 1, 0};
    const Setting changes[] = {{21, curve},
                               {13, curve},
                               {18, channelCurves},
                               {22, thresholds},
                               {11, {Word(6 + flip)}},
                               {15, {Word(160 + 32 * flip)}},
                               {0, {Word(-16 * flip)}}};
    for (const Setting& change : changes) {
        const PROPERTYKEY key{kFxParameterFormat, change.id};
        if (change.words.size() == 1)
            endpoint->EndpointStore()->SetInt(key, static_cast<INT32>(change.words[0]));
        else
            endpoint->EndpointStore()->SetBlob(key, change.words);
        apo->OnPropertyValueChanged(endpoint->Id().c_str(), key);
    }
}

// The control application's side: a thread of its own that makes the changes. With CPUs of its own
// the audio thread spins while it waits, so that it stays awake as it does between back-to-back
// blocks; sharing one CPU, it sleeps.
class ControlThread {
  public:
    ControlThread(engine::Endpoint* endpoint, IMMNotificationClient* apo, DWORD_PTR cpus)
        : m_spin(cpus != 0), m_thread([this, endpoint, apo, cpus] {
              if (cpus != 0) SetThreadAffinityMask(GetCurrentThread(), cpus);
              std::unique_lock<std::mutex> hold(m_lock);
              for (;;) {
                  m_wake.wait(hold, [this] { return m_request != m_done.load() || m_stop; });
                  if (m_stop) return;
                  const std::int64_t block = m_request;
                  hold.unlock();
                  ChangeParameters(endpoint, apo, block);
                  hold.lock();
                  m_done.store(block);
                  m_wake.notify_all();
              }
          }) {}
    ~ControlThread() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

    // The changes for this block; they are all stored in the core when it returns.
    void Change(std::int64_t block) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_request = block;
        m_wake.notify_all();
        if (m_spin) {
            hold.unlock();
            while (m_done.load() != block) YieldProcessor();
        } else {
            m_wake.wait(hold, [this, block] { return m_done.load() == block; });
        }
    }

  private:
    const bool m_spin;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::int64_t m_request = -1;
    std::atomic<std::int64_t> m_done{-1};
    bool m_stop = false;
    std::thread m_thread;  // last: it starts once the rest is there
};

// The CPUs of the control thread: those of the process but the audio thread's, which is the first;
// 0 when the process has one CPU only, so that both share it.
DWORD_PTR gControlCpus = 0;

struct Run {
    std::vector<double> blockSeconds;  // each timed APOProcess call
    double sumSeconds = 0.0;
    double outputPeak = 0.0;
    bool changed = false;  // the output differs from the input: the object processes
};

constexpr UINT32 kSignature = 0x4E454243;  // any value: the APO does not read it

const engine::wstring kEndpointId = engine::Widen("{0.0.0.00000000}.{7e1a0000-0000-0000-0000-0000000b3ec4}");

// One APO object through one stream: timedSeconds of material after warmSeconds.
bool RunOnce(ClassObjectSource source, const Measurement& m, const zet::bench::programme& music,
             const zet::bench::programme& loud, double timedSeconds, Run& run) {
    engine::AudioService service;
    engine::EndpointConfig config;
    config.id = kEndpointId;
    config.endpointGuid = engine::Widen("{7E1A0000-0000-0000-0000-0000000B3EC4}");
    config.formFactor = m.formFactor;
    CComPtr<engine::Endpoint> endpoint = service.AddEndpoint(config);
    endpoint->FxStore()->SetUInt(PKEY_FxOnOff, 1);
    for (const Setting& s : m.settings) {
        const PROPERTYKEY key{kFxParameterFormat, s.id};
        if (s.words.size() == 1)
            endpoint->EndpointStore()->SetUInt(key, s.words[0]);
        else
            endpoint->EndpointStore()->SetBlob(key, s.words);
    }

    engine::Stream stream(endpoint);
    HRESULT hr = stream.Create(source);
    if (FAILED(hr)) {
        std::printf("%s: no APO object (0x%08lX)\n", m.name, static_cast<unsigned long>(hr));
        return false;
    }
    IAudioProcessingObject* apo = stream.object();
    IAudioProcessingObjectRT* rt = stream.realtime();
    IAudioProcessingObjectConfiguration* lock = stream.configuration();
    engine::StreamInit init;
    // The offload probe asks the driver once, at initialisation, and prints its progress: it is
    // left out, as it plays no part in a block's cost.
    init.discoveryOnly = true;
    hr = stream.Initialize(init);

    const UINT32 block = m.rate == 192000 ? 1024 : m.rate == 96000 ? 512 : 256;
    const UINT32 masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x637, 0x63F};
    CComPtr<IAudioMediaType> format =
        engine::MakeMediaType(engine::FloatFormat(m.rate, m.channels, masks[m.channels]));
    CComPtr<IAudioMediaType> answer;
    if (SUCCEEDED(hr)) hr = apo->IsOutputFormatSupported(format, format, &answer);
    answer.Release();
    if (hr == S_OK) hr = apo->IsInputFormatSupported(format, format, &answer);
    std::vector<float> input(static_cast<std::size_t>(block) * m.channels);
    std::vector<float> output(input.size());
    APO_CONNECTION_DESCRIPTOR inDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                     reinterpret_cast<UINT_PTR>(input.data()), block, format, kSignature};
    APO_CONNECTION_DESCRIPTOR outDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                      reinterpret_cast<UINT_PTR>(output.data()), block, format, kSignature};
    APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDesc};
    APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDesc};
    if (hr == S_OK) hr = lock->LockForProcess(1, ins, 1, outs);
    if (hr != S_OK) {
        std::printf("%s: initialization, format or lock failed (0x%08lX)\n", m.name,
                    static_cast<unsigned long>(hr));
        return false;
    }

    CComPtr<IMMNotificationClient> notifications;
    std::unique_ptr<ControlThread> control;
    if (m.commitEveryBlock) {
        if (FAILED(stream.apo()->QueryInterface(IID_IMMNotificationClient,
                                                reinterpret_cast<void**>(&notifications))))
            return false;
        control = std::make_unique<ControlThread>(endpoint, notifications, gControlCpus);
    }

    const auto warmBlocks = static_cast<std::int64_t>(m.warmSeconds * m.rate / block);
    const auto timedBlocks = static_cast<std::int64_t>(timedSeconds * m.rate / block);
    run.blockSeconds.clear();
    run.blockSeconds.reserve(static_cast<std::size_t>(timedBlocks));
    std::size_t at = 0;  // frame of the programme, which loops
    std::vector<float> previous(input.size(), 0.0f);
    for (std::int64_t b = 0; b < warmBlocks + timedBlocks; ++b) {
        const bool timed = b >= warmBlocks;
        const bool silent = m.material == Material::silence || (m.material == Material::tail && timed);
        const zet::bench::programme& p = m.material == Material::tail ? loud : music;
        if (silent) {
            std::fill(input.begin(), input.end(), 0.0f);
        } else {
            for (UINT32 i = 0; i < block; ++i, ++at)
                for (UINT32 c = 0; c < m.channels; ++c)
                    input[i * m.channels + c] = p.samples[c][at % p.frames];
        }
        if (m.commitEveryBlock && timed) control->Change(b);
        APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(input.data()), block,
                                   silent ? BUFFER_SILENT : BUFFER_VALID, kSignature};
        APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_INVALID, kSignature};
        APO_CONNECTION_PROPERTY* pin[1] = {&in};
        APO_CONNECTION_PROPERTY* pout[1] = {&out};
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        rt->APOProcess(1, pin, 1, pout);
        QueryPerformanceCounter(&end);
        if (timed) run.blockSeconds.push_back(Seconds(start, end));
        for (float v : output) run.outputPeak = std::max(run.outputPeak, static_cast<double>(std::fabs(v)));
        // A copy would give this block's input (the driver's processing) or the last one's (no core).
        if (b > 1 && !silent && output != input && output != previous) run.changed = true;
        previous = input;
    }
    run.sumSeconds = 0.0;
    for (double t : run.blockSeconds) run.sumSeconds += t;
    lock->UnlockForProcess();
    return true;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

double Median(std::vector<double> values) {
    return Percentile(std::move(values), 0.5);
}

struct Figures {
    double blockUs = 0.0;
    double perBlockUs = 0.0;  // from the long run less the short run
    double medianUs = 0.0;
    double p999Us = 0.0;
    double maxUs = 0.0;
    double timesRealTime = 0.0;
    double outputPeak = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: zet_dll_bench DLL [--quick] [--repetitions N] [--json PATH]\n");
        return 2;
    }
    bool quick = false;
    int repetitions = 5;
    const char* jsonPath = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::printf("zet_dll_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (quick) repetitions = 1;
    const ClassObjectSource source = engine::LoadClassObjects(argv[1]);
    if (source == nullptr) {
        std::printf("zet_dll_bench: cannot load %s or its DllGetClassObject\n", argv[1]);
        return 1;
    }

    // The audio thread keeps to the first CPU of the process's; the control thread takes the others.
    DWORD_PTR processCpus = 0, systemCpus = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processCpus, &systemCpus) &&
        std::popcount(processCpus) > 1) {
        const DWORD_PTR audioCpu = processCpus & (~processCpus + 1);
        SetThreadAffinityMask(GetCurrentThread(), audioCpu);
        gControlCpus = processCpus & ~audioCpu;
        std::printf("audio thread on CPU %d, parameter changes on the process's other %d\n",
                    std::countr_zero(audioCpu), std::popcount(gControlCpus));
    } else {
        std::printf("one CPU: the parameter changes share it with the audio thread\n");
    }

    const zet::bench::programme stereo = zet::bench::make_programme(48000, 2, 20.0);
    const zet::bench::programme loud = zet::bench::make_programme(48000, 2, 4.0, 1.4125f);  // full scale
    const zet::bench::programme wide = zet::bench::make_programme(192000, 8, 10.0);

    std::printf("%-34s %9s %11s %10s %10s %10s %12s\n", "measurement", "block us", "us/block", "median us",
                "p99.9 us", "max us", "x real time");
    std::vector<std::pair<std::string, Figures>> results;
    for (const Measurement& m : Measurements(quick)) {
        const zet::bench::programme& music = m.channels == 8 ? wide : stereo;
        std::vector<double> perBlock, median, p999, peak, maximum;
        for (int r = 0; r < repetitions; ++r) {
            Run shortRun, longRun;
            if (!RunOnce(source, m, music, loud, m.shortSeconds, shortRun) ||
                !RunOnce(source, m, music, loud, m.longSeconds, longRun))
                return 1;
            if (m.material == Material::music && !longRun.changed) {
                std::printf("%s: the output is the input: the DLL did not process\n", m.name);
                return 1;
            }
            const auto blocks =
                static_cast<double>(longRun.blockSeconds.size() - shortRun.blockSeconds.size());
            perBlock.push_back((longRun.sumSeconds - shortRun.sumSeconds) / blocks);
            median.push_back(Percentile(longRun.blockSeconds, 0.5));
            p999.push_back(Percentile(longRun.blockSeconds, 0.999));
            maximum.push_back(Percentile(longRun.blockSeconds, 1.0));
            peak.push_back(longRun.outputPeak);
        }
        Figures f;
        const UINT32 block = m.rate == 192000 ? 1024 : m.rate == 96000 ? 512 : 256;
        f.blockUs = 1e6 * block / m.rate;
        f.perBlockUs = 1e6 * *std::min_element(perBlock.begin(), perBlock.end());
        f.medianUs = 1e6 * Median(median);
        f.p999Us = 1e6 * Median(p999);
        f.maxUs = 1e6 * Median(maximum);
        f.timesRealTime = f.blockUs / f.perBlockUs;
        f.outputPeak = *std::max_element(peak.begin(), peak.end());
        if (!std::isfinite(f.outputPeak)) {
            std::printf("%s: output not finite\n", m.name);
            return 1;
        }
        std::printf("%-34s %9.1f %11.2f %10.2f %10.2f %10.2f %12.0f\n", m.name, f.blockUs, f.perBlockUs,
                    f.medianUs, f.p999Us, f.maxUs, f.timesRealTime);
        std::fflush(stdout);
        results.emplace_back(m.name, f);
    }

    if (jsonPath != nullptr) {
        std::FILE* file = std::fopen(jsonPath, "w");
        if (file == nullptr) {
            std::printf("zet_dll_bench: cannot write %s\n", jsonPath);
            return 1;
        }
        std::fprintf(file, "{\"repetitions\": %d, \"measurements\": {", repetitions);
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Figures& f = results[i].second;
            std::fprintf(file,
                         "%s\n \"%s\": {\"block_us\": %.3f, \"per_block_us\": %.4f, \"median_us\": %.4f, "
                         "\"p999_us\": %.4f, \"max_us\": %.4f, \"x_realtime\": %.2f, \"output_peak\": %.6f}",
                         i == 0 ? "" : ",", results[i].first.c_str(), f.blockUs, f.perBlockUs, f.medianUs,
                         f.p999Us, f.maxUs, f.timesRealTime, f.outputPeak);
        }
        std::fprintf(file, "\n}}\n");
        if (std::fclose(file) != 0) return 1;
    }
    return 0;
}
