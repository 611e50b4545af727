/*
 * Provides a subset of the Windows API on top of POSIX and the C++ standard library: COM class
 * registration, task memory, GUID text, BSTR and PROPVARIANT handling, events, critical sections,
 * interlocked operations and virtual memory. The groups are largely independent and meet in a few
 * conventions. Event and memory calls report failure through a per-thread error value, while COM
 * calls return an HRESULT. Class objects and event handles are counted, and PROPVARIANT contents
 * are built from the allocators defined here, so each allocation must go back through its matching
 * free function.
 */
#include "platform/posix/sdk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

// ---- Identifiers (the platform's values) ----
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// Interfaces are recognised by comparing these bytes, so a single changed digit would make
// QueryInterface fail for that interface.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPropertyStore = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
const IID IID_IKsControl = {0x28f54685, 0x06fd, 0x11d2, {0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
const IID IID_IDeviceTopology = {
    0x2a07407e, 0x6497, 0x4a18, {0x97, 0x87, 0x32, 0xf7, 0x9b, 0xd0, 0xd9, 0x8f}};
const IID IID_IConnector = {0x9c2c4058, 0x23f5, 0x41de, {0x87, 0x7a, 0xdf, 0x3a, 0xf2, 0x36, 0xa0, 0x9e}};
const IID IID_IPart = {0xae2de0e4, 0x5bca, 0x4f2d, {0xaa, 0x46, 0x5d, 0x13, 0xf8, 0xfd, 0xb3, 0xa9}};
const IID IID_IPartsList = {0x6daa848c, 0x5eb0, 0x45cc, {0xae, 0xa5, 0x99, 0x8a, 0x2c, 0xda, 0x1f, 0xfb}};
const IID IID_IAudioInputSelector = {
    0x4f03dc02, 0x5e6e, 0x4653, {0x8f, 0x72, 0xa0, 0x30, 0xc1, 0x23, 0xd5, 0x98}};
const IID IID_IAudioOutputSelector = {
    0xbb515f69, 0x94a7, 0x429e, {0x8b, 0x9c, 0x27, 0x1b, 0x3f, 0x11, 0xa3, 0xab}};
const IID IID_IMMDevice = {0xd666063f, 0x1587, 0x4e43, {0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f}};
const IID IID_IMMDeviceCollection = {
    0x0bd7a1be, 0x7a1a, 0x44db, {0x83, 0x97, 0xcc, 0x53, 0x92, 0x38, 0x7b, 0x5e}};
const IID IID_IMMNotificationClient = {
    0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};
const IID IID_IMMDeviceEnumerator = {
    0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
const CLSID CLSID_MMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
// The first field of both subtypes equals the matching wave format tag, 1 for PCM and 3 for float;
// the remaining bytes are the same.
const GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The three endpoint keys share one GUID and are told apart only by the number after it, so both
// parts must be compared.
const PROPERTYKEY PKEY_AudioEndpoint_FormFactor = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
const PROPERTYKEY PKEY_AudioEndpoint_GUID = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 4};
const PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 5};
const PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// ---- Thread error ----
namespace {
// Successful calls do not reset this value, so it tells something only right after a call that
// reported failure.
thread_local DWORD last_error = 0;
}
DWORD GetLastError() {
    return last_error;
}
void SetLastError(DWORD error) {
    last_error = error;
}

// ---- Class objects registered by this process ----
namespace {
// The object pointer is raw but owns one reference, taken in CoRegisterClassObject and given back
// in CoRevokeClassObject.
struct class_entry {
    CLSID clsid;
    IUnknown* object;
    DWORD cookie;
};
// A static inside a function is built on first use, so the lock and the table also work when
// called from another file's static initializers.
std::mutex& class_lock() {
    static std::mutex lock;
    return lock;
}
std::vector<class_entry>& class_table() {
    static std::vector<class_entry> table;
    return table;
}
// Read and advanced only under class_lock, which keeps the cookies of concurrent registrations
// distinct.
DWORD next_cookie = 1;
}  // namespace

HRESULT CoInitializeEx(void*, DWORD) {
    return S_OK;
}
void CoUninitialize() {}

// Registering a class again adds a second entry instead of replacing the first. CoCreateInstance
// takes the earliest one still registered.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD, DWORD, DWORD* lpdwRegister) {
    if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(class_lock());
    pUnk->AddRef();
    class_table().push_back({rclsid, pUnk, next_cookie});
    *lpdwRegister = next_cookie++;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        std::lock_guard<std::mutex> hold(class_lock());
        auto& table = class_table();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->cookie == dwRegister) {
                object = it->object;
                table.erase(it);
                break;
            }
        }
    }
    if (object == nullptr) return E_INVALIDARG;
    // Done after the lock is dropped: Release may run a destructor that calls back into these
    // functions, and std::mutex would deadlock on a second lock by the same thread.
    object->Release();
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IUnknown* object = nullptr;
    {
        std::lock_guard<std::mutex> hold(class_lock());
        for (auto& entry : class_table()) {
            if (IsEqualCLSID(entry.clsid, rclsid)) {
                object = entry.object;
                // This reference, taken under the lock, keeps the class object alive if another
                // thread revokes it before the factory is queried.
                object->AddRef();
                break;
            }
        }
    }
    if (object == nullptr) return REGDB_E_CLASSNOTREG;
    IClassFactory* factory = nullptr;
    HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // The factory pointer holds a reference of its own, so the temporary one goes back here
    // whether or not the query succeeded.
    object->Release();
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void* CoTaskMemAlloc(SIZE_T cb) {
    // malloc(0) may return null, so at least one byte is requested and null always means failure.
    // PropVariantCopy depends on this for empty blobs.
    return std::malloc(cb == 0 ? 1 : cb);
}
void CoTaskMemFree(void* pv) {
    std::free(pv);
}

