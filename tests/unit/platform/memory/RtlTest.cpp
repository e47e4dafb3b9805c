/*
 * Checks the small runtime services a driver relies on: looking up routines by name, reading the
 * OS version, the string and memory helpers, and debug prints. Tests change settings in the
 * machine's state and then call the public routine, which must answer from those settings at once.
 * The lookup table can be edited and reset, and the NDIS version decides which NDIS routines are
 * found.
 */
#include <gtest/gtest.h>

#include "ndis.h"
#include "platform/src/memory/NdisSettings.h"
#include "platform/src/rtl/OsVersion.h"
#include "platform/src/rtl/RoutineTable.h"
#include "platform/src/sim/Sinks.h"
#include "tests/unit/platform/memory/MachineTest.h"

namespace memtest {
namespace {

using RoutineLookupTest = MachineTest;

// The string points at the caller's literal without copying it. The cast relies on WCHAR being 16
// bits wide, like char16_t.
PVOID Kernel(const char16_t* name) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(name));
    return MmGetSystemRoutineAddress(&s);
}

PVOID Ndis(const char16_t* name) {
    NDIS_STRING s;
    RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(name));
    return NdisGetRoutineAddress(&s);
}

TEST_F(RoutineLookupTest, TestsChangeWhatTheMachineOffers) {
    auto& table = machine.State<sim::RoutineTable>();
    EXPECT_EQ(Kernel(u"ExAllocatePool3"), reinterpret_cast<PVOID>(&ExAllocatePool3));
    EXPECT_EQ(Kernel(u"NdisAllocateSharedMemory"), nullptr);  // an NDIS routine, not a kernel one
    // Names are matched with their case.
    EXPECT_EQ(Kernel(u"exallocatepool3"), nullptr);

    ASSERT_TRUE(table.Remove(sim::RoutineModule::Kernel, "ExAllocatePool3"));
    EXPECT_EQ(Kernel(u"ExAllocatePool3"), nullptr);
    EXPECT_NE(Kernel(u"ExAllocatePoolWithTagPriority"), nullptr);

    // Only the address matters: the table hands it back and the test never calls through it.
    static int stand_in;
    table.Add(sim::RoutineModule::Kernel, "ExAllocatePool3", &stand_in);
    EXPECT_EQ(Kernel(u"ExAllocatePool3"), &stand_in);
    // Reset takes back both the removal and the added entry.
    table.Reset();
    EXPECT_EQ(Kernel(u"ExAllocatePool3"), reinterpret_cast<PVOID>(&ExAllocatePool3));
}

TEST_F(RoutineLookupTest, NdisRoutinesAnswerByNdisVersion) {
    // A reference to the live setting, so an assignment takes effect at the next lookup.
    auto& version = machine.State<sim::NdisSettings>().ndisVersion;
    version = NDIS_RUNTIME_VERSION_620;
    EXPECT_EQ(Ndis(u"NdisAllocateSharedMemory"), reinterpret_cast<PVOID>(&NdisAllocateSharedMemory));
    EXPECT_EQ(Ndis(u"NdisFreeSharedMemory"), reinterpret_cast<PVOID>(&NdisFreeSharedMemory));
    // 6.19 is one step below 6.20, where NdisAllocateSharedMemory appears; the older
    // NdisMAllocateSharedMemory is found at both.
    version = sim::NdisSettings::Version(6, 19);
    EXPECT_EQ(Ndis(u"NdisAllocateSharedMemory"), nullptr);
    EXPECT_NE(Ndis(u"NdisMAllocateSharedMemory"), nullptr);

    // Only the characters Length counts are the name.
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(u"NdisFreeMdlXYZ"));
    // Length is in bytes, so three characters are 6. The buffer still holds the XYZ, which a
    // lookup that reads up to the terminator would include.
    s.Length -= 3 * sizeof(WCHAR);
    EXPECT_EQ(NdisGetRoutineAddress(&s), reinterpret_cast<PVOID>(&NdisFreeMdl));
    // A character outside ASCII must not be dropped or cut down so that the rest matches
    // NdisFreeMdl.
    EXPECT_EQ(Ndis(u"NdisFreeMdl\u00e9"), nullptr);
}

