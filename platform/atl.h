/*
 * Builds, counts and looks up COM objects. A class factory, itself made by CComCreator, runs
 * CComCreator2, which picks CComObject for a plain object or CComAggObject for an aggregated one.
 * CComCreator then constructs it in steps and takes the first reference through QueryInterface,
 * answered from the class's interface map. The wrappers report live objects to the one module in
 * _pAtlModule, which must exist before any of them is made, and DllCanUnloadNow reads that count.
 * The smart pointers each own one reference, string, memory block or handle.
 */
#pragma once

// The little of ATL that the COM server uses, with ATL's names and behaviour: the object root,
// plain and aggregated object wrappers, the interface map, the class factory, smart pointers for
// interfaces, strings and handles, critical sections and the module's lock count.
#include <memory>
#include <new>

#include "platform/win32.h"

namespace ATL {

// ---- Critical sections ----
class CComCriticalSection {
  public:
    // Only clears the memory. The section is made by Init, which can report failure where a
    // constructor cannot.
    CComCriticalSection() noexcept { std::memset(&m_sec, 0, sizeof m_sec); }
    HRESULT Init() noexcept {
        if (!InitializeCriticalSectionEx(&m_sec, 0, 0)) return HRESULT_FROM_WIN32(GetLastError());
        m_bInitialized = true;
        return S_OK;
    }
    // The flag makes this harmless after a failed Init and on a second call.
    HRESULT Term() noexcept {
        if (m_bInitialized) DeleteCriticalSection(&m_sec);
        m_bInitialized = false;
        return S_OK;
    }
    // Does not look at m_bInitialized, so Init must have succeeded first.
    HRESULT Lock() noexcept {
        EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() noexcept {
        LeaveCriticalSection(&m_sec);
        return S_OK;
    }
    bool IsInitialized() const noexcept { return m_bInitialized; }

    // A CRITICAL_SECTION must stay at the address where it was initialized, so it cannot be
    // copied.
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;

  protected:
    CRITICAL_SECTION m_sec;
    bool m_bInitialized = false;
};

class CComAutoCriticalSection : public CComCriticalSection {
  public:
    // Init's result cannot be returned from here; IsInitialized tells whether it succeeded.
    CComAutoCriticalSection() noexcept { Init(); }
    ~CComAutoCriticalSection() { Term(); }
};

// Holds the section for the guard's scope, so every return path unlocks it. Only a reference is
// kept, so the section must outlive the guard.
class CComCritSecLock {
  public:
    explicit CComCritSecLock(CComCriticalSection& cs) noexcept : m_cs(cs) { m_cs.Lock(); }
    ~CComCritSecLock() { m_cs.Unlock(); }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;

  private:
    CComCriticalSection& m_cs;
};

class CComMultiThreadModel {
  public:
    // Returns the value that this very call produced. Release depends on that: when two threads
    // drop a count of 2, one gets 1 and the other 0, so just one of them deletes the object.
    static ULONG WINAPI Increment(volatile LONG* p) noexcept {
        return static_cast<ULONG>(InterlockedIncrement(p));
    }
    static ULONG WINAPI Decrement(volatile LONG* p) noexcept {
        return static_cast<ULONG>(InterlockedDecrement(p));
    }
    using AutoCriticalSection = CComAutoCriticalSection;
    using CriticalSection = CComCriticalSection;
};

// ---- Smart pointers ----
template <class T>
class CComPtr {
  public:
    CComPtr() noexcept = default;
    // Adds a reference of its own; the caller still owns the one it came with. Attach is for
    // taking over a reference instead.
    CComPtr(T* lp) noexcept : p(lp) {  // NOLINT(google-explicit-constructor)
        if (p != nullptr) p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    // The reference changes hands and the count stays as it is.
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }
    CComPtr& operator=(T* lp) noexcept {
        // Comes before Release so that assigning the pointer already held is harmless: a count of
        // 1 goes to 2 and back, where the other order would reach 0 and destroy the object.
        if (lp != nullptr) lp->AddRef();
        Release();
        p = lp;
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        // std::addressof is needed because operator& below releases what is held. Without the
        // test, a self-move would drop the reference and end up null.
        if (this != std::addressof(other)) {
            Release();
            p = other.p;
            other.p = nullptr;
        }
        return *this;
    }

