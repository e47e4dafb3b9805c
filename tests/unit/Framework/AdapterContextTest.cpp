// The adapter object: which pool each component comes from by NDIS version,
// the product creators' order with creation stopping at any of them, a
// failure of the framework pool or of the per-vector arrays, every
// allocation of the creation refused in turn with each component row
// releasing once what it created, the adapter list with two adapters, and
// destruction that leaves nothing and never destroys an object before the
// components that hold it.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <set>
#include <string>

#include "AdapterConfiguration.h"
#include "AdapterTestSupport.h"
#include "Attributes.h"
#include "ClassPool.h"
#include "ComponentTable.h"
#include "DataCenterBridgingConfiguration.h"
#include "FirmwareRecoveryMode.h"
#include "FrameworkManager.h"
#include "HeaderDataSplitConfiguration.h"
#include "Message.h"
#include "OffloadConfiguration.h"
#include "Pci.h"
#include "ReceiveConfiguration.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SelectiveSuspendConfiguration.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "TransmitConfiguration.h"
#include "VmdqOidHandler.h"
#include "VmqConfiguration.h"
#include "sim/FaultPlan.h"

namespace {

// Answers whether a member of the adapter is set.
using MemberOf = const void* (*)(const AdapterContextQel*);

struct Member {
    const char* name;
    ULONG slot;  // of the class the product creates into it
    MemberOf get;
};

#define KORVU_MEMBER(Type, member) \
    Member { #member, ClassPool::SlotSizeOf<Type>(), [](const AdapterContextQel* a) -> const void* { return a->member; } }

// The product creators in their order.
const Member kProductCreators[] = {
    KORVU_MEMBER(ProductCapabilitiesQel, ProductCapabilities),
    KORVU_MEMBER(ProductGeneralQel, ProductGeneral),
    KORVU_MEMBER(CompletionRingFactoryQel, CompletionRingFactory),
    KORVU_MEMBER(ProductHwQualityOfServiceQel, ProductHwQos),
    KORVU_MEMBER(HwQualityOfService, HwQos),
    KORVU_MEMBER(ProductLinkQel, ProductLink),
    KORVU_MEMBER(ProductMonitorModeQel, ProductMonitorMode),
    KORVU_MEMBER(DataCenterBridgingQel, Dcb),
    KORVU_MEMBER(InterruptQel, Interrupt),
    KORVU_MEMBER(Link, Link),
    KORVU_MEMBER(MonitorMode, MonitorMode),
    KORVU_MEMBER(PowerQel, Pwr),
    KORVU_MEMBER(QueuePairMgmt, QueuePairMgmt),
    KORVU_MEMBER(WakeOnLanConfigurationQel, WoL),
    KORVU_MEMBER(RdmaConfiguration, RdmaConfiguration),
    KORVU_MEMBER(ProductRdmaQel, ProductRdma),
    KORVU_MEMBER(RdmaMgmt, RdmaMgmt),
    KORVU_MEMBER(ProductRequestQel, ProductRequest),
    KORVU_MEMBER(Request, Request),
    KORVU_MEMBER(ResetAdapterQel, ResetAdapter),
    KORVU_MEMBER(ProductReceiveSideCoalescingQel, ProductRsc),
    KORVU_MEMBER(ReceiveSideCoalescing, Rsc),
    KORVU_MEMBER(ReceiveSideScalingQel, Rss),
    KORVU_MEMBER(ReceiveQel, Receive),
    KORVU_MEMBER(ReceiveFilterQel, ReceiveFilter),
    KORVU_MEMBER(RegisterAccessQel, RegisterAccess),
    KORVU_MEMBER(SingleRootIoVirtualizationQel, SrIov),
    KORVU_MEMBER(AdapterStateMachine, State),
    KORVU_MEMBER(TransmitQel, Transmit),
    KORVU_MEMBER(StatisticsQel, Statistics),
    KORVU_MEMBER(StatisticsQel, ProductStatistics),
    KORVU_MEMBER(SwitchMgmtQel, SwitchMgmt),
    KORVU_MEMBER(VirtualStationInterfaceManagementQel, VsiMgmt),
    KORVU_MEMBER(ProductVlanQel, ProductVlan),
    KORVU_MEMBER(VlanConfiguration, Vlan),
    KORVU_MEMBER(TimestampQel, Timestamp),
};
static_assert(sizeof(kProductCreators) / sizeof(kProductCreators[0]) == AdapterContextQel::kProductComponentCount);

// The members only the framework fills with this product (SrIovConfiguration
// from NDIS 6.30).
const Member kFrameworkMembers[] = {
    KORVU_MEMBER(AdapterConfiguration, AdapterConfiguration),
    KORVU_MEMBER(Attributes, Attributes),
    KORVU_MEMBER(DataCenterBridgingConfiguration, DcbConfiguration),
    KORVU_MEMBER(FirmwareRecoveryMode, FirmwareRecoveryMode),
    KORVU_MEMBER(FrameworkManager, FrameworkManager),
    KORVU_MEMBER(HeaderDataSplitConfiguration, HeaderSplitConfiguration),
    KORVU_MEMBER(Message, Message),
    KORVU_MEMBER(OffloadConfiguration, OffloadConfiguration),
    KORVU_MEMBER(Pci, Pci),
    KORVU_MEMBER(SelectiveSuspendConfiguration, SelectiveSuspend),
    KORVU_MEMBER(ReceiveConfiguration, ReceiveConfiguration),
    KORVU_MEMBER(TransmitConfiguration, TransmitConfiguration),
    KORVU_MEMBER(VmqConfiguration, VmqConfiguration),
    KORVU_MEMBER(ReceiveSideScalingConfiguration, RssConfiguration),
    KORVU_MEMBER(VmdqOidHandler, VmdqOidHandler),
    KORVU_MEMBER(SingleRootIoVirtualizationConfiguration, SrIovConfiguration),
};

// An adapter whose product pool holds `productPoolSize` bytes.
class TruncatedAdapter : public AdapterContextQel {
public:
    TruncatedAdapter(NDIS_HANDLE handle, NDIS_HANDLE configuration, DriverTagRecord* tag, NTSTATUS* status,
                     ULONG productPoolSize)
        : AdapterContextQel(handle, configuration, tag, nullptr, status, productPoolSize)
    {
    }
};

class AdapterContextTest : public AdapterTest,
                           public ::testing::WithParamInterface<ULONG> {
protected:
    AdapterContextTest() : AdapterTest(GetParam()) {}
};

TEST_P(AdapterContextTest, FrameworkCreatesExactlyTheMembersWithoutProductComponent) {
    Port& port = AddPort();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AdapterContextQel* adapter = Create(port, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(adapter, nullptr);
    const bool ndis630 = GetParam() >= NdisVersionOf(6, 30);

    ULONG frameworkCount = 0;
    for (const Member& m : kFrameworkMembers) {
        if (std::string(m.name) == "SrIovConfiguration" && !ndis630) {
            EXPECT_EQ(m.get(adapter), nullptr) << m.name << " is not created below NDIS 6.30";
            continue;
        }
        EXPECT_TRUE(adapter->ClassPool->Holds(m.get(adapter))) << m.name << " in the framework pool";
        ++frameworkCount;
    }
    for (const Member& m : kProductCreators)
        EXPECT_TRUE(adapter->m_classPoolLocal->Holds(m.get(adapter))) << m.name << " in the product pool";

    EXPECT_TRUE(adapter->m_classPoolLocal->IsEmpty());
    EXPECT_EQ(adapter->m_classPoolLocal->GetSize(), AdapterContextQel::kProductPoolSize);
    EXPECT_EQ(adapter->m_classPoolLocal->GetObjectCount(), AdapterContextQel::kProductComponentCount);
    EXPECT_TRUE(adapter->ClassPool->IsEmpty());
    EXPECT_EQ(adapter->ClassPool->GetObjectCount(), frameworkCount);
    EXPECT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Initializing));
    EXPECT_EQ(adapter->State->m_ndisState, static_cast<ULONG>(NdisState::Initializing));

    Release(adapter);
    // Every destructor found the objects its component holds still alive
    // (the RDMA component and hook check their configuration), and both
    // pools were empty when they were freed.
    EXPECT_TRUE(FailedChecks().empty()) << FailedChecks().front();
}

INSTANTIATE_TEST_SUITE_P(ByNdisVersion, AdapterContextTest,
                         ::testing::Values(NdisVersionOf(6, 20), NdisVersionOf(6, 30), NdisVersionOf(6, 85)),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return "Ndis6_" + std::to_string(info.param & 0xFFFF);
                         });

