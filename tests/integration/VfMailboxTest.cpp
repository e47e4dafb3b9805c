// The VF mailbox protocol on the PF, through the device: each message is
// posted raw on the PF's mailbox receive queue as a VF's message (0x0801)
// and the answer read where the VF receives it (the firmware's 0x0802
// model). Golden replies with every unwritten byte zero, the edge cases of
// the protocol, and hostile VFs: numbers the PF does not have, vectors,
// event queues and ITR indexes past the VF's own, unaligned or running
// rings, sizes past what the device's fields hold, queues started without a
// ring, filters that would touch the host's port VLAN or filters, endless
// address lists, a reset under the VF's mutex, a reply to a 0-byte message
// deferred from the timer path, and the statistics read racing the
// watchdog's refresh.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AdapterBench.h"
#include "NicSwitchLimits.h"
#include "Products/InterruptQel.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VirtualStationInterfaceDataQel.h"
#include "Products/VfMailbox.h"
#include "RdmaMgmt.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/MailboxCommands.h"
#include "device/registers/VsiRegisters.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/SriovScripts.h"

namespace {

using Scripts = host::NicSwitchScripts;
using Answer = host::OidClient::Answer;
using Bytes = std::vector<std::uint8_t>;
using device::fw::VfMessage;

constexpr ULONG kVfs = 8;
constexpr ULONG kVPorts = 32;
// The two failure statuses as the 32-bit words of a reply: -1 for a message that is malformed or
// unknown, -5 for one that is well formed but refused or not handled. Success is 0.
constexpr std::uint32_t kStatusInvalid = 0xFFFFFFFFu;
constexpr std::uint32_t kStatusNotHandled = 0xFFFFFFFBu;

// Stores the low 16 bits of v, low byte first, and drops the rest, so a test can pass a value too
// large for its field: 0x105EE is stored as 0x05EE. A buffer that is too short grows, with zeros
// in any gap.
void Put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v)
{
    Put32(b, at, static_cast<std::uint32_t>(v));
    Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
// The caller has to know that at + 4 bytes exist, which is why tests assert a reply's size before
// they read it. The top byte is widened to unsigned before its shift, since 0x80 or more shifted
// by 24 would run into the sign bit of an int.
std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint64_t Get64(const Bytes& b, std::size_t at) { return Get32(b, at) | (std::uint64_t{Get32(b, at + 4)} << 32); }

// The version request and its reply share this 8-byte form, so tests compare a reply's body
// directly with Version(1, 1).
Bytes Version(std::uint32_t major, std::uint32_t minor)
{
    Bytes b(8);
    Put32(b, 0, major);
    Put32(b, 4, minor);
    return b;
}
// One receive queue as a VF describes it. The defaults form a block the PF accepts, so a test
// changes one field and knows what caused a refusal. The fields are wider than some of those in
// the message, to let tests ask for values that do not fit.
struct RxBlock {
    std::uint32_t index = 0;
    std::uint32_t ringLength = 512;
    std::uint32_t headerSplit = 0;
    // The device keeps this size in units of 128 bytes in 7 bits: 2048 is 16 units, 127 * 128 is
    // the largest that fits, and 127 bytes would round down to none.
    std::uint32_t dataBuffer = 2048;
    std::uint32_t maxPacket = 1518;
    std::uint64_t ring = 0x10000000;
};
// The transmit counterpart of RxBlock. Its default ring address differs from the receive one, so a
// check on a stored address shows which ring was taken.
struct TxBlock {
    std::uint32_t index = 0;
    std::uint32_t ringLength = 512;
    std::uint64_t ring = 0x20000000;
};
// Writes a 40-byte block at the given offset. Bytes 0-1, 8-9, 20-23 and 32-39 are not set and stay
// zero in a new buffer.
void PutRx(Bytes& b, std::size_t at, const RxBlock& rx)
{
    // Taking the larger size keeps whatever already follows the block; a plain resize to at + 40
    // would cut off the rest of a list such as the one Pairs builds.
    b.resize(std::max(b.size(), at + 40));
    Put16(b, at + 2, rx.index);
    Put32(b, at + 4, rx.ringLength);
    Put16(b, at + 10, rx.headerSplit);
    Put32(b, at + 12, rx.dataBuffer);
    Put32(b, at + 16, rx.maxPacket);
    Put64(b, at + 24, rx.ring);
}
// Writes a 24-byte block. The ring length takes 16 bits here, against 32 in the receive block.
void PutTx(Bytes& b, std::size_t at, const TxBlock& tx)
{
    b.resize(std::max(b.size(), at + 24));
    Put16(b, at + 2, tx.index);
    Put16(b, at + 4, tx.ringLength);
    Put64(b, at + 8, tx.ring);
}
// Builds the list of queue pairs: 8 bytes of header with the count at byte 2, then 64 bytes a
// pair, 24 for transmit and 40 for receive. The body is one pair longer than the count needs: for
// two pairs it has 200 bytes, the pairs fill bytes 8 to 135, and the last 64 stay zero.
Bytes Pairs(std::uint32_t n)
{
    Bytes b(72 + 64 * n);
    Put16(b, 2, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        TxBlock tx;
        tx.index = i;
        // Each pair gets a ring of its own: pair 1 transmits from 0x20010000 and receives at
        // 0x10010000.
        tx.ring += 0x10000 * i;
        RxBlock rx;
        rx.index = i;
        rx.ring += 0x10000 * i;
        PutTx(b, 8 + 64 * i, tx);
        PutRx(b, 8 + 64 * i + 24, rx);
    }
    return b;
}
// Each mask has one bit per queue of the VF, so 0x3 selects queues 0 and 1. The first four bytes
// stay zero.
Bytes Selection(std::uint32_t rx, std::uint32_t tx)
{
    Bytes b(12);
    Put32(b, 4, rx);
    Put32(b, 8, tx);
    return b;
}
// The count is at byte 2 and address i at byte 4 + 8 * i, six bytes followed by two of padding.
// The body ends with 8 spare zero bytes: one address gives 20 bytes, of which 4 to 9 hold it.
Bytes MacList(const std::vector<std::array<std::uint8_t, 6>>& macs)
{
    Bytes b(12 + 8 * macs.size());
    if (macs.empty()) b.resize(12);
    Put16(b, 2, static_cast<std::uint32_t>(macs.size()));
    for (std::size_t i = 0; i < macs.size(); ++i) std::memcpy(&b[4 + 8 * i], macs[i].data(), 6);
    b.resize(12 + 8 * macs.size());
    return b;
}
// A multicast address in the IPv4 group range: the lowest bit of the first byte marks it as a
// group. Different last bytes give different groups.
std::array<std::uint8_t, 6> Group(std::uint8_t last) { return {0x01, 0x00, 0x5E, 0x00, 0x01, last}; }
// Assigns queues to an interrupt vector. The vector number counts from the VF's own first vector,
// and bit n of a map stands for the VF's queue n.
struct VectorEntry {
    std::uint16_t vector;
    std::uint16_t rxMap;
    std::uint16_t txMap;
};
// The 16-bit count comes first and entry i starts at byte 2 + 12 * i, with its vector at offset 2
// and its maps at 4 and 6.
Bytes VectorMap(const std::vector<VectorEntry>& entries)
{
    Bytes b(2 + 12 * entries.size());
    Put16(b, 0, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Put16(b, 2 + 12 * i + 2, entries[i].vector);
        Put16(b, 2 + 12 * i + 4, entries[i].rxMap);
        Put16(b, 2 + 12 * i + 6, entries[i].txMap);
    }
    // Adds the length of one more entry in zeros, as the message is one entry longer than its
    // count: two entries give 38 bytes.
    b.resize(14 + 12 * entries.size());
    return b;
}
// Ties RDMA event queues to a vector. 0xFFFF as ceq or aeq means that the entry has no queue of
// that kind.
struct RdmaEntry {
    std::uint32_t vector;
    std::uint16_t ceq;
    std::uint16_t aeq;
    std::uint8_t itr;
};
// Unlike VectorMap, this message has a 32-bit count and no spare entry at its end: two entries
// give 4 + 24 = 28 bytes.
Bytes RdmaMap(const std::vector<RdmaEntry>& entries)
{
    Bytes b(4 + 12 * entries.size());
    Put32(b, 0, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Put32(b, 4 + 12 * i, entries[i].vector);
        Put16(b, 4 + 12 * i + 4, entries[i].ceq);
        Put16(b, 4 + 12 * i + 6, entries[i].aeq);
        b[4 + 12 * i + 8] = entries[i].itr;
    }
    return b;
}

// The register windows a VF's message can reach: the queue and event-queue
// causes, the vector owners and enables, the VF's event-queue causes and the
// vector-map word.
bool InCauseWindows(std::uint64_t offset)
{
    struct Window {
        std::uint64_t first;
        std::uint64_t end;
    };
    // The ends are exclusive. The last window holds one word per VF, at 0x4C00 + 4 * vf, which is
    // written when a vector map is complete.
    const Window windows[] = {{0x140000, 0x142000}, {0x150000, 0x152000}, {0x15C000, 0x15E000}, {0x162000, 0x164000},
                              {0x16A000, 0x16A400}, {0x16B800, 0x16BC00}, {0x4C00, 0x5000}};
    for (const Window& w : windows)
        if (offset >= w.first && offset < w.end) return true;
    return false;
}
// Gives the offsets in the order they were written. The tests turn on RecordWrites first. Writes
// outside the windows are dropped, so an empty result says that no cause, vector or map register
// was touched, not that the exchange wrote nothing at all.
std::vector<std::uint64_t> CauseWrites(const device::registers::RegisterFile& regs)
{
    std::vector<std::uint64_t> found;
    for (const auto& w : regs.Writes())
        if (InCauseWindows(w.offset)) found.push_back(w.offset);
    return found;
}

// The RDMA library bound and active, recording what reaches it.
class BoundRdma : public RdmaMgmt {
public:
    BoundRdma(AdapterContext* adapter, ProductRdmaQel* product) : RdmaMgmt(adapter, product) { m_bound = TRUE; }
    // This body runs before the base class's destructor, which therefore finds the library no
    // longer bound.
    ~BoundRdma() override { m_bound = FALSE; }
    BOOLEAN IsRdmaActive() const override { return TRUE; }
    // Copies the bytes, so that a test can look at them after the call has returned. The VF number
    // is the device-wide one, that is the PF's vf_base_id plus the VF's own number.
    void ReceiveVfChannelMessage(const UCHAR* message, ULONG length, ULONG deviceVfNumber) override
    {
        received.push_back({Bytes(message, message + length), deviceVfNumber});
    }
    struct Received {
        Bytes bytes;
        ULONG deviceVf;
    };
    std::vector<Received> received;
};

// Brings up an adapter with a NIC switch, hands out VFs with a vPort each, and exchanges raw
// messages with the PF through the firmware model. Replaced members of the adapter are put back in
// TearDown, so the adapter is taken down with the objects it created itself.
class VfMailboxTest : public AdapterBench {
protected:
    explicit VfMailboxTest(host::HostOptions options = {}) : AdapterBench(std::move(options)) {}
    // Each test calls this itself, as its first step. The keywords have to be in place before the
    // adapter initializes, and the switch limits have to be replaced before the switch is created
    // under them.
    void Start()
    {
        keywords = {
            {"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}, {"*Sriov", 1}, {"*SriovPreferred", 1}};
        subkeyKeywords["NicSwitches\\0"] = {{"*NumVFs", kVfs}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        a = Object();
        // The adapter's own object is kept for TearDown; the replacement belongs to the fixture.
        own = a->SwitchMgmt;
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, kVfs, kVPorts);
        a->SwitchMgmt = limits.get();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
        nic = std::make_unique<Scripts>(*oids);
        vfs = std::make_unique<host::SriovScripts>(*oids);
        Scripts::Switch s;
        // Fewer than the kVfs the limits allow. The default vPort takes the number of queue pairs
        // that the main VSI already has.
        s.numVfs = 4;
        s.defaultVPortQueuePairs = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
        ASSERT_EQ(nic->CreateSwitch(s).status, NDIS_STATUS_SUCCESS);
    }
    // Undoes Start in reverse. If Start failed before it set the adapter pointer there is nothing
    // to undo here, and the early return avoids using a null pointer.
    void TearDown() override
    {
        if (a == nullptr) return;
        if (rdma) {
            // The adapter gets its own pointer back before the bound object is destroyed; the
            // other order would leave it pointing at freed memory.
            a->RdmaMgmt = ownRdma;
            rdma.reset();
        }
        // Both script objects were built on the OidClient, so they go before it.
        vfs.reset();
        nic.reset();
        oids.reset();
        a->SwitchMgmt = own;
        // A pause is due only from the running state; a test may have ended in another one.
        if (a->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }
    // Creating the vPort for the allocated VF is what gives the VF its VSI and queue pairs;
    // without it the PF does not answer the VF. The checks are EXPECTs because a gtest ASSERT
    // cannot be used in a function that returns a value.
    USHORT AttachedVf(ULONG vPortId, ULONG pairs = 2)
    {
        const Answer allocated = vfs->AllocateVf();
        EXPECT_EQ(allocated.status, NDIS_STATUS_SUCCESS);
        const USHORT vf = host::SriovScripts::AllocatedVf(allocated);
        Scripts::VPort v;
        v.id = vPortId;
        v.function = vf;
        v.queuePairs = pairs;
        EXPECT_EQ(nic->CreateVPort(v).status, NDIS_STATUS_SUCCESS);
        return vf;
    }
    // Call it after Start and at most once in a test: a second call would store the replacement as
    // the adapter's own object, and TearDown would then put the wrong one back.
    void BindRdma()
    {
        ownRdma = a->RdmaMgmt;
        rdma = std::make_unique<BoundRdma>(a, a->ProductRdma);
        a->RdmaMgmt = rdma.get();
    }
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::MailboxModel& Box() { return *device::fw::FindMailboxModel(Fw()); }
    device::registers::RegisterFile& Regs() { return host.Device().Function(0).Registers(); }
    void Run(sim::VTime ns) { host.Sim().RunFor(ns); }
    SingleRootIoVirtualizationQel* Sriov() { return static_cast<SingleRootIoVirtualizationQel*>(a->SrIov); }
    VirtualStationInterfaceData* VsiOf(USHORT vf) { return a->VsiMgmt->GetVsiByVfId(vf); }

    // What VF `vf` received for one raw message of `sender`.
    std::vector<VfMessage> Exchange(USHORT sender, std::uint32_t opcode, const Bytes& body, USHORT vf)
    {
        // Emptying the mailboxes first means that what is read below was sent after this message
        // was posted. Sender and reader are separate parameters so that a test can look for an
        // answer in a mailbox other than the sender's.
        Box().Clear();
        EXPECT_TRUE(Fw().SendVfMessage(0, sender, opcode, body));
        // The PF works only while simulated time runs; 20 ms covers taking the message, handling
        // it and delivering the reply.
        Run(20 * sim::kNsPerMs);
        const auto& box = Box().Received(0, vf);
        // A copy, because the next Exchange clears the mailbox.
        return {box.begin(), box.end()};
    }
    // The one reply to a VF's message (an empty body and status 0xDEAD when
    // none came).
    VfMessage Ask(USHORT vf, std::uint32_t opcode, const Bytes& body = {})
    {
        std::vector<VfMessage> got = Exchange(vf, opcode, body, vf);
        // More than one message is allowed, since a link event can follow the reply to an enable.
        // The reply comes first and is the one returned.
        EXPECT_GE(got.size(), 1u) << "opcode " << opcode;
        if (got.empty()) {
            VfMessage none;
            // Equal to neither success nor one of the failure statuses, so a caller's status check
            // fails as well.
            none.status = 0xDEAD;
            return none;
        }
        EXPECT_EQ(got[0].opcode, opcode);
        return got[0];
    }
    // A VF at 1.1 with its resources, two configured pairs, its vectors and
    // its queues on.
    void Bring(USHORT vf, std::uint32_t caps = 0)
    {
        ASSERT_EQ(Ask(vf, VfMsgVersion, Version(1, 1)).status, 0u);
        Bytes request(4);
        Put32(request, 0, caps);
        ASSERT_EQ(Ask(vf, VfMsgGetResources, request).status, 0u);
        ASSERT_EQ(Ask(vf, VfMsgConfigQueuePairs, Pairs(2)).status, 0u);
        ASSERT_EQ(Ask(vf, VfMsgMapVectors, VectorMap({{0, 0, 0}, {1, 0x3, 0x3}})).status, 0u);
    }

    // Stays null until Start has the adapter running, which TearDown relies on.
    AdapterContextQel* a = nullptr;
    SwitchMgmt* own = nullptr;
    // Set by BindRdma and meaningful only while rdma is not null.
    RdmaMgmt* ownRdma = nullptr;
    std::unique_ptr<BoundRdma> rdma;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<Scripts> nic;
    std::unique_ptr<host::SriovScripts> vfs;
};

// Walks one VF through three states, never negotiated, 1.1 and 1.0, since the version kept decides
// both the length of the resource request and how much of the reply is filled.
TEST_F(VfMailboxTest, TheVersionIsTheOneKeptAndTheResourceReplyFollowsIt)
{
    Start();
    const USHORT vf = AttachedVf(3);
    // Never negotiated: an empty request, only bytes 0-5 filled.
    VfMessage r = Ask(vf, VfMsgGetResources);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.body.size(), 36u);
    EXPECT_EQ(Get16(r.body, 0), 1u);
    EXPECT_EQ(Get16(r.body, 2), 2u) << "the vPort's pairs";
    ULONG first = 0;
    const USHORT vectors = Sriov()->GetVfVectorRange(vf, &first);
    EXPECT_GT(vectors, 1u);
    EXPECT_EQ(Get16(r.body, 4), vectors);
    // The short reply fills the VSI count, the queue pairs and the vectors; the other 30 bytes
    // have to be sent as zeros and not as leftovers of the buffer.
    for (std::size_t i = 6; i < 36; ++i) EXPECT_EQ(r.body[i], 0u) << i;
    EXPECT_EQ(Ask(vf, VfMsgGetResources, Bytes(4)).status, kStatusInvalid) << "4 bytes only at 1.1";

    // 2.0 is kept as 1.1, and the VF is told so.
    r = Ask(vf, VfMsgVersion, Version(2, 0));
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, Version(1, 1));
    // At 1.1 the rule turns round: the empty request that was answered before is refused, and the
    // 4-byte one is required.
    EXPECT_EQ(Ask(vf, VfMsgGetResources).status, kStatusInvalid);
    Bytes request(4);
    // Four capabilities are asked for and two of them granted: 0x80 and 0x02000000 come back, 0x2
    // and 0x4 do not. With the two bits that are set regardless, the reply carries 0x02080081.
    Put32(request, 0, 0x80 | 0x02000000 | 0x2 | 0x4);
    r = Ask(vf, VfMsgGetResources, request);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.body.size(), 36u);
    Bytes golden(36, 0);
    Put16(golden, 0, 1);
    Put16(golden, 2, 2);
    Put16(golden, 4, vectors);
    Put32(golden, 8, 0x00080001 | 0x80 | 0x02000000);  // no RDMA here
    Put32(golden, 12, 40);
    Put32(golden, 16, 64);
    Put16(golden, 20, VsiOf(vf)->GetHwNumber());
    Put16(golden, 22, 2);
    Put32(golden, 24, 6);
    std::memcpy(&golden[30], Sriov()->GetVfRecord(vf)->GetData()->CurrentMacAddress, 6);
    // Comparing all 36 bytes also checks that the bytes no field covers, 6-7 and 28-29, are zero.
    EXPECT_EQ(r.body, golden);
    EXPECT_EQ(std::memcmp(VsiOf(vf)->GetExtendedParameters(), golden.data(), 36), 0) << "kept in the VSI";

    // 1.0 stays 1.0: the short reply again, nothing kept anew.
    r = Ask(vf, VfMsgVersion, Version(1, 0));
    EXPECT_EQ(r.body, Version(1, 0));
    r = Ask(vf, VfMsgGetResources);
    ASSERT_EQ(r.body.size(), 36u);
    for (std::size_t i = 6; i < 36; ++i) EXPECT_EQ(r.body[i], 0u) << i;
}

TEST_F(VfMailboxTest, RepliesCarryNoByteOfAnEarlierMessage)
{
    Start();
    const USHORT vf = AttachedVf(3);
    // A long message fills the work item's buffer with 0xEE first.
    EXPECT_EQ(Ask(vf, 32, Bytes(272, 0xEE)).status, kStatusNotHandled);
    VfMessage r = Ask(vf, VfMsgGetResources);
    ASSERT_EQ(r.body.size(), 36u);
    for (std::size_t i = 6; i < 36; ++i) EXPECT_EQ(r.body[i], 0u) << i;
    EXPECT_EQ(Ask(vf, 32, Bytes(272, 0xEE)).status, kStatusNotHandled);
    r = Ask(vf, VfMsgGetStats, Bytes(12, 0xEE));
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.body.size(), 112u);
    // Bytes 40-47 and 80-111 belong to no counter of this reply, so a leftover 0xEE from the long
    // message would show there.
    for (std::size_t i = 40; i < 48; ++i) EXPECT_EQ(r.body[i], 0u) << i;
    for (std::size_t i = 80; i < 112; ++i) EXPECT_EQ(r.body[i], 0u) << i;
}

