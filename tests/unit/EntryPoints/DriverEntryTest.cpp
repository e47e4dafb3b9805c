// Driver entry and unload on the simulated machine: the NDIS version choice,
// the characteristics by version, the optional routines, SetOptions, unload
// with and without the RDMA library, and the unwinding of a failed entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DriverGlobals.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"
#include "EtwProvider.h"
#include "OsalRoutines.h"
#include "SimFixture.h"
#include "host/DriverImage.h"
#include "rtl/OsVersion.h"
#include "rtl/RoutineTable.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

// The major number sits in the upper 16 bits and the minor in the lower, so V(6, 85) is
// 0x00060055. Packed values therefore compare in version order, which the tests with >= rely on.
constexpr std::uint32_t V(std::uint32_t major, std::uint32_t minor) { return major << 16 | minor; }

class DriverEntryTest : public SimFixture {
protected:
    host::DriverImage image{machine};

    sim::MiniportRegistration& Registration() { return image.Registration(); }
    // Counts the trace records that contain the text anywhere. Records stay in the sinks from one
    // load to the next, so a caller that wants one round's count clears the sinks first.
    std::size_t TraceCount(const std::string& text) {
        const auto& traces = machine.State<sim::Sinks>().Traces();
        return std::count_if(traces.begin(), traces.end(),
                             [&](const sim::TraceRecord& t) { return t.text.find(text) != std::string::npos; });
    }
    // Unloads the driver as a side effect, so checks on the loaded driver have to come before it.
    // The message operand is evaluated only when the expectation fails, so front() is not reached
    // on an empty list.
    void ExpectNothingLeft() {
        EXPECT_EQ(image.Unload(), 0u);
        EXPECT_TRUE(verifier().Violations().empty()) << sim::FormatViolation(verifier().Violations().front());
    }
};

// One system version and what the load is expected to make of it. Revision and size are read only
// when registered is not 0.
struct VersionCase {
    std::uint32_t system;
    NTSTATUS status;
    std::uint32_t registered;  // 0: nothing registered
    UCHAR revision;
    USHORT size;
};

