// A hostile audio service around the APO object, through its COM interfaces alone, on the stand-in
// endpoint, property stores and driver: creation, initialization with any payload, format queries,
// locks with any descriptors, periods with any flags and frame counts, unlocks, property changes of
// any type and content with their notifications, the effect list and release, in any order.
//
// What must hold: every call answers without crashing, leaking or undefined behaviour; a lock is
// taken exactly when its connections can be locked; nothing is written outside the samples of a
// period (the buffers carry guard bytes and a canary beyond the period's frames); a period's output
// fields follow its input flags; audio from the core is finite and under its limiter's ceiling,
// offloaded audio is the input unchanged, and audio of a core that could not open is the input one
// block late; format answers are as the object's rules give them; once every reference is released
// the module can unload.
//
// Input layout (read front to back; missing bytes read as zero, so every input is a valid one):
//   header: the endpoint's form factor, its driver (offload set, module, enabled), the effects gate
//   then steps, each an opcode byte and its operands (see the step functions below).
// fuzz/make_seeds.py writes seeds in this layout.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "apo/apo.h"
#include "apo/formats.h"
#include "engine/engine.h"
#include "input_reader.h"

namespace {

using fuzz::input_reader;

constexpr float float_ceiling = 1.0003f;  // the core's limiter ceiling with its rounding margin
constexpr std::uint32_t canary_bits = 0xA5A5A5A5;
constexpr std::size_t guard_samples = 16;
constexpr UINT32 max_buffer_frames = 4096;      // the longest period buffer the service hands over
constexpr UINT32 max_frames_per_input = 24000;  // processed per input, to keep each run short
constexpr int max_steps = 128;
constexpr UINT32 max_connection_channels = 8;
constexpr float supported_rates[] = {44100.0f, 48000.0f, 32000.0f, 96000.0f, 192000.0f};

// APO_FUZZ_TRACE=1 prints every step, for reading a failing input.
const bool tracing = std::getenv("APO_FUZZ_TRACE") != nullptr;
#define TRACE(...) (tracing ? (void)std::fprintf(stderr, __VA_ARGS__) : (void)0)

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    fuzz::fail("apo_fuzz", what, a, b);
}

std::int32_t read_value(input_reader& r) {
    static constexpr std::int32_t boundaries[] = {0,
                                                  1,
                                                  -1,
                                                  2,
                                                  3,
                                                  5,
                                                  6,
                                                  7,
                                                  8,
                                                  10,
                                                  11,
                                                  12,
                                                  16,
                                                  20,
                                                  47,
                                                  48,
                                                  64,
                                                  96,
                                                  256,
                                                  2080,
                                                  -2080,
                                                  20000,
                                                  65535,
                                                  -32768,
                                                  32767,
                                                  std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()};
    switch (r.u8() % 3) {
        case 0:
            return static_cast<std::int8_t>(r.u8());
        case 1:
            return static_cast<std::int32_t>(r.u32());
        default:
            return r.pick(boundaries);
    }
}

float read_rate(input_reader& r) {
    static constexpr float others[] = {88200.0f,
                                       0.0f,
                                       -48000.0f,
                                       8000.0f,
                                       48000.5f,
                                       1e30f,
                                       std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN()};
    const std::uint8_t code = r.u8();
    if (code < 200) return supported_rates[code % std::size(supported_rates)];
    if (code == 255) {
        const std::uint32_t bits = r.u32();
        float rate;
        std::memcpy(&rate, &bits, sizeof rate);
        return rate;
    }
    return others[code % std::size(others)];
}

// A format record: mostly what the object takes, or any field changed.
UNCOMPRESSEDAUDIOFORMAT read_format(input_reader& r) {
    UNCOMPRESSEDAUDIOFORMAT format{};
    format.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const std::uint8_t channels = r.u8();
    format.dwSamplesPerFrame = channels < 240 ? 1 + channels % 8 : channels == 255 ? r.u32() : channels % 16u;
    format.dwBytesPerSampleContainer = 4;
    format.dwValidBitsPerSample = 32;
    format.fFramesPerSecond = read_rate(r);
    format.dwChannelMask = DefaultChannelMask(format.dwSamplesPerFrame);
    const std::uint8_t changes = r.u8();
    if (changes & 1)
        format.guidFormatType = (changes & 2) ? KSDATAFORMAT_SUBTYPE_PCM : GUID{r.u32(), 0, 0, {}};
    if (changes & 4) format.dwBytesPerSampleContainer = r.u8() % 9;
    if (changes & 8) format.dwValidBitsPerSample = r.u8() % 40;
    if (changes & 16) format.dwChannelMask = 0;
    if (changes & 32) format.dwChannelMask = r.u32();
    return format;
}

bool is_supported_rate(float rate) {
    return std::find(std::begin(supported_rates), std::end(supported_rates), rate) !=
           std::end(supported_rates);
}

bool mask_fits(const UNCOMPRESSEDAUDIOFORMAT& f) {
    return IsChannelMaskUnspecified(f.dwChannelMask) ||
           CountChannelMaskBits(f.dwChannelMask) == f.dwSamplesPerFrame;
}