using RtlTest = MachineTest;

TEST_F(RtlTest, GetVersionFillsEitherLayoutFromTheMachine) {
    auto& os = machine.State<sim::OsVersion>();
    os.build = 22000;
    os.servicePack = "SP9";
    os.productType = VER_NT_WORKSTATION;

    RTL_OSVERSIONINFOEXW ex{};
    // The caller's size selects the layout to fill, so it has to be set before the call.
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwBuildNumber, 22000u);
    EXPECT_EQ(ex.dwPlatformId, ULONG(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(ex.szCSDVersion[2], WCHAR('9'));
    EXPECT_EQ(ex.szCSDVersion[3], 0);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    // The short layout must not be written past its end.
    struct {
        RTL_OSVERSIONINFOW info;
        std::uint8_t after[8];
    } plain{};
    std::fill(std::begin(plain.after), std::end(plain.after), std::uint8_t(0xCC));
    plain.info.dwOSVersionInfoSize = sizeof plain.info;
    ASSERT_EQ(RtlGetVersion(&plain.info), STATUS_SUCCESS);
    EXPECT_EQ(plain.info.dwBuildNumber, 22000u);
    // This is the first byte behind the short layout, where the extra fields of the longer one
    // would begin.
    EXPECT_EQ(plain.after[0], 0xCC);

    // Matches neither layout, so the call is refused.
    plain.info.dwOSVersionInfoSize = sizeof plain.info - 4;
    EXPECT_EQ(RtlGetVersion(&plain.info), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlTest, StringsAndMemoryHelpers) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(u"abc"));
    // Three 16-bit characters make 6 bytes; MaximumLength adds 2 for the terminator.
    EXPECT_EQ(u.Length, 6);
    EXPECT_EQ(u.MaximumLength, 8);
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);
    UNICODE_STRING constant = RTL_CONSTANT_STRING(u"ExAllocatePool3");
    EXPECT_EQ(constant.Length, 30);
    EXPECT_EQ(MmGetSystemRoutineAddress(&constant), reinterpret_cast<PVOID>(&ExAllocatePool3));

    ANSI_STRING a;
    RtlInitAnsiString(&a, "hello");
    EXPECT_EQ(a.Length, 5);
    EXPECT_EQ(a.MaximumLength, 6);

    // The result is the number of leading bytes that match, not an ordering: X and Y differ at
    // index 3.
    EXPECT_EQ(RtlCompareMemory("abcX", "abcY", 4), 3u);
    EXPECT_EQ(RtlCompareMemory("abcd", "abcd", 4), 4u);
    EXPECT_TRUE(RtlEqualMemory("ab", "ab", 2));
    EXPECT_FALSE(RtlEqualMemory("ab", "ac", 2));

    char buffer[8] = "abcdefg";
    // Copying forward byte by byte would smear the first letter and give "aaaaafg".
    RtlMoveMemory(buffer + 1, buffer, 4);  // overlapping
    EXPECT_STREQ(buffer, "aabcdfg");
    // The length comes before the fill byte, the reverse of memset.
    RtlFillMemory(buffer, 3, 'z');
    RtlZeroMemory(buffer + 6, 1);
    EXPECT_STREQ(buffer, "zzzcdf");
}

TEST_F(RtlTest, DebugPrintsBecomeLevelZeroTraceLines) {
    const auto& sinks = machine.State<sim::Sinks>();
    // The newline that ends the message is not part of the recorded text.
    DbgPrint("adapter %d: %s\n", 3, "up");
    DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_ERROR_LEVEL, "status 0x%08X", 0xC000009Au);
    ASSERT_EQ(sinks.Traces().size(), 2u);
    EXPECT_EQ(sinks.Traces()[0].text, "adapter 3: up");
    EXPECT_EQ(sinks.Traces()[0].level, 0);
    EXPECT_EQ(sinks.Traces()[0].context, sim::CurrentContextName());
    EXPECT_EQ(sinks.Traces()[1].text, "status 0xC000009A");
}

}  // namespace
}  // namespace memtest
