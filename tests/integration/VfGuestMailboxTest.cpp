// VF drivers of the host on the device's VF mailbox queues, with the real
// driver as their PF: a VF brings itself up (version, resources, two queue
// pairs in its own memory, vectors, queues enabled, the link event,
// statistics), a hostile VF is answered with each refusal's status while
// the VF beside it goes on, and a VF that floods the PF's ring is reported
// once.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "AdapterBench.h"
#include "KorvuMessages.h"
#include "NicSwitchLimits.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/DmaRemapping.h"
#include "device/wire/Endpoint.h"
#include "device/firmware/Firmware.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/SriovScripts.h"
#include "host/VfDriver.h"
#include "host/VmqScripts.h"

namespace {

using Scripts = host::NicSwitchScripts;

class VfGuestMailboxTest : public AdapterBench {
protected:
    void Start()
    {
        keywords = {
            {"VMQSupported", 1}, {"*VMQ", 1}, {"*RssOrVmqPreference", 1}, {"*Sriov", 1}, {"*SriovPreferred", 1}};
        subkeyKeywords["NicSwitches\\0"] = {{"*NumVFs", 4}};
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter->Restart(), NDIS_STATUS_SUCCESS);
        a = Object();
        own = a->SwitchMgmt;
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, 4, 16);
        a->SwitchMgmt = limits.get();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, Ndis(6, 85));
        nic = std::make_unique<Scripts>(*oids);
        vfs = std::make_unique<host::SriovScripts>(*oids);
        Scripts::Switch s;
        s.numVfs = 4;
        s.defaultVPortQueuePairs = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
        ASSERT_EQ(nic->CreateSwitch(s).status, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (a == nullptr) return;
        drivers.clear();
        vfs.reset();
        nic.reset();
        oids.reset();
        a->SwitchMgmt = own;
        if (a->State->m_ndisState == NdisState::Running) adapter->Pause();
        TakeDown();
    }
    // A VF with its vPort, and its guest's driver on it.
    host::VfDriver& AttachedVf(ULONG vPortId, std::uint16_t sendEntries = host::VfDriver::kRingEntries)
    {
        const auto allocated = vfs->AllocateVf();
        EXPECT_EQ(allocated.status, NDIS_STATUS_SUCCESS);
        const USHORT vf = host::SriovScripts::AllocatedVf(allocated);
        Scripts::VPort v;
        v.id = vPortId;
        v.function = vf;
        v.queuePairs = 2;
        EXPECT_EQ(nic->CreateVPort(v).status, NDIS_STATUS_SUCCESS);
        drivers.push_back(std::make_unique<host::VfDriver>(host.Machine(), host.Device(), 0, vf, sendEntries));
        EXPECT_TRUE(drivers.back()->Start());
        return *drivers.back();
    }
    std::size_t EventsWith(ULONG id)
    {
        std::size_t n = 0;
        for (ULONG e : EventIds()) n += e == id ? 1 : 0;
        return n;
    }
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }

    AdapterContextQel* a = nullptr;
    SwitchMgmt* own = nullptr;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<Scripts> nic;
    std::unique_ptr<host::SriovScripts> vfs;
    std::vector<std::unique_ptr<host::VfDriver>> drivers;
};

// A VF posting faster than the PF takes: its 200 messages are in the PF's
// ring when the mailbox run starts, so the run's snapshot counts them and
// the VF is reported once; a second flood reports nothing new, and the
// quiet VF beside it is never reported.
TEST_F(VfGuestMailboxTest, AFloodingVfIsReportedOnce)
{
    Start();
    host::VfDriver& quiet = AttachedVf(1);
    host::VfDriver& loud = AttachedVf(2, 256);
    ASSERT_TRUE(quiet.SendRaw(host::vfmsg::kVersion, host::VfDriver::EncodeVersion(1, 1)));
    host.Sim().RunFor(50 * sim::kNsPerMs);
    EXPECT_EQ(EventsWith(EVENT_VF_MAILBOX_FLOOD), 0u);
    EXPECT_EQ(quiet.SendHead(), 1u) << "taken off the VF's ring";

    for (int flood = 0; flood < 2; ++flood) {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(loud.SendRaw(host::vfmsg::kGetStats, {})) << i;
        host.Sim().RunFor(200 * sim::kNsPerMs);
        EXPECT_EQ(Fw().Queue(0, device::fw::QueueKind::Mailbox).Backlog(), 0u) << "the PF drained its ring";
        EXPECT_EQ(EventsWith(EVENT_VF_MAILBOX_FLOOD), 1u) << "flood " << flood;
    }
    EXPECT_TRUE(host.Machine().State<device::DmaRemapping>().Violations().empty());
}

