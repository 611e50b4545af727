// The driver behind an endpoint, answering the offload property set as a hostile driver may: the
// result code of every request, the bytes it writes and the byte count it reports come from the
// input, and so do the endpoint's software-IO pin and the indices that the payload names. The probe
// must send well-formed requests, hand over buffers as long as it says, read nothing beyond the bytes
// it was given, and reach the result and print the lines that the answers call for. A model of the
// probe, below, walks the requests the driver saw and says what each answer leads to.
//
// Input layout (read front to back; missing bytes read as zero):
//   operation: 0 the probe of an endpoint, 1 the search over candidate pins, 2 the connector query,
//              3 the property operations; then its operands (see run)
//   then the driver's answers, one per request in the order the requests arrive (see read_answer).
// fuzz/make_seeds.py writes seeds in this layout.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "apo/apo.h"
#include "apo/offload.h"
#include "engine/engine.h"
#include "input_reader.h"

namespace {

using fuzz::input_reader;

// The largest module list and connector answer the probe believes.
constexpr ULONG max_list_bytes = sizeof(OffloadModuleListHeader) + 4096 * sizeof(OffloadModuleDescriptor);
constexpr ULONG max_connector_bytes = 1 << 20;
// Bounds the entries that a generated list really holds; the Count word in its header may still
// claim far more.
constexpr std::size_t max_entries = 12;
constexpr int max_operations = 8;
// Only the low 16 bits of the configured pin are expected in requests: a configured 0x00030005
// must arrive as pin 5.
constexpr UINT32 pin_id_mask = 0xFFFF;

// DRIVER_FUZZ_TRACE=1 prints every request and answer, for reading a failing input.
const bool tracing = std::getenv("DRIVER_FUZZ_TRACE") != nullptr;

// Does not return, so code after a check can rely on what was checked, as take does when it
// indexes the log after its bound test.
[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    fuzz::fail("driver_fuzz", what, a, b);
}

// One request as the driver saw it, and what it answered.
struct exchange {
    std::vector<BYTE> request;
    // Kept apart from the length because a non-null pointer may come with zero bytes; take
    // compares both.
    bool with_data = false;
    ULONG data_bytes = 0;
    std::vector<BYTE> sent;  // the data of a SET request
    HRESULT result = S_OK;
    // Never longer than data_bytes, and empty for size queries and SET requests.
    std::vector<BYTE> written;  // what the driver put at the start of the data buffer
    // Independent of written: it may claim fewer or more bytes than were stored, even more than
    // the buffer holds.
    ULONG returned = 0;
};

// Code 0 gives S_OK, so an input that has run out keeps answering with success. S_FALSE and 2 are
// successes other than S_OK, which show whether a caller tests FAILED or compares with S_OK. Code
// 20 picks entry 20 % 14 = 6, E_FAIL; code 255 takes a raw 32-bit result instead.
HRESULT read_result(input_reader& r) {
    static const HRESULT results[] = {S_OK,
                                      S_OK,
                                      S_OK,
                                      S_OK,
                                      S_FALSE,
                                      static_cast<HRESULT>(2),
                                      E_FAIL,
                                      E_INVALIDARG,
                                      E_NOTIMPL,
                                      E_OUTOFMEMORY,
                                      HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND),
                                      HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                                      HRESULT_FROM_WIN32(122),   // the buffer is too small
                                      HRESULT_FROM_WIN32(234)};  // more data is available
    const std::uint8_t code = r.u8();
    return code == 255 ? static_cast<HRESULT>(r.u32()) : results[code % std::size(results)];
}

// A text field: short, filling all 64 bytes with no NUL, or raw bytes.
void read_text(input_reader& r, char (&text)[kOffloadTextBytes]) {
    switch (r.u8() % 3) {
        case 0: {
            // At most 63 characters are set and the rest is left alone; the caller passes a zeroed
            // entry, so a NUL always follows. The characters run from '!' to '~'.
            const std::size_t n = r.u8() % kOffloadTextBytes;
            for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('!' + r.u8() % 94);
            break;
        }
        case 1:
            // With no NUL inside the field, a reader that does not stop at the field's end runs on
            // into whatever follows it.
            for (char& c : text) c = static_cast<char>('!' + r.u8() % 94);
            break;
        default:
            for (char& c : text) c = static_cast<char>(r.u8());
            break;
    }
}

