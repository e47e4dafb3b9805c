// The VF's side of the mailbox: the VF driver of the host on the device's
// VF mailbox queue. What a VF posts reaches the PF's mailbox receive queue
// as 0x0801 with the VF number; what the PF sends (0x0802) reaches the VF's
// receive ring; the VF's DMA carries its requester id and stays in its
// memory; a fast sender fills the PF's ring; every request encodes as the
// message tables say.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/DmaRemapping.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/MailboxCommands.h"
#include "device/firmware/VfMailbox.h"
#include "device/registers/VfRegisters.h"
#include "device/lan/TransmitEngine.h"
#include "device/registers/RxQueueRegisters.h"
#include "device/registers/VsiRegisters.h"
#include "device/pci/ConfigLayout.h"
#include "host/VfDriver.h"
#include "sim/Memory.h"
#include "tests/unit/device/DeviceFixture.h"

namespace host {
namespace {

using device::fw::Descriptor;
namespace fw = device::fw;
using Bytes = std::vector<std::uint8_t>;

// The PF's side of one mailbox ring, in memory of the test's own.
struct PfRing {
    PfRing(sim::Machine& m, std::uint32_t entries)
        : map(m.State<sim::DmaMap>()), descs(entries), buffers(entries * 4096)
    {
        descPa = map.Map(descs.data(), descs.size() * sizeof(Descriptor), "pf ring");
        bufPa = map.Map(buffers.data(), buffers.size(), "pf buffers");
    }
    ~PfRing()
    {
        map.Unmap(descPa);
        map.Unmap(bufPa);
    }
    void Attach(std::uint32_t slot, std::uint16_t length)
    {
        Descriptor& d = descs[slot];
        d.flags |= fw::flags::kBuffer;
        d.dataLength = length;
        const std::uint64_t pa = bufPa + std::uint64_t(slot) * 4096;
        d.SetParam32(8, std::uint32_t(pa >> 32));
        d.SetParam32(12, std::uint32_t(pa));
    }
    Bytes Body(std::uint32_t slot) const
    {
        return Bytes(buffers.begin() + slot * 4096, buffers.begin() + slot * 4096 + descs[slot].dataLength);
    }
    sim::DmaMap& map;
    std::vector<Descriptor> descs;
    std::vector<std::uint8_t> buffers;
    std::uint64_t descPa = 0, bufPa = 0;
};

class VfDriverTest : public device::test::DeviceFixture {
protected:
    static constexpr std::uint32_t kPfEntries = 128;

    void SetUp() override
    {
        Build();
        firmware = &fw::Firmware::Attach(*dev);
        Fn().WriteConfig16(device::pci::kSriovCap + device::pci::kSriovNumVfs, 4);
        Fn().WriteConfig16(device::pci::kSriovCap + device::pci::kSriovControl,
                           device::pci::kSriovVfEnable | device::pci::kSriovVfMemorySpace);
        pfReceive = std::make_unique<PfRing>(machine, kPfEntries);
        pfSend = std::make_unique<PfRing>(machine, 8);
        Program(fw::regs::kMailbox.receive, *pfReceive);
        for (std::uint32_t i = 0; i < kPfEntries; ++i) pfReceive->Attach(i, 4096);
        SetReg(fw::regs::kMailbox.receive.tail, kPfEntries - 1);
        Program(fw::regs::kMailbox.send, *pfSend);
    }
    void TearDown() override
    {
        vfs.clear();
        DeviceFixture::TearDown();
    }
    void SetReg(std::uint32_t offset, std::uint32_t value) { Write(0, offset, value); }
    std::uint32_t Reg(std::uint32_t offset) { return std::uint32_t(Read(0, offset)); }
    void Program(const fw::RingRegisters& r, PfRing& ring)
    {
        SetReg(r.head, 0);
        SetReg(r.tail, 0);
        SetReg(r.length, std::uint32_t(ring.descs.size()) | fw::regs::kLengthEnable);
        SetReg(r.baseLow, std::uint32_t(ring.descPa));
        SetReg(r.baseHigh, std::uint32_t(ring.descPa >> 32));
    }
    VfDriver& Vf(std::uint16_t vf)
    {
        vfs.push_back(std::make_unique<VfDriver>(machine, *dev, 0, vf));
        EXPECT_TRUE(vfs.back()->Start());
        return *vfs.back();
    }
    // The PF sends message `opcode` with `status` to VF `vf` (0x0802).
    void PfSend(std::uint32_t vf, std::uint32_t opcode, std::uint32_t status, const Bytes& body)
    {
        const std::uint32_t slot = pfSendNext++;
        Descriptor& d = pfSend->descs[slot];
        d = Descriptor{};
        d.flags = fw::flags::kDriverCommand;
        d.opcode = fw::op::kSendToVf;
        d.cookieHigh = opcode;
        d.cookieLow = status;
        d.SetParam32(0, vf);
        if (!body.empty()) {
            pfSend->Attach(slot, static_cast<std::uint16_t>(body.size()));
            d.flags |= fw::flags::kReadBuffer;
            std::memcpy(pfSend->buffers.data() + slot * 4096, body.data(), body.size());
        }
        SetReg(fw::regs::kMailbox.send.tail, pfSendNext);
        sim.RunFor(2 * sim::kNsPerMs);
    }
    std::uint32_t PfReceived() { return Reg(fw::regs::kMailbox.receive.head); }

