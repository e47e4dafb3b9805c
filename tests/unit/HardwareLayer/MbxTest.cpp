// The VF mailbox from the PF's side: messages to VFs as the VFs receive
// them, what is refused before anything is sent, and the mailbox-flood
// snapshot with its watermark, its end, its errors and the one-time report.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_mbx.h"
#include "HwFixture.h"
#include "device/firmware/MailboxCommands.h"

namespace hwtest {
namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

// The opcode under which a message to a VF shows up in the firmware's log; the same value selects
// the command to be failed.
constexpr std::uint16_t kSendToVf = 0x0802;
constexpr std::uint16_t kVfs = 64;  // the default profile's VFs per function

// Works on function 0 with its control queues up. The VF count is set by hand, since BringUp sets
// the MAC type and creates the queues but reads no capabilities.
class MbxTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
        Hw().func_caps.num_vfs = kVfs;
    }
    device::fw::MailboxModel& Model() { return *device::fw::FindMailboxModel(Fw()); }
    // Counts over the whole log, which earlier cases have already filled, so callers compare two
    // readings. The queue is checked along with the opcode.
    std::size_t Sent()
    {
        std::size_t n = 0;
        for (const device::fw::CommandRecord& r : Fw().Log())
            n += r.queue == QueueKind::Mailbox && r.opcode == kSendToVf ? 1 : 0;
        return n;
    }
};

// The driver checks the VF number, the length and the body pointer before it touches the queue. A
// refused message must therefore be missing from the firmware's log as well as from every VF's
// box.
TEST_F(MbxTest, MessagesReachTheVfTheyName)
{
    struct Case {
        const char* name;
        std::uint16_t vf;
        std::uint32_t opcode, status;
        std::size_t bodyLength;
        bool nullBody;
        int result;
    };
    // The limits lie between neighbours: VF 63 is the last of 64 and VF 64 is refused; 4096 bytes
    // fill the mailbox buffer the fixture configured and 4097 are refused. The status 0xFFFFFFF3
    // is -13 as a signed number and has to arrive with all its bits.
    const Case cases[] = {
        {"a link event to VF 3", 3, 17, 0, 16, false, 0},
        {"the last VF, a status", kVfs - 1, 20, 0xFFFFFFF3u, 100, false, 0},
        {"a large body", 9, 6, 0, 4096, false, 0},
        {"an empty body", 7, 1, 0, 0, false, 0},
        {"no body", 0, 2, 5, 0, true, 0},
        {"a VF the function does not have", kVfs, 17, 0, 16, false, QEL_ERR_OUT_OF_RANGE},
        {"VF 0xFFFF", 0xFFFF, 17, 0, 16, false, QEL_ERR_OUT_OF_RANGE},
        {"a body over the mailbox buffer", 3, 17, 0, 4097, false, QEL_ERR_BAD_SIZE},
        {"a length without a body", 3, 17, 0, 8, true, QEL_ERR_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the boxes, so that the one message expected below is the message of this case.
        Model().Clear();
        std::vector<std::uint8_t> body(c.bodyLength);
        // The pattern 1, 4, 7 and so on repeats only after 256 bytes, so a body that is shifted or
        // cut short does not compare equal.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = std::uint8_t(i * 3 + 1);
        std::uint8_t empty = 0xEE;
        // An empty vector may return a null data pointer. The spare byte gives the empty-body case
        // a real pointer with length 0, distinct from the case without a body.
        std::uint8_t* msg = c.nullBody ? nullptr : (body.empty() ? &empty : body.data());
        const std::size_t before = Sent();
        EXPECT_EQ(Run([&] {
                      return qel_send_msg_to_vf(&Hw(), c.vf, c.opcode, c.status, msg, std::uint16_t(c.bodyLength),
                                                nullptr);
                  }),
                  c.result);
        EXPECT_EQ(Sent() - before, c.result == 0 ? 1u : 0u);
        if (c.result != 0) {
            for (std::uint16_t vf = 0; vf < kVfs; ++vf) EXPECT_TRUE(Model().Received(0, vf).empty());
            continue;
        }
        const auto& box = Model().Received(0, c.vf);
        ASSERT_EQ(box.size(), 1u);
        EXPECT_EQ(box[0].vf, c.vf);
        EXPECT_EQ(box[0].opcode, c.opcode);
        EXPECT_EQ(box[0].status, c.status);
        EXPECT_EQ(box[0].body, body);
        EXPECT_EQ((box[0].sentFlags & 0x0400) != 0, !body.empty()) << "the firmware reads a body only when there is one";
        EXPECT_EQ((box[0].sentFlags & 0x1000) != 0, !body.empty());
    }
}

// Two refusals by the firmware rather than the driver, both seen as QEL_ERR_AQ_ERROR. Raising
// num_vfs to 256 lets VF 64 past the driver's own range check; the second message names a valid VF
// and fails through an injected status.
TEST_F(MbxTest, TheFirmwareRefusesAVfItDoesNotHave)
{
    Hw().func_caps.num_vfs = 256;  // more than the firmware gives the function
    EXPECT_EQ(Run([&] { return qel_send_msg_to_vf(&Hw(), kVfs, 17, 0, nullptr, 0, nullptr); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Model().Refused(), 1u);
    EXPECT_TRUE(Model().Received(0, kVfs).empty());
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(kSendToVf), 1,
                                               device::FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_send_msg_to_vf(&Hw(), 1, 17, 0, nullptr, 0, nullptr); }), QEL_ERR_AQ_ERROR);
    EXPECT_TRUE(Model().Received(0, 1).empty());
}

