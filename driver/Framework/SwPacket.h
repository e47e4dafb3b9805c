// The software record of one transmit descriptor slot (one per descriptor,
// indexed by descriptor index). A packet of n descriptors uses the slots of
// its first and of its last descriptor: the first holds the index of the
// last descriptor and the count; the last holds the list, the net buffer,
// both descriptor pointers, the count and SWP_USED.
#pragma once

#include <ndis.h>

class AdapterContext;
struct TransmitDataDescriptor;

// SwPacket::m_flags: the slot describes an outstanding packet.
constexpr ULONG SWP_USED = 0x1;
// SwPacket::m_flags: the packet asked the device for a report (reportStatus).
constexpr ULONG SWP_REPORTS = 0x2;
// The transmit timestamp index of a packet that asked for none.
constexpr UCHAR kSwPacketNoTimestamp = 0x40;

#define SWP_TEST_FLAG(packet, flag) (((packet)->m_flags & (flag)) != 0)
#define SWP_SET_FLAG(packet, flag) ((packet)->m_flags |= (flag))

struct SwPacket {
    // The user priority the DSCP peek derives for the packet (low three
    // bits); first, so that the peek's callers may build a record with it
    // alone.
    UCHAR m_priority;
    UCHAR m_timestampIndex;  // kSwPacketNoTimestamp when none was asked for
    AdapterContext* m_adapter;
    PNET_BUFFER_LIST NetBufferList;
    PNET_BUFFER NetBuffer;
    TransmitDataDescriptor* m_firstDescriptor;
    TransmitDataDescriptor* m_lastDescriptor;
    ULONG m_lastDescriptorIndex;
    ULONG m_descriptorCount;
    ULONG m_flags;
};
