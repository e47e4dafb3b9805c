// The machine's net buffer list pools: what NdisAllocateNetBufferListPool
// handed out, and the lists each pool has live. A pool handle is the
// address of its record here; a list (with its net buffer and context area)
// is one block of the machine's pool under the pool's tag, so that lists a
// driver never frees join the leak report of that tag, and the pool itself
// is an NDIS object of its owner ("NDIS net buffer list pool"), reported
// when its adapter halts or the driver unloads with it still allocated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "ndis/ndis_nbl.h"
#include "sim/Sim.h"

namespace sim {

class NetBufferListPools {
public:
    struct Pool {
        NDIS_HANDLE owner = nullptr;  // the handle it was allocated for
        NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
        std::uint64_t liveLists = 0;
        std::uint64_t allocations = 0;  // lists handed out, ever
    };

    explicit NetBufferListPools(Machine&) {}

    Pool* Find(const void* poolHandle);
    Pool* Add(NDIS_HANDLE owner, const NET_BUFFER_LIST_POOL_PARAMETERS& parameters);
    void Remove(const void* poolHandle);
    std::size_t Count() const { return m_pools.size(); }

private:
    std::map<const void*, std::unique_ptr<Pool>> m_pools;
};

}  // namespace sim
