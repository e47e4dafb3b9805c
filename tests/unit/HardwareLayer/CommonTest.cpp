// Resources and the common admin commands: the busy retry, the answers of
// the global configuration lock, waiting for a resource another function
// holds, the bounded release, resource allocation, MAC addresses, the
// driver version text, the internal-data chunks, and the send for callers
// that read an answer with the callers that use it.
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_dcb.h"
#include "HardwareLayer/qel_phy.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_vlan_mode.h"
#include "HwFixture.h"
#include "device/firmware/LldpCommands.h"

namespace hwtest {
namespace {

using device::FaultAction;
using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

class CommonTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
    }

    // The descriptors the firmware saw for an opcode, with their times.
    struct Seen {
        std::vector<qel_ctrlq_desc> descs;
        std::vector<sim::VTime> times;
    };
    // Answers the opcode with the given return values in turn (the last one repeats).
    void Answer(std::uint16_t opcode, std::vector<std::uint16_t> returnValues, Seen* seen = nullptr,
                std::function<void(Command&)> fill = {})
    {
        auto calls = std::make_shared<std::size_t>(0);
        Fw().SetHandler(QueueKind::Admin, opcode, [=](Firmware&, Command& c) {
            if (seen != nullptr) {
                qel_ctrlq_desc d;
                std::memcpy(&d, &c.desc, sizeof(d));
                seen->descs.push_back(d);
                seen->times.push_back(sim::Now());
            }
            const std::size_t i = std::min(*calls, returnValues.size() - 1);
            ++*calls;
            c.returnValue = returnValues[i];
            if (fill) {
                fill(c);
            }
        });
    }

    template <class F>
    int Run(F&& f)
    {
        int ret = -999;
        OnThread([&] { ret = f(); });
        return ret;
    }
};