    void Release() noexcept {
        T* old = p;
        // Cleared before the call, so code that runs inside the object's Release and comes back to
        // this pointer finds it empty.
        p = nullptr;
        if (old != nullptr) old->Release();
    }
    // Takes over the caller's reference without AddRef.
    void Attach(T* lp) noexcept {
        Release();
        p = lp;
    }
    // Hands the reference to the caller, who must now release it.
    T* Detach() noexcept {
        T* old = p;
        p = nullptr;
        return old;
    }
    // Gives the caller a reference of its own. An empty pointer yields null and still S_OK.
    HRESULT CopyTo(T** ppT) noexcept {
        if (ppT == nullptr) return E_POINTER;
        *ppT = p;
        if (p != nullptr) p->AddRef();
        return S_OK;
    }

    // Lends the pointer without a reference, so it is good only while something else keeps the
    // object alive.
    operator T*() const noexcept { return p; }  // NOLINT(google-explicit-constructor)
    T* operator->() const noexcept { return p; }
    // The address for an out-parameter; whatever was held is released first.
    T** operator&() noexcept {
        // The callee overwrites p blindly, which would leak a reference still held.
        Release();
        return &p;
    }
    bool operator!() const noexcept { return p == nullptr; }

    T* p = nullptr;
};

class CComBSTR {
  public:
    CComBSTR() noexcept = default;
    // SysAllocString gives null for null text and when memory runs out, so m_str is what shows
    // whether there is a string.
    explicit CComBSTR(LPCWSTR text) noexcept : m_str(SysAllocString(text)) {}
    CComBSTR(const CComBSTR&) = delete;
    CComBSTR& operator=(const CComBSTR&) = delete;
    CComBSTR(CComBSTR&& other) noexcept : m_str(other.Detach()) {}
    CComBSTR& operator=(CComBSTR&& other) noexcept {
        if (this != std::addressof(other)) Attach(other.Detach());
        return *this;
    }
    ~CComBSTR() { Empty(); }

    // SysFreeString accepts null, so an empty object needs no test.
    void Empty() noexcept {
        SysFreeString(m_str);
        m_str = nullptr;
    }
    void Attach(BSTR text) noexcept {
        Empty();
        m_str = text;
    }
    BSTR Detach() noexcept {
        BSTR old = m_str;
        m_str = nullptr;
        return old;
    }
    // Reads the length stored in front of the text, in characters and without the terminator: 0
    // for null, and embedded zeros are counted.
    unsigned int Length() const noexcept { return SysStringLen(m_str); }
    HRESULT ToUpper() noexcept {
        if (m_str != nullptr) CharUpperBuffW(m_str, Length());
        return S_OK;
    }
    operator BSTR() const noexcept { return m_str; }  // NOLINT(google-explicit-constructor)
    // Frees nothing, unlike the operator& of CComPtr and CComHeapPtr. The object must be empty
    // before its address goes out as an out-parameter, or the old string leaks.
    BSTR* operator&() noexcept { return &m_str; }

    BSTR m_str = nullptr;
};

// Owns task memory handed out by a COM call.
template <class T>
class CComHeapPtr {
  public:
    CComHeapPtr() noexcept = default;
    CComHeapPtr(const CComHeapPtr&) = delete;
    CComHeapPtr& operator=(const CComHeapPtr&) = delete;
    ~CComHeapPtr() { Free(); }

    // Returns the memory without running any destructor, so T should be plain data. CoTaskMemFree
    // accepts null.
    void Free() noexcept {
        CoTaskMemFree(m_pData);
        m_pData = nullptr;
    }
    // The address for an out-parameter; whatever was held is freed first.
    T** operator&() noexcept {
        Free();
        return &m_pData;
    }
    operator T*() const noexcept { return m_pData; }  // NOLINT(google-explicit-constructor)

