// The driver offload probe: does the driver behind the endpoint run this system's processing?
#include "apo/offload.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "apo/apo.h"

namespace {

// A module list larger than this is not believed.
constexpr ULONG kMaxModuleListBytes =
    sizeof(OffloadModuleListHeader) + 4096 * sizeof(OffloadModuleDescriptor);

unsigned HexOf(HRESULT hr) {
    return static_cast<unsigned>(hr);
}

KSP_PIN MakePinRequest(ULONG id, ULONG flags, UINT32 pinId) {
    KSP_PIN pin{};
    pin.Property.Set = KSPROPSETID_Offload;
    pin.Property.Id = id;
    pin.Property.Flags = flags;
    pin.PinId = pinId;
    pin.Reserved = 0;
    return pin;
}

OffloadModuleListRequest MakeListRequest(ULONG id, ULONG flags, UINT32 pinId) {
    OffloadModuleListRequest request{};
    request.Pin = MakePinRequest(id, flags, pinId);
    request.ProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    return request;
}

int TextLength(const char* text) {
    int n = 0;
    while (n < static_cast<int>(kOffloadTextBytes) && text[n] != '\0') ++n;
    return n;
}

}  // namespace

void OffloadPrintLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

COffloadProbe::~COffloadProbe() {
    ClearDeviceRecords();
}

void COffloadProbe::ClearDeviceRecords() noexcept {
    m_devices.clear();
}

OffloadModuleRequest MakeOffloadModuleRequest(ULONG id, ULONG flags, UINT32 pinId, REFGUID moduleId,
                                              UINT32 moduleType) noexcept {
    OffloadModuleRequest request{};
    request.List = MakeListRequest(id, flags, pinId);
    request.ModuleType = moduleType;
    request.ModuleId = moduleId;
    return request;
}

const char* OffloadModuleTypeName(UINT32 type) noexcept {
    switch (type) {
        case 0:
            return "SFX";
        case 1:
            return "MFX";
        case 2:
            return "EFX";
        default:
            return "Unknown module type";
    }
}

