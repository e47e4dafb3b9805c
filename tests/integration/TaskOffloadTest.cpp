// The task-offload records and requests through the host: the NDIS_OFFLOAD
// registered and answered by NDIS version, OID_TCP_OFFLOAD_PARAMETERS (the
// exact revision and size pairs, the fields in order with the first failure,
// limited mode turning everything off, the indicated record showing the new
// state, coalescing reached), OID_OFFLOAD_ENCAPSULATION and the VXLAN port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "OffloadConfiguration.h"
#include "Products/ProductGeneralQel.h"
#include "ReceiveFilter.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "ReceiveSideCoalescing.h"
#include "device/Device.h"
#include "device/lan/ReceiveEngine.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/OffloadRecords.h"
#include "host/OidClient.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "ndis/AdapterRecords.h"

namespace {

// Puts the major version 6 above the minor one: Ndis(85) is 0x00060055. The tests take the minor
// back out with & 0xFF for their traces.
constexpr ULONG Ndis(ULONG minor) { return 6u << 16 | minor; }

// The package safe-mode byte of the product, as a failed package download
// leaves it.
struct SafeModeByte : ProductGeneralQel {
    // A derived class may name a protected member of its base, and the resulting pointer has the
    // base's type. It can therefore be applied with ->* to the adapter's existing
    // ProductGeneralQel object; no SafeModeByte is ever created.
    static constexpr UCHAR ProductGeneralQel::*kByte = &SafeModeByte::m_safeMode;
};

// The receive filter's tunnel-port operations, answering as the product's
// do when the firmware takes a port or refuses it ("port not found" for one
// that is not open).
class RecordingFilter : public ReceiveFilter {
public:
    explicit RecordingFilter(AdapterContext* adapter) : ReceiveFilter(adapter) {}
    // The call is logged before the answer is chosen, so a refused attempt shows up in calls like
    // a successful one. Additions and removals share one list, which lets a test check their
    // order.
    NTSTATUS AddTunnelPort(USHORT port) override
    {
        calls.push_back("add " + std::to_string(port));
        return port == refusedPort ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    NTSTATUS RemoveTunnelPort(USHORT port) override
    {
        calls.push_back("remove " + std::to_string(port));
        return port == closedPort ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;  // "port not found"
    }
    std::vector<std::string> calls;
    // Each of these names a single port, and 0 stands for none, as the tests move no port numbered
    // 0.
    USHORT refusedPort = 0;
    USHORT closedPort = 0;
};

// The host exists from construction on, while bench, adapter and oids are valid between Start and
// Stop. A test that runs several NDIS versions calls Stop at the end of each round; the
// destructor's Stop covers the last run and any early exit, and skips the driver part when bench
// is already gone.
class TaskOffload : public ::testing::Test {
protected:
    void Start(ULONG version, const std::vector<std::pair<std::string, ULONG>>& keywords)
    {
        ASSERT_EQ(host->LoadDriver(version), STATUS_SUCCESS);
        bench = std::make_unique<host::ReceiveBench>(host->On(0));
        // The checksum default of the bench is cleared before the keywords are written, so that a
        // keyword in the list can still turn an offload on.
        bench->SetChecksumOffload(0);  // only the keywords given
        for (const auto& [name, value] : keywords) bench->SetKeyword(name, value);
        std::string why;
        ASSERT_TRUE(bench->Start(&why)) << why;
        // The raw pointer belongs to the current run and must not be used after Stop; the next
        // Start fetches a new one.
        adapter = AdapterContext::FromHandle(bench->Adapter().Context());
        oids = std::make_unique<host::OidClient>(host->Machine(), bench->Adapter(), version);
    }
    ~TaskOffload() override { Stop(); }
    // Ends the machine's run; the next Start loads the driver afresh.
    void Stop()
    {
        // The members go in reverse order of their making: oids was built on the bench's adapter
        // and the host's machine, and the bench on the host. The driver is unloaded after the
        // bench has stopped its adapter.
        oids.reset();
        if (bench) {
            bench->Stop();
            EXPECT_EQ(host->UnloadDriver(), 0u);
        }
        bench.reset();
        host.reset();
        host = std::make_unique<host::NdisHost>();
    }
    sim::AdapterRecord& Records()
    {
        return host->Machine().State<sim::AdapterRecords>().Get(bench->Adapter().MiniportHandle());
    }
    // Returns copies in the order of indication, so back() is the latest record and the change in
    // size tells whether a request indicated anything.
    std::vector<sim::StatusIndicationRecord> Indications()
    {
        std::vector<sim::StatusIndicationRecord> found;
        for (const auto& r : Records().indications)
            if (r.code == NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG) found.push_back(r);
        return found;
    }
    // A size given here goes into the built record, which lets a test send a revision with a
    // length that does not match it. With 0 the length is left to OffloadParametersBytes.
    host::OidClient::Answer SetParameters(const NDIS_OFFLOAD_PARAMETERS& p, UCHAR revision, USHORT size = 0)
    {
        return oids->Set(OID_TCP_OFFLOAD_PARAMETERS, host::OffloadParametersBytes(p, revision, size));
    }
    // The buffer is 216 bytes for each version and is expected to be filled completely, even where
    // the record's own header states a smaller size such as 144.
    NDIS_OFFLOAD Capabilities()
    {
        const host::OidClient::Answer answer = oids->Query(OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, 216);
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(answer.bytesWritten, 216u);
        return host::RecordFromBytes<NDIS_OFFLOAD>(answer.data);
    }
    // The capabilities are bit-fields in the record's first 32 bits, so they are copied out as one
    // word and compared at once. MaxHeaderSizeSupported lies behind that word and is checked
    // separately.
    static ULONG Bits(const NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD& r)
    {
        ULONG word = 0;
        std::memcpy(&word, &r, sizeof word);
        return word;
    }
    const OffloadSettings& Settings() { return adapter->OffloadConfiguration->GetSettings(); }

