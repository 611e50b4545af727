// apo-render: plays a file through the APO as the audio service would, and writes what comes out.
//
// It stands in for Windows and adds no processing of its own: the APO comes from the DLL's class
// object, the settings go into the endpoint's property store, and the file streams through
// APOProcess period by period in constant memory. The output is float WAV of the input's length,
// aligned by the latency that the APO reports.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apo/apo.h"
#include "apo/parameters.h"
#include "engine/engine.h"

namespace {

constexpr UINT32 kMaxEndpointChannels = 8;
constexpr double kHundredNanoseconds = 1e7;

// Units and ranges of the parameters, by id.
const std::map<DWORD, const char*> kParameterHelp = {
    {0, "db16 (1/16 dB), -2080 ... 480"},
    {1, "db16, 0 ... 192"},
    {2, "db16, 0 ... 192 (default 144)"},
    {3, "db16, -2080 ... 480"},
    {4, "db16, -2080 ... 480"},
    {5, "db16, -320 ... 320"},
    {6, "db16, -640 ... 0 (default -320)"},
    {7, "db16, -640 ... 0 (default -320)"},
    {8, "0 or 1"},
    {9, "0 or 1"},
    {10, "0 or 1"},
    {11, "0 ... 10 (default 7)"},
    {12, "0 ... 16 (default 10)"},
    {13, "Hz:db16,... 1 to 20 points, 20 ... 20000 Hz ascending, gains -480 ... 480"},
    {14, "0 or 1"},
    {15, "db16, 0 ... 384 (default 192)"},
    {16, "Hz, 20 ... 2000 (default 200)"},
    {17, "2 ... 64 (default 16)"},
    {18, "Hz:g1:...:g8,... eight channel gains in db16 per point, or Hz:g for all"},
    {19, "0 or 1"},
    {20, "0 or 1"},
    {21, "Hz:db16,... 1 to 20 points, gains -576 ... 576"},
    {22, "Hz:low:high:flags,... thresholds in db16, low <= high"},
    {23, "0 or 1 (default 1)"},
    {24, "0 or 1"},
    {25, "db16, 0 ... 144 (default 96)"},
    {26, "0 ... 16 (default 16)"},
    {27, "db16, 0 ... 192"},
    {28, "db16, -2080 ... 192"},
    {29, "loudspeaker angle in degrees, 5 ... 30 (default 10)"},
    {30, "Hz, 20 ... 20000"},
    {31, "0 or 1"},
    {32, "0 or 1"},
    {33, "0 or 1"},
    {34, "0 or 1"},
    {35, "0 or 1 (default 1)"},
    {36, "db16, 0 ... 96 (default 96)"},
    {37, "0 ... 16"},
    {38, "0 ... 16"},
    {39, "0 or 1"},
    {41, "0 ... 3"},
    {42, "Hz:Hz, 30 ... 90 and 90 ... 270"},
    {43, "db16, -480 ... 0"},
    {44, "-3 ... 0"},
    {45, "db16,db16,db16, each -480 ... 0"},
    {46, "Hz:Hz, 0 ... 375 and 281 ... 938"},
    {47, "0 or 1: the virtualizer, mapped with the endpoint to a channel mode"},
};

struct failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw failure{message};
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::optional<INT32> parse_int(const std::string& text) {
    if (text == "on" || text == "true") return 1;
    if (text == "off" || text == "false") return 0;
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
    return static_cast<INT32>(static_cast<UINT32>(value));
}

// Points "a:b:...,a:b:..." with `fields` numbers each; 0 takes any count of at least one.
std::vector<std::vector<UINT32>> parse_points(const std::string& text, std::size_t fields) {
    std::vector<std::vector<UINT32>> points;
    for (const std::string& point : split(text, ',')) {
        std::vector<UINT32> numbers;
        for (const std::string& field : split(point, ':')) {
            const auto value = parse_int(field);
            if (!value) return {};
            numbers.push_back(static_cast<UINT32>(*value));
        }
        if (fields != 0 && numbers.size() != fields) return {};
        points.push_back(std::move(numbers));
    }
    return points;
}

// The blob words of a readable value, or nothing when it is malformed.
std::optional<std::vector<UINT32>> blob_words(FxValueForm form, const std::string& text) {
    std::vector<UINT32> words;
    switch (form) {
        case FxValueForm::curve: {
            const auto points = parse_points(text, 2);
            if (points.empty()) return std::nullopt;
            const auto n = static_cast<UINT32>(points.size());
            words.push_back(n);
            for (std::size_t field = 0; field < 2; ++field) {
                words.push_back(n);
                for (const auto& p : points) words.push_back(p[field]);
            }
            return words;
        }
        case FxValueForm::curves8: {
            const auto points = parse_points(text, 0);
            if (points.empty()) return std::nullopt;
            for (const auto& p : points) {
                if (p.size() != 2 && p.size() != 9) return std::nullopt;
            }
            const auto n = static_cast<UINT32>(points.size());
            words.push_back(n);
            words.push_back(n);
            for (const auto& p : points) words.push_back(p[0]);
            for (std::size_t channel = 0; channel < 8; ++channel) {
                words.push_back(n);
                for (const auto& p : points) words.push_back(p.size() == 2 ? p[1] : p[1 + channel]);
            }
            return words;
        }
        case FxValueForm::thresholds: {
            const auto points = parse_points(text, 4);
            if (points.empty()) return std::nullopt;
            const auto n = static_cast<UINT32>(points.size());
            words.push_back(n);
            for (std::size_t field = 0; field < 4; ++field) {
                words.push_back(n);
                for (const auto& p : points) words.push_back(p[field]);
            }
            return words;
        }
        case FxValueForm::pair: {
            const auto points = parse_points(text, 2);
            if (points.size() != 1) return std::nullopt;
            return points[0];
        }
        case FxValueForm::values: {
            std::vector<UINT32> values;
            for (const std::string& field : split(text, ',')) {
                const auto value = parse_int(field);
                if (!value) return std::nullopt;
                values.push_back(static_cast<UINT32>(*value));
            }
            words = {static_cast<UINT32>(values.size()), static_cast<UINT32>(values.size())};
            words.insert(words.end(), values.begin(), values.end());
            return words;
        }
        default:
            return std::nullopt;
    }
}

// Writes one --set NAME=VALUE into the endpoint's store.
void apply_setting(engine::PropertyStore& store, const std::string& setting) {
    const std::size_t equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    const FxParameterInfo* info = nullptr;
    for (const FxParameterInfo& candidate : FxParameters()) {
        if (name == candidate.name) info = &candidate;
    }
    if (info == nullptr) fail("unknown parameter '" + name + "' (see --help)");
    if (equals == std::string::npos) fail("no value for '" + name + "': write " + name + "=VALUE");
    const std::string value = setting.substr(equals + 1);
    if (info->form == FxValueForm::integer || info->form == FxValueForm::virtualizer) {
        const auto number = parse_int(value);
        if (!number) fail("malformed value '" + value + "' for " + name + ": " + kParameterHelp.at(info->id));
        store.SetInt(FxParameterKey(info->id), *number);
        return;
    }
    const auto words = blob_words(info->form, value);
    if (!words) fail("malformed value '" + value + "' for " + name + ": " + kParameterHelp.at(info->id));
    store.SetBlob(FxParameterKey(info->id), *words);
}

std::string parameter_list() {
    std::string text = "Parameters for --set NAME=VALUE (db16 is 1/16 dB; blobs are written as points):\n";
    for (const FxParameterInfo& info : FxParameters()) {
        char line[200];
        std::snprintf(line, sizeof line, "  %-26s %s\n", info.name, kParameterHelp.at(info.id));
        text += line;
    }
    text +=
        "Without virtualizer_enable in the store the APO switches its standard feature group on.\n"
        "Example: --set leveller_enable=1 --set eq_curve=100:96,1000:0\n";
    return text;
}

const char* effect_name(REFGUID effect) {
    struct named {
        const GUID* id;
        const char* name;
    };
    static const named names[] = {
        {&AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION, "speaker protection"},
        {&AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION, "speaker compensation"},
        {&AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION, "dynamic range compression"},
        {&AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER, "loudness equalizer"},
        {&AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND, "virtual surround"},
        {&AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES, "virtual headphones"},
        {&AUDIO_EFFECT_TYPE_EQUALIZER, "equalizer"},
    };
    for (const named& n : names) {
        if (IsEqualGUID(*n.id, effect)) return n.name;
    }
    return "unknown effect";
}

std::string hresult_text(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// An output file that only takes the target's name once it is complete.
class pending_output {
  public:
    pending_output(const std::filesystem::path& target, int rate, int channels) : m_target(target) {
        m_temporary = target;
        m_temporary += ".partial-" + std::to_string(getpid());
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        m_file = sf_open(m_temporary.c_str(), SFM_WRITE, &info);
        if (m_file == nullptr) fail("cannot write " + target.string() + ": " + sf_strerror(nullptr));
        // No peak chunk: it carries the time of writing, and the same audio must give the same file.
        sf_command(m_file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
    ~pending_output() {
        if (m_file != nullptr) sf_close(m_file);
        if (!m_committed) {
            std::error_code ignored;
            std::filesystem::remove(m_temporary, ignored);
        }
    }
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;

    void write(const float* frames, sf_count_t count) {
        if (sf_writef_float(m_file, frames, count) != count) {
            fail("cannot write " + m_target.string() + ": " + sf_strerror(m_file));
        }
    }
    void commit() {
        const int closed = sf_close(m_file);
        m_file = nullptr;
        if (closed != 0) fail("cannot write " + m_target.string() + ": " + sf_error_number(closed));
        std::error_code error;
        std::filesystem::rename(m_temporary, m_target, error);
        if (error) fail("cannot write " + m_target.string() + ": " + error.message());
        m_committed = true;
    }

  private:
    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    SNDFILE* m_file = nullptr;
    bool m_committed = false;
};

struct options {
    std::string input;
    std::string output;
    std::string endpoint = "speakers";
    UINT32 channels = 0;
    UINT32 period = 0;
    std::string effects = "on";
    std::vector<std::string> settings;
};

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) return true;
    return std::filesystem::weakly_canonical(a, error) == std::filesystem::weakly_canonical(b, error);
}

int render(const options& opt) {
    if (same_file(opt.input, opt.output)) fail("OUT must not be IN");

    SF_INFO info{};
    SNDFILE* input = sf_open(opt.input.c_str(), SFM_READ, &info);
    if (input == nullptr) fail("cannot read " + opt.input + ": " + sf_strerror(nullptr));
    struct closer {
        SNDFILE* file;
        ~closer() { sf_close(file); }
    } close_input{input};

    const auto file_channels = static_cast<UINT32>(info.channels);
    const UINT32 channels = opt.channels != 0 ? opt.channels : file_channels;
    if (channels < file_channels) {
        fail("--channels " + std::to_string(channels) + " is fewer than the file's " +
             std::to_string(file_channels) + " channels");
    }
    if (channels > kMaxEndpointChannels) fail("an endpoint has at most 8 channels");
    const auto rate = static_cast<UINT32>(info.samplerate);
    const UINT32 period = opt.period != 0 ? opt.period : (rate + 50) / 100;

    pending_output output(opt.output, info.samplerate, static_cast<int>(channels));

    engine::AudioService service;
    engine::EndpointConfig config;
    config.id = engine::Widen("{0.0.0.00000000}.{apo-render}");
    config.endpointGuid = engine::Widen("{7A0D6E1C-4F1B-4C36-9B7A-0E0D1A7E5B01}");
    config.formFactor = opt.endpoint == "headphones" ? Headphones : Speakers;
    CComPtr<engine::Endpoint> endpoint = service.AddEndpoint(config);
    endpoint->FxStore()->SetUInt(PKEY_FxOnOff, opt.effects == "on" ? 1 : 0);
    for (const std::string& setting : opt.settings) apply_setting(*endpoint->EndpointStore(), setting);

    engine::Stream stream(endpoint);
    HRESULT hr = stream.Create();
    if (FAILED(hr)) fail("cannot create the APO: " + hresult_text(hr));
    // The offload probe writes its progress to the hosting process's standard output; the stand-in
    // driver runs nothing, so those lines say nothing here and are dropped.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int discard = open("/dev/null", O_WRONLY);
    dup2(discard, STDOUT_FILENO);
    close(discard);
    hr = stream.Initialize();
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    if (FAILED(hr)) fail("the APO refused to initialize: " + hresult_text(hr));
    hr = stream.Negotiate(rate, channels);
    if (hr != S_OK) {
        fail("the APO refuses " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
             " channels: " + hresult_text(hr));
    }
    hr = stream.Lock(period);
    if (FAILED(hr)) fail("the APO refused the lock: " + hresult_text(hr));

    HNSTIME latency = 0;
    stream.object()->GetLatency(&latency);
    const auto delay =
        static_cast<sf_count_t>(std::llround(static_cast<double>(latency) * rate / kHundredNanoseconds));

    const sf_count_t total = info.frames;
    std::vector<float> frames(static_cast<std::size_t>(period) * file_channels);
    const bool terminal = isatty(fileno(stderr)) != 0;
    const auto started = std::chrono::steady_clock::now();
    float peak = 0.0f;
    sf_count_t read_total = 0;
    sf_count_t skipped = 0;
    sf_count_t written = 0;
    int shown = -1;

    while (written < total) {
        // The file, then silence until the delayed end has come out.
        sf_count_t got = 0;
        if (read_total < total) {
            got = sf_readf_float(input, frames.data(), period);
            if (got <= 0) fail("cannot read " + opt.input + ": " + sf_strerror(input));
            read_total += got;
        }
        float* in = stream.input();
        for (UINT32 f = 0; f < period; ++f) {
            for (UINT32 c = 0; c < channels; ++c) {
                in[f * channels + c] = f < got && c < file_channels ? frames[f * file_channels + c] : 0.0f;
            }
        }
        stream.Process(period, BUFFER_VALID);
        sf_count_t from = 0;
        if (skipped < delay) {
            from = std::min<sf_count_t>(delay - skipped, period);
            skipped += from;
        }
        const sf_count_t count = std::min<sf_count_t>(period - from, total - written);
        if (count > 0) {
            const float* out = stream.output() + from * channels;
            for (sf_count_t i = 0; i < count * channels; ++i) peak = std::max(peak, std::fabs(out[i]));
            output.write(out, count);
            written += count;
        }
        const int percent = total > 0 ? static_cast<int>(100 * written / total) : 100;
        if (terminal && percent != shown) {
            std::fprintf(stderr, "\rapo-render: %3d%%", percent);
            shown = percent;
        }
    }
    if (terminal) std::fprintf(stderr, "\r");
    output.commit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    CComPtr<IAudioSystemEffects2> fx;
    stream.apo()->QueryInterface(IID_IAudioSystemEffects2, reinterpret_cast<void**>(&fx));
    GUID* effects = nullptr;
    UINT count = 0;
    std::string list;
    if (fx != nullptr && SUCCEEDED(fx->GetEffectsList(&effects, &count, nullptr))) {
        for (UINT i = 0; i < count; ++i) list += (i ? ", " : "") + std::string(effect_name(effects[i]));
        CoTaskMemFree(effects);
    }
    const double audio_seconds = static_cast<double>(total) / rate;
    std::printf("effects: %s\n", list.empty() ? "none" : list.c_str());
    std::printf("latency: %lld frames (%.2f ms)\n", static_cast<long long>(delay),
                static_cast<double>(latency) / 1e4);
    std::printf("peak: %.2f dBFS\n", peak > 0.0f ? 20.0 * std::log10(peak) : -INFINITY);
    std::printf("speed: %.1fx real time (%.2f s of audio in %.2f s)\n",
                seconds > 0 ? audio_seconds / seconds : 0.0, audio_seconds, seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    CLI::App app{"Plays an audio file through the APO as the audio service would, and writes float WAV."};
    app.footer(parameter_list());
    app.add_option("IN", opt.input, "input file (any format that libsndfile reads)")->required();
    app.add_option("OUT", opt.output, "output file, float WAV of the input's length")->required();
    app.add_option("--endpoint", opt.endpoint, "endpoint form factor")
        ->check(CLI::IsMember({"speakers", "headphones"}))
        ->capture_default_str();
    app.add_option("--channels", opt.channels, "endpoint channels, 1 to 8 (default: the file's)");
    app.add_option("--period", opt.period, "engine period in frames (default: 10 ms)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--effects", opt.effects, "the effects gate")
        ->check(CLI::IsMember({"on", "off"}))
        ->capture_default_str();
    app.add_option("--set", opt.settings, "NAME=VALUE, a parameter in the endpoint's store (list below)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);
        std::fprintf(stderr, "apo-render: %s\n", error.what());
        return 2;
    }
    try {
        return render(opt);
    } catch (const failure& error) {
        std::fprintf(stderr, "apo-render: %s\n", error.message.c_str());
        return 1;
    }
}