TEST_F(CommonTest, BusyAnswersRetriedOnlyForRetryableCommands)
{
    struct Case {
        const char* name;
        std::uint16_t opcode;
        std::vector<std::uint16_t> answers;
        int result;
        std::size_t sends;
    };
    const Case cases[] = {
        {"retryable, busy three times", QEL_AQC_LLDP_FILTER_CTRL, {12, 12, 12, 0}, QEL_ERR_AQ_ERROR, 3},
        {"retryable, busy twice", QEL_AQC_LLDP_FILTER_CTRL, {12, 12, 0}, 0, 3},
        {"retryable, other error", QEL_AQC_LLDP_FILTER_CTRL, {5, 0}, QEL_ERR_AQ_ERROR, 1},
        {"not retryable, busy", QEL_AQC_SET_HEALTH_CFG, {12, 0}, QEL_ERR_AQ_ERROR, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        Answer(c.opcode, c.answers, &seen, [](Command& cmd) { cmd.desc.params[5] = 0xEE; });
        const int ret = Run([&] {
            return c.opcode == QEL_AQC_LLDP_FILTER_CTRL ? qel_aq_lldp_filter_ctrl(&Hw(), 0x155, false)
                                                        : qel_aq_set_health_cfg(&Hw(), 0x3, NULL);
        });
        EXPECT_EQ(ret, c.result);
        ASSERT_EQ(seen.descs.size(), c.sends);
        for (std::size_t i = 1; i < seen.descs.size(); ++i) {
            // Each send carries the command as it was before the first one.
            EXPECT_EQ(std::memcmp(&seen.descs[i], &seen.descs[0], sizeof(qel_ctrlq_desc)), 0) << i;
            EXPECT_EQ(seen.descs[i].params[5], 0);
            EXPECT_GE(seen.times[i] - seen.times[i - 1], 10 * sim::kNsPerMs);
        }
        EXPECT_EQ(seen.descs[0].flags, QEL_DESC_FLAG_DRIVER);
    }
}

TEST_F(CommonTest, AnAnswerShorterThanTheCallerNeedsIsRefused)
{
    constexpr std::uint16_t kOpcode = QEL_AQC_GET_INTERNAL_DATA;
    struct Case {
        const char* name;
        std::uint16_t answered;  // bytes the firmware writes
        std::uint16_t needed;
        bool request;            // the buffer also carries the request
        int result;
    };
    const Case cases[] = {
        {"one byte short", 15, 16, false, QEL_ERR_AQ_ERROR},
        {"nothing answered", 0, 1, false, QEL_ERR_AQ_ERROR},
        {"exactly what is needed", 16, 16, false, 0},
        {"more than needed", 32, 16, false, 0},
        {"nothing needed, nothing answered", 0, 0, false, 0},
        {"a request buffer answered short", 15, 16, true, QEL_ERR_AQ_ERROR},
        {"a request buffer answered whole", 32, 32, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> seenRequest;
        Answer(kOpcode, {0}, nullptr, [&](Command& cmd) {
            seenRequest = cmd.buffer;
            for (std::size_t i = 0; i < cmd.buffer.size(); ++i) cmd.buffer[i] = std::uint8_t(0x40 + i);
            cmd.dataLength = c.answered;
        });
        std::uint8_t buf[32];
        std::memset(buf, 0xEE, sizeof buf);
        qel_ctrlq_desc desc;
        qel_prepare_direct_desc(&desc, kOpcode);
        if (c.request) desc.flags |= QEL_DESC_FLAG_RD;
        EXPECT_EQ(Run([&] { return qel_aq_send_for_answer(&Hw(), &desc, buf, sizeof buf, c.needed, NULL); }),
                  c.result);
        if (c.request) {
            // The request reaches the firmware as the caller wrote it.
            ASSERT_EQ(seenRequest.size(), sizeof buf);
            EXPECT_EQ(seenRequest[0], 0xEE);
        } else {
            // What the firmware wrote is the answer; the rest of the buffer is zero.
            for (std::size_t i = 0; i < sizeof buf; ++i) {
                EXPECT_EQ(buf[i], i < c.answered ? 0x40 + i : 0) << i;
            }
        }
    }
    // A firmware error is the send's own result.
    Answer(kOpcode, {5});
    std::uint8_t buf[8];
    qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, kOpcode);
    EXPECT_EQ(Run([&] { return qel_aq_send_for_answer(&Hw(), &desc, buf, sizeof buf, 0, NULL); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().adminq.sq_last_status, 5u);
    // A need beyond the buffer, or no buffer, sends nothing.
    Fw().ClearLog();
    EXPECT_EQ(Run([&] { return qel_aq_send_for_answer(&Hw(), &desc, buf, sizeof buf, 9, NULL); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_aq_send_for_answer(&Hw(), &desc, nullptr, 8, 0, NULL); }), QEL_ERR_PARAM);
    EXPECT_TRUE(Fw().Log().empty());
}

// A function brought up whole, for the callers that read what the firmware answers.
class AnswerLengthTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        device::fw::InstallLldpCommands(Fw()).State(0).ceeConfig = device::fw::lldp::CeeConfig{};
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    }
};

TEST_F(AnswerLengthTest, CallersRefuseAnAnswerShortOfWhatTheyRead)
{
    struct Case {
        const char* name;
        std::uint16_t opcode;
        std::function<std::uint32_t()> spare;  // answer bytes the caller does not read
        std::function<int()> call;
    };
    std::vector<std::uint8_t> buf(4096);
    qel_pkg_info_list list{};
    std::uint16_t ids[2] = {};
    const Case cases[] = {
        {"CEE configuration", QEL_AQC_GET_CEE_DCB_CFG, [] { return 0u; },
         [&] { return qel_aq_read_cee_config(&Hw(), buf.data(), NULL); }},
        {"PHY capabilities: through the module type", QEL_AQC_GET_PHY_CAPS,
         [] { return std::uint32_t(QEL_PHY_CAPS_LEN - 40); },
         [&] { return qel_aq_query_phy_abilities(Hw().port_info, false, QEL_PHY_REPORT_MEDIA, buf.data(), NULL); }},
        {"link status", QEL_AQC_GET_LINK_STATUS, [] { return 0u; },
         [&] { return qel_aq_query_link_status(Hw().port_info, false, NULL, NULL); }},
        {"link events re-armed: the status is not read", QEL_AQC_GET_LINK_STATUS,
         [] { return std::uint32_t(QEL_LINK_STATUS_LEN); }, [&] { return qel_aq_rearm_link_events(Hw().port_info); }},
        {"VLAN mode: its first byte", QEL_AQC_OPC_GET_VLAN_MODE, [] { return std::uint32_t(QEL_VLAN_MODE_BUF_SIZE - 1); },
         [&] { return qel_get_vlan_mode(&Hw(), buf.data()); }},
        {"package list: the count and its entries", QEL_AQC_OPC_GET_PKG_INFO_LIST,
         [&] {
             // What the whole answer holds decides what is read of it.
             EXPECT_EQ(qel_aq_get_pkg_info_list(&Hw(), &list, sizeof list, NULL), 0);
             EXPECT_GT(list.count, 0u);
             return std::uint32_t(sizeof list - 4 - list.count * sizeof list.pkg_info[0]);
         },
         [&] { return qel_aq_get_pkg_info_list(&Hw(), &list, sizeof list, NULL); }},
        {"resource ids", QEL_AQC_ALLOC_RES, [] { return 0u; },
         [&] { return qel_alloc_hw_res(&Hw(), 7, 2, true, ids); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t spare = 0;
        OnThread([&] { spare = c.spare(); });
        Faults().FailNext(device::faults::FirmwareOpcode(c.opcode), 1, FaultAction::ShortBy(spare));
        EXPECT_EQ(Run(c.call), 0) << "every byte it reads came";
        Faults().FailNext(device::faults::FirmwareOpcode(c.opcode), 1, FaultAction::ShortBy(spare + 1));
        EXPECT_EQ(Run(c.call), c.opcode == QEL_AQC_GET_LINK_STATUS && spare == QEL_LINK_STATUS_LEN ? 0 : QEL_ERR_AQ_ERROR)
            << "one byte short";
    }
}

TEST_F(CommonTest, GlobalConfigurationLockAnswers)
{
    struct Case {
        const char* name;
        std::uint16_t returnValue;  // of the firmware's answer
        std::uint16_t status;       // answer bytes 12-13
        int fault;  // 0 none, 1 no answer (time-out), 2 reset in progress, 3 queue not set up
        int result;
        std::uint32_t hold;
    };
    const Case cases[] = {
        {"granted", 0, 0, 0, 0, 2500},
        {"held by another function", 0, 1, 0, QEL_ERR_AQ_ERROR, 2500},
        {"already done", 0, 2, 0, QEL_ERR_AQ_NO_WORK, 0},
        {"already done, with an error answer", 5, 2, 0, QEL_ERR_AQ_NO_WORK, 0},
        {"unexpected status", 0, 7, 0, QEL_ERR_AQ_ERROR, 0},
        {"error answer with status 0", 5, 0, 0, QEL_ERR_AQ_ERROR, 0},
        // A send that got no answer leaves the request's status (0) in the
        // descriptor: never read as granted.
        {"no answer", 0, 0, 1, QEL_ERR_AQ_TIMEOUT, 0},
        {"reset in progress", 0, 0, 2, QEL_ERR_RESET_ONGOING, 0},
        {"queue not set up", 0, 0, 3, QEL_ERR_AQ_NOT_INIT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(QEL_AQC_REQ_RES, {c.returnValue}, nullptr, [&c](Command& cmd) {
            cmd.desc.SetParam32(4, 2500);
            cmd.desc.SetParam16(12, c.status);
        });
        qel_hw& hw = Hw();
        if (c.fault == 1) {
            hw.adminq.cmd_timeout = 10;
            Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_REQ_RES), 1, FaultAction::Timeout());
        } else if (c.fault == 2) {
            hw.reset_in_progress = 1;
        } else if (c.fault == 3) {
            hw.adminq.sq.count = 0;
        }
        std::uint32_t hold = 3000;
        EXPECT_EQ(Run([&] { return qel_aq_req_res(&hw, QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 0, &hold, NULL); }),
                  c.result);
        EXPECT_EQ(hold, c.hold);
        if (c.fault == 1) {
            OnThread([&] { qel_shutdown_all_ctrlq(&hw); });  // the firmware stays stuck on the lost command
            hw.adminq.cmd_timeout = 10000;  // one second of polls, as set at initialisation
            BringUp();
        }
        hw.reset_in_progress = 0;
        hw.adminq.sq.count = 32;
    }
}

TEST_F(CommonTest, AcquireWaitsWithinTheAnsweredHoldTime)
{
    struct Case {
        const char* name;
        std::uint32_t firstHold;
        std::size_t requests;
        sim::VTime waited;
    };
    // Budget 25 ms: requests after 10, 20 and 30 ms (the budget goes 25, 15, 5, 0).
    const Case cases[] = {
        {"busy with a hold of 25 ms", 25, 4, 30 * sim::kNsPerMs},
        {"busy with a hold of 0", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        Answer(QEL_AQC_REQ_RES, {12}, &seen, [&](Command& cmd) {
            cmd.desc.SetParam32(4, seen.descs.size() == 1 ? c.firstHold : 500);
        });
        const int ret = Run([&] { return qel_acquire_res(&Hw(), QEL_RES_NVM, QEL_RES_READ, 1000); });
        EXPECT_EQ(ret, QEL_ERR_AQ_ERROR);
        ASSERT_EQ(seen.descs.size(), c.requests);
        EXPECT_GE(seen.times.back() - seen.times.front(), c.waited);
        EXPECT_LT(seen.times.back() - seen.times.front(), c.waited + 5 * sim::kNsPerMs);
        for (const qel_ctrlq_desc& d : seen.descs) {
            EXPECT_EQ(qel_get_le32(&d.params[4]), 1000u);  // each request asks the caller's hold time
        }
    }
}

TEST_F(CommonTest, AHolderAskingAgainIsAnsweredBusy)
{
    // The firmware does not grant a resource twice: a holder that asks again
    // without a release waits for its own hold to run out.
    std::uint32_t hold = 50;
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(), QEL_RES_NVM, QEL_RES_WRITE, 0, &hold, NULL); }), 0);
    const sim::VTime granted = sim::Now();
    hold = 50;
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(), QEL_RES_NVM, QEL_RES_WRITE, 0, &hold, NULL); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().adminq.sq_last_status, 12u);
    EXPECT_GT(hold, 0u);
    EXPECT_LE(hold, 50u);
    EXPECT_EQ(Run([&] { return qel_acquire_res(&Hw(), QEL_RES_NVM, QEL_RES_WRITE, 1000); }), 0);
    EXPECT_GE(sim::Now() - granted, 50 * sim::kNsPerMs);

    hold = 3000;
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(), QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 0, &hold, NULL); }), 0);
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(), QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 0, &hold, NULL); }),
              QEL_ERR_AQ_ERROR);
    EXPECT_GT(hold, 0u);
    EXPECT_EQ(Run([&] { return qel_release_res(&Hw(), QEL_RES_GLOBAL_CFG_LOCK); }), 0);
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(), QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 0, &hold, NULL); }), 0);
}

