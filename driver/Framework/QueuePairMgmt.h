// The adapter's queue-pair manager: the transmit and receive queue pairs and
// the LAN completion rings. Queue pairs are not part of the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;
class CompletionRingFactoryQel;
class ProductCapabilitiesQel;
class TxQ;

class QueuePairMgmt {
public:
    QueuePairMgmt(AdapterContext* adapter, CompletionRingFactoryQel* completionRingFactory,
                  ProductCapabilitiesQel* capabilities)
        : m_adapter(adapter), m_completionRingFactory(completionRingFactory), m_capabilities(capabilities)
    {
    }
    virtual ~QueuePairMgmt() = default;

    QueuePairMgmt(const QueuePairMgmt&) = delete;
    QueuePairMgmt& operator=(const QueuePairMgmt&) = delete;

    NTSTATUS Initialize(NDIS_HANDLE miniportAdapterHandle) { return STATUS_NOT_SUPPORTED; }
    void Uninitialize() {}
    BOOLEAN IsTxQueueActive(ULONG queueIndex) const { return FALSE; }
    // The active transmit queue after `previous` (the first with null);
    // null when there is none.
    TxQ* GetNextActiveTxQueue(TxQ* previous) const { return NULL; }
    // The traffic class of the pair; 0 at or above the pair count.
    UCHAR GetQueueTrafficClass(ULONG index) const { return 0; }

    CompletionRingFactoryQel* GetCompletionRingFactory() const { return m_completionRingFactory; }
    ProductCapabilitiesQel* GetCapabilities() const { return m_capabilities; }

protected:
    AdapterContext* m_adapter;
    CompletionRingFactoryQel* m_completionRingFactory;
    ProductCapabilitiesQel* m_capabilities;
};