// A module list: entries with the offload module id, a near miss or other ids, and header words
// that may claim any size and count.
std::vector<BYTE> read_module_list(input_reader& r) {
    const std::size_t n = r.u8() % (max_entries + 1);
    std::vector<BYTE> list(sizeof(OffloadModuleListHeader) + n * sizeof(OffloadModuleDescriptor));
    // The header starts out truthful; the two choices below may then falsify size and count
    // separately, while the bytes really present stay the same.
    OffloadModuleListHeader header{static_cast<UINT32>(list.size()), static_cast<UINT32>(n)};
    if (r.u8() % 2 != 0) header.TotalSize = r.u32();
    switch (r.u8() % 4) {
        case 1:
            header.Count = r.u32();
            break;
        case 2:
            // Claims between 1 and 256 entries more than the list holds.
            header.Count = static_cast<UINT32>(n + 1 + r.u8());
            break;
        case 3:
            header.Count = 0xFFFFFFFF;
            break;
        default:
            break;
    }
    std::memcpy(list.data(), &header, sizeof header);
    for (std::size_t k = 0; k < n; ++k) {
        OffloadModuleDescriptor entry{};
        const std::uint8_t type = r.u8();
        // Types 0 to 2 have names in the model, 3 is the first without one, and code 255 allows
        // any 32-bit value.
        entry.Type = type == 255 ? r.u32() : type % 4u;
        entry.Id = kOffloadModuleId;
        switch (r.u8() % 3) {
            case 1:
                // Flips the lowest bit of one of the last eight bytes of the id, so a comparison
                // that skips any of those bytes would take this entry for the right module.
                entry.Id.Data4[r.u8() % 8] ^= 1;
                break;
            case 2:
                entry.Id.Data1 = r.u32();
                break;
            default:
                break;
        }
        read_text(r, entry.Name);
        read_text(r, entry.Version);
        std::memcpy(list.data() + sizeof header + k * sizeof entry, &entry, sizeof entry);
    }
    return list;
}

// Selectors 0 and 1 report the honest size. The boundary values sit on and beside the limits: with
// an 8-byte header and 148-byte entries, 156 and 304 are lists of exactly one and two entries, and
// 155 and 157 miss by a byte.
ULONG read_size(input_reader& r, std::size_t honest) {
    static constexpr ULONG boundaries[] = {0,
                                           1,
                                           7,
                                           8,
                                           9,
                                           155,
                                           156,
                                           157,
                                           304,
                                           max_list_bytes,
                                           max_list_bytes + 1,
                                           max_connector_bytes,
                                           max_connector_bytes + 1,
                                           0x7FFFFFFF,
                                           0xFFFFFFFF};
    switch (r.u8() % 4) {
        case 2:
            return r.pick(boundaries);
        case 3:
            return r.u32();
        default:
            return static_cast<ULONG>(honest);
    }
}

// The driver: each request is checked for what a driver relies on, answered from the input and kept.
struct scripted_driver {
    // The same reader that run takes its operands from, so an answer uses the bytes right after
    // whatever was read before the request. Changing the order of any read changes the meaning of
    // existing inputs.
    input_reader& r;
    std::vector<exchange> log;
    // Kept between two requests: the size query generates the list, and a later read hands out the
    // same bytes. Each new size query for the list replaces it.
    std::vector<BYTE> pending_list;  // the list whose size the last size query gave