    fw::Firmware* firmware = nullptr;
    std::unique_ptr<PfRing> pfReceive, pfSend;
    std::uint32_t pfSendNext = 0;
    std::vector<std::unique_ptr<VfDriver>> vfs;
};

TEST_F(VfDriverTest, AVfMessageReachesThePfAsAMessageFromThatVf)
{
    VfDriver& vf0 = Vf(0);
    VfDriver& vf2 = Vf(2);
    EXPECT_NE(vf0.Requester(), vf2.Requester());
    ASSERT_TRUE(vf2.SendRaw(vfmsg::kVersion, VfDriver::EncodeVersion(1, 1)));
    ASSERT_TRUE(vf0.SendRaw(vfmsg::kGetStats, VfDriver::EncodeGetStats()));
    ASSERT_TRUE(vf0.SendRaw(vfmsg::kReset, {}));
    EXPECT_EQ(PfReceived(), 0u) << "the firmware takes its time";
    sim.RunFor(sim::kNsPerMs);

    ASSERT_EQ(PfReceived(), 3u);
    struct Want {
        std::uint16_t vf;
        std::uint32_t opcode;
        Bytes body;
    };
    const Want want[] = {
        {2, vfmsg::kVersion, {1, 0, 0, 0, 1, 0, 0, 0}}, {0, vfmsg::kGetStats, Bytes(12)}, {0, vfmsg::kReset, {}}};
    // The two VFs' messages come in the order they were sent, whatever the VF.
    std::vector<Want> got;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Descriptor& d = pfReceive->descs[i];
        EXPECT_EQ(d.opcode, fw::op::kMessageFromVf);
        got.push_back({d.returnValue, d.cookieHigh, pfReceive->Body(i)});
    }
    for (const Want& w : want) {
        auto it = std::find_if(got.begin(), got.end(), [&](const Want& g) { return g.opcode == w.opcode; });
        ASSERT_NE(it, got.end()) << w.opcode;
        EXPECT_EQ(it->vf, w.vf) << w.opcode;
        EXPECT_EQ(it->body, w.body) << w.opcode;
    }
    EXPECT_EQ(vf0.SendHead(), 2u);
    vf0.SendRaw(vfmsg::kGetStats, {});  // reclaims the two before
    EXPECT_EQ(vf0.Completed(), 2u);
    EXPECT_EQ(vf0.Refused(), 0u);
}

TEST_F(VfDriverTest, APfMessageReachesTheVfsReceiveRingInOrder)
{
    VfDriver& vf1 = Vf(1);
    VfDriver& vf3 = Vf(3);
    PfSend(1, vfmsg::kVersion, 0, VfDriver::EncodeVersion(1, 1));
    Bytes resources(36);
    resources[0] = 1;     // one VSI
    resources[2] = 4;     // queue pairs
    resources[4] = 5;     // vectors
    resources[8] = 0x81;  // capabilities
    resources[30] = 0x02;
    resources[35] = 0x07;
    PfSend(1, vfmsg::kGetResources, 0, resources);
    PfSend(1, vfmsg::kAddMac, std::uint32_t(-5), {});
    EXPECT_EQ(Reg(fw::regs::kMailbox.send.head), 3u);
    EXPECT_EQ(pfSend->descs[0].returnValue, 0);

    EXPECT_FALSE(vf3.Receive()) << "nothing for the other VF";
    ASSERT_TRUE(vf1.SendRaw(vfmsg::kVersion, VfDriver::EncodeVersion(1, 1)));
    ASSERT_TRUE(vf1.SendRaw(vfmsg::kGetResources, VfDriver::EncodeGetResources(0x80)));
    ASSERT_TRUE(vf1.SendRaw(vfmsg::kAddMac, VfDriver::EncodeMacList({{0x01, 0, 0x5E, 0, 0, 1}})));
    auto version = vf1.Receive();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->opcode, vfmsg::kVersion);
    EXPECT_EQ(version->status, 0);
    auto res = vf1.Receive();
    ASSERT_TRUE(res);
    auto failed = vf1.Receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, vfmsg::kFailed);
    EXPECT_TRUE(failed->body.empty());
    EXPECT_FALSE(vf1.Receive());

    const VfDriver::State& s = vf1.Get();
    EXPECT_EQ(s.major, 1u);
    EXPECT_EQ(s.minor, 1u);
    ASSERT_TRUE(s.resources);
    EXPECT_EQ(s.resources->queuePairs, 4);
    EXPECT_EQ(s.resources->vectors, 5);
    EXPECT_EQ(s.resources->caps, 0x81u);
    EXPECT_EQ(s.resources->mac[0], 0x02);
    EXPECT_EQ(s.resources->mac[5], 0x07);
    EXPECT_EQ(s.lastStatus, vfmsg::kFailed);
}

