// VSI contexts and the switch configuration against the firmware's switch
// model: the four VSI commands, the 768 saved contexts, the port record
// filled from the switch configuration, the resource-allocation table and
// the switch id.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch.h"
#include "HwFixture.h"
#include "device/firmware/SwitchCommands.h"
#include "sim/FaultPlan.h"

namespace hwtest {
namespace {

using device::FaultAction;

// Runs the driver's VSI, switch-configuration and resource calls on a simulated device and
// compares three views: the caller's record, the driver's saved context and the firmware model's
// own state. SetUp brings up one function, and a test that needs other options or more functions
// builds the device again. Driver calls go through Run, after which the test looks directly at the
// model, the firmware log or the hardware record. Error paths come from one-shot faults on an
// opcode or allocation site, or from a replaced opcode handler that gives a malformed answer.
class SwitchVsiTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        Start();
    }
    // Can be called again within a test to replace the default device. Hw(i) is then valid for i
    // below functions.
    void Start(std::uint8_t functions = 1, device::fw::SwitchOptions options = {})
    {
        Build(functions);
        model = &device::fw::InstallSwitchCommands(Fw());
        // The options must be in place before qel_init_hw, because bring-up reads the switch
        // configuration and fills the port record from it.
        model->Options() = std::move(options);
        for (std::size_t i = 0; i < functions; ++i) ASSERT_EQ(Run([&] { return qel_init_hw(&Hw(i)); }), 0);
    }
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    // The first 16 bits of properties are a mask of the sections the firmware should apply. Here
    // the mask is 0x0011, so the switch bytes and the priority map at offset 16 take effect.
    static qel_vsi_ctx PfContext(std::uint8_t switchFlags2)
    {
        qel_vsi_ctx ctx{};
        // With 1 the firmware picks the VSI number. Tests that need a certain number set this to 0
        // and fill in vsi_number.
        ctx.number_from_pool = 1;
        ctx.vsi_type = QEL_VSI_TYPE_PF;
        qel_put_le16(&ctx.properties[0], 0x0001 | 0x0010);  // switch and ingress user priorities
        ctx.properties[3] = 0x80 | 0x20;                     // source pruning, allow loopback
        ctx.properties[4] = switchFlags2;
        qel_put_le32(&ctx.properties[16], 0xFAC688);
        // A nonzero value in an unmarked section makes it visible if the firmware applies a
        // section it was not told to.
        ctx.properties[6] = 0x04;  // security section: not marked valid
        return ctx;
    }
    // ctx is also an output: on success it carries the VSI number and the used and free counts
    // from the firmware.
    int Add(std::uint16_t handle, qel_vsi_ctx& ctx) { return Run([&] { return qel_add_vsi(&Hw(), handle, &ctx); }); }

    // Belongs to the installed firmware, so it has to be fetched again after each Build.
    device::fw::SwitchModel* model = nullptr;
};

TEST_F(SwitchVsiTest, AddSavesTheContextAndTheFirmwareAppliesOnlyMarkedSections)
{
    qel_vsi_ctx ctx = PfContext(0x10);
    ASSERT_EQ(Add(0, ctx), 0);
    const qel_vsi_ctx* saved = qel_get_vsi_ctx(&Hw(), 0);
    ASSERT_NE(saved, nullptr);
    EXPECT_NE(saved, &ctx);
    EXPECT_EQ(saved->vsi_number, ctx.vsi_number);
    // The saved copy is what the caller passed, including the unmarked security byte 0x04, while
    // the firmware's own copy has 0 there.
    EXPECT_EQ(std::memcmp(saved->properties, ctx.properties, sizeof(ctx.properties)), 0);
    EXPECT_EQ(ctx.vsis_used, 1u);
    // One of 768 VSIs is in use, which leaves 767.
    EXPECT_EQ(ctx.vsis_free, 767u);

    const auto* vsi = model->Vsi(ctx.vsi_number);
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->type, 2u);
    EXPECT_EQ(vsi->properties[3], 0xA0);
    EXPECT_EQ(vsi->properties[4], 0x10);
    EXPECT_EQ(qel_get_le32(&vsi->properties[16]), 0xFAC688u);
    EXPECT_EQ(vsi->properties[6], 0) << "security section not marked";

    // Update: the saved copy is not changed; the firmware takes the marked
    // section; get reads it back.
    qel_vsi_ctx upd{};
    // Just the switch section is marked. The priority map in upd is zero, yet the query below must
    // still return 0xFAC688 from the add.
    qel_put_le16(&upd.properties[0], 0x0001);
    upd.properties[4] = 0x11;  // LAN enable and receive VLAN pruning
    ASSERT_EQ(Run([&] { return qel_update_vsi(&Hw(), 0, &upd); }), 0);
    EXPECT_EQ(upd.vsi_number, ctx.vsi_number);
    // After an update the saved context is out of date: it still has 0x10 while the firmware has
    // 0x11. Code that needs current properties has to query the firmware.
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 0)->properties[4], 0x10);
    qel_vsi_ctx got{};
    got.vsi_number = ctx.vsi_number;
    ASSERT_EQ(Run([&] { return qel_aq_vsi_query(&Hw(), &got); }), 0);
    EXPECT_EQ(got.properties[4], 0x11);
    EXPECT_EQ(qel_get_le32(&got.properties[16]), 0xFAC688u);

    qel_vsi_ctx fr{};
    ASSERT_EQ(Run([&] { return qel_free_vsi(&Hw(), 0, &fr, false); }), 0);
    EXPECT_FALSE(qel_is_vsi_valid(&Hw(), 0));
    EXPECT_TRUE(model->Vsis().empty());
    EXPECT_EQ(fr.vsis_used, 0u);
}