    // Draws one answer from the input without touching the caller's buffer; answer does the
    // copying. The result is read first and does not cut the rest short, so a failing request may
    // still write data and report a count.
    exchange read_answer(ULONG id, bool is_set, void* data, ULONG data_bytes) {
        exchange e;
        e.result = read_result(r);
        // Nothing can be written without a buffer, so the answer consists of a result and a size
        // alone. The honest size is that of a freshly generated list, or any 16-bit number for
        // other properties.
        if (data == nullptr) {  // a size query
            std::size_t honest = 0;
            if (id == KSPROPERTY_OFFLOAD_MODULE_LIST) {
                pending_list = read_module_list(r);
                honest = pending_list.size();
            } else {
                honest = r.u16();
            }
            e.returned = read_size(r, honest);
            return e;
        }
        if (!is_set) {
            std::vector<BYTE> content;
            switch (r.u8() % 4) {
                case 0:  // what the request asks for
                    if (id == KSPROPERTY_OFFLOAD_VERSION) {
                        const std::uint8_t version = r.u8();
                        // An initializer list in braces is evaluated from left to right, which
                        // fixes the order in which these bytes are taken from the input. Version
                        // codes below 192 give the expected protocol number, the others a byte
                        // from the input.
                        content = {version < 192 ? kOffloadProtocolVersion : r.u8(), r.u8(), r.u8(), r.u8(),
                                   r.u8()};
                    } else if (id == KSPROPERTY_OFFLOAD_MODULE_LIST) {
                        content = pending_list;
                    } else {
                        const std::uint8_t enabled = r.u8();
                        // Codes below 160 answer 1, codes 160 to 191 answer 0, and higher ones
                        // answer themselves, so a flag such as 200 is neither 0 nor 1.
                        content = {static_cast<BYTE>(enabled < 160 ? 1 : enabled < 192 ? 0 : enabled)};
                    }
                    break;
                case 1:  // raw bytes
                    content.resize(r.u16());
                    for (BYTE& b : content) b = r.u8();
                    break;
                case 2:  // nothing
                    break;
                default: {  // one byte over part or all of the buffer
                    static constexpr ULONG fills[] = {0xFFFFFFFF, 1, 5, 8, 156, 304};
                    // The fill 0xFFFFFFFF always loses to data_bytes and so covers the whole
                    // buffer; the smaller fills can leave its tail unwritten.
                    const ULONG n = std::min(data_bytes, r.pick(fills));
                    content.assign(n, r.u8());
                    break;
                }
            }
            // Keeps the copy in answer within the buffer: a 304-byte list read into a 156-byte
            // buffer is cut to 156 bytes.
            if (content.size() > data_bytes) content.resize(data_bytes);
            e.written = std::move(content);
        }
        // The reported count is chosen apart from the content. Selectors 0 to 2 tell the truth,
        // while 6 claims one byte more than was written, which for a full buffer is one more than
        // it holds.
        switch (r.u8() % 8) {
            case 3:
                e.returned = 0;
                break;
            case 4:
                e.returned = data_bytes;
                break;
            case 5:
                e.returned = 0xFFFFFFFF;
                break;
            case 6:
                e.returned = static_cast<ULONG>(e.written.size() + 1);
                break;
            case 7:
                e.returned = r.u32();
                break;
            default:
                e.returned = static_cast<ULONG>(e.written.size());
                break;
        }
        return e;
    }

    // Validates the request before reading any of it, then draws the answer, logs both and fills
    // the caller's buffer. The checks come first because the copies below trust the lengths given.
    HRESULT answer(PKSPROPERTY property, ULONG property_bytes, void* data, ULONG data_bytes,
                   ULONG* returned) {
        if (property == nullptr || returned == nullptr) fail("a request without its record or byte count");
        // The length is tested first so that Flags and Id can be read below. The sanitizer call
        // returns the first poisoned address in the range, or null when the whole range may be
        // accessed.
        if (property_bytes < sizeof(KSPROPERTY) ||
            __asan_region_is_poisoned(property, property_bytes) != nullptr)
            fail("a request record shorter than its length", property_bytes);
        // A null buffer must come with length zero; any other buffer must be accessible over its
        // full stated length.
        if (data == nullptr ? data_bytes != 0 : __asan_region_is_poisoned(data, data_bytes) != nullptr)
            fail("a data buffer shorter than its length", data_bytes);
        const bool is_set = (property->Flags & KSPROPERTY_TYPE_SET) != 0;
        exchange e = read_answer(property->Id, is_set, data, data_bytes);
        const auto* request = reinterpret_cast<const BYTE*>(property);
        e.request.assign(request, request + property_bytes);
        e.with_data = data != nullptr;
        e.data_bytes = data_bytes;
        if (is_set && data != nullptr) {
            const auto* sent = static_cast<const BYTE*>(data);
            e.sent.assign(sent, sent + data_bytes);
        }
        // Non-empty content implies a buffer at least that long, since read_answer writes nothing
        // for a null one and cuts the rest to size. The test also keeps a null pointer away from
        // memcpy.
        if (!e.written.empty()) std::memcpy(data, e.written.data(), e.written.size());
        *returned = e.returned;
        if (tracing)
            std::fprintf(stderr,
                         "request id %lu, %lu bytes, data %lu: result 0x%x, %zu written, %lu returned\n",
                         static_cast<unsigned long>(property->Id), static_cast<unsigned long>(property_bytes),
                         static_cast<unsigned long>(data_bytes), static_cast<unsigned>(e.result),
                         e.written.size(), static_cast<unsigned long>(e.returned));
        // Comes after the trace, which still needs the contents of e. Growing the log can move its
        // entries, so a reference from take is good only until the next request.
        log.push_back(std::move(e));
        return log.back().result;
    }
};

