// Firmware logging: the configuration sent to the firmware and read back,
// what is refused before anything is sent, the firmware's answers bounded
// by what they carry, registration for log events, the trace of log data
// events and the bring-up's logging step.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_fwlog.h"
#include "HwFixture.h"
#include "device/firmware/FwLogCommands.h"

namespace hwtest {
namespace {

using device::FaultAction;
using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

constexpr std::uint16_t kConfigure = 0xFF30;
constexpr std::uint16_t kRegister = 0xFF31;
constexpr std::uint16_t kQuery = 0xFF32;
constexpr std::uint16_t kLogData = 0xFF33;

// Every module i at level 0, delivery on the admin queue and registration
// at start (options 0x5), resolution 10.
qel_fwlog_cfg Defaults()
{
    // Value initialisation sets every level to 0 and lets the tests compare whole configurations
    // with memcmp. The module ids must be filled in, as zeros would leave all 32 entries naming
    // module 0.
    qel_fwlog_cfg cfg{};
    for (std::uint16_t i = 0; i < 32; ++i) cfg.module_entries[i].module_id = i;
    cfg.options = 0x5;
    cfg.log_resolution = 10;
    return cfg;
}

class FwLogTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
    }
    device::fw::FwLogModel& Model() { return *device::fw::FindFwLogModel(Fw()); }
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        // The log is counted from its start, so a test that sends the command more than once has
        // to take the difference between two counts.
        for (const device::fw::CommandRecord& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    void Detect() { OnThread([&] { qel_fwlog_detect_support(&Hw()); }); }
    // The query answered by `answer` (descriptor and buffer) instead of the model.
    void AnswerQuery(std::function<void(Command&)> answer)
    {
        Fw().SetHandler(QueueKind::Admin, kQuery, [answer](Firmware&, Command& c) { answer(c); });
    }
};

TEST_F(FwLogTest, SetAndGetRoundTripThroughTheFirmware)
{
    Detect();
    ASSERT_TRUE(qel_fwlog_is_supported(&Hw()));
    struct Case {
        const char* name;
        std::uint16_t options;
        std::uint8_t resolution;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> levels;  // module, level
        std::uint8_t flags;                                          // of the configure command
    };
    // The flags follow from options: bit 0 (admin queue) becomes 0x02, bit 1 (UART) becomes 0x01,
    // and 0x08 is set in every row. Options 0x5 thus give 0x0A; the registration bit 0x4 does not
    // show in this command.
    const Case cases[] = {
        {"admin queue, module 0 at 3", 0x5, 10, {{0, 3}}, 0x0A},
        {"UART only, resolution 128", 0x2, 128, {{31, 4}, {7, 1}}, 0x09},
        {"both, resolution 1", 0x3, 1, {{4, 2}, {5, 2}, {6, 2}}, 0x0B},
        {"neither, every module off", 0x0, 50, {}, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_fwlog_cfg cfg = Defaults();
        cfg.options = c.options;
        cfg.log_resolution = c.resolution;
        for (auto [module, level] : c.levels) cfg.module_entries[module].log_level = level;
        std::uint8_t flags = 0;
        std::uint16_t count = 0;
        std::size_t bytes = 0;
        // Records what arrives and then hands the command on to the model, without which its state
        // would not change. The captured variables live for one pass of the loop, so the handler
        // is installed anew in each pass before the command is sent.
        Fw().SetHandler(QueueKind::Admin, kConfigure, [&](Firmware& fw, Command& cmd) {
            flags = cmd.desc.params[0];
            count = cmd.desc.Param16(6);
            bytes = cmd.buffer.size();
            EXPECT_TRUE(cmd.readsBuffer);
            Model().Configure(fw, cmd);
        });
        ASSERT_EQ(Run([&] { return qel_fwlog_set_cfg(&Hw(), &cfg); }), 0);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(count, 32);
        // All 32 entries go out at 4 bytes each, even when only one level differs from the
        // default.
        EXPECT_EQ(bytes, 128u);
        EXPECT_EQ(std::memcmp(&Hw().fwlog_cfg, &cfg, sizeof cfg), 0) << "the sent configuration is kept";
        const device::fw::FwLogState& s = Model().State(0);
        EXPECT_EQ(s.resolution, c.resolution);
        EXPECT_EQ(s.adminQueue, (c.options & 1) != 0);
        EXPECT_EQ(s.uart, (c.options & 2) != 0);
        for (std::uint16_t m = 0; m < 32; ++m) EXPECT_EQ(s.levels[m], cfg.module_entries[m].log_level) << m;

        // Read back: the firmware's answer becomes the context's.
        Hw().fwlog_cfg = qel_fwlog_cfg{};
        // The context was just cleared, so the comparison at the end of the pass holds only if the
        // query refilled it.
        qel_fwlog_cfg read{};
        ASSERT_EQ(Run([&] { return qel_fwlog_get_cfg(&Hw(), &read); }), 0);
        EXPECT_EQ(read.log_resolution, c.resolution);
        EXPECT_EQ(read.options, c.options & 0x3) << "registration is not asked for";
        for (std::uint16_t m = 0; m < 32; ++m) {
            EXPECT_EQ(read.module_entries[m].module_id, m);
            EXPECT_EQ(read.module_entries[m].log_level, cfg.module_entries[m].log_level) << m;
        }
        EXPECT_EQ(std::memcmp(&Hw().fwlog_cfg, &read, sizeof read), 0);
    }
}

TEST_F(FwLogTest, InvalidConfigurationsNeverReachTheFirmware)
{
    Detect();
    struct Case {
        const char* name;
        std::function<void(qel_fwlog_cfg&)> change;
        bool valid;
    };
    // The rows sit on both sides of each limit: resolution 1 to 128, level up to 4, module ids up
    // to 31. Bad ids in the first and the last entry show that both ends of the array are checked.
    const Case cases[] = {
        {"resolution 0", [](qel_fwlog_cfg& c) { c.log_resolution = 0; }, false},
        {"resolution 129", [](qel_fwlog_cfg& c) { c.log_resolution = 129; }, false},
        {"resolution 128", [](qel_fwlog_cfg& c) { c.log_resolution = 128; }, true},
        {"resolution 1", [](qel_fwlog_cfg& c) { c.log_resolution = 1; }, true},
        {"level 5 for module 4", [](qel_fwlog_cfg& c) { c.module_entries[4].log_level = 5; }, false},
        {"level 4 for module 4", [](qel_fwlog_cfg& c) { c.module_entries[4].log_level = 4; }, true},
        {"level 7 for module 3", [](qel_fwlog_cfg& c) { c.module_entries[3].log_level = 7; }, false},
        {"module 32 in the last entry", [](qel_fwlog_cfg& c) { c.module_entries[31].module_id = 32; }, false},
        {"module 500 in the first entry", [](qel_fwlog_cfg& c) { c.module_entries[0].module_id = 500; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_fwlog_cfg cfg = Defaults();
        c.change(cfg);
        // Reset in each pass, since a valid row before this one has replaced the context's
        // configuration.
        Hw().fwlog_cfg = Defaults();
        const std::size_t before = Sent(kConfigure);
        EXPECT_EQ(qel_fwlog_valid_cfg(&Hw(), &cfg), c.valid);
        EXPECT_EQ(Run([&] { return qel_fwlog_set_cfg(&Hw(), &cfg); }), c.valid ? 0 : QEL_ERR_PARAM);
        // Counted before qel_fwlog_init below is tried, so the difference covers the one set call:
        // a valid configuration is sent once, an invalid one is refused before any command.
        EXPECT_EQ(Sent(kConfigure) - before, c.valid ? 1u : 0u);
        const qel_fwlog_cfg expected = c.valid ? cfg : Defaults();
        EXPECT_EQ(std::memcmp(&Hw().fwlog_cfg, &expected, sizeof expected), 0);
        EXPECT_EQ(Run([&] { return qel_fwlog_init(&Hw(), &cfg); }), c.valid ? 0 : QEL_ERR_PARAM);
    }
    EXPECT_FALSE(qel_fwlog_valid_cfg(&Hw(), nullptr));
    // An empty list of entries is invalid, and so are a null list and 33 entries, one more than
    // there are modules.
    EXPECT_FALSE(qel_fwlog_valid_modules(&Hw(), Defaults().module_entries, 0));
    EXPECT_EQ(Run([&] { return qel_fwlog_config(&Hw(), nullptr, 1, 0, 10); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_fwlog_config(&Hw(), Defaults().module_entries, 33, 0, 10); }), QEL_ERR_PARAM);
}

TEST_F(FwLogTest, UnsupportedFirmwareRefusesEveryConfigurationCall)
{
    Fw().SetHandler(QueueKind::Admin, kQuery, {});  // the firmware does not know the query
    // Set beforehand so that the check below proves detection clears the flag; left at 0 it would
    // pass even if detection did nothing.
    Hw().fwlog_supported = 1;
    Detect();
    EXPECT_FALSE(qel_fwlog_is_supported(&Hw()));
    qel_fwlog_cfg cfg = Defaults();
    qel_fwlog_cfg read{};
    EXPECT_EQ(Run([&] { return qel_fwlog_set_cfg(&Hw(), &cfg); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Run([&] { return qel_fwlog_get_cfg(&Hw(), &read); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Run([&] { return qel_fwlog_enable_events(&Hw()); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Run([&] { return qel_fwlog_disable_events(&Hw()); }), QEL_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Sent(kConfigure) + Sent(kRegister), 0u);
    // The dump is a no-op.
    Hw().debug_mask = 1ull << QEL_DBG_FW_LOG;
    // Tracing and the debug mask are both switched on, so the missing trace comes from the lack of
    // support and not from either of them.
    pfs[0]->os.trace_enabled = 1;
    qel_ctrlq_event e{};
    std::uint8_t bytes[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    e.desc.datalen = 4;
    e.msg_len = 4;
    OnThread([&] { qel_fwlog_event_dump(&Hw(), &e, bytes); });
    EXPECT_TRUE(TracesWith("A1 B2 C3 D4").empty());
}

TEST_F(FwLogTest, RegistrationFollowsTheFirmwaresAnswer)
{
    Detect();
    ASSERT_EQ(Run([&] { return qel_fwlog_enable_events(&Hw()); }), 0);
    // Bit 0x8 of options is the driver's note that it is registered, separate from bit 0x4, which
    // asks for registration at start. It changes here only after the firmware accepted the
    // command.
    EXPECT_EQ(Hw().fwlog_cfg.options & 0x8, 0x8);
    EXPECT_TRUE(Model().State(0).registered);
    // A refused unregistration leaves the state as it was.
    Faults().FailNext(device::faults::FirmwareOpcode(kRegister), 1, FaultAction::WithStatus(14));
    EXPECT_EQ(Run([&] { return qel_fwlog_disable_events(&Hw()); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().fwlog_cfg.options & 0x8, 0x8);
    // The injected failure was for one command, so the same call now reaches the model and
    // succeeds.
    ASSERT_EQ(Run([&] { return qel_fwlog_disable_events(&Hw()); }), 0);
    EXPECT_EQ(Hw().fwlog_cfg.options & 0x8, 0);
    EXPECT_FALSE(Model().State(0).registered);
    Faults().FailNext(device::faults::FirmwareOpcode(kRegister), 1, FaultAction::WithStatus(14));
    EXPECT_EQ(Run([&] { return qel_fwlog_enable_events(&Hw()); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().fwlog_cfg.options & 0x8, 0);
}

TEST_F(FwLogTest, RefusedAnswersChangeNothing)
{
    Detect();
    Hw().fwlog_cfg = Defaults();
    qel_fwlog_cfg cfg = Defaults();
    cfg.module_entries[9].log_level = 2;
    // A refused configuration is not kept.
    Faults().FailNext(device::faults::FirmwareOpcode(kConfigure), 1, FaultAction::WithStatus(14));
    EXPECT_EQ(Run([&] { return qel_fwlog_set_cfg(&Hw(), &cfg); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().fwlog_cfg.module_entries[9].log_level, 0);
    EXPECT_EQ(Model().State(0).configures, 0u);
    // A refused query leaves the context's configuration alone.
    Faults().FailNext(device::faults::FirmwareOpcode(kQuery), 1, FaultAction::WithStatus(5));
    qel_fwlog_cfg read{};
    EXPECT_EQ(Run([&] { return qel_fwlog_get_cfg(&Hw(), &read); }), QEL_ERR_AQ_ERROR);
    const qel_fwlog_cfg defaults = Defaults();
    EXPECT_EQ(std::memcmp(&Hw().fwlog_cfg, &defaults, sizeof defaults), 0);
    // Neither does a query the firmware never answers, or one refused at detection.
    Hw().adminq.cmd_timeout = 20;
    Faults().FailNext(device::faults::FirmwareOpcode(kQuery), 1, FaultAction::Timeout());
    Detect();
    // Support had been found at the start of the test, so the unanswered query must withdraw it
    // rather than leave the old result.
    EXPECT_FALSE(qel_fwlog_is_supported(&Hw()));
}

TEST_F(FwLogTest, AllocationFailuresAreReported)
{
    Detect();
    const qel_fwlog_cfg cfg = Defaults();
    qel_fwlog_cfg read{};
    // Each armed failure is used up by one allocation, so it is armed again for the second call.
    machine.State<sim::FaultPlan>().FailNext(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_fwlog_set_cfg(&Hw(), &cfg); }), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().FailNext(kPoolSite, 1);
    EXPECT_EQ(Run([&] { return qel_fwlog_get_cfg(&Hw(), &read); }), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_EQ(Sent(kConfigure), 0u);
}

TEST_F(FwLogTest, QueryAnswersAreBoundedByWhatTheyCarry)
{
    Detect();
    struct Case {
        const char* name;
        std::uint16_t count;         // answered in bytes 22-23
        std::uint16_t bytes;         // entries written into the buffer, 4 bytes each
        std::uint16_t firstModule;   // of entry 2
        bool takenOver;              // becomes the driver's configuration
        std::uint16_t kept;          // entries copied
    };
    // The entries copied are the smallest of three numbers: the count answered, the whole 4-byte
    // entries carried, and 32. With 32 answered and 126 bytes carried, 126 / 4 gives 31 entries
    // and the two bytes left over are ignored.
    const Case cases[] = {
        {"40 entries answered: 32 copied", 40, 40, 2, true, 32},
        {"0xFFFF entries answered: 32 copied", 0xFFFF, 1000, 2, true, 32},
        {"more entries than bytes: the bytes decide", 32, 5, 2, true, 5},
        {"32 entries in 31 entries' bytes and two", 32, 31, 2, true, 31},
        {"one entry claimed, none carried", 1, 0, 2, true, 0},
        {"no entries", 0, 0, 2, true, 0},
        // The diagnostic read shows what the firmware holds; the driver
        // keeps its own configuration.
        {"a module out of range is shown, not taken over", 32, 32, 40, false, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerQuery([c](Command& cmd) {
            // Flags 0x06 come back as options 0x9: 0x02 is the admin queue, option 0x1, and 0x04
            // the registration, option 0x8. The byte at 4 is the resolution.
            cmd.desc.params[0] = 0x06;
            cmd.desc.params[4] = 20;
            cmd.desc.SetParam16(6, c.count);
            // Fills the whole buffer, beyond what dataLength may claim. An entry copied from past
            // the carried bytes would thus show level 1 where the check below expects 0.
            for (std::size_t i = 0; i < cmd.buffer.size() / 4; ++i) {
                cmd.buffer[4 * i] = std::uint8_t(i == 2 ? c.firstModule : i % 32);
                cmd.buffer[4 * i + 2] = 1;
            }
            cmd.dataLength = std::uint16_t(4 * c.bytes + (c.bytes == 31 ? 2 : 0));
        });
        Hw().fwlog_cfg = Defaults();
        qel_fwlog_cfg read{};
        EXPECT_EQ(Run([&] { return qel_fwlog_get_cfg(&Hw(), &read); }), 0);
        EXPECT_EQ(read.options, 0x9);
        EXPECT_EQ(read.log_resolution, 20);
        for (std::uint16_t i = 0; i < 32; ++i) EXPECT_EQ(read.module_entries[i].log_level, i < c.kept ? 1 : 0) << i;
        if (c.kept > 2) {
            EXPECT_EQ(read.module_entries[2].module_id, c.firstModule);
        }
        // With module 40 in entry 2 the caller still gets the answer, but the context must stay at
        // the defaults; otherwise the two must be equal.
        const qel_fwlog_cfg expected = c.takenOver ? read : Defaults();
        EXPECT_EQ(std::memcmp(&Hw().fwlog_cfg, &expected, sizeof expected), 0);
    }
}

TEST_F(FwLogTest, LogDataEventsAreTracedOnceRegistered)
{
    Detect();
    Hw().fwlog_cfg = Defaults();
    Hw().debug_mask = 1ull << QEL_DBG_FW_LOG;
    pfs[0]->os.trace_enabled = 1;
    const std::vector<std::uint8_t> log = {0x10, 0x20, 0x30, 0x4A, 0x5B};
    // Nothing is delivered before the firmware was told to.
    EXPECT_FALSE(Model().EmitLog(Fw(), 0, log));
    // The configuration passed is the context's own, so source and destination are the same object
    // here; its option 0x1 turns on delivery by admin queue.
    ASSERT_EQ(Run([&] { return qel_fwlog_set_cfg(&Hw(), &Hw().fwlog_cfg); }), 0);
    EXPECT_FALSE(Model().EmitLog(Fw(), 0, log)) << "not registered yet";
    // Delivery needs the registration on top of the configured admin queue; the log refused twice
    // above now goes out.
    ASSERT_EQ(Run([&] { return qel_fwlog_enable_events(&Hw()); }), 0);
    ASSERT_TRUE(Model().EmitLog(Fw(), 0, log));

    std::vector<std::uint8_t> buf(4096);
    qel_ctrlq_event e{};
    e.msg_buf = buf.data();
    e.buf_len = std::uint16_t(buf.size());
    ASSERT_EQ(Run([&] { return qel_ctrlq_receive_event(&Hw(), &Hw().adminq, &e, nullptr); }), 0);
    EXPECT_EQ(e.desc.opcode, kLogData);
    OnThread([&] { qel_fwlog_event_dump(&Hw(), &e, e.msg_buf); });
    EXPECT_EQ(TracesWith("10 20 30 4A 5B").size(), 1u);

    // The bytes written never exceed what the receive copied, whatever the
    // descriptor claims; without debug-mask bit 3 nothing is written.
    e.desc.datalen = 4000;
    // The descriptor claims 4000 bytes but msg_len says 3 were received, and the smaller one
    // limits the dump. The buffer still holds all five bytes, so a longer dump would print 4A as
    // well.
    e.msg_len = 3;
    OnThread([&] { qel_fwlog_event_dump(&Hw(), &e, e.msg_buf); });
    // Traces are matched by the text they contain: the first dump of five bytes counts here too,
    // which makes two, while the text with 4A is still found once.
    EXPECT_EQ(TracesWith("10 20 30").size(), 2u);
    EXPECT_EQ(TracesWith("10 20 30 4A").size(), 1u);
    Hw().debug_mask = 0;
    OnThread([&] { qel_fwlog_event_dump(&Hw(), &e, e.msg_buf); });
    EXPECT_EQ(TracesWith("10 20 30").size(), 2u);

    // A reset of the function drops the registration.
    ASSERT_EQ(Run([&] { return qel_pf_reset(&Hw()); }), 0);
    EXPECT_FALSE(Model().EmitLog(Fw(), 0, log));
}

TEST_F(FwLogTest, BringUpConfiguresLoggingAndGoesOnWithoutIt)
{
    struct Case {
        const char* name;
        std::uint16_t options;
        std::function<void()> arrange;
        bool configured;
        bool registered;
    };
    // Option 0x4 decides whether the bring-up registers; the second row lacks it. A refused
    // configuration or an unknown query also rules out registration, whereas a refused
    // registration leaves the configuration in force.
    const Case cases[] = {
        {"registers when asked", 0x5, [] {}, true, true},
        {"unregisters otherwise", 0x1, [] {}, true, false},
        {"configuration refused", 0x5,
         [this] { Faults().FailNext(device::faults::FirmwareOpcode(kConfigure), 1, FaultAction::WithStatus(14)); },
         false, false},
        {"query unknown", 0x5, [this] { Fw().SetHandler(QueueKind::Admin, kQuery, {}); }, false, false},
        {"registration refused", 0x5,
         [this] { Faults().FailNext(device::faults::FirmwareOpcode(kRegister), 1, FaultAction::WithStatus(14)); },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds afresh for each row so that the model's counts start at zero. The options must be
        // set and the failure arranged before qel_init_hw, which does the logging step.
        Build();
        Hw().fwlog_cfg = Defaults();
        Hw().fwlog_cfg.options = c.options;
        Hw().fwlog_cfg.module_entries[0].log_level = 3;
        c.arrange();
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
        const device::fw::FwLogState& s = Model().State(0);
        EXPECT_EQ(s.configures, c.configured ? 1u : 0u);
        EXPECT_EQ(s.levels[0], c.configured ? 3 : 0);
        EXPECT_EQ(s.registered, c.registered);
        // The driver's own flag has to agree with the model's, also after a refusal.
        EXPECT_EQ((Hw().fwlog_cfg.options & 0x8) != 0, c.registered);
    }
}

}  // namespace
}  // namespace hwtest
