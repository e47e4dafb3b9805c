// What every method handler receives: the request, its OID, the caller's
// buffer with the input and output lengths (both 0 when there is no
// buffer) and the request's byte counts.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

struct OidMethodContext {
    explicit OidMethodContext(PNDIS_OID_REQUEST request)
        : Request(request),
          Oid(request->DATA.METHOD_INFORMATION.Oid),
          InformationBuffer(request->DATA.METHOD_INFORMATION.InformationBuffer),
          InputBufferLength(InformationBuffer != NULL ? request->DATA.METHOD_INFORMATION.InputBufferLength : 0),
          OutputBufferLength(InformationBuffer != NULL ? request->DATA.METHOD_INFORMATION.OutputBufferLength : 0),
          BytesRead(request->DATA.METHOD_INFORMATION.BytesRead),
          BytesNeeded(request->DATA.METHOD_INFORMATION.BytesNeeded),
          BytesWritten(request->DATA.METHOD_INFORMATION.BytesWritten)
    {
    }

    PNDIS_OID_REQUEST Request;
    ULONG Oid;
    PVOID InformationBuffer;
    ULONG InputBufferLength;
    ULONG OutputBufferLength;
    UINT& BytesRead;
    UINT& BytesNeeded;
    UINT& BytesWritten;
};
