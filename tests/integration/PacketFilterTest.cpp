// The packet filter and the tunnel ports through the whole driver: what each
// filter lets through from the wire, which switch commands a change sends,
// the adapter states in which a filter is only stored, failing rules, and
// the VXLAN UDP port the device's parser classifies, also across a device
// reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "AdapterSubsystems.h"
#include "FirmwareRecoveryMode.h"
#include "HardwareLayer/qel_tunnel.h"
#include "MonitorMode.h"
#include "OffloadConfiguration.h"
#include "Products/ResetAdapterQel.h"
#include "ReceiveFilter.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/SwitchCommands.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/OffloadRecords.h"
#include "host/OidClient.h"
#include "host/ReceiveBench.h"
#include "memory/NdisSettings.h"
#include "sim/FaultPlan.h"
#include "trace/TraceState.h"

namespace {

using device::wire::FrameSpec;
using device::wire::MacAddress;

constexpr MacAddress kListed{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr MacAddress kUnlisted{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
constexpr MacAddress kOther{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// An outer IPv4/UDP frame to `port` carrying an 8-byte VXLAN header and
// `inner` (UDP checksum 0, not computed).
std::vector<std::uint8_t> Vxlan(const MacAddress& destination, std::uint16_t port,
                                const std::vector<std::uint8_t>& inner)
{
    std::vector<std::uint8_t> f(destination.begin(), destination.end());
    const std::uint8_t tail[] = {0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
    f.insert(f.end(), tail, tail + sizeof(tail));
    const std::size_t ip = f.size();
    const std::size_t total = 20 + 8 + 8 + inner.size();
    const std::uint8_t header[20] = {
        0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    f.insert(f.end(), header, header + 20);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += std::uint32_t(f[ip + i] << 8 | f[ip + i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[ip + 10] = std::uint8_t(~sum >> 8);
    f[ip + 11] = std::uint8_t(~sum);
    const std::size_t udpLength = 8 + 8 + inner.size();
    const std::uint8_t udp[8] = {
        0x30, 0x39, std::uint8_t(port >> 8), std::uint8_t(port), std::uint8_t(udpLength >> 8), std::uint8_t(udpLength),
        0,    0};
    f.insert(f.end(), udp, udp + 8);
    const std::uint8_t vxlan[8] = {0x08, 0, 0, 0, 0, 0, 0x2A, 0};
    f.insert(f.end(), vxlan, vxlan + 8);
    f.insert(f.end(), inner.begin(), inner.end());
    return f;
}

class PacketFilterTest : public ::testing::Test {
protected:
    PacketFilterTest() : bench(host.On(0))
    {
        host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
        EXPECT_EQ(host.LoadDriver(), STATUS_SUCCESS);
    }
    ~PacketFilterTest() override
    {
        bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }
    void Start()
    {
        std::string why;
        ASSERT_TRUE(bench.Start(&why)) << why;
        adapter = AdapterContext::FromHandle(bench.Adapter().Context());
        oids = std::make_unique<host::OidClient>(host.Machine(), bench.Adapter(),
                                                 host.Machine().State<sim::NdisSettings>().ndisVersion);
    }
    NDIS_STATUS Set(ULONG filter)
    {
        std::vector<UCHAR> bytes(sizeof(ULONG));
        std::memcpy(bytes.data(), &filter, sizeof(filter));
        return oids->Set(OID_GEN_CURRENT_PACKET_FILTER, bytes).status;
    }
    ULONG Stored() const { return adapter->ReceiveFilter->GetCurrentPacketFilter(); }
    // Calls the driver on the NDIS thread, as the request path would.
    template <class F>
    auto OnNdis(const char* what, F f)
    {
        decltype(f()) result{};
        host.CallOnNdisThread(what, [&] { result = f(); });
        return result;
    }
    NTSTATUS SetDirect(ULONG filter)
    {
        return OnNdis("packet filter", [&] { return adapter->ReceiveFilter->SetPacketFilter(filter); });
    }
    // The lists the edge received of one frame from the wire.
    std::vector<host::ReceivedList> FromWire(const std::vector<std::uint8_t>& frame)
    {
        const std::size_t before = bench.Edge().Received().size();
        host.Device().Port(0).Arrive(frame);
        host.Sim().RunFor(sim::kNsPerMs);
        const auto& all = bench.Edge().Received();
        return std::vector<host::ReceivedList>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    bool Reaches(const MacAddress& destination, std::optional<std::uint16_t> tag = std::nullopt)
    {
        FrameSpec spec;
        spec.destination = destination;
        spec.tag = tag;
        return !FromWire(device::wire::BuildFrame(spec)).empty();
    }
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    std::vector<std::uint16_t> OpcodesSince(std::size_t from)
    {
        std::vector<std::uint16_t> opcodes;
        const auto& log = Fw().Log();
        for (std::size_t i = from; i < log.size(); ++i) opcodes.push_back(log[i].opcode);
        return opcodes;
    }
    // The per-type steps the driver traced since the records were cleared.
    std::vector<std::string> StepsTraced()
    {
        std::vector<std::string> steps;
        for (const auto& t : host.Records().Traces()) {
            const std::size_t at = t.text.find("packet filter 0x");
            if (at != std::string::npos &&
                (t.text.find(" set: ") != std::string::npos || t.text.find(" cleared: ") != std::string::npos))
                steps.push_back(t.text.substr(at));
        }
        return steps;
    }
    void SetMulticastList()
    {
        std::vector<UCHAR> list(kListed.begin(), kListed.end());
        ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, list).status, NDIS_STATUS_SUCCESS);
    }

    host::NdisHost host;
    host::ReceiveBench bench;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<host::OidClient> oids;
};

// Each filter in turn, as NDIS sets them: the status, what is stored, and
// which frames from the wire reach the protocol edge.
TEST_F(PacketFilterTest, EachFilterLetsThroughWhatItNames)
{
    Start();
    SetMulticastList();
    const MacAddress own = bench.Mac();
    struct Row {
        ULONG filter;
        NDIS_STATUS status;
        ULONG stored;
        bool own, other, broadcast, listed, unlisted;
    };
    const Row rows[] = {
        // Source routing is not taken; the bench's directed filter stays.
        {0x10, NDIS_STATUS_NOT_SUPPORTED, 0x01, true, false, false, false, false},
        {0x09, NDIS_STATUS_SUCCESS, 0x09, true, false, true, false, false},
        {0x0B, NDIS_STATUS_SUCCESS, 0x0B, true, false, true, true, false},
        {0x0F, NDIS_STATUS_SUCCESS, 0x0F, true, false, true, true, true},
        {0x20, NDIS_STATUS_SUCCESS, 0x20, true, true, true, true, true},
        {0x01, NDIS_STATUS_SUCCESS, 0x01, true, false, false, false, false},
        {0x00, NDIS_STATUS_SUCCESS, 0x00, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << r.filter);
        EXPECT_EQ(Set(r.filter), r.status);
        EXPECT_EQ(Stored(), r.stored);
        const host::OidClient::Answer query = oids->Query(OID_GEN_CURRENT_PACKET_FILTER, sizeof(ULONG));
        ULONG answered = ~0u;
        ASSERT_GE(query.data.size(), sizeof(ULONG));
        std::memcpy(&answered, query.data.data(), sizeof(answered));
        EXPECT_EQ(answered, r.stored);
        EXPECT_EQ(Reaches(own), r.own);
        EXPECT_EQ(Reaches(kOther), r.other);
        EXPECT_EQ(Reaches(device::wire::kBroadcast), r.broadcast);
        EXPECT_EQ(Reaches(kListed), r.listed);
        EXPECT_EQ(Reaches(kUnlisted), r.unlisted);
    }
}

// A change acts only on the types whose bits changed: adding the multicast
// bit to directed and broadcast sends only the multicast list's rules.
TEST_F(PacketFilterTest, AChangeProgramsOnlyTheTypesThatChanged)
{
    Start();
    SetMulticastList();
    ASSERT_EQ(Set(0x09), NDIS_STATUS_SUCCESS);
    const std::size_t from = Fw().Log().size();
    host.Records().Clear();
    ASSERT_EQ(Set(0x0B), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(OpcodesSince(from), std::vector<std::uint16_t>{device::fw::op::kAddSwitchRules});
    EXPECT_EQ(StepsTraced(),
              std::vector<std::string>{"packet filter 0x0000000B: multicast (list rules) set: 0x00000000"});
    const std::size_t again = Fw().Log().size();
    host.Records().Clear();
    ASSERT_EQ(Set(0x0B), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(OpcodesSince(again).empty()) << "the same filter again changes nothing";
    EXPECT_TRUE(StepsTraced().empty());
}

// Promiscuous: monitor mode entered, VLAN pruning off (a tagged frame for
// another address arrives with its tag), unicast and multicast promiscuous
// and the broadcast rule; any other filter leaves monitor mode.
TEST_F(PacketFilterTest, PromiscuousKeepsTagsAndEntersMonitorMode)
{
    struct Monitor : MonitorMode {
        using MonitorMode::MonitorMode;
        NTSTATUS Enter() override
        {
            ++enters;
            return answer;
        }
        NTSTATUS Leave() override
        {
            ++leaves;
            return STATUS_SUCCESS;
        }
        int enters = 0;
        int leaves = 0;
        NTSTATUS answer = STATUS_SUCCESS;
    };
    Start();
    MonitorMode* original = adapter->MonitorMode;
    Monitor monitor(adapter, original->GetProductMonitorMode(), NULL);
    adapter->MonitorMode = &monitor;
    ASSERT_EQ(Set(0x20), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(monitor.enters, 1);
    FrameSpec spec;
    spec.destination = kOther;
    spec.tag = 0x2005;
    const std::vector<std::uint8_t> tagged = device::wire::BuildFrame(spec);
    const std::vector<host::ReceivedList> lists = FromWire(tagged);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].ieee8021q, (5u << 4) | 1u) << "VLAN 5, priority 1";

    ASSERT_EQ(Set(0x01), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(monitor.leaves, 1);
    EXPECT_TRUE(FromWire(tagged).empty()) << "another address again";

    // Monitor mode refused: the answer is returned and nothing changes.
    monitor.answer = STATUS_UNSUCCESSFUL;
    const std::size_t from = Fw().Log().size();
    EXPECT_EQ(Set(0x20), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Stored(), 0x01u);
    EXPECT_TRUE(OpcodesSince(from).empty());
    adapter->MonitorMode = original;
}

// The adapter states: Resetting and ResetRequested only store (the bring-up
// programs it); Failed stores 0; the firmware in recovery stores 0 whatever
// the filter.
TEST_F(PacketFilterTest, OutsideTheDataPathTheFilterIsOnlyStored)
{
    Start();
    struct Case {
        ULONG state;
        ULONG filter;
        ULONG stored;
    };
    const Case cases[] = {
        {AdapterState::Resetting, 0x09, 0x09},
        {AdapterState::ResetRequested, 0x0B, 0x0B},
        {AdapterState::Stopped, 0x21, 0x21},
        {AdapterState::Failed, 0x09, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state);
        adapter->State->m_adapterState = c.state;
        const std::size_t from = Fw().Log().size();
        EXPECT_EQ(SetDirect(c.filter), STATUS_SUCCESS);
        EXPECT_EQ(Stored(), c.stored);
        EXPECT_TRUE(OpcodesSince(from).empty()) << "nothing programmed";
        EXPECT_EQ(SetDirect(0x30), STATUS_NOT_SUPPORTED) << "unsupported bits are refused in every state";
        EXPECT_EQ(Stored(), c.stored);
    }
    // The bring-up's re-apply programs a stored filter: broadcast now reaches.
    adapter->State->m_adapterState = AdapterState::ResetRequested;
    ASSERT_EQ(SetDirect(0x09), STATUS_SUCCESS);
    EXPECT_FALSE(Reaches(device::wire::kBroadcast));
    adapter->State->m_adapterState = AdapterState::Initializing;
    EXPECT_EQ(OnNdis("re-apply", [&] { return adapter->ReceiveFilter->ReapplyPacketFilter(); }), STATUS_SUCCESS);
    adapter->State->m_adapterState = AdapterState::Running;
    EXPECT_EQ(Stored(), 0x09u);
    EXPECT_TRUE(Reaches(device::wire::kBroadcast));
    EXPECT_TRUE(Reaches(bench.Mac()));

    // Re-applied over rules that are still there: what is already on or
    // off is no failure.
    ASSERT_EQ(SetDirect(0x2F), STATUS_SUCCESS);
    adapter->State->m_adapterState = AdapterState::Initializing;
    EXPECT_EQ(OnNdis("re-apply", [&] { return adapter->ReceiveFilter->ReapplyPacketFilter(); }), STATUS_SUCCESS);
    adapter->State->m_adapterState = AdapterState::Running;
    EXPECT_EQ(Stored(), 0x2Fu);

    Fw().Options().modeBits = 2;  // the firmware in recovery
    EXPECT_EQ(SetDirect(0x3F), STATUS_SUCCESS) << "even unsupported bits";
    EXPECT_EQ(Stored(), 0u);
    Fw().Options().modeBits = 0;
}

// A failing rule is reported and the filter not stored, so the same filter
// again runs the step again; the port's address lent to a VM queue is no
// failure of directed reception.
TEST_F(PacketFilterTest, AFailingStepIsReportedAndRepeated)
{
    Start();
    SetMulticastList();
    ASSERT_EQ(Stored(), 0x01u);
    host.Machine().State<sim::FaultPlan>().FailNext("fw:0x02a0");
    EXPECT_NE(Set(0x03), NDIS_STATUS_SUCCESS) << "the multicast list's rules failed";
    EXPECT_EQ(Stored(), 0x01u);
    EXPECT_FALSE(Reaches(kListed));
    EXPECT_EQ(Set(0x03), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Stored(), 0x03u);
    EXPECT_TRUE(Reaches(kListed));

    ASSERT_EQ(Set(0x02), NDIS_STATUS_SUCCESS);
    VirtualStationInterfaceData* vsi = adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID);
    ASSERT_NE(vsi, nullptr);
    vsi->m_filters->SetPortMacRemoved(TRUE);
    EXPECT_EQ(Set(0x03), NDIS_STATUS_SUCCESS) << "the VM queue's rule takes the frames";
    EXPECT_EQ(Stored(), 0x03u);
    vsi->m_filters->SetPortMacRemoved(FALSE);
}

// What the promiscuous step does to tags. It turns the main VSI's receive
// VLAN pruning off, so a frame of a VLAN the adapter is not in reaches the
// edge while promiscuous; the tag is still stripped and reported in the
// list's 802.1Q information (VLAN flags 0x03). Tags stay in the frame only
// with the VSI's monitor flag, which entering monitor mode sets (VLAN flags
// 0x1B): then the frame arrives as it was on the wire, with no 802.1Q
// information, and once the flag is cleared it is stripped again.
TEST_F(PacketFilterTest, PromiscuousLiftsVlanPruningAndTheMonitorFlagKeepsTags)
{
    constexpr std::size_t kVlanFlags = 12, kSwitchFlags2 = 4;
    constexpr std::uint8_t kRxVlanPruning = 0x01;
    bench.SetKeyword("*PriorityVLANTag", 3);  // VLANs taken
    Start();
    const ULONG vlan = 30;
    std::vector<UCHAR> id(sizeof vlan);
    std::memcpy(id.data(), &vlan, sizeof vlan);
    ASSERT_EQ(oids->Set(OID_GEN_VLAN_ID, id).status, NDIS_STATUS_SUCCESS);
    VirtualStationInterfaceData* vsi = adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID);
    ASSERT_NE(vsi, nullptr);
    auto context = [&]() -> const device::fw::SwitchVsi& {
        const device::fw::SwitchVsi* inSwitch = device::fw::FindSwitchModel(Fw())->Vsi(vsi->GetHwNumber());
        EXPECT_NE(inSwitch, nullptr);
        static const device::fw::SwitchVsi none{};
        return inSwitch != nullptr ? *inSwitch : none;
    };
    auto tagged = [&](std::uint16_t tci) {
        FrameSpec spec;
        spec.destination = bench.Mac();
        spec.transport = FrameSpec::Transport::Tcp;
        spec.tag = tci;
        return device::wire::BuildFrame(spec);
    };
    struct Row {
        ULONG filter;
        bool monitorFlag;
        std::uint16_t tci;  // of the frame sent to the port's address
        bool pruning;
        std::uint8_t vlanFlags;
        bool reaches;
        bool tagInFrame;
    };
    const Row rows[] = {
        {0x0B, false, 0x2000 | 42, true, 0x03, false, false},  // VLAN 42 pruned
        {0x20, false, 0x2000 | 42, false, 0x03, true, false},  // pruning off, the tag reported
        {0x0B, false, 0x2000 | 42, true, 0x03, false, false},  // pruned again
        {0x0B, false, 0x4000 | 30, true, 0x03, true, false},   // its own VLAN, the tag reported
        {0x0B, true, 0x4000 | 30, true, 0x1B, true, true},     // the monitor flag: left in the frame
        {0x0B, false, 0x4000 | 30, true, 0x03, true, false},   // stripped again
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << r.filter << ", tag 0x" << r.tci
                                        << (r.monitorFlag ? ", monitor flag" : ""));
        ASSERT_EQ(Set(r.filter), NDIS_STATUS_SUCCESS);
        if ((vsi->IsMonitorMode() != FALSE) != r.monitorFlag) {
            const NTSTATUS updated = OnNdis("monitor flag", [&] {
                vsi->SetMonitorMode(r.monitorFlag ? TRUE : FALSE);
                return vsi->UpdateInHardware();
            });
            ASSERT_EQ(updated, STATUS_SUCCESS);
        }
        EXPECT_EQ((context().properties[kSwitchFlags2] & kRxVlanPruning) != 0, r.pruning);
        EXPECT_EQ(context().properties[kVlanFlags], r.vlanFlags);
        const std::vector<std::uint8_t> frame = tagged(r.tci);
        const std::vector<host::ReceivedList> lists = FromWire(frame);
        ASSERT_EQ(lists.size(), r.reaches ? 1u : 0u);
        if (!r.reaches) continue;
        if (r.tagInFrame) {
            EXPECT_EQ(lists[0].frame, frame) << "the frame as it was on the wire";
            EXPECT_EQ(lists[0].ieee8021q, 0u) << "no tag reported";
        } else {
            std::vector<std::uint8_t> untagged(frame.begin(), frame.begin() + 12);
            untagged.insert(untagged.end(), frame.begin() + 16, frame.end());
            EXPECT_EQ(lists[0].frame, untagged) << "the tag stripped";
            EXPECT_EQ(lists[0].ieee8021q, static_cast<std::uintptr_t>((r.tci & 0xFFF) << 4 | r.tci >> 13))
                << "and reported";
        }
    }
}

class TunnelPortTest : public PacketFilterTest {
protected:
    void StartWithVxlan()
    {
        bench.SetKeyword("*EncapsulatedPacketTaskOffload", 1);
        bench.SetKeyword("*EncapsulatedPacketTaskOffloadVxlan", 1);
        Start();
    }
    device::fw::PackageModel& Package() { return *device::fw::FindPackageModel(Fw()); }
    std::size_t PortsProgrammed(std::uint16_t port)
    {
        std::size_t n = 0;
        for (const auto& [addr, p] : Package().BoostPorts(56)) n += p == port ? 1 : 0;
        return n;
    }
    bool Open(std::uint16_t port) { return qel_tunnel_port_in_use(&adapter->m_hw, port, nullptr); }
    // A VXLAN frame to the port's address carrying IPv4/TCP: the edge's
    // flags say TCP when the parser took it as a tunnel, UDP otherwise.
    ULONG ReceivedFlags(std::uint16_t port)
    {
        FrameSpec inner;
        inner.destination = kOther;
        inner.transport = FrameSpec::Transport::Tcp;
        const std::vector<host::ReceivedList> lists = FromWire(Vxlan(bench.Mac(), port, BuildFrame(inner)));
        return lists.size() == 1 ? lists[0].nblFlags : 0;
    }
    NTSTATUS Add(std::uint16_t port)
    {
        return OnNdis("add", [&] { return adapter->ReceiveFilter->AddTunnelPort(port); });
    }
    NTSTATUS Remove(std::uint16_t port)
    {
        return OnNdis("remove", [&] { return adapter->ReceiveFilter->RemoveTunnelPort(port); });
    }
};

// The bring-up opens "*VxlanUDPPortNumber" (4789 by default); the parser
// classifies its frames; ports beyond the free entries are refused; a port
// never opened cannot be removed; a shared port closes with its last removal.
TEST_F(TunnelPortTest, PortsOpenAndCloseAndTheParserClassifiesThem)
{
    StartWithVxlan();
    EXPECT_TRUE(Open(4789));
    EXPECT_EQ(PortsProgrammed(4789), 1u);
    EXPECT_NE(ReceivedFlags(4789) & NDIS_NBL_FLAGS_IS_TCP, 0u) << "the inner TCP header";
    EXPECT_NE(ReceivedFlags(4790) & NDIS_NBL_FLAGS_IS_UDP, 0u) << "an unknown port is plain UDP";

    std::uint16_t port = 5000;
    std::size_t opened = 1;
    while (opened <= QEL_TUNNEL_MAX_ENTRIES && Add(port) == STATUS_SUCCESS) {
        ++opened;
        ++port;
    }
    EXPECT_LE(opened, QEL_TUNNEL_MAX_ENTRIES) << "a port beyond the free entries is refused";
    EXPECT_EQ(Add(port), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Open(port));

    EXPECT_EQ(Remove(9999), STATUS_UNSUCCESSFUL) << "never opened";
    EXPECT_EQ(Add(4789), STATUS_SUCCESS);
    EXPECT_EQ(Remove(4789), STATUS_SUCCESS);
    EXPECT_TRUE(Open(4789)) << "one reference left";
    EXPECT_EQ(Remove(4789), STATUS_SUCCESS);
    EXPECT_FALSE(Open(4789));
    EXPECT_EQ(PortsProgrammed(4789), 0u);
    EXPECT_NE(ReceivedFlags(4789) & NDIS_NBL_FLAGS_IS_UDP, 0u);
}

// A device reset reloads the parser's tables: the bring-up programs the
// open port again without another reference, so its frames are classified
// and one removal closes it.
TEST_F(TunnelPortTest, AfterADeviceResetThePortIsProgrammedAgainOnce)
{
    StartWithVxlan();
    ASSERT_TRUE(Open(4789));
    host.CallOnNdisThread("device reset", [&] { Fw().StartDeviceReset(device::fw::DeviceResetKind::Core); });
    static_cast<ResetAdapterQel*>(adapter->ResetAdapter)->SetHardwareResetDetected();
    const host::AdapterDriver::HangWatch watch = bench.Adapter().WatchForHangs(2);
    ASSERT_EQ(watch.resets.size(), 1u);
    ASSERT_EQ(adapter->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    EXPECT_EQ(PortsProgrammed(4789), 1u);
    EXPECT_NE(ReceivedFlags(4789) & NDIS_NBL_FLAGS_IS_TCP, 0u);
    EXPECT_EQ(Remove(4789), STATUS_SUCCESS);
    EXPECT_FALSE(Open(4789)) << "one removal closes it";
    EXPECT_EQ(PortsProgrammed(4789), 0u);
}

// The bring-up's tunnel step after a reset that reloaded the parser's tables
// while the hardware layer still counts the port open: the open port is
// programmed again, once, and takes no second reference.
TEST_F(TunnelPortTest, TheBringUpReplaysThePortsTheLayerStillHolds)
{
    StartWithVxlan();
    ASSERT_EQ(PortsProgrammed(4789), 1u);
    Package().AfterDeviceReset(Fw());
    ASSERT_EQ(PortsProgrammed(4789), 0u);
    ASSERT_TRUE(Open(4789));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(OnNdis("tunnel step", [&] { return adapter->RunStep(LifecycleStep::UpdateTunnelPorts, TRUE); }),
                  STATUS_SUCCESS);
    EXPECT_EQ(PortsProgrammed(4789), 1u);
    EXPECT_NE(ReceivedFlags(4789) & NDIS_NBL_FLAGS_IS_TCP, 0u);
    EXPECT_EQ(Remove(4789), STATUS_SUCCESS);
    EXPECT_FALSE(Open(4789)) << "one removal closes it";
}

// OID_TCP_OFFLOAD_PARAMETERS moves the VXLAN port through the tunnel ports:
// the parser classifies the new port's frames and no longer the old one's.
// When the firmware refuses the new port's package update, the old port is
// opened again, the setting keeps it, and its frames are still classified.
TEST_F(TunnelPortTest, TheVxlanPortMovesAndAFailedAdditionKeepsTheOldPort)
{
    StartWithVxlan();
    auto move = [&](USHORT port) {
        NDIS_OFFLOAD_PARAMETERS p{};
        p.VxlanUDPPortNumber = port;
        return oids->Set(OID_TCP_OFFLOAD_PARAMETERS, host::OffloadParametersBytes(p, 4)).status;
    };
    ASSERT_EQ(move(4790), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(Open(4789));
    EXPECT_TRUE(Open(4790));
    EXPECT_EQ(adapter->OffloadConfiguration->GetVxlanPort(), 4790u);
    EXPECT_NE(ReceivedFlags(4790) & NDIS_NBL_FLAGS_IS_TCP, 0u) << "the new port is a tunnel";
    EXPECT_NE(ReceivedFlags(4789) & NDIS_NBL_FLAGS_IS_UDP, 0u) << "the old port is plain UDP";

    // The removal of 4790 is the first package update, the addition of 5000
    // the second: the firmware refuses that one.
    const std::string site = device::faults::FirmwareOpcode(device::fw::op::kUpdatePackage);
    device::DeviceFaults& faults = device::DeviceFaults::Of(host.Machine());
    faults.FailNth(site, 2, device::FaultAction::WithStatus(5));
    EXPECT_EQ(move(5000), NDIS_STATUS_SUCCESS) << "the other fields still apply";
    EXPECT_EQ(faults.Failures(site), 1u);
    faults.Clear(site);
    EXPECT_FALSE(Open(5000));
    EXPECT_EQ(PortsProgrammed(5000), 0u);
    EXPECT_TRUE(Open(4790)) << "the old port is open again";
    EXPECT_EQ(PortsProgrammed(4790), 1u);
    EXPECT_EQ(adapter->OffloadConfiguration->GetVxlanPort(), 4790u);
    EXPECT_NE(ReceivedFlags(4790) & NDIS_NBL_FLAGS_IS_TCP, 0u) << "its frames still classified";
    EXPECT_NE(ReceivedFlags(5000) & NDIS_NBL_FLAGS_IS_UDP, 0u);

    // The next move starts from the port kept.
    ASSERT_EQ(move(4791), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(Open(4790));
    EXPECT_TRUE(Open(4791));
    EXPECT_NE(ReceivedFlags(4791) & NDIS_NBL_FLAGS_IS_TCP, 0u);
}

// With VXLAN off the bring-up leaves no port open.
TEST_F(TunnelPortTest, WithVxlanOffNoPortIsOpen)
{
    Start();
    EXPECT_FALSE(Open(4789));
    EXPECT_TRUE(Package().BoostPorts(56).empty());
}

}  // namespace
