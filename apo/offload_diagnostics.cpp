// The diagnostic walk: scans the system's audio endpoints for a driver that hosts this system's
// module, and writes what it finds to standard output. No path of the object calls it.
#include <memory>
#include <new>
#include <string>

#include "apo/apo.h"
#include "apo/offload.h"

namespace {

constexpr ULONG kMaxConnectorAnswerBytes = 1 << 20;

// A device identifier as 8-bit text, for the log.
std::string LogText(LPCWSTR text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
}

}  // namespace

HRESULT ReadDeviceIdentity(IMMDevice* device, OffloadDeviceRecord& record) noexcept {
    if (device == nullptr) return E_POINTER;
    CComHeapPtr<WCHAR> id;
    HRESULT hr = device->GetId(&id);
    if (FAILED(hr)) return hr;
    OffloadPrintLine("Device id: %s", LogText(id).c_str());

    CComPtr<IPropertyStore> store;
    hr = device->OpenPropertyStore(STGM_READ, &store);
    if (FAILED(hr)) return hr;
    CPropVariant value;
    hr = store->GetValue(PKEY_AudioEndpoint_GUID, value.Receive());
    if (FAILED(hr)) return hr;
    if (value->vt == VT_LPWSTR && value->pwszVal != nullptr)
        CLSIDFromString(value->pwszVal, &record.endpointGuid);
    hr = store->GetValue(PKEY_AudioEndpoint_FormFactor, value.Receive());
    if (FAILED(hr)) return hr;
    if (value->vt == VT_UI4) record.formFactor = value->ulVal;
    hr = store->GetValue(PKEY_Device_FriendlyName, value.Receive());
    if (FAILED(hr)) return hr;
    if (value->vt == VT_LPWSTR && value->pwszVal != nullptr) {
        record.friendlyName.Attach(SysAllocString(value->pwszVal));
    }
    return S_OK;
}

HRESULT SelectTopologySelector(IPart* part, IPart* selected) noexcept {
    if (part == nullptr || selected == nullptr) return E_POINTER;
    UINT id = 0;
    HRESULT hr = selected->GetLocalId(&id);
    if (FAILED(hr)) return hr;
    CComPtr<IAudioInputSelector> input;
    if (SUCCEEDED(part->Activate(CLSCTX_ALL, IID_IAudioInputSelector, reinterpret_cast<void**>(&input)))) {
        hr = input->SetSelection(id, nullptr);
        if (SUCCEEDED(hr)) OffloadPrintLine("Input selector activated");
        return hr;
    }
    CComPtr<IAudioOutputSelector> output;
    hr = part->Activate(CLSCTX_ALL, IID_IAudioOutputSelector, reinterpret_cast<void**>(&output));
    if (FAILED(hr)) return hr;
    hr = output->SetSelection(id, nullptr);
    if (SUCCEEDED(hr)) OffloadPrintLine("Output selector activated");
    return hr;
}

// From the part a connector leads to, through the parts beyond it, to one whose driver names the
// offload pin for its node; selectors on the way are set to the path taken.
HRESULT WalkConnectorParts(COffloadProbe& probe, IConnector* connector, IConnector** found) noexcept {
    if (connector == nullptr || found == nullptr) return E_POINTER;
    *found = nullptr;
    CComPtr<IConnector> other;
    HRESULT hr = connector->GetConnectedTo(&other);
    if (FAILED(hr)) return hr;
    CComPtr<IPart> start;
    hr = other->QueryInterface(IID_IPart, reinterpret_cast<void**>(&start));
    if (FAILED(hr) || start == nullptr) return E_NOINTERFACE;
    probe.m_spPart = start;

    DataFlow flow = In;
    other->GetDataFlow(&flow);
    CComPtr<IPartsList> parts;
    hr = flow == In ? start->EnumPartsIncoming(&parts) : start->EnumPartsOutgoing(&parts);
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = parts->GetCount(&count);
    if (FAILED(hr)) return hr;
    for (UINT i = 0; i < count; ++i) {
        CComPtr<IPart> part;
        if (FAILED(parts->GetPart(i, &part))) continue;
        SelectTopologySelector(part, probe.m_spPart);
        UINT node = 0;
        CComPtr<IDeviceTopology> topology;
        CComHeapPtr<WCHAR> deviceId;
        if (FAILED(part->GetLocalId(&node)) || FAILED(part->GetTopologyObjects(&topology)) ||
            FAILED(topology->GetDeviceId(&deviceId))) {
            continue;
        }
        CComPtr<IMMDevice> device;
        hr = probe.m_spEnumerator != nullptr ? probe.m_spEnumerator->GetDevice(deviceId, &device) : E_POINTER;
        CComPtr<IKsControl> control;
        if (FAILED(hr) || FAILED(device->Activate(IID_IKsControl, CLSCTX_ALL, nullptr,
                                                  reinterpret_cast<void**>(&control)))) {
            continue;
        }
        KSP_NODE request{};
        request.Property.Set = KSPROPSETID_OffloadTopology;
        request.Property.Id = KSPROPERTY_OFFLOAD_TOPOLOGY_PIN;
        request.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        request.NodeId = node & kPinIdMask;
        UINT32 pin = 0;
        ULONG returned = 0;
        if (SUCCEEDED(control->KsProperty(&request.Property, sizeof request, &pin, sizeof pin, &returned)) &&
            returned >= sizeof pin) {
            probe.m_pinId = pin;
            probe.m_pins.insert(pin);
            probe.m_spPart = part;
            return other.CopyTo(found);
        }
    }
    return E_FAIL;
}

