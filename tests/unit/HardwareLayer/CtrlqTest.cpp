// The control-queue engine against the firmware model: buffer flags and
// size checks, firmware answers, time-out against critical error, the
// stale-slot reclaim, a full ring, the receive ring and the API check of the
// admin queue's bring-up.
#include <cstring>
#include <vector>

#include "HwFixture.h"

namespace hwtest {
namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;
using device::FaultAction;

// Drives the send and receive paths of the control queues against the simulated firmware and
// compares return values, descriptors, ring indexes and registers. The fixture installs a handler
// for one test opcode that counts its runs and keeps the flags it saw, so a test can tell a
// command the driver refused from one that reached the firmware. Send passes a descriptor to the
// driver on a simulated thread and hands back the result. Ring sizes and firmware options have to
// be set before the bring-up, while faults on the echo command are armed after it.
constexpr std::uint16_t kEcho = 0x0F10;  // a command of the tests: returns its buffer
const std::string kEchoSite = device::faults::FirmwareOpcode(kEcho);

class CtrlqTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        // The handler changes nothing in the command, so buffer and data length come back as sent.
        // A test that installs its own handler for this opcode replaces this one, and echoes then
        // no longer counts.
        Fw().SetHandler(QueueKind::Admin, kEcho, [this](Firmware&, Command& c) {
            seenFlags = c.desc.flags;
            ++echoes;
        });
    }

    int Send(qel_ctrlq_desc& desc, void* buf, std::uint16_t size, qel_hw* hw = nullptr)
    {
        // No test expects this start value, so a send that never ran shows up as a wrong result.
        int ret = -999;
        qel_hw* h = hw != nullptr ? hw : &Hw();
        // The descriptor goes in by address and the driver writes the firmware's answer into it.
        // Callers therefore read flags, length and return value from their own descriptor
        // afterwards.
        OnThread([&] { ret = qel_ctrlq_send_locked(h, &h->adminq, &desc, buf, size, NULL); });
        return ret;
    }

    // With reads set, the descriptor says that the buffer carries data to the firmware. Without it
    // the command has no buffer, or one that only receives the answer.
    static qel_ctrlq_desc Echo(bool reads = true)
    {
        qel_ctrlq_desc d;
        qel_prepare_direct_desc(&d, kEcho);
        if (reads) {
            d.flags |= QEL_DESC_FLAG_RD;
        }
        return d;
    }

    std::uint16_t seenFlags = 0;
    int echoes = 0;
};

TEST_F(CtrlqTest, BufferFlagsAndSizeChecks)
{
    BringUp();
    struct Case {
        std::uint16_t size;
        bool withBuffer;
        int result;
        std::uint16_t flags;  // buffer flags the firmware sees
    };
    // The large-buffer flag starts one byte above 512. Pointer and size have to agree: a size
    // without a buffer and a buffer of size 0 are both parameter errors.
    const Case cases[] = {
        {512, true, 0, QEL_DESC_FLAG_BUF},
        {513, true, 0, QEL_DESC_FLAG_BUF | QEL_DESC_FLAG_LARGE_BUF},
        {4097, true, QEL_ERR_BAD_SIZE, 0},  // one byte above the send buffer size
        {3, false, QEL_ERR_PARAM, 0},
        {0, true, QEL_ERR_PARAM, 0},
    };
    // Larger than the biggest size tried, so that the 4097-byte case has real memory behind it and
    // is refused for its size alone.
    std::vector<std::uint8_t> data(8192, 0x3C);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::uint16_t ntu = Hw().adminq.sq.next_to_fill;
        const int before = echoes;
        // Cleared for each case, since a refused send never runs the handler and would otherwise
        // show the flags of the case before.
        seenFlags = 0;
        qel_ctrlq_desc d = Echo();
        EXPECT_EQ(Send(d, c.withBuffer ? data.data() : nullptr, c.size), c.result);
        EXPECT_EQ(seenFlags & (QEL_DESC_FLAG_BUF | QEL_DESC_FLAG_LARGE_BUF), c.flags);
        if (c.result == 0) {
            EXPECT_EQ(echoes, before + 1);
            // Done and complete are set in the caller's copy, which shows that the finished
            // descriptor was copied back from the ring.
            EXPECT_EQ(d.flags & (QEL_DESC_FLAG_DONE | QEL_DESC_FLAG_COMPLETE), QEL_DESC_FLAG_DONE | QEL_DESC_FLAG_COMPLETE);
            EXPECT_EQ(d.datalen, c.size);
        } else {
            EXPECT_EQ(echoes, before);  // nothing reached the ring
            EXPECT_EQ(Hw().adminq.sq.next_to_fill, ntu);
        }
    }
}

