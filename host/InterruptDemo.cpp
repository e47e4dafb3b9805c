#include "host/InterruptDemo.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "device/firmware/Firmware.h"
#include "device/firmware/PhyCommands.h"
#include "device/registers/InterruptRegisters.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace host {
namespace {

std::size_t Traced(NdisHost& host, const char* text) {
    std::size_t n = 0;
    for (const sim::TraceRecord& t : host.Records().Traces())
        if (t.text.find(text) != std::string::npos) ++n;
    return n;
}

// The vectors of the function the driver armed in the device: those
// whose dynamic control it wrote.
std::uint32_t VectorsInUse(const device::registers::InterruptRegisters& interrupts) {
    std::uint32_t n = 0;
    for (std::uint32_t v = 0; v < interrupts.Vectors(); ++v)
        if (interrupts.ControlWrites(v) != 0) ++n;
    return n;
}

// The table entries the miniport pointed at messages through
// NdisMConfigMSIXTableEntry.
std::size_t EntriesConfigured(const sim::MsixTableConfig& table, NDIS_HANDLE handle) {
    const auto device = table.entries.find(handle);
    return device == table.entries.end() ? 0 : device->second.size();
}

// The interrupt runs are of function 0 alone.
DemoOptions OneFunction(DemoOptions options) {
    options.ports = 1;
    return options;
}

}  // namespace

int RunInterruptDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    DemoHost demo(OneFunction(options), sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();
    if (!demo.LoadDriver()) return demo.Finish();
    PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
    InterruptGrantChoice choice;
    choice.messages = options.messages;
    demo.StartDevice(pnp, choice);
    // The plan as the system sees it: the messages the filtered list asks for.
    const std::size_t planned = pnp.FilteredMessages();
    say(Format("%s %s: %zu message(s) asked for by the filtered requirements, %zu granted", At(host).c_str(),
               pnp.Function().Location().c_str(), planned, pnp.GrantedMessages().size()));

    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize(1);
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), static_cast<unsigned>(init),
               static_cast<unsigned>(restart)));
    if (!demo.Expect(init == NDIS_STATUS_SUCCESS, "InitializeEx")) return demo.Finish();

    // The connection NDIS made, the vectors the device was given and the
    // table entries the miniport re-pointed: the driver remaps table
    // entries ("Ndis61MsixConfig", 1 unless the registry says otherwise)
    // only when it got every message it planned.
    const NDIS_HANDLE handle = pnp.MiniportHandle();
    const sim::InterruptConnections& connections = host.Machine().State<sim::InterruptConnections>();
    const sim::InterruptGrant* grant = connections.GrantOf(handle);
    const device::registers::InterruptRegisters& interrupts = host.Device().Interrupts(0);
    const std::uint32_t vectors = VectorsInUse(interrupts);
    const sim::MsixTableConfig& table = host.Machine().State<sim::MsixTableConfig>();
    const std::size_t remapped = EntriesConfigured(table, handle);
    const bool keywordSet =
        host.Machine().State<sim::Registry>().FindValue(pnp.RegistryPath(), "Ndis61MsixConfig") != nullptr;
    say(Format(
        "  interrupt %s, %lu vector(s) armed in the device, table-entry remapping %s (%zu entr(ies) "
        "configured; \"Ndis61MsixConfig\" %s%s)",
        grant != nullptr && !grant->lineBased ? "message-based" : "line-based", static_cast<unsigned long>(vectors),
        remapped != 0 ? "on" : "off", remapped, keywordSet ? "set in the registry" : "not in the registry",
        remapped == 0 && pnp.GrantedMessages().size() < planned ? ", fewer messages than planned" : ""));
    demo.Expect(connections.Connected(handle), "the interrupt registered");
    const auto& messages = pnp.GrantedMessages();
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::string entries;
        for (std::uint32_t e = 0; e < planned; ++e)
            if (table.MessageOf(handle, e) == static_cast<std::int64_t>(m))
                entries += (entries.empty() ? "" : " ") + std::to_string(e);
        say(Format("  message %zu on processor %u serves table entr(ies) %s", m, messages[m].processor,
                   !entries.empty() ? entries.c_str()
                   : vectors <= 1   ? "all (one vector)"
                   : remapped != 0  ? "none"
                                    : std::to_string(m).c_str()));
    }

    // Link events: once interrupts took over from the driver's poll timer
    // (at the end of InitializeEx), each reaches the driver through the
    // other-cause message, its DPC and the admin-queue work item.
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    device::fw::PhyModel& phy = *device::fw::FindPhyModel(fw);
    device::fw::PortLink& port = phy.Port(0);
    for (unsigned i = 0; i < options.linkEvents; ++i) {
        if (!host.Sim().RunUntil([&] { return port.up; }, 10 * sim::kNsPerSec)) break;
        host.Sim().RunFor(50 * sim::kNsPerMs);
        port.eventsOn = true;
        port.eventMask = 0;
        const std::size_t before = Traced(host, "link status event");
        const sim::InterruptConnections::Counts was = connections.CountsOf(handle, 0);
        phy.DropLink(fw, 0);
        host.Sim().RunFor(50 * sim::kNsPerMs);
        const sim::InterruptConnections::Counts now = connections.CountsOf(handle, 0);
        const bool byInterrupt = now.claimed > was.claimed && now.dpcRuns > was.dpcRuns;
        const bool arrived = Traced(host, "link status event") == before + 1;
        say(Format("%s port 0 link down: the firmware's event %s the driver %s; events re-armed: %s", At(host).c_str(),
                   arrived ? "reached" : "did not reach", byInterrupt ? "by interrupt" : "without message 0 claimed",
                   port.eventsOn ? "yes" : "no"));
        demo.Expect(arrived && byInterrupt && port.eventsOn, "link event by interrupt");
        phy.Retrain(fw, 0);
    }
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const sim::InterruptConnections::Counts c = connections.CountsOf(handle, static_cast<std::uint32_t>(m));
        if (c.isrCalls == 0 && c.spurious == 0) continue;
        say(Format("  message %zu: %llu ISR call(s), %llu claimed, %llu DPC run(s)", m,
                   static_cast<unsigned long long>(c.isrCalls), static_cast<unsigned long long>(c.claimed),
                   static_cast<unsigned long long>(c.dpcRuns)));
    }

    demo.Expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    say(Format("%s halted: interrupt %s", At(host).c_str(),
               connections.Connected(handle) ? "still registered" : "deregistered"));
    demo.Expect(!connections.Connected(handle), "deregistered at halt");
    pnp.RemoveDevice();
    const std::size_t leaked = host.UnloadDriver();
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    demo.Expect(leaked == 0 && violations == 0, "nothing left behind");
    return demo.Finish();
}

}  // namespace host
