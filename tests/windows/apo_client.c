/*
 * apo_client.c - drives the registered APO as the audio service would, from plain C.
 *
 * It declares the APO interfaces and records itself, from their published layout, and includes
 * nothing of the project: what it can call is what any caller, whatever compiler built it, can
 * call. It creates the class through COM (plain and aggregated), initializes it with property
 * stores and a device enumerator of its own, negotiates, locks, streams a tone, unlocks, and ends
 * with the module's unload answer. Run it after `regsvr32` of the DLL.
 *
 * Exit code 0 when every check held; the last line counts the checks.
 */
#define COBJMACROS
#define CINTERFACE
#include <windows.h>
/* windows.h first */
#include <math.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <propsys.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* ---- The APO's published interface, declared here ---- */

static const CLSID kClsidApo = {0xBA99D4DB, 0x9AAF, 0x428C, {0xA0, 0x24, 0x6F, 0xCF, 0x76, 0x8A, 0x75, 0x68}};
/* The interface the class defines for itself. It is queried like the others, and it must also be
   the single entry in the interface list of the registration properties. */
static const IID kIidOwn = {0xACA32C80, 0x30EC, 0x4D96, {0x90, 0x22, 0xCC, 0x6A, 0x4F, 0x70, 0xEA, 0xE2}};
static const IID kIidApo = {0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
static const IID kIidApoRt = {0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}};
static const IID kIidApoConfig = {
    0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}};
static const IID kIidSystemEffects = {
    0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9D, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}};
static const IID kIidSystemEffects2 = {
    0xBAFE99D2, 0x7436, 0x44CE, {0x9E, 0x0E, 0x4D, 0x89, 0xAF, 0xBF, 0xFF, 0x56}};
static const IID kIidNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
static const IID kIidMediaType = {
    0x4E997F73, 0xB71F, 0x4798, {0x87, 0x3B, 0xED, 0x7D, 0xFC, 0xF1, 0x5B, 0x4D}};
static const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID kIidClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID kIidEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
static const CLSID kClsidEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
static const IID kIidPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
static const IID kIidDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
/* The two subtypes differ only in their first field, which holds the wave format tag: 3 for IEEE
   float and 1 for integer PCM. The rest is the common tail of wave format subtypes. */
static const GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
static const GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
static const GUID kModeDefault = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
/* Form factor and endpoint GUID share one format id and differ only in the property number, 0 and
   4, so both parts of a key must be right for a lookup to hit. */
static const PROPERTYKEY kKeyFormFactor = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 0};
static const PROPERTYKEY kKeyEndpointGuid = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 4};
static const PROPERTYKEY kKeyFxOnOff = {
    {0xDB619741, 0x3240, 0x42A9, {0xB3, 0x5B, 0x66, 0x46, 0x0B, 0xED, 0x49, 0xBA}}, 0};

/* Composes the code in unsigned arithmetic and casts last. The top bit is set, so each result is a
   failure HRESULT: APO_ERROR(3u) is 0x887D0003. */
#define APO_ERROR(code) ((HRESULT)(0x887D0000u | (code)))
#define APOERR_FORMAT_NOT_SUPPORTED APO_ERROR(3u)
#define APOERR_ALREADY_UNLOCKED APO_ERROR(6u)
#define APOERR_ALREADY_LOCKED APO_ERROR(10u)

/* A 16-byte GUID and five 4-byte fields make 36 bytes with no padding, which is what lets mt_equal
   compare two records with memcmp. */
typedef struct Format {
    GUID guidFormatType;
    DWORD dwSamplesPerFrame;
    DWORD dwBytesPerSampleContainer;
    DWORD dwValidBitsPerSample;
    FLOAT fFramesPerSecond;
    DWORD dwChannelMask;
} Format;

/* One per connection and period. The caller fills in the input's frame count and flags, and the
   APO fills in those of the output. Four bytes of tail padding bring the 20 bytes of fields to 24. */
typedef struct ConnectionProperty {
    UINT_PTR pBuffer;
    UINT32 u32ValidFrameCount;
    UINT32 u32BufferFlags; /* 1 valid, 2 silent */
    UINT32 u32Signature;
} ConnectionProperty;

typedef struct MediaType MediaType;
/* Handed over once, at lock time, whereas ConnectionProperty goes with every period. Four padding
   bytes follow Type so that the pointer-sized pBuffer is aligned at offset 8. */
typedef struct ConnectionDescriptor {
    UINT32 Type; /* 0: the buffer is the caller's */
    UINT_PTR pBuffer;
    UINT32 u32MaxFrameCount;
    MediaType* pFormat;
    UINT32 u32Signature;
} ConnectionDescriptor;

/* The interface list is the variable tail of the record. Declared with one entry, it covers
   exactly a record whose u32NumAPOInterfaces is 1; the count has to be looked at before the entry
   is trusted to be the whole list. */
typedef struct RegProperties {
    CLSID clsid;
    UINT32 Flags;
    WCHAR szFriendlyName[256];
    WCHAR szCopyrightInfo[256];
    UINT32 u32MajorVersion;
    UINT32 u32MinorVersion;
    UINT32 u32MinInputConnections;
    UINT32 u32MaxInputConnections;
    UINT32 u32MinOutputConnections;
    UINT32 u32MaxOutputConnections;
    UINT32 u32MaxInstances;
    UINT32 u32NumAPOInterfaces;
    IID iidAPOInterfaceList[1];
} RegProperties;

/* cbSize and clsid take 20 bytes, and the first pointer is aligned to 24. The BOOL at the end
   stops at 84, which the 8-byte alignment rounds up to 88, the size passed to Initialize. */
typedef struct InitSystemEffects2 {
    UINT32 cbSize;
    CLSID clsid;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
    UINT nSoftwareIoDeviceInCollection;
    UINT nSoftwareIoConnectorIndex;
    GUID AudioProcessingMode;
    BOOL InitializeForDiscoveryOnly;
} InitSystemEffects2;

