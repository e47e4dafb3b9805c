// The VSI table: slots taken and released with their queue pairs (the
// adapter's real queue-pair manager lends them), the lookups by vPort, VF
// and filter id with the main-VSI fallback and its strict form, the switch
// attachment with the VF reset, the walks over the slots in use, the switch
// configuration and the VSI-information diagnostic. The VSI objects are
// recording ones whose hardware answers the test chooses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "sim/FaultPlan.h"
#include "DataCenterBridging.h"
#include "Products/ProductGeneralQel.h"
#include "Products/VirtualStationInterfaceDataQel.h"
#include "Products/VirtualStationInterfaceManagementQel.h"
#include "Products/VirtualStationInterfaceTrafficClassQel.h"
#include "QueuePairMgmt.h"
#include "QueuePairRecord.h"
#include "AdapterSubsystems.h"
#include "ReceiveData.h"
#include "TxQ.h"
#include "SingleRootIoVirtualization.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "TransmitConfiguration.h"
#include "VfData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiInfoRecord.h"

namespace {

using Log = std::vector<std::string>;

// All recorders share this entry format, so one log shows the order of calls across objects:
// Named(1, "stop") gives "1:stop".
std::string Named(ULONG index, const char* what) { return std::to_string(index) + ":" + what; }

// Keeps the base class's real entry list and replaces the steps that would reach the hardware with
// log entries.
class RecordingFilters : public VirtualStationInterfaceFilters {
public:
    RecordingFilters(AdapterContext* adapter, Log* log, ULONG index)
        : VirtualStationInterfaceFilters(adapter), log(log), index(index)
    {
    }
    // Logs "apply-unmarked" only if the list holds entries and none of them carries the applied
    // mark. An empty list logs plain "apply", so a test that wants to see cleared marks has to
    // Hold an entry first. The marks themselves are left as they are.
    void ApplyFilters() override
    {
        bool marked = false;
        for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries; link = link->Flink)
            marked = marked || EntryOf(link)->applied != 0;
        Record(marked || IsListEmpty(&m_entries) ? "apply" : "apply-unmarked");
    }
    void RemoveFilter(VsiFilterEntry*) override { Record("remove"); }
    void ConfigureLldpRules(BOOLEAN remove) override { Record(remove ? "lldp-remove" : "lldp-add"); }
    // An applied entry with the receive-filter id.
    VsiFilterEntry* Hold(ULONG filterId)
    {
        VsiFilterEntry entry{};
        entry.filterId = filterId;
        entry.isMac = 1;
        entry.applied = 1;
        return AddFilterEntry(&entry);
    }
    // Logs the call and then answers with flowControlStatus, not with Record's constant success,
    // so that a test can let the rule fail.
    NTSTATUS SetFlowControlDropRule(BOOLEAN remove) override
    {
        Record(remove ? "flow-control-remove" : "flow-control-add");
        return flowControlStatus;
    }
    NTSTATUS Record(const char* what)
    {
        log->push_back(Named(index, what));
        return STATUS_SUCCESS;
    }
    Log* log;
    ULONG index;
    NTSTATUS flowControlStatus = STATUS_SUCCESS;
};

// Starting and stopping is only logged. The pair lists and the class layout stay those of the base
// class, which is why the tests can check real counts.
class RecordingQueues : public VirtualStationInterfaceQueues {
public:
    RecordingQueues(AdapterContext* adapter, Log* log, ULONG index)
        : VirtualStationInterfaceQueues(adapter), log(log), index(index)
    {
    }
    void StartQueues() override { log->push_back(Named(index, "start")); }
    void StopQueues(BOOLEAN keepFirst) override { log->push_back(Named(index, keepFirst ? "stop-keep" : "stop")); }
    // Asks the adapter's queue-pair manager, so the answer follows the pairs that manager really
    // has.
    BOOLEAN IsQueueUsable(ULONG queueIndex) override { return m_adapter->QueuePairMgmt->IsQueueUsable(queueIndex); }
    Log* log;
    ULONG index;
};

class RecordingVsi : public VirtualStationInterfaceDataQel {
public:
    RecordingVsi(AdapterContext* adapter, VirtualStationInterfaceFilters* filters, VirtualStationInterfaceQueues* queues,
                 VsiTrafficClassMap* map, Log* log)
        : VirtualStationInterfaceDataQel(adapter, filters, queues, map), log(log)
    {
    }
    // A hardware number is given only when the chosen status is a success: VSI 1 gets 100 + 1 =
    // 101, while a failed add leaves the number as it was.
    NTSTATUS AddToHardware() override
    {
        log->push_back(Named(GetIndex(), "add"));
        if (NT_SUCCESS(addStatus)) m_hwNumber = static_cast<USHORT>(100 + GetIndex());
        return addStatus;
    }
    // Returns the status chosen by the test, which lets one slot's update fail while the others
    // succeed.
    NTSTATUS UpdateInHardware() override
    {
        log->push_back(Named(GetIndex(), "update"));
        return updateStatus;
    }
    NTSTATUS RemoveFromHardware() override
    {
        log->push_back(Named(GetIndex(), "remove"));
        return STATUS_SUCCESS;
    }
    NTSTATUS UpdateFreeVsiCount() override { return STATUS_SUCCESS; }
    Log* log;
    NTSTATUS addStatus = STATUS_SUCCESS;
    NTSTATUS updateStatus = STATUS_SUCCESS;
};

