// The receive filters of the product's VSIs against the firmware model's
// switch: the entries and their VLAN references, the port MAC handed between
// the main VSI and the VSI that asks for it, a VF's port VLAN, the fixed LLDP
// and flow-control rules of the main VSI, promiscuous masks and the rule
// lists built in chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "DataCenterBridging.h"
#include "Products/VirtualStationInterfaceFiltersQel.h"
#include "VsiQelFixture.h"
#include "device/firmware/SwitchForwarding.h"

namespace {

using namespace vsiqel;
using Mac = std::array<UCHAR, 6>;

constexpr Mac kPortMac = {0x02, 0x4B, 0x56, 0x00, 0x10, 0x00};
constexpr Mac kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};

// Takes the place of the adapter's DCB object in the LLDP test, where the enabled answer is what
// changes the rules.
class DcbOn : public DataCenterBridging {
public:
    explicit DcbOn(AdapterContext* adapter) : DataCenterBridging(adapter, nullptr) {}
    BOOLEAN IsDcbEnabled() override { return TRUE; }
};

class VsiFiltersTest : public VsiQelTest {
protected:
    // The options are passed through so that a derived fixture can choose how the simulation
    // schedules its threads.
    explicit VsiFiltersTest(sim::SimulationOptions options = {}) : VsiQelTest(options) {}
    void SetUp() override
    {
        VsiQelTest::SetUp();
        // The port's MAC is written before the main VSI is created and added, so the driver finds
        // this address from the start.
        std::memcpy(adapter->m_hw.port_info->lan_addr, kPortMac.data(), 6);
        main = InHardware(VsiType::Main);
    }
    VirtualStationInterfaceDataQel* InHardware(VsiType type)
    {
        // The EXPECT forms are used because gtest's ASSERT forms need a function that returns
        // void.
        VirtualStationInterfaceDataQel* vsi = Enable(type, 1);
        EXPECT_NE(vsi, nullptr);
        EXPECT_EQ(Do([&] { return vsi->AddToHardware(); }), STATUS_SUCCESS);
        return vsi;
    }
    static VirtualStationInterfaceFiltersQel* Filters(VirtualStationInterfaceData* vsi)
    {
        // The cast is not checked. It holds because the product's VSIs carry this type of filter
        // object.
        return static_cast<VirtualStationInterfaceFiltersQel*>(vsi->m_filters);
    }
    static VsiFilterEntry MacEntry(ULONG id, const Mac& mac, USHORT vlan = 0)
    {
        // The entry starts zeroed, so its reference count, applied mark and mailbox mark are 0
        // unless a test sets them. VLAN 0 means the filter names no VLAN.
        VsiFilterEntry e{};
        e.filterId = id;
        e.isMac = 1;
        std::memcpy(e.mac, mac.data(), 6);
        e.vlanId = vlan;
        return e;
    }
    // The model's rules of one recipe whose header starts with `mac`.
    std::size_t MacRules(const Mac& mac, std::uint16_t recipe)
    {
        std::size_t n = 0;
        // The tests find the main VSI's own address filters under recipe 1 and those programmed
        // from filter entries under recipe 2, so the recipe tells whose way a rule was made.
        for (const auto& [index, r] : model->Rules())
            n += r.recipe == recipe && std::equal(mac.begin(), mac.end(), r.header.begin()) ? 1 : 0;
        return n;
    }
    std::size_t VlanRules(std::uint16_t vlan)
    {
        // Bytes 14 and 15 of the rule's header hold the VLAN tag in network order. The mask
        // removes the priority bits above the 12-bit id, so 0x00 0x0A is VLAN 10.
        std::size_t n = 0;
        for (const auto& [index, r] : model->Rules())
            n += r.recipe == 4 && ((r.header[14] << 8 | r.header[15]) & 0xFFF) == vlan ? 1 : 0;
        return n;
    }
    std::size_t EtherTypeRules(std::uint16_t etherType, std::uint16_t type)
    {
        // Bytes 12 and 13 are the EtherType in network order: 0x88 and 0xCC make 0x88CC. The rule
        // type is compared too, so a rule of another type for the same protocol is not counted.
        std::size_t n = 0;
        for (const auto& [index, r] : model->Rules())
            n += r.recipe == 0 && r.type == type && (r.header[12] << 8 | r.header[13]) == etherType ? 1 : 0;
        return n;
    }
    // The VSIs (hardware numbers) an untagged frame to `mac` from the wire reaches.
    std::set<std::uint16_t> Receivers(const Mac& mac)
    {
        std::vector<std::uint8_t> frame(64, 0);
        std::memcpy(frame.data(), mac.data(), 6);
        // Together with the zero after it this makes EtherType 0x0800, so the switch sees an
        // untagged IPv4 frame.
        frame[12] = 0x08;
        return device::fw::ForwardFrame(*fw, device::fw::SwitchFrameSource::FromPort(0), frame.data(), frame.size())
            .vsis;
    }
    // Read from the model's switch, so a flag counts once an add or update has delivered it. The
    // VSI must be in the switch, since the lookup's result is used directly.
    std::uint8_t VlanFlags(VirtualStationInterfaceData* vsi) { return model->Vsi(vsi->GetHwNumber())->properties[12]; }