TEST_F(VfDriverTest, AVfReachesOnlyItsOwnMemory)
{
    VfDriver& vf0 = Vf(0);
    VfDriver& vf1 = Vf(1);
    auto& remap = machine.State<device::DmaRemapping>();
    // VF 1 points its send ring into VF 0's memory: the device flags the
    // access with VF 1's requester id and touches nothing.
    std::uint64_t pa0 = 0;
    std::uint8_t* other = vf0.Allocate(64 * 32, 128, &pa0);
    ASSERT_NE(other, nullptr);
    std::memset(other, 0xAB, 64 * 32);
    auto* bar = static_cast<volatile std::uint8_t*>(Mmio().MapIoSpace(dev->Vfs(0).BarAddress(1, 0), Fn().VfBarSize(0)));
    ASSERT_NE(bar, nullptr);
    Mmio().Write(bar + fw::regs::kVfMailbox.send.baseLow, 4, std::uint32_t(pa0));
    Mmio().Write(bar + fw::regs::kVfMailbox.send.baseHigh, 4, std::uint32_t(pa0 >> 32));
    Mmio().Write(bar + fw::regs::kVfMailbox.send.tail, 4, 1);
    sim.RunFor(sim::kNsPerMs);
    EXPECT_NE(Mmio().Read(bar + fw::regs::kVfMailbox.send.length, 4) & fw::regs::kLengthVfError, 0u);
    Mmio().UnmapIoSpace(const_cast<std::uint8_t*>(bar), Fn().VfBarSize(0));

    EXPECT_EQ(PfReceived(), 0u);
    ASSERT_EQ(remap.Violations().size(), 1u);
    EXPECT_EQ(remap.Violations()[0].rid, vf1.Requester());
    EXPECT_EQ(remap.Violations()[0].pa, pa0);
    EXPECT_FALSE(remap.Violations()[0].write);
    EXPECT_EQ(other[0], 0xAB) << "VF 0's memory is untouched";

    // The ring stops with its VF-error bit; VF 0 goes on.
    EXPECT_NE(dev->Vfs(0).Count(), 0);
    ASSERT_TRUE(vf0.SendRaw(vfmsg::kVersion, VfDriver::EncodeVersion(1, 1)));
    sim.RunFor(sim::kNsPerMs);
    EXPECT_EQ(PfReceived(), 1u);
    EXPECT_EQ(pfReceive->descs[0].returnValue, 0);
}
// A queue that a VF's queue table names moves data with the VF's requester
// id: inside the VF's memory it goes through, outside it is flagged; the
// PF's own queues are not remapped.
TEST_F(VfDriverTest, AVfsQueueDmaCarriesItsRequesterId)
{
    VfDriver& vf0 = Vf(0);
    VfDriver& vf1 = Vf(1);
    namespace vsi = device::registers::vsi;
    auto& file = Fn().Registers();
    file.Poke(vsi::kVfTableValidA + 4 * 1, 1);
    file.Poke(vsi::kVfRxQueueTable + vsi::kVfQueueTableStride * 1 + 4 * 1, 37);  // VF 1's second pair
    file.Poke(vsi::kVfTxQueueTable + vsi::kVfQueueTableStride * 1 + 4 * 1, 37);
    file.Poke(vsi::kVfRxQueueTable + 4 * 0, 38);  // VF 0's table is not valid
    std::uint64_t own = 0, other = 0;
    ASSERT_NE(vf1.Allocate(64, 64, &own), nullptr);
    ASSERT_NE(vf0.Allocate(64, 64, &other), nullptr);
    auto& remap = machine.State<device::DmaRemapping>();
    std::uint8_t bytes[64] = {};
    std::vector<std::uint8_t> pfMemory(64);
    const std::uint64_t pf = machine.State<sim::DmaMap>().Map(pfMemory.data(), pfMemory.size(), "pf memory");

    for (device::DeviceDma* dma : {&dev->RxEngine(0).Dma(), &dev->TxEngine(0).Dma()}) {
        remap.ClearViolations();
        dma->ForQueue(37);
        EXPECT_TRUE(dma->Read(own, bytes, sizeof bytes));
        EXPECT_FALSE(dma->Write(other, bytes, sizeof bytes));
        EXPECT_FALSE(dma->Read(vf1.GuestBase() + vf1.GuestSize() - 32, bytes, sizeof bytes)) << "runs past the end";
        ASSERT_EQ(remap.Violations().size(), 2u);
        EXPECT_EQ(remap.Violations()[0].rid, vf1.Requester());
        EXPECT_TRUE(remap.Violations()[0].write);
        dma->ForQueue(38);  // the PF's queue (VF 0's table is not valid): any mapped memory
        EXPECT_TRUE(dma->Read(pf, bytes, sizeof bytes));
        EXPECT_EQ(remap.Violations().size(), 2u);
    }
    machine.State<sim::DmaMap>().Unmap(pf);
}

