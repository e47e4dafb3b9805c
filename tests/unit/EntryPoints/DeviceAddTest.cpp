// Device add, resource filtering and device removal through the host's PnP
// manager: the device record and its numbering, the interrupt plan and the
// processor of every planned message on several topologies, and the paths
// on which filtering fails without failing the request.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceResourceContext.h"
#include "Interrupt/IoResourceRequirementsList.h"
#include "rtl/RoutineTable.h"
#include "tests/unit/EntryPoints/PnpBench.h"

namespace {

constexpr ULONG kDeviceTag = kDeviceContextTag;
constexpr ULONG kProcessorInfoTag = 0x6950764B;  // "KvPi"
constexpr ULONG kQueueMapTag = 0x6D51764B;       // "KvQm"

// The processor a message descriptor is bound to (system-wide index), or -1
// when it names none.
long BoundProcessor(const IO_RESOURCE_DESCRIPTOR& d, std::uint32_t perGroup) {
    if ((d.Flags & CM_RESOURCE_INTERRUPT_POLICY_INCLUDED) == 0 ||
        d.u.Interrupt.AffinityPolicy != IrqPolicySpecifiedProcessors)
        return -1;
    const KAFFINITY mask = d.u.Interrupt.TargetedProcessors;
    if (mask == 0 || (mask & (mask - 1)) != 0) return -2;  // not exactly one processor
    long number = 0;
    while (((mask >> number) & 1) == 0) ++number;
    return static_cast<long>(d.u.Interrupt.Group) * perGroup + number;
}

std::vector<long> BoundProcessors(const std::vector<IO_RESOURCE_DESCRIPTOR>& messages, std::uint32_t perGroup) {
    std::vector<long> out;
    for (const IO_RESOURCE_DESCRIPTOR& d : messages) out.push_back(BoundProcessor(d, perGroup));
    return out;
}

// Each case's bench: the driver loaded and, for most cases, the device of
// function 0 added; the case states only its options and what it checks.
class DeviceAddTest : public ::testing::Test {
protected:
    // Loads the driver on a host of `options`; `pnp` is function 0's manager.
    void Load(PnpBenchOptions options = {})
    {
        bench.reset();
        bench.emplace(std::move(options));
        ASSERT_EQ(bench->loadStatus, STATUS_SUCCESS);
        pnp = &bench->Pnp();
    }
    // Load, then adds the device with the keywords of `keywords` in its
    // registry key; `device` is the driver's record of it.
    void Add(PnpBenchOptions options = {}, const std::map<std::string, std::uint32_t>& keywords = {})
    {
        ASSERT_NO_FATAL_FAILURE(Load(std::move(options)));
        for (const auto& [name, value] : keywords) bench->Registry().SetDword(pnp->RegistryPath(), name, value);
        ASSERT_EQ(pnp->AddDevice(), NDIS_STATUS_SUCCESS);
        device = PnpBench::Device(*pnp);
    }
    // Removes the device and unloads: nothing left behind.
    void RemoveAndUnload()
    {
        pnp->RemoveDevice();
        EXPECT_EQ(bench->Unload(), 0u);
    }

    std::optional<PnpBench> bench;
    host::PnpManager* pnp = nullptr;
    DeviceResourceContext* device = nullptr;
};

TEST_F(DeviceAddTest, NumbersDevicesInAddOrderAndRemoveLeavesNothing) {
    PnpBenchOptions options;
    options.devices = {device::DeviceOptions{}, device::DeviceOptions{}};
    options.devices[1].bus = 0x04;
    ASSERT_NO_FATAL_FAILURE(Load(options));

    for (std::size_t d = 0; d < 2; ++d) {
        host::PnpManager& pnp = bench->Pnp(d);
        ASSERT_EQ(pnp.AddDevice(), NDIS_STATUS_SUCCESS);
        DeviceResourceContext* device = PnpBench::Device(pnp);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceOrdinal(), d);
        EXPECT_EQ(device->GetSystemProcessorInfo().GetDeviceOrdinal(), d);
        EXPECT_EQ(device->GetMiniportHandle(), pnp.MiniportHandle());
        EXPECT_NE(device->GetSriovConfiguration(), nullptr);  // NDIS 6.85
        pnp.FilterResourceRequirements(pnp.DefaultRequirements());
        ASSERT_TRUE(device->FilterSucceeded());
        EXPECT_EQ(pnp.StartDevice(), NDIS_STATUS_SUCCESS);
    }
    for (std::size_t d = 0; d < 2; ++d) bench->Pnp(d).RemoveDevice();
    EXPECT_EQ(bench->Live(kDeviceTag) + bench->Live(kProcessorInfoTag) + bench->Live(kQueueMapTag), 0u);