// A format the object takes as it stands, with no opposite format.
bool is_taken(const UNCOMPRESSEDAUDIOFORMAT& f) {
    return IsEqualGUID(f.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) &&
           f.dwBytesPerSampleContainer == 4 && f.dwSamplesPerFrame >= 1 &&
           f.dwSamplesPerFrame <= max_connection_channels && mask_fits(f) &&
           is_supported_rate(f.fFramesPerSecond);
}

// A period buffer of interleaved floats with guards on both sides; everything starts as the canary.
struct guarded_buffer {
    std::vector<std::uint32_t> words;
    UINT32 channels = 0;
    UINT32 frames = 0;  // capacity
    guarded_buffer() : guarded_buffer(0, 0) {}
    guarded_buffer(UINT32 channel_count, UINT32 frame_count)
        : words(2 * guard_samples + std::size_t(channel_count) * frame_count, canary_bits),
          channels(channel_count),
          frames(frame_count) {}
    float* samples() { return reinterpret_cast<float*>(words.data() + guard_samples); }
    std::size_t sample_count() const { return std::size_t(channels) * frames; }
    // Samples from `from` on, and both guards, still hold the canary.
    void check_untouched(std::size_t from, const char* what) const {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const bool body = i >= guard_samples && i < guard_samples + sample_count();
            if ((!body || i - guard_samples >= from) && words[i] != canary_bits)
                fail(what, long(i) - long(guard_samples), long(from));
        }
    }
};

// What the service knows of the object, and what it expects of it.
struct object_model {
    bool lock_called = false;  // since the last unlock
    bool locked = false;
    bool configured = false;  // the first lock has opened (or failed to open) the core
    UINT32 core_block = 256;  // frames per block, fixed by the first lock's rate
    UINT32 core_rate = 0;
    bool offloaded = false;
    UINT32 cached_channels = 0;  // of the last lock
    UINT32 max_frames = 0;       // the least of the last lock's two maxima
    UINT32 silence = 0;          // frames of silent input since the last valid period
    // The staging blocks as a core that copies would leave them, and the frames in the current
    // block: what a period must give when the core could not be opened.
    std::vector<float> input_block = std::vector<float>(kStagingSamples);
    std::vector<float> output_block = std::vector<float>(kStagingSamples);
    UINT32 block_fill = 0;
};

// The staging of a period through blocks that the core copies: each output frame is the frame at
// the same position of the block before.
std::vector<float> stage_copied(object_model& m, const float* input, UINT32 frames) {
    const std::size_t channels = m.cached_channels;
    std::vector<float> output(std::size_t(frames) * channels);
    std::size_t at = 0;
    while (frames != 0) {
        if (m.block_fill >= m.core_block) {
            std::copy_n(m.input_block.begin(), std::size_t(m.core_block) * channels, m.output_block.begin());
            m.block_fill = 0;
        }
        const UINT32 take = std::min(m.core_block - m.block_fill, frames);
        const std::size_t from = std::size_t(m.block_fill) * channels;
        std::copy_n(input + at, std::size_t(take) * channels, m.input_block.begin() + std::ptrdiff_t(from));
        std::copy_n(m.output_block.begin() + std::ptrdiff_t(from), std::size_t(take) * channels,
                    output.begin() + std::ptrdiff_t(at));
        m.block_fill += take;
        at += std::size_t(take) * channels;
        frames -= take;
    }
    return output;
}

struct session {
    engine::AudioService service;
    CComPtr<engine::Endpoint> endpoint;
    CComPtr<engine::DeviceCollection> devices;
    bool driver_offloads = false;  // the endpoint's driver hosts the module and has it enabled

    CComPtr<IUnknown> object;
    CComPtr<IAudioProcessingObject> apo;
    CComPtr<IAudioProcessingObjectRT> realtime;
    CComPtr<IAudioProcessingObjectConfiguration> configuration;
    CComPtr<IMMNotificationClient> client;
    CComPtr<IAudioSystemEffects2> effects;
    object_model model;

    guarded_buffer input;  // the buffers of the last lock
    guarded_buffer output;
    UINT32 frames = 0;  // processed so far
};

void release_object(session& s) {
    s.effects.Release();
    s.client.Release();
    s.configuration.Release();
    s.realtime.Release();
    s.apo.Release();
    s.object.Release();
    s.model = object_model{};
    s.input = guarded_buffer{};
    s.output = guarded_buffer{};
    if (DllCanUnloadNow() != S_OK) fail("the module cannot unload once every object is released");
}

template <class Interface>
void query(IUnknown* object, REFIID iid, CComPtr<Interface>& out) {
    if (object->QueryInterface(iid, reinterpret_cast<void**>(&out)) != S_OK || out == nullptr)
        fail("an interface of the map is missing");
}

void create_object(session& s) {
    CComPtr<IClassFactory> factory;
    if (DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
        fail("no class object");
    if (factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&s.object)) != S_OK)
        fail("no object");
    query(s.object, IID_IAudioProcessingObject, s.apo);
    query(s.object, IID_IAudioProcessingObjectRT, s.realtime);
    query(s.object, IID_IAudioProcessingObjectConfiguration, s.configuration);
    query(s.object, IID_IMMNotificationClient, s.client);
    query(s.object, IID_IAudioSystemEffects2, s.effects);
}

