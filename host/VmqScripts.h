// The virtual switch's VM-queue requests as scripts on an OidClient: the
// records of OID_RECEIVE_FILTER_ALLOCATE_QUEUE, _QUEUE_ALLOCATION_COMPLETE,
// _SET_FILTER, _CLEAR_FILTER, _MOVE_FILTER and _FREE_QUEUE as the switch
// builds them (each builder returns the bytes, so that a test may make them
// hostile), and the sequences it sends them in: a queue is allocated, gets
// its filters, and its allocation is completed; its filters are cleared
// before it is freed.
//
//   host::VmqScripts vmq(oids);
//   host::VmqQueue q = vmq.CreateQueue(1, 0x2, {{0x02, 0, 0, 0, 0, 1}, 0});
//   // q.allocate.status, q.filter.status, q.complete.status, q.completion
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/OidClient.h"
#include "ndis.h"

namespace host {

struct VmqFilterSpec {
    std::array<UCHAR, 6> mac{};
    int vlan = -1;          // -1: no VLAN-id field
    bool untagged = false;  // the destination field carries the untagged-or-zero flag
    ULONG queueId = 0;
    ULONG filterId = 1;
    ULONG vPortId = 0;  // revision 2 records
    ULONG flags = 0;    // NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION ...
};

struct VmqQueue {
    OidClient::Answer allocate;
    OidClient::Answer filter;
    OidClient::Answer complete;
    NDIS_STATUS completion = NDIS_STATUS_FAILURE;  // the element's completion status
};

class VmqScripts {
public:
    explicit VmqScripts(OidClient& oids) : m_oids(oids) {}

    // ---- the records
    // Revision 1 (1084 bytes), or revision 3 (1096 bytes) with `sqId`.
    static std::vector<UCHAR> QueueParameters(ULONG queueId, KAFFINITY mask, USHORT group = 0,
                                              const std::u16string& vmName = u"vm", ULONG lookahead = 0,
                                              ULONG flags = 0, int sqId = -1);
    // The filter record (revision 2, 44 bytes) with its fields after it.
    static std::vector<UCHAR> FilterParameters(const VmqFilterSpec& filter);
    // An allocation-complete array of one element per id.
    static std::vector<UCHAR> AllocationComplete(const std::vector<ULONG>& queueIds);
    static std::vector<UCHAR> FreeQueueParameters(ULONG queueId);
    static std::vector<UCHAR> ClearFilterParameters(ULONG queueId, ULONG filterId);
    static std::vector<UCHAR> MoveFilterParameters(ULONG filterId, ULONG destination);
    // The completion status of element `i` of an allocation-complete answer.
    static NDIS_STATUS CompletionOf(const OidClient::Answer& answer, std::size_t i);

    // ---- the requests
    OidClient::Answer AllocateQueue(ULONG queueId, KAFFINITY mask, const std::u16string& vmName = u"vm");
    OidClient::Answer SetFilter(const VmqFilterSpec& filter);
    OidClient::Answer CompleteAllocation(const std::vector<ULONG>& queueIds);
    OidClient::Answer ClearFilter(ULONG queueId, ULONG filterId);
    OidClient::Answer MoveFilter(ULONG filterId, ULONG destination);
    OidClient::Answer FreeQueue(ULONG queueId);

    // ---- the sequences
    // Allocate, one filter, allocation complete; stops at the first failure.
    VmqQueue CreateQueue(ULONG queueId, KAFFINITY mask, const VmqFilterSpec& filter);
    // Clears the filters, then frees the queue; the free's answer (or the
    // first failed clear's).
    OidClient::Answer DeleteQueue(ULONG queueId, const std::vector<ULONG>& filterIds);

private:
    OidClient& m_oids;
};

}  // namespace host
