#pragma once

// CTovanQEL2APO: the system-effects APO that hosts one processing core for one render endpoint.
#include <atomic>

#include "apo/core_setters.h"
#include "apo/fx_keys.h"
#include "platform/atl.h"
#include "platform/base_apo.h"
#include "platform/prop_variant.h"
#include "platform/realtime.h"
#include "zet_fmxr.h"

inline constexpr CLSID CLSID_TovanQEL2APO = {
    0xBA99D4DB, 0x9AAF, 0x428C, {0xA0, 0x24, 0x6F, 0xCF, 0x76, 0x8A, 0x75, 0x68}};
ZET_RT_CONST_PART(IID_ITovanQEL2APO)
inline constexpr IID IID_ITovanQEL2APO = {
    0xACA32C80, 0x30EC, 0x4D96, {0x90, 0x22, 0xCC, 0x6A, 0x4F, 0x70, 0xEA, 0xE2}};

// The class's own interface; it names the class in the registration and has no methods.
struct DECLSPEC_NOVTABLE ITovanQEL2APO : public IUnknown {};

// The registration record that the base class and the registration share.
extern const APO_REG_PROPERTIES g_RegistrationProperties;

// Staging blocks hold eight channels of the largest core block.
inline constexpr UINT32 kMaxChannels = 8;
inline constexpr UINT32 kStagingSamples = 8192;

// Holds the audio processing mode of the stream.
class CProcessingModeHandler {
  public:
    CProcessingModeHandler() noexcept = default;
    void SetMode(REFGUID mode) noexcept { m_mode = mode; }
    const GUID& Mode() const noexcept { return m_mode; }
    HRESULT Configure(const UNCOMPRESSEDAUDIOFORMAT&, const UNCOMPRESSEDAUDIOFORMAT&) noexcept { return 0; }
    void Reset() noexcept {}

  private:
    GUID m_mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
};

// Owns the one core instance of the APO object: its memory, its opening and closing, the per-block
// call and the standard feature group.
class CProcessingCoreWrapper {
  public:
    CProcessingCoreWrapper() noexcept = default;
    CProcessingCoreWrapper(const CProcessingCoreWrapper&) = delete;
    CProcessingCoreWrapper& operator=(const CProcessingCoreWrapper&) = delete;

    void OpenCore() noexcept;
    void CloseCore() noexcept;
    void ProcessBlock(float* outputBlock, const float* inputBlock, UINT32 frames) noexcept;
    void SetFeatureGroupEnable(int on, UINT32 endpointType) noexcept;
    // The channel mode for the virtualizer switch, the output channel count and the endpoint type.
    static int32_t VirtualizerModeFor(int on, UINT32 outputChannels, UINT32 endpointType) noexcept;
    static bool IsHeadphoneLike(UINT32 endpointType) noexcept {
        return endpointType == 3 || endpointType == 5;
    }

    UINT64 m_stateSize = 0;
    void* m_pState = nullptr;
    BOOL m_bStateLocked = FALSE;
    zet_fmxr_open_config m_openConfig{};
    zet_fmxr_instance* m_hCore = nullptr;
    BOOL m_bReady = FALSE;
    UINT64 m_scratchSize = 0;
    void* m_pScratch = nullptr;
    BOOL m_bScratchLocked = FALSE;
    std::atomic<LONG> m_bFxEnabled{0};
    // Written at connection caching under the effects lock; notification threads read them.
    std::atomic<UINT32> m_inputChannels{0};
    std::atomic<UINT32> m_outputChannels{0};
    UINT32 m_blockFrames = 256;
    UINT32 m_latencyFrames = 1025;
    const CoreSetters* m_setters = &g_CoreSetters;
    // Where the core may put channels beyond the connection's while a new channel mode waits for
    // its commit; nothing reads it.
    float m_spillBlock[kStagingSamples];
};

