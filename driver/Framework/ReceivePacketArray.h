// The packet pointer array of one receive queue: one entry per receive
// packet of the queue. A queue without it cannot be started.
//
// The packets themselves come with the receive path; the array is made
// with the queue's rings so that the queue can be started in the device.
#pragma once

#include <ndis.h>

#include "OsalMemory.h"

class ReceivePacketArray {
public:
    // Pool tag of the array.
    static constexpr ULONG kTag = OsalMakeTag('A', '0', '0', 'R');

    ReceivePacketArray() : m_packets(NULL), m_count(0) {}

    // An array of `count` empty entries; STATUS_INSUFFICIENT_RESOURCES when
    // it cannot be had. An array already there is kept.
    NTSTATUS Allocate(ULONG count);
    void Free();
    BOOLEAN IsAllocated() const { return m_packets != NULL ? TRUE : FALSE; }
    ULONG GetCount() const { return m_count; }

private:
    PVOID* m_packets;
    ULONG m_count;
};
