// The receive-filter and VM-queue OIDs of the adapter. Each VM queue is a
// VSI of type VPort whose vPort id is the NDIS queue id (queue 0 is the main
// VSI); its filters are entries of that VSI's filter list. The request
// component routes the methods (allocate queue, set filter, allocation
// complete), the sets (free queue, queue parameters, clear and move filter)
// and the private query of the VM queues (0xFF020188) here, under the
// adapter's request lock.
//
// Every request record is read from the caller's buffer only after its
// length, its header's revision and size and, for the records with arrays,
// each offset, count and element size (as 64-bit sums) are checked against
// the buffer: a record that does not fit answers NDIS_STATUS_INVALID_LENGTH
// with the bytes it needs. Queue and filter ids name VSIs strictly: an id no
// VM queue holds answers STATUS_INVALID_PARAMETER, never the main VSI.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

#include "VirtualStationInterfaceFilters.h"
#include "VmqInfoRecord.h"

class AdapterContext;
class VirtualStationInterfaceData;

class VmdqOidHandler {
public:
    static constexpr ULONG kVmqInfoOid = 0xFF020188;
    // A free takes at least this long, polled in steps of kFreePollMs.
    static constexpr ULONG kFreeQueueMinimumMs = 200;
    static constexpr ULONG kFreePollMs = 5;
    static constexpr LONG kFreeQueueThresholdMs = 2000;
    // The VM-queue and vPort states of a VSI.
    static constexpr ULONG kVPortCreated = 1;
    static constexpr ULONG kVPortActive = 2;
    static constexpr ULONG kVPortDeleting = 3;
    static constexpr ULONG kVPortDeleted = 4;
    static constexpr USHORT kMaxVlanId = 4095;

    explicit VmdqOidHandler(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~VmdqOidHandler() = default;

    VmdqOidHandler(const VmdqOidHandler&) = delete;
    VmdqOidHandler& operator=(const VmdqOidHandler&) = delete;

    // The private query 0xFF020188: the VM queues of switch component 0.
    NDIS_STATUS HandleQueryOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesWritten,
                               UINT* bytesNeeded);
    // Free queue, queue parameters, clear filter, move filter.
    NDIS_STATUS HandleSetOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesRead, UINT* bytesNeeded);
    // Allocate queue, set filter, allocation complete; `length` is the
    // input's.
    NDIS_STATUS HandleMethodOid(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesRead,
                                UINT* bytesNeeded);
    // The filter entry of a set-filter record that fits in `length` bytes
    // (its fields checked); FALSE (the entry zeroed) when the request is not
    // a valid VM-queue filter.
    BOOLEAN ParseFilter(PNDIS_OID_REQUEST request, const UCHAR* parameters, ULONG length, VsiFilterEntry* entry);

protected:
    NDIS_STATUS AllocateQueue(PVOID buffer, ULONG length, UINT* bytesNeeded);
    NDIS_STATUS CompleteAllocation(PVOID buffer, ULONG length, UINT* bytesNeeded);
    NDIS_STATUS SetFilter(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length, UINT* bytesNeeded);
    NDIS_STATUS FreeQueue(PVOID buffer, ULONG length, UINT* bytesNeeded);
    // Without a VM queue left (a VSI of type VPort) the function leaves VM-
    // queue mode, so a NIC switch may come next.
    void LeaveVmqModeWhenUnused();
    NDIS_STATUS SetQueueParameters(PVOID buffer, ULONG length, UINT* bytesNeeded);
    NDIS_STATUS ClearFilter(PVOID buffer, ULONG length, UINT* bytesNeeded);
    NDIS_STATUS MoveFilter(PVOID buffer, ULONG length, UINT* bytesNeeded);

    // The receive-queue parameters of the buffer, checked and copied into
    // `params` (zeroed beyond what the caller gave).
    NDIS_STATUS ReadQueueParameters(PVOID buffer, ULONG length, UINT* bytesNeeded,
                                    NDIS_RECEIVE_QUEUE_PARAMETERS* params) const;
    // The VM queue of the id: a VSI of type VPort in use; null when none.
    VirtualStationInterfaceData* FindVmQueue(ULONG queueId) const;
    // Switch component 0's vPort limit and VM-queue count.
    ULONG GetMaxNumVPorts() const;
    ULONG GetNumVPorts() const;
    BOOLEAN IsVmqEnabled() const;
    BOOLEAN IsVlanFiltering() const;
    // Sleeps in steps until `stopwatch` reads `milliseconds`.
    static void WaitUntil(class Stopwatch& stopwatch, ULONG milliseconds);
    void FillRecord(VirtualStationInterfaceData* vsi, VmqInfoRecord* record) const;

    AdapterContext* m_adapter;
};
