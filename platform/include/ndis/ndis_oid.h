// OID requests as a miniport receives them: the request types, the request
// record with its query, set and method parts, and the completion of a
// request the miniport answered NDIS_STATUS_PENDING.
#pragma once

#include "ndis_types.h"

#ifndef RTL_SIZEOF_THROUGH_FIELD
// Measures up to the end of one field, so padding at the end of the structure is not counted.
// Later revisions append fields, and each revision therefore needs a size of its own.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
#endif

// The type decides which part of DATA is valid, so it has to be tested before the union is read.
typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestOpen = 3,
    NdisRequestClose = 4,
    NdisRequestSend = 5,
    NdisRequestTransferData = 6,
    NdisRequestReset = 7,
    NdisRequestGeneric1 = 8,
    NdisRequestGeneric2 = 9,
    NdisRequestGeneric3 = 10,
    NdisRequestGeneric4 = 11,
    NdisRequestMethod = 12,
} NDIS_REQUEST_TYPE, *PNDIS_REQUEST_TYPE;

// Counted in pointers, not bytes: with 8-byte pointers the area takes 16 * 8 = 128 bytes.
#define NDIS_OID_REQUEST_NDIS_RESERVED_SIZE 16

typedef ULONG NDIS_NIC_SWITCH_ID;
typedef ULONG NDIS_NIC_SWITCH_VPORT_ID;

typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_OID_REQUEST
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;  // seconds
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    union _REQUEST_DATA {
        struct _QUERY {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct _SET {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        // This part does not line up with the other two. Bytes 52 and 56 of the record hold the
        // transferred count and BytesNeeded of a query or set, but OutputBufferLength and MethodId
        // here, so storing a query's BytesNeeded in a method request overwrites MethodId.
        struct _METHOD {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    UCHAR NdisReserved[NDIS_OID_REQUEST_NDIS_RESERVED_SIZE * sizeof(PVOID)];
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR SourceReserved[2 * sizeof(PVOID)];
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
    // revision 2 (NDIS 6.30 and later)
    NDIS_NIC_SWITCH_ID SwitchId;
    // Present only when the header announces revision 2; a revision 1 record ends at byte 236,
    // just before SwitchId.
    NDIS_NIC_SWITCH_VPORT_ID VPortId;
    ULONG Flags;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;

#define NDIS_OID_REQUEST_REVISION_1 1
#define NDIS_OID_REQUEST_REVISION_2 2
#define NDIS_SIZEOF_OID_REQUEST_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_OID_REQUEST, Reserved2)
#define NDIS_SIZEOF_OID_REQUEST_REVISION_2 RTL_SIZEOF_THROUGH_FIELD(NDIS_OID_REQUEST, Flags)

#ifdef __cplusplus
#define KORVU_NDIS_OID_ASSERT static_assert
#else
#define KORVU_NDIS_OID_ASSERT _Static_assert
#endif
// Header, type, port and timeout take 4 bytes each and the two pointer-sized fields 8 each, which
// gives 32. With 4-byte pointers the sum is 24, so a 32-bit build stops here.
KORVU_NDIS_OID_ASSERT(FIELD_OFFSET(NDIS_OID_REQUEST, DATA) == 32, "OID request data");
KORVU_NDIS_OID_ASSERT(FIELD_OFFSET(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesNeeded) == 68,
                      "OID request method part");
// Reserved2 starts at 234 and is 2 bytes long, hence 236; three more ULONGs make 248.
KORVU_NDIS_OID_ASSERT(NDIS_SIZEOF_OID_REQUEST_REVISION_1 == 236, "OID request revision 1");
KORVU_NDIS_OID_ASSERT(NDIS_SIZEOF_OID_REQUEST_REVISION_2 == 248, "OID request revision 2");
#undef KORVU_NDIS_OID_ASSERT

KORVU_EXTERN_C_BEGIN

// Completes a request the miniport answered NDIS_STATUS_PENDING; a request
// may be completed once. IRQL <= DISPATCH_LEVEL.
VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status);

KORVU_EXTERN_C_END