TEST_F(DriverEntryTest, ChoosesTheNdisVersionAndTheCharacteristicsRevision) {
    // The rows sit on both sides of each change. Versions in between register as a lower one: 6.40
    // as 6.30, 6.70 as 6.60, 6.81 as 6.80, 6.86 as 6.85. 6.51 and 6.71 end in bad characteristics,
    // although 6.50 and 6.70 load. From 6.80 the record has revision 3 and 160 bytes instead of
    // 152.
    const VersionCase cases[] = {
        {V(6, 19), STATUS_UNSUCCESSFUL, 0, 0, 0},
        {V(6, 20), STATUS_SUCCESS, V(6, 20), 2, 152},
        {V(6, 30), STATUS_SUCCESS, V(6, 30), 2, 152},
        {V(6, 40), STATUS_SUCCESS, V(6, 30), 2, 152},
        {V(6, 50), STATUS_SUCCESS, V(6, 50), 2, 152},
        {V(6, 51), NDIS_STATUS_BAD_CHARACTERISTICS, 0, 0, 0},
        {V(6, 60), STATUS_SUCCESS, V(6, 60), 2, 152},
        {V(6, 70), STATUS_SUCCESS, V(6, 60), 2, 152},
        {V(6, 71), NDIS_STATUS_BAD_CHARACTERISTICS, 0, 0, 0},
        {V(6, 80), STATUS_SUCCESS, V(6, 80), 3, 160},
        {V(6, 81), STATUS_SUCCESS, V(6, 80), 3, 160},
        {V(6, 84), STATUS_SUCCESS, V(6, 84), 3, 160},
        {V(6, 85), STATUS_SUCCESS, V(6, 85), 3, 160},
        {V(6, 86), STATUS_SUCCESS, V(6, 85), 3, 160},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "system NDIS 0x" << std::hex << c.system);
        // A load with an unexpected status ends the test, since the row's other checks would then
        // mean nothing.
        ASSERT_EQ(image.Load(c.system), c.status);
        sim::MiniportRegistration& reg = Registration();
        if (c.registered == 0) {
            EXPECT_FALSE(reg.registered);
        } else {
            ASSERT_TRUE(reg.registered);
            EXPECT_EQ(reg.Version(), c.registered);
            EXPECT_EQ(g_driverGlobals.ndisVersion, c.registered);
            EXPECT_EQ(reg.characteristics.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS);
            EXPECT_EQ(reg.characteristics.Header.Revision, c.revision);
            EXPECT_EQ(reg.characteristics.Header.Size, c.size);
            EXPECT_EQ(reg.characteristics.MajorDriverVersion, 1);
            EXPECT_EQ(reg.characteristics.MinorDriverVersion, 11);
            EXPECT_EQ(reg.driverContext, image.DriverObject());
            // Direct and ordinary OID requests enter the driver through the same function.
            EXPECT_EQ(reg.characteristics.DirectOidRequestHandler, reg.characteristics.OidRequestHandler);
            // The synchronous request handler lies beyond a revision-2 record.
            EXPECT_EQ(reg.characteristics.SynchronousOidRequestHandler != nullptr, c.revision == 3);
            // PnP handlers always, NDK handlers from 6.30.
            ASSERT_TRUE(reg.pnp.has_value());
            EXPECT_EQ(reg.pnp->Header.Type, 0x92);
            EXPECT_EQ(reg.pnp->Header.Size, 44);
            EXPECT_NE(reg.pnp->MiniportAddDeviceHandler, nullptr);
            EXPECT_NE(reg.pnp->MiniportStartDeviceHandler, nullptr);
            // This follows the version registered, not the system's: system 6.40 registers as 6.30
            // and has the NDK handlers, and only the 6.20 rows go without.
            EXPECT_EQ(reg.ndk.has_value(), c.registered >= V(6, 30));
            EXPECT_EQ(g_driverGlobals.ndisDriverHandle, reg.NdisDriverHandle());
        }
        // The in-flight recorder's default log is asked for from NDIS 6.50.
        EXPECT_EQ(machine.State<sim::WppState>().recorderConfigured, c.system >= V(6, 50));
        // Reset by hand, so that a true value in the next row can come only from that row's own
        // load.
        machine.State<sim::WppState>().recorderConfigured = false;
        // Reached after failed loads as well, where the unload must also find nothing left.
        ExpectNothingLeft();
    }
}

// Stand-ins for the optional NDIS routines, each recognisable by its address.
ULONG FakeProcessorIndex() { return 3; }
// The test compares this routine and the three below by address only and does not call them
// itself.
NDIS_STATUS FakeProcessorInfoEx(NDIS_HANDLE, struct _NDIS_SYSTEM_PROCESSOR_INFO_EX*, SIZE_T, PSIZE_T) { return 0; }
NDIS_STATUS FakeRssProcessorInfo(NDIS_HANDLE, struct _NDIS_RSS_PROCESSOR_INFO*, PSIZE_T) { return 0; }
NDIS_STATUS FakeConfigMsix(NDIS_HANDLE, struct _NDIS_MSIX_CONFIG_PARAMETERS*) { return 0; }
NDIS_STATUS FakeProcessorInfo(struct _NDIS_SYSTEM_PROCESSOR_INFO*) { return 0; }
struct EnableCall {
    NDIS_HANDLE handle;
    USHORT vfs;
    BOOLEAN migration, interrupt, enable;
};
// The fake is a plain function without a context argument, so its calls are recorded in a global.
// The list outlives a round and is cleared before each load.
std::vector<EnableCall> g_enableCalls;
// Answers with an error on purpose: the test can then tell this routine's status, passed through,
// from a success or a "not supported" made up by the caller.
NDIS_STATUS FakeEnableVirtualization(NDIS_HANDLE h, USHORT vfs, BOOLEAN m, BOOLEAN i, BOOLEAN e) {
    g_enableCalls.push_back({h, vfs, m, i, e});
    return NDIS_STATUS_RESOURCES;
}
// Writes all four results unchecked, so the caller must pass four valid pointers.
NDIS_STATUS FakeDeviceLocation(NDIS_HANDLE, USHORT, PUSHORT s, PUCHAR b, PUCHAR d, PUCHAR f) {
    *s = 1, *b = 2, *d = 3, *f = 4;
    return 0;
}
// Reports the full length as transferred without touching the buffer, which tells a call that
// arrived (16) from a missing routine (0).
ULONG FakeGetBusData(NDIS_HANDLE, USHORT, PVOID, ULONG, ULONG length) { return length; }
ULONG FakeSetBusData(NDIS_HANDLE, USHORT, PVOID, ULONG, ULONG length) { return length; }
// Fills only the first element; the rest keep what the caller put there.
NDIS_STATUS FakeProbedBars(NDIS_HANDLE, PULONG bars) {
    bars[0] = 0xFEDC0000;
    return 0;
}