// One table slot with its four objects. Members are built in the order of declaration, so the VSI,
// which takes the addresses of the other three, has to stay last; on destruction it then goes
// first.
struct Slot {
    Slot(AdapterContext* adapter, Log* log, ULONG index)
        : filters(adapter, log, index), queues(adapter, log, index), map(adapter),
          vsi(adapter, &filters, &queues, &map, log)
    {
        // The owner links point back at the VSI, so they are set in the body, once all four
        // objects exist, and before Initialize gives the VSI its index.
        filters.SetOwner(&vsi);
        queues.SetOwner(&vsi);
        map.SetOwner(&vsi);
        vsi.Initialize(index);
    }
    RecordingFilters filters;
    RecordingQueues queues;
    VirtualStationInterfaceTrafficClassQel map;
    RecordingVsi vsi;
};

// The framework table over recording VSI objects.
class TestTable : public VirtualStationInterfaceManagement {
public:
    TestTable(AdapterContext* adapter, Log* log) : VirtualStationInterfaceManagement(adapter), log(log) {}
    NTSTATUS AllocateVsis() override
    {
        // The slots are held by pointer, so the addresses handed out by GetVsi stay valid while
        // the vector grows.
        for (ULONG i = 0; i < m_maxVsis; ++i) slots.push_back(std::make_unique<Slot>(m_adapter, log, i));
        return STATUS_SUCCESS;
    }
    void FreeVsis() override { slots.clear(); }
    VirtualStationInterfaceData* GetVsi(ULONG index) override
    {
        // Also gives null for every index before AllocateVsis and after FreeVsis, because the
        // vector is empty then.
        return index < slots.size() ? &slots[index]->vsi : nullptr;
    }
    // Every type gets the same range, so main, vPort and VF VSIs share one pool and the indexes in
    // the tests simply count up. The upper bound is one past the last slot: 768 for slots 0 to
    // 767.
    void GetVsiIndexRange(VsiType type, PULONG first, PULONG last) override
    {
        *first = 0;
        *last = m_maxVsis;
    }
    BOOLEAN UseFrameworkVsiSetup() override { return FALSE; }
    // Unlike GetVsi this has no bounds check; the index must be that of an existing slot. It works
    // for Free slots too.
    Slot& At(ULONG index) { return *slots[index]; }
    Log* log;
    std::vector<std::unique_ptr<Slot>> slots;
};

class RecordingVf : public VfData {
public:
    BOOLEAN TriggerReset() override
    {
        ++resets;
        return TRUE;
    }
    int resets = 0;
};

// Hands out the same VF for every id. The reset count is therefore the sum over all VFs, and the
// list of ids asked for tells which ones were meant, in order.
class RecordingSrIov : public SingleRootIoVirtualization {
public:
    explicit RecordingSrIov(AdapterContext* adapter) : SingleRootIoVirtualization(adapter) {}
    VfData* GetVfData(ULONG vfIndex) override
    {
        asked.push_back(vfIndex);
        return &vf;
    }
    RecordingVf vf;
    std::vector<ULONG> asked;
};

// "AllowFlowControlFrames" as the keyword gave it.
class FlowControlConfiguration : public TransmitConfiguration {
public:
    FlowControlConfiguration(AdapterContext* adapter, bool allow) : TransmitConfiguration(adapter)
    {
        // Set after the base constructor has run, so this value replaces whatever that constructor
        // left in the field.
        m_allowFlowControlFrames.currentValue = allow ? 1 : 0;
    }
};

class SafeModeProduct : public ProductGeneralQel {
public:
    using ProductGeneralQel::ProductGeneralQel;
    BOOLEAN IsSafeMode() override { return TRUE; }
};

class VsiTableTest : public AdapterTest {
protected:
    // More pairs than the table has slots (1024 against 768), so a table filled with one-pair VSIs
    // runs out of slots before it runs out of pairs.
    static constexpr ULONG kPairs = 1024;

    void SetUp() override
    {
        AdapterTest::SetUp();
        adapter = Create(AddPort());
        ASSERT_NE(adapter, nullptr);
        // The queue counts have to be in place before the queue-pair manager is initialized below,
        // as they bound what it can lend.
        adapter->m_hw.func_caps.common_cap.num_rxq = kPairs;
        adapter->m_hw.func_caps.common_cap.num_txq = kPairs;
        table = std::make_unique<TestTable>(adapter, &log);
        // From here on, code that goes through the adapter's VsiMgmt reaches the test table, until
        // the swap is destroyed.
        swap = std::make_unique<SlotSwap<VirtualStationInterfaceManagement>>(adapter->VsiMgmt, table.get());
        // A failed ASSERT inside the lambda leaves only the lambda: the failure is recorded, but
        // SetUp itself goes on.
        OnThread([&] {
            ASSERT_EQ(adapter->QueuePairMgmt->Initialize(adapter->m_miniportAdapterHandle), STATUS_SUCCESS);
            ASSERT_EQ(table->Initialize(), STATUS_SUCCESS);
        });
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp stopped at a fatal failure, so the adapter may be null
        // here.
        if (adapter != nullptr) {
            OnThread([&] {
                // Each slot gives its pairs back while the queue-pair manager is still
                // initialized. The loop covers Free slots as well, so a test need not release what
                // it enabled.
                for (ULONG i = 0; i < table->GetMaxVsiSupport(); ++i) table->ReleaseVsi(i);
                table->Uninitialize();
                adapter->QueuePairMgmt->Uninitialize();
            });
            // The adapter gets its own table back before it is released; otherwise its teardown
            // would run on the test's table.
            swap.reset();
            Release(adapter);
        }
        AdapterTest::TearDown();
    }
    LONG Enable(USHORT pairs, VsiType type, UCHAR tcBitmap = 1)
    {
        // Neither a slot index nor the -1 of a refusal, so a call that never ran cannot pass for
        // an answer.
        LONG index = -2;
        OnThread([&] { index = table->EnableVsi(pairs, pairs, type, tcBitmap); });
        return index;
    }
    USHORT UsedPairs() { return adapter->QueuePairMgmt->GetNumUsedQueuePairs(); }
    SwitchComp* Component() { return adapter->SwitchMgmt->GetSwitchComp(0); }

