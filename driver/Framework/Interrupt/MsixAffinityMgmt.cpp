/*
 * Keeps one record per interrupt message and one per MSI-X table entry, and answers from them
 * which message serves an entry and which processor it interrupts. Initialize has to succeed
 * before anything is recorded; then RecordMessageAffinity and, after it, RecordMessageNode fill in
 * the grants, and RecordMapping pairs messages with entries. m_recordsInUse is one past the
 * highest message recorded and bounds the searches for a message, while the two counts are the
 * array sizes. WaitForPendingTransitions only watches the pending flags and commits nothing
 * itself.
 */
#include "MsixAffinityMgmt.h"

#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "Trace.h"

namespace {

constexpr ULONG kNanoseconds = 0;

ULONG64 Now()
{
    return static_cast<ULONG64>(KeQueryPerformanceCounter(NULL).QuadPart);
}

}  // namespace

MsixAffinityMgmt::MsixAffinityMgmt()
    : m_tableEntryStatus(NULL),
      m_messageStatus(NULL),
      m_recordsInUse(0),
      m_messageCount(0),
      m_tableEntryCount(0),
      m_commitsRestricted(FALSE),
      m_moveInProgress(FALSE),
      m_remapTimedOut(FALSE),
      m_adapter(NULL)
{
}

void MsixAffinityMgmt::ReadCounts()
{
    const DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    // The counts stay as they are without a resource context, which leads Initialize to its
    // one-record fallback.
    if (device == NULL) {
        return;
    }
    m_messageCount = device->GetInterruptRanges().GetTotalMsixMessages();
    m_tableEntryCount = device->GetInterruptRanges().GetTotalTableEntries();
}

// Leaves the grant fields (valid, group, processor, mappingType) alone, which lets ResetMappings
// start over without new grants.
void MsixAffinityMgmt::ClearMoveFields(MsixMessageStatus& status)
{
    status.currentTableEntry.Undefine();
    status.pendingTableEntry.Undefine();
    status.previousTableEntry.Undefine();
    status.changeStamp = 0;
    status.pending = FALSE;
    status.moveCount = 0;
}

void MsixAffinityMgmt::ClearEntry(MsixTableEntryStatus& status)
{
    status.currentMessage.Undefine();
    status.pendingMessage.Undefine();
    status.previousMessage.Undefine();
    status.pending = FALSE;
    status.mappingType = InterruptMappingType::Undefined;
}

NTSTATUS MsixAffinityMgmt::Initialize(AdapterContext* adapter)
{
    m_adapter = adapter;
    // A repeated call keeps the records but has already taken over the new adapter pointer.
    if (HasTables()) {
        return STATUS_SUCCESS;
    }
    // Drops a half-allocated pair and zeroes the counts, so they are read from the plan afresh.
    FreeTables();
    if (m_messageCount == 0 || m_tableEntryCount == 0) {
        ReadCounts();
    }
    // One count of 0 sets both to 1: a plan with 8 messages and no table entries also ends at one
    // record each.
    if (m_messageCount == 0 || m_tableEntryCount == 0) {
        m_messageCount = 1;
        m_tableEntryCount = 1;
    }
    m_messageStatus = static_cast<MsixMessageStatus*>(OsalAllocatePool(
        static_cast<SIZE_T>(m_messageCount) * sizeof(MsixMessageStatus), kMsixStatusTag, NormalPoolPriority,
        NonPagedPoolNx));
    m_tableEntryStatus = static_cast<MsixTableEntryStatus*>(OsalAllocatePool(
        static_cast<SIZE_T>(m_tableEntryCount) * sizeof(MsixTableEntryStatus), kMsixStatusTag, NormalPoolPriority,
        NonPagedPoolNx));
    if (!HasTables()) {
        // Every interrupt path reads these records: no adapter without them.
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for the status of %u messages and %u table entries", m_messageCount,
                  m_tableEntryCount);
        FreeTables();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Casting pool memory runs no constructors, so the fields a reader may look at before a grant
    // are set here. group, processor and affinityMask are not; `valid` being FALSE keeps
    // MessageIdToCpu and FindMessage away from them.
    for (ULONG m = 0; m < m_messageCount; ++m) {
        MsixMessageStatus& status = m_messageStatus[m];
        ClearMoveFields(status);
        status.valid = FALSE;
        status.numaNode = kNoNumaNode;
        status.mappingType = InterruptMappingType::Undefined;
    }
    for (ULONG e = 0; e < m_tableEntryCount; ++e) {
        ClearEntry(m_tableEntryStatus[e]);
    }
    m_recordsInUse = 0;
    // Until this is lifted, AreCommitsAllowed answers TRUE only while m_moveInProgress is set.
    m_commitsRestricted = TRUE;
    m_moveInProgress = FALSE;
    m_remapTimedOut = FALSE;
    return STATUS_SUCCESS;
}

