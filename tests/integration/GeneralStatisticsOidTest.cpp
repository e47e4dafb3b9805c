// The general and statistics OIDs of a running adapter through the host's
// OID client: every query row with no buffer, a short and an exact one, the
// NDIS_STATISTICS_INFO block, the byte counters by destination type after
// traffic both ways, the multicast list to the main VSI's switch rules, and
// the hardware counters' totals (wraps, concurrent queries, a device gone).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "QueuePairMgmt.h"
#include "TxQ.h"
#include "Products/StatisticsQel.h"
#include "Request.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VsiType.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/wire/FrameBuilder.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/ReceiveBench.h"
#include "host/SendEdge.h"
#include "host/WmiFront.h"
#include "memory/NdisSettings.h"
#include "trace/TraceState.h"

namespace {

using device::wire::FrameSpec;
using device::wire::MacAddress;

class GeneralStatisticsOidTest : public ::testing::Test {
protected:
    GeneralStatisticsOidTest() : bench(host.On(0))
    {
        host.Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
        EXPECT_EQ(host.LoadDriver(), STATUS_SUCCESS);
    }
    ~GeneralStatisticsOidTest() override
    {
        oids.reset();
        bench.Stop();
        EXPECT_EQ(host.UnloadDriver(), 0u);
    }
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(bench.Start(&why)) << why;
        adapter = AdapterContext::FromHandle(bench.Adapter().Context());
        oids = std::make_unique<host::OidClient>(host.Machine(), bench.Adapter(),
                                                 host.Machine().State<sim::NdisSettings>().ndisVersion);
    }

    static std::vector<UCHAR> U32(ULONG value)
    {
        std::vector<UCHAR> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    }
    static ULONG64 Value(const host::OidClient::Answer& answer)
    {
        ULONG64 value = 0;
        std::memcpy(&value, answer.data.data(), std::min<std::size_t>(answer.bytesWritten, 8));
        return value;
    }
    std::vector<std::uint8_t> Frame(const MacAddress& destination, std::size_t payload)
    {
        FrameSpec spec;
        spec.destination = destination;
        spec.transport = FrameSpec::Transport::Udp;
        spec.payload = payload;
        return device::wire::BuildFrame(spec);
    }
    void FromWire(const std::vector<std::uint8_t>& frame)
    {
        host.Device().Port(0).Arrive(frame);
        host.Sim().RunFor(sim::kNsPerMs);
    }
    device::fw::SwitchModel& Switch()
    {
        return *device::fw::FindSwitchModel(*device::fw::Firmware::Find(host.Device()));
    }
    void OnThread(const std::function<void()>& fn) { host.On(0).CallOnNdisThread("test", fn); }
    VirtualStationInterfaceData* MainVsi() { return adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID); }
    StatisticsQel& Totals() { return *static_cast<StatisticsQel*>(adapter->Statistics); }
    // One multicast list of `count` addresses 01:00:5E:00:xx:yy.
    static std::vector<UCHAR> MulticastList(std::size_t count, std::size_t first = 0)
    {
        std::vector<UCHAR> bytes;
        for (std::size_t i = first; i < first + count; ++i) {
            const UCHAR address[6] = {0x01, 0x00, 0x5E, 0x00, UCHAR(i >> 8), UCHAR(i)};
            bytes.insert(bytes.end(), address, address + 6);
        }
        return bytes;
    }

    host::NdisHost host;
    host::ReceiveBench bench;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<host::OidClient> oids;
};