    AdapterContextQel* adapter = nullptr;
    // Declared before the table, and so destroyed after it: every recorder in the slots holds a
    // pointer to this log.
    Log log;
    std::unique_ptr<TestTable> table;
    std::unique_ptr<SlotSwap<VirtualStationInterfaceManagement>> swap;
};

// ---------------------------------------------------------------- slots

TEST_F(VsiTableTest, TheMainVsiComesFirstAndAReleasedSlotIsTakenAgainLowestFirst)
{
    EXPECT_EQ(Enable(4, VsiType::Main), 0);
    EXPECT_EQ(Enable(2, VsiType::VPort), 1);
    EXPECT_EQ(Enable(2, VsiType::VPort), 2);
    EXPECT_EQ(Enable(2, VsiType::Vf), 3);
    EXPECT_EQ(table->GetNumVsiEnabled(), 4u);
    // 4 + 2 + 2 + 2 pairs.
    EXPECT_EQ(UsedPairs(), 10);
    // Only slots 1 and 2 count here; the main VSI and the VF's VSI do not.
    EXPECT_EQ(Component()->GetNumVPorts(), 2u) << "each vPort VSI counts on switch 0";
    EXPECT_EQ(table->At(0).queues.GetNumQueuePairs(), 4);
    EXPECT_EQ(table->At(3).vsi.GetType(), VsiType::Vf);
    EXPECT_TRUE(table->At(3).vsi.IsMacAntiSpoof());

    OnThread([&] {
        table->ReleaseVsi(1);
        table->ReleaseVsi(2);
    });
    EXPECT_EQ(table->GetVsiState(1), VsiState::Free);
    EXPECT_EQ(table->GetNumVsiEnabled(), 2u);
    // Ten pairs less the two of slot 1 and the two of slot 2.
    EXPECT_EQ(UsedPairs(), 6) << "the released VSIs' pairs are back";
    EXPECT_EQ(table->GetVsiVPortId(1), kVsiNoId);
    EXPECT_EQ(table->At(1).vsi.GetVPortId(), kVsiNoId);
    EXPECT_EQ(Enable(1, VsiType::VPort), 1) << "the lowest free slot";
    EXPECT_EQ(Enable(1, VsiType::VPort), 2);
    // Slot 3 still belongs to the VF's VSI, so the third request skips it.
    EXPECT_EQ(Enable(1, VsiType::VPort), 4);
}

TEST_F(VsiTableTest, AFailedAssignmentLeavesTheSlotFreeWithNothingLent)
{
    ASSERT_EQ(Enable(4, VsiType::Main), 0);
    ASSERT_EQ(Enable(2, VsiType::VPort), 1);
    // Six pairs are out at this point, so the request for all 1024 below cannot be met from the
    // 1018 left.
    const USHORT used = UsedPairs();
    // A VSI without a hardware number reads as the table size plus one, here 769. That differs
    // from 768, which the index lookups return for a miss.
    const ULONG invalid = table->GetMaxVsiSupport() + 1;
    EXPECT_EQ(Enable(static_cast<USHORT>(kPairs), VsiType::VPort), -1) << "more pairs than the adapter has";
    EXPECT_EQ(table->GetVsiState(2), VsiState::Free);
    EXPECT_EQ(table->At(2).vsi.GetType(), VsiType::Invalid);
    EXPECT_EQ(table->At(2).vsi.GetHwNumber(), invalid);
    EXPECT_EQ(table->At(2).queues.GetNumQueuePairs(), 0);
    EXPECT_EQ(table->GetNumVsiEnabled(), 2u);
    // Pairs must not stay lent after a request that was only partly served; a leak would show as a
    // higher count.
    EXPECT_EQ(UsedPairs(), used);
    EXPECT_EQ(Component()->GetNumVPorts(), 1u) << "no vPort counted for the failed one";
    EXPECT_EQ(Enable(0, VsiType::VPort), -1) << "no pair at all";
    EXPECT_EQ(Enable(2, VsiType::VPort), 2) << "the same slot serves the next request";
}

TEST_F(VsiTableTest, AFullTableRefusesTheNextVsiWithAFailedCheck)
{
    ExpectFailedChecks();
    ASSERT_EQ(Enable(1, VsiType::Main), 0);
    // The main VSI holds slot 0 and the vPorts take 1 to 767. ASSERT stops at the first wrong
    // index instead of reporting hundreds.
    for (LONG i = 1; i < 768; ++i) ASSERT_EQ(Enable(1, VsiType::VPort), i);
    EXPECT_EQ(table->GetNumVsiEnabled(), 768u);
    // The refusal is due to the slots alone, since 1024 - 768 = 256 pairs are still free.
    EXPECT_EQ(Enable(1, VsiType::VPort), -1);
    // The failed check is looked up by its expression text, so rewording that condition in the
    // table breaks this line.
    EXPECT_EQ(FailedChecks("m_numVsiEnabled < GetMaxVsiSupport()").size(), 1u);
    OnThread([&] { table->ReleaseVsi(500); });
    // With a single free slot in the middle, the search has to pass 500 occupied ones to find it.
    EXPECT_EQ(Enable(1, VsiType::VPort), 500);
    // Only the last slot free: the search reaches it.
    OnThread([&] { table->ReleaseVsi(767); });
    EXPECT_EQ(Enable(1, VsiType::VPort), 767);
    EXPECT_EQ(table->GetVsiState(767), VsiState::Allocated);
}

