// Firmware logging of the admin-queue owner: the configuration read from
// the keywords, the diagnostic set of module levels through the firmware
// model (a refused set keeps nothing, so the next one works), and the trace
// of the firmware's log data events.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_fwlog.h"
#include "HardwareLayer/qel_hw.h"
#include "Products/AdminQueueQel.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/FwLogCommands.h"
#include "registry/Registry.h"
#include "sim/Memory.h"
#include "sim/Sinks.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

using device::fw::QueueKind;
using FwLogEntry = AdminQueueQel::FwLogEntry;

// Bit 3 of debug_mask. Modes 1 and 3 set it in the keyword test, and a successful Set() leaves it
// set.
constexpr std::uint64_t kFwLogBit = 1ull << 3;
// Bits 24 to 27 of debug_mask, expected only when AQLogging is exactly 1; a value of 2 leaves them
// clear.
constexpr std::uint64_t kAqBits = 0xFull << 24;

// Works at two depths. SetUp() gives an adapter with no device behind it, which is enough for
// reading keywords. Tests that talk to the firmware call Bind() first, because Model() and Sent()
// dereference fw, which is null until then.
class FwLoggingTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        port = &AddPort();
        adapter = Create(*port);
        ASSERT_NE(adapter, nullptr);
    }
    void TearDown() override
    {
        // dev doubles as the sign that Bind() ran. The queues go first, while their registers are
        // still mapped, and reg_base is cleared before the unmapping so that Release() gets a
        // context with no stale register pointer.
        if (dev != nullptr) {
            OnThread([&] { qel_ctrlq_destroy_all(&adapter->m_hw); });
            adapter->m_hw.reg_base = nullptr;
            machine.State<sim::MmioMap>().UnmapIoSpace(m_va, dev->Function(0).BarSize(0));
        }
        if (adapter != nullptr) Release(adapter);
        // The device was built on machine, so it goes before the base class tears down.
        dev.reset();
        AdapterTest::TearDown();
    }

    // The adapter's hardware context bound to a controller with its firmware,
    // the control queues up.
    void Bind()
    {
        device::DeviceOptions options;
        options.maxVfs = 0;
        dev = std::make_unique<device::Device>(machine, options);
        fw = &device::fw::Firmware::Attach(*dev);
        device::PciFunction& fn = dev->Function(0);
        m_va = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), fn.BarSize(0));
        ASSERT_NE(m_va, nullptr);
        qel_hw& hw = adapter->m_hw;
        hw.reg_base = static_cast<volatile std::uint8_t*>(m_va);
        hw.vendor_id = fn.ReadConfig16(0x00);
        hw.device_id = fn.ReadConfig16(0x02);
        // The sizes have to be in place before qel_ctrlq_create_all() builds the rings from them.
        for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
            cq->sq_entries = cq->rq_entries = 32;
            cq->sq_buf_size = cq->rq_buf_size = 4096;
        }
        // A value no expectation accepts, so a call that never stored its result cannot pass for
        // success.
        int ret = -999;
        OnThread([&] {
            (void)qel_set_mac_type(&hw);
            ret = qel_ctrlq_create_all(&hw);
        });
        ASSERT_EQ(ret, 0);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Puts the adapter's own queue owner at the logging defaults, which the later tests build
        // on: the round trip, for instance, expects the resolution of 10 back from the firmware.
        OnThread([&] { status = adapter->AdminQueue.InitFwLogDefaults(); });
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    device::fw::FwLogModel& Model() { return *device::fw::FindFwLogModel(*fw); }
    // Counts over the whole command log since the firmware was attached, so a test that wants
    // "nothing new was sent" compares with a count it took earlier.
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const device::fw::CommandRecord& r : fw->Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    // Without a count, the size of the vector is used; ~0u stands for "not given". An explicit
    // count is passed on as it is, so it must not exceed the entries supplied.
    NTSTATUS Set(std::vector<FwLogEntry> entries, ULONG count = ~0u)
    {
        NTSTATUS status = STATUS_PENDING;
        if (count == ~0u) count = ULONG(entries.size());
        OnThread([&] { status = adapter->AdminQueue.SetFwLogging(entries.data(), count); });
        return status;
    }
    sim::Registry& Registry() { return machine.State<sim::Registry>(); }

    Port* port = nullptr;
    AdapterContextQel* adapter = nullptr;
    std::unique_ptr<device::Device> dev;
    // Not owned: it points at the firmware attached to dev.
    device::fw::Firmware* fw = nullptr;