// Step 0: a new object, the old one released; or a creation for aggregation.
void step_create(session& s, input_reader& r) {
    const std::uint8_t how = r.u8();
    TRACE("create %u\n", how % 4);
    if (how % 4 == 3) {
        // An outer object asking for anything but IUnknown is refused; asking for IUnknown gives
        // the inner object, which goes with its last reference.
        CComPtr<IClassFactory> factory;
        DllGetClassObject(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        void* refused = nullptr;
        if (factory->CreateInstance(s.endpoint, IID_IAudioProcessingObject, &refused) !=
                CLASS_E_NOAGGREGATION ||
            refused != nullptr)
            fail("aggregation with another interface than IUnknown");
        IUnknown* inner = nullptr;
        if (SUCCEEDED(factory->CreateInstance(s.endpoint, IID_IUnknown, reinterpret_cast<void**>(&inner))) &&
            inner != nullptr)
            inner->Release();
        return;
    }
    release_object(s);
    create_object(s);
}

// Step 1: Initialize with a payload of any size and content.
void step_initialize(session& s, input_reader& r) {
    static constexpr UINT32 sizes[] = {88, 88, 88, 56, 56, 0, 60, 87, 89, 20};
    const std::uint8_t size_code = r.u8();
    const UINT32 size = size_code < 250 ? r.pick(sizes) : r.u8();
    const std::uint8_t parts = r.u8();  // bits: 1 no data, 2 no endpoint store, 4 no effects store,
                                        // 8 no devices, 16 discovery only, 32 another mode, 64 indices
    APOInitSystemEffects2 payload{};
    payload.APOInit.cbSize = size;
    payload.APOInit.clsid = CLSID_TovanQEL2APO;
    payload.pAPOEndpointProperties = (parts & 2) ? nullptr : s.endpoint->EndpointStore();
    payload.pAPOSystemEffectsProperties = (parts & 4) ? nullptr : s.endpoint->FxStore();
    payload.pDeviceCollection = (parts & 8) ? nullptr : s.devices.p;
    if (parts & 64) {
        payload.nSoftwareIoDeviceInCollection = r.u8() % 3;
        payload.nSoftwareIoConnectorIndex = r.u8() % 3;
    }
    payload.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    if (parts & 32) payload.AudioProcessingMode.Data1 ^= 1 + r.u8();
    payload.InitializeForDiscoveryOnly = (parts & 16) ? 1 + r.u8() % 2 : FALSE;

    // Exactly `size` bytes, so that a read past the payload is seen; bytes past the record are noise.
    std::unique_ptr<BYTE[]> exact(new BYTE[std::max<std::size_t>(size, 1)]);
    std::memcpy(exact.get(), &payload, std::min<std::size_t>(size, sizeof payload));
    for (std::size_t i = sizeof payload; i < size; ++i) exact[i] = r.u8();
    const bool no_data = (parts & 1) != 0;
    TRACE("initialize %u bytes, parts %02x\n", size, parts);
    const HRESULT hr = s.apo->Initialize(size, no_data ? nullptr : exact.get());

    // A locked object is streaming: it refuses a new payload and keeps its state.
    if (s.model.locked) {
        if (hr != APOERR_APO_LOCKED) fail("an initialization while locked", hr);
        return;
    }
    const bool extended = size == sizeof(APOInitSystemEffects2);
    const bool known = extended || size == sizeof(APOInitSystemEffects);
    const bool malformed = no_data || !known || (parts & (2 | 4 | 8)) != 0;
    if (malformed && hr != E_INVALIDARG) fail("a malformed payload was taken", hr);
    // The probe runs for an extended payload with its devices, unless for discovery only.
    if (!no_data && extended && (parts & 8) == 0) {
        s.model.offloaded = (parts & 16) == 0 && payload.nSoftwareIoDeviceInCollection == 0 &&
                            payload.nSoftwareIoConnectorIndex == 0 && s.driver_offloads;
    }
}

CComPtr<IAudioMediaType> make_type(const UNCOMPRESSEDAUDIOFORMAT& format) {
    CComPtr<IAudioMediaType> type;
    if (FAILED(CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type))) fail("no media type");
    return type;
}

// Step 2: a format query on either side, with or without an opposite format.
void step_format(session& s, input_reader& r) {
    const std::uint8_t how = r.u8();  // bits: 1 input side, 2 an opposite, 4 no request, 8 no answer
    const UNCOMPRESSEDAUDIOFORMAT request = read_format(r);
    const UNCOMPRESSEDAUDIOFORMAT opposite = read_format(r);
    CComPtr<IAudioMediaType> request_type = make_type(request);
    CComPtr<IAudioMediaType> opposite_type = make_type(opposite);
    IAudioMediaType* answer = nullptr;
    const bool input_side = (how & 1) != 0;
    const bool with_opposite = (how & 2) != 0;
    IAudioMediaType* requested = (how & 4) ? nullptr : request_type.p;
    IAudioMediaType** answer_at = (how & 8) ? nullptr : &answer;
    TRACE("format query, %s side, how %02x\n", input_side ? "input" : "output", how);
    const HRESULT hr =
        input_side
            ? s.apo->IsInputFormatSupported(with_opposite ? opposite_type.p : nullptr, requested, answer_at)
            : s.apo->IsOutputFormatSupported(with_opposite ? opposite_type.p : nullptr, requested, answer_at);
    CComPtr<IAudioMediaType> held;
    held.Attach(answer);

    const bool takes =
        requested != nullptr && answer_at != nullptr && is_taken(request) &&
        (!with_opposite || (opposite.fFramesPerSecond == request.fFramesPerSecond &&
                            (!input_side || opposite.dwSamplesPerFrame == request.dwSamplesPerFrame)));
    if ((hr == S_OK) != takes) fail("format answer", hr, takes);
    if (hr == S_OK && answer != requested) fail("an accepted format is not answered with itself");
    if (FAILED(hr) && answer != nullptr) fail("a refusal with a format");
    if (hr == S_FALSE) {
        UNCOMPRESSEDAUDIOFORMAT proposal{};
        if (answer == nullptr || FAILED(answer->GetUncompressedAudioFormat(&proposal)))
            fail("a proposal without a format");
        // A proposal is itself a format the object takes.
        if (!is_taken(proposal))
            fail("a proposal that the object would not take", long(proposal.dwSamplesPerFrame));
    }
}