TEST_F(CommonTest, ARefusedSendLeavesNoStaleBusyStatus)
{
    ExpectFailedChecks();
    // A busy answer first: the queue's last status is 12. A send that is then
    // refused before it reaches the ring must not leave that 12 for the
    // caller: the resource request would read it as "busy, wait" and retry
    // for the whole hold time without a command reaching the firmware.
    struct Case {
        const char* name;
        int result;
        sim::VTime atMost;  // time the acquire may take: one refused try
    };
    const Case cases[] = {
        {"reset in progress", QEL_ERR_RESET_ONGOING, sim::kNsPerMs},
        {"send lock not obtained", QEL_ERR_IN_USE, 51 * sim::kNsPerSec},  // the lock's 50 s, once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_hw& hw = Hw();
        Answer(QEL_AQC_REQ_RES, {12}, nullptr, [](Command& cmd) { cmd.desc.SetParam32(4, 500); });
        std::uint32_t hold = 1000;
        EXPECT_EQ(Run([&] { return qel_aq_req_res(&hw, QEL_RES_NVM, QEL_RES_READ, 0, &hold, NULL); }),
                  QEL_ERR_AQ_ERROR);
        ASSERT_EQ(hw.adminq.sq_last_status, 12u);

        if (c.result == QEL_ERR_RESET_ONGOING) {
            hw.reset_in_progress = 1;
        } else {
            hw.adminq.sq_lock.word = 1;  // held by a sender that never lets go
        }
        const std::size_t commands = Fw().Log().size();
        const sim::VTime start = sim::Now();
        EXPECT_EQ(Run([&] { return qel_acquire_res(&hw, QEL_RES_NVM, QEL_RES_READ, 180000); }), c.result);
        EXPECT_LE(sim::Now() - start, c.atMost);
        EXPECT_EQ(hw.adminq.sq_last_status, 0u);
        EXPECT_EQ(Fw().Log().size(), commands);
        hw.reset_in_progress = 0;
        hw.adminq.sq_lock.word = 0;
    }
}