// A VF's data-ring tails in its BAR slice reach the device queues its table
// names and nothing else: entries left unused name no queue (neither the
// PF's queue 0 for a tail nor for its DMA), nor does a table not valid.
TEST_F(VfDriverTest, AVfsTailsReachOnlyTheQueuesItsTableNames)
{
    namespace vsi = device::registers::vsi;
    namespace rxq = device::registers::rxq;
    auto& file = Fn().Registers();
    file.Poke(vsi::kVfTableValidA + 4 * 1, 1);
    file.Poke(vsi::kVfRxQueueTable + vsi::kVfQueueTableStride * 1 + 4 * 1, 37);  // VF 1's second pair
    file.Poke(vsi::kVfTxQueueTable + vsi::kVfQueueTableStride * 1 + 4 * 1, 37);
    auto& mmio = machine.State<sim::MmioMap>();
    const std::uint64_t size = Fn().VfBarSize(0);
    auto tail = [&](std::uint16_t vf, std::uint32_t offset, std::uint32_t value) {
        void* bar = mmio.MapIoSpace(dev->Vfs(0).BarAddress(vf, 0), size);
        ASSERT_NE(bar, nullptr);
        mmio.Write(static_cast<std::uint8_t*>(bar) + offset, 4, value);
        mmio.UnmapIoSpace(bar, size);
    };
    tail(1, VfDriver::kRxTail + 4 * 1, 5);
    tail(1, VfDriver::kTxTail + 4 * 1, 3);
    EXPECT_EQ(file.Peek(rxq::kTail + 4 * 37), 5u);
    EXPECT_EQ(file.Peek(device::lan::txd::kTail + 4 * 37), 3u);
    for (std::uint32_t q : {0u, 2u, 15u}) {
        tail(1, VfDriver::kRxTail + 4 * q, 9);
        tail(1, VfDriver::kTxTail + 4 * q, 9);
    }
    tail(0, VfDriver::kRxTail, 7);  // VF 0's table is not valid
    for (std::uint32_t q : {0u, 2u, 15u, 0x7FFu}) {
        EXPECT_EQ(file.Peek(rxq::kTail + 4 * q), 0u) << q;
        EXPECT_EQ(file.Peek(device::lan::txd::kTail + 4 * q), 0u) << q;
    }

    std::vector<std::uint8_t> pfMemory(64);
    const std::uint64_t pf = machine.State<sim::DmaMap>().Map(pfMemory.data(), pfMemory.size(), "pf memory");
    std::uint8_t bytes[64] = {};
    for (device::DeviceDma* dma : {&dev->RxEngine(0).Dma(), &dev->TxEngine(0).Dma()}) {
        dma->ForQueue(0);
        EXPECT_TRUE(dma->Read(pf, bytes, sizeof bytes)) << "the PF's queue 0";
    }
    EXPECT_TRUE(machine.State<device::DmaRemapping>().Violations().empty());
    machine.State<sim::DmaMap>().Unmap(pf);
}

