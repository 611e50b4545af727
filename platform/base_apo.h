#pragma once

// The APO base class: the registration record, the lock around locking and connection caching,
// the locked and initialized states, and the connection checks that every lock goes through.
#include "platform/apo.h"
#include "platform/atl.h"

class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
  public:
    explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES* pRegProperties) noexcept;
    virtual ~CBaseAudioProcessingObject();
    CBaseAudioProcessingObject(const CBaseAudioProcessingObject&) = delete;
    CBaseAudioProcessingObject& operator=(const CBaseAudioProcessingObject&) = delete;

    // IAudioProcessingObject
    STDMETHODIMP Reset() override;
    STDMETHODIMP GetLatency(HNSTIME* pTime) override;
    STDMETHODIMP GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) override;
    STDMETHODIMP Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    STDMETHODIMP IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                        IAudioMediaType* pRequestedInputFormat,
                                        IAudioMediaType** ppSupportedInputFormat) override;
    STDMETHODIMP IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                         IAudioMediaType* pRequestedOutputFormat,
                                         IAudioMediaType** ppSupportedOutputFormat) override;
    STDMETHODIMP GetInputChannelCount(UINT32* pu32ChannelCount) override;

    // IAudioProcessingObjectRT
    STDMETHODIMP_(UINT32) CalcInputFrames(UINT32 u32OutputFrameCount) override;
    STDMETHODIMP_(UINT32) CalcOutputFrames(UINT32 u32InputFrameCount) override;

    // IAudioProcessingObjectConfiguration
    STDMETHODIMP LockForProcess(UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                UINT32 u32NumOutputConnections,
                                APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    STDMETHODIMP UnlockForProcess() override;

    bool IsLocked() const noexcept { return __atomic_load_n(&m_bIsLocked, __ATOMIC_ACQUIRE) != FALSE; }

  protected:
    // Called under the lock once the connections have passed the checks; the object is locked
    // only when it succeeds.
    virtual HRESULT ValidateAndCacheConnectionInfo(UINT32 u32NumInputConnections,
                                                   APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                   UINT32 u32NumOutputConnections,
                                                   APO_CONNECTION_DESCRIPTOR** ppOutputConnections);
    // The answer of the default format queries: the format as it stands, or a refusal.
    virtual HRESULT ValidateDefaultAPOFormat(UNCOMPRESSEDAUDIOFORMAT& audioFormat, bool bIsInput);

    const APO_REG_PROPERTIES* m_pRegProperties;
    CComCriticalSection m_CritSec;
    BOOL m_bIsLocked = FALSE;
    BOOL m_bIsInitialized = FALSE;
    CComPtr<IAudioMediaType> m_spInputFormat;
    CComPtr<IAudioMediaType> m_spOutputFormat;

  private:
    HRESULT CheckConnections(UINT32 count, APO_CONNECTION_DESCRIPTOR** connections, UINT32 minimum,
                             UINT32 maximum) const;
    HRESULT DefaultFormatAnswer(IAudioMediaType* pRequested, IAudioMediaType** ppSupported, bool bIsInput);
};
