// The queue-pair manager: its queue objects and completion rings, the queue
// plan with DCB, the counts and fits of each VSI kind, lending runs and sets
// of pairs (reservations first, never below the main VSI's reserve, nothing
// left lent or reserved by a short assignment), taking them back, ring
// resources with their roll-back, the virtualisation mode and the data
// path's active-queue walks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataCenterBridging.h"
#include "DataCenterBridgingConfiguration.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "CompletionRing.h"
#include "memory/PoolState.h"
#include "registry/Registry.h"
#include "sim/FaultPlan.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

// DCB as the DCB component would report it.
class FakeDcb : public DataCenterBridging {
public:
    FakeDcb(AdapterContext* adapter, BOOLEAN enabled, ULONG maxTcs)
        : DataCenterBridging(adapter, nullptr), m_enabled(enabled), m_maxTcs(maxTcs)
    {
    }
    // Both answers are fixed at construction, so another DCB setting needs a new object; Init
    // builds one on each call for that reason.
    BOOLEAN IsDcbEnabled() override { return m_enabled; }
    ULONG GetMaxTrafficClasses() override { return m_maxTcs; }

private:
    BOOLEAN m_enabled;
    ULONG m_maxTcs;
};

// The transmit component's ring calls, recorded; AllocateQueue answers
// `allocateStatus`.
class RecordingTransmit : public Transmit {
public:
    explicit RecordingTransmit(AdapterContext* adapter) : Transmit(adapter) {}
    NTSTATUS AllocateQueue(TxQ* queue) override
    {
        // The call is noted before the status is returned, so an attempt that fails still appears
        // in `calls`. The queue object is only read here, which means any change of the transmit
        // queue's state seen by a test was made by the pair manager.
        calls.push_back("allocate " + std::to_string(queue->m_queueIndex));
        return allocateStatus;
    }
    void FreeQueue(TxQ* queue) override { calls.push_back("free " + std::to_string(queue->m_queueIndex)); }

    NTSTATUS allocateStatus = STATUS_SUCCESS;
    std::vector<std::string> calls;
};

// Transmit settings with LAN completion queues on.
class CompletionQueuesOn : public TransmitConfiguration {
public:
    explicit CompletionQueuesOn(AdapterContext* adapter) : TransmitConfiguration(adapter)
    {
        // Set straight in the value object, without the registry. The object has to be in the
        // adapter's slot before Init, because the rings are created during Initialize.
        m_enableLanCompletionQueues.currentValue = 1;
    }
};

// A VSI table that answers the VSI objects the test made.
class VsiTable : public VirtualStationInterfaceManagement {
public:
    explicit VsiTable(AdapterContext* adapter) : VirtualStationInterfaceManagement(adapter) {}
    VirtualStationInterfaceData* GetVsi(ULONG index) override
    {
        // The search goes by the VSI's own index, not by its place in the vector, so a test can
        // list VSIs 3 and 4 alone. An index that no listed VSI has gives null. The pointers are
        // borrowed from the test.
        for (VirtualStationInterfaceData* vsi : vsis)
            if (vsi->GetIndex() == index) return vsi;
        return nullptr;
    }
    std::vector<VirtualStationInterfaceData*> vsis;
};

// One VSI with its queue object.
struct TestVsi {
    // `queues` is declared before `vsi` and so is constructed first and destroyed last; the VSI is
    // handed its address at construction. The link the other way is made in the body by SetOwner.
    TestVsi(AdapterContext* adapter, USHORT index, VsiType type) : queues(adapter), vsi(adapter, nullptr, &queues, nullptr)
    {
        vsi.Initialize(index);
        vsi.SetType(type);
        queues.SetOwner(&vsi);
    }
    VirtualStationInterfaceQueues queues;
    VirtualStationInterfaceData vsi;
};

class QueuePairMgmtTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        port = &AddPort();
        // The settings go into the registry before Create, since an adapter takes them up while it
        // is being created. A test that changes them afterwards has to call Recreate.
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*RSS", 1);
        machine.State<sim::Registry>().SetDword(port->handle.registryPath, "*VMQ", 0);
        adapter = Create(*port);
        ASSERT_NE(adapter, nullptr);
        qp = adapter->QueuePairMgmt;
    }
    void TearDown() override
    {
        // The swap works on a slot inside the adapter, so it has to end while the adapter still
        // exists.
        dcbSwap.reset();
        // When Create fails, the assertion leaves SetUp early but gtest still calls TearDown, so
        // `adapter` can be null here.
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }

    // The function offers `pairs` queue pairs; `rss` RSS queues are asked
    // for; DCB is on or off with `maxTcs` classes. Then Initialize.
    NTSTATUS Init(ULONG pairs, ULONG rss, BOOLEAN dcb = FALSE, ULONG maxTcs = 8)
    {
        // Initialize sizes its tables from these capabilities, so they are set first. Receive and
        // transmit get the same number because a pair is one queue of each under one index.
        adapter->m_hw.func_caps.common_cap.num_rxq = pairs;
        adapter->m_hw.func_caps.common_cap.num_txq = pairs;
        // The getter gives a const reference; the cast lets a test choose the RSS count without
        // going through the registry and a new adapter.
        const_cast<RegKeyValueU32&>(adapter->RssConfiguration->GetNumRssQueuesValue()).currentValue = rss;
        // The earlier swap must end before its fake is replaced. Otherwise the slot would still
        // point to a destroyed object, and the new swap would take that pointer for the original
        // one.
        dcbSwap.reset();
        fakeDcb = std::make_unique<FakeDcb>(adapter, dcb, maxTcs);
        dcbSwap = std::make_unique<SlotSwap<DataCenterBridging>>(adapter->Dcb, fakeDcb.get());
        // Starts as a failure, so that a lambda that did not run cannot pass for a successful
        // Initialize.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] { status = qp->Initialize(port->handle.AsNdisHandle()); });
        return status;
    }

    // A new adapter on the port, with the registry as it is now.
    void Recreate()
    {
        // Same order as in TearDown: first the swap, then the adapter whose slot it uses.
        dcbSwap.reset();
        Release(adapter);
        adapter = Create(*port);
        ASSERT_NE(adapter, nullptr);
        // The manager belongs to the adapter, so the old pointer is stale once the adapter is
        // released. The new manager is not initialized here; a test that needs pairs calls Init
        // again.
        qp = adapter->QueuePairMgmt;
    }

    // Pair indexes of a list, in list order.
    static std::vector<int> Indexes(const QueuePairRecord* list)
    {
        std::vector<int> out;
        // The bound of 4096 ends the walk on a list that loops back on itself, so such a list
        // shows up as a wrong result and not as a hang.
        for (const QueuePairRecord* r = list; r != nullptr && out.size() < 4096; r = r->next) out.push_back(r->hwIndex);
        return out;
    }
    int LentCount() const
    {
        // Counted from the records themselves, as a check independent of GetNumUsedQueuePairs,
        // which the manager keeps. The two differ when a test writes assignState by hand.
        int n = 0;
        for (ULONG i = 0; i < qp->GetNumQueuePairs(); ++i)
            if (qp->GetQueuePairRecord(i)->assignState == QueuePairLent) ++n;
        return n;
    }
    void Reserve(ULONG pair, ULONG vsi, UCHAR tc, UCHAR rank)
    {
        QueuePairRecord* r = qp->GetQueuePairRecord(pair);
        // Only the reservation fields are written. assignState stays as it is, so the pair still
        // counts as not lent but is closed to VSIs other than `vsi`.
        r->reserved = 1;
        r->reservedFor = vsi;
        r->trafficClass = tc;
        r->reservedRank = rank;
    }
    // Builds the VSI's queue lists from an assigned list, as the VSI queue
    // code does.
    void TakeIntoLists(TestVsi& v, const QueuePairRecord* list)
    {
        QueueData* lastRx = nullptr;
        QueueData* lastTx = nullptr;
        USHORT n = 0;
        for (const QueuePairRecord* r = list; r != nullptr; r = r->next, ++n) {
            ReceiveData* rx = qp->GetRxQueue(r->hwIndex);
            TxQ* tx = qp->GetTxQueue(r->hwIndex);
            // Receive and transmit lists are built in step, so the nth entry of both belongs to
            // the same pair, and both queues of a pair name the same owner.
            rx->m_owningVsi = tx->m_owningVsi = &v.vsi;
            // Each queue is made the tail before it is linked, which also drops a link left from
            // an earlier owner.
            rx->m_nextInVsi = tx->m_nextInVsi = nullptr;
            if (lastRx == nullptr) {
                v.queues.m_firstRxQueue = rx;
                v.queues.m_firstTxQueue = tx;
            } else {
                lastRx->m_nextInVsi = rx;
                lastTx->m_nextInVsi = tx;
            }
            lastRx = rx;
            lastTx = tx;
        }
        // The count comes from the walk, so it agrees with the two lists just built.
        v.queues.m_numQueuePairs = n;
    }
    sim::FaultPlan& faults() { return machine.State<sim::FaultPlan>(); }

    Port* port = nullptr;
    AdapterContextQel* adapter = nullptr;
    QueuePairMgmt* qp = nullptr;
    // Declared before dcbSwap, so on destruction the swap goes first and the slot no longer names
    // the fake when the fake is freed.
    std::unique_ptr<FakeDcb> fakeDcb;
    std::unique_ptr<SlotSwap<DataCenterBridging>> dcbSwap;
};

TEST_F(QueuePairMgmtTest, InitializeCreatesAndNumbersEveryQueueOfEachPair)
{
    ASSERT_EQ(Init(16, 4), STATUS_SUCCESS);
    EXPECT_EQ(qp->GetNumQueuePairs(), 16);
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 0);
    for (ULONG i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        ReceiveData* rx = qp->GetRxQueue(i);
        TxQ* tx = qp->GetTxQueue(i);
        ASSERT_NE(rx, nullptr);
        ASSERT_NE(tx, nullptr);
        EXPECT_EQ(rx->m_queueType, 2u);
        EXPECT_EQ(tx->m_queueType, 1u);
        EXPECT_EQ(rx->m_queueIndex, i);
        EXPECT_EQ(rx->m_hwQueueIndex, i);
        EXPECT_EQ(tx->m_hwQueueIndex, i);
        EXPECT_EQ(qp->GetHardwareQueueIndex(i), i);
        // A pair fresh from Initialize has state 1, which is not the lent state: the count of used
        // pairs above is 0.
        EXPECT_EQ(qp->GetQueuePairRecord(i)->assignState, 1u);
        EXPECT_EQ(rx->m_queueState, 0u);
    }
    // Nothing past the table.
    EXPECT_EQ(qp->GetRxQueue(16), nullptr);
    EXPECT_EQ(qp->GetTxQueue(16), nullptr);
    // For an index past the table the answer is 0, which is also the right answer for pair 0. A
    // caller therefore has to check the index against GetNumQueuePairs and cannot tell from the
    // value.
    EXPECT_EQ(qp->GetHardwareQueueIndex(16), 0);
    EXPECT_EQ(qp->GetQueueTrafficClass(16), 0);
    EXPECT_FALSE(qp->IsQueueUsable(16));
    // Without LAN completion queues there are no rings.
    EXPECT_EQ(qp->GetCompletionRing(0), nullptr);
    // The pools of the tables and of the transmit queues, by their tags.
    sim::PoolState& pool = machine.State<sim::PoolState>();
    EXPECT_EQ(pool.Usage(0x43303041).liveCount, 1u);
    EXPECT_EQ(pool.Usage(0x44303041).liveCount, 1u);
    EXPECT_EQ(pool.Usage(0x45303041).liveCount, 1u);
    // One allocation per transmit queue, 16 for 16 pairs, while the three tables above are one
    // allocation each whatever the number of pairs.
    EXPECT_EQ(pool.Usage(0x41303041).liveCount, 16u);
}

TEST_F(QueuePairMgmtTest, CompletionQueuesBringSixteenNumberedRings)
{
    // Declared before the swap, so that the swap ends first and the adapter does not keep a
    // pointer to a destroyed settings object.
    CompletionQueuesOn transmit(adapter);
    SlotSwap<TransmitConfiguration> swap(adapter->TransmitConfiguration, &transmit);
    ASSERT_EQ(Init(8, 4), STATUS_SUCCESS);
    // There are 16 rings although only 8 pairs were asked for: the number of rings does not follow
    // the number of pairs.
    for (ULONG j = 0; j < 16; ++j) {
        ASSERT_NE(qp->GetCompletionRing(j), nullptr) << j;
        EXPECT_EQ(qp->GetCompletionRing(j)->GetIndex(), j);
    }
    EXPECT_EQ(qp->GetCompletionRing(16), nullptr);
    OnThread([&] { qp->Uninitialize(); });
    EXPECT_EQ(qp->GetCompletionRing(0), nullptr);
}