TEST_F(VsiTableTest, InLimitedModeEveryVsiGetsOneQueuePair)
{
    SafeModeProduct product(adapter);
    // Declared after the product, so it is destroyed first and the adapter's own object is back
    // before the replacement goes away.
    SlotSwap<ProductGeneralQel> safe(adapter->ProductGeneral, &product);
    ASSERT_EQ(Enable(8, VsiType::Main), 0);
    ASSERT_EQ(Enable(8, VsiType::VPort), 1);
    ASSERT_EQ(Enable(4, VsiType::Vf), 2);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(table->At(i).queues.GetMaxQueuePairs(), 1) << "VSI " << i;
        EXPECT_EQ(table->At(i).queues.GetNumQueuePairs(), 1) << "VSI " << i;
    }
    // One pair for each of the three VSIs, although 8 + 8 + 4 = 20 were asked for.
    EXPECT_EQ(UsedPairs(), 3);
}

TEST_F(VsiTableTest, TrafficClassesComeFromTheGivenBitmapOrFromDcb)
{
    // Asks for classes 1 and 2, yet the map ends with class 0 only: the bitmap passed in does not
    // survive the map's own reading of DCB.
    ASSERT_EQ(Enable(4, VsiType::Main, 0b0110), 0);
    EXPECT_EQ(table->At(0).map.GetTcBitmap(), 1) << "the product map re-read DCB, which enables class 0 only";
    // A bitmap of 0 names no class, and the VSI still ends up with class 0 enabled.
    ASSERT_EQ(Enable(2, VsiType::VPort, 0), 1);
    EXPECT_EQ(table->At(1).map.GetTcBitmap(), 1);
    EXPECT_TRUE(table->At(1).map.IsTcEnabled(0));
    EXPECT_EQ(table->At(1).vsi.GetTcQsHandle(0), 1 * 8);
}

// Every enabled class starts with one pair and doubles while pairs remain. With 8 pairs over two
// classes both go 1, 2, 4; with 3 pairs both get one and only the first reaches 2. Needs no
// adapter, because the function is static.
TEST(VsiQueueDistributionTest, PairsGoOverTheClassesInDoublingRounds)
{
    struct Case {
        ULONG pairs;
        UCHAR bitmap;
        UCHAR defaultTc;
        // Caps the classes other than the default one; 0 means no cap. With 20 pairs and a limit
        // of 4 both classes go 1, 2, 4, then class 1 stays there and class 0 goes on to 8 and 16,
        // which uses up all 20.
        ULONG limit;
        std::vector<USHORT> counts;
    };
    const Case cases[] = {
        {8, 0x03, 0, 0, {4, 4, 0, 0, 0, 0, 0, 0}},
        {3, 0x03, 0, 0, {2, 1, 0, 0, 0, 0, 0, 0}},
        {16, 0x01, 0, 0, {16, 0, 0, 0, 0, 0, 0, 0}},
        {8, 0x0C, 2, 0, {0, 0, 4, 4, 0, 0, 0, 0}},
        {20, 0x03, 0, 4, {16, 4, 0, 0, 0, 0, 0, 0}},  // the main VSI's further class stops at its limit
        {0, 0x03, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pairs << " pairs over 0x" << std::hex << unsigned(c.bitmap));
        USHORT counts[8] = {};
        VirtualStationInterfaceQueues::DistributePairs(c.pairs, c.bitmap, c.defaultTc, c.limit, counts);
        // All eight counts are compared, so a pair given to a class outside the bitmap shows up as
        // well.
        EXPECT_EQ(std::vector<USHORT>(counts, counts + 8), c.counts);
    }
}

TEST_F(VsiTableTest, APairListIsLaidOutOverTheClassesWithOffsetsAndHandles)
{
    // The main VSI takes its pairs first, so the vPort's queue numbers within the VSI need not
    // equal the device's numbers. That is why the checks below go through GetDeviceQueueNumber.
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(8, VsiType::VPort), 1);
    RecordingQueues& queues = table->At(1).queues;
    ASSERT_EQ(queues.GetNumQueuePairs(), 8);
    EXPECT_EQ(queues.GetTcQueueCount(0), 8) << "a vPort takes one class";
    // The same pairs over classes 0 and 1.
    ::QueuePairMgmt* qp = adapter->QueuePairMgmt;
    // The record of the VSI's first pair is the head of the list that gets laid out again below.
    QueuePairRecord* head = qp->GetQueuePairRecord(queues.GetDeviceQueueNumber(0));
    ASSERT_NE(head, nullptr);
    OnThread([&] {
        // The bitmap has to change before the layout is computed, because the layout reads the
        // enabled classes from the map.
        table->At(1).map.SetTcBitmap(0x03);
        queues.ConfigureTrafficClassQueues(head);
    });
    EXPECT_EQ(queues.GetTcQueueCount(0), 4);
    EXPECT_EQ(queues.GetTcQueueCount(1), 4);
    EXPECT_EQ(queues.GetTcQueueOffset(0), 0);
    // A class starts where the one before it ends: four pairs in class 0 put class 1 at offset 4.
    EXPECT_EQ(queues.GetTcQueueOffset(1), 4);
    std::vector<std::pair<int, int>> layout;  // (class, handle) along the receive list
    // The cap of 16, twice the real length, ends the walk if the links ever form a circle; the
    // comparison below then fails instead of the test hanging.
    for (ReceiveData* rx = queues.GetFirstRxQueue(); rx != nullptr && layout.size() < 16;
         rx = queues.GetNextRxQueue(rx))
        layout.push_back({rx->m_trafficClass, rx->m_queueHandle});
    // Handles count within a class and start at 0 again for class 1, while the receive list itself
    // runs on through both classes.
    EXPECT_EQ(layout, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}}));
    int inClassOne = 0;
    // Follows the links inside one class, again with a cap against a circular chain.
    for (TxQ* tx = queues.GetTcFirstTxQueue(1); tx != nullptr && inClassOne < 16; tx = static_cast<TxQ*>(tx->m_nextInTc))
        ++inClassOne;
    EXPECT_EQ(inClassOne, 4);
    // The queue-pair manager keeps its own record of each pair's class, which must agree with the
    // VSI's layout: pairs 0 to 3 in class 0, pairs 4 to 7 in class 1.
    for (ULONG n = 0; n < 8; ++n)
        EXPECT_EQ(qp->GetQueueTrafficClass(queues.GetDeviceQueueNumber(n)), n < 4 ? 0 : 1) << "pair " << n;
}

