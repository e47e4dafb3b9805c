// Two machines on one wire, both ports captured: B's port sends A probes (to
// A's port address, broadcast, multicast, VLANs 10, 20 and 30, LLDP, pause),
// and A's switch delivers them by the rules A's driver programmed; A's main
// VSI sends the same probes and what A's switch lets out reaches B. The
// packet analyser's reading of both captures agrees with A's delivery log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MachineAdapter.h"
#include "Tshark.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/firmware/SwitchDelivery.h"
#include "host/NdisHost.h"
#include "host/WireProbe.h"

namespace {

std::string Hex(const device::wire::MacAddress& mac)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

class WireTest : public ::testing::Test {
protected:
    WireTest() : host(Options()) {}
    static host::HostOptions Options()
    {
        host::HostOptions options;
        options.simulation.seed = 17;
        options.machines = 2;
        return options;
    }
    void SetUp() override
    {
        for (std::size_t m = 0; m < 2; ++m) {
            ASSERT_EQ(host.On(m).LoadDriver(), STATUS_SUCCESS);
            adapters.push_back(std::make_unique<MachineAdapter>(host.On(m)));
            adapters.back()->Start();
            if (HasFatalFailure()) return;
            ASSERT_EQ(adapters.back()->adapter.Restart(), NDIS_STATUS_SUCCESS);
        }
        host.On(0).Device().Port(0).ConnectTo(host.On(1).Device().Port(0));
        dir = testing::TempDir() + "wire-" + std::to_string(::getpid());
        ASSERT_TRUE(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
        for (std::size_t m = 0; m < 2; ++m) ASSERT_TRUE(host.On(m).Device().StartCapture(dir));
    }
    void TearDown() override
    {
        for (std::size_t m = 0; m < 2; ++m) host.On(m).Device().StopCapture();
        for (auto& a : adapters) {
            ASSERT_EQ(a->adapter.Pause(), NDIS_STATUS_SUCCESS);
            a->Stop();
        }
        for (std::size_t m = 0; m < 2; ++m) EXPECT_EQ(host.On(m).UnloadDriver(), 0u);
    }
    device::fw::Firmware& Fw(std::size_t m) { return *device::fw::Firmware::Find(host.On(m).Device()); }
    device::wire::MacAddress PortAddress(std::size_t m) { return Fw(m).State(0).lanAddress; }
    device::fw::SwitchDelivery& Delivery(std::size_t m) { return *device::fw::FindSwitchDelivery(Fw(m)); }
    // The VSI numbers of function 0 on machine m, the main VSI first.
    std::vector<std::uint16_t> Vsis(std::size_t m)
    {
        std::vector<std::uint16_t> numbers;
        for (const auto& [number, vsi] : device::fw::FindSwitchModel(Fw(m))->Vsis())
            if (vsi.function == 0) numbers.push_back(number);
        return numbers;
    }
    std::string Capture(std::size_t m) { return dir + "/" + host.On(m).Device().CaptureFileName(0); }
    // What tshark reads in a capture: destination, VLAN id, EtherType of each
    // frame from `source`.
    std::vector<std::string> Decoded(std::size_t m, const device::wire::MacAddress& source)
    {
        return Lines(RunTshark("-r " + Capture(m) + " -Y \"eth.src == " + Hex(source) +
                               "\" -T fields -E separator=\\; -e eth.dst -e vlan.id -e eth.type -e _ws.malformed"));
    }

    host::NdisHost host;
    std::vector<std::unique_ptr<MachineAdapter>> adapters;
    std::string dir;
};

// Where each probe goes on A: A's driver has its main VSI's LLDP filter and
// VLAN list {0} (no pruning) but no address filters until the packet filter
// programs them (port address, broadcast, multicast list): the LLDP frame
// reaches the main VSI, every other probe no one.
TEST_F(WireTest, BsProbesReachAsVsisAsBothCapturesAndTheLogAgree)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::vector<std::uint16_t> vsis = Vsis(0);
    ASSERT_FALSE(vsis.empty());
    const std::uint16_t main = vsis.front();
    const std::vector<host::ProbeFrame> probes = host::WireProbeFrames(PortAddress(0), PortAddress(1));
    const std::size_t before = Delivery(0).Decisions().size();
    host::SendProbes(host.On(1).Device().Port(0), probes);

