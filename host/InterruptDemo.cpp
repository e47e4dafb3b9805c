/*
 * Runs two demonstrations of how interrupts travel from the device to the driver. RunInterruptDemo
 * starts an adapter with a chosen number of messages, prints how vectors and table entries map to
 * them, drops the link repeatedly and checks that each event came in through message 0.
 * RunSteeringDemo creates a VM queue, follows its receive interrupt to a processor, moves the
 * queue and follows it again. Both judge by differences: counters, traces or VSI lists are read
 * before and after a step. Simulated time must be advanced in between for an interrupt to be
 * handled.
 */
#include "host/InterruptDemo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "device/firmware/Firmware.h"
#include "device/firmware/PhyCommands.h"
#include "device/registers/InterruptRegisters.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "host/QueuePath.h"
#include "host/ReceiveBench.h"
#include "host/VmqScripts.h"
#include "device/firmware/SwitchCommands.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace host {
namespace {

// Counts the records that contain the text anywhere. The total covers the whole run, so callers
// compare two calls instead of using one number.
std::size_t Traced(NdisHost& host, const char* text) {
    std::size_t n = 0;
    for (const sim::TraceRecord& t : host.Records().Traces())
        if (t.text.find(text) != std::string::npos) ++n;
    return n;
}

// The vectors of the function the driver armed in the device: those
// whose dynamic control it wrote.
std::uint32_t VectorsInUse(const device::registers::InterruptRegisters& interrupts) {
    // A vector counts once, however often its control was written, and still counts if it was
    // later masked again.
    std::uint32_t n = 0;
    for (std::uint32_t v = 0; v < interrupts.Vectors(); ++v)
        if (interrupts.ControlWrites(v) != 0) ++n;
    return n;
}

// The table entries the miniport pointed at messages through
// NdisMConfigMSIXTableEntry.
std::size_t EntriesConfigured(const sim::MsixTableConfig& table, NDIS_HANDLE handle) {
    // Looked up with find, so asking about an adapter that configured nothing gives 0 and adds no
    // entry to the table.
    const auto device = table.entries.find(handle);
    return device == table.entries.end() ? 0 : device->second.size();
}

// The VSI numbers of the function in the firmware model's switch.
std::vector<std::uint16_t> VsisOf(HostMachine& machine, std::size_t function) {
    std::vector<std::uint16_t> numbers;
    // The device must have firmware attached, as the HostMachine constructor does for each
    // controller; a missing switch model just gives an empty list.
    device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
    if (model == nullptr) return numbers;
    for (const auto& [number, vsi] : model->Vsis())
        if (vsi.function == function) numbers.push_back(number);
    return numbers;
}

// The interrupt runs are of function 0 alone.
DemoOptions OneFunction(DemoOptions options) {
    // Changes only the by-value copy, so the caller's options keep their port count.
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
    // Limits what the system grants, not what the driver asks for; the run prints both numbers so
    // that a shortfall shows.
    choice.messages = options.messages;
    demo.StartDevice(pnp, choice);
    // The plan as the system sees it: the messages the filtered list asks for.
    const std::size_t planned = pnp.FilteredMessages();
    say(Format("%s %s: %zu message(s) asked for by the filtered requirements, %zu granted", At(host).c_str(),
               pnp.Function().Location().c_str(), planned, pnp.GrantedMessages().size()));

    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize(1);
    // A failed initialize is carried over into restart, so Restart is never called on an adapter
    // that did not come up.
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), static_cast<unsigned>(init),
               static_cast<unsigned>(restart)));
    // There is no interrupt to inspect after a failed InitializeEx, so the run ends here.
    if (!demo.Expect(init == NDIS_STATUS_SUCCESS, "InitializeEx")) return demo.Finish();

    // The connection NDIS made, the vectors the device was given and the
    // table entries the miniport re-pointed: the driver remaps table
    // entries ("Ndis61MsixConfig", 1 unless the registry says otherwise)
    // only when it got every message it planned.
    const NDIS_HANDLE handle = pnp.MiniportHandle();
    const sim::InterruptConnections& connections = host.Machine().State<sim::InterruptConnections>();
    // May be null when nothing was granted; the text below then says line-based.
    const sim::InterruptGrant* grant = connections.GrantOf(handle);
    const device::registers::InterruptRegisters& interrupts = host.Device().Interrupts(0);
    const std::uint32_t vectors = VectorsInUse(interrupts);
    const sim::MsixTableConfig& table = host.Machine().State<sim::MsixTableConfig>();
    const std::size_t remapped = EntriesConfigured(table, handle);
    // Tells a value set in the registry from the driver's default, which would otherwise look the
    // same in the output.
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
    // Turns the table around: for each message it collects the entries that point at it. If
    // entries 0 and 2 both lead to message 0, its line lists "0 2".
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::string entries;
        for (std::uint32_t e = 0; e < planned; ++e)
            if (table.MessageOf(handle, e) == static_cast<std::int64_t>(m))
                entries += (entries.empty() ? "" : " ") + std::to_string(e);
        // With no entry found, the reason decides the text: a single vector serves everything, a
        // remapped table really leaves this message unused, and an untouched table sends entry m
        // to message m. The temporary string from to_string lives until the whole call is done, so
        // its c_str stays valid.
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
        // The link must be up before it can be dropped. If it does not come up within ten
        // simulated seconds, the remaining rounds are left out.
        if (!host.Sim().RunUntil([&] { return port.up; }, 10 * sim::kNsPerSec)) break;
        // Lets the work caused by the link coming up finish, so that it is not counted as part of
        // the drop.
        host.Sim().RunFor(50 * sim::kNsPerMs);
        // Puts the port's event state to known values, so that a round does not depend on what the
        // previous one left there.
        port.eventsOn = true;
        port.eventMask = 0;
        // The trace count and the counters must both be read before DropLink, or the event would
        // already be in the baseline.
        const std::size_t before = Traced(host, "link status event");
        const sim::InterruptConnections::Counts was = connections.CountsOf(handle, 0);
        phy.DropLink(fw, 0);
        host.Sim().RunFor(50 * sim::kNsPerMs);
        const sim::InterruptConnections::Counts now = connections.CountsOf(handle, 0);
        // Both counters have to grow: a claimed interrupt without a DPC run, or the reverse, does
        // not show that the event came by interrupt.
        const bool byInterrupt = now.claimed > was.claimed && now.dpcRuns > was.dpcRuns;
        // Exactly one new trace is expected, so an event handled twice fails as well as one that
        // never arrived.
        const bool arrived = Traced(host, "link status event") == before + 1;
        say(Format("%s port 0 link down: the firmware's event %s the driver %s; events re-armed: %s", At(host).c_str(),
                   arrived ? "reached" : "did not reach", byInterrupt ? "by interrupt" : "without message 0 claimed",
                   port.eventsOn ? "yes" : "no"));
        demo.Expect(arrived && byInterrupt && port.eventsOn, "link event by interrupt");
        // Starts the link again; the next round waits for port.up before it goes on.
        phy.Retrain(fw, 0);
    }
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const sim::InterruptConnections::Counts c = connections.CountsOf(handle, static_cast<std::uint32_t>(m));
        // Messages with neither ISR calls nor spurious interrupts are left out to keep the list
        // short.
        if (c.isrCalls == 0 && c.spurious == 0) continue;
        say(Format("  message %zu: %llu ISR call(s), %llu claimed, %llu DPC run(s)", m,
                   static_cast<unsigned long long>(c.isrCalls), static_cast<unsigned long long>(c.claimed),
                   static_cast<unsigned long long>(c.dpcRuns)));
    }

    demo.Expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    say(Format("%s halted: interrupt %s", At(host).c_str(),
               connections.Connected(handle) ? "still registered" : "deregistered"));
    // Checked after Halt and before the device is removed, so it is the halt itself that must have
    // let go of the interrupt.
    demo.Expect(!connections.Connected(handle), "deregistered at halt");
    pnp.RemoveDevice();
    demo.UnloadDrivers();
    return demo.Finish();
}

