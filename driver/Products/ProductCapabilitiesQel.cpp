/*
 * Computes the capability answers from the adapter's present state: the running NDIS version, the
 * registry keywords and the function capabilities held in the hardware structure. Nothing is
 * cached here, so an answer can change when limited mode or the capabilities change.
 */
#include "ProductCapabilitiesQel.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "OffloadConfiguration.h"

BOOLEAN ProductCapabilitiesQel::NdisVersionAtLeast650() const { return DriverNdisVersion() >= kNdisVersion650 ? TRUE : FALSE; }

BOOLEAN ProductCapabilitiesQel::UsoKeywordPresent() const
{
    if (DriverNdisVersion() < kNdisVersion683 || m_adapter->OffloadConfiguration == NULL) {
        return FALSE;
    }
    const OffloadConfiguration* offload = m_adapter->OffloadConfiguration;
    // Either address family is enough, and only the read outcome counts; the value itself is not
    // looked at.
    return offload->GetUsoIpv4().outcome == RegKeyOutcome::Read || offload->GetUsoIpv6().outcome == RegKeyOutcome::Read
               ? TRUE
               : FALSE;
}

ULONG ProductCapabilitiesQel::FunctionMaxTrafficClasses() const { return m_adapter->m_hw.func_caps.common_cap.max_tc; }

USHORT ProductCapabilitiesQel::MaxQueuePairsFor(ULONG receiveQueues, ULONG transmitQueues)
{
    // Capped while still 32 bits wide: a count of 65536 or more must not
    // wrap to a small number (or to 0) when it is narrowed.
    const ULONG smaller = receiveQueues < transmitQueues ? receiveQueues : transmitQueues;
    // 256 receive and 2048 transmit queues give 256. 65536 and 70000 give 2047, where narrowing
    // first would have given 0.
    return static_cast<USHORT>(smaller < kMaxQueuePairs ? smaller : kMaxQueuePairs);
}

USHORT ProductCapabilitiesQel::FunctionMaxQueuePairs() const
{
    if (m_adapter->FirmwareRecoveryMode != NULL && m_adapter->FirmwareRecoveryMode->IsLimitedMode()) {
        return 1;
    }
    const qel_hw_common_caps& caps = m_adapter->m_hw.func_caps.common_cap;
    return MaxQueuePairsFor(caps.num_rxq, caps.num_txq);
}
