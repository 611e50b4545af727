/*
 * Lays down the binary contract between the audio engine and an audio processing object, as plain
 * records and pure virtual interfaces. An object is first given one of the APOInit records through
 * Initialize, then has its formats settled through IAudioMediaType objects. LockForProcess passes
 * a descriptor per connection, APOProcess passes a property record per connection on each pass,
 * and UnlockForProcess ends the run. The static assertions hold the records to their 64-bit
 * layout, so a shifted field they cover stops the build.
 */
#pragma once

// The audio engine's APO interfaces, records and error codes, which the toolchain lacks. They
// follow the platform's declarations: the same slots in the same order, the same record layouts.
#include "platform/win32.h"

// Times in 100-nanosecond units.
using HNSTIME = LONGLONG;

// ---- Error codes ----
#define APOERR_ALREADY_INITIALIZED ZET_APO_HRESULT(0x887D0001u)
#define APOERR_NOT_INITIALIZED ZET_APO_HRESULT(0x887D0002u)
#define APOERR_FORMAT_NOT_SUPPORTED ZET_APO_HRESULT(0x887D0003u)
#define APOERR_INVALID_APO_CLSID ZET_APO_HRESULT(0x887D0004u)
#define APOERR_BUFFERS_OVERLAP ZET_APO_HRESULT(0x887D0005u)
#define APOERR_ALREADY_UNLOCKED ZET_APO_HRESULT(0x887D0006u)
#define APOERR_NUM_CONNECTIONS_INVALID ZET_APO_HRESULT(0x887D0007u)
#define APOERR_INVALID_OUTPUT_MAXFRAMECOUNT ZET_APO_HRESULT(0x887D0008u)
#define APOERR_INVALID_CONNECTION_FORMAT ZET_APO_HRESULT(0x887D0009u)
#define APOERR_APO_LOCKED ZET_APO_HRESULT(0x887D000Au)
// The same value under a second name, so one switch cannot list both as cases.
#define APOERR_ALREADY_LOCKED APOERR_APO_LOCKED
// Macros expand where they are used, so the codes above may name this one before its definition.
// Values such as 0x887D0001 have the top bit set, which makes the HRESULT negative and FAILED
// true.
#define ZET_APO_HRESULT(value) static_cast<HRESULT>(static_cast<unsigned long>(value))

// ---- Records ----
typedef struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;
    DWORD dwSamplesPerFrame;
    // In bytes, while the valid bits below are in bits: 24-bit samples in 32-bit containers give 4
    // and 24, and a frame of two such samples takes 8 bytes.
    DWORD dwBytesPerSampleContainer;
    DWORD dwValidBitsPerSample;
    FLOAT fFramesPerSecond;
    DWORD dwChannelMask;
} UNCOMPRESSEDAUDIOFORMAT;
using _UNCOMPRESSEDAUDIOFORMAT = UNCOMPRESSEDAUDIOFORMAT;

// Held in an int, as the platform's compiler holds it: the audio service may write any value there,
// and every value must read as itself.
typedef enum APO_BUFFER_FLAGS : int {
    BUFFER_INVALID = 0,
    BUFFER_VALID = 1,
    BUFFER_SILENT = 2
} APO_BUFFER_FLAGS;

typedef struct APO_CONNECTION_PROPERTY {
    // An address held as an integer, so it must be cast to the sample type before use.
    UINT_PTR pBuffer;
    UINT32 u32ValidFrameCount;
    APO_BUFFER_FLAGS u32BufferFlags;
    UINT32 u32Signature;
} APO_CONNECTION_PROPERTY;

typedef enum APO_CONNECTION_BUFFER_TYPE {
    APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
    APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
    APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2
} APO_CONNECTION_BUFFER_TYPE;

// Named ahead of its definition because the descriptor below holds a pointer to it.
struct IAudioMediaType;

// The fixed side of a connection, handed over at lock time. The frame limit here bounds the valid
// frame counts that the property records carry later.
typedef struct APO_CONNECTION_DESCRIPTOR {
    APO_CONNECTION_BUFFER_TYPE Type;
    UINT_PTR pBuffer;
    UINT32 u32MaxFrameCount;
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
} APO_CONNECTION_DESCRIPTOR;