    std::unique_ptr<host::NdisHost> host = std::make_unique<host::NdisHost>();
    std::unique_ptr<host::ReceiveBench> bench;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<host::OidClient> oids;
};

// 3 turns a checksum offload on in both directions, 1 turns the other offloads on. The VXLAN port
// differs from the default 4789, so seeing 8472 in a record proves that the keyword was read.
const std::vector<std::pair<std::string, ULONG>> kAllOn = {
    {"*IPChecksumOffloadIPv4", 3},
    {"*TCPChecksumOffloadIPv4", 3},
    {"*TCPChecksumOffloadIPv6", 3},
    {"*UDPChecksumOffloadIPv4", 3},
    {"*UDPChecksumOffloadIPv6", 3},
    {"*LsoV1IPv4", 1},
    {"*LsoV2IPv4", 1},
    {"*LsoV2IPv6", 1},
    {"*UsoIPv4", 1},
    {"*UsoIPv6", 1},
    {"*EncapsulatedPacketTaskOffload", 1},
    {"*EncapsulatedPacketTaskOffloadNvgre", 1},
    {"*EncapsulatedPacketTaskOffloadVxlan", 1},
    {"*VxlanUDPPortNumber", 8472},
};

}  // namespace

// The NDIS_OFFLOAD registered and answered follows the NDIS version: its
// header, coalescing from 6.30, GRE from 6.30, VXLAN with its port from 6.50,
// UDP segmentation only in the 216-byte record; 215 bytes are too few.
TEST_F(TaskOffload, TheOffloadRecordByVersion)
{
    // Neighbouring versions share a record: 6.30 and 6.40 both use revision 3 with 156 bytes, 6.50
    // and 6.82 revision 4 with 177. Size is the length of the registered record and the value in
    // the header.
    struct Case {
        ULONG version;
        UCHAR revision;
        USHORT size;
    } const cases[] = {{Ndis(20), 2, 144}, {Ndis(30), 3, 156}, {Ndis(40), 3, 156},
                       {Ndis(50), 4, 177}, {Ndis(82), 4, 177}, {Ndis(85), 6, 216}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version & 0xFF);
        Start(c.version, kAllOn);
        // The registered record is cut to the version's size, unlike the answer to the query,
        // which has 216 bytes. The loop below holds both to the same fields.
        ASSERT_EQ(Records().offloadCurrent.size(), c.size);
        const NDIS_OFFLOAD registered = host::RecordFromBytes<NDIS_OFFLOAD>(Records().offloadCurrent);
        const NDIS_OFFLOAD hardware = host::RecordFromBytes<NDIS_OFFLOAD>(Records().offloadHardware);
        const NDIS_OFFLOAD answered = Capabilities();
        for (const NDIS_OFFLOAD* o : {&registered, &answered}) {
            EXPECT_EQ(o->Header.Type, NDIS_OBJECT_TYPE_OFFLOAD);
            EXPECT_EQ(o->Header.Revision, c.revision);
            EXPECT_EQ(o->Header.Size, c.size);
            EXPECT_EQ(o->Checksum.IPv4Transmit.Encapsulation, 14u);
            // Two bits per capability: 0x155 is 01 01 01 01 01 in binary, five capabilities each
            // set to 1. IPv6 has no header checksum, which leaves four and 0x55.
            EXPECT_EQ(o->Checksum.IPv4Transmit.Flags, 0x155u);  // IP and TCP options, TCP, UDP, IP
            EXPECT_EQ(o->Checksum.IPv6Receive.Flags, 0x55u);    // extension headers, TCP options, TCP, UDP
            EXPECT_EQ(o->LsoV1.IPv4.MaxOffLoadSize, 64240u);
            EXPECT_EQ(o->LsoV2.IPv6.Flags, 5u);
            // In four-bit fields from the low end this reads F, F, F, 0, F: transmit checksum,
            // receive checksum, LSOv2 and VMQ are offered for the encapsulated packets, RSS is
            // not.
            EXPECT_EQ(Bits(o->EncapsulatedPacketTaskOffloadGre), c.revision >= 3 ? 0x000F0FFFu : 0u);
            EXPECT_EQ(o->EncapsulatedPacketTaskOffloadGre.MaxHeaderSizeSupported, c.revision >= 3 ? 256u : 0u);
            EXPECT_EQ(o->EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber, c.revision >= 4 ? 8472u : 0u);
            EXPECT_EQ(o->EncapsulatedPacketTaskOffloadVxlan.VxlanFlags, c.revision >= 4 ? 1u : 0u);
            EXPECT_EQ(o->UdpSegmentation.IPv4.MaxOffLoadSize, c.revision >= 6 ? 64240u : 0u);
            EXPECT_EQ(o->UdpSegmentation.IPv6.Flags, c.revision >= 6 ? 1u : 0u);
            if (c.revision < 3) {
                EXPECT_FALSE(o->Rsc.IPv4Enabled);
            }
        }
        // 3 is GRE (1) and VXLAN (2) together.
        EXPECT_EQ(registered.EncapsulationTypes, c.revision >= 4 ? 3u : 0u);
        EXPECT_EQ(hardware.EncapsulationTypes, c.revision >= 4 ? 3u : 0u);
        EXPECT_EQ(hardware.EncapsulatedPacketTaskOffloadVxlan.MaxHeaderSizeSupported, c.revision >= 4 ? 256u : 0u);
        // One byte short is refused even under 6.20, whose own record needs just 144 bytes: the
        // required length does not depend on the version.
        const host::OidClient::Answer shortAnswer = oids->Query(OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES, 215);
        EXPECT_EQ(shortAnswer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(shortAnswer.bytesNeeded, 216u);
        Stop();
    }
}

// Without keywords every offload is off and the VXLAN port is 4789; the
// offload bits of the feature flags follow the settings.
TEST_F(TaskOffload, NoKeywordsNoOffloads)
{
    Start(Ndis(85), {});
    const NDIS_OFFLOAD o = Capabilities();
    // The words are joined with OR, so a single bit left on in one of them fails the check.
    EXPECT_EQ(o.Checksum.IPv4Transmit.Flags | o.Checksum.IPv4Receive.Flags | o.Checksum.IPv6Transmit.Flags |
                  o.Checksum.IPv6Receive.Flags,
              0u);
    EXPECT_EQ(o.LsoV1.IPv4.MaxOffLoadSize | o.LsoV2.IPv4.MaxOffLoadSize | o.LsoV2.IPv6.MaxOffLoadSize, 0u);
    EXPECT_EQ(o.UdpSegmentation.IPv4.MaxOffLoadSize | o.UdpSegmentation.IPv6.MaxOffLoadSize, 0u);
    EXPECT_EQ(Bits(o.EncapsulatedPacketTaskOffloadGre), 0u);
    EXPECT_EQ(o.EncapsulatedPacketTaskOffloadVxlan.VxlanFlags, 0u);
    EXPECT_EQ(adapter->OffloadConfiguration->GetVxlanPort(), 4789u);
    EXPECT_EQ(adapter->OffloadConfiguration->GetOffloadCapabilityMask(), 0u);

    // Fields left at 0 mean no change, so this request touches three offloads, and the mask then
    // shows three bits. One direction of a checksum is enough to set a bit.
    NDIS_OFFLOAD_PARAMETERS p{};
    p.IPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    p.UDPIPv6Checksum = NDIS_OFFLOAD_PARAMETERS_TX_ENABLED_RX_DISABLED;
    p.LsoV2IPv6 = NDIS_OFFLOAD_PARAMETERS_LSO_ENABLED;
    ASSERT_EQ(SetParameters(p, 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->OffloadConfiguration->GetOffloadCapabilityMask(), 0x40u | 0x200u | 0x200000u);
}

// The fields apply in order and the first failure is returned, the fields
// before it applied; the indicated record shows the state afterwards.
TEST_F(TaskOffload, OffloadParametersApplyInOrder)
{
    Start(Ndis(85), {});
    // The settings carry over from row to row, so the rows must keep their order. A request value
    // is stored less one, and 0 leaves the setting alone: 4 is stored as 3 (both directions), 2 as
    // 1 (transmit), 3 as 2 (receive). In the first row IPv4 becomes 3, TCP/IPv4 fails, and the
    // valid 4 for UDP/IPv4 is never reached, so that stays 0.
    struct Case {
        const char* name;
        UCHAR ipv4, tcp4, udp4, tcp6, udp6, lsoV1, lsoV2v6;
        NDIS_STATUS status;
        ULONG ipv4After, tcp4After, udp4After;
    } const cases[] = {
        {"TCP/IPv4 5", 4, 5, 4, 0, 0, 0, 0, NDIS_STATUS_NOT_SUPPORTED, 3, 0, 0},
        {"UDP/IPv4 5", 2, 4, 5, 0, 0, 0, 0, NDIS_STATUS_INVALID_DATA, 1, 3, 0},
        {"IPv4 5", 5, 4, 0, 0, 0, 0, 0, NDIS_STATUS_INVALID_DATA, 1, 3, 0},
        {"LSOv1 3", 1, 0, 3, 0, 0, 3, 0, NDIS_STATUS_INVALID_DATA, 0, 3, 2},
        {"all valid", 0, 1, 0, 4, 2, 2, 2, NDIS_STATUS_SUCCESS, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Indications().size();
        NDIS_OFFLOAD_PARAMETERS p{};
        p.IPv4Checksum = c.ipv4;
        p.TCPIPv4Checksum = c.tcp4;
        p.UDPIPv4Checksum = c.udp4;
        p.TCPIPv6Checksum = c.tcp6;
        p.UDPIPv6Checksum = c.udp6;
        p.LsoV1 = c.lsoV1;
        p.LsoV2IPv6 = c.lsoV2v6;
        EXPECT_EQ(SetParameters(p, 5).status, c.status);
        EXPECT_EQ(Settings().ipv4Checksum.currentValue, c.ipv4After);
        EXPECT_EQ(Settings().tcpIpv4Checksum.currentValue, c.tcp4After);
        EXPECT_EQ(Settings().udpIpv4Checksum.currentValue, c.udp4After);
        // A failed request indicates nothing, although the fields before the failure have already
        // changed the settings.
        EXPECT_EQ(Indications().size(), before + (c.status == NDIS_STATUS_SUCCESS ? 1 : 0));
    }
    const auto indicated = Indications();
    ASSERT_FALSE(indicated.empty());
    ASSERT_EQ(indicated.back().buffer.size(), 216u);
    const NDIS_OFFLOAD o = host::RecordFromBytes<NDIS_OFFLOAD>(indicated.back().buffer);
    EXPECT_EQ(o.Header.Size, 216u);
    // In the last row TCP/IPv6 4 is stored as 3 and UDP/IPv6 2 as 1. The receive word therefore
    // lacks the UDP bit: 0x55 less 0x40 is 0x15.
    EXPECT_EQ(o.Checksum.IPv6Transmit.Flags, 0x55u);  // TCP/IPv6 both ways, UDP/IPv6 transmit
    EXPECT_EQ(o.Checksum.IPv6Receive.Flags, 0x15u);
    EXPECT_EQ(o.LsoV1.IPv4.MaxOffLoadSize, 64240u);
    EXPECT_EQ(o.LsoV2.IPv6.MaxOffLoadSize, 64240u);
    // 19 bytes is one less than the smallest record, revision 1 with 20 bytes, and gives a length
    // error instead of the data error of a bad header.
    EXPECT_EQ(oids->Set(OID_TCP_OFFLOAD_PARAMETERS, std::vector<UCHAR>(19)).status, NDIS_STATUS_INVALID_LENGTH);
}

// Each NDIS version takes exactly the (revision, size) pairs it knows, each
// only within the buffer.
TEST_F(TaskOffload, RevisionAndSizeByVersion)
{
    // The refused pairs cover both kinds of mismatch: a revision newer than the version knows,
    // such as 3 under 6.20, and a known revision with another one's size, such as {2, 20}.
    struct Case {
        ULONG version;
        std::vector<std::pair<UCHAR, USHORT>> accepted, refused;
    } const cases[] = {
        {Ndis(20), {{1, 20}, {2, 22}}, {{3, 26}, {2, 20}, {1, 22}}},
        {Ndis(30), {{1, 20}, {2, 22}, {3, 26}}, {{3, 24}, {4, 32}}},
        {Ndis(50), {{3, 26}, {4, 32}}, {{5, 34}, {4, 34}}},
        {Ndis(83), {{4, 32}, {5, 34}}, {{5, 32}, {6, 36}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version & 0xFF);
        Start(c.version, {});
        // The fields are zero and change nothing, so the status depends on the header alone.
        NDIS_OFFLOAD_PARAMETERS p{};
        for (const auto& [revision, size] : c.accepted) {
            SCOPED_TRACE(int(revision));
            EXPECT_EQ(SetParameters(p, revision, size).status, NDIS_STATUS_SUCCESS);
        }
        for (const auto& [revision, size] : c.refused) {
            SCOPED_TRACE(int(revision));
            EXPECT_EQ(SetParameters(p, revision, size).status, NDIS_STATUS_INVALID_DATA);
        }
        // A header that claims more than the buffer holds is refused
        // before anything past the buffer is read.
        std::vector<UCHAR> cut = host::OffloadParametersBytes(p, c.accepted.back().first, c.accepted.back().second);
        // 20 bytes pass the minimum length, so the refusal has to come from the header's claim.
        // The last accepted sizes are 22, 26, 32 and 34, each more than the buffer now holds.
        cut.resize(20);
        EXPECT_EQ(oids->Set(OID_TCP_OFFLOAD_PARAMETERS, cut).status,
                  c.accepted.back().second > 20 ? NDIS_STATUS_INVALID_DATA : NDIS_STATUS_SUCCESS);
        Stop();
    }
}

// In limited mode a request to turn offloads on turns every one off,
// encapsulation included.
TEST_F(TaskOffload, LimitedModeTurnsEverythingOff)
{
    Start(Ndis(85), kAllOn);
    // Set after Start has turned the offloads on, so the zeros found below are the work of the
    // request and not of the start.
    adapter->ProductGeneral->*SafeModeByte::kByte = 1;
    NDIS_OFFLOAD_PARAMETERS p{};
    p.IPv4Checksum = p.TCPIPv4Checksum = p.UDPIPv4Checksum = p.TCPIPv6Checksum = p.UDPIPv6Checksum =
        NDIS_OFFLOAD_PARAMETERS_TX_AND_RX_ENABLED;
    p.LsoV1 = p.LsoV2IPv4 = p.LsoV2IPv6 = NDIS_OFFLOAD_PARAMETERS_LSO_ENABLED;
    p.UdpSegmentationIPv4 = p.UdpSegmentationIPv6 = NDIS_OFFLOAD_PARAMETERS_USO_ENABLED;
    p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
    p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
    // The request succeeds although it achieves the opposite of what it asks for; a caller learns
    // of it from the indicated record.
    EXPECT_EQ(SetParameters(p, 5).status, NDIS_STATUS_SUCCESS);
    adapter->ProductGeneral->*SafeModeByte::kByte = 0;
    const OffloadSettings& s = Settings();
    for (ULONG v : {s.ipv4Checksum.currentValue, s.tcpIpv4Checksum.currentValue, s.udpIpv4Checksum.currentValue,
                    s.tcpIpv6Checksum.currentValue, s.udpIpv6Checksum.currentValue})
        EXPECT_EQ(v, 0u);
    // A second loop is needed because these values are UCHAR and the checksum values ULONG, and a
    // braced list in a range-for takes one type.
    for (UCHAR v :
         {s.lsoV1Ipv4.currentValue, s.lsoV2Ipv4.currentValue, s.lsoV2Ipv6.currentValue, s.usoIpv4.currentValue,
          s.usoIpv6.currentValue, s.encapsulatedTaskOffload.currentValue, s.nvgre.currentValue, s.vxlan.currentValue})
        EXPECT_EQ(v, 0u);
    const NDIS_OFFLOAD o = host::RecordFromBytes<NDIS_OFFLOAD>(Indications().back().buffer);
    EXPECT_EQ(Bits(o.EncapsulatedPacketTaskOffloadGre), 0u);
    EXPECT_EQ(o.EncapsulatedPacketTaskOffloadVxlan.VxlanFlags, 0u);
}

// UDP segmentation fields count only from revision 5, and only where the
// installation asked for UDP segmentation; an invalid IPv4 value lets a
// valid IPv6 value apply.
TEST_F(TaskOffload, UdpSegmentationFieldsFromRevisionFive)
{
    // The keyword's presence is what counts: with the value 0 the offload starts off, yet a later
    // request may turn it on, and for IPv6 as well.
    Start(Ndis(85), {{"*UsoIPv4", 0}});
    NDIS_OFFLOAD_PARAMETERS p{};
    p.UdpSegmentationIPv4 = p.UdpSegmentationIPv6 = NDIS_OFFLOAD_PARAMETERS_USO_ENABLED;
    // Revision 4 ends before the UDP segmentation fields, so the request succeeds and they are
    // ignored.
    ASSERT_EQ(SetParameters(p, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Settings().usoIpv4.currentValue, 0u);
    ASSERT_EQ(SetParameters(p, 5).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Settings().usoIpv4.currentValue, 1u);
    EXPECT_EQ(Settings().usoIpv6.currentValue, 1u);
    // Unlike the checksum fields, an error here does not end the work: IPv4 keeps its 1, IPv6
    // still goes to 0, and the error is returned afterwards.
    p.UdpSegmentationIPv4 = 3;
    p.UdpSegmentationIPv6 = NDIS_OFFLOAD_PARAMETERS_USO_DISABLED;
    EXPECT_EQ(SetParameters(p, 5).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(Settings().usoIpv4.currentValue, 1u);
    EXPECT_EQ(Settings().usoIpv6.currentValue, 0u);
}

TEST_F(TaskOffload, UdpSegmentationFieldsNeedTheCapability)
{
    Start(Ndis(85), {});  // neither "*UsoIPv4" nor "*UsoIPv6"
    NDIS_OFFLOAD_PARAMETERS p{};
    p.UdpSegmentationIPv4 = NDIS_OFFLOAD_PARAMETERS_USO_ENABLED;
    // Success with no effect: the missing capability is not reported as an error.
    ASSERT_EQ(SetParameters(p, 5).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Settings().usoIpv4.currentValue, 0u);
}

// The encapsulation and VXLAN port steps come before the record is filled:
// the indication shows the new state; coalescing answers in the same record.
TEST_F(TaskOffload, TheIndicatedRecordShowsTheNewState)
{
    Start(Ndis(85), {{"*RSCIPv4", 1}});
    RecordingFilter filter(adapter);
    // The filter is a local of the test and is destroyed before the fixture's Stop, so the
    // adapter's own filter must be back by then. Between the swap and its return there are EXPECTs
    // but no ASSERT, which could leave the test early.
    ReceiveFilter* kept = adapter->ReceiveFilter;
    adapter->ReceiveFilter = &filter;
    NDIS_OFFLOAD_PARAMETERS p{};
    p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
    p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_VXLAN;
    p.VxlanUDPPortNumber = 0xABCD0000u | 4790;  // the port is the low 16 bits
    p.RscIPv4 = NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED;
    EXPECT_EQ(SetParameters(p, 5).status, NDIS_STATUS_SUCCESS);
    adapter->ReceiveFilter = kept;
    const NDIS_OFFLOAD o = host::RecordFromBytes<NDIS_OFFLOAD>(Indications().back().buffer);
    EXPECT_EQ(Bits(o.EncapsulatedPacketTaskOffloadGre), 0u);  // NVGRE not asked for
    EXPECT_EQ(o.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber, 4790u);
    EXPECT_EQ(o.EncapsulatedPacketTaskOffloadVxlan.VxlanFlags, 1u);
    EXPECT_EQ(o.EncapsulationTypes, NDIS_ENCAPSULATION_TYPE_VXLAN) << "the types in force, as registered";
    // Compared with the coalescing object's own state, not with a fixed TRUE, so the check is that
    // the record and the object agree.
    EXPECT_EQ(o.Rsc.IPv4Enabled, adapter->Rsc->IsIpv4Enabled());
    EXPECT_FALSE(o.Rsc.IPv6Enabled);
    EXPECT_EQ(filter.calls, (std::vector<std::string>{"remove 4789", "add 4790"}));
}

// The VXLAN port moves twice, each time from the port in force; a move whose
// addition fails puts the old port back and keeps the setting; an old port
// that was not open is no reason to stop.
TEST_F(TaskOffload, TheVxlanPortMoves)
{
    Start(Ndis(85), {{"*EncapsulatedPacketTaskOffload", 1}, {"*EncapsulatedPacketTaskOffloadVxlan", 1}});
    RecordingFilter filter(adapter);
    ReceiveFilter* kept = adapter->ReceiveFilter;
    adapter->ReceiveFilter = &filter;
    NDIS_OFFLOAD_PARAMETERS p{};
    // The third request names the port already in force and causes no filter call, so three
    // requests give four calls.
    for (USHORT port : {4790, 4791, 4791}) {
        p.VxlanUDPPortNumber = port;
        EXPECT_EQ(SetParameters(p, 4).status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(filter.calls, (std::vector<std::string>{"remove 4789", "add 4790", "remove 4790", "add 4791"}));
    filter.calls.clear();
    filter.refusedPort = 5000;
    p.VxlanUDPPortNumber = 5000;
    // The request as a whole succeeds even though the port was refused. The evidence of the
    // failure is the second addition of 4791, the unchanged setting and the old port in the
    // indicated record.
    EXPECT_EQ(SetParameters(p, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(filter.calls, (std::vector<std::string>{"remove 4791", "add 5000", "add 4791"}));
    EXPECT_EQ(adapter->OffloadConfiguration->GetVxlanPort(), 4791u);
    EXPECT_EQ(host::RecordFromBytes<NDIS_OFFLOAD>(Indications().back().buffer)
                  .EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber,
              4791u);
    // A port that was not open does not stop the move.
    filter.calls.clear();
    // Removing 4791 now fails, but the addition of 4792 follows and the setting moves.
    filter.closedPort = 4791;
    p.VxlanUDPPortNumber = 4792;
    EXPECT_EQ(SetParameters(p, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(filter.calls, (std::vector<std::string>{"remove 4791", "add 4792"}));
    EXPECT_EQ(adapter->OffloadConfiguration->GetVxlanPort(), 4792u);
    adapter->ReceiveFilter = kept;
}

// OID_OFFLOAD_ENCAPSULATION: the registered 14s, the 802.3 types and the MAC
// header sizes the send path can carry; a family set off keeps its answer.
TEST_F(TaskOffload, EncapsulationSets)
{
    Start(Ndis(85), {});
    auto query = [&] {
        const host::OidClient::Answer a = oids->Query(OID_OFFLOAD_ENCAPSULATION, 28);
        EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(a.bytesWritten, 28u);
        return host::RecordFromBytes<NDIS_OFFLOAD_ENCAPSULATION>(a.data);
    };
    NDIS_OFFLOAD_ENCAPSULATION q = query();
    EXPECT_EQ(q.Header.Type, NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION);
    EXPECT_EQ(q.Header.Size, 28u);
    EXPECT_EQ(q.IPv4.Enabled, 1u);
    // The type is a mask of the three 802.3 forms, 2 + 4 + 8 = 14. The header size of 14 is the
    // length of a plain Ethernet header; that the numbers agree is chance.
    EXPECT_EQ(q.IPv4.EncapsulationType, 14u);
    EXPECT_EQ(q.IPv6.HeaderSize, 14u);
    // The rows build on one another. For each family 1 sets, 2 turns off and 0 leaves alone. IPv4
    // is applied before IPv6 is checked: in the second row IPv4 moves to 2 and 18 although IPv6
    // type 6 fails the request. The sizes probe the limits: 14 and 254 pass, while 13, 15, 255 and
    // 256 are refused.
    struct Case {
        const char* name;
        ULONG on4, type4, size4, on6, type6, size6;
        NDIS_STATUS status;
        ULONG type4After, size4After, type6After, size6After;
    } const cases[] = {
        {"IPv4 type 6", 1, 6, 14, 0, 0, 0, STATUS_INVALID_PARAMETER, 14, 14, 14, 14},
        {"IPv4 2 with IPv6 6", 1, 2, 18, 1, 6, 14, STATUS_INVALID_PARAMETER, 2, 18, 14, 14},
        {"IPv4 off keeps the answer", 2, 4, 22, 1, 8, 22, NDIS_STATUS_SUCCESS, 2, 18, 8, 22},
        {"size 13", 1, 4, 13, 0, 0, 0, STATUS_INVALID_PARAMETER, 2, 18, 8, 22},
        {"size 14", 1, 4, 14, 0, 0, 0, NDIS_STATUS_SUCCESS, 4, 14, 8, 22},
        {"size 15", 1, 4, 15, 0, 0, 0, STATUS_INVALID_PARAMETER, 4, 14, 8, 22},
        {"size 255", 0, 0, 0, 1, 2, 255, STATUS_INVALID_PARAMETER, 4, 14, 8, 22},
        {"size 256", 1, 2, 256, 0, 0, 0, STATUS_INVALID_PARAMETER, 4, 14, 8, 22},
        {"size 254", 0, 0, 0, 1, 2, 254, NDIS_STATUS_SUCCESS, 4, 14, 2, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NDIS_OFFLOAD_ENCAPSULATION e{};
        e.IPv4 = {c.on4, c.type4, c.size4};
        e.IPv6 = {c.on6, c.type6, c.size6};
        const host::OidClient::Answer a = oids->Set(OID_OFFLOAD_ENCAPSULATION, host::OffloadEncapsulationBytes(e));
        EXPECT_EQ(a.status, c.status);
        q = query();
        EXPECT_EQ(q.IPv4.EncapsulationType, c.type4After);
        EXPECT_EQ(q.IPv4.HeaderSize, c.size4After);
        EXPECT_EQ(q.IPv6.EncapsulationType, c.type6After);
        EXPECT_EQ(q.IPv6.HeaderSize, c.size6After);
    }
    // TRUE selects the IPv6 size: the last row set it to 254, while IPv4 stands at 14.
    EXPECT_EQ(adapter->OffloadConfiguration->GetMacHeaderSize(TRUE), 254u);
    const host::OidClient::Answer shortSet = oids->Set(OID_OFFLOAD_ENCAPSULATION, std::vector<UCHAR>(27));
    EXPECT_EQ(shortSet.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortSet.bytesNeeded, 28u);
}

// Received checksums are judged only for the offloads turned on: with all
// off a frame carries no result; OID_TCP_OFFLOAD_PARAMETERS turning on the
// IPv4 header and UDP/IPv4 receive checksums gives bad and good verdicts
// for those, and still none for TCP.
TEST_F(TaskOffload, ReceiveChecksumsFollowTheOffloadsTurnedOn)
{
    Start(Ndis(85), {});
    // Puts one frame straight into the hardware queue behind receive queue 0 and returns the
    // verdict bits of the list it produces. As it returns a value it can use EXPECT but not
    // ASSERT, so back() is guarded by a size check; without a new list the bits stay zero and the
    // failed count reports it.
    auto receive = [&](bool tcp, bool badIp, bool badTransport) {
        device::wire::FrameSpec spec;
        spec.destination = bench->Mac();
        spec.transport = tcp ? device::wire::FrameSpec::Transport::Tcp : device::wire::FrameSpec::Transport::Udp;
        spec.badIpChecksum = badIp;
        spec.badTransportChecksum = badTransport;
        const std::vector<std::uint8_t> frame = device::wire::BuildFrame(spec);
        const std::size_t before = bench->Edge().Received().size();
        ReceiveData* rx = adapter->QueuePairMgmt->GetRxQueue(0);
        EXPECT_EQ(host->Device().RxEngine(0).Receive(rx->m_hwQueueIndex, frame.data(), frame.size()),
                  device::lan::RxOutcome::Written);
        host->Sim().RunFor(sim::kNsPerMs);
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info{};
        EXPECT_EQ(bench->Edge().Received().size(), before + 1);
        if (bench->Edge().Received().size() > before) {
            info.Value = reinterpret_cast<PVOID>(bench->Edge().Received().back().checksumInfo);
        }
        return info.Receive;
    };
    // Both checksums are bad, so a verdict would show as a failure. Failed and succeeded are
    // separate bits, and both clear means that the checksum was not judged.
    auto r = receive(false, true, true);
    EXPECT_FALSE(r.IpChecksumFailed || r.IpChecksumSucceeded || r.UdpChecksumFailed || r.UdpChecksumSucceeded);

    NDIS_OFFLOAD_PARAMETERS p{};
    p.IPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    p.UDPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED;
    ASSERT_EQ(SetParameters(p, 5).status, NDIS_STATUS_SUCCESS);
    // The two verdicts are independent: a bad IP header still leaves the UDP checksum reported as
    // good. For the TCP frame the IP verdict is given and the transport bits stay clear.
    struct Case {
        const char* name;
        bool tcp, badIp, badTransport;
        bool ipFailed, ipSucceeded, udpFailed, udpSucceeded;
    } const cases[] = {
        {"good UDP", false, false, false, false, true, false, true},
        {"bad IP", false, true, false, true, false, false, true},
        {"bad UDP", false, false, true, false, true, true, false},
        {"bad TCP, TCP off", true, false, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r = receive(c.tcp, c.badIp, c.badTransport);
        EXPECT_EQ(bool(r.IpChecksumFailed), c.ipFailed);
        EXPECT_EQ(bool(r.IpChecksumSucceeded), c.ipSucceeded);
        EXPECT_EQ(bool(r.UdpChecksumFailed), c.udpFailed);
        EXPECT_EQ(bool(r.UdpChecksumSucceeded), c.udpSucceeded);
        EXPECT_FALSE(r.TcpChecksumFailed || r.TcpChecksumSucceeded);
    }
    // Clearing the record leaves the IPv4 and UDP settings as they were, since 0 means no change;
    // TCP/IPv4 is added to them.
    p = {};
    p.TCPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_TX_AND_RX_ENABLED;
    ASSERT_EQ(SetParameters(p, 5).status, NDIS_STATUS_SUCCESS);
    r = receive(true, false, true);
    EXPECT_TRUE(r.TcpChecksumFailed);
    EXPECT_FALSE(r.TcpChecksumSucceeded);
    r = receive(true, false, false);
    EXPECT_TRUE(r.TcpChecksumSucceeded);
}
