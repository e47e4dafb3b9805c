/*
 * Answers whether the adapter offers RDMA and NDK, working the answer out afresh on each call; the
 * NDK answer builds on the RDMA one.
 */
#include "ProductRdmaQel.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "RdmaConfiguration.h"
#include "Trace.h"

void ProductRdmaQel::CheckHeldConfiguration() const
{
    // The RDMA configuration this hook holds outlives it.
    if (m_rdmaConfiguration != NULL) {
        // Runs from the destructor, so the adapter must still exist then if a configuration is
        // held.
        QEL_CHECK(m_adapter->RdmaConfiguration == m_rdmaConfiguration);
    }
}

BOOLEAN ProductRdmaQel::RdmaSupported() const
{
    if (m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsLimitedMode()) {
        return FALSE;
    }
    return m_adapter->m_hw.func_caps.common_cap.rdma != 0 ? TRUE : FALSE;
}

BOOLEAN ProductRdmaQel::NdkEnabled()
{
    // Asks through the virtual IsRdmaSupported, so an override there also decides NDK.
    if (DriverNdisVersion() < kNdisVersion630 || !IsRdmaSupported()) {
        return FALSE;
    }
    return m_rdmaConfiguration != NULL && m_rdmaConfiguration->IsNetworkDirectEnabled() ? TRUE : FALSE;
}
