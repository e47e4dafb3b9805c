// Packets as NDIS passes them: MDL helpers, NET_BUFFER and NET_BUFFER_LIST.
#pragma once

#include "ndis_types.h"
#include "../km/io.h"
#include "../km/mm.h"
#include "../km/rtl.h"

// ---------------------------------------------------------------- MDLs
#define NDIS_MDL_LINKAGE(Mdl) ((Mdl)->Next)

#define NdisGetNextMdl(CurrentMdl, NextMdl) \
    do {                                    \
        *(NextMdl) = (CurrentMdl)->Next;    \
    } while (0)

// *VirtualAddress (when VirtualAddress is not NULL) gets the system address
// of the buffer, NULL when it cannot be mapped; *Length its byte count.
#define NdisQueryMdl(Mdl, VirtualAddress, Length, Priority)                                \
    do {                                                                                   \
        if ((VirtualAddress) != NULL) {                                                    \
            *((PVOID*)(VirtualAddress)) = MmGetSystemAddressForMdlSafe((Mdl), (Priority)); \
        }                                                                                  \
        *(Length) = MmGetMdlByteCount(Mdl);                                                \
    } while (0)

#define NdisQueryMdlOffset(Mdl, Offset, Length) \
    do {                                        \
        *(Offset) = MmGetMdlByteOffset(Mdl);    \
        *(Length) = MmGetMdlByteCount(Mdl);     \
    } while (0)

#define NdisAdjustMdlLength(Mdl, Length) ((Mdl)->ByteCount = (Length))

KORVU_EXTERN_C_BEGIN

// An MDL over nonpaged memory the caller owns, built for it at once.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
VOID NdisFreeMdl(PMDL Mdl);

KORVU_EXTERN_C_END

// ---------------------------------------------------------------- NET_BUFFER
typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST, *PNET_BUFFER_LIST;
typedef struct _NET_BUFFER_LIST_CONTEXT NET_BUFFER_LIST_CONTEXT, *PNET_BUFFER_LIST_CONTEXT;
typedef struct _NET_BUFFER_SHARED_MEMORY NET_BUFFER_SHARED_MEMORY, *PNET_BUFFER_SHARED_MEMORY;

// Where a part of a packet's data lies in shared memory NDIS allocated for
// the miniport (NdisAllocateSharedMemory): a virtual switch maps received
// buffers of a VM queue through it. A net buffer's SharedMemoryInfo points
// at the first segment; segments chain through NextSharedMemorySegment.
struct _NET_BUFFER_SHARED_MEMORY {
    PNET_BUFFER_SHARED_MEMORY NextSharedMemorySegment;
    ULONG SharedMemoryFlags;
    NDIS_HANDLE SharedMemoryHandle;  // the SharedMemoryHandle the allocation returned
    ULONG SharedMemoryOffset;        // of the segment in that allocation
    ULONG SharedMemoryLength;
};

// One packet: DataLength bytes starting DataOffset bytes into the MDL chain;
// CurrentMdl/CurrentMdlOffset locate the byte at DataOffset.
struct _NET_BUFFER {
    PNET_BUFFER Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    union {
        ULONG DataLength;
        SIZE_T stDataLength;
    };
    PMDL MdlChain;
    ULONG DataOffset;
    USHORT ChecksumBias;
    USHORT Reserved;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[6];
    PVOID MiniportReserved[4];
    NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
    union {
        PVOID SharedMemoryInfo;
        PSCATTER_GATHER_LIST ScatterGatherList;
    };
};

