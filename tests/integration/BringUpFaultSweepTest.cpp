// InitializeEx with each of its allocations refused in turn, with each
// firmware command of the bring-up answered with an error in turn and with
// each NDIS call it makes refused in turn (all of them, shared out over
// shards that run side by side), and the same for the restart after a device
// reset. Every run is checked on its own: it either fails cleanly (its
// status, the one message of that status, no adapter left, nothing left in
// the pool, shared memory, the DMA map, NDIS's objects, interrupts and
// configuration handles) or goes on where the failure is tolerated (and
// halts cleanly, a refused firmware command or allocation traced); the next
// InitializeEx succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "Products/ProductGeneralQel.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "ndis/InterruptConnections.h"
#include "registry/ConfigurationHandles.h"
#include "sim/FaultPlan.h"
#include "sim/Memory.h"

namespace {

constexpr ULONG kMemoryFailed = 0xE004002C;
constexpr ULONG kStartFailed = 0xE0040018;
constexpr ULONG kNoMsixResources = 0xE0040048;

// What the machine holds for the driver: a run that leaves more than it
// found leaked it.
struct Holdings {
    std::uint64_t poolBlocks = 0;
    std::size_t sharedBlocks = 0, dmaMappings = 0, ndisObjects = 0, interrupts = 0, configurations = 0;
    // Nothing more than `before` (a run may give back what the driver kept
    // from before it).
    bool Within(const Holdings& before) const
    {
        return poolBlocks <= before.poolBlocks && sharedBlocks <= before.sharedBlocks &&
               dmaMappings <= before.dmaMappings && ndisObjects <= before.ndisObjects &&
               interrupts <= before.interrupts && configurations <= before.configurations;
    }
};

std::ostream& operator<<(std::ostream& out, const Holdings& h)
{
    return out << "pool blocks " << h.poolBlocks << ", shared memory " << h.sharedBlocks << ", DMA mappings "
               << h.dmaMappings << ", NDIS timers and work items " << h.ndisObjects << ", interrupts "
               << h.interrupts << ", configuration handles " << h.configurations;
}

class BringUpFaultSweepTest : public AdapterBench {
protected:
    // The sweeps read no steps: only what a production session traces.
    BringUpFaultSweepTest()
    {
        host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
        // The smallest receive rings: every receive allocation site is still
        // reached, with a quarter of the packets to refuse in turn.
        keywords["*ReceiveBuffers"] = 128;
    }

    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }

    Holdings Held()
    {
        sim::Machine& m = host.Machine();
        Holdings h;
        h.poolBlocks = m.State<sim::PoolState>().LiveBlocks();
        h.sharedBlocks = m.State<sim::SharedMemoryState>().LiveCount();
        h.dmaMappings = m.State<sim::DmaMap>().MappingCount();
        h.ndisObjects = m.State<sim::PoolState>().LiveObjects();
        h.interrupts = m.State<sim::InterruptConnections>().ConnectionCount();
        h.configurations = m.State<sim::ConfigurationHandles>().OpenCount();
        return h;
    }

    // Lines traced since `from` that a clean run does not trace (the first
    // call learns those of the clean run since `from`).
    std::size_t Complaints(std::size_t from)
    {
        const bool learning = m_cleanComplaints.empty();
        std::size_t n = 0;
        const std::vector<sim::TraceRecord>& traces = host.Records().Traces();
        for (std::size_t i = from; i < traces.size(); ++i) {
            if (learning) {
                m_cleanComplaints.insert(traces[i].text);
            } else if (m_cleanComplaints.count(traces[i].text) == 0) {
                ++n;
            }
        }
        if (learning) m_cleanComplaints.insert("");
        return n;
    }
    // A refusal the driver went on after: the run must say so in its trace.
    // A refused firmware command or allocation always does. A refused
    // configuration read answers as an absent value does (the driver cannot
    // tell them apart): those are counted (the "silent" property of the
    // test) rather than failed.
    void NoteTolerated(std::size_t traces, bool mustTrace)
    {
        if (Complaints(traces) != 0) return;
        EXPECT_FALSE(mustTrace) << "a tolerated refusal left no trace";
        if (!mustTrace) RecordProperty("silent", static_cast<int>(++m_silent));
    }
    // Clean runs: what Complaints leaves out.
    void LearnCleanComplaints(std::size_t from) { Complaints(from); }