// The table offers all ten routines in both rounds, so a pointer that is empty at 6.20 comes from
// the version and not from an absent routine. Five of them are expected at either version, the
// other five only from 6.30.
TEST_F(DriverEntryTest, LooksUpTheVirtualisationRoutinesOnlyFromNdis630) {
    auto& table = machine.State<sim::RoutineTable>();
    const std::pair<const char*, void*> fakes[] = {
        {"NdisCurrentProcessorIndex", reinterpret_cast<void*>(&FakeProcessorIndex)},
        {"NdisGetProcessorInformationEx", reinterpret_cast<void*>(&FakeProcessorInfoEx)},
        {"NdisGetRssProcessorInformation", reinterpret_cast<void*>(&FakeRssProcessorInfo)},
        {"NdisMConfigMSIXTableEntry", reinterpret_cast<void*>(&FakeConfigMsix)},
        {"NdisGetProcessorInformation", reinterpret_cast<void*>(&FakeProcessorInfo)},
        {"NdisMEnableVirtualization", reinterpret_cast<void*>(&FakeEnableVirtualization)},
        {"NdisMGetVirtualDeviceLocation", reinterpret_cast<void*>(&FakeDeviceLocation)},
        {"NdisMGetVirtualFunctionBusData", reinterpret_cast<void*>(&FakeGetBusData)},
        {"NdisMQueryProbedBars", reinterpret_cast<void*>(&FakeProbedBars)},
        {"NdisMSetVirtualFunctionBusData", reinterpret_cast<void*>(&FakeSetBusData)},
    };
    // The names must be in the table before the load, because the driver's pointers are checked
    // right after it.
    for (const auto& [name, address] : fakes) table.Add(sim::RoutineModule::Ndis, name, address);

    for (std::uint32_t system : {V(6, 20), V(6, 30)}) {
        SCOPED_TRACE(testing::Message() << "system NDIS 0x" << std::hex << system);
        g_enableCalls.clear();
        ASSERT_EQ(image.Load(system), STATUS_SUCCESS);
        const OptionalNdisRoutines& r = g_driverGlobals.optionalNdisRoutines;
        EXPECT_EQ(r.ndisCurrentProcessorIndex, &FakeProcessorIndex);
        EXPECT_EQ(r.ndisGetProcessorInformationEx, &FakeProcessorInfoEx);
        EXPECT_EQ(r.ndisGetRssProcessorInformation, &FakeRssProcessorInfo);
        EXPECT_EQ(r.ndisMConfigMSIXTableEntry, &FakeConfigMsix);
        EXPECT_EQ(r.ndisGetProcessorInformation, &FakeProcessorInfo);
        // The shared-memory pair lands in the memory services' record.
        EXPECT_NE(g_osalRoutines.ndisAllocateSharedMemory, nullptr);
        // Neither routine of this pair is among the fakes, so there is no address to compare and
        // only presence is checked.
        EXPECT_NE(g_osalRoutines.ndisFreeSharedMemory, nullptr);
        // 6.20 and 6.30 both register unchanged, so the system version can stand for the chosen
        // one here.
        EXPECT_EQ(g_osalRoutines.ndisVersion, system);

        const bool virtualisation = system >= V(6, 30);
        // Two of the five pointers are checked directly; the other three show themselves through
        // the calls below.
        EXPECT_EQ(r.ndisMEnableVirtualization != nullptr, virtualisation);
        EXPECT_EQ(r.ndisMQueryProbedBars != nullptr, virtualisation);

        // The checked calls answer for a missing routine.
        NDIS_HANDLE adapter = reinterpret_cast<NDIS_HANDLE>(0x1234);
        // The handle is an arbitrary value that the fakes never dereference; it only has to arrive
        // unchanged.
        EXPECT_EQ(OptionalNdisMEnableVirtualization(adapter, 8, FALSE, FALSE, TRUE),
                  virtualisation ? NDIS_STATUS_RESOURCES : NDIS_STATUS_NOT_SUPPORTED);
        // An assertion, because the block below reads element 0. At 6.20 the empty list also shows
        // that the call did not reach the fake.
        ASSERT_EQ(g_enableCalls.size(), virtualisation ? 1u : 0u);
        if (virtualisation) {
            EXPECT_EQ(g_enableCalls[0].handle, adapter);
            EXPECT_EQ(g_enableCalls[0].vfs, 8);
            EXPECT_EQ(g_enableCalls[0].enable, TRUE);
        }
        USHORT segment = 0;
        UCHAR bus = 0, device = 0, function = 0;
        EXPECT_EQ(OptionalNdisMGetVirtualDeviceLocation(adapter, 0, &segment, &bus, &device, &function),
                  virtualisation ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED);
        UCHAR config[16] = {};
        // The bus data calls return a byte count and not a status, so a missing routine shows as 0
        // bytes.
        EXPECT_EQ(OptionalNdisMGetVirtualFunctionBusData(adapter, 0, config, 0, 16), virtualisation ? 16u : 0u);
        EXPECT_EQ(OptionalNdisMSetVirtualFunctionBusData(adapter, 0, config, 0, 16), virtualisation ? 16u : 0u);
        ULONG bars[6] = {};
        EXPECT_EQ(OptionalNdisMQueryProbedBars(adapter, bars),
                  virtualisation ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED);
        ExpectNothingLeft();
    }
    // An absent routine stays empty.
    table.Remove(sim::RoutineModule::Ndis, "NdisCurrentProcessorIndex");
    // 6.85 is well above the 6.30 limit, so only the removed table entry can explain the empty
    // pointer. The earlier rounds stored the fake's address in this same field, so the check also
    // shows that no old pointer survives into a new load.
    ASSERT_EQ(image.Load(V(6, 85)), STATUS_SUCCESS);
    EXPECT_EQ(g_driverGlobals.optionalNdisRoutines.ndisCurrentProcessorIndex, nullptr);
    ExpectNothingLeft();
}