/* The layouts as Microsoft's compiler gives them on x64. */
_Static_assert(sizeof(Format) == 36, "format record");
/* A wrong offset would make the client and the DLL read different fields without any error at run
   time, so a mismatch stops the build instead. The numbers assume 8-byte pointers, so a 32-bit
   build stops here as well. */
_Static_assert(sizeof(ConnectionProperty) == 24 && offsetof(ConnectionProperty, u32BufferFlags) == 12,
               "connection property");
_Static_assert(sizeof(ConnectionDescriptor) == 40 && offsetof(ConnectionDescriptor, pFormat) == 24 &&
                   offsetof(ConnectionDescriptor, u32Signature) == 32,
               "connection descriptor");
_Static_assert(offsetof(RegProperties, szCopyrightInfo) == 532 &&
                   offsetof(RegProperties, u32MaxInstances) == 1068 &&
                   offsetof(RegProperties, iidAPOInterfaceList) == 1076 && sizeof(RegProperties) == 1092,
               "registration properties");
_Static_assert(offsetof(InitSystemEffects2, pAPOEndpointProperties) == 24 &&
                   offsetof(InitSystemEffects2, pDeviceCollection) == 48 &&
                   offsetof(InitSystemEffects2, AudioProcessingMode) == 64 &&
                   sizeof(InitSystemEffects2) == 88,
               "initialization payload");

typedef struct Apo Apo;
/* The order of the slots is the binary contract: a call goes to the n-th pointer, whatever its
   name. Moving or dropping an entry would call another method with the wrong arguments. The first
   three are those of IUnknown, as in each table below. */
typedef struct ApoVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Apo*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(Apo*);
    ULONG(STDMETHODCALLTYPE* Release)(Apo*);
    HRESULT(STDMETHODCALLTYPE* Reset)(Apo*);
    HRESULT(STDMETHODCALLTYPE* GetLatency)(Apo*, LONGLONG*);
    HRESULT(STDMETHODCALLTYPE* GetRegistrationProperties)(Apo*, RegProperties**);
    HRESULT(STDMETHODCALLTYPE* Initialize)(Apo*, UINT32, BYTE*);
    HRESULT(STDMETHODCALLTYPE* IsInputFormatSupported)(Apo*, MediaType*, MediaType*, MediaType**);
    HRESULT(STDMETHODCALLTYPE* IsOutputFormatSupported)(Apo*, MediaType*, MediaType*, MediaType**);
    HRESULT(STDMETHODCALLTYPE* GetInputChannelCount)(Apo*, UINT32*);
} ApoVtbl;
/* All the client knows of the object is the table pointer at its start. Each interface has its own
   pointer and table, so changing interface needs QueryInterface and not a cast. */
struct Apo {
    const ApoVtbl* lpVtbl;
};

typedef struct ApoRt ApoRt;
/* APOProcess returns nothing, so trouble while streaming can show only in the output's flags,
   frame count and samples. That is why stream looks at all three. */
typedef struct ApoRtVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ApoRt*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(ApoRt*);
    ULONG(STDMETHODCALLTYPE* Release)(ApoRt*);
    void(STDMETHODCALLTYPE* APOProcess)(ApoRt*, UINT32, ConnectionProperty**, UINT32, ConnectionProperty**);
    UINT32(STDMETHODCALLTYPE* CalcInputFrames)(ApoRt*, UINT32);
    UINT32(STDMETHODCALLTYPE* CalcOutputFrames)(ApoRt*, UINT32);
} ApoRtVtbl;
struct ApoRt {
    const ApoRtVtbl* lpVtbl;
};

typedef struct ApoConfig ApoConfig;
/* Locking comes with the connection descriptors and unlocking takes no argument: the object itself
   has to remember whether it is locked, which the repeated calls in lock_and_stream test. */
typedef struct ApoConfigVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ApoConfig*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(ApoConfig*);
    ULONG(STDMETHODCALLTYPE* Release)(ApoConfig*);
    HRESULT(STDMETHODCALLTYPE* LockForProcess)
    (ApoConfig*, UINT32, ConnectionDescriptor**, UINT32, ConnectionDescriptor**);
    HRESULT(STDMETHODCALLTYPE* UnlockForProcess)(ApoConfig*);
} ApoConfigVtbl;
struct ApoConfig {
    const ApoConfigVtbl* lpVtbl;
};

typedef struct Effects2 Effects2;
/* The first system effects interface adds no methods to IUnknown, so GetEffectsList sits directly
   in the fourth slot. */
typedef struct Effects2Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Effects2*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(Effects2*);
    ULONG(STDMETHODCALLTYPE* Release)(Effects2*);
    HRESULT(STDMETHODCALLTYPE* GetEffectsList)(Effects2*, GUID**, UINT*, HANDLE);
} Effects2Vtbl;
struct Effects2 {
    const Effects2Vtbl* lpVtbl;
};

typedef struct MediaTypeVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(MediaType*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(MediaType*);
    ULONG(STDMETHODCALLTYPE* Release)(MediaType*);
    HRESULT(STDMETHODCALLTYPE* IsCompressedFormat)(MediaType*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* IsEqual)(MediaType*, MediaType*, DWORD*);
    const WAVEFORMATEX*(STDMETHODCALLTYPE* GetAudioFormat)(MediaType*);
    HRESULT(STDMETHODCALLTYPE* GetUncompressedAudioFormat)(MediaType*, Format*);
} MediaTypeVtbl;
/* The table pointer must stay the first member, because the APO sees a MediaType only as a pointer
   to it. The members behind it are private to the client: the count, and the same format in its
   two descriptions, which make_media_type keeps in agreement. */
struct MediaType {
    const MediaTypeVtbl* lpVtbl;
    LONG refs;
    Format format;
    WAVEFORMATEXTENSIBLE wave;
};

typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)(void);

/* ---- Checks ---- */

static int g_passed;
static int g_failed;

/* Hands the condition back, so that a caller can leave when later steps depend on it. Failures are
   counted and the run goes on, which lets one run report several of them. */
