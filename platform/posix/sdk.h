/*
 * Declares the scalar types, structures, result codes, functions and interfaces through which
 * calling code reaches COM, property values, kernel objects and audio devices. Small helpers that
 * need no system state, such as GUID comparison and error conversion, are inline, while the other
 * functions and the GUID constants are only declared and need one definition at link time. Objects
 * are reached through interfaces derived from IUnknown: a caller obtains one by IID, uses its
 * HRESULT methods and gives it up with Release. Size assertions after the structures stop the
 * build when a layout drifts.
 */
#pragma once

// The few Win32 and COM types, calls and interfaces that the host and the stand-in audio service
// use, under their Windows names and with Windows' sizes (LONG is 32 bits, WCHAR 16), so that the
// same sources build on Linux, where the sanitizers and fuzzers can see them.
#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- Scalar types ----
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using UINT32 = std::uint32_t;
using INT32 = std::int32_t;
using INT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using UINT64 = std::uint64_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using FLOAT = float;
using BOOL = std::int32_t;
using WINBOOL = std::int32_t;
using HRESULT = std::int32_t;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using BSTR = WCHAR*;
using LPVOID = void*;
using PVOID = void*;
using LCID = DWORD;
using HANDLE = void*;
using REFERENCE_TIME = LONGLONG;

// The aliases use fixed-width types because a plain long is 64 bits and wchar_t 32 bits on 64-bit
// Linux; either would change every structure built from LONG or WCHAR.
static_assert(sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(BOOL) == 4);

#define TRUE 1
#define FALSE 0

// The u prefix yields char16_t text, which matches WCHAR here. An L literal would be wchar_t and
// would not convert to LPCWSTR on this system.
#define ZET_WIDE(text) u##text

// Calling conventions have no meaning on this system.
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define WINAPI
// The parameter list follows the macro call, so STDMETHOD(GetCount)(DWORD* cProps) = 0 becomes
// virtual HRESULT GetCount(DWORD* cProps) = 0.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define DECLSPEC_NOVTABLE

// ---- GUIDs ----
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes, so there is no padding. IsEqualGUID depends on
// that, since memcmp would also compare padding bytes.
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using LPCLSID = CLSID*;
using LPCOLESTR = const WCHAR*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
    return IsEqualGUID(a, b);
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
    return IsEqualGUID(a, b);
}
// IID and CLSID are aliases of GUID, so this one operator serves all three. For the same reason,
// functions cannot be overloaded on IID against CLSID.
inline bool operator==(REFGUID a, REFGUID b) {
    return IsEqualGUID(a, b);
}
inline bool operator!=(REFGUID a, REFGUID b) {
    return !IsEqualGUID(a, b);
}

extern const GUID GUID_NULL;

// ---- Result codes ----
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// The cast to a signed type makes the top bit the failure mark: 0x80004005 turns negative and
// fails, while S_FALSE is 1 and counts as success.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define ZET_HRESULT(value) static_cast<HRESULT>(static_cast<std::uint32_t>(value))
#define S_OK ZET_HRESULT(0x00000000u)
#define S_FALSE ZET_HRESULT(0x00000001u)
#define E_NOTIMPL ZET_HRESULT(0x80004001u)
#define E_NOINTERFACE ZET_HRESULT(0x80004002u)
#define E_POINTER ZET_HRESULT(0x80004003u)
#define E_ABORT ZET_HRESULT(0x80004004u)
#define E_FAIL ZET_HRESULT(0x80004005u)
#define E_UNEXPECTED ZET_HRESULT(0x8000FFFFu)
#define E_ACCESSDENIED ZET_HRESULT(0x80070005u)
#define E_HANDLE ZET_HRESULT(0x80070006u)
#define E_OUTOFMEMORY ZET_HRESULT(0x8007000Eu)
#define E_INVALIDARG ZET_HRESULT(0x80070057u)
#define CLASS_E_NOAGGREGATION ZET_HRESULT(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ZET_HRESULT(0x80040111u)
#define REGDB_E_CLASSNOTREG ZET_HRESULT(0x80040154u)
// These are plain Win32 error numbers, not HRESULTs. FAILED(1168u) is false, so they must go
// through HRESULT_FROM_WIN32 before they are returned as a result.
#define ERROR_NOT_FOUND 1168u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_SET_NOT_FOUND 1170u
inline HRESULT HRESULT_FROM_WIN32(DWORD error) {
    // Zero stays S_OK, and a value whose top bit is already set passes unchanged, so converting
    // twice does no harm. Any other value keeps its low 16 bits under 0x8007: error 1168 is 0x490
    // and becomes 0x80070490, and error 8 becomes E_OUTOFMEMORY.
    return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                            : ZET_HRESULT((error & 0x0000FFFFu) | 0x80070000u);
}
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- COM ----
struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
    STDMETHOD_(ULONG, AddRef)() = 0;
    STDMETHOD_(ULONG, Release)() = 0;

  protected:
    // Protected and not virtual: deleting through an interface pointer does not compile, so
    // callers have to use Release, and no destructor entry joins the virtual table. The derived
    // interfaces repeat the pattern.
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    STDMETHOD(LockServer)(BOOL fLock) = 0;

  protected:
    ~IClassFactory() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