class AdapterCreationTest : public AdapterTest {};

TEST_F(AdapterCreationTest, CreationStopsAtTheCreatorThatDoesNotFitAndLeavesNothing) {
    ExpectFailedChecks();
    Port& port = AddPort();
    ULONG fitting = 0;  // the slots of the creators before k
    for (std::size_t k = 0; k < AdapterContextQel::kProductComponentCount; ++k) {
        SCOPED_TRACE(std::string("creator ") + std::to_string(k + 1) + ": " + kProductCreators[k].name);
        machine.State<sim::Sinks>().Clear();
        NTSTATUS status = STATUS_SUCCESS;
        TruncatedAdapter* adapter = nullptr;
        OnThread([&] {
            DriverTagRecord* tag = static_cast<DriverTagRecord*>(
                OsalAllocatePool(sizeof(DriverTagRecord), kDriverTagTag, NormalPoolPriority, NonPagedPoolNx));
            NDIS_HANDLE configuration = OpenAdapterConfiguration(port.handle.AsNdisHandle());
            void* memory = OsalAllocatePool(sizeof(TruncatedAdapter), kAdapterTag, NormalPoolPriority, NonPagedPoolNx);
            adapter = ::new (memory) TruncatedAdapter(port.handle.AsNdisHandle(), configuration, tag, &status, fitting);
        });
        // The first creator fails in a pool without block, the others for
        // want of bytes.
        EXPECT_EQ(status, k == 0 ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES);
        for (std::size_t i = 0; i < AdapterContextQel::kProductComponentCount; ++i)
            EXPECT_EQ(kProductCreators[i].get(adapter) != nullptr, i < k) << kProductCreators[i].name;
        EXPECT_EQ(adapter->m_classPoolLocal->GetObjectCount(), k);
        EXPECT_EQ(adapter->ClassPool, nullptr) << "the framework stage does not run";
        EXPECT_EQ(FailedChecks(std::string("(") + kProductCreators[k].name + ")").size(), 1u)
            << "the failing step is reported";

        Release(adapter);
        EXPECT_TRUE(FailedChecks("m_objectCount").empty()) << "both pools' counts back at 0";
        EXPECT_TRUE(AdapterList().empty());
        fitting += kProductCreators[k].slot;
    }
    EXPECT_EQ(fitting, AdapterContextQel::kProductPoolSize);
}

