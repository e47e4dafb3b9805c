/*
 * Holds the simulator's named scenarios, their one table and the two entry points that list and
 * run them. RunScenario looks a name up in the table and calls its function, which turns the
 * Settings into a demo's options, prints a heading and returns an exit code, 0 for success. Three
 * scenarios are written out here: the bare platform, the driver's load and unload, and one
 * device's life. The others hand over to demos under host/, which report through PrintLine.
 * Scenarios that exchange captures run inside InCaptureDirectory, so that each run has its own
 * files.
 */
#include "host/korvu-sim/Scenarios.h"

#include <ndis.h>

#include <stdlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "device/pci/ConfigLayout.h"
#include "host/AdapterDemo.h"
#include "host/InterruptDemo.h"
#include "host/FiltersDemo.h"
#include "host/OidDemo.h"
#include "host/CoalescingDemo.h"
#include "host/OffloadDemo.h"
#include "host/ReceiveDemo.h"
#include "host/VmqDemo.h"
#include "host/SriovDemo.h"
#include "host/ResetDemo.h"
#include "host/RssDemo.h"
#include "host/SendDemo.h"
#include "host/VfDemo.h"
#include "host/EtwEventDecoder.h"
#include "host/EtwManifest.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "memory/PoolState.h"
#include "trace/TraceState.h"
#include "sim/Memory.h"
#include "sim/Sinks.h"