// Adds a snapshot with one counter for each of the 64 VFs.
class SnapshotTest : public MbxTest {
protected:
    void SetUp() override
    {
        MbxTest::SetUp();
        ASSERT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), kVfs); }), 0);
    }
    // The counters are pool memory. They are released before the fixture's TearDown looks for
    // blocks left allocated.
    void TearDown() override
    {
        OnThread([&] { qel_mbx_deinit_snapshot(&Hw()); });
        MbxTest::TearDown();
    }
    qel_mbx_snapshot& Snap() { return Hw().mbx_snapshot; }

    // One receive run as the mailbox loop makes it: `messages` messages of
    // `vf`, the first with `pending` behind it and one fewer behind each
    // later one (never below 0); the ring's next-to-clean has moved past
    // each message when it is checked. Per message: flooding, reported.
    struct Step {
        bool flooding;
        bool reported;
    };
    std::vector<Step> RunOf(std::uint16_t messages, std::uint16_t pending, std::uint16_t vf,
                            std::uint16_t ring = 1023, std::uint16_t watermark = 63)
    {
        std::vector<Step> steps;
        // Makes the next check take a new snapshot, whatever state the previous run left.
        Snap().state = QEL_MBX_SNAPSHOT_NEW;
        for (std::uint16_t taken = 0; taken < messages; ++taken) {
            // m_ntc lives on between runs, so successive runs start at different places on the
            // ring and the results must not depend on the position.
            Hw().mailboxq.rq.next_to_clean = std::uint16_t((m_ntc + 1) % ring);
            m_ntc = Hw().mailboxq.rq.next_to_clean;
            // The backlog stops at 0; a plain difference would wrap to a large 16-bit number once
            // taken exceeds pending.
            qel_mbx_data data{taken, std::uint16_t(pending > taken ? pending - taken : 0), ring, watermark};
            // Preset to true, so a check that leaves the flag unwritten counts as flooding and is
            // noticed.
            bool flooding = true;
            bool report = true;
            EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, vf, &flooding); }), 0) << taken;
            report = false;
            // Reporting is a separate step, asked for only when the check flags the VF. The
            // bitmap, not the snapshot, remembers that it has been reported.
            if (flooding) {
                EXPECT_EQ(Run([&] { return qel_mbx_report_malicious_vf(&Hw(), bitmap, 256, vf, &report); }), 0);
            }
            steps.push_back({flooding, report});
        }
        return steps;
    }
    // Returns the 1-based number of the message, which leaves 0 free for a run that was never
    // flagged.
    static std::size_t FirstFlooding(const std::vector<Step>& steps)
    {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (steps[i].flooding) return i + 1;
        return 0;
    }
    static std::size_t Reports(const std::vector<Step>& steps)
    {
        std::size_t n = 0;
        for (const Step& s : steps) n += s.reported ? 1 : 0;
        return n;
    }

    // 8 words of 32 bits hold the 256 bits passed as the bitmap's size.
    std::uint32_t bitmap[8] = {};
    std::uint16_t m_ntc = 500;
};