// ---------------------------------------------------------------- lookups

TEST_F(VsiTableTest, LookupsByVPortAndVfIdAndTheStrictFormForAMiss)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(1, VsiType::VPort), 1);
    ASSERT_EQ(Enable(1, VsiType::Vf), 2);
    ASSERT_EQ(Enable(1, VsiType::VPort), 3);
    OnThread([&] {
        table->SetVsiIds(0, 0, kVsiNoId);
        table->SetVsiIds(1, 5, kVsiNoId);
        table->SetVsiIds(2, 6, 3);
        table->SetVsiIds(3, 7, 3);  // a vPort VSI with the same VF id is not the VF's VSI
    });
    VirtualStationInterfaceData* main = &table->At(0).vsi;
    struct VPortCase {
        ULONG vPortId;
        ULONG index;       // the data path's answer
        ULONG strictIndex; // the strict form's answer
    };
    // For ids 99 and 0xFFFF, which no slot carries, the data path's form answers 0, the main VSI,
    // and the strict form 768, one past the last slot. Callers that must tell a miss from the main
    // VSI need the strict form.
    const VPortCase cases[] = {{0, 0, 0}, {5, 1, 1}, {6, 2, 2}, {7, 3, 3}, {99, 0, 768}, {0xFFFF, 0, 768}};
    OnThread([&] {
        for (const VPortCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "vPort " << c.vPortId);
            EXPECT_EQ(table->GetVsiIndexFromVmVPortId(c.vPortId), c.index);
            EXPECT_EQ(table->GetVsiFromVmVPortId(c.vPortId), table->GetVsi(c.index));
            EXPECT_EQ(table->FindVsiIndexByVPortId(c.vPortId), c.strictIndex);
            // The pointer form has to agree with the index form: null exactly where the index is
            // 768.
            EXPECT_EQ(table->FindVsiByVPortId(c.vPortId), c.strictIndex < 768 ? table->GetVsi(c.strictIndex) : nullptr);
        }
        EXPECT_EQ(table->GetVsiFromVmVPortId(99), main) << "an unknown vPort falls back to the main VSI";
        EXPECT_EQ(table->GetVsiIndexByVfId(3), 2u);
        EXPECT_EQ(table->GetVsiByVfId(3), &table->At(2).vsi);
        EXPECT_EQ(table->GetVsiIndexByVfId(4), 768u);
        EXPECT_EQ(table->GetVsiByVfId(4), nullptr);

        // From here the lookups run against released slots, to show that stale ids do not match.
        table->ReleaseVsi(1);
        EXPECT_EQ(table->FindVsiByVPortId(5), nullptr) << "a released slot keeps no vPort";
        EXPECT_EQ(table->GetVsiFromVmVPortId(5), main);
        table->ReleaseVsi(2);
        // Slot 3 is still in use with VF id 3 at this point, so the lookup must look at the VSI's
        // type and not just at the id.
        EXPECT_EQ(table->GetVsiByVfId(3), nullptr) << "the vPort VSI with VF id 3 is not a VF's VSI";
    });
}

TEST_F(VsiTableTest, FilterIdLookupAndRanges)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(1, VsiType::VPort), 1);
    OnThread([&] {
        table->At(1).filters.Hold(42);
        table->At(5).filters.Hold(43);  // a Free slot's list is not searched
        EXPECT_EQ(table->FindVsiByFilterId(42), &table->At(1).vsi);
        EXPECT_EQ(table->FindVsiByFilterId(43), nullptr);
        // Start values that no call below returns, so an output left unwritten is noticed.
        ULONG first = 9;
        ULONG last = 9;
        // This one index stands for the whole table, with an inclusive upper end: 767, not the 768
        // that GetVsiIndexRange gives. Any other value tested, such as 12, yields a range of just
        // itself.
        table->GetVsiRange(0xFFFFFFFE, &first, &last);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(last, 767u);
        table->GetVsiRange(12, &first, &last);
        EXPECT_EQ(first, 12u);
        EXPECT_EQ(last, 12u);
    });
}

// ---------------------------------------------------------------- the switch

