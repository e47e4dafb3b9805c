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

    PNDIS_OID_REQUEST Request;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    UINT& BytesRead;
    UINT& BytesNeeded;
};