TEST_F(VfMailboxTest, TheStatisticsReplyCarriesTheVsiCountersInItsOrder)
{
    Start();
    const USHORT vf = AttachedVf(3);
    using device::registers::vsi::Counter;
    const std::uint16_t hw = VsiOf(vf)->GetHwNumber();
    device::registers::VsiRegisters& counters = host.Device().Vsis(0);
    const Counter order[] = {Counter::RxBytes,     Counter::RxUnicast,   Counter::RxMulticast,
                             Counter::RxBroadcast, Counter::RxDiscards,  Counter::TxBytes,
                             Counter::TxUnicast,   Counter::TxMulticast, Counter::TxBroadcast};
    // The place of each counter in the reply, in 8-byte steps. Slot 5 is skipped: TxBytes, the
    // sixth in order, is in slot 6, at bytes 48 to 55.
    const std::size_t slot[] = {0, 1, 2, 3, 4, 6, 7, 8, 9};
    VfMessage before = Ask(vf, VfMsgGetStats, Bytes(12));
    // Each counter moves by a different amount, 100 to 108, so two counters swapped in the reply
    // would be noticed. Differences from the earlier reply are compared because the counters need
    // not start at zero.
    for (std::size_t i = 0; i < 9; ++i) counters.Advance(hw, order[i], 100 + i);
    VfMessage r = Ask(vf, VfMsgGetStats, Bytes(12));
    ASSERT_EQ(r.body.size(), 112u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(Get64(r.body, 8 * slot[i]) - Get64(before.body, 8 * slot[i]), 100 + i) << i;
    EXPECT_EQ(Get64(r.body, 40), 0u);
    EXPECT_EQ(Get64(r.body, 80), 0u);
    EXPECT_EQ(Get64(r.body, 88), 0u);
}

TEST_F(VfMailboxTest, EdgeCasesOfTheOpcodesAndMessagesTheProtocolDropsUnanswered)
{
    Start();
    const USHORT vf = AttachedVf(3);
    // The link event goes from the PF to a VF, so as a request it is invalid. Opcode 14 below is
    // known but not handled and gets the other status, while 16 is unknown and invalid again.
    EXPECT_EQ(Ask(vf, VfMsgLinkEvent, Bytes(16)).status, kStatusInvalid);
    EXPECT_EQ(Ask(vf, 14, Bytes(4)).status, kStatusNotHandled);
    EXPECT_EQ(Ask(vf, 16).status, kStatusInvalid);
    EXPECT_EQ(Ask(vf, VfMsgAddVlan,
                  [] {
                      Bytes b(8);
                      Put16(b, 2, 1);
                      return b;
                  }())
                  .status,
              0u);
    EXPECT_EQ(Ask(vf, VfMsgGetHashCaps).status, 0u);
    EXPECT_TRUE(Ask(vf, VfMsgGetHashCaps).body.empty());
    Bytes key(44);
    // The key's length is at byte 2 and the body is 5 bytes longer than the key: 44 for 39 bytes,
    // 45 for 40. The body is well formed, so the refusal is about the key length, which has to be
    // the 40 the resource reply names.
    Put16(key, 2, 39);
    EXPECT_EQ(Ask(vf, VfMsgSetRssKey, key).status, kStatusNotHandled);
    Bytes good(45);
    Put16(good, 2, 40);
    EXPECT_EQ(Ask(vf, VfMsgSetRssKey, good).status, 0u);
    // A failed reply status carries no payload.
    EXPECT_TRUE(Ask(vf, VfMsgSetRssKey, key).body.empty());

    // A VF without a VSI, and VF numbers the PF does not have: no answer
    // anywhere, and nothing indexed by them.
    EXPECT_TRUE(Exchange(2, VfMsgVersion, Version(1, 1), 2).empty());
    for (USHORT hostile : {USHORT{300}, USHORT{kVfs}, USHORT{0xFFFF}}) {
        EXPECT_TRUE(Exchange(hostile, VfMsgVersion, Version(1, 1), hostile).empty()) << hostile;
        // The answer must not have gone to the attached VF instead.
        EXPECT_TRUE(Box().Received(0, vf).empty());
    }
    EXPECT_EQ(Box().Refused(), 0u) << "nothing was sent to a VF the device refuses";
}

TEST_F(VfMailboxTest, QueueBlocksOutsideWhatTheDeviceHoldsAreRefusedAndChangeNothing)
{
    Start();
    const USHORT vf = AttachedVf(3);
    ASSERT_EQ(Ask(vf, VfMsgVersion, Version(1, 1)).status, 0u);
    struct Case {
        const char* what;
        RxBlock rx;
    };
    // Starts from a valid block and changes one thing, so each case fails for the reason in its
    // name.
    auto rx = [](auto change) {
        RxBlock b;
        change(b);
        return b;
    };
    // The limits come from the widths of the device's fields. A data buffer of 128 * 128 is 128
    // units, one more than 7 bits hold. A maximum packet of 0x14000 is cut to its low 16 bits,
    // 0x4000 or 16384, one more than 14 bits hold.
    const Case cases[] = {
        {"ring length 127", rx([](RxBlock& b) { b.ringLength = 127; })},
        {"ring length 4097", rx([](RxBlock& b) { b.ringLength = 4097; })},
        {"queue 2 of 2", rx([](RxBlock& b) { b.index = 2; })},
        {"ring 0", rx([](RxBlock& b) { b.ring = 0; })},
        {"unaligned ring", rx([](RxBlock& b) { b.ring = 0x10000040; })},
        {"data buffer 0", rx([](RxBlock& b) { b.dataBuffer = 0; })},
        {"data buffer 127", rx([](RxBlock& b) { b.dataBuffer = 127; })},
        {"data buffer past 7 bits", rx([](RxBlock& b) { b.dataBuffer = 128 * 128; })},
        {"maximum packet past the port's frame", rx([](RxBlock& b) { b.maxPacket = 9800; })},
        {"maximum packet past 14 bits (low 16 bits)", rx([](RxBlock& b) { b.maxPacket = 0x14000; })},
        {"header split 2048", rx([](RxBlock& b) { b.headerSplit = 2048; })},
    };
    ReceiveData* queue = VsiOf(vf)->GetQueues()->GetRxQueueAt(0);
    ASSERT_NE(queue, nullptr);
    const ULONG64 ringBefore = queue->GetRingPhysicalAddress();
    for (const Case& c : cases) {
        Bytes b;
        PutRx(b, 0, c.rx);
        EXPECT_EQ(Ask(vf, VfMsgConfigRxQueue, b).status, kStatusNotHandled) << c.what;
        // A refusal has to come before anything is stored, otherwise the queue would keep half of
        // a bad block.
        EXPECT_EQ(queue->GetRingPhysicalAddress(), ringBefore) << c.what;
    }
    // The edges that fit.
    for (auto change : {+[](RxBlock& b) { b.ringLength = 128; }, +[](RxBlock& b) { b.ringLength = 4096; },
                        +[](RxBlock& b) { b.headerSplit = 1984; }, +[](RxBlock& b) { b.dataBuffer = 127 * 128; },
                        +[](RxBlock& b) { b.maxPacket = 0x10000 + 1518; }}) {
        RxBlock block;
        change(block);
        Bytes b;
        PutRx(b, 0, block);
        EXPECT_EQ(Ask(vf, VfMsgConfigRxQueue, b).status, 0u);
        EXPECT_EQ(queue->GetRingPhysicalAddress(), block.ring);
    }
    // The last accepted block asked for 0x10000 + 1518; what is kept is the low half, 1518, so the
    // value checked and the value stored are the same.
    const QueuePairRecord* record = a->QueuePairMgmt->GetQueuePairRecord(queue->m_queueIndex);
    EXPECT_EQ(record->maxPacketSize, 1518u) << "the low 16 bits";

    TxQ* tx = VsiOf(vf)->GetQueues()->GetTxQueueAt(1);
    const ULONG64 txRingBefore = tx->m_descriptorRingPhysical;
    // The plus sign turns each lambda into a plain function pointer, which gives the list a single
    // element type. Queue 1 is the target, except in the last case, whose index 5 is past the VF's
    // two queues.
    for (auto change : {+[](TxBlock& b) { b.ringLength = 64; }, +[](TxBlock& b) { b.ring = 0x20000001; },
                        +[](TxBlock& b) { b.ring = 0; }, +[](TxBlock& b) { b.index = 5; }}) {
        TxBlock block;
        block.index = 1;
        change(block);
        Bytes b;
        PutTx(b, 0, block);
        EXPECT_EQ(Ask(vf, VfMsgConfigTxQueue, b).status, kStatusNotHandled);
        EXPECT_EQ(tx->m_descriptorRingPhysical, txRingBefore);
    }
    // The same block without a change is accepted, which shows that the refusals above were due to
    // the changed field.
    TxBlock block;
    block.index = 1;
    Bytes b;
    PutTx(b, 0, block);
    EXPECT_EQ(Ask(vf, VfMsgConfigTxQueue, b).status, 0u);
    EXPECT_EQ(tx->m_descriptorRingPhysical, block.ring);
    EXPECT_EQ(tx->m_descriptorCount, 512u);
}

TEST_F(VfMailboxTest, QueuesStartOnlyWithTheirRingsAndARunningQueueKeepsItsRing)
{
    Start();
    const USHORT vf = AttachedVf(3);
    ASSERT_EQ(Ask(vf, VfMsgVersion, Version(1, 1)).status, 0u);
    // Pair 0 only; pair 1 has no ring.
    ASSERT_EQ(Ask(vf, VfMsgConfigQueuePairs, Pairs(1)).status, 0u);
    VirtualStationInterfaceQueues* queues = VsiOf(vf)->GetQueues();
    // Pair 1 is selected too but has no ring, so the whole request fails. The rings of all
    // selected queues are checked before the first one starts, which is why queue 0 is not running
    // either.
    EXPECT_EQ(Ask(vf, VfMsgEnableQueues, Selection(0x3, 0x3)).status, kStatusNotHandled);
    EXPECT_NE(queues->GetTxQueueAt(1)->m_queueState, QueueState::Running);
    EXPECT_NE(queues->GetRxQueueAt(0)->m_queueState, QueueState::Running) << "nothing started";

    Box().Clear();
    // Exchange and not Ask, because the second message matters here as well.
    std::vector<VfMessage> got = Exchange(vf, VfMsgEnableQueues, Selection(0x1, 0x1), vf);
    ASSERT_EQ(got.size(), 2u) << "the reply, then the link event";
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[1].opcode, static_cast<std::uint32_t>(VfMsgLinkEvent));
    EXPECT_EQ(got[1].body.size(), 16u);
    EXPECT_EQ(Get32(got[1].body, 0), 1u);
    EXPECT_EQ(a->VsiMgmt->GetVsiState(a->VsiMgmt->GetVsiIndexByVfId(vf)), VsiState::QueuesStarted);
    EXPECT_EQ(queues->GetTxQueueAt(0)->m_queueState, QueueState::Running);
    EXPECT_EQ(queues->GetRxQueueAt(0)->m_queueState, QueueState::Running);

    // Running queues keep their rings.
    Bytes pairs = Pairs(1);
    // Byte 16 is the transmit ring address of pair 0: 8 bytes of header and offset 8 within the
    // block. A running queue may be using its ring, so the PF must not move it.
    Put64(pairs, 8 + 8, 0x30000000);
    EXPECT_EQ(Ask(vf, VfMsgConfigQueuePairs, pairs).status, kStatusNotHandled);
    EXPECT_EQ(queues->GetRxQueueAt(0)->GetRingPhysicalAddress(), 0x10000000u);
    TxBlock tx;
    tx.ring = 0x30000000;
    Bytes b;
    PutTx(b, 0, tx);
    EXPECT_EQ(Ask(vf, VfMsgConfigTxQueue, b).status, kStatusNotHandled);
    EXPECT_EQ(queues->GetTxQueueAt(0)->m_descriptorRingPhysical, 0x20000000u);

    EXPECT_EQ(Ask(vf, VfMsgDisableQueues, Selection(0x1, 0x1)).status, 0u);
    EXPECT_EQ(a->VsiMgmt->GetVsiState(a->VsiMgmt->GetVsiIndexByVfId(vf)), VsiState::QueuesStopped);
}

