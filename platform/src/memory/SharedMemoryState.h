// The machine's shared (DMA) memory: page-aligned, zero-filled host blocks,
// each given a physical address in the DmaMap for as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "sim/Memory.h"
#include "sim/Sim.h"

namespace sim {

class SharedMemoryState {
public:
    struct Block {
        std::uint8_t* va = nullptr;
        std::size_t length = 0;         // bytes asked for (and mapped)
        std::uint64_t physical = 0;
        void* ownerHandle = nullptr;    // the adapter or NDIS handle it was allocated for
        std::uintptr_t handle = 0;      // allocation handle (NDIS-routine path), else 0
        std::uintptr_t sharedHandle = 0;  // shared-memory handle (NDIS-routine path), else 0
        std::string call;               // the allocating call
        std::string owner;              // the name it is mapped under in the DmaMap
        std::uint64_t sequence = 0;
        VTime when = 0;
        std::string context;
    };

    explicit SharedMemoryState(Machine& machine);
    ~SharedMemoryState();  // gives every block still held back to the host, silently
    SharedMemoryState(const SharedMemoryState&) = delete;
    SharedMemoryState& operator=(const SharedMemoryState&) = delete;

    // A new zero-filled block of `length` bytes mapped under `owner`;
    // nullptr when the host has no memory or length exceeds maxBlockBytes. withHandles gives it an
    // allocation and a shared-memory handle.
    const Block* Allocate(std::size_t length, const std::string& call, const std::string& owner, void* ownerHandle,
                          bool withHandles);
    const Block* FindByAddress(const void* va) const;
    const Block* FindByHandle(std::uintptr_t handle) const;
    // By the shared-memory handle the allocation returned.
    const Block* FindBySharedHandle(std::uintptr_t sharedHandle) const;
    // Unmaps and frees a block found above.
    void Release(const Block* block, const char* call);

    std::size_t LiveCount() const { return m_blocks.size(); }
    std::uint64_t LiveBytes() const { return m_liveBytes; }
    std::uint64_t PeakCount() const { return m_peakCount; }
    std::uint64_t PeakBytes() const { return m_peakBytes; }
    std::uint64_t Allocations() const { return m_allocations; }
    std::uint64_t failures = 0;  // refused requests, counted by the calls
    // Larger requests fail, as a physically backed allocation of that size would.
    std::uint64_t maxBlockBytes = std::uint64_t(1) << 30;
    const Block* Oldest() const;  // nullptr when none is live

private:
    DmaMap& m_dma;
    std::map<const void*, Block> m_blocks;  // by virtual address
    std::map<std::uintptr_t, const void*> m_byHandle;
    std::map<std::uintptr_t, const void*> m_bySharedHandle;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_liveBytes = 0, m_peakCount = 0, m_peakBytes = 0, m_allocations = 0;
    std::uintptr_t m_nextHandle;
};

}  // namespace sim
