#pragma once

#include "platform/win32.h"

// Owns one property value: cleared when it goes, and before it is filled again.
class CPropVariant {
  public:
    CPropVariant() noexcept { PropVariantInit(&m_value); }
    ~CPropVariant() { PropVariantClear(&m_value); }
    CPropVariant(const CPropVariant&) = delete;
    CPropVariant& operator=(const CPropVariant&) = delete;

    void Clear() noexcept { PropVariantClear(&m_value); }
    // The address for an out-parameter; the old value is cleared first.
    PROPVARIANT* Receive() noexcept {
        PropVariantClear(&m_value);
        return &m_value;
    }
    const PROPVARIANT& Get() const noexcept { return m_value; }
    PROPVARIANT& Get() noexcept { return m_value; }
    const PROPVARIANT* operator->() const noexcept { return &m_value; }

  private:
    PROPVARIANT m_value;
};
