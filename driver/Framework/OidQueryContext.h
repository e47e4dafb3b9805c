// What every query handler receives: the request, the answer record to
// fill, the strict flag (a handler clears it to let a 4-byte buffer take the
// low half of an 8-byte answer) and the caller's buffer with its length
// (length 0 when there is no buffer), and the request's byte counts.
// A handler answers through the record, or writes into the caller's buffer
// itself and sets BytesWritten.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "OidQueryResult.h"

struct OidQueryContext {
    OidQueryContext(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length)
        : Request(request),
          Strict(TRUE),
          InformationBuffer(buffer),
          InformationBufferLength(buffer != NULL ? length : 0),
          BytesWritten(request->DATA.QUERY_INFORMATION.BytesWritten),
          BytesNeeded(request->DATA.QUERY_INFORMATION.BytesNeeded)
    {
        Result.Clear();
    }

    PNDIS_OID_REQUEST Request;
    OidQueryResult Result;
    BOOLEAN Strict;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    UINT& BytesWritten;
    UINT& BytesNeeded;
};
