// The product SR-IOV object over the VSI table and the device: the VF vector
// table of the function's vectors (none to lend at 64 or fewer), a VF VSI
// added again after a device reset keeping one run, the VF reset status shown
// around device resets, and the rebuild of a VF after its reset: its VSI out
// of the device and in again after the transaction wait, left QueuesStopped,
// and a failed RSS replay leaving the VSI's hash types cleared.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "HardwareLayer/qel_flow.h"
#include "VirtualStationInterfaceFilters.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VfDataQel.h"
#include "VsiQelFixture.h"
#include "device/registers/VfRegisters.h"

namespace {

using vsiqel::VsiQelTest;
namespace vfregs = device::registers::vf;

class SriovVfQelTest : public VsiQelTest {
protected:
    SingleRootIoVirtualizationQel* Sriov() { return static_cast<SingleRootIoVirtualizationQel*>(adapter->SrIov); }
    ULONG Owned()
    {
        InterruptToVfMap* map = Sriov()->GetVfVectorMap();
        ULONG n = 0;
        OnThread([&] {
            for (ULONG i = 0; i < map->GetCount(); ++i) n += map->IsInUse(i) ? 1 : 0;
        });
        return n;
    }
    VirtualStationInterfaceDataQel* VfVsi(USHORT vf)
    {
        VirtualStationInterfaceDataQel* vsi = Enable(VsiType::Vf, 2);
        EXPECT_NE(vsi, nullptr);
        if (vsi == nullptr) return nullptr;
        vsi->SetVfId(vf);
        OnThread([&] { adapter->VsiMgmt->SetVsiIds(vsi->GetIndex(), static_cast<USHORT>(10 + vf), vf); });
        EXPECT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
        return vsi;
    }
};

TEST_F(SriovVfQelTest, TheVectorTableCoversTheVectorsAbove64AndIsEmptyWithoutThem)
{
    qel_hw& hw = adapter->m_hw;
    struct Case {
        ULONG vectors;
        ULONG entries;
        ULONG last;
    } cases[] = {{128, 64, 127}, {64, 0, 0}, {10, 0, 0}, {1024, 960, 1023}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vectors);
        hw.func_caps.common_cap.num_msix = c.vectors;
        EXPECT_EQ(Do([&] { return Sriov()->Reset(); }), STATUS_SUCCESS);
        EXPECT_EQ(Sriov()->GetVfVectorMap()->GetCount(), c.entries);
        EXPECT_EQ(Sriov()->GetFirstVfVector(), 64u);
        EXPECT_EQ(Sriov()->GetLastVfVector(), c.last);
    }
}

TEST_F(SriovVfQelTest, AVfVsiAddedAgainAfterADeviceResetKeepsOneRun)
{
    adapter->m_hw.func_caps.common_cap.num_msix = 1024;
    ASSERT_EQ(Do([&] { return Sriov()->Reset(); }), STATUS_SUCCESS);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    VirtualStationInterfaceDataQel* vsi = VfVsi(1);
    ASSERT_NE(vsi, nullptr);
    const ULONG run = Owned();
    EXPECT_GT(run, 0u);
    for (int reset = 0; reset < 2; ++reset) {
        // The device forgot the VSI: its removal does nothing while the
        // adapter resets, its add comes again.
        adapter->State->m_adapterState = AdapterState::Resetting;
        EXPECT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_SUCCESS);
        adapter->State->m_adapterState = AdapterState::Initializing;
        EXPECT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
        EXPECT_EQ(Owned(), run) << "reset " << reset;
    }
    EXPECT_EQ(Do([&] { return vsi->RemoveFromHardware(); }), STATUS_SUCCESS);
    EXPECT_EQ(Owned(), 0u);
}

TEST_F(SriovVfQelTest, TheResetStatusOfEveryVfVsiGoesOffAndOnAroundADeviceReset)
{
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    ASSERT_NE(VfVsi(1), nullptr);
    ASSERT_NE(VfVsi(3), nullptr);
    device::registers::RegisterFile& r = nic->Function(0).Registers();
    r.Poke(vfregs::kResetStatus + 4, 0x12);
    r.Poke(vfregs::kResetStatus + 8, 0x2);  // VF 2 has no VSI
    OnThread([&] { adapter->VsiMgmt->SetVfResetStatus(FALSE); });
    EXPECT_EQ(Peek(vfregs::kResetStatus + 4), 0x10u) << "the other bits stay";
    EXPECT_EQ(Peek(vfregs::kResetStatus + 12), 0u);
    EXPECT_EQ(Peek(vfregs::kResetStatus + 8), 2u) << "not a VF VSI's";
    OnThread([&] { adapter->VsiMgmt->SetVfResetStatus(TRUE); });
    EXPECT_EQ(Peek(vfregs::kResetStatus + 4), 0x12u);
    EXPECT_EQ(Peek(vfregs::kResetStatus + 12), 2u);
}

