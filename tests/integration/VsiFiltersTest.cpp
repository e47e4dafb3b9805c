// The main VSI's filters through the whole driver and the firmware model:
// its fixed rules after InitializeEx, the VLAN keywords and the VLAN-id and
// VLAN-list requests as the host sends them, and a device reset with VM
// queues on after which every rule of the main VSI and of a vPort VSI is back
// in the switch.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "AdapterBench.h"
#include "Products/ResetAdapterQel.h"
#include "Products/VirtualStationInterfaceDataQel.h"
#include "Products/VirtualStationInterfaceFiltersQel.h"
#include "VirtualStationInterfaceManagement.h"
#include "VlanConfiguration.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "host/OidClient.h"

namespace {

// Set and Query carry the same body for this request, so VlanList builds both the bytes sent and
// the answer expected.
constexpr ULONG kVlanListOid = 0xFF0201D4;

// Copies the value in memory order: on a little-endian machine U32(7) is the bytes 07 00 00 00.
std::vector<UCHAR> U32(ULONG v)
{
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The count is written as given and not compared with the ids, so a test can send a list that
// contradicts itself: VlanList(3, {1}) announces three ids but is 4 + 2 = 6 bytes long. Ids go low
// byte first, so 4096 becomes 00 10.
std::vector<UCHAR> VlanList(ULONG count, const std::vector<USHORT>& ids)
{
    std::vector<UCHAR> b = U32(count);
    for (USHORT id : ids) {
        b.push_back(static_cast<UCHAR>(id));
        b.push_back(static_cast<UCHAR>(id >> 8));
    }
    return b;
}

class VsiFiltersBench : public AdapterBench {
protected:
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::SwitchModel& Switch() { return *device::fw::FindSwitchModel(Fw()); }
    // Set keywords before calling this. The teaming list has to be in the registry before
    // Initialize; with an empty one the value is not written at all. A failed ASSERT leaves this
    // function but not the test that called it.
    void Bring(const std::vector<std::string>& teaming = {})
    {
        Prepare();
        if (!teaming.empty())
            host.Machine().State<sim::Registry>().SetMultiString(pnp->RegistryPath(), "KorvuVTSVlanID", teaming);
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
    }
    void Finish()
    {
        // The client was built on *adapter, so it goes before the adapter is paused and taken
        // down. After that the same test may call Bring again.
        oids.reset();
        ASSERT_EQ(adapter->Pause(), NDIS_STATUS_SUCCESS);
        TakeDown();
    }
    // Looked up at each use, so a check made after a reset reads the VSI the table holds at that
    // time.
    VirtualStationInterfaceData* Main() { return Object()->VsiMgmt->GetVsiByIndex(0); }
    // The VLANs with a VLAN rule in the switch.
    std::set<USHORT> VlanRules()
    {
        std::set<USHORT> vlans;
        // Bytes 14 and 15 of the rule's header hold the VLAN tag, high byte first; the mask keeps
        // the 12-bit id and drops the priority bits. 00 1E gives 30. Being a set, the result does
        // not show whether two VSIs share a VLAN.
        for (const auto& [index, r] : Switch().Rules())
            if (r.recipe == 4) vlans.insert(static_cast<USHORT>((r.header[14] << 8 | r.header[15]) & 0xFFF));
        return vlans;
    }
    // The EtherType sits in header bytes 12 and 13, high byte first: 88 CC reads as 0x88CC. The
    // header is looked at only once recipe and type match.
    std::size_t EtherTypeRules(std::uint16_t etherType, std::uint16_t type)
    {
        std::size_t n = 0;
        for (const auto& [index, r] : Switch().Rules())
            n += r.recipe == 0 && r.type == type && (r.header[12] << 8 | r.header[13]) == etherType ? 1 : 0;
        return n;
    }
    // The rules the switch holds, each as type, recipe, source and header
    // (with VM queues on, the main VSI's default-VSI rule among them).
    std::multiset<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> RuleTable()
    {
        // The switch's index and the rule's action are left out, so two tables can be equal even
        // if a rule comes back under another index. A multiset keeps duplicates, so a rule added
        // twice makes a difference.
        std::multiset<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> rules;
        for (const auto& [index, r] : Switch().Rules()) rules.insert({r.type, r.recipe, r.source, r.header});
        return rules;
    }
    // A count instead of a yes or no, so a default rule put back twice would show up as 2.
    std::size_t DefaultRules()
    {
        std::size_t n = 0;
        for (const auto& [index, r] : Switch().Rules()) n += r.recipe == 5 ? 1 : 0;
        return n;
    }
    std::unique_ptr<host::OidClient> oids;
};

TEST_F(VsiFiltersBench, TheMainVsiHasItsLldpAndFlowControlRulesAndUntaggedOnlyHasNoPruning)
{
    Bring();
    EXPECT_EQ(EtherTypeRules(0x8808, 1), 1u) << "the host's flow-control frames dropped";
    EXPECT_EQ(EtherTypeRules(0x88CC, 1), 1u) << "the host's LLDP frames dropped";
    EXPECT_EQ(Switch().LldpFilters().size(), 1u) << "the port's LLDP frames to the main VSI";
    EXPECT_EQ(VlanRules(), std::set<USHORT>{0}) << "the list {0}: untagged frames";
    // A VLAN rule for 0 exists, yet pruning is off; with real ids such as 10 and 20, as in the
    // next test, it is on.
    EXPECT_FALSE(Main()->IsVlanPruning());
    Finish();
    EXPECT_TRUE(Switch().Rules().empty()) << "halt leaves no rule";
}

TEST_F(VsiFiltersBench, VlanIdSevenThenTheListThirtyLeavesOnlyVlanThirty)
{
    // Tag mode 2 is needed here: in mode 1 setting OID_GEN_VLAN_ID is refused, as the next test
    // shows.
    keywords = {{"*PriorityVLANTag", 2}};
    Bring({"10", "20"});
    EXPECT_EQ(VlanRules(), (std::set<USHORT>{10, 20}));
    EXPECT_TRUE(Main()->IsVlanPruning());
    host::OidClient::Answer a = oids->Set(OID_GEN_VLAN_ID, U32(7));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(VlanRules(), (std::set<USHORT>{7, 20})) << "the first id of the list became 7";
    a = oids->Query(OID_GEN_VLAN_ID, 4);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.data, U32(7));

    // Unlike the single id, which replaces just the first entry, the list request replaces the
    // whole set: both 7 and 20 go.
    a = oids->Set(kVlanListOid, VlanList(1, {30}));
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    // 4 bytes of count and 2 for the one id.
    EXPECT_EQ(a.bytesRead, 6u);
    EXPECT_EQ(VlanRules(), std::set<USHORT>{30});
    a = oids->Query(kVlanListOid, 64);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.data, VlanList(1, {30}));
    // One byte less than the 6 the answer takes, the closest buffer that must fail.
    a = oids->Query(kVlanListOid, 5);
    EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(a.bytesNeeded, 6u);

