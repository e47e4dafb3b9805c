// The request component's handlers of the RSS and receive-hash requests: the
// buffer lengths, the RSS version in force and the vPort the request names
// before the RSS component serves it.
#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Request.h"
#include "TraceGlue.h"

namespace {

// Parameters sets are refused while they are not the RSS version in force.
BOOLEAN IsRssV2On(const AdapterContext* adapter)
{
    // A missing RSS configuration counts as RSSv2 off: SetReceiveScaleParameters then goes on,
    // while the two RSSv2 handlers refuse.
    return adapter->RssConfiguration != NULL && adapter->RssConfiguration->IsRssV2Enabled() ? TRUE : FALSE;
}

}  // namespace

// Gives the RSS component either a defined vPort or an undefined value, which stands for a request
// without one. Below NDIS 6.50 the id in the request is disregarded, so even a named vPort comes
// back undefined.
DefinedValue<ULONG> Request::SelectRssVPort(const NDIS_OID_REQUEST* request)
{
    const ULONG vPortId = GetVPortId(request);
    if (DriverNdisVersion() < kNdisVersion650 || vPortId == kNoVPort) {
        return DefinedValue<ULONG>();
    }
    return DefinedValue<ULONG>(vPortId);
}

// The same test as SelectRssVPort, as a yes or no. The receive-hash handlers use it to refuse
// requests aimed at one vPort; below NDIS 6.50 it is FALSE and such a request is served as if it
// named none.
BOOLEAN Request::NamesVPort(const NDIS_OID_REQUEST* request)
{
    return DriverNdisVersion() >= kNdisVersion650 && GetVPortId(request) != kNoVPort ? TRUE : FALSE;
}

NDIS_STATUS Request::QueryReceiveScaleCapabilities(OidQueryContext& context)
{
    // Filled locally, so a failed query leaves the result unset.
    NDIS_RECEIVE_SCALE_CAPABILITIES capabilities;
    const NDIS_STATUS status = m_adapterContext->Rss->QueryCapabilities(&capabilities);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    context.Result.SetValue(&capabilities, sizeof(capabilities));
    return NDIS_STATUS_SUCCESS;
}

// Last step of the queries whose data already lies in the request's buffer: it copies nothing and
// only records the outcome. With size 40, a too-short status sets BytesNeeded to 40 and leaves the
// result alone; success with 40 written makes the buffer's first 40 bytes the result. Other
// failures pass through without a length. `size` matters only for the too-short case and `written`
// only for success.
NDIS_STATUS Request::AnswerInPlace(OidQueryContext& context, ULONG size, NDIS_STATUS status, ULONG written)
{
    if (status == NDIS_STATUS_BUFFER_TOO_SHORT) {
        context.BytesNeeded = size;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    context.Result.SetData(context.InformationBuffer, written);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Request::QueryReceiveScaleParameters(OidQueryContext& context)
{
    ReceiveSideScaling* rss = m_adapterContext->Rss;
    const DefinedValue<ULONG> vPort = SelectRssVPort(context.Request);
    // The parameters exist only in RSS mode; in another scaling mode the query is refused before a
    // size is worked out, so the caller is not told to come back with a larger buffer.
    if (rss->GetScalingMode() != RxScalingMode::Rss) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The size depends on the vPort, so the vPort has to be chosen first, and the same value must
    // go to both calls: otherwise the length tested here would not belong to the data written
    // below.
    const ULONG size = rss->GetParametersQuerySize(vPort);
    if (context.InformationBufferLength < size) {
        context.BytesNeeded = size;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG written = 0;
    const NDIS_STATUS status =
        rss->QueryParameters(context.InformationBuffer, context.InformationBufferLength, vPort, &written);
    return AnswerInPlace(context, size, status, written);
}

NDIS_STATUS Request::QueryReceiveHash(OidQueryContext& context)
{
    // The receive hash is served for the adapter as a whole, so a request naming a vPort is
    // refused and not answered with the adapter's settings.
    if (NamesVPort(context.Request)) {
        return NDIS_STATUS_INVALID_OID;
    }
    ReceiveSideScaling* rss = m_adapterContext->Rss;
    // No length test is made here. The component gets the buffer's length, and the size is fetched
    // so that AnswerInPlace can report it should the component find the buffer too short.
    const ULONG size = rss->GetReceiveHashQuerySize();
    ULONG written = 0;
    const NDIS_STATUS status =
        rss->QueryReceiveHash(context.InformationBuffer, context.InformationBufferLength, &written);
    return AnswerInPlace(context, size, status, written);
}

NDIS_STATUS Request::SetReceiveScaleParameters(OidSetContext& context)
{
    // Tested before the buffer is looked at, so with RSSv2 in force the answer is the same for
    // well-formed and malformed parameters.
    if (IsRssV2On(m_adapterContext)) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSS parameters set refused: RSSv2 is in force");
        return STATUS_NOT_SUPPORTED;
    }
    // The length is checked in two steps because the size required depends on the revision, which
    // itself lies in the buffer. The object header takes 4 bytes: a 4-byte buffer passes this
    // test, its revision can be read, and the next test refuses it with the full size that
    // revision needs.
    if (context.InformationBufferLength < sizeof(NDIS_OBJECT_HEADER)) {
        return context.RefuseShort(sizeof(NDIS_OBJECT_HEADER));
    }
    const auto* parameters = static_cast<const NDIS_RECEIVE_SCALE_PARAMETERS*>(context.InformationBuffer);
    const ULONG header = ReceiveSideScaling::ParametersHeaderSize(parameters->Header.Revision);
    if (context.InformationBufferLength < header) {
        return context.RefuseShort(header);
    }
    // The header must describe at least the fields its revision brings.
    if (parameters->Header.Size < header) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSS parameters of revision %u with a %u-byte header refused", parameters->Header.Revision,
                           parameters->Header.Size);
        return NDIS_STATUS_INVALID_DATA;
    }
    // The full buffer length is passed because the indirection table and the secret key lie behind
    // the fixed fields, at offsets the structure gives. The tests above cover the fixed fields
    // only.
    const NDIS_STATUS status = m_adapterContext->Rss->SetParameters(
        context.Request, parameters, context.InformationBufferLength, SelectRssVPort(context.Request));
    // BytesRead is set only for parameters that were accepted; after a failure this handler leaves
    // it alone.
    if (status == NDIS_STATUS_SUCCESS) {
        context.BytesRead = context.InformationBufferLength;
    }
    return status;
}