#define NET_BUFFER_NEXT_NB(Nb) ((Nb)->Next)
#define NET_BUFFER_FIRST_MDL(Nb) ((Nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(Nb) ((Nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(Nb) ((Nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(Nb) ((Nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(Nb) ((Nb)->DataOffset)
#define NET_BUFFER_CHECKSUM_BIAS(Nb) ((Nb)->ChecksumBias)
#define NET_BUFFER_MINIPORT_RESERVED(Nb) ((Nb)->MiniportReserved)
#define NET_BUFFER_PROTOCOL_RESERVED(Nb) ((Nb)->ProtocolReserved)
#define NET_BUFFER_SHARED_MEM_SEGMENT_INFO(Nb) ((PNET_BUFFER_SHARED_MEMORY)(Nb)->SharedMemoryInfo)
#define NET_BUFFER_SHARED_MEM_NEXT_SEGMENT(Shared) ((Shared)->NextSharedMemorySegment)
#define NET_BUFFER_SHARED_MEM_FLAGS(Shared) ((Shared)->SharedMemoryFlags)
#define NET_BUFFER_SHARED_MEM_HANDLE(Shared) ((Shared)->SharedMemoryHandle)
#define NET_BUFFER_SHARED_MEM_OFFSET(Shared) ((Shared)->SharedMemoryOffset)
#define NET_BUFFER_SHARED_MEM_LENGTH(Shared) ((Shared)->SharedMemoryLength)

// ---------------------------------------------------------------- NET_BUFFER_LIST
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo = 0,
    TcpOffloadBytesTransferred = 0,
    IPsecOffloadV1NetBufferListInfo = 1,
    TcpLargeSendNetBufferListInfo = 2,
    TcpReceiveNoPush = 3,
    ClassificationHandleNetBufferListInfo = 3,
    Ieee8021QNetBufferListInfo = 4,
    NetBufferListCancelId = 5,
    MediaSpecificInformation = 6,
    NetBufferListFrameType = 7,
    NetBufferListProtocolId = 7,
    NetBufferListHashValue = 8,
    NetBufferListHashInfo = 9,
    WfpNetBufferListInfo = 10,
    IPsecOffloadV2NetBufferListInfo = 11,
    NetBufferListCorrelationId = 12,
    NetBufferListFilteringInfo = 14,
    MediaSpecificInformationEx = 15,
    TcpSendOffloadsSupplementalNetBufferListInfo = 18,
    TcpRecvSegCoalesceInfo = 22,
    UdpSegmentationOffloadInfo = 23,
    // Later entries are added here as the driver comes to use them.
    MaxNetBufferListInfo = 24
} NDIS_NET_BUFFER_LIST_INFO,
    *PNDIS_NET_BUFFER_LIST_INFO;

// A list of packets that travel together (one send or one indication).
struct _NET_BUFFER_LIST {
    PNET_BUFFER_LIST Next;
    PNET_BUFFER FirstNetBuffer;
    PNET_BUFFER_LIST_CONTEXT Context;
    PNET_BUFFER_LIST ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;
    LONG ChildRefCount;
    ULONG Flags;
    union {
        NDIS_STATUS Status;
        ULONG NdisReserved2;
    };
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};

#define NET_BUFFER_LIST_NEXT_NBL(Nbl) ((Nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(Nbl) ((Nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(Nbl) ((Nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(Nbl) ((Nbl)->Flags)
#define NET_BUFFER_LIST_NBL_FLAGS(Nbl) ((Nbl)->NblFlags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl) ((Nbl)->MiniportReserved)
#define NET_BUFFER_LIST_PROTOCOL_RESERVED(Nbl) ((Nbl)->ProtocolReserved)
#define NET_BUFFER_LIST_INFO(Nbl, Id) ((Nbl)->NetBufferListInfo[(Id)])
#define NET_BUFFER_LIST_CONTEXT_DATA_START(Nbl) ((PVOID)((Nbl)->Context->ContextData + (Nbl)->Context->Offset))
#define NET_BUFFER_LIST_CONTEXT_DATA_SIZE(Nbl) ((ULONG)((Nbl)->Context->Size - (Nbl)->Context->Offset))

// A context area NDIS allocated with a list: Size bytes of ContextData,
// the first Offset of them back-fill in front of the caller's context.
struct _NET_BUFFER_LIST_CONTEXT {
    PNET_BUFFER_LIST_CONTEXT Next;
    USHORT Size;
    USHORT Offset;
    UCHAR ContextData[4];  // Size bytes in fact
};

// ---------------------------------------------------------------- net buffer list pools
// What a pool hands out: lists with (fAllocateNetBuffer) or without one net
// buffer each, every list with a context area of ContextSize bytes, all of
// it from the pool under PoolTag. DataSize: data allocated with each list
// (0: the caller's MDLs describe the data).
typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;