// What the parameter binding works on: the store it reads and the core it sets.
struct ParameterTarget {
    IPropertyStore* store;
    zet_fmxr_instance* core;  // null: nothing is applied
    const CoreSetters* setters;
    UINT32 outputChannels;
    std::atomic<UINT32>* endpointType;  // read, and replaced by a valid override
};

// Reads the FX parameter keys (all of them, or the one entry that `key` names) and calls their
// setters. True when the virtualizer key was applied.
bool ApplyEndpointParameters(const ParameterTarget& target, const PROPERTYKEY* key) noexcept;
// The effects gate: system effects not disabled and the on/off key a nonzero VT_UI4.
bool IsFxEnabled(IPropertyStore* store, REFPROPERTYKEY key) noexcept;
// The FX parameter key of an id.
PROPERTYKEY FxParameterKey(DWORD id) noexcept;

inline constexpr PROPERTYKEY PKEY_FxOnOff = {
    {0xDB619741, 0x3240, 0x42A9, {0xB3, 0x5B, 0x66, 0x46, 0x0B, 0xED, 0x49, 0xBA}}, 0};
inline constexpr PROPERTYKEY PKEY_EndpointTypeOverride = {
    {0xDD0DF94B, 0x53A2, 0x4A92, {0x85, 0x4E, 0x91, 0xF4, 0x2E, 0x28, 0xFD, 0x7B}}, 0};

