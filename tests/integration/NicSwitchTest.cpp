// The NIC switch and its vPorts as the virtual switch drives them through
// the host's OID client: a PF vPort created, activated and deleted with the
// device's switch holding its VSI exactly while it exists; hostile records
// (lengths, revisions, sizes, names, ids) refused with what they need and
// nothing changed; unknown vPort ids refused with the main VSI untouched;
// and, with SR-IOV, the function's VFs enabled for the switch's count, a
// later switch asking for more than an earlier one, and a switch that fails
// after virtualisation was enabled leaving nothing behind. The switch's
// limits are the product's own, derived from the device and the keywords.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "SwitchComp.h"
#include "SwitchMgmt.h"
#include "SingleRootIoVirtualization.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"

namespace {

using Scripts = host::NicSwitchScripts;
using Answer = host::OidClient::Answer;

// The VFs the SR-IOV case asks the function for ("*NumVFs").
constexpr ULONG kVfs = 8;

// Runs the adapter with VM queues on and sends it switch and vPort requests through nic. The tests
// check the answers against the product's own objects, reached through a, and the switch model
// inside the device, so a request that changes just one of the two sides is noticed.
class NicSwitchTest : public AdapterBench {
protected:
    // The adapter is left initialised and restarted, with no NIC switch yet. A failed assertion
    // returns before a is set, and TearDown reads that as nothing to take down.
    void Start(const std::map<std::string, std::uint32_t>& more = {})
    {
        keywords = {{"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
        // The caller's values go in last, so a name present in both maps takes the caller's value.
        for (const auto& [name, value] : more) keywords[name] = value;
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        a = Object();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
        nic = std::make_unique<Scripts>(*oids);
        // Read before any switch exists. It serves twice: as the queue pairs DefaultSwitch asks
        // for, and as the count ExpectOnlyTheMainVsi wants to find again.
        mainPairs = MainVsi()->GetQueues()->GetNumQueuePairs();
    }
    void TearDown() override
    {
        // Start did not get as far as a running adapter, so neither client exists and there is
        // nothing to pause.
        if (a == nullptr) return;
        // nic was built over *oids and oids over *adapter, so they go in the reverse order, both
        // before the adapter itself is taken down.
        nic.reset();
        oids.reset();
        // Start leaves the adapter running, and a test may end at any failed assertion, so the
        // pause depends on the state found here.
        if (a->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }

    // The model is looked up afresh on each call and both results are dereferenced unchecked, so
    // the device's firmware model must exist by then.
    device::fw::SwitchModel& Switch()
    {
        return *device::fw::FindSwitchModel(*device::fw::Firmware::Find(host.Device()));
    }
    // The limits the product derived from the device and the keywords.
    ULONG DeviceMaxVfs() { return a->SwitchMgmt->GetSwitchComp(0)->GetDeviceMaxNumVfs(); }
    // An exclusive bound for vPort ids: the id equal to this value is already refused.
    ULONG MaxVPorts() { return a->SwitchMgmt->GetSwitchComp(0)->GetMaxNumVPorts(); }
    VirtualStationInterfaceData* MainVsi() { return a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID); }
    // Ids are not slots, so the id is first searched for. A result at or above kMaxVsis means no
    // VSI carries it and becomes nullptr, which lets a test assert that a vPort is gone.
    VirtualStationInterfaceData* VPortVsi(ULONG id)
    {
        const ULONG slot = a->VsiMgmt->FindVsiIndexByVPortId(id);
        return slot < VirtualStationInterfaceManagement::kMaxVsis ? a->VsiMgmt->GetVsiByIndex(slot) : nullptr;
    }
    // A request the product accepts: the default vPort asks for exactly the pairs the main VSI
    // already has, so creating the switch leaves that count alone. Tests that want a refusal spoil
    // one field of it.
    Scripts::Switch DefaultSwitch(ULONG vfs = 0)
    {
        Scripts::Switch s;
        s.numVfs = vfs;
        s.defaultVPortQueuePairs = mainPairs;
        return s;
    }
    // What a request must not change: the main VSI as it runs, alone in
    // the device's switch.
    void ExpectOnlyTheMainVsi(const std::string& when)
    {
        SCOPED_TRACE(when);
        // The product's view comes first: one VSI enabled, its queues started, its pair count as
        // at Start.
        EXPECT_EQ(a->VsiMgmt->GetNumVsiEnabled(), 1u);
        EXPECT_EQ(a->VsiMgmt->GetVsiState(MAIN_VSI_ID), VsiState::QueuesStarted);
        EXPECT_EQ(MainVsi()->GetQueues()->GetNumQueuePairs(), mainPairs);
        // Then the device's view. One VSI in the switch, found under the main VSI's hardware
        // number, means that no other is left there.
        ASSERT_EQ(Switch().Vsis().size(), 1u);
        EXPECT_NE(Switch().Vsi(MainVsi()->GetHwNumber()), nullptr);
    }

    // Null until Start has succeeded; owned by the bench, not by this class.
    AdapterContextQel* a = nullptr;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<Scripts> nic;
    USHORT mainPairs = 0;
};

TEST_F(NicSwitchTest, APfVPortIsCreatedActivatedAndDeletedWithItsVsiInTheDevice)
{
    Start();
    Scripts::VPort v;
    v.id = 3;
    // A processor mask, not a number: 0x2 selects processor 1, and the same mask must come back in
    // the VSI's queue parameters below.
    v.processors = 0x2;
    v.lookahead = 100;
    const std::vector<Answer> up = nic->BringUpSwitchWithPfVPort(DefaultSwitch(), v);
    // The count is asserted first because the loop below would pass on an empty vector.
    ASSERT_EQ(up.size(), 3u);
    for (const Answer& answer : up) EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(a->SrIov->IsSwitchCreated());

    VirtualStationInterfaceData* vsi = VPortVsi(3);
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->GetType(), VsiType::VPort);
    EXPECT_EQ(vsi->GetNdisVPortId(), 3u);
    EXPECT_EQ(vsi->GetVfId(), NDIS_PF_FUNCTION_ID);
    EXPECT_EQ(vsi->GetVPortState(), SingleRootIoVirtualization::kVPortActivated);
    EXPECT_EQ(vsi->GetQueueParameters().QueueType, NdisReceiveQueueTypeVMQueue);
    // The vPort's id doubles as the id of its VM queue, so the 3 given above is expected in both
    // places.
    EXPECT_EQ(vsi->GetQueueParameters().QueueId, 3u);
    EXPECT_EQ(vsi->GetQueueParameters().ProcessorAffinity.Mask, 0x2u);
    // Queue state is kept by slot, hence GetIndex() and not the vPort id 3.
    EXPECT_EQ(a->VsiMgmt->GetVsiState(vsi->GetIndex()), VsiState::QueuesStarted);
    // Copied now because the VSI cannot be asked once the vPort is deleted, while the device's
    // switch is still searched for this number.
    const USHORT hwNumber = vsi->GetHwNumber();
    const device::fw::SwitchVsi* inSwitch = Switch().Vsi(hwNumber);
    ASSERT_NE(inSwitch, nullptr) << "the vPort's VSI in the device's switch";
    EXPECT_EQ(Switch().Vsis().size(), 2u);
    EXPECT_EQ(nic->CreateVPort(v).status, STATUS_INVALID_PARAMETER) << "the id is taken";

    EXPECT_EQ(nic->DeleteVPort(3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VPortVsi(3), nullptr);
    EXPECT_EQ(Switch().Vsi(hwNumber), nullptr) << "gone from the device's switch";
    ExpectOnlyTheMainVsi("after the vPort's deletion");
    EXPECT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(a->SrIov->IsSwitchCreated());
    EXPECT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_NOT_ACCEPTED) << "no switch left";
    EXPECT_EQ(nic->CreateVPort(v).status, STATUS_INVALID_PARAMETER) << "no switch for a vPort";
}

// Each case spoils one property of an otherwise valid record. The first table runs with no switch,
// the second with one, since a vPort request without a switch is refused for that reason alone and
// would prove nothing about the record.
TEST_F(NicSwitchTest, HostileRecordsAreRefusedWithWhatTheyNeedAndChangeNothing)
{
    Start();
    // Limits the buffer passed. The length is optional, so 0 means an empty buffer, while leaving
    // it unset sends the whole record.
    auto cut = [](ULONG length) {
        Scripts::Shape s;
        s.length = length;
        return s;
    };
    // Changes the size the header claims and leaves the buffer whole, so the refusal must come
    // from the header.
    auto sized = [](USHORT size) {
        Scripts::Shape s;
        s.size = size;
        return s;
    };
    auto revision = [](UCHAR r, std::optional<ULONG> length = {}) {
        Scripts::Shape s;
        s.revision = r;
        s.length = length;
        return s;
    };
    // Changes the length claimed for the name. 600 bytes is more than the whole 552-byte switch
    // record, and 0xFFFF is the largest value a USHORT holds.
    auto named = [](USHORT length) {
        Scripts::Shape s;
        s.nameLength = length;
        return s;
    };
    auto aSwitch = [&](Scripts::Shape shape) {
        Scripts::Switch s = DefaultSwitch();
        s.shape = shape;
        return s;
    };
    // The change runs last and so can replace even the id 5. It is tested first because calling an
    // empty std::function throws.
    auto aVPort = [](Scripts::Shape shape, std::function<void(Scripts::VPort&)> change = {}) {
        Scripts::VPort v;
        v.id = 5;
        v.shape = shape;
        if (change) change(v);
        return v;
    };
    // The request is held as a function and sent inside the loop, so building a table sends
    // nothing.
    struct Case {
        const char* what;
        std::function<Answer()> send;
        NDIS_STATUS status;
        UINT bytesNeeded;
    };
    // The bytes needed follow from what can be read. An empty buffer gets 0; 3 bytes cannot hold
    // the 4-byte NDIS object header, so no revision is known and the answer is 548; 548 bytes
    // marked revision 2 get 552. Refusals for a bad value, not a length, report 0.
    const Case beforeTheSwitch[] = {
        {"create switch, no buffer", [&] { return nic->CreateSwitch(aSwitch(cut(0))); }, NDIS_STATUS_INVALID_LENGTH, 0},
        {"create switch, 3 bytes", [&] { return nic->CreateSwitch(aSwitch(cut(3))); }, NDIS_STATUS_INVALID_LENGTH, 548},
        {"create switch, revision 2 in 548 bytes", [&] { return nic->CreateSwitch(aSwitch(cut(548))); },
         NDIS_STATUS_INVALID_LENGTH, 552},
        {"create switch, a header size of 100", [&] { return nic->CreateSwitch(aSwitch(sized(100))); },
         NDIS_STATUS_INVALID_LENGTH, 552},
        {"create switch, revision 0", [&] { return nic->CreateSwitch(aSwitch(revision(0))); }, STATUS_INVALID_PARAMETER,
         0},
        {"create switch, a name of 600 bytes", [&] { return nic->CreateSwitch(aSwitch(named(600))); },
         STATUS_INVALID_PARAMETER, 0},
        {"create switch, VFs beyond the device's", [&] { return nic->CreateSwitch(DefaultSwitch(DeviceMaxVfs() + 1)); },
         STATUS_INVALID_PARAMETER, 0},
        {"switch parameters, 40 bytes", [&] { return nic->SwitchParameters(aSwitch(cut(40))); },
         NDIS_STATUS_INVALID_LENGTH, 552},
    };
    // The switch is checked after each case, as one created by mistake would change what the later
    // cases meet.
    for (const Case& c : beforeTheSwitch) {
        const Answer answer = c.send();
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.bytesNeeded, c.bytesNeeded) << c.what;
        EXPECT_FALSE(a->SrIov->IsSwitchCreated()) << c.what;
    }
    ExpectOnlyTheMainVsi("before the switch");