TEST_F(CtrlqTest, FirmwareErrorsAndOversizedAnswers)
{
    BringUp();
    struct Case {
        const char* name;
        std::uint16_t returnValue;
        std::uint16_t returned;  // data length the firmware answers
        int result;
        std::uint32_t lastStatus;
        bool bufferCopied;
    };
    // The driver keeps only the low byte as the last status: 0x0105 gives 5, while the descriptor
    // still holds 0x0105. An answer of 600 bytes for a 512-byte buffer fails although the firmware
    // reported success, so the last status stays 0 and nothing is copied.
    const Case cases[] = {
        {"ok", 0, 64, 0, 0, true},
        {"busy", 12, 64, QEL_ERR_AQ_ERROR, 12, true},
        {"low 8 bits kept", 0x0105, 64, QEL_ERR_AQ_ERROR, 5, true},
        {"600 bytes for 512", 0, 600, QEL_ERR_AQ_ERROR, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fw().SetHandler(QueueKind::Admin, kEcho, [&c](Firmware&, Command& cmd) {
            cmd.returnValue = c.returnValue;
            // The whole buffer is filled, but only 64 bytes are announced in most cases, which
            // makes a copy beyond the announced length visible.
            std::fill(cmd.buffer.begin(), cmd.buffer.end(), 0x77);
            cmd.dataLength = c.returned;
            cmd.desc.params[0] = 0xAB;
        });
        std::vector<std::uint8_t> buf(512, 0x11);
        qel_ctrlq_desc d = Echo(false);
        EXPECT_EQ(Send(d, buf.data(), 512), c.result);
        EXPECT_EQ(Hw().adminq.sq_last_status, c.lastStatus);
        EXPECT_EQ(d.retval, c.returnValue);  // the answer is in the caller's descriptor
        EXPECT_EQ(d.datalen, c.returned);
        EXPECT_EQ(d.params[0], 0xAB);
        EXPECT_EQ(buf[0], c.bufferCopied ? 0x77 : 0x11);
        // With 64 bytes answered, byte 511 keeps the caller's 0x11: the copy back is limited to
        // the answered length, not to the buffer size.
        EXPECT_EQ(buf[511], c.bufferCopied && c.returned >= 512 ? 0x77 : 0x11);
    }
}

TEST_F(CtrlqTest, SendRefusals)
{
    BringUp();
    struct Case {
        const char* name;
        void (*arrange)(qel_hw&, Pf&);
        int result;
    };
    // Each entry breaks one precondition of a send. A count of 0 is how a ring that is not set up
    // looks to the driver.
    const Case cases[] = {
        {"reset in progress", [](qel_hw& hw, Pf&) { hw.reset_in_progress = 1; }, QEL_ERR_RESET_ONGOING},
        {"queue not set up", [](qel_hw& hw, Pf&) { hw.adminq.sq.count = 0; }, QEL_ERR_AQ_NOT_INIT},
        {"device gone", [](qel_hw&, Pf& pf) { pf.state = QEL_ADAPTER_STATE_REMOVED; }, QEL_ERR_AQ_NOT_INIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(Hw(), *pfs[0]);
        qel_ctrlq_desc d = Echo(false);
        EXPECT_EQ(Send(d, nullptr, 0), c.result);
        EXPECT_EQ(echoes, 0);
        // All three fields are restored whichever one the case changed. A count left at 0 would
        // make the next case fail for the wrong reason, and 32 is the size the ring was brought up
        // with.
        Hw().reset_in_progress = 0;
        Hw().adminq.sq.count = 32;
        pfs[0]->state = kRunning;
    }
}

TEST_F(CtrlqTest, SendHeadOutOfTheRingIsRefused)
{
    BringUp();
    qel_hw& hw = Hw();
    // The true head is kept so that it can be put back after the bad values.
    const std::uint32_t head = Peek(QEL_ADMIN_SQ_HEAD);
    // The ring has 32 entries: 32 is the first head value outside it.
    for (std::uint32_t bad : {32u, 33u, 1023u}) {
        SCOPED_TRACE(bad);
        Fn().Registers().Poke(QEL_ADMIN_SQ_HEAD, bad);
        const std::uint16_t ntf = hw.adminq.sq.next_to_fill;
        qel_ctrlq_desc d = Echo(false);
        EXPECT_EQ(Send(d, nullptr, 0), QEL_ERR_AQ_NOT_INIT);
        EXPECT_EQ(hw.adminq.sq.next_to_fill, ntf);  // nothing put on the ring
        // The tail register still equals the fill index, so the firmware was not told of a new
        // command either.
        EXPECT_EQ(Peek(QEL_ADMIN_SQ_TAIL), ntf);
    }
    // The refusal does not stick: with a valid head the same queue takes a command again without a
    // new bring-up.
    Fn().Registers().Poke(QEL_ADMIN_SQ_HEAD, head);
    qel_ctrlq_desc d = Echo(false);
    EXPECT_EQ(Send(d, nullptr, 0), 0);
    EXPECT_EQ(echoes, 1);
}

TEST_F(CtrlqTest, DescriptorDumpsFollowTheirOwnDebugBits)
{
    BringUp();
    struct Case {
        const char* name;
        std::uint64_t mask;
        bool descriptorLines;
        bool bufferDump;
    };
    // Bit 25 turns on the descriptor lines and bit 26 the buffer dump. Neither implies the other,
    // so each is tried alone and then both together.
    const Case cases[] = {
        {"none", 0, false, false},
        {"descriptors", 1ull << 25, true, false},
        {"buffers", 1ull << 26, false, true},
        {"both", (1ull << 25) | (1ull << 26), true, true},
    };
    std::vector<std::uint8_t> buf(64, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hw().debug_mask = c.mask;
        // Drops the traces of the bring-up and of earlier cases, so that the searches below see
        // this send only.
        machine.State<sim::Sinks>().Clear();
        qel_ctrlq_desc d = Echo();
        EXPECT_EQ(Send(d, buf.data(), static_cast<std::uint16_t>(buf.size())), 0);
        EXPECT_EQ(!TracesWith("desc: opcode 0x0F10").empty(), c.descriptorLines);
        EXPECT_EQ(!TracesWith("qel_debug_array").empty(), c.bufferDump);
    }
    Hw().debug_mask = 0;
}

TEST_F(CtrlqTest, BaseAddressThatDoesNotReadBackLeavesNothingBehind)
{
    struct Case {
        const char* name;
        bool sendRing;
    };
    const Case cases[] = {{"send ring", true}, {"receive ring", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts on a newly built device whose queues have not been brought up.
        Build();
        qel_hw& hw = Hw();
        // The fault fires once only, so the second initialisation below succeeds without disarming
        // anything.
        Faults().FailNext(device::fw::RingBaseFault(QueueKind::Admin, c.sendRing), 1);
        int ret = -999;
        OnThread([&] { ret = qel_init_ctrlq(&hw, QEL_CTRLQ_ADMIN); });
        EXPECT_EQ(ret, QEL_ERR_AQ_ERROR);
        // Both counts must be 0 whichever ring failed. A ring left with a count would look set up
        // and be refused by the next initialisation.
        EXPECT_EQ(hw.adminq.sq.count, 0);
        EXPECT_EQ(hw.adminq.rq.count, 0);
        EXPECT_EQ(LiveQelBlocks(), 0u);
        EXPECT_EQ(LiveSharedMemory(), 0u);
        // Neither ring is left enabled on the memory just freed.
        EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 0u);
        EXPECT_EQ(Peek(QEL_ADMIN_RQ_LEN), 0u);
        // The next try succeeds.
        OnThread([&] { ret = qel_init_ctrlq(&hw, QEL_CTRLQ_ADMIN); });
        EXPECT_EQ(ret, 0);
    }
}

TEST_F(CtrlqTest, TimeOutAgainstCriticalError)
{
    struct Case {
        const char* name;
        bool sendCritical;
        bool receiveCritical;
        int result;
    };
    const Case cases[] = {
        {"no answer", false, false, QEL_ERR_AQ_TIMEOUT},
        {"critical bit on the send length", true, false, QEL_ERR_AQ_FW_CRITICAL},
        {"critical bit on the receive length", false, true, QEL_ERR_AQ_FW_CRITICAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up anew for each case because the firmware stays stuck on the command
        // that was lost in the case before. This also installs the echo handler again.
        SetUp();
        BringUp();
        Faults().FailNext(kEchoSite, 1, FaultAction::Timeout());
        // The first argument selects the ring: true for the send length register, false for the
        // receive one. A critical bit in either turns the time-out into a critical error, but the
        // full polling time still passes first.
        Fw().Queue(0, QueueKind::Admin).SetErrorBits(true, c.sendCritical ? QEL_CTRLQ_LEN_CRIT : 0);
        Fw().Queue(0, QueueKind::Admin).SetErrorBits(false, c.receiveCritical ? QEL_CTRLQ_LEN_CRIT : 0);
        qel_ctrlq_desc d = Echo(false);
        // A recognisable parameter, so that the comparison below would notice a descriptor that
        // was cleared or overwritten.
        d.params[3] = 0x5E;
        const qel_ctrlq_desc sent = d;
        const sim::VTime start = sim::Now();
        EXPECT_EQ(Send(d, nullptr, 0), c.result);
        EXPECT_GE(sim::Now() - start, sim::kNsPerSec);  // 10000 polls of 100 us
        EXPECT_EQ(std::memcmp(&d, &sent, sizeof(d)), 0);  // still what was sent
        // Without an answer there is no firmware status, and an old one must not be taken for the
        // result of this command.
        EXPECT_EQ(Hw().adminq.sq_last_status, 0u);
        Fw().Queue(0, QueueKind::Admin).SetErrorBits(true, 0);
        Fw().Queue(0, QueueKind::Admin).SetErrorBits(false, 0);
    }
}

TEST_F(CtrlqTest, StaleSlotReclaimedOnceTheHeadPassesIt)
{
    BringUp();
    qel_hw& hw = Hw();
    // The sums on this index below do not wrap, because the few commands of the bring-up leave it
    // well clear of the end of the ring.
    const std::uint16_t first = hw.adminq.sq.next_to_fill;  // the slot after the bring-up's commands
    // Everything before it is reclaimed by the next send.
    Faults().FailNext(kEchoSite, 1, FaultAction::Late(1500 * sim::kNsPerMs));
    qel_ctrlq_desc late = Echo(false);
    EXPECT_EQ(Send(late, nullptr, 0), QEL_ERR_AQ_TIMEOUT);
    // A command that timed out keeps its slot: the fill index has moved on, since the firmware may
    // still write its answer there.
    EXPECT_EQ(hw.adminq.sq.next_to_fill, first + 1);

    // The next command waits behind the late one and completes once the
    // firmware answers both; its reclaim found the late slot still pending.
    qel_ctrlq_desc second = Echo(false);
    // The late answer comes 1.5 s after the first send, which gave up after 1 s. The second send
    // thus waits about half a second, within its own limit of one second.
    EXPECT_EQ(Send(second, nullptr, 0), 0);
    EXPECT_EQ(echoes, 2);
    // Reclaiming happens at the start of a send, when the head had not yet passed the late slot.
    // The clean index therefore still points at it.
    EXPECT_EQ(hw.adminq.sq.next_to_clean, first);

    // The one after that reclaims both slots.
    const auto* ring = static_cast<const qel_ctrlq_desc*>(hw.adminq.sq.desc_mem.va);
    // The finished command is still in the ring memory, which makes the zeroes checked after the
    // third send meaningful.
    EXPECT_EQ(ring[first].opcode, kEcho);
    qel_ctrlq_desc third = Echo(false);
    EXPECT_EQ(Send(third, nullptr, 0), 0);
    // Two slots were reclaimed, the late one and the second, and reclaimed slots are zeroed. The
    // third command's own slot waits for a later send.
    EXPECT_EQ(hw.adminq.sq.next_to_clean, first + 2);
    EXPECT_EQ(ring[first].flags, 0);
    EXPECT_EQ(ring[first].opcode, 0);
}

TEST_F(CtrlqTest, FullRingRefusesTheSixtyFourthCommand)
{
    // The sizes must be set before the bring-up, which allocates the rings from them.
    Sizes(Hw(), 64, 512);
    BringUp();
    Hw().adminq.cmd_timeout = 1;  // one poll per command keeps the test short
    // A stalled firmware takes no command, so the head stays where it is and no slot can be
    // reclaimed.
    Fw().Queue(0, QueueKind::Admin).SetStalled(true);
    // A ring of 64 entries holds 63 commands. One slot stays free, as a full ring would otherwise
    // have the same indexes as an empty one.
    for (int i = 0; i < 63; ++i) {
        qel_ctrlq_desc d = Echo(false);
        ASSERT_EQ(Send(d, nullptr, 0), QEL_ERR_AQ_TIMEOUT) << i;
    }
    qel_ctrlq_desc d = Echo(false);
    EXPECT_EQ(Send(d, nullptr, 0), QEL_ERR_AQ_FULL);

    Fw().Queue(0, QueueKind::Admin).SetStalled(false);
    // Gives the firmware time to work through the 63 waiting commands and move its head past them.
    sim.RunFor(10 * sim::kNsPerMs);
    Hw().adminq.cmd_timeout = 10000;  // one second of polls, as set at initialisation
    d = Echo(false);
    EXPECT_EQ(Send(d, nullptr, 0), 0);
    // The 63 commands that timed out were carried out late, and the last send makes 64. The
    // refused one never ran.
    EXPECT_EQ(echoes, 64);
}

TEST_F(CtrlqTest, ReceiveRing)
{
    Sizes(Hw(), 8, 512);
    BringUp();
    qel_hw& hw = Hw();
    struct Case {
        const char* name;
        std::size_t bytes;
        bool error;
        int claimed;  // data length written into the descriptor (-1: the bytes delivered)
        std::uint16_t bufLen;
        int result;
        std::uint16_t msgLen;
    };
    // A message that does not fit the caller's buffer is cut without an error: 300 bytes into 100
    // give a length of 100. A claimed length of 5000 is an error and is cut to the 512 bytes of
    // the slot buffer.
    const Case cases[] = {
        {"plain", 40, false, -1, 100, 0, 40},
        {"flagged as an error", 40, true, -1, 100, QEL_ERR_AQ_ERROR, 40},
        {"larger than the caller's buffer", 300, false, -1, 100, 0, 100},
        {"length beyond the slot buffer", 300, false, 5000, 8192, QEL_ERR_AQ_ERROR, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device::fw::Event ev;
        ev.opcode = 0x0607;
        ev.data.assign(c.bytes, 0x42);
        ev.error = c.error;
        if (c.claimed >= 0) {
            ev.claimedLength = static_cast<std::uint16_t>(c.claimed);
        }
        ASSERT_TRUE(Fw().PostEvent(0, QueueKind::Admin, ev));
        // Taken before the call, which moves the clean index on to the next slot.
        const std::uint16_t slot = hw.adminq.rq.next_to_clean;

        std::vector<std::uint8_t> buf(8192, 0);
        qel_ctrlq_event e = {};
        e.buf_len = c.bufLen;
        e.msg_buf = buf.data();
        // A value the driver has to overwrite, so that a pending count that was never written is
        // noticed.
        std::uint16_t pending = 99;
        int ret = -999;
        OnThread([&] { ret = qel_ctrlq_receive_event(&hw, &hw.adminq, &e, &pending); });
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(e.desc.opcode, 0x0607);  // delivered in every case
        EXPECT_EQ(e.msg_len, c.msgLen);
        // With 512 bytes copied of which 300 were delivered, the last byte is 0. In the other
        // cases the message ends in delivered data.
        EXPECT_EQ(buf[c.msgLen - 1], c.msgLen <= c.bytes ? 0x42 : 0);
        // The byte after the reported length is untouched, so no more was copied than reported.
        EXPECT_EQ(buf[c.msgLen], 0);
        EXPECT_EQ(pending, 0);

        // The slot is armed again and handed back to the firmware.
        const auto* ring = static_cast<const qel_ctrlq_desc*>(hw.adminq.rq.desc_mem.va);
        EXPECT_EQ(ring[slot].flags, QEL_DESC_FLAG_BUF);
        EXPECT_EQ(ring[slot].datalen, 512);
        EXPECT_EQ(ring[slot].opcode, 0);
        // The tail is the slot just emptied, one behind the clean index, so the firmware can fill
        // every slot but that one.
        EXPECT_EQ(Peek(QEL_ADMIN_RQ_TAIL), slot);
    }

    // Nothing pending: -103 and a pending count of 0; three events: two left after one.
    qel_ctrlq_event e = {};
    std::uint16_t pending = 99;
    int ret = -999;
    OnThread([&] { ret = qel_ctrlq_receive_event(&hw, &hw.adminq, &e, &pending); });
    EXPECT_EQ(ret, QEL_ERR_AQ_EMPTY);
    EXPECT_EQ(pending, 0);
    for (int i = 0; i < 3; ++i) {
        device::fw::Event ev;
        ev.opcode = static_cast<std::uint16_t>(0x0700 + i);
        ASSERT_TRUE(Fw().PostEvent(0, QueueKind::Admin, ev));
    }
    OnThread([&] { ret = qel_ctrlq_receive_event(&hw, &hw.adminq, &e, &pending); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(e.desc.opcode, 0x0700);
    // The pending count excludes the event just returned: 3 posted less 1 read leaves 2.
    EXPECT_EQ(pending, 2);
}

TEST_F(CtrlqTest, AReceiveHeadBeyondTheRingIsAFirmwareFault)
{
    Sizes(Hw(), 8, 512);
    BringUp();
    qel_hw& hw = Hw();
    // The second event moves the head past the 8-slot ring.
    Faults().FailNth(device::fw::ReceiveHeadFault(QueueKind::Admin), 2);
    for (int i = 0; i < 2; ++i) {
        device::fw::Event ev;
        ev.opcode = static_cast<std::uint16_t>(0x0700 + i);
        ASSERT_TRUE(Fw().PostEvent(0, QueueKind::Admin, ev));
    }
    // Confirms that the fault took effect; without a head outside the ring the refusals below
    // would prove nothing.
    ASSERT_GE(Peek(QEL_ADMIN_RQ_HEAD), 8u);
    const std::size_t tracedBefore = TracesWith("beyond the 8-entry ring").size();
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        qel_ctrlq_event e = {};
        // Preset so that the check for 0 shows the driver clearing the caller's descriptor even
        // when it refuses.
        e.desc.opcode = 0xFFFF;
        std::uint16_t pending = 99;
        int ret = -999;
        OnThread([&] { ret = qel_ctrlq_receive_event(&hw, &hw.adminq, &e, &pending); });
        // No event is read (no armed slot comes out as one), nothing is pending.
        EXPECT_EQ(ret, QEL_ERR_AQ_NOT_INIT);
        EXPECT_EQ(e.desc.opcode, 0);
        EXPECT_EQ(pending, 0);
        // No slot is consumed by a refusal, which is why both events can still be read once the
        // head is valid again.
        EXPECT_EQ(hw.adminq.rq.next_to_clean, 0);
    }
    // Three attempts add one trace, so a caller that keeps asking does not flood the log.
    EXPECT_EQ(TracesWith("beyond the 8-entry ring").size(), tracedBefore + 1) << "traced once";

    // Back in range (the firmware's own head again), the events come out.
    Fn().Registers().Poke(QEL_ADMIN_RQ_HEAD, 2);
    qel_ctrlq_event e = {};
    std::uint16_t pending = 99;
    int ret = -999;
    OnThread([&] { ret = qel_ctrlq_receive_event(&hw, &hw.adminq, &e, &pending); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(e.desc.opcode, 0x0700);
    EXPECT_EQ(pending, 1);
}

TEST_F(CtrlqTest, RingSetUpRefusalsAndTeardown)
{
    qel_hw& hw = Hw();
    // Counts the pool allocations made so far, so that a refusal after a first allocation would be
    // seen.
    const std::uint64_t allocations = machine.State<sim::FaultPlan>().Uses(kPoolSite);
    hw.adminq.rq_buf_size = 0;
    int ret = -999;
    OnThread([&] { ret = qel_init_ctrlq(&hw, QEL_CTRLQ_ADMIN); });
    EXPECT_EQ(ret, QEL_ERR_CFG);
    EXPECT_EQ(machine.State<sim::FaultPlan>().Uses(kPoolSite), allocations);  // before anything is allocated
    // A queue type the driver does not know is a parameter error.
    OnThread([&] { ret = qel_init_ctrlq(&hw, 7); });
    EXPECT_EQ(ret, QEL_ERR_PARAM);

    hw.adminq.rq_buf_size = 4096;
    BringUp();
    // Setting up a ring that is already up is refused, and the length registers below show that
    // the running ring was left alone.
    OnThread([&] { ret = qel_init_sq(&hw, &hw.adminq); });
    EXPECT_EQ(ret, QEL_ERR_NOT_READY);
    // The length register holds the number of entries together with the enable bit.
    EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 32u | QEL_CTRLQ_LEN_ENABLE);
    EXPECT_EQ(Peek(QEL_MBX_SQ_LEN), 32u | QEL_CTRLQ_LEN_ENABLE);
    EXPECT_EQ(Peek(QEL_SB_SQ_LEN), 0u);  // no sideband queue on MAC type 2
    EXPECT_EQ(Peek(QEL_ADMIN_RQ_TAIL), 31u);      // every receive buffer given to the firmware

    // Teardown tells the firmware the driver unloads, then clears the registers.
    OnThread([&] { qel_shutdown_all_ctrlq(&hw); });
    EXPECT_EQ(Fw().State(0).queueShutdowns, 1u);
    EXPECT_TRUE(Fw().State(0).driverUnloading);
    for (std::uint32_t reg : {QEL_ADMIN_SQ_LEN, QEL_ADMIN_SQ_BASE_LO, QEL_ADMIN_RQ_LEN, QEL_MBX_SQ_LEN, QEL_MBX_RQ_BASE_LO}) {
        EXPECT_EQ(Peek(reg), 0u) << std::hex << reg;
    }
    EXPECT_EQ(LiveSharedMemory(), 0u);
    // A second shutdown finds a count of 0 and is refused, so the memory is not freed twice.
    OnThread([&] { ret = qel_shutdown_sq(&hw, &hw.adminq); });
    EXPECT_EQ(ret, QEL_ERR_NOT_READY);
}

TEST_F(CtrlqTest, ApiVersionCheckOfTheAdminQueue)
{
    struct Case {
        std::uint8_t major;
        std::uint8_t minor;
        int result;
        bool traced;
    };
    // Only a newer major version stops the bring-up. An older major version, or a minor version
    // too far from the expected one, is accepted with a trace; 1.3 and 1.7 pass without one.
    const Case cases[] = {
        {1, 7, 0, false},
        {1, 3, 0, false},
        {1, 2, 0, true},
        {1, 9, 0, true},
        {0, 5, 0, true},
        {2, 0, QEL_ERR_FW_API_VER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        device::fw::FirmwareOptions o;
        o.api.major = c.major;
        o.api.minor = c.minor;
        Build(1, o);
        qel_hw& hw = Hw();
        // Lets the driver's initialisation messages through, which the trace search below relies
        // on.
        hw.debug_mask = 1ull << QEL_DBG_INIT;
        machine.State<sim::Sinks>().Clear();
        int ret = -999;
        OnThread([&] { ret = qel_ctrlq_create_all(&hw); });
        EXPECT_EQ(ret, c.result);
        // The version read is kept even when it is refused, so the caller can still report it.
        EXPECT_EQ(hw.api_version.major, c.major);
        EXPECT_EQ(hw.api_version.minor, c.minor);
        EXPECT_EQ(TracesWith("differs from the expected").size(), c.traced ? 1u : 0u);
        // After a refusal the admin queue is taken down again and the mailbox queue is not left
        // up.
        EXPECT_EQ(hw.adminq.sq.count != 0, c.result == 0);
        EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN) != 0, c.result == 0);
        EXPECT_EQ(hw.mailboxq.sq.count != 0, c.result == 0);
    }
}

TEST_F(CtrlqTest, CriticalFirmwareIsTriedElevenTimes)
{
    const std::string site = device::faults::FirmwareOpcode(QEL_AQC_GET_VER);
    // Every version request from the first on goes unanswered. With the critical bit set, each try
    // ends as a critical error, which is the result that is tried again.
    Faults().FailFrom(site, 1, FaultAction::Timeout());
    Fw().Queue(0, QueueKind::Admin).SetErrorBits(true, QEL_CTRLQ_LEN_CRIT);
    int ret = -999;
    const sim::VTime start = sim::Now();
    OnThread([&] { ret = qel_ctrlq_create_all(&Hw()); });
    EXPECT_EQ(ret, QEL_ERR_AQ_FW_CRITICAL);
    // The first try and ten repeats.
    EXPECT_EQ(Faults().Uses(site), 11u);
    // Each try polls for one second and a pause of 100 ms lies between two tries: 11 s and 10
    // times 100 ms make at least 12 s.
    EXPECT_GE(sim::Now() - start, 11 * sim::kNsPerSec + 10 * 100 * sim::kNsPerMs);
    EXPECT_EQ(Hw().adminq.sq.count, 0);
    EXPECT_EQ(Hw().mailboxq.sq.count, 0);
}

// The send polls its completion without sleeping, at PASSIVE_LEVEL too: on a
// machine whose sleeps last at least 15 ms, a command the firmware answers
// within a millisecond completes within a millisecond.
class CtrlqPollTest : public HwFixture {
protected:
    // The sleep granularity belongs to the machine, so it is passed in when the fixture is
    // constructed.
    CtrlqPollTest() : HwFixture({}, SlowSleeps()) {}
    static sim::MachineOptions SlowSleeps()
    {
        sim::MachineOptions o;
        o.sleepGranularity = 15 * sim::kNsPerMs;
        return o;
    }
};

TEST_F(CtrlqPollTest, SendPollNeverSleeps)
{
    BringUp();
    qel_hw& hw = Hw();
    for (bool atDispatch : {false, true}) {
        SCOPED_TRACE(atDispatch ? "DISPATCH_LEVEL" : "PASSIVE_LEVEL");
        // Prepared anew in each round, since the answer of the first send overwrites the
        // descriptor.
        qel_ctrlq_desc d;
        qel_prepare_direct_desc(&d, QEL_AQC_GET_VER);
        int ret = -999;
        sim::VTime took = 0;
        const auto send = [&] {
            // Timed inside the sending thread, so that starting the thread does not count.
            const sim::VTime start = sim::Now();
            ret = qel_ctrlq_send_locked(&hw, &hw.adminq, &d, NULL, 0, NULL);
            took = sim::Now() - start;
        };
        if (atDispatch) {
            AtDispatch(send);
        } else {
            OnThread(send);
        }
        EXPECT_EQ(ret, 0);
        // The lower bound shows that the send really had to wait. A single sleep would take 15 ms
        // and break the upper bound of one millisecond.
        EXPECT_GE(took, 300 * sim::kNsPerUs);  // the firmware takes several polls
        EXPECT_LT(took, sim::kNsPerMs);
    }
}

}  // namespace
}  // namespace hwtest
