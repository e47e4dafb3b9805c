// The vPorts of VFs on the product VSI table and the firmware's switch
// model: the VF use table decides which VF may get a vPort, a VF's vPort
// moves its entry to 2 and back to 1, its record takes the VSI slot and
// loses it again, and a failure after the VSI was taken leaves neither the
// entry nor the slot behind.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "NicSwitchLimits.h"
#include "Products/VfDataQel.h"
#include "SingleRootIoVirtualization.h"
#include "SwitchMgmt.h"
#include "sim/Sinks.h"
#include "VsiQelFixture.h"

namespace {

using vsiqel::VsiQelTest;

// These two are the limits the fixture's switch reports, and the refusal cases use them as the
// first id that is out of range.
constexpr ULONG kMaxVfs = 8;
constexpr ULONG kMaxVPorts = 64;

// The VF records as the VF-record component keeps them: the VSI slot of
// each VF's vPort, and each change of it.
class RecordingSriov : public SingleRootIoVirtualizationQel {
public:
    explicit RecordingSriov(AdapterContext* adapter) : SingleRootIoVirtualizationQel(adapter) {}
    // With records set, the slot is kept here and the call logged; otherwise the product's own
    // method answers, which the last test needs.
    NTSTATUS SetVfVsiSlot(ULONG vfIndex, ULONG vsiSlot) override
    {
        if (!records) return SingleRootIoVirtualizationQel::SetVfVsiSlot(vfIndex, vsiSlot);
        changes.push_back({vfIndex, vsiSlot});
        slot[vfIndex] = vsiSlot;
        return STATUS_SUCCESS;
    }
    // One record serves all VFs below kMaxVfs, so it cannot tell them apart; the per-VF state of
    // these tests is in slot and changes.
    VfData* GetVfData(ULONG vfIndex) override { return vfIndex < kMaxVfs ? &record : nullptr; }
    // Sets the inherited flag directly, so no switch has to be created through an OID first.
    void MarkSwitchCreated(BOOLEAN created) { m_switchCreated = created; }

    bool records = true;  // false: the product's own answer
    std::map<ULONG, ULONG> slot;
    // Keeps the history that slot loses: a slot that was set and then taken back leaves two
    // entries here, but only kNoVsiSlot in the map.
    std::vector<std::pair<ULONG, ULONG>> changes;
    VfDataQel record;
};

// Puts the recording SR-IOV object and a switch with fixed limits in place of the adapter's own
// for the length of a test. The VSI table and the firmware's switch model stay those of the base
// fixture.
class SriovVPortTest : public VsiQelTest {
protected:
    void SetUp() override
    {
        VsiQelTest::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so it has to be
        // checked here before adapter is used.
        if (HasFatalFailure()) return;
        sriov = std::make_unique<RecordingSriov>(adapter);
        switches = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(adapter, kMaxVfs, kMaxVPorts);
        savedSriov = adapter->SrIov;
        savedSwitches = adapter->SwitchMgmt;
        adapter->SrIov = sriov.get();
        adapter->SwitchMgmt = switches.get();
        sriov->MarkSwitchCreated(TRUE);
        // Slot 0 is the main VSI's.
        ASSERT_NE(Enable(VsiType::Main, 1), nullptr);
    }
    // The adapter gets its own objects back before the base fixture takes it down; otherwise it
    // would be left with pointers to objects that this fixture owns and destroys. savedSriov is
    // still null if SetUp ended early, and then there is nothing to restore.
    void TearDown() override
    {
        if (adapter != nullptr && savedSriov != nullptr) {
            adapter->SrIov = savedSriov;
            adapter->SwitchMgmt = savedSwitches;
        }
        VsiQelTest::TearDown();
    }

