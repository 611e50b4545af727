// The parameter binding: the FX parameter keys of the endpoint store, read in a fixed order and
// handed to the core's setters.
#include "apo/parameters.h"

#include <array>

#include "apo/apo.h"

namespace {

constexpr UINT32 kMaxEndpointType = 10;
constexpr UINT32 kEqChannels = 8;
constexpr UINT32 kThresholdArrays = 4;

using Apply = void (*)(const CoreSetters&, zet_fmxr_instance*, const PROPVARIANT&);

struct Binding {
    FxParameterInfo info;
    Apply apply;
};

LONG IntegerOf(const PROPVARIANT& value) {
    return value.lVal;
}

#define ZET_INT(id, name)                                                                   \
    Binding {                                                                               \
        {id, FxValueForm::integer, #name},                                                  \
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) { \
                set.name(core, IntegerOf(value));                                           \
            }                                                                               \
    }
#define ZET_UINT(id, name)                                                                  \
    Binding {                                                                               \
        {id, FxValueForm::integer, #name},                                                  \
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) { \
                set.name(core, static_cast<uint32_t>(IntegerOf(value)));                    \
            }                                                                               \
    }

// A blob whose arrays the setter can read as 32-bit words in place.
bool OpenBlob(const PROPVARIANT& value, BlobCursor& cursor) {
    cursor = BlobCursor{value.blob.pBlobData, value.blob.cbSize};
    return value.blob.pBlobData != nullptr &&
           reinterpret_cast<UINT_PTR>(value.blob.pBlobData) % alignof(UINT32) == 0;
}

// An array the setter reads `count` values of.
bool Covers(const UINT32* array, UINT32 length, UINT32 count) {
    return array != nullptr && length >= count;
}

void ApplyCurve(const PROPVARIANT& value,
                void (*setter)(zet_fmxr_instance*, uint32_t, const uint32_t*, const int32_t*),
                zet_fmxr_instance* core) {
    BlobCursor cursor{};
    if (!OpenBlob(value, cursor)) return;
    const UINT32 count = ReadBlobWord(cursor);
    UINT32 frequencyCount = 0;
    UINT32 gainCount = 0;
    const UINT32* frequencies = ReadBlobCountedArray(cursor, &frequencyCount);
    const UINT32* gains = ReadBlobCountedArray(cursor, &gainCount);
    if (!cursor.ok || !Covers(frequencies, frequencyCount, count) || !Covers(gains, gainCount, count)) return;
    setter(core, count, frequencies, reinterpret_cast<const int32_t*>(gains));
}

constexpr Binding kBindings[] = {
    ZET_INT(19, channel_eq_enable),
    Binding{{18, FxValueForm::curves8, "channel_eq_curves"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 count = ReadBlobWord(cursor);
                UINT32 frequencyCount = 0;
                const UINT32* frequencies = ReadBlobCountedArray(cursor, &frequencyCount);
                const int32_t* gains[kEqChannels] = {};
                for (auto& channel : gains) {
                    UINT32 length = 0;
                    const UINT32* array = ReadBlobCountedArray(cursor, &length);
                    // An empty array leaves its channel without a curve.
                    if (length != 0 && !Covers(array, length, count)) return;
                    channel = reinterpret_cast<const int32_t*>(array);
                }
                if (!cursor.ok || !Covers(frequencies, frequencyCount, count)) return;
                set.channel_eq_curves(core, count, frequencies, gains);
            }},
    ZET_INT(14, low_shelf_enable),
    ZET_INT(15, low_shelf_gain),
    ZET_INT(17, low_shelf_width),
    ZET_UINT(16, low_shelf_frequency),
    ZET_INT(1, chain_boost),
    ZET_INT(39, bandtrack_enable),
    ZET_INT(38, bandtrack_mode),
    ZET_INT(37, bandtrack_amount),
    ZET_INT(20, eq_enable),
    Binding{{21, FxValueForm::curve, "eq_curve"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                ApplyCurve(value, set.eq_curve, core);
            }},
    ZET_INT(9, band_emphasis_enable),
    ZET_INT(12, band_emphasis_amount),
    Binding{{13, FxValueForm::curve, "bandgain_curve"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                ApplyCurve(value, set.bandgain_curve, core);
            }},
    ZET_INT(33, bandtrack_steer_enable),
    ZET_INT(32, bandgain_steer_a_enable),
    ZET_INT(31, bandgain_steer_b_enable),
    Binding{{34, FxValueForm::integer, "dynamics_steer_enable"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                set.dynamics_steer_enable(core, IntegerOf(value));
                set.spkvirt_steer_enable(core, IntegerOf(value));
            }},
    Binding{{kVirtualizerEnableId, FxValueForm::virtualizer, "virtualizer_enable"}, nullptr},
    ZET_INT(4, post_gain),
    ZET_INT(3, pre_gain),
    ZET_INT(23, regulator_enable),
    ZET_INT(24, regulator_alt_mode),
    ZET_INT(27, regulator_level_b),
    ZET_INT(25, regulator_level_a),
    ZET_INT(26, regulator_amount),
    Binding{{22, FxValueForm::thresholds, "regulator_thresholds"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 count = ReadBlobWord(cursor);
                const UINT32* arrays[kThresholdArrays] = {};
                for (auto& array : arrays) {
                    UINT32 length = 0;
                    array = ReadBlobCountedArray(cursor, &length);
                    if (!Covers(array, length, count)) return;
                }
                if (!cursor.ok) return;
                set.regulator_thresholds(core, count, arrays[0], reinterpret_cast<const int32_t*>(arrays[1]),
                                         reinterpret_cast<const int32_t*>(arrays[2]),
                                         reinterpret_cast<const int32_t*>(arrays[3]));
            }},
    ZET_INT(35, upmix_enable),
    ZET_INT(36, lowboost_amount),
    ZET_INT(0, chain_gain),
    ZET_INT(41, vbass_mode),
    Binding{{46, FxValueForm::pair, "vbass_high_range"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 first = ReadBlobWord(cursor);
                const UINT32 second = ReadBlobWord(cursor);
                if (cursor.ok) set.vbass_high_range(core, first, second);
            }},
    ZET_INT(43, vbass_gain),
    ZET_INT(44, vbass_exponent),
    Binding{{42, FxValueForm::pair, "vbass_low_range"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 first = ReadBlobWord(cursor);
                const UINT32 second = ReadBlobWord(cursor);
                if (cursor.ok) set.vbass_low_range(core, first, second);
            }},
    Binding{{45, FxValueForm::values, "vbass_gains"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 count = ReadBlobWord(cursor);
                UINT32 length = 0;
                const UINT32* values = ReadBlobCountedArray(cursor, &length);
                if (!cursor.ok || !Covers(values, length, count)) return;
                set.vbass_gains(core, count, reinterpret_cast<const int32_t*>(values));
            }},
    ZET_INT(28, hpvirt_gain),
    ZET_UINT(29, spkvirt_coeff_set),
    ZET_UINT(30, spkvirt_frequency),
    ZET_INT(2, leveller_boost),
    ZET_INT(10, leveller_enable),
    ZET_INT(11, leveller_amount),
    ZET_INT(7, reference_level_a),
    ZET_INT(6, reference_level_b),
    ZET_INT(8, gain_compensation_enable),
    ZET_INT(5, analysis_gain_offset),
};
#undef ZET_INT
#undef ZET_UINT

constexpr std::size_t kParameterCount = sizeof(kBindings) / sizeof(kBindings[0]);
static_assert(kParameterCount == 47);

constexpr auto kInfos = [] {
    std::array<FxParameterInfo, kParameterCount> infos{};
    for (std::size_t i = 0; i < kParameterCount; ++i) infos[i] = kBindings[i].info;
    return infos;
}();

bool IsInteger(const PROPVARIANT& value) {
    return value.vt == VT_I4 || value.vt == VT_UI4;
}

// The override replaces the endpoint type, then the virtualizer key sets the channel mode.
bool ApplyVirtualizer(const ParameterTarget& target) {
    CPropVariant value;
    HRESULT hr = target.store->GetValue(PKEY_EndpointTypeOverride, value.Receive());
    if (hr == S_OK && IsInteger(value.Get()) && value->ulVal >= 1 && value->ulVal <= kMaxEndpointType) {
        target.endpointType->store(value->ulVal);
    }
    hr = target.store->GetValue(FxParameterKey(kVirtualizerEnableId), value.Receive());
    if (hr != S_OK || !IsInteger(value.Get())) return false;
    target.setters->channel_mode(
        target.core, CProcessingCoreWrapper::VirtualizerModeFor(IntegerOf(value.Get()), target.outputChannels,
                                                                target.endpointType->load()));
    return true;
}

}  // namespace