// Step 3: LockForProcess with descriptors of any kind. Operands: shape, the two formats and maxima.
void step_lock(session& s, input_reader& r) {
    const std::uint8_t shape = r.u8();  // bits: 1,2 odd counts; 4 null arrays; 8 null entry; 16 no
                                        // format; 32 shared buffer; 64 the same format on both sides
    UNCOMPRESSEDAUDIOFORMAT input_format = read_format(r);
    UNCOMPRESSEDAUDIOFORMAT output_format = (shape & 64) ? input_format : read_format(r);
    static constexpr UINT32 maxima[] = {480, 480, 441, 256, 1, 0, 1024, 4096, 4097, 0xFFFFFFFF};
    const UINT32 input_max = r.u8() < 200 ? r.pick(maxima) : r.u16();
    const UINT32 output_max = (r.u8() & 1) ? input_max : r.pick(maxima);
    const UINT32 input_count = (shape & 1) ? r.u8() % 3 : 1;
    const UINT32 output_count = (shape & 2) ? r.u8() % 3 : 1;

    CComPtr<IAudioMediaType> input_type = make_type(input_format);
    CComPtr<IAudioMediaType> output_type = make_type(output_format);
    // The service's buffers for this connection, kept if the lock is taken.
    const UINT32 channels = std::min(input_format.dwSamplesPerFrame, max_connection_channels);
    guarded_buffer input(channels, std::min(input_max, max_buffer_frames));
    guarded_buffer output(std::min(output_format.dwSamplesPerFrame, max_connection_channels),
                          std::min(output_max, max_buffer_frames));
    const auto in_address = reinterpret_cast<UINT_PTR>(input.samples());
    const auto out_address = (shape & 32) ? in_address : reinterpret_cast<UINT_PTR>(output.samples());
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, in_address, input_max,
                                 (shape & 16) ? nullptr : input_type.p, 0x4E565241};
    APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, out_address, output_max, output_type,
                                  0x4E565241};
    std::vector<APO_CONNECTION_DESCRIPTOR*> ins(std::max<UINT32>(input_count, 1), &in);
    std::vector<APO_CONNECTION_DESCRIPTOR*> outs(std::max<UINT32>(output_count, 1), &out);
    if (shape & 8) outs[0] = nullptr;
    const bool null_arrays = (shape & 4) != 0;
    TRACE("lock shape %02x, %u/%u channels, %g/%g Hz, max %u/%u\n", shape, input_format.dwSamplesPerFrame,
          output_format.dwSamplesPerFrame, double(input_format.fFramesPerSecond),
          double(output_format.fFramesPerSecond), input_max, output_max);
    const HRESULT hr = s.configuration->LockForProcess(input_count, null_arrays ? nullptr : ins.data(),
                                                       output_count, null_arrays ? nullptr : outs.data());
    s.model.lock_called = true;

    const bool lockable = !s.model.locked && input_count == 1 && output_count == 1 && !null_arrays &&
                          (shape & (8 | 16 | 32)) == 0 && input_max != 0 && output_max != 0 &&
                          is_taken(input_format) && is_taken(output_format) &&
                          input_format.fFramesPerSecond == output_format.fFramesPerSecond &&
                          input_format.dwValidBitsPerSample == output_format.dwValidBitsPerSample &&
                          input_format.dwSamplesPerFrame == output_format.dwSamplesPerFrame;
    if ((hr == S_OK) != lockable) fail("lock result", hr, lockable);
    if (hr != S_OK) return;
    s.model.locked = true;
    s.model.cached_channels = channels;
    s.model.max_frames = std::min(input_max, output_max);
    std::fill(s.model.input_block.begin(), s.model.input_block.end(), 0.0f);
    std::fill(s.model.output_block.begin(), s.model.output_block.end(), 0.0f);
    if (!s.model.configured) {
        s.model.configured = true;
        const float rate = input_format.fFramesPerSecond;
        s.model.core_block = rate == 96000.0f ? 512 : rate == 192000.0f ? 1024 : 256;
        s.model.core_rate = rate == 32000.0f || rate == 44100.0f || rate == 96000.0f || rate == 192000.0f
                                ? static_cast<UINT32>(rate)
                                : 48000;
    }
    s.input = std::move(input);
    s.output = std::move(output);
}