    // SwitchId stays 0, the default switch, from the zeroed structure. Two queue pairs are within
    // the accepted range of 1 to 16.
    static NDIS_NIC_SWITCH_VPORT_PARAMETERS VfVPort(ULONG id, USHORT vf, ULONG pairs = 2)
    {
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2,
                    NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2};
        p.VPortId = id;
        p.AttachedFunctionId = vf;
        p.NumQueuePairs = pairs;
        return p;
    }
    NDIS_STATUS Create(const NDIS_NIC_SWITCH_VPORT_PARAMETERS& p)
    {
        return Do([&] { return sriov->CreateVPort(&p, OID_NIC_SWITCH_CREATE_VPORT); });
    }
    NDIS_STATUS Delete(ULONG id)
    {
        NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1,
                    NDIS_SIZEOF_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1};
        p.VPortId = id;
        return Do([&] { return sriov->DeleteVPort(&p, OID_NIC_SWITCH_DELETE_VPORT); });
    }
    // A copy of the whole table, so that a comparison also notices a change to a VF the request
    // did not name.
    std::vector<ULONG> UseTable()
    {
        std::vector<ULONG> use;
        for (ULONG vf = 0; vf < kMaxVfs; ++vf) use.push_back(sriov->GetVfUse(vf));
        return use;
    }

    std::unique_ptr<RecordingSriov> sriov;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> switches;
    SingleRootIoVirtualization* savedSriov = nullptr;
    SwitchMgmt* savedSwitches = nullptr;
};