// Unscoped with a DWORD base, so a single value or several joined with | can be passed straight to
// a DWORD parameter. CLSCTX_ALL is the union of the four others: 0x1 + 0x2 + 0x4 + 0x10 = 0x17.
enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_ALL = 0x17
};
enum REGCLS : DWORD { REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1 };
#define COINIT_MULTITHREADED 0x0u

HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
// Creation looks the class up among the class objects that this process registered.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
// Hands back a number through lpdwRegister that CoRevokeClassObject later needs, so the caller has
// to keep it for as long as the class stays registered.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
void* CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(void* pv);
// A GUID in braces takes 38 characters and a terminating null, so the buffer needs room for at
// least 39. The result is 0 when the text does not fit, and otherwise the number of characters
// including the null.
int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

// ---- Strings ----
BSTR SysAllocString(LPCWSTR psz);
// A BSTR carries its length with it, so the text may contain nulls and SysStringLen need not
// search for the end. It is freed with SysFreeString and not with CoTaskMemFree.
BSTR SysAllocStringLen(const WCHAR* strIn, UINT ui);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
int lstrlenW(LPCWSTR lpString);

#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
// VarBstrCmp returns these through its HRESULT, and all four are success codes. SUCCEEDED
// therefore says nothing about equality, and S_OK has the same value as VARCMP_LT; compare the
// result with VARCMP_EQ.
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);

// ---- Property values ----
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPWSTR = 31,
    VT_BLOB = 65,
    VT_CLSID = 72
};

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

// vt says which union member is valid; reading another one reinterprets the same bytes. It also
// decides how PropVariantClear frees the value, so a pointer must come from the allocator that
// belongs to its type: SysAllocString for VT_BSTR, CoTaskMemAlloc for VT_LPWSTR.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        // By COM convention true is -1 here, with all 16 bits set, unlike TRUE, which is 1. Test
        // it against zero rather than against TRUE.
        VARIANT_BOOL boolVal;
        LPWSTR pwszVal;
        BSTR bstrVal;
        CLSID* puuid;
        BLOB blob;
    };
};
// Four 16-bit fields make 8 bytes, and the BLOB makes the union 16: a 4-byte size, 4 bytes of
// padding and an 8-byte pointer. The total of 24 holds only with 64-bit pointers, so a 32-bit
// build stops here.
static_assert(sizeof(PROPVARIANT) == 24);
using REFPROPVARIANT = const PROPVARIANT&;

inline void PropVariantInit(PROPVARIANT* pvar) {
    // Zeroing everything sets vt to VT_EMPTY and leaves no stray pointer, so the value can be
    // cleared even if it was never filled. Do not use it on a value that still owns memory,
    // because the pointer would be lost.
    std::memset(pvar, 0, sizeof(PROPVARIANT));
}
HRESULT PropVariantClear(PROPVARIANT* pvar);
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
inline bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b) {
    // Both parts have to match, since properties of one set share fmtid and differ only in pid.
    // The integer is compared first, which saves the GUID comparison when it differs.
    return a.pid == b.pid && IsEqualGUID(a.fmtid, b.fmtid);
}
static_assert(sizeof(PROPERTYKEY) == 20);

#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u

