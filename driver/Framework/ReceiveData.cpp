#include "ReceiveData.h"

#include "AdapterContext.h"
#include "HeaderDataSplitConfiguration.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "ReceiveConfiguration.h"
#include "Trace.h"

ReceiveData::ReceiveData(AdapterContext* adapter, ULONG type, ULONG index)
    : QueueData(type, index),
      m_adapter(adapter),
      m_descriptorCount(0),
      m_packetCount(0),
      m_bufferCount(0),
      m_headerBufferCount(0),
      m_dataBufferSize(kDefaultDataBufferSize),
      m_packetsHeldByHost(0),
      m_ring()
{
    ClearResourceBlock();
}

void ReceiveData::Configure()
{
    const ReceiveConfiguration* receive = m_adapter != NULL ? m_adapter->ReceiveConfiguration : NULL;
    const ULONG ring = receive != NULL ? receive->GetReceiveBuffers() : ReceiveConfiguration::kDefaultReceiveBuffers;
    const HeaderDataSplitConfiguration* split = m_adapter != NULL ? m_adapter->HeaderSplitConfiguration : NULL;
    m_descriptorCount = ring;
    m_packetCount = ring;
    m_bufferCount = ring;
    m_headerBufferCount = split != NULL && split->GetHeaderDataSplit() != 0 ? ring : 0;
    m_queueState = QueueState::Assigned;
}

NTSTATUS ReceiveData::Allocate()
{
    if (m_ring.IsAllocated() && m_packets.IsAllocated()) {
        return STATUS_SUCCESS;
    }
    if (m_adapter == NULL || m_descriptorCount == 0) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_ring.IsAllocated()) {
        status = OsalAllocateSharedMemoryBlock(m_adapter->m_miniportAdapterHandle, &m_ring,
                                               m_descriptorCount * kDescriptorBytes, 0);
    }
    if (NT_SUCCESS(status)) {
        status = m_packets.Allocate(m_packetCount != 0 ? m_packetCount : m_descriptorCount);
    }
    if (!NT_SUCCESS(status)) {
        Free();
        return status;
    }
    m_descriptors.SetTailPosition(0);
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "receive queue %u: ring of %u descriptors and its packet array (buffer pool and packets not "
                       "in the driver yet)",
                       m_queueIndex, m_descriptorCount);
    return STATUS_SUCCESS;
}

void ReceiveData::Free()
{
    if (m_ring.IsAllocated() && m_adapter != NULL) {
        OsalFreeSharedMemory(m_adapter->m_miniportAdapterHandle, &m_ring);
    }
    m_ring.Clear();
    m_packets.Free();
}

void ReceiveData::WaitForNdisReturns()
{
    while (InterlockedCompareExchange(&m_packetsHeldByHost, 0, 0) != 0) {
        OsalDelayMs(kReturnPollMs, TRUE);
    }
}