// Two limits are at work. The watermark decides whether a backlog is counted at all: 62 is below
// 63 and is only walked, 63 reaches it. Once messages are counted, a VF is flagged at its 63rd,
// also under a watermark of 100.
TEST_F(SnapshotTest, AVfIsCountedFromTheWatermarkAndReportedOnce)
{
    struct Case {
        const char* name;
        std::uint16_t messages, pending, ring, watermark;
        std::size_t firstFlooding;  // 1-based message; 0 none
        std::size_t reports;
    };
    const Case cases[] = {
        {"backlog 62, watermark 63: only walked", 63, 62, 1023, 63, 0, 0},
        {"backlog 63, watermark 63: the 63rd message floods", 64, 63, 1023, 63, 63, 1},
        {"backlog 100: flagged from the 63rd, reported once", 101, 100, 1023, 63, 63, 1},
        {"backlog 100, watermark 101: only walked", 101, 100, 1023, 101, 0, 0},
        {"watermark 100 reached exactly", 101, 100, 1023, 100, 63, 1},
        {"without an iteration limit", 101, 100, 0xFFFF, 63, 63, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bit left from an earlier case would mark VF 5 as already reported and suppress the
        // report expected here.
        std::memset(bitmap, 0, sizeof bitmap);
        const auto steps = RunOf(c.messages, c.pending, 5, c.ring, c.watermark);
        EXPECT_EQ(FirstFlooding(steps), c.firstFlooding);
        EXPECT_EQ(Reports(steps), c.reports);
        // Starts at the first flagged message and runs to the last; the condition skips the loop
        // when none is expected.
        for (std::size_t i = c.firstFlooding; c.firstFlooding != 0 && i <= steps.size(); ++i)
            EXPECT_TRUE(steps[i - 1].flooding) << "message " << i << " keeps the flag";
        EXPECT_EQ(bitmap[0], c.reports != 0 ? 1u << 5 : 0u);
        // Each run has one message more than its backlog, the current one plus those behind it, so
        // it stops exactly at the head.
        EXPECT_EQ(Snap().state, QEL_MBX_SNAPSHOT_NEW) << "the snapshot ended at its head";
    }
}

TEST_F(SnapshotTest, ASnapshotEndsAtItsHeadOrAfterRingSizeMessages)
{
    // Backlog 100: the snapshot holds the current message and the 100 behind
    // it; the 102nd message starts a new snapshot with every counter at 0.
    auto steps = RunOf(101, 100, 9);
    EXPECT_EQ(Snap().state, QEL_MBX_SNAPSHOT_NEW);
    // The counters keep their values when a snapshot ends; they are cleared when the next one
    // begins.
    EXPECT_EQ(Snap().counters[9], 101u);
    qel_mbx_data data{0, 100, 1023, 63};
    bool flooding = true;
    Hw().mailboxq.rq.next_to_clean = 7;
    EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, 9, &flooding); }), 0);
    EXPECT_FALSE(flooding);
    EXPECT_EQ(Snap().counters[9], 1u);
    // With next-to-clean at 7, the tail is the position just before it, 6, and the head lies the
    // backlog further on, 7 + 100 = 107. That makes 101 positions after the tail, one for each
    // message of the snapshot.
    EXPECT_EQ(Snap().head, 107u);
    EXPECT_EQ(Snap().tail, 6u);
    EXPECT_EQ(Snap().state, QEL_MBX_SNAPSHOT_DETECT);

    // A ring of 64 with a backlog of 100: the snapshot ends after 64
    // messages, before its head; iterations start at the messages taken.
    steps = RunOf(64, 100, 9, 64);
    EXPECT_EQ(FirstFlooding(steps), 63u);
    EXPECT_EQ(Snap().state, QEL_MBX_SNAPSHOT_NEW);
    steps = RunOf(1, 100, 9, 64);
    // The 64 counted in the previous run are gone, and only the first message of the new snapshot
    // is in the counter.
    EXPECT_EQ(Snap().counters[9], 1u) << "a new snapshot";

    // Positions wrap at 1024.
    Snap().state = QEL_MBX_SNAPSHOT_NEW;
    Hw().mailboxq.rq.next_to_clean = 0;
    data = {0, 1000, 1023, 63};
    EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, 1, &flooding); }), 0);
    // The tail 0 - 1 wraps to 1023 and the head is 0 + 1000. The current position is not wrapped:
    // after one message it is 1023 + 1 = 1024, so it must be reduced before it is compared with
    // the head.
    EXPECT_EQ(Snap().tail, 1023u);
    EXPECT_EQ(Snap().head, 1000u);
    EXPECT_EQ(Snap().current, 1024u);
}