TEST_F(VsiTableTest, AttachCountsOnlyASuccessfulAddAndResetsTheVfWhateverTheAddAnswered)
{
    RecordingSrIov srIov(adapter);
    SlotSwap<SingleRootIoVirtualization> swapSrIov(adapter->SrIov, &srIov);
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(1, VsiType::Vf), 1);
    ASSERT_EQ(Enable(1, VsiType::Vf), 2);
    OnThread([&] {
        // The VF ids 7 and 8 differ from the slot indexes and the vPort ids, so the list of ids
        // asked for proves which of the three was passed on.
        table->SetVsiIds(1, 1, 7);
        table->SetVsiIds(2, 2, 8);
    });
    table->At(1).vsi.addStatus = STATUS_UNSUCCESSFUL;
    // Each status starts as the opposite of what is expected, so a call that did not happen cannot
    // pass.
    NTSTATUS failed = STATUS_SUCCESS;
    NTSTATUS added = STATUS_UNSUCCESSFUL;
    OnThread([&] {
        failed = table->AttachVsiToSwitch(1);
        added = table->AttachVsiToSwitch(2);
    });
    EXPECT_EQ(failed, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(added, STATUS_SUCCESS);
    EXPECT_EQ(srIov.asked, (std::vector<ULONG>{7, 8})) << "the VF of the failed add is reset too";
    EXPECT_EQ(srIov.vf.resets, 2);
    EXPECT_EQ(Component()->GetNumVsiAttached(), 1u);
    // The failed add leaves the switch's entry for slot 1 at 0, while slot 2's entry holds its own
    // index.
    EXPECT_EQ(Component()->GetAttachedEntry(1), 0);
    EXPECT_EQ(Component()->GetAttachedEntry(2), 2);

    // Drops the two "add" entries, so that only what the detaching does is compared.
    log.clear();
    NTSTATUS detached = STATUS_UNSUCCESSFUL;
    // Despite its name this does more than look: it removes the VSI that is still attached from
    // the hardware and brings the count to 0.
    OnThread([&] { detached = Component()->CheckNoVsiAttached(); });
    EXPECT_EQ(detached, STATUS_SUCCESS);
    EXPECT_EQ(log, Log{"2:remove"});
    EXPECT_EQ(Component()->GetNumVsiAttached(), 0u);
}

TEST_F(VsiTableTest, FreeingAVPortStopsItsQueuesAndDropsItsVPortCount)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(2, VsiType::VPort), 1);
    OnThread([&] { ASSERT_EQ(table->AttachVsiToSwitch(1), STATUS_SUCCESS); });
    log.clear();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnThread([&] { status = table->FreeVsi(1); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The order is part of the check: the queues stop before the VSI leaves the hardware, so no
    // queue runs for a VSI the switch no longer has.
    EXPECT_EQ(log, (Log{"1:stop", "1:remove"}));
    EXPECT_EQ(table->GetVsiState(1), VsiState::Free);
    EXPECT_EQ(Component()->GetNumVPorts(), 0u);
    EXPECT_EQ(Component()->GetNumVsiAttached(), 0u);
    // Only the main VSI's two pairs are still out.
    EXPECT_EQ(UsedPairs(), 2);
}

// ---------------------------------------------------------------- every slot in use

TEST_F(VsiTableTest, WalksReachOnlyTheSlotsInTheirStates)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(1, VsiType::VPort), 1);
    ASSERT_EQ(Enable(1, VsiType::VPort), 2);
    // Together with the unchanged slots this gives four cases: 0 started, 1 merely allocated, 2
    // stopped, 3 Free.
    table->SetVsiState(0, VsiState::QueuesStarted);
    table->SetVsiState(2, VsiState::QueuesStopped);
    std::vector<VsiFilterEntry*> entries;
    OnThread([&] {
        for (ULONG i : {0u, 1u, 2u, 3u}) entries.push_back(table->At(i).filters.Hold(7));
        // The filter reapply comes before the marks are cleared, so it logs "apply" and not
        // "apply-unmarked"; swapping the last two calls would change the expected log.
        table->StopAllQueues();
        table->StartAllQueues();
        table->ReapplyAllFilters();
        table->MarkAllFiltersNotApplied();
    });
    // The queue walks reach slots 0 and 2 and skip the allocated slot 1, whereas the filter walk
    // takes all three slots in use.
    EXPECT_EQ(log, (Log{"0:stop", "2:stop", "0:start", "2:start", "0:apply", "1:apply", "2:apply"}));
    EXPECT_EQ((std::vector<int>{entries[0]->applied, entries[1]->applied, entries[2]->applied, entries[3]->applied}),
              (std::vector<int>{0, 0, 0, 1}))
        << "the marks of the slots in use are cleared, a Free slot's stay";
}

// After a reset the switch has forgotten every rule: the start's step
// forgets the marks first, so that every entry is programmed again.
TEST_F(VsiTableTest, TheReapplyStepOfTheStartProgramsEveryEntryAgain)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(1, VsiType::VPort), 1);
    OnThread([&] {
        table->At(0).filters.Hold(1);
        table->At(1).filters.Hold(2);
        // Goes through the adapter's lifecycle step and not a direct call on the table, so the
        // link from the step to the swapped-in table is tested too.
        adapter->RunStep(LifecycleStep::ReapplyFilters, 0);
    });
    // "unmarked" proves the order: had the marks been cleared after the reapply, or not at all,
    // the log would read plain "apply".
    EXPECT_EQ(log, (Log{"0:apply-unmarked", "1:apply-unmarked"}));
}

TEST_F(VsiTableTest, ConfigureSwitchAddsTheFlowControlRuleUnlessFlowControlFramesAreAllowed)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    ASSERT_EQ(Enable(1, VsiType::VPort), 1);
    for (ULONG allow : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "AllowFlowControlFrames " << allow);
        FlowControlConfiguration configuration(adapter, allow != 0);
        // Made anew in each round and undone at its end, before the configuration object it points
        // to is destroyed.
        SlotSwap<TransmitConfiguration> swapConfiguration(adapter->TransmitConfiguration, &configuration);
        log.clear();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] { status = table->ConfigureSwitch(); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The rule belongs to the main VSI alone and comes before the updates; the updates run in
        // slot order in both cases.
        if (allow == 0)
            EXPECT_EQ(log, (Log{"0:flow-control-add", "0:update", "1:update"}));
        else
            EXPECT_EQ(log, (Log{"0:update", "1:update"}));
    }
    // A failed rule is only traced; the last update's status is the answer.
    table->At(0).filters.flowControlStatus = STATUS_UNSUCCESSFUL;
    // Slot 1 is updated last, so its status is the one returned; slot 0's successful update does
    // not hide it.
    table->At(1).vsi.updateStatus = STATUS_DEVICE_NOT_READY;
    NTSTATUS status = STATUS_SUCCESS;
    OnThread([&] { status = table->ConfigureSwitch(); });
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);
}

