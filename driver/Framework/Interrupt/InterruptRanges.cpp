#include "InterruptRanges.h"

#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "Trace.h"

namespace {

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

}  // namespace

InterruptRanges::InterruptRanges()
{
    Clear();
}

void InterruptRanges::Clear()
{
    RtlZeroMemory(m_ranges, sizeof(m_ranges));
    m_totalMsixMessages = 0;
    m_totalTableEntries = 0;
}

const InterruptRanges::Range* InterruptRanges::RangeOf(ULONG purpose) const
{
    if (!QEL_CHECK(purpose <= kMaxPurpose)) {
        return NULL;
    }
    return &m_ranges[purpose];
}

void InterruptRanges::SetMessageRange(ULONG purpose, ULONG first, ULONG count)
{
    if (!QEL_CHECK(purpose <= kMaxPurpose)) {
        return;
    }
    m_ranges[purpose].purpose = purpose;
    m_ranges[purpose].firstMessage = first;
    m_ranges[purpose].messageCount = count;
}

void InterruptRanges::SetTableEntryRange(ULONG purpose, ULONG first, ULONG count)
{
    if (!QEL_CHECK(purpose <= kMaxPurpose)) {
        return;
    }
    m_ranges[purpose].purpose = purpose;
    m_ranges[purpose].firstTableEntry = first;
    m_ranges[purpose].tableEntryCount = count;
}

ULONG InterruptRanges::GetFirstMessage(ULONG purpose) const
{
    const Range* r = RangeOf(purpose);
    return r != NULL ? r->firstMessage : 0;
}

ULONG InterruptRanges::GetMessageCount(ULONG purpose) const
{
    const Range* r = RangeOf(purpose);
    return r != NULL ? r->messageCount : 0;
}

ULONG InterruptRanges::GetFirstTableEntry(ULONG purpose) const
{
    const Range* r = RangeOf(purpose);
    return r != NULL ? r->firstTableEntry : 0;
}

ULONG InterruptRanges::GetTableEntryCount(ULONG purpose) const
{
    const Range* r = RangeOf(purpose);
    return r != NULL ? r->tableEntryCount : 0;
}

ULONG InterruptRanges::GetPurposeOfMessage(DefinedValue<ULONG> message) const
{
    if (!message.Defined()) {
        return InterruptPurposeNone;
    }
    const ULONG m = message.Value();
    for (ULONG i = 0; i <= InterruptPurposeRdma; ++i) {
        const Range& r = m_ranges[i];
        if (r.messageCount != 0 && m >= r.firstMessage && m - r.firstMessage < r.messageCount) {
            return r.purpose;
        }
    }
    return InterruptPurposeNone;
}

ULONG InterruptRanges::GetIndexInRange(ULONG purpose, ULONG message) const
{
    const Range* r = RangeOf(purpose);
    if (r == NULL) {
        return 0;
    }
    if (!QEL_CHECK(message >= r->firstMessage && message - r->firstMessage < r->messageCount)) {
        return 0;
    }
    return message - r->firstMessage;
}

DefinedValue<ULONG> InterruptRanges::GetMsixTableEntry(ULONG purpose, ULONG n) const
{
    const Range* r = RangeOf(purpose);
    if (r == NULL || n >= r->tableEntryCount ||
        static_cast<ULONG64>(r->firstTableEntry) + r->tableEntryCount > m_totalMsixMessages) {
        return DefinedValue<ULONG>();
    }
    return DefinedValue<ULONG>(r->firstTableEntry + n);
}

ULONG InterruptRanges::GetQueueTableEntry(ULONG purpose, ULONG n) const
{
    const Range* r = RangeOf(purpose);
    if (r == NULL) {
        return 0;
    }
    if (!QEL_CHECK(r->tableEntryCount != 0)) {
        return r->firstTableEntry < m_totalMsixMessages ? r->firstTableEntry : 0;
    }
    const DefinedValue<ULONG> msixTableEntry(r->firstTableEntry + n % r->tableEntryCount);
    if (!QEL_CHECK(msixTableEntry.Value() < GetTotalMsixMessages())) {
        return r->firstTableEntry < m_totalMsixMessages ? r->firstTableEntry : 0;
    }
    return msixTableEntry.Value();
}

void InterruptRanges::SetSingleMessagePlan()
{
    Clear();
    SetMessageRange(InterruptPurposeQueues, 0, 1);
    SetTableEntryRange(InterruptPurposeQueues, 0, 1);
    SetTotalMsixMessages(1);
    SetTotalTableEntries(1);
}

void InterruptRanges::Compute(DeviceResourceContext& device)
{
    Clear();
    SetMessageRange(InterruptPurposeOtherCauses, 0, 1);
    SetTableEntryRange(InterruptPurposeOtherCauses, 0, 1);

    RdmaConfiguration* rdma = device.GetRdmaConfiguration();
    const BOOLEAN rdmaVectors =
        DriverNdisVersion() >= kNdisVersion630 && rdma != NULL && rdma->UsesDedicatedVectors();

    const ULONG queueMessages = device.GetFilterProcessorInfo().GetRssProcessorCount();
    const ULONG queueEntries = rdmaVectors ? device.GetNumRssQueues() : device.GetQueueVectorLimit();
    SetMessageRange(InterruptPurposeQueues, 1, queueMessages);
    SetTableEntryRange(InterruptPurposeQueues, 1, queueEntries);

    // No more completion-event queues than processor cores.
    const SystemProcessorInfo& addDeviceInfo = device.GetSystemProcessorInfo();
    const ULONG cores = addDeviceInfo.GetCoreCount();
    if (rdma != NULL && cores < rdma->GetCeqCount()) {
        rdma->SetCeqCount(static_cast<USHORT>(cores));
    }

    ULONG rdmaCount = 0;
    if (rdmaVectors) {
        rdmaCount = rdma->GetCeqCount();
        const ULONG used = 1 + queueEntries;
        const ULONG offered = device.GetOfferedMessageCount();
        const ULONG left = offered > used ? offered - used : 0;
        rdmaCount = Smaller(rdmaCount, left);
        if (rdmaCount != 0) {
            rdmaCount = Smaller(rdmaCount, addDeviceInfo.GetRssProcessorCount());
        }
        SetMessageRange(InterruptPurposeRdma, 1 + queueMessages, rdmaCount);
        SetTableEntryRange(InterruptPurposeRdma, 1 + queueEntries, rdmaCount);
    }
    SetTotalMsixMessages(1 + queueMessages + rdmaCount);
    SetTotalTableEntries(1 + queueEntries + rdmaCount);
}