    T* m_pData = nullptr;
};

// Owns one handle, with null alone meaning empty. Calls that fail with INVALID_HANDLE_VALUE need
// their result checked before it is attached.
class CHandle {
  public:
    CHandle() noexcept = default;
    explicit CHandle(HANDLE h) noexcept : m_h(h) {}
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    ~CHandle() { Close(); }

    void Attach(HANDLE h) noexcept {
        Close();
        m_h = h;
    }
    HANDLE Detach() noexcept {
        HANDLE old = m_h;
        m_h = nullptr;
        return old;
    }
    void Close() noexcept {
        if (m_h != nullptr) CloseHandle(m_h);
        m_h = nullptr;
    }
    operator HANDLE() const noexcept { return m_h; }  // NOLINT(google-explicit-constructor)

    HANDLE m_h = nullptr;
};

// ---- Module ----
class CAtlModule {
  public:
    CAtlModule() noexcept;
    virtual ~CAtlModule();
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    // A count, not a mutex: it does not block, and Unlock may come from another thread.
    LONG Lock() noexcept { return InterlockedIncrement(&m_nLockCnt); }
    LONG Unlock() noexcept { return InterlockedDecrement(&m_nLockCnt); }
    LONG GetLockCount() const noexcept { return __atomic_load_n(&m_nLockCnt, __ATOMIC_SEQ_CST); }

    // Set when the module's critical section could not be made while the statics were built.
    bool m_bInitFailed = false;
    // Guards the making of class objects in DllGetClassObject.
    CComCriticalSection m_csStaticDataInitAndTypeInfo;

  protected:
    volatile LONG m_nLockCnt = 0;
};

// The one module of the process image.
extern CAtlModule* _pAtlModule;

// ---- Object root and interface map ----
typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, void** ppv);  // NOLINT(modernize-use-using)

// One row of an interface map; a null piid ends the table.
struct _ATL_INTMAP_ENTRY {
    const IID* piid;
    DWORD_PTR dw;  // offset of the interface within the object
};

// Supplies the default construction hooks. They are not virtual: CComCreator calls them on the
// final type, so a class replaces one by declaring the same name.
class CComObjectRootBase {
  public:
    CComObjectRootBase() noexcept : m_dwRef(0) {}
    HRESULT FinalConstruct() noexcept { return S_OK; }
    HRESULT _AtlFinalConstruct() noexcept { return S_OK; }
    void FinalRelease() noexcept {}
    void _AtlFinalRelease() noexcept {}
    void SetVoid(void*) noexcept {}
    // This pair surrounds FinalConstruct. A class that hands out its own pointer during
    // FinalConstruct can replace both with real counting, so that a temporary reference does not
    // bring the count back to 0 and delete the half-built object.
    void InternalFinalConstructAddRef() noexcept {}
    void InternalFinalConstructRelease() noexcept {}
    static void WINAPI ObjectMain(bool) noexcept {}

