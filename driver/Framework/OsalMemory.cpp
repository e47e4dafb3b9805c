#include "OsalMemory.h"

#include "OsalRoutines.h"
#include "Trace.h"

namespace {

constexpr OsalRoutineName kExAllocatePool3("ExAllocatePool3");

// Asks the older pool routine for zeroed memory where the system supports it.
constexpr ULONG kPoolZeroAllocation = 0x400;

OsalExAllocatePool3Routine LookUpExAllocatePool3()
{
    if (InterlockedCompareExchange(&g_osalRoutines.exAllocatePool3LookedUp, 0, 0) == 0) {
        // Racers on the first call both store the same pointer.
        UNICODE_STRING name = kExAllocatePool3.AsUnicodeString();
        g_osalRoutines.exAllocatePool3 =
            reinterpret_cast<OsalExAllocatePool3Routine>(MmGetSystemRoutineAddress(&name));
        InterlockedExchange(&g_osalRoutines.exAllocatePool3LookedUp, 1);
    }
    return g_osalRoutines.exAllocatePool3;
}

bool UseNdisSharedMemoryRoutines()
{
    return g_osalRoutines.ndisAllocateSharedMemory != NULL && g_osalRoutines.ndisFreeSharedMemory != NULL;
}

}  // namespace

PVOID OsalAllocatePool(SIZE_T size, ULONG tag, EX_POOL_PRIORITY priority, POOL_TYPE poolType)
{
    PVOID p;
    const OsalExAllocatePool3Routine allocatePool3 = LookUpExAllocatePool3();
    if (allocatePool3 != NULL) {
        POOL_EXTENDED_PARAMETER parameter;
        RtlZeroMemory(&parameter, sizeof(parameter));
        parameter.Type = PoolExtendedParameterPriority;
        parameter.Priority = priority;
        const POOL_FLAGS flags = poolType == NonPagedPoolNx ? POOL_FLAG_NON_PAGED : POOL_FLAG_PAGED;
        p = allocatePool3(flags, size, tag, &parameter, 1);
    } else {
        p = ExAllocatePoolWithTagPriority(static_cast<POOL_TYPE>(poolType | kPoolZeroAllocation), size, tag, priority);
    }
    if (p != NULL) {
        RtlZeroMemory(p, size);
    }
    return p;
}

PVOID OsalAllocateObject(SIZE_T size, PVOID block, ULONG type)
{
    switch (type) {
    case OsalObjectFromPool:
        return OsalAllocatePool(size, kOsalObjectTag, HighPoolPriority, NonPagedPoolNx);
    case OsalObjectInPlace:
        if (block == NULL) {
            return NULL;
        }
        RtlZeroMemory(block, size);
        return block;
    default:
        return NULL;
    }
}

void OsalFreePool(PVOID p)
{
    if (p != NULL) {
        ExFreePoolWithTag(p, 0);
    }
}

ULONG OsalSgListBufferLength(ULONG length, ULONG scatterGather)
{
    const ULONG elements = scatterGather != 0 ? (length >> 12) + 1 : 1;
    return elements * static_cast<ULONG>(sizeof(SCATTER_GATHER_ELEMENT)) +
           static_cast<ULONG>(FIELD_OFFSET(SCATTER_GATHER_LIST, Elements));
}

NDIS_SHARED_MEMORY_USAGE OsalSharedMemoryUsage(ULONG kind, BOOLEAN queueSpecific, BOOLEAN split)
{
    switch (kind) {
    case SharedMemoryRequest::KindGeneral:
    case SharedMemoryRequest::KindDefault:
        return NdisSharedMemoryUsageOther;
    case SharedMemoryRequest::KindReceiveHeader:
        if (!split) {
            return NdisSharedMemoryUsageReceive;
        }
        return queueSpecific ? NdisSharedMemoryUsageReceiveLookahead : NdisSharedMemoryUsageReceiveHeader;
    case SharedMemoryRequest::KindReceiveData:
        if (!split) {
            return NdisSharedMemoryUsageReceive;
        }
        return queueSpecific ? NdisSharedMemoryUsageReceivePostLookahead : NdisSharedMemoryUsageReceiveData;
    default:
        return NdisSharedMemoryUsageUndefined;
    }
}