// Every query row: no buffer and a buffer one byte short answer
// BUFFER_TOO_SHORT with the size; the exact size answers it (an 8-byte
// counter also fills a 4-byte buffer with its low half).
TEST_F(GeneralStatisticsOidTest, EveryQueryRowAnswersNoBufferAShortAndAnExactOne)
{
    const MacAddress mac = bench.Mac();
    const ULONG vendor = mac[0] | (ULONG(mac[1]) << 8) | (ULONG(mac[2]) << 16);
    constexpr ULONG64 kAny = ~0ull;
    struct Row {
        ULONG oid;
        UINT size;
        ULONG64 value;
        bool lowHalf;  // a 4-byte buffer takes the low half
    } rows[] = {
        {OID_GEN_HARDWARE_STATUS, 4, 0, false},
        {OID_GEN_MEDIA_SUPPORTED, 4, 0, false},
        {OID_GEN_MEDIA_IN_USE, 4, 0, false},
        {OID_GEN_MAXIMUM_LOOKAHEAD, 4, 1514, false},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, 4, 1514, false},
        {OID_GEN_RECEIVE_BLOCK_SIZE, 4, 1514, false},
        {OID_GEN_CURRENT_LOOKAHEAD, 4, 1514, false},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, 4, 1514, false},
        {OID_GEN_MAXIMUM_FRAME_SIZE, 4, 1500, false},
        {OID_GEN_LINK_SPEED, 4, kAny, false},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, 4, kAny, false},
        {OID_GEN_RECEIVE_BUFFER_SPACE, 4, kAny, false},
        {OID_GEN_VENDOR_ID, 4, vendor, false},
        {OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_PACKET_TYPE_DIRECTED, false},
        {OID_GEN_MAC_OPTIONS, 4, kAny, false},
        {OID_GEN_MEDIA_CONNECT_STATUS, 4, 0, false},
        {OID_GEN_MAXIMUM_SEND_PACKETS, 4, 0, false},
        {OID_GEN_VENDOR_DRIVER_VERSION, 4, 0x0001000B, false},
        {OID_GEN_XMIT_ERROR, 4, 0, false},
        {OID_GEN_STATISTICS, 152, kAny, false},
        {OID_GEN_DIRECTED_BYTES_XMIT, 8, 0, true},
        {OID_GEN_MULTICAST_BYTES_XMIT, 8, 0, true},
        {OID_GEN_BROADCAST_BYTES_XMIT, 8, 0, true},
        {OID_GEN_DIRECTED_BYTES_RCV, 8, 0, true},
        {OID_GEN_MULTICAST_BYTES_RCV, 8, 0, true},
        {OID_GEN_BROADCAST_BYTES_RCV, 8, 0, true},
        {OID_GEN_TRANSMIT_QUEUE_LENGTH, 4, 0, false},
        {OID_GEN_XMIT_DISCARDS, 4, 0, false},
        {OID_802_3_PERMANENT_ADDRESS, 6, kAny, false},
        {OID_802_3_CURRENT_ADDRESS, 6, kAny, false},
        {OID_802_3_MAXIMUM_LIST_SIZE, 4, 128, false},
        {OID_802_3_RCV_ERROR_ALIGNMENT, 4, 0, false},
    };
    // The bench sets directed reception as NDIS does after Restart.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "OID 0x" << std::hex << row.oid);
        host::OidClient::Answer answer = oids->Query(row.oid, 0);
        EXPECT_EQ(answer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(answer.bytesWritten, 0u);
        EXPECT_EQ(answer.bytesNeeded, row.size);
        answer = oids->Query(row.oid, row.size - 1);
        EXPECT_EQ(answer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(answer.bytesWritten, 0u);
        EXPECT_EQ(answer.bytesNeeded, row.size);
        answer = oids->Query(row.oid, row.size);
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(answer.bytesWritten, row.size);
        EXPECT_EQ(answer.bytesNeeded, 0u);
        if (row.value != kAny) {
            EXPECT_EQ(Value(answer), row.value);
        }
        if (row.lowHalf) {
            answer = oids->Query(row.oid, 4);
            EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(answer.bytesWritten, 4u);
            EXPECT_EQ(answer.bytesNeeded, 8u);
        }
    }
    // The addresses are the port's; the empty multicast list, the global
    // receive-filter parameters and the private no-operation answer nothing.
    EXPECT_EQ(0, std::memcmp(oids->Query(OID_802_3_CURRENT_ADDRESS, 6).data.data(), mac.data(), 6));
    for (ULONG oid : {ULONG(OID_802_3_MULTICAST_LIST), ULONG(OID_RECEIVE_FILTER_GLOBAL_PARAMETERS), 0xFF020FFFu}) {
        const host::OidClient::Answer answer = oids->Query(oid, 0);
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
        EXPECT_EQ(answer.bytesWritten, 0u);
    }
    for (ULONG oid : {ULONG(OID_IP4_OFFLOAD_STATS), ULONG(OID_IP6_OFFLOAD_STATS)})
        EXPECT_EQ(oids->Query(oid, 64).status, NDIS_STATUS_INVALID_OID);
    // The frame and error counters are the product's: until it answers them
    // the receive discards have no parts to add.
    EXPECT_EQ(oids->Query(OID_GEN_RCV_DISCARDS, 8).status, NDIS_STATUS_INVALID_OID);
}

