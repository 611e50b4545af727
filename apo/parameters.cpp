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

#define ZET_INT(name)                                                                       \
    Binding {                                                                               \
        {PKEY_FxParameter_##name.pid, FxValueForm::integer, #name},                         \
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) { \
                set.name(core, IntegerOf(value));                                           \
            }                                                                               \
    }
#define ZET_UINT(name)                                                                      \
    Binding {                                                                               \
        {PKEY_FxParameter_##name.pid, FxValueForm::integer, #name},                         \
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
    ZET_INT(channel_eq_enable),
    Binding{{PKEY_FxParameter_channel_eq_curves.pid, FxValueForm::curves8, "channel_eq_curves"},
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
                    // The setter reads every channel's array: each must hold the count.
                    if (!Covers(array, length, count)) return;
                    channel = reinterpret_cast<const int32_t*>(array);
                }
                if (!cursor.ok || !Covers(frequencies, frequencyCount, count)) return;
                set.channel_eq_curves(core, count, frequencies, gains);
            }},
    ZET_INT(low_shelf_enable),
    ZET_INT(low_shelf_gain),
    ZET_INT(low_shelf_width),
    ZET_UINT(low_shelf_frequency),
    ZET_INT(chain_boost),
    ZET_INT(bandtrack_enable),
    ZET_INT(bandtrack_mode),
    ZET_INT(bandtrack_amount),
    ZET_INT(eq_enable),
    Binding{{PKEY_FxParameter_eq_curve.pid, FxValueForm::curve, "eq_curve"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                ApplyCurve(value, set.eq_curve, core);
            }},
    ZET_INT(band_emphasis_enable),
    ZET_INT(band_emphasis_amount),
    Binding{{PKEY_FxParameter_bandgain_curve.pid, FxValueForm::curve, "bandgain_curve"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                ApplyCurve(value, set.bandgain_curve, core);
            }},
    ZET_INT(bandtrack_steer_enable),
    ZET_INT(bandgain_steer_a_enable),
    ZET_INT(bandgain_steer_b_enable),
    Binding{{PKEY_FxParameter_dynamics_steer_enable.pid, FxValueForm::integer, "dynamics_steer_enable"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                set.dynamics_steer_enable(core, IntegerOf(value));
                set.spkvirt_steer_enable(core, IntegerOf(value));
            }},
    Binding{{PKEY_FxParameter_virtualizer_enable.pid, FxValueForm::virtualizer, "virtualizer_enable"},
            nullptr},
    ZET_INT(post_gain),
    ZET_INT(pre_gain),
    ZET_INT(regulator_enable),
    ZET_INT(regulator_alt_mode),
    ZET_INT(regulator_level_b),
    ZET_INT(regulator_level_a),
    ZET_INT(regulator_amount),
    Binding{{PKEY_FxParameter_regulator_thresholds.pid, FxValueForm::thresholds, "regulator_thresholds"},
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
    ZET_INT(upmix_enable),
    ZET_INT(lowboost_amount),
    ZET_INT(chain_gain),
    ZET_INT(vbass_mode),
    Binding{{PKEY_FxParameter_vbass_high_range.pid, FxValueForm::pair, "vbass_high_range"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 first = ReadBlobWord(cursor);
                const UINT32 second = ReadBlobWord(cursor);
                if (cursor.ok) set.vbass_high_range(core, first, second);
            }},
    ZET_INT(vbass_gain),
    ZET_INT(vbass_exponent),
    Binding{{PKEY_FxParameter_vbass_low_range.pid, FxValueForm::pair, "vbass_low_range"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 first = ReadBlobWord(cursor);
                const UINT32 second = ReadBlobWord(cursor);
                if (cursor.ok) set.vbass_low_range(core, first, second);
            }},
    Binding{{PKEY_FxParameter_vbass_gains.pid, FxValueForm::values, "vbass_gains"},
            [](const CoreSetters& set, zet_fmxr_instance* core, const PROPVARIANT& value) {
                BlobCursor cursor{};
                if (!OpenBlob(value, cursor)) return;
                const UINT32 count = ReadBlobWord(cursor);
                UINT32 length = 0;
                const UINT32* values = ReadBlobCountedArray(cursor, &length);
                if (!cursor.ok || !Covers(values, length, count)) return;
                set.vbass_gains(core, count, reinterpret_cast<const int32_t*>(values));
            }},
    ZET_INT(hpvirt_gain),
    ZET_UINT(spkvirt_coeff_set),
    ZET_UINT(spkvirt_frequency),
    ZET_INT(leveller_boost),
    ZET_INT(leveller_enable),
    ZET_INT(leveller_amount),
    ZET_INT(reference_level_a),
    ZET_INT(reference_level_b),
    ZET_INT(gain_compensation_enable),
    ZET_INT(analysis_gain_offset),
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
    hr = target.store->GetValue(PKEY_FxParameter_virtualizer_enable, value.Receive());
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