// Step 4: UnlockForProcess.
void step_unlock(session& s, input_reader&) {
    TRACE("unlock\n");
    const HRESULT hr = s.configuration->UnlockForProcess();
    if (hr != (s.model.locked ? S_OK : APOERR_ALREADY_UNLOCKED)) fail("unlock result", hr);
    s.model.locked = false;
    s.model.lock_called = false;
}

// Values that break careless arithmetic.
float hostile_value(std::uint8_t which) {
    static constexpr float values[] = {std::numeric_limits<float>::quiet_NaN(),
                                       -std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::max(),
                                       -std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::denorm_min(),
                                       1e30f,
                                       -256.0f,
                                       1.0f,
                                       -1.0f};
    return values[which % std::size(values)];
}

void fill_input(input_reader& r, float* samples, std::size_t count) {
    const std::uint8_t kind = r.u8();
    static constexpr float amplitudes[] = {0.0f, 1e-6f, 0.1f, 0.5f, 1.0f, 2.0f, 1000.0f};
    const float amplitude = r.pick(amplitudes);
    const std::uint32_t period = 2u + r.u8();
    std::uint32_t state = 0x9e3779b9u ^ period;
    for (std::size_t i = 0; i < count; ++i) {
        switch (kind % 3) {
            case 0:
                samples[i] = amplitude * std::sin(6.2831853f * float(i % period) / float(period));
                break;
            case 1:
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                samples[i] = amplitude * (float(state) / 2147483648.0f - 1.0f);
                break;
            default:
                samples[i] = (i % period) < period / 2 ? amplitude : -amplitude;
                break;
        }
    }
    const std::uint8_t runs = r.u8() % 9;
    for (std::uint8_t k = 0; k < runs && count != 0; ++k) {
        const float value = hostile_value(r.u8());
        const std::size_t from = r.u16() % count;
        const std::size_t length = std::min<std::size_t>(count - from, std::size_t(1) << (r.u8() % 10));
        std::fill(samples + from, samples + from + length, value);
    }
}

// Step 5: APOProcess. Operands: shape, flags, frame count, input samples.
void step_process(session& s, input_reader& r) {
    const std::uint8_t shape = r.u8();  // bits: 1 no input, 2 no output, 4 null arrays
    static constexpr APO_BUFFER_FLAGS flag_values[] = {BUFFER_VALID,
                                                       BUFFER_VALID,
                                                       BUFFER_VALID,
                                                       BUFFER_SILENT,
                                                       BUFFER_INVALID,
                                                       static_cast<APO_BUFFER_FLAGS>(3),
                                                       static_cast<APO_BUFFER_FLAGS>(4),
                                                       static_cast<APO_BUFFER_FLAGS>(-1),
                                                       static_cast<APO_BUFFER_FLAGS>(0x10001)};
    const APO_BUFFER_FLAGS flags = r.pick(flag_values);
    // Any count up to the buffer; beyond it only when the buffer is as long as the lock said.
    const std::uint8_t frame_code = r.u8();
    const UINT32 capacity = std::min(s.input.frames, s.output.frames);
    const bool exact_buffers = s.model.max_frames <= max_buffer_frames;
    UINT32 frames = frame_code < 200 ? r.u16() % (capacity + 1) : capacity;
    if (frame_code >= 240 && exact_buffers)
        frames = frame_code == 255 ? r.u32() : capacity + 1 + frame_code % 4;
    if (s.input.channels == 0) frames = r.u16();  // no lock yet: the object has no channels to move
    const UINT32 expected_frames = std::min(frames, s.model.max_frames);
    if (s.frames + expected_frames > max_frames_per_input) return;
    s.frames += expected_frames;

    guarded_buffer& in_buffer = s.input;
    guarded_buffer& out_buffer = s.output;
    std::fill(in_buffer.words.begin(), in_buffer.words.end(), canary_bits);
    std::fill(out_buffer.words.begin(), out_buffer.words.end(), canary_bits);
    const std::size_t period_samples = std::size_t(expected_frames) * in_buffer.channels;
    fill_input(r, in_buffer.samples(), period_samples);
    const std::vector<float> sent(in_buffer.samples(), in_buffer.samples() + period_samples);

    const APO_BUFFER_FLAGS untouched_flags = static_cast<APO_BUFFER_FLAGS>(3);
    APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(in_buffer.samples()), frames, flags, 0x4E565241};
    APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(out_buffer.samples()), 0xDEAD, untouched_flags,
                                0x4E565241};
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    const bool no_input = (shape & 1) != 0;
    const bool no_output = (shape & 2) != 0;
    const bool null_arrays = (shape & 4) != 0;
    TRACE("process %u frames (%u expected), flags %u, shape %02x\n", frames, expected_frames, unsigned(flags),
          shape);
    s.realtime->APOProcess(no_input ? 0 : 1, null_arrays ? nullptr : ins, no_output ? 0 : 1,
                           null_arrays ? nullptr : outs);

    // What the period must have done: which fields and samples were written, and with what.
    object_model& m = s.model;
    HNSTIME latency = 0;
    s.apo->GetLatency(&latency);
    const bool ready = latency != 0;  // the core is open
    const bool reached = !no_input && !null_arrays;
    const bool answered = reached && !no_output && (flags == BUFFER_VALID || flags == BUFFER_SILENT);
    if (reached && flags == BUFFER_VALID) m.silence = 0;
    bool samples_written = answered;
    APO_BUFFER_FLAGS out_flags = untouched_flags;
    if (answered && flags == BUFFER_VALID) {
        out_flags = BUFFER_VALID;
    } else if (answered) {
        if (m.offloaded) {
            out_flags = BUFFER_SILENT;
            samples_written = false;
        } else {
            const UINT32 delay = !ready                 ? 1025
                                 : m.core_rate <= 48000 ? 1024
                                 : m.core_rate == 96000 ? 2048
                                                        : 4096;
            if (m.silence < delay + m.core_block) {
                out_flags = BUFFER_VALID;
                m.silence += expected_frames;
            } else {
                out_flags = BUFFER_SILENT;
            }
        }
    }
    if (out.u32BufferFlags != out_flags) fail("output flags", out.u32BufferFlags, out_flags);
    if (out.u32ValidFrameCount != (answered ? expected_frames : 0xDEAD))
        fail("output frame count", out.u32ValidFrameCount, expected_frames);
    const std::size_t written = samples_written ? std::size_t(expected_frames) * out_buffer.channels : 0;
    out_buffer.check_untouched(written, "a write outside the output samples");
    // Silent input is zeroed in place; nothing else of the input buffer may change.
    in_buffer.check_untouched(period_samples, "a write outside the input samples");
    // Staged periods move the block position whether or not the core is open.
    std::vector<float> copied;
    if (answered && !m.offloaded) {
        const std::vector<float> silence(period_samples, 0.0f);
        copied = stage_copied(m, flags == BUFFER_SILENT ? silence.data() : sent.data(), expected_frames);
    }
    if (written == 0) return;

    const float* result = out_buffer.samples();
    if (m.offloaded) {
        if (std::memcmp(result, sent.data(), written * sizeof(float)) != 0) fail("offloaded audio changed");
    } else if (!ready) {
        if (std::memcmp(result, copied.data(), written * sizeof(float)) != 0)
            fail("copied audio is not the input one block late");
    } else {
        for (std::size_t i = 0; i < written; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &result[i], sizeof bits);
            if (bits == canary_bits) fail("an output sample not written", long(i));
            if (!std::isfinite(result[i])) fail("an output sample not finite", long(i));
            if (std::fabs(result[i]) > float_ceiling)
                fail("an output sample above the ceiling", long(i), long(result[i] * 1e6f));
        }
    }
}