// The link speed in units of 100 b/s, the media state, and the buffer
// spaces multiplied in 64 bits and saturated.
TEST_F(GeneralStatisticsOidTest, LinkSpeedMediaStateAndSaturatedBufferSpace)
{
    struct Case {
        ULONG64 speed;
        ULONG answer;
    } cases[] = {{25000000000ull, 250000000u}, {100000000000ull, 1000000000u}, {1000000000000ull, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        adapter->m_linkState.speed = c.speed;
        EXPECT_EQ(Value(oids->Query(OID_GEN_LINK_SPEED, 4)), c.answer) << c.speed;
    }
    adapter->m_linkState.mediaState = 0;
    EXPECT_EQ(Value(oids->Query(OID_GEN_MEDIA_CONNECT_STATUS, 4)), 1u) << "disconnected";
    adapter->m_linkState.mediaState = 1;

    const ULONG64 rx = Value(oids->Query(OID_GEN_RECEIVE_BUFFER_SPACE, 4));
    const ULONG64 tx = Value(oids->Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4));
    EXPECT_GT(rx, 0u);
    EXPECT_GT(tx, 0u);
    EXPECT_EQ(tx % 1514, 0u) << "descriptors x *JumboPacket";
    // Descriptors x frame size past 2^32 (128 queues of 4096 descriptors of
    // 9014 bytes do): the answer saturates rather than wrap. One queue
    // standing for them all.
    TxQ* queue = adapter->QueuePairMgmt->GetTxQueue(0);
    ASSERT_NE(queue, nullptr);
    const ULONG saved = queue->m_descriptorCount;
    queue->m_descriptorCount = 6 * 128 * 4096;
    EXPECT_EQ(Value(oids->Query(OID_GEN_TRANSMIT_BUFFER_SPACE, 4)), 0xFFFFFFFFu);
    queue->m_descriptorCount = saved;
}

