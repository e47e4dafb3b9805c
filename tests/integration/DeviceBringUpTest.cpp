// The device bring-up of InitializeEx against the firmware model: the
// package outcome of every answer the firmware can give and the safe mode it
// leaves, two functions of one device sharing the package, a core reset and
// the re-initialisation after it, the limited path of a firmware in recovery
// mode, and the whole lifecycle with the watchdog on one and four functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_flex_tables.h"
#include "FirmwareRecoveryMode.h"
#include "Products/AdapterContextQel.h"
#include "Products/ProductGeneralQel.h"
#include "Products/ResetAdapterQel.h"
#include "qel_builtin_pkg.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/PhyCommands.h"
#include "host/EventLogDecoder.h"

namespace {

using device::fw::BufferRefusal;
using device::fw::PackageIdentity;

// The messages of the bring-up.
constexpr ULONG kPackageLoaded = 0x60040058;
constexpr ULONG kCompatibleOnDevice = 0x6004005F;
constexpr ULONG kLoadFailed = 0xE0040059;
constexpr ULONG kSecurityRevision = 0xE004005A;
constexpr ULONG kSignature = 0xE004005B;
constexpr ULONG kDeviceError = 0xE004005C;
constexpr ULONG kFwIncompatible = 0xE004006D;
constexpr ULONG kUnsupportedOnDevice = 0xE004005D;
constexpr ULONG kEtrack = 0x60040040;
constexpr ULONG kDriverStarted = 0x6004002A;
constexpr ULONG kRecoveryMode = 0xE004004F;
constexpr ULONG kRollbackMode = 0xA0040064;

// Serves both as a fixture used directly by TEST_F and as the base of the parameterised and
// several-function fixtures. It adds no state: each helper asks the firmware model or the event
// log anew, so results are cumulative for the host, and a test that wants the effect of one step
// takes a count before it.
class DeviceBringUpBench : public AdapterBench {
protected:
    // The default argument lets gtest construct the bench without arguments for TEST_F; derived
    // fixtures pass their own options, which must be settled here because the base class receives
    // them at construction.
    explicit DeviceBringUpBench(host::HostOptions options = {}) : AdapterBench(std::move(options)) {}

    // The pointer Find returns is dereferenced unchecked, so the host's device must have a
    // firmware model by the time a test calls this. All functions of the device share that one
    // model; State(f) tells them apart.
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::PackageModel& Package() { return *device::fw::FindPackageModel(Fw()); }

    // Decodes the whole event log on each call and keeps the matches in log order, so back() is
    // the latest one. The id is compared whole, high bits included.
    std::vector<host::DecodedEvent> Events(ULONG id)
    {
        std::vector<host::DecodedEvent> found;
        for (const sim::EventLogRecord& r : host.Records().EventLog()) {
            host::DecodedEvent e = host::EventLogDecoder::Decode(r);
            if (e.id == id) found.push_back(e);
        }
        return found;
    }
    static bool HasString(const host::DecodedEvent& e, const std::string& s)
    {
        return std::find(e.packet.strings.begin(), e.packet.strings.end(), s) != e.packet.strings.end();
    }
    std::size_t Downloads() const
    {
        // Counts just the download records marked last, so a package sent in several buffers is
        // one download, and one broken off before its last buffer is none.
        std::size_t last = 0;
        // The method is const, which makes the host member const too; the cast is there so that
        // Device() can be called on it.
        for (const auto& d : device::fw::FindPackageModel(*device::fw::Firmware::Find(const_cast<host::NdisHost&>(host).Device()))->Downloads())
            last += d.last ? 1 : 0;
        return last;
    }
    // Position of the last command with this opcode in the firmware's log (the log's size when none).
    std::size_t LastOf(std::uint16_t opcode)
    {
        const auto& log = Fw().Log();
        for (std::size_t i = log.size(); i > 0; --i)
            if (log[i - 1].opcode == opcode) return i - 1;
        return log.size();
    }
    // Counts over the firmware's whole log, whichever function sent the command; tests compare it
    // with an earlier count.
    std::size_t CommandsOf(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
};

// ---------------------------------------------------------------- the package outcomes

struct PackageCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the suite and hold
    // only characters gtest allows there, hence no spaces.
    const char* name;
    // Runs between Prepare and Initialize, so the model gives its changed answer from the first
    // load on.
    std::function<void(device::fw::PackageModel&)> arrange;
    ULONG message;
    // Expected of both the safe mode flag and the limited mode of FirmwareRecoveryMode; the two
    // are checked to agree in each case.
    bool safeMode;
};

// Takes WithParamInterface rather than TestWithParam, because the bench already brings in the
// gtest Test base and a second one would make the class ambiguous.
class PackageOutcomeTest : public DeviceBringUpBench, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(PackageOutcomeTest, EachAnswerRaisesItsMessageAndSafeModeWhereTheLoadFailed) {
    const PackageCase& c = GetParam();
    Prepare();
    c.arrange(Package());
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS) << "a refused package does not fail initialisation";
    // Exactly one: a missing message and one raised twice both fail.
    EXPECT_EQ(Events(c.message).size(), 1u);
    EXPECT_EQ(Object()->ProductGeneral->IsSafeMode(), c.safeMode ? TRUE : FALSE);
    EXPECT_EQ(Object()->FirmwareRecoveryMode->IsLimitedMode(), c.safeMode ? TRUE : FALSE);
    EXPECT_EQ(Events(kDriverStarted).size(), 1u);
    EXPECT_EQ(Events(kEtrack).size(), 1u) << "every bring-up reports the etrack id once";
    TakeDown();
}