// A blob in one of the binding's forms, its length words honest or not, possibly cut short.
std::vector<BYTE> read_blob(input_reader& r) {
    // Arrays after the count word: 9 (eight channel curves and their frequencies), 2, 4, none (a
    // pair of words), 1.
    static constexpr int arrays_of_form[] = {9, 2, 4, 0, 1};
    const int arrays = r.pick(arrays_of_form);
    std::vector<std::uint32_t> words;
    const std::uint8_t count_code = r.u8();
    const std::uint32_t count =
        count_code < 240 ? count_code % 26u : static_cast<std::uint32_t>(read_value(r));
    words.push_back(count);
    if (arrays == 0) words.push_back(static_cast<std::uint32_t>(read_value(r)));
    for (int a = 0; a < arrays; ++a) {
        static constexpr std::int32_t length_changes[] = {0, 0, 0, 0, -1, 1, -2};
        const std::uint8_t length_code = r.u8();
        const std::uint32_t length =
            length_code < 250 ? count + static_cast<std::uint32_t>(length_changes[length_code % 7]) : r.u32();
        words.push_back(length);
        const bool ascending = a == 0 && arrays != 1;  // frequencies lead the curves
        std::uint32_t frequency = 20 + r.u8();
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(length, 30); ++i) {
            frequency += 1 + r.u16() % 1500;
            words.push_back(ascending ? std::min<std::uint32_t>(frequency, 20000)
                                      : static_cast<std::uint32_t>(read_value(r)));
        }
    }
    std::vector<BYTE> bytes(words.size() * sizeof(std::uint32_t));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    const std::uint8_t cut = r.u8();
    if (cut >= 224) bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), 1 + cut % 8));
    return bytes;
}

