// The records that cross the DLL's boundary, laid out as Microsoft's compiler lays them out on x64:
// a caller built with it reads every field where this build writes it.
#include <cstddef>
#include <type_traits>

#include "apo/apo.h"

static_assert(sizeof(void*) == 8, "the DLL is built for x64");
// GCC cannot align 32-byte stack slots on Win64, so nothing in the DLL may be built for AVX.
#if defined(__AVX__)
#error "build the DLL without AVX"
#endif

static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);
static_assert(sizeof(PROPERTYKEY) == 20 && offsetof(PROPERTYKEY, pid) == 16);
static_assert(sizeof(PROPVARIANT) == 24 && offsetof(PROPVARIANT, ulVal) == 8 &&
              offsetof(PROPVARIANT, blob) == 8);
static_assert(sizeof(WAVEFORMATEX) == 18 && offsetof(WAVEFORMATEX, cbSize) == 16);

static_assert(offsetof(UNCOMPRESSEDAUDIOFORMAT, dwSamplesPerFrame) == 16 &&
              offsetof(UNCOMPRESSEDAUDIOFORMAT, fFramesPerSecond) == 28 &&
              offsetof(UNCOMPRESSEDAUDIOFORMAT, dwChannelMask) == 32 &&
              sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36);
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32ValidFrameCount) == 8 &&
              offsetof(APO_CONNECTION_PROPERTY, u32BufferFlags) == 12 &&
              offsetof(APO_CONNECTION_PROPERTY, u32Signature) == 16 && sizeof(APO_CONNECTION_PROPERTY) == 24);
static_assert(sizeof(APO_BUFFER_FLAGS) == 4 && sizeof(APO_CONNECTION_BUFFER_TYPE) == 4 &&
              sizeof(APO_FLAG) == 4);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32MaxFrameCount) == 16 &&
              offsetof(APO_CONNECTION_DESCRIPTOR, u32Signature) == 32 &&
              sizeof(APO_CONNECTION_DESCRIPTOR) == 40);
static_assert(offsetof(APO_REG_PROPERTIES, Flags) == 16 &&
              offsetof(APO_REG_PROPERTIES, szFriendlyName) == 20 &&
              offsetof(APO_REG_PROPERTIES, szCopyrightInfo) == 532 &&
              offsetof(APO_REG_PROPERTIES, u32MajorVersion) == 1044 &&
              offsetof(APO_REG_PROPERTIES, u32MaxInstances) == 1068 && sizeof(APO_REG_PROPERTIES) == 1092);
static_assert(offsetof(APOInitBaseStruct, clsid) == 4 && sizeof(APOInitBaseStruct) == 20);
static_assert(offsetof(APOInitSystemEffects, pAPOEndpointProperties) == 24 &&
              offsetof(APOInitSystemEffects, pDeviceCollection) == 48 && sizeof(APOInitSystemEffects) == 56);
static_assert(offsetof(APOInitSystemEffects2, nSoftwareIoDeviceInCollection) == 56 &&
              offsetof(APOInitSystemEffects2, InitializeForDiscoveryOnly) == 80 &&
              sizeof(APOInitSystemEffects2) == 88);

// An interface is its table pointer and nothing else: no extra slot or data inside it.
static_assert(sizeof(IAudioProcessingObject) == sizeof(void*) &&
              sizeof(IAudioProcessingObjectRT) == sizeof(void*) &&
              sizeof(IAudioProcessingObjectConfiguration) == sizeof(void*) &&
              sizeof(IAudioSystemEffects2) == sizeof(void*) && sizeof(IAudioMediaType) == sizeof(void*) &&
              sizeof(ITovanQEL2APO) == sizeof(void*));
static_assert(std::is_polymorphic_v<IAudioProcessingObject> &&
              !std::has_virtual_destructor_v<IAudioProcessingObject> &&
              !std::has_virtual_destructor_v<IAudioProcessingObjectRT> &&
              !std::has_virtual_destructor_v<IAudioProcessingObjectConfiguration> &&
              !std::has_virtual_destructor_v<IAudioSystemEffects2> &&
              !std::has_virtual_destructor_v<IAudioMediaType> &&
              !std::has_virtual_destructor_v<ITovanQEL2APO> &&
              !std::has_virtual_destructor_v<IMMNotificationClient>);