// ---------------------------------------------------------------- the diagnostic

struct DumpReply {
    std::vector<unsigned char> bytes;
    // The size field lies in the header; the data area begins behind the 24 header bytes, with the
    // record count as its first word.
    ULONG DataSize() const { return Word(12); }
    ULONG Count() const { return Word(24); }
    ULONG Word(std::size_t at) const
    {
        ULONG v = 0;
        // Copied instead of cast, because the byte buffer promises no alignment. There is no
        // bounds check: four bytes must exist at the offset.
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return v;
    }
    VsiInfoRecord Record(ULONG n) const
    {
        VsiInfoRecord r{};
        // Header, count word, then records 16 bytes apart: record 0 starts at byte 28 and record 1
        // at byte 44.
        std::memcpy(&r, bytes.data() + 24 + 4 + 16 * n, sizeof r);
        return r;
    }
};

class VsiDumpTest : public VsiTableTest {
protected:
    // The request with the header, a data area of bufferSize bytes of 0xCC
    // and 16 guard bytes.
    DumpReply Dump(ULONG bufferSize, NDIS_STATUS* status, ULONG command = 6, ULONG version = 1)
    {
        DumpReply reply;
        // The filler makes untouched bytes recognizable: whatever still reads 0xCC after the call
        // was not written.
        reply.bytes.assign(24 + bufferSize + 16, 0xCC);
        // Only the command and the version are set; the other header bytes keep the filler.
        std::memcpy(reply.bytes.data() + 4, &command, 4);
        std::memcpy(reply.bytes.data() + 8, &version, 4);
        OnThread([&] { *status = table->DumpVsiTable(reply.bytes.data(), bufferSize); });
        // Checked on every call, whatever the status, so each test that uses this helper also
        // covers writes past the end.
        for (std::size_t i = 24 + bufferSize; i < reply.bytes.size(); ++i)
            EXPECT_EQ(reply.bytes[i], 0xCC) << "byte " << i << " beyond the buffer";
        return reply;
    }
};

TEST_F(VsiDumpTest, BufferSizesGiveTheRecordsThatFitAndNoStaleByte)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    for (int i = 1; i < 10; ++i) ASSERT_EQ(Enable(1, VsiType::VPort), i);
    struct Case {
        ULONG bufferSize;
        NDIS_STATUS status;
        ULONG count;
    };
    // The fit is reckoned at 20 bytes a record, although records lie only 16 apart behind the
    // 4-byte count. So 39 bytes give one record (39 / 20 = 1) even though two would take just 36,
    // and 40 give two. In 1000 bytes 50 would fit, but only ten slots are in use.
    const Case cases[] = {{19, NDIS_STATUS_BUFFER_TOO_SHORT, 0}, {20, NDIS_STATUS_SUCCESS, 1},
                          {39, NDIS_STATUS_SUCCESS, 1},          {40, NDIS_STATUS_SUCCESS, 2},
                          {1000, NDIS_STATUS_SUCCESS, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.bufferSize);
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        DumpReply reply = Dump(c.bufferSize, &status);
        EXPECT_EQ(status, c.status);
        // After a refusal there is no count or record to read.
        if (c.status != NDIS_STATUS_SUCCESS) continue;
        EXPECT_EQ(reply.Count(), c.count);
        // The reported size uses the same 20 bytes a record: two records report 40 while filling 4
        // + 32 = 36.
        EXPECT_EQ(reply.DataSize(), 20 * c.count);
        for (ULONG n = 0; n < c.count; ++n) EXPECT_EQ(reply.Record(n).vsiIndex, n);
        // Behind the last record, up to the end of the buffer: zeros only.
        for (std::size_t i = 24 + 4 + 16 * c.count; i < 24 + c.bufferSize; ++i)
            ASSERT_EQ(reply.bytes[i], 0) << "stale byte " << i;
    }
}

TEST_F(VsiDumpTest, ARecordCarriesTheVsisIdentityCountsAndLoopback)
{
    adapter->m_hw.veb_mode = 1;  // as the hardware initialisation leaves it: the switch allows loopback
    ASSERT_EQ(Enable(3, VsiType::Main), 0);
    ASSERT_EQ(Enable(2, VsiType::VPort), 1);
    OnThread([&] { ASSERT_EQ(table->AttachVsiToSwitch(1), STATUS_SUCCESS); });
    table->SetVsiState(1, VsiState::QueuesStarted);
    // With the main VSI gone, the first record has to be slot 1's; records follow the slots in
    // use, not the index.
    OnThread([&] { table->ReleaseVsi(0); });
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    DumpReply reply = Dump(100, &status);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(reply.Count(), 1u) << "only slots in use";
    const VsiInfoRecord r = reply.Record(0);
    EXPECT_EQ(r.flags, 1) << "a VSI other than the main VSI takes the loopback setting";
    // The reply carries plain numbers, 2 for a vPort VSI and 3 for started queues, so renumbering
    // these values would change what a reader of the dump gets.
    EXPECT_EQ(r.vsiType, 2);
    EXPECT_EQ(r.slotState, 3);
    EXPECT_EQ(r.vsiIndex, 1);
    EXPECT_EQ(r.reserved, 0);
    // The number the recording VSI gave itself on attaching: 100 + 1.
    EXPECT_EQ(r.hwNumber, 101);
    EXPECT_EQ(r.queuePairCount, 2);
    EXPECT_EQ(r.trafficClassCount, 1);
}