namespace korvusim {

namespace {

// Records finished text directly, without Trace's fixed-size buffer, so long lines are kept whole.
void Say(sim::Machine& machine, const std::string& text) { machine.State<sim::Sinks>().AddTrace(0, 0, text); }

// Digits are not padded. The longest result is "0x" and 16 digits, which fits the buffer with room
// to spare.
std::string Hex(std::uint64_t v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, v);
    return buffer;
}

// The configuration offsets are the standard PCI ones: vendor 0x00, device 0x02, revision 0x08,
// subsystem vendor 0x2C and subsystem 0x2E. Shifting the BAR size right by 20 turns bytes into
// whole megabytes, so 8388608 prints as 8.
void PrintSetup(host::NdisHost& host, const Settings& settings) {
    std::printf("korvu-sim: scenario \"platform\", seed %" PRIu64 "\n", host.Sim().Seed());
    const sim::Topology& t = host.Machine().Options().topology;
    std::printf("machine %s: %u processor group(s) x %u processors, %u NUMA node(s)\n", host.Machine().Name().c_str(),
                t.groups, t.processorsPerGroup, t.numaNodes);
    for (std::size_t d = 0; d < host.DeviceCount(); ++d) {
        device::Device& dev = host.Device(d);
        for (std::size_t f = 0; f < dev.FunctionCount(); ++f) {
            device::PciFunction& fn = dev.Function(f);
            std::printf("  %s  vendor %04X device %04X rev %02X subsystem %04X:%04X  BAR0 %s (%" PRIu64
                        " MB)  BAR3 %s  MSI-X %u vectors\n",
                        fn.Location().c_str(), fn.ReadConfig16(0x00), fn.ReadConfig16(0x02), fn.ReadConfig8(0x08),
                        fn.ReadConfig16(0x2C), fn.ReadConfig16(0x2E), Hex(fn.BarAddress(0)).c_str(),
                        fn.BarSize(0) >> 20, Hex(fn.BarAddress(3)).c_str(), fn.Msix().Vectors());
        }
    }
    std::printf("\n");
}

// The options every run takes from the command line; one machine.
template <class Options>
Options DemoOptionsFor(const Settings& settings) {
    // A template, because each demo has its own options type that shares these members. The
    // topology counts are narrowed to 16 bits here.
    Options options;
    options.seed = settings.seed;
    options.topology.groups = static_cast<std::uint16_t>(settings.groups);
    options.topology.processorsPerGroup = static_cast<std::uint16_t>(settings.processorsPerGroup);
    options.topology.numaNodes = static_cast<std::uint16_t>(settings.numaNodes);
    options.ports = settings.ports;
    options.profile = settings.profile;
    // One machine regardless of the settings; the scenarios that honour --machines overwrite this
    // after the call.
    options.machines = 1;
    options.ndisVersion = settings.ndisVersion;
    options.captureDirectory = settings.captureDirectory;
    options.replayFile = settings.replayFile;
    options.replayMachine = settings.replayMachine;
    options.replayPort = settings.replayPort;
    return options;
}

host::HostOptions OptionsFor(const Settings& settings) {
    return host::HostOptionsFor(DemoOptionsFor<host::DemoOptions>(settings));
}

// What the platform run keeps: a ring in shared memory, a periodic timer
// with its DPC, the interrupt's DPC and an I/O work item, all made through
// the platform's own calls (no driver takes part in this run).
struct PlatformRun {
    // The callbacks get a pointer or reference to this structure, which lives on RunPlatform's
    // stack. They have to be finished before that function returns.
    sim::Machine* machine = nullptr;
    device::PciFunction* function = nullptr;
    // RunPlatform stores the structure's own address here; it serves as the handle for the NDIS
    // allocation and free calls.
    NDIS_HANDLE handle = nullptr;
    PVOID ring = nullptr;
    NDIS_PHYSICAL_ADDRESS ringAddress{};
    KTIMER watchdog;
    KDPC watchdogDpc;
    KDPC dpc;
    NDIS_HANDLE workItem = nullptr;
    // Set to 1 once, when halting starts, and read by the timer's DPC. Both sides use interlocked
    // operations because they run in different contexts.
    volatile LONG halting = 0;
    ULONG ticks = 0;
    ULONG interrupts = 0;
};

// Used for the allocation, for the matching free, which has to pass the same length, and as the
// offset of the stray write just past the end.
constexpr ULONG kRingBytes = 4096;

// A line of the run in the machine's trace, stamped with its time and context.
void Trace(sim::Machine& machine, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf bounds the output, so a line longer than 255 characters is cut, not overrun.
void Trace(sim::Machine& machine, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    machine.State<sim::Sinks>().AddTrace(TRACE_LEVEL_INFORMATION, 0, buffer);
}

// Runs as the timer's DPC. Once halting is set it leaves the tick count alone, so the number
// printed at the end covers only ticks that did their work.
VOID WatchdogTick(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<PlatformRun*>(context);
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the flag.
    if (InterlockedCompareExchange(&a->halting, 0, 0) != 0) {
        Trace(*a->machine, "watchdog: halting, tick skipped");
        return;
    }
    ++a->ticks;
    Trace(*a->machine, "watchdog tick %lu at IRQL %u on processor %lu", (unsigned long)a->ticks,
          (unsigned)KeGetCurrentIrql(), (unsigned long)KeGetCurrentProcessorNumberEx(NULL));
}

// Prints the ring as a C string, which works because the device's write includes the text's
// terminating zero. It is the last stage of the chain from DMA write through interrupt and DPC.
VOID DemoWorkItem(PVOID context, NDIS_HANDLE) {
    auto* a = static_cast<PlatformRun*>(context);
    Trace(*a->machine, "work item at IRQL %u: ring holds \"%s\"", (unsigned)KeGetCurrentIrql(),
          static_cast<const char*>(a->ring));
}

// A DPC runs at DISPATCH_LEVEL, where waiting is not allowed, so the rest is passed to a work item
// at PASSIVE_LEVEL.
VOID DemoDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<PlatformRun*>(context);
    Trace(*a->machine, "DPC at IRQL %u on processor %lu: queueing the work item", (unsigned)KeGetCurrentIrql(),
          (unsigned long)KeGetCurrentProcessorNumberEx(NULL));
    // There is a single work item, and it must not be queued again while it is still pending. This
    // run raises one interrupt, so it is queued once.
    NdisQueueIoWorkItem(a->workItem, DemoWorkItem, a);
}

// The OS side of MSI-X: point vector 0 of the function at an interrupt
// routine on processor 1 and enable MSI-X, as the bus driver does.
void ProgramMsix(PlatformRun& a) {
    // The order here is allocate the message, write the table entry, then enable MSI-X in
    // configuration space. Enabling first would let the function use an entry that is not filled
    // in yet.
    sim::InterruptController& ic = a.machine->State<sim::InterruptController>();
    // The modulo keeps the target valid on a machine with one processor, where 1 % 1 = 0. The
    // handler keeps a reference to `a`, and its DPC has to be initialised before an interrupt
    // arrives.
    sim::MsiMessage msg = ic.Allocate(
        1 % a.machine->ProcessorCount(),
        [&a](std::uint32_t vector) {
            ++a.interrupts;
            Trace(*a.machine, "ISR vector %u at IRQL %u on processor %lu", vector, (unsigned)KeGetCurrentIrql(),
                  (unsigned long)KeGetCurrentProcessorNumberEx(NULL));
            // Inserting a DPC that is already queued has no effect, so interrupts arriving close
            // together share one DPC run while `interrupts` still counts each.
            KeInsertQueueDpc(&a.dpc, NULL, NULL);
        },
        "demo vector 0");
    PHYSICAL_ADDRESS bar3;
    // The mapping covers one MSI-X table entry of 16 bytes: address low, address high, data and
    // vector control, four bytes each. Vector 0's entry is at the start of BAR 3.
    bar3.QuadPart = static_cast<LONGLONG>(a.function->BarAddress(3));
    auto* table = static_cast<volatile ULONG*>(MmMapIoSpace(bar3, 16, MmNonCached));
    // The 64-bit message address goes out as two 32-bit halves, low half first.
    WRITE_REGISTER_ULONG(&table[0], static_cast<ULONG>(msg.address));
    WRITE_REGISTER_ULONG(&table[1], static_cast<ULONG>(msg.address >> 32));
    WRITE_REGISTER_ULONG(&table[2], msg.data);
    // Clearing vector control unmasks the vector. It comes last, so that address and data are
    // complete before a message can be sent.
    WRITE_REGISTER_ULONG(&table[3], 0);  // unmask
    MmUnmapIoSpace(const_cast<ULONG*>(table), 16);
    // Read, modify and write back, so that the other bits of the message control word keep their
    // values.
    std::uint16_t control = a.function->ReadConfig16(device::pci::kMsixCap + device::pci::kMsixControl);
    a.function->WriteConfig16(device::pci::kMsixCap + device::pci::kMsixControl,
                              static_cast<std::uint16_t>(control | device::pci::kMsixEnable));
    Say(*a.machine, "host: MSI-X vector 0 of " + a.function->Location() + " -> processor 1, data " + Hex(msg.data));
}

// Time runs in simulated milliseconds. After setup the watchdog is due at 1000, 2000 and 3000; the
// device writes and interrupts at 1500 and attempts a stray write at 2500. The run stops at 3500,
// between two ticks, and only then halts. The result is 0 when nothing leaked and 1 otherwise, or
// when setup failed.
int RunPlatform(const Settings& settings) {
    host::NdisHost host(OptionsFor(settings));
    PrintSetup(host, settings);

    sim::Machine& machine = host.Machine();
    sim::Sinks& sinks = host.Records();
    // Installed before the first step, so the initialisation lines are printed as well.
    sinks.OnTrace([](const sim::TraceRecord& r) {
        std::printf("%s %-14s %s\n", sim::FormatTime(r.when).c_str(), r.context.c_str(), r.text.c_str());
    });

    PlatformRun a;
    a.machine = &machine;
    a.function = &host.Device().Function(0);
    a.handle = &a;

    // The lambda fills `a` through references, and its results are read straight after the call.
    // DPCs and the work item are set up here, before ProgramMsix makes an interrupt possible.
    host.CallOnNdisThread("ndis", [&] {
        Trace(machine, "initialising at IRQL %u", (unsigned)KeGetCurrentIrql());
        NdisMAllocateSharedMemory(a.handle, kRingBytes, FALSE, &a.ring, &a.ringAddress);
        Trace(machine, "shared memory: %s, %lu bytes at physical 0x%llx", a.ring != nullptr ? "mapped" : "none",
              (unsigned long)kRingBytes, (unsigned long long)a.ringAddress.QuadPart);
        KeInitializeDpc(&a.dpc, DemoDpc, &a);
        a.workItem = NdisAllocateIoWorkItem(a.handle);
        KeInitializeTimer(&a.watchdog);
        KeInitializeDpc(&a.watchdogDpc, WatchdogTick, &a);
        LARGE_INTEGER due;
        due.QuadPart = -1000LL * 10000;  // 1000 ms from now, in 100 ns units
        // The two times use different units: the due time is in 100 ns steps, negative for
        // relative, while the period is in milliseconds. 1000 ms is 10,000,000 steps.
        KeSetTimerEx(&a.watchdog, due, 1000, &a.watchdogDpc);
        Trace(machine, "watchdog armed: periodic, 1000 ms");
    });
    // Both are needed later, the ring as the DMA target and the work item by DemoDpc, so the run
    // ends before any interrupt is wired up.
    if (a.ring == nullptr || a.workItem == nullptr) {
        std::printf("\nno shared memory or work item\n");
        return 1;
    }
    ProgramMsix(a);
    // The device is given the ring's physical address; `a.ring` is the same memory as the
    // processor sees it. The events below hold this variable by reference, which is fine because
    // they fire inside the RunFor call of this function.
    const std::uint64_t ring = static_cast<std::uint64_t>(a.ringAddress.QuadPart);

    // The controller writes into the ring by DMA and raises vector 0.
    host.Sim().ScheduleAfter(machine, 1500 * sim::kNsPerMs, "device korvu0", [&] {
        const char text[] = "frame from the device";
        // sizeof counts the terminator: 21 characters and a zero make 22 bytes.
        bool ok = a.function->Dma().Write(ring, text, sizeof text);
        Say(machine, std::string("device: DMA write of ") + std::to_string(sizeof text) + " bytes " +
                         (ok ? "done" : "refused") + ", raising MSI-X vector 0");
        // Raised after the write, so that the text is in the ring by the time the work item reads
        // it.
        a.function->RaiseInterrupt(0);
    });
    // A stray device access outside every mapping is caught, not performed.
    machine.Verify().Expect(sim::Rule::DmaOutsideMap);
    // The Expect call above tells the verifier that this rule is going to be broken on purpose. It
    // has to come before the event fires.
    host.Sim().ScheduleAfter(machine, 2500 * sim::kNsPerMs, "device korvu0", [&] {
        std::uint32_t word = 0xDEADBEEF;
        // Starts at ring + 4096, the first byte behind the allocation, so it tests the exact edge
        // of the mapping.
        bool ok = a.function->Dma().Write(ring + kRingBytes, &word, sizeof word);
        Say(machine,
            std::string("device: DMA write past the ring ") + (ok ? "went through" : "caught by the verifier"));
    });

    host.Sim().RunFor(3500 * sim::kNsPerMs);

    host.CallOnNdisThread("ndis", [&] {
        Trace(machine, "halting: quiescing deferred work");
        // The order matters from here on: raise the flag, stop the timer, drain the queued DPCs,
        // then free what they use. A tick that slips in after the flag sees it and does no work.
        InterlockedExchange(&a.halting, 1);
        // Returns TRUE when the timer was still in the queue, as a periodic one is until somebody
        // cancels it.
        const BOOLEAN wasSet = KeCancelTimer(&a.watchdog);
        // Cancelling does not recall a DPC that is already queued. Without this wait, one could
        // still run after the work item and the ring have been freed.
        KeFlushQueuedDpcs();
        Trace(machine, "watchdog %s after %lu ticks", wasSet ? "cancelled" : "already idle", (unsigned long)a.ticks);
        NdisFreeIoWorkItem(a.workItem);
        NdisMFreeSharedMemory(a.handle, kRingBytes, FALSE, a.ring, a.ringAddress);
    });
    // Two more periods of simulated time: a timer that had survived the cancel would show up here
    // as further watchdog lines.
    host.Sim().RunFor(2000 * sim::kNsPerMs);

    // Counted after the frees and the extra time, so blocks still allocated now were really left
    // behind.
    std::size_t leaked = host.CheckLeaks("end of scenario");
    std::printf("\n%u interrupt(s), %" PRIu64 " DMA access(es) caught, %zu block(s) leaked, %" PRIu64
                " context switches, schedule %016" PRIx64 "\n",
                a.interrupts, static_cast<std::uint64_t>(machine.Verify().Count(sim::Rule::DmaOutsideMap)), leaked,
                host.Sim().SwitchCount(), host.Sim().ScheduleHash());
    return leaked == 0 ? 0 : 1;
}

// The GUID of "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", as a trace session
// reads a provider's GUID from its manifest; false when the text is not one.
bool ParseGuid(const std::string& text, GUID* guid) {
    // Widths in the format limit each field, and %n records where the closing brace ended. It is
    // not counted among the 11 conversions, so `end` is compared separately: it stays 0 when the
    // brace is missing, and is 38 against a size of 39 when one character follows. `guid` is
    // written only on success.
    unsigned data1 = 0, data2 = 0, data3 = 0, b[8] = {};
    int end = 0;
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &data1, &data2, &data3, &b[0], &b[1],
                    &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &end) != 11 ||
        static_cast<std::size_t>(end) != text.size())
        return false;
    guid->Data1 = data1;
    guid->Data2 = static_cast<unsigned short>(data2);
    guid->Data3 = static_cast<unsigned short>(data3);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// The major version is in the upper 16 bits and the minor in the lower: 0x00060055 gives "6.85".
