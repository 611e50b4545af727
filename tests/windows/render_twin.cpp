// render_twin: the same streams through the Linux build of the APO and through the Windows DLL.
//
//   render_twin --write FILE           (Linux) makes the inputs, streams them through the APO that
//                                      is linked in, and writes inputs and outputs to FILE
//   render_twin --check FILE --dll DLL (Windows) streams FILE's inputs through the DLL's class and
//                                      measures its outputs against FILE's
//
// Each case is a stream as the audio service runs one, on the stand-in service's endpoint: its
// rate, channels, endpoint type, engine period and FX parameters. The check passes when every
// case's residual is at or below -100 dB of its reference.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apo/apo.h"
#include "engine/engine.h"
#include "twin.h"

namespace {

struct Setting {
    DWORD id;
    std::vector<UINT32> words;  // one word: an integer; more: a blob
};

struct Case {
    const char* name;
    UINT32 rate;
    UINT32 channels;
    UINT32 formFactor;  // 1 speakers, 3 headphones
    UINT32 period;
    UINT32 seconds;
    std::vector<Setting> settings;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // No virtualizer key: the standard feature group, the speaker virtualizer on two channels.
        {"speakers 48000 Hz, 2 channels, standard features", 48000, 2, 1, 480, 6, {}},
        // Six channels to headphones: the headphone virtualizer, the leveller and an eq curve.
        {"headphones 44100 Hz, 6 channels, leveller and eq",
         44100,
         6,
         3,
         441,
         5,
         {{47, {1}},
          {10, {1}},
          {20, {1}},
          {21, {3, 3, 100, 1000, 8000, 3, 96, 0, static_cast<UINT32>(-64)}},
          {0, {static_cast<UINT32>(-32)}}}},
        // The 96000 Hz path with its wider blocks and the band above 24 kHz.
        {"speakers 96000 Hz, 2 channels, regulator and low shelf",
         96000,
         2,
         1,
         960,
         4,
         {{47, {0}}, {23, {1}}, {14, {1}}, {15, {288}}}},
        // Eight channels kept on eight speakers.
        {"speakers 48000 Hz, 8 channels", 48000, 8, 1, 1024, 3, {{47, {1}}, {35, {1}}}},
    };
    return cases;
}

// A program-like input made with integer arithmetic only, so that nothing depends on a math
// library: chords that move between the channels, noise bursts and a quiet passage.
std::vector<float> MakeInput(const Case& c) {
    const size_t frames = static_cast<size_t>(c.rate) * c.seconds;
    std::vector<float> samples(frames * c.channels);
    uint32_t noise = 0x2545F491u;
    // Phase accumulators of 32 bits drive a triangle and a parabolic sine.
    uint32_t phases[3] = {0, 0, 0};
    const uint32_t steps[3] = {static_cast<uint32_t>(220.0 * 4294967296.0 / c.rate),
                               static_cast<uint32_t>(277.0 * 4294967296.0 / c.rate),
                               static_cast<uint32_t>(3300.0 * 4294967296.0 / c.rate)};
    for (size_t i = 0; i < frames; ++i) {
        float tone[3];
        for (int k = 0; k < 3; ++k) {
            phases[k] += steps[k];
            const float x = static_cast<float>(static_cast<int32_t>(phases[k])) / 2147483648.0f;  // -1 ... 1
            tone[k] = 4.0f * x * (1.0f - (x < 0.0f ? -x : x));                                    // sine-like
        }
        noise = noise * 1664525u + 1013904223u;
        const float hiss = static_cast<float>(static_cast<int32_t>(noise)) / 2147483648.0f;
        const size_t second = i / c.rate;
        const float level = second % 3 == 2 ? 0.02f : 0.3f;  // every third second is quiet
        const float burst = (i / (c.rate / 4)) % 4 == 0 ? 0.25f : 0.02f;
        for (UINT32 ch = 0; ch < c.channels; ++ch) {
            const float pan =
                static_cast<float>((ch + second) % c.channels + 1) / static_cast<float>(c.channels + 1);
            samples[i * c.channels + ch] =
                level * (pan * tone[0] + (1.0f - pan) * tone[1] + 0.3f * tone[2]) + burst * hiss * pan;
        }
    }
    return samples;
}