TEST_F(QueuePairMgmtTest, EveryFailedAllocationIsInsufficientResourcesAndLeavesNothingAfterUninitialize)
{
    // With completion queues on, Initialize also has rings to create, so more of its allocations
    // can be made to fail.
    CompletionQueuesOn transmit(adapter);
    SlotSwap<TransmitConfiguration> swap(adapter->TransmitConfiguration, &transmit);
    struct Case {
        const char* site;
        int nth;
    } cases[] = {
        {"pool:A00C", 1}, {"pool:A00D", 1}, {"pool:A00E", 1}, {"pool:A00A", 1},
        {"pool:A00A", 5}, {"pool:KvOb", 3}, {"pool:QEL.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.site) + " #" + std::to_string(c.nth));
        // Only the nth allocation at the site fails. With A00A and 5, four have succeeded before,
        // so Uninitialize meets a partly filled set of queues; with 1 it meets none of them.
        faults().FailNth(c.site, c.nth);
        EXPECT_EQ(Init(8, 4), STATUS_INSUFFICIENT_RESOURCES);
        // A failed Initialize still has to be followed by Uninitialize; the check for leftovers
        // below is made only after both. The next round then initializes the same manager again,
        // so it must also come back to a state it can start from.
        OnThread([&] { qp->Uninitialize(); });
        faults().ClearAll();
        for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Live())
            EXPECT_NE(usage.name.substr(0, 3), "A00") << usage.name << " left allocated";
    }
}

TEST_F(QueuePairMgmtTest, QosIsSwitchedOffWhenTheMainVsiCannotHaveDcbQueues)
{
    struct Case {
        ULONG pairs;
        BOOLEAN dcb;
        USHORT perExtraTc, mainReserve;
        UCHAR qos;
    } cases[] = {
        {64, TRUE, 8, 16, 0},    // 7 x 8 + 16 = 72 pairs would be needed
        {128, TRUE, 8, 72, 1},   // they fit
        {72, TRUE, 8, 72, 1},    // exactly
        {64, FALSE, 8, 16, 1},   // no DCB: the RSS queues alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pairs) + " pairs, DCB " + std::to_string(c.dcb));
        // Set again in each round, since Initialize may have switched it off in the round before.
        adapter->DcbConfiguration->SetQos(1);
        ASSERT_EQ(Init(c.pairs, 16, c.dcb), STATUS_SUCCESS);
        EXPECT_EQ(qp->GetRssQueues(), 16);
        // The queues per further class stay 8 even when DCB does not fit or is off. What falls
        // back is the reserve: with 64 pairs it is the 16 RSS queues alone, as 72 is more than 64.
        EXPECT_EQ(qp->GetQueuesPerExtraTc(), c.perExtraTc);
        EXPECT_EQ(qp->GetMainVsiQueuePairs(), c.mainReserve);
        EXPECT_EQ(adapter->DcbConfiguration->GetQos(), c.qos);
        // The flag tells that Initialize itself turned QoS off. It goes with the setting: set in
        // the first case, clear in the three others.
        EXPECT_EQ(qp->IsQosSwitchedOff(), c.qos == 0);
        OnThread([&] { qp->Uninitialize(); });
    }
}

TEST_F(QueuePairMgmtTest, QueueCountsOfEachVsiKind)
{
    // RSS on host vPorts with 8 queues per vPort.
    sim::Registry& registry = machine.State<sim::Registry>();
    // For the main VSI the first class gets the request, or the RSS count of 8 when the request is
    // 0, and each further class gets 4 at most: 8 + 2 x 4 = 16, 12 + 4 = 16. A request below 4
    // holds for the further classes too: 2 + 2 x 2 = 6.
    struct Case {
        const char* what;
        VsiType type;
        USHORT requested;
        ULONG tcs;
        USHORT expected;
    } cases[] = {
        {"main, RSS count and 4 per further class", VsiType::Main, 0, 3, 16},
        {"main, one class", VsiType::Main, 0, 1, 8},
        {"main, requested 2", VsiType::Main, 2, 3, 6},
        {"main, requested 12", VsiType::Main, 12, 2, 16},
        {"VF", VsiType::Vf, 5, 4, 5},
        {"vPort 3 of 8, one class", VsiType::VPort, 3, 1, 4},
        {"vPort 3 of 8, eight classes: 16, not 32", VsiType::VPort, 3, 8, 16},
        {"vPort 8 of 8, two classes", VsiType::VPort, 8, 2, 16},
        {"vPort 0 becomes 2", VsiType::VPort, 0, 1, 2},
        {"vPort 1 stays 1", VsiType::VPort, 1, 2, 2},
        {"vPort above the vPort maximum", VsiType::VPort, 20, 1, 8},
        {"invalid", VsiType::Invalid, 4, 1, 0},
    };
    registry.SetDword(port->handle.registryPath, "*VMQ", 1);
    registry.SetDword(port->handle.registryPath, "VMQSupported", 1);
    registry.SetDword(port->handle.registryPath, "*RssOrVmqPreference", 1);
    registry.SetDword(port->handle.registryPath, "*RssOnHostVPorts", 1);
    registry.SetDword(port->handle.registryPath, "MaxNumRssQueuesPerVPort", 8);
    // The values above take effect only in a newly created adapter; the assertion that follows
    // makes sure that RSS on host vPorts really came on before counts are compared.
    Recreate();
    ASSERT_TRUE(adapter->RssConfiguration->IsRssOnHostVPorts());
    ASSERT_EQ(Init(64, 8, FALSE, 4), STATUS_SUCCESS);
    ASSERT_EQ(qp->GetRssQueues(), 8);
    ASSERT_EQ(qp->GetQueuesPerExtraTc(), 4);
    EXPECT_EQ(qp->GetMaxQueuesPerVsi(FALSE), 8);
    EXPECT_EQ(qp->GetMaxQueuesPerVsi(TRUE), 8);
    for (const Case& c : cases) {
        // A VF gets its request whatever the number of classes. A vPort's request is per class: it
        // is held to the maximum of 8, rounded up to a power of two and multiplied by the classes,
        // so 3 becomes 4, 20 becomes 8, and 8 with two classes becomes 16.
        EXPECT_EQ(qp->GetVsiQueueCount(c.requested, c.type, c.tcs), c.expected) << c.what;
    }
}

