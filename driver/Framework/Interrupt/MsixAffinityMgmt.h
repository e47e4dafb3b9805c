// The MSI-X affinity manager of the adapter's interrupt-control block.
//
// An MSI-X message is what the system grants: it interrupts one fixed
// processor. An MSI-X table entry is a device vector; any table entry can be
// pointed at any granted message. For every message and every table entry
// the manager keeps the partner it has now, the one it is moving to and the
// one it had before, with each message's processor and purpose.
//
// Readers in ISRs and DPCs read the records without a lock; the writers are
// the first mapping (before interrupts are enabled) and the commit of a move
// (in the DPC of the moved vector, while it is masked).
#pragma once

#include <ndis.h>

#include "CpuNumber.h"
#include "DefinedValue.h"

class AdapterContext;

enum class InterruptMappingType : ULONG {
    Undefined = 0,
    OtherCauses = 1,
    Queues = 2,
    Rdma = 3,
};

// How FindMessage matches the processor, and which messages it takes.
enum FindMessageMode : ULONG {
    FindMessageAnyCpu = 0,
    FindMessageExactCpu = 2,
};
enum FindMessageUse : ULONG {
    FindMessageAnyUse = 0,
    FindMessageFree = 1,
    FindMessageInUse = 2,
};

struct MsixMessageStatus {
    DefinedValue<ULONG> currentTableEntry;
    DefinedValue<ULONG> pendingTableEntry;  // after the pending move; undefined: none
    DefinedValue<ULONG> previousTableEntry;
    ULONG64 changeStamp;  // performance counter at the last change
    BOOLEAN pending;
    ULONG moveCount;  // committed moves that took the entry away
    BOOLEAN valid;    // granted by NDIS
    USHORT group;
    UCHAR processor;  // lowest processor of the affinity mask
    ULONG64 affinityMask;
    ULONG groupCopy;
    InterruptMappingType mappingType;
    USHORT numaNode;  // 0xFFFF: not known

    InterruptMappingType GetMessageType() const { return mappingType; }
};

struct MsixTableEntryStatus {
    DefinedValue<ULONG> currentMessage;
    DefinedValue<ULONG> pendingMessage;
    DefinedValue<ULONG> previousMessage;
    BOOLEAN pending;
    InterruptMappingType mappingType;  // of the message that last became pending for it
};

// Pool tag of the two status arrays.
constexpr ULONG kMsixStatusTag = 0x7341764B;  // "KvAs"

class MsixAffinityMgmt {
public:
    static constexpr USHORT kNoNumaNode = 0xFFFF;

    MsixAffinityMgmt();

    MsixAffinityMgmt(const MsixAffinityMgmt&) = delete;
    MsixAffinityMgmt& operator=(const MsixAffinityMgmt&) = delete;

    // Both arrays from the plan's message and table-entry counts (1 and 1
    // without a plan), every record cleared; commits restricted. Arrays that
    // exist are kept. STATUS_INSUFFICIENT_RESOURCES, and no arrays, when an
    // allocation fails.
    NTSTATUS Initialize(AdapterContext* adapter);
    // Frees both arrays; harmless when there are none.
    void FreeTables();
    BOOLEAN HasTables() const { return m_messageStatus != NULL && m_tableEntryStatus != NULL; }

    // The plan's total messages and table entries into the counts.
    void ReadCounts();

    // ---- grant records (registration)
    void RecordMessageAffinity(ULONG message, ULONG64 affinityMask, USHORT group);
    void RecordMessageNode(ULONG message);

    // ---- lookups
    CpuNumber MessageIdToCpu(DefinedValue<ULONG> message) const;
    CpuNumber TableEntryToCpu(DefinedValue<ULONG> entry) const;
    DefinedValue<ULONG> GetTableEntryOfMessage(DefinedValue<ULONG> message) const;
    DefinedValue<ULONG> GetPreviousTableEntryOfMessage(DefinedValue<ULONG> message) const;
    DefinedValue<ULONG> GetMessageOfTableEntry(DefinedValue<ULONG> entry) const;
    DefinedValue<ULONG> GetPendingOrCurrentMessage(DefinedValue<ULONG> entry) const;
    BOOLEAN IsMessageInUse(DefinedValue<ULONG> message) const;
    BOOLEAN IsMessageOfPurpose(DefinedValue<ULONG> message, InterruptMappingType purpose) const;
    // Nanoseconds since the message's last change.
    ULONG64 GetTimeSinceMove(DefinedValue<ULONG> message) const;
    DefinedValue<ULONG> FindMessage(ULONG mode, CpuNumber cpu, InterruptMappingType purpose, ULONG use) const;
    // The mapping type of a table entry; Undefined beyond the table.
    InterruptMappingType GetTableEntryType(DefinedValue<ULONG> entry) const;

    // ---- table-entry moves
    // TRUE while a message or table-entry record has its pending flag set.
    BOOLEAN HasPendingTransitions() const;
    // Polls the pending flags in 1-ms steps, at most 1000 times; then sets
    // m_remapTimedOut, reports a failed check and answers FALSE.
    BOOLEAN WaitForPendingTransitions(AdapterContext* adapter);
    // While set, a DPC commits only a move whose mover waits for it.
    void RestrictCommits(BOOLEAN restricted) { m_commitsRestricted = restricted ? TRUE : FALSE; }
    BOOLEAN AreCommitsAllowed() const { return !m_commitsRestricted || m_moveInProgress; }
    // The records a move changes; none out of range.
    MsixMessageStatus* MessageRecord(DefinedValue<ULONG> message);
    MsixTableEntryStatus* TableEntryRecord(DefinedValue<ULONG> entry);
    // The message with a pending move to the entry; undefined when none.
    DefinedValue<ULONG> FindPendingMessageOfTableEntry(ULONG entry) const;
    // Records in use at least up to the message.
    void CoverMessage(ULONG message) { RaiseRecordsInUse(message); }

    // ---- the first mapping
    // Records and commits at once: the message serves the entry.
    void RecordMapping(DefinedValue<ULONG> entry, DefinedValue<ULONG> message);
    // Every table-entry record and the move fields of every message record
    // cleared (the grant fields stay); commits restricted, no move running.
    void ResetMappings();

    const MsixMessageStatus* GetMessageStatus(ULONG message) const
    {
        return m_messageStatus != NULL && message < m_messageCount ? &m_messageStatus[message] : NULL;
    }
    const MsixTableEntryStatus* GetTableEntryStatus(ULONG entry) const
    {
        return m_tableEntryStatus != NULL && entry < m_tableEntryCount ? &m_tableEntryStatus[entry] : NULL;
    }
    ULONG GetRecordsInUse() const { return m_recordsInUse; }
    ULONG GetMessageCount() const { return m_messageCount; }
    ULONG GetTableEntryCount() const { return m_tableEntryCount; }

    // ---- members, in their order
    MsixTableEntryStatus* m_tableEntryStatus;
    MsixMessageStatus* m_messageStatus;

private:
    void RaiseRecordsInUse(ULONG message);
    static void ClearMoveFields(MsixMessageStatus& status);
    static void ClearEntry(MsixTableEntryStatus& status);

    ULONG m_recordsInUse;
    ULONG m_messageCount;
    ULONG m_tableEntryCount;

public:
    BOOLEAN m_commitsRestricted;
    BOOLEAN m_moveInProgress;
    BOOLEAN m_remapTimedOut;

private:
    AdapterContext* m_adapter;
};