HRESULT FindOffloadModule(COffloadProbe&, IKsControl* control, UINT32 pinId, GUID* moduleId,
                          UINT32* moduleType) noexcept {
    if (control == nullptr || moduleId == nullptr || moduleType == nullptr) return E_POINTER;
    OffloadPrintLine("Using pin id: %u", pinId);
    OffloadPrintLine("Testing PP API; comparing versions...");

    KSP_PIN versionRequest = MakePinRequest(KSPROPERTY_OFFLOAD_VERSION, KSPROPERTY_TYPE_GET, pinId);
    BYTE version[kOffloadVersionBytes] = {};
    ULONG returned = 0;
    HRESULT hr = control->KsProperty(&versionRequest.Property, sizeof versionRequest, version, sizeof version,
                                     &returned);
    if (FAILED(hr)) {
        OffloadPrintLine("Failed to retrieve version! Result: 0x%x", HexOf(hr));
        return hr;
    }
    if (version[0] != kOffloadProtocolVersion) {
        OffloadPrintLine("Version mismatch! %c", static_cast<char>(version[0]));
        return E_FAIL;
    }

    OffloadPrintLine("Obtaining modules list...");
    OffloadModuleListRequest listRequest =
        MakeListRequest(KSPROPERTY_OFFLOAD_MODULE_LIST, KSPROPERTY_TYPE_GET, pinId);
    ULONG listBytes = 0;
    hr = control->KsProperty(&listRequest.Pin.Property, sizeof listRequest, nullptr, 0, &listBytes);
    if (FAILED(hr)) {
        OffloadPrintLine("Failed to retrieve modules list size! Result: 0x%x", HexOf(hr));
        return hr;
    }
    // The driver's size is checked before anything is allocated.
    if (listBytes < sizeof(OffloadModuleListHeader) || listBytes > kMaxModuleListBytes) return E_FAIL;
    // Zeroed, so that bytes a driver reports but never writes read as nothing rather than as
    // whatever the heap held before.
    std::unique_ptr<BYTE[]> list(new (std::nothrow) BYTE[listBytes]());
    if (list == nullptr) return E_OUTOFMEMORY;
    returned = 0;
    hr = control->KsProperty(&listRequest.Pin.Property, sizeof listRequest, list.get(), listBytes, &returned);
    if (FAILED(hr)) {
        OffloadPrintLine("Failed to read modules list! Result: 0x%x", HexOf(hr));
        return hr;
    }
    if (returned > listBytes) returned = listBytes;

    // The header is read whatever the driver returned: bytes it did not write read as zeros.
    OffloadModuleListHeader header;
    std::memcpy(&header, list.get(), sizeof header);
    OffloadPrintLine("Modules count: %u modules size: %u", header.Count, header.TotalSize);
    if (returned < sizeof header) return E_FAIL;
    // Only entries that lie wholly within the returned bytes are looked at.
    const ULONG whole =
        (returned - static_cast<ULONG>(sizeof header)) / static_cast<ULONG>(sizeof(OffloadModuleDescriptor));
    const ULONG entries = header.Count < whole ? header.Count : whole;
    for (ULONG k = 0; k < entries; ++k) {
        OffloadModuleDescriptor entry;
        std::memcpy(&entry, list.get() + sizeof header + k * sizeof entry, sizeof entry);
        OffloadPrintLine(", type %s, version %.*s, name %.*s", OffloadModuleTypeName(entry.Type),
                         TextLength(entry.Version), entry.Version, TextLength(entry.Name), entry.Name);
        if (IsEqualGUID(entry.Id, kOffloadModuleId)) {
            *moduleId = entry.Id;
            *moduleType = entry.Type;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT QueryOffloadModuleEnabled(BYTE* enabled, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                                  UINT32 moduleType) noexcept {
    if (enabled == nullptr || control == nullptr) return E_POINTER;
    *enabled = 0;
    OffloadModuleRequest request = MakeOffloadModuleRequest(KSPROPERTY_OFFLOAD_MODULE_ENABLED,
                                                            KSPROPERTY_TYPE_GET, pinId, moduleId, moduleType);
    BYTE answer = 0;
    ULONG returned = 0;
    const HRESULT hr = control->KsProperty(&request.List.Pin.Property, sizeof request, &answer, 1, &returned);
    if (SUCCEEDED(hr)) *enabled = answer;
    return hr;
}

HRESULT OpenConnectorPinControl(IMMDeviceCollection* devices, UINT deviceIndex, UINT connectorIndex,
                                UINT32* pinId, IKsControl** control) noexcept {
    if (devices == nullptr) return E_POINTER;
    CComPtr<IMMDevice> device;
    HRESULT hr = devices->Item(deviceIndex, &device);
    if (FAILED(hr)) return hr;
    CComPtr<IDeviceTopology> topology;
    hr = device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&topology));
    if (FAILED(hr)) return hr;
    CComPtr<IConnector> connector;
    hr = topology->GetConnector(connectorIndex, &connector);
    if (FAILED(hr)) return hr;
    CComPtr<IPart> part;
    if (FAILED(connector->QueryInterface(IID_IPart, reinterpret_cast<void**>(&part))) || part == nullptr) {
        return E_NOINTERFACE;
    }
    UINT localId = 0;
    hr = part->GetLocalId(&localId);
    if (FAILED(hr)) return hr;
    *pinId = localId & kPinIdMask;
    return device->Activate(IID_IKsControl, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(control));
}

HRESULT ProbeOffloadModule(COffloadProbe& probe, IUnknown* pDeviceCollection, UINT deviceIndex,
                           UINT connectorIndex, UINT32* pinId, IKsControl** control, GUID* moduleId,
                           UINT32* moduleType) noexcept {
    if (pinId == nullptr || control == nullptr || moduleId == nullptr || moduleType == nullptr)
        return E_POINTER;
    *control = nullptr;
    if (pDeviceCollection == nullptr) return E_NOINTERFACE;
    CComPtr<IMMDeviceCollection> devices;
    if (FAILED(
            pDeviceCollection->QueryInterface(IID_IMMDeviceCollection, reinterpret_cast<void**>(&devices))) ||
        devices == nullptr) {
        return E_NOINTERFACE;
    }
    UINT32 pin = 0;
    CComPtr<IKsControl> ks;
    HRESULT hr = OpenConnectorPinControl(devices, deviceIndex, connectorIndex, &pin, &ks);
    if (FAILED(hr)) return hr;
    hr = FindOffloadModule(probe, ks, pin, moduleId, moduleType);
    if (FAILED(hr)) return hr;
    BYTE enabled = 0;
    hr = QueryOffloadModuleEnabled(&enabled, ks, pin, *moduleId, *moduleType);
    if (FAILED(hr)) return hr;
    if (enabled == 0) return E_FAIL;
    *pinId = pin;
    *control = ks.Detach();
    return hr;
}

HRESULT ProbeOffloadForEndpoint(IMMDeviceCollection* pDeviceCollection, UINT nSoftwareIoDeviceInCollection,
                                UINT nSoftwareIoConnectorIndex) noexcept {
    COffloadProbe probe;
    CComPtr<IKsControl> control;
    const HRESULT hr =
        ProbeOffloadModule(probe, pDeviceCollection, nSoftwareIoDeviceInCollection, nSoftwareIoConnectorIndex,
                           &probe.m_pinId, &control, &probe.m_moduleId, &probe.m_moduleType);
    return hr;
}
