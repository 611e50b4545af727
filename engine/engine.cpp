#include "engine/engine.h"

#include <algorithm>
#include <cstring>

namespace engine {

namespace {

bool SameKey(REFPROPERTYKEY a, REFPROPERTYKEY b) {
    return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid;
}

template <class Interface>
HRESULT Answer(Interface* object, void** ppv) {
    object->AddRef();
    *ppv = object;
    return S_OK;
}

LPWSTR TaskString(const wstring& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

class Topology;

// A connector of a device topology, which is also its part. The endpoint's software-IO connector
// is connected to a pin of the wave filter, whose topology has a connector for each of its pins;
// the filter is reached through the endpoint's own device identifier.
class TopologyConnector final : public IConnector, public IPart, public ComBase {
  public:
    TopologyConnector(UINT localId, const wstring& deviceId, std::vector<UINT> filterPins, bool filterSide)
        : m_localId(localId),
          m_deviceId(deviceId),
          m_filterPins(std::move(filterPins)),
          m_filterSide(filterSide) {}
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnector)) {
            return Answer(static_cast<IConnector*>(this), ppv);
        }
        if (IsEqualIID(riid, IID_IPart)) return Answer(static_cast<IPart*>(this), ppv);
        return E_NOINTERFACE;
    }
    STDMETHODIMP GetType(ConnectorType* pType) override {
        if (pType == nullptr) return E_POINTER;
        *pType = Software_IO;
        return S_OK;
    }
    STDMETHODIMP GetDataFlow(DataFlow* pFlow) override {
        if (pFlow == nullptr) return E_POINTER;
        *pFlow = m_filterSide ? Out : In;
        return S_OK;
    }
    STDMETHODIMP ConnectTo(IConnector*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    STDMETHODIMP IsConnected(BOOL* pbConnected) override {
        if (pbConnected == nullptr) return E_POINTER;
        *pbConnected = m_filterPins.empty() ? FALSE : TRUE;
        return S_OK;
    }
    STDMETHODIMP GetConnectedTo(IConnector** ppConTo) override;
    STDMETHODIMP GetConnectorIdConnectedTo(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceIdConnectedTo(LPWSTR* ppwstrDeviceId) override {
        if (ppwstrDeviceId == nullptr) return E_POINTER;
        *ppwstrDeviceId = nullptr;
        if (m_filterPins.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *ppwstrDeviceId = TaskString(m_deviceId);
        return *ppwstrDeviceId != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetName(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetLocalId(UINT* pnId) override {
        if (pnId == nullptr) return E_POINTER;
        *pnId = m_localId;
        return S_OK;
    }
    STDMETHODIMP GetGlobalId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPartType(PartType* pPartType) override {
        if (pPartType == nullptr) return E_POINTER;
        *pPartType = Connector;
        return S_OK;
    }
    STDMETHODIMP GetSubType(GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetControlInterfaceCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetControlInterface(UINT, IControlInterface**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumPartsIncoming(IPartsList**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumPartsOutgoing(IPartsList**) override { return E_NOTIMPL; }
    STDMETHODIMP GetTopologyObjects(IDeviceTopology** ppTopology) override;
    STDMETHODIMP Activate(DWORD, REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP RegisterControlChangeCallback(REFGUID, IControlChangeNotify*) override { return E_NOTIMPL; }
    STDMETHODIMP UnregisterControlChangeCallback(IControlChangeNotify*) override { return E_NOTIMPL; }

  private:
    UINT m_localId;
    wstring m_deviceId;
    std::vector<UINT> m_filterPins;
    bool m_filterSide;
};

// A device topology: the endpoint's (one software-IO connector) or the wave filter's (one
// connector per pin).
class Topology final : public IDeviceTopology, public ComBase {
  public:
    Topology(const wstring& deviceId, std::vector<UINT> connectors, std::vector<UINT> filterPins,
             bool filterSide)
        : m_deviceId(deviceId),
          m_connectors(std::move(connectors)),
          m_filterPins(std::move(filterPins)),
          m_filterSide(filterSide) {}
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP GetConnectorCount(UINT* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = static_cast<UINT>(m_connectors.size());
        return S_OK;
    }
    STDMETHODIMP GetConnector(UINT nIndex, IConnector** ppConnector) override {
        if (ppConnector == nullptr) return E_POINTER;
        *ppConnector = nullptr;
        if (nIndex >= m_connectors.size()) return E_INVALIDARG;
        auto* connector = new (std::nothrow)
            TopologyConnector(m_connectors[nIndex], m_deviceId,
                              m_filterSide ? std::vector<UINT>{} : m_filterPins, m_filterSide);
        if (connector == nullptr) return E_OUTOFMEMORY;
        *ppConnector = connector;
        return S_OK;
    }
    STDMETHODIMP GetSubunitCount(UINT* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = 0;
        return S_OK;
    }
    STDMETHODIMP GetSubunit(UINT, ISubUnit**) override { return E_INVALIDARG; }
    STDMETHODIMP GetPartById(UINT, IPart**) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceId(LPWSTR* ppwstrDeviceId) override {
        if (ppwstrDeviceId == nullptr) return E_POINTER;
        *ppwstrDeviceId = TaskString(m_deviceId);
        return *ppwstrDeviceId != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP GetSignalPath(IPart*, IPart*, BOOL, IPartsList**) override { return E_NOTIMPL; }

  private:
    wstring m_deviceId;
    std::vector<UINT> m_connectors;
    std::vector<UINT> m_filterPins;
    bool m_filterSide;
};

STDMETHODIMP Topology::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDeviceTopology)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

STDMETHODIMP TopologyConnector::GetConnectedTo(IConnector** ppConTo) {
    if (ppConTo == nullptr) return E_POINTER;
    *ppConTo = nullptr;
    if (m_filterPins.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    auto* filterPin = new (std::nothrow) TopologyConnector(m_localId, m_deviceId, m_filterPins, true);
    if (filterPin == nullptr) return E_OUTOFMEMORY;
    *ppConTo = filterPin;
    return S_OK;
}

STDMETHODIMP TopologyConnector::GetTopologyObjects(IDeviceTopology** ppTopology) {
    if (ppTopology == nullptr) return E_POINTER;
    *ppTopology = nullptr;
    if (!m_filterSide) return E_NOTIMPL;
    auto* topology = new (std::nothrow) Topology(m_deviceId, m_filterPins, {}, true);
    if (topology == nullptr) return E_OUTOFMEMORY;
    *ppTopology = topology;
    return S_OK;
}

// The class object under which the service's enumerator is created.
class EnumeratorFactory final : public IClassFactory, public ComBase {
  public:
    explicit EnumeratorFactory(DeviceEnumerator* enumerator) : m_enumerator(enumerator) {}
    ZET_ENGINE_UNKNOWN
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        return m_enumerator->QueryInterface(riid, ppvObject);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  private:
    CComPtr<DeviceEnumerator> m_enumerator;
};

STDMETHODIMP EnumeratorFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

}  // namespace

ULONG ComBase::ReleaseImpl() noexcept {
    const ULONG refs = --m_refs;
    if (refs == 0) delete this;
    return refs;
}

// ---- Strings and formats ----
wstring Widen(const std::string& text) {
    wstring wide;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t code = byte;
        std::size_t extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        if (extra != 0) code = byte & (0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        i += extra + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<WCHAR>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<WCHAR>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<WCHAR>(code));
        }
    }
    return wide;
}

std::string Narrow(const WCHAR* text) {
    std::string narrow;
    if (text == nullptr) return narrow;
    for (; *text != 0; ++text) {
        std::uint32_t code = static_cast<std::uint16_t>(*text);
        if (code >= 0xD800 && code < 0xDC00 && text[1] != 0) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(text[1]) - 0xDC00);
            ++text;
        }
        if (code < 0x80) {
            narrow.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            narrow.push_back(static_cast<char>(0xC0 | (code >> 6)));
            narrow.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            narrow.push_back(static_cast<char>(0xE0 | (code >> 12)));
            narrow.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            narrow.push_back(static_cast<char>(0xF0 | (code >> 18)));
            narrow.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            narrow.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return narrow;
}

UNCOMPRESSEDAUDIOFORMAT FloatFormat(UINT32 rate, UINT32 channels, DWORD mask) {
    UNCOMPRESSEDAUDIOFORMAT format{};
    format.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    format.dwSamplesPerFrame = channels;
    format.dwBytesPerSampleContainer = 4;
    format.dwValidBitsPerSample = 32;
    format.fFramesPerSecond = static_cast<FLOAT>(rate);
    format.dwChannelMask = mask;
    return format;
}

CComPtr<IAudioMediaType> MakeMediaType(const UNCOMPRESSEDAUDIOFORMAT& format) {
    CComPtr<IAudioMediaType> type;
    CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
    return type;
}

// ---- Property store ----
CComPtr<PropertyStore> PropertyStore::Create() {
    CComPtr<PropertyStore> store;
    store.Attach(new PropertyStore());
    return store;
}

PropertyStore::~PropertyStore() {
    for (Entry& entry : m_entries) PropVariantClear(&entry.value);
}

STDMETHODIMP PropertyStore::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyStore)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

PropertyStore::Entry* PropertyStore::Find(REFPROPERTYKEY key) {
    for (Entry& entry : m_entries) {
        if (SameKey(entry.key, key)) return &entry;
    }
    return nullptr;
}

STDMETHODIMP PropertyStore::GetCount(DWORD* cProps) {
    if (cProps == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_lock);
    *cProps = static_cast<DWORD>(m_entries.size());
    return S_OK;
}

STDMETHODIMP PropertyStore::GetAt(DWORD iProp, PROPERTYKEY* pkey) {
    if (pkey == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_lock);
    if (iProp >= m_entries.size()) return E_INVALIDARG;
    *pkey = m_entries[iProp].key;
    return S_OK;
}

STDMETHODIMP PropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) {
    if (pv == nullptr) return E_POINTER;
    PropVariantInit(pv);
    StallIfAsked(key);
    std::lock_guard<std::mutex> hold(m_lock);
    const Entry* entry = Find(key);
    if (entry == nullptr) return S_OK;
    if (FAILED(entry->result)) return entry->result;
    if (entry->hasValue) {
        const HRESULT hr = PropVariantCopy(pv, &entry->value);
        if (FAILED(hr)) return hr;
    }
    return entry->result;
}

STDMETHODIMP PropertyStore::SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) {
    PROPVARIANT copy;
    const HRESULT hr = PropVariantCopy(&copy, &propvar);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> hold(m_lock);
    Entry* entry = Find(key);
    if (entry == nullptr) {
        m_entries.push_back({key, copy, S_OK, true});
    } else {
        PropVariantClear(&entry->value);
        entry->value = copy;
        entry->hasValue = true;
    }
    return S_OK;
}

void PropertyStore::SetUInt(REFPROPERTYKEY key, UINT32 value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    SetValue(key, v);
}

void PropertyStore::SetInt(REFPROPERTYKEY key, INT32 value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    SetValue(key, v);
}

void PropertyStore::SetString(REFPROPERTYKEY key, const wstring& value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_LPWSTR;
    v.pwszVal = const_cast<LPWSTR>(value.c_str());
    SetValue(key, v);
}

void PropertyStore::SetBlob(REFPROPERTYKEY key, const std::vector<UINT32>& words) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_BLOB;
    v.blob.cbSize = static_cast<ULONG>(words.size() * sizeof(UINT32));
    v.blob.pBlobData = reinterpret_cast<BYTE*>(const_cast<UINT32*>(words.data()));
    SetValue(key, v);
}

void PropertyStore::Remove(REFPROPERTYKEY key) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (SameKey(it->key, key)) {
            PropVariantClear(&it->value);
            m_entries.erase(it);
            return;
        }
    }
}

void PropertyStore::SetReadResult(REFPROPERTYKEY key, HRESULT result) {
    std::lock_guard<std::mutex> hold(m_lock);
    Entry* entry = Find(key);
    if (entry == nullptr) {
        PROPVARIANT empty;
        PropVariantInit(&empty);
        m_entries.push_back({key, empty, result, false});
    } else {
        entry->result = result;
    }
}

// A stalled read holds none of the store's own lock, so other keys still read.
void PropertyStore::StallIfAsked(REFPROPERTYKEY key) {
    std::unique_lock<std::mutex> hold(m_stallLock);
    if (!m_stalling || !SameKey(key, m_stalledKey)) return;
    ++m_stalledReaders;
    m_stallChanged.notify_all();
    m_stallChanged.wait(hold, [this] { return !m_stalling; });
    --m_stalledReaders;
}

void PropertyStore::StallReads(REFPROPERTYKEY key) {
    std::lock_guard<std::mutex> hold(m_stallLock);
    m_stalling = true;
    m_stalledKey = key;
}

bool PropertyStore::WaitForStalledReads(int readers, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_stallLock);
    return m_stallChanged.wait_for(hold, timeout, [this, readers] { return m_stalledReaders >= readers; });
}

