// The offload property operations that no path calls: each is one request to the driver.
#include <cstring>
#include <memory>
#include <new>

#include "apo/offload.h"

HRESULT OffloadPropertyGet2(BYTE* value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType, BYTE argument) noexcept {
    if (value == nullptr || control == nullptr) return E_POINTER;
    OffloadByteRequest request{MakeOffloadModuleRequest(KSPROPERTY_OFFLOAD_PARAM_BYTE, KSPROPERTY_TYPE_GET,
                                                        pinId, moduleId, moduleType),
                               argument};
    ULONG returned = 0;
    return control->KsProperty(&request.Module.List.Pin.Property, sizeof request, value, 1, &returned);
}

HRESULT OffloadPropertySet2(BYTE value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType, BYTE argument) noexcept {
    if (control == nullptr) return E_POINTER;
    OffloadByteRequest request{MakeOffloadModuleRequest(KSPROPERTY_OFFLOAD_PARAM_BYTE, KSPROPERTY_TYPE_SET,
                                                        pinId, moduleId, moduleType),
                               argument};
    ULONG returned = 0;
    return control->KsProperty(&request.Module.List.Pin.Property, sizeof request, &value, 1, &returned);
}

HRESULT OffloadPropertyGet3(OffloadParameterBlock* block, UINT32 argument, IKsControl* control, UINT32 pinId,
                            REFGUID moduleId, UINT32 moduleType, BYTE byteArgument) noexcept {
    if (block == nullptr || control == nullptr) return E_POINTER;
    OffloadBlockRequest request{MakeOffloadModuleRequest(KSPROPERTY_OFFLOAD_PARAM_BLOCK, KSPROPERTY_TYPE_GET,
                                                         pinId, moduleId, moduleType),
                                argument, byteArgument};
    ULONG returned = 0;
    return control->KsProperty(&request.Module.List.Pin.Property, sizeof request, block, sizeof *block,
                               &returned);
}

HRESULT OffloadPropertySet3(UINT32 argument, const void* data, UINT32 length, IKsControl* control,
                            UINT32 pinId, REFGUID moduleId, UINT32 moduleType, BYTE byteArgument) noexcept {
    if (control == nullptr || (data == nullptr && length != 0)) return E_POINTER;
    if (length > kOffloadBlockDataBytes) return E_INVALIDARG;
    std::unique_ptr<OffloadParameterBlock> block(new (std::nothrow) OffloadParameterBlock{});
    if (block == nullptr) return E_OUTOFMEMORY;
    block->Length = length;
    if (length != 0) std::memcpy(block->Data, data, length);
    OffloadBlockRequest request{MakeOffloadModuleRequest(KSPROPERTY_OFFLOAD_PARAM_BLOCK, KSPROPERTY_TYPE_SET,
                                                         pinId, moduleId, moduleType),
                                argument, byteArgument};
    ULONG returned = 0;
    return control->KsProperty(&request.Module.List.Pin.Property, sizeof request, block.get(), sizeof *block,
                               &returned);
}

namespace {
HRESULT SetEightBytes(ULONG id, UINT64 value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                      UINT32 moduleType) {
    if (control == nullptr) return E_POINTER;
    OffloadModuleRequest request =
        MakeOffloadModuleRequest(id, KSPROPERTY_TYPE_SET, pinId, moduleId, moduleType);
    ULONG returned = 0;
    return control->KsProperty(&request.List.Pin.Property, sizeof request, &value, sizeof value, &returned);
}
}  // namespace

HRESULT OffloadPropertySet4(UINT64 value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType) noexcept {
    return SetEightBytes(KSPROPERTY_OFFLOAD_PARAM_4, value, control, pinId, moduleId, moduleType);
}

HRESULT OffloadPropertySet5(UINT64 value, IKsControl* control, UINT32 pinId, REFGUID moduleId,
                            UINT32 moduleType) noexcept {
    return SetEightBytes(KSPROPERTY_OFFLOAD_PARAM_5, value, control, pinId, moduleId, moduleType);
}