// The stream through one APO object; false with a line when a step fails.
bool Render(const Case& c, const std::vector<float>& input, std::vector<float>& output,
            ClassObjectSource source) {
    engine::AudioService service;
    engine::EndpointConfig config;
    config.id = engine::Widen("{0.0.0.00000000}.{7e1a0000-0000-0000-0000-000000000001}");
    config.endpointGuid = engine::Widen("{7E1A0000-0000-0000-0000-000000000001}");
    config.formFactor = c.formFactor;
    CComPtr<engine::Endpoint> endpoint = service.AddEndpoint(config);
    endpoint->FxStore()->SetUInt(PKEY_FxOnOff, 1);
    for (const Setting& s : c.settings) {
        if (s.words.size() == 1)
            endpoint->EndpointStore()->SetUInt(PROPERTYKEY{kFxParameterFormat, s.id}, s.words[0]);
        else
            endpoint->EndpointStore()->SetBlob(PROPERTYKEY{kFxParameterFormat, s.id}, s.words);
    }

    engine::Stream stream(endpoint);
    HRESULT hr = stream.Create(source);
    if (FAILED(hr)) {
        std::printf("%s: no APO object (0x%08lX)\n", c.name, static_cast<unsigned long>(hr));
        return false;
    }
    IAudioProcessingObjectRT* rt = stream.realtime();
    IAudioProcessingObjectConfiguration* lock = stream.configuration();
    engine::StreamInit init;
    init.discoveryOnly = true;
    hr = stream.Initialize(init);
    CComPtr<IAudioMediaType> format = engine::MakeMediaType(engine::FloatFormat(c.rate, c.channels,
                                                                                c.channels == 8   ? 0x63F
                                                                                : c.channels == 6 ? 0x3F
                                                                                                  : 0x3));
    APO_CONNECTION_DESCRIPTOR inDesc{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, c.period, format, 0x4E4F4341};
    APO_CONNECTION_DESCRIPTOR outDesc = inDesc;
    APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDesc};
    APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDesc};
    if (SUCCEEDED(hr)) hr = lock->LockForProcess(1, ins, 1, outs);
    if (FAILED(hr)) {
        std::printf("%s: initialization or lock failed (0x%08lX)\n", c.name, static_cast<unsigned long>(hr));
        return false;
    }

    const size_t frames = input.size() / c.channels;
    output.assign(input.size(), 0.0f);
    std::vector<float> period(static_cast<size_t>(c.period) * c.channels);
    for (size_t at = 0; at < frames; at += c.period) {
        const UINT32 n = static_cast<UINT32>(frames - at < c.period ? frames - at : c.period);
        std::memcpy(period.data(), input.data() + at * c.channels, n * c.channels * sizeof(float));
        APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(period.data()), n, BUFFER_VALID, 0x4E4F4341};
        APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(output.data() + at * c.channels), 0,
                                    BUFFER_INVALID, 0x4E4F4341};
        APO_CONNECTION_PROPERTY* pin[1] = {&in};
        APO_CONNECTION_PROPERTY* pout[1] = {&out};
        rt->APOProcess(1, pin, 1, pout);
    }
    lock->UnlockForProcess();
    return true;
}

bool WriteAll(FILE* f, const void* data, size_t bytes) {
    return std::fwrite(data, 1, bytes, f) == bytes;
}

bool ReadAll(FILE* f, void* data, size_t bytes) {
    return std::fread(data, 1, bytes, f) == bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "--write" && argc == 3) {
        const ClassObjectSource source = ClassObjects(nullptr);
        FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr) return 2;
        for (const Case& c : Cases()) {
            const std::vector<float> input = MakeInput(c);
            std::vector<float> output;
            if (!Render(c, input, output, source)) return 1;
            const uint64_t count = input.size();
            if (!WriteAll(f, &count, sizeof count) || !WriteAll(f, input.data(), count * sizeof(float)) ||
                !WriteAll(f, output.data(), count * sizeof(float)))
                return 2;
            std::printf("%s: written\n", c.name);
        }
        return std::fclose(f) == 0 ? 0 : 2;
    }
    if (mode != "--check" || argc != 5 || std::string(argv[3]) != "--dll") {
        std::printf("usage: render_twin --write FILE | --check FILE --dll DLL\n");
        return 2;
    }
    const ClassObjectSource source = ClassObjects(argv[4]);
    if (source == nullptr) {
        std::printf("the DLL or its DllGetClassObject cannot be loaded\n");
        return 1;
    }
    FILE* f = std::fopen(argv[2], "rb");
    if (f == nullptr) {
        std::printf("no reference file (run the Linux side first)\n");
        return 1;
    }
    int failed = 0;
    int passed = 0;
    for (const Case& c : Cases()) {
        uint64_t count = 0;
        std::vector<float> input, reference, output;
        if (!ReadAll(f, &count, sizeof count) || count > (1u << 26)) return 1;
        input.resize(count);
        reference.resize(count);
        if (!ReadAll(f, input.data(), count * sizeof(float)) ||
            !ReadAll(f, reference.data(), count * sizeof(float)))
            return 1;
        if (!Render(c, input, output, source)) return 1;
        double error = 0.0;
        double energy = 0.0;
        double peak = 0.0;
        for (size_t i = 0; i < count; ++i) {
            const double d = static_cast<double>(output[i]) - reference[i];
            error += d * d;
            energy += static_cast<double>(reference[i]) * reference[i];
            peak = std::fmax(peak, std::fabs(d));
        }
        const double residual_db = error == 0.0 ? -INFINITY : 10.0 * std::log10(error / energy);
        const bool ok = energy > 0.0 && residual_db <= -100.0;
        std::printf("%s: DLL against Linux %.1f dB (largest difference %.3g)%s\n", c.name, residual_db, peak,
                    ok ? "" : "  FAILED");
        ok ? ++passed : ++failed;
    }
    std::fclose(f);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