struct IPropertyStore : IUnknown {
    STDMETHOD(GetCount)(DWORD* cProps) = 0;
    STDMETHOD(GetAt)(DWORD iProp, PROPERTYKEY* pkey) = 0;
    STDMETHOD(GetValue)(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    STDMETHOD(SetValue)(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    STDMETHOD(Commit)() = 0;

  protected:
    ~IPropertyStore() = default;
};
extern const IID IID_IPropertyStore;

// ---- Kernel objects ----
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
// Has the same bits as INFINITE, but the two never meet: INFINITE is passed as a timeout, while
// WAIT_FAILED is a result of the wait.
#define WAIT_FAILED 0xFFFFFFFFu
#define EVENT_MODIFY_STATE 0x0002u
#define SYNCHRONIZE 0x00100000u
#define DUPLICATE_SAME_ACCESS 0x00000002u

HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD milliseconds);
BOOL CloseHandle(HANDLE hObject);
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

// A recursive lock, as the platform's critical section is.
struct CRITICAL_SECTION {
    // Storage only; the lock that the functions below keep here has to fit in 64 bytes at 8-byte
    // alignment. Initialize it before the first Enter, delete it after the last Leave, and do not
    // copy it in between.
    alignas(8) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Increment and decrement return the new value, which lets a reference count see its own drop to
// zero. The two exchange functions return the old one.
LONG InterlockedIncrement(volatile LONG* addend);
LONG InterlockedDecrement(volatile LONG* addend);
LONG InterlockedExchange(volatile LONG* target, LONG value);
// Stores exchange only if the target equals comparand. The swap took place exactly when the
// returned old value equals comparand.
LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand);

// ---- Virtual memory ----
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_RELEASE 0x00008000u
#define PAGE_READWRITE 0x04u
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
BOOL VirtualLock(LPVOID address, SIZE_T size);
BOOL VirtualUnlock(LPVOID address, SIZE_T size);

// ---- Audio formats ----
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE
#pragma pack(push, 1)
// Packed to 1 byte because the fields end at 18; normal alignment would round the size up to 20
// and move everything that follows it in WAVEFORMATEXTENSIBLE.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
// Packed, it is 18 + 2 + 4 + 16 = 40 bytes. Format.cbSize counts the bytes after the WAVEFORMATEX,
// which is 40 - 18 = 22 for this form.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18 && sizeof(WAVEFORMATEXTENSIBLE) == 40);
using tWAVEFORMATEX = WAVEFORMATEX;

extern const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

// ---- Kernel-streaming property requests ----
#define KSPROPERTY_TYPE_GET 0x00000001u
#define KSPROPERTY_TYPE_SET 0x00000002u
// The LONGLONG member carries no data of its own; it raises the alignment to 8 bytes over the 16 +
// 4 + 4 = 24 bytes of the request. __extension__ keeps the compiler quiet about the anonymous
// struct.
union KSIDENTIFIER {
    __extension__ struct {
        GUID Set;
        ULONG Id;
        ULONG Flags;
    };
    LONGLONG Alignment;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSIDENTIFIER*;
using KSMETHOD = KSIDENTIFIER;
using PKSMETHOD = KSIDENTIFIER*;
using KSEVENT = KSIDENTIFIER;
using PKSEVENT = KSIDENTIFIER*;
// The request header comes first, so a pointer to Property also addresses the longer request.
// KSP_NODE has the same 32-byte shape, with a node number in place of the pin number.
struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
};
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000u
static_assert(sizeof(KSPROPERTY) == 24 && sizeof(KSP_PIN) == 32 && sizeof(KSP_NODE) == 32);

struct IKsControl : IUnknown {
    // PropertyLength is the size of the whole request and not of KSPROPERTY alone: 32 when
    // Property points into a KSP_PIN, 24 for a bare header. It is how the receiver can tell that
    // more fields follow.
    STDMETHOD(KsProperty)
    (PKSPROPERTY Property, ULONG PropertyLength, void* PropertyData, ULONG DataLength,
     ULONG* BytesReturned) = 0;
    STDMETHOD(KsMethod)
    (PKSMETHOD Method, ULONG MethodLength, void* MethodData, ULONG DataLength, ULONG* BytesReturned) = 0;
    STDMETHOD(KsEvent)
    (PKSEVENT Event, ULONG EventLength, void* EventData, ULONG DataLength, ULONG* BytesReturned) = 0;

