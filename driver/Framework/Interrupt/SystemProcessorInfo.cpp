/*
 * Fetches up to three NDIS processor records into pool buffers and answers lookups on them.
 * QueryProcessorInformation drops the old buffers and runs the three queries, each of which stores
 * its buffer in a member only once the query has succeeded. Table lookups go through RssEntry and
 * ProcessorEntry, which check an entry against the stored buffer size. A missing buffer is a
 * normal state that yields an undefined CpuNumber, kNoNumaNode or a fallback count. Pointers into
 * the buffers are good only until Release, which the next query and the destructor also run.
 */
#include "SystemProcessorInfo.h"

#include "DriverGlobals.h"
#include "OsalMemory.h"
#include "Trace.h"

namespace {

constexpr ULONG kProcessorInfoTag = OsalMakeTag('K', 'v', 'P', 'i');

// The memory is non-paged, so the records can be read at raised IRQL, and it is not executable.
// The tag must stay the one FreeInfo frees with.
PVOID AllocateInfo(SIZE_T size)
{
    return OsalAllocatePool(size, kProcessorInfoTag, NormalPoolPriority, NonPagedPoolNx);
}

// Takes the pointer by reference and sets it to NULL, so a second call on the same member, such as
// Release followed by the destructor, does nothing.
template <class T>
void FreeInfo(T*& buffer)
{
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, kProcessorInfoTag);
        buffer = NULL;
    }
}

ULONG CountBits(KAFFINITY mask)
{
    ULONG count = 0;
    // Each pass clears the lowest set bit, so the loop runs once per set bit: 1011 becomes 1010,
    // 1000, then 0, giving 3. An empty mask gives 0.
    for (; mask != 0; mask &= mask - 1) {
        ++count;
    }
    return count;
}

BOOLEAN SameProcessor(const PROCESSOR_NUMBER& a, const PROCESSOR_NUMBER& b)
{
    return a.Group == b.Group && a.Number == b.Number;
}

// The bytes [offset, offset + length) lie within an answer of `size` bytes.
BOOLEAN Within(SIZE_T size, ULONG64 offset, ULONG64 length)
{
    // The subtraction comes after the test of offset, so it cannot wrap, whereas offset + length
    // could. With size 100, offset 90 and length 16, only 10 bytes are left and the answer is
    // FALSE.
    return offset <= size && length <= size - offset;
}

}  // namespace

SystemProcessorInfo::SystemProcessorInfo()
    : m_activeProcessorCount(0),
      m_deviceOrdinal(0),
      m_processorInfoEx(NULL),
      m_processorInfoExSize(0),
      m_rssProcessorInfo(NULL),
      m_rssProcessorInfoSize(0),
      m_systemProcessorInfo(NULL),
      m_processorCount(1),
      m_fallbackProcessorCount(1),
      m_reserved(0),
      m_pciLocation(),
      m_sriovBars()
{
}

SystemProcessorInfo::~SystemProcessorInfo()
{
    Release();
}

// Can be called repeatedly and on an object that never held a buffer. The device ordinal, queue
// vector count, PCI location and BAR values are not touched, so they survive a new query.
void SystemProcessorInfo::Release()
{
    FreeInfo(m_processorInfoEx);
    FreeInfo(m_rssProcessorInfo);
    FreeInfo(m_systemProcessorInfo);
    m_processorInfoExSize = 0;
    m_rssProcessorInfoSize = 0;
    m_processorCount = 1;
    m_fallbackProcessorCount = 1;
    m_activeProcessorCount = 0;
    m_reserved = 0;
}

NTSTATUS SystemProcessorInfo::Initialize(NDIS_HANDLE miniportHandle, ULONG deviceOrdinal)
{
    m_activeProcessorCount = NdisGroupActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const NTSTATUS status = QueryProcessorInformation(miniportHandle);
    // The ordinal is stored even when the query failed; the caller learns of the failure only from
    // the returned status.
    m_deviceOrdinal = deviceOrdinal;
    return status;
}