static int check(int ok, const char* what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        printf("FAILED: %s\n", what);
    }
    return ok;
}

/* Compares for the exact code, not just success or failure, because S_FALSE and S_OK mean
   different things in the format negotiation and in DllCanUnloadNow. A mismatch is counted here
   and not through check, so it prints one line with both codes. */
static int check_hr(HRESULT hr, HRESULT expected, const char* what) {
    if (hr == expected) return check(1, what);
    printf("FAILED: %s: 0x%08lX, expected 0x%08lX\n", what, (unsigned long)hr, (unsigned long)expected);
    ++g_failed;
    return 0;
}

/* ---- A media type of the client's own ---- */

static HRESULT STDMETHODCALLTYPE mt_query(MediaType* self, REFIID riid, void** ppv) {
    if (IsEqualIID(riid, &kIidUnknown) || IsEqualIID(riid, &kIidMediaType)) {
        *ppv = self;
        /* A successful query hands out a new reference, which the caller must release. */
        InterlockedIncrement(&self->refs);
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE mt_addref(MediaType* self) {
    return (ULONG)InterlockedIncrement(&self->refs);
}
/* Decides on the value the decrement returned. Reading refs again could see another thread's
   change, or memory already freed. CoTaskMemFree pairs with the allocation in make_media_type. */
static ULONG STDMETHODCALLTYPE mt_release(MediaType* self) {
    LONG refs = InterlockedDecrement(&self->refs);
    if (refs == 0) CoTaskMemFree(self);
    return (ULONG)refs;
}
static HRESULT STDMETHODCALLTYPE mt_compressed(MediaType* self, BOOL* compressed) {
    (void)self;
    *compressed = FALSE;
    return S_OK;
}
/* Asks the other type through its table and not through its fields, since it may be an object made
   by the APO with a different layout behind the table pointer. */
static HRESULT STDMETHODCALLTYPE mt_equal(MediaType* self, MediaType* other, DWORD* flags) {
    Format theirs;
    other->lpVtbl->GetUncompressedAudioFormat(other, &theirs);
    *flags = memcmp(&theirs, &self->format, sizeof theirs) == 0 ? 0xE : 0x2;
    return S_OK;
}
/* The pointer leads into the object itself, so it is valid only while the caller holds a
   reference. */
static const WAVEFORMATEX* STDMETHODCALLTYPE mt_wave(MediaType* self) {
    return &self->wave.Format;
}
static HRESULT STDMETHODCALLTYPE mt_uncompressed(MediaType* self, Format* out) {
    *out = self->format;
    return S_OK;
}
/* The initializers are positional and must follow the slot order of MediaTypeVtbl. */
static const MediaTypeVtbl kMediaTypeVtbl = {mt_query, mt_addref, mt_release,     mt_compressed,
                                             mt_equal, mt_wave,   mt_uncompressed};

/* Returns a type with one reference, owned by the caller, or NULL when the allocation fails.
   Container size and valid bits are both taken from bits, so padded formats such as 24 bits in 32
   cannot be made here. */
static MediaType* make_media_type(const GUID* subtype, DWORD channels, DWORD bits, float rate, DWORD mask) {
    MediaType* type = (MediaType*)CoTaskMemAlloc(sizeof(MediaType));
    if (type == NULL) return NULL;
    memset(type, 0, sizeof *type);
    type->lpVtbl = &kMediaTypeVtbl;
    type->refs = 1;
    type->format.guidFormatType = *subtype;
    type->format.dwSamplesPerFrame = channels;
    type->format.dwBytesPerSampleContainer = bits / 8;
    type->format.dwValidBitsPerSample = bits;
    type->format.fFramesPerSecond = rate;
    type->format.dwChannelMask = mask;
    type->wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    type->wave.Format.nChannels = (WORD)channels;
    type->wave.Format.nSamplesPerSec = (DWORD)rate;
    type->wave.Format.wBitsPerSample = (WORD)bits;
    /* Bytes per frame, from which the byte rate follows: 2 channels of 16 bits give 4 bytes and
       192000 bytes per second at 48000 Hz, and 32-bit float gives 8 and 384000. */
    type->wave.Format.nBlockAlign = (WORD)(channels * bits / 8);
    type->wave.Format.nAvgBytesPerSec = type->wave.Format.nBlockAlign * (DWORD)rate;
    /* The bytes that the extensible record adds after WAVEFORMATEX: 2 for the samples field, 4 for
       the channel mask and 16 for the subtype. */
    type->wave.Format.cbSize = 22;
    type->wave.Samples.wValidBitsPerSample = (WORD)bits;
    type->wave.dwChannelMask = mask;
    type->wave.SubFormat = *subtype;
    return type;
}

/* ---- A device enumerator of the client's own, registered where COM finds the platform's ---- */

typedef struct Enumerator {
    IMMDeviceEnumerator iface;
    LONG registered; /* notification clients registered now */
    /* Counts every registration and is not lowered by an unregistration, unlike the field above
       it. */
    LONG registrations;
} Enumerator;
/* One static instance for the whole process. Its methods ignore self and change these counters
   directly; main sets the table pointer before COM can hand the object out. */
static Enumerator g_enumerator;

static HRESULT STDMETHODCALLTYPE en_query(IMMDeviceEnumerator* self, REFIID riid, void** ppv) {
    if (IsEqualIID(riid, &kIidUnknown) || IsEqualIID(riid, &kIidEnumerator)) {
        *ppv = self;
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}
/* The object is static, so nothing is counted: AddRef and Release return fixed non-zero values,
   and no sequence of calls can end it. The factory and the device collection below do the same. */
static ULONG STDMETHODCALLTYPE en_addref(IMMDeviceEnumerator* self) {
    (void)self;
    return 2;
}
static ULONG STDMETHODCALLTYPE en_release(IMMDeviceEnumerator* self) {
    (void)self;
    return 1;
}
static HRESULT STDMETHODCALLTYPE en_enum(IMMDeviceEnumerator* self, EDataFlow flow, DWORD mask,
                                         IMMDeviceCollection** out) {
    (void)self, (void)flow, (void)mask;
    *out = NULL;
    return E_NOTIMPL;
}
/* There is no device to find, so a caller that asks for the default endpoint has to cope with the
   answer "not found". */
static HRESULT STDMETHODCALLTYPE en_default(IMMDeviceEnumerator* self, EDataFlow flow, ERole role,
                                            IMMDevice** out) {
    (void)self, (void)flow, (void)role;
    *out = NULL;
    return E_NOTFOUND;
}
static HRESULT STDMETHODCALLTYPE en_device(IMMDeviceEnumerator* self, LPCWSTR id, IMMDevice** out) {
    (void)self, (void)id;
    *out = NULL;
    return E_NOTFOUND;
}
/* Only counts. The client pointer is neither kept nor given a reference, so no notification is
   ever delivered and the APO's lifetime is not affected. Interlocked operations keep the counters
   right if calls come from different threads. */
static HRESULT STDMETHODCALLTYPE en_register(IMMDeviceEnumerator* self, IMMNotificationClient* client) {
    (void)self;
    if (client == NULL) return E_POINTER;
    InterlockedIncrement(&g_enumerator.registered);
    InterlockedIncrement(&g_enumerator.registrations);
    return S_OK;
}
/* Must balance en_register: lock_and_stream expects the count to be 1 after Initialize and 0 again
   once the object is destroyed. */
static HRESULT STDMETHODCALLTYPE en_unregister(IMMDeviceEnumerator* self, IMMNotificationClient* client) {
    (void)self;
    if (client == NULL) return E_POINTER;
    InterlockedDecrement(&g_enumerator.registered);
    return S_OK;
}
/* Not const, unlike the tables for the interfaces declared above, because the platform headers
   declare lpVtbl as a pointer to a non-const table. */
static IMMDeviceEnumeratorVtbl kEnumeratorVtbl = {en_query,   en_addref, en_release,  en_enum,
                                                  en_default, en_device, en_register, en_unregister};

typedef struct EnumeratorFactory {
    IClassFactory iface;
} EnumeratorFactory;
static HRESULT STDMETHODCALLTYPE ef_query(IClassFactory* self, REFIID riid, void** ppv) {
    if (IsEqualIID(riid, &kIidUnknown) || IsEqualIID(riid, &kIidClassFactory)) {
        *ppv = self;
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE ef_addref(IClassFactory* self) {
    (void)self;
    return 2;
}
static ULONG STDMETHODCALLTYPE ef_release(IClassFactory* self) {
    (void)self;
    return 1;
}
/* Every creation yields the same static enumerator, so registrations made through any pointer
   obtained this way end up in the same counters. */
static HRESULT STDMETHODCALLTYPE ef_create(IClassFactory* self, IUnknown* outer, REFIID riid, void** ppv) {
    (void)self;
    if (outer != NULL) return CLASS_E_NOAGGREGATION;
    return en_query(&g_enumerator.iface, riid, ppv);
}
/* Nothing has to be kept alive, since the factory is static, so a server lock is accepted and
   ignored. */
static HRESULT STDMETHODCALLTYPE ef_lock(IClassFactory* self, BOOL lock) {
    (void)self, (void)lock;
    return S_OK;
}
static IClassFactoryVtbl kEnumeratorFactoryVtbl = {ef_query, ef_addref, ef_release, ef_create, ef_lock};
static EnumeratorFactory g_enumeratorFactory = {{&kEnumeratorFactoryVtbl}};

/* ---- A device collection that holds no device: the offload probe finds nothing ---- */

static HRESULT STDMETHODCALLTYPE dc_query(IMMDeviceCollection* self, REFIID riid, void** ppv) {
    if (IsEqualIID(riid, &kIidUnknown) || IsEqualIID(riid, &kIidDeviceCollection)) {
        *ppv = self;
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE dc_addref(IMMDeviceCollection* self) {
    (void)self;
    return 2;
}
static ULONG STDMETHODCALLTYPE dc_release(IMMDeviceCollection* self) {
    (void)self;
    return 1;
}
static HRESULT STDMETHODCALLTYPE dc_count(IMMDeviceCollection* self, UINT* count) {
    (void)self;
    *count = 0;
    return S_OK;
}
/* With a count of 0 every index is out of range, so the output is cleared and the call fails. */
static HRESULT STDMETHODCALLTYPE dc_item(IMMDeviceCollection* self, UINT index, IMMDevice** device) {
    (void)self, (void)index;
    *device = NULL;
    return E_INVALIDARG;
}
static IMMDeviceCollectionVtbl kCollectionVtbl = {dc_query, dc_addref, dc_release, dc_count, dc_item};
static IMMDeviceCollection g_collection = {&kCollectionVtbl};

/* ---- An outer object for aggregation ---- */

typedef struct Outer {
    IUnknown iface;
    LONG refs;
    /* The inner object's own, non-delegating IUnknown. It is the one reference that controls the
       inner object's life, and outer_release gives it up. */
    IUnknown* inner;
} Outer;

/* Only IUnknown is answered here, which gives the aggregate a single identity. Any other interface
   comes from the inner object, and the reference taken with it is expected to land on this outer
   object's count. */
static HRESULT STDMETHODCALLTYPE outer_query(IUnknown* self, REFIID riid, void** ppv) {
    Outer* outer = (Outer*)self;
    if (IsEqualIID(riid, &kIidUnknown)) {
        *ppv = self;
        InterlockedIncrement(&outer->refs);
        return S_OK;
    }
    return IUnknown_QueryInterface(outer->inner, riid, ppv);
}
static ULONG STDMETHODCALLTYPE outer_addref(IUnknown* self) {
    return (ULONG)InterlockedIncrement(&((Outer*)self)->refs);
}
/* Nothing is freed for the outer object itself, as it lives on the stack of create_aggregated.
   While the inner object shuts down it may still call AddRef and Release on the outer one. With
   the count held at 1 such pairs never reach zero, and the cleared inner pointer rules out a
   second release. */
static ULONG STDMETHODCALLTYPE outer_release(IUnknown* self) {
    Outer* outer = (Outer*)self;
    LONG refs = InterlockedDecrement(&outer->refs);
    if (refs == 0 && outer->inner != NULL) {
        IUnknown* inner = outer->inner;
        outer->inner = NULL;
        outer->refs = 1; /* guards the inner object's release */
        IUnknown_Release(inner);
        outer->refs = 0;
    }
    return (ULONG)refs;
}
static IUnknownVtbl kOuterVtbl = {outer_query, outer_addref, outer_release};

/* ---- The steps ---- */

static void check_interfaces(IUnknown* unknown) {
    const IID* iids[] = {&kIidOwn,   &kIidSystemEffects, &kIidSystemEffects2, &kIidNotificationClient,
                         &kIidApoRt, &kIidApo,           &kIidApoConfig};
    static const IID kIidOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    size_t i;
    for (i = 0; i < sizeof iids / sizeof iids[0]; ++i) {
        IUnknown* iface = NULL;
        IUnknown* identity = NULL;
        check_hr(IUnknown_QueryInterface(unknown, iids[i], (void**)&iface), S_OK,
                 "QueryInterface for an interface");
        /* Without a pointer the identity test cannot be made; the failure has already been
           counted. */
        if (iface == NULL) continue;
        /* COM identity rule: asking any interface for IUnknown must give the same pointer value.
           This holds here because the object is not aggregated; create_aggregated expects the
           outer object's pointer instead. */
        check_hr(IUnknown_QueryInterface(iface, &kIidUnknown, (void**)&identity), S_OK,
                 "QueryInterface for IUnknown");
        check(identity == unknown, "every interface has the object's one IUnknown");
        if (identity != NULL) IUnknown_Release(identity);
        IUnknown_Release(iface);
    }
    {
        /* Starts as a non-null dummy, so the test below passes only if the failed query really
           wrote null. */
        void* none = (void*)1;
        check_hr(IUnknown_QueryInterface(unknown, &kIidOther, &none), E_NOINTERFACE, "an unknown interface");
        check(none == NULL, "an unknown interface leaves null");
    }
}

/* The APO allocates the record and the caller frees it with CoTaskMemFree. Both the plain and the
   aggregated object go through this, as the answer must not depend on how the object was created. */
static void check_registration_properties(Apo* apo) {
    RegProperties* props = NULL;
    if (!check_hr(apo->lpVtbl->GetRegistrationProperties(apo, &props), S_OK, "GetRegistrationProperties"))
        return;
    check(IsEqualCLSID(&props->clsid, &kClsidApo), "registration: class");
    /* 12 is 4 + 8, the flags for frame rate and bits per sample. The flag with value 2, for equal
       channel counts, must not be set. */
    check(props->Flags == 12, "registration: rate and bit depth must match");
    check(wcscmp(props->szFriendlyName, L"CTovanQEL2APO") == 0, "registration: friendly name");
    check(props->u32MajorVersion == 1 && props->u32MinorVersion == 0, "registration: version 1.0");
    check(props->u32MinInputConnections == 1 && props->u32MaxInputConnections == 1 &&
              props->u32MinOutputConnections == 1 && props->u32MaxOutputConnections == 1,
          "registration: one connection each way");
    check(props->u32MaxInstances == 0xFFFFFFFFu, "registration: no instance limit");
    /* The count is tested first, so that the comparison with entry 0 reads an entry that exists. */
    check(props->u32NumAPOInterfaces == 1 && IsEqualIID(&props->iidAPOInterfaceList[0], &kIidOwn),
          "registration: the class's own interface");
    CoTaskMemFree(props);
}

static void create_plain(void) {
    IUnknown* unknown = NULL;
    Apo* apo = NULL;
    /* Starts at a value the test below would reject, so an answer that was never written is not
       mistaken for 0. */
    LONGLONG latency = -1;
    UINT32 channels = 0;
    if (!check_hr(CoCreateInstance(&kClsidApo, NULL, CLSCTX_INPROC_SERVER, &kIidUnknown, (void**)&unknown),
                  S_OK, "CoCreateInstance of the registered class"))
        return;
    check_interfaces(unknown);
    IUnknown_QueryInterface(unknown, &kIidApo, (void**)&apo);
    if (apo != NULL) {
        check_registration_properties(apo);
        check_hr(apo->lpVtbl->GetLatency(apo, &latency), S_OK, "GetLatency before a lock");
        check(latency == 0, "no latency before a lock");
        check_hr(apo->lpVtbl->GetInputChannelCount(apo, &channels), S_OK, "GetInputChannelCount");
        check(channels == 2, "two input channels before a lock");
        /* The size is what makes this payload invalid: the extended record has 88 bytes. The
           pointer leads to only four bytes, so the call relies on the size being turned down
           before the payload is read. */
        check_hr(apo->lpVtbl->Initialize(apo, 60, (BYTE*)&channels), E_INVALIDARG,
                 "Initialize of a 60-byte payload");
        apo->lpVtbl->Release(apo);
    }
    /* By now each reference taken since creation has been given back, so a result above 0 points
       to a reference leaked in one of the steps before. */
    check(IUnknown_Release(unknown) == 0, "the last Release ends the object");
}

static void create_aggregated(void) {
    /* Starts with one reference, held by this function, and with no inner object yet. */
    Outer outer = {{&kOuterVtbl}, 1, NULL};
    Apo* apo = NULL;
    IUnknown* identity = NULL;
    IUnknown* refused = (IUnknown*)1;
    LONG before;
    /* While aggregating, only the inner object's non-delegating IUnknown may be requested, because
       the outer object needs it to control the inner one. Asking for the APO interface must
       therefore fail. */
    check_hr(CoCreateInstance(&kClsidApo, &outer.iface, CLSCTX_INPROC_SERVER, &kIidApo, (void**)&refused),
             CLASS_E_NOAGGREGATION, "aggregation asks for IUnknown only");
    check(refused == NULL, "a refused aggregation leaves null");
    if (!check_hr(CoCreateInstance(&kClsidApo, &outer.iface, CLSCTX_INPROC_SERVER, &kIidUnknown,
                                   (void**)&outer.inner),
                  S_OK, "CoCreateInstance for aggregation"))
        return;
    /* If the inner object counted a reference on its outer object, the two would hold each other
       and neither could reach zero. */
    check(outer.refs == 1, "creating the inner object takes no reference on the outer one");
    check_hr(IUnknown_QueryInterface(&outer.iface, &kIidApo, (void**)&apo), S_OK,
             "the aggregate answers the APO interface");
    if (apo != NULL) {
        /* The count is compared with its value just before, so the test does not depend on how
           many references the query itself took. */
        before = outer.refs;
        apo->lpVtbl->AddRef(apo);
        check(outer.refs == before + 1, "the inner interfaces count on the outer object");
        apo->lpVtbl->Release(apo);
        check_hr(apo->lpVtbl->QueryInterface(apo, &kIidUnknown, (void**)&identity), S_OK,
                 "the inner interfaces answer IUnknown");
        check(identity == &outer.iface, "their IUnknown is the outer object's");
        if (identity != NULL) IUnknown_Release(identity);
        check_registration_properties(apo);
        apo->lpVtbl->Release(apo);
    }
    /* The references taken above are balanced, so this drops the count from 1 to 0 and
       outer_release lets go of the inner object. If the APO had left a reference behind, the count
       would stay above 0 and inner would still be set, which the next test reports. */
    IUnknown_Release(&outer.iface);
    check(outer.inner == NULL, "the outer object's last Release ends the inner one");
}

/* Returns NULL on failure; lock_and_stream tests both stores before it uses them. */
static IPropertyStore* make_store(void) {
    IPropertyStore* store = NULL;
    if (FAILED(PSCreateMemoryPropertyStore(&kIidPropertyStore, (void**)&store))) return NULL;
    return store;
}

static void set_uint(IPropertyStore* store, const PROPERTYKEY* key, ULONG value) {
    PROPVARIANT var;
    PropVariantInit(&var);
    var.vt = VT_UI4;
    var.ulVal = value;
    IPropertyStore_SetValue(store, key, &var);
}

/* The variant only borrows the caller's string. It must not be cleared with PropVariantClear,
   which would try to free memory that COM did not allocate. */
static void set_string(IPropertyStore* store, const PROPERTYKEY* key, LPCWSTR value) {
    PROPVARIANT var;
    PropVariantInit(&var);
    var.vt = VT_LPWSTR;
    var.pwszVal = (LPWSTR)value;
    IPropertyStore_SetValue(store, key, &var);
}

/* Streams a 1 kHz tone through the locked object and measures what comes out. */
static void stream(ApoRt* rt, UINT32 period, LONGLONG block_frames, LONGLONG latency_frames) {
    /* The buffers hold 4800 stereo frames, so period may not exceed 4800. With a period of 480,
       200 periods make 96000 frames, two seconds at 48000 Hz. */
    enum { channels = 2, periods = 200 };
    static float input[4800 * channels];
    static float output[4800 * channels];
    ConnectionProperty in = {(UINT_PTR)input, period, 1, 0x4E4F4341};
    /* Starts with no frames and no flags, so the first period passes only if the APO fills in
       both. */
    ConnectionProperty out = {(UINT_PTR)output, 0, 0, 0x4E4F4341};
    ConnectionProperty* ins[1] = {&in};
    ConnectionProperty* outs[1] = {&out};
    double early = 0.0;
    double late = 0.0;
    double late_count = 0.0;
    float peak = 0.0f;
    int finite = 1;
    int flags_ok = 1;
    UINT32 p, i;
    for (p = 0; p < periods; ++p) {
        for (i = 0; i < period; ++i) {
            /* Time runs from the start of the stream and not of the period, so the sine has no
               jump at period borders. One cycle is 48 frames. The amplitude of 0.25 has an RMS of
               about 0.177, the -15.1 dB printed below. */
            double t = (double)(p * period + i) / 48000.0;
            float s = (float)(0.25 * sin(2.0 * 3.14159265358979323846 * 1000.0 * t));
            input[i * channels] = s;
            input[i * channels + 1] = s;
        }
        in.u32ValidFrameCount = period;
        in.u32BufferFlags = 1;
        rt->lpVtbl->APOProcess(rt, 1, ins, 1, outs);
        if (out.u32ValidFrameCount != period || out.u32BufferFlags != 1) flags_ok = 0;
        for (i = 0; i < period * channels; ++i) {
            const float v = output[i];
            /* Samples are interleaved, so i / channels gives the frame: samples 0 and 1 are both
               frame 0, samples 2 and 3 frame 1. */
            const LONGLONG frame = (LONGLONG)(p * period + i / channels);
            /* NaN is the one value that differs from itself, and the two limits catch the
               infinities. */
            if (!(v == v) || v > 1e30f || v < -1e30f) finite = 0;
            if (fabsf(v) > peak) peak = fabsf(v);
            if (frame < block_frames) early += (double)v * v;
            /* The latency and another 4800 frames, 100 ms at 48000 Hz, are left out so that the
               start-up does not lower the level. With a latency of 1280 the measurement begins at
               frame 6080. */
            if (frame >= latency_frames + 4800) {
                late += (double)v * v;
                late_count += 1.0;
            }
        }
    }
    check(flags_ok, "valid periods leave valid with their frame count");
    check(finite, "the output is finite");
    check(peak <= 1.0f, "no output sample over full scale");
    /* A stream too short to reach the measured part has no level to judge, and the division would
       be by zero. */
    if (late_count > 0.0) {
        /* The small term keeps the logarithm finite: full silence reads as -300 dB and fails the
           range below. */
        const double level_db = 10.0 * log10(late / late_count + 1e-30);
        printf("tone through the APO: %.1f dB RMS (input -15.1 dB), peak %.3f\n", level_db, (double)peak);
        /* The range is wide because the effects may change the level; it tells a tone that passes
           from one that is lost or far too loud. */
        check(level_db > -40.0 && level_db < 0.0, "the tone comes through at a sound level");
    }
    /* Comparing with exactly zero is meant: a sum of squares is zero only if each sample was, and
       a NaN would fail it too. */
    check(early == 0.0, "the first block leaves as the zeros of the cleared staging block");

    /* After valid audio, silent periods are reported valid until the latency and one block have passed. */
    {
        int valid = 0;
        /* Latency plus one block is 1280 + 256 = 1536 frames. Silent periods end at 480, 960 and
           1440, within that span, while the fourth ends at 1920. Six periods are enough to see the
           change. The input buffer still holds the last tone period, so only the flag marks these
           periods as silent. */
        for (p = 0; p < 6; ++p) {
            in.u32ValidFrameCount = period;
            in.u32BufferFlags = 2;
            rt->lpVtbl->APOProcess(rt, 1, ins, 1, outs);
            if (out.u32BufferFlags == 1) ++valid;
        }
        check(valid == 3, "three silent periods of 480 frames are still valid at 48000 Hz, then silence");
    }
}

/* The order matters: properties first, then Initialize, negotiation, lock, latency, streaming,
   unlock and release. Latency is meaningful only under the lock, and the final release is what
   shows that the endpoint registration is undone. */
static void lock_and_stream(void) {
    IUnknown* unknown = NULL;
    Apo* apo = NULL;
    ApoRt* rt = NULL;
    ApoConfig* config = NULL;
    Effects2* effects = NULL;
    IPropertyStore* endpoint = make_store();
    IPropertyStore* fx = make_store();
    /* The float format is the one to be accepted and used for the lock. The 16-bit one exists only
       to draw a proposal from the APO. */
    MediaType* format = make_media_type(&kSubtypeFloat, 2, 32, 48000.0f, 0x3);
    MediaType* pcm = make_media_type(&kSubtypePcm, 2, 16, 48000.0f, 0x3);
    MediaType* answer = NULL;
    InitSystemEffects2 init;
    ConnectionDescriptor in_desc, out_desc;
    ConnectionDescriptor* ins[1] = {&in_desc};
    ConnectionDescriptor* outs[1] = {&out_desc};
    LONGLONG latency = 0;
    Format proposal;
    GUID* ids = NULL;
    UINT count = 0;

    if (!check(endpoint != NULL && fx != NULL && format != NULL && pcm != NULL, "memory property stores"))
        return;
    set_uint(endpoint, &kKeyFormFactor, 1); /* speakers */
    set_string(endpoint, &kKeyEndpointGuid, L"{0.0.0.00000000}.{c1ient00-0000-0000-0000-000000000001}");
    set_uint(fx, &kKeyFxOnOff, 1);

    if (!check_hr(CoCreateInstance(&kClsidApo, NULL, CLSCTX_INPROC_SERVER, &kIidUnknown, (void**)&unknown),
                  S_OK, "CoCreateInstance for streaming"))
        return;
    IUnknown_QueryInterface(unknown, &kIidApo, (void**)&apo);
    IUnknown_QueryInterface(unknown, &kIidApoRt, (void**)&rt);
    IUnknown_QueryInterface(unknown, &kIidApoConfig, (void**)&config);
    IUnknown_QueryInterface(unknown, &kIidSystemEffects2, (void**)&effects);
    if (!check(apo != NULL && rt != NULL && config != NULL && effects != NULL, "the streaming interfaces"))
        return;

    /* Clearing the whole record sets the reserved pointer and the two connector indices to zero,
       and the padding with them. */
    memset(&init, 0, sizeof init);
    init.cbSize = sizeof init;
    init.clsid = kClsidApo;
    init.pAPOEndpointProperties = endpoint;
    init.pAPOSystemEffectsProperties = fx;
    init.pDeviceCollection = &g_collection;
    init.AudioProcessingMode = kModeDefault;
    init.InitializeForDiscoveryOnly = FALSE;
    check_hr(apo->lpVtbl->Initialize(apo, sizeof init, (BYTE*)&init), S_OK,
             "Initialize with the extended payload");
    /* Exactly 1 is expected because this is the first Initialize to succeed: the objects created
       earlier were never initialized. It also shows that the APO got its enumerator through COM
       from the factory registered in main. */
    check(g_enumerator.registered == 1, "Initialize registers for endpoint notifications");

    check_hr(apo->lpVtbl->IsOutputFormatSupported(apo, format, format, &answer), S_OK, "float output format");
    check(answer == format, "an accepted format is answered with itself");
    /* The answer carries a reference of its own even when it is the caller's object, so releasing
       it leaves the reference from make_media_type in place. */
    if (answer != NULL) answer->lpVtbl->Release(answer);
    /* Cleared after each release, so that a next call which writes nothing cannot lead to a second
       release of the old pointer. */
    answer = NULL;
    check_hr(apo->lpVtbl->IsInputFormatSupported(apo, format, format, &answer), S_OK, "float input format");
    if (answer != NULL) answer->lpVtbl->Release(answer);
    answer = NULL;
    /* S_FALSE means the format is not taken as it is but a close one is offered. No opposite
       format is given, so the proposal can rest only on the requested one. */
    check_hr(apo->lpVtbl->IsInputFormatSupported(apo, NULL, pcm, &answer), S_FALSE,
             "16-bit input: a proposal");
    if (answer != NULL) {
        answer->lpVtbl->GetUncompressedAudioFormat(answer, &proposal);
        check(IsEqualGUID(&proposal.guidFormatType, &kSubtypeFloat) &&
                  proposal.dwBytesPerSampleContainer == 4 && proposal.dwValidBitsPerSample == 32 &&
                  proposal.dwSamplesPerFrame == 2 && proposal.fFramesPerSecond == 48000.0f,
              "the proposal is 32-bit float with the rest kept");
        answer->lpVtbl->Release(answer);
    }

    /* Zeroing sets Type to 0 and leaves no buffer address; the buffers come with each APOProcess
       call. */
    memset(&in_desc, 0, sizeof in_desc);
    /* The largest period the lock allows. It equals the buffer size in stream, and the 480 frames
       streamed below stay under it. */
    in_desc.u32MaxFrameCount = 4800;
    in_desc.pFormat = format;
    in_desc.u32Signature = 0x4E4F4341;
    /* Input and output get the same format, frame limit and signature. */
    out_desc = in_desc;
    check_hr(config->lpVtbl->LockForProcess(config, 1, ins, 1, outs), S_OK, "LockForProcess");
    /* The refused call must leave the first lock as it was, since the latency, the stream and the
       unlock below all rely on it. */
    check_hr(config->lpVtbl->LockForProcess(config, 1, ins, 1, outs), APOERR_ALREADY_LOCKED, "a second lock");
    check_hr(apo->lpVtbl->GetLatency(apo, &latency), S_OK, "GetLatency");
    /* 1280 * 10000000 / 48000 is 266666.67, so the expected value is rounded down. */
    check(latency == 266666, "latency of 1024 + 256 frames at 48000 Hz, in 100 ns");

    if (check_hr(effects->lpVtbl->GetEffectsList(effects, &ids, &count, NULL), S_OK, "GetEffectsList")) {
        check(count > 0, "effects are reported with the effects on");
        /* The list is allocated by the APO and passes to the caller. */
        CoTaskMemFree(ids);
    }

    stream(rt, 480, 256, 1280);

    check_hr(config->lpVtbl->UnlockForProcess(config), S_OK, "UnlockForProcess");
    check_hr(config->lpVtbl->UnlockForProcess(config), APOERR_ALREADY_UNLOCKED, "a second unlock");

    /* Each interface obtained above holds one reference. All four go first, so that releasing the
       original IUnknown must report 0. */
    effects->lpVtbl->Release(effects);
    config->lpVtbl->Release(config);
    rt->lpVtbl->Release(rt);
    apo->lpVtbl->Release(apo);
    check(IUnknown_Release(unknown) == 0, "the streaming object ends with its last Release");
    /* Can be tested only after the last Release, because the notification client is taken back
       when the object is destroyed. */
    check(g_enumerator.registered == 0, "destruction unregisters the endpoint notifications");
    format->lpVtbl->Release(format);
    pcm->lpVtbl->Release(pcm);
    IPropertyStore_Release(endpoint);
    IPropertyStore_Release(fx);
}

static void unload_answer(void) {
    /* Finds a module already loaded and takes no reference on it. The steps before have made COM
       load the DLL. */
    HMODULE module = GetModuleHandleW(L"TovanQEL2APODllv211.dll");
    CanUnloadNowFn can_unload = NULL;
    IClassFactory* factory = NULL;
    IUnknown* unknown = NULL;
    if (!check(module != NULL, "the DLL is loaded")) return;
    {
        FARPROC entry = GetProcAddress(module, "DllCanUnloadNow");
        /* Copies the address between two function pointer types of equal size without a cast that
           compilers may warn about. */
        memcpy(&can_unload, &entry, sizeof can_unload);
    }
    if (!check(can_unload != NULL, "DllCanUnloadNow is exported")) return;
    check_hr(CoGetClassObject(&kClsidApo, CLSCTX_INPROC_SERVER, NULL, &kIidClassFactory, (void**)&factory),
             S_OK, "the class object");
    if (factory != NULL) {
        /* Three states follow, each with a single reason to stay loaded: the class object, then
           the server lock, then a live object. A reason the DLL fails to count shows up as S_OK at
           its own step. */
        check_hr(can_unload(), S_FALSE, "a held class object keeps the DLL");
        /* Locks before releasing the class object, so there is no moment at which nothing keeps
           the DLL. */
        IClassFactory_LockServer(factory, TRUE);
        IClassFactory_Release(factory);
        check_hr(can_unload(), S_FALSE, "a server lock keeps the DLL");
        /* The earlier pointer has been released, so the class object is fetched again to undo the
           lock and to create the object. */
        CoGetClassObject(&kClsidApo, CLSCTX_INPROC_SERVER, NULL, &kIidClassFactory, (void**)&factory);
        IClassFactory_LockServer(factory, FALSE);
        IClassFactory_CreateInstance(factory, NULL, &kIidUnknown, (void**)&unknown);
        IClassFactory_Release(factory);
        check_hr(can_unload(), S_FALSE, "a live object keeps the DLL");
        if (unknown != NULL) IUnknown_Release(unknown);
    }
    /* Also a leak test for the whole run: any object or lock left over from the earlier steps
       would make the answer S_FALSE. */
    check_hr(can_unload(), S_OK, "DllCanUnloadNow once every object and lock is gone");
}

int main(void) {
    DWORD cookie = 0;
    /* The multithreaded apartment needs no message loop, which a console program like this one
       does not have. */
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        printf("FAILED: CoInitializeEx: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    g_enumerator.iface.lpVtbl = &kEnumeratorVtbl;
    /* Must come before the first Initialize. COM finds a class object registered in the process
       before it looks in the registry, so a request for the device enumerator made here reaches
       en_query. */
    check_hr(CoRegisterClassObject(&kClsidEnumerator, (IUnknown*)&g_enumeratorFactory.iface,
                                   CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
             S_OK, "the client's enumerator stands in for the platform's");

    create_plain();
    create_aggregated();
    lock_and_stream();
    /* Runs last: it needs the DLL loaded by the steps before, and its final answer is S_OK only
       when they have released everything. */
    unload_answer();

    CoRevokeClassObject(cookie);
    CoUninitialize();
    printf("%d passed, %d failed\n", g_passed, g_failed);
    /* Also asks for at least one passed check, so a run that tested nothing does not count as a
       success. */
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
