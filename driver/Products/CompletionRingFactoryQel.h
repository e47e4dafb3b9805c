// Creates the completion-ring objects the queue-pair manager needs when LAN
// completion queues are in use. The caller owns what Create returns.
#pragma once

#include <ndis.h>

class AdapterContext;
class CompletionRingQel;

class CompletionRingFactoryQel {
public:
    virtual ~CompletionRingFactoryQel() = default;
    explicit CompletionRingFactoryQel(AdapterContext* adapter) : m_adapter(adapter) {}

    CompletionRingFactoryQel(const CompletionRingFactoryQel&) = delete;
    CompletionRingFactoryQel& operator=(const CompletionRingFactoryQel&) = delete;

    // A ring in a fresh zero-filled object of its own; null when there is
    // no memory. The handle is not needed for this kind of allocation.
    virtual CompletionRingQel* Create(NDIS_HANDLE handle) { return CreateRing(); }
    // The size in bytes of one ring object.
    virtual ULONG GetObjectSize() { return RingObjectSize(); }

private:
    CompletionRingQel* CreateRing();
    static ULONG RingObjectSize();

    AdapterContext* m_adapter;
};