std::string VersionText(std::uint32_t v) { return std::to_string(v >> 16) + "." + std::to_string(v & 0xFFFF); }

// The driver is loaded as the system loads it, registers with NDIS, and is
// unloaded again; what it announced and what it left behind are shown.
int RunDriver(const Settings& settings) {
    host::NdisHost host(OptionsFor(settings));
    sim::Machine& machine = host.Machine();
    std::printf("korvu-sim: scenario \"driver\", seed %" PRIu64 ", system NDIS %s\n\n", host.Sim().Seed(),
                VersionText(settings.ndisVersion).c_str());
    // Tracing is switched on with all flags before the driver is loaded, so that what it traces on
    // the way in is kept.
    machine.State<sim::WppState>().Set(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);
    // The session enables the driver's provider by the GUID its manifest names.
    GUID provider{};
    // The GUID is taken from the manifest that also decodes the events below. Without it no
    // session can be enabled, and the run stops before the driver is loaded.
    if (!ParseGuid(host::EtwManifest::Installed().ProviderGuid(), &provider)) {
        std::printf("the driver's manifest names no provider GUID\n");
        return 1;
    }
    // Enabled ahead of LoadDriver: events written during loading would otherwise find no session
    // listening.
    machine.State<sim::EtwState>().EnableProvider(provider);
    host.Records().OnTrace([](const sim::TraceRecord& r) {
        std::printf("%s %-14s %s\n", sim::FormatTime(r.when).c_str(), r.context.c_str(), r.text.c_str());
    });

    NTSTATUS status = host.LoadDriver(settings.ndisVersion);
    // A reference to the driver's own record, read again below for the version and the optional
    // handlers.
    sim::MiniportRegistration& reg = host.Driver().Registration();
    std::printf("\nDriverEntry: status 0x%08X\n", static_cast<unsigned>(status));
    if (reg.registered) {
        std::printf(
            "registered as an NDIS %s miniport: characteristics type 0x%02X revision %u size %u, driver %u.%u\n",
            VersionText(reg.Version()).c_str(), reg.characteristics.Header.Type, reg.characteristics.Header.Revision,
            reg.characteristics.Header.Size, reg.characteristics.MajorDriverVersion,
            reg.characteristics.MinorDriverVersion);
        std::printf("optional handlers: PnP %s, NDK %s\n", reg.pnp ? "yes" : "no", reg.ndk ? "yes" : "no");
    }
    // Copied while the driver is still loaded; the exit code needs the value from before
    // UnloadDriver.
    const bool registered = reg.registered;
    // Gives work that loading has deferred 100 ms of simulated time to run before the unload.
    host.Sim().RunFor(100 * sim::kNsPerMs);
    std::size_t leaked = host.UnloadDriver();

    // Decoded as a trace consumer decodes them: by the driver's instrumentation manifest.
    const host::EtwEventDecoder decoder(host::EtwManifest::Installed());
    std::printf("\nETW events of the driver's provider, decoded by its manifest:\n");
    // Read after the unload, so events the driver writes on its way out are included.
    for (const sim::EtwRecord& e : host.Records().Etw()) {
        const host::EtwDecodedEvent decoded = decoder.Decode(e);
        std::printf("%s %s\n", sim::FormatTime(e.when).c_str(), host::EtwEventDecoder::Render(decoded).c_str());
        // The %*s with an empty string pads by the width of the time text, which lines the
        // descriptor up under the event above.
        std::printf("%*s descriptor: level %u opcode %u task %u channel %u keyword 0x%016" PRIx64 "\n",
                    static_cast<int>(sim::FormatTime(e.when).size()), "", e.level, e.opcode, e.task, e.channel,
                    e.keyword);
    }
    std::printf("\nunloaded: %zu block(s) leaked, %zu verifier violation(s)\n", leaked,
                machine.Verify().Violations().size());
    // The last comparison asks for consistency, not success: a driver that refuses to load and
    // leaves no registration still gives 0. Success without a registration, or failure with one,
    // gives 1.
    return (leaked == 0 && machine.Verify().Violations().empty() && registered == NT_SUCCESS(status)) ? 0 : 1;
}

