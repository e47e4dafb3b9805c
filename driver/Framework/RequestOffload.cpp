// The task-offload requests: the MAC encapsulation of OID_OFFLOAD_ENCAPSULATION,
// the NDIS_OFFLOAD of OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES and the
// parameters of OID_TCP_OFFLOAD_PARAMETERS, all answered by the offload
// component.
#include "AdapterContext.h"
#include "OffloadConfiguration.h"
#include "Request.h"

NDIS_STATUS Request::QueryOffloadEncapsulation(OidQueryContext& context)
{
    // The offload component fills a local record, and only a successful answer is handed to the
    // result. On any failure the status goes back with the context unchanged.
    OffloadConfiguration* offload = m_adapterContext->OffloadConfiguration;
    if (!QEL_CHECK(offload != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_OFFLOAD_ENCAPSULATION answer;
    const NDIS_STATUS status = offload->QueryEncapsulation(&answer);
    if (status == NDIS_STATUS_SUCCESS) {
        // The length reported is the component's constant and not sizeof(answer). It is the same
        // length SetOffloadEncapsulation requires as its minimum.
        context.Result.SetValue(&answer, OffloadConfiguration::kEncapsulationSize);
    }
    return status;
}

NDIS_STATUS Request::SetOffloadEncapsulation(OidSetContext& context)
{
    constexpr ULONG kMinimum = OffloadConfiguration::kEncapsulationSize;
    OffloadConfiguration* offload = m_adapterContext->OffloadConfiguration;
    // The buffer is tested before the component, so a short or NULL buffer is refused with the
    // needed length even when there is no offload component.
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kMinimum) {
        return context.RefuseShort(kMinimum);
    }
    if (!QEL_CHECK(offload != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    NDIS_OFFLOAD_ENCAPSULATION encapsulation;
    // Bytes beyond kMinimum are ignored. BytesRead is set ahead of the component's verdict, so a
    // refused encapsulation still reports kMinimum bytes read.
    RtlCopyMemory(&encapsulation, context.InformationBuffer, kMinimum);
    context.BytesRead = kMinimum;
    return offload->SetEncapsulation(&encapsulation);
}

NDIS_STATUS Request::QueryTcpOffloadHardwareCapabilities(OidQueryContext& context)
{
    constexpr ULONG kSize = OffloadConfiguration::kCurrentOffloadSize;
    OffloadConfiguration* offload = m_adapterContext->OffloadConfiguration;
    if (!QEL_CHECK(offload != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    // AnswerInPlace turns this status into BytesNeeded = kSize. The buffer is not touched on this
    // path.
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kSize) {
        context.BytesWritten = 0;
        return AnswerInPlace(context, kSize, NDIS_STATUS_BUFFER_TOO_SHORT, 0);
    }
    // Cleared first because the record is built directly in the request's buffer: whatever the
    // component leaves unwritten reads as zero, not as the caller's old bytes.
    RtlZeroMemory(context.InformationBuffer, kSize);
    offload->FillCurrentOffload(context.InformationBuffer);
    return AnswerInPlace(context, kSize, NDIS_STATUS_SUCCESS, kSize);
}

NDIS_STATUS Request::SetTcpOffloadParameters(OidSetContext& context)
{
    constexpr ULONG kMinimum = OffloadConfiguration::kMinParametersSize;
    OffloadConfiguration* offload = m_adapterContext->OffloadConfiguration;
    if (context.InformationBuffer == NULL || context.InformationBufferLength < kMinimum) {
        return context.RefuseShort(kMinimum);
    }
    if (!QEL_CHECK(offload != NULL)) {
        return NDIS_STATUS_FAILURE;
    }
    // The real length goes along, not kMinimum, since the parameters may be longer than the
    // minimum. A successful set then reports the whole buffer as read.
    const NDIS_STATUS status =
        offload->SetOffloadParameters(context.InformationBuffer, context.InformationBufferLength);
    if (status == NDIS_STATUS_SUCCESS) {
        context.BytesRead = context.InformationBufferLength;
    }
    return status;
}