void MsixAffinityMgmt::FreeTables()
{
    OsalFreePool(m_tableEntryStatus);
    OsalFreePool(m_messageStatus);
    m_tableEntryStatus = NULL;
    m_messageStatus = NULL;
    // Searches such as GetMessageOfTableEntry do not test the array pointer; a bound of 0 keeps
    // them from using it. Pointers handed out by MessageRecord and TableEntryRecord end with the
    // arrays.
    m_recordsInUse = 0;
    m_messageCount = 0;
    m_tableEntryCount = 0;
}

// A high-water mark: message 5 raises it to 6, and message 2 afterwards leaves it at 6. Records
// below it may have no grant yet, so a search still has to look at their fields.
void MsixAffinityMgmt::RaiseRecordsInUse(ULONG message)
{
    if (m_recordsInUse < message + 1) {
        m_recordsInUse = message + 1;
    }
}

void MsixAffinityMgmt::RecordMessageAffinity(ULONG message, ULONG64 affinityMask, USHORT group)
{
    if (m_messageStatus == NULL || message >= m_messageCount) {
        return;
    }
    RaiseRecordsInUse(message);
    MsixMessageStatus& status = m_messageStatus[message];
    status.valid = TRUE;
    status.group = group;
    status.groupCopy = group;
    status.affinityMask = affinityMask;
    const DeviceResourceContext* device = m_adapter != NULL ? m_adapter->m_deviceResourceContext : NULL;
    // Without a resource context the purpose is 0, which is InterruptMappingType::Undefined, and
    // the check below fails.
    const ULONG purpose =
        device != NULL ? device->GetInterruptRanges().GetPurposeOfMessage(DefinedValue<ULONG>(message)) : 0;
    status.mappingType = static_cast<InterruptMappingType>(purpose);
    QEL_CHECK(m_messageStatus[message].GetMessageType() != InterruptMappingType::Undefined);
    // The node of an earlier grant no longer applies. RecordMessageNode has to run after this
    // method, or its result is lost here.
    status.numaNode = kNoNumaNode;
    // A mask of 0x0C gives processor 2; an empty mask leaves 0.
    UCHAR lowest = 0;
    for (UCHAR bit = 0; bit < 64; ++bit) {
        if ((affinityMask >> bit) & 1) {
            lowest = bit;
            break;
        }
    }
    status.processor = lowest;
}

void MsixAffinityMgmt::RecordMessageNode(ULONG message)
{
    if (m_messageStatus == NULL || message >= m_messageCount) {
        return;
    }
    const SystemProcessorInfo* info = m_adapter != NULL ? m_adapter->GetSystemProcessorInfo() : NULL;
    // Needs the grant recorded first: without it the processor is undefined and the node becomes
    // kNoNumaNode.
    const CpuNumber cpu = MessageIdToCpu(DefinedValue<ULONG>(message));
    m_messageStatus[message].numaNode =
        info != NULL && cpu.Defined() ? static_cast<USHORT>(info->GetNumaNode(cpu)) : kNoNumaNode;
}