typedef enum APO_FLAG {
    APO_FLAG_NONE = 0x0,
    APO_FLAG_INPLACE = 0x1,
    APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x2,
    APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x4,
    APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x8,
    APO_FLAG_MIXER = 0x10,
    // The three must-match bits together, 0x2 | 0x4 | 0x8 = 0xE. In-place processing and mixing
    // are not part of it and have to be added by name.
    APO_FLAG_DEFAULT = 0xE
} APO_FLAG;

typedef struct APO_REG_PROPERTIES {
    CLSID clsid;
    APO_FLAG Flags;
    // A fixed array inside the record, 512 bytes with its terminator, so a longer name has to be
    // cut to 255 characters.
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
    // The last member, so that a longer list can run on past the record. The declared size, 1092
    // bytes, has room for one identifier, and each further one needs 16 bytes more: three take
    // 1076 + 3 * 16 = 1124.
    IID iidAPOInterfaceList[1];
} APO_REG_PROPERTIES;

// The common head of the initialization records. It comes first in each of them, so its size and
// class can be read before the rest of the record is known.
typedef struct APOInitBaseStruct {
    UINT32 cbSize;
    CLSID clsid;
} APOInitBaseStruct;

typedef struct APOInitSystemEffects {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
} APOInitSystemEffects;

// Starts with the same members as APOInitSystemEffects at the same offsets and adds its own after
// them. The sizes, 56 and 88 bytes, tell the two apart.
typedef struct APOInitSystemEffects2 {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
    UINT nSoftwareIoDeviceInCollection;
    UINT nSoftwareIoConnectorIndex;
    GUID AudioProcessingMode;
    BOOL InitializeForDiscoveryOnly;
} APOInitSystemEffects2;

static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36);
// The members end at 20, and the 8-byte alignment of pBuffer pads the record to 24.
static_assert(sizeof(APO_CONNECTION_PROPERTY) == 8 + 3 * 4 + 4);
// The enum takes 4 bytes, and 4 of padding follow it to align the address.
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pBuffer) == 8);
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pFormat) == 24);
static_assert(sizeof(APO_CONNECTION_DESCRIPTOR) == 40);
static_assert(sizeof(APOInitBaseStruct) == 20);
// The 20-byte head is padded to 24, and four 8-byte pointers bring the record to 56.
static_assert(sizeof(APOInitSystemEffects) == 56);
static_assert(sizeof(APOInitSystemEffects2) == 88);
// The two UINTs fill 56 to 63, so the GUID follows without padding. It ends at 80, the BOOL at 84,
// and alignment rounds the whole to 88.
static_assert(offsetof(APOInitSystemEffects2, AudioProcessingMode) == 64);
// 16 for the class, 4 for the flags, twice 512 for the texts and eight 4-byte counters make 1076.
// This holds only while WCHAR is two bytes wide.
static_assert(offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) == 1076);

// ---- Interfaces ----
struct DECLSPEC_NOVTABLE IAudioMediaType : public IUnknown {
    STDMETHOD(IsCompressedFormat)(BOOL* pfCompressed) = 0;
    STDMETHOD(IsEqual)(IAudioMediaType* pIAudioType, DWORD* pdwFlags) = 0;
    STDMETHOD_(const WAVEFORMATEX*, GetAudioFormat)() = 0;
    STDMETHOD(GetUncompressedAudioFormat)(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) = 0;
};

struct DECLSPEC_NOVTABLE IAudioProcessingObject : public IUnknown {
    STDMETHOD(Reset)() = 0;
    STDMETHOD(GetLatency)(HNSTIME* pTime) = 0;
    STDMETHOD(GetRegistrationProperties)(APO_REG_PROPERTIES** ppRegProps) = 0;
    STDMETHOD(Initialize)(UINT32 cbDataSize, BYTE* pbyData) = 0;
    STDMETHOD(IsInputFormatSupported)
    (IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
     IAudioMediaType** ppSupportedInputFormat) = 0;
    STDMETHOD(IsOutputFormatSupported)
    (IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
     IAudioMediaType** ppSupportedOutputFormat) = 0;
    STDMETHOD(GetInputChannelCount)(UINT32* pu32ChannelCount) = 0;
};

