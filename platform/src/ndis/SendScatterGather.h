// The scatter-gather lists NDIS builds for the net buffers a miniport sends
// (NdisMAllocateNetBufferSGList / NdisMFreeNetBufferSGList): one element per
// MDL piece of the net buffer's data, each piece given a device address in
// the machine's DMA map for as long as the list lives.
//
// The handler the adapter registered with NdisMRegisterScatterGatherDma
// receives each list: before the allocation returns (the default), or later
// from a context of its own at DISPATCH_LEVEL (SetDelivery). A use of the
// fault site "call:NdisMAllocateNetBufferSGList" that fails answers
// NDIS_STATUS_RESOURCES and the handler is not called.
//
// The verifier reports (Rule::DoubleFree) a list freed that NDIS did not
// give out or freed for another net buffer, and (Rule::MissingCompletion,
// CheckFreed) the lists still held when the adapter halts.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ndis/ndis_nbl.h"
#include "sim/Sim.h"

namespace sim {

class SendScatterGather {
public:
    enum class Delivery { Inline, Later };

    explicit SendScatterGather(Machine& machine) : m_machine(machine) {}
    ~SendScatterGather();

    // How lists reach the handler; `delay` for Later.
    void SetDelivery(Delivery delivery, VTime delay = 0) {
        m_delivery = delivery;
        m_delay = delay;
    }
    std::size_t OutstandingCount() const { return m_lists.size(); }
    std::uint64_t AllocatedCount() const { return m_allocated; }
    // Reports and forgets the lists the adapter still holds; their number.
    std::size_t CheckFreed(const void* miniportAdapterHandle, const char* call);

    // ---- for the platform calls
    NDIS_STATUS Allocate(NDIS_HANDLE dmaHandle, PNET_BUFFER netBuffer, PVOID context);
    void Free(NDIS_HANDLE dmaHandle, PSCATTER_GATHER_LIST list, PNET_BUFFER netBuffer);

private:
    struct Held {
        const void* adapter;
        PNET_BUFFER netBuffer;
        std::vector<std::uint64_t> mappings;
    };
    void Release(PSCATTER_GATHER_LIST list, Held& held);

    Machine& m_machine;
    Delivery m_delivery = Delivery::Inline;
    VTime m_delay = 0;
    std::uint64_t m_allocated = 0;
    std::map<PSCATTER_GATHER_LIST, Held> m_lists;
};

}  // namespace sim