    // A rule the switch refuses fails the request.
    device::DeviceFaults::Of(host.Machine()).FailFrom(device::faults::FirmwareOpcode(0x02A0), 1);
    ExpectFailedChecks();
    a = oids->Set(OID_GEN_VLAN_ID, U32(40));
    EXPECT_NE(a.status, NDIS_STATUS_SUCCESS);
    // Cleared before Finish, so that taking the adapter down meets no injected failures.
    device::DeviceFaults::Of(host.Machine()).ClearAll();
    Finish();
}

TEST_F(VsiFiltersBench, TheVlanRequestsCheckTheirBuffersAndTheTaggingMode)
{
    keywords = {{"*PriorityVLANTag", 2}};
    Bring();
    struct Case {
        const char* name;
        NDIS_OID oid;
        std::vector<UCHAR> bytes;
        NDIS_STATUS status;
        UINT bytesNeeded;
    };
    // The needed length is 4 + 2 * count: 6 for one id, 10 for three. The list of 65 is also far
    // too short for its count but must give INVALID_DATA with 0 bytes needed, so the count's range
    // is checked before the length. 4095 is the largest 12-bit id.
    const Case cases[] = {
        {"VLAN 4095", OID_GEN_VLAN_ID, U32(4095), NDIS_STATUS_SUCCESS, 0},
        {"VLAN 4096", OID_GEN_VLAN_ID, U32(4096), NDIS_STATUS_INVALID_DATA, 0},
        {"a short VLAN id", OID_GEN_VLAN_ID, {1, 0}, NDIS_STATUS_INVALID_LENGTH, 4},
        {"a list of 0", kVlanListOid, VlanList(0, {1}), NDIS_STATUS_INVALID_DATA, 0},
        {"a list of 65", kVlanListOid, VlanList(65, {1}), NDIS_STATUS_INVALID_DATA, 0},
        {"3 ids in 6 bytes", kVlanListOid, VlanList(3, {1}), NDIS_STATUS_INVALID_LENGTH, 10},
        {"an id of 4096", kVlanListOid, VlanList(2, {5, 4096}), NDIS_STATUS_INVALID_DATA, 0},
        {"a short list", kVlanListOid, {1, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 6},
    };
    // The cases share one adapter and run in order: the first sets 4095, and the refused ones
    // after it must leave that in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::OidClient::Answer a = oids->Set(c.oid, c.bytes);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.bytesNeeded, c.bytesNeeded);
    }
    // The 5 that came before 4096 in a refused list must not appear either: one bad id rejects the
    // list as a whole.
    EXPECT_EQ(VlanRules(), std::set<USHORT>{4095}) << "only the accepted id";
    Finish();

    // Without VLAN tags, or with VLAN filtering, the VLAN id is not served.
    for (const auto& [tag, filtering] : {std::pair{1u, 0u}, std::pair{2u, 1u}}) {
        SCOPED_TRACE(testing::Message() << "tag mode " << tag << ", filtering " << filtering);
        keywords = {{"*PriorityVLANTag", tag}, {"VlanFiltering", filtering}};
        Bring();
        EXPECT_EQ(oids->Set(OID_GEN_VLAN_ID, U32(5)).status, STATUS_NOT_SUPPORTED);
        // Without filtering the id can still be read in tag mode 1, though not set; with filtering
        // both directions are refused.
        EXPECT_EQ(oids->Query(OID_GEN_VLAN_ID, 4).status, filtering != 0 ? STATUS_NOT_SUPPORTED : NDIS_STATUS_SUCCESS);
        Finish();
    }
}

