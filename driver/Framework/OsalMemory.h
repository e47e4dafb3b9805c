// Pool and shared-memory services, and the send-path DSCP peek.
//
// Pool memory is always returned zero-filled. The newer kernel and NDIS
// routines are looked up at run time (OsalRoutines) with a fall-back to the
// older ones, so one image runs from NDIS 6.20 to 6.85.
#pragma once

#include <ndis.h>

#include "DataCenterBridgingConfiguration.h"
#include "SharedMemoryBlock.h"
#include "SharedMemoryRequest.h"
#include "SwPacket.h"

// Pool tags of object memory and of scatter-gather list buffers.
constexpr ULONG OsalMakeTag(char a, char b, char c, char d)
{
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}
constexpr ULONG kOsalObjectTag = OsalMakeTag('K', 'v', 'O', 'b');
constexpr ULONG kOsalSgListTag = OsalMakeTag('K', 'v', 'S', 'g');

// OsalAllocateObject types.
enum OsalObjectAllocation : ULONG {
    OsalObjectFromPool = 1,   // fresh zero-filled pool memory
    OsalObjectInPlace = 2,    // zero-fill the block the caller owns
};

PVOID OsalAllocatePool(SIZE_T size, ULONG tag, EX_POOL_PRIORITY priority, POOL_TYPE poolType);
PVOID OsalAllocateObject(SIZE_T size, PVOID block, ULONG type);
void OsalFreePool(PVOID p);

// Scatter-gather list buffer bytes for a request: one element per 4096-byte
// page plus one when the list is kept, one element otherwise.
ULONG OsalSgListBufferLength(ULONG length, ULONG scatterGather);

NTSTATUS OsalAllocateSharedMemory(NDIS_HANDLE miniportHandle, const SharedMemoryRequest* request,
                                  SharedMemoryBlock* block);
NTSTATUS OsalAllocateSharedMemoryBlock(NDIS_HANDLE miniportHandle, SharedMemoryBlock* block, ULONG length,
                                       ULONG numaNode);
void OsalFreeSharedMemory(NDIS_HANDLE miniportHandle, SharedMemoryBlock* block);

NDIS_SHARED_MEMORY_USAGE OsalSharedMemoryUsage(ULONG kind, BOOLEAN queueSpecific, BOOLEAN split);

// EtherTypes the DSCP peek derives a priority for.
constexpr USHORT kEtherTypeIpv4 = 0x0800;
constexpr USHORT kEtherTypeIpv6 = 0x86DD;

// Reads the EtherType and, for IPv4 and IPv6 with "UseDSCPAsUP" on, the
// user priority of a send packet from the first bytes of its MDL chain.
// Reads only bytes the MDLs describe; a missing byte or mapping leaves the
// priority (and the EtherType) as they were.
void ParseEtherTypeAndDscpPriority(const DataCenterBridgingConfiguration* dcb, PNET_BUFFER netBuffer,
                                   SwPacket* packet, USHORT* etherType);

// Writes the priority of the IP header whose first byte is data[position]
// (the following byte must be readable too) into the low three bits of the
// packet's priority.
void DscpToUserPriority(const UCHAR* data, ULONG position, SwPacket* packet);
