// The machine's shared (DMA) memory: page-aligned, zero-filled host blocks,
// each given a physical address in the DmaMap for as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
        // The physically contiguous pieces, in order: one for a contiguous
        // block, else one per fragment (see fragmentBytes), each its own
        // mapping in the DmaMap.
        struct Fragment {
            std::size_t offset;
            std::size_t length;
            std::uint64_t physical;
        };
        std::vector<Fragment> fragments;
        // What NdisAllocateSharedMemory was asked (0 on the legacy path).
        std::uint32_t usage = 0;  // NDIS_SHARED_MEMORY_USAGE
        std::uint32_t queueId = 0;
        std::uint32_t preferredNode = 0;
        std::uint32_t vPortId = 0;
        bool contiguous = true;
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
    // allocation and a shared-memory handle. A block that need not be
    // contiguous is made of fragments of fragmentBytes (the last one
    // shorter), each with a physical range of its own: one use each of the
    // fault site kFragmentSite, and when one fails the block is not made.
    Block* Allocate(std::size_t length, const std::string& call, const std::string& owner, void* ownerHandle,
                    bool withHandles, bool contiguous = true);
    // The number of fragments Allocate makes of such a block.
    std::size_t FragmentCount(std::size_t length, bool contiguous) const;
    // The fault site of each fragment of a block that need not be contiguous.
    static constexpr const char* kFragmentSite = "shared:fragment";
    // The length of the fragments of a block that need not be contiguous
    // (a multiple of the page size; 0: such blocks are contiguous too).
    std::size_t fragmentBytes = 64 * 1024;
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
    std::size_t FragmentLength(std::size_t length, bool contiguous) const;
    Machine& m_machine;
    DmaMap& m_dma;
    std::map<const void*, Block> m_blocks;  // by virtual address
    std::map<std::uintptr_t, const void*> m_byHandle;
    std::map<std::uintptr_t, const void*> m_bySharedHandle;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_liveBytes = 0, m_peakCount = 0, m_peakBytes = 0, m_allocations = 0;
    std::uintptr_t m_nextHandle;
};

}  // namespace sim