TEST_F(SwitchVsiTest, ReAddingAVsiKeepsItsContextAndRefreshesItsNumber)
{
    qel_vsi_ctx ctx = PfContext(0x10);
    ASSERT_EQ(Add(7, ctx), 0);
    qel_vsi_ctx* saved = qel_get_vsi_ctx(&Hw(), 7);
    ASSERT_NE(saved, nullptr);
    const std::uint16_t first = saved->vsi_number;
    // The array has to come from the driver's own allocator, since the driver frees it together
    // with the saved record.
    OnThread([&] { saved->lan_queues[2] = static_cast<qel_queue_record*>(qel_mem_alloc(&Hw(), 64)); });
    saved->lan_queue_count[2] = 4;
    saved->rdma_qset_count[1] = 2;

    // The firmware forgets its VSIs with a reset of the function.
    model->FunctionReset(0);
    // Byte 4 is 0x11 here and 0x10 in the saved record, so copying the new properties over the old
    // ones would show up below.
    qel_vsi_ctx again = PfContext(0x11);
    again.number_from_pool = 0;
    again.vsi_number = 300;
    ASSERT_EQ(Add(7, again), 0);
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 7), saved) << "the same saved record";
    EXPECT_EQ(saved->vsi_number, 300u);
    // Makes sure the refresh is really tested: had the pool handed out 300 the first time, the
    // check above would prove nothing.
    EXPECT_NE(saved->vsi_number, first);
    EXPECT_EQ(saved->lan_queue_count[2], 4u);
    EXPECT_NE(saved->lan_queues[2], nullptr);
    EXPECT_EQ(saved->rdma_qset_count[1], 2u);
    EXPECT_EQ(saved->properties[4], 0x10) << "only the number changes";
    EXPECT_EQ(qel_get_hw_vsi_num(&Hw(), 7), 300u);
    // Teardown frees the queue-context array with the record (the fixture
    // checks that no pool is left).
}

TEST_F(SwitchVsiTest, HandlesBeyond767AndHandlesWithoutContextAreRefusedUnsent)
{
    qel_vsi_ctx ctx = PfContext(0x10);
    // Bring-up has already sent commands. Clearing the log lets the size check below count just
    // the four refused calls.
    Fw().ClearLog();
    EXPECT_EQ(Add(768, ctx), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_update_vsi(&Hw(), 768, &ctx); }), QEL_ERR_PARAM);
    // Handle 5 is within range but has no saved context, which is a different reason for refusal
    // than 768.
    EXPECT_EQ(Run([&] { return qel_update_vsi(&Hw(), 5, &ctx); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_free_vsi(&Hw(), 5, &ctx, false); }), QEL_ERR_PARAM);
    EXPECT_EQ(Fw().Log().size(), 0u);
    EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 768), nullptr);
    EXPECT_FALSE(qel_is_vsi_valid(&Hw(), 768));
    // 767 is the highest valid handle, so this pins the limit from the other side.
    ASSERT_EQ(Add(767, ctx), 0);
    EXPECT_TRUE(qel_is_vsi_valid(&Hw(), 767));
}

