// A packet of the send path while it is in flight: one net buffer of a list
// NDIS handed to the send handler. The send path keeps its record of the
// packet in the miniport-reserved fields NDIS leaves to the driver:
// - the list: [0] the adapter that sends it, [1] (low 32 bits) the count of
//   its net buffers not finished yet (NBL_REF_COUNT);
// - the net buffer: [0] its link in an NbQueue, [1] its list, [2] its
//   scatter-gather list (NB_GET_SGL), [3] its flags (no list was had; the
//   list is the driver's own coalesce list).
// The scatter-gather callback's context is the net buffer, and the adapter is
// found through it.
#pragma once

#include <ndis.h>

class AdapterContext;

class TransmitPacket {
public:
    // Miniport-reserved slots of the record.
    static constexpr ULONG kListAdapterSlot = 0;   // of the list: the adapter
    static constexpr ULONG kListCountSlot = 1;     // of the list: net buffers outstanding
    static constexpr ULONG kBufferLinkSlot = 0;    // of the net buffer: NbQueue link
    static constexpr ULONG kBufferListSlot = 1;    // of the net buffer: its list
    static constexpr ULONG kBufferSgListSlot = 2;  // of the net buffer: its scatter-gather list
    static constexpr ULONG kBufferFlagsSlot = 3;   // of the net buffer: its flags

    // Net buffer flags.
    static constexpr ULONG_PTR kFlagNoSgList = 0x1;   // no scatter-gather list was obtained
    static constexpr ULONG_PTR kFlagCoalesced = 0x2;  // the list is the driver's coalesce list
    static constexpr ULONG_PTR kFlagsClearedAtMap = 0x7;
    // The last packet the send call (or the pending drain) gives this queue
    // for now: it asks the device for a report, or nothing would complete it
    // until later traffic.
    static constexpr ULONG_PTR kFlagEndOfRun = 0x8;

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
    static void SetList(PNET_BUFFER packet, PNET_BUFFER_LIST list)
    {
        NET_BUFFER_MINIPORT_RESERVED(packet)[kBufferListSlot] = list;
    }
    // The adapter that sends the packet; NULL when the record was never filled.
    static AdapterContext* AdapterOf(PNET_BUFFER packet)
    {
        const PNET_BUFFER_LIST list = ListOf(packet);
        return list != NULL ? static_cast<AdapterContext*>(NET_BUFFER_LIST_MINIPORT_RESERVED(list)[kListAdapterSlot])
                            : NULL;
    }

    // The outstanding net buffer count of a list, changed only by locked
    // operations (the low 32 bits of the slot).
    static volatile LONG* CountOf(PNET_BUFFER_LIST list)
    {
        return reinterpret_cast<volatile LONG*>(&NET_BUFFER_LIST_MINIPORT_RESERVED(list)[kListCountSlot]);
    }
    static void SetCount(PNET_BUFFER_LIST list, LONG count)
    {
        NET_BUFFER_LIST_MINIPORT_RESERVED(list)[kListCountSlot] = NULL;
        *CountOf(list) = count;
    }

    static PSCATTER_GATHER_LIST SgListOf(PNET_BUFFER packet)
    {
        return static_cast<PSCATTER_GATHER_LIST>(NET_BUFFER_MINIPORT_RESERVED(packet)[kBufferSgListSlot]);
    }
    static void SetSgList(PNET_BUFFER packet, PSCATTER_GATHER_LIST list)
    {
        NET_BUFFER_MINIPORT_RESERVED(packet)[kBufferSgListSlot] = list;
    }

    static ULONG_PTR FlagsOf(PNET_BUFFER packet)
    {
        return reinterpret_cast<ULONG_PTR>(NET_BUFFER_MINIPORT_RESERVED(packet)[kBufferFlagsSlot]);
    }
    static void SetFlags(PNET_BUFFER packet, ULONG_PTR flags)
    {
        NET_BUFFER_MINIPORT_RESERVED(packet)[kBufferFlagsSlot] = reinterpret_cast<PVOID>(flags);
    }
    static BOOLEAN IsCoalesced(PNET_BUFFER packet) { return (FlagsOf(packet) & kFlagCoalesced) != 0 ? TRUE : FALSE; }
    static BOOLEAN IsEndOfRun(PNET_BUFFER packet) { return (FlagsOf(packet) & kFlagEndOfRun) != 0 ? TRUE : FALSE; }
    static void SetEndOfRun(PNET_BUFFER packet, BOOLEAN end)
    {
        SetFlags(packet, end ? (FlagsOf(packet) | kFlagEndOfRun) : (FlagsOf(packet) & ~kFlagEndOfRun));
    }
};

#define NBL_REF_COUNT(nbl) (*TransmitPacket::CountOf(nbl))
#define NB_GET_SGL(nb) TransmitPacket::SgListOf(nb)