  protected:
    ~IKsControl() = default;
};
extern const IID IID_IKsControl;

// ---- Device topology ----
enum ConnectorType {
    Unknown_Connector = 0,
    Physical_Internal,
    Physical_External,
    Software_IO,
    Software_Fixed,
    Network
};
// These enums are unscoped, so short names such as In, Out, Connector and Network are global and
// can collide with names in any source that includes this header.
enum DataFlow { In = 0, Out };
enum PartType { Connector = 0, Subunit };

// IPart, IPartsList and IDeviceTopology mention one another, so the names have to exist before the
// bodies. IControlChangeNotify, IControlInterface and ISubUnit get no body in this header, which
// is enough for passing pointers.
struct IPart;
struct IPartsList;
struct IControlChangeNotify;
struct IControlInterface;
struct ISubUnit;
struct IDeviceTopology;

struct IConnector : IUnknown {
    STDMETHOD(GetType)(ConnectorType* pType) = 0;
    STDMETHOD(GetDataFlow)(DataFlow* pFlow) = 0;
    STDMETHOD(ConnectTo)(IConnector* pConnectTo) = 0;
    STDMETHOD(Disconnect)() = 0;
    STDMETHOD(IsConnected)(BOOL* pbConnected) = 0;
    STDMETHOD(GetConnectedTo)(IConnector** ppConTo) = 0;
    // Strings returned through an LPWSTR* belong to the caller by COM convention and are released
    // with CoTaskMemFree. The same holds for the names and identifiers from IPart, IDeviceTopology
    // and IMMDevice.
    STDMETHOD(GetConnectorIdConnectedTo)(LPWSTR* ppwstrConnectorId) = 0;
    STDMETHOD(GetDeviceIdConnectedTo)(LPWSTR* ppwstrDeviceId) = 0;

  protected:
    ~IConnector() = default;
};

struct IPart : IUnknown {
    STDMETHOD(GetName)(LPWSTR* ppwstrName) = 0;
    STDMETHOD(GetLocalId)(UINT* pnId) = 0;
    STDMETHOD(GetGlobalId)(LPWSTR* ppwstrGlobalId) = 0;
    STDMETHOD(GetPartType)(PartType* pPartType) = 0;
    STDMETHOD(GetSubType)(GUID* pSubType) = 0;
    STDMETHOD(GetControlInterfaceCount)(UINT* pCount) = 0;
    STDMETHOD(GetControlInterface)(UINT nIndex, IControlInterface** ppInterfaceDesc) = 0;
    STDMETHOD(EnumPartsIncoming)(IPartsList** ppParts) = 0;
    STDMETHOD(EnumPartsOutgoing)(IPartsList** ppParts) = 0;
    STDMETHOD(GetTopologyObjects)(IDeviceTopology** ppTopology) = 0;
    STDMETHOD(Activate)(DWORD dwClsContext, REFIID refiid, void** ppvObject) = 0;
    STDMETHOD(RegisterControlChangeCallback)(REFGUID riid, IControlChangeNotify* pNotify) = 0;
    STDMETHOD(UnregisterControlChangeCallback)(IControlChangeNotify* pNotify) = 0;

  protected:
    ~IPart() = default;
};

struct IDeviceTopology : IUnknown {
    STDMETHOD(GetConnectorCount)(UINT* pCount) = 0;
    STDMETHOD(GetConnector)(UINT nIndex, IConnector** ppConnector) = 0;
    STDMETHOD(GetSubunitCount)(UINT* pCount) = 0;
    STDMETHOD(GetSubunit)(UINT nIndex, ISubUnit** ppSubunit) = 0;
    STDMETHOD(GetPartById)(UINT nId, IPart** ppPart) = 0;
    STDMETHOD(GetDeviceId)(LPWSTR* ppwstrDeviceId) = 0;
    STDMETHOD(GetSignalPath)
    (IPart* pIPartFrom, IPart* pIPartTo, BOOL bRejectMixedPaths, IPartsList** ppParts) = 0;

  protected:
    ~IDeviceTopology() = default;
};
struct IPartsList : IUnknown {
    STDMETHOD(GetCount)(UINT* pCount) = 0;
    STDMETHOD(GetPart)(UINT nIndex, IPart** ppPart) = 0;