private:
    void* m_va = nullptr;
};

TEST_F(FwLoggingTest, TheKeywordsMakeTheConfiguration)
{
    // An empty optional means the keyword is absent, which differs from a present but empty list.
    // With mode 1, absent configs give module 0 level 3, while an empty multi-string leaves every
    // module at 0.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> mode, aqLogging;
        std::optional<std::vector<std::string>> configs;  // a multi-string
        const char* single;                                // or a plain string
        std::uint16_t options;
        std::uint64_t mask;
        std::map<std::uint16_t, std::uint8_t> levels;  // every other module at 0
        bool pollWanted;
    };
    std::vector<std::string> many;
    // Builds "1000" to "101F": level 1 for modules 0 to 31, filling all 32 places.
    for (int i = 0; i < 32; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "10%02X", i);
        many.push_back(text);
    }
    // Had it been read, module 0 would end at level 2 instead of the expected 1.
    many.push_back("2000");  // the 33rd entry is not read
    std::map<std::uint16_t, std::uint8_t> allAtOne;
    for (std::uint16_t i = 0; i < 32; ++i) allAtOne[i] = 1;
    // Config strings are read as hexadecimal, with the module in the low digits and the level in
    // the fourth digit from the right: "401F" is module 31 at level 4, and "12003" is module 3 at
    // level 2, its leading 1 dropped. Of "000000003001" only "000000003" is read, which is module
    // 3 at level 0. Polling is wanted only in the cases where some module ends above level 0.
    const Case cases[] = {
        {"no keywords", {}, {}, {}, nullptr, 0x5, 0, {}, false},
        {"AQLogging 1", {}, 1, {}, nullptr, 0x5, kAqBits, {}, false},
        {"AQLogging 2 is not clamped", {}, 2, {}, nullptr, 0x5, 0, {}, false},
        {"mode 1, no configs: 3000", 1, {}, {}, nullptr, 0x5, kFwLogBit, {{0, 3}}, true},
        {"mode 2, the UART", 2, {}, {}, nullptr, 0x7, 0, {{0, 3}}, true},
        {"mode 3 with AQLogging", 3, 1, {}, nullptr, 0x7, kFwLogBit | kAqBits, {{0, 3}}, true},
        {"mode 4 is not clamped", 4, {}, {}, nullptr, 0x5, 0, {}, false},
        {"mode 0 reads no configs", 0, {}, std::vector<std::string>{"4005"}, nullptr, 0x5, 0, {}, false},
        {"0003000 and 1F4", 1, {}, std::vector<std::string>{"0003000", "1F4"}, nullptr, 0x5, kFwLogBit, {{0, 3}},
         true},
        {"five digits 12003", 1, {}, std::vector<std::string>{"12003"}, nullptr, 0x5, kFwLogBit, {{3, 2}}, true},
        {"7003 stores level 7", 1, {}, std::vector<std::string>{"7003"}, nullptr, 0x5, kFwLogBit, {{3, 7}}, true},
        {"an empty multi-string", 1, {}, std::vector<std::string>{}, nullptr, 0x5, kFwLogBit, {}, false},
        {"levels of 0 only", 1, {}, std::vector<std::string>{"0", "1F"}, nullptr, 0x5, kFwLogBit, {}, false},
        {"a blank before the digits, and no digits", 1, {}, std::vector<std::string>{" 401F", "zz", "4g"}, nullptr,
         0x5, kFwLogBit, {{31, 4}}, true},
        {"32 entries read of 33", 1, {}, many, nullptr, 0x5, kFwLogBit, allAtOne, true},
        {"a plain string", 1, {}, {}, "4005", 0x5, kFwLogBit, {{5, 4}}, true},
        {"only nine characters are read", 1, {}, std::vector<std::string>{"000000003001"}, nullptr, 0x5, kFwLogBit,
         {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& key = port->handle.registryPath;
        // The registry outlives each round, so a keyword left from the previous case would leak
        // into this one.
        Registry().DeleteValue(key, "FwLoggingMode");
        Registry().DeleteValue(key, "AQLogging");
        Registry().DeleteValue(key, "FwLoggingConfigs");
        if (c.mode) Registry().SetDword(key, "FwLoggingMode", *c.mode);
        if (c.aqLogging) Registry().SetDword(key, "AQLogging", *c.aqLogging);
        if (c.configs) Registry().SetMultiString(key, "FwLoggingConfigs", *c.configs);
        if (c.single != nullptr) Registry().SetString(key, "FwLoggingConfigs", std::string(c.single));

        // A new owner starts with its own polling flag, but the configuration lives in the shared
        // m_hw. After the mode 3 case module 0 is still at level 3 there, and the next case passes
        // only because InitFwLogDefaults() resets it.
        AdminQueueQel owner(adapter);
        // Cleared by hand because the whole mask is compared below, so bits left from an earlier
        // case would fail the check.
        adapter->m_hw.debug_mask = 0;
        OnThread([&] {
            EXPECT_EQ(owner.InitFwLogDefaults(), STATUS_SUCCESS);
            owner.ReadFwLoggingConfig();
        });
        const qel_fwlog_cfg& cfg = adapter->m_hw.fwlog_cfg;
        EXPECT_EQ(cfg.options, c.options);
        EXPECT_EQ(cfg.log_resolution, 10);
        EXPECT_EQ(adapter->m_hw.debug_mask, c.mask);
        for (std::uint16_t m = 0; m < 32; ++m) {
            auto it = c.levels.find(m);
            EXPECT_EQ(cfg.module_entries[m].module_id, m);
            EXPECT_EQ(cfg.module_entries[m].log_level, it == c.levels.end() ? 0 : it->second) << "module " << m;
        }
        EXPECT_EQ(owner.IsPollTimerWanted() != FALSE, c.pollWanted);
    }
}

TEST_F(FwLoggingTest, SetAndGetRoundTripThroughTheFirmware)
{
    Bind();
    // Support is not known yet: the set starts logging first.
    EXPECT_EQ(Set({{4, 2}, {9, 1}, {31, 4}}), STATUS_SUCCESS);
    EXPECT_TRUE(qel_fwlog_is_supported(&adapter->m_hw));
    EXPECT_EQ(adapter->m_hw.debug_mask & kFwLogBit, kFwLogBit);
    // A reference to the model's live state, so the checks after the second Set() see the new
    // levels without fetching it again.
    const device::fw::FwLogState& s = Model().State(0);
    EXPECT_TRUE(s.adminQueue);
    EXPECT_TRUE(s.registered);
    EXPECT_EQ(s.levels[4], 2);
    EXPECT_EQ(s.levels[9], 1);
    EXPECT_EQ(s.levels[31], 4);
    EXPECT_EQ(s.levels[0], 0);
    // Level 0 is a valid setting that silences a module, not a refused one.
    EXPECT_EQ(Set({{9, 0}}), STATUS_SUCCESS);
    EXPECT_EQ(s.levels[9], 0);
    EXPECT_EQ(s.levels[4], 2) << "modules not named keep their level";

    qel_fwlog_cfg read{};
    int ret = -999;
    OnThread([&] { ret = qel_fwlog_get_cfg(&adapter->m_hw, &read); });
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(read.module_entries[4].log_level, 2);
    EXPECT_EQ(read.module_entries[31].log_level, 4);
    EXPECT_EQ(read.module_entries[9].log_level, 0);
    EXPECT_EQ(read.log_resolution, 10);
    // Only bits 0 and 3 are compared; the other option bits are left open here.
    EXPECT_EQ(read.options & 0x9, 0x9) << "admin-queue delivery, registered";
}

TEST_F(FwLoggingTest, OneInvalidLevelIsRefusedWithNothingKeptAndTheNextSetWorks)
{
    Bind();
    ASSERT_EQ(Set({{4, 1}}), STATUS_SUCCESS);
    // Taken after a successful Set(), so starting the logging is already done and any further
    // 0xFF30 command must come from a case below.
    const std::size_t configures = Sent(0xFF30);
    const qel_fwlog_cfg before = adapter->m_hw.fwlog_cfg;
    struct Case {
        const char* name;
        std::vector<FwLogEntry> entries;
        ULONG count;
    };
    // The bounds are levels up to 4, modules up to 31 and at most 32 entries. Two cases put a
    // valid entry for module 6 first, to show that it is dropped together with the bad one. In the
    // last case each entry is valid by itself and only their number is refused.
    const Case cases[] = {
        {"level 5 for module 4", {{4, 5}}, 1},
        {"a valid level beside level 9", {{6, 2}, {7, 9}}, 2},
        {"module 32", {{32, 1}}, 1},
        {"module 0xFFFF after a valid one", {{6, 2}, {0xFFFF, 1}}, 2},
        {"33 entries", std::vector<FwLogEntry>(33, FwLogEntry{1, 1}), 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Set(c.entries, c.count), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Sent(0xFF30), configures) << "nothing reaches the firmware";
        EXPECT_EQ(std::memcmp(&adapter->m_hw.fwlog_cfg, &before, sizeof before), 0) << "nothing is kept";
    }
    // The next valid set is taken whole.
    EXPECT_EQ(Set({{6, 2}}), STATUS_SUCCESS);
    EXPECT_EQ(Model().State(0).levels[6], 2);
    EXPECT_EQ(Model().State(0).levels[4], 1);
    // Module 7 was named only in the refused set with level 9, so a 0 here shows that nothing of
    // that set was carried into this one.
    EXPECT_EQ(Model().State(0).levels[7], 0);
    EXPECT_EQ(adapter->m_hw.fwlog_cfg.module_entries[4].log_level, 1);
    EXPECT_EQ(adapter->m_hw.fwlog_cfg.module_entries[6].log_level, 2);
}

TEST_F(FwLoggingTest, RefusedFirmwareAnswersFailTheSet)
{
    Bind();
    ASSERT_EQ(Set({{4, 1}}), STATUS_SUCCESS);
    // The firmware refuses the configuration: nothing is kept, the next works.
    device::DeviceFaults::Of(machine).FailNext(device::faults::FirmwareOpcode(0xFF30), 1,
                                               device::FaultAction::WithStatus(14));
    // The injected failure covers a single 0xFF30 command, so the same request succeeds further
    // down without the fault being cleared.
    EXPECT_EQ(Set({{4, 3}}), STATUS_UNSUCCESSFUL);
    // Both copies must still agree on the old level: the driver's configuration here and the
    // firmware's own state on the next line.
    EXPECT_EQ(adapter->m_hw.fwlog_cfg.module_entries[4].log_level, 1);
    EXPECT_EQ(Model().State(0).levels[4], 1);
    EXPECT_EQ(Set({{4, 3}}), STATUS_SUCCESS);
    EXPECT_EQ(Model().State(0).levels[4], 3);
}

TEST_F(FwLoggingTest, FirmwareWithoutLoggingFailsEverySet)
{
    Bind();
    // Taken away before the first Set(), while support is still unknown, so the set fails at
    // starting the logging and no 0xFF30 command follows.
    fw->SetHandler(QueueKind::Admin, 0xFF32, {});
    EXPECT_EQ(Set({{4, 1}}), STATUS_UNSUCCESSFUL);
    // Repeated to show that the first failure is not remembered as support: the second set fails
    // the same way.
    EXPECT_EQ(Set({{4, 1}}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sent(0xFF30), 0u);
    NTSTATUS status = STATUS_PENDING;
    OnThread([&] { status = adapter->AdminQueue.StartFwLogging(); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

TEST_F(FwLoggingTest, LogDataEventsAreWrittenIntoTheTrace)
{
    Bind();
    ASSERT_EQ(Set({{0, 3}}), STATUS_SUCCESS);
    adapter->m_hwOs.trace_enabled = 1;
    ASSERT_TRUE(Model().EmitLog(*fw, 0, {0xC0, 0xFF, 0xEE, 0x01, 0x02, 0x03}));
    std::vector<std::uint8_t> buf(4096);
    qel_ctrlq_event e{};
    // The event borrows this buffer, so buf must outlive both the receive and the dump.
    e.msg_buf = buf.data();
    e.buf_len = std::uint16_t(buf.size());
    int ret = -999;
    OnThread([&] {
        ret = qel_ctrlq_receive_event(&adapter->m_hw, &adapter->m_hw.adminq, &e, nullptr);
        if (ret == 0) adapter->AdminQueue.DumpFwLogData(&e);
        // A null event must be tolerated and add no matching row, which the count of one at the
        // end confirms.
        adapter->AdminQueue.DumpFwLogData(nullptr);
    });
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(e.desc.opcode, 0xFF33);
    std::size_t rows = 0;
    for (const sim::TraceRecord& r : machine.State<sim::Sinks>().Traces())
        rows += r.text.find("C0 FF EE 01 02 03") != std::string::npos ? 1 : 0;
    // Exactly one record must hold all six bytes in order; a payload split across rows would give
    // 0, and one dumped twice would give 2.
    EXPECT_EQ(rows, 1u);
}

}  // namespace