// The calls made while audio runs. None of them returns an HRESULT, so a failure cannot be
// reported from here, and whatever can fail belongs in LockForProcess.
struct DECLSPEC_NOVTABLE IAudioProcessingObjectRT : public IUnknown {
    STDMETHOD_(void, APOProcess)
    (UINT32 u32NumInputConnections, APO_CONNECTION_PROPERTY** ppInputConnections,
     UINT32 u32NumOutputConnections, APO_CONNECTION_PROPERTY** ppOutputConnections) = 0;
    // Takes the output count and answers with the input count needed for it; CalcOutputFrames goes
    // the other way.
    STDMETHOD_(UINT32, CalcInputFrames)(UINT32 u32OutputFrameCount) = 0;
    STDMETHOD_(UINT32, CalcOutputFrames)(UINT32 u32InputFrameCount) = 0;
};

struct DECLSPEC_NOVTABLE IAudioProcessingObjectConfiguration : public IUnknown {
    STDMETHOD(LockForProcess)
    (UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
     UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) = 0;
    STDMETHOD(UnlockForProcess)() = 0;
};

// Adds no method: answering QueryInterface for it is the whole message.
struct DECLSPEC_NOVTABLE IAudioSystemEffects : public IUnknown {};

// Extends IAudioSystemEffects, so one vtable can serve both identifiers, with GetEffectsList in
// the first slot after those of IUnknown.
struct DECLSPEC_NOVTABLE IAudioSystemEffects2 : public IAudioSystemEffects {
    STDMETHOD(GetEffectsList)(LPGUID* ppEffectsIds, UINT* pcEffects, HANDLE Event) = 0;
};

// ---- Identifiers ----
inline constexpr IID IID_IAudioMediaType = {
    0x4E997F73, 0xB71F, 0x4798, {0x87, 0x3B, 0xED, 0x7D, 0xFC, 0xF1, 0x5B, 0x4D}};
// Being inline, each identifier is one object with one address in the whole program, so interface
// maps can store pointers to it.
inline constexpr IID IID_IAudioProcessingObject = {
    0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
inline constexpr IID IID_IAudioProcessingObjectRT = {
    0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}};
inline constexpr IID IID_IAudioProcessingObjectConfiguration = {
    0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}};
inline constexpr IID IID_IAudioSystemEffects = {
    0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9D, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}};
inline constexpr IID IID_IAudioSystemEffects2 = {
    0xBAFE99D2, 0x7436, 0x44CE, {0x9E, 0x0E, 0x4D, 0x89, 0xAF, 0xBF, 0xFF, 0x56}};

inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};

// Effect types reported by IAudioSystemEffects2::GetEffectsList.
inline constexpr GUID AUDIO_EFFECT_TYPE_EQUALIZER = {
    0x6F64ADC3, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
// The effect types differ only in the first field, and their numbers have gaps (C4 is followed by
// C6), so they cannot be worked out from an index.
inline constexpr GUID AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER = {
    0x6F64ADC4, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND = {
    0x6F64ADC6, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_VIRTUAL_HEADPHONES = {
    0x6F64ADC7, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_SPEAKER_PROTECTION = {
    0x6F64ADCC, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_SPEAKER_COMPENSATION = {
    0x6F64ADCD, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_DYNAMIC_RANGE_COMPRESSION = {
    0x6F64ADCE, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

// IAudioMediaType::IsEqual flags.
#define AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
// The flags are separate bits and can be combined: format types and format data together give 0x6.
#define AUDIOMEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

// Creates a media type for an uncompressed format (the audio media type library's call).
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(
    const UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat, IAudioMediaType** ppIAudioMediaType);
// Creates a media type for a wave format of cbAudioFormatSize bytes.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType);