std::span<const FxParameterInfo> FxParameters() noexcept {
    return kInfos;
}

PROPERTYKEY FxParameterKey(DWORD id) noexcept {
    return PROPERTYKEY{kFxParameterFormat, id};
}

UINT32 ReadBlobWord(BlobCursor& cursor) noexcept {
    if (!cursor.ok || cursor.data == nullptr || cursor.size - cursor.offset < sizeof(UINT32) ||
        cursor.offset > cursor.size) {
        cursor.ok = false;
        return 0;
    }
    UINT32 word = 0;
    std::memcpy(&word, cursor.data + cursor.offset, sizeof word);
    cursor.offset += sizeof(UINT32);
    return word;
}

const UINT32* ReadBlobCountedArray(BlobCursor& cursor, UINT32* length) noexcept {
    *length = 0;
    const UINT32 count = ReadBlobWord(cursor);
    if (!cursor.ok) return nullptr;
    // Compared in words, so that a huge count cannot wrap the byte arithmetic.
    const ULONG wordsLeft = (cursor.size - cursor.offset) / static_cast<ULONG>(sizeof(UINT32));
    if (count > wordsLeft) {
        cursor.ok = false;
        return nullptr;
    }
    const auto* array = reinterpret_cast<const UINT32*>(cursor.data + cursor.offset);
    cursor.offset += count * static_cast<ULONG>(sizeof(UINT32));
    *length = count;
    return count != 0 ? array : nullptr;
}