// The processor a message descriptor binds its message to ("group:number"),
// "any" without a binding.
std::string ProcessorOf(const IO_RESOURCE_DESCRIPTOR& d) {
    // A binding counts only when the policy flag is set, the policy names specified processors and
    // the mask is not empty. An empty mask also has to be ruled out because the search below would
    // find no set bit to stop at.
    const KAFFINITY mask = d.u.Interrupt.TargetedProcessors;
    if ((d.Flags & CM_RESOURCE_INTERRUPT_POLICY_INCLUDED) == 0 ||
        d.u.Interrupt.AffinityPolicy != IrqPolicySpecifiedProcessors || mask == 0)
        return "any";
    // Finds the lowest set bit and ignores higher ones: mask 0x8 in group 1 gives "1:3".
    unsigned bit = 0;
    while ((mask >> bit & 1) == 0) ++bit;
    return std::to_string(d.u.Interrupt.Group) + ":" + std::to_string(bit);
}

// The driver is given a device: AddDevice, the filtering of its interrupt
// resources into the interrupt plan, the granted messages, StartDevice and
// RemoveDevice; the plan on this topology and the PCI identity are shown.
int RunDevice(const Settings& settings) {
    // The steps follow the order in which the system brings up a device, and the driver is loaded
    // first because PnpManager works on it. The exit code is 0 when resources were granted,
    // nothing leaked and the verifier found no violation.
    host::NdisHost host(OptionsFor(settings));
    sim::Machine& machine = host.Machine();
    std::printf("korvu-sim: scenario \"device\", seed %" PRIu64 ", %u processor(s) in %u group(s), %u NUMA node(s)\n\n",
                host.Sim().Seed(), machine.ProcessorCount(), settings.groups, settings.numaNodes);
    NTSTATUS status = host.LoadDriver(settings.ndisVersion);
    if (!NT_SUCCESS(status)) {
        std::printf("DriverEntry failed: 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    int result = 0;
    {
        device::PciFunction& function = host.Device().Function(0);
        // Scoped to this block, so the manager is gone before UnloadDriver takes the driver away.
        host::PnpManager pnp(machine, host.Driver(), function);
        std::printf("PCI %s: vendor %04X device %04X subsystem %04X:%04X revision %02X, BAR0 %s, %u MSI-X vectors\n",
                    function.Location().c_str(), function.ReadConfig16(0x00), function.ReadConfig16(0x02),
                    function.ReadConfig16(0x2C), function.ReadConfig16(0x2E), function.ReadConfig8(0x08),
                    Hex(function.BarAddress(0)).c_str(), function.Msix().Vectors());
        NDIS_STATUS added = pnp.AddDevice();
        std::printf("AddDevice: status 0x%08X\n", static_cast<unsigned>(added));
        // The filtered list is kept, since it is used again below to show which processor each
        // message was bound to.
        host::FilterResult filtered = pnp.FilterResourceRequirements(pnp.DefaultRequirements());
        std::printf("FilterResourceRequirements: status 0x%08X, %u alternative(s), %zu message(s) asked for\n",
                    static_cast<unsigned>(filtered.irpStatus), filtered.Alternatives(),
                    filtered.Alternatives() > 0 ? filtered.MessageDescriptors(0).size() : 0);
        // The driver's interrupt plan as the system sees it: the message
        // descriptors of the filtered list, each bound to its processor.
        if (filtered.Alternatives() > 0 && pnp.GrantResources()) {
            // Alternative 0 gets a line of its own, while the others are collected here and
            // printed together.
            std::string others;
            for (std::uint32_t t = 0; t < filtered.Alternatives(); ++t) {
                std::string cpus;
                // Joins the processors of one alternative with "+", for example "0:0+0:1", so that
                // an alternative stays one word in the shared line.
                for (const IO_RESOURCE_DESCRIPTOR& d : filtered.MessageDescriptors(t))
                    cpus += (cpus.empty() ? "" : "+") + ProcessorOf(d);
                if (t == 0) {
                    std::string spaced = cpus;
                    // The separate line of alternative 0 has room, so its list is shown with
                    // spaces instead.
                    std::replace(spaced.begin(), spaced.end(), '+', ' ');
                    std::printf("  alternative 0: %zu message(s) on processors (group:number) %s\n",
                                filtered.MessageDescriptors(0).size(), cpus.empty() ? "none" : spaced.c_str());
                } else {
                    // An alternative without message descriptors is shown as "-", which keeps the
                    // positions countable.
                    others += " " + (cpus.empty() ? std::string("-") : cpus);
                }
            }
            if (filtered.Alternatives() > 1)
                std::printf("  alternatives 1-%u, their messages' processors (-: none):%s\n",
                            filtered.Alternatives() - 1, others.c_str());
            std::string granted;
            // These come from the grant, not from the request, so they can be held against the
            // line for alternative 0.
            for (const host::GrantedMessage& m : pnp.GrantedMessages()) granted += " " + std::to_string(m.processor);
            std::printf("granted: %zu message(s) of alternative 0, on processors%s\n", pnp.GrantedMessages().size(),
                        granted.empty() ? " none" : granted.c_str());
            std::printf("StartDevice: status 0x%08X\n", static_cast<unsigned>(pnp.StartDevice()));
        } else {
            result = 1;
        }
        // Reached whether or not resources were granted, so a device that was added is also
        // removed before the unload.
        pnp.RemoveDevice();
        std::printf("RemoveDevice: done\n");
    }
    std::size_t leaked = host.UnloadDriver();
    std::printf("unloaded: %zu block(s) leaked, %zu verifier violation(s)\n", leaked,
                machine.Verify().Violations().size());
    return (result == 0 && leaked == 0 && machine.Verify().Violations().empty()) ? 0 : 1;
}

// The line sink handed to the demos; they pass lines without a newline, and it is added here.
void PrintLine(const std::string& line) { std::printf("%s\n", line.c_str()); }

// Adapters are created on every port: their component pools, restart, OID
// requests of every type, pause, a surprise removal, halt and unload; on
// each of --machines machines.
int RunAdapter(const Settings& settings, const char* name, bool refusePackage = false, bool recoveryMode = false) {
    // Serves three scenarios. The two flags select the refused package and the recovery mode, and
    // each of those variants stays on one machine; only the plain run takes the machine count from
    // the settings.
    auto options = DemoOptionsFor<host::AdapterDemoOptions>(settings);
    options.refusePackage = refusePackage;
    options.recoveryMode = recoveryMode;
    if (!refusePackage && !recoveryMode) options.machines = settings.machines;
    if (options.machines > 1)
        std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", %u machines\n\n", name, settings.seed,
                    options.machines);
    else
        std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 "\n\n", name, settings.seed);
    return host::RunAdapterDemo(options, PrintLine);
}