class TwoFunctionCommonTest : public CommonTest {
protected:
    void SetUp() override
    {
        Build(2);
        BringUp(0);
        BringUp(1);
    }
};

TEST_F(TwoFunctionCommonTest, ResourcesAreSharedByTheFunctionsOfADevice)
{
    // Function 0 holds the NVM for 50 ms; function 1 waits and gets it once
    // the hold has run out.
    EXPECT_EQ(Run([&] { return qel_acquire_res(&Hw(0), QEL_RES_NVM, QEL_RES_WRITE, 50); }), 0);
    const sim::VTime granted = sim::Now();
    EXPECT_EQ(Run([&] { return qel_acquire_res(&Hw(1), QEL_RES_NVM, QEL_RES_WRITE, 1000); }), 0);
    EXPECT_GE(sim::Now() - granted, 50 * sim::kNsPerMs);
    EXPECT_EQ(Fw().Shared().resources.at(QEL_RES_NVM).function, 1);

    // Only the holder releases; then the other function gets it at once.
    EXPECT_EQ(Run([&] { return qel_release_res(&Hw(0), QEL_RES_NVM); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Run([&] { return qel_release_res(&Hw(1), QEL_RES_NVM); }), 0);
    EXPECT_EQ(Run([&] { return qel_acquire_res(&Hw(0), QEL_RES_NVM, QEL_RES_READ, 1000); }), 0);

    // The global configuration lock: held, then done for everyone.
    std::uint32_t hold = 3000;
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(1), QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 0, &hold, NULL); }), 0);
    EXPECT_EQ(hold, 3000u);
    EXPECT_EQ(Run([&] { return qel_aq_req_res(&Hw(0), QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 0, &hold, NULL); }),
              QEL_ERR_AQ_ERROR);
    EXPECT_GT(hold, 0u);
    Fw().MarkGlobalConfigDone();
    EXPECT_EQ(Run([&] { return qel_acquire_res(&Hw(0), QEL_RES_GLOBAL_CFG_LOCK, QEL_RES_WRITE, 3000); }),
              QEL_ERR_AQ_NO_WORK);
}