NTSTATUS SystemProcessorInfo::QueryProcessorInformation(NDIS_HANDLE miniportHandle)
{
    Release();
    NTSTATUS first = STATUS_SUCCESS;
    // The list is evaluated left to right and all three queries run even if an earlier one fails.
    // If only the extended query fails, its status is returned, yet the RSS and legacy records are
    // still stored and used by the lookups.
    const NTSTATUS statuses[] = {
        QueryProcessorInformationEx(miniportHandle),
        QueryRssProcessorInformation(miniportHandle),
        QuerySystemProcessorInformation(),
    };
    for (NTSTATUS status : statuses) {
        if (NT_SUCCESS(first) && !NT_SUCCESS(status)) {
            first = status;
        }
    }
    // Release has set this count to 0, so it has to be read again here. The three counts are set
    // whatever the queries returned, which gives GetRssProcessorCount and GetCoreCount a fallback
    // when no record was stored.
    m_activeProcessorCount = NdisGroupActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    m_processorCount = m_activeProcessorCount;
    m_fallbackProcessorCount = m_activeProcessorCount;
    return first;
}

// Asks twice, first for the size and then for the data. A missing routine or an unusable size
// answer counts as success without a record; only a failed allocation or a failed second call is
// an error.
NTSTATUS SystemProcessorInfo::QueryProcessorInformationEx(NDIS_HANDLE miniportHandle)
{
    const NdisGetProcessorInformationExRoutine query =
        g_driverGlobals.optionalNdisRoutines.ndisGetProcessorInformationEx;
    if (query == NULL) {
        return STATUS_SUCCESS;
    }
    SIZE_T size = 0;
    // With no buffer, "too short" is the expected answer and carries the needed size. Anything
    // else gives no size to allocate by.
    NDIS_STATUS status = query(miniportHandle, NULL, 0, &size);
    if (status != NDIS_STATUS_BUFFER_TOO_SHORT || size < kMinimumInfoSize) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "NdisGetProcessorInformationEx answered 0x%08X, %llu bytes", status,
                  static_cast<unsigned long long>(size));
        return STATUS_SUCCESS;
    }
    auto* buffer = static_cast<PNDIS_SYSTEM_PROCESSOR_INFO_EX>(AllocateInfo(size));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T answered = 0;
    status = query(miniportHandle, buffer, size, &answered);
    // The size must match as well, because ProcessorEntry later checks its offsets against the
    // stored size. A different answer is dropped whole.
    if (status != NDIS_STATUS_SUCCESS || answered != size) {
        FreeInfo(buffer);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    m_processorInfoEx = buffer;
    m_processorInfoExSize = size;
    return STATUS_SUCCESS;
}

// Uses the same two-step query as the extended information, but here each missing piece is an
// error. On success the caller owns the buffer; on failure the outputs stay NULL and 0.
NTSTATUS SystemProcessorInfo::ReadRssProcessorInfo(NDIS_HANDLE miniportHandle, PNDIS_RSS_PROCESSOR_INFO* info,
                                                   SIZE_T* size)
{
    *info = NULL;
    *size = 0;
    const NdisGetRssProcessorInformationRoutine query =
        g_driverGlobals.optionalNdisRoutines.ndisGetRssProcessorInformation;
    if (query == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "NDIS offers no NdisGetRssProcessorInformation");
        return STATUS_NOT_SUPPORTED;
    }
    SIZE_T needed = 0;
    NDIS_STATUS status = query(miniportHandle, NULL, &needed);
    if (status != NDIS_STATUS_BUFFER_TOO_SHORT || needed < kMinimumInfoSize) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "NdisGetRssProcessorInformation answered 0x%08X, %llu bytes", status,
                  static_cast<unsigned long long>(needed));
        return STATUS_UNSUCCESSFUL;
    }
    auto* buffer = static_cast<PNDIS_RSS_PROCESSOR_INFO>(AllocateInfo(needed));
    if (buffer == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "No memory for the %llu-byte RSS processor record",
                  static_cast<unsigned long long>(needed));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This argument is both input and output: it passes the buffer size in and brings the answered
    // size back.
    SIZE_T answered = needed;
    status = query(miniportHandle, buffer, &answered);
    if (status != NDIS_STATUS_SUCCESS || answered != needed) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "NdisGetRssProcessorInformation answered 0x%08X, %llu of %llu bytes", status,
                  static_cast<unsigned long long>(answered), static_cast<unsigned long long>(needed));
        FreeInfo(buffer);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    *info = buffer;
    *size = needed;
    return STATUS_SUCCESS;
}

