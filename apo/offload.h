#pragma once

// The driver's offload property set: its requests and answers are a wire format that the driver
// matches, little-endian and packed.
#include <set>
#include <vector>

#include "platform/atl.h"
#include "platform/win32.h"

inline constexpr GUID KSPROPSETID_Offload = {
    0xBAE9CE37, 0xAA99, 0x4BC7, {0x9B, 0xDF, 0x4C, 0xBF, 0x3D, 0x23, 0xE1, 0xB9}};
// The module that the probe looks for: this system's own processing.
inline constexpr GUID kOffloadModuleId = {
    0xE0E018A8, 0x3550, 0x4B54, {0xA8, 0xD0, 0xA8, 0xE0, 0x5D, 0x0F, 0xCB, 0xA2}};

enum : ULONG {
    KSPROPERTY_OFFLOAD_VERSION = 0,
    KSPROPERTY_OFFLOAD_MODULE_LIST = 1,
    KSPROPERTY_OFFLOAD_PARAM_BYTE = 2,
    KSPROPERTY_OFFLOAD_PARAM_BLOCK = 3,
    KSPROPERTY_OFFLOAD_PARAM_4 = 4,
    KSPROPERTY_OFFLOAD_PARAM_5 = 5,
    KSPROPERTY_OFFLOAD_MODULE_ENABLED = 6,
};

inline constexpr BYTE kOffloadProtocolVersion = 1;
inline constexpr ULONG kOffloadVersionBytes = 5;
inline constexpr ULONG kOffloadTextBytes = 64;
inline constexpr ULONG kOffloadBlockDataBytes = 64000;
inline constexpr UINT32 kPinIdMask = 0xFFFF;  // the low 16 bits of a part's local id

#pragma pack(push, 1)
struct OffloadModuleListRequest {
    KSP_PIN Pin;
    GUID ProcessingMode;
};
struct OffloadModuleRequest {
    OffloadModuleListRequest List;
    UINT32 ModuleType;
    GUID ModuleId;
};
struct OffloadByteRequest {
    OffloadModuleRequest Module;
    BYTE Argument;
};
struct OffloadBlockRequest {
    OffloadModuleRequest Module;
    UINT32 Argument;
    BYTE ByteArgument;
};
struct OffloadModuleListHeader {
    UINT32 TotalSize;
    UINT32 Count;
};
struct OffloadModuleDescriptor {
    UINT32 Type;  // 0 SFX, 1 MFX, 2 EFX
    GUID Id;
    char Name[kOffloadTextBytes];
    char Version[kOffloadTextBytes];
};
struct OffloadParameterBlock {
    UINT32 Length;
    BYTE Data[kOffloadBlockDataBytes];
};
#pragma pack(pop)

static_assert(sizeof(OffloadModuleListRequest) == 48 && sizeof(OffloadModuleRequest) == 68);
static_assert(sizeof(OffloadByteRequest) == 69 && sizeof(OffloadBlockRequest) == 73);
static_assert(sizeof(OffloadModuleListHeader) == 8 && sizeof(OffloadModuleDescriptor) == 148);
static_assert(sizeof(OffloadParameterBlock) == 64004);

// What the diagnostic walk found on one endpoint.
struct OffloadDeviceRecord {
    CComBSTR friendlyName;
    GUID endpointGuid{};
    UINT32 formFactor = 0;
    CComPtr<IKsControl> control;
    UINT32 pinId = 0;
    GUID moduleId{};
    UINT32 moduleType = 0;
};

// The probe's working state, one per probe, on the caller's stack.
struct COffloadProbe {
    COffloadProbe() noexcept = default;
    ~COffloadProbe();
    COffloadProbe(const COffloadProbe&) = delete;
    COffloadProbe& operator=(const COffloadProbe&) = delete;

    // Releases each record's interface and string and empties the list.
    void ClearDeviceRecords() noexcept;
    void* ReturnPointerField() const noexcept { return m_spPart.p; }
    DWORD ReturnDwordField() const noexcept { return m_pinId; }

