#include "host/InterruptDemo.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "DeviceResourceContext.h"
#include "Products/AdapterContextQel.h"
#include "device/DeviceProfile.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PhyCommands.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"
#include "sim/Sinks.h"

namespace host {
namespace {

std::size_t Traced(NdisHost& host, const char* text) {
    std::size_t n = 0;
    for (const sim::TraceRecord& t : host.Records().Traces())
        if (t.text.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

int RunInterruptDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& say) {
    HostOptions hostOptions;
    hostOptions.simulation.seed = options.seed;
    hostOptions.devices[0].functions = 1;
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
    PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
    expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
    pnp.FilterResourceRequirements(pnp.DefaultRequirements());
    InterruptGrantChoice choice;
    choice.messages = options.messages;
    expect(pnp.GrantResources(choice), "resources granted");
    expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
    const auto* device = static_cast<const DeviceResourceContext*>(pnp.AddDeviceContext());
    const ULONG planned = device != nullptr ? device->GetInterruptRanges().GetTotalMsixMessages() : 0;
    say(Format("%s %s: %lu message(s) planned, %zu granted", At(host).c_str(), pnp.Function().Location().c_str(),
               static_cast<unsigned long>(planned), pnp.GrantedMessages().size()));

    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize(1);
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), static_cast<unsigned>(init),
               static_cast<unsigned>(restart)));
    if (init != NDIS_STATUS_SUCCESS) return 1;
    auto* object = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter.Context()));
    const InterruptCtrl& control = object->InterruptCtrl;
    say(Format("  interrupt %s, %lu vector(s), table-entry remapping %s",
               object->m_interruptType == 2 ? "message-based" : "line-based",
               static_cast<unsigned long>(control.m_numInterruptVectors),
               control.m_adaptiveModeration.msixConfigEffective ? "on" : "off"));
    const NDIS_HANDLE handle = pnp.MiniportHandle();
    const sim::MsixTableConfig& table = host.Machine().State<sim::MsixTableConfig>();
    const auto& messages = pnp.GrantedMessages();
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::string entries;
        for (std::uint32_t e = 0; e < planned; ++e)
            if (table.MessageOf(handle, e) == static_cast<std::int64_t>(m))
                entries += (entries.empty() ? "" : " ") + std::to_string(e);
        say(Format("  message %zu on processor %u serves table entr(ies) %s", m, messages[m].processor,
                   entries.empty() ? (control.m_numInterruptVectors > 1 ? "none" : "all (one vector)")
                                   : entries.c_str()));
    }

    // Link events with the poll timer stopped: only the interrupt brings them in.
    host.CallOnNdisThread("stop the poll timer", [&] { object->AdminQueue.StopPollTimer(); });
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    device::fw::PhyModel& phy = *device::fw::FindPhyModel(fw);
    device::fw::PortLink& port = phy.Port(0);
    for (unsigned i = 0; i < options.linkEvents; ++i) {
        if (!host.Sim().RunUntil([&] { return port.up; }, 10 * sim::kNsPerSec)) break;
        host.Sim().RunFor(50 * sim::kNsPerMs);
        port.eventsOn = true;
        port.eventMask = 0;
        const std::size_t before = Traced(host, "link status event");
        phy.DropLink(fw, 0);
        host.Sim().RunFor(50 * sim::kNsPerMs);
        const bool arrived = Traced(host, "link status event") == before + 1;
        say(Format("%s port 0 link down: the firmware's event %s the driver by interrupt; events re-armed: %s",
                   At(host).c_str(), arrived ? "reached" : "did not reach", port.eventsOn ? "yes" : "no"));
        expect(arrived && port.eventsOn, "link event by interrupt");
        phy.Retrain(fw, 0);
    }
    const sim::InterruptConnections& connections = host.Machine().State<sim::InterruptConnections>();
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const sim::InterruptConnections::Counts c = connections.CountsOf(handle, static_cast<std::uint32_t>(m));
        if (c.isrCalls == 0 && c.spurious == 0) continue;
        say(Format("  message %zu: %llu ISR call(s), %llu claimed, %llu DPC run(s)", m,
                   static_cast<unsigned long long>(c.isrCalls), static_cast<unsigned long long>(c.claimed),
                   static_cast<unsigned long long>(c.dpcRuns)));
    }

    expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    say(Format("%s halted: interrupt %s", At(host).c_str(),
               connections.Connected(handle) ? "still registered" : "deregistered"));
    expect(!connections.Connected(handle), "deregistered at halt");
    pnp.RemoveDevice();
    const std::size_t leaked = host.UnloadDriver();
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    expect(leaked == 0 && violations == 0, "nothing left behind");
    return result;
}

}  // namespace host