// Step 6: a property of either store changes (a value of any type, removed, or unreadable), and the
// object hears of it directly, through the enumerator, for another device, or not at all.
void step_property(session& s, input_reader& r) {
    const std::uint8_t how = r.u8();  // bit 1: the other store; bits 2, 4: the notification
    const std::uint8_t key_code = r.u8();
    PROPERTYKEY key = FxParameterKey(key_code % 48);
    bool gate = false;
    if (key_code >= 192) {
        switch (key_code % 8) {
            case 0:
                key = PKEY_FxOnOff;
                gate = true;
                break;
            case 1:
                key = PKEY_AudioEndpoint_Disable_SysFx;
                gate = true;
                break;
            case 2:
                key = PKEY_EndpointTypeOverride;
                break;
            case 3:
                key = PKEY_AudioEndpoint_GUID;
                break;
            case 4:
                key = PKEY_AudioEndpoint_FormFactor;
                break;
            case 5:
                key = PKEY_Device_FriendlyName;
                break;
            case 6:
                key = FxParameterKey(r.u32());
                break;
            default:
                key = PROPERTYKEY{{r.u32(), 0, 0, {}}, r.u8()};
                break;
        }
    }
    engine::PropertyStore* store =
        ((how & 1) != 0) != gate ? s.endpoint->FxStore() : s.endpoint->EndpointStore();

    const std::uint8_t action = r.u8() % 10;
    TRACE("property %u of the %s store, action %u, notification %u\n", unsigned(key.pid),
          store == s.endpoint->FxStore() ? "effects" : "endpoint", action, (how >> 1) % 4u);
    if (action == 7) {
        store->Remove(key);
    } else if (action == 8) {
        static const HRESULT results[] = {S_FALSE, E_FAIL, E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                                          static_cast<HRESULT>(2)};
        store->SetReadResult(key, r.pick(results));
    } else if (action == 9) {
        store->SetReadResult(key, S_OK);
    } else {
        PROPVARIANT value;
        PropVariantInit(&value);
        std::vector<BYTE> blob;
        engine::wstring text;
        switch (action) {
            case 0:
            case 1:
                value.vt = VT_UI4;
                value.ulVal = static_cast<ULONG>(read_value(r));
                break;
            case 2:
                value.vt = VT_I4;
                value.lVal = read_value(r);
                break;
            case 3: {
                static constexpr VARTYPE others[] = {VT_EMPTY, VT_NULL, VT_BOOL, VT_UI8,
                                                     VT_I8,    VT_I2,   VT_UI2,  VT_UI1};
                value.vt = r.pick(others);
                value.uhVal = r.u32();
                break;
            }
            case 4: {
                // The endpoint's identifier in either case, or another string.
                static const char* const texts[] = {"{5c1e2a3b-0001-4d2e-9f00-00000000a001}",
                                                    "{5C1E2A3B-0001-4D2E-9F00-00000000A001}",
                                                    "{5c1e2a3b-0001-4d2e-9f00-00000000a002}", "", "x"};
                text = engine::Widen(r.pick(texts));
                value.vt = VT_LPWSTR;
                value.pwszVal = text.data();
                break;
            }
            case 5:
                blob.resize(r.u16() % 600);
                for (BYTE& b : blob) b = r.u8();
                value.vt = VT_BLOB;
                value.blob.cbSize = static_cast<ULONG>(blob.size());
                value.blob.pBlobData = blob.data();
                break;
            default:
                blob = read_blob(r);
                TRACE("  blob of %zu bytes:", blob.size());
                for (std::size_t i = 0; i + 4 <= blob.size() && i < 64; i += 4)
                    TRACE(" %d", int(blob[i] | blob[i + 1] << 8 | blob[i + 2] << 16 | blob[i + 3] << 24));
                TRACE("\n");
                value.vt = VT_BLOB;
                value.blob.cbSize = static_cast<ULONG>(blob.size());
                value.blob.pBlobData = blob.data();
                break;
        }
        store->SetValue(key, value);  // the store keeps its own copy
    }

    switch ((how >> 1) % 4) {
        case 1:
            if (s.client != nullptr) s.client->OnPropertyValueChanged(s.endpoint->Id().c_str(), key);
            break;
        case 2:
            if (s.client != nullptr) {
                const engine::wstring other = engine::Widen("{0.0.0.00000000}.{another}");
                s.client->OnPropertyValueChanged((how & 8) ? nullptr : other.c_str(), key);
            }
            break;
        case 3:
            s.service.Enumerator()->NotifyPropertyChanged(s.endpoint->Id(), key);
            s.service.Enumerator()->WaitForNotifications();
            break;
        default:
            break;
    }
}

// Step 7: the effect list, with or without an event and its outputs.
void step_effects(session& s, input_reader& r) {
    static const GUID* const known[] = {&AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION,
                                        &AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION,
                                        &AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION,
                                        &AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
                                        &AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES,
                                        &AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND,
                                        &AUDIO_EFFECT_TYPE_EQUALIZER};
    const std::uint8_t how = r.u8();  // bits: 1 no list output, 2 no count output, 4 an event
    HANDLE event = (how & 4) ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    LPGUID list = nullptr;
    UINT count = 77;
    TRACE("effects list, how %02x\n", how);
    const HRESULT hr =
        s.effects->GetEffectsList((how & 1) ? nullptr : &list, (how & 2) ? nullptr : &count, event);
    if (event != nullptr) CloseHandle(event);  // the object holds its own duplicate
    if ((how & 3) != 0) {
        if (hr != E_POINTER) fail("an effect list without its outputs", hr);
        return;
    }
    if (hr != S_OK) fail("effect list result", hr);
    if (count > 6 || (count == 0) != (list == nullptr)) fail("effect list count", long(count));
    for (UINT i = 0; i < count; ++i) {
        if (std::none_of(std::begin(known), std::end(known),
                         [&](const GUID* g) { return IsEqualGUID(*g, list[i]); }))
            fail("an unknown effect", long(i));
        for (UINT k = 0; k < i; ++k)
            if (IsEqualGUID(list[k], list[i])) fail("an effect listed twice", long(i));
    }
    CoTaskMemFree(list);
}