    VirtualStationInterfaceDataQel* main = nullptr;
};

// ---------------------------------------------------------------- entries and VLAN references

TEST_F(VsiFiltersTest, TwoFiltersOfOneVlanShareItsEntryAndItsRule)
{
    VirtualStationInterfaceDataQel* vmq = InHardware(VsiType::VPort);
    VirtualStationInterfaceFiltersQel* f = Filters(vmq);
    OnThread([&] {
        // Both filters name VLAN 10, but neither counts as a user of the VLAN's entry; the two
        // AddVlan calls below do that.
        const VsiFilterEntry a = MacEntry(1, kMulticast, 10), b = MacEntry(2, {0x02, 0, 0, 0, 0, 9}, 10);
        f->AddFilterEntry(&a);
        f->AddFilterEntry(&b);
        f->ApplyFilters();
        // The first call creates the VLAN's entry and its rule, the second one raises the count to
        // 2. A second rule for the same VLAN would be refused or left behind on removal.
        f->AddVlan(5, 10);
        f->AddVlan(5, 10);
    });
    EXPECT_EQ(f->GetFilterCount(), 3u) << "two MAC filters and one VLAN entry";
    VsiFilterEntry* vlan = nullptr;
    OnThread([&] { vlan = f->FindVlanFilterEntry(10); });
    ASSERT_NE(vlan, nullptr);
    EXPECT_EQ(vlan->refCount, 2);
    EXPECT_EQ(vlan->applied, 1);
    EXPECT_EQ(vmq->GetQueueId(), 5u) << "the VLAN's owner";
    EXPECT_EQ(VlanRules(10), 1u);
    EXPECT_EQ(MacRules(kMulticast, 2), 1u) << "the MAC filter tests its VLAN";

    OnThread([&] {
        // Removing a MAC filter takes its own rule away, while RemoveVlan lowers the VLAN's count
        // from 2 to 1 and leaves the rule for the other user.
        f->RemoveFilterById(1);
        f->RemoveVlan(10);
    });
    EXPECT_EQ(VlanRules(10), 1u) << "one user left";
    EXPECT_EQ(MacRules(kMulticast, 2), 0u);
    OnThread([&] {
        f->RemoveFilterById(2);
        f->RemoveVlan(10);
        // The entry is looked up again because the pointer from before is no longer valid once the
        // last reference has gone.
        vlan = f->FindVlanFilterEntry(10);
    });
    EXPECT_EQ(VlanRules(10), 0u);
    EXPECT_EQ(vlan, nullptr);
    EXPECT_EQ(f->GetFilterCount(), 0u);
    // A reference of an entry that is no VLAN entry is refused.
    VsiFilterEntry notVlan = MacEntry(3, kMulticast);
    EXPECT_EQ(f->AddVlanReference(&notVlan), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(f->AddVlanReference(nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(VsiFiltersTest, AFailedRuleStopsTheWalkAndTheNextApplyProgramsTheRest)
{
    ExpectFailedChecks();
    VirtualStationInterfaceDataQel* vmq = InHardware(VsiType::VPort);
    VirtualStationInterfaceFiltersQel* f = Filters(vmq);
    std::vector<VsiFilterEntry*> entries;
    // Armed after the VSI is in place, so the count starts with the three filters: the first rule
    // is accepted and the second refused.
    device::DeviceFaults::Of(machine).FailNth(device::faults::FirmwareOpcode(0x02A0), 2);
    OnThread([&] {
        for (UCHAR i = 1; i <= 3; ++i) {
            const VsiFilterEntry e = MacEntry(i, {0x01, 0, 0x5E, 0, 0, i});
            // AddFilterEntry returns the entry held in the list, not the local one, so its applied
            // mark can be followed through the later calls.
            entries.push_back(f->AddFilterEntry(&e));
        }
        f->ApplyFilters();
    });
    // The third entry is 0 although its rule was never refused: the walk ends at the first failure
    // and leaves what follows unprogrammed.
    EXPECT_EQ((std::vector<int>{entries[0]->applied, entries[1]->applied, entries[2]->applied}),
              (std::vector<int>{1, 0, 0}));
    EXPECT_FALSE(FailedChecks("status == NDIS_STATUS_SUCCESS").empty());
    // The fault is used up, so this pass gets through. The marks tell it which entries still need
    // a rule.
    OnThread([&] { f->ApplyFilters(); });
    EXPECT_EQ((std::vector<int>{entries[0]->applied, entries[1]->applied, entries[2]->applied}),
              (std::vector<int>{1, 1, 1}));
    // After a reset the marks go and every entry is programmed again.
    OnThread([&] { f->ClearAppliedMarks(); });
    EXPECT_EQ(entries[2]->applied, 0);
}

// ---------------------------------------------------------------- the port's own MAC

TEST_F(VsiFiltersTest, AVmQueueFilterForThePortMacTakesItFromTheMainVsiAndGivesItBack)
{
    ASSERT_EQ(Do([&] { return main->AddPortMacFilter(); }), STATUS_SUCCESS);
    EXPECT_EQ(Receivers(kPortMac), std::set<std::uint16_t>{main->GetHwNumber()});
    VirtualStationInterfaceDataQel* vmq = InHardware(VsiType::VPort);
    OnThread([&] {
        const VsiFilterEntry e = MacEntry(7, kPortMac);
        // Adding the entry records it in the driver; the rule and the take-over from the main VSI
        // come with ApplyFilters.
        Filters(vmq)->AddFilterEntry(&e);
        Filters(vmq)->ApplyFilters();
        Filters(vmq)->AddVlan(7, 0);  // the VM queue prunes received VLANs: its untagged frames
    });
    // The mark is kept on the main VSI's filters although the VM queue's filter caused it. It is
    // what makes AddPortMacFilter refuse below and what asks for the address to be given back.
    EXPECT_TRUE(Filters(main)->IsPortMacRemoved());
    EXPECT_EQ(MacRules(kPortMac, 1), 0u) << "the main VSI's rule is gone";
    EXPECT_EQ(Receivers(kPortMac), std::set<std::uint16_t>{vmq->GetHwNumber()});
    EXPECT_EQ(Do([&] { return main->AddPortMacFilter(); }), STATUS_UNSUCCESSFUL) << "the address is handed over";

    OnThread([&] {
        // Removing the filter that took the address also programs the main VSI's rule again, with
        // no call on the main VSI.
        Filters(vmq)->RemoveFilterById(7);
        Filters(vmq)->RemoveVlan(0);
    });
    EXPECT_FALSE(Filters(main)->IsPortMacRemoved());
    EXPECT_EQ(Receivers(kPortMac), std::set<std::uint16_t>{main->GetHwNumber()});
    EXPECT_EQ(Do([&] { return main->RemovePortMacFilter(); }), STATUS_SUCCESS);
    EXPECT_EQ(Do([&] { return main->RemovePortMacFilter(); }), STATUS_SUCCESS) << "a failure is only traced";
}

// The VM queue's filter and the main VSI's own add race on two threads;
// random preemption at lock releases and interlocked operations (beside the
// firmware commands, where the baton passes anyway) explores the
// interleavings. Either order leaves the address with exactly one VSI.
class VsiFiltersRaceTest : public VsiFiltersTest {
protected:
    // Static because its result is passed to the base class's constructor, before this object
    // exists.
    static sim::SimulationOptions Preempting()
    {
        sim::SimulationOptions options;
        options.preemptionOneIn = 2;
        return options;
    }
    VsiFiltersRaceTest() : VsiFiltersTest(Preempting()) {}
};

TEST_F(VsiFiltersRaceTest, TheHandOverAndTheMainVsisOwnAddLeaveOneRule)
{
    // The schedule is random, so the race is repeated. Each round creates its own VM queue and
    // must leave no rule behind, or the counts of the next round would be off.
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        VirtualStationInterfaceDataQel* vmq = InHardware(VsiType::VPort);
        NTSTATUS added = STATUS_PENDING;
        sim::Context* queue = Start([&] {
            const VsiFilterEntry e = MacEntry(7, kPortMac);
            Filters(vmq)->AddFilterEntry(&e);
            Filters(vmq)->ApplyFilters();
            Filters(vmq)->AddVlan(7, 0);
        });
        // The result is shown but not checked, since both are right: the add succeeds if it comes
        // before the hand-over and is refused if it comes after.
        sim::Context* own = Start([&] { added = main->AddPortMacFilter(); });
        // Both threads must have ended before the switch is examined. A deadlock between the two
        // VSIs' locks would show here as a thread that does not finish.
        ASSERT_TRUE(Finishes(queue));
        ASSERT_TRUE(Finishes(own));
        EXPECT_EQ(Receivers(kPortMac), std::set<std::uint16_t>{vmq->GetHwNumber()});
        // The two recipes are added up because either VSI's rule would use a different one. A sum
        // of 2 would mean that the main VSI kept or restored its rule beside the VM queue's.
        EXPECT_EQ(MacRules(kPortMac, 1) + MacRules(kPortMac, 2), 1u) << "one rule; the main VSI's add " << added;
        OnThread([&] {
            // This hands the address back to the main VSI and so programs its rule, which is why
            // the main VSI's filter is removed afterwards.
            Filters(vmq)->RemoveFilterById(7);
            Filters(vmq)->RemoveVlan(0);
            (void)main->RemovePortMacFilter();
            (void)vmq->RemoveFromHardware();
            // The index is released last, after the VSI has left the switch, so that the next
            // round can have it.
            adapter->VsiMgmt->ReleaseVsi(vmq->GetIndex());
        });
        EXPECT_EQ(MacRules(kPortMac, 1) + MacRules(kPortMac, 2), 0u);
    }
}

// ---------------------------------------------------------------- a VF's port VLAN

TEST_F(VsiFiltersTest, AVfFilterSetsThePortVlanAndTheMailboxsOwnEntriesLeaveIt)
{
    TestSriov sriov(adapter);
    SlotSwap<SingleRootIoVirtualization> swap(adapter->SrIov, &sriov);
    VirtualStationInterfaceDataQel* vf = Enable(VsiType::Vf, 1);
    ASSERT_NE(vf, nullptr);
    vf->SetVfId(2);
    ASSERT_EQ(Do([&] { return vf->AddToHardware(); }), STATUS_SUCCESS);
    VirtualStationInterfaceFiltersQel* f = Filters(vf);
    // A filter with MAC and VLAN 100: the port VLAN is set and the VSI
    // updated before the rule; removing it clears both.
    const std::size_t updates = Sent(0x0211);
    OnThread([&] {
        const VsiFilterEntry e = MacEntry(1, kMulticast, 100);
        f->AddFilterEntry(&e);
        f->ApplyFilters();
    });
    EXPECT_EQ(vf->GetPortVlanId(), 100);
    // The flags come from the model, so they prove that the port VLAN reached the switch. One
    // update is expected for it, not one per changed field.
    EXPECT_EQ(VlanFlags(vf), 0x15);
    EXPECT_EQ(Sent(0x0211), updates + 1);
    EXPECT_EQ(MacRules(kMulticast, 2), 1u);
    OnThread([&] { f->RemoveFilterById(1); });
    EXPECT_EQ(vf->GetPortVlanId(), 0);
    EXPECT_EQ(VlanFlags(vf), 0x03);

    // The host set port VLAN 100; the VF adds and deletes a multicast address
    // through the mailbox: the port VLAN stays.
    OnThread([&] {
        // Inside a lambda a failed ASSERT leaves the lambda only; the checks after OnThread still
        // run.
        ASSERT_TRUE(vf->SetVfPortVlan(100, FALSE));
        ASSERT_EQ(vf->UpdateInHardware(), STATUS_SUCCESS);
        VsiFilterEntry e = MacEntry(0, kMulticast, vf->GetPortVlanId());
        // This mark makes the difference: the entry names VLAN 100 like the one above, whose
        // removal cleared the port VLAN. An entry from the mailbox must not undo what the host has
        // set.
        e.fromVfMailbox = 1;
        f->AddFilterEntry(&e);
        f->ApplyFilters();
        f->RemoveFilterEntry(f->FindMacFilterEntry(kMulticast.data()));
    });
    EXPECT_EQ(vf->GetPortVlanId(), 100);
    EXPECT_EQ(VlanFlags(vf), 0x15);
    EXPECT_EQ(MacRules(kMulticast, 2), 0u);
    OnThread([&] { (void)vf->RemoveFromHardware(); });
}

// ---------------------------------------------------------------- the main VSI's fixed rules

TEST_F(VsiFiltersTest, TheLldpRulesAndTheirAnswers)
{
    VirtualStationInterfaceFiltersQel* f = Filters(main);
    // Yields 1 or 0, read from the model at each call, so the same lambda serves before and after
    // a change.
    const auto lldpToMain = [&] {
        return model->LldpFilters().count({std::uint8_t(0), main->GetHwNumber()});
    };
    // FALSE adds and TRUE removes. The two directions work differently: transmit uses a switch
    // rule on EtherType 0x88CC, receive the firmware's LLDP filter command 0x0A0A.
    OnThread([&] { f->ConfigureLldpRules(FALSE); });
    EXPECT_EQ(EtherTypeRules(0x88CC, 1), 1u) << "the main VSI's own LLDP frames dropped";
    EXPECT_EQ(lldpToMain(), 1u) << "the port's LLDP frames to the main VSI (LLDP filter control)";
    // The firmware's answer 14 (last status) and the switch's -14/-15 count
    // as done; another refusal fails.
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0A0A), 1,
                                               device::FaultAction::WithStatus(14));
    // The second argument selects the receive side, which sends 0x0A0A and meets the status set
    // above.
    EXPECT_EQ(Do([&] { return f->SetLldpRules(FALSE, TRUE); }), STATUS_SUCCESS);
    // The transmit side again: its rule exists since ConfigureLldpRules, and the switch's answer
    // that it is already there counts as done.
    EXPECT_EQ(Do([&] { return f->SetLldpRules(FALSE, FALSE); }), STATUS_SUCCESS);
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x0A0A), 1,
                                               device::FaultAction::WithStatus(5));
    EXPECT_EQ(Do([&] { return f->SetLldpRules(TRUE, TRUE); }), STATUS_UNSUCCESSFUL);
    // The refused removal has left the receive filter in place.
    EXPECT_EQ(lldpToMain(), 1u);
    OnThread([&] { f->ConfigureLldpRules(TRUE); });
    EXPECT_EQ(EtherTypeRules(0x88CC, 1), 0u);
    EXPECT_EQ(lldpToMain(), 0u);
    EXPECT_EQ(Do([&] { return f->SetLldpRules(TRUE, FALSE); }), STATUS_SUCCESS) << "already gone";

    // With DCB enabled only the transmit drop rule is there.
    DcbOn dcb(adapter);
    // The swap comes after the earlier rules were removed, so what is counted below was made with
    // DCB enabled.
    SlotSwap<DataCenterBridging> swap(adapter->Dcb, &dcb);
    OnThread([&] { f->ConfigureLldpRules(FALSE); });
    EXPECT_EQ(EtherTypeRules(0x88CC, 1), 1u);
    EXPECT_EQ(lldpToMain(), 0u);
    // Another VSI has none.
    VirtualStationInterfaceDataQel* vmq = InHardware(VsiType::VPort);
    const std::size_t rules = model->Rules().size();
    OnThread([&] { Filters(vmq)->ConfigureLldpRules(FALSE); });
    EXPECT_EQ(model->Rules().size(), rules);
}

