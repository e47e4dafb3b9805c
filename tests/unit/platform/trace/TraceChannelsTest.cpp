// The platform's trace channels and error log: trace formatting, ETW
// sessions, counter sets and error-log entries.
#include <gtest/gtest.h>

#include <cstring>

#include "SimFixture.h"
#include "io/ErrorLogState.h"
#include "km/iomgr.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"
#include "wpp/wpp_trace.h"

namespace {

class TraceChannelsTest : public SimFixture {
protected:
    sim::Sinks& Sinks() { return machine.State<sim::Sinks>(); }
};

TEST_F(TraceChannelsTest, TraceLinesFormatWithTheDriversDataModel) {
    WppInitTracing(nullptr, nullptr);
    const char16_t wide[] = u"Ethernet 1";
    // Lengths in a UNICODE_STRING count bytes, so 8 covers four characters and %wZ prints only
    // "Ethe", although the text goes on.
    UNICODE_STRING counted{8, 8, reinterpret_cast<PWSTR>(const_cast<char16_t*>(wide))};
    const ULONG small = 0xFFFFFFFF;
    const ULONG64 big = 0x100000000ull;
    // %lu must read 32 bits and %ws 16-bit characters, even on a host where long and wchar_t are
    // wider; a wrong width would also shift the arguments that follow. A null string prints as
    // (null), and %5.2s takes two characters of "abc" and pads them to five.
    TraceEvents(TRACE_LEVEL_INFORMATION, 0x1, "%ws|%wZ|%lu|%llu|%I64X|%s|%5.2s|%%", wide, &counted, small, big, big,
                static_cast<const char*>(nullptr), "abc");
    TraceEvents(TRACE_LEVEL_VERBOSE, 0x1, "above the session's level");
    // The level now admits everything up to verbose, but only flag 0x2 is on. The next call can
    // thus fail on its flag alone, and the one after the cleanup, with a matching flag, only
    // because tracing has stopped.
    machine.State<sim::WppState>().Set(TRACE_LEVEL_VERBOSE, 0x2);
    TraceEvents(TRACE_LEVEL_ERROR, 0x1, "flag not enabled");
    WppCleanupTracing(nullptr);
    TraceEvents(TRACE_LEVEL_ERROR, 0x2, "tracing stopped");
    ASSERT_EQ(Sinks().Traces().size(), 1u);
    EXPECT_EQ(Sinks().Traces()[0].text, "Ethernet 1|Ethe|4294967295|4294967296|100000000|(null)|   ab|%");
    EXPECT_EQ(Sinks().Traces()[0].level, TRACE_LEVEL_INFORMATION);
}

const GUID kProvider = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
struct EnableSeen {
    ULONG code;
    UCHAR level;
};
// The callback is a plain function registered without a context, so it records into a global,
// which the test empties before use.
std::vector<EnableSeen> g_enables;
VOID NTAPI OnEnable(LPCGUID, ULONG code, UCHAR level, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR, PVOID) {
    g_enables.push_back({code, level});
}

TEST_F(TraceChannelsTest, EtwSessionsEnableProvidersBeforeAndAfterTheyRegister) {
    g_enables.clear();
    auto& etw = machine.State<sim::EtwState>();
    // The session is enabled while no provider is registered. The setting has to be remembered and
    // passed to the callback when registration happens.
    etw.EnableProvider(kProvider, TRACE_LEVEL_WARNING);
    REGHANDLE handle = 0;
    OnThread([&] { ASSERT_EQ(EtwRegister(&kProvider, OnEnable, nullptr, &handle), STATUS_SUCCESS); });
    ASSERT_EQ(g_enables.size(), 1u);
    EXPECT_EQ(g_enables[0].code, ULONG(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(g_enables[0].level, TRACE_LEVEL_WARNING);

    // The two events share a keyword and differ in level: warning matches the level of the
    // session, verbose lies above it.
    EVENT_DESCRIPTOR warning{7, 0, 16, TRACE_LEVEL_WARNING, 0, 7, 0x1};
    EVENT_DESCRIPTOR verbose{8, 0, 16, TRACE_LEVEL_VERBOSE, 0, 8, 0x1};
    const ULONG64 value = 0x1122334455667788ull;
    EVENT_DATA_DESCRIPTOR data;
    // The descriptor refers to the value by address, so the value has to stay in place until the
    // last write.
    EventDataDescCreate(&data, &value, sizeof value);
    EXPECT_TRUE(EtwEventEnabled(handle, &warning));
    EXPECT_FALSE(EtwEventEnabled(handle, &verbose));
    EtwWrite(handle, &warning, nullptr, 1, &data);
    EtwWrite(handle, &verbose, nullptr, 1, &data);
    etw.DisableProvider(kProvider);
    EtwWrite(handle, &warning, nullptr, 1, &data);
    // Of three writes, the verbose one is filtered out and the last one comes after the session
    // was disabled.
    ASSERT_EQ(Sinks().Etw().size(), 1u);
    EXPECT_EQ(Sinks().Etw()[0].provider, "{01020304-0506-0708-0102-030405060708}");
    // The payload is the memory of the value, lowest byte first.
    EXPECT_EQ(Sinks().Etw()[0].data[0], std::vector<std::uint8_t>({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    ASSERT_EQ(g_enables.size(), 2u);
    EXPECT_EQ(g_enables[1].code, ULONG(EVENT_CONTROL_CODE_DISABLE_PROVIDER));

    OnThread([&] { EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS); });
    verifier().Expect(sim::Rule::DoubleFree);
    // The handle is dead after the first call. Using it again returns an error and is also
    // reported as a double free.
    OnThread([&] { EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE); });
    EXPECT_EQ(verifier().Count(sim::Rule::DoubleFree), 1u);
}

// Answers collection requests with one instance, "eth0" with id 5, whose block holds two 8-byte
// values. Other request types succeed without adding anything.
NTSTATUS NTAPI Collect(PCW_CALLBACK_TYPE type, PPCW_CALLBACK_INFORMATION info, PVOID context) {
    if (type != PcwCallbackCollectData) return STATUS_SUCCESS;
    const ULONG64 values[2] = {11, 22};
    PCW_DATA data{values, sizeof values};
    const char16_t name[] = u"eth0";
    UNICODE_STRING n{8, 8, reinterpret_cast<PWSTR>(const_cast<char16_t*>(name))};
    return PcwAddInstance(info->CollectData.Buffer, &n, 5, 1, &data);
}

TEST_F(TraceChannelsTest, CounterSetsAreCollectedThroughTheirCallback) {
    const char16_t setName[] = u"Set";
    UNICODE_STRING name{6, 6, reinterpret_cast<PWSTR>(const_cast<char16_t*>(setName))};
    // The third counter lies past the 16-byte block and reads 0.
    PCW_COUNTER_DESCRIPTOR counters[3] = {{1, 0, 0, 8}, {2, 0, 8, 8}, {3, 0, 16, 8}};
    PCW_REGISTRATION_INFORMATION info{PCW_VERSION_1, &name, 3, counters, Collect, nullptr};
    PPCW_REGISTRATION set = nullptr;
    OnThread([&] { ASSERT_EQ(PcwRegister(&set, &info), STATUS_SUCCESS); });
    auto& pcw = machine.State<sim::PcwState>();
    auto collected = pcw.Collect("Set");
    ASSERT_TRUE(collected.has_value());
    ASSERT_EQ(collected->size(), 1u);
    EXPECT_EQ((*collected)[0].name, "eth0");
    EXPECT_EQ((*collected)[0].id, 5u);
    EXPECT_EQ((*collected)[0].values, (std::vector<std::uint64_t>{11, 22, 0}));

    ULONG64 live[3] = {1, 2, 3};
    PCW_DATA data{live, sizeof live};
    PPCW_INSTANCE instance = nullptr;
    ASSERT_EQ(PcwCreateInstance(&instance, set, &name, 1, &data), STATUS_SUCCESS);
    // The instance refers to this array and holds no copy, so a change made after its creation
    // shows up in the next read: 9, not 3. The block is 24 bytes here, so the third counter at
    // offset 16 has real data.
    live[2] = 9;
    ASSERT_EQ(Sinks().Counters().size(), 1u);
    EXPECT_EQ(Sinks().Counters()[0].read(), (std::vector<std::uint64_t>{1, 2, 9}));

    OnThread([&] { PcwUnregister(set); });
    // An unregistered set gives no result at all, which differs from a set without instances.
    EXPECT_FALSE(pcw.Collect("Set").has_value());
    verifier().Expect(sim::Rule::DoubleFree);
    OnThread([&] { PcwUnregister(set); });
    EXPECT_EQ(verifier().Count(sim::Rule::DoubleFree), 1u);
}

TEST_F(TraceChannelsTest, ErrorLogEntriesAreBoundedAndChecked) {
    std::u16string driverName = u"\\Driver\\qela";
    DRIVER_OBJECT driver{};
    driver.Type = IO_TYPE_DRIVER;
    // Both lengths are in bytes, two per character. The string object must outlive the driver
    // object that points into it.
    driver.DriverName = {static_cast<USHORT>(driverName.size() * 2), static_cast<USHORT>(driverName.size() * 2),
                         reinterpret_cast<PWSTR>(driverName.data())};
    // The sizes 241 and 47 lie just outside the accepted range: 240 bytes is the largest entry,
    // and a smaller one must hold the 48 bytes of the fixed packet.
    EXPECT_EQ(IoAllocateErrorLogEntry(&driver, 241), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(&driver, 47), nullptr);

    auto* good = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&driver, 240));
    ASSERT_NE(good, nullptr);
    good->NumberOfStrings = 1;
    good->StringOffset = 48;  // the zeroed entry holds an empty string there
    IoWriteErrorLogEntry(good);
    ASSERT_EQ(Sinks().EventLog().size(), 1u);
    // The source is the last part of the driver's name, without the directory.
    EXPECT_EQ(Sinks().EventLog()[0].source, "qela");
    EXPECT_EQ(Sinks().EventLog()[0].packet.size(), 240u);

    verifier().Expect(sim::Rule::Other);
    verifier().Expect(sim::Rule::DoubleFree);
    // With 52 bytes, four remain after offset 48. Filled with 'x' they make two characters and
    // leave no room for a terminator.
    auto* bad = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&driver, 52));
    bad->NumberOfStrings = 1;
    bad->StringOffset = 48;
    std::memset(reinterpret_cast<UCHAR*>(bad) + 48, 'x', 4);  // no NUL before the end
    IoWriteErrorLogEntry(bad);
    EXPECT_EQ(verifier().Count(sim::Rule::Other), 1u);
    // Writing hands the entry over even when its contents are rejected, so a second write is a
    // double free.
    IoWriteErrorLogEntry(bad);
    EXPECT_EQ(verifier().Count(sim::Rule::DoubleFree), 1u);

    PVOID unused = IoAllocateErrorLogEntry(&driver, 64);
    // The count is 1 and not 3: both entries written above have left it, and only the one just
    // allocated is open. Freeing it without writing brings the count back to 0.
    EXPECT_EQ(machine.State<sim::ErrorLogState>().Outstanding(), 1u);
    IoFreeErrorLogEntry(unused);
    EXPECT_EQ(machine.State<sim::ErrorLogState>().Outstanding(), 0u);
}

}  // namespace
