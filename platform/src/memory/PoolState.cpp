/*
 * Hands out pool blocks from the host heap and keeps the books on them: one record per live block,
 * one account per tag and one record per registered object. Allocate consults the fault plan
 * first, then fills the memory and updates both block map and account; Free reverses this after
 * checking pointer and tag. Accounts outlive their blocks, so peaks and failures can still be read
 * when nothing is held. Blocks and objects draw on one sequence counter, which lets CheckLeaks
 * name the oldest of each group. Shared memory keeps its own state and is only merged into the
 * usage list and the leak report.
 */
#include "PoolState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CallChecks.h"
#include "SharedMemoryState.h"
#include "kernel/Kernel.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"

namespace sim {

namespace {

constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kPoolAlignment = 16;

// aligned_alloc wants a size that is a multiple of the alignment. 100 bytes become 112 at
// alignment 16, and 5000 become 8192 at page alignment. A size of 0 is treated as 1, so it still
// yields a distinct block of 16 bytes.
void* HostAllocate(std::size_t size) {
    const std::size_t alignment = size >= kPageSize ? kPageSize : kPoolAlignment;
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) & ~(alignment - 1);
    return std::aligned_alloc(alignment, rounded);
}

std::string Origin(const std::string& call, VTime when, const std::string& context, const void* caller) {
    std::string text = "by " + call + " at " + FormatTime(when) + " on " + context;
    const std::string where = CallerText(caller);
    if (!where.empty()) text += " from " + where;
    return text;
}

}  // namespace

PoolState::PoolState(Machine& machine) : m_machine(machine) {}

PoolState::~PoolState() {
    // Map keys are const void* so that lookups accept const pointers; free needs the const
    // removed.
    for (auto& [p, block] : m_blocks) std::free(const_cast<void*>(p));
}

std::string PoolState::TagName(std::uint32_t tag) {
    std::string name(4, '.');
    for (int i = 0; i < 4; ++i) {
        // Reads the lowest byte first, which is memory order on a little-endian machine. Tag 0x41
        // gives "A...", as the three zero bytes are unprintable.
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) name[i] = static_cast<char>(c);
    }
    return name;
}

std::string PoolState::FaultSite(std::uint32_t tag) { return "pool:" + TagName(tag); }

void* PoolState::Allocate(const PoolRequest& request) {
    // Creates the account on first use, so a tag whose attempts all failed is still listed by
    // Tags().
    Account& account = m_accounts[request.tag];
    // The fault site counts every attempt, also the ones refused otherwise.
    FaultPlan& plan = m_machine.State<FaultPlan>();
    // Both sites are asked on every attempt, and the stored result stands to the right of the ||.
    // Written the other way round, a hit on the any-tag site would short-circuit the tag's own
    // site, and its count would fall behind.
    const bool anyTag = plan.ShouldFail(kAnyTagSite);
    const bool injected = plan.ShouldFail(FaultSite(request.tag)) || anyTag;
    // Logged before the outcome is known, so failed attempts are included and the k-th entry
    // matches the k-th use of kAnyTagSite.
    if (m_attempts != nullptr) m_attempts->push_back(Attempt{request.tag, request.size});
    void* p = nullptr;
    // A request of exactly maxBlockBytes is still tried; one byte more fails without asking the
    // host.
    if (!injected && !m_failAll && request.size <= maxBlockBytes) p = HostAllocate(request.size);
    if (p == nullptr) {
        ++account.failures;
        return nullptr;
    }
    // Only the requested bytes are filled, not the padding that HostAllocate added.
    std::memset(p, request.zero ? 0 : kGarbage, request.size);
    m_blocks.emplace(p, Block{request.size, request.tag, request.kind, ++m_sequence, Now(), CurrentContextName(),
                              request.call, request.caller});
    ++account.allocations;
    ++account.liveCount;
    account.liveBytes += request.size;
    // Peaks are taken after the live figures have grown, so they include this block.
    account.peakCount = std::max(account.peakCount, account.liveCount);
    account.peakBytes = std::max(account.peakBytes, account.liveBytes);
    return p;
}

bool PoolState::Free(void* p, std::uint32_t tag, const char* call) {
    auto it = m_blocks.find(p);
    if (it == m_blocks.end()) {
        m_machine.Verify().Report(Rule::DoubleFree, call,
                                  "address " + HexText(reinterpret_cast<std::uintptr_t>(p)) + " is not an allocated pool block");
        return false;
    }
    // A copy, because the map entry is erased below while its size and tag are still needed.
    const Block block = it->second;
    if (tag != 0 && tag != block.tag) {
        m_machine.Verify().Report(Rule::WrongTag, call,
                                  "freed with tag '" + TagName(tag) + "', the block has tag '" + TagName(block.tag) + "'");
    }
    // Runs before the contents are overwritten and the record is dropped, so the check sees the
    // block as the driver left it.
    CheckFreedMemory(p, block.size, call);
    m_blocks.erase(it);
    // The account is chosen by the tag of the allocation, not the one passed in. A free with the
    // wrong tag therefore still balances the books.
    Account& account = m_accounts[block.tag];
    --account.liveCount;
    account.liveBytes -= block.size;
    std::memset(p, kFreed, block.size);
    std::free(p);
    return true;
}

bool PoolState::IsLive(const void* p) const { return m_blocks.count(p) != 0; }

PoolKind PoolState::KindOf(const void* p) const {
    auto it = m_blocks.find(p);
    return it == m_blocks.end() ? PoolKind::NonPaged : it->second.kind;
}