// The result has 38 characters and a terminator, and the returned 39 counts both. A smaller buffer
// gets 0 and is not written to.
int StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid.Data1,
                  rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3],
                  rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    if (cchMax < 39) return 0;
    for (int i = 0; i < 39; ++i) lpsz[i] = static_cast<WCHAR>(text[i]);
    return 39;
}

// Accepts only the braced form with hyphens, with hex digits in either case. The output is written
// after every digit has been checked, so a failed call leaves it untouched.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
    // Positions of the 32 hex digits in the 38-character form.
    static const int digits[32] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 15, 16, 17, 18,
                                   20, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
    // The length is tested first, which makes the fixed positions up to 37 valid to read.
    if (lstrlenW(lpsz) != 38 || lpsz[0] != u'{' || lpsz[37] != u'}' || lpsz[9] != u'-' || lpsz[14] != u'-' ||
        lpsz[19] != u'-' || lpsz[24] != u'-') {
        return ZET_HRESULT(0x800401F3u);  // CO_E_CLASSSTRING
    }
    std::uint8_t nibbles[32];
    for (int i = 0; i < 32; ++i) {
        const WCHAR c = lpsz[digits[i]];
        if (c >= u'0' && c <= u'9')
            nibbles[i] = static_cast<std::uint8_t>(c - u'0');
        else if (c >= u'a' && c <= u'f')
            nibbles[i] = static_cast<std::uint8_t>(c - u'a' + 10);
        else if (c >= u'A' && c <= u'F')
            nibbles[i] = static_cast<std::uint8_t>(c - u'A' + 10);
        else
            return ZET_HRESULT(0x800401F3u);
    }
    // Joins hex digits with the most significant first: 0, 0, 1, 0 gives 0x0010.
    auto field = [&nibbles](int from, int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 4) | nibbles[from + i];
        return value;
    };
    pclsid->Data1 = field(0, 8);
    pclsid->Data2 = static_cast<std::uint16_t>(field(8, 4));
    pclsid->Data3 = static_cast<std::uint16_t>(field(12, 4));
    // The last two text groups both fill Data4. The nibble array has no gaps for hyphens, so byte
    // 0 comes from nibbles 16 and 17, and byte 2, which follows the last hyphen, from 20 and 21.
    for (int i = 0; i < 8; ++i) pclsid->Data4[i] = static_cast<std::uint8_t>(field(16 + 2 * i, 2));
    return S_OK;
}