// OID_GEN_STATISTICS: 151 bytes ask for 152; the block names its valid
// members, the byte counters by destination type count the traffic both
// ways, and the members the product answers stay 0 until it does.
TEST_F(GeneralStatisticsOidTest, TheStatisticsBlockCountsBytesByDestinationTypeBothWays)
{
    host::OidClient::Answer answer = oids->Query(OID_GEN_STATISTICS, 151);
    EXPECT_EQ(answer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(answer.bytesNeeded, 152u);
    EXPECT_EQ(answer.bytesWritten, 0u);

    // Broadcast and multicast reception: the stand-in filter adds the
    // broadcast rule, the multicast list its addresses.
    ASSERT_EQ(oids->Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B)).status, NDIS_STATUS_SUCCESS);
    const std::vector<UCHAR> list = MulticastList(1);
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, list).status, NDIS_STATUS_SUCCESS);
    const MacAddress group = {list[0], list[1], list[2], list[3], list[4], list[5]};
    const MacAddress broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<std::uint8_t> unicastIn = Frame(bench.Mac(), 100), multicastIn = Frame(group, 200),
                                    broadcastIn = Frame(broadcast, 300);
    for (const auto* frame : {&unicastIn, &unicastIn, &multicastIn, &broadcastIn}) FromWire(*frame);

    host::SendEdge edge(host.Machine());
    const MacAddress peer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    const std::vector<std::uint8_t> unicastOut = Frame(peer, 50), multicastOut = Frame(group, 60),
                                    broadcastOut = Frame(broadcast, 70);
    std::vector<host::SendList> lists;
    for (const auto* frame : {&unicastOut, &multicastOut, &multicastOut, &broadcastOut}) {
        host::SendList l;
        l.buffers.push_back({*frame, {}, 0, true});
        lists.push_back(l);
    }
    edge.Send(bench.Adapter(), lists);
    host.Sim().RunFor(10 * sim::kNsPerMs);
    edge.Collect();

    answer = oids->Query(OID_GEN_STATISTICS, 200);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer.bytesWritten, 152u);
    NDIS_STATISTICS_INFO info;
    std::memcpy(&info, answer.data.data(), sizeof info);
    EXPECT_EQ(info.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(info.Header.Revision, 1);
    EXPECT_EQ(info.Header.Size, 152);
    EXPECT_EQ(info.SupportedStatistics, 0x003F87FFu);
    EXPECT_EQ(info.ifHCInUcastOctets, 2 * unicastIn.size());
    EXPECT_EQ(info.ifHCInMulticastOctets, multicastIn.size());
    EXPECT_EQ(info.ifHCInBroadcastOctets, broadcastIn.size());
    EXPECT_EQ(info.ifHCOutUcastOctets, unicastOut.size());
    EXPECT_EQ(info.ifHCOutMulticastOctets, 2 * multicastOut.size());
    EXPECT_EQ(info.ifHCOutBroadcastOctets, broadcastOut.size());
    // Each byte counter alone answers what the block holds.
    EXPECT_EQ(Value(oids->Query(OID_GEN_MULTICAST_BYTES_XMIT, 8)), info.ifHCOutMulticastOctets);
    EXPECT_EQ(Value(oids->Query(OID_GEN_DIRECTED_BYTES_RCV, 8)), info.ifHCInUcastOctets);
    for (ULONG64 member : {info.ifInDiscards, info.ifInErrors, info.ifHCInOctets, info.ifHCInUcastPkts,
                           info.ifHCOutOctets, info.ifHCOutBroadcastPkts, info.ifOutErrors, info.ifOutDiscards})
        EXPECT_EQ(member, 0u);
    // The device's per-VSI counters saw the same frames.
    const std::uint16_t hw = MainVsi()->GetHwNumber();
    using device::registers::vsi::Counter;
    EXPECT_EQ(host.Device().Vsis(0).Value(hw, Counter::RxUnicast), 2u);
    EXPECT_EQ(host.Device().Vsis(0).Value(hw, Counter::RxBroadcast), 1u);
    EXPECT_EQ(host.Device().Vsis(0).Value(hw, Counter::TxMulticast), 2u);
    EXPECT_EQ(host.Device().Vsis(0).Value(hw, Counter::TxBytes),
              unicastOut.size() + 2 * multicastOut.size() + broadcastOut.size());

    // A statistics member that fails (here: every one, the adapter not
    // running) stays 0 and the block still answers.
    const ULONG state = adapter->State->m_adapterState;
    adapter->State->m_adapterState = AdapterState::Resetting;
    NDIS_STATISTICS_INFO empty;
    OnThread([&] { adapter->Request->BuildStatisticsInfo(&empty); });
    adapter->State->m_adapterState = state;
    EXPECT_EQ(empty.SupportedStatistics, 0x003F87FFu);
    EXPECT_EQ(empty.ifHCInUcastOctets, 0u);
    EXPECT_EQ(empty.ifHCOutMulticastOctets, 0u);
}

