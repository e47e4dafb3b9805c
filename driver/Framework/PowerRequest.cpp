/*
 * Translates NDIS power OID requests into calls on the adapter's power and wake-on-LAN components.
 * Each case checks the buffer length, copies the input out or the answer in, and fills the byte
 * counts NDIS reads back; the status is mostly the component's own. An OID not handled here, or an
 * adapter without the needed component, gives NDIS_STATUS_INVALID_OID.
 */
#include "PowerRequest.h"

#include "AdapterContext.h"
#include "Power.h"
#include "WakeOnLanConfiguration.h"

namespace {

// A buffer of at least `needed` bytes; otherwise the bytes needed are set.
BOOLEAN LongEnough(ULONG length, ULONG needed, UINT* bytesNeeded)
{
    // The count is written only on failure, so a request that is long enough keeps its BytesNeeded
    // unchanged.
    if (length >= needed) {
        return TRUE;
    }
    *bytesNeeded = needed;
    return FALSE;
}

ULONG ReadUlong(const PVOID buffer)
{
    ULONG value = 0;
    // Copying avoids assuming that the request's buffer is aligned for a ULONG. The caller must
    // have checked that it holds 4 bytes.
    RtlCopyMemory(&value, buffer, sizeof(value));
    return value;
}

}  // namespace

NDIS_STATUS PowerRequest::Query(AdapterContext* a, PNDIS_OID_REQUEST request)
{
    auto& query = request->DATA.QUERY_INFORMATION;
    if (a->Pwr == NULL) {
        return NDIS_STATUS_INVALID_OID;
    }
    switch (query.Oid) {
    case OID_PNP_CAPABILITIES: {
        if (!LongEnough(query.InformationBufferLength, sizeof(NDIS_PNP_CAPABILITIES), &query.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        NDIS_PNP_CAPABILITIES capabilities;
        a->Pwr->QueryPnpCapabilities(&capabilities);
        RtlCopyMemory(query.InformationBuffer, &capabilities, sizeof(capabilities));
        query.BytesWritten = sizeof(capabilities);
        return NDIS_STATUS_SUCCESS;
    }
    case OID_PNP_QUERY_POWER:
        if (!LongEnough(query.InformationBufferLength, sizeof(ULONG), &query.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // Though this is a query, the buffer is input: it holds the power state being asked about.
        // The answer is the status alone, and no bytes are written.
        return a->Pwr->QueryPower(ReadUlong(query.InformationBuffer));
    case OID_PM_PARAMETERS: {
        NDIS_PM_PARAMETERS parameters;
        RtlZeroMemory(&parameters, sizeof(parameters));
        // The parameters are built before the length check because the size needed depends on the
        // NDIS version and is known only from the header filled in here.
        const NTSTATUS status = a->Pwr->QueryPmParameters(&parameters);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        if (!LongEnough(query.InformationBufferLength, parameters.Header.Size, &query.BytesNeeded)) {
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        RtlCopyMemory(query.InformationBuffer, &parameters, parameters.Header.Size);
        query.BytesWritten = parameters.Header.Size;
        return NDIS_STATUS_SUCCESS;
    }
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

NDIS_STATUS PowerRequest::Set(AdapterContext* a, PNDIS_OID_REQUEST request)
{
    auto& set = request->DATA.SET_INFORMATION;
    // Setting needs both components, so without wake-on-LAN even a power-state change is refused,
    // whereas a query needs only the power component.
    if (a->Pwr == NULL || a->WoL == NULL) {
        return NDIS_STATUS_INVALID_OID;
    }
    switch (set.Oid) {
    case OID_PNP_SET_POWER:
        if (!LongEnough(set.InformationBufferLength, sizeof(ULONG), &set.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // Set before the call, so the bytes count as read even when the power change itself fails.
        set.BytesRead = sizeof(ULONG);
        return a->Pwr->SetPower(ReadUlong(set.InformationBuffer));
    case OID_PM_PARAMETERS: {
        // Revision 1 is the least accepted, so callers using the older, shorter structure still
        // work.
        if (!LongEnough(set.InformationBufferLength, NDIS_SIZEOF_NDIS_PM_PARAMETERS_REVISION_1, &set.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        NDIS_PM_PARAMETERS parameters;
        RtlZeroMemory(&parameters, sizeof(parameters));
        // Takes the smaller of the two sizes: a revision 1 buffer leaves the newer fields at zero,
        // and bytes beyond the structure known here are ignored.
        const ULONG taken = set.InformationBufferLength < sizeof(parameters) ? set.InformationBufferLength
                                                                             : static_cast<ULONG>(sizeof(parameters));
        RtlCopyMemory(&parameters, set.InformationBuffer, taken);
        a->Pwr->ComputeWakeUpFilters(&parameters);
        set.BytesRead = taken;
        return NDIS_STATUS_SUCCESS;
    }
    case OID_PM_ADD_WOL_PATTERN: {
        if (!LongEnough(set.InformationBufferLength, sizeof(NDIS_PM_WOL_PATTERN), &set.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        NDIS_PM_WOL_PATTERN pattern;
        RtlCopyMemory(&pattern, set.InformationBuffer, sizeof(pattern));
        set.BytesRead = sizeof(pattern);
        return a->WoL->AddWakeUpPattern(&pattern);
    }
    case OID_PM_REMOVE_WOL_PATTERN:
        if (!LongEnough(set.InformationBufferLength, sizeof(ULONG), &set.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        set.BytesRead = sizeof(ULONG);
        return a->WoL->RemoveWakeUpPattern(ReadUlong(set.InformationBuffer));
    case OID_PM_ADD_PROTOCOL_OFFLOAD: {
        // AddProtocolOffload checks the length itself, as the buffer may hold a whole list. It
        // sets this to the size of one offload when the buffer is too short and to 0 otherwise.
        ULONG needed = 0;
        const NDIS_STATUS status = a->Pwr->AddProtocolOffload(static_cast<const UCHAR*>(set.InformationBuffer),
                                                              set.InformationBufferLength, &needed);
        set.BytesNeeded = needed;
        if (status == NDIS_STATUS_SUCCESS) {
            // The whole buffer counts as read only if the entire list was accepted; a refused list
            // leaves BytesRead as it was.
            set.BytesRead = set.InformationBufferLength;
        }
        return status;
    }
    case OID_PM_REMOVE_PROTOCOL_OFFLOAD:
        if (!LongEnough(set.InformationBufferLength, sizeof(ULONG), &set.BytesNeeded)) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        set.BytesRead = sizeof(ULONG);
        return a->Pwr->RemoveProtocolOffload(ReadUlong(set.InformationBuffer));
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}