void PrintHeader(const char* name, const Settings& settings) {
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 "\n\n", name, settings.seed);
}

int RunReset(const Settings& settings, const char* name) {
    PrintHeader(name, settings);
    return host::RunResetDemo(DemoOptionsFor<host::ResetDemoOptions>(settings), PrintLine);
}

// `messages` comes from the scenario table: 0 for "interrupts" and 1 for "one-message". Everything
// else is the same for both.
int RunInterrupts(const Settings& settings, const char* name, std::uint32_t messages) {
    PrintHeader(name, settings);
    auto options = DemoOptionsFor<host::InterruptDemoOptions>(settings);
    options.messages = messages;
    return host::RunInterruptDemo(options, PrintLine);
}

int RunSteering(const Settings& settings, const char* name) {
    PrintHeader(name, settings);
    return host::RunSteeringDemo(DemoOptionsFor<host::InterruptDemoOptions>(settings), PrintLine);
}

// Carries over the seed, profile and NDIS version alone. Topology, port, capture and replay
// settings have no effect on the OID, filter and SR-IOV scenarios that use it.
host::OidDemoOptions OidDemoOptionsFor(const Settings& settings) {
    host::OidDemoOptions options;
    options.seed = settings.seed;
    options.profile = settings.profile;
    options.ndisVersion = settings.ndisVersion;
    return options;
}

