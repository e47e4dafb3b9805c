/*
 * Reads the entries of a LAN completion ring and hands the ring to the device. The constructor or
 * SetSizeInBytes fixes the entry count, SetBaseAddress supplies the memory, and Initialize then
 * clears that memory and writes the queue context. After that GetNextEntry is called until it
 * returns FALSE; head and expected phase are its whole position, so both restart together in
 * Initialize.
 */
#include "CompletionRingQel.h"

#include "AdapterContext.h"
#include "LanCompletionEntry.h"
#include "Trace.h"
#include "TransmitConfiguration.h"

namespace {

// "LanCompletionQueueDescriptorCount" when the adapter has no transmit
// settings.
constexpr ULONG kDefaultDescriptorBytes = 1280;

ULONG ConfiguredDescriptorBytes(const AdapterContext* adapter)
{
    return adapter != NULL && adapter->TransmitConfiguration != NULL
               ? adapter->TransmitConfiguration->GetLanCompletionQueueDescriptorCount()
               : kDefaultDescriptorBytes;
}

}  // namespace

ULONG CompletionRingQel::EntryCountForBytes(ULONG bytes)
{
    ULONG entries = bytes / kSizeBytesPerEntry;
    if (entries > kMaxEntryCount) {
        entries = kMaxEntryCount;
    }
    ULONG power = 0;
    // Finds the highest bit not above entries: 1280 bytes give 80 entries, so the loop keeps 64
    // and stops at 128. A shift past bit 31 yields 0, which also ends it; with no entries the
    // result stays 0.
    for (ULONG bit = 1; bit != 0 && bit <= entries; bit <<= 1) {
        power = bit;
    }
    return power;
}

CompletionRingQel::CompletionRingQel(AdapterContext* adapter)
    : CompletionRing(adapter), m_base(NULL), m_initialized(FALSE), m_entryCount(0), m_head(0),
      m_expectedPhase(kCompletionRingInitialPhase), m_context()
{
    m_entryCount = EntryCountForBytes(ConfiguredDescriptorBytes(adapter));
    m_context.flag_96 = kCompletionRingInitialPhase;
    m_context.func_type = QEL_CQ_FUNC_PF;
}

// The size is rounded as well: after 1280 bytes GetSizeInBytes reports 64 entries, 1024 bytes.
void CompletionRingQel::SetSizeInBytes(ULONG bytes) { m_entryCount = EntryCountForBytes(bytes); }

BOOLEAN CompletionRingQel::GetNextEntry(PUSHORT queueNumber, PUSHORT descriptorIndex)
{
    if (m_base == NULL || m_entryCount == 0 || m_head >= m_entryCount) {
        return FALSE;
    }
    const volatile UCHAR* at = m_base + static_cast<SIZE_T>(m_head) * LanCompletionEntry::kSize;
    // The phase byte first: the device writes it last.
    if (at[LanCompletionEntry::kPhaseOffset] != m_expectedPhase) {
        return FALSE;
    }
    const LanCompletionEntry entry = LanCompletionEntry::Read(at);
    *queueNumber = entry.queueNumber;
    *descriptorIndex = entry.descriptorIndex;
    // The mask works because the count is a power of two: with 64 entries, head 63 goes to 64 & 63
    // = 0, and the expected phase turns from 1 to 0 for the next lap.
    m_head = (m_head + 1) & (m_entryCount - 1);
    if (m_head == 0) {
        m_expectedPhase ^= 1;
    }
    return TRUE;
}

NTSTATUS CompletionRingQel::Initialize()
{
    if (m_initialized) {
        return STATUS_SUCCESS;
    }
    if (!QEL_CHECK(m_adapter != NULL)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (m_base == NULL || m_entryCount == 0) {
        // A context without a ring would send the device's entries nowhere.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "completion ring %u: no ring memory, context not written", m_index);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Head, phase and zeroed entries belong together: phase byte 0 differs from the expected 1, so
    // the ring starts out empty.
    m_head = 0;
    m_expectedPhase = kCompletionRingInitialPhase;
    // Entries of an earlier device life would read as written in this lap.
    RtlZeroMemory(m_base, static_cast<SIZE_T>(m_entryCount) * LanCompletionEntry::kSize);
    RtlZeroMemory(&m_context, sizeof(m_context));
    m_context.base = GetRingDmaAddress();
    m_context.len = m_entryCount;
    m_context.flag_96 = kCompletionRingInitialPhase;
    m_context.func_type = QEL_CQ_FUNC_PF;
    const int ret = qel_write_cq_ctx(&m_adapter->m_hw, &m_context, m_index);
    if (ret != 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "completion ring %u: context not written (%d)", m_index, ret);
        return STATUS_UNSUCCESSFUL;
    }
    // Set only after the write succeeded, so a failed Initialize can be called again;
    // ForgetContext clears it to force a new write.
    m_initialized = TRUE;
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                       "completion ring %u: %u entries at 0x%llX", m_index, m_entryCount,
                       static_cast<unsigned long long>(m_context.base));
    return STATUS_SUCCESS;
}