    // The message InitializeEx writes for its failure status.
    static ULONG MessageOf(NDIS_STATUS status)
    {
        if (status == STATUS_INSUFFICIENT_RESOURCES) return kMemoryFailed;
        if (status == NDIS_STATUS_NOT_ACCEPTED) return kNoMsixResources;
        return kStartFailed;
    }

    // One InitializeEx with a refusal armed; on failure it must have failed
    // cleanly, on success the refusal was tolerated: the adapter halts
    // cleanly. Returns its status.
    template <class Refused>
    NDIS_STATUS InitializeOnce(Refused refused, bool mustTrace = false)
    {
        const Holdings before = Held();
        const std::size_t events = EventIds().size();
        const std::size_t traces = host.Records().Traces().size();
        const NDIS_STATUS status = adapter->Initialize();
        if (status == NDIS_STATUS_SUCCESS) {
            safeMode = Object()->ProductGeneral->IsSafeMode() != FALSE;
            if (refused()) NoteTolerated(traces, mustTrace);
            adapter->Halt();
            EXPECT_TRUE(Held().Within(before)) << "left behind by the halt" << ": " << Held() << " after " << before;
            return status;
        }
        EXPECT_FALSE(adapter->Initialized());
        EXPECT_TRUE(IsListEmpty(&g_driverGlobals.adapterList)) << "the adapter object is gone";
        EXPECT_TRUE(Held().Within(before)) << "left behind by the failed InitializeEx" << ": " << Held() << " after " << before;
        std::size_t failures = 0;
        const std::vector<ULONG> ids = EventIds();
        for (std::size_t i = events; i < ids.size(); ++i)
            failures += (ids[i] == kMemoryFailed || ids[i] == kStartFailed || ids[i] == kNoMsixResources) ? 1 : 0;
        bool created = true;
        std::size_t queueMessages = 0;
        const std::vector<sim::TraceRecord>& all = host.Records().Traces();
        for (std::size_t i = traces; i < all.size(); ++i) {
            if (all[i].text.find("InitializeEx: adapter not created") != std::string::npos) created = false;
            // A receive queue short of packets, or a transmit queue short of
            // software packets, writes its own message first.
            if (all[i].text.find("packets could be built") != std::string::npos) ++queueMessages;
            if (all[i].text.find("no memory for") != std::string::npos &&
                all[i].text.find("software packets") != std::string::npos)
                ++queueMessages;
        }
        if (created) {
            // Every failure of the adapter's initialisation writes the one
            // message of its status (after the receive queue's own).
            EXPECT_EQ(failures, 1u + queueMessages) << "one failure message";
            if (failures != 0) {
                EXPECT_EQ(ids.back(), MessageOf(status)) << "the message of the status 0x" << std::hex << status;
            }
        } else {
            // Without an adapter object there is no adapter to name.
            EXPECT_EQ(failures, 0u);
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        return status;
    }

    // Prepare, and one clean InitializeEx and its halt (and, with `restart`,
    // a restart after a device reset between) to learn what a clean run
    // complains of.
    void PrepareClean(bool restart = false)
    {
        Prepare();
        const std::size_t from = host.Records().Traces().size();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        if (restart) {
            AdapterContextQel* object = Object();
            host.CallOnNdisThread("restart", [&] {
                object->State->m_adapterState = AdapterState::Stopped;
                ASSERT_EQ(object->StartAdapter(TRUE, 0), STATUS_SUCCESS);
            });
        }
        adapter->Halt();
        LearnCleanComplaints(from);
    }

    // InitializeOnce with the nth use of the platform's fault site from now
    // refused; after a failure, the next InitializeEx must succeed.
    NDIS_STATUS RefuseOnce(const std::string& site, std::uint64_t nth, bool mustTrace = false)
    {
        sim::FaultPlan& plan = host.Machine().State<sim::FaultPlan>();
        plan.FailNth(site, nth);
        const std::uint64_t refusals = plan.Failures(site);
        const NDIS_STATUS status = InitializeOnce([&] { return plan.Failures(site) > refusals; }, mustTrace);
        plan.Clear(site);
        if (status != NDIS_STATUS_SUCCESS) ExpectRecovered();
        return status;
    }

    // The next InitializeEx, with nothing failing, succeeds.
    void ExpectRecovered()
    {
        const NDIS_STATUS status = adapter->Initialize();
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the InitializeEx after the failure";
        if (status == NDIS_STATUS_SUCCESS) adapter->Halt();
    }

    // The restart after a device reset of an initialised adapter, with a
    // refusal armed by `arm` once the adapter is up: a failed restart leaves
    // the adapter StartFailed, a tolerated one Running; either way the
    // adapter halts with nothing left (the InitializeEx of the next run, or
    // ExpectRecovered after the last, shows that the next one succeeds).
    // Returns the restart's status.
    template <class Arm, class Disarm>
    NTSTATUS RestartOnce(Arm arm, Disarm disarm, bool mustTrace = false)
    {
        const Holdings before = Held();
        EXPECT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS) << "the InitializeEx after the last failure";
        if (!adapter->Initialized()) return STATUS_UNSUCCESSFUL;
        AdapterContextQel* object = Object();
        const std::size_t traces = host.Records().Traces().size();
        arm();
        NTSTATUS status = STATUS_PENDING;
        host.CallOnNdisThread("restart after a device reset", [&] {
            object->State->m_adapterState = AdapterState::Stopped;
            status = object->StartAdapter(TRUE, 0);
        });
        const bool refused = disarm();
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
        } else {
            EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::StartFailed));
        }
        if (refused) NoteTolerated(traces, mustTrace);
        adapter->Halt();
        EXPECT_TRUE(Held().Within(before)) << "left behind by the halt after the restart" << ": " << Held() << " after " << before;
        return status;
    }

    bool safeMode = false;  // the last successful run left safe mode
    std::set<std::string> m_cleanComplaints;
    int m_silent = 0;
};