void PropertyStore::LiftStall() {
    std::lock_guard<std::mutex> hold(m_stallLock);
    m_stalling = false;
    m_stallChanged.notify_all();
}

// ---- Driver ----
OffloadModuleDescriptor MakeModule(UINT32 type, REFGUID id, const char* name, const char* version) {
    OffloadModuleDescriptor module{};
    module.Type = type;
    module.Id = id;
    // A text may fill its field with no terminating NUL, as a driver may send it.
    std::memcpy(module.Name, name, std::min(std::strlen(name), sizeof module.Name));
    std::memcpy(module.Version, version, std::min(std::strlen(version), sizeof module.Version));
    return module;
}

CComPtr<Driver> Driver::Create(const DriverConfig& config) {
    CComPtr<Driver> driver;
    driver.Attach(new Driver(config));
    return driver;
}

STDMETHODIMP Driver::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IKsControl)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

STDMETHODIMP Driver::KsProperty(PKSPROPERTY Property, ULONG PropertyLength, void* PropertyData,
                                ULONG DataLength, ULONG* BytesReturned) {
    ++requests;
    if (m_config.answer)
        return m_config.answer(Property, PropertyLength, PropertyData, DataLength, BytesReturned);
    if (Property == nullptr || BytesReturned == nullptr) return E_POINTER;
    *BytesReturned = 0;
    if (PropertyLength < sizeof(KSP_PIN)) return E_INVALIDARG;
    if (!m_config.hasPropertySet || !IsEqualGUID(Property->Set, KSPROPSETID_Offload)) {
        return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }
    KSP_PIN pin;
    std::memcpy(&pin, Property, sizeof pin);
    if (!m_config.offloadPins.empty() && std::find(m_config.offloadPins.begin(), m_config.offloadPins.end(),
                                                   pin.PinId) == m_config.offloadPins.end()) {
        return HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
    }
    switch (Property->Id) {
        case KSPROPERTY_OFFLOAD_VERSION: {
            if (PropertyData == nullptr || DataLength < kOffloadVersionBytes) return E_INVALIDARG;
            std::memset(PropertyData, 0, kOffloadVersionBytes);
            static_cast<BYTE*>(PropertyData)[0] = m_config.version;
            *BytesReturned = kOffloadVersionBytes;
            return S_OK;
        }
        case KSPROPERTY_OFFLOAD_MODULE_LIST: {
            if (PropertyLength < sizeof(OffloadModuleListRequest)) return E_INVALIDARG;
            const ULONG bytes = static_cast<ULONG>(sizeof(OffloadModuleListHeader) +
                                                   m_config.modules.size() * sizeof(OffloadModuleDescriptor));
            if (PropertyData == nullptr && DataLength == 0) {
                *BytesReturned = m_config.claimedBytes != 0 ? m_config.claimedBytes : bytes;
                return S_OK;
            }
            if (PropertyData == nullptr || DataLength < bytes) return E_INVALIDARG;
            OffloadModuleListHeader header{bytes, m_config.claimedCount != 0
                                                      ? m_config.claimedCount
                                                      : static_cast<UINT32>(m_config.modules.size())};
            auto* out = static_cast<BYTE*>(PropertyData);
            std::memcpy(out, &header, sizeof header);
            for (std::size_t k = 0; k < m_config.modules.size(); ++k) {
                std::memcpy(out + sizeof header + k * sizeof(OffloadModuleDescriptor), &m_config.modules[k],
                            sizeof(OffloadModuleDescriptor));
            }
            *BytesReturned = bytes;
            return S_OK;
        }
        case KSPROPERTY_OFFLOAD_MODULE_ENABLED: {
            if (PropertyLength < sizeof(OffloadModuleRequest)) return E_INVALIDARG;
            if (PropertyData == nullptr || DataLength < 1) return E_INVALIDARG;
            OffloadModuleRequest request;
            std::memcpy(&request, Property, sizeof request);
            lastQueriedModule = request.ModuleId;
            lastQueriedType = request.ModuleType;
            *static_cast<BYTE*>(PropertyData) = m_config.moduleEnabled;
            *BytesReturned = 1;
            return S_OK;
        }
        default:
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
}

// ---- Endpoint and collection ----
Endpoint::Endpoint(const EndpointConfig& config)
    : m_config(config),
      m_endpointStore(PropertyStore::Create()),
      m_fxStore(PropertyStore::Create()),
      m_driver(Driver::Create(config.driver)) {
    m_endpointStore->SetString(PKEY_AudioEndpoint_GUID, config.endpointGuid);
    m_endpointStore->SetUInt(PKEY_AudioEndpoint_FormFactor, config.formFactor);
}

CComPtr<Endpoint> Endpoint::Create(const EndpointConfig& config) {
    CComPtr<Endpoint> endpoint;
    endpoint.Attach(new Endpoint(config));
    return endpoint;
}

STDMETHODIMP Endpoint::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMMDevice)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