// Each of the four VSI commands is made to fail once. The caller's record and the saved context
// are then compared byte for byte with copies taken beforehand.
TEST_F(SwitchVsiTest, FailuresLeaveTheCallersRecordAndTheSavedCopyUnchanged)
{
    qel_vsi_ctx ctx = PfContext(0x10);
    ASSERT_EQ(Add(1, ctx), 0);
    // A copy by value, not the pointer, so that later changes to the saved record can be detected.
    const qel_vsi_ctx before = *qel_get_vsi_ctx(&Hw(), 1);
    struct Case {
        const char* name;
        std::uint16_t opcode;
        std::function<int(qel_vsi_ctx&)> call;
    };
    // Add uses the empty handle 2 so that a context left behind by the failed call would be
    // noticed. Update and free work on handle 1, which must survive all four rounds.
    const Case cases[] = {
        {"add", QEL_AQC_ADD_VSI, [&](qel_vsi_ctx& c) { return qel_add_vsi(&Hw(), 2, &c); }},
        {"update", QEL_AQC_UPDATE_VSI, [&](qel_vsi_ctx& c) { return qel_update_vsi(&Hw(), 1, &c); }},
        {"query", QEL_AQC_GET_VSI, [&](qel_vsi_ctx& c) { return qel_aq_vsi_query(&Hw(), &c); }},
        {"free", QEL_AQC_FREE_VSI, [&](qel_vsi_ctx& c) { return qel_free_vsi(&Hw(), 1, &c, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_vsi_ctx mine = PfContext(0x10);
        // Query finds its VSI by this number, so it has to name an existing one. Otherwise the
        // call would fail even without the injected status.
        mine.vsi_number = before.vsi_number;
        const qel_vsi_ctx copy = mine;
        Faults().FailNext(device::faults::FirmwareOpcode(c.opcode), 1, FaultAction::WithStatus(14));
        EXPECT_EQ(Run([&] { return c.call(mine); }), QEL_ERR_AQ_ERROR);
        EXPECT_EQ(std::memcmp(&mine, &copy, sizeof(copy)), 0);
        ASSERT_NE(qel_get_vsi_ctx(&Hw(), 1), nullptr);
        EXPECT_EQ(std::memcmp(qel_get_vsi_ctx(&Hw(), 1), &before, sizeof(before)), 0);
        EXPECT_EQ(qel_get_vsi_ctx(&Hw(), 2), nullptr);
    }
    // The firmware answers "unknown index" for a VSI it does not have.
    qel_vsi_ctx ghost{};
    ghost.vsi_number = 999;
    EXPECT_EQ(Run([&] { return qel_aq_vsi_query(&Hw(), &ghost); }), QEL_ERR_AQ_ERROR);
    // The return code only says that the firmware refused. The firmware's own status, 2 here, is
    // kept in the admin queue record.
    EXPECT_EQ(Hw().adminq.sq_last_status, 2u);
}

// By the time the saved copy is allocated the firmware has already created the VSI, so a failed
// allocation has to undo that or the number stays in use with no handle pointing to it.
TEST_F(SwitchVsiTest, NoMemoryForTheSavedCopyFreesTheNewVsiInFirmware)
{
    bool sawNoMemory = false;
    // Round k fails the k-th pool allocation made during the add. Once k exceeds the number of
    // allocations the add makes, it succeeds, and the VSI is freed so that the next round starts
    // with handle 4 empty.
    for (std::uint64_t k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        qel_vsi_ctx ctx = PfContext(0x10);
        const std::uint64_t blocks = LiveQelBlocks();
        machine.State<sim::FaultPlan>().FailNth(kPoolSite, k);
        const int ret = Add(4, ctx);
        // A fault that was not reached would otherwise hit a later, unrelated allocation.
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        if (ret == QEL_SUCCESS) {
            qel_vsi_ctx fr{};
            ASSERT_EQ(Run([&] { return qel_free_vsi(&Hw(), 4, &fr, false); }), 0);
            continue;
        }
        EXPECT_EQ(ret, QEL_ERR_NO_MEMORY);
        sawNoMemory = true;
        EXPECT_FALSE(qel_is_vsi_valid(&Hw(), 4));
        EXPECT_TRUE(model->Vsis().empty()) << "the VSI is freed again in firmware";
        EXPECT_EQ(LiveQelBlocks(), blocks);
    }
    // Without this the test would pass even if no fault had ever hit an allocation.
    EXPECT_TRUE(sawNoMemory);
}

TEST_F(SwitchVsiTest, FreeingWithKeepHoldsTheNumberForTheFunction)
{
    qel_vsi_ctx ctx = PfContext(0x10);
    ASSERT_EQ(Add(3, ctx), 0);
    const std::uint16_t number = ctx.vsi_number;
    qel_vsi_ctx fr{};
    ASSERT_EQ(Run([&] { return qel_free_vsi(&Hw(), 3, &fr, true); }), 0);
    EXPECT_EQ(model->KeptNumbers().count(number), 1u);
    EXPECT_EQ(fr.vsis_used, 1u) << "the kept number still counts";
    qel_vsi_ctx again = PfContext(0x10);
    // A kept number is claimed by asking for it explicitly, not from the pool. The add then
    // removes it from the kept set.
    again.number_from_pool = 0;
    again.vsi_number = number;
    EXPECT_EQ(Add(3, again), 0);
    EXPECT_EQ(model->KeptNumbers().count(number), 0u);
}

TEST_F(SwitchVsiTest, InitialConfigurationFillsThePortRecord)
{
    const qel_port_info& pi = *Hw().port_info;
    EXPECT_EQ(pi.logical_port, 0u);
    EXPECT_EQ(pi.switch_id, 0u);
    EXPECT_EQ(pi.function_number, 0u);
    EXPECT_EQ(pi.function_is_vf, 0u);
    EXPECT_EQ(pi.default_rx_vsi, 0xFFu);
    EXPECT_EQ(pi.default_tx_vsi, 0xFFu);

    // Function 2 of three, with switch id 5 and a configuration answered one
    // element at a time.
    device::fw::SwitchOptions o;
    o.switchId = 5;
    // With one element per answer the bring-up has to follow the next-element value through
    // several requests to complete the port record.
    o.elementsPerAnswer = 1;
    Start(3, o);
    const qel_port_info& p2 = *Hw(2).port_info;
    EXPECT_EQ(p2.logical_port, 2u);
    EXPECT_EQ(p2.switch_id, 5u);
    EXPECT_EQ(p2.function_number, 2u);
}

TEST_F(SwitchVsiTest, AConfigurationInPiecesIsReadFromTheAnsweredElement)
{
    qel_vsi_ctx a = PfContext(0x10), b = PfContext(0x10);
    ASSERT_EQ(Add(0, a), 0);
    ASSERT_EQ(Add(1, b), 0);
    // Set after bring-up, so it splits just the read below.
    model->Options().elementsPerAnswer = 2;
    std::vector<std::uint16_t> firsts;
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_SW_CFG,
                    [this, &firsts](device::fw::Firmware& fw, device::fw::Command& c) {
                        // The same field holds the first element wanted in the request and the
                        // next element in the answer, so it is recorded before the model writes
                        // its answer.
                        firsts.push_back(c.desc.Param16(2));
                        model->GetSwitchConfig(fw, c);
                    });
    // A value the configuration does not contain: finding 0 afterwards proves that the port record
    // was written again.
    Hw().port_info->logical_port = 77;
    ASSERT_EQ(Run([&] { return qel_get_initial_sw_cfg(&Hw()); }), 0);
    // The first request starts at 0 and is answered with two elements and next element 2. The
    // second starts at 2 and finishes the list.
    EXPECT_EQ(firsts, (std::vector<std::uint16_t>{0, 2}));
    EXPECT_EQ(Hw().port_info->logical_port, 0u);
}

TEST_F(SwitchVsiTest, AConfigurationWhoseNextElementDoesNotAdvanceEnds)
{
    std::size_t asked = 0;
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_SW_CFG,
                    [&asked](device::fw::Firmware&, device::fw::Command& c) {
                        ++asked;
                        std::fill(c.buffer.begin(), c.buffer.end(), 0);
                        c.desc.SetParam16(2, 1);  // always "from element 1 on"
                        c.desc.SetParam16(4, 0);
                    });
    EXPECT_EQ(Run([&] { return qel_get_initial_sw_cfg(&Hw()); }), QEL_ERR_OUT_OF_RANGE);
    // The first request asks from 0 and is told 1, which is progress. The second asks from 1 and
    // is told 1 again, so the read stops with an error instead of looping forever.
    EXPECT_EQ(asked, 2u);
}

TEST_F(SwitchVsiTest, TwoPortsGiveAConfigurationError)
{
    device::fw::SwitchOptions o;
    o.extraElements = {{3, 0, 3}};  // a second physical port
    // Start is not used here because it asserts that bring-up succeeds.
    Build(1);
    model = &device::fw::InstallSwitchCommands(Fw());
    model->Options() = o;
    EXPECT_EQ(Run([&] { return qel_init_hw(&Hw()); }), QEL_ERR_CFG);
    EXPECT_EQ(Hw().port_info, nullptr) << "the bring-up unwound";
    EXPECT_EQ(Hw().switch_info, nullptr);

    // Called again on a port record: -12, and the port fields keep what the
    // first port set.
    model->Options().extraElements = {};
    // The same hardware record can be brought up again after a failed attempt, once the
    // configuration has a single port.
    ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
    // The top two bits of the first field hold the element type. Type 1 also counts as a port, so
    // together with the regular port this makes two.
    model->Options().extraElements = {{std::uint16_t((1u << 14) | 4), 9, 1}};
    EXPECT_EQ(Run([&] { return qel_get_initial_sw_cfg(&Hw()); }), QEL_ERR_CFG);
    // The second port carries number 4 and switch id 9, so zeros here show that it did not
    // overwrite the first.
    EXPECT_EQ(Hw().port_info->logical_port, 0u);
    EXPECT_EQ(Hw().port_info->switch_id, 0u);
}

// A firmware that answers more elements or entries than the buffer holds.
TEST_F(SwitchVsiTest, AnsweredCountsAreBoundedByTheirBuffers)
{
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_SW_CFG,
                    [](device::fw::Firmware&, device::fw::Command& c) {
                        // Fills the buffer with as many whole 6-byte elements as fit. The type
                        // sits in the top bits of the second byte.
                        for (std::size_t i = 0; i + 6 <= c.buffer.size(); i += 6) {
                            c.buffer[i] = std::uint8_t(i / 6);
                            c.buffer[i + 1] = 0x80;  // VSI elements
                        }
                        std::memcpy(c.buffer.data(), "\x00\x00\x00\x00\x00\x00", 6);  // the port first
                        c.desc.SetParam16(2, 0);
                        // Claims 1000 elements, which would take 6000 bytes, far more than the
                        // 2048-byte buffer.
                        c.desc.SetParam16(4, 1000);
                        c.dataLength = std::uint16_t(c.buffer.size());
                    });
    std::vector<std::uint8_t> buf(2048);
    std::uint16_t next = 0, count = 0;
    ASSERT_EQ(Run([&] { return qel_aq_read_switch_config(&Hw(), buf.data(), 2048, &next, &count); }), 0);
    // 2048 / 6 gives 341 whole elements, with 2 bytes left over.
    EXPECT_EQ(count, 341u);
    EXPECT_EQ(Run([&] { return qel_get_initial_sw_cfg(&Hw()); }), 0);

    std::vector<std::uint8_t> res(1280);
    std::uint16_t entries = 0;
    ASSERT_EQ(Run([&] { return qel_aq_get_res_alloc(&Hw(), &entries, res.data(), 1280); }), 0);
    EXPECT_EQ(entries, 6u);
    EXPECT_EQ(qel_get_le16(&res[0]), 0u);
    // Entries are 10 bytes long, so offset 40 is the fifth entry and offset 50 the sixth and last.
    // Each starts with its resource type, followed by the device's total.
    EXPECT_EQ(qel_get_le16(&res[40]), 7u);
    EXPECT_EQ(qel_get_le16(&res[42]), 8u) << "switch ids of the device";
    EXPECT_EQ(qel_get_le16(&res[50]), 8u) << "the VSI numbers last";
    EXPECT_EQ(qel_get_le16(&res[52]), 768u);
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_RES_ALLOC,
                    [](device::fw::Firmware&, device::fw::Command& c) { c.desc.SetParam16(0, 0xFFFF); });
    ASSERT_EQ(Run([&] { return qel_aq_get_res_alloc(&Hw(), &entries, res.data(), 1280); }), 0);
    // 1280 bytes hold 128 entries of 10 bytes, so the claimed 65535 is cut to 128.
    EXPECT_EQ(entries, 128u);
    EXPECT_EQ(Run([&] { return qel_aq_get_res_alloc(&Hw(), &entries, nullptr, 1280); }), QEL_ERR_MISSING);
    // The size must be at least the full 1280 bytes; one byte less is refused.
    EXPECT_EQ(Run([&] { return qel_aq_get_res_alloc(&Hw(), &entries, res.data(), 1279); }), QEL_ERR_BAD_SIZE);
}