// The framework stage in its order: the members it creates when empty and
// the mandatory members it only checks.
struct FrameworkStep {
    const char* name;
    bool mandatory;
    void** (*slot)(AdapterContext*);
};

#define KORVU_STEP(member, mandatory) \
    FrameworkStep { #member, mandatory, [](AdapterContext* a) { return reinterpret_cast<void**>(&a->member); } }

const FrameworkStep kFrameworkSteps[] = {
    KORVU_STEP(AdapterConfiguration, false), KORVU_STEP(Attributes, false),
    KORVU_STEP(Dcb, false),                  KORVU_STEP(DcbConfiguration, false),
    KORVU_STEP(FirmwareRecoveryMode, false), KORVU_STEP(FrameworkManager, false),
    KORVU_STEP(HeaderSplitConfiguration, false), KORVU_STEP(Timestamp, false),
    KORVU_STEP(Interrupt, true),             KORVU_STEP(Link, true),
    KORVU_STEP(MonitorMode, true),           KORVU_STEP(Message, false),
    KORVU_STEP(OffloadConfiguration, false), KORVU_STEP(Pci, false),
    KORVU_STEP(Pwr, false),                  KORVU_STEP(WoL, false),
    KORVU_STEP(SelectiveSuspend, false),     KORVU_STEP(QueuePairMgmt, true),
    KORVU_STEP(RdmaMgmt, true),              KORVU_STEP(Receive, true),
    KORVU_STEP(ReceiveConfiguration, false), KORVU_STEP(ReceiveFilter, false),
    KORVU_STEP(Request, true),               KORVU_STEP(RegisterAccess, false),
    KORVU_STEP(ResetAdapter, false),         KORVU_STEP(Rsc, false),
    KORVU_STEP(Rss, true),                   KORVU_STEP(SrIov, false),
    KORVU_STEP(State, true),                 KORVU_STEP(Statistics, true),
    KORVU_STEP(ProductStatistics, true),     KORVU_STEP(SwitchMgmt, false),
    KORVU_STEP(Transmit, true),              KORVU_STEP(TransmitConfiguration, false),
    KORVU_STEP(VsiMgmt, false),              KORVU_STEP(SrIovConfiguration, false),
    KORVU_STEP(VmqConfiguration, false),     KORVU_STEP(RssConfiguration, false),
    KORVU_STEP(VmdqOidHandler, false),       KORVU_STEP(Vlan, true),
    KORVU_STEP(HwQos, true),
};

TEST_F(AdapterCreationTest, FrameworkStageCreatesInOrderAndStopsAtAnEmptyMandatoryMember) {
    ExpectFailedChecks();
    Port& port = AddPort();
    static char standIn;  // what a mandatory member holds here; never used
    const std::size_t steps = sizeof(kFrameworkSteps) / sizeof(kFrameworkSteps[0]);
    // Each mandatory member left empty in turn, then none.
    for (std::size_t missing = 0; missing <= steps; ++missing) {
        if (missing < steps && !kFrameworkSteps[missing].mandatory) continue;
        SCOPED_TRACE(missing < steps ? kFrameworkSteps[missing].name : "none missing");
        machine.State<sim::Sinks>().Clear();
        NTSTATUS status = STATUS_PENDING;
        OnThread([&] {
            NTSTATUS constructed = STATUS_UNSUCCESSFUL;
            NDIS_HANDLE configuration = OpenAdapterConfiguration(port.handle.AsNdisHandle());
            void* memory = OsalAllocatePool(sizeof(AdapterContext), kAdapterTag, NormalPoolPriority, NonPagedPoolNx);
            AdapterContext* adapter = ::new (memory)
                AdapterContext(port.handle.AsNdisHandle(), configuration, nullptr, nullptr, &constructed);
            ASSERT_EQ(constructed, STATUS_SUCCESS);
            for (std::size_t i = 0; i < steps; ++i)
                if (kFrameworkSteps[i].mandatory && i != missing) *kFrameworkSteps[i].slot(adapter) = &standIn;
            status = adapter->CreateComponents();
            for (std::size_t i = 0; i < steps; ++i) {
                const FrameworkStep& step = kFrameworkSteps[i];
                if (step.mandatory) {
                    *step.slot(adapter) = nullptr;
                } else {
                    EXPECT_EQ(*step.slot(adapter) != nullptr, i < missing) << step.name;
                }
            }
            if (missing == steps) {
                EXPECT_TRUE(adapter->ClassPool->IsEmpty()) << "sized for every framework member";
            }
            adapter->~AdapterContext();
            OsalFreePool(memory);
            NdisCloseConfiguration(configuration);
        });
        if (missing < steps) {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(FailedChecks(std::string(kFrameworkSteps[missing].name) + " != NULL").size(), 1u);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_TRUE(FailedChecks().empty());
        }
    }
}

TEST_F(AdapterCreationTest, FailuresBesideTheCreatorsLeaveNothingBehind) {
    ExpectFailedChecks();
    struct Case {
        const char* site;
        std::uint64_t use;
        NTSTATUS expected;
    } cases[] = {
        {"pool:KvCp", 3, STATUS_INSUFFICIENT_RESOURCES},  // the framework pool's record
        {"pool:KvCp", 4, STATUS_INSUFFICIENT_RESOURCES},  // the framework pool's block
        {"pool:KvVl", 1, STATUS_UNSUCCESSFUL},            // the per-vector locks
        {"pool:KvVs", 1, STATUS_UNSUCCESSFUL},            // the per-vector states
        {"pool:KvAd", 1, STATUS_INSUFFICIENT_RESOURCES},  // the adapter object
        {"pool:KvTg", 1, STATUS_INSUFFICIENT_RESOURCES},  // the trace tag record
    };
    Port& port = AddPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.site) + " use " + std::to_string(c.use));
        machine.State<sim::FaultPlan>().ClearAll();
        machine.State<sim::FaultPlan>().FailNth(c.site, c.use);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Create(port, &status), nullptr);
        EXPECT_EQ(status, c.expected);
        // The configuration the adapter was given is closed again (checked
        // at the end of the test with every other leftover).
        EXPECT_EQ(machine.State<sim::ConfigurationHandles>().OpenCount(), 0u);
        EXPECT_TRUE(AdapterList().empty());
    }
    // Only the vector arrays fail the construction itself, after the
    // components were created.
    EXPECT_EQ(FailedChecks("NT_SUCCESS(*status)").size(), 2u);
}