int RunOids(const Settings& settings, const char* name) {
    PrintHeader(name, settings);
    return host::RunOidDemo(OidDemoOptionsFor(settings), PrintLine);
}

// The SR-IOV run.
int RunSriov(const Settings& settings, const char* name) {
    PrintHeader(name, settings);
    return host::RunSriovDemo(OidDemoOptionsFor(settings), PrintLine);
}

int RunFilters(const Settings& settings, const char* name) {
    PrintHeader(name, settings);
    return host::RunFiltersDemo(OidDemoOptionsFor(settings), PrintLine);
}

int RunReceiveReplayOf(const Settings& settings) {
    host::ReplayOptions options;
    // Assigns the base part of the replay options in one go. It has to come first, because it also
    // sets `machines` to 1, which the next line replaces.
    static_cast<host::DemoOptions&>(options) = DemoOptionsFor<host::DemoOptions>(settings);
    options.machines = settings.machines;
    options.input = settings.replayFile;
    options.intoMachine = settings.replayMachine;
    options.intoPort = settings.replayPort;
    std::string out = settings.replayOutput;
    // An output name from the settings is used as a base, with the extensions added below.
    // Otherwise it is derived from the input: "flows.pcap" gives "flows-received.pcap" and
    // "flows-received.tsv".
    if (out.empty()) {
        out = settings.replayFile;
        // The size test keeps the subtraction from wrapping and leaves a file named just ".pcap"
        // unshortened.
        if (out.size() > 5 && out.compare(out.size() - 5, 5, ".pcap") == 0) out.resize(out.size() - 5);
        out += "-received";
    }
    options.outputPcap = out + ".pcap";
    options.outputTsv = out + ".tsv";
    std::printf("korvu-sim: scenario \"receive\", replay of \"%s\" into machine %u port %u, seed %" PRIu64 "\n\n",
                settings.replayFile.c_str(), options.intoMachine, options.intoPort, settings.seed);
    return host::RunReceiveReplay(options, PrintLine);
}

// Runs a demo with its captures in --capture's directory or, without it, in
// a directory of this run's own, removed afterwards: runs side by side never
// read each other's files.
template <typename Demo>
int InCaptureDirectory(const Settings& settings, Demo demo) {
    // A directory named by the user is passed on as it is and is not removed afterwards.
    if (!settings.captureDirectory.empty()) return demo(settings.captureDirectory);
    std::string directory = (std::filesystem::temp_directory_path() / "korvu-sim-capture-XXXXXX").string();
    // mkdtemp creates the directory and writes the unique name over the X characters in the
    // string's own buffer, so `directory` holds the final path from here on.
    if (::mkdtemp(directory.data()) == nullptr) {
        std::printf("korvu-sim: no capture directory in %s\n", std::filesystem::temp_directory_path().c_str());
        return 1;
    }
    const int result = demo(directory);
    // Passing an error code keeps remove_all from throwing on a file system error; a failed
    // cleanup does not change the demo's result.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return result;
}

