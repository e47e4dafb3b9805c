// The transmit software packet record: the fields the send-path peek writes.
#pragma once

#include <ndis.h>

struct SwPacket {
    // The low three bits carry the user priority of the packet.
    UCHAR m_priority;
};