  protected:
    ~IPartsList() = default;
};

struct IAudioInputSelector : IUnknown {
    STDMETHOD(GetSelection)(UINT* pnIdSelected) = 0;
    STDMETHOD(SetSelection)(UINT nIdSelect, LPCGUID pguidEventContext) = 0;

  protected:
    ~IAudioInputSelector() = default;
};

// Has the same methods as IAudioInputSelector but is a separate type with its own IID, so a
// pointer to one cannot stand in for the other.
struct IAudioOutputSelector : IUnknown {
    STDMETHOD(GetSelection)(UINT* pnIdSelected) = 0;
    STDMETHOD(SetSelection)(UINT nIdSelect, LPCGUID pguidEventContext) = 0;

  protected:
    ~IAudioOutputSelector() = default;
};

extern const IID IID_IDeviceTopology;
extern const IID IID_IConnector;
extern const IID IID_IPart;
extern const IID IID_IPartsList;
extern const IID IID_IAudioInputSelector;
extern const IID IID_IAudioOutputSelector;

// ---- Multimedia devices ----
enum EDataFlow { eRender = 0, eCapture, eAll, EDataFlow_enum_count };
enum ERole { eConsole = 0, eMultimedia, eCommunications, ERole_enum_count };
enum EndpointFormFactor {
    RemoteNetworkDevice = 0,
    Speakers = 1,
    LineLevel = 2,
    Headphones = 3,
    Microphone = 4,
    Headset = 5,
    Handset = 6,
    UnknownDigitalPassthrough = 7,
    SPDIF = 8,
    DigitalAudioDisplayDevice = 9,
    UnknownFormFactor = 10,
    EndpointFormFactor_enum_count = 11
};
#define DEVICE_STATE_ACTIVE 0x00000001u
#define DEVICE_STATEMASK_ALL 0x0000000Fu

struct IMMDevice : IUnknown {
    STDMETHOD(Activate)(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) = 0;
    STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    STDMETHOD(GetId)(LPWSTR* ppstrId) = 0;
    STDMETHOD(GetState)(DWORD* pdwState) = 0;

  protected:
    ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
    STDMETHOD(GetCount)(UINT* pcDevices) = 0;
    STDMETHOD(Item)(UINT nDevice, IMMDevice** ppDevice) = 0;

  protected:
    ~IMMDeviceCollection() = default;
};

// Calls run the other way here: the client implements this interface, and the enumerator calls it
// between registration and unregistration. The object must stay alive until it is unregistered.
struct IMMNotificationClient : IUnknown {
    STDMETHOD(OnDeviceStateChanged)(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
    STDMETHOD(OnDeviceAdded)(LPCWSTR pwstrDeviceId) = 0;
    STDMETHOD(OnDeviceRemoved)(LPCWSTR pwstrDeviceId) = 0;
    STDMETHOD(OnDefaultDeviceChanged)(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) = 0;
    // The key arrives by value, unlike in IPropertyStore, so an override that takes a reference
    // would not match this signature.
    STDMETHOD(OnPropertyValueChanged)(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;

  protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    STDMETHOD(EnumAudioEndpoints)(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) = 0;
    STDMETHOD(GetDefaultAudioEndpoint)(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
    STDMETHOD(GetDevice)(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    STDMETHOD(RegisterEndpointNotificationCallback)(IMMNotificationClient* pClient) = 0;
    STDMETHOD(UnregisterEndpointNotificationCallback)(IMMNotificationClient* pClient) = 0;

  protected:
    ~IMMDeviceEnumerator() = default;
};

extern const IID IID_IMMDevice;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IMMNotificationClient;
extern const IID IID_IMMDeviceEnumerator;
extern const CLSID CLSID_MMDeviceEnumerator;

extern const PROPERTYKEY PKEY_AudioEndpoint_FormFactor;
extern const PROPERTYKEY PKEY_AudioEndpoint_GUID;
extern const PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx;
extern const PROPERTYKEY PKEY_Device_FriendlyName;

// ---- Test seams of this stand-in (Linux only) ----
// Makes `count` VirtualAlloc calls fail, as a system out of memory would, after letting `granted`
// calls through.
void posix_refuse_virtual_alloc(int count, int granted = 0);
