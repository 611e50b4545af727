#pragma once

// A stand-in for the Windows audio service: endpoints with their property stores, the device
// enumerator and its notifications, device topology, a driver that answers the offload property
// set, and a stream that takes an APO through its life. Tests and apo-render share it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apo/offload.h"
#include "platform/apo.h"
#include "platform/atl.h"

namespace engine {

using wstring = std::basic_string<WCHAR>;

// A reference count and QueryInterface over a list of interface identifiers; engine objects do not
// count as objects of the APO's module.
class ComBase {
  public:
    ULONG AddRefImpl() noexcept { return ++m_refs; }
    ULONG ReleaseImpl() noexcept;

  protected:
    virtual ~ComBase() = default;
    std::atomic<ULONG> m_refs{1};
};

#define ZET_ENGINE_UNKNOWN                    \
    STDMETHODIMP_(ULONG) AddRef() override {  \
        return AddRefImpl();                  \
    }                                         \
    STDMETHODIMP_(ULONG) Release() override { \
        return ReleaseImpl();                 \
    }                                         \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

// An in-memory property store. Absent keys read as success with an empty value; a key can be made
// to answer a chosen result instead.
class PropertyStore final : public IPropertyStore, public ComBase {
  public:
    static CComPtr<PropertyStore> Create();
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP GetCount(DWORD* cProps) override;
    STDMETHODIMP GetAt(DWORD iProp, PROPERTYKEY* pkey) override;
    STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override;
    STDMETHODIMP SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) override;
    STDMETHODIMP Commit() override { return S_OK; }

    void SetUInt(REFPROPERTYKEY key, UINT32 value);
    void SetInt(REFPROPERTYKEY key, INT32 value);
    void SetString(REFPROPERTYKEY key, const wstring& value);
    void SetBlob(REFPROPERTYKEY key, const std::vector<UINT32>& words);
    void Remove(REFPROPERTYKEY key);
    // Reads of `key` answer `result` (with the stored value when it is a success code).
    void SetReadResult(REFPROPERTYKEY key, HRESULT result);
    // Reads of `key` hang inside GetValue until the stall is lifted, as a store behind a slow
    // device can. WaitForStalledReads waits until `readers` reads hang, or gives up after `timeout`.
    void StallReads(REFPROPERTYKEY key);
    bool WaitForStalledReads(int readers, std::chrono::milliseconds timeout);
    void LiftStall();

  private:
    PropertyStore() = default;
    ~PropertyStore() override;
    struct Entry {
        PROPERTYKEY key;
        PROPVARIANT value;
        HRESULT result;
        bool hasValue;
    };
    Entry* Find(REFPROPERTYKEY key);
    void StallIfAsked(REFPROPERTYKEY key);
    std::mutex m_lock;
    std::vector<Entry> m_entries;
    std::mutex m_stallLock;
    std::condition_variable m_stallChanged;
    bool m_stalling = false;
    PROPERTYKEY m_stalledKey{};
    int m_stalledReaders = 0;
};

// The offload property set as a driver answers it.
struct DriverConfig {
    bool hasPropertySet = true;
    BYTE version = kOffloadProtocolVersion;
    std::vector<OffloadModuleDescriptor> modules;
    UINT32 claimedCount = 0;  // nonzero: the entry count that the answer claims
    ULONG claimedBytes = 0;   // nonzero: the size that the size query answers
    BYTE moduleEnabled = 1;
    std::vector<UINT32> offloadPins;  // pins that answer the set; empty: every pin
    // When set, answers every request in place of the answers above, as a driver of any kind may.
    std::function<HRESULT(PKSPROPERTY, ULONG, void*, ULONG, ULONG*)> answer;
};

class Driver final : public IKsControl, public ComBase {
  public:
    static CComPtr<Driver> Create(const DriverConfig& config);
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP KsProperty(PKSPROPERTY Property, ULONG PropertyLength, void* PropertyData, ULONG DataLength,
                            ULONG* BytesReturned) override;
    STDMETHODIMP KsMethod(PKSMETHOD, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP KsEvent(PKSEVENT, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }

    // The module of the last module-enabled query, and the number of requests seen.
    GUID lastQueriedModule{};
    UINT32 lastQueriedType = 0xFFFFFFFF;
    std::atomic<int> requests{0};

  private:
    explicit Driver(const DriverConfig& config) : m_config(config) {}
    DriverConfig m_config;
};

// A module descriptor for a driver's list.
OffloadModuleDescriptor MakeModule(UINT32 type, REFGUID id, const char* name, const char* version);

struct EndpointConfig {
    wstring id;            // device identifier
    wstring endpointGuid;  // PKEY_AudioEndpoint_GUID
    UINT32 formFactor = Speakers;
    UINT32 softwareIoPin = 3;               // local id of the software-IO connector's part
    std::vector<UINT> filterPins = {0, 3};  // pins of the wave filter it connects to
    DriverConfig driver;
};

class DeviceEnumerator;

// An audio endpoint: its two stores, topology and driver.
class Endpoint final : public IMMDevice, public ComBase {
  public:
    static CComPtr<Endpoint> Create(const EndpointConfig& config);
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                          void** ppInterface) override;
    STDMETHODIMP OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) override;
    STDMETHODIMP GetId(LPWSTR* ppstrId) override;
    STDMETHODIMP GetState(DWORD* pdwState) override;

    const wstring& Id() const { return m_config.id; }
    PropertyStore* EndpointStore() const { return m_endpointStore; }
    PropertyStore* FxStore() const { return m_fxStore; }
    Driver* DriverControl() const { return m_driver; }

  private:
    explicit Endpoint(const EndpointConfig& config);
    ~Endpoint() override = default;
    EndpointConfig m_config;
    CComPtr<PropertyStore> m_endpointStore;
    CComPtr<PropertyStore> m_fxStore;
    CComPtr<Driver> m_driver;
};