TEST_F(CommonTest, ReleaseGivesUpWithinAFewSeconds)
{
    const std::string site = device::faults::FirmwareOpcode(QEL_AQC_RELEASE_RES);
    // Every release times out; the firmware's queue is set up again between tries.
    Fw().SetHandler(QueueKind::Admin, QEL_AQC_RELEASE_RES, {});
    Faults().FailFrom(site, 1, FaultAction::Late(2 * sim::kNsPerSec));
    const sim::VTime start = sim::Now();
    EXPECT_EQ(Run([&] { return qel_release_res(&Hw(), QEL_RES_NVM); }), QEL_ERR_AQ_TIMEOUT);
    const sim::VTime took = sim::Now() - start;
    EXPECT_LE(took, 3 * sim::kNsPerSec);  // the release gives up within three seconds
    EXPECT_GE(took, 2 * sim::kNsPerSec);
    EXPECT_EQ(TracesWith("release of firmware resource 1 failed: -101").size(), 1u);
    Faults().Clear(site);
    sim.RunFor(10 * sim::kNsPerSec);  // the late answers arrive
}

TEST_F(CommonTest, ResourceIdsAllocatedAndFreed)
{
    std::uint16_t ids[3] = {};
    EXPECT_EQ(Run([&] { return qel_alloc_hw_res(&Hw(), 7, 2, true, ids); }), 0);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(Run([&] { return qel_alloc_hw_res(&Hw(), 7, 1, false, ids + 2); }), 0);
    EXPECT_EQ(ids[2], 7);  // from the top of the 8 switch ids
    EXPECT_EQ(Run([&] { return qel_free_hw_res(&Hw(), 7, 3, ids); }), 0);
    EXPECT_EQ(Run([&] { return qel_free_hw_res(&Hw(), 7, 1, ids); }), QEL_ERR_AQ_ERROR);  // not allocated any more
    EXPECT_EQ(Hw().adminq.sq_last_status, 2u);
    std::uint16_t many[9] = {};
    EXPECT_EQ(Run([&] { return qel_alloc_hw_res(&Hw(), 7, 9, true, many); }), QEL_ERR_AQ_ERROR);  // 8 exist
    EXPECT_EQ(Run([&] { return qel_aq_alloc_free_res(&Hw(), 2, ids, 3, QEL_AQC_ALLOC_RES, NULL); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_aq_alloc_free_res(&Hw(), 1, nullptr, 8, QEL_AQC_ALLOC_RES, NULL); }),
              QEL_ERR_PARAM);
}

