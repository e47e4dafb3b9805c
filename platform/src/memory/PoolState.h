// The machine's pool: every ExAllocatePool* block, accounted per tag, with
// failures on demand and the verifier's pool rules (double free, wrong tag,
// paged pool above APC_LEVEL, leaks at driver unload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/Sim.h"

namespace sim {

enum class PoolKind : std::uint8_t { NonPaged, Paged };

// What one tag holds and has held.
struct PoolTagUsage {
    std::uint32_t tag = 0;  // 0 with the "shared memory" pseudo tag
    std::string name;       // the tag as its four characters, or "shared memory"
    std::uint64_t liveCount = 0;
    std::uint64_t liveBytes = 0;
    std::uint64_t peakCount = 0;
    std::uint64_t peakBytes = 0;
    std::uint64_t allocations = 0;  // successful ones
    std::uint64_t failures = 0;     // refused ones (injected, exhausted or invalid)
};

struct PoolRequest {
    PoolKind kind = PoolKind::NonPaged;
    std::size_t size = 0;
    std::uint32_t tag = 0;
    bool zero = true;
    const char* call = "";              // the platform call, for reports (a literal: it is kept)
    const void* caller = nullptr;       // return address into the caller, for the leak report
};

class PoolState {
public:
    explicit PoolState(Machine& machine);
    ~PoolState();  // gives every block still held back to the host, silently
    PoolState(const PoolState&) = delete;
    PoolState& operator=(const PoolState&) = delete;

    // Fill of memory the caller asked not to be zeroed, so that code relying
    // on zeroed memory shows up.
    static constexpr std::uint8_t kGarbage = 0xA5;
    // Fill of memory as it is freed.
    static constexpr std::uint8_t kFreed = 0x5B;

    // A block, or nullptr when the allocation fails: fault site
    // FaultSite(tag), FailAll, a size above maxBlockBytes or host exhaustion.
    // The caller has checked IRQL and parameters.
    void* Allocate(const PoolRequest& request);
    // Frees a live block. Tag 0 skips the tag check; a wrong tag is reported
    // (Rule::WrongTag) and the block is freed. A pointer that is not a live
    // block is reported (Rule::DoubleFree) and nothing is touched; false then.
    bool Free(void* p, std::uint32_t tag, const char* call);

    // Counts a request refused before it reached the pool (invalid flags or type).
    void CountRefusal(std::uint32_t tag) { ++m_accounts[tag].failures; }

    bool IsLive(const void* p) const;
    // The kind of a live block (NonPaged when p is not one).
    PoolKind KindOf(const void* p) const;
    std::size_t SizeOf(const void* p) const;  // 0 when not live

    // Makes every allocation fail until switched off.
    void FailAll(bool on) { m_failAll = on; }
    bool FailingAll() const { return m_failAll; }
    // Larger requests fail as the real pool would.
    std::uint64_t maxBlockBytes = std::uint64_t(1) << 32;

    // Every allocation attempt's tag and size in order (the uses of
    // kAnyTagSite), appended to `log` while one is set; nullptr stops it.
    struct Attempt {
        std::uint32_t tag;
        std::size_t size;
    };
    void LogAttempts(std::vector<Attempt>* log) { m_attempts = log; }

    PoolTagUsage Usage(std::uint32_t tag) const;
    // Every tag ever used, in tag order, then the shared-memory pseudo tag
    // when shared memory was used.
    std::vector<PoolTagUsage> Tags() const;
    // Only the entries of Tags() that still hold memory.
    std::vector<PoolTagUsage> Live() const;
    std::uint64_t LiveBlocks() const { return m_blocks.size(); }

    // Objects NDIS allocates for the driver from the pool (I/O work items,
    // timer objects), counted by kind ("NDIS I/O work item" ...) until freed.
    // `owner` is the NDIS handle the object was allocated for (null: none).
    void AddObject(const void* object, const char* kind, const char* call, const void* caller,
                   const void* owner = nullptr);
    void RemoveObject(const void* object);
    std::size_t LiveObjects() const { return m_objects.size(); }
    // The live objects allocated for `owner`, by kind.
    std::map<std::string, std::size_t> LiveObjectsOf(const void* owner) const;

    // Reports Rule::PoolLeak once per tag still holding memory (and once for
    // shared memory still allocated, once per kind of object still
    // allocated), naming the count, the bytes and where the oldest such block
    // came from; returns the number of leaked blocks and objects.
    std::size_t CheckLeaks(const std::string& when);

    // The tag as its four characters in memory order ('pcvK' -> "Kvcp");
    // unprintable bytes become '.'.
    static std::string TagName(std::uint32_t tag);
    // "pool:Kvcp": the fault site of the tag's allocations.
    static std::string FaultSite(std::uint32_t tag);
    // "pool:*": the fault site of every allocation, whatever its tag (the
    // k-th allocation of the machine).
    static constexpr const char* kAnyTagSite = "pool:*";

private:
    struct Block {
        std::size_t size;
        std::uint32_t tag;
        PoolKind kind;
        std::uint64_t sequence;
        VTime when;
        std::string context;
        const char* call;
        const void* caller;
    };
    struct Account {
        std::uint64_t liveCount = 0, liveBytes = 0, peakCount = 0, peakBytes = 0, allocations = 0, failures = 0;
    };
    PoolTagUsage UsageOf(std::uint32_t tag, const Account& account) const;

    struct Object {
        const char* kind;
        std::uint64_t sequence;
        VTime when;
        std::string context;
        const char* call;
        const void* caller;
        const void* owner;
    };

    Machine& m_machine;
    std::unordered_map<const void*, Block> m_blocks;
    std::map<const void*, Object> m_objects;
    std::map<std::uint32_t, Account> m_accounts;
    std::uint64_t m_sequence = 0;
    bool m_failAll = false;
    std::vector<Attempt>* m_attempts = nullptr;
};

}  // namespace sim