using namespace host::vfmsg;
using host::VfDriver;

// Two queue pairs with their rings in the VF's own memory.
struct Pairs {
    std::vector<host::VfTxQueue> tx;
    std::vector<host::VfRxQueue> rx;
};
Pairs RingsIn(VfDriver& vf)
{
    Pairs p;
    for (std::uint16_t i = 0; i < 2; ++i) {
        std::uint64_t txRing = 0, rxRing = 0;
        EXPECT_NE(vf.Allocate(512 * 16, 128, &txRing), nullptr);
        EXPECT_NE(vf.Allocate(512 * 32, 128, &rxRing), nullptr);
        p.tx.push_back({i, 512, txRing});
        p.rx.push_back({i, 512, 0, 2048, 1518, rxRing});
    }
    return p;
}

TEST_F(VfGuestMailboxTest, AVfBringsItselfUpThroughItsMailbox)
{
    Start();
    VfDriver& vf = AttachedVf(1);
    auto version = vf.Request(kVersion, VfDriver::EncodeVersion(2, 0));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, kSuccess);
    EXPECT_EQ(vf.Get().major, 1u) << "the PF answers the version it keeps";
    EXPECT_EQ(vf.Get().minor, 1u);

    auto resources = vf.Request(kGetResources, VfDriver::EncodeGetResources(kCapLinkSpeed));
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->status, kSuccess);
    ASSERT_TRUE(vf.Get().resources);
    const host::VfResources& r = *vf.Get().resources;
    EXPECT_EQ(r.vsis, 1);
    EXPECT_EQ(r.queuePairs, 2);
    EXPECT_GE(r.vectors, 2);
    EXPECT_EQ(r.caps, 0x00080001u | kCapLinkSpeed);
    EXPECT_EQ(r.rssKeySize, 40u);
    EXPECT_EQ(r.rssLutSize, 64u);
    EXPECT_EQ(r.vsiType, 6u);

    const Pairs p = RingsIn(vf);
    auto pairs = vf.Request(kConfigQueuePairs, VfDriver::EncodeQueuePairs(p.tx, p.rx));
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->status, kSuccess);
    EXPECT_EQ(vf.Get().txQueues.size(), 2u);
    auto vectors = vf.Request(kMapVectors, VfDriver::EncodeMapVectors({{0, 0, 0}, {1, 0x3, 0x3}}));
    ASSERT_TRUE(vectors);
    EXPECT_EQ(vectors->status, kSuccess);
    auto enable = vf.Request(kEnableQueues, VfDriver::EncodeQueueSelect(0x3, 0x3));
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->status, kSuccess);
    host.Sim().RunFor(5 * sim::kNsPerMs);
    while (vf.Receive()) {}
    ASSERT_TRUE(vf.Get().link) << "the link event follows the enable";
    EXPECT_EQ(vf.Get().link->event, 1u);
    EXPECT_TRUE(vf.Get().link->up);

    auto stats = vf.Request(kGetStats, VfDriver::EncodeGetStats());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, kSuccess);
    EXPECT_EQ(stats->body.size(), 112u);
    EXPECT_TRUE(vf.Get().stats);
    EXPECT_TRUE(host.Machine().State<device::DmaRemapping>().Violations().empty());
}

