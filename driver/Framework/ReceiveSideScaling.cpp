#include "ReceiveSideScaling.h"

#include "OsalMemory.h"
#include "Trace.h"

ReceiveSideScaling::~ReceiveSideScaling()
{
    FreeRssParams(&m_defaultParams);
}

NTSTATUS ReceiveSideScaling::Initialize()
{
    return EnsureTableBuffers(&m_defaultParams, 0) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void ReceiveSideScaling::FreeRssParams(RssParameters* params)
{
    if (params == NULL) {
        return;
    }
    OsalFreePool(params->CpuToQueueTable);
    OsalFreePool(params->HashToCpuTable);
    params->CpuToQueueTable = NULL;
    params->HashToCpuTable = NULL;
    params->HashToQueueTable = NULL;
    params->TableBufferBytes = 0;
    params->IndirectionTableEntries = 0;
    params->IndirectionTableInitialized = FALSE;
}

BOOLEAN ReceiveSideScaling::AllocatePerProcessorArray(PUCHAR* destination, ULONG elementSize, UCHAR fill)
{
    if (!QEL_CHECK(destination != NULL) || !QEL_CHECK(*destination == nullptr) || !QEL_CHECK(elementSize != 0)) {
        return FALSE;
    }
    const ULONG processors = NdisGroupActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const ULONG arraySize = elementSize * processors;
    if (!QEL_CHECK(arraySize != 0)) {
        return FALSE;
    }
    m_numActiveProcessors = processors;
    PUCHAR array = static_cast<PUCHAR>(OsalAllocatePool(arraySize, kRssCpuToQueueTag, NormalPoolPriority,
                                                        NonPagedPoolNx));
    if (array == NULL) {
        return FALSE;
    }
    RtlFillMemory(array, arraySize, fill);
    *destination = array;
    return TRUE;
}

BOOLEAN ReceiveSideScaling::EnsureTableBuffers(RssParameters* params, ULONG capacity)
{
    if (!QEL_CHECK(params != NULL)) {
        return FALSE;
    }
    if (params->CpuToQueueTable == NULL) {
        FreeRssParams(params);
        if (!AllocatePerProcessorArray(&params->CpuToQueueTable, 1, RssParameters::kNoQueue)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for the CPU-to-queue bytes");
            return FALSE;
        }
        params->IndirectionTableInitialized = TRUE;
    }
    if (static_cast<ULONG>(params->TableBufferBytes) / 2 >= capacity) {
        return TRUE;
    }
    const ULONG bytes = 2 * capacity;
    PUCHAR buffer = static_cast<PUCHAR>(OsalAllocatePool(bytes, kRssTableTag, NormalPoolPriority, NonPagedPoolNx));
    if (buffer == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for an RSS table of %u entries", capacity);
        return FALSE;
    }
    OsalFreePool(params->HashToCpuTable);
    params->HashToCpuTable = buffer;
    params->HashToQueueTable = buffer + capacity;
    params->TableBufferBytes = static_cast<USHORT>(bytes);
    return TRUE;
}