    std::vector<OffloadDeviceRecord> m_devices;  // the diagnostic walk's findings
    CComPtr<IPart> m_spPart;                     // the part the walk stands on
    CComPtr<IMMDeviceEnumerator> m_spEnumerator;
    std::set<UINT32> m_pins;  // candidate pin ids of the wave filter
    UINT32 m_pinId = 0;
    GUID m_moduleId{};
    UINT32 m_moduleType = 0;
};

// Writes one line of the probe's progress to standard output, flushed.
void OffloadPrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The pin behind a connector of a device in the collection, and the device's kernel-streaming control.
HRESULT OpenConnectorPinControl(IMMDeviceCollection* devices, UINT deviceIndex, UINT connectorIndex,
                                UINT32* pinId, IKsControl** control) noexcept;
HRESULT ProbeOffloadModule(COffloadProbe& probe, IUnknown* pDeviceCollection, UINT deviceIndex,
                           UINT connectorIndex, UINT32* pinId, IKsControl** control, GUID* moduleId,
                           UINT32* moduleType) noexcept;
HRESULT FindOffloadModule(COffloadProbe& probe, IKsControl* control, UINT32 pinId, GUID* moduleId,
                          UINT32* moduleType) noexcept;
HRESULT QueryOffloadModuleEnabled(BYTE* enabled, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                                  UINT32 moduleType) noexcept;
const char* OffloadModuleTypeName(UINT32 type) noexcept;

// Property operations that no path calls.
HRESULT OffloadPropertyGet2(BYTE* value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType, BYTE argument) noexcept;
HRESULT OffloadPropertySet2(BYTE value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType, BYTE argument) noexcept;
HRESULT OffloadPropertyGet3(OffloadParameterBlock* block, UINT32 argument, IKsControl* control, UINT32 pinId,
                            REFGUID moduleId, UINT32 moduleType, BYTE byteArgument) noexcept;
HRESULT OffloadPropertySet3(UINT32 argument, const void* data, UINT32 length, IKsControl* control,
                            UINT32 pinId, REFGUID moduleId, UINT32 moduleType, BYTE byteArgument) noexcept;
HRESULT OffloadPropertySet4(UINT64 value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType) noexcept;
HRESULT OffloadPropertySet5(UINT64 value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType) noexcept;

// The diagnostic walk over the system's endpoints, which no path calls.
inline constexpr GUID KSPROPSETID_OffloadTopology = {
    0x3A2F82DC, 0x886F, 0x4BAA, {0x9E, 0xB4, 0x08, 0x2B, 0x90, 0x25, 0xC5, 0x36}};
inline constexpr ULONG KSPROPERTY_OFFLOAD_TOPOLOGY_PIN = 6;
inline constexpr GUID KSPROPSETID_OffloadConnector = {
    0xD849C827, 0xB24B, 0x4C3D, {0xA2, 0x6E, 0x33, 0x8F, 0x4F, 0xF0, 0x7E, 0xD5}};

HRESULT ScanAudioEndpoints(COffloadProbe& probe) noexcept;
HRESULT ProbeEndpointDevice(COffloadProbe& probe, IMMDevice* device) noexcept;
HRESULT ReadDeviceIdentity(IMMDevice* device, OffloadDeviceRecord& record) noexcept;
HRESULT FindSoftwareIoConnector(COffloadProbe& probe, IMMDevice* device, IConnector** connector) noexcept;
HRESULT WalkConnectorParts(COffloadProbe& probe, IConnector* connector, IConnector** found) noexcept;
HRESULT SelectTopologySelector(IPart* part, IPart* selected) noexcept;
HRESULT CollectWaveFilterPins(COffloadProbe& probe, IConnector* connector) noexcept;
HRESULT ActivateWaveFilterKsControl(COffloadProbe& probe, IConnector* connector,
                                    IKsControl** control) noexcept;
HRESULT FindOffloadPin(COffloadProbe& probe, IKsControl* control) noexcept;
HRESULT QueryConnectorKsProperty(IMMDeviceCollection* devices, UINT deviceIndex,
                                 UINT connectorIndex) noexcept;

// A module request for the pin, the default processing mode and the module.
OffloadModuleRequest MakeOffloadModuleRequest(ULONG id, ULONG flags, UINT32 pinId, REFGUID moduleId,
                                              UINT32 moduleType) noexcept;