// Each refusal with its status, as the VF sees it; the VF beside it is
// answered all along.
TEST_F(VfGuestMailboxTest, AHostileVfIsRefusedWithEachReplysStatus)
{
    Start();
    VfDriver& good = AttachedVf(1);
    VfDriver& bad = AttachedVf(2);
    ASSERT_TRUE(bad.Request(kVersion, VfDriver::EncodeVersion(1, 1)));
    ASSERT_TRUE(bad.Request(kGetResources, VfDriver::EncodeGetResources(0)));
    Pairs p = RingsIn(bad);
    host::VfRxQueue unaligned = p.rx[0];
    unaligned.ring += 8;
    host::VfRxQueue tooLarge = p.rx[0];
    tooLarge.maxPacket = 16384;
    host::VfRxQueue split = p.rx[0];
    split.headerSize = 2048;
    struct Case {
        const char* what;
        std::uint32_t opcode;
        std::vector<std::uint8_t> body;
        std::int32_t status;
    };
    const Case cases[] = {
        {"unknown opcode", 16, {}, kInvalidMessage},
        {"the PF's own link event", kLinkEvent, std::vector<std::uint8_t>(16), kInvalidMessage},
        {"a short version", kVersion, std::vector<std::uint8_t>(7), kInvalidMessage},
        {"a list without its fixed part", kConfigQueuePairs, std::vector<std::uint8_t>(72), kInvalidMessage},
        {"valid but not handled", kPromiscuous, VfDriver::EncodePromiscuous(3), kFailed},
        {"an unaligned ring", kConfigRxQueue, VfDriver::EncodeRxQueue(unaligned), kFailed},
        {"a ring at 0", kConfigTxQueue, VfDriver::EncodeTxQueue({0, 512, 0}), kFailed},
        {"a frame above the port's", kConfigRxQueue, VfDriver::EncodeRxQueue(tooLarge), kFailed},
        {"a header split of 2048", kConfigRxQueue, VfDriver::EncodeRxQueue(split), kFailed},
        {"vector 0xFFFF", kMapVectors, VfDriver::EncodeMapVectors({{0xFFFF, 1, 1}}), kFailed},
        // Without the RDMA binding nothing runs and the answer is success.
        {"CEQ 0x1800 and ITR 0xFF", kMapRdmaVectors, VfDriver::EncodeMapRdmaVectors({{1, 0x1800, kNoQueue, 0xFF}}),
         kSuccess},
        {"a unicast address", kAddMac, VfDriver::EncodeMacList({{0x02, 1, 2, 3, 4, 5}}), kFailed},
        {"an RSS key of 39 bytes", kSetRssKey, VfDriver::EncodeRssBytes(std::vector<std::uint8_t>(39, 1)), kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = bad.Request(c.opcode, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(reply->body.empty());
        auto beside = good.Request(kVersion, VfDriver::EncodeVersion(1, 1));
        ASSERT_TRUE(beside);
        EXPECT_EQ(beside->status, kSuccess);
    }
    // Endless multicast adds stop at the VF's share of the switch.
    int accepted = 0;
    std::int32_t last = kSuccess;
    for (std::uint8_t i = 0; i < 20 && last == kSuccess; ++i) {
        auto reply = bad.Request(kAddMac, VfDriver::EncodeMacList({{0x01, 0x00, 0x5E, 0x00, 0x01, i}}));
        ASSERT_TRUE(reply);
        last = reply->status;
        accepted += last == kSuccess;
    }
    EXPECT_EQ(accepted, 16);
    EXPECT_EQ(last, kFailed) << "the 17th";
    // A reset is answered at once; the device resets the VF, its mailbox
    // registers with it, and the answer waits for the VF to program its
    // rings again once the reset is over. The VF is heard afresh after it.
    auto reset = bad.Request(kReset, {}, 500 * sim::kNsPerMs);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, kSuccess);
    EXPECT_EQ(bad.Get().resetStatus, kSuccess);
    EXPECT_TRUE(bad.ResetDone());
    EXPECT_FALSE(bad.MailboxLost());
    EXPECT_FALSE(bad.Get().resources) << "what the PF told before the reset is gone";
    auto again = bad.Request(kVersion, VfDriver::EncodeVersion(1, 1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, kSuccess);
    auto beside = good.Request(kVersion, VfDriver::EncodeVersion(1, 1));
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->status, kSuccess);
}

// A VF up on its two pairs, as AVfBringsItselfUpThroughItsMailbox leaves it.
void BringUp(VfDriver& vf, host::NdisHost& h)
{
    ASSERT_TRUE(vf.Request(kVersion, VfDriver::EncodeVersion(1, 1)));
    ASSERT_TRUE(vf.Request(kGetResources, VfDriver::EncodeGetResources(kCapLinkSpeed)));
    ASSERT_TRUE(vf.Get().resources);
    const Pairs p = RingsIn(vf);
    auto pairs = vf.Request(kConfigQueuePairs, VfDriver::EncodeQueuePairs(p.tx, p.rx));
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->status, kSuccess);
    auto vectors = vf.Request(kMapVectors, VfDriver::EncodeMapVectors({{0, 0, 0}, {1, 0x3, 0x3}}));
    ASSERT_TRUE(vectors);
    auto enable = vf.Request(kEnableQueues, VfDriver::EncodeQueueSelect(0x3, 0x3));
    ASSERT_TRUE(enable);
    ASSERT_EQ(enable->status, kSuccess);
    h.Sim().RunFor(5 * sim::kNsPerMs);
    while (vf.Receive()) {}
}

