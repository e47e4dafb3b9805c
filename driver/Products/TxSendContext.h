// What TransmitQel::Send builds on the stack for one net buffer and hands to
// TransmitQel::BuildDataDescriptors: the queue, the packet and its
// scatter-gather list, the second quadword every data descriptor of the
// packet starts from (command, offsets, tag), and the context descriptor.
#pragma once

#include <ndis.h>

#include "TransmitContextDescriptor.h"

class TxQ;

struct TxSendContext {
    // Context kinds.
    static constexpr ULONG kNoContext = 0;
    static constexpr ULONG kOneContext = 1;
    static constexpr ULONG kThreeReserved = 2;  // reserves three slots and writes none: refused

    TxQ* txQ;
    PNET_BUFFER netBuffer;
    PNET_BUFFER_LIST netBufferList;
    PSCATTER_GATHER_LIST sgList;
    BOOLEAN coalesced;           // the list is the driver's own (coalesce chunks)
    ULONG64 templateDescriptor;  // second quadword shared by the packet's data descriptors
    ULONG contextKind;
    TransmitContextDescriptor contextDescriptor;
};