CpuNumber MsixAffinityMgmt::MessageIdToCpu(DefinedValue<ULONG> message) const
{
    if (!message.Defined() || message.IsAll() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        return CpuNumber();
    }
    const MsixMessageStatus& status = m_messageStatus[message.Value()];
    if (!status.valid) {
        return CpuNumber();
    }
    return CpuNumber(status.group, status.processor);
}

// An entry outside the table gives message 0, while an entry that no message serves gives an
// undefined value. The search goes through the message records, lowest index first, and does not
// use the entry's own currentMessage.
DefinedValue<ULONG> MsixAffinityMgmt::GetMessageOfTableEntry(DefinedValue<ULONG> entry) const
{
    if (!entry.Defined() || entry.IsAll() || entry.Value() >= m_tableEntryCount) {
        return DefinedValue<ULONG>(0);
    }
    for (ULONG m = 0; m < m_recordsInUse; ++m) {
        const DefinedValue<ULONG>& current = m_messageStatus[m].currentTableEntry;
        if (current.Defined() && current.Value() == entry.Value()) {
            return DefinedValue<ULONG>(m);
        }
    }
    return DefinedValue<ULONG>();
}

CpuNumber MsixAffinityMgmt::TableEntryToCpu(DefinedValue<ULONG> entry) const
{
    // An entry outside the table resolves to message 0 and so yields that message's processor if
    // it was granted.
    const DefinedValue<ULONG> message = GetMessageOfTableEntry(entry);
    return message.Defined() ? MessageIdToCpu(message) : CpuNumber();
}

// During a move two messages can claim the entry. The incoming one wins, and the one serving it
// now is the answer only when none is on its way.
DefinedValue<ULONG> MsixAffinityMgmt::GetPendingOrCurrentMessage(DefinedValue<ULONG> entry) const
{
    if (!entry.Defined() || entry.IsAll() || entry.Value() >= m_tableEntryCount) {
        return DefinedValue<ULONG>(0);
    }
    for (ULONG m = 0; m < m_recordsInUse; ++m) {
        const MsixMessageStatus& status = m_messageStatus[m];
        if (status.pending && status.pendingTableEntry.Defined() && status.pendingTableEntry.Value() == entry.Value()) {
            return DefinedValue<ULONG>(m);
        }
    }
    return GetMessageOfTableEntry(entry);
}

DefinedValue<ULONG> MsixAffinityMgmt::GetTableEntryOfMessage(DefinedValue<ULONG> message) const
{
    if (message.IsAll()) {
        return DefinedValue<ULONG>::All();
    }
    if (!message.Defined() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        return DefinedValue<ULONG>();
    }
    return m_messageStatus[message.Value()].currentTableEntry;
}

DefinedValue<ULONG> MsixAffinityMgmt::GetPreviousTableEntryOfMessage(DefinedValue<ULONG> message) const
{
    if (message.IsAll()) {
        return DefinedValue<ULONG>::All();
    }
    if (!message.Defined() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        return DefinedValue<ULONG>();
    }
    return m_messageStatus[message.Value()].previousTableEntry;
}

BOOLEAN MsixAffinityMgmt::IsMessageInUse(DefinedValue<ULONG> message) const
{
    if (!message.Defined() || message.IsAll() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        return FALSE;
    }
    const MsixMessageStatus& status = m_messageStatus[message.Value()];
    // The flag is tested by itself because a pending move to no entry has an undefined
    // pendingTableEntry. A message is free only when it has no entry and no move under way.
    return status.currentTableEntry.Defined() || status.pendingTableEntry.Defined() || status.pending;
}

BOOLEAN MsixAffinityMgmt::IsMessageOfPurpose(DefinedValue<ULONG> message, InterruptMappingType purpose) const
{
    if (!message.Defined()) {
        return FALSE;
    }
    if (message.IsAll() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        // The "all" value and messages beyond the records match only Undefined, whereas an
        // undefined message matches no purpose, not even Undefined.
        return purpose == InterruptMappingType::Undefined;
    }
    return m_messageStatus[message.Value()].mappingType == purpose;
}