TEST_F(DriverEntryTest, UnloadLeavesTheRdmaLibraryOnlyWhenItWasEntered) {
    for (bool entered : {false, true}) {
        SCOPED_TRACE(entered ? "library entered" : "library not entered");
        machine.State<sim::Sinks>().Clear();
        ASSERT_EQ(image.Load(V(6, 85)), STATUS_SUCCESS);
        // A plain load does not set the flag, so the test sets it itself to play the entered
        // library.
        EXPECT_FALSE(g_driverGlobals.rdmaLibraryLoaded);
        g_driverGlobals.rdmaLibraryLoaded = entered ? TRUE : FALSE;
        // The counter runs on over the rounds, so the check below compares with this value and not
        // with 1.
        const std::uint32_t deregistered = Registration().deregistrations;
        // The unload inside this call is the step under test; everything after it reads what the
        // unload left.
        ExpectNothingLeft();
        EXPECT_EQ(TraceCount("Left the RDMA library"), entered ? 1u : 0u);
        // In the second round the flag was TRUE, so this shows that the unload resets it.
        EXPECT_FALSE(g_driverGlobals.rdmaLibraryLoaded);
        EXPECT_EQ(Registration().deregistrations, deregistered + 1);
        EXPECT_EQ(g_driverGlobals.miniportDriverHandle, nullptr);
        EXPECT_FALSE(machine.State<sim::WppState>().started);
    }
}