    // A device added again gets the next number: numbers are never reused.
    host::PnpManager& again = bench->Pnp(0);
    ASSERT_EQ(again.AddDevice(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(PnpBench::Device(again)->GetDeviceOrdinal(), 2u);
    again.RemoveDevice();
    EXPECT_EQ(bench->Unload(), 0u);
}

TEST_F(DeviceAddTest, EveryFailedStepFailsAddDeviceWithNothingLeft) {
    ASSERT_NO_FATAL_FAILURE(Load());
    const struct {
        const char* site;
        std::uint64_t nth;
    } cases[] = {
        {"call:NdisOpenConfigurationEx", 1},
        // The environment, SR-IOV, VMQ, RSS and RDMA objects and the record.
        {"pool:KvDc", 1}, {"pool:KvDc", 2}, {"pool:KvDc", 3}, {"pool:KvDc", 4}, {"pool:KvDc", 5}, {"pool:KvDc", 6},
        {"call:NdisMSetMiniportAttributes", 1},
        {"call:NdisGetRssProcessorInformation", 1},
        {"pool:KvPi", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.site << " #" << c.nth);
        const std::uint64_t failures = bench->Faults().Failures(c.site);
        bench->Faults().FailNth(c.site, c.nth);
        EXPECT_EQ(pnp->AddDevice(), STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(pnp->Added());
        EXPECT_EQ(bench->Live(kDeviceTag) + bench->Live(kProcessorInfoTag), 0u);
        EXPECT_EQ(bench->Faults().Failures(c.site), failures + 1) << "the fault was not reached";
        bench->Faults().ClearAll();
    }
    ASSERT_EQ(pnp->AddDevice(), NDIS_STATUS_SUCCESS);
    RemoveAndUnload();
}

struct PlanCase {
    const char* name;
    sim::Topology topology;
    std::uint16_t msixVectors;
    std::uint32_t ndisVersion;
    bool networkDirect;
    std::vector<std::uint32_t> rssProcessors;  // empty: every processor
    ULONG totalMessages;
    ULONG tableEntries;
    ULONG queueTableEntries;
    ULONG rdmaMessages;
    std::vector<long> processors;  // of each planned message of the first alternative
};

TEST_F(DeviceAddTest, PlansMessagesAndBindsEachToItsProcessor) {
    const PlanCase cases[] = {
        {"1 group of 4", {1, 4, 1}, 1024, NdisV(6, 85), false, {}, 5, 5, 4, 0, {0, 0, 1, 2, 3}},
        {"2 groups of 8", {2, 8, 1}, 1024, NdisV(6, 85), false, {}, 17, 17, 16, 0,
         {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"2 NUMA nodes, RSS on the second", {1, 8, 2}, 1024, NdisV(6, 85), false, {4, 5, 6, 7}, 5, 5, 4, 0,
         {4, 4, 5, 6, 7}},
        {"more processors than messages", {1, 8, 1}, 4, NdisV(6, 85), false, {}, 9, 4, 3, 0,
         {0, 0, 1, 2, 3, 4, 5, 6, 7}},
        {"RDMA on dedicated vectors", {1, 4, 1}, 1024, NdisV(6, 85), true, {}, 9, 6, 1, 4,
         {0, 0, 1, 2, 3, 0, 1, 2, 3}},
        {"no RDMA vectors below NDIS 6.30", {1, 4, 1}, 1024, NdisV(6, 20), true, {}, 5, 5, 4, 0, {0, 0, 1, 2, 3}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        PnpBenchOptions options;
        options.topology = c.topology;
        options.devices[0].msixVectors = c.msixVectors;
        options.ndisVersion = c.ndisVersion;
        options.beforeLoad = [&](sim::Machine& machine) {
            machine.State<sim::ProcessorInfoSettings>().rssProcessors = c.rssProcessors;
        };
        std::map<std::string, std::uint32_t> keywords;
        if (c.networkDirect) keywords["*NetworkDirect"] = 1;
        ASSERT_NO_FATAL_FAILURE(Add(options, keywords));

        const host::FilterResult result = pnp->FilterResourceRequirements(pnp->DefaultRequirements());
        EXPECT_EQ(result.handlerStatus, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(result.irpStatus, STATUS_SUCCESS);
        EXPECT_TRUE(device->FilterSucceeded());
        EXPECT_EQ(device->GetOfferedMessageCount(), c.msixVectors);
        const InterruptRanges& ranges = device->GetInterruptRanges();
        EXPECT_EQ(ranges.GetTotalMsixMessages(), c.totalMessages);
        EXPECT_EQ(ranges.GetTotalTableEntries(), c.tableEntries);
        EXPECT_EQ(ranges.GetTableEntryCount(InterruptPurposeQueues), c.queueTableEntries);
        EXPECT_EQ(ranges.GetMessageCount(InterruptPurposeRdma), c.rdmaMessages);
        EXPECT_EQ(device->GetQueueMapCount(), c.totalMessages);

        // The first alternative asks for exactly the planned messages, each
        // bound to its processor; the BAR requirements stay before them.
        const std::uint32_t perGroup = c.topology.processorsPerGroup;
        const std::vector<IO_RESOURCE_DESCRIPTOR> first = result.Descriptors(0);
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first[0].Type, CmResourceTypeMemory);
        EXPECT_EQ(first[1].Type, CmResourceTypeMemory);
        EXPECT_EQ(BoundProcessors(result.MessageDescriptors(0), perGroup), c.processors);

        // Then one single-message alternative per further RSS processor,
        // bound to RSS processor t - 1, and the incoming line-interrupt one.
        const std::uint32_t rss = device->GetSystemProcessorInfo().GetRssProcessorCount();
        ASSERT_EQ(result.Alternatives(), rss + 1);
        for (std::uint32_t t = 1; t < rss; ++t) {
            const auto messages = result.MessageDescriptors(t);
            ASSERT_EQ(messages.size(), 1u) << "alternative " << t;
            EXPECT_EQ(BoundProcessor(messages[0], perGroup), c.processors[t]) << "alternative " << t;
        }
        EXPECT_TRUE(result.MessageDescriptors(rss).empty());
        EXPECT_EQ(result.Descriptors(rss).back().Type, CmResourceTypeInterrupt);

        // The host grants the messages where they asked to be.
        ASSERT_TRUE(pnp->GrantResources());
        std::vector<long> granted;
        for (const host::GrantedMessage& m : pnp->GrantedMessages()) granted.push_back(m.processor);
        EXPECT_EQ(granted, c.processors);

        RemoveAndUnload();
    }
}

TEST_F(DeviceAddTest, AListWithoutTwoMessagesIsKeptAndGetsTheOneMessagePlan) {
    ASSERT_NO_FATAL_FAILURE(Add());
    for (std::uint32_t messages : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << messages << " message descriptors");
        host::RequirementsAlternative alternative;
        alternative.messageInterrupts = messages;
        alternative.lineInterrupt = messages == 0;
        const host::FilterResult result = pnp->FilterResourceRequirements({alternative});
        EXPECT_EQ(result.irpStatus, STATUS_SUCCESS);
        EXPECT_EQ(result.list, pnp->BuildRequirements({alternative}));
        EXPECT_TRUE(device->FilterSucceeded());
        const InterruptRanges& ranges = device->GetInterruptRanges();
        EXPECT_EQ(ranges.GetTotalMsixMessages(), 1u);
        EXPECT_EQ(ranges.GetTableEntryCount(InterruptPurposeQueues), 1u);
        EXPECT_EQ(ranges.GetPurposeOfMessage(DefinedValue<ULONG>(0)), ULONG(InterruptPurposeQueues));
        EXPECT_EQ(device->GetQueueMapCount(), 64u);
    }
    RemoveAndUnload();
}

TEST_F(DeviceAddTest, FilteringWithoutARequirementsListFailsCleanly) {
    ASSERT_NO_FATAL_FAILURE(Add());

    const host::FilterResult none = pnp->FilterResourceRequirementsWithoutList();
    EXPECT_EQ(none.handlerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(none.irpStatus, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(none.list.empty());
    EXPECT_FALSE(device->FilterSucceeded());
    EXPECT_EQ(device->GetFilterStatus(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bench->FailedChecks("list != NULL").size(), 2u);

    // A list found only in the request's parameters is taken from there and
    // the next filtering starts with a clean outcome.
    const host::FilterResult fromParameters = pnp->FilterResourceRequirements(pnp->DefaultRequirements(), true);
    EXPECT_EQ(fromParameters.irpStatus, STATUS_SUCCESS);
    EXPECT_TRUE(device->FilterSucceeded());
    EXPECT_EQ(fromParameters.MessageDescriptors(0).size(), device->GetInterruptRanges().GetTotalMsixMessages());
    RemoveAndUnload();
}

TEST_F(DeviceAddTest, AFailedProcessorQueryLeavesTheListAndRecordsTheStatus) {
    ASSERT_NO_FATAL_FAILURE(Add());

    bench->Faults().FailNth("call:NdisGetRssProcessorInformation", 1);
    const host::FilterResult result = pnp->FilterResourceRequirements(pnp->DefaultRequirements());
    EXPECT_EQ(result.handlerStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result.irpStatus, STATUS_PENDING);  // the request's status is not touched
    EXPECT_EQ(result.list, pnp->BuildRequirements(pnp->DefaultRequirements()));
    EXPECT_FALSE(device->FilterSucceeded());
    EXPECT_EQ(device->GetFilterStatus(), STATUS_UNSUCCESSFUL);
    RemoveAndUnload();
}

TEST_F(DeviceAddTest, AFailedRewriteKeepsTheOfferedListWithAffinitiesForThePlannedMessages) {
    PnpBenchOptions options;
    options.devices[0].msixVectors = 16;
    ASSERT_NO_FATAL_FAILURE(Add(options));

    bench->Faults().FailNth("pool:" + sim::PoolState::TagName(kRequirementsListTag), 1);
    const host::FilterResult result = pnp->FilterResourceRequirements(pnp->DefaultRequirements());
    EXPECT_EQ(result.irpStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(device->FilterSucceeded());
    EXPECT_EQ(device->GetFilterStatus(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.Alternatives(), 2u);
    const std::vector<long> bound = BoundProcessors(result.MessageDescriptors(0), 4);
    ASSERT_EQ(bound.size(), 16u);  // the count it came with
    const std::vector<long> expected = {0, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(bound, expected);
    RemoveAndUnload();
}

TEST_F(DeviceAddTest, MessagesWithoutAKnownProcessorKeepTheSystemDefault) {
    PnpBenchOptions options;
    options.beforeLoad = [](sim::Machine& machine) {
        machine.State<sim::RoutineTable>().Remove(sim::RoutineModule::Ndis, "NdisGetRssProcessorInformation");
    };
    ASSERT_NO_FATAL_FAILURE(Add(options));

    const host::FilterResult result = pnp->FilterResourceRequirements(pnp->DefaultRequirements());
    EXPECT_EQ(result.irpStatus, STATUS_SUCCESS);
    // The processors still count (the active processors), so the plan is made.
    EXPECT_EQ(device->GetInterruptRanges().GetTotalMsixMessages(), 5u);
    for (std::uint32_t t = 0; t < result.Alternatives(); ++t) {
        for (const IO_RESOURCE_DESCRIPTOR& d : result.MessageDescriptors(t)) {
            EXPECT_EQ(d.u.Interrupt.AffinityPolicy, IrqPolicyMachineDefault);
            EXPECT_EQ(d.u.Interrupt.Group, 0u);
            EXPECT_EQ(d.u.Interrupt.TargetedProcessors, 0u);
        }
    }
    EXPECT_FALSE(bench->FailedChecks("cpu.Defined()").empty());
    RemoveAndUnload();
}

}  // namespace
