#include "ReceiveBuffer.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "ReceiveData.h"
#include "ReceiveSettings.h"
#include "RxBuffer.h"
#include "Trace.h"
#include "VmqConfiguration.h"

ULONG ReceiveBuffer::ComputeBufferSize(const AdapterContext* adapter) const
{
    const ReceiveSettings settings = ReceiveSettings::Of(adapter);
    const AdapterConfiguration* config = adapter != NULL ? adapter->AdapterConfiguration : NULL;
    const ULONG frame = config != NULL ? config->GetJumboPacket() : 1514;
    const ULONG encap = config != NULL ? config->GetEncapOverhead() : 0;
    return ComputeBufferSize(frame, encap, settings.chaining,
                             settings.storeBadPackets || settings.padReceiveBuffer ? TRUE : FALSE);
}

ULONG ReceiveBuffer::ComputeBufferSize(ULONG frame, ULONG encap, BOOLEAN chaining, BOOLEAN powerOfTwo)
{
    if (chaining) {
        return kChainedBufferSize;
    }
    const ULONG x = frame + encap;
    ULONG size;
    if (powerOfTwo) {
        size = x <= 2040 ? 2048 : x <= 4088 ? 4096 : x <= 8184 ? 8192 : 16384;
    } else {
        size = x + kFrameSlack;
    }
    // The device takes the size in units of 128 bytes, in 7 bits: a size it
    // cannot describe would be cut short (or become 0).
    size = (size + kBufferAlignment - 1) & ~(kBufferAlignment - 1);
    return size < kMaxBufferSize ? size : kMaxBufferSize;
}

ULONG ReceiveBuffer::GetBufferSpan(const ReceiveData* queue, ULONG* pad) const
{
    ULONG p = m_bufferPad;
    if (queue != NULL && queue->IsHeaderDataSplitEnabled()) {
        // The header area in front of the data: room for a header copied
        // back when the queue does not deliver split.
        const AdapterContext* adapter = queue->GetAdapter();
        const BOOLEAN legacy =
            adapter != NULL && adapter->VmqConfiguration != NULL && adapter->VmqConfiguration->IsVmqActiveLegacy();
        p = queue->m_headerBuffers.GetHeaderAreaSize() + (legacy ? m_bufferPad : 0);
    }
    if (pad != NULL) {
        *pad = p;
    }
    return m_bufferSize + p;
}

NDIS_STATUS ReceiveBuffer::CreateMdl(ReceiveData* queue, RxBuffer* buffer)
{
    PMDL mdl =
        NdisAllocateMdl(queue->GetAdapter()->m_miniportAdapterHandle, buffer->DataMemory.VirtualAddress, m_bufferSize);
    if (mdl == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    buffer->NdisMdl.Mdl = mdl;
    buffer->NdisMdl.MdlByteOffset = MmGetMdlByteOffset(mdl);
    buffer->NdisMdl.MdlStartVa = mdl->StartVa;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveBuffer::Create(ULONG index, ReceiveData* queue, RxBuffer** buffer)
{
    if (!QEL_CHECK(buffer != NULL && queue != NULL)) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *buffer = NULL;
    RxBuffer* b =
        static_cast<RxBuffer*>(OsalAllocatePool(RxBuffer::kAllocationBytes, kTag, NormalPoolPriority, NonPagedPoolNx));
    if (b == NULL) {
        // Under memory pressure, not a broken invariant: traced, not checked.
        KORVU_TRACE_TAGGED(queue->GetAdapter()->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: no record for buffer %u", queue->m_queueIndex, index);
        return NDIS_STATUS_RESOURCES;
    }
    NDIS_STATUS status = queue->m_bufferPool.CarveBuffer(index, queue, b);
    if (status == NDIS_STATUS_SUCCESS) {
        status = CreateMdl(queue, b);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        OsalFreePool(b);
        return status;
    }
    *buffer = b;
    return NDIS_STATUS_SUCCESS;
}

void ReceiveBuffer::Destroy(ReceiveData* queue, RxBuffer* buffer)
{
    (void)queue;
    if (buffer == NULL) {
        return;
    }
    if (buffer->NdisMdl.Mdl != NULL) {
        NdisAdjustMdlLength(buffer->NdisMdl.Mdl, m_bufferSize);
        NdisFreeMdl(buffer->NdisMdl.Mdl);
        buffer->NdisMdl.Mdl = NULL;
    }
    OsalFreePool(buffer);
}