TEST_F(CommonTest, MacAddresses)
{
    qel_port_info pi = {};
    pi.hw = &Hw();
    Hw().port_info = &pi;
    std::uint8_t buf[16] = {};
    EXPECT_EQ(Run([&] { return qel_aq_read_mac_addresses(&Hw(), buf, 4, NULL); }), QEL_ERR_BUF_TOO_SHORT);
    EXPECT_TRUE(Fw().Log().empty() || Fw().Log().back().opcode != QEL_AQC_MAC_READ);  // nothing sent

    EXPECT_EQ(Run([&] { return qel_aq_read_mac_addresses(&Hw(), buf, sizeof(buf), NULL); }), 0);
    const std::uint8_t expected[6] = {0x02, 0x4B, 0x56, 0x00, 0x10, 0x00};
    EXPECT_EQ(std::memcmp(pi.lan_addr, expected, 6), 0);
    EXPECT_EQ(std::memcmp(pi.perm_addr, expected, 6), 0);

    const std::uint8_t written[6] = {0x02, 0, 0, 0, 0, 0x99};
    EXPECT_EQ(Run([&] { return qel_aq_write_mac_address(&Hw(), written, 0, NULL); }), 0);
    EXPECT_EQ(Run([&] { return qel_aq_read_mac_addresses(&Hw(), buf, sizeof(buf), NULL); }), 0);
    EXPECT_EQ(std::memcmp(pi.lan_addr, written, 6), 0);

    // An answer without the LAN-valid flag; a record count beyond the data returned.
    Answer(QEL_AQC_MAC_READ, {0}, nullptr, [](Command& c) {
        c.desc.params[0] = 0;
        c.dataLength = 0;
    });
    EXPECT_EQ(Run([&] { return qel_aq_read_mac_addresses(&Hw(), buf, sizeof(buf), NULL); }), QEL_ERR_CFG);
    Answer(QEL_AQC_MAC_READ, {0}, nullptr, [](Command& c) {
        c.desc.params[0] = QEL_MAC_READ_LAN_VALID;
        c.desc.params[4] = 200;
        std::fill(c.buffer.begin(), c.buffer.end(), 0x01);  // no LAN record among them
        c.dataLength = 8;
    });
    EXPECT_EQ(Run([&] { return qel_aq_read_mac_addresses(&Hw(), buf, sizeof(buf), NULL); }), 0);
    EXPECT_EQ(std::memcmp(pi.lan_addr, written, 6), 0);  // unchanged
    Hw().port_info = nullptr;
}