bool ApplyEndpointParameters(const ParameterTarget& target, const PROPERTYKEY* key) noexcept {
    if (target.core == nullptr || target.store == nullptr) return false;
    bool virtualizerApplied = false;
    for (const Binding& binding : kBindings) {
        const PROPERTYKEY entryKey = FxParameterKey(binding.info.id);
        if (binding.info.form == FxValueForm::virtualizer) {
            if (key == nullptr || IsEqualPropertyKey(*key, entryKey) ||
                IsEqualPropertyKey(*key, PKEY_EndpointTypeOverride)) {
                virtualizerApplied = ApplyVirtualizer(target);
            }
            continue;
        }
        if (key != nullptr && !IsEqualPropertyKey(*key, entryKey)) continue;
        CPropVariant value;
        const HRESULT hr = target.store->GetValue(entryKey, value.Receive());
        if (binding.info.form == FxValueForm::integer) {
            if (hr == S_OK && IsInteger(value.Get()))
                binding.apply(*target.setters, target.core, value.Get());
        } else if (SUCCEEDED(hr) && value->vt == VT_BLOB) {
            binding.apply(*target.setters, target.core, value.Get());
        }
    }
    return virtualizerApplied;
}

bool IsFxEnabled(IPropertyStore* store, REFPROPERTYKEY key) noexcept {
    if (store == nullptr) return false;
    CPropVariant value;
    if (FAILED(store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, value.Receive()))) return false;
    if (value->vt == VT_UI4 && value->ulVal != 0) return false;
    if (FAILED(store->GetValue(key, value.Receive()))) return false;
    return value->vt == VT_UI4 && value->ulVal != 0;
}