    // The first entry answers IUnknown as well as its own interface.
    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                 void** ppvObject) noexcept {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pThis == nullptr || pEntries == nullptr) return E_INVALIDARG;
        if (IsEqualIID(iid, IID_IUnknown)) {
            // IUnknown is answered from the first row each time, so every query gives the same
            // pointer, as COM's identity rule demands. The offset counts from the class that owns
            // the map, so pThis must point to that class.
            auto* unknown = reinterpret_cast<IUnknown*>(static_cast<unsigned char*>(pThis) + pEntries->dw);
            unknown->AddRef();
            *ppvObject = unknown;
            return S_OK;
        }
        // The first matching row wins, and a class with many interfaces does best with the
        // frequent ones early.
        for (; pEntries->piid != nullptr; ++pEntries) {
            if (IsEqualIID(iid, *pEntries->piid)) {
                auto* unknown =
                    reinterpret_cast<IUnknown*>(static_cast<unsigned char*>(pThis) + pEntries->dw);
                // A virtual call, so the reference lands where the wrapper counts: on the object
                // itself, or on the outer object of an aggregate.
                unknown->AddRef();
                *ppvObject = unknown;
                return S_OK;
            }
        }
        return E_NOINTERFACE;
    }

    ULONG OuterAddRef() noexcept { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() noexcept { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) noexcept {
        return m_pOuterUnknown->QueryInterface(iid, ppvObject);
    }

    // An object uses one of the two: its own count, or the outer object when it is contained.
    // InternalAddRef on a contained object would therefore corrupt the pointer.
    union {
        volatile LONG m_dwRef;
        IUnknown* m_pOuterUnknown;
    };
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
  public:
    using _ThreadModel = ThreadModel;
    ULONG InternalAddRef() noexcept { return ThreadModel::Increment(&m_dwRef); }
    // Only counts; deleting at 0 is left to the wrapper, which knows the full type.
    ULONG InternalRelease() noexcept { return ThreadModel::Decrement(&m_dwRef); }
    // Runs before FinalConstruct, so that Lock can already be used there.
    HRESULT _AtlInitialConstruct() noexcept { return m_critsec.Init(); }
    void Lock() noexcept { m_critsec.Lock(); }
    void Unlock() noexcept { m_critsec.Unlock(); }
    ~CComObjectRootEx() { m_critsec.Term(); }

  private:
    typename ThreadModel::CriticalSection m_critsec;
};

// A made-up non-null address for measuring base offsets. Zero would not do, since static_cast
// leaves a null pointer null without adjusting it. For a base 16 bytes into the object, 8 becomes
// 24, and 24 - 8 = 16.
#define ZET_ATL_PACKING 8
#define offsetofclass(base, derived)                                                                \
    (reinterpret_cast<DWORD_PTR>(static_cast<base*>(reinterpret_cast<derived*>(ZET_ATL_PACKING))) - \
     ZET_ATL_PACKING)

#define BEGIN_COM_MAP(x) BEGIN_COM_MAP_PLACED(x, )
// The same, with the interface map placed by `placement` (a section mark of platform/realtime.h).
#define BEGIN_COM_MAP_PLACED(x, placement)                                                         \
  public:                                                                                          \
    using _ComMapClass = x;                                                                        \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) noexcept {                       \
        return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                  \
    }                                                                                              \
    IUnknown* _GetRawUnknown() noexcept {                                                          \
        return reinterpret_cast<IUnknown*>(reinterpret_cast<DWORD_PTR>(this) + _GetEntries()->dw); \
    }                                                                                              \
    static const ATL::_ATL_INTMAP_ENTRY* WINAPI _GetEntries() noexcept {                           \
        placement static const ATL::_ATL_INTMAP_ENTRY _entries[] = {
// Stores the address of iid, so iid must have static storage.
#define COM_INTERFACE_ENTRY_IID(iid, x) {&iid, offsetofclass(x, _ComMapClass)},
// Reaches x by way of x2, for an interface that the class inherits along more than one path, where
// a direct cast would be ambiguous.
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2)                                                              \
    {&iid,                                                                                                \
     reinterpret_cast<DWORD_PTR>(static_cast<x*>(static_cast<x2*>(reinterpret_cast<_ComMapClass*>(8)))) - \
         8},
// Ends the table with its null row. The IUnknown methods are declared again as pure, which gives a
// class with several interfaces one unambiguous set and leaves it abstract until a wrapper
// supplies them.
#define END_COM_MAP()                          \
    { nullptr, 0 }                             \
    }                                          \
    ;                                          \
    return _entries;                           \
    }                                          \
    STDMETHOD_(ULONG, AddRef)() override = 0;  \
    STDMETHOD_(ULONG, Release)() override = 0; \
    STDMETHOD(QueryInterface)(REFIID, void**) override = 0;