// A firmware that answers fewer bytes than its counts or the record need:
// nothing is read past what it wrote, and a buffer's old bytes are never
// taken for an answer.
TEST_F(SwitchVsiTest, ShortAnswersAreReadOnlyAsFarAsTheyGo)
{
    // The VSI query needs the whole 128-byte record.
    qel_vsi_ctx ctx = PfContext(0x10);
    ASSERT_EQ(Add(1, ctx), 0);
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_VSI,
                    [this](device::fw::Firmware& fw, device::fw::Command& c) {
                        model->GetVsi(fw, c);
                        // One byte short of the record. The data itself is genuine, so the length
                        // alone must make the query fail.
                        c.dataLength = 127;
                    });
    // 0x33 differs from the 0x10 the firmware holds, so even a partial copy into the caller's
    // record would be caught.
    qel_vsi_ctx got = PfContext(0x33);
    got.vsi_number = ctx.vsi_number;
    const qel_vsi_ctx copy = got;
    EXPECT_EQ(Run([&] { return qel_aq_vsi_query(&Hw(), &got); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(std::memcmp(&got, &copy, sizeof(copy)), 0);

    // Counts beyond the bytes answered: two of three configuration
    // elements, one of five resource entries.
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_SW_CFG,
                    [](device::fw::Firmware&, device::fw::Command& c) {
                        std::fill(c.buffer.begin(), c.buffer.end(), 0x77);
                        c.desc.SetParam16(2, 0);
                        c.desc.SetParam16(4, 3);
                        // 17 bytes are two whole elements and 5 of the 6 bytes of a third, so the
                        // claimed count of 3 must drop to 2.
                        c.dataLength = 2 * 6 + 5;
                    });
    std::vector<std::uint8_t> buf(2048, 0xEE);
    std::uint16_t next = 0, count = 0;
    ASSERT_EQ(Run([&] { return qel_aq_read_switch_config(&Hw(), buf.data(), 2048, &next, &count); }), 0);
    EXPECT_EQ(count, 2u);
    // Index 17 is the first byte past the answer. Zero rules out both the caller's 0xEE and the
    // 0x77 the handler wrote beyond its stated length.
    EXPECT_EQ(buf[17], 0u) << "past the answer: zero, not the buffer's old bytes";
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_RES_ALLOC,
                    [](device::fw::Firmware&, device::fw::Command& c) {
                        c.desc.SetParam16(0, 5);
                        // 19 bytes hold one 10-byte entry and 9 bytes of the next, so one entry
                        // counts out of the claimed five.
                        c.dataLength = 19;
                    });
    std::vector<std::uint8_t> res(1280, 0xEE);
    std::uint16_t entries = 0;
    ASSERT_EQ(Run([&] { return qel_aq_get_res_alloc(&Hw(), &entries, res.data(), 1280); }), 0);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(res[19], 0u);
}

