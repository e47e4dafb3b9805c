// InitializeEx with each of its allocations refused in turn, and with each
// firmware command of the bring-up answered with an error in turn (all of
// them, shared out over shards that run side by side): every run
// either fails cleanly (its status, the one message of that status, no
// adapter left) or goes on where the failure is tolerated, and the next
// InitializeEx succeeds. Nothing is left in the pool at unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AdapterBench.h"
#include "DriverGlobals.h"
#include "Products/ProductGeneralQel.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "memory/PoolState.h"
#include "sim/FaultPlan.h"

namespace {

constexpr ULONG kMemoryFailed = 0xE004002C;
constexpr ULONG kStartFailed = 0xE0040018;
constexpr ULONG kNoMsixResources = 0xE0040048;

class BringUpFaultSweepTest : public AdapterBench {
protected:
    // The sweeps read no steps: only what a production session traces.
    BringUpFaultSweepTest() { host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu); }

    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }

    // The message InitializeEx writes for its failure status.
    static ULONG MessageOf(NDIS_STATUS status)
    {
        if (status == STATUS_INSUFFICIENT_RESOURCES) return kMemoryFailed;
        if (status == NDIS_STATUS_NOT_ACCEPTED) return kNoMsixResources;
        return kStartFailed;
    }

    // One InitializeEx; on failure it must have failed cleanly. Halts a
    // successful one. Returns its status.
    NDIS_STATUS InitializeOnce()
    {
        const std::size_t before = EventIds().size();
        const NDIS_STATUS status = adapter->Initialize();
        if (status == NDIS_STATUS_SUCCESS) {
            safeMode = Object()->ProductGeneral->IsSafeMode() != FALSE;
            adapter->Halt();
            return status;
        }
        EXPECT_FALSE(adapter->Initialized());
        EXPECT_TRUE(IsListEmpty(&g_driverGlobals.adapterList)) << "the adapter object is gone";
        std::size_t failures = 0;
        const std::vector<ULONG> ids = EventIds();
        for (std::size_t i = before; i < ids.size(); ++i)
            failures += (ids[i] == kMemoryFailed || ids[i] == kStartFailed || ids[i] == kNoMsixResources) ? 1 : 0;
        // Only the first allocations, before the adapter has its message
        // component, fail without a message.
        EXPECT_LE(failures, 1u) << "one failure message";
        EXPECT_TRUE(failures == 1 || !m_messageSeen) << "a failure after the first message without one";
        if (failures == 1) {
            m_messageSeen = true;
            EXPECT_EQ(ids.back(), MessageOf(status)) << "the message of the status 0x" << std::hex << status;
        }
        return status;
    }

    // The next InitializeEx, with nothing failing, succeeds.
    void ExpectRecovered()
    {
        const NDIS_STATUS status = adapter->Initialize();
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the InitializeEx after the failure";
        if (status == NDIS_STATUS_SUCCESS) adapter->Halt();
    }

    bool m_messageSeen = false;
    bool safeMode = false;  // the last successful run left safe mode
};

// The allocations are shared out over shards that ctest runs side by side:
// shard s refuses allocations s + 1, s + 1 + kAllocationShards, ... until
// InitializeEx makes fewer allocations than the one to refuse. Together the
// shards refuse every allocation of the bring-up once (every eighth in the
// sanitizer build).
constexpr std::uint64_t kAllocationShards = 32;
// The sanitizer build runs some ten times slower: there each shard refuses
// every eighth allocation of its share (the other builds refuse them all).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kAllocationStride = kAllocationShards * 8;
#else
constexpr std::uint64_t kAllocationStride = kAllocationShards;
#endif
constexpr std::uint64_t kCommandShards = 16;

class AllocationSweepTest : public BringUpFaultSweepTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(AllocationSweepTest, EveryAllocationOfInitializeExRefusedInTurn) {
    ExpectFailedChecks();  // tolerated failures report their check
    Prepare();
    sim::FaultPlan& plan = host.Machine().State<sim::FaultPlan>();
    const char* site = sim::PoolState::kAnyTagSite;
    std::size_t failed = 0;
    std::uint64_t k = GetParam() + 1;
    for (;; k += kAllocationStride) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        const std::uint64_t uses = plan.Uses(site);
        plan.FailNth(site, k);
        const NDIS_STATUS status = InitializeOnce();
        plan.Clear(site);
        if (status != NDIS_STATUS_SUCCESS) {
            ++failed;
            ExpectRecovered();
        } else if (plan.Uses(site) - uses < k) {
            break;  // InitializeEx makes fewer than k allocations
        }
        ASSERT_LT(k, 100000u) << "the sweep ends";
        if (HasFailure()) break;
    }
    RecordProperty("allocations", static_cast<int>(k));
    EXPECT_GT(failed, 10u) << "the sweep reached the bring-up's allocations";
    TakeDown();
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationSweepTest, ::testing::Range<std::uint64_t>(0, kAllocationShards));

// Every command of a clean InitializeEx, by opcode and occurrence, shared out
// over shards as the allocations are.
class CommandSweepTest : public BringUpFaultSweepTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(CommandSweepTest, EveryFirmwareCommandOfTheBringUpAnsweredWithAnErrorInTurn) {
    ExpectFailedChecks();
    Prepare();
    Fw().ClearLog();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    std::map<std::uint16_t, std::uint64_t> occurrences;
    for (const device::fw::CommandRecord& r : Fw().Log()) ++occurrences[r.opcode];
    adapter->Halt();
    ASSERT_GT(occurrences.size(), 10u);

    device::DeviceFaults& faults = device::DeviceFaults::Of(host.Machine());
    std::size_t failed = 0;
    std::uint64_t index = 0;
    for (const auto& [opcode, count] : occurrences) {
        for (std::uint64_t nth = 1; nth <= count; ++nth) {
            if (index++ % kCommandShards != GetParam()) continue;
            SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << opcode << std::dec << " #" << nth);
            const std::string site = device::faults::FirmwareOpcode(opcode);
            faults.FailNth(site, nth, device::FaultAction::WithStatus(5));
            const NDIS_STATUS status = InitializeOnce();
            faults.Clear(site);
            if (status != NDIS_STATUS_SUCCESS) {
                ++failed;
                ExpectRecovered();
            }
            if (HasFailure()) break;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(failed, 0u) << "the commands the bring-up needs fail it";
    TakeDown();
}

INSTANTIATE_TEST_SUITE_P(Shards, CommandSweepTest, ::testing::Range<std::uint64_t>(0, kCommandShards));

}  // namespace