TEST_F(VfMailboxTest, VectorsBeyondTheVfsOwnTouchNoRegister)
{
    Start();
    const USHORT vf = AttachedVf(3);
    ASSERT_EQ(Ask(vf, VfMsgVersion, Version(1, 1)).status, 0u);
    // A vector map is checked against the vector count in the resource block that this request
    // makes the PF keep. The 4-byte form needs version 1.1, hence the order of the two requests.
    ASSERT_EQ(Ask(vf, VfMsgGetResources, Bytes(4)).status, 0u);
    ULONG first = 0;
    const USHORT vectors = Sriov()->GetVfVectorRange(vf, &first);
    ASSERT_GT(vectors, 2u);
    Regs().RecordWrites(true);
    // Vectors are numbered from 0, so the count itself is the first number past the end.
    for (std::uint16_t bad : {std::uint16_t{0xFFFF}, vectors}) {
        // The bad entry comes second, behind a valid one, so a PF that wrote entries while still
        // checking the list would leave a write behind.
        EXPECT_EQ(Ask(vf, VfMsgMapVectors, VectorMap({{1, 0x1, 0x1}, {bad, 0x2, 0x2}})).status, kStatusNotHandled);
        EXPECT_TRUE(CauseWrites(Regs()).empty()) << "vector " << bad << ": no entry is written";
    }
    // More entries than its resources name.
    std::vector<VectorEntry> many(vectors + 1u, VectorEntry{1, 0, 0});
    EXPECT_EQ(Ask(vf, VfMsgMapVectors, VectorMap(many)).status, kStatusNotHandled);
    EXPECT_TRUE(CauseWrites(Regs()).empty());

    // The last vector, and vector 0 skipped; a one-way bit is no failure.
    const std::uint16_t last = static_cast<std::uint16_t>(vectors - 1);
    // Vector 0 names both pairs but is passed over. The last vector then takes receive queue 0 and
    // transmit queues 0 and 1, so receive queue 1 must stay without an enabled cause.
    EXPECT_EQ(Ask(vf, VfMsgMapVectors, VectorMap({{0, 0x3, 0x3}, {last, 0x1, 0x3}})).status, 0u);
    VirtualStationInterfaceQueues* queues = VsiOf(vf)->GetQueues();
    // The cause registers are indexed by the device's queue number, not by the VF's own, so the
    // numbers are translated first. The low 11 bits of a register hold the vector.
    const ULONG rx0 = queues->GetRxQueueAt(0)->m_hwQueueIndex;
    const ULONG tx1 = queues->GetTxQueueAt(1)->m_hwQueueIndex;
    EXPECT_EQ(Regs().Peek(kQelRxQueueCause + 4 * rx0) & 0x7FF, last);
    EXPECT_EQ(Regs().Peek(kQelTxQueueCause + 4 * tx1) & 0x7FF, last);
    EXPECT_EQ(Regs().Peek(kQelRxQueueCause + 4 * queues->GetRxQueueAt(1)->m_hwQueueIndex) & kQelCauseEnable, 0u);
    bool done = false;
    for (const auto& w : Regs().Writes()) done = done || (w.offset == 0x4C00 + 4u * vf && w.value == 0);
    EXPECT_TRUE(done) << "the map's end is written";
    Regs().RecordWrites(false);

    // Without a resource block (never 1.1) every map with entries fails.
    const USHORT other = AttachedVf(4);
    EXPECT_EQ(Ask(other, VfMsgMapVectors, VectorMap({{0, 0, 0}})).status, kStatusNotHandled);
}