// ---- Object wrappers ----
template <class Base>
class CComObject final : public Base {
  public:
    // Keeps the module loaded as long as the object lives; the destructor gives this lock back.
    explicit CComObject(void* = nullptr) noexcept { _pAtlModule->Lock(); }
    ~CComObject() {
        // Moves the count to -1073741823, so that AddRef and Release pairs during FinalRelease
        // stay far from 0 and cannot delete the object a second time.
        this->m_dwRef = -(0x7FFFFFFF / 2);
        this->FinalRelease();
        _pAtlModule->Unlock();
    }
    CComObject(const CComObject&) = delete;
    CComObject& operator=(const CComObject&) = delete;

    STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override {
        // Kept in a local because the member is gone after delete this.
        const ULONG refs = this->InternalRelease();
        if (refs == 0) delete this;
        return refs;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

// The inner object of an aggregate: its IUnknown is the outer object's.
template <class Base>
class CComContainedObject final : public Base {
  public:
    // Overwrites the zero count set by the base constructor. No reference is taken on the outer
    // object: it owns this one, and counting back would form a cycle that is never freed.
    explicit CComContainedObject(void* pv) noexcept { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
    CComContainedObject(const CComContainedObject&) = delete;
    CComContainedObject& operator=(const CComContainedObject&) = delete;

    // Every interface of the contained object counts on the outer object, so a client sees a
    // single lifetime.
    STDMETHODIMP_(ULONG) AddRef() override { return this->OuterAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return this->OuterRelease(); }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppvObject) override {
        return this->OuterQueryInterface(iid, ppvObject);
    }
};

// The object created for aggregation: its own IUnknown counts references and hands out the
// contained object's interfaces.
template <class contained>
class CComAggObject final : public IUnknown, public CComObjectRootEx<typename contained::_ThreadModel> {
  public:
    // pv is the outer object's IUnknown, passed on to the contained object. The count kept here is
    // separate and belongs to the outer object's hold on this one.
    explicit CComAggObject(void* pv) noexcept : m_contained(pv) { _pAtlModule->Lock(); }
    ~CComAggObject() {
        this->m_dwRef = -(0x7FFFFFFF / 2);
        // The contained wrapper's destructor does not make this call, so it is made here.
        m_contained.FinalRelease();
        _pAtlModule->Unlock();
    }
    CComAggObject(const CComAggObject&) = delete;
    CComAggObject& operator=(const CComAggObject&) = delete;

    // The contained object and this wrapper each have a critical section; the first failure stops
    // the sequence.
    HRESULT _AtlInitialConstruct() noexcept {
        HRESULT hr = m_contained._AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = CComObjectRootEx<typename contained::_ThreadModel>::_AtlInitialConstruct();
        return hr;
    }
    HRESULT FinalConstruct() noexcept { return m_contained.FinalConstruct(); }
    HRESULT _AtlFinalConstruct() noexcept { return m_contained._AtlFinalConstruct(); }

    STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG refs = this->InternalRelease();
        if (refs == 0) delete this;
        return refs;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        // The one interface that is not forwarded. The outer object holds this pointer to control
        // the inner object's lifetime.
        if (IsEqualIID(iid, IID_IUnknown)) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // Goes straight to the interface map. The contained object's QueryInterface would ask the
        // outer object, which may ask here again without end.
        return m_contained._InternalQueryInterface(iid, ppvObject);
    }

    CComContainedObject<contained> m_contained;
};

// The class factory, kept by the module: only references beyond the module's own lock it.
template <class Base>
class CComObjectCached final : public Base {
  public:
    // Takes no module lock, since the factory stays in the module's slot and would otherwise keep
    // the DLL from ever unloading.
    explicit CComObjectCached(void* = nullptr) noexcept {}
    ~CComObjectCached() {
        this->m_dwRef = -(0x7FFFFFFF / 2);
        this->FinalRelease();
    }
    CComObjectCached(const CComObjectCached&) = delete;
    CComObjectCached& operator=(const CComObjectCached&) = delete;