TEST_F(QueuePairMgmtTest, WithoutRssOnVPortsAVPortGetsOneQueuePerClass)
{
    ASSERT_EQ(Init(64, 8), STATUS_SUCCESS);
    EXPECT_EQ(qp->GetMaxQueuesPerVsi(FALSE), 1);
    // With a maximum of one queue per class the request of 3 has no effect: 1 x 4 classes = 4.
    EXPECT_EQ(qp->GetVsiQueueCount(3, VsiType::VPort, 4), 4);
}

TEST_F(QueuePairMgmtTest, FitsByVsiKindAndTheFreePairs)
{
    // 32 pairs, 4 kept for the main VSI.
    ASSERT_EQ(Init(32, 4), STATUS_SUCCESS);
    ASSERT_EQ(qp->GetMainVsiQueuePairs(), 4);
    // The free pairs are an argument of both fits, so a case may name 100 of them although the
    // table has 32: the reserve and the records play no part here.
    struct Case {
        const char* what;
        ULONG available;
        USHORT requested;
        ULONG tcs;
        USHORT vf, vport;
    } cases[] = {
        {"fits", 28, 5, 2, 5, 4},
        {"one class, rounds 1 1 2 4 8 16 32", 100, 100, 1, 100, 64},
        {"three classes", 28, 7, 3, 7, 6},
        {"exactly the free ones", 5, 5, 1, 5, 4},
        {"more than free", 5, 8, 1, 4, 4},
        {"more than free, two classes", 5, 8, 2, 4, 4},
        {"one free", 1, 2, 1, 1, 1},
        {"none free", 0, 2, 1, 0, 0},
        {"none asked", 10, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        // A VF gets exactly what it asks for if that many are free, even 5 or 7. Only when it asks
        // for more does the count drop to a power of two: 8 asked with 5 free gives 4.
        EXPECT_EQ(qp->FitVfQueueCount(c.requested, c.available), c.vf) << c.what;
        // Here the request is a total over all classes. The smaller of request and free pairs is
        // divided by the classes, rounded down to a power of two and multiplied back: 7 over three
        // classes is 2 each, so 6; 5 over two is 2 each, so 4.
        EXPECT_EQ(qp->FitVPortQueueCount(c.tcs, c.requested, c.available), c.vport) << c.what;
    }
}

TEST_F(QueuePairMgmtTest, AFitCountsOnlyPairsNoOtherVsiHolds)
{
    ASSERT_EQ(Init(16, 4), STATUS_SUCCESS);
    TestVsi vf(adapter, 3, VsiType::Vf), other(adapter, 4, VsiType::VPort), vport(adapter, 5, VsiType::VPort);
    QueuePairRecord* list = nullptr;
    // The VF holds 2 pairs, another VSI 8 and one more is reserved for a
    // third: 12 above the reserve of 4, so 1 free pair and the VF's own 2.
    ASSERT_TRUE(qp->AssignQueuesToVsi(&vf.vsi, 2, &list));
    // Assigning only marks the records and links them. The VSI's own lists and its pair count are
    // filled here, so that the VF counts as holding 2 pairs in the fits below.
    TakeIntoLists(vf, list);
    ASSERT_TRUE(qp->AssignQueuesToVsi(&other.vsi, 8, &list));
    // Pairs are given out from the top, so the VF has 14 and 15 and the other VSI 6 to 13. Above
    // the reserve of 0 to 3 that leaves 4 and 5; with 4 reserved for VSI 9, only 5 is free.
    Reserve(4, 9, 0, 0);
    EXPECT_EQ(qp->GetAvailableQueuePairs(3), 3u);

    // A value no fit can give, so the checks show that the count was really written.
    USHORT fitted = 0xEEEE;
    ASSERT_TRUE(qp->FitVsiQueueCount(&vf.vsi, 1, 4, &fitted));
    EXPECT_EQ(fitted, 2);  // the largest power of two within 3
    EXPECT_EQ(qp->GetFitWorkCount(), 0);  // 2 held, 2 fitted
    ASSERT_TRUE(qp->FitVsiQueueCount(&vf.vsi, 1, 3, &fitted));
    EXPECT_EQ(fitted, 3);
    // The VF holds 2 pairs and 3 were fitted, so there is one more to get. A fit by itself lends
    // nothing; the free pair is still there for the vPort below.
    EXPECT_EQ(qp->GetFitWorkCount(), 1);

    // A vPort holding nothing finds the one free pair.
    ASSERT_TRUE(qp->FitVsiQueueCount(&vport.vsi, 2, 4, &fitted));
    // Two classes were asked for but one pair is free, so the vPort gets 1, less than one queue
    // per class.
    EXPECT_EQ(fitted, 1);

    // The last free pair goes: a VF holding nothing gets 0, which callers
    // refuse, and never 1.
    ASSERT_TRUE(qp->AssignQueuesToVsi(&other.vsi, 1, &list));
    TestVsi empty(adapter, 6, VsiType::Vf);
    // Written over again, since the 1 left from the vPort's fit would hide a call that does not
    // write.
    fitted = 0xEEEE;
    ASSERT_TRUE(qp->FitVsiQueueCount(&empty.vsi, 1, 1, &fitted));
    EXPECT_EQ(fitted, 0);
    ASSERT_TRUE(qp->FitVsiQueueCount(&empty.vsi, 1, 4, &fitted));
    EXPECT_EQ(fitted, 0);
}

TEST_F(QueuePairMgmtTest, FitOfTheMainVsiKeepsItsCountAndAnInvalidVsiHasNone)
{
    ASSERT_EQ(Init(16, 4), STATUS_SUCCESS);
    TestVsi main(adapter, 0, VsiType::Main), invalid(adapter, 7, VsiType::Invalid);
    // For the main VSI the call succeeds without writing, so the caller's own count has to be in
    // the variable beforehand. For an invalid VSI it fails and leaves the variable alone as well.
    USHORT fitted = 77;
    EXPECT_TRUE(qp->FitVsiQueueCount(&main.vsi, 2, 8, &fitted));
    EXPECT_EQ(fitted, 77);
    EXPECT_FALSE(qp->FitVsiQueueCount(&invalid.vsi, 2, 8, &fitted));
    EXPECT_EQ(fitted, 77);
    EXPECT_EQ(qp->GetFitWorkCount(), 0);
}

TEST_F(QueuePairMgmtTest, TheMainVsiGetsTheFirstRunOfPairsNotLent)
{
    ASSERT_EQ(Init(16, 4), STATUS_SUCCESS);
    TestVsi main(adapter, 0, VsiType::Main), other(adapter, 2, VsiType::VPort);
    QueuePairRecord* list = nullptr;
    // A request for no pairs is refused, and the caller's list pointer keeps its null.
    EXPECT_FALSE(qp->AssignQueuesToMainVsi(&main.vsi, 0, &list));
    EXPECT_EQ(list, nullptr);
    // Pairs 0 and 1 lent: the run starts at 2.
    qp->GetQueuePairRecord(0)->assignState = QueuePairLent;
    // Setting the state by hand makes the pairs unavailable without changing the manager's used
    // count, which is why that count is 4 after the next assignment and not 6.
    qp->GetQueuePairRecord(1)->assignState = QueuePairLent;
    ASSERT_TRUE(qp->AssignQueuesToMainVsi(&main.vsi, 4, &list));
    EXPECT_EQ(Indexes(list), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 4);
    for (int i : {2, 3, 4, 5}) {
        EXPECT_EQ(qp->GetQueuePairRecord(i)->ownerVsi, 0);
        // listIndex is the pair's index in the table and not its place in the assigned list: the
        // first pair of the list has 2 here, not 0.
        EXPECT_EQ(qp->GetQueuePairRecord(i)->listIndex, i);
    }
    // A lent pair in the middle breaks a run.
    qp->GetQueuePairRecord(9)->assignState = QueuePairLent;
    // The function takes its run for whichever VSI is passed, here a vPort. From 6 on only 6, 7
    // and 8 are free before the lent pair 9, one short of 4, so the run begins at 10.
    ASSERT_TRUE(qp->AssignQueuesToMainVsi(&other.vsi, 4, &list));
    EXPECT_EQ(Indexes(list), (std::vector<int>{10, 11, 12, 13}));
    // Runs left: 0-1, 6-8, 14-15.
    EXPECT_FALSE(qp->AssignQueuesToMainVsi(&other.vsi, 4, &list));
    // 4 + 4 from the two assignments that succeeded. The failed one adds nothing, and a run is not
    // pieced together from separate stretches.
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 8);
}