// The allocations are shared out over shards that ctest runs side by side.
// A bring-up allocates the receive packets of every queue pair, each of the
// same few sizes and tags, in loops of thousands: refusing each of them in
// turn would run the bring-up some hundred thousand times to reach the same
// unwinding again and again. So the sweep takes the allocations of a clean
// InitializeEx by tag and size: the first kRepeatsRefused of each kind and its
// last one (where a loop ends). The chosen allocations are dealt out to the
// shards in turn; together the shards refuse each of them once (every eighth
// in the sanitizer build).
constexpr std::uint64_t kAllocationShards = 32;
constexpr std::uint64_t kRepeatsRefused = 64;
// The sanitizer build runs some ten times slower: there each shard refuses
// every eighth allocation of its share (the other builds refuse them all).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kAllocationStride = kAllocationShards * 8;
#else
constexpr std::uint64_t kAllocationStride = kAllocationShards;
#endif
constexpr std::uint64_t kCommandShards = 16;

class AllocationSweepTest : public BringUpFaultSweepTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // The allocations of a clean InitializeEx (numbered from 1 as the uses of
    // the any-tag fault site) that the sweep refuses.
    std::vector<std::uint64_t> ChosenAllocations()
    {
        sim::PoolState& pool = host.Machine().State<sim::PoolState>();
        std::vector<sim::PoolState::Attempt> attempts;
        pool.LogAttempts(&attempts);
        const NDIS_STATUS status = adapter->Initialize();
        pool.LogAttempts(nullptr);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the clean InitializeEx";
        if (status == NDIS_STATUS_SUCCESS) adapter->Halt();
        return Choose(attempts);
    }
    // The same of a clean restart after a device reset.
    std::vector<std::uint64_t> ChosenRestartAllocations()
    {
        sim::PoolState& pool = host.Machine().State<sim::PoolState>();
        std::vector<sim::PoolState::Attempt> attempts;
        const NTSTATUS status = RestartOnce([&] { pool.LogAttempts(&attempts); },
                                            [&] {
                                                pool.LogAttempts(nullptr);
                                                return false;
                                            });
        EXPECT_EQ(status, STATUS_SUCCESS) << "the clean restart";
        return Choose(attempts);
    }
    // The first kRepeatsRefused attempts of each tag and size, and the last.
    std::vector<std::uint64_t> Choose(const std::vector<sim::PoolState::Attempt>& attempts)
    {
        allocations = attempts.size();
        std::map<std::pair<std::uint32_t, std::size_t>, std::uint64_t> total, seen;
        for (const sim::PoolState::Attempt& a : attempts) ++total[{a.tag, a.size}];
        std::vector<std::uint64_t> chosen;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            const std::pair<std::uint32_t, std::size_t> kind{attempts[i].tag, attempts[i].size};
            const std::uint64_t nth = ++seen[kind];
            if (nth <= kRepeatsRefused || nth == total[kind]) chosen.push_back(i + 1);
        }
        return chosen;
    }
    std::size_t allocations = 0;
};

