// The packet array of one receive queue: one entry per ring slot; slot i
// holds the packet whose buffer descriptor i describes, or null. A queue
// without it cannot be started.
#pragma once

#include <ndis.h>

#include "OsalMemory.h"

struct RxPacket;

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

    // The entry at a slot; null past the array.
    RxPacket* Get(ULONG slot) const { return slot < m_count ? m_packets[slot] : NULL; }
    void Set(ULONG slot, RxPacket* packet)
    {
        if (slot < m_count) {
            m_packets[slot] = packet;
        }
    }

private:
    RxPacket** m_packets;
    ULONG m_count;
};