    ASSERT_EQ(nic->CreateSwitch(DefaultSwitch()).status, NDIS_STATUS_SUCCESS);
    const Case withTheSwitch[] = {
        {"create vPort, 747 bytes of revision 2", [&] { return nic->CreateVPort(aVPort(cut(747))); },
         NDIS_STATUS_INVALID_LENGTH, 748},
        {"create vPort, 575 bytes of revision 1", [&] { return nic->CreateVPort(aVPort(revision(1, 575))); },
         NDIS_STATUS_INVALID_LENGTH, 576},
        {"create vPort, a header size of 12", [&] { return nic->CreateVPort(aVPort(sized(12))); },
         NDIS_STATUS_INVALID_LENGTH, 748},
        {"create vPort, a name of 0xFFFF bytes", [&] { return nic->CreateVPort(aVPort(named(0xFFFF))); },
         STATUS_INVALID_PARAMETER, 0},
        {"create vPort, no processor", [&] { return nic->CreateVPort(aVPort({}, [](auto& v) { v.processors = 0; })); },
         STATUS_INVALID_PARAMETER, 0},
        {"create vPort, the default vPort's id",
         [&] { return nic->CreateVPort(aVPort({}, [](auto& v) { v.id = 0; })); }, STATUS_INVALID_PARAMETER, 0},
        {"create vPort, id at the maximum",
         [&] {
             // Read when the case is sent, then captured by value, so the test follows whatever
             // limit the product derived.
             const ULONG id = MaxVPorts();
             return nic->CreateVPort(aVPort({}, [id](auto& v) { v.id = id; }));
         },
         STATUS_INVALID_PARAMETER, 0},
        {"create vPort, id 0xFFFFFFFF",
         [&] { return nic->CreateVPort(aVPort({}, [](auto& v) { v.id = 0xFFFFFFFF; })); }, STATUS_INVALID_PARAMETER, 0},
        {"create vPort, another switch", [&] { return nic->CreateVPort(aVPort({}, [](auto& v) { v.switchId = 3; })); },
         STATUS_INVALID_PARAMETER, 0},
        {"create vPort, an unallocated VF",
         [&] { return nic->CreateVPort(aVPort({}, [](auto& v) { v.function = 2; })); }, STATUS_INVALID_PARAMETER, 0},
        {"create switch, a second one", [&] { return nic->CreateSwitch(DefaultSwitch()); }, STATUS_INVALID_PARAMETER,
         0},
        {"vPort parameters, 20 bytes", [&] { return nic->SetVPortParameters(aVPort(cut(20))); },
         NDIS_STATUS_INVALID_LENGTH, 748},
        {"delete vPort, 11 bytes", [&] { return nic->DeleteVPort(5, cut(11)); }, NDIS_STATUS_INVALID_LENGTH, 12},
        {"delete vPort, a header size of 4", [&] { return nic->DeleteVPort(5, sized(4)); }, NDIS_STATUS_INVALID_LENGTH,
         12},
    };
    // A refused record must also report no bytes read, on top of the status and the bytes needed.
    for (const Case& c : withTheSwitch) {
        const Answer answer = c.send();
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.bytesNeeded, c.bytesNeeded) << c.what;
        EXPECT_EQ(answer.bytesRead, 0u) << c.what;
    }
    ExpectOnlyTheMainVsi("after the hostile vPort records");
    // A record of a later revision than the driver knows reads as the last
    // one it knows.
    EXPECT_EQ(nic->CreateVPort(aVPort(revision(3))).status, NDIS_STATUS_SUCCESS);
    // Deleting 5 succeeds only now: the same id was refused at every attempt in the table, and
    // none of those attempts kept it taken.
    EXPECT_EQ(nic->DeleteVPort(5).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_SUCCESS);
}