STDMETHODIMP Endpoint::Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) {
    if (ppInterface == nullptr) return E_POINTER;
    *ppInterface = nullptr;
    if (IsEqualIID(iid, IID_IKsControl)) return m_driver->QueryInterface(iid, ppInterface);
    if (IsEqualIID(iid, IID_IDeviceTopology)) {
        auto* topology =
            new (std::nothrow) Topology(m_config.id, {m_config.softwareIoPin}, m_config.filterPins, false);
        if (topology == nullptr) return E_OUTOFMEMORY;
        *ppInterface = static_cast<IDeviceTopology*>(topology);
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP Endpoint::OpenPropertyStore(DWORD, IPropertyStore** ppProperties) {
    if (ppProperties == nullptr) return E_POINTER;
    *ppProperties = m_endpointStore;
    m_endpointStore->AddRef();
    return S_OK;
}

STDMETHODIMP Endpoint::GetId(LPWSTR* ppstrId) {
    if (ppstrId == nullptr) return E_POINTER;
    *ppstrId = TaskString(m_config.id);
    return *ppstrId != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP Endpoint::GetState(DWORD* pdwState) {
    if (pdwState == nullptr) return E_POINTER;
    *pdwState = DEVICE_STATE_ACTIVE;
    return S_OK;
}

CComPtr<DeviceCollection> DeviceCollection::Create(std::vector<CComPtr<Endpoint>> devices) {
    CComPtr<DeviceCollection> collection;
    collection.Attach(new DeviceCollection(std::move(devices)));
    return collection;
}

STDMETHODIMP DeviceCollection::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMMDeviceCollection)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

STDMETHODIMP DeviceCollection::GetCount(UINT* pcDevices) {
    if (pcDevices == nullptr) return E_POINTER;
    *pcDevices = static_cast<UINT>(m_devices.size());
    return S_OK;
}

STDMETHODIMP DeviceCollection::Item(UINT nDevice, IMMDevice** ppDevice) {
    if (ppDevice == nullptr) return E_POINTER;
    *ppDevice = nullptr;
    if (nDevice >= m_devices.size()) return E_INVALIDARG;
    *ppDevice = m_devices[nDevice];
    (*ppDevice)->AddRef();
    return S_OK;
}

// ---- Enumerator ----
CComPtr<DeviceEnumerator> DeviceEnumerator::Create() {
    CComPtr<DeviceEnumerator> enumerator;
    enumerator.Attach(new DeviceEnumerator());
    return enumerator;
}

DeviceEnumerator::~DeviceEnumerator() {
    WaitForNotifications();
    for (std::thread& thread : m_threads) thread.join();
}

STDMETHODIMP DeviceEnumerator::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMMDeviceEnumerator)) return Answer(this, ppv);
    return E_NOINTERFACE;
}