// Step 8: the small calls.
void step_misc(session& s, input_reader& r) {
    const std::uint8_t which = r.u8() % 7;
    const object_model& m = s.model;
    TRACE("small call %u\n", which);
    switch (which) {
        case 0: {
            HNSTIME latency = -1;
            if (s.apo->GetLatency(&latency) != S_OK) fail("latency result");
            const LONGLONG frames = (m.core_rate <= 48000   ? 1024
                                     : m.core_rate == 96000 ? 2048
                                                            : 4096) +
                                    LONGLONG(m.core_block);
            // Zero until the first lock, and when the core could not be opened.
            if (latency != 0 && (!m.configured || latency != frames * 10000000 / m.core_rate))
                fail("latency", long(latency));
            break;
        }
        case 1: {
            UINT32 channels = 99;
            if (s.apo->GetInputChannelCount(&channels) != S_OK ||
                channels != (m.lock_called ? m.cached_channels : 2u))
                fail("input channel count", long(channels));
            break;
        }
        case 2: {
            APO_REG_PROPERTIES* properties = nullptr;
            if (s.apo->GetRegistrationProperties(&properties) != S_OK || properties == nullptr ||
                !IsEqualCLSID(properties->clsid, CLSID_TovanQEL2APO))
                fail("registration properties");
            CoTaskMemFree(properties);
            break;
        }
        case 3: {
            const UINT32 frames = r.u32();
            if (s.apo->Reset() != S_OK || s.realtime->CalcInputFrames(frames) != frames ||
                s.realtime->CalcOutputFrames(frames) != frames)
                fail("reset or frame counts");
            break;
        }
        case 4: {
            const IID iids[] = {IID_IUnknown,
                                IID_ITovanQEL2APO,
                                IID_IAudioSystemEffects,
                                IID_IAudioSystemEffects2,
                                IID_IMMNotificationClient,
                                IID_IAudioProcessingObjectRT,
                                IID_IAudioProcessingObject,
                                IID_IAudioProcessingObjectConfiguration,
                                IID_IClassFactory};
            const std::size_t k = r.u8() % std::size(iids);
            IUnknown* answer = nullptr;
            const HRESULT hr = s.object->QueryInterface(iids[k], reinterpret_cast<void**>(&answer));
            const bool in_map = k + 1 < std::size(iids);
            if ((hr == S_OK) != in_map || (answer != nullptr) != in_map) fail("interface query", hr, long(k));
            if (answer != nullptr) answer->Release();
            break;
        }
        case 5:
            if (s.client->OnDeviceStateChanged(nullptr, 0) != S_OK ||
                s.client->OnDeviceAdded(nullptr) != S_OK || s.client->OnDeviceRemoved(nullptr) != S_OK ||
                s.client->OnDefaultDeviceChanged(eRender, eConsole, nullptr) != S_OK)
                fail("device notifications");
            break;
        default:
            // The next opening of a core is refused its instance or its scratch memory.
            posix_refuse_virtual_alloc(1, r.u8() % 2);
            break;
    }
}

// One input: an endpoint as the header describes it, an object, every step, release.
void run(const std::uint8_t* data, std::size_t size) {
    input_reader r(data, size);
    session s;
    static constexpr UINT32 form_factors[] = {Speakers, Speakers, Headphones, Headset, 6, 2, 4, 7, 10, 0, 11};
    engine::EndpointConfig config;
    config.id = engine::Widen("{0.0.0.00000000}.{5c1e2a3b-0001-4d2e-9f00-00000000a001}");
    config.endpointGuid = engine::Widen("{5c1e2a3b-0001-4d2e-9f00-00000000a001}");
    config.formFactor = r.pick(form_factors);
    const std::uint8_t driver = r.u8();  // bits: 1 no offload set, 2 no module, 4 module disabled
    config.driver.hasPropertySet = (driver & 1) == 0;
    if ((driver & 2) == 0) config.driver.modules = {engine::MakeModule(0, kOffloadModuleId, "Zet", "1")};
    config.driver.moduleEnabled = (driver & 4) ? 0 : 1;
    s.driver_offloads = driver % 8 == 0;
    s.endpoint = s.service.AddEndpoint(config);
    s.devices = engine::DeviceCollection::Create({s.endpoint});
    const std::uint8_t gate = r.u8();
    if (gate % 4 != 0) s.endpoint->FxStore()->SetUInt(PKEY_FxOnOff, 1);
    TRACE("endpoint form factor %u, driver %02x, gate %u\n", config.formFactor, driver, gate % 4 != 0);

    create_object(s);
    for (int step = 0; step < max_steps && !r.done(); ++step) {
        const std::uint8_t op = r.u8() % 10;
        if (s.object == nullptr) create_object(s);
        switch (op) {
            case 0:
                step_create(s, r);
                break;
            case 1:
                step_initialize(s, r);
                break;
            case 2:
                step_format(s, r);
                break;
            case 3:
                step_lock(s, r);
                break;
            case 4:
                step_unlock(s, r);
                break;
            case 5:
            case 6:
                step_process(s, r);
                break;
            case 7:
                step_property(s, r);
                break;
            case 8:
                step_effects(s, r);
                break;
            default:
                if (r.u8() % 8 == 7) {
                    TRACE("release\n");
                    release_object(s);
                } else {
                    step_misc(s, r);
                }
                break;
        }
    }
    release_object(s);
    posix_refuse_virtual_alloc(0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The offload probe writes its progress to standard output; a run keeps only its own reports.
    if (!tracing && std::freopen("/dev/null", "w", stdout) == nullptr) fail("no /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(data, size);
    return 0;
}