TEST_F(NicSwitchTest, UnknownVPortIdsAreRefusedAndTheMainVsiIsUntouched)
{
    Start();
    ASSERT_EQ(nic->CreateSwitch(DefaultSwitch()).status, NDIS_STATUS_SUCCESS);
    // The reference for each case below: an unknown id that was resolved to the main VSI by
    // mistake would show as a change of this state.
    const ULONG mainState = MainVsi()->GetVPortState();
    // The ids cover one that was never created (9), the default vPort's own (0) and the largest
    // ULONG. All get the same status.
    struct Case {
        const char* what;
        std::function<Answer()> send;
    } cases[] = {
        {"activate vPort 9", [&] { return nic->ActivateVPort(9); }},
        {"two queue pairs for vPort 9", [&] { return nic->SetVPortQueuePairs(9, 2); }},
        {"delete vPort 9", [&] { return nic->DeleteVPort(9); }},
        {"delete the default vPort", [&] { return nic->DeleteVPort(0); }},
        {"delete vPort 0xFFFFFFFF", [&] { return nic->DeleteVPort(0xFFFFFFFF); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.send().status, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(MainVsi()->GetVPortState(), mainState) << c.what;
        ExpectOnlyTheMainVsi(c.what);
    }
    EXPECT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_SUCCESS);
}

TEST_F(NicSwitchTest, WithSriovTheSwitchEnablesItsVfsAndASwitchThatFailsLeavesNothing)
{
    // Set before Start, which brings the adapter up with the keywords it finds.
    subkeyKeywords["NicSwitches\\0"] = {{"*NumVFs", kVfs}};
    Start({{"*Sriov", 1}, {"*SriovPreferred", 1}});
    ASSERT_EQ(DeviceMaxVfs(), kVfs) << "the keyword's VFs, within the device's";
    device::PciFunction& function = host.Device().Function(0);
    // SR-IOV keywords alone enable no VF; it takes a switch that asks for them.
    ASSERT_FALSE(function.VfEnabled());

    ASSERT_EQ(nic->CreateSwitch(DefaultSwitch(4)).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(function.VfEnabled());
    EXPECT_EQ(function.NumVfs(), 4u);
    // With the switch live at 4 VFs, asking for 8 is within the device's limit but needs a
    // reinitialisation, while repeating the present count of 4 is accepted.
    EXPECT_EQ(nic->SwitchParameters(DefaultSwitch(kVfs)).status, NDIS_STATUS_REINIT_REQUIRED);
    EXPECT_EQ(nic->SwitchParameters(DefaultSwitch(4)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_SUCCESS);
    // Deleting the switch must clear both the enable and the count, or the next switch would start
    // from the old 4.
    EXPECT_FALSE(function.VfEnabled());
    EXPECT_EQ(function.NumVfs(), 0u);

    // The earlier switch lowered the maximum for itself only.
    ASSERT_EQ(nic->CreateSwitch(DefaultSwitch(kVfs)).status, NDIS_STATUS_SUCCESS);
    // 8 after a switch of 4: had the first switch's count stayed as the maximum, this one would
    // have been refused.
    EXPECT_EQ(function.NumVfs(), kVfs);
    ASSERT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_SUCCESS);

    // The default vPort cannot take the queue pairs asked: the switch fails
    // after virtualisation was enabled, which goes off again.
    Scripts::Switch greedy = DefaultSwitch(kVfs);
    // Only the pair count is spoiled; the 8 VFs are valid, so the request gets past the VF check
    // before it fails.
    greedy.defaultVPortQueuePairs = 1000;
    EXPECT_EQ(nic->CreateSwitch(greedy).status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(function.VfEnabled());
    EXPECT_FALSE(a->SrIov->IsSwitchCreated());
    // The same answer as when no switch was ever created, so the failed one is not half
    // registered.
    EXPECT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_NOT_ACCEPTED);
    ExpectOnlyTheMainVsi("after the failed switch");
    // The same VF count with an acceptable number of pairs must now succeed, which shows that the
    // failed attempt kept neither the switch nor the VFs.
    ASSERT_EQ(nic->CreateSwitch(DefaultSwitch(kVfs)).status, NDIS_STATUS_SUCCESS) << "nothing was left in the way";
    EXPECT_EQ(nic->DeleteSwitch().status, NDIS_STATUS_SUCCESS);
}

}  // namespace