#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize)
#define NDIS_PROTOCOL_ID_DEFAULT 0x00

// ---------------------------------------------------------------- receive indications
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002
#define NDIS_RECEIVE_FLAGS_SINGLE_ETHER_TYPE 0x00000100
#define NDIS_RECEIVE_FLAGS_SINGLE_VLAN 0x00000200
#define NDIS_RECEIVE_FLAGS_PERFECT_FILTERED 0x00000400
#define NDIS_RECEIVE_FLAGS_SINGLE_QUEUE 0x00000800
#define NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID 0x00001000
#define NDIS_RECEIVE_FLAGS_MORE_NBLS 0x00002000

#define NDIS_RETURN_FLAGS_SINGLE_QUEUE 0x00000002

#ifdef __cplusplus
static_assert(NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 == 16, "net buffer list pool parameters");
#else
_Static_assert(NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 == 16, "net buffer list pool parameters");
#endif

KORVU_EXTERN_C_BEGIN

// A pool of lists for the miniport (NdisHandle: its miniport adapter or
// driver handle), or NULL when none could be had. IRQL <= DISPATCH_LEVEL.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
// Every list of the pool must have been freed first. IRQL <= DISPATCH_LEVEL.
VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
// A list with one net buffer over the MDL chain (DataLength bytes from
// DataOffset on), from a pool that allocates net buffers and no data; NULL
// when none could be had. IRQL <= DISPATCH_LEVEL.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength);
// A list of the pools above, with the net buffer allocated with it; not
// one the protocols still hold. IRQL <= DISPATCH_LEVEL.
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);
// The pool a list came from.
NDIS_HANDLE NdisGetPoolFromNetBufferList(PNET_BUFFER_LIST NetBufferList);

// Indicates received lists to the protocols; NumberOfNetBufferLists is the
// length of the chain. With NDIS_RECEIVE_FLAGS_RESOURCES the lists are the
// miniport's again when the call returns; otherwise NDIS hands each back
// through the miniport's ReturnNetBufferLists handler.
// NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL says whether the caller runs at
// DISPATCH_LEVEL. IRQL <= DISPATCH_LEVEL.
VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists, ULONG ReceiveFlags);

KORVU_EXTERN_C_END

// NblFlags of a received list: what the miniport found in the frame.
#define NDIS_NBL_FLAGS_HD_SPLIT 0x00000100
#define NDIS_NBL_FLAGS_IS_IPV4 0x00000200
#define NDIS_NBL_FLAGS_IS_IPV6 0x00000400
#define NDIS_NBL_FLAGS_IS_TCP 0x00000800
#define NDIS_NBL_FLAGS_IS_UDP 0x00001000
#define NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_HEADER 0x00002000
#define NDIS_NBL_FLAGS_SPLIT_AT_UPPER_LAYER_PROTOCOL_PAYLOAD 0x00004000

// ---------------------------------------------------------------- per-packet information
// Entry TcpIpChecksumNetBufferListInfo: the checksum request of a send or
// the checksum results of a receive, in the pointer-sized entry.
typedef struct _NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG IsIPv4 : 1;
            ULONG IsIPv6 : 1;
            ULONG TcpChecksum : 1;
            ULONG UdpChecksum : 1;
            ULONG IpHeaderChecksum : 1;
            ULONG Reserved : 11;
            ULONG TcpHeaderOffset : 10;
        } Transmit;
        struct {
            ULONG TcpChecksumFailed : 1;
            ULONG UdpChecksumFailed : 1;
            ULONG IpChecksumFailed : 1;
            ULONG TcpChecksumSucceeded : 1;
            ULONG UdpChecksumSucceeded : 1;
            ULONG IpChecksumSucceeded : 1;
            ULONG Loopback : 1;
            ULONG TcpChecksumValueInvalid : 1;
            ULONG IpChecksumValueInvalid : 1;
        } Receive;
        PVOID Value;
    };
} NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO, *PNDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO;

