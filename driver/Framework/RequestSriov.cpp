// The request component's handlers of the SR-IOV VF requests: the checks of
// SR-IOV, recovery mode and the virtualisation mode before the SR-IOV
// component serves the request.
#include "Request.h"

#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "QueuePairMgmt.h"
#include "SingleRootIoVirtualization.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "TraceGlue.h"
#include "VmqConfiguration.h"

namespace {

// TRUE means enabled by configuration, which says nothing about the SR-IOV component being there:
// callers have to test SrIov as well before they use it.
BOOLEAN IsSriovOn(const AdapterContext* adapter)
{
    return adapter->SrIovConfiguration != NULL && adapter->SrIovConfiguration->IsSriovEnabled() ? TRUE : FALSE;
}

// TRUE also guarantees that SrIov is not NULL. MethodSriovOid and SetSriovOid rely on this when
// they call the component without a test of their own.
BOOLEAN IsVirtualizationActive(const AdapterContext* adapter)
{
    return adapter->SrIov != NULL && adapter->VmqConfiguration != NULL &&
                   adapter->VmqConfiguration->IsVmqOrSriovActive()
               ? TRUE
               : FALSE;
}

}  // namespace

NDIS_STATUS Request::MethodSriovOid(OidMethodContext& context)
{
    const BOOLEAN sriov = IsSriovOn(m_adapterContext);
    // An adapter without a recovery component counts as not being in recovery mode. The test
    // stands ahead of the mode switch, so in recovery the queue pair component is not asked to
    // switch.
    if (m_adapterContext->FirmwareRecoveryMode != NULL &&
        m_adapterContext->FirmwareRecoveryMode->IsRecoveryMode(FALSE)) {
        return STATUS_NOT_SUPPORTED;
    }
    QueuePairMgmt* pairs = m_adapterContext->QueuePairMgmt;
    // A missing queue pair component and a failed switch are treated alike: the check reports it
    // and the request is refused.
    if (pairs == NULL || !NT_SUCCESS(pairs->SetPfVirtualizationModeSriov())) {
        QEL_CHECK(FALSE);
        return STATUS_NOT_SUPPORTED;
    }
    // Asked after the switch, so the activity test sees the virtualisation state as the switch
    // left it.
    if (!IsVirtualizationActive(m_adapterContext) || !sriov) {
        return STATUS_NOT_SUPPORTED;
    }
    return m_adapterContext->SrIov->HandleMethodOid(context.Request, context.InformationBuffer,
                                                    context.InputBufferLength, context.BytesRead, context.BytesNeeded,
                                                    context.BytesWritten);
}

NDIS_STATUS Request::SetSriovOid(OidSetContext& context)
{
    // Below NDIS 6.30 the configuration is not consulted and the activity test alone decides. From
    // 6.30 on both must hold.
    if (DriverNdisVersion() >= kNdisVersion630 && !IsSriovOn(m_adapterContext)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (!IsVirtualizationActive(m_adapterContext)) {
        return STATUS_NOT_SUPPORTED;
    }
    return m_adapterContext->SrIov->HandleSetOid(context.Request, context.InformationBuffer,
                                                 context.InformationBufferLength, context.BytesRead,
                                                 context.BytesNeeded);
}

NDIS_STATUS Request::QuerySriovProbedBars(OidQueryContext& context)
{
    // IsVirtualizationActive is not used in this query, so the component pointer needs its own
    // test before the call.
    if (!IsSriovOn(m_adapterContext) || m_adapterContext->SrIov == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    // The component reports through locals because each count matters in one outcome only: on
    // failure `needed` goes to the context with zero bytes written, on success `written` becomes
    // the length of the result.
    UINT written = 0;
    UINT needed = 0;
    const NDIS_STATUS status = m_adapterContext->SrIov->HandleQueryOid(
        context.Request, context.InformationBuffer, context.InformationBufferLength, written, needed);
    if (status != NDIS_STATUS_SUCCESS) {
        context.BytesWritten = 0;
        context.BytesNeeded = needed;
        return status;
    }
    // Answered in place: the record and the BAR values after it.
    context.Result.SetData(context.InformationBuffer, written);
    return NDIS_STATUS_SUCCESS;
}