TEST_F(VsiFiltersBench, ADeviceResetWithVmQueuesOnPutsEveryRuleBack)
{
    keywords = {{"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
    // The main VSI gets VLAN 10 and the vPort VSI 0 and 20, so the ids in the switch tell which
    // VSI a missing or leftover rule belongs to.
    Bring({"10"});
    // A vPort VSI with a unicast and a multicast filter and their VLANs.
    ULONG index = 0;
    host.CallOnNdisThread("vPort", [&] {
        VirtualStationInterfaceManagement* table = Object()->VsiMgmt;
        // Index 0 is the main VSI, so a newly taken entry must be above 0. The index is kept
        // outside the lambda to find the VSI again after the reset.
        const LONG taken = table->EnableVsi(1, 1, VsiType::VPort, 1);
        ASSERT_GT(taken, 0);
        index = static_cast<ULONG>(taken);
        ASSERT_EQ(table->AttachVsiToSwitch(index), STATUS_SUCCESS);
        VirtualStationInterfaceFilters* f = table->GetVsiByIndex(index)->m_filters;
        // The lowest bit of the first byte decides: 0x02 is unicast, 0x01 multicast.
        const UCHAR macs[2][6] = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}};
        const USHORT vlans[2] = {0, 20};
        for (int i = 0; i < 2; ++i) {
            VsiFilterEntry e{};
            e.filterId = 100 + i;
            e.isMac = 1;
            std::memcpy(e.mac, macs[i], 6);
            e.vlanId = vlans[i];
            f->AddFilterEntry(&e);
            f->ApplyFilters();
            f->AddVlan(9, vlans[i]);
        }
    });
    // With VM queues the main VSI takes no unicast promiscuous rule.
    const std::size_t rules = Switch().Rules().size();
    // Starts as pending, so a callback that did not run cannot pass for success.
    NTSTATUS promiscuous = STATUS_PENDING;
    host.CallOnNdisThread("promiscuous", [&] { promiscuous = Main()->SetUnicastPromiscuous(); });
    EXPECT_EQ(promiscuous, STATUS_SUCCESS);
    EXPECT_EQ(Switch().Rules().size(), rules);
    const auto before = RuleTable();
    EXPECT_EQ(VlanRules(), (std::set<USHORT>{0, 10, 20}));
    // Guards the later comparison: two nearly empty tables would be equal without proving much.
    ASSERT_GE(before.size(), 8u);
    ASSERT_EQ(DefaultRules(), 1u) << "VM queues on: the main VSI is the default receive VSI";
    const auto lldpBefore = Switch().LldpFilters();
    ASSERT_EQ(lldpBefore.size(), 1u);

    Fw().Options().coreResetTime = 2500 * sim::kNsPerMs;
    host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
    // The reset object is told directly that the hardware reset was seen, after the device has
    // started it; the watch below must then report exactly one completed reset.
    static_cast<ResetAdapterQel*>(Object()->ResetAdapter)->SetHardwareResetDetected();
    const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
    ASSERT_EQ(watch.completions.size(), 1u);
    ASSERT_EQ(watch.completions[0], NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Object()->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));

    EXPECT_EQ(RuleTable(), before) << "every rule back";
    EXPECT_EQ(DefaultRules(), 1u);
    const qel_port_info& port = *Object()->m_hw.port_info;
    EXPECT_EQ(port.default_rx_vsi, Main()->GetHwNumber());
    const device::fw::SwitchRule* dflt = Switch().Rule(port.default_rx_rule_id);
    ASSERT_NE(dflt, nullptr) << "the port record names the default rule the switch holds";
    EXPECT_EQ(dflt->recipe, 5u);
    // Bits 4 to 13 of the action hold the VSI number: an action of 0x50 would name VSI 5.
    // RuleTable omits the action, so it is checked here.
    EXPECT_EQ((dflt->action >> 4) & 0x3FF, Main()->GetHwNumber()) << "to the main VSI as the switch knows it now";
    EXPECT_EQ(Switch().LldpFilters(), lldpBefore);
    VirtualStationInterfaceFilters* f = Object()->VsiMgmt->GetVsiByIndex(index)->m_filters;
    for (ULONG id : {100u, 101u}) {
        VsiFilterEntry copy{};
        ASSERT_TRUE(f->CopyFilterEntry(id, &copy));
        // The driver's own record must agree with the switch: the entry survived the reset and is
        // marked as applied again.
        EXPECT_EQ(copy.applied, 1) << id;
    }
    // Filters and VLANs are removed while the VSI still exists, and FreeVsi comes last. Only the
    // main VSI's VLAN 10 may remain afterwards.
    host.CallOnNdisThread("vPort gone", [&] {
        f->RemoveFilterById(100);
        f->RemoveFilterById(101);
        f->RemoveVlan(0);
        f->RemoveVlan(20);
        Object()->VsiMgmt->FreeVsi(index);
    });
    EXPECT_EQ(VlanRules(), std::set<USHORT>{10});
    Finish();
}