TEST_P(AllocationSweepTest, EveryAllocationOfInitializeExRefusedInTurn) {
    ExpectFailedChecks();  // tolerated failures report their check
    PrepareClean();
    const std::vector<std::uint64_t> chosen = ChosenAllocations();
    ASSERT_GT(chosen.size(), 100u) << "the bring-up's allocations were logged";
    const char* site = sim::PoolState::kAnyTagSite;
    std::size_t failed = 0, refused = 0;
    for (std::size_t i = GetParam(); i < chosen.size(); i += kAllocationStride) {
        SCOPED_TRACE(testing::Message() << "allocation " << chosen[i] << " of " << allocations);
        ++refused;
        if (RefuseOnce(site, chosen[i], true) != NDIS_STATUS_SUCCESS) ++failed;
        if (HasFailure()) break;
    }
    RecordProperty("allocations", static_cast<int>(allocations));
    RecordProperty("refused", static_cast<int>(refused));
    EXPECT_GT(failed, 0u) << "the sweep reached the bring-up's allocations";
    TakeDown();
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationSweepTest, ::testing::Range<std::uint64_t>(0, kAllocationShards));

// Every command of a clean InitializeEx, by opcode and occurrence, shared out
// over shards as the allocations are.
class CommandSweepTest : public BringUpFaultSweepTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // The commands the firmware answered since its log was cleared, by
    // opcode and occurrence: this shard's share of them.
    std::vector<std::pair<std::uint16_t, std::uint64_t>> ShareOfLoggedCommands()
    {
        std::map<std::uint16_t, std::uint64_t> occurrences;
        for (const device::fw::CommandRecord& r : Fw().Log()) ++occurrences[r.opcode];
        opcodes = occurrences.size();
        std::vector<std::pair<std::uint16_t, std::uint64_t>> share;
        std::uint64_t index = 0;
        for (const auto& [opcode, count] : occurrences)
            for (std::uint64_t nth = 1; nth <= count; ++nth)
                if (index++ % kCommandShards == GetParam()) share.emplace_back(opcode, nth);
        return share;
    }
    std::size_t opcodes = 0;
};