NDIS_STATUS Request::SetReceiveHash(OidSetContext& context)
{
    if (NamesVPort(context.Request)) {
        return NDIS_STATUS_INVALID_OID;
    }
    // Must precede the read of the header below, which is inside the buffer only once this length
    // is assured.
    if (context.InformationBufferLength < sizeof(NDIS_RECEIVE_HASH_PARAMETERS)) {
        return context.RefuseShort(sizeof(NDIS_RECEIVE_HASH_PARAMETERS));
    }
    const auto* parameters = static_cast<const NDIS_RECEIVE_HASH_PARAMETERS*>(context.InformationBuffer);
    // Here the buffer is long enough but its header claims less than the structure. A larger
    // buffer would not help, so the status is a plain invalid length and no needed size is
    // reported.
    if (parameters->Header.Size < sizeof(NDIS_RECEIVE_HASH_PARAMETERS)) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "Receive-hash parameters with a %u-byte header refused", parameters->Header.Size);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS status = m_adapterContext->Rss->SetReceiveHash(parameters, context.InformationBufferLength);
    if (status == NDIS_STATUS_SUCCESS) {
        context.BytesRead = context.InformationBufferLength;
    }
    return status;
}

// ---------------------------------------------------------------- RSSv2

NDIS_STATUS Request::SetReceiveScaleParametersV2(OidSetContext& context)
{
    // The opposite gate to SetReceiveScaleParameters: for a given RSS version in force, one of the
    // two sets goes on and the other is refused.
    if (!IsRssV2On(m_adapterContext)) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2 parameters set refused: RSSv2 is not in force");
        return STATUS_NOT_SUPPORTED;
    }
    if (context.InformationBufferLength < sizeof(NDIS_RECEIVE_SCALE_PARAMETERS_V2)) {
        return context.RefuseShort(sizeof(NDIS_RECEIVE_SCALE_PARAMETERS_V2));
    }
    // The vPort the request names, whatever the NDIS version.
    const ULONG vPortId = GetVPortId(context.Request);
    // SelectRssVPort is not used here because it drops the id below NDIS 6.50. The undefined value
    // still means that the request names no vPort.
    const DefinedValue<ULONG> vPort = vPortId != kNoVPort ? DefinedValue<ULONG>(vPortId) : DefinedValue<ULONG>();
    const NDIS_STATUS status = m_adapterContext->Rss->HandleSetParametersV2(
        context.Request, static_cast<const NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(context.InformationBuffer),
        context.InformationBufferLength, vPort);
    if (status == NDIS_STATUS_SUCCESS) {
        context.BytesRead = context.InformationBufferLength;
    }
    return status;
}

NDIS_STATUS Request::MethodRssSetIndirectionEntries(OidMethodContext& context)
{
    if (!IsRssV2On(m_adapterContext)) {
        KORVU_TRACE_TAGGED(m_adapterContext->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2 indirection entries refused: RSSv2 is not in force");
        return STATUS_NOT_SUPPORTED;
    }
    // Only the fixed part is tested here; the entries follow it, and their extent is left to the
    // component, which receives the whole input length. A method request has no RefuseShort in
    // this handler, so the needed size is set by hand.
    if (context.InputBufferLength < sizeof(NDIS_RSS_SET_INDIRECTION_ENTRIES)) {
        context.BytesNeeded = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRIES);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const NDIS_STATUS status = m_adapterContext->Rss->SetIndirectionTableEntries(
        context.Request, context.InformationBuffer, context.InputBufferLength);
    // The request uses one buffer for input and output. Reporting the input length as written as
    // well makes the per-entry results part of the answer; after a failure neither count is set.
    if (status == NDIS_STATUS_SUCCESS) {
        // The entries carry their outcome in place.
        context.BytesRead = context.InputBufferLength;
        context.BytesWritten = context.InputBufferLength;
    }
    return status;
}

NDIS_STATUS Request::QueryIndirectionTableCount(OidQueryContext& context)
{
    // The count comes from the interrupt component and not from the RSS component, so this query
    // works without consulting the scaling mode.
    context.Result.SetUlong(static_cast<ULONG>(m_adapterContext->InterruptCtrl.m_rssTableCount));
    return NDIS_STATUS_SUCCESS;
}