int RunReceive(const Settings& settings, const char* name) {
    // A replay file turns the scenario into a different run with its own heading and outputs, and
    // it needs no capture directory.
    if (!settings.replayFile.empty()) return RunReceiveReplayOf(settings);
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
    auto options = DemoOptionsFor<host::DemoOptions>(settings);
    // The lambda refers to the local `options`, which is valid because the demo runs to its end
    // inside this call.
    return InCaptureDirectory(
        settings, [&](const std::string& directory) { return host::RunReceiveDemo(options, directory, PrintLine); });
}

int RunVmq(const Settings& settings, const char* name) {
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
    auto options = DemoOptionsFor<host::DemoOptions>(settings);
    return InCaptureDirectory(
        settings, [&](const std::string& directory) { return host::RunVmqDemo(options, directory, PrintLine); });
}

int RunSend(const Settings& settings, const char* name) {
    auto demo = DemoOptionsFor<host::DemoOptions>(settings);
    // Without a file to send, this is the two-machine demo; with one, the rest of the function
    // sets up a replay and the capture directory is not used.
    if (settings.sendFile.empty()) {
        std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
        return InCaptureDirectory(
            settings, [&](const std::string& directory) { return host::RunSendDemo(demo, directory, PrintLine); });
    }
    host::SendReplayOptions options;
    // As in the receive replay, the shared part is assigned first so that the machine count set
    // next survives.
    static_cast<host::DemoOptions&>(options) = demo;
    options.machines = settings.machines;
    options.input = settings.sendFile;
    options.fromMachine = settings.sendMachine;
    options.fromPort = settings.sendPort;
    // The base name serves both the side file and the output: "flows.pcap" looks for
    // "flows.offloads" and writes "flows-sent.pcap". An output name from the settings replaces
    // "flows-sent" and still gets the extension.
    std::string base = settings.sendFile;
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".pcap") == 0) base.resize(base.size() - 5);
    options.offloads = settings.sendOffloads;
    // An offloads file named in the settings wins. The neighbouring file is picked up only if it
    // exists; otherwise the option stays empty.
    if (options.offloads.empty() && std::filesystem::exists(base + ".offloads")) options.offloads = base + ".offloads";
    options.outputPcap = (settings.sendOutput.empty() ? base + "-sent" : settings.sendOutput) + ".pcap";
    std::printf("korvu-sim: scenario \"%s\", \"%s\" sent from machine %u port %u, seed %" PRIu64 "\n\n", name,
                settings.sendFile.c_str(), options.fromMachine, options.fromPort, settings.seed);
    return host::RunSendReplay(options, PrintLine);
}

int RunCoalescing(const Settings& settings, const char* name) {
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
    auto options = DemoOptionsFor<host::DemoOptions>(settings);
    return InCaptureDirectory(
        settings, [&](const std::string& directory) { return host::RunCoalescingDemo(options, directory, PrintLine); });
}

int RunRss(const Settings& settings, const char* name) {
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
    // Called directly, unlike its neighbours, because this demo takes no capture directory.
    return host::RunRssDemo(DemoOptionsFor<host::DemoOptions>(settings), PrintLine);
}

int RunOffload(const Settings& settings, const char* name) {
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
    auto options = DemoOptionsFor<host::DemoOptions>(settings);
    return InCaptureDirectory(
        settings, [&](const std::string& directory) { return host::RunOffloadDemo(options, directory, PrintLine); });
}

int RunVf(const Settings& settings, const char* name) {
    std::printf("korvu-sim: scenario \"%s\", seed %" PRIu64 ", 2 machines\n\n", name, settings.seed);
    auto options = DemoOptionsFor<host::DemoOptions>(settings);
    return InCaptureDirectory(
        settings, [&](const std::string& directory) { return host::RunVfDemo(options, directory, PrintLine); });
}

// One row of the table. `run` is a plain function pointer, so a row can hold a function of this
// signature or a lambda without captures that adapts another one. The name is passed back in so
// that functions serving several rows can print the right heading.
struct Scenario {
    const char* name;
    const char* about;  // lines after the first start with '\n'
    int (*run)(const Settings& settings, const char* name);
};