TEST_F(SnapshotTest, BadArgumentsLeaveTheSnapshotAlone)
{
    // Three messages of a backlog of 100 leave a snapshot in the middle of detection, so that any
    // change by a refused call would show.
    RunOf(3, 100, 2);
    const qel_mbx_snapshot before = Snap();
    // The copy above holds only the pointer to the counters. A changed count would escape the
    // memcmp, hence the separate value.
    const std::uint32_t counter = Snap().counters[2];
    struct Case {
        const char* name;
        qel_mbx_data data;
        int result;
    };
    // A ring needs at least 64 entries, and the watermark has to lie between 63 and the ring size.
    // Each case breaks one of these rules by one step, apart from the ring of 0.
    const Case cases[] = {
        {"ring of 63", {0, 100, 63, 63}, QEL_ERR_BAD_SIZE},
        {"ring of 0", {0, 100, 0, 63}, QEL_ERR_BAD_SIZE},
        {"watermark 62", {0, 100, 1023, 62}, QEL_ERR_PARAM},
        {"watermark above the ring", {0, 100, 200, 201}, QEL_ERR_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_mbx_data data = c.data;
        bool flooding = true;
        EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, 2, &flooding); }), c.result);
        // The flag is cleared even when the call fails, so a caller that looks at it alone does
        // not blame the VF.
        EXPECT_FALSE(flooding);
        EXPECT_EQ(std::memcmp(&Snap(), &before, sizeof before), 0);
        EXPECT_EQ(Snap().counters[2], counter);
    }
    qel_mbx_data data{0, 100, 1023, 63};
    bool flooding = false;
    EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), nullptr, 2, &flooding); }), QEL_ERR_MISSING);
    EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, 2, nullptr); }), QEL_ERR_MISSING);

    // A VF without a counter while detecting: refused, the snapshot does not move.
    const std::uint32_t current = Snap().current;
    EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, kVfs, &flooding); }), QEL_ERR_OUT_OF_RANGE);
    EXPECT_EQ(Snap().state, QEL_MBX_SNAPSHOT_DETECT);
    EXPECT_EQ(Snap().current, current);
    // A state the snapshot never takes.
    Snap().state = 7;
    EXPECT_EQ(Run([&] { return qel_mbx_check_vf_overflow(&Hw(), &data, 2, &flooding); }), QEL_ERR_CFG);
    // An unknown state is replaced by the invalid one and nothing is counted.
    EXPECT_EQ(Snap().state, QEL_MBX_SNAPSHOT_INVALID);
    EXPECT_EQ(Snap().current, current);
}

// Reporting sets the VF's bit and says true only if it was clear; clearing removes the bit and the
// VF's count. Both share the same argument checks, so the table runs each case through both.
TEST_F(SnapshotTest, ReportAndClearByTheBitmap)
{
    bool report = true;
    struct Case {
        const char* name;
        std::uint32_t* bitmap;
        std::uint16_t bits, vf;
        int result;
    };
    // The bitmap must have a bit for every counter: 63 bits for 64 counters are refused even
    // though VF 1 would fit. VF 128 is the first one past a bitmap of 128 bits.
    const Case cases[] = {
        {"no bitmap", nullptr, 256, 1, QEL_ERR_PARAM},
        {"fewer bits than counters", bitmap, kVfs - 1, 1, QEL_ERR_BAD_SIZE},
        {"a VF beyond the bitmap", bitmap, 128, 128, QEL_ERR_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run([&] { return qel_mbx_report_malicious_vf(&Hw(), c.bitmap, c.bits, c.vf, &report); }), c.result);
        if (c.bitmap != nullptr) {
            EXPECT_FALSE(report);
        }
        EXPECT_EQ(Run([&] { return qel_mbx_clear_vf_overflow(&Snap(), c.bitmap, c.bits, c.vf); }), c.result);
    }
    EXPECT_EQ(Run([&] { return qel_mbx_report_malicious_vf(&Hw(), bitmap, 256, 1, nullptr); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_mbx_clear_vf_overflow(nullptr, bitmap, 256, 1); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_mbx_clear_vf_overflow(&Snap(), bitmap, 256, kVfs); }), QEL_ERR_OUT_OF_RANGE)
        << "a VF within the bitmap but without a counter";

    for (std::uint16_t vf : {0, 33, 63}) {
        EXPECT_EQ(Run([&] { return qel_mbx_report_malicious_vf(&Hw(), bitmap, 256, vf, &report); }), 0);
        EXPECT_TRUE(report) << vf;
        EXPECT_EQ(Run([&] { return qel_mbx_report_malicious_vf(&Hw(), bitmap, 256, vf, &report); }), 0);
        EXPECT_FALSE(report) << vf << " is reported once";
    }
    EXPECT_EQ(bitmap[0], 1u);
    // VF 33 is bit 1 of the second word, value 2, and VF 63 is its bit 31, value 0x80000000.
    EXPECT_EQ(bitmap[1], 0x80000002u);
    // Cleared when the VF's VSI comes or goes: reported again after that.
    Snap().counters[33] = 40;
    EXPECT_EQ(Run([&] { return qel_mbx_clear_vf_overflow(&Snap(), bitmap, 256, 33); }), 0);
    // Only the bit of VF 33 is gone; VF 63 stays reported.
    EXPECT_EQ(bitmap[1], 0x80000000u);
    EXPECT_EQ(Snap().counters[33], 0u);
    EXPECT_EQ(Run([&] { return qel_mbx_report_malicious_vf(&Hw(), bitmap, 256, 33, &report); }), 0);
    EXPECT_TRUE(report);
}