HRESULT FindSoftwareIoConnector(COffloadProbe& probe, IMMDevice* device, IConnector** connector) noexcept {
    if (device == nullptr || connector == nullptr) return E_POINTER;
    *connector = nullptr;
    CComPtr<IDeviceTopology> topology;
    HRESULT hr =
        device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&topology));
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = topology->GetConnectorCount(&count);
    if (FAILED(hr)) return hr;
    for (UINT i = 0; i < count; ++i) {
        CComPtr<IConnector> candidate;
        if (FAILED(topology->GetConnector(i, &candidate))) continue;
        ConnectorType type = Unknown_Connector;
        BOOL connected = FALSE;
        if (SUCCEEDED(candidate->GetType(&type)) && SUCCEEDED(candidate->IsConnected(&connected)) &&
            type == Software_IO && connected) {
            return candidate.CopyTo(connector);
        }
    }
    // No software-IO connector of its own: follow the parts from the first connector.
    CComPtr<IConnector> first;
    if (count == 0 || FAILED(topology->GetConnector(0, &first))) return E_FAIL;
    return WalkConnectorParts(probe, first, connector);
}

// The pins of the wave filter that the connector leads to: every connector of its topology.
HRESULT CollectWaveFilterPins(COffloadProbe& probe, IConnector* connector) noexcept {
    if (connector == nullptr) return E_POINTER;
    CComPtr<IConnector> filterPin;
    HRESULT hr = connector->GetConnectedTo(&filterPin);
    if (FAILED(hr)) return hr;
    CComPtr<IPart> part;
    hr = filterPin->QueryInterface(IID_IPart, reinterpret_cast<void**>(&part));
    if (FAILED(hr) || part == nullptr) return E_NOINTERFACE;
    CComPtr<IDeviceTopology> filter;
    hr = part->GetTopologyObjects(&filter);
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = filter->GetConnectorCount(&count);
    if (FAILED(hr)) return hr;
    for (UINT i = 0; i < count; ++i) {
        CComPtr<IConnector> pinConnector;
        CComPtr<IPart> pinPart;
        UINT id = 0;
        if (FAILED(filter->GetConnector(i, &pinConnector)) ||
            FAILED(pinConnector->QueryInterface(IID_IPart, reinterpret_cast<void**>(&pinPart))) ||
            FAILED(pinPart->GetLocalId(&id))) {
            continue;
        }
        probe.m_pins.insert(id & kPinIdMask);
        // Parts on the signal path between the pin and the filter's own connector count too.
        CComPtr<IPartsList> path;
        if (SUCCEEDED(filter->GetSignalPath(part, pinPart, FALSE, &path))) {
            UINT parts = 0;
            path->GetCount(&parts);
            for (UINT k = 0; k < parts; ++k) {
                CComPtr<IPart> step;
                UINT stepId = 0;
                if (SUCCEEDED(path->GetPart(k, &step)) && SUCCEEDED(step->GetLocalId(&stepId))) {
                    probe.m_pins.insert(stepId & kPinIdMask);
                }
            }
        }
    }
    return probe.m_pins.empty() ? E_FAIL : S_OK;
}