    STDMETHODIMP_(ULONG) AddRef() override {
        const ULONG refs = this->InternalAddRef();
        // Reference 1 is the module's own. Going from 1 to 2 means a client holds the factory, so
        // the module is locked; 2 to 3 changes nothing, and Release unlocks on the way from 2 to
        // 1.
        if (refs == 2) _pAtlModule->Lock();
        return refs;
    }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG refs = this->InternalRelease();
        if (refs == 0)
            delete this;
        else if (refs == 1)
            _pAtlModule->Unlock();
        return refs;
    }
    STDMETHODIMP QueryInterface(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

template <class T>
class CComCreator {
  public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) noexcept {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // The nothrow form turns lack of memory into E_OUTOFMEMORY, as no exception may leave this
        // noexcept function.
        T* p = new (std::nothrow) T(pv);
        if (p == nullptr) return E_OUTOFMEMORY;
        // Gives a class factory the creator function it is to run; the default does nothing.
        p->SetVoid(pv);
        p->InternalFinalConstructAddRef();
        HRESULT hr = p->_AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = p->FinalConstruct();
        if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
        p->InternalFinalConstructRelease();
        // The object starts with a count of 0, and this query takes the first reference, which
        // goes to the caller.
        if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
        // No reference was given out, so the object is deleted directly. Its destructor still runs
        // FinalRelease, which must therefore cope with a FinalConstruct that failed or never ran.
        if (FAILED(hr)) delete p;
        return hr;
    }
};

template <class T1, class T2>
class CComCreator2 {
  public:
    // pv is the outer object: null makes the plain object through T1, anything else the aggregated
    // one through T2.
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) noexcept {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
  public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY_IID(IID_IClassFactory, IClassFactory)
    END_COM_MAP()

    virtual ~CComClassFactory() = default;

    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override {
        if (ppvObj == nullptr) return E_POINTER;
        *ppvObj = nullptr;
        // An aggregating caller must ask for IUnknown, because only that pointer controls the
        // inner object itself; any other interface would count on the outer object.
        if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        if (m_pfnCreateInstance == nullptr) return E_UNEXPECTED;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    // Lets a client keep the server loaded without holding an object. Each TRUE must be matched by
    // one FALSE.
    STDMETHODIMP LockServer(BOOL fLock) override {
        if (fLock)
            _pAtlModule->Lock();
        else
            _pAtlModule->Unlock();
        return S_OK;
    }
    // Turns the pointer back into the function that DllGetClassObject passed as void*. Until then
    // CreateInstance answers E_UNEXPECTED.
    void SetVoid(void* pv) noexcept { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

template <class T, const CLSID* pclsid>
class CComCoClass {
  public:
    using _CreatorClass = CComCreator2<CComCreator<CComObject<T>>, CComCreator<CComAggObject<T>>>;
    using _ClassFactoryCreatorClass = CComCreator<CComObjectCached<CComClassFactory>>;
    static const CLSID& WINAPI GetObjectCLSID() noexcept { return *pclsid; }
};

// One entry of the module's object map.
struct _ATL_OBJMAP_ENTRY {
    // Null marks the end of the map, and the loops over it depend on that row.
    const CLSID* pclsid;
    // Makes the class factory; it receives pfnCreateInstance as its pv argument.
    _ATL_CREATORFUNC* pfnGetClassObject;
    _ATL_CREATORFUNC* pfnCreateInstance;
};

// An in-process server: the object map, its class objects and the unload answer.
class CAtlDllModuleT : public CAtlModule {
  public:
    // Both arrays are borrowed and must outlive the module. The slots must start out null, as a
    // non-null one is taken for a finished class object.
    CAtlDllModuleT(const _ATL_OBJMAP_ENTRY* objectMap, IUnknown** classObjects) noexcept
        : m_pObjMap(objectMap), m_ppClassObjects(classObjects) {}
    ~CAtlDllModuleT() override;

    // Factories that only the module holds are not in the count. Two live objects make it 2 and
    // give S_FALSE.
    HRESULT DllCanUnloadNow() noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;

  private:
    const _ATL_OBJMAP_ENTRY* m_pObjMap;
    IUnknown** m_ppClassObjects;  // one slot per map entry, made on the first request
};

}  // namespace ATL

using namespace ATL;  // NOLINT(google-global-names-in-headers): ATL's own default