// Every scenario, in the order "all" runs them.
const Scenario kScenarios[] = {
    {"platform", "the simulated platform and controller at work",
     [](const Settings& s, const char*) { return RunPlatform(s); }},
    {"driver", "the driver loaded, registered with NDIS and unloaded",
     [](const Settings& s, const char*) { return RunDriver(s); }},
    {"device", "device add, the interrupt plan on this topology, start and removal",
     [](const Settings& s, const char*) { return RunDevice(s); }},
    {"adapter",
     "adapters with their component pools, pause, restart, OIDs, halt\n"
     "(on each of --machines N machines, each with its own driver)",
     [](const Settings& s, const char* name) { return RunAdapter(s, name); }},
    {"safe-mode", "the adapter scenario with a package the firmware refuses",
     [](const Settings& s, const char* name) { return RunAdapter(s, name, true, false); }},
    {"recovery", "the adapter scenario with the firmware in recovery mode",
     [](const Settings& s, const char* name) { return RunAdapter(s, name, false, true); }},
    {"reset",
     "a device reset under the running driver: its other-cause interrupt, hang detection,\n"
     "escalating resets and recovery, with the event-log messages decoded",
     RunReset},
    {"interrupts",
     "the adapter's messages, their processors and table entries, firmware events\n"
     "arriving by interrupt, the counts per message",
     [](const Settings& s, const char* name) { return RunInterrupts(s, name, 0); }},
    {"one-message", "the interrupts scenario with a single granted message",
     [](const Settings& s, const char* name) { return RunInterrupts(s, name, 1); }},
    {"steering",
     "a VM queue allocated on one processor and moved to another by the virtual switch; the\n"
     "path of its events in the device and NDIS, and its next DPC there",
     RunSteering},
    {"oids",
     "the supported-OID list by band, the GUID list, moderation, a stand-in, an unknown\n"
     "OID and sets during a reset, through the OID client",
     RunOids},
    {"filters",
     "machine A's main VSI rules and where each of machine B's probes went in A's switch,\n"
     "before and after OID_GEN_VLAN_ID 30",
     RunFilters},
    {"receive",
     "two machines wired port to port: an endpoint on the first's wire sends the second\n"
     "TCP, UDP, tagged, bad-checksum and jumbo frames; what its protocol edge received\n"
     "beside tshark's view of its port's capture",
     RunReceive},
    {"vmq",
     "two machines wired port to port: the first's VM queue with a MAC and VLAN filter, then,\n"
     "once it is gone, a NIC switch and a PF vPort with its own filter; the second's frames to\n"
     "each and to the port, each at its queue, before and after a device reset",
     RunVmq},
    {"send",
     "two machines wired port to port send each other TCP large sends, UDP segmentation,\n"
     "VXLAN and NVGRE, checksum and tagged frames; each frame on the wire checked, the\n"
     "other's protocol edge lists beside it, tshark's view of both captures (--send FILE:\n"
     "the frames of a pcap with the offloads of its side file)",
     RunSend},
    {"sriov",
     "the NIC switch with two VFs, each with its vPort, reset and vector run in the device; VF 0's\n"
     "configuration space, a malicious-driver event logged once per tick, an OID reset of VF 0",
     RunSriov},
    {"coalescing",
     "two machines wired port to port: the first's protocol stack sends the second TCP flows\n"
     "(large sends, a tagged flow, IPv6, a 5-byte segment, a retransmit, a bad checksum, IP\n"
     "and TCP options, a FIN), coalesced there and checked segment by segment against the\n"
     "capture and tshark's count (the statistics OID); then header-data split and its OID",
     RunCoalescing},
    {"rss",
     "two machines wired port to port: the second's protocol edge sets RSS parameters, the first\n"
     "sends it TCP and UDP flows, spread over its queues, each indicated on the processor its\n"
     "table entry names; a second set moves the queues; receive hashing on one message",
     RunRss},
    {"offload",
     "two machines wired port to port: the second's registered offload record, checksums turned on\n"
     "by OID (good and bad checksums from the first, each marked only for an offload that is on),\n"
     "a promiscuous packet filter, the VXLAN port moved and the first's tunnels classified, tshark\n"
     "decoding them in both captures",
     RunOffload},
    {"vf",
     "two machines wired port to port: a guest's VF driver on the first brings itself up through its\n"
     "mailbox (version 1.1, resources, two queue pairs, vectors, its queues, the link event) and\n"
     "exchanges frames with the second's protocol edge, checked in both captures by tshark, then\n"
     "reads its statistics; a hostile VF refused with each reply's status, its flood reported once",
     RunVf},
};

}  // namespace

void ListScenarios() {
    for (const Scenario& scenario : kScenarios) {
        // A copy, because the indentation is inserted into it.
        std::string about = scenario.about;
        // Continuation lines are indented by 11 spaces, the 10-column name and the space after it.
        // The search resumes behind the newline just handled, so each one is treated once.
        for (std::size_t at = about.find('\n'); at != std::string::npos; at = about.find('\n', at + 1))
            about.insert(at + 1, 11, ' ');
        std::printf("%-10s %s\n", scenario.name, about.c_str());
    }
    std::printf("%-10s %s\n", "all", "every scenario above, in order (the default)");
}

int RunScenario(const Settings& settings) {
    // "all" is recognised before the table is searched; it is not a row of its own.
    if (settings.scenario == "all") {
        int status = 0;
        for (const Scenario& scenario : kScenarios) {
            // The address comparison is true for all but the first row, which puts a blank line
            // between scenarios and none before the first.
            if (&scenario != kScenarios) std::printf("\n");
            // Results are combined with OR, so a failing scenario makes the total nonzero while
            // the ones after it still run.
            status |= scenario.run(settings, scenario.name);
        }
        return status;
    }
    for (const Scenario& scenario : kScenarios)
        if (settings.scenario == scenario.name) return scenario.run(settings, scenario.name);
    std::fprintf(stderr, "korvu-sim: unknown scenario \"%s\"\n", settings.scenario.c_str());
    // Differs from the 1 that the scenarios written out here return on failure, so a caller can
    // tell a mistyped name from such a failed run.
    return 2;
}

}  // namespace korvusim
