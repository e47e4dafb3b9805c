// Two simulated machines in one run, each with its own copy of the driver:
// both load and start an adapter, halt and unload in either order without
// touching the other's globals; the same seed gives the same run; the copies'
// globals are their own and not those of the driver linked into the program.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DriverGlobals.h"
#include "MachineAdapter.h"
#include "OsalRoutines.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/MiniportRegistration.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace {

host::HostOptions TwoMachines(std::uint64_t seed = 11, std::uint32_t preemptionOneIn = 0)
{
    host::HostOptions options;
    options.simulation.seed = seed;
    options.simulation.preemptionOneIn = preemptionOneIn;
    options.machines = 2;
    return options;
}

// The driver-wide record of the image: the linked driver's own, or what a
// copy exports under its name.
const DriverGlobals& GlobalsOf(const host::DriverModule& module)
{
    if (!module.IsCopy()) return g_driverGlobals;
    const void* found = module.Symbol("g_driverGlobals");
    if (found == nullptr) throw std::runtime_error("the driver copy exports no g_driverGlobals");
    return *static_cast<const DriverGlobals*>(found);
}

std::size_t AdapterCount(const DriverGlobals& globals)
{
    std::size_t count = 0;
    for (const LIST_ENTRY* e = globals.adapterList.Flink; e != nullptr && e != &globals.adapterList && count < 16;
         e = e->Flink)
        ++count;
    return count;
}

struct Order {
    const char* name;
    std::size_t first;  // the machine that halts and unloads first
};

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class TwoMachinesTest : public ::testing::TestWithParam<Order> {};