// Every allocation of the adapter's creation refused in turn (the pools,
// the object, the per-vector arrays, whatever the components and the
// configuration read take): whatever the creation got to, each component row
// releases exactly what it created, once, and no row releases what another
// created.
TEST_F(AdapterCreationTest, EveryCreatedComponentIsReleasedOnceAlsoAfterAFailurePartWay)
{
    ExpectFailedChecks();  // a failed creation reports its step
    struct Counts {
        std::map<std::string, int> created, released;
    } counts;
    ComponentRowWatch watch = {[](PVOID context, const CHAR* row) { ++static_cast<Counts*>(context)->created[row]; },
                               [](PVOID context, const CHAR* row) { ++static_cast<Counts*>(context)->released[row]; },
                               &counts};
    g_componentRowWatch = &watch;
    Port& port = AddPort();
    sim::FaultPlan& plan = machine.State<sim::FaultPlan>();
    const char* site = sim::PoolState::kAnyTagSite;
    std::size_t partWay = 0;  // failed creations that had created rows
    std::size_t rows = 0;     // rows a whole creation creates
    for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        counts = {};
        plan.FailNth(site, k);
        const std::uint64_t refusals = plan.Failures(site);
        NTSTATUS status = STATUS_PENDING;
        AdapterContextQel* adapter = Create(port, &status);
        const bool refused = plan.Failures(site) > refusals;
        plan.Clear(site);
        if (adapter != nullptr) Release(adapter);
        EXPECT_EQ(counts.released, counts.created);
        if (adapter == nullptr) {
            EXPECT_TRUE(refused) << "only a refusal fails the creation";
            partWay += counts.created.empty() ? 0 : 1;
        }
        if (!refused) {
            rows = counts.created.size();
            RecordProperty("allocations", static_cast<int>(k - 1));
            break;  // the creation makes fewer than k allocations
        }
        ASSERT_LT(k, 10000u) << "the sweep ends";
        if (HasFailure()) break;
    }
    g_componentRowWatch = nullptr;
    EXPECT_EQ(rows, AdapterContextQel::kProductComponentCount + 16u) << "the product's rows and the framework's own";
    EXPECT_GT(partWay, 0u) << "the sweep failed creations part-way";
}

TEST_F(AdapterCreationTest, TwoAdaptersOfOneDeviceAreBothOnTheListEachWithItsOwnPools) {
    Port& first = AddPort();
    Port& second = AddPort();
    AdapterContextQel* a = Create(first, nullptr, 0);
    AdapterContextQel* b = Create(second, nullptr, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(AdapterList(), (std::vector<AdapterContext*>{b, a})) << "each new adapter goes to the head";
    EXPECT_NE(a->m_classPoolLocal, b->m_classPoolLocal);
    EXPECT_NE(a->ClassPool, b->ClassPool);
    EXPECT_EQ(a->m_hw.adapter->context, a);
    EXPECT_EQ(b->m_hw.adapter->context, b);
    EXPECT_NE(a->m_hw.adapter, b->m_hw.adapter);
    EXPECT_STREQ(a->GetTraceName(), b->GetTraceName()) << "one device, one tag";

    Release(a);
    EXPECT_EQ(AdapterList(), (std::vector<AdapterContext*>{b}));
    Release(b);
}

}  // namespace