// Entry Ieee8021QNetBufferListInfo: the 802.1Q tag of the frame.
typedef struct _NDIS_NET_BUFFER_LIST_8021Q_INFO {
    union {
        struct {
            UINT32 UserPriority : 3;
            UINT32 CanonicalFormatId : 1;
            UINT32 VlanId : 12;
            UINT32 Reserved : 16;
        } TagHeader;
        PVOID Value;
    };
} NDIS_NET_BUFFER_LIST_8021Q_INFO, *PNDIS_NET_BUFFER_LIST_8021Q_INFO;

// Entry NetBufferListFilteringInfo: the VLAN id and receive queue (or
// vPort) a received frame was filtered to.
typedef struct _NDIS_NET_BUFFER_LIST_FILTERING_INFO {
    union {
        struct {
            USHORT VlanId;
            union {
                USHORT QueueId;
                USHORT VPortId;
            };
        } FilteringInfo;
        PVOID Value;
    };
} NDIS_NET_BUFFER_LIST_FILTERING_INFO, *PNDIS_NET_BUFFER_LIST_FILTERING_INFO;

// Entry TcpLargeSendNetBufferListInfo: the large-send request of a send.
// V1 and V2 share the MSS and TCP header offset; on completion the miniport
// writes the V1 form's TcpPayload (a V2 request keeps only its type bits).
#define NDIS_TCP_LARGE_SEND_OFFLOAD_V1_TYPE 0
#define NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE 1
#define NDIS_TCP_LARGE_SEND_OFFLOAD_IPv4 0
#define NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6 1
typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG Unused : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } Transmit;
        struct {
            ULONG MSS : 20;
            ULONG TcpHeaderOffset : 10;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV1Transmit;
        struct {
            ULONG TcpPayload : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV1TransmitComplete;
        struct {
            ULONG MSS : 20;
            ULONG TcpHeaderOffset : 10;
            ULONG Type : 1;
            ULONG IPVersion : 1;
        } LsoV2Transmit;
        struct {
            ULONG Reserved : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV2TransmitComplete;
        PVOID Value;
    };
} NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO, *PNDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO;

// Entry TcpSendOffloadsSupplementalNetBufferListInfo (NDIS 6.30): where the
// inner headers of an encapsulated packet lie.
typedef struct _NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG IsEncapsulatedPacket : 1;
            ULONG EncapsulationDelta : 1;
            ULONG InnerFrameOffset : 8;
            ULONG InnerIpHeaderRelativeOffset : 6;
            ULONG InnerTransportHeaderRelativeOffset : 10;
            ULONG InnerIsIPv6 : 1;
            ULONG InnerTcpOptionsPresent : 1;
            ULONG Reserved : 4;
        } EncapsulatedPacketOffsets;
        PVOID Value;
    };
} NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO, *PNDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO;

// Entry UdpSegmentationOffloadInfo (NDIS 6.83): the UDP segmentation
// request of a send.
#define NDIS_UDP_SEGMENTATION_OFFLOAD_IPV4 0
#define NDIS_UDP_SEGMENTATION_OFFLOAD_IPV6 1
typedef struct _NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG MSS : 20;
            ULONG UdpHeaderOffset : 10;
            ULONG Reserved : 1;
            ULONG IPVersion : 1;
        } Transmit;
        PVOID Value;
    };
} NDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO, *PNDIS_UDP_SEGMENTATION_OFFLOAD_NET_BUFFER_LIST_INFO;

// NET_BUFFER_LIST_FLAGS: a transmit timestamp is asked for the list's packets.
#define NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT 0x00010000

// ---------------------------------------------------------------- send scatter-gather lists
// NdisMAllocateNetBufferSGList flags: the list maps data the device reads.
#define NDIS_SG_LIST_WRITE_TO_DEVICE 0x00000001

KORVU_EXTERN_C_BEGIN

// Maps the net buffer's data for the device and calls the adapter's
// scatter-gather handler (ProcessSGListHandler) with the list and Context,
// usually before it returns, possibly later. A failure means the handler is
// never called for the net buffer. IRQL == DISPATCH_LEVEL.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                         ULONG Flags, PVOID ScatterGatherListBuffer, ULONG ScatterGatherListBufferSize);
// Gives back a list the handler received for the net buffer.
// IRQL == DISPATCH_LEVEL.
VOID NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST ScatterGatherList,
                              PNET_BUFFER NetBuffer);

KORVU_EXTERN_C_END