// Varies what the cases need, the major and minor version and the name; the remaining version
// numbers and the last field are the same for each identity.
PackageIdentity Identity(std::uint8_t major, std::uint8_t minor, const char* name)
{
    return PackageIdentity{{major, minor, 7, 1}, name, 0x1234};
}

// The built-in package is 1.3. An active package of 1.3 under another name is therefore accepted
// as compatible, while 1.2 fails the load. Among the refused buffers, 24, 25 and 27 have a message
// of their own; 26, 28 and the otherwise unlisted 5 share the general load failure. All of the
// refusals end in safe mode.
INSTANTIATE_TEST_SUITE_P(
    EveryAnswer, PackageOutcomeTest,
    ::testing::Values(
        PackageCase{"Loaded", [](device::fw::PackageModel&) {}, kPackageLoaded, false},
        PackageCase{"CompatibleOtherName",
                    [](device::fw::PackageModel& m) { m.Options().activeOverride = Identity(1, 3, "Other Package"); },
                    kCompatibleOnDevice, false},
        PackageCase{"OtherVersionActive",
                    [](device::fw::PackageModel& m) { m.Options().activeOverride = Identity(1, 2, "Old Package"); },
                    kLoadFailed, true},
        PackageCase{"NvmIncompatible",
                    [](device::fw::PackageModel& m) { m.Options().nvmPackages = {Identity(2, 0, "Future NVM")}; },
                    kFwIncompatible, true},
        PackageCase{"SecurityRevision", [](device::fw::PackageModel& m) { m.RefuseBuffer({0, 24}); },
                    kSecurityRevision, true},
        PackageCase{"Signature", [](device::fw::PackageModel& m) { m.RefuseBuffer({0, 25}); }, kSignature, true},
        PackageCase{"NoRoom", [](device::fw::PackageModel& m) { m.RefuseBuffer({1, 26}); }, kLoadFailed, true},
        PackageCase{"DeviceError", [](device::fw::PackageModel& m) { m.RefuseBuffer({2, 27}); }, kDeviceError, true},
        PackageCase{"BadBuffer", [](device::fw::PackageModel& m) { m.RefuseBuffer({0, 28}); }, kLoadFailed, true},
        PackageCase{"OtherReturnValue", [](device::fw::PackageModel& m) { m.RefuseBuffer({0, 5}); }, kLoadFailed,
                    true}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

// The built-in package with its own version (the metadata section's, which
// stands before the package name) set to major.minor.
std::vector<UCHAR> BuiltInPackageAs(std::uint8_t major, std::uint8_t minor)
{
    // Works on a copy, since the built-in array is what each normal bring-up in this process
    // loads.
    std::vector<UCHAR> image(qel_builtin_pkg, qel_builtin_pkg + qel_builtin_pkg_len);
    const std::string name = "QEL OS Default Package";
    std::size_t patched = 0;
    // Starting at 4 keeps image[i - 4] inside the image, and the upper bound keeps the whole name
    // inside it for memcmp.
    for (std::size_t i = 4; i + name.size() <= image.size(); ++i) {
        if (std::memcmp(image.data() + i, name.data(), name.size()) != 0) continue;
        if (image[i - 4] != 1 || image[i - 3] != 3) continue;  // not a version before the name
        // Only major and minor change; the two bytes between them and the name keep their values,
        // and so does the image's length.
        image[i - 4] = major;
        image[i - 3] = minor;
        ++patched;
    }
    // Without a patched place the image would still be 1.3 and the caller would test the wrong
    // thing. This is EXPECT because gtest's ASSERT macros need a function returning void.
    EXPECT_GE(patched, 1u) << "the metadata section found";
    return image;
}

// A built-in package of another version than the one the driver supports is
// refused before any download: the device's package is named, safe mode set.
TEST_F(DeviceBringUpBench, APackageTooNewOrTooOldNamesTheDevicesPackageAndLeavesSafeMode) {
    // The cases lie on both sides of 1.3, once by the minor number and once by the major: 2.0 is
    // too new although its minor is lower, and 0.9 too old although its minor is higher. All four
    // must end the same way.
    const struct {
        const char* name;
        std::uint8_t major, minor;
    } cases[] = {{"too new (1.4)", 1, 4}, {"too new (2.0)", 2, 0}, {"too old (1.2)", 1, 2}, {"too old (0.9)", 0, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        ProductGeneralQel* general = Object()->ProductGeneral;
        // Safe mode must be off after the good bring-up, or the check after the second load would
        // prove nothing.
        ASSERT_FALSE(general->IsSafeMode());
        const std::vector<UCHAR> image = BuiltInPackageAs(c.major, c.minor);
        // The counts are taken after Initialize, which has itself downloaded the good package, and
        // anew in each round, so only what the patched image causes is measured.
        const std::size_t downloads = Downloads();
        const std::size_t unsupported = Events(kUnsupportedOnDevice).size();
        const std::size_t failed = Events(kLoadFailed).size();
        NTSTATUS status = STATUS_SUCCESS;
        // The lambda writes status by reference, and it is read straight after the call.
        host.CallOnNdisThread("load", [&] {
            status = general->LoadPackageImage(image.data(), static_cast<ULONG>(image.size()));
        });
        // The load itself reports failure, unlike Initialize, which succeeds even when its package
        // is refused.
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(general->IsSafeMode());
        EXPECT_EQ(Downloads(), downloads) << "refused before any download";
        EXPECT_EQ(Events(kLoadFailed).size(), failed);
        const std::vector<host::DecodedEvent> events = Events(kUnsupportedOnDevice);
        // Has to stop the test on a mismatch: with no new event, back() would give an older one or
        // be called on an empty vector.
        ASSERT_EQ(events.size(), unsupported + 1);
        const host::DecodedEvent& e = events.back();
        // The strings describe the package that the good bring-up left in the device, not the
        // refused image: for the 1.4 image the event still says 1.3.
        EXPECT_TRUE(HasString(e, "QEL OS Default Package")) << "the device's package";
        EXPECT_TRUE(HasString(e, "1.3")) << "its version as major and minor";
        EXPECT_TRUE(HasString(e, "1.1")) << "the required version";
        TakeDown();
    }
}

TEST_F(DeviceBringUpBench, ACompatiblePackageOnTheDeviceIsNamedBesideTheBuiltInOne) {
    Prepare();
    // Major and minor equal the built-in 1.3 while the name and the later version numbers differ,
    // which is what selects the compatible message.
    Package().Options().activeOverride = PackageIdentity{{1, 3, 9, 2}, "Other Package", 7};
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    const std::vector<host::DecodedEvent> events = Events(kCompatibleOnDevice);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(HasString(events[0], "Other Package"));
    // The device's package is given with all four version numbers, the built-in one with two. As
    // HasString matches whole strings, the "1.3" looked for next has to be a string of its own.
    EXPECT_TRUE(HasString(events[0], "1.3.9.2"));
    EXPECT_TRUE(HasString(events[0], "1.3")) << "the built-in version as major and minor";
    // The compatible message replaces the loaded one; they are not raised together.
    EXPECT_TRUE(Events(kPackageLoaded).empty());
    TakeDown();
}

TEST_F(DeviceBringUpBench, TheStartAsksForLinkEventsWithTheCausesItHandles) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    // The expected mask is the 16-bit complement of the three handled causes: bits 1, 2 and 8 make
    // 0x0106, and 0xFFFF - 0x0106 = 0xFEF9.
    const device::fw::PortLink& port = device::fw::FindPhyModel(Fw())->Port(0);
    // A set bit masks a cause: link up/down (bit 1), media (bit 2) and bit 8
    // stay unmasked.
    EXPECT_EQ(port.eventMask, 0xFEF9);
    TakeDown();
}

// ---------------------------------------------------------------- two functions

class TwoFunctionBringUpTest : public DeviceBringUpBench {
protected:
    // Static because it is called to build the base class's argument, before any part of the
    // fixture exists.
    static host::HostOptions Options()
    {
        host::HostOptions options;
        options.devices[0].functions = 2;
        return options;
    }
    TwoFunctionBringUpTest() : DeviceBringUpBench(Options()) {}
};

TEST_F(TwoFunctionBringUpTest, TheSecondFunctionFindsThePackageLoaded) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Downloads(), 1u);
    PrepareFunction(1);
    // The argument is the interface index, one above the function number, so function 1 gets 2.
    ASSERT_EQ(Adapter(1).Initialize(2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Downloads(), 1u) << "no second download";
    const std::vector<host::DecodedEvent> loaded = Events(kPackageLoaded);
    ASSERT_EQ(loaded.size(), 2u) << "each function reports the package in use";
    EXPECT_FALSE(Object(1)->ProductGeneral->IsSafeMode());
    // The ports of the device (four in the default profile), whatever the
    // number of functions brought up.
    EXPECT_EQ(Object(0)->ProductGeneral->PortCount(), 4u);
    EXPECT_EQ(Object(1)->ProductGeneral->PortCount(), 4u);
    TakeDown();
}

// ---------------------------------------------------------------- reset and re-initialisation

TEST_F(TwoFunctionBringUpTest, ACoreResetReinitialisesWithoutASecondDownloadAndTheOtherPortSkipsItsReset) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    PrepareFunction(1);
    ASSERT_EQ(Adapter(1).Initialize(2), NDIS_STATUS_SUCCESS);
    const std::size_t downloads = Downloads();
    // Taken from function 1, whose reset is the one to be skipped. The later comparison spans the
    // first port's restart as well, so that must not reset function 1 either.
    const std::size_t pfResets = Fw().State(1).pfResets;
    const std::size_t topologyQueries = CommandsOf(0x0400);
    const std::size_t etsQueries = CommandsOf(0x040E);
    const std::size_t pfConfigClears = CommandsOf(0x02A4);
    const std::size_t pxeClears = CommandsOf(0x0110);

    AdapterContextQel* first = Object(0);
    // Shadows the reset must drop: a changed ptype entry (the package's comes
    // back) and a VSI's group assignment (none after the reset).
    qel_block_tables& sw = first->m_hw.blk[0];
    // Guards the two writes below: entry 0 of xlt1 and entry 1 of xlt2 must exist.
    ASSERT_TRUE(sw.is_list_init && sw.xlt1.count > 0 && sw.xlt2.count > 1);
    // Copied before the change, as the expected content once the package has filled the table
    // again.
    const std::vector<std::uint8_t> ptypes(sw.xlt1.t, sw.xlt1.t + sw.xlt1.count);
    // Flipping all bits gives a value different from the old one whatever it was, so a table that
    // was not refilled cannot pass.
    sw.xlt1.t[0] ^= 0xFF;
    sw.xlt2.vsis[1].vsig = 5;
    // Must come before StartAdapter, whose re-initialisation is expected to use up the request:
    // IsCoreResetRequested is checked to be false afterwards.
    static_cast<ResetAdapterQel*>(first->ResetAdapter)->RequestShutdownReset();
    // Starts as a value the test does not accept, so a start that never ran cannot look like
    // success.
    NTSTATUS status = STATUS_PENDING;
    host.CallOnNdisThread("restart", [&] {
        // Puts the adapter into Stopped by hand instead of halting it, so the objects and their
        // tables stay alive and the test sees what the restart does to them.
        first->State->m_adapterState = AdapterState::Stopped;
        status = first->StartAdapter(TRUE, 0);
    });
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_FALSE(g_driverGlobals.deviceResetDone) << "cleared by the re-initialisation";
    EXPECT_FALSE(static_cast<ResetAdapterQel*>(first->ResetAdapter)->IsCoreResetRequested());
    EXPECT_EQ(Downloads(), downloads) << "the tables come from the package already in the device";
    EXPECT_FALSE(first->ProductGeneral->IsSafeMode());
    EXPECT_EQ(first->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    EXPECT_NE(first->m_hw.pkg.seg, nullptr) << "the package's tables are in use again";
    EXPECT_EQ(CommandsOf(0x0400), topologyQueries + 1) << "the scheduler tree is built again from the topology";
    EXPECT_EQ(CommandsOf(0x040E), etsQueries + 1) << "the port's ETS is read again";
    EXPECT_EQ(CommandsOf(0x02A4), pfConfigClears + 1) << "the function's configuration is cleared";
    EXPECT_EQ(CommandsOf(0x0110), pxeClears + 1) << "and PXE mode left";
    // LastOf gives the log's size for an opcode that was never sent, which would satisfy this
    // comparison; the counts checked above make sure that both commands are there.
    EXPECT_LT(LastOf(0x02A4), LastOf(0x0400)) << "the configuration is cleared before the tree is built again";
    EXPECT_EQ(std::vector<std::uint8_t>(sw.xlt1.t, sw.xlt1.t + sw.xlt1.count), ptypes)
        << "the block tables are filled again from the package";
    EXPECT_EQ(sw.xlt2.vsis[1].vsig, 0u) << "the groups of before the reset are gone";

    // The second port, resetting while the mark is set, skips its function reset.
    AdapterContextQel* second = Object(1);
    // The first port's restart has already cleared the mark, so it is set again by hand to put the
    // second port in the position of one that starts just after a device reset.
    host.CallOnNdisThread("mark", [&] { g_driverGlobals.deviceResetDone = TRUE; });
    host.CallOnNdisThread("restart", [&] {
        second->State->m_adapterState = AdapterState::Stopped;
        status = second->StartAdapter(TRUE, 0);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Fw().State(1).pfResets, pfResets) << "no function reset";
    // The mark is used up even though the reset was skipped.
    EXPECT_FALSE(g_driverGlobals.deviceResetDone);
    TakeDown();
}

// ---------------------------------------------------------------- recovery mode

TEST_F(DeviceBringUpBench, AFirmwareInRecoveryModeTakesTheLimitedPath) {
    Prepare();
    // Set after Prepare and before Initialize, so that the bring-up meets the mode from its start.
    Fw().Options().modeBits = 2;
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(Count(Step::InitControlQueues), 1u);
    EXPECT_EQ(Count(Step::InitHardware), 0u);
    EXPECT_TRUE(object->FirmwareRecoveryMode->IsRecoveryModeLatched());
    EXPECT_EQ(Events(kRecoveryMode).size(), 1u);
    EXPECT_EQ(Downloads(), 0u) << "no package in recovery mode";
    EXPECT_NE(object->m_hw.port_info, nullptr) << "an empty port record";
    // Counted right before the halt, so that only the shutdown commands of the halt enter the
    // difference.
    const std::size_t shutdowns = CommandsOf(0x0003);
    adapter->Halt();
    // The unload notice and the shutdown of the queues use the same opcode, so a notice sent by
    // mistake would show as a difference of 2.
    EXPECT_EQ(CommandsOf(0x0003) - shutdowns, 1u) << "the queues' own shutdown only: no unload notice in recovery";
    TakeDown();
}

// ---------------------------------------------------------------- rollback mode

TEST_F(DeviceBringUpBench, AFirmwareInRollbackModeStartsAndSaysSoWithTheNvmAndFirmwareVersions) {
    Prepare();
    Fw().Options().modeBits = 4;
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    AdapterContextQel* object = Object();
    EXPECT_EQ(Count(Step::InitHardware), 1u) << "the full bring-up, not the recovery path";
    EXPECT_FALSE(object->FirmwareRecoveryMode->IsRecoveryModeLatched());
    EXPECT_FALSE(object->ProductGeneral->IsSafeMode());
    EXPECT_EQ(Downloads(), 1u);
    const std::vector<host::DecodedEvent> events = Events(kRollbackMode);
    ASSERT_EQ(events.size(), 1u) << "raised by the start";
    const qel_hw& hw = object->m_hw;
    char nvm[64];
    // Builds the expected text from the versions the driver holds. For example, major 1, minor 2
    // and etrack 0x1234 give "1.2 - 0x00001234", the id padded to eight digits.
    std::snprintf(nvm, sizeof nvm, "%d.%d - 0x%08X", int(hw.flash.nvm.major), int(hw.flash.nvm.minor),
                  unsigned(hw.flash.nvm.etrack));
    char fw[32];
    std::snprintf(fw, sizeof fw, "%d.%d", int(hw.fw_version.major), int(hw.fw_version.minor));
    EXPECT_TRUE(HasString(events[0], nvm)) << nvm;
    EXPECT_TRUE(HasString(events[0], fw)) << fw;
    // The event was written during the start, while these fields are read after it. A non-zero id
    // that matches the text shows it was known when the message was raised; two zeros would match
    // without showing that.
    EXPECT_NE(hw.flash.nvm.etrack, 0u) << "the etrack id read before the start";
    EXPECT_EQ(object->State->m_adapterState, static_cast<ULONG>(AdapterState::Running));
    TakeDown();
}

// The counterpart of the rollback test: with the mode bits left alone, the same bring-up must not
// raise the message.
TEST_F(DeviceBringUpBench, ANormalFirmwareRaisesNoRollbackMessage) {
    Prepare();
    ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Events(kRollbackMode).empty());
    TakeDown();
}

// ---------------------------------------------------------------- the whole lifecycle

class LifecycleOnFunctionsTest : public DeviceBringUpBench, public ::testing::WithParamInterface<unsigned> {
protected:
    static host::HostOptions Options(unsigned functions)
    {
        host::HostOptions options;
        options.devices[0].functions = static_cast<std::uint8_t>(functions);
        return options;
    }
    // GetParam can be used here because gtest sets the parameter before it constructs the fixture.
    LifecycleOnFunctionsTest() : DeviceBringUpBench(Options(GetParam())) {}
};

TEST_P(LifecycleOnFunctionsTest, EveryFunctionInitialisesRestartsPassesTheWatchdogAndHaltsInASeededOrder) {
    const unsigned functions = GetParam();
    Prepare();
    // Starts at 1, as Prepare has already set up function 0.
    for (std::size_t f = 1; f < functions; ++f) PrepareFunction(f);
    std::vector<std::size_t> order(functions);
    std::iota(order.begin(), order.end(), 0);
    // The order follows the simulation's seed, so a failing order can be repeated with the same
    // seed. How std::shuffle uses the engine is left to the standard library, so another library
    // may give another order.
    std::mt19937 seeded(static_cast<std::uint32_t>(host.Sim().Seed()));
    std::shuffle(order.begin(), order.end(), seeded);
    // The interface index goes with the function, not with its place in the order.
    for (std::size_t f : order) ASSERT_EQ(Adapter(f).Initialize(static_cast<NET_IFINDEX>(f + 1)), NDIS_STATUS_SUCCESS);
    // Whichever function comes first downloads the package and the others find it loaded, so the
    // count is 1 for one function and for four.
    EXPECT_EQ(Downloads(), 1u);
    for (std::size_t f = 0; f < functions; ++f) {
        ASSERT_EQ(Adapter(f).Restart(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Object(f)->ProductGeneral->PortCount(), 4u) << "the ports of the default profile";
        EXPECT_FALSE(Object(f)->ProductGeneral->IsSafeMode());
        EXPECT_EQ(Fw().State(f).driverText, "1.11.44.0") << "the driver version reached the firmware";
    }
    // The bring-up and the restarts may already have ticked, so only the ticks of the simulated
    // minute are counted.
    const std::size_t ticks = Count(Step::LinkWatchdogTick);
    host.Machine().Sim().RunFor(60 * sim::kNsPerSec);
    // A total over the functions: with four of them at least 8 ticks, with one at least 2.
    EXPECT_GE(Count(Step::LinkWatchdogTick) - ticks, 2u * functions);
    // Goes on with the same engine, so the halts get an order of their own, still fixed by the
    // seed.
    std::shuffle(order.begin(), order.end(), seeded);
    for (std::size_t f : order) {
        ASSERT_EQ(Adapter(f).Pause(), NDIS_STATUS_SUCCESS);
        bool unloading = false;
        // The state is sampled at each shutdown command of this function and held once seen,
        // because the halt sends the queues' shutdown under the same opcode and the state after
        // the halt need not show the notice.
        Fw().OnCommand([&](const device::fw::CommandRecord& r) {
            if (r.opcode == 0x0003 && r.function == f) unloading = unloading || Fw().State(f).driverUnloading;
        });
        Adapter(f).Halt();
        // The callback refers to f and unloading, which end with this round, so it has to be
        // removed before they do.
        Fw().OnCommand(nullptr);
        EXPECT_TRUE(unloading) << "the unload notice reached the firmware";
    }
    TakeDown();
}

// One function covers the lifecycle alone; four cover the shared package and the shuffled orders.
INSTANTIATE_TEST_SUITE_P(Functions, LifecycleOnFunctionsTest, ::testing::Values(1u, 4u));

}  // namespace