TEST_P(TwoMachinesTest, EachMachineRunsItsOwnDriverToACleanUnload)
{
    host::NdisHost host(TwoMachines());
    ASSERT_EQ(host.MachineCount(), 2u);
    std::vector<std::unique_ptr<MachineAdapter>> adapters;
    for (std::size_t m = 0; m < 2; ++m) {
        host::HostMachine& machine = host.On(m);
        ASSERT_TRUE(machine.Module().IsCopy());
        ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
        adapters.push_back(std::make_unique<MachineAdapter>(machine));
    }
    for (auto& a : adapters) {
        a->Start();
        if (HasFatalFailure()) return;
    }
    // Each driver holds its own machine's handles and only its own adapter.
    for (std::size_t m = 0; m < 2; ++m) {
        host::HostMachine& machine = host.On(m);
        const DriverGlobals& globals = GlobalsOf(machine.Module());
        EXPECT_EQ(globals.driverObject, machine.Driver().DriverObject());
        EXPECT_EQ(globals.miniportDriverHandle, machine.Driver().Registration().MiniportDriverHandle());
        EXPECT_EQ(AdapterCount(globals), 1u);
    }

    const std::size_t first = GetParam().first, second = 1 - first;
    adapters[first]->Stop();
    EXPECT_EQ(host.On(first).UnloadDriver(), 0u);
    // The other machine's driver is untouched: still registered, its adapter still there.
    EXPECT_EQ(host.On(first).Driver().Registration().deregistrations, 1u);
    EXPECT_TRUE(host.On(second).Driver().Registration().registered);
    EXPECT_EQ(host.On(second).Driver().Registration().deregistrations, 0u);
    EXPECT_EQ(AdapterCount(GlobalsOf(host.On(second).Module())), 1u);
    ASSERT_EQ(adapters[second]->adapter.Restart(), NDIS_STATUS_SUCCESS) << "the remaining adapter runs on";
    ASSERT_EQ(adapters[second]->adapter.Pause(), NDIS_STATUS_SUCCESS);

    adapters[second]->Stop();
    EXPECT_EQ(host.On(second).UnloadDriver(), 0u);
    EXPECT_EQ(host.On(second).Driver().Registration().deregistrations, 1u);
    for (std::size_t m = 0; m < 2; ++m) {
        for (const sim::Violation& v : host.On(m).Machine().Verify().Violations())
            ADD_FAILURE() << host.On(m).Name() << ": " << sim::FormatViolation(v);
    }
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, TwoMachinesTest,
                         ::testing::Values(Order{"FirstMachineFirst", 0}, Order{"SecondMachineFirst", 1}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

// Everything both machines recorded, with the order of every baton pass.
std::string Transcript(std::uint64_t seed, std::uint32_t preemptionOneIn)
{
    host::NdisHost host(TwoMachines(seed, preemptionOneIn));
    std::vector<std::unique_ptr<MachineAdapter>> adapters;
    for (std::size_t m = 0; m < 2; ++m) {
        host.On(m).Machine().State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
        EXPECT_EQ(host.On(m).LoadDriver(), STATUS_SUCCESS);
        adapters.push_back(std::make_unique<MachineAdapter>(host.On(m)));
    }
    for (auto& a : adapters) a->Start();
    host.Sim().RunFor(3 * sim::kNsPerSec);  // a few watchdog ticks on both
    for (auto& a : adapters) a->Stop();
    std::string text;
    for (std::size_t m = 0; m < 2; ++m) {
        host.On(m).UnloadDriver();
        for (const sim::TraceRecord& r : host.On(m).Records().Traces())
            text += host.On(m).Name() + " " + std::to_string(r.when) + " " + r.context + " " + r.text + "\n";
        text += host.On(m).Name() + " event log entries " + std::to_string(host.On(m).Records().EventLog().size()) +
                "\n";
    }
    return text + "schedule " + std::to_string(host.Sim().ScheduleHash()) + " switches " +
           std::to_string(host.Sim().SwitchCount()) + "\n";
}

// The first run of the process against a later one: nothing a run leaves
// behind in the process (a look-up done once, a cache filled on first use)
// may change the next one. Random preemption is on, as in the seeded lanes:
// one interlocked operation more or less in a run then draws once more and
// moves every later choice of the scheduler.
TEST(TwoMachines, TheSameSeedGivesTheSameRun)
{
    const std::string first = Transcript(5, 8);
    EXPECT_EQ(first, Transcript(5, 8));
    EXPECT_NE(first.find("host1 "), std::string::npos) << first;
    // Both copies ran with their own globals, which their entries set up.
    EXPECT_EQ(first.find("Check failed"), std::string::npos) << first;
}

// The steps the driver owns run in the image of the machine's own driver,
// with its globals: the linked driver's once-only pool routine look-up is
// not made for them (it stays undone however many adapters come up).
TEST(TwoMachines, AnAdapterOfACopyRunsItsStepsInThatCopy)
{
    struct Restore {
        OsalRoutines saved;
        ~Restore() { g_osalRoutines = saved; }
    } restore{g_osalRoutines};
    g_osalRoutines.exAllocatePool3LookedUp = 0;
    g_osalRoutines.exAllocatePool3 = nullptr;
    {
        host::NdisHost host(TwoMachines());
        std::vector<std::unique_ptr<MachineAdapter>> adapters;
        for (std::size_t m = 0; m < 2; ++m) {
            ASSERT_TRUE(host.On(m).Module().IsCopy());
            ASSERT_EQ(host.On(m).LoadDriver(), STATUS_SUCCESS);
            adapters.push_back(std::make_unique<MachineAdapter>(host.On(m)));
        }
        for (auto& a : adapters) {
            a->Start();
            if (HasFatalFailure()) break;
        }
        EXPECT_EQ(g_osalRoutines.exAllocatePool3LookedUp, 0);
        EXPECT_EQ(g_osalRoutines.exAllocatePool3, nullptr);
        for (auto& a : adapters) a->Stop();
        for (std::size_t m = 0; m < 2; ++m) EXPECT_EQ(host.On(m).UnloadDriver(), 0u);
    }
    EXPECT_EQ(g_osalRoutines.exAllocatePool3LookedUp, 0);
}

bool Mapped(const std::string& file)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(file) != std::string::npos) return true;
    return false;
}