// A reset of a VF, the PF's or the host's function-level one, returns the
// VF's mailbox registers to 0 as it starts: no stale base, size, head or
// tail survives it, what the PF had queued for the old ring is dropped and
// the VF beside it keeps its rings. The PF's message sent after the reset
// started waits for the new ring, and the VF programming its mailbox again
// from slot 0 gets it and is heard by the PF.
TEST_F(VfDriverTest, AResetReturnsTheVfsMailboxRegistersToZeroAndTheVfStartsAgain)
{
    namespace vfr = device::registers::vf;
    struct Case {
        const char* what;
        bool functionLevel;
    };
    for (const Case c : {Case{"the PF's VF reset", false}, Case{"a function-level reset", true}}) {
        SCOPED_TRACE(c.what);
        vfs.clear();
        VfDriver& vf = Vf(1);
        VfDriver& beside = Vf(2);
        fw::VfMailboxes& side = *fw::FindMailboxModel(*firmware)->VfSide(0);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(vf.SendRaw(vfmsg::kGetStats, VfDriver::EncodeGetStats()));
        sim.RunFor(sim::kNsPerMs);
        const std::uint32_t taken = PfReceived();
        PfSend(1, vfmsg::kVersion, 0, VfDriver::EncodeVersion(1, 1));
        ASSERT_TRUE(vf.Receive());
        // The VF takes its slots back: the next PF message waits for one.
        side.Registers(1)->Write32(fw::regs::kVfMailbox.receive.tail, 1);
        PfSend(1, vfmsg::kGetStats, 0, Bytes(112, 0xEE));
        ASSERT_EQ(side.Waiting(1), 1u);
        const auto& ring = fw::regs::kVfMailbox;
        ASSERT_NE(side.Registers(1)->Peek(ring.send.head), 0u);

        if (c.functionLevel)
            dev->Vfs(0).FunctionLevelReset(1);
        else
            SetReg(vfr::kResetTrigger + 4 * 1, 1);
        for (const fw::RingRegisters& r : {ring.send, ring.receive})
            for (std::uint32_t offset : {r.baseLow, r.baseHigh, r.length, r.head, r.tail})
                EXPECT_EQ(side.Registers(1)->Peek(offset), 0u) << std::hex << offset;
        EXPECT_EQ(side.Waiting(1), 0u) << "the old ring's message is dropped";
        EXPECT_TRUE(vf.MailboxLost());
        EXPECT_FALSE(beside.MailboxLost());
        EXPECT_NE(side.Registers(2)->Peek(ring.receive.tail), 0u);

        PfSend(1, vfmsg::kReset, 0, {});
        EXPECT_EQ(side.Waiting(1), 1u) << "the answer waits for the new ring";
        EXPECT_FALSE(vf.Receive()) << "a ring that is off holds nothing";
        ASSERT_TRUE(vf.Reinitialize());
        auto answer = vf.Receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, vfmsg::kReset);
        EXPECT_FALSE(vf.Receive());
        ASSERT_TRUE(vf.SendRaw(vfmsg::kVersion, VfDriver::EncodeVersion(1, 1)));
        sim.RunFor(sim::kNsPerMs);
        EXPECT_EQ(PfReceived(), taken + 1) << "the new ring is heard";
        EXPECT_EQ(vf.SendHead(), 1u) << "from slot 0";
        EXPECT_EQ(pfReceive->descs[taken].returnValue, 1);
        EXPECT_EQ(pfReceive->descs[taken].cookieHigh, vfmsg::kVersion);
    }
}

