// A stream through an APO, as the audio service runs one.
#include "apo/apo.h"
#include "apo/formats.h"
#include "engine/engine.h"

namespace engine {

// ---- Stream ----
Stream::Stream(Endpoint* endpoint) : m_endpoint(endpoint) {}

Stream::~Stream() {
    Close();
}

HRESULT Stream::Create() {
    return Create(&DllGetClassObject);
}

// The object is created without an outer object, and each later query runs only while the previous
// one succeeded, so the result is that of the first failing step. Pointers obtained before a
// failure stay in the members until Close.
HRESULT Stream::Create(ClassObjectSource source) {
    CComPtr<IClassFactory> factory;
    HRESULT hr = source(CLSID_TovanQEL2APO, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&m_unknown));
    if (FAILED(hr)) return hr;
    hr = m_unknown->QueryInterface(IID_IAudioProcessingObject, reinterpret_cast<void**>(&m_apo));
    if (SUCCEEDED(hr))
        hr = m_unknown->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&m_rt));
    if (SUCCEEDED(hr)) {
        hr = m_unknown->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                       reinterpret_cast<void**>(&m_config));
    }
    return hr;
}

// Needs a successful Create first, because m_apo is used unchecked. The byte count tells the APO
// which record it gets: on a 64-bit build 88 bytes mean the extended one and 56 the shorter one.
HRESULT Stream::Initialize(const StreamInit& init) {
    CComPtr<DeviceCollection> devices = DeviceCollection::Create({m_endpoint});
    if (init.extended) {
        APOInitSystemEffects2 payload{};
        payload.APOInit.cbSize = sizeof payload;
        payload.APOInit.clsid = CLSID_TovanQEL2APO;
        payload.pAPOEndpointProperties = m_endpoint->EndpointStore();
        payload.pAPOSystemEffectsProperties = m_endpoint->FxStore();
        payload.pDeviceCollection = devices;
        // The collection was built from this one endpoint, so its index is 0.
        payload.nSoftwareIoDeviceInCollection = 0;
        payload.nSoftwareIoConnectorIndex = init.softwareIoConnector;
        payload.AudioProcessingMode = init.mode;
        payload.InitializeForDiscoveryOnly = init.discoveryOnly ? TRUE : FALSE;
        return m_apo->Initialize(sizeof payload, reinterpret_cast<BYTE*>(&payload));
    }
    APOInitSystemEffects payload{};
    payload.APOInit.cbSize = sizeof payload;
    payload.APOInit.clsid = CLSID_TovanQEL2APO;
    payload.pAPOEndpointProperties = m_endpoint->EndpointStore();
    payload.pAPOSystemEffectsProperties = m_endpoint->FxStore();
    payload.pDeviceCollection = devices;
    return m_apo->Initialize(sizeof payload, reinterpret_cast<BYTE*>(&payload));
}

HRESULT Stream::Negotiate(UINT32 rate, UINT32 channels) {
    m_format = MakeMediaType(FloatFormat(rate, channels, DefaultChannelMask(channels)));
    if (m_format == nullptr) return E_OUTOFMEMORY;
    CComPtr<IAudioMediaType> answer;
    HRESULT hr = m_apo->IsOutputFormatSupported(m_format, m_format, &answer);
    // S_FALSE is a success code that comes with a counter-proposal. It is turned into an error
    // here, so a caller testing FAILED does not take it for agreement.
    if (hr != S_OK) return FAILED(hr) ? hr : APOERR_FORMAT_NOT_SUPPORTED;
    hr = m_apo->IsInputFormatSupported(m_format, m_format, &answer);
    if (hr != S_OK) return FAILED(hr) ? hr : APOERR_FORMAT_NOT_SUPPORTED;
    m_channels = channels;
    return S_OK;
}

HRESULT Stream::Lock(UINT32 maxFrames) {
    if (m_format == nullptr) return APOERR_NOT_INITIALIZED;
    // Sizing comes before the descriptors because they carry the raw buffer addresses, which must
    // stay put while locked. For 480 frames of 2 channels each buffer holds 960 floats.
    m_input.assign(static_cast<std::size_t>(maxFrames) * m_channels, 0.0f);
    m_output.assign(static_cast<std::size_t>(maxFrames) * m_channels, 0.0f);
    APO_CONNECTION_DESCRIPTOR input{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                    reinterpret_cast<UINT_PTR>(m_input.data()), maxFrames, m_format,
                                    0x4E565241};
    APO_CONNECTION_DESCRIPTOR output{APO_CONNECTION_BUFFER_TYPE_EXTERNAL,
                                     reinterpret_cast<UINT_PTR>(m_output.data()), maxFrames, m_format,
                                     0x4E565241};
    APO_CONNECTION_DESCRIPTOR* inputs[] = {&input};
    APO_CONNECTION_DESCRIPTOR* outputs[] = {&output};
    m_inputConnection = {reinterpret_cast<UINT_PTR>(m_input.data()), 0, BUFFER_VALID, 0x4E565241};
    // The output starts with no frames and marked invalid, so it claims no audio before the first
    // period.
    m_outputConnection = {reinterpret_cast<UINT_PTR>(m_output.data()), 0, BUFFER_INVALID, 0x4E565241};
    return m_config->LockForProcess(1, inputs, 1, outputs);
}

// The output record is not reset between periods: if the APO leaves its fields alone, the returned
// count and flags are those of the period before. The caller keeps `frames` within the maxFrames
// given to Lock, which is all the buffers hold.
APO_CONNECTION_PROPERTY Stream::Process(UINT32 frames, APO_BUFFER_FLAGS flags) {
    m_inputConnection.u32ValidFrameCount = frames;
    m_inputConnection.u32BufferFlags = flags;
    APO_CONNECTION_PROPERTY* inputs[] = {&m_inputConnection};
    APO_CONNECTION_PROPERTY* outputs[] = {&m_outputConnection};
    m_rt->APOProcess(1, inputs, 1, outputs);
    return m_outputConnection;
}

HRESULT Stream::Unlock() {
    return m_config->UnlockForProcess();
}

// Releasing an empty CComPtr does nothing, so the destructor may run this again after an explicit
// call. With the format gone, Lock answers APOERR_NOT_INITIALIZED until the next Negotiate.
void Stream::Close() {
    m_config.Release();
    m_rt.Release();
    m_apo.Release();
    m_unknown.Release();
    m_format.Release();
}

}  // namespace engine