TEST_F(VfMailboxTest, RdmaVectorMapsCheckEveryEntryFirstAndUnmapExactlyWhatTheyMap)
{
    Start();
    const USHORT vf = AttachedVf(3);
    ULONG first = 0;
    const USHORT vectors = Sriov()->GetVfVectorRange(vf, &first);
    ASSERT_GT(vectors, 2u);
    // Without the RDMA library bound: answered success, nothing run.
    Regs().RecordWrites(true);
    EXPECT_EQ(Ask(vf, VfMsgMapRdmaVectors, RdmaMap({{1, 0x1800, 0xFFFF, 0}})).status, 0u);
    EXPECT_TRUE(CauseWrites(Regs()).empty());

    BindRdma();
    // Each list starts with a valid entry and fails on its second: event queue 0x1800, ITR index
    // 0xFF, an event queue equal to the vector count, vector 0, and a vector equal to the vector
    // count.
    const std::vector<RdmaEntry> hostile[] = {
        {{1, 0, 0xFFFF, 1}, {1, 0x1800, 0xFFFF, 0}},  {{1, 0, 0xFFFF, 1}, {1, 0, 0, 0xFF}},
        {{1, 0, 0xFFFF, 1}, {1, vectors, 0xFFFF, 0}}, {{1, 0, 0xFFFF, 1}, {0, 0, 0xFFFF, 0}},
        {{1, 0, 0xFFFF, 1}, {vectors, 0xFFFF, 0, 0}},
    };
    for (const auto& entries : hostile) {
        EXPECT_EQ(Ask(vf, VfMsgMapRdmaVectors, RdmaMap(entries)).status, kStatusNotHandled);
        EXPECT_TRUE(CauseWrites(Regs()).empty()) << "no entry of a refused map is written";
    }
    // The event-queue registers count from the PF's first vector, while GetVfVectorRange gives a
    // device-wide number, so the PF's base is subtracted.
    const ULONG relativeFirst = first - a->m_hw.func_caps.common_cap.msix_first;
    const std::uint16_t lastCeq = static_cast<std::uint16_t>(vectors - 1);
    EXPECT_EQ(Ask(vf, VfMsgMapRdmaVectors, RdmaMap({{1, 0, 0, 3}, {2, lastCeq, 0xFFFF, 0}})).status, 0u);
    // Vector 1 in the low bits and ITR index 3 from bit 11 make 0x1801, with the enable bit on
    // top.
    EXPECT_EQ(Regs().Peek(kQelCeqCause + 4 * relativeFirst), (1u | (3u << 11) | kQelCauseEnable));
    EXPECT_EQ(Regs().Peek(kQelCeqCause + 4 * (relativeFirst + lastCeq)), (2u | kQelCauseEnable));
    EXPECT_EQ(Regs().Peek(kQelVfAeqCause + 4 * vf) & kQelCauseEnable, kQelCauseEnable);
    for (const auto& w : Regs().Writes()) {
        if (!InCauseWindows(w.offset)) continue;
        // Each write must fall on an event queue within the VF's own range or on the VF's
        // asynchronous event-queue register, since a write elsewhere would change another
        // function's interrupts.
        const bool ceq =
            w.offset >= kQelCeqCause + 4 * relativeFirst && w.offset < kQelCeqCause + 4 * (relativeFirst + vectors);
        EXPECT_TRUE(ceq || w.offset == kQelVfAeqCause + 4u * vf) << std::hex << w.offset;
    }
    // The unmap request has no body, so the PF has to remember which event queues the earlier map
    // set up.
    EXPECT_EQ(Ask(vf, VfMsgUnmapRdmaVectors).status, 0u);
    EXPECT_EQ(Regs().Peek(kQelCeqCause + 4 * relativeFirst) & kQelCauseEnable, 0u);
    EXPECT_EQ(Regs().Peek(kQelCeqCause + 4 * (relativeFirst + lastCeq)) & kQelCauseEnable, 0u);
    EXPECT_EQ(Regs().Peek(kQelVfAeqCause + 4 * vf), 0u);
    Regs().RecordWrites(false);
}

