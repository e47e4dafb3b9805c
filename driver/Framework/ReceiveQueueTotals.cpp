// Receive: the sums over the adapter's running receive queues.
#include "AdapterContext.h"
#include "QueuePairMgmt.h"
#include "Receive.h"
#include "ReceiveData.h"

namespace {

// Every running receive queue at most once: the walk is bounded by the
// queue-pair count.
template <typename F>
ULONG SumOverRunningQueues(AdapterContext* adapter, F valueOf)
{
    QueuePairMgmt* pairs = adapter != NULL ? adapter->QueuePairMgmt : NULL;
    if (pairs == NULL) {
        return 0;
    }
    ULONG sum = 0;
    ULONG visited = 0;
    for (ReceiveData* rx = pairs->GetNextActiveRxQueue(NULL); rx != NULL && visited < pairs->GetNumQueuePairs();
         rx = pairs->GetNextActiveRxQueue(rx), ++visited) {
        sum += valueOf(rx);
    }
    return sum;
}

}  // namespace

// Every queue that has packets counts, not only the running ones: pause stops
// the queues before it waits, and NDIS may still hold what they indicated.
ULONG Receive::CountPacketsHeldByNdis()
{
    QueuePairMgmt* pairs = m_adapter != NULL ? m_adapter->QueuePairMgmt : NULL;
    if (pairs == NULL) {
        return 0;
    }
    ULONG sum = 0;
    for (ULONG i = 0; i < pairs->GetNumQueuePairs(); ++i) {
        const ReceiveData* rx = pairs->GetRxQueue(i);
        if (rx != NULL) {
            sum += rx->GetPacketsHeldByNdis();
        }
    }
    return sum;
}

ULONG Receive::GetTotalDescriptorCount()
{
    return SumOverRunningQueues(m_adapter, [](const ReceiveData* rx) { return rx->GetRingSize(); });
}