// The switch refusing the default-VSI rule after a device reset fails that
// reset attempt: the adapter does not run on without its default receive
// VSI, and the next attempt puts the rule back.
TEST_F(VsiFiltersBench, ADefaultVsiRuleRefusedAfterAResetFailsThatResetAttempt)
{
    keywords = {{"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}};
    const std::string site = device::faults::FirmwareOpcode(0x02A0);
    device::DeviceFaults& faults = device::DeviceFaults::Of(host.Machine());
    std::uint64_t nth = 0;
    // The order of the rounds matters: the undisturbed one measures which rule add restores the
    // default rule, and the second makes that very add fail.
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(testing::Message() << "refuse " << refuse);
        Bring();
        // Uses also counts the adds made while the adapter came up. Subtracting them numbers the
        // adds from the reset on: with 12 before and 17 at the restoring add, nth is 5.
        const std::uint64_t base = faults.Uses(site);
        if (refuse) {
            ASSERT_GT(nth, 0u);
            faults.FailNth(site, nth);
            ExpectFailedChecks();
        } else {
            // Which rule add of the reset brings the default-VSI rule back.
            Fw().OnCommand([&, before = DefaultRules()](const device::fw::CommandRecord& r) mutable {
                if (r.opcode != 0x02A0) return;
                const std::size_t now = DefaultRules();
                // Looks for the step from no default rule to one. The count starts at 1, reads 0
                // at adds made after the reset emptied the switch, and 1 again at the add sought;
                // nth == 0 keeps the first such step.
                if (before == 0 && now != 0 && nth == 0) nth = faults.Uses(site) - base;
                before = now;
            });
        }
        Fw().Options().coreResetTime = 2500 * sim::kNsPerMs;
        host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
        static_cast<ResetAdapterQel*>(Object()->ResetAdapter)->SetHardwareResetDetected();
        const host::AdapterDriver::HangWatch watch = adapter->WatchForHangs(2);
        // The hook refers to base, which ends with this round, so it is removed before the round
        // is over.
        Fw().OnCommand(nullptr);
        ASSERT_EQ(watch.completions.size(), 1u);
        // Shows that the armed fault was really hit, once; otherwise the refuse round would pass
        // through an ordinary reset.
        EXPECT_EQ(faults.Failures(site), refuse ? 1u : 0u) << "add " << nth << " of the reset";
        std::size_t failedAttempts = 0;
        for (const sim::TraceRecord& t : host.Records().Traces())
            failedAttempts += t.text.find("Reset attempt 1 of 4: 0xC0000001") != std::string::npos ? 1 : 0;
        EXPECT_EQ(failedAttempts, refuse ? 1u : 0u);
        // Both rounds must end alike: the retry after the refused add leaves a running adapter
        // with one default rule to the main VSI.
        EXPECT_EQ(Object()->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
        EXPECT_EQ(DefaultRules(), 1u);
        EXPECT_EQ(Object()->m_hw.port_info->default_rx_vsi, Main()->GetHwNumber());
        faults.ClearAll();
        Finish();
    }
}

}  // namespace