TEST_F(CommonTest, DriverVersionText)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t sent;
    };
    const Case cases[] = {
        {"40 printable characters", std::string(40, 'k'), 32},
        {"0x80 at position 5", std::string("abcde\x80xyz"), 5},
        {"terminated", std::string("1.2.3\0zz", 8), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_driver_ver dv = {1, 2, 3, 4, {}};
        std::memcpy(dv.driver_string, c.text.data(), std::min<std::size_t>(c.text.size(), sizeof(dv.driver_string)));
        EXPECT_EQ(Run([&] { return qel_aq_report_driver_version(&Hw(), &dv, NULL); }), 0);
        EXPECT_EQ(Fw().State(0).driverText, c.text.substr(0, c.sent));
        EXPECT_EQ(Fw().State(0).driverVersion[3], 4);
    }
    EXPECT_EQ(Run([&] { return qel_aq_report_driver_version(&Hw(), nullptr, NULL); }), QEL_ERR_PARAM);
}

TEST_F(CommonTest, InternalDataInChunks)
{
    // Table 0: entries of 96 and 40 bytes, read 64 bytes at a time.
    std::uint8_t buf[64] = {};
    std::uint16_t index = 0;
    std::uint32_t offset = 0;
    std::vector<std::uint16_t> lengths;
    for (int i = 0; i < 3; ++i) {
        std::uint16_t size = 0;
        std::uint16_t nextIndex = 0;
        std::uint32_t nextOffset = 0;
        ASSERT_EQ(Run([&] {
            return qel_aq_get_internal_data(&Hw(), 0, index, offset, buf, sizeof(buf), &size, &nextIndex, &nextOffset,
                                            NULL);
        }), 0);
        lengths.push_back(size);
        index = nextIndex;
        offset = nextOffset;
    }
    EXPECT_EQ(lengths, (std::vector<std::uint16_t>{64, 32, 40}));
    EXPECT_EQ(index, 0xFFFF);

    // A refused chunk leaves the outputs alone.
    std::uint16_t size = 7;
    EXPECT_EQ(Run([&] { return qel_aq_get_internal_data(&Hw(), 9, 0, 0, buf, sizeof(buf), &size, NULL, NULL, NULL); }),
              QEL_ERR_AQ_ERROR);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(Run([&] { return qel_aq_get_internal_data(&Hw(), 0, 0, 0, buf, 0, &size, NULL, NULL, NULL); }),
              QEL_ERR_PARAM);
}

TEST_F(CommonTest, SmallCommandsReachTheFirmware)
{
    qel_port_info pi = {};
    pi.hw = &Hw();
    EXPECT_EQ(Run([&] { return qel_aq_set_port_params(&pi, 0x123, true, false, true, NULL); }), 0);
    EXPECT_EQ(Fw().State(0).portFlags, 0x5);
    EXPECT_EQ(Fw().State(0).badFrameVsi, 0x123);
    EXPECT_EQ(Run([&] { return qel_aq_set_health_cfg(&Hw(), 0x3, NULL); }), 0);
    EXPECT_EQ(Fw().State(0).healthSources, 0x3);
    EXPECT_EQ(Run([&] { return qel_aq_clear_pf_cfg(&Hw()); }), 0);
    EXPECT_EQ(Fw().State(0).pfConfigClears, 1u);
    OnThread([&] { qel_aq_clear_pxe_mode(&Hw()); });
    EXPECT_TRUE(Fw().State(0).pxeCleared);
    // The local MIB: its TLVs must fit the buffer (a TLV of 16 bytes in 8 does not).
    std::uint8_t mib[8] = {0x02, 0x10};
    EXPECT_EQ(Run([&] { return qel_aq_lldp_mib_write(&Hw(), 0, mib, sizeof(mib), NULL); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().adminq.sq_last_status, device::fw::rc::kInvalid);
    mib[1] = 0x06;
    EXPECT_EQ(Run([&] { return qel_aq_lldp_mib_write(&Hw(), 2, mib, sizeof(mib), NULL); }), 0);
    ASSERT_NE(device::fw::FindLldpModel(Fw()), nullptr);
    EXPECT_EQ(device::fw::FindLldpModel(Fw())->State(0).localMibType, 2);
    EXPECT_EQ(device::fw::FindLldpModel(Fw())->State(0).localTlvs, std::vector<std::uint8_t>(mib, mib + 8));
    EXPECT_EQ(Run([&] { return qel_aq_lldp_mib_write(&Hw(), 0, nullptr, 8, NULL); }), QEL_ERR_PARAM);
}

}  // namespace
}  // namespace hwtest
