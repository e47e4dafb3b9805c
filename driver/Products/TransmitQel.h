// The product's transmit object: turns one mapped net buffer into the
// device's context and data descriptors and writes the queue's tail.
#pragma once

#include <ndis.h>

#include "Transmit.h"

class TransmitQel : public Transmit {
public:
    explicit TransmitQel(AdapterContext* adapter) : Transmit(adapter) {}
    ~TransmitQel() override = default;

    // The virtual operations stay in the header so that tests may derive.
    NDIS_STATUS BuildDataDescriptors(TxSendContext* sendContext) override { return WriteDescriptors(sendContext); }
    BOOLEAN NeedsCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList) override
    {
        return CheckCoalescing(netBuffer, sgList);
    }
    NDIS_STATUS Send(PNET_BUFFER netBuffer, TxQ* txQ) override { return SendNetBuffer(netBuffer, txQ); }

protected:
    NDIS_STATUS WriteDescriptors(TxSendContext* sendContext);
    BOOLEAN CheckCoalescing(PNET_BUFFER netBuffer, struct _SCATTER_GATHER_LIST* sgList);
    NDIS_STATUS SendNetBuffer(PNET_BUFFER netBuffer, TxQ* txQ);
};
