/*
 * Provides page-aligned, zeroed shared memory whose blocks are split into fragments, each mapped
 * through the DmaMap to get its physical address. Allocate plans the fragments, obtains the
 * memory, maps it and then records the block; Release undoes these steps from the record. Blocks
 * are stored by virtual address, and two further maps lead from the handles to that address, so
 * all three must change together. Small blocks come from the heap and large ones from mmap, a
 * choice that is made again from the length when the memory is given back.
 */
#include "SharedMemoryState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "PoolState.h"
#include "sim/FaultPlan.h"
#include "kernel/Kernel.h"

namespace sim {

namespace {

constexpr std::size_t kPageSize = 4096;
// Allocation and shared-memory handles are plain numbers in a range no host
// pointer uses; they are never reused, so a stale handle is always caught.
constexpr std::uintptr_t kFirstHandle = 0x00005d0000000000ULL;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call if it
// shared a line with the defined() check.
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Large blocks come from the system's zero pages, backed on first touch, with
// a guard page after them: an adapter's receive areas then cost memory only
// where frames land, and a write past a block's pages faults. Under the
// address sanitizer every block stays on its heap, whose red zones check more.
constexpr std::size_t kPagesFrom = 64 * 1024;

// AllocateBytes and FreeBytes must both ask with the rounded size, or memory would go back to the
// wrong allocator. A length of 61441 rounds up to 65536 and uses pages; 61440 stays on the heap.
bool UsesPages(std::size_t rounded) { return !kUnderAddressSanitizer && rounded >= kPagesFrom; }

std::uint8_t* AllocateBytes(std::size_t rounded) {
    if (!UsesPages(rounded)) {
        auto* va = static_cast<std::uint8_t*>(std::aligned_alloc(kPageSize, rounded));
        // Anonymous mappings arrive zeroed, so heap blocks are cleared by hand to behave alike.
        if (va != nullptr) std::memset(va, 0, rounded);
        return va;
    }
    // The extra page becomes the guard, so unmapping has to cover rounded + kPageSize as well.
    void* va = mmap(nullptr, rounded + kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (va == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(va);
    if (mprotect(bytes + rounded, kPageSize, PROT_NONE) != 0) {
        munmap(va, rounded + kPageSize);
        return nullptr;
    }
    return bytes;
}

void FreeBytes(std::uint8_t* va, std::size_t length) {
    // Takes the length as requested and repeats the rounding from Allocate, which yields the size
    // originally passed to AllocateBytes.
    const std::size_t rounded = (length + kPageSize - 1) & ~(kPageSize - 1);
    if (UsesPages(rounded)) {
        munmap(va, rounded + kPageSize);  // a later touch faults
    } else {
        std::memset(va, PoolState::kFreed, length);
        std::free(va);
    }
}

}  // namespace

SharedMemoryState::SharedMemoryState(Machine& machine)
    // Taking the DmaMap here creates it first, so it outlives this record.
    : m_machine(machine), m_dma(machine.State<DmaMap>()), m_nextHandle(kFirstHandle) {}

SharedMemoryState::~SharedMemoryState() {
    for (auto& [va, block] : m_blocks) FreeBytes(block.va, block.length);
}

std::size_t SharedMemoryState::FragmentLength(std::size_t length, bool contiguous) const {
    // A fragmentBytes of 0 means blocks are not split.
    if (contiguous || fragmentBytes == 0) return length;
    // Fragments are whole pages, rounded down but never below one page: 10000 gives 8192, and 100
    // gives 4096.
    return std::max(kPageSize, fragmentBytes & ~(kPageSize - 1));
}

std::size_t SharedMemoryState::FragmentCount(std::size_t length, bool contiguous) const {
    const std::size_t piece = FragmentLength(length, contiguous);
    // Rounds up: 20000 bytes in pieces of 8192 make 3 fragments. The test for 0 avoids a division
    // by zero when an unsplit block has length 0.
    return piece == 0 ? 0 : (length + piece - 1) / piece;
}

SharedMemoryState::Block* SharedMemoryState::Allocate(std::size_t length, const std::string& call,
                                                      const std::string& owner, void* ownerHandle, bool withHandles,
                                                      bool contiguous) {
    // Refusing length 0 also guarantees at least one fragment, which fragments.front() below
    // relies on.
    if (length == 0 || length > maxBlockBytes) return nullptr;
    const std::size_t rounded = (length + kPageSize - 1) & ~(kPageSize - 1);
    const std::size_t piece = FragmentLength(length, contiguous);
    std::vector<Block::Fragment> fragments;
    for (std::size_t offset = 0; offset < length; offset += piece) {
        // Asked once per fragment, and before any memory is obtained, so returning here leaves
        // nothing to undo.
        if (!contiguous && m_machine.State<FaultPlan>().ShouldFail(kFragmentSite)) return nullptr;
        fragments.push_back({offset, std::min(piece, length - offset), 0});
    }
    std::uint8_t* const va = AllocateBytes(rounded);
    if (va == nullptr) return nullptr;
    // Physical addresses can only be filled in now, because mapping needs the final virtual
    // address.
    for (auto& fragment : fragments) fragment.physical = m_dma.Map(va + fragment.offset, fragment.length, owner);
    Block block;
    block.va = va;
    block.length = length;
    block.physical = fragments.front().physical;
    block.fragments = std::move(fragments);
    block.contiguous = contiguous;
    block.ownerHandle = ownerHandle;
    if (withHandles) {
        // The counter is advanced first and then stored, so the first block with handles gets
        // 0x5d0000000010 and 0x5d0000000020. A handle is thus never 0, which stands for "none".
        block.handle = m_nextHandle += 0x10;
        block.sharedHandle = m_nextHandle += 0x10;
    }
    block.call = call;
    block.owner = owner;
    block.sequence = ++m_sequence;
    block.when = Now();
    block.context = CurrentContextName();
    ++m_allocations;
    m_liveBytes += length;
    m_peakBytes = std::max(m_peakBytes, m_liveBytes);
    if (block.handle != 0) m_byHandle.emplace(block.handle, va);
    if (block.sharedHandle != 0) m_bySharedHandle.emplace(block.sharedHandle, va);
    auto [it, inserted] = m_blocks.emplace(va, std::move(block));
    m_peakCount = std::max<std::uint64_t>(m_peakCount, m_blocks.size());
    // Points at the stored record, so the caller can fill in further fields; the pointer is valid
    // until the block is released.
    return &it->second;
}

const SharedMemoryState::Block* SharedMemoryState::FindByAddress(const void* va) const {
    auto it = m_blocks.find(va);
    return it == m_blocks.end() ? nullptr : &it->second;
}

const SharedMemoryState::Block* SharedMemoryState::FindByHandle(std::uintptr_t handle) const {
    auto it = m_byHandle.find(handle);
    // The handle leads to an address and the address to the block, so m_blocks stays the single
    // place where records live.
    return it == m_byHandle.end() ? nullptr : FindByAddress(it->second);
}

const SharedMemoryState::Block* SharedMemoryState::FindBySharedHandle(std::uintptr_t sharedHandle) const {
    auto it = m_bySharedHandle.find(sharedHandle);
    return it == m_bySharedHandle.end() ? nullptr : FindByAddress(it->second);
}

// The block passed in is normally the map's own element, so it dangles once this returns and
// callers must not use it afterwards.
void SharedMemoryState::Release(const Block* block, const char* call) {
    auto it = m_blocks.find(block->va);
    if (it == m_blocks.end()) return;
    CheckFreedMemory(it->second.va, it->second.length, call);
    // Mappings and handles are removed while the record still lists them; the record itself goes
    // last, since each step reads from it.
    for (const auto& fragment : it->second.fragments) m_dma.Unmap(fragment.physical);
    if (it->second.handle != 0) m_byHandle.erase(it->second.handle);
    if (it->second.sharedHandle != 0) m_bySharedHandle.erase(it->second.sharedHandle);
    m_liveBytes -= it->second.length;
    FreeBytes(it->second.va, it->second.length);
    m_blocks.erase(it);
}

// Returns null when nothing is allocated; otherwise the smallest sequence number decides, not the
// address order.
const SharedMemoryState::Block* SharedMemoryState::Oldest() const {
    const Block* oldest = nullptr;
    for (const auto& [va, block] : m_blocks)
        if (oldest == nullptr || block.sequence < oldest->sequence) oldest = &block;
    return oldest;
}

}  // namespace sim