// Only the local copy of the pointer is set to NULL. The caller's own pointer keeps its old value
// and must not be used again.
void SystemProcessorInfo::FreeRssProcessorInfo(PNDIS_RSS_PROCESSOR_INFO info) { FreeInfo(info); }

NTSTATUS SystemProcessorInfo::QueryRssProcessorInformation(NDIS_HANDLE miniportHandle)
{
    // Tested before the call because ReadRssProcessorInfo traces a missing routine as an error and
    // returns STATUS_NOT_SUPPORTED, while for this record a missing routine is acceptable.
    if (g_driverGlobals.optionalNdisRoutines.ndisGetRssProcessorInformation == NULL) {
        return STATUS_SUCCESS;
    }
    PNDIS_RSS_PROCESSOR_INFO buffer = NULL;
    SIZE_T size = 0;
    const NTSTATUS status = ReadRssProcessorInfo(miniportHandle, &buffer, &size);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    m_rssProcessorInfo = buffer;
    m_rssProcessorInfoSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS SystemProcessorInfo::QuerySystemProcessorInformation()
{
    const NdisGetProcessorInformationRoutine query = g_driverGlobals.optionalNdisRoutines.ndisGetProcessorInformation;
    if (query == NULL) {
        return STATUS_SUCCESS;
    }
    auto* buffer = static_cast<PNDIS_SYSTEM_PROCESSOR_INFO>(AllocateInfo(kSystemInfoBufferSize));
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffer->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    buffer->Header.Revision = NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1;
    buffer->Header.Size = NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1;
    // The RSS processor numbers are written through this pointer, so it must be set before the
    // call. It points just behind the revision 1 record in the same allocation, and one free
    // releases both.
    buffer->RssProcessors = reinterpret_cast<PUCHAR>(buffer) + NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1;
    const NDIS_STATUS status = query(buffer);
    if (status != NDIS_STATUS_SUCCESS) {
        FreeInfo(buffer);
        return status;
    }
    m_systemProcessorInfo = buffer;
    return STATUS_SUCCESS;
}

ULONG SystemProcessorInfo::GetRssProcessorCount() const
{
    // When the RSS record exists its count is final, even if it is 0; the legacy record is not
    // consulted then.
    if (m_rssProcessorInfo != NULL) {
        return m_rssProcessorInfo->RssProcessorCount;
    }
    if (m_systemProcessorInfo != NULL) {
        return m_systemProcessorInfo->RssCpuCount != 0 ? m_systemProcessorInfo->RssCpuCount
                                                       : m_systemProcessorInfo->NumCores;
    }
    return m_fallbackProcessorCount;
}

ULONG SystemProcessorInfo::GetCoreCount() const
{
    if (m_processorInfoEx != NULL) {
        return m_processorInfoEx->NumCores;
    }
    if (m_systemProcessorInfo != NULL) {
        return m_systemProcessorInfo->NumCores;
    }
    return m_processorCount;
}

const NDIS_RSS_PROCESSOR* SystemProcessorInfo::RssEntry(ULONG k) const
{
    if (m_rssProcessorInfo == NULL || k >= m_rssProcessorInfo->RssProcessorCount) {
        return NULL;
    }
    // The step is the entry size NDIS reports, not sizeof, so entries longer than the known
    // structure still work. The product is taken in 64 bits to avoid overflow. With array offset
    // 64, entry size 24 and k = 2, the entry starts at 64 + 48 = 112.
    const ULONG64 offset = m_rssProcessorInfo->RssProcessorArrayOffset +
                           static_cast<ULONG64>(k) * m_rssProcessorInfo->RssProcessorEntrySize;
    if (!Within(m_rssProcessorInfoSize, offset, sizeof(NDIS_RSS_PROCESSOR))) {
        return NULL;
    }
    return reinterpret_cast<const NDIS_RSS_PROCESSOR*>(reinterpret_cast<const UCHAR*>(m_rssProcessorInfo) + offset);
}

ULONG SystemProcessorInfo::ProcessorEntryCount() const
{
    return m_processorInfoEx != NULL ? m_processorInfoEx->NumberOfProcessors : 0;
}

// Follows the same scheme as RssEntry on the extended record: NULL beyond the count or when the
// entry would reach past the stored size. Callers stop their loops at the first NULL.
const NDIS_PROCESSOR_INFO_EX* SystemProcessorInfo::ProcessorEntry(ULONG k) const
{
    if (m_processorInfoEx == NULL || k >= m_processorInfoEx->NumberOfProcessors) {
        return NULL;
    }
    const ULONG64 offset = m_processorInfoEx->ProcessorInfoOffset +
                           static_cast<ULONG64>(k) * m_processorInfoEx->ProcessorInfoEntrySize;
    if (!Within(m_processorInfoExSize, offset, sizeof(NDIS_PROCESSOR_INFO_EX))) {
        return NULL;
    }
    return reinterpret_cast<const NDIS_PROCESSOR_INFO_EX*>(reinterpret_cast<const UCHAR*>(m_processorInfoEx) +
                                                           offset);
}

CpuNumber SystemProcessorInfo::GetCpuNumber(ULONG index) const
{
    const NDIS_RSS_PROCESSOR* entry = RssEntry(index);
    if (entry == NULL) {
        return CpuNumber();
    }
    return CpuNumber(entry->ProcNum.Group, entry->ProcNum.Number);
}

// Searches the RSS table linearly. Without an RSS record the answer is FALSE for every processor.
BOOLEAN SystemProcessorInfo::IsRssProcessor(const PROCESSOR_NUMBER& processor) const
{
    for (ULONG k = 0; m_rssProcessorInfo != NULL && k < m_rssProcessorInfo->RssProcessorCount; ++k) {
        const NDIS_RSS_PROCESSOR* entry = RssEntry(k);
        if (entry == NULL) {
            break;
        }
        if (SameProcessor(entry->ProcNum, processor)) {
            return TRUE;
        }
    }
    return FALSE;
}

CpuNumber SystemProcessorInfo::GetCoreProcessor(ULONG count, ULONG n) const
{
    const ULONG NumActiveProcessors = count;
    if (!QEL_CHECK(NumActiveProcessors)) {
        return CpuNumber();
    }
    const NDIS_SYSTEM_PROCESSOR_INFO_EX* SystemProcInfoEx = m_processorInfoEx;
    if (!QEL_CHECK(SystemProcInfoEx)) {
        return CpuNumber();
    }
    const ULONG rssCount = GetRssProcessorCount();
    // The modulo is skipped for a count of 0, which would otherwise divide by zero.
    if (rssCount != 0) {
        n %= rssCount;
    }
    const ULONG entries = ProcessorEntryCount();
    const ULONG walk = count < entries ? count : entries;
    const NDIS_PROCESSOR_INFO_EX* answer = NULL;
    LONG core = -1;
    for (ULONG k = 0; k < walk; ++k) {
        const NDIS_PROCESSOR_INFO_EX* entry = ProcessorEntry(k);
        if (entry == NULL) {
            break;
        }
        // A hyper-thread id of 0 marks the start of a new core. For ids 0, 1, 0, 1 the counter
        // reads 0, 0, 1, 1, so n = 1 picks entry 2. With two RSS processors, n = 3 wraps to 1 and
        // picks the same entry.
        if (entry->HyperThreadId == 0) {
            ++core;
        }
        if (core == static_cast<LONG>(n)) {
            answer = entry;
            break;
        }
    }
    // Fewer cores were walked than n asks for, so the first entry of the table stands in.
    if (answer == NULL) {
        answer = ProcessorEntry(0);
        if (answer == NULL) {
            return CpuNumber();
        }
    }
    // Looks through the whole table, not just the walked part, for another thread of the same
    // socket, core and node that is an RSS processor. If there is none, the processor found above
    // is kept although it is not in the RSS set.
    if (!IsRssProcessor(answer->ProcNum)) {
        for (ULONG k = 0; k < entries; ++k) {
            const NDIS_PROCESSOR_INFO_EX* sibling = ProcessorEntry(k);
            if (sibling == NULL) {
                break;
            }
            if (sibling != answer && sibling->SocketId == answer->SocketId && sibling->CoreId == answer->CoreId &&
                sibling->NodeId == answer->NodeId && IsRssProcessor(sibling->ProcNum)) {
                answer = sibling;
                break;
            }
        }
    }
    return CpuNumber(answer->ProcNum.Group, answer->ProcNum.Number);
}

ULONG SystemProcessorInfo::CountAffinityProcessors(const GROUP_AFFINITY& affinity) const
{
    const ULONG count = CountBits(affinity.Mask);
    if (count == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "empty affinity of group %u", affinity.Group);
    }
    return count;
}

