// The COM server: the registration record, the module with its one class, and the exports.
#include "apo/apo.h"

ZET_RT_DATA const APO_REG_PROPERTIES g_RegistrationProperties = {
    CLSID_TovanQEL2APO,
    static_cast<APO_FLAG>(APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH),
    ZET_WIDE("CTovanQEL2APO"),
    ZET_WIDE("Copyright (c) 2026 the developers of the TovanQEL2 APO"),
    1,           // major version
    0,           // minor version
    1,           // min input connections
    1,           // max input connections
    1,           // min output connections
    1,           // max output connections
    0xFFFFFFFF,  // no limit on instances
    1,
    {IID_ITovanQEL2APO},
};

namespace {

const _ATL_OBJMAP_ENTRY kObjectMap[] = {
    {&CLSID_TovanQEL2APO, CTovanQEL2APO::_ClassFactoryCreatorClass::CreateInstance,
     CTovanQEL2APO::_CreatorClass::CreateInstance},
    {nullptr, nullptr, nullptr},
};
IUnknown* g_classObjects[1] = {};

class CTovanQEL2_APODllModule : public CAtlDllModuleT {
  public:
    CTovanQEL2_APODllModule() noexcept : CAtlDllModuleT(kObjectMap, g_classObjects) {}
};

CTovanQEL2_APODllModule _AtlModule;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return _AtlModule.DllCanUnloadNow();
}
