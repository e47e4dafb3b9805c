// A hardware QoS offload scheduler queue of the NIC switch: the VSIs that
// are its members and the NDIS parameters in force.
//
// The scheduler queues themselves are not part of the driver yet: what is
// here is the interface the VSIs use, and its bodies say in the trace that
// nothing is kept.
#pragma once

#include <ndis.h>

#include "Trace.h"

class VirtualStationInterfaceData;

class SchedulerQueue {
public:
    SchedulerQueue() = default;
    virtual ~SchedulerQueue() = default;

    SchedulerQueue(const SchedulerQueue&) = delete;
    SchedulerQueue& operator=(const SchedulerQueue&) = delete;

    virtual ULONG GetSqId() const { return 0; }
    // The queue was created in the hardware.
    virtual BOOLEAN IsProgrammed() const { return FALSE; }
    virtual ULONG GetNumVsis() const { return 0; }
    // The last 32-bit field of the active NDIS parameters: the most member
    // VSIs the queue takes, 0 when they name none.
    virtual ULONG GetActiveMemberLimit() const { return 0; }
    virtual void AddVsi(VirtualStationInterfaceData* vsi, ULONG memberId)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Scheduler queue: member %u not recorded (scheduler queues not in the driver yet)",
                  memberId);
    }
    virtual void RemoveVsi(ULONG memberId)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Scheduler queue: member %u not removed (scheduler queues not in the driver yet)",
                  memberId);
    }
};
