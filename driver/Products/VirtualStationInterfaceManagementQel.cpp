#include "VirtualStationInterfaceManagementQel.h"

#include "AdapterContext.h"
#include "RunDownGate.h"
#include "Trace.h"

void VirtualStationInterfaceManagementQel::QueueMddWorkItem()
{
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "malicious-driver detection: stand-in, nothing done (the MDD work item is not in the driver "
                       "yet)");
    m_adapter->m_runDownGate.Leave(RunDownGate::PurposeMaliciousDriverDetection);
}

void VirtualStationInterfaceManagementQel::QueueVflrWorkItem()
{
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "VF reset: stand-in, nothing done (the VF-reset work item is not in the driver yet)");
    m_adapter->m_vfResetWorkCount.Set(0);
    m_adapter->m_runDownGate.Leave(RunDownGate::PurposeVfReset);
}