// The probe as the answers should lead it: the requests it sends, the lines it prints, its result.
struct probe_model {
    // Refers to the driver's own log, so the driver must outlive the model. The model only reads
    // it.
    const std::vector<exchange>& log;
    // Index of the first request not yet accounted for; after the walk it must equal the log's
    // size.
    std::size_t next = 0;
    std::string text;

    // The member function's hidden this is argument 1, hence the attribute's 2 and 3. Text is
    // appended by length and not up to a NUL, so a zero byte printed with %c is kept and compared.
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char buffer[512];
        va_list arguments;
        va_start(arguments, format);
        const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the full text would need, or a negative value on error; the
        // clamp limits the append to the 0 to 511 characters that the buffer can hold.
        text.append(buffer, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof buffer) - 1)));
        text.push_back('\n');
    }

    // The next request, which must be the one named.
    const exchange& take(REFGUID set, ULONG id, ULONG flags, UINT32 pin, std::size_t bytes, bool with_data,
                         ULONG data_bytes, UINT32 module_type = 0, const GUID& module_id = GUID_NULL) {
        if (next >= log.size()) fail("a request that the answers call for was not sent", id);
        const exchange& e = log[next++];
        // The exact length is settled before any record is copied out; callers ask for at least a
        // KSP_PIN, so the copy below stays inside the request.
        if (e.request.size() != bytes) fail("request length", id, static_cast<long>(e.request.size()));
        KSP_PIN header;
        std::memcpy(&header, e.request.data(), sizeof header);
        if (!IsEqualGUID(header.Property.Set, set) || header.Property.Id != id ||
            header.Property.Flags != flags)
            fail("request property", id, header.Property.Id);
        if (header.PinId != pin || header.Reserved != 0) fail("request pin", header.PinId, pin);
        // The record types share their leading fields, so a longer request is also checked as each
        // shorter one. A request for the enabled flag, for example, passes through the pin,
        // processing mode and module checks in turn.
        if (bytes >= sizeof(OffloadModuleListRequest)) {
            OffloadModuleListRequest list;
            std::memcpy(&list, e.request.data(), sizeof list);
            if (!IsEqualGUID(list.ProcessingMode, AUDIO_SIGNALPROCESSINGMODE_DEFAULT))
                fail("request processing mode", id);
        }
        if (bytes >= sizeof(OffloadModuleRequest)) {
            OffloadModuleRequest module;
            std::memcpy(&module, e.request.data(), sizeof module);
            if (module.ModuleType != module_type || !IsEqualGUID(module.ModuleId, module_id))
                fail("request module", id, module.ModuleType);
        }
        // For the second request of a size-then-read pair, this demands a buffer of exactly the
        // size the driver reported.
        if (e.with_data != with_data || e.data_bytes != data_bytes)
            fail("request data buffer", id, static_cast<long>(e.data_bytes));
        return e;
    }

    // The id and type mean something only when the result is a success; failures leave them zero.
    struct found {
        HRESULT result;
        GUID id;
        UINT32 type;
    };

    // Follows version, list size and list contents, stopping at the first answer that rules the
    // pin out. Failures are judged with FAILED, so S_FALSE lets the walk go on, and a driver's
    // failure code is handed back unchanged.
    found find_module(UINT32 pin) {
        static const char* const type_names[] = {"SFX", "MFX", "EFX"};
        line("Using pin id: %u", pin);
        line("Testing PP API; comparing versions...");
        const exchange& version = take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_VERSION, KSPROPERTY_TYPE_GET,
                                       pin, sizeof(KSP_PIN), true, kOffloadVersionBytes);
        if (FAILED(version.result)) {
            line("Failed to retrieve version! Result: 0x%x", static_cast<unsigned>(version.result));
            return {version.result, {}, 0};
        }
        // An answer that wrote nothing counts as version 0, so the probe must not read leftover
        // memory here. The reported byte count plays no part.
        const BYTE number = version.written.empty() ? 0 : version.written[0];
        if (number != kOffloadProtocolVersion) {
            line("Version mismatch! %c", static_cast<char>(number));
            return {E_FAIL, {}, 0};
        }
        line("Obtaining modules list...");
        const exchange& size = take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_MODULE_LIST, KSPROPERTY_TYPE_GET,
                                    pin, sizeof(OffloadModuleListRequest), false, 0);
        if (FAILED(size.result)) {
            line("Failed to retrieve modules list size! Result: 0x%x", static_cast<unsigned>(size.result));
            return {size.result, {}, 0};
        }
        const ULONG bytes = size.returned;
        // A size that cannot hold a header, or is beyond the limit, ends the walk without a line
        // and without a second request.
        if (bytes < sizeof(OffloadModuleListHeader) || bytes > max_list_bytes) return {E_FAIL, {}, 0};
        const exchange& read = take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_MODULE_LIST, KSPROPERTY_TYPE_GET,
                                    pin, sizeof(OffloadModuleListRequest), true, bytes);
        if (FAILED(read.result)) {
            line("Failed to read modules list! Result: 0x%x", static_cast<unsigned>(read.result));
            return {read.result, {}, 0};
        }
        // The count is limited to the buffer: a report of 0xFFFFFFFF for a 304-byte buffer counts
        // as 304.
        const ULONG got = std::min(read.returned, bytes);
        // Bytes that the driver claims but did not write read as zero, so the probe's own buffer
        // has to start zeroed for its lines to match.
        std::vector<BYTE> list(bytes, 0);
        std::copy(read.written.begin(), read.written.end(), list.begin());
        OffloadModuleListHeader header;
        std::memcpy(&header, list.data(), sizeof header);
        line("Modules count: %u modules size: %u", header.Count, header.TotalSize);
        // Tested after the count line, so that line is expected even when the driver reports fewer
        // bytes than a header.
        if (got < sizeof header) return {E_FAIL, {}, 0};
        // Counts only entries that arrived whole. With an 8-byte header and 148-byte entries, 303
        // bytes give (303 - 8) / 148 = 1 entry and 304 give 2, so a Count of 0xFFFFFFFF stops
        // there. TotalSize is printed but limits nothing.
        const ULONG whole = (got - ULONG(sizeof header)) / ULONG(sizeof(OffloadModuleDescriptor));
        for (ULONG k = 0; k < std::min<ULONG>(header.Count, whole); ++k) {
            OffloadModuleDescriptor entry;
            std::memcpy(&entry, list.data() + sizeof header + k * sizeof entry, sizeof entry);
            // Printed before the id is compared, so the matching entry gets a line too. Both texts
            // may fill their field without a NUL, so their length is capped at the field size.
            line(", type %s, version %.*s, name %.*s",
                 entry.Type < 3 ? type_names[entry.Type] : "Unknown module type",
                 static_cast<int>(strnlen(entry.Version, kOffloadTextBytes)), entry.Version,
                 static_cast<int>(strnlen(entry.Name, kOffloadTextBytes)), entry.Name);
            // The first match ends the scan, and later entries are neither printed nor considered.
            if (IsEqualGUID(entry.Id, kOffloadModuleId)) return {S_OK, entry.Id, entry.Type};
        }
        return {E_FAIL, {}, 0};
    }

    // Carries the type and id found in the list into the request for the enabled flag, so a probe
    // that sends a type other than the listed one is caught.
    HRESULT probe_endpoint(UINT32 pin) {
        const found module = find_module(pin);
        if (FAILED(module.result)) return module.result;
        const exchange& enabled =
            take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_MODULE_ENABLED, KSPROPERTY_TYPE_GET, pin,
                 sizeof(OffloadModuleRequest), true, 1, module.type, module.id);
        if (FAILED(enabled.result)) return enabled.result;
        // Any nonzero byte means enabled, and the driver's success code is passed on as it is, so
        // S_FALSE stays S_FALSE. A success that wrote nothing counts as disabled.
        return enabled.written.empty() || enabled.written[0] == 0 ? E_FAIL : enabled.result;
    }

    // Asks for the size, then for that many bytes. Sizes from 1 to the limit lead to the second
    // request, whose result is returned whatever it wrote. No line is expected.
    HRESULT connector_query(UINT32 pin) {
        const exchange& size =
            take(KSPROPSETID_OffloadConnector, 0, KSPROPERTY_TYPE_GET, pin, sizeof(KSP_PIN), false, 0);
        if (FAILED(size.result)) return size.result;
        if (size.returned == 0 || size.returned > max_connector_bytes) return E_FAIL;
        return take(KSPROPSETID_OffloadConnector, 0, KSPROPERTY_TYPE_GET, pin, sizeof(KSP_PIN), true,
                    size.returned)
            .result;
    }
};