TEST_P(CommandSweepTest, EveryFirmwareCommandOfTheBringUpAnsweredWithAnErrorInTurn) {
    ExpectFailedChecks();
    PrepareClean();
    Fw().ClearLog();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const std::vector<std::pair<std::uint16_t, std::uint64_t>> share = ShareOfLoggedCommands();
    adapter->Halt();
    ASSERT_GT(opcodes, 10u);

    device::DeviceFaults& faults = device::DeviceFaults::Of(host.Machine());
    std::size_t failed = 0;
    for (const auto& entry : share) {
        // (Named copies: a lambda may not capture a structured binding everywhere.)
        const std::uint16_t opcode = entry.first;
        const std::uint64_t nth = entry.second;
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << opcode << std::dec << " #" << nth);
        const std::string site = device::faults::FirmwareOpcode(opcode);
        faults.FailNth(site, nth, device::FaultAction::WithStatus(5));
        const std::uint64_t refusals = faults.Failures(site);
        const NDIS_STATUS status = InitializeOnce([&] { return faults.Failures(site) > refusals; }, true);
        faults.Clear(site);
        if (status != NDIS_STATUS_SUCCESS) {
            ++failed;
            ExpectRecovered();
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(failed, 0u) << "the commands the bring-up needs fail it";
    TakeDown();
}

INSTANTIATE_TEST_SUITE_P(Shards, CommandSweepTest, ::testing::Range<std::uint64_t>(0, kCommandShards));

// Every named NDIS call of a clean InitializeEx, by call and occurrence,
// refused in turn. A call made more than kCallsInFull times (the
// configuration-space reads, the processor queries of every vector ...) has
// its first kCallsInFull uses and its last refused.
constexpr std::uint64_t kCallShards = 4;
constexpr std::uint64_t kCallsInFull = 8;

class CallSweepTest : public BringUpFaultSweepTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(CallSweepTest, EveryNdisCallOfInitializeExRefusedInTurn) {
    ExpectFailedChecks();
    PrepareClean();
    sim::FaultPlan& plan = host.Machine().State<sim::FaultPlan>();
    std::map<std::string, std::uint64_t> before = plan.UseCounts();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    std::vector<std::pair<std::string, std::uint64_t>> calls;  // the site and its occurrence in the run
    for (const auto& [site, uses] : plan.UseCounts()) {
        if (site.rfind("call:", 0) != 0) continue;
        const std::uint64_t made = uses - before[site];
        for (std::uint64_t nth = 1; nth <= made; ++nth)
            if (nth <= kCallsInFull || nth == made) calls.emplace_back(site, nth);
    }
    adapter->Halt();
    ASSERT_GT(calls.size(), 5u);

    std::size_t failed = 0;
    for (std::size_t i = GetParam(); i < calls.size(); i += kCallShards) {
        const auto& [site, nth] = calls[i];
        SCOPED_TRACE(testing::Message() << site.substr(5) << " #" << nth);
        failed += RefuseOnce(site, nth) != NDIS_STATUS_SUCCESS ? 1 : 0;
        if (HasFailure()) break;
    }
    RecordProperty("calls", static_cast<int>(calls.size()));
    EXPECT_GT(failed, 0u) << "the calls the bring-up needs fail it";
    TakeDown();
}

INSTANTIATE_TEST_SUITE_P(Shards, CallSweepTest, ::testing::Range<std::uint64_t>(0, kCallShards));

// The restart after a device reset: its allocations, chosen as the bring-up's
// are, refused in turn (each run brings an adapter up first).
constexpr std::uint64_t kRestartStride = kAllocationStride;
TEST_P(AllocationSweepTest, EveryAllocationOfARestartAfterADeviceResetRefusedInTurn) {
    ExpectFailedChecks();
    PrepareClean(true);
    const std::vector<std::uint64_t> chosen = ChosenRestartAllocations();
    ASSERT_GT(chosen.size(), 10u) << "the restart's allocations were logged";
    sim::FaultPlan& plan = host.Machine().State<sim::FaultPlan>();
    const char* site = sim::PoolState::kAnyTagSite;
    std::size_t failed = 0, refusedRuns = 0;
    for (std::size_t i = GetParam(); i < chosen.size(); i += kRestartStride) {
        const std::uint64_t k = chosen[i];
        SCOPED_TRACE(testing::Message() << "allocation " << k << " of the restart's " << allocations);
        std::uint64_t refusals = 0;
        bool refused = false;
        const NTSTATUS status = RestartOnce(
            [&] {
                refusals = plan.Failures(site);
                plan.FailNth(site, k);
            },
            [&] {
                refused = plan.Failures(site) > refusals;
                plan.Clear(site);
                return refused;
            },
            true);
        if (!NT_SUCCESS(status)) ++failed;
        ++refusedRuns;
        EXPECT_TRUE(refused) << "the restart makes the allocations of a clean one";
        if (HasFailure()) break;
    }
    RecordProperty("allocations", static_cast<int>(allocations));
    RecordProperty("refused", static_cast<int>(refusedRuns));
    RecordProperty("failed", static_cast<int>(failed));
    ExpectRecovered();
    TakeDown();
}

// Every command of the restart after a device reset answered with an error
// in turn.
TEST_P(CommandSweepTest, EveryFirmwareCommandOfARestartAfterADeviceResetAnsweredWithAnErrorInTurn) {
    ExpectFailedChecks();
    PrepareClean(true);
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    Fw().ClearLog();
    NTSTATUS clean = STATUS_PENDING;
    host.CallOnNdisThread("restart", [&] {
        object->State->m_adapterState = AdapterState::Stopped;
        clean = object->StartAdapter(TRUE, 0);
    });
    ASSERT_EQ(clean, STATUS_SUCCESS);
    const std::vector<std::pair<std::uint16_t, std::uint64_t>> share = ShareOfLoggedCommands();
    adapter->Halt();
    ASSERT_GT(opcodes, 3u);

    device::DeviceFaults& faults = device::DeviceFaults::Of(host.Machine());
    std::size_t failed = 0;
    for (const auto& entry : share) {
        // (Named copies: a lambda may not capture a structured binding everywhere.)
        const std::uint16_t opcode = entry.first;
        const std::uint64_t nth = entry.second;
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << opcode << std::dec << " #" << nth
                                        << " of the restart");
        const std::string site = device::faults::FirmwareOpcode(opcode);
        const std::uint64_t refusals = faults.Failures(site);
        const NTSTATUS status =
            RestartOnce([&] { faults.FailNth(site, nth, device::FaultAction::WithStatus(5)); },
                        [&] {
                            faults.Clear(site);
                            return faults.Failures(site) > refusals;
                        },
                        true);
        failed += NT_SUCCESS(status) ? 0 : 1;
        if (HasFailure()) break;
    }
    RecordProperty("failed", static_cast<int>(failed));
    ExpectRecovered();
    TakeDown();
}

}  // namespace