TEST_F(QueuePairMgmtTest, OtherVsisNeverGetPairsOfTheMainReserve)
{
    ASSERT_EQ(Init(8, 4), STATUS_SUCCESS);
    ASSERT_EQ(qp->GetMainVsiQueuePairs(), 4);
    TestVsi a(adapter, 1, VsiType::VPort), b(adapter, 2, VsiType::Vf);
    QueuePairRecord* list = nullptr;
    ASSERT_TRUE(qp->AssignQueuesToVsi(&a.vsi, 3, &list));
    // The highest free pairs are taken, away from the main VSI's reserve at the bottom, but the
    // list names them in ascending order.
    EXPECT_EQ(Indexes(list), (std::vector<int>{5, 6, 7}));
    ASSERT_TRUE(qp->AssignQueuesToVsi(&b.vsi, 1, &list));
    EXPECT_EQ(Indexes(list), (std::vector<int>{4}));
    // Pairs 0 to 3 are free but kept for the main VSI.
    EXPECT_FALSE(qp->AssignQueuesToVsi(&b.vsi, 1, &list));
    // A request for 0 pairs fails here too, as it does in the main VSI's assignment.
    EXPECT_FALSE(qp->AssignQueuesToVsi(&b.vsi, 0, &list));
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 4);
    for (ULONG i = 0; i < 4; ++i) EXPECT_NE(qp->GetQueuePairRecord(i)->assignState, QueuePairLent) << i;
}

TEST_F(QueuePairMgmtTest, ReservedPairsComeFirstByClassAndRankThenFreeOnesByIndex)
{
    ASSERT_EQ(Init(16, 2), STATUS_SUCCESS);
    TestVsi v(adapter, 5, VsiType::VPort);
    // The reservations are made in a mixed order, so that the expected list can only come from
    // sorting. Rank counts before index: 14 with rank 0 comes ahead of 12 with rank 1 in class 1.
    // Index decides only between equals, such as 5 and 7.
    Reserve(14, 5, 1, 0);
    Reserve(3 + 2, 5, 0, 1);  // pair 5
    Reserve(9, 5, 0, 0);
    Reserve(12, 5, 1, 1);
    Reserve(7, 5, 0, 1);      // same class and rank as pair 5
    Reserve(10, 6, 0, 0);     // another VSI's
    qp->GetQueuePairRecord(11)->assignState = QueuePairLent;
    QueuePairRecord* list = nullptr;
    // Five pairs are reserved for VSI 5, so three more have to come from the free ones.
    ASSERT_TRUE(qp->AssignQueuesToVsi(&v.vsi, 8, &list));
    // Class 0 ranks 0, 1, 1; class 1 ranks 0, 1; then the free pairs in
    // ascending order from the top: 13, 15 and 8 (10 is reserved for
    // VSI 6, 11 is lent).
    EXPECT_EQ(Indexes(list), (std::vector<int>{9, 5, 7, 14, 12, 8, 13, 15}));
    for (int i : {9, 5, 7, 14, 12, 8, 13, 15}) {
        EXPECT_EQ(qp->GetQueuePairRecord(i)->ownerVsi, 5) << i;
        EXPECT_EQ(qp->GetQueuePairRecord(i)->assignState, QueuePairLent) << i;
    }
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 8);
    // A request the reservations alone satisfy takes no free pair.
    TestVsi w(adapter, 6, VsiType::VPort);
    ASSERT_TRUE(qp->AssignQueuesToVsi(&w.vsi, 1, &list));
    EXPECT_EQ(Indexes(list), (std::vector<int>{10}));
}