// The standard output of a call, caught in memory.
struct captured_output {
    // Members are initialized in this order, which matters: text and length must be set before
    // open_memstream receives their addresses, and saved must hold the real stdout before the
    // constructor replaces it.
    char* text = nullptr;
    std::size_t length = 0;
    FILE* saved = stdout;
    FILE* stream = open_memstream(&text, &length);
    captured_output() {
        if (stream == nullptr) fail("no memory stream");
        stdout = stream;
    }
    // Restores stdout before closing, so nothing later prints to a closed stream. The close brings
    // text and length up to date, so the string is built after it; the null stream tells the
    // destructor that this has been done.
    std::string finish() {
        stdout = saved;
        std::fclose(stream);
        stream = nullptr;
        return std::string(text, length);
    }
    ~captured_output() {
        if (stream != nullptr) finish();
        // The buffer that open_memstream allocates belongs to the caller and outlives the stream.
        std::free(text);
    }
};

// Mostly 0, the only index that exists here. Codes 224 to 254 give 1 to 31, and 255 gives any
// 32-bit value.
UINT read_index(input_reader& r) {
    const std::uint8_t code = r.u8();
    if (code < 224) return 0;
    return code == 255 ? r.u32() : code - 223u;
}

// The property operations that no path calls: each is one request whose record and data must be as
// the operation says, and whose result is the driver's.
void run_property_operations(input_reader& r, scripted_driver& driver, IKsControl* control,
                             probe_model& model) {
    // Each step reads its operands before its call, and the call then reads the driver's answer,
    // so the two alternate in the input.
    for (int step = 0; step < max_operations && !r.done(); ++step) {
        const std::uint8_t which = r.u8() % 6;
        const UINT32 pin = r.u16();
        const UINT32 type = r.u8() == 255 ? r.u32() : 0;
        GUID module = kOffloadModuleId;
        module.Data1 ^= r.u8();
        const BYTE argument = r.u8();
        const UINT32 word = r.u32();
        // The low half is read in a statement of its own because the operands of | have no fixed
        // evaluation order. Low 1 and high 2 give 0x200000001.
        const UINT64 low = r.u32();
        const UINT64 value = UINT64(r.u32()) << 32 | low;
        HRESULT result = S_OK;
        HRESULT expected = S_OK;
        switch (which) {
            case 0: {
                BYTE answer = 0;
                result = OffloadPropertyGet2(&answer, control, pin, module, type, argument);
                const exchange& e =
                    model.take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_PARAM_BYTE, KSPROPERTY_TYPE_GET, pin,
                               sizeof(OffloadByteRequest), true, 1, type, module);
                // The argument byte must follow the module record directly.
                if (e.request[sizeof(OffloadModuleRequest)] != argument) fail("byte request argument");
                expected = e.result;
                break;
            }
            case 1: {
                result = OffloadPropertySet2(BYTE(word), control, pin, module, type, argument);
                const exchange& e =
                    model.take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_PARAM_BYTE, KSPROPERTY_TYPE_SET, pin,
                               sizeof(OffloadByteRequest), true, 1, type, module);
                if (e.request[sizeof(OffloadModuleRequest)] != argument || e.sent[0] != BYTE(word))
                    fail("byte request data");
                expected = e.result;
                break;
            }
            case 2: {
                auto block = std::make_unique<OffloadParameterBlock>();
                result = OffloadPropertyGet3(block.get(), word, control, pin, module, type, argument);
                const exchange& e = model.take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_PARAM_BLOCK,
                                               KSPROPERTY_TYPE_GET, pin, sizeof(OffloadBlockRequest), true,
                                               sizeof(OffloadParameterBlock), type, module);
                OffloadBlockRequest request;
                std::memcpy(&request, e.request.data(), sizeof request);
                if (request.Argument != word || request.ByteArgument != argument)
                    fail("block request arguments");
                expected = e.result;
                break;
            }
            case 3: {
                static constexpr UINT32 lengths[] = {
                    0, 1, 4, 63999, kOffloadBlockDataBytes, kOffloadBlockDataBytes + 1, 0xFFFFFFFF};
                const std::uint8_t code = r.u8();
                const UINT32 length = code < 128 ? code : r.pick(lengths);
                // A null pointer is tried only with a nonzero length: code 8 with an odd word
                // passes null and claims 8 bytes.
                const bool null_data = (word & 1) != 0 && length != 0 && code % 8 == 0;
                // For a length of 0xFFFFFFFF only one byte more than the limit exists, so the
                // operation has to refuse the length before it reads that far.
                std::vector<BYTE> data(std::min<UINT32>(length, kOffloadBlockDataBytes + 1));
                // Neighbouring bytes differ by 7 modulo 256, so data copied from the wrong offset
                // does not match.
                for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + argument);
                result = OffloadPropertySet3(word, null_data ? nullptr : data.data(), length, control, pin,
                                             module, type, argument);
                // Null is judged before length, so a null pointer with an oversized length must
                // give E_POINTER. Neither refusal may send a request, and take is not called for
                // them.
                if (null_data) {
                    expected = E_POINTER;
                } else if (length > kOffloadBlockDataBytes) {
                    expected = E_INVALIDARG;
                } else {
                    const exchange& e = model.take(KSPROPSETID_Offload, KSPROPERTY_OFFLOAD_PARAM_BLOCK,
                                                   KSPROPERTY_TYPE_SET, pin, sizeof(OffloadBlockRequest),
                                                   true, sizeof(OffloadParameterBlock), type, module);
                    UINT32 sent_length = 0;
                    std::memcpy(&sent_length, e.sent.data(), sizeof sent_length);
                    // The block must hold a 4-byte length, the data, then zeros to its end. For
                    // length 5 that is data in bytes 4 to 8 and zeros from byte 9, so leftover
                    // memory sent to the driver is caught.
                    if (sent_length != length ||
                        !std::equal(data.begin(), data.begin() + length, e.sent.begin() + 4) ||
                        std::any_of(e.sent.begin() + 4 + length, e.sent.end(), [](BYTE b) { return b != 0; }))
                        fail("block request data", static_cast<long>(sent_length), static_cast<long>(length));
                    expected = e.result;
                }
                break;
            }
            default: {
                const ULONG id = which == 4 ? KSPROPERTY_OFFLOAD_PARAM_4 : KSPROPERTY_OFFLOAD_PARAM_5;
                result = which == 4 ? OffloadPropertySet4(value, control, pin, module, type)
                                    : OffloadPropertySet5(value, control, pin, module, type);
                const exchange& e =
                    model.take(KSPROPSETID_Offload, id, KSPROPERTY_TYPE_SET, pin,
                               sizeof(OffloadModuleRequest), true, sizeof value, type, module);
                UINT64 sent = 0;
                std::memcpy(&sent, e.sent.data(), sizeof sent);
                if (sent != value) fail("eight-byte request data");
                expected = e.result;
                break;
            }
        }
        // Compared at every step, because run's own result and expected values stay S_OK for this
        // operation.
        if (result != expected) fail("property operation result", result, expected);
    }
    (void)driver;
}

