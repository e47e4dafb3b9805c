#include "ReceivePacketArray.h"

NTSTATUS ReceivePacketArray::Allocate(ULONG count)
{
    if (m_packets != NULL) {
        return STATUS_SUCCESS;
    }
    if (count == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_packets = static_cast<RxPacket**>(
        OsalAllocatePool(static_cast<SIZE_T>(count) * sizeof(RxPacket*), kTag, HighPoolPriority, NonPagedPoolNx));
    if (m_packets == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_count = count;
    return STATUS_SUCCESS;
}

void ReceivePacketArray::Free()
{
    if (m_packets != NULL) {
        OsalFreePool(m_packets);
    }
    m_packets = NULL;
    m_count = 0;
}
