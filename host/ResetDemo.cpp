#include "host/ResetDemo.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "AdapterStateMachine.h"
#include "Products/AdapterContextQel.h"
#include "Products/ResetAdapterQel.h"
#include "device/DeviceProfile.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "host/AdapterDemo.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/AdapterRecords.h"
#include "sim/Sinks.h"

namespace host {
namespace {

const char* AdapterStateName(ULONG state) {
    static const char* const names[] = {"Removed",  "Stopped",      "StartFailed", "Failed",
                                        "Resetting", "Initializing", "Running",     "ResetRequested"};
    return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

constexpr std::uint16_t kGetVersion = 0x0001;

}  // namespace

int RunResetDemo(const ResetDemoOptions& options, const std::function<void(const std::string&)>& say) {
    HostOptions hostOptions;
    hostOptions.simulation.seed = options.seed;
    hostOptions.devices[0].functions = static_cast<std::uint8_t>(options.ports == 0 ? 1 : options.ports);
    if (auto profile = device::FindProfile(options.profile)) hostOptions.devices[0].profile = *profile;
    NdisHost host(hostOptions);
    int result = 0;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            say("  unexpected: " + what);
            result = 1;
        }
    };

    const NTSTATUS load = host.LoadDriver(options.ndisVersion);
    say(Format("%s driver loaded: 0x%08X", At(host).c_str(), static_cast<unsigned>(load)));
    if (!NT_SUCCESS(load)) return 1;
    say("device bring-up against the firmware model; VSIs, queue pairs, interrupts, DCB, QoS, switch, timestamps and "
        "RDMA: stand-ins (not part of the driver yet)");
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    std::vector<std::unique_ptr<PnpManager>> devices;
    std::vector<std::unique_ptr<AdapterDriver>> adapters;
    for (std::size_t f = 0; f < host.Device().FunctionCount(); ++f) {
        devices.push_back(std::make_unique<PnpManager>(host.Machine(), host.Driver(), host.Device().Function(f)));
        PnpManager& pnp = *devices.back();
        expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
        pnp.FilterResourceRequirements(pnp.DefaultRequirements());
        expect(pnp.GrantResources(), "resources granted");
        expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
        adapters.push_back(std::make_unique<AdapterDriver>(host.Machine(), host.Driver(), pnp));
        AdapterDriver& adapter = *adapters.back();
        const NDIS_STATUS init = adapter.Initialize(static_cast<NET_IFINDEX>(f + 1));
        const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
        say(Format("%s %s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), pnp.Function().Location().c_str(),
                   static_cast<unsigned>(init), static_cast<unsigned>(restart)));
        expect(init == NDIS_STATUS_SUCCESS && restart == NDIS_STATUS_SUCCESS, "adapter running");
        if (init != NDIS_STATUS_SUCCESS) return 1;
    }
    const auto object = [&](std::size_t f) {
        return static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapters[f]->Context()));
    };

    // NDIS watches a healthy adapter.
    AdapterDriver& first = *adapters.front();
    AdapterDriver::HangWatch watch = first.WatchForHangs(3);
    say(Format("%s %s hang watch every %llu s: %u CheckForHangEx, %u hung", At(host).c_str(),
               devices.front()->Function().Location().c_str(),
               static_cast<unsigned long long>(first.HangCheckPeriod() / sim::kNsPerSec), watch.checks, watch.hangs));
    expect(watch.hangs == 0, "a healthy adapter is not hung");

    // The device is reset under the running driver.
    const std::uint64_t pfBefore = fw.State(0).pfResets;
    const std::uint64_t coreBefore = fw.Shared().coreResets;
    const std::uint64_t globalBefore = fw.Shared().globalResets;
    const std::size_t fromEvent = host.Records().EventLog().size();
    host.CallOnNdisThread("device reset", [&] { fw.StartDeviceReset(device::fw::DeviceResetKind::Core); });
    say(Format("%s the firmware resets the device (core reset); the other-cause interrupt that reports it is not "
               "registered yet: stand-in, the reset is marked on every adapter as that handler will mark it",
               At(host).c_str()));
    host.Sim().RunFor(sim::kNsPerSec);
    for (std::size_t f = 0; f < adapters.size(); ++f) object(f)->ResetAdapter->SetHardwareResetDetected();
    say(Format("%s the firmware refuses its version command in the first %u restart(s) of %s", At(host).c_str(),
               options.refusedRestarts, devices.front()->Function().Location().c_str()));
    // The first function's restarts are the first to ask for the version.
    if (options.refusedRestarts != 0)
        device::DeviceFaults::Of(host.Machine()).FailNext(device::faults::FirmwareOpcode(kGetVersion),
                                                          options.refusedRestarts);
    for (std::size_t f = 0; f < adapters.size(); ++f) {
        AdapterDriver& adapter = *adapters[f];
        const std::uint64_t pf = fw.State(f).pfResets;
        const std::uint64_t core = fw.Shared().coreResets;
        const std::uint64_t global = fw.Shared().globalResets;
        watch = adapter.WatchForHangs(1);
        const NDIS_STATUS completion = watch.completions.empty() ? NDIS_STATUS_FAILURE : watch.completions.front();
        say(Format("%s %s CheckForHangEx: %s; ResetEx 0x%08X; NdisMResetComplete 0x%08X; adapter %s", At(host).c_str(),
                   devices[f]->Function().Location().c_str(), watch.hangs != 0 ? "TRUE" : "FALSE",
                   watch.resets.empty() ? 0u : static_cast<unsigned>(watch.resets.front()),
                   static_cast<unsigned>(completion), AdapterStateName(object(f)->State->m_adapterState)));
        say(Format("  resets of this reset: %llu function, %llu core, %llu global",
                   static_cast<unsigned long long>(fw.State(f).pfResets - pf),
                   static_cast<unsigned long long>(fw.Shared().coreResets - core),
                   static_cast<unsigned long long>(fw.Shared().globalResets - global)));
        expect(watch.hangs == 1 && completion == NDIS_STATUS_SUCCESS && !watch.resetLost, "detected and reset");
        expect(object(f)->State->m_adapterState == AdapterState::Running, "running again");
    }
    say(Format("  in all: %llu function, %llu core (the device's own and the escalation's), %llu global resets",
               static_cast<unsigned long long>(fw.State(0).pfResets - pfBefore),
               static_cast<unsigned long long>(fw.Shared().coreResets - coreBefore),
               static_cast<unsigned long long>(fw.Shared().globalResets - globalBefore)));
    for (const std::string& line : DecodedEventLines(host.Machine(), fromEvent)) say(line);

    // A core reset leaves its adapter marked as having seen a device reset:
    // its next check resets it once more, then the watch is quiet.
    for (std::size_t f = 0; f < adapters.size(); ++f) {
        watch = adapters[f]->WatchForHangs(3);
        say(Format("%s %s hang watch: %u CheckForHangEx, %u hung, %zu reset(s) completed", At(host).c_str(),
                   devices[f]->Function().Location().c_str(), watch.checks, watch.hangs, watch.completions.size()));
        expect(!watch.resetLost && object(f)->State->m_adapterState == AdapterState::Running, "quiet again");
    }

    for (std::size_t f = 0; f < adapters.size(); ++f) {
        expect(adapters[f]->Pause() == NDIS_STATUS_SUCCESS, "Pause");
        adapters[f]->Halt();
        devices[f]->RemoveDevice();
    }
    const std::size_t leaked = host.UnloadDriver();
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    expect(leaked == 0 && violations == 0, "nothing left behind");
    return result;
}

}  // namespace host