void run(const std::uint8_t* data, std::size_t size) {
    input_reader r(data, size);
    scripted_driver driver{r, {}, {}};
    probe_model model{driver.log, 0, {}};
    const std::uint8_t operation = r.u8() % 4;

    engine::EndpointConfig config;
    config.id = engine::Widen("{0.0.0.00000000}.{fuzz}");
    config.softwareIoPin = r.u32();
    config.driver.answer = [&driver](PKSPROPERTY property, ULONG property_bytes, void* buffer,
                                     ULONG buffer_bytes, ULONG* returned) {
        return driver.answer(property, property_bytes, buffer, buffer_bytes, returned);
    };
    CComPtr<engine::Endpoint> endpoint = engine::Endpoint::Create(config);
    CComPtr<engine::DeviceCollection> devices = engine::DeviceCollection::Create({endpoint});
    // The endpoint is given the full 32-bit value, while the model expects the masked one.
    const UINT32 pin = config.softwareIoPin & pin_id_mask;
    const UINT device = read_index(r);
    const UINT connector = read_index(r);
    // True for one byte value in sixteen. This byte and both indices are read for every operation,
    // used or not, so the layout up to here is the same for all.
    const bool no_collection = (r.u8() & 0x0F) == 0x0F;

    captured_output output;
    HRESULT result = S_OK;
    HRESULT expected = S_OK;
    switch (operation) {
        case 0:
            result = ProbeOffloadForEndpoint(no_collection ? nullptr : devices.p, device, connector);
            // The missing collection is judged before the indices, so E_NOINTERFACE is expected
            // even when an index is out of range too. Neither early error allows a request.
            if (no_collection)
                expected = E_NOINTERFACE;
            else if (device != 0 || connector != 0)
                expected = E_INVALIDARG;  // the endpoint and its topology have one of each
            else
                expected = model.probe_endpoint(pin);
            break;
        case 1: {
            COffloadProbe probe;
            const int count = r.u8() % 5;
            for (int i = 0; i < count; ++i) probe.m_pins.insert(r.u16());
            // Taken before the search, so the model walks the pins in the container's own order
            // even if the search changes it.
            const std::vector<UINT32> pins(probe.m_pins.begin(), probe.m_pins.end());
            result = FindOffloadPin(probe, endpoint->DriverControl());
            model.line("Begging to look for a connector that supports PP API...");
            expected = E_FAIL;
            UINT32 selected = 0;
            GUID module{};
            UINT32 type = 0;
            // There is no early exit: every pin must be tried, and the last success wins. If pins
            // 3 and 7 both carry the module, both are queried and 7 is kept.
            for (UINT32 candidate : pins) {
                const probe_model::found found = model.find_module(candidate);
                if (SUCCEEDED(found.result)) {
                    expected = S_OK;
                    selected = candidate;
                    module = found.id;
                    type = found.type;
                }
            }
            // The kept pin and module are compared only after a success; a search that found
            // nothing is judged by its result, requests and lines.
            if (expected == S_OK && (probe.m_pinId != selected || !IsEqualGUID(probe.m_moduleId, module) ||
                                     probe.m_moduleType != type))
                fail("the pin search kept another pin", probe.m_pinId, selected);
            break;
        }
        case 2:
            result = QueryConnectorKsProperty(devices, device, connector);
            // A bad index leaves the model unwalked, so any request the call sent anyway is
            // reported by the count check below.
            expected = device != 0 || connector != 0 ? E_INVALIDARG : model.connector_query(pin);
            break;
        default:
            run_property_operations(r, driver, endpoint->DriverControl(), model);
            break;
    }
    // Ends the capture first, so the text is complete and stdout is back before anything is
    // compared.
    const std::string printed = output.finish();
    if (tracing)
        std::fprintf(stderr, "result 0x%x, expected 0x%x\n%s", unsigned(result), unsigned(expected),
                     printed.c_str());
    if (result != expected) fail("result", result, expected);
    // take reports requests that are missing; this reports those left over.
    if (model.next != driver.log.size()) fail("a request that the answers do not call for", long(model.next));
    if (printed != model.text) {
        std::fprintf(stderr, "printed:\n%s\nexpected:\n%s\n", printed.c_str(), model.text.c_str());
        fail("the printed lines");
    }
}

}  // namespace

// Returning 0 lets libFuzzer consider the input for its corpus. A failed check never gets this
// far, since fail does not return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(data, size);
    return 0;
}