TEST_F(DriverEntryTest, AFailedCounterSetRegistrationUnwindsTheEntry) {
    // The first PcwRegister is the packet set, the second the operation set.
    for (std::uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "PcwRegister " << failing << " fails");
        auto& faults = machine.State<sim::FaultPlan>();
        faults.ClearAll();
        // The use count may already hold earlier loads, while FailNth counts from now. Only the
        // difference is compared: 1 when the first registration fails, 2 when the second does.
        const std::uint64_t used = faults.Uses("call:PcwRegister");
        faults.FailNth("call:PcwRegister", failing);  // counted from now
        const std::uint32_t deregistered = Registration().deregistrations;
        EXPECT_EQ(image.Load(V(6, 85)), STATUS_INSUFFICIENT_RESOURCES);
        // The operation set is tried only after the packet set succeeded.
        EXPECT_EQ(faults.Uses("call:PcwRegister") - used, failing);
        // Nothing stays registered: no counter set, no miniport driver.
        EXPECT_EQ(machine.State<sim::PcwState>().LiveRegistrations(), 0u);
        EXPECT_FALSE(Registration().registered);
        // An unregistered driver could also be one that never registered. The step of one shows
        // that the miniport was registered before the counter sets failed and was then taken back.
        EXPECT_EQ(Registration().deregistrations, deregistered + 1);
        EXPECT_EQ(machine.State<sim::EtwState>().LiveRegistrations(), 0u);
        ExpectNothingLeft();
    }
    // The same machine must still load normally after the two failed entries.
    machine.State<sim::FaultPlan>().ClearAll();
    ASSERT_EQ(image.Load(V(6, 85)), STATUS_SUCCESS);
    auto names = machine.State<sim::PcwState>().SetNames();
    // Sorted so that the check does not depend on the order in which the sets are registered.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Korvu Ethernet RDMA Operation Counters",
                                               "Korvu Ethernet RDMA Packet Counters"}));
    // The two sizes are fixed here, so adding or removing a counter in the driver means changing
    // these numbers too.
    EXPECT_EQ(machine.State<sim::PcwState>().FindSet("Korvu Ethernet RDMA Packet Counters")->counters.size(), 17u);
    EXPECT_EQ(machine.State<sim::PcwState>().FindSet("Korvu Ethernet RDMA Operation Counters")->counters.size(), 8u);
    ExpectNothingLeft();
    EXPECT_EQ(machine.State<sim::PcwState>().LiveRegistrations(), 0u);
}

// Each round makes the first call at one site fail, once in the registration and once in setting
// the optional handlers, and expects the same status from both.
TEST_F(DriverEntryTest, FailuresOfRegistrationAndSetOptionsLeaveNothingRegistered) {
    const char* sites[] = {"call:NdisMRegisterMiniportDriver", "call:NdisSetOptionalHandlers"};
    for (const char* site : sites) {
        SCOPED_TRACE(site);
        auto& faults = machine.State<sim::FaultPlan>();
        // Drops the previous round's fault, so that only one site fails at a time.
        faults.ClearAll();
        faults.FailNth(site, 1);
        EXPECT_EQ(image.Load(V(6, 85)), NDIS_STATUS_RESOURCES);
        EXPECT_FALSE(Registration().registered);
        EXPECT_EQ(machine.State<sim::PcwState>().LiveRegistrations(), 0u);
        ExpectNothingLeft();
    }
}