TEST(TwoMachines, EachCopyHasGlobalsOfItsOwnApartFromTheLinkedDriver)
{
    std::vector<std::string> files;
    {
        host::NdisHost host(TwoMachines());
        host::DriverModule& a = host.On(0).Module();
        host::DriverModule& b = host.On(1).Module();
        ASSERT_TRUE(a.IsCopy() && b.IsCopy());
        EXPECT_NE(a.File(), b.File());
        files = {a.File(), b.File()};
        for (int i = 0; i < host::DriverModule::kLookups; ++i) {
            SCOPED_TRACE(host::DriverModule::LookupName(i));
            EXPECT_NE(a.Lookup(i), b.Lookup(i));
            EXPECT_NE(a.Lookup(i), host::DriverModule::Linked().Lookup(i));
            EXPECT_NE(b.Lookup(i), host::DriverModule::Linked().Lookup(i));
        }
        EXPECT_NE(&GlobalsOf(a), &GlobalsOf(b));
        EXPECT_NE(&GlobalsOf(a), &g_driverGlobals);
        EXPECT_NE(&GlobalsOf(b), &g_driverGlobals);
        // Earlier tests of this process may have run the linked driver: what
        // it holds must not change while the copies load.
        const PDRIVER_OBJECT linkedDriverObject = g_driverGlobals.driverObject;

        ASSERT_EQ(host.On(0).LoadDriver(), STATUS_SUCCESS);
        EXPECT_EQ(GlobalsOf(a).driverObject, host.On(0).Driver().DriverObject());
        EXPECT_EQ(GlobalsOf(b).driverObject, nullptr) << "the other copy is not loaded yet";
        EXPECT_EQ(g_driverGlobals.driverObject, linkedDriverObject) << "loading a copy leaves the linked driver alone";
        ASSERT_EQ(host.On(1).LoadDriver(), STATUS_SUCCESS);
        EXPECT_EQ(GlobalsOf(a).driverObject, host.On(0).Driver().DriverObject());
        EXPECT_EQ(GlobalsOf(b).driverObject, host.On(1).Driver().DriverObject());
        EXPECT_EQ(host.On(0).UnloadDriver(), 0u);
        EXPECT_EQ(host.On(1).UnloadDriver(), 0u);
        for (const std::string& f : files) EXPECT_TRUE(Mapped(f)) << f;
    }
    for (const std::string& f : files) EXPECT_FALSE(Mapped(f)) << f << " stays mapped after its host went";
}

TEST(TwoMachines, TheLinkedImageAnswersToTheNamesLookedUpInACopy)
{
    // The names a copy is searched for are those of the linked driver's own
    // routines and record (the program exports them).
    for (int i = 0; i < host::DriverModule::kLookups; ++i)
        EXPECT_EQ(::dlsym(RTLD_DEFAULT, host::DriverModule::LookupName(i)), host::DriverModule::Linked().Lookup(i))
            << host::DriverModule::LookupName(i);
}

TEST(TwoMachines, MachinesCannotShareTheLinkedImage)
{
    host::HostOptions options = TwoMachines();
    options.driverImages = host::DriverImages::Linked;
    EXPECT_THROW(host::NdisHost{options}, std::runtime_error);
}

TEST(TwoMachines, AModuleThatCannotBeLoadedIsReported)
{
    struct Case {
        const char* module;
        const char* reason;
    };
    for (const Case& c : {Case{"/nonexistent/korvu_driver.so", "cannot copy"}, Case{KORVU_SIM_PATH, "cannot load"}}) {
        ::setenv("KORVU_DRIVER_MODULE", c.module, 1);
        std::string error;
        EXPECT_EQ(host::DriverModule::LoadCopy("host9", &error), nullptr) << c.module;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_THROW(host::NdisHost{TwoMachines()}, std::runtime_error) << c.module;
    }
    ::unsetenv("KORVU_DRIVER_MODULE");
}

TEST(TwoMachines, PortsOfTwoMachinesPairAndPartAgain)
{
    host::NdisHost host(TwoMachines());
    device::wire::Port& a = host.On(0).Device().Port(0);
    device::wire::Port& b = host.On(1).Device().Port(0);
    EXPECT_EQ(a.Attached(), device::wire::Port::Attachment::None);
    a.ConnectTo(b);
    EXPECT_EQ(a.Peer(), &b);
    EXPECT_EQ(b.Peer(), &a);
    // A frame one end sends arrives at the other end, and only there.
    const device::wire::Port::Frame frame(60, 0);
    const std::uint64_t atA = a.FramesReceived();
    const std::uint64_t atB = b.FramesReceived();
    a.Transmit(frame);
    EXPECT_EQ(b.FramesReceived(), atB + 1);
    EXPECT_EQ(a.FramesReceived(), atA);
    b.ConnectToItself();  // leaves the pair: both ends learn it
    EXPECT_EQ(a.Attached(), device::wire::Port::Attachment::None);
    EXPECT_EQ(a.Peer(), nullptr);
    EXPECT_EQ(b.Attached(), device::wire::Port::Attachment::Itself);
    a.ConnectTo(b);
    b.Disconnect();
    EXPECT_EQ(a.Peer(), nullptr);
    EXPECT_EQ(b.Attached(), device::wire::Port::Attachment::None);
    const std::uint64_t parted = b.FramesReceived();
    a.Transmit(frame);
    EXPECT_EQ(b.FramesReceived(), parted) << "a frame crossed a wire that is gone";
}

}  // namespace