TEST_F(QueuePairMgmtTest, AShortAssignmentLeavesNothingLentAndNoReservation)
{
    ASSERT_EQ(Init(12, 4), STATUS_SUCCESS);
    TestVsi first(adapter, 1, VsiType::VPort), second(adapter, 2, VsiType::VPort);
    QueuePairRecord* list = nullptr;
    ASSERT_TRUE(qp->AssignQueuesToVsi(&first.vsi, 5, &list));
    // The first VSI holds 7 to 11 and the reserve keeps 0 to 3, which leaves 4, 5 and 6. With 6
    // reserved for VSI 9, the second VSI can get two pairs at most and its request for three has
    // to fail.
    Reserve(4, 2, 0, 0);
    Reserve(5, 2, 0, 1);
    Reserve(6, 9, 0, 0);
    ASSERT_EQ(Indexes(list), (std::vector<int>{7, 8, 9, 10, 11}));
    // A marker that is only compared and not followed. It shows that a failed call leaves the
    // caller's list pointer as it was.
    QueuePairRecord* untouched = reinterpret_cast<QueuePairRecord*>(0x1);
    list = untouched;
    EXPECT_FALSE(qp->AssignQueuesToVsi(&second.vsi, 3, &list));
    EXPECT_EQ(list, untouched);
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 5);
    EXPECT_EQ(LentCount(), 5);
    for (ULONG i = 4; i <= 5; ++i) {
        const QueuePairRecord* r = qp->GetQueuePairRecord(i);
        // The failure also gives up the VSI's reservations, so a caller that tries again with
        // fewer pairs has to reserve anew if it wants the same ones.
        EXPECT_EQ(r->reserved, 0) << i;
        EXPECT_EQ(r->reservedFor, 0u) << i;
        EXPECT_EQ(r->reservedRank, 0) << i;
        // A pair left with a link would drag other pairs into the next list it is put in.
        EXPECT_EQ(r->next, nullptr) << i;
        EXPECT_NE(r->assignState, QueuePairLent) << i;
    }
    // Another VSI's reservation stays.
    EXPECT_EQ(qp->GetQueuePairRecord(6)->reserved, 1);
    EXPECT_EQ(qp->GetQueuePairRecord(6)->reservedFor, 9u);
}

TEST_F(QueuePairMgmtTest, ReleasingReservationsTouchesOnlyTheVsis)
{
    ASSERT_EQ(Init(8, 2), STATUS_SUCCESS);
    Reserve(3, 4, 2, 1);
    Reserve(5, 1, 0, 0);
    qp->ReleaseVsiReservations(4);
    EXPECT_EQ(qp->GetQueuePairRecord(3)->reserved, 0);
    // The rank goes with the reservation, so it cannot affect the order of a later one.
    EXPECT_EQ(qp->GetQueuePairRecord(3)->reservedRank, 0);
    EXPECT_EQ(qp->GetQueuePairRecord(5)->reserved, 1);
    EXPECT_EQ(qp->GetQueuePairRecord(5)->reservedFor, 1u);
}

TEST_F(QueuePairMgmtTest, ReturnedPairsAreFreeAndAStaleListChangesNothing)
{
    ASSERT_EQ(Init(8, 2), STATUS_SUCCESS);
    VsiTable table(adapter);
    // ReturnVsiQueuePairs is given only an index and finds the VSI through this component, so the
    // table has to stand in the slot before the call.
    SlotSwap<VirtualStationInterfaceManagement> swap(adapter->VsiMgmt, &table);
    TestVsi a(adapter, 3, VsiType::VPort), b(adapter, 4, VsiType::VPort);
    table.vsis = {&a.vsi, &b.vsi};
    QueuePairRecord* list = nullptr;
    ASSERT_TRUE(qp->AssignQueuesToVsi(&a.vsi, 3, &list));
    // Pairs are given back by way of the VSI's queue lists, so without this step there would be
    // nothing to return.
    TakeIntoLists(a, list);
    for (const QueuePairRecord* r = list; r != nullptr; r = r->next) {
        // Both queues are put in a state other than Free, so that the checks after the return show
        // that it was reset.
        qp->GetRxQueue(r->hwIndex)->m_queueState = QueueState::Running;
        qp->GetTxQueue(r->hwIndex)->m_queueState = QueueState::Running;
    }
    ASSERT_EQ(qp->GetNumUsedQueuePairs(), 3);

    qp->ReturnVsiQueuePairs(3);
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 0);
    for (int i : {5, 6, 7}) {
        EXPECT_EQ(qp->GetQueuePairRecord(i)->assignState, QueuePairReturned) << i;
        // Owner 0 is also the index of the main VSI. For a pair that is not lent it means no
        // owner, so the owner has to be read together with assignState.
        EXPECT_EQ(qp->GetQueuePairRecord(i)->ownerVsi, 0) << i;
        EXPECT_EQ(qp->GetRxQueue(i)->m_queueState, QueueState::Free) << i;
        EXPECT_EQ(qp->GetTxQueue(i)->m_queueState, QueueState::Free) << i;
    }
    // The pairs go to another VSI; the first one's lists still name them.
    ASSERT_TRUE(qp->AssignQueuesToVsi(&b.vsi, 3, &list));
    // VSI 3's lists still hold pairs 5 to 7, but the records now name VSI 4 as owner. The return
    // goes by the record, so a second return for the same VSI takes nothing from the new owner.
    qp->ReturnVsiQueuePairs(3);
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 3);
    EXPECT_EQ(LentCount(), 3);
    for (int i : {5, 6, 7}) EXPECT_EQ(qp->GetQueuePairRecord(i)->ownerVsi, 4) << i;
    // An unknown VSI: nothing.
    qp->ReturnVsiQueuePairs(9);
    qp->ReturnVsiQueuePairs(5000);
    EXPECT_EQ(qp->GetNumUsedQueuePairs(), 3);
}