// ---- Strings: a BSTR is preceded by its length in bytes ----
int lstrlenW(LPCWSTR lpString) {
    if (lpString == nullptr) return 0;
    int n = 0;
    while (lpString[n] != 0) ++n;
    return n;
}

// Returns a pointer just past the length prefix. For ui = 3 the block has 4 + 4 * 2 = 12 bytes and
// the prefix says 6, as the terminator is not counted. A null source gives ui zeroed characters
// for the caller to fill.
BSTR SysAllocStringLen(const WCHAR* strIn, UINT ui) {
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (ui + 1u) * sizeof(WCHAR)));
    if (block == nullptr) return nullptr;
    const std::uint32_t bytes = ui * static_cast<std::uint32_t>(sizeof(WCHAR));
    std::memcpy(block, &bytes, sizeof bytes);
    auto* text = reinterpret_cast<WCHAR*>(block + sizeof(std::uint32_t));
    if (strIn != nullptr)
        std::memcpy(text, strIn, ui * sizeof(WCHAR));
    else
        std::memset(text, 0, ui * sizeof(WCHAR));
    text[ui] = 0;
    return text;
}

BSTR SysAllocString(LPCWSTR psz) {
    if (psz == nullptr) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(lstrlenW(psz)));
}

void SysFreeString(BSTR bstr) {
    // The allocation starts at the prefix, so only pointers made by SysAllocStringLen or
    // SysAllocString may be passed, never an ordinary wide string.
    if (bstr != nullptr) std::free(reinterpret_cast<unsigned char*>(bstr) - sizeof(std::uint32_t));
}

// Reads the stored length instead of searching for a terminator, so embedded zero characters
// count.
UINT SysStringLen(BSTR bstr) {
    if (bstr == nullptr) return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(bstr) - sizeof(std::uint32_t), sizeof bytes);
    return bytes / static_cast<std::uint32_t>(sizeof(WCHAR));
}

DWORD CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) {
    if (lpsz == nullptr) return 0;
    for (DWORD i = 0; i < cchLength; ++i) {
        // Only the ASCII letters a to z are changed; accented and other letters stay as they are.
        if (lpsz[i] >= u'a' && lpsz[i] <= u'z') lpsz[i] = static_cast<WCHAR>(lpsz[i] - u'a' + u'A');
    }
    return cchLength;
}

// Ordinal comparison; a null string equals an empty one.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG) {
    const UINT left = SysStringLen(bstrLeft);
    const UINT right = SysStringLen(bstrRight);
    // Null strings have length 0, so the loop never touches them. If the common part is equal the
    // shorter string is smaller: "ab" sorts before "abc", while "b" sorts after it.
    const UINT n = left < right ? left : right;
    for (UINT i = 0; i < n; ++i) {
        if (bstrLeft[i] != bstrRight[i]) return bstrLeft[i] < bstrRight[i] ? VARCMP_LT : VARCMP_GT;
    }
    if (left == right) return VARCMP_EQ;
    return left < right ? VARCMP_LT : VARCMP_GT;
}

// ---- Property values ----
HRESULT PropVariantClear(PROPVARIANT* pvar) {
    if (pvar == nullptr) return S_OK;
    switch (pvar->vt) {
        case VT_LPWSTR:
            CoTaskMemFree(pvar->pwszVal);
            break;
        case VT_BSTR:
            SysFreeString(pvar->bstrVal);
            break;
        case VT_BLOB:
            CoTaskMemFree(pvar->blob.pBlobData);
            break;
        case VT_CLSID:
            CoTaskMemFree(pvar->puuid);
            break;
        default:
            break;
    }
    // Resetting the value drops the freed pointer, so clearing the same variant twice does no
    // harm.
    PropVariantInit(pvar);
    return S_OK;
}

