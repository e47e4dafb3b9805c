#include "SchedulerQueue.h"

#include "Trace.h"
#include "VirtualStationInterfaceData.h"

SchedulerQueue::SchedulerQueue(AdapterContext* adapter)
    : m_adapter(adapter), m_link{}, m_sqId(0), m_requestedParameters{}, m_activeParameters{}, m_tcMask(0),
      m_programmed(0), m_memberCount(0), m_members{}, m_ownerLists{}
{
    InitializeListHead(&m_link);
    InitializeListHead(&m_members);
    for (LIST_ENTRY& list : m_ownerLists) {
        InitializeListHead(&list);
    }
}

void SchedulerQueue::FreeMembers()
{
    while (!IsListEmpty(&m_members)) {
        SchedulerQueueMember* member = CONTAINING_RECORD(RemoveHeadList(&m_members), SchedulerQueueMember, link);
        OsalFreePool(member);
    }
    m_memberCount = 0;
}

BOOLEAN SchedulerQueue::IsUnused() const
{
    if (!IsListEmpty(&m_members)) {
        return FALSE;
    }
    for (const LIST_ENTRY& list : m_ownerLists) {
        if (!IsListEmpty(&list)) {
            return FALSE;
        }
    }
    return TRUE;
}

NTSTATUS SchedulerQueue::AddMember(VirtualStationInterfaceData* vsi, ULONG id)
{
    if (FindVsi(id) != NULL) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "Scheduler queue %u: %u is a member already", m_sqId, id);
        return kAlreadyMember;
    }
    SchedulerQueueMember* member = static_cast<SchedulerQueueMember*>(
        OsalAllocatePool(sizeof(SchedulerQueueMember), kMemberTag, NormalPoolPriority, NonPagedPoolNx));
    if (member == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "Scheduler queue %u: no memory for member %u", m_sqId, id);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    member->id = id;
    member->vsi = vsi;
    member->vsiIndex = vsi != NULL ? static_cast<ULONG>(vsi->GetIndex()) : 0;
    InsertTailList(&m_members, &member->link);
    m_memberCount++;
    return STATUS_SUCCESS;
}

NTSTATUS SchedulerQueue::RemoveMember(ULONG id)
{
    SchedulerQueueMember* member = FindVsi(id);
    if (member == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RemoveEntryList(&member->link);
    OsalFreePool(member);
    if (m_memberCount != 0) {
        m_memberCount--;
    }
    return STATUS_SUCCESS;
}

SchedulerQueueMember* SchedulerQueue::FindVsi(ULONG id)
{
    for (SchedulerQueueMember* member = GetNextVsiEntry(NULL); member != NULL; member = GetNextVsiEntry(member)) {
        if (member->id == id) {
            return member;
        }
    }
    return NULL;
}

SchedulerQueueMember* SchedulerQueue::GetNextVsiEntry(SchedulerQueueMember* entry)
{
    PLIST_ENTRY next = entry != NULL ? entry->link.Flink : m_members.Flink;
    return next != &m_members ? CONTAINING_RECORD(next, SchedulerQueueMember, link) : NULL;
}

ULONG SchedulerQueue::ActiveMemberLimit() const
{
    if (m_activeParameters[1] < kParametersRevision2) {
        return 0;
    }
    ULONG limit = 0;
    RtlCopyMemory(&limit, &m_activeParameters[kMemberLimitOffset], sizeof(limit));
    return limit;
}

NTSTATUS SchedulerQueue::CopyParameters(UCHAR* copy, const VOID* parameters, ULONG length)
{
    // The header: type, revision, size.
    if (parameters == NULL || length < 2) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    const UCHAR revision = static_cast<const UCHAR*>(parameters)[1];
    const ULONG bytes = revision < kParametersRevision2 ? kRevision1ParametersBytes : kParametersBytes;
    if (length < bytes) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "Scheduler queue parameters of revision %u: %u bytes, %u needed",
                  static_cast<ULONG>(revision), length, bytes);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    RtlCopyMemory(copy, parameters, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS SchedulerQueue::SetRequestedParameters(const VOID* parameters, ULONG length)
{
    return CopyParameters(m_requestedParameters, parameters, length);
}

NTSTATUS SchedulerQueue::SetActiveParameters(const VOID* parameters, ULONG length)
{
    return CopyParameters(m_activeParameters, parameters, length);
}

void SchedulerQueue::GetRequestedParameters(VOID* parameters) const
{
    RtlCopyMemory(parameters, m_requestedParameters, kParametersBytes);
}

void SchedulerQueue::GetActiveParameters(VOID* parameters) const
{
    RtlCopyMemory(parameters, m_activeParameters, kParametersBytes);
}