TEST_F(VsiDumpTest, OtherCommandsAndVersions)
{
    ASSERT_EQ(Enable(2, VsiType::Main), 0);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // An unknown command still answers success, so the status alone does not tell a caller that
    // data was returned.
    DumpReply other = Dump(100, &status, 5, 1);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // Starts behind the header; only the data area and the guard bytes are required to stay
    // untouched.
    for (std::size_t i = 24; i < other.bytes.size(); ++i) ASSERT_EQ(other.bytes[i], 0xCC) << "nothing written";
    Dump(100, &status, 6, 2);
    EXPECT_EQ(status, NDIS_STATUS_BAD_VERSION);
}

// ---------------------------------------------------------------- the product table

class ProductVsiTableTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        adapter = Create(AddPort());
        ASSERT_NE(adapter, nullptr);
        adapter->m_hw.func_caps.common_cap.num_rxq = 64;
        adapter->m_hw.func_caps.common_cap.num_txq = 64;
        OnThread([&] { ASSERT_EQ(adapter->QueuePairMgmt->Initialize(adapter->m_miniportAdapterHandle), STATUS_SUCCESS); });
    }
    void TearDown() override
    {
        if (adapter != nullptr) {
            OnThread([&] {
                // Runs after every test, including the one whose Initialize failed, so
                // Uninitialize must cope with a table that holds nothing. It comes before the
                // queue-pair manager's, which lent the pairs.
                adapter->VsiMgmt->Uninitialize();
                adapter->QueuePairMgmt->Uninitialize();
            });
            Release(adapter);
        }
        AdapterTest::TearDown();
    }
    AdapterContextQel* adapter = nullptr;
};

TEST_F(ProductVsiTableTest, InitializeBuildsEverySlotsObjectsWithTheirOwner)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnThread([&] { status = adapter->VsiMgmt->Initialize(); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    VirtualStationInterfaceManagement* vsis = adapter->VsiMgmt;
    EXPECT_EQ(vsis->GetMaxVsiSupport(), 768u);
    EXPECT_EQ(vsis->GetVsiCapacity(), 768u);
    EXPECT_EQ(vsis->GetMaliciousVfBitmapSize(), 256);
    // The first two slots and the last one: enough to catch a loop that stops early or gives each
    // slot the same index.
    for (ULONG i : {0u, 1u, 767u}) {
        VirtualStationInterfaceData* vsi = vsis->GetVsi(i);
        ASSERT_NE(vsi, nullptr);
        EXPECT_EQ(vsi->GetIndex(), i);
        EXPECT_EQ(vsi->m_filters->GetOwner(), vsi);
        EXPECT_EQ(vsi->m_queues->GetOwner(), vsi);
        EXPECT_EQ(vsi->m_tcMap->GetOwner(), vsi);
    }
    EXPECT_EQ(vsis->GetVsi(768), nullptr);
}

TEST_F(ProductVsiTableTest, FreeingTheMainVsiRemovesItsLldpRulesBeforeItsFlowControlRule)
{
    OnThread([&] { ASSERT_EQ(adapter->VsiMgmt->Initialize(), STATUS_SUCCESS); });
    LONG index = -2;
    OnThread([&] { index = adapter->VsiMgmt->EnableVsi(4, 0, VsiType::Main, 1); });
    ASSERT_EQ(index, 0);
    VirtualStationInterfaceData* main = adapter->VsiMgmt->GetVsi(0);
    Log log;
    RecordingFilters filters(adapter, &log, 0);
    {
        // The inner scope ends the swap before anything else runs, so the VSI has its own filters
        // back when TearDown uninitializes the table.
        SlotSwap<VirtualStationInterfaceFilters> swapFilters(main->m_filters, &filters);
        OnThread([&] { adapter->VsiMgmt->FreeVsi(0); });
    }
    // The VSI's queues are the real ones here, so only the two filter calls appear in the log.
    EXPECT_EQ(log, (Log{"0:lldp-remove", "0:flow-control-remove"}));
    EXPECT_EQ(adapter->VsiMgmt->GetVsiState(0), VsiState::Free);
    EXPECT_EQ(adapter->QueuePairMgmt->GetNumUsedQueuePairs(), 0);
}

TEST_F(ProductVsiTableTest, TheMainVsiIsNotCreatedWhileTheVsiObjectCannotBeAddedToTheDevice)
{
    OnThread([&] { ASSERT_EQ(adapter->VsiMgmt->Initialize(), STATUS_SUCCESS); });
    NTSTATUS status = STATUS_SUCCESS;
    OnThread([&] { status = adapter->VsiMgmt->CreateMainVsi(); });
    EXPECT_FALSE(NT_SUCCESS(status));
    // The number for "none", 768 + 1, as a slot has when it was never added.
    EXPECT_EQ(adapter->VsiMgmt->GetVsi(0)->GetHwNumber(), adapter->VsiMgmt->GetMaxVsiSupport() + 1)
        << "no hardware number: the device has no main VSI";
}

TEST_F(ProductVsiTableTest, AWorkItemThatCannotBeHadFailsInitializeAndLeavesNothing)
{
    // The second round fails after one work item was already had, so that one has to be given
    // back. It also calls Initialize again on the same table, which a failed attempt must leave
    // possible.
    for (int nth : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "work item " << nth);
        machine.State<sim::FaultPlan>().FailNth("call:NdisAllocateIoWorkItem", nth);
        NTSTATUS status = STATUS_SUCCESS;
        OnThread([&] { status = adapter->VsiMgmt->Initialize(); });
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(static_cast<VirtualStationInterfaceManagementQel*>(adapter->VsiMgmt)->GetMddWorkItem(), nullptr);
        EXPECT_EQ(adapter->VsiMgmt->GetVsi(0), nullptr);
    }
}

}  // namespace