// A VF that posts faster than the PF takes: every message reaches the PF's
// ring, so the PF sees the backlog the flood check counts.
TEST_F(VfDriverTest, AFastSenderFillsThePfsRing)
{
    VfDriver& vf2 = Vf(2);
    std::uint32_t sent = 0;
    for (int round = 0; round < 3; ++round) {
        while (vf2.SendRaw(vfmsg::kGetStats, VfDriver::EncodeGetStats())) ++sent;
        sim.RunFor(sim::kNsPerMs);
    }
    EXPECT_GE(sent, 100u);
    EXPECT_EQ(PfReceived() + firmware->Queue(0, fw::QueueKind::Mailbox).Backlog(), sent);
    EXPECT_EQ(PfReceived(), kPfEntries - 1) << "the ring is full; the rest waits for slots";
    for (std::uint32_t i = 0; i < kPfEntries - 1; ++i) EXPECT_EQ(pfReceive->descs[i].returnValue, 2);
}

// Golden bytes of the requests, as the message tables lay them out.
TEST(VfDriverEncoding, RequestsAsTheTablesLayThemOut)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t length;
        std::vector<std::pair<std::size_t, std::uint8_t>> at;  // byte offset, value
        bool complete = true;                                  // `at` names every byte that is not zero
    };
    VfTxQueue tx{3, 512, 0x1122334455667780ull};
    VfRxQueue rx{3, 1024, 256, 2048, 1522, 0x0000000A00001000ull};
    const Case cases[] = {
        {"version", VfDriver::EncodeVersion(1, 1), 8, {{0, 1}, {4, 1}}},
        {"resources 1.0", VfDriver::EncodeGetResources(std::nullopt), 0, {}},
        {"resources 1.1", VfDriver::EncodeGetResources(0x02000080), 4, {{0, 0x80}, {3, 0x02}}},
        {"tx queue", VfDriver::EncodeTxQueue(tx), 24, {{2, 3}, {4, 0x00}, {5, 0x02}, {8, 0x80}, {15, 0x11}}, false},
        {"rx queue",
         VfDriver::EncodeRxQueue(rx),
         40,
         {{2, 3}, {5, 0x04}, {11, 0x01}, {13, 0x08}, {16, 0xF2}, {17, 0x05}, {25, 0x10}, {28, 0x0A}},
         false},
        {"one pair",
         VfDriver::EncodeQueuePairs({tx}, {rx}),
         136,
         {{2, 1}, {10, 3}, {8 + 24 + 2, 3}, {8 + 24 + 16, 0xF2}},
         false},
        {"two pairs", VfDriver::EncodeQueuePairs({tx, tx}, {rx, rx}), 200, {{2, 2}, {72 + 2, 3}}, false},
        {"vector map", VfDriver::EncodeMapVectors({{1, 0x3, 0x3}}), 26, {{0, 1}, {4, 1}, {6, 3}, {8, 3}}},
        {"enable", VfDriver::EncodeQueueSelect(0x3, 0x1), 12, {{4, 3}, {8, 1}}},
        {"mac list",
         VfDriver::EncodeMacList({{1, 0, 0x5E, 0, 0, 9}, {0, 0, 0, 0, 0, 2}}),
         28,
         {{2, 2}, {4, 1}, {6, 0x5E}, {9, 9}, {17, 2}}},
        {"vlan list", VfDriver::EncodeVlanList({100}), 8, {{2, 1}, {4, 100}}},
        {"promiscuous", VfDriver::EncodePromiscuous(3), 4, {{0, 3}}},
        {"statistics", VfDriver::EncodeGetStats(), 12, {}},
        {"rdma vectors",
         VfDriver::EncodeMapRdmaVectors({{2, 0x1800, 0xFFFF, 0xFF}}),
         16,
         {{0, 1}, {4, 2}, {8, 0x00}, {9, 0x18}, {10, 0xFF}, {11, 0xFF}, {12, 0xFF}}},
        {"rss key", VfDriver::EncodeRssBytes(Bytes(40, 7)), 45, {{2, 40}, {4, 7}, {43, 7}}, false},
        {"rss key empty", VfDriver::EncodeRssBytes({}), 6, {{2, 0}}},
        {"hash types", VfDriver::EncodeHashTypes(0x8000000000000001ull), 8, {{0, 1}, {7, 0x80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), c.length);
        std::size_t nonZero = 0;
        for (std::uint8_t b : c.bytes) nonZero += b != 0;
        std::size_t named = 0;
        for (auto [offset, value] : c.at) {
            EXPECT_EQ(c.bytes[offset], value) << "byte " << offset;
            named += value != 0;
        }
        if (c.complete) {
            EXPECT_EQ(nonZero, named) << "every other byte is zero";
        }
    }
}