TEST_F(VsiFiltersTest, TheFlowControlRuleIsRemovedOnceAndASecondRemovalSucceeds)
{
    VirtualStationInterfaceFiltersQel* f = Filters(main);
    EXPECT_EQ(Do([&] { return f->SetFlowControlDropRule(FALSE); }), STATUS_SUCCESS);
    // A second add is accepted and still leaves a single rule, as the count below shows.
    EXPECT_EQ(Do([&] { return f->SetFlowControlDropRule(FALSE); }), STATUS_SUCCESS) << "already there";
    EXPECT_TRUE(f->IsFlowControlRuleAdded());
    EXPECT_EQ(EtherTypeRules(0x8808, 1), 1u);
    const std::size_t removals = Sent(0x02A2);
    EXPECT_EQ(Do([&] { return f->SetFlowControlDropRule(TRUE); }), STATUS_SUCCESS);
    EXPECT_EQ(Sent(0x02A2), removals + 1) << "one removal request";
    EXPECT_FALSE(f->IsFlowControlRuleAdded());
    EXPECT_EQ(EtherTypeRules(0x8808, 1), 0u);
    EXPECT_EQ(Do([&] { return f->SetFlowControlDropRule(TRUE); }), STATUS_SUCCESS) << "the rule is gone: -15";
    // The cleared mark answers the second removal in the driver: it succeeds, but no further
    // command goes to the firmware.
    EXPECT_EQ(Sent(0x02A2), removals + 1);
    // A firmware refusal of the removal fails and keeps the mark.
    ASSERT_EQ(Do([&] { return f->SetFlowControlDropRule(FALSE); }), STATUS_SUCCESS);
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0x02A2));
    EXPECT_EQ(Do([&] { return f->SetFlowControlDropRule(TRUE); }), STATUS_UNSUCCESSFUL);
    // The mark has to survive a refused removal. If it were cleared, the next removal would be
    // answered without a command and the rule would stay in the switch.
    EXPECT_TRUE(f->IsFlowControlRuleAdded());
}