STDMETHODIMP DeviceEnumerator::EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection** ppDevices) {
    if (ppDevices == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_lock);
    *ppDevices = DeviceCollection::Create(m_endpoints).Detach();
    return S_OK;
}

STDMETHODIMP DeviceEnumerator::GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** ppEndpoint) {
    if (ppEndpoint == nullptr) return E_POINTER;
    *ppEndpoint = nullptr;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_endpoints.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *ppEndpoint = m_endpoints.front();
    (*ppEndpoint)->AddRef();
    return S_OK;
}

STDMETHODIMP DeviceEnumerator::GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) {
    if (ppDevice == nullptr || pwstrId == nullptr) return E_POINTER;
    *ppDevice = nullptr;
    std::lock_guard<std::mutex> hold(m_lock);
    for (Endpoint* endpoint : m_endpoints) {
        if (endpoint->Id() == pwstrId) {
            *ppDevice = endpoint;
            endpoint->AddRef();
            return S_OK;
        }
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

STDMETHODIMP DeviceEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) {
    if (pClient == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(m_lock);
    m_clients.push_back({pClient, 0, true});
    return S_OK;
}

STDMETHODIMP DeviceEnumerator::UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) {
    if (pClient == nullptr) return E_POINTER;
    std::unique_lock<std::mutex> hold(m_lock);
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
                           [pClient](const Client& c) { return c.client == pClient && c.registered; });
    if (it == m_clients.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    it->registered = false;
    // Every notification already on its way to this client ends before this returns.
    m_ended.wait(hold, [this, pClient] {
        for (const Client& c : m_clients) {
            if (c.client == pClient && c.running != 0) return false;
        }
        return true;
    });
    m_clients.erase(
        std::remove_if(m_clients.begin(), m_clients.end(),
                       [pClient](const Client& c) { return c.client == pClient && !c.registered; }),
        m_clients.end());
    return S_OK;
}

void DeviceEnumerator::AddEndpoint(Endpoint* endpoint) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_endpoints.emplace_back(endpoint);
}

