// What every set handler receives: the request, the caller's buffer with
// its length (length 0 when there is no buffer) and the request's byte
// counts.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

struct OidSetContext {
    explicit OidSetContext(PNDIS_OID_REQUEST request)
        : Request(request),
          InformationBuffer(request->DATA.SET_INFORMATION.InformationBuffer),
          InformationBufferLength(InformationBuffer != NULL ? request->DATA.SET_INFORMATION.InformationBufferLength : 0),
          BytesRead(request->DATA.SET_INFORMATION.BytesRead),
          BytesNeeded(request->DATA.SET_INFORMATION.BytesNeeded)
    {
    }

    // A buffer missing or shorter than `minimum`: nothing read, the length
    // needed told when a buffer was given.
    NDIS_STATUS RefuseShort(ULONG minimum)
    {
        BytesRead = 0;
        if (InformationBuffer != NULL) {
            BytesNeeded = minimum;
        }
        return NDIS_STATUS_INVALID_LENGTH;
    }

    PNDIS_OID_REQUEST Request;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    UINT& BytesRead;
    UINT& BytesNeeded;
};
