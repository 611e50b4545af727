// Property-change notifications and the effect list.
#include "apo/apo.h"

namespace {

struct EffectEntry {
    DWORD id;
    const GUID* effect;  // null: the virtualizer's, which depends on the endpoint
};
constexpr EffectEntry kEffects[] = {
    {PKEY_FxParameter_regulator_enable.pid, &AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION},
    {PKEY_FxParameter_channel_eq_enable.pid, &AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION},
    {PKEY_FxParameter_gain_compensation_enable.pid, &AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION},
    {PKEY_FxParameter_leveller_enable.pid, &AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER},
    {PKEY_FxParameter_virtualizer_enable.pid, nullptr},
    {PKEY_FxParameter_eq_enable.pid, &AUDIO_EFFECT_TYPE_EQUALIZER},
};
constexpr UINT kMaxEffects = sizeof(kEffects) / sizeof(kEffects[0]);

}  // namespace

bool CTovanQEL2APO::ApplyEndpointParameters(const PROPERTYKEY* key) noexcept {
    if (!m_core.m_bReady) return false;
    const ParameterTarget target{m_spEndpointStore, m_core.m_hCore, m_core.m_setters,
                                 m_core.m_outputChannels.load(), &m_endpointType};
    return ::ApplyEndpointParameters(target, key);
}

HRESULT CTovanQEL2APO::ReadEndpointInt(REFPROPERTYKEY key, LONG* value) noexcept {
    if (m_spEndpointStore == nullptr) return E_FAIL;
    CPropVariant read;
    const HRESULT hr = m_spEndpointStore->GetValue(key, read.Receive());
    if (FAILED(hr) || !(read->vt == VT_I4 || read->vt == VT_UI4)) return E_FAIL;
    if (value != nullptr) *value = read->lVal;
    return hr;
}

// Under the effects lock. The gate is applied to a configured core on every change, so that the
// flag always tells what the core runs.
void CTovanQEL2APO::ApplyFxGate(bool enabled) noexcept {
    const LONG gate = enabled ? 1 : 0;
    if (m_core.m_bFxEnabled.exchange(gate) == gate) return;
    if (m_bCoreConfigured.load()) {
        if (gate == 0) {
            m_core.SetFeatureGroupEnable(0, m_endpointType.load());
        } else if (!ApplyEndpointParameters(nullptr)) {
            m_core.SetFeatureGroupEnable(1, m_endpointType.load());
        }
    }
    SignalEffectsChanged();
}

void CTovanQEL2APO::SignalEffectsChanged() noexcept {
    if (m_hEffectsChangedEvent != nullptr) SetEvent(m_hEffectsChangedEvent);
}

STDMETHODIMP CTovanQEL2APO::OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) {
    {
        CComCritSecLock hold(m_csEffects);
        if (m_spFxStore == nullptr) return S_OK;

        // A gate key changes this object's gate, whichever endpoint it came from.
        if (IsEqualPropertyKey(key, PKEY_FxOnOff) ||
            IsEqualPropertyKey(key, PKEY_AudioEndpoint_Disable_SysFx)) {
            ApplyFxGate(IsFxEnabled(m_spFxStore, PKEY_FxOnOff));
        }
    }

    CComBSTR device;
    const HRESULT hr = ReadDeviceEndpointGuid(pwstrDeviceId, &device);
    if (FAILED(hr) || device.m_str == nullptr) return hr;
    device.ToUpper();

    CComCritSecLock hold(m_csEffects);
    if (m_bstrEndpointGuid.m_str != nullptr &&
        VarBstrCmp(device, m_bstrEndpointGuid, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
        if (m_bCoreConfigured.load()) ApplyEndpointParameters(&key);
        SignalEffectsChanged();
    }
    return hr;
}

// Opens a device's property store through the held enumerator, or a new one that is not kept: a
// notification must not bring back an enumerator that unregistration has let go.
HRESULT CTovanQEL2APO::OpenDevicePropertyStore(LPCWSTR device, IPropertyStore** store) noexcept {
    CComPtr<IMMDeviceEnumerator> enumerator;
    {
        CComCritSecLock hold(m_csEffects);
        enumerator = m_spEnumerator;
    }
    HRESULT hr = S_OK;
    if (enumerator == nullptr) {
        hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(&enumerator));
        if (FAILED(hr)) return hr;
    }
    CComPtr<IMMDevice> endpoint;
    hr = enumerator->GetDevice(device, &endpoint);
    if (FAILED(hr)) return hr;
    return endpoint->OpenPropertyStore(STGM_READ, store);
}

HRESULT CTovanQEL2APO::ReadDeviceEndpointGuid(LPCWSTR device, BSTR* guid) noexcept {
    if (guid == nullptr) return E_POINTER;
    *guid = nullptr;
    if (device == nullptr) return E_POINTER;
    CComPtr<IPropertyStore> store;
    HRESULT hr = OpenDevicePropertyStore(device, &store);
    if (FAILED(hr)) return hr;
    CPropVariant value;
    hr = store->GetValue(PKEY_AudioEndpoint_GUID, value.Receive());
    if (FAILED(hr)) return hr;
    if (value->vt == VT_LPWSTR && value->pwszVal != nullptr) {
        *guid = SysAllocString(value->pwszVal);
        if (*guid == nullptr) return E_OUTOFMEMORY;
    }
    return hr;
}

HRESULT CTovanQEL2APO::ReadDeviceFriendlyName(LPCWSTR device) noexcept {
    if (device == nullptr) return E_POINTER;
    CComPtr<IPropertyStore> store;
    const HRESULT hr = OpenDevicePropertyStore(device, &store);
    if (FAILED(hr)) return hr;
    CPropVariant value;
    return store->GetValue(PKEY_Device_FriendlyName, value.Receive());
}

STDMETHODIMP CTovanQEL2APO::GetEffectsList(LPGUID* ppEffectsIds, UINT* pcEffects, HANDLE Event) {
    if (ppEffectsIds == nullptr || pcEffects == nullptr) return E_POINTER;
    CComCritSecLock hold(m_csEffects);

    m_hEffectsChangedEvent.Close();
    if (Event != nullptr) {
        HANDLE duplicate = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), Event, GetCurrentProcess(), &duplicate, EVENT_MODIFY_STATE,
                             FALSE, 0)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        m_hEffectsChangedEvent.Attach(duplicate);
    }

    GUID list[kMaxEffects];
    UINT count = 0;
    if (ReadEndpointInt(PKEY_FxParameter_regulator_enable, nullptr) != S_OK ||
        !IsEqualGUID(m_modeHandler.Mode(), AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) {
        if (IsFxEnabled(m_spFxStore, PKEY_FxOnOff)) list[count++] = AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION;
    } else {
        const bool headphone = CProcessingCoreWrapper::IsHeadphoneLike(m_endpointType.load());
        for (const EffectEntry& entry : kEffects) {
            LONG value = 0;
            if (ReadEndpointInt(FxParameterKey(entry.id), &value) != S_OK || value == 0) continue;
            if (entry.effect != nullptr)
                list[count++] = *entry.effect;
            else
                list[count++] =
                    headphone ? AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES : AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND;
        }
    }

    *ppEffectsIds = nullptr;
    *pcEffects = 0;
    if (count == 0) return S_OK;
    auto* effects = static_cast<GUID*>(CoTaskMemAlloc(count * sizeof(GUID)));
    if (effects == nullptr) return E_OUTOFMEMORY;
    std::memcpy(effects, list, count * sizeof(GUID));
    *ppEffectsIds = effects;
    *pcEffects = count;
    return S_OK;
}