int DeviceEnumerator::ClientCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int>(
        std::count_if(m_clients.begin(), m_clients.end(), [](const Client& c) { return c.registered; }));
}

void DeviceEnumerator::NotifyPropertyChanged(const wstring& deviceId, REFPROPERTYKEY key) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (Client& client : m_clients) {
        if (!client.registered) continue;
        ++client.running;
        ++m_running;
        IMMNotificationClient* target = client.client;
        m_threads.emplace_back([this, target, deviceId, key] {
            target->OnPropertyValueChanged(deviceId.c_str(), key);
            std::lock_guard<std::mutex> done(m_lock);
            for (Client& c : m_clients) {
                if (c.client == target && c.running != 0) {
                    --c.running;
                    break;
                }
            }
            --m_running;
            m_ended.notify_all();
        });
    }
}

void DeviceEnumerator::WaitForNotifications() {
    std::vector<std::thread> finished;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_ended.wait(hold, [this] { return m_running == 0; });
        finished.swap(m_threads);
    }
    for (std::thread& thread : finished) thread.join();
}

// ---- Service ----
AudioService::AudioService() : m_enumerator(DeviceEnumerator::Create()) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto* factory = new EnumeratorFactory(m_enumerator);
    CoRegisterClassObject(CLSID_MMDeviceEnumerator, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                          &m_registration);
    factory->Release();
}

AudioService::~AudioService() {
    m_enumerator->WaitForNotifications();
    CoRevokeClassObject(m_registration);
    CoUninitialize();
}

CComPtr<Endpoint> AudioService::AddEndpoint(const EndpointConfig& config) {
    CComPtr<Endpoint> endpoint = Endpoint::Create(config);
    m_enumerator->AddEndpoint(endpoint);
    return endpoint;
}

void AudioService::ChangeProperty(Endpoint* endpoint, PropertyStore* store, REFPROPERTYKEY key,
                                  const PROPVARIANT& value) {
    store->SetValue(key, value);
    m_enumerator->NotifyPropertyChanged(endpoint->Id(), key);
}

}  // namespace engine
