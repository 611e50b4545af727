/*
 * Keeps the module's global state and hands out its class objects. Constructing the module
 * publishes it in _pAtlModule, which the object wrappers use for the lock count. DllGetClassObject
 * makes a class object on first request and keeps it in the slot with the map entry's index until
 * the module is destroyed.
 */
#include "platform/atl.h"

namespace ATL {

CAtlModule* _pAtlModule = nullptr;

CAtlModule::CAtlModule() noexcept {
    _pAtlModule = this;
    // A constructor cannot return the error, so the flag carries it.
    if (FAILED(m_csStaticDataInitAndTypeInfo.Init())) m_bInitFailed = true;
}

CAtlModule::~CAtlModule() {
    m_csStaticDataInitAndTypeInfo.Term();
    if (_pAtlModule == this) _pAtlModule = nullptr;
}

// Runs before the base destructor, while _pAtlModule is still set; a class object's Release may
// need it to drop the lock count.
CAtlDllModuleT::~CAtlDllModuleT() {
    for (const _ATL_OBJMAP_ENTRY* entry = m_pObjMap; entry->pclsid != nullptr; ++entry) {
        IUnknown*& slot = m_ppClassObjects[entry - m_pObjMap];
        if (slot != nullptr) slot->Release();
        slot = nullptr;
    }
}

HRESULT CAtlDllModuleT::DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (const _ATL_OBJMAP_ENTRY* entry = m_pObjMap; entry->pclsid != nullptr; ++entry) {
        if (!IsEqualCLSID(*entry->pclsid, rclsid)) continue;
        IUnknown*& slot = m_ppClassObjects[entry - m_pObjMap];
        HRESULT hr = S_OK;
        {
            // The slot is tested under the lock, so two first requests at once make one class
            // object. A failed creation leaves the slot null, and the next request tries again.
            CComCritSecLock hold(m_csStaticDataInitAndTypeInfo);
            if (slot == nullptr) {
                hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance), IID_IUnknown,
                                              reinterpret_cast<void**>(&slot));
            }
        }
        if (FAILED(hr)) return hr;
        // The slot keeps the first reference; this one is the caller's and is what locks the
        // module.
        return slot->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace ATL
