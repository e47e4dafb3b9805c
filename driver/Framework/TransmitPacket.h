// A packet of the send path while it is in flight: one net buffer of a list
// NDIS handed to the send handler. The send path keeps its record of the
// packet in the miniport-reserved fields NDIS leaves to the driver: the list
// names the adapter that sends it, and the net buffer its list. The
// scatter-gather callback's context is the net buffer, and the adapter is
// found through it.
#pragma once

#include <ndis.h>

class AdapterContext;

class TransmitPacket {
public:
    // Miniport-reserved slots of the record.
    static constexpr ULONG kListAdapterSlot = 0;     // of the list: the adapter
    static constexpr ULONG kBufferListSlot = 1;      // of the net buffer: its list

    TransmitPacket() = delete;

    // Fills the record of every net buffer of the list before any of them
    // is mapped.
    static void Prepare(AdapterContext* adapter, PNET_BUFFER_LIST list)
    {
        NET_BUFFER_LIST_MINIPORT_RESERVED(list)[kListAdapterSlot] = adapter;
        for (PNET_BUFFER buffer = NET_BUFFER_LIST_FIRST_NB(list); buffer != NULL; buffer = NET_BUFFER_NEXT_NB(buffer)) {
            NET_BUFFER_MINIPORT_RESERVED(buffer)[kBufferListSlot] = list;
        }
    }
    // The list of the packet; NULL when the record was never filled.
    static PNET_BUFFER_LIST ListOf(PNET_BUFFER packet)
    {
        return packet != NULL ? static_cast<PNET_BUFFER_LIST>(NET_BUFFER_MINIPORT_RESERVED(packet)[kBufferListSlot])
                              : NULL;
    }
    // The adapter that sends the packet; NULL when the record was never filled.
    static AdapterContext* AdapterOf(PNET_BUFFER packet)
    {
        const PNET_BUFFER_LIST list = ListOf(packet);
        return list != NULL ? static_cast<AdapterContext*>(NET_BUFFER_LIST_MINIPORT_RESERVED(list)[kListAdapterSlot])
                            : NULL;
    }
};