ULONG64 MsixAffinityMgmt::GetTimeSinceMove(DefinedValue<ULONG> message) const
{
    if (!message.Defined() || message.IsAll() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        return 0;
    }
    const LONGLONG elapsed =
        OsalElapsedSince(static_cast<LONGLONG>(m_messageStatus[message.Value()].changeStamp), kNanoseconds, NULL);
    // A negative difference would otherwise become a huge unsigned time.
    return elapsed > 0 ? static_cast<ULONG64>(elapsed) : 0;
}

// Returns the lowest match. `cpu` is compared only in FindMessageExactCpu mode, and
// FindMessageAnyUse passes both use tests. If messages 0 to 3 serve Queues on processors 0, 1, 0,
// 1 of one group and message 0 is in use, asking for a free one on processor 0 gives 2.
DefinedValue<ULONG> MsixAffinityMgmt::FindMessage(ULONG mode, CpuNumber cpu, InterruptMappingType purpose,
                                                  ULONG use) const
{
    if (mode == FindMessageExactCpu && !QEL_CHECK(cpu.Defined())) {
        return DefinedValue<ULONG>();
    }
    for (ULONG m = 0; m < m_recordsInUse && m < m_messageCount; ++m) {
        const MsixMessageStatus& status = m_messageStatus[m];
        if (!status.valid || status.mappingType != purpose) {
            continue;
        }
        if (mode == FindMessageExactCpu && (status.group != cpu.Group() || status.processor != cpu.Number())) {
            continue;
        }
        const BOOLEAN inUse = IsMessageInUse(DefinedValue<ULONG>(m));
        if ((use == FindMessageFree && inUse) || (use == FindMessageInUse && !inUse)) {
            continue;
        }
        return DefinedValue<ULONG>(m);
    }
    return DefinedValue<ULONG>();
}

// Reads the type stored at the entry's last mapping, so a later change of the message's type does
// not show here.
InterruptMappingType MsixAffinityMgmt::GetTableEntryType(DefinedValue<ULONG> entry) const
{
    if (!entry.Defined() || entry.IsAll() || m_tableEntryStatus == NULL || entry.Value() >= m_tableEntryCount) {
        return InterruptMappingType::Undefined;
    }
    return m_tableEntryStatus[entry.Value()].mappingType;
}

// Changes only the two records named. An undefined entry takes the message off its entry, and an
// undefined message leaves the entry without one. A message that served the entry before is not
// touched, so releasing it takes a call of its own.
void MsixAffinityMgmt::RecordMapping(DefinedValue<ULONG> entry, DefinedValue<ULONG> message)
{
    if (!HasTables()) {
        return;
    }
    const BOOLEAN entryInRange = entry.Defined() && !entry.IsAll() && entry.Value() < m_tableEntryCount;
    if (message.Defined() && !message.IsAll() && message.Value() < m_messageCount &&
        (!entry.Defined() || entryInRange)) {
        RaiseRecordsInUse(message.Value());
        MsixMessageStatus& status = m_messageStatus[message.Value()];
        QEL_CHECK(!status.pending);
        // Goes through the steps of a move in one go; the current entry has to be saved as
        // previous before it is overwritten. Message 3 going from entry 5 to entry 7 ends with
        // previous 5, current 7 and nothing pending.
        status.pendingTableEntry = entry;
        status.pending = TRUE;
        status.previousTableEntry = status.currentTableEntry;
        status.changeStamp = Now();
        status.currentTableEntry = status.pendingTableEntry;
        status.pendingTableEntry.Undefine();
        status.pending = FALSE;
    }
    if (entryInRange) {
        MsixTableEntryStatus& status = m_tableEntryStatus[entry.Value()];
        QEL_CHECK(!status.pending);
        status.pendingMessage = message;
        // The type comes from the message record, so a mapping made before the grant is recorded
        // stores Undefined.
        status.mappingType = message.Defined() && !message.IsAll() && message.Value() < m_messageCount
                                 ? m_messageStatus[message.Value()].mappingType
                                 : InterruptMappingType::Undefined;
        status.pending = TRUE;
        status.previousMessage = status.currentMessage;
        status.currentMessage = status.pendingMessage;
        status.pendingMessage.Undefine();
        status.pending = FALSE;
    }
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "table entry %d served by message %d",
              entry.Defined() ? static_cast<int>(entry.Value()) : -1,
              message.Defined() ? static_cast<int>(message.Value()) : -1);
}

