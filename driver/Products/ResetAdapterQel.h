// The product's reset object: pause-frame accounting, the device resets and
// the escalation policy. Of it only the two reset request marks are part of
// the driver yet; the framework's answers stand for the rest.
#pragma once

#include <ndis.h>

#include "ResetAdapter.h"

class ResetAdapterQel : public ResetAdapter {
public:
    ResetAdapterQel(AdapterContext* adapter, NDIS_HANDLE configurationHandle)
        : ResetAdapter(adapter, configurationHandle), m_coreResetRequested(FALSE), m_globalResetRequested(FALSE)
    {
    }
    ~ResetAdapterQel() override = default;

    // Marks a reset of kind 2 (global) or 1 (core) for the next restart.
    void RequestDeviceReset() override { m_globalResetRequested = TRUE; }
    void RequestShutdownReset() override { m_coreResetRequested = TRUE; }

    BOOLEAN IsCoreResetRequested() const { return m_coreResetRequested; }
    BOOLEAN IsGlobalResetRequested() const { return m_globalResetRequested; }

private:
    BOOLEAN m_coreResetRequested;
    BOOLEAN m_globalResetRequested;
};