namespace {

NTSTATUS AllocateThroughNdisRoutine(NDIS_HANDLE miniportHandle, const SharedMemoryRequest* request,
                                    SharedMemoryBlock* block)
{
    NDIS_SHARED_MEMORY_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    if (OsalNdisVersion() >= NDIS_RUNTIME_VERSION_630) {
        parameters.Header.Revision = NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2;
        parameters.Header.Size = NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2;
        parameters.VPortId = request->vPortId;
    } else {
        parameters.Header.Revision = NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1;
        parameters.Header.Size = NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1;
    }
    parameters.Flags = request->scatterGather == 0 ? NDIS_SHARED_MEM_PARAMETERS_CONTIGOUS : 0;
    parameters.QueueId = request->queueSpecific ? request->queueId : 0;
    parameters.PreferredNode = request->numaNode;
    parameters.Length = request->length;
    parameters.Usage = OsalSharedMemoryUsage(request->kind, request->queueSpecific, request->split);

    const ULONG listLength = OsalSgListBufferLength(request->length, request->scatterGather);
    PSCATTER_GATHER_LIST list =
        static_cast<PSCATTER_GATHER_LIST>(OsalAllocatePool(listLength, kOsalSgListTag, NormalPoolPriority, NonPagedPoolNx));
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    parameters.SGListBufferLength = listLength;
    parameters.SGListBuffer = list;

    NDIS_HANDLE allocationHandle = NULL;
    const NDIS_STATUS status = g_osalRoutines.ndisAllocateSharedMemory(miniportHandle, &parameters, &allocationHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        if (status == NDIS_STATUS_RESOURCES) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "Shared memory of %u bytes (kind %u, node %u) not allocated: INSUFFICIENT_RESOURCES",
                      request->length, request->kind, request->numaNode);
        } else {
            QEL_TRACE(TRACE_LEVEL_ERROR, "Shared memory of %u bytes (kind %u, node %u) not allocated: status 0x%08X",
                      request->length, request->kind, request->numaNode, static_cast<ULONG>(status));
        }
        OsalFreePool(list);
        return status;
    }

    block->m_physicalAddress = static_cast<ULONG64>(list->Elements[0].Address.QuadPart);
    block->m_virtualAddress = parameters.VirtualAddress;
    block->m_memSize = parameters.Length;
    block->m_allocationHandle = allocationHandle;
    block->m_sharedMemoryHandle = parameters.SharedMemoryHandle;
    block->m_reserved = 0;
    if (request->scatterGather != 0) {
        block->m_sgListBuffer = list;
    } else {
        block->m_sgListBuffer = NULL;
        OsalFreePool(list);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AllocateLegacy(NDIS_HANDLE miniportHandle, const SharedMemoryRequest* request, SharedMemoryBlock* block)
{
    PVOID virtualAddress = NULL;
    NDIS_PHYSICAL_ADDRESS physicalAddress;
    physicalAddress.QuadPart = 0;
    NdisMAllocateSharedMemory(miniportHandle, request->length, FALSE, &virtualAddress, &physicalAddress);
    if (virtualAddress == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    block->m_physicalAddress = static_cast<ULONG64>(physicalAddress.QuadPart);
    block->m_virtualAddress = virtualAddress;
    block->m_memSize = request->length;
    block->m_allocationHandle = NULL;
    block->m_sharedMemoryHandle = NULL;
    block->m_reserved = 0;
    block->m_sgListBuffer = NULL;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OsalAllocateSharedMemory(NDIS_HANDLE miniportHandle, const SharedMemoryRequest* request,
                                  SharedMemoryBlock* block)
{
    if (request == NULL || block == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (UseNdisSharedMemoryRoutines()) {
        return AllocateThroughNdisRoutine(miniportHandle, request, block);
    }
    return AllocateLegacy(miniportHandle, request, block);
}

NTSTATUS OsalAllocateSharedMemoryBlock(NDIS_HANDLE miniportHandle, SharedMemoryBlock* block, ULONG length,
                                       ULONG numaNode)
{
    SharedMemoryRequest request;
    RtlZeroMemory(&request, sizeof(request));
    request.length = length;
    request.kind = SharedMemoryRequest::KindDefault;
    request.numaNode = numaNode;
    return OsalAllocateSharedMemory(miniportHandle, &request, block);
}

void OsalFreeSharedMemory(NDIS_HANDLE miniportHandle, SharedMemoryBlock* block)
{
    if (block == NULL || block->m_virtualAddress == NULL) {
        return;
    }
    // A block is freed through the path that allocated it: only the NDIS
    // routine hands out an allocation handle.
    if (block->m_allocationHandle != NULL || block->m_sgListBuffer != NULL) {
        if (block->m_sgListBuffer != NULL) {
            OsalFreePool(block->m_sgListBuffer);
            block->m_sgListBuffer = NULL;
        }
        if (block->m_allocationHandle != NULL && g_osalRoutines.ndisFreeSharedMemory != NULL) {
            g_osalRoutines.ndisFreeSharedMemory(miniportHandle, block->m_allocationHandle);
            block->m_allocationHandle = NULL;
        }
    } else {
        NDIS_PHYSICAL_ADDRESS physicalAddress;
        physicalAddress.QuadPart = static_cast<LONGLONG>(block->m_physicalAddress);
        NdisMFreeSharedMemory(miniportHandle, block->m_memSize, FALSE, block->m_virtualAddress, physicalAddress);
    }
    block->m_virtualAddress = NULL;
}

// ---------------------------------------------------------------- DSCP peek

namespace {

constexpr ULONG kEtherTypeOffset = 12;  // bytes 12 and 13
constexpr ULONG kIpHeaderOffset = 14;   // bytes 14 and 15
constexpr USHORT kLargestLength = 0x5FF; // values up to this are lengths, not EtherTypes

bool IsIpEtherType(USHORT etherType)
{
    return etherType == kEtherTypeIpv4 || etherType == kEtherTypeIpv6;
}

const UCHAR* MapMdl(PMDL mdl)
{
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return static_cast<const UCHAR*>(mdl->MappedSystemVa);
    }
    return static_cast<const UCHAR*>(MmMapLockedPagesSpecifyCache(
        mdl, KernelMode, MmCached, NULL, FALSE, NormalPagePriority | MdlMappingNoExecute));
}

}  // namespace

void DscpToUserPriority(const UCHAR* data, ULONG position, SwPacket* packet)
{
    const UCHAR first = data[position];
    UCHAR priority;
    switch (first >> 4) {
    case 4:
        priority = static_cast<UCHAR>(data[position + 1] >> 5);  // top three bits of the TOS
        break;
    case 6:
        priority = static_cast<UCHAR>((first >> 1) & 7);  // top three bits of the traffic class
        break;
    default:
        return;
    }
    packet->m_priority = static_cast<UCHAR>((packet->m_priority & ~7u) | priority);
}

// 1. A known EtherType that is not IPv4 or IPv6, or "UseDSCPAsUP" off,
//    needs no look at the packet.
// 2. Map the current MDL and start at the current offset.
// 3. The Ethernet header lies in that MDL: read the EtherType; derive the
//    priority when DSCP is used, the EtherType is IPv4 or IPv6 and bytes 14
//    and 15 lie in the MDL too.
// 4. The header spans MDLs: with DSCP in use, walk the chain, mapping each
//    MDL, and gather bytes 12 and 13 wherever they lie; the EtherType they
//    give must be IPv4 or IPv6 for a priority, but is not handed back. In the
//    MDL that holds byte 15 derive the priority when byte 14 lies in the
//    same MDL.
void ParseEtherTypeAndDscpPriority(const DataCenterBridgingConfiguration* dcb, PNET_BUFFER netBuffer,
                                   SwPacket* packet, USHORT* etherType)
{
    if (dcb == NULL || netBuffer == NULL || packet == NULL || etherType == NULL) {
        return;
    }
    const bool useDscp = dcb->GetUseDscpAsUp() != 0;
    if (*etherType > kLargestLength && (!useDscp || !IsIpEtherType(*etherType))) {
        return;
    }

    PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer);
    if (mdl == NULL) {
        return;
    }
    const UCHAR* mapped = MapMdl(mdl);
    if (mapped == NULL) {
        return;
    }
    const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    const ULONG byteCount = MmGetMdlByteCount(mdl);
    if (offset > byteCount) {
        return;
    }
    const UCHAR* data = mapped + offset;
    ULONG avail = byteCount - offset;

    if (avail >= kIpHeaderOffset) {
        const USHORT type = static_cast<USHORT>((data[kEtherTypeOffset] << 8) | data[kEtherTypeOffset + 1]);
        *etherType = type;
        if (!useDscp || !IsIpEtherType(type) || avail < kIpHeaderOffset + 2) {
            return;
        }
        DscpToUserPriority(data, kIpHeaderOffset, packet);
        return;
    }
    if (!useDscp) {
        return;
    }

    UCHAR typeBytes[2] = {0, 0};
    ULONG typeBytesRead = 0;
    ULONG before = 0;  // packet bytes in the MDLs before `data`
    for (;;) {
        const ULONG end = before + avail;  // packet bytes up to the end of this MDL
        // Bytes 12 and 13 that this MDL holds; the earlier MDLs held the ones below `before`.
        for (ULONG i = kEtherTypeOffset + typeBytesRead; i < kEtherTypeOffset + 2 && i < end; ++i) {
            typeBytes[typeBytesRead++] = data[i - before];
            // Only gates the priority: the caller's EtherType stays as it
            // was on this path.
            if (typeBytesRead == 2 && !IsIpEtherType(static_cast<USHORT>((typeBytes[0] << 8) | typeBytes[1]))) {
                return;
            }
        }
        if (end > kIpHeaderOffset + 1) {
            // This MDL holds byte 15 (and, having passed step 3, bytes 12 and 13 are read).
            if (before <= kIpHeaderOffset) {
                DscpToUserPriority(data, kIpHeaderOffset - before, packet);
            }
            return;
        }
        before = end;
        mdl = mdl->Next;
        if (mdl == NULL) {
            return;
        }
        data = MapMdl(mdl);
        if (data == NULL) {
            return;
        }
        avail = MmGetMdlByteCount(mdl);
    }
}