// m_recordsInUse stays, so FindMessage still finds the granted messages. m_remapTimedOut is kept
// as well.
void MsixAffinityMgmt::ResetMappings()
{
    m_commitsRestricted = TRUE;
    m_moveInProgress = FALSE;
    for (ULONG e = 0; m_tableEntryStatus != NULL && e < m_tableEntryCount; ++e) {
        ClearEntry(m_tableEntryStatus[e]);
    }
    for (ULONG m = 0; m_messageStatus != NULL && m < m_messageCount; ++m) {
        ClearMoveFields(m_messageStatus[m]);
    }
}

// ---------------------------------------------------------------- table-entry moves

namespace {

constexpr ULONG kTransitionPollMs = 1;
// With the 1-ms step this bounds the wait at about one second.
constexpr ULONG kTransitionPolls = 1000;

}  // namespace

BOOLEAN MsixAffinityMgmt::HasPendingTransitions() const
{
    // Runs over the whole array, not just up to m_recordsInUse, so a flag on a record above that
    // mark counts too.
    for (ULONG m = 0; m_messageStatus != NULL && m < m_messageCount; ++m) {
        if (m_messageStatus[m].pending) {
            return TRUE;
        }
    }
    for (ULONG e = 0; m_tableEntryStatus != NULL && e < m_tableEntryCount; ++e) {
        if (m_tableEntryStatus[e].pending) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN MsixAffinityMgmt::WaitForPendingTransitions(AdapterContext* adapter)
{
    ULONG polls = 0;
    while (HasPendingTransitions()) {
        // Tested before the delay, so the flags are read once more after the last one: 1000
        // delays, 1001 looks. With nothing pending the method returns without a delay.
        if (polls == kTransitionPolls) {
            // A later wait that succeeds does not clear this; Initialize does when it builds new
            // arrays.
            m_remapTimedOut = TRUE;
            if (adapter != NULL) {
                KORVU_TRACE_TAGGED(adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                                   "table-entry move not committed after %u ms", kTransitionPolls * kTransitionPollMs);
            }
            // Fails whenever it is reached, since polls equals the limit; it serves to report the
            // timeout.
            QEL_CHECK(polls < kTransitionPolls);
            return FALSE;
        }
        OsalDelayMs(kTransitionPollMs, TRUE);
        polls++;
    }
    return TRUE;
}

// The pointer leads into the array itself, so writes through it are seen at once by the lookups.
MsixMessageStatus* MsixAffinityMgmt::MessageRecord(DefinedValue<ULONG> message)
{
    if (!message.Defined() || message.IsAll() || m_messageStatus == NULL || message.Value() >= m_messageCount) {
        return NULL;
    }
    return &m_messageStatus[message.Value()];
}

MsixTableEntryStatus* MsixAffinityMgmt::TableEntryRecord(DefinedValue<ULONG> entry)
{
    if (!entry.Defined() || entry.IsAll() || m_tableEntryStatus == NULL || entry.Value() >= m_tableEntryCount) {
        return NULL;
    }
    return &m_tableEntryStatus[entry.Value()];
}

// Does not fall back on the message serving the entry now, as GetPendingOrCurrentMessage does, so
// an undefined result means that no recorded move is heading for this entry.
DefinedValue<ULONG> MsixAffinityMgmt::FindPendingMessageOfTableEntry(ULONG entry) const
{
    for (ULONG m = 0; m_messageStatus != NULL && m < m_recordsInUse && m < m_messageCount; ++m) {
        const MsixMessageStatus& status = m_messageStatus[m];
        if (status.pending && status.pendingTableEntry.Defined() && status.pendingTableEntry.Value() == entry) {
            return DefinedValue<ULONG>(m);
        }
    }
    return DefinedValue<ULONG>();
}
