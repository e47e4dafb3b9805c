/*
 * Takes one machine through a device reset under the running driver and judges each stage by
 * counter differences. RunResetDemo builds a PnpManager and an AdapterDriver for each function, in
 * two vectors that share the index f. Before it resets the device it notes the firmware,
 * interrupt, trace and event-log counts, so later steps can report now minus before; a snapshot
 * taken after its step would hide what the step did. The adapters are then checked one after
 * another, with TracedSince and ResetsPending reading the trace log and the adapter record for it.
 */
#include "host/ResetDemo.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "host/AdapterDemo.h"
#include "host/AdapterDriver.h"
#include "host/DemoHost.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "ndis/InterruptConnections.h"
#include "sim/Sinks.h"

namespace host {
namespace {

// Opcode given to the fault injection below; a restart that asks for the version is refused while
// armed failures remain.
constexpr std::uint16_t kGetVersion = 0x0001;

// The trace lines from `from` on that hold `text`: how many, and the
// message of the first ("" when there is none).
struct Traced {
    std::size_t count = 0;
    std::string first;
};

// `from` is a Traces().size() taken earlier, so older lines with the same text are left out. A
// `from` at or past the end gives a count of 0 and an empty `first`.
Traced TracedSince(NdisHost& host, std::size_t from, const char* text) {
    const std::vector<sim::TraceRecord>& traces = host.Records().Traces();
    Traced traced;
    for (std::size_t i = from; i < traces.size(); ++i) {
        if (traces[i].text.find(text) == std::string::npos) continue;
        // The post-increment lets only the first match store its message: it sees 0, later matches
        // see 1 or more and are just counted.
        if (traced.count++ == 0) traced.first = TraceMessage(traces[i].text);
    }
    return traced;
}

// The resets NDIS still waits on for `adapter`.
unsigned ResetsPending(AdapterDriver& adapter) {
    // An adapter without a record counts as having nothing pending, so this can be called before a
    // record exists.
    return adapter.Record() == nullptr ? 0u : static_cast<unsigned>(adapter.Record()->resetsPending);
}

}  // namespace

int RunResetDemo(const ResetDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    DemoHost demo(options, sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();
    if (!demo.LoadDriver()) return demo.Finish();
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    std::vector<std::unique_ptr<PnpManager>> devices;
    std::vector<std::unique_ptr<AdapterDriver>> adapters;
    for (std::size_t f = 0; f < host.Device().FunctionCount(); ++f) {
        // Each object is held by pointer, so the `pnp` reference handed to the adapter stays valid
        // when the vector grows.
        devices.push_back(std::make_unique<PnpManager>(host.Machine(), host.Driver(), host.Device().Function(f)));
        PnpManager& pnp = *devices.back();
        demo.StartDevice(pnp);
        adapters.push_back(std::make_unique<AdapterDriver>(host.Machine(), host.Driver(), pnp));
        AdapterDriver& adapter = *adapters.back();
        const NDIS_STATUS init = adapter.Initialize(static_cast<NET_IFINDEX>(f + 1));
        // Restart runs only after a successful initialize; otherwise `restart` repeats the
        // initialize status, and the line below shows the same failure code twice.
        const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
        say(Format("%s %s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), pnp.Function().Location().c_str(),
                   static_cast<unsigned>(init), static_cast<unsigned>(restart)));
        if (!demo.Expect(init == NDIS_STATUS_SUCCESS && restart == NDIS_STATUS_SUCCESS, "adapter running"))
            return demo.Finish();
    }
    // NDIS watches a healthy adapter.
    AdapterDriver& first = *adapters.front();
    AdapterDriver::HangWatch watch = first.WatchForHangs(3);
    say(Format("%s %s hang watch every %llu s: %u CheckForHangEx, %u hung", At(host).c_str(),
               devices.front()->Function().Location().c_str(),
               static_cast<unsigned long long>(first.HangCheckPeriod() / sim::kNsPerSec), watch.checks, watch.hangs));
    demo.Expect(watch.hangs == 0, "a healthy adapter is not hung");

    // The device is reset under the running driver: the firmware raises the
    // other-cause interrupt of every function, and each adapter's handler
    // marks the reset for its next CheckForHangEx.
    std::vector<std::uint64_t> pfBefore;
    // Function resets are counted per function, core and global resets once for the device, hence
    // one vector and two plain numbers.
    for (std::size_t f = 0; f < adapters.size(); ++f) pfBefore.push_back(fw.State(f).pfResets);
    const std::uint64_t coreBefore = fw.Shared().coreResets;
    const std::uint64_t globalBefore = fw.Shared().globalResets;
    const std::size_t fromEvent = host.Records().EventLog().size();
    const sim::InterruptConnections& connections = host.Machine().State<sim::InterruptConnections>();
    std::vector<sim::InterruptConnections::Counts> otherBefore;
    for (const auto& pnp : devices) otherBefore.push_back(connections.CountsOf(pnp->MiniportHandle(), 0));
    const std::size_t fromTrace = host.Records().Traces().size();
    host.CallOnNdisThread("device reset", [&] { fw.StartDeviceReset(device::fw::DeviceResetKind::Core); });
    say(Format("%s the firmware resets the device (core reset) and raises the other-cause interrupt of every function",
               At(host).c_str()));
    // The reset is only started above; a second of simulated time lets the interrupts and their
    // handlers run before the counts are compared.
    host.Sim().RunFor(sim::kNsPerSec);
    for (std::size_t f = 0; f < adapters.size(); ++f) {
        const sim::InterruptConnections::Counts now = connections.CountsOf(devices[f]->MiniportHandle(), 0);
        say(Format("  %s other-cause message 0: %llu ISR call(s), %llu claimed",
                   devices[f]->Function().Location().c_str(),
                   static_cast<unsigned long long>(now.isrCalls - otherBefore[f].isrCalls),
                   static_cast<unsigned long long>(now.claimed - otherBefore[f].claimed)));
        demo.Expect(now.claimed > otherBefore[f].claimed, "the reset reaches the adapter by its other-cause interrupt");
    }
    const Traced traced = TracedSince(host, fromTrace, "the device signals a reset");
    say(Format("  the driver traced \"%s\" %zu time(s)", traced.first.empty() ? "nothing" : traced.first.c_str(),
               traced.count));
    demo.Expect(traced.count == adapters.size(), "every adapter traces the device's reset");
    say(Format("%s the firmware refuses its version command in the first %u restart(s) of %s", At(host).c_str(),
               options.refusedRestarts, devices.front()->Function().Location().c_str()));
    // The first function's restarts are the first to ask for the version.
    if (options.refusedRestarts != 0)
        device::DeviceFaults::Of(host.Machine())
            .FailNext(device::faults::FirmwareOpcode(kGetVersion), options.refusedRestarts);
    for (std::size_t f = 0; f < adapters.size(); ++f) {
        AdapterDriver& adapter = *adapters[f];
        // Read again for each adapter, because the first one's escalation moves the shared core
        // and global counts and must not be charged to the next.
        const std::uint64_t pf = fw.State(f).pfResets;
        const std::uint64_t core = fw.Shared().coreResets;
        const std::uint64_t global = fw.Shared().globalResets;
        watch = adapter.WatchForHangs(1);
        // Without a completion the status becomes a failure, so the check below fails instead of
        // reading the front of an empty list.
        const NDIS_STATUS completion = watch.completions.empty() ? NDIS_STATUS_FAILURE : watch.completions.front();
        say(Format("%s %s CheckForHangEx: %s; ResetEx 0x%08X; NdisMResetComplete 0x%08X; %u reset(s) pending",
                   At(host).c_str(), devices[f]->Function().Location().c_str(), watch.hangs != 0 ? "TRUE" : "FALSE",
                   watch.resets.empty() ? 0u : static_cast<unsigned>(watch.resets.front()),
                   static_cast<unsigned>(completion), ResetsPending(adapter)));
        say(Format("  resets of this reset: %llu function, %llu core, %llu global",
                   static_cast<unsigned long long>(fw.State(f).pfResets - pf),
                   static_cast<unsigned long long>(fw.Shared().coreResets - core),
                   static_cast<unsigned long long>(fw.Shared().globalResets - global)));
        demo.Expect(watch.hangs == 1 && completion == NDIS_STATUS_SUCCESS && !watch.resetLost, "detected and reset");
        demo.Expect(ResetsPending(adapter) == 0, "the reset is complete");
    }
    std::uint64_t pfResets = 0;
    // Measured from before the device reset, so this sum covers all adapters, unlike the
    // differences printed inside the loop.
    for (std::size_t f = 0; f < adapters.size(); ++f) pfResets += fw.State(f).pfResets - pfBefore[f];
    say(Format("  in all: %llu function, %llu core (the device's own and the escalation's), %llu global resets",
               static_cast<unsigned long long>(pfResets),
               static_cast<unsigned long long>(fw.Shared().coreResets - coreBefore),
               static_cast<unsigned long long>(fw.Shared().globalResets - globalBefore)));
    for (const std::string& line : DecodedEventLines(host.Machine(), fromEvent)) say(line);

    // A core reset leaves its adapter marked as having seen a device reset:
    // its next check resets it once more, then the watch is quiet.
    for (std::size_t f = 0; f < adapters.size(); ++f) {
        watch = adapters[f]->WatchForHangs(3);
        say(Format("%s %s hang watch: %u CheckForHangEx, %u hung, %zu reset(s) completed", At(host).c_str(),
                   devices[f]->Function().Location().c_str(), watch.checks, watch.hangs, watch.completions.size()));
        // A further hang is allowed here, since one more reset is expected after a core reset;
        // what must hold is that no reset was lost and none is still pending.
        demo.Expect(!watch.resetLost && ResetsPending(*adapters[f]) == 0, "quiet again");
    }

    for (std::size_t f = 0; f < adapters.size(); ++f) {
        // Pause comes before Halt, and Halt before the device is removed; all functions are down
        // before the driver is unloaded.
        demo.Expect(adapters[f]->Pause() == NDIS_STATUS_SUCCESS, "Pause");
        adapters[f]->Halt();
        devices[f]->RemoveDevice();
    }
    const std::size_t leaked = host.UnloadDriver();
    // Read after the unload, so violations raised while halting and unloading are included.
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    demo.Expect(leaked == 0 && violations == 0, "nothing left behind");
    return demo.Finish();
}

}  // namespace host