TEST_F(SriovVfQelTest, ARebuildTakesTheVsiOutAndInAgainAndAFailedRssReplayClearsItsHashTypes)
{
    adapter->m_hw.func_caps.common_cap.num_msix = 1024;
    ASSERT_EQ(Do([&] { return Sriov()->Reset(); }), STATUS_SUCCESS);
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    const USHORT vf = 2;
    VirtualStationInterfaceDataQel* vsi = VfVsi(vf);
    ASSERT_NE(vsi, nullptr);
    ASSERT_EQ(Do([&] { return Sriov()->SetVfVsiSlot(vf, vsi->GetIndex()); }), STATUS_SUCCESS);
    VfDataQel* record = Sriov()->GetVfRecord(vf);
    ASSERT_NE(vsi->m_filters, nullptr);
    VsiFilterEntry entry{};
    entry.filterId = 7;
    entry.isMac = 1;
    const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x22};
    std::memcpy(entry.mac, mac, sizeof mac);
    OnThread([&] {
        ASSERT_NE(vsi->m_filters->AddFilterEntry(&entry), nullptr);
        vsi->m_filters->ApplyFilters();
    });
    const std::size_t frees = Sent(0x0213);
    const std::size_t adds = Sent(0x0210);
    const std::size_t writes = nic->Vfs(0).Writes().size();
    const std::size_t from = fw->Log().size();
    vsi->SetHashTypes(0x1F);
    OnThread([&] { record->RebuildAfterReset(vf); });
    EXPECT_EQ(Sent(0x0213), frees + 1);
    EXPECT_EQ(Sent(0x0210), adds + 1);
    // In order: the filter's rule out, the VSI out, the VSI in, the rule in.
    std::vector<std::uint16_t> steps;
    for (std::size_t i = from; i < fw->Log().size(); ++i) {
        const std::uint16_t op = fw->Log()[i].opcode;
        if (op == 0x02A2 || op == 0x0213 || op == 0x0210 || op == 0x02A0) steps.push_back(op);
    }
    EXPECT_EQ(steps, (std::vector<std::uint16_t>{0x02A2, 0x0213, 0x0210, 0x02A0}));
    EXPECT_EQ(adapter->VsiMgmt->GetVsiState(vsi->GetIndex()), VsiState::QueuesStopped);
    EXPECT_EQ(vsi->GetHashTypes(), 0x1Fu) << "nothing to replay: the hash types stay";
    // The transaction wait asked the VF's device status.
    bool asked = false;
    for (std::size_t i = writes; i < nic->Vfs(0).Writes().size(); ++i)
        asked = asked || (nic->Vfs(0).Writes()[i].offset == vfregs::kConfigAddress &&
                          nic->Vfs(0).Writes()[i].value == ((vf << 12) | 0xAAu));
    EXPECT_TRUE(asked);

    // The RSS lock held elsewhere: removal and replay of the RSS
    // configurations fail, and the VF's next hash message programs them.
    ExpectFailedChecks();
    OnThread([&] {
        ASSERT_TRUE(qel_lock_acquire(&adapter->m_hw.rss_locks));
        record->RebuildAfterReset(vf);
        qel_lock_release(&adapter->m_hw.rss_locks);
    });
    EXPECT_EQ(vsi->GetHashTypes(), 0u);
}

TEST_F(SriovVfQelTest, AVfLevelResetStopsEveryRunningTransmitQueueWhereverItStands)
{
    ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    const USHORT vf = 1;
    VirtualStationInterfaceDataQel* vsi = VfVsi(vf);
    ASSERT_NE(vsi, nullptr);
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    std::vector<TxQ*> txs;
    for (TxQ* tx = queues->GetFirstTxQueue(); tx != nullptr; tx = queues->GetNextTxQueue(tx)) txs.push_back(tx);
    ASSERT_GE(txs.size(), 2u);
    // The first is stopped, the ones after it run.
    txs[0]->m_queueState = QueueState::Stopped;
    for (std::size_t i = 1; i < txs.size(); ++i) txs[i]->m_queueState = QueueState::Running;
    nic->Function(0).Registers().Poke(0x90800 + 4 * vf, 1);  // the device finished the reset
    auto* table = static_cast<VirtualStationInterfaceManagementQel*>(adapter->VsiMgmt);
    BOOLEAN handled = FALSE;
    adapter->State->m_adapterState = AdapterState::Running;
    OnThread([&] { handled = table->ResetVf(vf); });
    adapter->State->m_adapterState = AdapterState::Initializing;
    EXPECT_TRUE(handled);
    for (std::size_t i = 0; i < txs.size(); ++i) {
        EXPECT_NE(txs[i]->m_queueState, static_cast<ULONG>(QueueState::Running)) << i;
        EXPECT_EQ(txs[i]->m_resetSource, 0u) << i;
    }
    EXPECT_EQ(Peek(vfregs::kResetStatus + 4 * vf), 2u) << "marked active";
}

TEST_F(SriovVfQelTest, AVfWithTransactionsStillPendingFailsTheWait)
{
    VfDataQel* record = Sriov()->GetVfRecord(0);
    EXPECT_EQ(Do([&] { return record->WaitForPendingTransactions(); }), STATUS_UNSUCCESSFUL) << "no VF 0: all ones";
}

}  // namespace