TEST_F(QueuePairMgmtTest, RingsOfAPairAndTheirRollBack)
{
    ASSERT_EQ(Init(4, 2), STATUS_SUCCESS);
    RecordingTransmit transmit(adapter);
    SlotSwap<Transmit> swap(adapter->Transmit, &transmit);
    TxQ* tx = qp->GetTxQueue(1);
    ReceiveData* rx = qp->GetRxQueue(1);

    // A Free pair is left alone.
    EXPECT_EQ(qp->AllocateQueuePairResources(1), STATUS_SUCCESS);
    EXPECT_TRUE(transmit.calls.empty());
    EXPECT_FALSE(rx->IsRingAllocated());

    // The reset takes the pair from Free to Assigned and gives the receive ring its size. Only
    // then does AllocateQueuePairResources have something to do.
    OnThread([&] { qp->ResetQueuePair(1); });
    EXPECT_EQ(rx->m_queueState, QueueState::Assigned);
    EXPECT_EQ(tx->m_queueState, QueueState::Assigned);
    EXPECT_EQ(rx->GetRingSize(), 512u);

    // The receive ring cannot be had at any size: the transmit rings go again
    // and the pair is as it was.
    faults().FailFrom("call:NdisAllocateSharedMemory", 1);
    // Both allocation calls fail from the first one on, so retries with a smaller ring fail as
    // well.
    faults().FailFrom("call:NdisMAllocateSharedMemory", 1);
    NTSTATUS status = STATUS_SUCCESS;
    OnThread([&] { status = qp->AllocateQueuePairResources(1); });
    faults().ClearAll();
    EXPECT_FALSE(NT_SUCCESS(status));
    // The transmit side is allocated first, so a receive failure has to undo it. Without the `free
    // 1` the pair would be back in Assigned with transmit rings still held, and the next attempt
    // would allocate them twice.
    EXPECT_EQ(transmit.calls, (std::vector<std::string>{"allocate 1", "free 1"}));
    EXPECT_EQ(tx->m_queueState, QueueState::Assigned);
    EXPECT_EQ(rx->m_queueState, QueueState::Assigned);
    EXPECT_FALSE(rx->IsRingAllocated());

    // A failed ring leaves the queue with none: it is configured again first.
    EXPECT_EQ(rx->GetRingSize(), 0u);
    transmit.calls.clear();
    OnThread([&] {
        // The reset gives the ring its size again after the failure left it at 0; the allocation
        // that follows depends on it.
        qp->ResetQueuePair(1);
        status = qp->AllocateQueuePairResources(1);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(transmit.calls, (std::vector<std::string>{"allocate 1"}));
    EXPECT_EQ(tx->m_queueState, QueueState::ResourceAllocated);
    EXPECT_EQ(rx->m_queueState, QueueState::ResourceAllocated);
    EXPECT_TRUE(rx->IsRingAllocated());

    // A transmit failure is returned before the receive side is touched.
    OnThread([&] { qp->ResetQueuePair(2); });
    transmit.allocateStatus = STATUS_INSUFFICIENT_RESOURCES;
    OnThread([&] { status = qp->AllocateQueuePairResources(2); });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(qp->GetRxQueue(2)->IsRingAllocated());
    // The pair stays Assigned with nothing allocated, so there is no `free` to make for a transmit
    // queue that got no rings.
    EXPECT_EQ(qp->GetTxQueue(2)->m_queueState, QueueState::Assigned);

    transmit.calls.clear();
    // A mark in the resource block. It has to be 0 after the free, which shows that the block is
    // cleared and a later owner of the pair does not find old contents.
    rx->m_resourceBlock[100] = 0xAB;
    OnThread([&] { qp->FreeQueuePairResources(1); });
    EXPECT_EQ(transmit.calls, (std::vector<std::string>{"free 1"}));
    EXPECT_EQ(rx->m_queueState, QueueState::Free);
    EXPECT_EQ(tx->m_queueState, QueueState::Free);
    EXPECT_FALSE(rx->IsRingAllocated());
    EXPECT_EQ(rx->m_resourceBlock[100], 0);
}

TEST_F(QueuePairMgmtTest, UninitializeFreesRingsAVsiDidNotGiveBack)
{
    ASSERT_EQ(Init(4, 2), STATUS_SUCCESS);
    RecordingTransmit transmit(adapter);
    SlotSwap<Transmit> swap(adapter->Transmit, &transmit);
    OnThread([&] {
        // No VSI is involved: the pair is brought to ResourceAllocated directly and then left
        // there, so that Uninitialize alone has to free it.
        qp->ResetQueuePair(0);
        qp->AllocateQueuePairResources(0);
    });
    ASSERT_TRUE(qp->GetRxQueue(0)->IsRingAllocated());
    OnThread([&] { qp->Uninitialize(); });
    // The recorder is still in the slot during Uninitialize, so the `free 0` seen here is the
    // manager's own.
    EXPECT_EQ(transmit.calls, (std::vector<std::string>{"allocate 0", "free 0"}));
    EXPECT_EQ(qp->GetNumQueuePairs(), 0);
}

TEST_F(QueuePairMgmtTest, ResettingAPairLinksItOnceAndApplyingParametersSizesTheRing)
{
    ASSERT_EQ(Init(4, 2), STATUS_SUCCESS);
    ReceiveData* rx = qp->GetRxQueue(3);
    TxQ* tx = qp->GetTxQueue(3);
    OnThread([&] { qp->ResetQueuePair(3); });
    EXPECT_EQ(rx->m_nextInPair, tx);
    EXPECT_EQ(tx->m_nextInPair, nullptr);
    // A second reset finds the right partner already linked. It neither links it again, which
    // would tie the transmit queue to itself, nor reports a failed check.
    OnThread([&] { qp->ResetQueuePair(3); });
    EXPECT_EQ(rx->m_nextInPair, tx);
    EXPECT_TRUE(FailedChecks().empty());
    // A receive queue with another partner is reported.
    ExpectFailedChecks();
    // The link is bent by hand to the transmit queue of pair 0, a partner that a reset of pair 3
    // does not expect.
    rx->m_nextInPair = qp->GetTxQueue(0);
    OnThread([&] { qp->ResetQueuePair(3); });
    EXPECT_EQ(FailedChecks("m_nextInPair").size(), 1u);

    // Sizes from 64 to 4096 are taken as they are, both ends included, and need not be powers of
    // two: 1000 stays 1000. Anything outside, 0 among it, gives the default of 512 and is not
    // moved to the nearest limit.
    struct Case {
        ULONG suggested;
        ULONG ring;
    } cases[] = {{63, 512}, {64, 64}, {1000, 1000}, {4096, 4096}, {4097, 512}, {0, 512}};
    for (const Case& c : cases) {
        OnThread([&] { qp->ApplyQueuePairParameters(3, c.suggested); });
        EXPECT_EQ(rx->GetRingSize(), c.ring) << c.suggested;
        // Packets and buffers follow the ring size one to one, so all three have to change
        // together. There are no header buffers at any size.
        EXPECT_EQ(rx->GetPacketCount(), c.ring) << c.suggested;
        EXPECT_EQ(rx->m_bufferPool.GetBufferCount(), c.ring) << c.suggested;
        EXPECT_EQ(rx->m_headerBuffers.GetBufferCount(), 0u) << c.suggested;
        EXPECT_EQ(rx->m_queueState, QueueState::Assigned);
    }
}

TEST_F(QueuePairMgmtTest, VmQueuesAndSriovExcludeEachOther)
{
    ASSERT_EQ(Init(4, 2), STATUS_SUCCESS);
    EXPECT_EQ(qp->GetPfVirtualizationMode(), PfVirtMode::Unknown);
    EXPECT_EQ(qp->SetPfVirtualizationModeVmq(), STATUS_SUCCESS);
    // Setting the mode that is already set succeeds, so callers need not ask first. Only a change
    // to the other mode is refused.
    EXPECT_EQ(qp->SetPfVirtualizationModeVmq(), STATUS_SUCCESS);
    ExpectFailedChecks();
    EXPECT_EQ(qp->SetPfVirtualizationModeSriov(), STATUS_UNSUCCESSFUL);
    // The refused call leaves the first mode in force. Neither setter goes back to Unknown, so the
    // second half of the test needs a new adapter.
    EXPECT_EQ(qp->GetPfVirtualizationMode(), PfVirtMode::Vmq);
    EXPECT_EQ(FailedChecks("m_pfVirtualizationMode == PfVirtMode::Unknown").size(), 1u);

    // The other way round, on a fresh adapter.
    Recreate();
    EXPECT_EQ(qp->SetPfVirtualizationModeSriov(), STATUS_SUCCESS);
    EXPECT_EQ(qp->SetPfVirtualizationModeSriov(), STATUS_SUCCESS);
    EXPECT_EQ(qp->SetPfVirtualizationModeVmq(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(qp->GetPfVirtualizationMode(), PfVirtMode::Sriov);
    // The failed checks add up over the whole test: one from the first half and one from here.
    EXPECT_EQ(FailedChecks("m_pfVirtualizationMode == PfVirtMode::Unknown").size(), 2u);
}

TEST_F(QueuePairMgmtTest, ActiveQueueWalksFollowQueueAndVsiState)
{
    ASSERT_EQ(Init(8, 2), STATUS_SUCCESS);
    TestVsi main(adapter, 0, VsiType::Main), vport(adapter, 2, VsiType::VPort), vf(adapter, 3, VsiType::Vf),
        unallocated(adapter, 4, VsiType::VPort);
    // VSI states are kept in the adapter's own VSI component by index, apart from the VSI objects.
    // VSI 4 is given no state, so its queue stands for one whose VSI is not allocated.
    adapter->VsiMgmt->SetVsiState(0, VsiState::QueuesStarted);
    adapter->VsiMgmt->SetVsiState(2, VsiState::Allocated);
    adapter->VsiMgmt->SetVsiState(3, VsiState::QueuesStarted);
    struct Pair {
        ULONG index;
        ULONG state;
        VirtualStationInterfaceData* owner;
    } pairs[] = {
        {0, QueueState::Running, &main.vsi},   {1, QueueState::Started, &main.vsi},
        {2, QueueState::Running, &vf.vsi},     {3, QueueState::Running, &vport.vsi},
        {4, QueueState::Running, &unallocated.vsi}, {5, QueueState::Running, nullptr},
        {7, QueueState::Running, &main.vsi},
    };
    for (const Pair& p : pairs) {
        qp->GetRxQueue(p.index)->m_queueState = p.state;
        qp->GetTxQueue(p.index)->m_queueState = p.state;
        // Only the transmit queue gets an owner. The receive walk is thus shown to go by the
        // queue's state without regard to a VSI.
        qp->GetTxQueue(p.index)->m_owningVsi = p.owner;
    }
    std::vector<int> rx, tx;
    // Null starts the walk, and each queue found is passed back in to get the next one, until null
    // ends it. The manager needs no walk state of its own for this.
    for (ReceiveData* q = qp->GetNextActiveRxQueue(nullptr); q != nullptr; q = qp->GetNextActiveRxQueue(q))
        rx.push_back(q->m_queueIndex);
    for (TxQ* q = qp->GetNextActiveTxQueue(nullptr); q != nullptr; q = qp->GetNextActiveTxQueue(q))
        tx.push_back(q->m_queueIndex);
    // Every pair in Running is found, even 5 without an owner; 1 is only Started, and 6 was not
    // touched.
    EXPECT_EQ(rx, (std::vector<int>{0, 2, 3, 4, 5, 7}));
    // A transmit queue needs more than Running: 2 belongs to a VF, 4 to a VSI that is not
    // allocated and 5 to none, so all three drop out. For 3 it is enough that its VSI is
    // Allocated; its queues need not be started.
    EXPECT_EQ(tx, (std::vector<int>{0, 3, 7}));
    EXPECT_FALSE(qp->IsTxQueueActive(nullptr));
    EXPECT_FALSE(qp->IsTxQueueActive(qp->GetTxQueue(2)));
    EXPECT_TRUE(qp->IsTxQueueActive(qp->GetTxQueue(3)));
    EXPECT_TRUE(FailedChecks().empty());

    // A queue in no known state is reported and passed over.
    ExpectFailedChecks();
    qp->GetRxQueue(2)->m_queueState = 9;
    // Starting after 0, the walk skips 1 as Started, reports 2 and goes on to 3, so one bad queue
    // does not cut off those behind it.
    EXPECT_EQ(qp->GetNextActiveRxQueue(qp->GetRxQueue(0))->m_queueIndex, 3u);
    EXPECT_EQ(FailedChecks("nextRxQ && nextRxQ->m_queueState < QueueState::Max").size(), 1u);
    // The states belong to the adapter's component and outlast the VSI objects of this test, so
    // they are put back before the adapter is released in TearDown.
    adapter->VsiMgmt->SetVsiState(0, VsiState::Free);
    adapter->VsiMgmt->SetVsiState(2, VsiState::Free);
    adapter->VsiMgmt->SetVsiState(3, VsiState::Free);
}

TEST_F(QueuePairMgmtTest, TrafficClassesOfPairs)
{
    ASSERT_EQ(Init(4, 2), STATUS_SUCCESS);
    // A pair is not usable until it has been given a traffic class; initializing the table is not
    // enough.
    EXPECT_FALSE(qp->IsQueueUsable(2));
    qp->SetQueueTrafficClass(2, 5);
    EXPECT_TRUE(qp->IsQueueUsable(2));
    EXPECT_EQ(qp->GetQueueTrafficClass(2), 5);
    ExpectFailedChecks();
    // With 4 pairs, index 4 is the first past the table. Setting a class there is reported as a
    // failed check, while the getter for such an index just answers 0.
    qp->SetQueueTrafficClass(4, 1);
    EXPECT_EQ(FailedChecks("r != NULL").size(), 1u);
}

}  // namespace
