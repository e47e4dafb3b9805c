// The adapter's receive component: the return handler and the count of
// received packets NDIS still holds. The product receive object
// (ReceiveQel) stops and resumes the indications.
//
// The receive path is not part of the driver yet: nothing is indicated, so
// NDIS holds no packets of the adapter.
#pragma once

#include <ndis.h>

#include "Trace.h"

class AdapterContext;
class QueueData;
class ReceiveData;

class Receive {
public:
    explicit Receive(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~Receive() = default;

    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // ---- operations of the product receive object
    // Stop and resume receive indications (pause and restart).
    virtual void OnPause() {}
    virtual void OnRestart() {}
    // Posts every free packet of the queue and writes its tail.
    virtual void PostBuffers(ReceiveData* queue) {}
    // A DPC pass over a receive queue of the vector (its vLock held), within
    // the throttle NDIS gave; FALSE when work remains. No receive queue
    // exists yet: there is nothing to do.
    virtual BOOLEAN ProcessRxQueue(QueueData* queue, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle, ULONG vector)
    {
        return TRUE;
    }

    // Received packets indicated and not yet returned, over every running
    // receive queue; adapter pause waits for 0.
    virtual ULONG GetPacketsHeldByNdis() { return CountPacketsHeldByNdis(); }
    ULONG CountPacketsHeldByNdis();
    // The ring sizes of every running receive queue, summed.
    ULONG GetTotalDescriptorCount();
    // The return handler's body. Nothing was indicated, so nothing can come
    // back: a return is a failed check.
    virtual void ReturnNetBufferLists(PNET_BUFFER_LIST netBufferLists, ULONG returnFlags)
    {
        QEL_CHECK(netBufferLists == NULL);
    }

protected:
    AdapterContext* m_adapter;
};