TEST_F(SwitchVsiTest, SwitchIdAndCounterAreAllocatedAndFreed)
{
    std::uint16_t sw = 0xFFFF, counter = 0xFFFF;
    ASSERT_EQ(Run([&] { return qel_alloc_sw(&Hw(), true, true, &sw, &counter); }), 0);
    // The allocated sets are indexed by resource type: 7 for switch ids, as in the resource table,
    // and 0 for the counters.
    EXPECT_EQ(Fw().Shared().allocated[7].count(sw), 1u);
    EXPECT_EQ(Fw().Shared().allocated[0].count(counter), 1u);
    // The counter free fails after the switch id was freed: the counter's
    // failure is the result.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_FREE_RES), 2, FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_free_sw(&Hw(), sw, counter); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Fw().Shared().allocated[7].count(sw), 0u);
    // The failed free leaves the counter allocated in the firmware although the switch id is
    // already gone.
    EXPECT_EQ(Fw().Shared().allocated[0].count(counter), 1u);

    // A counter that cannot be allocated gives the switch id back.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ALLOC_RES), 2, FaultAction::WithStatus(16));
    EXPECT_EQ(Run([&] { return qel_alloc_sw(&Hw(), true, false, &sw, &counter); }), QEL_ERR_AQ_ERROR);
    // Type 0 is not checked, because the counter from the failed free above is still in it.
    EXPECT_TRUE(Fw().Shared().allocated[7].empty());
}

}  // namespace
}  // namespace hwtest