// The destination is assigned only after every allocation has succeeded, so a failure leaves it as
// it was. Its former contents are not freed, so the caller clears it beforehand if it owns
// something.
HRESULT PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc) {
    if (pvarDest == nullptr || pvarSrc == nullptr) return E_POINTER;
    // Starts as a shallow copy, which is complete for plain values. The owning cases below must
    // replace the pointer, or both variants would free the same memory.
    PROPVARIANT copy = *pvarSrc;
    switch (pvarSrc->vt) {
        case VT_LPWSTR: {
            const auto n = static_cast<std::size_t>(lstrlenW(pvarSrc->pwszVal)) + 1;
            copy.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
            if (copy.pwszVal == nullptr) return E_OUTOFMEMORY;
            std::memcpy(copy.pwszVal, pvarSrc->pwszVal, n * sizeof(WCHAR));
            break;
        }
        case VT_BSTR:
            // Copies by stored length, so embedded zeros survive. A null source string becomes an
            // allocated empty one.
            copy.bstrVal = SysAllocStringLen(pvarSrc->bstrVal, SysStringLen(pvarSrc->bstrVal));
            if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
            break;
        case VT_BLOB:
            copy.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(pvarSrc->blob.cbSize));
            if (copy.blob.pBlobData == nullptr) return E_OUTOFMEMORY;
            // An empty blob may have a null data pointer, which must not be given to memcpy.
            if (pvarSrc->blob.cbSize != 0) {
                std::memcpy(copy.blob.pBlobData, pvarSrc->blob.pBlobData, pvarSrc->blob.cbSize);
            }
            break;
        case VT_CLSID:
            copy.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
            if (copy.puuid == nullptr) return E_OUTOFMEMORY;
            *copy.puuid = *pvarSrc->puuid;
            break;
        default:
            break;
    }
    *pvarDest = copy;
    return S_OK;
}

// ---- Kernel objects: a handle names a shared, counted object ----
namespace {
// The virtual destructor lets CloseHandle delete through this base, and makes the type polymorphic
// as the dynamic_cast in as_event requires.
struct kernel_object {
    std::atomic<int> handles{1};
    virtual ~kernel_object() = default;
};
struct event_object : kernel_object {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool manual = false;
};
struct process_object {};
// Only the address of this object matters, as the value of the process handle. It is no
// kernel_object, so it has to be ruled out before a handle is cast to one.
process_object current_process;

event_object* as_event(HANDLE h) {
    if (h == nullptr || h == &current_process) return nullptr;
    return dynamic_cast<event_object*>(static_cast<kernel_object*>(h));
}
}  // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    auto* event = new (std::nothrow) event_object;
    if (event == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    event->manual = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    // Converted to the base before it becomes a void pointer, because as_event and CloseHandle
    // cast it back to exactly that type.
    return static_cast<kernel_object*>(event);
}

BOOL SetEvent(HANDLE hEvent) {
    event_object* event = as_event(hEvent);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        // Changing the flag under the lock keeps a waiter from missing the signal between its test
        // and its sleep.
        std::lock_guard<std::mutex> hold(event->lock);
        event->signalled = true;
    }
    // All waiters wake, but for an auto-reset event the first to get the lock clears the flag, and
    // the others find it false and go on waiting.
    event->changed.notify_all();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    event_object* event = as_event(hEvent);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(event->lock);
    event->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD milliseconds) {
    event_object* event = as_event(hHandle);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> hold(event->lock);
    // The condition is tested before sleeping and after each wake-up, so an event that is already
    // set returns at once, spurious wake-ups are harmless, and a timeout of 0 simply polls.
    auto ready = [event] { return event->signalled; };
    if (milliseconds == INFINITE) {
        event->changed.wait(hold, ready);
    } else if (!event->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), ready)) {
        return WAIT_TIMEOUT;
    }
    // Still under the lock, so one signal releases one waiter. Signals are not counted: two
    // SetEvent calls before a wait release only one.
    if (!event->manual) event->signalled = false;
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == nullptr || hObject == &current_process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* object = static_cast<kernel_object*>(hObject);
    // fetch_sub returns the old count, so 1 means that this was the last handle.
    if (object->handles.fetch_sub(1) == 1) delete object;
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return &current_process;
}