CpuNumber SystemProcessorInfo::AffinityToCpuNumber(const GROUP_AFFINITY& affinity) const
{
    const ULONG bits = CountBits(affinity.Mask);
    if (bits == 0) {
        return CpuNumber();
    }
    if (!QEL_CHECK(bits == 1)) {
        return CpuNumber();
    }
    UCHAR number = 0;
    // Ends only because exactly one bit is set, as checked above. Mask 0x20 gives number 5.
    while ((affinity.Mask >> number) != 1) {
        ++number;
    }
    // Without the extended record the entry count is 0, so the result is undefined and
    // IsValidAffinity is FALSE for any affinity.
    for (ULONG k = 0; k < ProcessorEntryCount(); ++k) {
        const NDIS_PROCESSOR_INFO_EX* entry = ProcessorEntry(k);
        if (entry == NULL) {
            break;
        }
        if (entry->ProcNum.Group == affinity.Group && entry->ProcNum.Number == number) {
            return CpuNumber(affinity.Group, number);
        }
    }
    return CpuNumber();
}

BOOLEAN SystemProcessorInfo::IsValidAffinity(const GROUP_AFFINITY& affinity) const
{
    return AffinityToCpuNumber(affinity).Defined();
}

ULONG SystemProcessorInfo::GetNumaNode(const CpuNumber& cpu) const
{
    if (!cpu.Defined()) {
        return kNoNumaNode;
    }
    for (ULONG k = 0; k < ProcessorEntryCount(); ++k) {
        const NDIS_PROCESSOR_INFO_EX* entry = ProcessorEntry(k);
        if (entry == NULL) {
            break;
        }
        if (entry->ProcNum.Group == cpu.Group() && entry->ProcNum.Number == cpu.Number()) {
            return entry->NodeId;
        }
    }
    return kNoNumaNode;
}

CpuNumber SystemProcessorInfo::GetRssBaseProcessor() const
{
    if (m_rssProcessorInfo != NULL) {
        const PROCESSOR_NUMBER& base = m_rssProcessorInfo->RssBaseProcessor;
        return CpuNumber(base.Group, base.Number);
    }
    if (m_systemProcessorInfo != NULL) {
        // The legacy record covers the first group only, hence group 0.
        return CpuNumber(static_cast<USHORT>(0), static_cast<UCHAR>(m_systemProcessorInfo->RssBaseCpu));
    }
    return CpuNumber();
}
