// A traffic-class change of the VSIs on the real adapter and the firmware
// model: the main VSI and two vPort VSIs of one pair each, their queues
// running. A DCB change with nothing pending still closes and opens the send
// gate, the firmware's TC bitmap and RDMA around it and stops no queue; one
// VSI whose queue count changed is moved alone, with the DCB flags left
// alone; a VSI that cannot be set up on its new pairs ends the change with
// the VSIs after it stopped and nothing restarted, while the send gate opens
// again and RDMA comes back.
//
// The DCB and RDMA components are recording ones (neither is in the driver
// yet); the test marks the traffic-class maps pending as the DCB component
// will.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdapterBench.h"
#include "Products/DataCenterBridgingQel.h"
#include "Products/ProductRdmaQel.h"
#include "Products/VirtualStationInterfaceManagementQel.h"
#include "QueuePairMgmt.h"
#include "RdmaMgmt.h"
#include "ReceiveData.h"
#include "TxQ.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"

namespace {

using Log = std::vector<std::string>;

constexpr std::uint16_t kUpdateVsi = 0x0211;
constexpr std::uint16_t kAddTxQueue = 0x0C30;
constexpr std::uint16_t kDisableTxQueue = 0x0C31;

// The DCB component: the firmware TC bitmap calls, each with the state of the
// reconfiguration flag (the send gate) at that moment.
class RecordingDcb : public DataCenterBridgingQel {
public:
    RecordingDcb(AdapterContext* adapter, Log* log) : DataCenterBridgingQel(adapter, nullptr), log(log) {}
    NTSTATUS SetFirmwareTcBitmap(UCHAR tcBitmap, BOOLEAN set) override
    {
        log->push_back(std::string(set ? "tc-set " : "tc-clear ") + std::to_string(tcBitmap) +
                       (IsReconfigurationInProgress() ? " gate-closed" : " gate-open"));
        return STATUS_SUCCESS;
    }
    Log* log;
};

// RDMA bound and active.
class RecordingRdma : public RdmaMgmt {
public:
    RecordingRdma(AdapterContext* adapter, Log* log) : RdmaMgmt(adapter, nullptr), log(log) { m_bound = TRUE; }
    ULONG SuspendForDcb(ULONG flags) override
    {
        log->push_back("rdma-suspend");
        return 0;
    }
    ULONG ResumeAfterDcb() override
    {
        log->push_back("rdma-resume");
        return 0;
    }
    BOOLEAN IsRdmaActive() const override { return TRUE; }
    Log* log;
};

class NdkOn : public ProductRdmaQel {
public:
    explicit NdkOn(AdapterContext* adapter) : ProductRdmaQel(adapter, adapter->RdmaConfiguration) {}
    BOOLEAN IsNdkEnabled() override { return TRUE; }
};

class VsiTcChangeTest : public AdapterBench {
protected:
    void SetUp() override
    {
        keywords = {{"*RSS", 1}, {"*NumRssQueues", 4}, {"*MaxRssProcessors", 4}, {"*VMQ", 0}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        a = Object();
        table = static_cast<VirtualStationInterfaceManagementQel*>(a->VsiMgmt);
        for (ULONG n = 0; n < 2; ++n) {
            LONG index = -1;
            OnDriver([&] {
                index = table->EnableVsi(1, 1, VsiType::VPort, 1);
                if (index < 0) return;
                ASSERT_EQ(table->AttachVsiToSwitch(static_cast<ULONG>(index)), STATUS_SUCCESS);
                VirtualStationInterfaceQueues* queues = Vsi(static_cast<ULONG>(index))->GetQueues();
                ASSERT_EQ(queues->AllocateQueueResources(), STATUS_SUCCESS);
                queues->StartQueues();
            });
            ASSERT_EQ(index, static_cast<LONG>(n + 1));
        }
        for (ULONG i = 0; i < 3; ++i) ASSERT_EQ(table->GetVsiState(i), VsiState::QueuesStarted) << "VSI " << i;
        fw = device::fw::Firmware::Find(host.Device());
        ASSERT_NE(fw, nullptr);
        fw->ClearLog();
    }
    void TearDown() override
    {
        if (a != nullptr) {
            OnDriver([&] {
                for (ULONG i = 1; i < 3; ++i)
                    if (table->IsVsiInUse(i)) (void)table->FreeVsi(i);
            });
        }
        TakeDown();
    }

    void OnDriver(const std::function<void()>& fn) { host.CallOnNdisThread("tc-change", fn); }
    VirtualStationInterfaceData* Vsi(ULONG i) { return table->GetVsiByIndex(i); }
    // Firmware commands of the opcode since the set-up.
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : fw->Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    USHORT Pairs(ULONG i) { return Vsi(i)->GetQueues()->GetNumQueuePairs(); }
    ULONG FirstPair(ULONG i)
    {
        const ReceiveData* rx = Vsi(i)->GetQueues()->GetFirstRxQueue();
        return rx != nullptr ? rx->m_queueIndex : 0xFFFFFFFF;
    }
    // The change with the recording DCB and RDMA components in place.
    NTSTATUS Reconfigure(ULONG indexOrAll, BOOLEAN onlyPending)
    {
        RecordingDcb dcb(a, &log);
        RecordingRdma rdma(a, &log);
        NdkOn ndk(a);
        DataCenterBridging* realDcb = a->Dcb;
        ::RdmaMgmt* realRdma = a->RdmaMgmt;
        ProductRdmaQel* realProduct = a->ProductRdma;
        NTSTATUS status = STATUS_PENDING;
        OnDriver([&] {
            a->Dcb = &dcb;
            a->RdmaMgmt = &rdma;
            a->ProductRdma = &ndk;
            status = table->ReconfigureTrafficClasses(indexOrAll, onlyPending);
            gateClosedAfter = dcb.IsReconfigurationInProgress() != FALSE;
            a->Dcb = realDcb;
            a->RdmaMgmt = realRdma;
            a->ProductRdma = realProduct;
        });
        return status;
    }

    AdapterContextQel* a = nullptr;
    VirtualStationInterfaceManagementQel* table = nullptr;
    device::fw::Firmware* fw = nullptr;
    Log log;
    bool gateClosedAfter = true;
};

TEST_F(VsiTcChangeTest, ADcbChangeWithNothingPendingStillGatesSendsAndRdmaAndStopsNoQueue)
{
    const ULONG firstPairs[] = {FirstPair(0), FirstPair(1), FirstPair(2)};
    EXPECT_EQ(Reconfigure(VirtualStationInterfaceManagement::kAllVsis, TRUE), STATUS_SUCCESS);
    const Log expected = {"rdma-suspend", "tc-set 255 gate-closed", "tc-clear 255 gate-closed", "rdma-resume"};
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(gateClosedAfter) << "the send gate opens again";
    EXPECT_EQ(Sent(kDisableTxQueue), 0u);
    for (ULONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table->GetVsiState(i), VsiState::QueuesStarted) << "no queue stopped";
        EXPECT_EQ(FirstPair(i), firstPairs[i]) << "the VSI keeps its pairs";
        EXPECT_EQ(Vsi(i)->GetQueues()->GetFirstTxQueue()->m_queueState, QueueState::Running);
    }
}

TEST_F(VsiTcChangeTest, OneVsiWhoseQueueCountChangedMovesAloneAndLeavesTheDcbFlags)
{
    const ULONG mainFirst = FirstPair(0);
    const ULONG otherFirst = FirstPair(2);
    EXPECT_EQ(Reconfigure(1, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(log.empty()) << "neither the send gate, the TC bitmap nor RDMA is touched";
    EXPECT_EQ(Sent(kDisableTxQueue), 1u) << "the VSI's one transmit queue stopped";
    EXPECT_EQ(Sent(kAddTxQueue), 1u) << "and started on its new pair";
    EXPECT_EQ(Sent(kUpdateVsi), 1u);
    EXPECT_EQ(table->GetVsiState(1), VsiState::QueuesStarted);
    EXPECT_EQ(Pairs(1), 1);
    EXPECT_FALSE(Vsi(1)->GetQueues()->IsSuspended()) << "transmit selection is back on the VSI";
    EXPECT_EQ(Vsi(1)->GetQueues()->GetFirstTxQueue()->m_queueState, QueueState::Running);
    EXPECT_EQ(Vsi(1)->GetTcMap()->GetReconfigState(), VsiTrafficClassMap::kReconfigIdle) << "the map's state is kept";
    EXPECT_EQ(FirstPair(0), mainFirst);
    EXPECT_EQ(FirstPair(2), otherFirst);
    EXPECT_EQ(table->GetVsiState(0), VsiState::QueuesStarted);
    EXPECT_EQ(table->GetVsiState(2), VsiState::QueuesStarted);
}

TEST_F(VsiTcChangeTest, PendingMapsMoveToTheirNewPairsAndAreAppliedOnce)
{
    for (ULONG i = 0; i < 3; ++i) Vsi(i)->GetTcMap()->MarkReconfigPending();
    EXPECT_EQ(Reconfigure(VirtualStationInterfaceManagement::kAllVsis, TRUE), STATUS_SUCCESS);
    for (ULONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table->GetVsiState(i), VsiState::QueuesStarted);
        EXPECT_NE(Pairs(i), 0);
        EXPECT_EQ(Vsi(i)->GetTcMap()->GetReconfigState(), VsiTrafficClassMap::kReconfigApplying);
    }
    EXPECT_FALSE(gateClosedAfter);
    // A second run finds nothing pending: no VSI is stopped again.
    const ULONG first = FirstPair(1);
    log.clear();
    EXPECT_EQ(Reconfigure(VirtualStationInterfaceManagement::kAllVsis, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(FirstPair(1), first);
    EXPECT_EQ(table->GetVsiState(1), VsiState::QueuesStarted);
}

TEST_F(VsiTcChangeTest, AFailureOnTheSecondOfThreeLeavesTheRestStoppedButOpensTheGateAndResumesRdma)
{
    ExpectFailedChecks();  // the refused VSI update is a failed check of the product
    for (ULONG i = 0; i < 3; ++i) Vsi(i)->GetTcMap()->MarkReconfigPending();
    const std::size_t pairs = Pairs(0) + Pairs(1) + Pairs(2);
    // The second VSI update of the change (the first vPort's) is refused.
    device::DeviceFaults::Of(host.Machine())
        .FailNth(device::faults::FirmwareOpcode(kUpdateVsi), 2, device::FaultAction::WithStatus(5));
    EXPECT_EQ(Reconfigure(VirtualStationInterfaceManagement::kAllVsis, TRUE), STATUS_UNSUCCESSFUL);
    device::DeviceFaults::Of(host.Machine()).ClearAll();
    const Log expected = {"rdma-suspend", "rdma-resume"};
    EXPECT_EQ(log, expected) << "no restart: the firmware TC bitmap is not touched";
    EXPECT_EQ(Sent(kDisableTxQueue), pairs) << "every pair of every candidate stopped";
    EXPECT_EQ(Sent(kAddTxQueue), 0u) << "none started again";
    EXPECT_FALSE(gateClosedAfter) << "the main VSI has its pairs: sends go on";
    for (ULONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(table->GetVsiState(i), VsiState::QueuesStarted) << "nothing is restarted";
        EXPECT_EQ(Vsi(i)->GetTcMap()->GetReconfigState(), VsiTrafficClassMap::kReconfigPending);
    }
    EXPECT_NE(Pairs(0), 0) << "the main VSI was set up on its new pairs";
    EXPECT_EQ(Pairs(2), 0) << "the third VSI was never reassigned";
}

// The main VSI left without pairs is where transmit would fall back: the
// send gate stays closed, RDMA comes back all the same. (The main VSI is then
// moved alone to bring it back for the halt.)
TEST_F(VsiTcChangeTest, AMainVsiLeftWithoutPairsKeepsTheSendGateClosed)
{
    for (ULONG i = 0; i < 3; ++i) Vsi(i)->GetTcMap()->MarkReconfigPending();
    const USHORT mainPairs = Vsi(0)->GetQueues()->GetMaxQueuePairs();
    Vsi(0)->GetQueues()->SetMaxQueuePairs(0);  // no pair can be had for it
    EXPECT_EQ(Reconfigure(VirtualStationInterfaceManagement::kAllVsis, TRUE), STATUS_UNSUCCESSFUL);
    const Log expected = {"rdma-suspend", "rdma-resume"};
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(gateClosedAfter);
    EXPECT_EQ(Pairs(0), 0);
    Vsi(0)->GetQueues()->SetMaxQueuePairs(mainPairs);
    EXPECT_EQ(Reconfigure(0, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Pairs(0), mainPairs);
    EXPECT_EQ(table->GetVsiState(0), VsiState::QueuesStarted);
}

}  // namespace