TEST(VfDriverEncoding, RepliesDecodeAsTheTablesLayThemOut)
{
    Bytes res(36);
    res[0] = 1;
    res[2] = 4;
    res[4] = 3;
    res[8] = 0x81;
    res[10] = 0x08;
    res[12] = 40;
    res[16] = 64;
    res[20] = 0x12;
    res[21] = 0x01;
    res[22] = 4;
    res[24] = 6;
    for (int i = 0; i < 6; ++i) res[30 + i] = std::uint8_t(0xA0 + i);
    VfResources r;
    ASSERT_TRUE(VfDriver::DecodeResources(res, &r));
    EXPECT_EQ(r.vsis, 1);
    EXPECT_EQ(r.queuePairs, 4);
    EXPECT_EQ(r.vectors, 3);
    EXPECT_EQ(r.caps, 0x00080081u);
    EXPECT_EQ(r.rssKeySize, 40u);
    EXPECT_EQ(r.rssLutSize, 64u);
    EXPECT_EQ(r.vsiId, 0x112);
    EXPECT_EQ(r.vsiQueuePairs, 4);
    EXPECT_EQ(r.vsiType, 6u);
    EXPECT_EQ(r.mac[0], 0xA0);
    EXPECT_EQ(r.mac[5], 0xA5);
    EXPECT_FALSE(VfDriver::DecodeResources(Bytes(35), &r));

    Bytes stats(112);
    for (int i = 0; i < 12; ++i) stats[8 * i] = std::uint8_t(i + 1);
    VfStats s;
    ASSERT_TRUE(VfDriver::DecodeStats(stats, &s));
    EXPECT_EQ(s.rxBytes, 1u);
    EXPECT_EQ(s.rxBroadcast, 4u);
    EXPECT_EQ(s.rxDiscards, 5u);
    EXPECT_EQ(s.txBytes, 7u);
    EXPECT_EQ(s.txBroadcast, 10u);
    EXPECT_FALSE(VfDriver::DecodeStats(Bytes(111), &s));

    Bytes link(16);
    link[0] = 1;
    link[4] = 0x10;
    link[5] = 0x27;  // 10000 Mb/s
    link[8] = 1;
    VfLinkEvent e;
    ASSERT_TRUE(VfDriver::DecodeLinkEvent(link, &e));
    EXPECT_EQ(e.event, 1u);
    EXPECT_EQ(e.speed, 10000u);
    EXPECT_TRUE(e.up);
    std::uint32_t major = 0, minor = 0;
    ASSERT_TRUE(VfDriver::DecodeVersion(VfDriver::EncodeVersion(1, 0), &major, &minor));
    EXPECT_EQ(minor, 0u);
    EXPECT_FALSE(VfDriver::DecodeVersion(Bytes(9), &major, &minor));
}

}  // namespace
}  // namespace host