class CTovanQEL2APO : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CTovanQEL2APO, &CLSID_TovanQEL2APO>,
                      public CBaseAudioProcessingObject,
                      public IMMNotificationClient,
                      public IAudioSystemEffects2,
                      public ITovanQEL2APO {
  public:
    CTovanQEL2APO() noexcept;
    ~CTovanQEL2APO() override;
    CTovanQEL2APO(const CTovanQEL2APO&) = delete;
    CTovanQEL2APO& operator=(const CTovanQEL2APO&) = delete;

    // ATL's construction hook: fails the creation when the effects lock could not be made.
    HRESULT FinalConstruct() noexcept { return m_hrConstruct; }
    // ATL's release hook, run before any destructor: the notifications end while the object is
    // still whole, so that no callback on its way can meet a half-destroyed object.
    void FinalRelease() noexcept;

    // The map, the class's own interface identifier, its virtual tables and the real-time path
    // lie in the real-time sections (platform/realtime.h).
    BEGIN_COM_MAP_PLACED(CTovanQEL2APO, ZET_RT_CONST_PART(CTovanQEL2APO_map))
    COM_INTERFACE_ENTRY_IID(IID_ITovanQEL2APO, ITovanQEL2APO)
    COM_INTERFACE_ENTRY_IID(IID_IAudioSystemEffects, IAudioSystemEffects)
    COM_INTERFACE_ENTRY_IID(IID_IAudioSystemEffects2, IAudioSystemEffects2)
    COM_INTERFACE_ENTRY_IID(IID_IMMNotificationClient, IMMNotificationClient)
    COM_INTERFACE_ENTRY_IID(IID_IAudioProcessingObjectRT, IAudioProcessingObjectRT)
    COM_INTERFACE_ENTRY_IID(IID_IAudioProcessingObject, IAudioProcessingObject)
    COM_INTERFACE_ENTRY_IID(IID_IAudioProcessingObjectConfiguration, IAudioProcessingObjectConfiguration)
    END_COM_MAP()

    // IAudioProcessingObject
    STDMETHODIMP GetLatency(HNSTIME* pTime) override;
    STDMETHODIMP Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    STDMETHODIMP IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                        IAudioMediaType* pRequestedInputFormat,
                                        IAudioMediaType** ppSupportedInputFormat) override;
    STDMETHODIMP IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                         IAudioMediaType* pRequestedOutputFormat,
                                         IAudioMediaType** ppSupportedOutputFormat) override;
    STDMETHODIMP GetInputChannelCount(UINT32* pu32ChannelCount) override;

    // IAudioProcessingObjectRT
    STDMETHODIMP_(void)
    APOProcess(UINT32 u32NumInputConnections, APO_CONNECTION_PROPERTY** ppInputConnections,
               UINT32 u32NumOutputConnections, APO_CONNECTION_PROPERTY** ppOutputConnections) override;

    // IAudioProcessingObjectConfiguration
    STDMETHODIMP LockForProcess(UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                UINT32 u32NumOutputConnections,
                                APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    STDMETHODIMP UnlockForProcess() override;

    // IMMNotificationClient
    STDMETHODIMP OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    STDMETHODIMP OnDeviceAdded(LPCWSTR) override { return S_OK; }
    STDMETHODIMP OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    STDMETHODIMP OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
    STDMETHODIMP OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) override;

    // IAudioSystemEffects2
    STDMETHODIMP GetEffectsList(LPGUID* ppEffectsIds, UINT* pcEffects, HANDLE Event) override;

  protected:
    HRESULT ValidateAndCacheConnectionInfo(UINT32 u32NumInputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                           UINT32 u32NumOutputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    HRESULT ValidateDefaultAPOFormat(UNCOMPRESSEDAUDIOFORMAT& audioFormat, bool bIsInput) override;

  private:
    HRESULT RegisterEndpointNotifications() noexcept;
    HRESULT UnregisterEndpointNotifications() noexcept;
    HRESULT FormatSupported(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequested,
                            IAudioMediaType** ppSupported, bool adoptChannels) noexcept;
    bool ApplyEndpointParameters(const PROPERTYKEY* key) noexcept;
    // Derives the channel mode again for the current output channel count.
    void ApplyChannelMode() noexcept;
    HRESULT ReadEndpointInt(REFPROPERTYKEY key, LONG* value) noexcept;
    HRESULT OpenDevicePropertyStore(LPCWSTR device, IPropertyStore** store) noexcept;
    HRESULT ReadDeviceEndpointGuid(LPCWSTR device, BSTR* guid) noexcept;
    HRESULT ReadDeviceFriendlyName(LPCWSTR device) noexcept;
    UINT32 BufferAndProcess(float* output, const float* input, UINT32 frames) noexcept;
    // Takes the effects gate: a change reaches the core once it is configured, and the event.
    void ApplyFxGate(bool enabled) noexcept;
    void SignalEffectsChanged() noexcept;

    CComPtr<IPropertyStore> m_spFxStore;
    CComPtr<IPropertyStore> m_spEndpointStore;
    CComPtr<IMMDeviceEnumerator> m_spEnumerator;
    std::atomic<BOOL> m_bCoreConfigured{FALSE};
    CProcessingCoreWrapper m_core;
    // Written under the base class's lock, so that it follows the order in which that lock lets
    // locks and unlocks through; read without it.
    std::atomic<BOOL> m_bLockForProcessCalled{FALSE};
    CComCriticalSection m_csEffects;
    std::atomic<UINT32> m_endpointType{1};
    CComBSTR m_bstrEndpointGuid;
    CProcessingModeHandler m_modeHandler;
    BOOL m_bOffloaded = FALSE;
    CHandle m_hEffectsChangedEvent;
    UINT32 m_silenceFrames = 0;
    UINT32 m_blockFill = 0;
    UINT32 m_maxFrames = 0;  // the longest period that the locked connection's buffers hold
    HRESULT m_hrConstruct = S_OK;
    float m_inputBlock[kStagingSamples];
    float m_outputBlock[kStagingSamples];
};

// The offload probe: a success means the driver runs the processing itself.
HRESULT ProbeOffloadForEndpoint(IMMDeviceCollection* pDeviceCollection, UINT nSoftwareIoDeviceInCollection,
                                UINT nSoftwareIoConnectorIndex) noexcept;

// The DLL's class objects and unload answer.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