HRESULT ActivateWaveFilterKsControl(COffloadProbe& probe, IConnector* connector,
                                    IKsControl** control) noexcept {
    if (connector == nullptr || control == nullptr) return E_POINTER;
    *control = nullptr;
    if (probe.m_spEnumerator == nullptr) return E_POINTER;
    CComHeapPtr<WCHAR> deviceId;
    HRESULT hr = connector->GetDeviceIdConnectedTo(&deviceId);
    if (FAILED(hr)) return hr;
    CComPtr<IMMDevice> filter;
    hr = probe.m_spEnumerator->GetDevice(deviceId, &filter);
    if (FAILED(hr)) return hr;
    return filter->Activate(IID_IKsControl, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(control));
}

HRESULT FindOffloadPin(COffloadProbe& probe, IKsControl* control) noexcept {
    if (control == nullptr) return E_POINTER;
    OffloadPrintLine("Begging to look for a connector that supports PP API...");
    HRESULT result = E_FAIL;
    for (UINT32 pin : probe.m_pins) {
        GUID moduleId{};
        UINT32 moduleType = 0;
        if (SUCCEEDED(FindOffloadModule(probe, control, pin, &moduleId, &moduleType))) {
            probe.m_pinId = pin;
            probe.m_moduleId = moduleId;
            probe.m_moduleType = moduleType;
            result = S_OK;
        }
    }
    return result;
}

HRESULT ProbeEndpointDevice(COffloadProbe& probe, IMMDevice* device) noexcept {
    OffloadDeviceRecord record;
    HRESULT hr = ReadDeviceIdentity(device, record);
    if (FAILED(hr)) return hr;
    CComPtr<IConnector> connector;
    if (FAILED(FindSoftwareIoConnector(probe, device, &connector)) || connector == nullptr) {
        OffloadPrintLine("Software IO connector not found!");
        return E_FAIL;
    }
    if (probe.m_pins.empty()) {
        hr = CollectWaveFilterPins(probe, connector);
        if (FAILED(hr)) return hr;
    }
    hr = ActivateWaveFilterKsControl(probe, connector, &record.control);
    if (FAILED(hr)) return hr;
    hr = FindOffloadPin(probe, record.control);
    if (FAILED(hr)) return hr;
    record.pinId = probe.m_pinId;
    record.moduleId = probe.m_moduleId;
    record.moduleType = probe.m_moduleType;
    probe.m_devices.push_back(std::move(record));
    return S_OK;
}

HRESULT ScanAudioEndpoints(COffloadProbe& probe) noexcept {
    probe.ClearDeviceRecords();
    probe.m_spEnumerator.Release();
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&probe.m_spEnumerator));
    if (FAILED(hr)) return hr;
    CComPtr<IMMDeviceCollection> devices;
    hr = probe.m_spEnumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &devices);
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = devices->GetCount(&count);
    if (FAILED(hr)) return hr;
    OffloadPrintLine("Devices count: %u", count);
    for (UINT i = 0; i < count; ++i) {
        OffloadPrintLine("----------------------------------------");
        CComPtr<IMMDevice> device;
        if (SUCCEEDED(devices->Item(i, &device))) ProbeEndpointDevice(probe, device);
    }
    return S_OK;
}

HRESULT QueryConnectorKsProperty(IMMDeviceCollection* devices, UINT deviceIndex,
                                 UINT connectorIndex) noexcept {
    UINT32 pin = 0;
    CComPtr<IKsControl> control;
    HRESULT hr = OpenConnectorPinControl(devices, deviceIndex, connectorIndex, &pin, &control);
    if (FAILED(hr)) return hr;

    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_OffloadConnector;
    request.Property.Id = 0;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = pin;
    ULONG bytes = 0;
    hr = control->KsProperty(&request.Property, sizeof request, nullptr, 0, &bytes);
    if (FAILED(hr)) return hr;
    if (bytes == 0 || bytes > kMaxConnectorAnswerBytes) return E_FAIL;
    CComHeapPtr<BYTE> answer;
    *&answer = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
    if (answer == nullptr) return E_OUTOFMEMORY;
    ULONG returned = 0;
    // Only the outcome is of interest; the answer is dropped.
    return control->KsProperty(&request.Property, sizeof request, answer, bytes, &returned);
}