std::vector<std::uint8_t> FrameTo(const std::array<std::uint8_t, 6>& to, std::uint8_t tag)
{
    std::vector<std::uint8_t> f(64, tag);
    std::copy(to.begin(), to.end(), f.begin());
    const std::uint8_t from[6] = {0x02, 0xB0, 0, 0, 0, 0x0B};
    std::copy(from, from + 6, f.begin() + 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
}

// The frame on either of the VF's receive queues.
std::optional<std::vector<std::uint8_t>> TakeAny(VfDriver& vf)
{
    for (std::uint16_t q = 0; q < 2; ++q)
        if (auto f = vf.TakeFrame(q)) return f;
    return std::nullopt;
}

// Frames from the wire to the VF's MAC and to a group it joined reach its
// receive rings through the tails in its BAR slice; a frame it sends on its
// transmit ring leaves on the wire; a group it never joined does not reach
// it, and tails of queues the PF never mapped go nowhere.
TEST_F(VfGuestMailboxTest, AVfExchangesFramesWithTheWireOnItsOwnQueues)
{
    Start();
    VfDriver& vf = AttachedVf(1);
    BringUp(vf, host);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vf.PostReceive(0, 16));
    ASSERT_TRUE(vf.PostReceive(1, 16));
    EXPECT_FALSE(vf.PostReceive(2, 1)) << "a queue the PF never accepted";
    const std::array<std::uint8_t, 6> group{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    auto joined = vf.Request(kAddMac, VfDriver::EncodeMacList({group}));
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->status, kSuccess);

    // The host's filter of the VF's address on its vPort, as the
    // virtualization stack sets it.
    host::VmqFilterSpec filter;
    std::copy(vf.Get().resources->mac.begin(), vf.Get().resources->mac.end(), filter.mac.begin());
    filter.vPortId = 1;
    ASSERT_EQ(host::VmqScripts(*oids).SetFilter(filter).status, NDIS_STATUS_SUCCESS);

    device::wire::Endpoint b("B");
    b.ConnectTo(host.Device().Port(0));
    host.Sim().RunFor(50 * sim::kNsPerMs);
    while (vf.Receive()) {}
    const auto unicast = FrameTo(vf.Get().resources->mac, 0x11);
    const auto multicast = FrameTo(group, 0x22);
    const auto other = FrameTo({0x01, 0x00, 0x5E, 0x00, 0x00, 0xFC}, 0x33);
    for (const auto& f : {unicast, multicast, other}) {
        b.Send(f);
        host.Sim().RunFor(1 * sim::kNsPerMs);
    }
    std::vector<std::vector<std::uint8_t>> got;
    while (auto f = TakeAny(vf)) got.push_back(*f);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], unicast);
    EXPECT_EQ(got[1], multicast);

    const auto reply = FrameTo({0x02, 0xB0, 0, 0, 0, 0x0B}, 0x44);
    b.Clear();
    ASSERT_TRUE(vf.Send(0, reply));
    host.Sim().RunFor(1 * sim::kNsPerMs);
    bool seen = false;
    for (const auto& f : b.Received()) seen = seen || f == reply;
    EXPECT_TRUE(seen) << "B got the VF's frame";
    EXPECT_EQ(vf.SendsDone(0), 1u);

    auto stats = vf.Request(kGetStats, VfDriver::EncodeGetStats());
    ASSERT_TRUE(stats);
    ASSERT_TRUE(vf.Get().stats);
    EXPECT_EQ(vf.Get().stats->rxUnicast, 1u);
    EXPECT_EQ(vf.Get().stats->rxMulticast, 1u);
    EXPECT_EQ(vf.Get().stats->txUnicast, 1u);
    EXPECT_TRUE(host.Machine().State<device::DmaRemapping>().Violations().empty());
}

}  // namespace