// The multicast list: 128 addresses are taken, 129 and 13 bytes refused;
// while multicast reception is on, the main VSI's switch rules follow the
// list, and the same list twice changes no rule.
TEST_F(GeneralStatisticsOidTest, TheMulticastListMovesTheMainVsisRulesOnlyByItsDifference)
{
    struct Case {
        std::size_t bytes;
        NDIS_STATUS status;
        UINT bytesNeeded;
    } cases[] = {{768, NDIS_STATUS_SUCCESS, 0},
                 {774, NDIS_STATUS_INVALID_LENGTH, 6},
                 {13, NDIS_STATUS_INVALID_LENGTH, 6},
                 {0, NDIS_STATUS_SUCCESS, 0}};
    for (const Case& c : cases) {
        std::vector<UCHAR> bytes = MulticastList((c.bytes + 5) / 6);
        bytes.resize(c.bytes);
        const host::OidClient::Answer answer = oids->Set(OID_802_3_MULTICAST_LIST, bytes);
        EXPECT_EQ(answer.status, c.status) << c.bytes;
        EXPECT_EQ(answer.bytesNeeded, c.bytesNeeded) << c.bytes;
        EXPECT_EQ(answer.bytesRead, c.status == NDIS_STATUS_SUCCESS ? c.bytes : 0u) << c.bytes;
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(MainVsi()->GetMulticastCount(), c.bytes / 6) << "stored";
        }
    }

    // Multicast reception off: the list is kept, no rule is made.
    const std::size_t baseRules = Switch().Rules().size();
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Switch().Rules().size(), baseRules);
    host::OidClient::Answer answer = oids->Query(OID_802_3_MULTICAST_LIST, 18);
    EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(answer.data, MulticastList(3));
    EXPECT_EQ(oids->Query(OID_802_3_MULTICAST_LIST, 17).bytesNeeded, 18u);

    // On (the stand-in filter does not apply a list stored before: the list
    // is set again): a list adds the addresses it brings and removes the
    // ones it drops; the same list again touches nothing.
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, {}).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(
        oids->Set(OID_GEN_CURRENT_PACKET_FILTER, U32(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST)).status,
        NDIS_STATUS_SUCCESS);
    const std::size_t on = Switch().Rules().size();
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(4)).status, NDIS_STATUS_SUCCESS);
    const std::size_t perAddress = (Switch().Rules().size() - on) / 4;
    EXPECT_GT(perAddress, 0u);
    EXPECT_EQ(Switch().Rules().size(), on + 4 * perAddress);
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(4, 2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Switch().Rules().size(), on + 4 * perAddress) << "two gone, two new";
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(2, 2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Switch().Rules().size(), on + 2 * perAddress) << "two gone";
    const auto rules = Switch().Rules();
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    const std::size_t commands = fw.Log().size();
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(2, 2)).status, NDIS_STATUS_SUCCESS);
    for (std::size_t i = commands; i < fw.Log().size(); ++i) {
        EXPECT_NE(fw.Log()[i].opcode, device::fw::op::kAddSwitchRules) << "no rule added";
        EXPECT_NE(fw.Log()[i].opcode, device::fw::op::kRemoveSwitchRules) << "no rule removed";
    }
    EXPECT_EQ(Switch().Rules().size(), rules.size());
    for (const auto& [id, rule] : rules) {
        ASSERT_EQ(Switch().Rules().count(id), 1u);
        EXPECT_EQ(Switch().Rules().at(id).header, rule.header);
    }
    // A listed address is delivered; one dropped from the list is not.
    const std::size_t before = bench.Edge().Received().size();
    const std::vector<UCHAR> listed = MulticastList(1, 3), dropped = MulticastList(1, 5);
    FromWire(Frame({listed[0], listed[1], listed[2], listed[3], listed[4], listed[5]}, 64));
    FromWire(Frame({dropped[0], dropped[1], dropped[2], dropped[3], dropped[4], dropped[5]}, 64));
    EXPECT_EQ(bench.Edge().Received().size(), before + 1);

    // A rule the firmware refuses fails the set and keeps the list stored
    // before it, so that the same list set again converges.
    device::DeviceFaults::Of(host.Machine())
        .FailNext(device::faults::FirmwareOpcode(device::fw::op::kAddSwitchRules), 1,
                  device::FaultAction::WithStatus(5));
    EXPECT_NE(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(3, 2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(oids->Query(OID_802_3_MULTICAST_LIST, 12).data, MulticastList(2, 2)) << "the list before the set";
    ASSERT_EQ(oids->Set(OID_802_3_MULTICAST_LIST, MulticastList(3, 2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(oids->Query(OID_802_3_MULTICAST_LIST, 18).data, MulticastList(3, 2));
    EXPECT_EQ(Switch().Rules().size(), on + 3 * perAddress);
}

// The lookahead set takes a u32 and keeps nothing; a set without a buffer
// does not tell the length.
TEST_F(GeneralStatisticsOidTest, TheLookaheadSetNeedsAU32)
{
    for (ULONG oid : {ULONG(OID_GEN_CURRENT_LOOKAHEAD), ULONG(OID_GEN_PROTOCOL_OPTIONS)}) {
        host::OidClient::Answer answer = oids->Set(oid, U32(256));
        EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(answer.bytesRead, 4u);
        answer = oids->Set(oid, {1, 2, 3});
        EXPECT_EQ(answer.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(answer.bytesNeeded, 4u);
        EXPECT_EQ(answer.bytesRead, 0u);
        answer = oids->Set(oid, {});
        EXPECT_EQ(answer.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(answer.bytesNeeded, 0u);
    }
    EXPECT_EQ(Value(oids->Query(OID_GEN_CURRENT_LOOKAHEAD, 4)), 1514u) << "nothing stored";
}

// The hardware counters' totals: each read advances the total by what the
// register advanced since the snapshot, across a 32-bit and a 48-bit wrap;
// two queries at once count a difference once; a device gone advances
// nothing; a data-path reset starts the totals again from 0.
TEST_F(GeneralStatisticsOidTest, HardwareTotalsFollowTheRegistersAcrossWrapsAndRemoval)
{
    StatisticsQel& totals = Totals();
    const std::uint16_t hw = MainVsi()->GetHwNumber();
    using device::registers::vsi::Counter;
    device::registers::VsiRegisters& registers = host.Device().Vsis(0);
    struct Case {
        ULONG index;
        Counter counter;
        std::uint64_t start;
        std::uint64_t by;
        bool wraps;
    } cases[] = {
        {4, Counter::RxDiscards, 0xFFFFFFF0ull, 0x20, true},
        {0, Counter::RxBytes, (1ull << 48) - 0x10, 0x30, true},
        {7, Counter::TxUnicast, 5, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ULONG offset = 0;
        BOOLEAN wide = FALSE;
        ASSERT_TRUE(totals.GetCounterRegister(c.index, &offset, &wide));
        registers.Set(hw, c.counter, c.start);
        ULONG64 first = 0;
        OnThread([&] { first = totals.AccumulateRegister(c.index, offset, wide); });
        registers.Advance(hw, c.counter, c.by);
        EXPECT_EQ(registers.Value(hw, c.counter) < c.start, c.wraps);
        ULONG64 second = 0;
        OnThread([&] { second = totals.AccumulateRegister(c.index, offset, wide); });
        EXPECT_EQ(second - first, c.by);
        ULONG64 third = 0;
        OnThread([&] { third = totals.AccumulateRegister(c.index, offset, wide); });
        EXPECT_EQ(third, second) << "no traffic, the same total";
    }

    // Two queries of one counter at once: the difference counts once.
    ULONG offset = 0;
    BOOLEAN wide = FALSE;
    ASSERT_TRUE(totals.GetCounterRegister(1, &offset, &wide));
    ULONG64 before = 0;
    OnThread([&] { before = totals.AccumulateRegister(1, offset, wide); });
    registers.Advance(hw, Counter::RxUnicast, 1000);
    sim::Context* a = host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "query a",
                                       [&] { totals.AccumulateRegister(1, offset, wide); });
    sim::Context* b = host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "query b",
                                       [&] { totals.AccumulateRegister(1, offset, wide); });
    host.Sim().Join(a);
    host.Sim().Join(b);
    EXPECT_EQ(totals.GetCounter(1) - before, 1000u);
    // A counter that advances at every read, read by two queries at once:
    // each read's advance counts once, however the reads interleave.
    ULONG offset5 = 0;
    BOOLEAN wide5 = FALSE;
    ASSERT_TRUE(totals.GetCounterRegister(5, &offset5, &wide5));
    OnThread([&] { totals.AccumulateRegister(5, offset5, wide5); });
    const ULONG64 start = totals.GetCounter(5);
    host.Device().Statistics(0).AdvanceFunctionCounterOnRead(1);
    std::vector<sim::Context*> queries;
    for (int i = 0; i < 4; ++i)
        queries.push_back(host.Sim().Spawn(host.Machine(), sim::ContextKind::Thread, "query",
                                           [&] { totals.AccumulateRegister(5, offset5, wide5); }));
    for (sim::Context* query : queries) host.Sim().Join(query);
    host.Device().Statistics(0).AdvanceFunctionCounterOnRead(0);
    EXPECT_EQ(totals.GetCounter(5) - start, 4u);

    // A data-path reset zeroes the totals; the snapshots stay.
    OnThread([&] { totals.Reset(); });
    EXPECT_EQ(totals.GetCounter(1), 0u);
    registers.Advance(hw, Counter::RxUnicast, 3);
    OnThread([&] { totals.AccumulateRegister(1, offset, wide); });
    EXPECT_EQ(totals.GetCounter(1), 3u);

    // The device gone: its reads answer all ones and nothing advances.
    const ULONG64 kept = totals.GetCounter(1);
    host.Device().SurpriseRemove();
    ULONG64 after = 0;
    OnThread([&] { after = totals.AccumulateRegister(1, offset, wide); });
    EXPECT_EQ(after, kept);
    EXPECT_EQ(totals.GetCounter(1), kept);
}

// The WMI front: the adapter's GUIDs map to their OIDs; a GUID without the
// allow flags (the adapter's set neither) is served to administrators only;
// a GUID the adapter does not list is not found, and a method GUID is not
// queried.
TEST_F(GeneralStatisticsOidTest, TheWmiFrontServesGuidsWithoutAllowFlagsToAdministratorsOnly)
{
    host::WmiFront wmi(*oids);
    ASSERT_EQ(wmi.Refresh(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wmi.Guids().size(), 30u);
    const NDIS_GUID first = wmi.Guids()[0];  // 0xFF02019B, 4 bytes, to OID
    ASSERT_EQ(first.Oid, 0xFF02019Bu);
    ASSERT_EQ(first.Flags & (fNDIS_GUID_ALLOW_READ | fNDIS_GUID_ALLOW_WRITE), 0u);

    host::WmiFront::Answer answer = wmi.Query(first.Guid, {false});
    EXPECT_EQ(answer.status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(answer.sent);
    answer = wmi.Query(first.Guid, {true});
    EXPECT_TRUE(answer.sent);
    EXPECT_EQ(answer.oid, 0xFF02019Bu);
    EXPECT_NE(answer.status, STATUS_ACCESS_DENIED);

    const NDIS_GUID method = wmi.Guids()[10];  // 0xFF020165
    ASSERT_NE(method.Flags & fNDIS_GUID_METHOD, 0u);
    EXPECT_EQ(wmi.Query(method.Guid, {true}).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(wmi.Method(method.Guid, {1, 2, 3, 4}, 16, {false}).status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(wmi.Method(method.Guid, {1, 2, 3, 4}, 16, {true}).sent);
    EXPECT_EQ(wmi.Method(first.Guid, {}, 4, {true}).status, STATUS_INVALID_DEVICE_REQUEST);
    GUID unknown = first.Guid;
    unknown.Data1 ^= 1;
    EXPECT_EQ(wmi.Query(unknown, {true}).status, STATUS_WMI_GUID_NOT_FOUND);

    // A GUID that allows reading is served to anyone, with a buffer of its
    // size.
    NDIS_GUID readable = first;
    readable.Flags |= fNDIS_GUID_ALLOW_READ;
    readable.Size = 6;
    readable.Oid = OID_802_3_CURRENT_ADDRESS;
    ULONG asked = 0;
    host::WmiFront fake(
        [&](NDIS_OID oid, ULONG length) {
            host::OidClient::Answer a;
            if (oid == OID_GEN_SUPPORTED_GUIDS) {
                a.status = NDIS_STATUS_SUCCESS;
                a.bytesWritten = sizeof readable;
                a.data.resize(sizeof readable);
                std::memcpy(a.data.data(), &readable, sizeof readable);
                return a;
            }
            asked = length;
            return oids->Query(oid, length);
        },
        [&](NDIS_OID oid, const std::vector<UCHAR>& input, ULONG output) { return oids->Method(oid, input, output); });
    ASSERT_EQ(fake.Refresh(), NDIS_STATUS_SUCCESS);
    answer = fake.Query(readable.Guid, {false});
    EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(asked, 6u);
    EXPECT_EQ(answer.bytesWritten, 6u);
}

}  // namespace