// The disabled round has to come first: enabling the provider is not undone within the loop.
TEST_F(DriverEntryTest, LoadAndUnloadEventsAreWrittenOnlyToAnEnabledProvider) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "provider enabled" : "provider disabled");
        auto& sinks = machine.State<sim::Sinks>();
        sinks.Clear();
        // Enabled before the load, since the first event is written while the driver loads.
        if (enabled) machine.State<sim::EtwState>().EnableProvider(KorvuEtwProviderGuid);
        ASSERT_EQ(image.Load(V(6, 85)), STATUS_SUCCESS);
        // The unload runs before the records are read, so an enabled provider holds both events by
        // then, load first and unload second.
        ExpectNothingLeft();
        if (!enabled) {
            EXPECT_TRUE(sinks.Etw().empty());
            continue;
        }
        ASSERT_EQ(sinks.Etw().size(), 2u);
        // No adapter exists at driver load or unload, and both events carry all ones in place of
        // an index.
        const std::uint64_t noAdapter = 0xFFFFFFFFFFFFFFFFull;
        const struct {
            std::uint16_t id;
            std::uint8_t opcode;
        } expected[] = {{100, 1}, {101, 2}};
        for (int i = 0; i < 2; ++i) {
            const sim::EtwRecord& e = sinks.Etw()[i];
            EXPECT_EQ(e.id, expected[i].id);
            EXPECT_EQ(e.task, expected[i].id);
            EXPECT_EQ(e.opcode, expected[i].opcode);
            EXPECT_EQ(e.level, 4);
            EXPECT_EQ(e.channel, 16);
            EXPECT_EQ(e.version, 0);
            EXPECT_EQ(e.keyword, 0x8000000000000000ull);
            ASSERT_EQ(e.data.size(), 1u);
            ASSERT_EQ(e.data[0].size(), 8u);
            std::uint64_t index;
            // Copied out because the record's bytes need not be aligned for a 64-bit read; the
            // assertion above guarantees the eight bytes.
            std::memcpy(&index, e.data[0].data(), 8);
            EXPECT_EQ(index, noAdapter);
        }
    }
}

NTSTATUS NTAPI FakeQuerySystemInformation(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned);
int g_queries;
// Accepts only the exact query the driver is expected to make. The count goes up before the
// arguments are checked, so a malformed query is counted but gets no answer in the buffer.
NTSTATUS NTAPI FakeQuerySystemInformation(ULONG infoClass, PVOID buffer, ULONG length, PULONG returned) {
    ++g_queries;
    if (infoClass != 227 || length != 1 || returned != nullptr) return STATUS_INVALID_PARAMETER;
    *static_cast<UCHAR*>(buffer) = 1;
    return STATUS_SUCCESS;
}

TEST_F(DriverEntryTest, AsksOlderKernelsWhetherTheyZeroPool) {
    machine.State<sim::RoutineTable>().Add(sim::RoutineModule::Kernel, "NtQuerySystemInformation",
                                           reinterpret_cast<void*>(&FakeQuerySystemInformation));
    // 19041 is the first build that is not asked: 19040 lies just below the limit, 19041 on it and
    // 22000 well above.
    for (std::uint32_t build : {19040u, 19041u, 22000u}) {
        SCOPED_TRACE(testing::Message() << "build " << build);
        g_queries = 0;
        // Set before the load, which copies the build number into the driver's globals.
        machine.State<sim::OsVersion>().build = build;
        ASSERT_EQ(image.Load(V(6, 85)), STATUS_SUCCESS);
        EXPECT_EQ(g_driverGlobals.osVersion.dwBuildNumber, build);
        EXPECT_EQ(g_queries, build < 19041 ? 1 : 0);
        // TRUE is the fake's answer. FALSE on the newer builds means only that the question was
        // not asked, as the query count of 0 shows.
        EXPECT_EQ(g_driverGlobals.poolZeroingSupported, build < 19041 ? TRUE : FALSE);
        ExpectNothingLeft();
    }
}

}  // namespace