// ---------------------------------------------------------------- MAC lists and promiscuous masks

TEST_F(VsiFiltersTest, BroadcastMulticastAndPromiscuousOperations)
{
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Do([&] { return main->AddBroadcastFilter(); }), STATUS_SUCCESS);
    EXPECT_EQ(Do([&] { return main->AddBroadcastFilter(); }), STATUS_SUCCESS) << "twice";
    EXPECT_EQ(MacRules(broadcast, 1), 1u);
    EXPECT_EQ(Do([&] { return main->RemoveBroadcastFilter(); }), STATUS_SUCCESS);
    EXPECT_EQ(MacRules(broadcast, 1), 0u);

    EXPECT_EQ(Do([&] { return main->AddMulticastFilters(); }), STATUS_SUCCESS) << "an empty list";
    const UCHAR list[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    // The count is in addresses, not bytes: 2 addresses of 6 bytes each make up the 12-byte list.
    ASSERT_EQ(main->SetMulticastList(list, 2), STATUS_SUCCESS);
    EXPECT_EQ(Do([&] { return main->AddMulticastFilters(); }), STATUS_SUCCESS);
    EXPECT_EQ(MacRules(kMulticast, 1), 1u);
    EXPECT_EQ(Do([&] { return main->RemoveMulticastFilters(); }), STATUS_SUCCESS);
    EXPECT_EQ(MacRules(kMulticast, 1), 0u);
    // A null list is refused whatever the count says: here it is 1, and in the VLAN call below it
    // is 0.
    EXPECT_EQ(Do([&] { return main->AddMacFilterList(nullptr, 1, FALSE, 0); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Do([&] { return main->AddVlanFilterList(nullptr, 0); }), STATUS_UNSUCCESSFUL);

    // Multicast promiscuous: masks 4 and 8 as a pair, a second set answers 0.
    const std::size_t rules = model->Rules().size();
    EXPECT_EQ(Do([&] { return main->SetMulticastPromiscuous(); }), STATUS_SUCCESS);
    // Each of the two masks gets a rule of its own, so the pair adds 2. Unicast promiscuous mode
    // below adds 1.
    EXPECT_EQ(model->Rules().size(), rules + 2);
    EXPECT_EQ(Do([&] { return main->SetMulticastPromiscuous(); }), STATUS_SUCCESS) << "mask 4 already set";
    EXPECT_EQ(Do([&] { return main->ClearMulticastPromiscuous(); }), STATUS_SUCCESS);
    // Clearing has to remove both rules of the pair; the total returns to where it started.
    EXPECT_EQ(model->Rules().size(), rules);
    EXPECT_EQ(Do([&] { return main->SetUnicastPromiscuous(); }), STATUS_SUCCESS);
    EXPECT_EQ(model->Rules().size(), rules + 1);
    EXPECT_EQ(Do([&] { return main->ClearUnicastPromiscuous(); }), STATUS_SUCCESS);
    EXPECT_EQ(model->Rules().size(), rules);
}

TEST_F(VsiFiltersTest, VlanListsOfAnyLengthAreProgrammedInChunks)
{
    std::vector<USHORT> ids;
    // Forty ids, 100 to 139, are passed in one call and sent in several parts. Checking each id
    // for exactly one rule catches an entry lost or repeated where one part ends and the next
    // begins.
    for (USHORT v = 100; v < 140; ++v) ids.push_back(v);
    EXPECT_EQ(Do([&] { return main->AddVlanFilterList(ids.data(), static_cast<ULONG>(ids.size())); }), STATUS_SUCCESS);
    for (USHORT v : ids) EXPECT_EQ(VlanRules(v), 1u) << v;
    EXPECT_EQ(Do([&] { return main->RemoveVlanFilterList(ids.data(), static_cast<ULONG>(ids.size())); }),
              STATUS_SUCCESS);
    for (USHORT v : ids) EXPECT_EQ(VlanRules(v), 0u) << v;
    EXPECT_EQ(Do([&] { return main->RemoveVlanFilters(ids.data(), 1); }), STATUS_UNSUCCESSFUL)
        << "VLAN removal has no tolerance for a rule that is gone";
}

}  // namespace