// Shows that a VM queue's interrupt follows its processor affinity. The queue is created for
// processor 1 and moved to processor 3 by OID, and after each step a receive event is raised in
// the device to see which message's DPC runs.
int RunSteeringDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    constexpr ULONG kQueueId = 1;
    constexpr ULONG kFilterId = 1;
    DemoHost demo(OneFunction(options), sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();
    if (!demo.LoadDriver()) return demo.Finish();
    HostMachine& machine = host.On(0);
    ReceiveBench bench(machine, 0);
    sim::Registry& registry = machine.Machine().State<sim::Registry>();
    // Written before bench.Start, so the values are in the registry when the adapter initializes.
    for (const char* keyword : {"VMQSupported", "*VMQ", "*RssOrVmqPreference"})
        registry.SetDword(bench.Pnp().RegistryPath(), keyword, 1);
    std::string why;
    if (!demo.Expect(bench.Start(&why), "adapter: " + why)) {
        // Once the bench exists, each way out stops it before finishing, also when the start
        // failed.
        bench.Stop();
        return demo.Finish();
    }
    PnpManager& pnp = bench.Pnp();
    say(Format("%s %s runs with VM queues; %zu messages granted", At(host).c_str(), pnp.Function().Location().c_str(),
               pnp.GrantedMessages().size()));

    OidClient oids(machine.Machine(), bench.Adapter(), options.ndisVersion);
    VmqScripts vmq(oids);
    // Must be taken before CreateQueue: the new queue's VSI is found as the number missing from
    // this list.
    const std::vector<std::uint16_t> before = VsisOf(machine, 0);
    VmqFilterSpec filter;
    filter.queueId = kQueueId;
    filter.filterId = kFilterId;
    filter.mac = {0x02, 0x15, 0x5D, 0x00, 0x00, 0x01};
    // The second argument is a processor mask: 0x2 has only bit 1 set, which is processor 1.
    const VmqQueue queue = vmq.CreateQueue(kQueueId, 0x2, filter);
    say(Format("%s virtual switch: allocate VM queue %lu on processor 1 0x%08X, allocation complete 0x%08X",
               At(host).c_str(), static_cast<unsigned long>(kQueueId), static_cast<unsigned>(queue.allocate.status),
               static_cast<unsigned>(queue.completion)));
    // The queue's VSI is the one the allocation added to the device's switch.
    std::uint16_t vsi = 0xFFFF;
    // 0xFFFF stays when the allocation added no VSI. If several were new, the last one listed
    // would be taken.
    for (std::uint16_t number : VsisOf(machine, 0))
        if (std::find(before.begin(), before.end(), number) == before.end()) vsi = number;
    device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
    // Looked up only with a model and a number in hand; in every other case the pointer is null
    // and the check below ends the run.
    const device::fw::SwitchVsi* inSwitch = model != nullptr && vsi != 0xFFFF ? model->Vsi(vsi) : nullptr;
    if (!demo.Expect(queue.completion == NDIS_STATUS_SUCCESS && inSwitch != nullptr, "VM queue 1 in the switch")) {
        bench.Stop();
        return demo.Finish();
    }
    // The queue number is stored low byte first: 05 01 in bytes 30 and 31 gives 0x0105, queue 261.
    const std::uint32_t rxQueue = static_cast<std::uint32_t>(inSwitch->properties[30] | inSwitch->properties[31] << 8);

    const sim::InterruptConnections& connections = machine.Machine().State<sim::InterruptConnections>();
    // Resolves the path afresh on each call, because moving the queue may change its vector, its
    // message or both. The device's receive queue stays the same and is captured once.
    const auto showPath = [&](unsigned processor) {
        const QueuePath path = PathOf(machine, pnp, rxQueue);
        say(Format("  VM queue %lu (VSI %u, the device's receive queue %u): vector %u -> message %u -> processor %u",
                   static_cast<unsigned long>(kQueueId), static_cast<unsigned>(vsi), rxQueue, path.vector, path.message,
                   path.processor));
        // The queue's next receive event, raised in the device.
        const std::uint64_t runs = connections.CountsOf(pnp.MiniportHandle(), path.message).dpcRuns;
        // Raises the cause directly in the device, so no frame has to be sent to make the queue
        // interrupt.
        machine.Device().Interrupts(0).RaiseQueueCause(device::registers::CauseKind::Receive, rxQueue);
        // Raising the cause only makes the interrupt pending work for the simulation; this
        // millisecond is what lets the ISR and its DPC run before the counter is read again.
        host.Sim().RunFor(sim::kNsPerMs);
        const std::uint64_t now = connections.CountsOf(pnp.MiniportHandle(), path.message).dpcRuns;
        say(Format("%s its next receive event: message %u's DPC ran %llu time(s), on processor %u", At(host).c_str(),
                   path.message, static_cast<unsigned long long>(now - runs), path.processor));
        // All three must hold: the queue is bound to a vector, the path ends at the expected
        // processor, and that message's DPC ran since the baseline. A correct mapping alone would
        // not show that interrupts are delivered.
        demo.Expect(path.bound && path.processor == processor && now > runs, "the queue's DPC on its processor");
    };
    showPath(1);

    // The virtual switch moves the queue to processor 3.
    const std::vector<UCHAR> moved = VmqScripts::QueueParameters(
        kQueueId, 0x8, 0, u"vm", 0, NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED);
    // The mask is now 0x8, bit 3, and the flag passed with it marks the processor affinity as the
    // parameter to change.
    const OidClient::Answer set = oids.Set(OID_RECEIVE_FILTER_QUEUE_PARAMETERS, moved);
    say(Format("%s virtual switch: VM queue %lu's processor affinity set to processor 3: 0x%08X", At(host).c_str(),
               static_cast<unsigned long>(kQueueId), static_cast<unsigned>(set.status)));
    demo.Expect(set.status == NDIS_STATUS_SUCCESS, "the queue's new affinity");
    showPath(3);

    // The filter id is passed along with the queue id, since the queue was created together with
    // that filter.
    const OidClient::Answer gone = vmq.DeleteQueue(kQueueId, {kFilterId});
    say(Format("%s virtual switch: VM queue %lu freed: 0x%08X", At(host).c_str(), static_cast<unsigned long>(kQueueId),
               static_cast<unsigned>(gone.status)));
    demo.Expect(gone.status == NDIS_STATUS_SUCCESS, "the queue goes");
    // The adapter is stopped before the driver is unloaded, and Finish comes last to give the
    // result of all checks.
    bench.Stop();
    demo.UnloadDrivers();
    return demo.Finish();
}

}  // namespace host