std::size_t PoolState::SizeOf(const void* p) const {
    auto it = m_blocks.find(p);
    return it == m_blocks.end() ? 0 : it->second.size;
}

PoolTagUsage PoolState::UsageOf(std::uint32_t tag, const Account& account) const {
    PoolTagUsage usage;
    usage.tag = tag;
    usage.name = TagName(tag);
    usage.liveCount = account.liveCount;
    usage.liveBytes = account.liveBytes;
    usage.peakCount = account.peakCount;
    usage.peakBytes = account.peakBytes;
    usage.allocations = account.allocations;
    usage.failures = account.failures;
    return usage;
}

PoolTagUsage PoolState::Usage(std::uint32_t tag) const {
    auto it = m_accounts.find(tag);
    // A tag never seen reports zeros, and looking it up does not create an account.
    return UsageOf(tag, it == m_accounts.end() ? Account{} : it->second);
}

std::vector<PoolTagUsage> PoolState::Tags() const {
    std::vector<PoolTagUsage> tags;
    for (const auto& [tag, account] : m_accounts) tags.push_back(UsageOf(tag, account));
    // FindState may return null, in which case the list simply ends with the real tags.
    if (const auto* shared = m_machine.FindState<SharedMemoryState>()) {
        PoolTagUsage usage;
        usage.name = "shared memory";
        usage.liveCount = shared->LiveCount();
        usage.liveBytes = shared->LiveBytes();
        usage.peakCount = shared->PeakCount();
        usage.peakBytes = shared->PeakBytes();
        usage.allocations = shared->Allocations();
        usage.failures = shared->failures;
        tags.push_back(usage);
    }
    return tags;
}

std::vector<PoolTagUsage> PoolState::Live() const {
    std::vector<PoolTagUsage> live;
    for (auto& usage : Tags())
        if (usage.liveCount != 0) live.push_back(usage);
    return live;
}

void PoolState::AddObject(const void* object, const char* kind, const char* call, const void* caller,
                          const void* owner) {
    // Registering an address again replaces its earlier record. The kind and call pointers are
    // kept as they are, so the strings must outlive the record.
    m_objects[object] = Object{kind, ++m_sequence, Now(), CurrentContextName(), call, caller, owner};
}

std::map<std::string, std::size_t> PoolState::LiveObjectsOf(const void* owner) const {
    std::map<std::string, std::size_t> kinds;
    // Owners are compared by address; a null owner selects the objects registered without one.
    for (const auto& [object, record] : m_objects)
        if (record.owner == owner) ++kinds[record.kind];
    return kinds;
}

void PoolState::RemoveObject(const void* object) { m_objects.erase(object); }

// Goes through tags, shared memory and objects in turn. It frees and resets nothing, so a second
// call reports the same leaks again.
std::size_t PoolState::CheckLeaks(const std::string& when) {
    std::size_t leaked = 0;
    for (const auto& [tag, account] : m_accounts) {
        if (account.liveCount == 0) continue;
        const Block* oldest = nullptr;
        // m_blocks has no allocation order, so the oldest block is found by its smallest sequence
        // number.
        for (const auto& [p, block] : m_blocks)
            if (block.tag == tag && (oldest == nullptr || block.sequence < oldest->sequence)) oldest = &block;
        std::string detail = "tag '" + TagName(tag) + "': " + std::to_string(account.liveCount) + " block(s), " +
                             std::to_string(account.liveBytes) + " bytes still allocated";
        if (oldest != nullptr)
            detail += "; oldest (" + std::to_string(oldest->size) + " bytes) allocated " +
                      Origin(oldest->call, oldest->when, oldest->context, oldest->caller);
        m_machine.Verify().Report(Rule::PoolLeak, when, detail);
        leaked += account.liveCount;
    }
    if (const auto* shared = m_machine.FindState<SharedMemoryState>(); shared != nullptr && shared->LiveCount() != 0) {
        const auto* oldest = shared->Oldest();
        std::string detail = "shared memory: " + std::to_string(shared->LiveCount()) + " block(s), " +
                             std::to_string(shared->LiveBytes()) + " bytes still allocated";
        if (oldest != nullptr)
            detail += "; oldest (" + std::to_string(oldest->length) + " bytes, " + oldest->owner + ") allocated " +
                      Origin(oldest->call, oldest->when, oldest->context, nullptr);
        m_machine.Verify().Report(Rule::PoolLeak, when, detail);
        leaked += shared->LiveCount();
    }
    std::map<std::string, std::pair<std::size_t, const Object*>> kinds;  // count and oldest, by kind
    for (const auto& [p, object] : m_objects) {
        // Kinds are grouped by their text, since the key is a std::string, and a new entry starts
        // as count 0 with no oldest. Objects of one kind with sequences 7, 3 and 9 end as count 3,
        // oldest 3.
        auto& [count, oldest] = kinds[object.kind];
        ++count;
        if (oldest == nullptr || object.sequence < oldest->sequence) oldest = &object;
    }
    for (const auto& [kind, entry] : kinds) {
        const Object& oldest = *entry.second;
        m_machine.Verify().Report(Rule::PoolLeak, when,
                                  kind + ": " + std::to_string(entry.first) + " still allocated; oldest allocated " +
                                      Origin(oldest.call, oldest.when, oldest.context, oldest.caller));
        leaked += entry.first;
    }
    return leaked;
}

}  // namespace sim