TEST_F(VfMailboxTest, RdmaChannelMessagesGoToTheLibraryUnansweredAndItsRepliesAreBounded)
{
    Start();
    const USHORT vf = AttachedVf(3);
    EXPECT_TRUE(Exchange(vf, VfMsgRdma, {1, 2, 3}, vf).empty()) << "RDMA not active: dropped";
    BindRdma();
    EXPECT_TRUE(Exchange(vf, VfMsgRdma, {1, 2, 3}, vf).empty());
    ASSERT_EQ(rdma->received.size(), 1u);
    EXPECT_EQ(rdma->received[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(rdma->received[0].deviceVf, a->m_hw.func_caps.vf_base_id + vf);

    const ULONG base = a->m_hw.func_caps.vf_base_id;
    const UCHAR message[] = {9, 8, 7};
    NTSTATUS status[4] = {};
    Box().Clear();
    // The calls are made on a simulated NDIS thread and their results kept, to be checked after it
    // is done.
    host.CallOnNdisThread("rdma replies", [&] {
        status[0] = Sriov()->RdmaPeerSendToVf(base + vf, message, sizeof(message));
        status[1] = Sriov()->RdmaPeerSendToVf(base + 300, message, sizeof(message));
        // With a base of 0 there is no number below the VFs' range, so the expected status is
        // filled in and the check still holds.
        status[2] = base > 0 ? Sriov()->RdmaPeerSendToVf(base - 1, message, sizeof(message)) : STATUS_INVALID_PARAMETER;
        status[3] = Sriov()->RdmaPeerSendToVf(base + vf, message, 0);
    });
    EXPECT_EQ(status[0], STATUS_SUCCESS);
    EXPECT_EQ(status[1], STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status[2], STATUS_INVALID_PARAMETER);
    EXPECT_EQ(status[3], STATUS_INVALID_PARAMETER);
    // Of the four sends only the first may arrive: the others name a VF past the end or before the
    // start of the range, or carry no bytes.
    ASSERT_EQ(Box().Received(0, vf).size(), 1u);
    EXPECT_EQ(Box().Received(0, vf)[0].opcode, static_cast<std::uint32_t>(VfMsgRdma));
    EXPECT_EQ(Box().Received(0, vf)[0].body, (Bytes{9, 8, 7}));
    EXPECT_EQ(Box().Refused(), 0u);
}

TEST_F(VfMailboxTest, MulticastFiltersKeepThePortVlanAndTheHostsFilterAndStopAtTheCap)
{
    Start();
    const USHORT vf = AttachedVf(3);
    VirtualStationInterfaceData* vsi = VsiOf(vf);
    VirtualStationInterfaceFilters* filters = vsi->m_filters;
    // The host's filter for the VF: its MAC on port VLAN 100.
    const UCHAR hostMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    host.CallOnNdisThread("host filter", [&] {
        VsiFilterEntry entry = {};
        entry.filterId = 77;
        entry.isMac = 1;
        std::memcpy(entry.mac, hostMac, 6);
        entry.vlanId = 100;
        ASSERT_NE(filters->AddFilterEntry(&entry), nullptr);
        filters->ApplyFilters();
        filters->AddVlan(vsi->GetNdisVPortId(), 100);
    });
    ASSERT_EQ(vsi->GetPortVlanId(), 100u);
    // The counts after the host's setup are the baseline: once the VF's own filters are gone, both
    // must be back at these values.
    const ULONG hostEntries = filters->GetFilterCount();
    ASSERT_NE(filters->FindVlanFilterEntry(100), nullptr);
    const USHORT hostReferences = filters->FindVlanFilterEntry(100)->refCount;

    // Its own address, an existing address, a unicast address and a new
    // group: only the group is added, and the VF is told -5.
    std::array<std::uint8_t, 6> own{};
    std::memcpy(own.data(), Sriov()->GetVfRecord(vf)->GetData()->PermanentMacAddress, 6);
    std::array<std::uint8_t, 6> hostAddress{};
    std::memcpy(hostAddress.data(), hostMac, 6);
    // The list is not all or nothing: the addresses the VF may not add are passed over, the group
    // is added, and the status reports that something was refused.
    EXPECT_EQ(Ask(vf, VfMsgAddMac, MacList({own, hostAddress, {0x02, 9, 9, 9, 9, 9}, Group(1)})).status,
              kStatusNotHandled);
    EXPECT_EQ(filters->GetFilterCount(), hostEntries + 1) << "the group; the port VLAN's entry is shared";
    // The group is filtered on VLAN 100 as well, so it takes one more reference on the VLAN's
    // entry. Deleting the group gives back that one reference and leaves the host's.
    EXPECT_EQ(filters->FindVlanFilterEntry(100)->refCount, hostReferences + 1);
    VsiFilterEntry* group = filters->FindVfMailboxEntry(Group(1).data());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->vlanId, 100u) << "the group is received on the port VLAN";
    EXPECT_EQ(vsi->GetPortVlanId(), 100u);

    // Deleting the host's address is refused; deleting the group keeps the
    // port VLAN and the host's filter.
    EXPECT_EQ(Ask(vf, VfMsgDelMac, MacList({hostAddress})).status, kStatusNotHandled);
    EXPECT_NE(filters->FindFilterEntry(77), nullptr);
    EXPECT_EQ(Ask(vf, VfMsgDelMac, MacList({Group(1)})).status, 0u);
    EXPECT_EQ(filters->FindVfMailboxEntry(Group(1).data()), nullptr);
    EXPECT_EQ(vsi->GetPortVlanId(), 100u);
    EXPECT_NE(filters->FindFilterEntry(77), nullptr);
    EXPECT_TRUE(filters->IsVlanFilterApplied(100)) << "the host's VLAN reference stays";
    EXPECT_EQ(filters->FindVlanFilterEntry(100)->refCount, hostReferences);
    EXPECT_EQ(filters->GetFilterCount(), hostEntries);

    // Endless adds stop at 16; the entries before the one past the cap stay.
    std::vector<std::array<std::uint8_t, 6>> groups;
    // These 15 groups, with last bytes 10 to 24, leave room for one more. In the next list
    // Group(40) becomes the 16th and stays, and Group(41) is refused.
    for (std::uint8_t i = 0; i < 15; ++i) groups.push_back(Group(static_cast<std::uint8_t>(10 + i)));
    EXPECT_EQ(Ask(vf, VfMsgAddMac, MacList(groups)).status, 0u);
    EXPECT_EQ(Ask(vf, VfMsgAddMac, MacList({Group(40), Group(41)})).status, kStatusNotHandled);
    EXPECT_EQ(filters->CountVfMailboxEntries(), 16u);
    EXPECT_NE(filters->FindVfMailboxEntry(Group(40).data()), nullptr);
    EXPECT_EQ(filters->FindVfMailboxEntry(Group(41).data()), nullptr);
    EXPECT_EQ(Ask(vf, VfMsgAddMac, MacList({Group(42)})).status, kStatusNotHandled);
    // The cap counts the entries held at the moment, not the adds made: deleting one goes from 16
    // to 15, so the next add fits.
    EXPECT_EQ(Ask(vf, VfMsgDelMac, MacList({Group(40)})).status, 0u);
    EXPECT_EQ(Ask(vf, VfMsgAddMac, MacList({Group(42)})).status, 0u) << "room again";
}

TEST_F(VfMailboxTest, AResetIsAnsweredAtOnceWhileOtherVfsGoOn)
{
    Start();
    const USHORT first = AttachedVf(3);
    const USHORT second = AttachedVf(4);
    device::registers::VfRegisters& registers = host.Device().Vfs(0);
    const std::uint32_t resets = registers.ResetsStarted(first);
    Box().Clear();
    // Both messages are posted before time runs, so the second VF's waits behind the reset. A PF
    // that held up its mailbox until the reset ended would not answer it in the 20 ms.
    ASSERT_TRUE(Fw().SendVfMessage(0, first, VfMsgReset, {}));
    ASSERT_TRUE(Fw().SendVfMessage(0, second, VfMsgVersion, Version(1, 1)));
    Run(20 * sim::kNsPerMs);
    ASSERT_EQ(Box().Received(0, first).size(), 1u);
    EXPECT_EQ(Box().Received(0, first)[0].status, 0u);
    EXPECT_LT(Box().Received(0, first)[0].body.size(), 1u);
    ASSERT_EQ(Box().Received(0, second).size(), 1u) << "the next VF's message was served";
    EXPECT_EQ(registers.ResetsStarted(first), resets + 1);
    // The reply does not wait for the end of the reset, so more time is given before the VF is
    // expected to be active again.
    Run(sim::kNsPerSec);
    EXPECT_TRUE(registers.Active(first)) << "the work item ended the reset";
}

TEST_F(VfMailboxTest, AZeroByteMessageDeferredFromTheTimerPathIsAnswered)
{
    Start();
    const USHORT vf = AttachedVf(3);
    Box().Clear();
    // The message is posted as a bare event on the admin queue, not the mailbox queue, with the VF
    // number as return value, the opcode in the cookie and no body.
    device::fw::Event event;
    event.opcode = device::fw::op::kMessageFromVf;
    event.returnValue = vf;
    event.cookieHigh = VfMsgGetHashCaps;
    ASSERT_TRUE(Fw().PostEvent(0, device::fw::QueueKind::Admin, event));
    event.cookieHigh = VfMsgGetResources;
    ASSERT_TRUE(Fw().PostEvent(0, device::fw::QueueKind::Admin, event));
    // Long enough for several of the watchdog's one-second ticks, which take these events and pass
    // them on to be answered.
    Run(3 * sim::kNsPerSec);
    const auto& box = Box().Received(0, vf);
    // Both messages are answered, in the order they were posted, and the second reply has the
    // short, zero-filled form because no version was negotiated.
    ASSERT_EQ(box.size(), 2u);
    EXPECT_EQ(box[0].opcode, static_cast<std::uint32_t>(VfMsgGetHashCaps));
    EXPECT_EQ(box[0].status, 0u);
    EXPECT_EQ(box[1].status, 0u);
    ASSERT_EQ(box[1].body.size(), 36u);
    for (std::size_t i = 6; i < 36; ++i) EXPECT_EQ(box[1].body[i], 0u) << i;
}

// The statistics read of the mailbox and the watchdog's refresh of the VF's
// counters under random preemption: every advance is counted once.
host::HostOptions Preempting()
{
    host::HostOptions options;
    options.simulation.preemptionOneIn = 3;
    return options;
}
// The same fixture with random preemption, so that the scheduler may switch threads in the middle
// of a counter update.
class VfMailboxRaceTest : public VfMailboxTest {
protected:
    VfMailboxRaceTest() : VfMailboxTest(Preempting()) {}
};

TEST_F(VfMailboxRaceTest, StatisticsReadsRacingTheWatchdogCountEachAdvanceOnce)
{
    Start();
    const USHORT vf = AttachedVf(3);
    using device::registers::vsi::Counter;
    const std::uint16_t hw = VsiOf(vf)->GetHwNumber();
    device::registers::VsiRegisters& counters = host.Device().Vsis(0);
    const std::uint64_t before = Get64(Ask(vf, VfMsgGetStats, Bytes(12)).body, 0);
    std::uint64_t advanced = 0;
    // The 40 advances add up to 40000 + 780 = 40780 bytes. A read and a refresh that both added
    // the same advance would give more, and one overwriting the other's sum would give less.
    for (int round = 0; round < 40; ++round) {
        counters.Advance(hw, Counter::RxBytes, 1000 + round);
        advanced += 1000 + round;
        ASSERT_TRUE(Fw().SendVfMessage(0, vf, VfMsgGetStats, Bytes(12)));
        // 40 steps of 97 ms make 3.88 s. As 97 does not divide 1000, the ticks fall at a different
        // distance from the mailbox reads each time.
        Run(97 * sim::kNsPerMs);  // the watchdog ticks every second among them
    }
    // The replies of the rounds are not looked at; the total is read once more after the last
    // advance.
    Box().Clear();
    const std::uint64_t after = Get64(Ask(vf, VfMsgGetStats, Bytes(12)).body, 0);
    EXPECT_EQ(after - before, advanced);
    const VirtualStationInterfaceDataQel* vsi = static_cast<VirtualStationInterfaceDataQel*>(VsiOf(vf));
    // The driver's own total has to agree with what the VF was told.
    EXPECT_EQ(vsi->GetStatistics().ifHCInOctets - before, advanced);
}

}  // namespace