// VF 0 stays unallocated, VF 1 owns vPort 5, VF 2 is only marked as attached, and VF 3 is
// allocated and free. The cases on VF 3 can thus fail only for the reason they name.
TEST_F(SriovVPortTest, AVfVPortIsRefusedUnlessItsVfIsAllocatedAndFreeAndItsRequestFits)
{
    sriov->SetVfUse(1, SingleRootIoVirtualization::kVfAllocated);
    sriov->SetVfUse(2, SingleRootIoVirtualization::kVfAttached);
    ASSERT_EQ(Create(VfVPort(5, 1)), NDIS_STATUS_SUCCESS) << "vPort 5 is in use from here on";
    sriov->SetVfUse(3, SingleRootIoVirtualization::kVfAllocated);
    struct Case {
        const char* what;
        NDIS_NIC_SWITCH_VPORT_PARAMETERS p;
        BOOLEAN switchCreated;
    };
    // Takes the parameters by value and returns the changed copy, so a case can set the switch id
    // inline.
    auto on = [](NDIS_NIC_SWITCH_VPORT_PARAMETERS p, ULONG switchId) {
        p.SwitchId = switchId;
        return p;
    };
    const Case cases[] = {
        {"VF never allocated", VfVPort(6, 0), TRUE},
        {"VF with a vPort already", VfVPort(6, 2), TRUE},
        {"VF id at the switch's maximum", VfVPort(6, kMaxVfs), TRUE},
        {"VF id beyond every VF", VfVPort(6, 300), TRUE},
        {"no queue pair", VfVPort(6, 3, 0), TRUE},
        {"17 queue pairs", VfVPort(6, 3, 17), TRUE},
        {"vPort id in use", VfVPort(5, 3), TRUE},
        {"the default vPort's id", VfVPort(0, 3), TRUE},
        {"vPort id at the maximum", VfVPort(kMaxVPorts, 3), TRUE},
        {"not the default switch", on(VfVPort(6, 3), 1), TRUE},
        {"no switch", VfVPort(6, 3), FALSE},
    };
    // Taken after the setup, so the loop can show that a refused request changes neither the
    // number of VSIs nor the use table.
    const ULONG enabled = adapter->VsiMgmt->GetNumVsiEnabled();
    const std::vector<ULONG> use = UseTable();
    for (const Case& c : cases) {
        // Set for each case, because the last one needs the switch gone.
        sriov->MarkSwitchCreated(c.switchCreated);
        EXPECT_EQ(Create(c.p), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(adapter->VsiMgmt->GetNumVsiEnabled(), enabled) << c.what;
        EXPECT_EQ(UseTable(), use) << c.what;
    }
    // Counterpart to the refusals: the same vPort id and VF succeed once the request is valid, and
    // 16 pairs pass where 17 did not.
    sriov->MarkSwitchCreated(TRUE);
    EXPECT_EQ(Create(VfVPort(6, 3, 16)), NDIS_STATUS_SUCCESS) << "16 pairs fit";
}

// Follows one VF through the full cycle of allocated, attached and allocated again, and checks the
// use table, the recorded slot, the VSI and the device's switch along the way.
TEST_F(SriovVPortTest, AVfVPortTakesItsVfAndGivesItBackWithTheSlot)
{
    sriov->SetVfUse(4, SingleRootIoVirtualization::kVfAllocated);
    ASSERT_EQ(Create(VfVPort(7, 4)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sriov->GetVfUse(4), SingleRootIoVirtualization::kVfAttached);
    const ULONG slot = adapter->VsiMgmt->FindVsiIndexByVPortId(7);
    // kMaxVsis is the answer for a vPort id that was not found, so a smaller value means a real
    // slot.
    ASSERT_LT(slot, VirtualStationInterfaceManagement::kMaxVsis);
    EXPECT_EQ(sriov->slot[4], slot);
    VirtualStationInterfaceData* vsi = adapter->VsiMgmt->GetVsiByIndex(slot);
    EXPECT_EQ(vsi->GetType(), VsiType::Vf);
    EXPECT_EQ(vsi->GetVfId(), 4);
    EXPECT_EQ(vsi->GetNdisVPortId(), 7u);
    EXPECT_NE(model->Vsi(vsi->GetHwNumber()), nullptr) << "in the device's switch";
    EXPECT_EQ(Create(VfVPort(8, 4)), STATUS_INVALID_PARAMETER) << "one vPort per VF";

    // From here on the reverse: deleting the vPort frees the VSI slot and the record's link to it,
    // but does not free the VF itself.
    ASSERT_EQ(Delete(7), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sriov->GetVfUse(4), SingleRootIoVirtualization::kVfAllocated) << "still allocated, no vPort";
    EXPECT_EQ(sriov->slot[4], SingleRootIoVirtualization::kNoVsiSlot) << "nothing refreshes the freed slot";
    EXPECT_FALSE(adapter->VsiMgmt->IsVsiInUse(slot));
    EXPECT_EQ(Delete(7), STATUS_INVALID_PARAMETER) << "gone";
    EXPECT_EQ(Create(VfVPort(8, 4)), NDIS_STATUS_SUCCESS) << "the VF may have a vPort again";
}

// The failure comes after the VSI slot was taken and recorded, so the create has to undo work
// already done, not just refuse.
TEST_F(SriovVPortTest, AVfVPortTheSwitchRefusesLeavesNeitherUseEntryNorSlot)
{
    sriov->SetVfUse(2, SingleRootIoVirtualization::kVfAllocated);
    const ULONG enabled = adapter->VsiMgmt->GetNumVsiEnabled();
    // Fails only the next command with this opcode, which is why the same request succeeds at the
    // end of the test.
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0210));
    EXPECT_EQ(Create(VfVPort(3, 2)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sriov->GetVfUse(2), SingleRootIoVirtualization::kVfAllocated);
    // One change when the slot was set and one when it was taken back. A single entry, or none,
    // would mean that the failure came too early to test the undo.
    ASSERT_EQ(sriov->changes.size(), 2u);
    EXPECT_EQ(sriov->changes.back(), std::make_pair(2u, SingleRootIoVirtualization::kNoVsiSlot));
    EXPECT_EQ(adapter->VsiMgmt->GetNumVsiEnabled(), enabled);
    // Not found, so the vPort id is free again as well.
    EXPECT_EQ(adapter->VsiMgmt->FindVsiIndexByVPortId(3), VirtualStationInterfaceManagement::kMaxVsis);
    EXPECT_TRUE(model->Vsis().empty());
    EXPECT_EQ(Create(VfVPort(3, 2)), NDIS_STATUS_SUCCESS) << "the same VF and id afterwards";
}

TEST_F(SriovVPortTest, TheProductRecordOfAVfTakesItsVPortSlotAndLosesItWithTheVPort)
{
    // The product object as the driver has it.
    sriov->records = false;
    // With records off, SetVfVsiSlot goes to the product, and the slot is read back through
    // GetVfRecord instead of the map.
    sriov->SetVfUse(1, SingleRootIoVirtualization::kVfAllocated);
    ASSERT_EQ(Create(VfVPort(3, 1)), NDIS_STATUS_SUCCESS);
    const ULONG slot = adapter->VsiMgmt->FindVsiIndexByVPortId(3);
    EXPECT_EQ(sriov->GetVfRecord(1)->m_vsiSlot, slot);
    EXPECT_EQ(sriov->GetVfUse(1), SingleRootIoVirtualization::kVfAttached);
    EXPECT_EQ(Delete(3), NDIS_STATUS_SUCCESS);
    // The record has to drop the slot with the vPort, since another VSI may take that slot later.
    EXPECT_EQ(sriov->GetVfRecord(1)->m_vsiSlot, VfDataQel::kNoVsiSlot);
    EXPECT_EQ(sriov->GetVfUse(1), SingleRootIoVirtualization::kVfAllocated);
}

}  // namespace