    const auto& decisions = Delivery(0).Decisions();
    ASSERT_EQ(decisions.size(), before + probes.size());
    std::map<std::string, std::string> fate;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const device::fw::SwitchForwardResult& r = decisions[before + i].result;
        std::string text;
        for (std::uint16_t v : r.vsis) text += (text.empty() ? "VSI " : ", VSI ") + std::to_string(v);
        if (r.dropped) text = "dropped by rule " + (r.dropRule ? std::to_string(*r.dropRule) : std::string("-"));
        fate[probes[i].label] = text.empty() ? "no one" : text;
    }
    const std::string toMain = "VSI " + std::to_string(main);
    // Rows for the rules A's driver programs now.
    const std::map<std::string, std::string> expected = {
        {"to the port's address", "no one"}, {"broadcast", "no one"}, {"multicast", "no one"},
        {"VLAN 10", "no one"},               {"VLAN 20", "no one"},   {"VLAN 30", "no one"},
        {"LLDP", toMain},                    {"pause", "no one"},
    };
    EXPECT_EQ(fate, expected);

    // Every frame the main VSI got is counted there: into its receive queue
    // (which has no descriptors while the receive path is not there) or, with
    // no queue taking frames, into its log as B sent it.
    std::size_t delivered = 0;
    for (const auto& [label, where] : fate) delivered += where == toMain ? 1 : 0;
    const device::fw::VsiDeliveryCounters& counted = Delivery(0).Counters(main);
    EXPECT_EQ(counted.frames, delivered);
    EXPECT_EQ(counted.logged + counted.queued + counted.noDescriptor, delivered);
    const auto& log = Delivery(0).Log(main);
    ASSERT_EQ(log.size(), counted.logged);
    for (std::size_t i = 0, k = 0; i < probes.size() && k < log.size(); ++i) {
        if (fate[probes[i].label] != toMain) continue;
        EXPECT_EQ(log[k++].frame, probes[i].frame) << probes[i].label;
    }

    // Both captures read the same eight frames: sent by B, taken by A.
    const std::string a = Hex(PortAddress(0));
    const std::vector<std::string> wanted = {
        a + ";;0x0800;", "ff:ff:ff:ff:ff:ff;;0x0806;", "01:00:5e:00:00:fb;;0x0800;", a + ";10;0x8100;",
        a + ";20;0x8100;", a + ";30;0x8100;", "01:80:c2:00:00:0e;;0x88cc;", "01:80:c2:00:00:01;;0x8808;",
    };
    host.On(0).Device().StopCapture();
    host.On(1).Device().StopCapture();
    EXPECT_EQ(Decoded(1, PortAddress(1)), wanted) << RunTshark("-r " + Capture(1));
    EXPECT_EQ(Decoded(0, PortAddress(1)), wanted) << RunTshark("-r " + Capture(0));
}

// A's main VSI sends the probes: what A's switch lets out leaves A's port,
// shows in both captures and reaches B's switch from the wire.
TEST_F(WireTest, AsMainVsiSendsLeaveAsTheSwitchLetsThemOut)
{
    ASSERT_TRUE(TsharkInstalled()) << "tshark is installed by scripts/deps.sh";
    const std::uint16_t main = Vsis(0).front();
    const std::vector<host::ProbeFrame> probes = host::WireProbeFrames(PortAddress(1), PortAddress(0));
    std::map<std::string, bool> left;
    for (const host::ProbeFrame& p : probes) left[p.label] = Delivery(0).SendFromVsi(main, p.frame).toWire;
    // Rows for the rules A's driver programs now: the main VSI's own LLDP and
    // flow-control frames are dropped.
    const std::map<std::string, bool> expected = {
        {"to the port's address", true}, {"broadcast", true}, {"multicast", true}, {"VLAN 10", true},
        {"VLAN 20", true},               {"VLAN 30", true},   {"LLDP", false},     {"pause", false},
    };
    EXPECT_EQ(left, expected);
    host.On(0).Device().StopCapture();
    host.On(1).Device().StopCapture();
    const std::vector<std::string> sent = Decoded(0, PortAddress(0));
    const std::vector<std::string> taken = Decoded(1, PortAddress(0));
    std::size_t out = 0;
    for (const auto& [label, wire] : left) out += wire ? 1 : 0;
    EXPECT_EQ(sent.size(), out) << RunTshark("-r " + Capture(0));
    EXPECT_EQ(taken, sent) << "B's port takes what A's sent";
    std::size_t lldp = 0, pause = 0;
    for (const std::string& line : sent) {
        lldp += line.find(";0x88cc;") != std::string::npos ? 1 : 0;
        pause += line.find(";0x8808;") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lldp, expected.at("LLDP") ? 1u : 0u);
    EXPECT_EQ(pause, expected.at("pause") ? 1u : 0u);
    EXPECT_EQ(Delivery(1).Traffic().fromWire, out);
}

}  // namespace