// Devices handed to an APO at initialization.
class DeviceCollection final : public IMMDeviceCollection, public ComBase {
  public:
    static CComPtr<DeviceCollection> Create(std::vector<CComPtr<Endpoint>> devices);
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP GetCount(UINT* pcDevices) override;
    STDMETHODIMP Item(UINT nDevice, IMMDevice** ppDevice) override;

  private:
    explicit DeviceCollection(std::vector<CComPtr<Endpoint>> devices) : m_devices(std::move(devices)) {}
    std::vector<CComPtr<Endpoint>> m_devices;
};

// The enumerator. Each notification runs on a thread of its own; unregistration returns only
// when every notification to that client has ended. It holds no reference on a client.
class DeviceEnumerator final : public IMMDeviceEnumerator, public ComBase {
  public:
    static CComPtr<DeviceEnumerator> Create();
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                    IMMDeviceCollection** ppDevices) override;
    STDMETHODIMP GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override;
    STDMETHODIMP GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) override;
    STDMETHODIMP RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) override;
    STDMETHODIMP UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) override;

    void AddEndpoint(Endpoint* endpoint);
    // Tells every registered client that a property of the device changed.
    void NotifyPropertyChanged(const wstring& deviceId, REFPROPERTYKEY key);
    // Waits until every notification sent so far has ended.
    void WaitForNotifications();
    int ClientCount();

  private:
    DeviceEnumerator() = default;
    ~DeviceEnumerator() override;
    struct Client {
        IMMNotificationClient* client;
        int running;
        bool registered;
    };
    std::mutex m_lock;
    std::condition_variable m_ended;
    std::vector<CComPtr<Endpoint>> m_endpoints;
    std::vector<Client> m_clients;
    std::vector<std::thread> m_threads;
    int m_running = 0;
};

// The service: its enumerator stands where the platform's is created.
class AudioService {
  public:
    AudioService();
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    CComPtr<Endpoint> AddEndpoint(const EndpointConfig& config);
    DeviceEnumerator* Enumerator() const { return m_enumerator; }
    // Writes a property into one of the endpoint's stores and tells the clients.
    void ChangeProperty(Endpoint* endpoint, PropertyStore* store, REFPROPERTYKEY key,
                        const PROPVARIANT& value);

  private:
    CComPtr<DeviceEnumerator> m_enumerator;
    DWORD m_registration = 0;
};

// A DllGetClassObject: the APO's class objects, linked in or exported by a DLL.
using ClassObjectSource = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Windows only: the DllGetClassObject export of the DLL at `dll` (UTF-8), loaded as COM would load
// it; null when it cannot be had.
ClassObjectSource LoadClassObjects(const char* dll);

// What the stream puts in the initialization payload.
struct StreamInit {
    bool extended = true;  // APOInitSystemEffects2, else APOInitSystemEffects
    bool discoveryOnly = FALSE;
    GUID mode = {0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
    UINT softwareIoConnector = 0;
};

// One stream through an APO: creation, initialization, negotiation, lock, periods and unlock.
class Stream {
  public:
    explicit Stream(Endpoint* endpoint);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Creates the APO from the class object of the DllGetClassObject linked in, or of `source`
    // (a DLL's export, as LoadClassObjects gives it).
    HRESULT Create();
    HRESULT Create(ClassObjectSource source);
    HRESULT Initialize(const StreamInit& init = {});
    // Asks for float at the rate and channels on both sides; S_OK when the APO takes them as they are.
    HRESULT Negotiate(UINT32 rate, UINT32 channels);
    HRESULT Lock(UINT32 maxFrames);
    // One period: `frames` frames from input() go through APOProcess into output().
    APO_CONNECTION_PROPERTY Process(UINT32 frames, APO_BUFFER_FLAGS flags = BUFFER_VALID);
    HRESULT Unlock();
    void Close();

    float* input() { return m_input.data(); }
    const float* output() const { return m_output.data(); }
    UINT32 channels() const { return m_channels; }
    IUnknown* apo() const { return m_unknown; }
    IAudioProcessingObject* object() const { return m_apo; }
    IAudioProcessingObjectRT* realtime() const { return m_rt; }
    IAudioProcessingObjectConfiguration* configuration() const { return m_config; }

  private:
    CComPtr<Endpoint> m_endpoint;
    CComPtr<IUnknown> m_unknown;
    CComPtr<IAudioProcessingObject> m_apo;
    CComPtr<IAudioProcessingObjectRT> m_rt;
    CComPtr<IAudioProcessingObjectConfiguration> m_config;
    CComPtr<IAudioMediaType> m_format;
    UINT32 m_channels = 0;
    std::vector<float> m_input;
    std::vector<float> m_output;
    APO_CONNECTION_PROPERTY m_inputConnection{};
    APO_CONNECTION_PROPERTY m_outputConnection{};
};

// Float format records and media types.
UNCOMPRESSEDAUDIOFORMAT FloatFormat(UINT32 rate, UINT32 channels, DWORD mask);
CComPtr<IAudioMediaType> MakeMediaType(const UNCOMPRESSEDAUDIOFORMAT& format);
wstring Widen(const std::string& text);
std::string Narrow(const WCHAR* text);

}  // namespace engine
