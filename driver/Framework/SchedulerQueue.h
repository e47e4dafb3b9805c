// A hardware QoS offload scheduler queue of the NIC switch: its id, the NDIS
// parameters as requested and as in force, the traffic class chosen for it,
// whether its rate limits are programmed, and the VSIs that are its members.
//
// The object takes no lock: it is changed only from OID requests, which the
// adapter's request lock serialises.
#pragma once

#include <ndis.h>

#include "OsalMemory.h"

class AdapterContext;
class VirtualStationInterfaceData;

// One member VSI of a scheduler queue (32 bytes of non-paged pool).
struct SchedulerQueueMember {
    LIST_ENTRY link;
    // The vPort or VM-queue id the VSI joined with.
    ULONG id;
    // The VSI's slot index.
    ULONG vsiIndex;
    VirtualStationInterfaceData* vsi;
};

class SchedulerQueue {
public:
    static constexpr ULONG kMemberTag = OsalMakeTag('A', '0', '1', 'E');
    // The NDIS QoS scheduler-queue parameters: revision 1 has 120 bytes,
    // revision 2 and later 128.
    static constexpr ULONG kParametersBytes = 128;
    static constexpr ULONG kRevision1ParametersBytes = 120;
    static constexpr UCHAR kParametersRevision2 = 2;
    // Revision 2: the most member VSIs (u32 at this offset).
    static constexpr ULONG kMemberLimitOffset = 124;
    // AddVsi's answer for an id that is a member already.
    static constexpr NTSTATUS kAlreadyMember = 255;

    explicit SchedulerQueue(AdapterContext* adapter = NULL);
    // Frees the member entries left. (The virtual operations are inline:
    // tests derive recording queues from the type.)
    virtual ~SchedulerQueue() { FreeMembers(); }

    SchedulerQueue(const SchedulerQueue&) = delete;
    SchedulerQueue& operator=(const SchedulerQueue&) = delete;

    // ---- identity and state
    virtual ULONG GetSqId() const { return m_sqId; }
    void SetSqId(ULONG sqId) { m_sqId = sqId; }
    // The queue's rate limits are programmed in the device.
    virtual BOOLEAN GetProgrammed() const { return m_programmed != 0 ? TRUE : FALSE; }
    void SetProgrammed(BOOLEAN programmed) { m_programmed = programmed ? 1 : 0; }
    // The one class bit chosen for the queue.
    UCHAR GetTcMask() const { return m_tcMask; }
    void SetTcMask(UCHAR mask) { m_tcMask = mask; }
    // No member and the three other lists empty.
    BOOLEAN IsUnused() const;

    // ---- members
    // The VSI joins with the id: 0; kAlreadyMember (nothing changed) when
    // the id is a member; STATUS_INSUFFICIENT_RESOURCES without memory.
    virtual NTSTATUS AddVsi(VirtualStationInterfaceData* vsi, ULONG id) { return AddMember(vsi, id); }
    // STATUS_UNSUCCESSFUL when no member has the id.
    virtual NTSTATUS RemoveVsi(ULONG id) { return RemoveMember(id); }
    SchedulerQueueMember* FindVsi(ULONG id);
    PLIST_ENTRY GetVsiListHead() { return &m_members; }
    // The member after `entry`, the first for null; null after the last.
    SchedulerQueueMember* GetNextVsiEntry(SchedulerQueueMember* entry);
    virtual USHORT GetVsiCount() const { return m_memberCount; }
    // The revision-2 active parameters' member limit; 0 when they name none.
    virtual ULONG GetActiveMemberLimit() const { return ActiveMemberLimit(); }

    // ---- the link on the hardware QoS component's list, and its lists
    PLIST_ENTRY GetListLink() { return &m_link; }
    // The three further lists the hardware QoS component keeps per queue.
    static constexpr ULONG kNumOwnerLists = 3;
    PLIST_ENTRY GetOwnerList(ULONG list) { return list < kNumOwnerLists ? &m_ownerLists[list] : NULL; }

    // ---- the NDIS parameters
    // The revision's bytes (120 for revision 1, else 128) are copied from a
    // block of `length` bytes; the rest of the copy keeps its contents. A
    // block shorter than its revision's bytes is refused
    // (STATUS_INVALID_BUFFER_SIZE) and nothing is copied.
    NTSTATUS SetRequestedParameters(const VOID* parameters, ULONG length);
    NTSTATUS SetActiveParameters(const VOID* parameters, ULONG length);
    // The 128 bytes out.
    void GetRequestedParameters(VOID* parameters) const;
    void GetActiveParameters(VOID* parameters) const;

private:
    NTSTATUS AddMember(VirtualStationInterfaceData* vsi, ULONG id);
    NTSTATUS RemoveMember(ULONG id);
    ULONG ActiveMemberLimit() const;
    void FreeMembers();
    static NTSTATUS CopyParameters(UCHAR* copy, const VOID* parameters, ULONG length);

    AdapterContext* m_adapter;
    LIST_ENTRY m_link;
    ULONG m_sqId;
    UCHAR m_requestedParameters[kParametersBytes];
    UCHAR m_activeParameters[kParametersBytes];
    UCHAR m_tcMask;
    UCHAR m_programmed;
    USHORT m_memberCount;
    LIST_ENTRY m_members;
    LIST_ENTRY m_ownerLists[kNumOwnerLists];
};