// Built on MbxTest, so no counters exist at the start. The count must be from 1 to the function's
// number of VFs, and a refused or failed init leaves the snapshot without counters.
TEST_F(MbxTest, SnapshotCountersFollowTheFunctionsVfs)
{
    EXPECT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), 0); }), QEL_ERR_BAD_SIZE);
    EXPECT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), kVfs + 1); }), QEL_ERR_BAD_SIZE);
    EXPECT_EQ(Hw().mbx_snapshot.counters, nullptr);
    machine.State<sim::FaultPlan>().FailNext(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), 8); }), QEL_ERR_NO_MEMORY);
    EXPECT_EQ(Hw().mbx_snapshot.counter_count, 0u);
    ASSERT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), 8); }), 0);
    EXPECT_EQ(Hw().mbx_snapshot.counter_count, 8u);
    // Again after a reset: the counters are replaced, not leaked.
    ASSERT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), kVfs); }), 0);
    EXPECT_EQ(Hw().mbx_snapshot.counter_count, kVfs);
    // MbxTest has no teardown for the snapshot, so the counters are released here, before the
    // fixture checks the pool.
    OnThread([&] { qel_mbx_deinit_snapshot(&Hw()); });
    EXPECT_EQ(Hw().mbx_snapshot.counters, nullptr);
    EXPECT_EQ(Hw().mbx_snapshot.counter_count, 0u);
}

// The snapshot fed by the mailbox receive ring itself: a VF whose 100
// messages wait on the ring is reported at its 63rd, once.
class MailboxRingTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        // The queue sizes are read when the queues are created and so must be set before BringUp.
        // The fixture's 32 entries could not hold a backlog of 100 messages.
        Hw().mailboxq.rq_entries = 128;
        Hw().mailboxq.sq_entries = 128;
        BringUp();
        Hw().func_caps.num_vfs = kVfs;
        ASSERT_EQ(Run([&] { return qel_mbx_init_snapshot(&Hw(), kVfs); }), 0);
    }
    void TearDown() override
    {
        OnThread([&] { qel_mbx_deinit_snapshot(&Hw()); });
        HwFixture::TearDown();
    }
};

TEST_F(MailboxRingTest, AFloodOnTheRingIsReportedOnce)
{
    // All messages are posted before the first one is received, so the receive loop finds them
    // waiting as one backlog.
    for (int i = 0; i < 100; ++i) {
        device::fw::Event e;
        e.opcode = 0x0801;
        e.returnValue = 12;  // the VF
        e.data = {std::uint8_t(i)};
        ASSERT_TRUE(Fw().PostEvent(0, QueueKind::Mailbox, std::move(e)));
    }
    std::uint32_t bitmap[8] = {};
    std::vector<int> reportedAt;
    Hw().mbx_snapshot.state = QEL_MBX_SNAPSHOT_NEW;
    OnThread([&] {
        std::uint8_t buf[64];
        // The bound of 200 only guards against an endless loop; normally the loop ends when the
        // receive call finds the ring empty after 100 messages.
        for (std::uint16_t taken = 0; taken < 200; ++taken) {
            qel_ctrlq_event e{};
            e.msg_buf = buf;
            e.buf_len = sizeof buf;
            std::uint16_t pending = 0;
            if (qel_ctrlq_receive_event(&Hw(), &Hw().mailboxq, &e, &pending) != 0) break;
            // The backlog comes from the receive call itself here, and the VF number from the
            // descriptor's return value, where the posted event put it.
            qel_mbx_data data{taken, pending, Hw().mailboxq.rq_entries, 63};
            bool flooding = false;
            bool report = false;
            EXPECT_EQ(qel_mbx_check_vf_overflow(&Hw(), &data, e.desc.retval, &flooding), 0);
            if (flooding) {
                EXPECT_EQ(qel_mbx_report_malicious_vf(&Hw(), bitmap, 256, e.desc.retval, &report), 0);
            }
            // taken starts at 0, so the 63rd message is seen with taken at 62 and recorded as 63.
            if (report) reportedAt.push_back(taken + 1);
        }
    });
    EXPECT_EQ(reportedAt, std::vector<int>{63});
    EXPECT_EQ(bitmap[0], 1u << 12);
}

}  // namespace
}  // namespace hwtest