// One process: a duplicate is another handle on the same object.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD, BOOL, DWORD) {
    if (sourceProcess != &current_process || targetProcess != &current_process || targetHandle == nullptr ||
        as_event(sourceHandle) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The duplicate has the same value as the source, and each of the two needs its own
    // CloseHandle before the event is deleted.
    static_cast<kernel_object*>(sourceHandle)->handles.fetch_add(1);
    *targetHandle = sourceHandle;
    return TRUE;
}

// ---- Critical sections ----
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION));

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A Windows critical section may be entered again by the thread that holds it; a default mutex
    // could deadlock there. Each entry needs its own leave.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int failed = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(cs->opaque), &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}
void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    InitializeCriticalSectionEx(cs, 0, 0);
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(cs->opaque));
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(cs->opaque));
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    // The mutex is recursive, so this also succeeds for the thread that already owns it.
    return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(cs->opaque)) == 0 ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(cs->opaque));
}

// ---- Interlocked operations ----
LONG InterlockedIncrement(volatile LONG* addend) {
    // Gives the new value, as InterlockedDecrement does, whereas InterlockedExchange gives the old
    // one.
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(volatile LONG* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into comparand, and on a match comparand
    // already equals the old value, so returning it is right in both cases. With 5 stored,
    // comparand 5 and exchange 7 store 7 and return 5; comparand 4 stores nothing and also returns
    // 5.
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- Virtual memory: each region starts with a page that records its length ----
namespace {
std::mutex refusal_lock;
int refused_allocations = 0;
int granted_allocations = 0;
std::size_t page_size() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
}  // namespace

// Plans failures for later VirtualAlloc calls: granted calls pass first, then count calls fail.
// With count 2 and granted 1, the first succeeds, the next two fail and the rest work normally. A
// new call replaces the former plan.
void posix_refuse_virtual_alloc(int count, int granted) {
    std::lock_guard<std::mutex> hold(refusal_lock);
    refused_allocations = count;
    granted_allocations = granted;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    // Only committed, read-write memory at an address chosen by the system is supported. Calls
    // turned away here do not use up the planned grants or refusals.
    if (address != nullptr || size == 0 || (allocationType & MEM_COMMIT) == 0 || protect != PAGE_READWRITE) {
        SetLastError(87);  // ERROR_INVALID_PARAMETER
        return nullptr;
    }
    bool refuse = false;
    {
        std::lock_guard<std::mutex> hold(refusal_lock);
        if (granted_allocations > 0) {
            --granted_allocations;
        } else if (refused_allocations > 0) {
            --refused_allocations;
            refuse = true;
        }
    }
    if (refuse) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const std::size_t page = page_size();
    // Rounds the size up to whole pages and adds one for the header. With 4096-byte pages, 5000
    // bytes need 2 pages, so the total is 4096 + 8192 = 12288.
    const std::size_t total = page + (size + page - 1) / page * page;
    void* region = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(region, &total, sizeof total);
    // Skipping a whole page, not just the size of the length field, keeps the returned address
    // page-aligned.
    return static_cast<unsigned char*>(region) + page;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    // Only a whole region can be released, so the size must be 0, as Windows requires with
    // MEM_RELEASE.
    if (address == nullptr || freeType != MEM_RELEASE || size != 0) {
        SetLastError(87);
        return FALSE;
    }
    // The address must be exactly the one VirtualAlloc returned; the length is read from the page
    // before it, and a pointer into the middle would yield a wrong one.
    unsigned char* region = static_cast<unsigned char*>(address) - page_size();
    std::size_t total = 0;
    std::memcpy(&total, region, sizeof total);
    return munmap(region, total) == 0 ? TRUE : FALSE;
}

BOOL VirtualLock(LPVOID address, SIZE_T size) {
    // Fails when the process may not lock that much memory, so callers must be ready for FALSE.
    return mlock(address, size) == 0 ? TRUE : FALSE;
}
BOOL VirtualUnlock(LPVOID address, SIZE_T size) {
    return munlock(address, size) == 0 ? TRUE : FALSE;
}
