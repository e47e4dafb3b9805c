/*
 * Drives a miniport driver through its life on one or more simulated machines, printing what
 * happens and checking it. RunAdapterDemo keeps each machine's devices and adapters in a
 * MachineRun from initialisation to teardown, and the phases follow one another over that list.
 * The helpers above it read the device models, the NDIS records and the event log, so the report
 * does not rest on the driver's own word. Checks go through DemoHost::Expect, and DemoHost::Finish
 * turns them into the return value.
 */
#include "host/AdapterDemo.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/PhyCommands.h"
#include "device/firmware/SwitchCommands.h"
#include "device/registers/RxQueueRegisters.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/EventLogDecoder.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "host/StatisticsExchange.h"
#include "host/WireProbe.h"
#include "ndis/AdapterRecords.h"
#include "sim/Sinks.h"

namespace host {
namespace {

// The bring-up of function `function` as the device and the event log tell
// it: the firmware's versions and mode, the package active on the device,
// the port's link, and the messages the driver logged meanwhile.
std::vector<std::string> BringUpLines(HostMachine& machine, std::size_t function, std::size_t fromEvent) {
    std::vector<std::string> lines;
    device::fw::Firmware& fw = *device::fw::Firmware::Find(machine.Device());
    const device::fw::FirmwareOptions& options = fw.Options();
    // Bit value 2 is the one RunAdapterDemo sets for the recoveryMode option. This branch leaves
    // out versions, package and link, but the event lines below are still added.
    if ((options.modeBits & 2) != 0) {
        lines.push_back("  firmware in recovery mode: control queues only, no package, no watchdog");
    } else {
        lines.push_back(Format("  firmware %u.%u.%u, API %u.%u.%u", options.firmware.major, options.firmware.minor,
                               options.firmware.patch, options.api.major, options.api.minor, options.api.patch));
        const device::fw::PackageModel* package = device::fw::FindPackageModel(fw);
        if (package == nullptr || !package->Active())
            lines.push_back("  package: none active on the device");
        else
            lines.push_back(Format("  package: %.28s %u.%u.%u.%u active on the device", package->Active()->name.c_str(),
                                   package->Active()->version[0], package->Active()->version[1],
                                   package->Active()->version[2], package->Active()->version[3]));
        device::fw::PhyModel* phy = device::fw::FindPhyModel(fw);
        // The order of the tests matters: Port(function) is reached only with a PHY model present
        // and an index inside its port count. A function without a port of its own is shown as
        // link down.
        const bool up = phy != nullptr && function < phy->PortCount() && phy->Port(function).up;
        lines.push_back(Format("  link %s, %zu ports on the device", up ? "up" : "down",
                               phy != nullptr ? phy->PortCount() : std::size_t{0}));
    }
    for (const std::string& line : DecodedEventLines(machine.Machine(), fromEvent)) lines.push_back(line);
    return lines;
}

// The VSIs of the function in the firmware model's switch, with the receive
// queues of each one's map the driver enabled in the device.
std::vector<std::string> SwitchVsiLines(HostMachine& machine, std::size_t function) {
    std::vector<std::string> lines;
    device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
    const device::registers::RxQueueRegisters& queues = machine.Device().RxQueues(function);
    if (model != nullptr) {
        for (const auto& entry : model->Vsis()) {
            const std::uint16_t number = entry.first;
            const device::fw::SwitchVsi& vsi = entry.second;
            if (vsi.function != function) continue;
            // Reads a little-endian 16-bit field from the VSI's property bytes. With 0x40 0x00 at
            // offset 30 and 0x10 0x00 at offset 32, the map starts at pair 64 and spans 16 pairs,
            // so the loop below asks about queues 64 to 79.
            const auto le16 = [&](std::size_t at) {
                return static_cast<unsigned>(vsi.properties[at] | vsi.properties[at + 1] << 8);
            };
            // The map comes from the switch model but the enabled state from the device's queue
            // registers, so the count can be lower than the number of mapped pairs.
            unsigned enabled = 0;
            for (unsigned q = 0; q < le16(32); ++q)
                if (queues.Enabled(le16(30) + q)) ++enabled;
            lines.push_back(
                Format("  in the model's switch: VSI %u of type %u, queue map from pair %u for %u pairs, "
                       "class 0 map word 0x%04X, lookup table option %u; %u receive queue(s) enabled",
                       static_cast<unsigned>(number), static_cast<unsigned>(vsi.type), le16(30), le16(32), le16(62),
                       static_cast<unsigned>(vsi.properties[78]), enabled));
        }
    }
    // This line stands both for a device without a switch model and for a model that holds no VSI
    // of this function.
    if (lines.empty()) lines.push_back("  in the model's switch: no VSI of the function");
    return lines;
}

// The adapters NDIS holds registration attributes of, over the run's devices.
std::size_t AdaptersRegistered(HostMachine& machine, const std::vector<std::unique_ptr<PnpManager>>& devices) {
    std::size_t count = 0;
    sim::AdapterRecords& records = machine.Machine().State<sim::AdapterRecords>();
    for (const auto& pnp : devices) {
        // A missing record counts the same as an unregistered one. AdapterDriver drops the record
        // on Halt and after a failed InitializeEx, which is why the teardown can expect a count of
        // 0.
        const sim::AdapterRecord* record = records.Find(pnp->MiniportHandle());
        if (record != nullptr && record->registered) ++count;
    }
    return count;
}

// What one machine of the run holds.
struct MachineRun {
    // Not owned: the machine belongs to the demo's NdisHost.
    HostMachine* machine = nullptr;
    std::string prefix;  // "" with one machine, else "<name>: "
    // Entry i here and entry i of adapters belong to the same function. The adapters are built on
    // references to these objects, so the pointers keep their addresses stable while the vector
    // grows, and the declaration order destroys the adapters first.
    std::vector<std::unique_ptr<PnpManager>> devices;
    std::vector<std::unique_ptr<AdapterDriver>> adapters;
};

}  // namespace

std::vector<std::string> DecodedEventLines(sim::Machine& machine, std::size_t fromEvent) {
    std::vector<std::string> lines;
    const auto& log = machine.State<sim::Sinks>().EventLog();
    for (std::size_t i = fromEvent; i < log.size(); ++i) {
        const DecodedEvent e = EventLogDecoder::Decode(log[i]);
        // Keeps each event on one output line: trailing line breaks are dropped and inner ones
        // become spaces, so "A\r\nB\r\n" turns into "A  B" with two spaces. The format then cuts
        // the text at 150 characters.
        std::string text = e.text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        lines.push_back(Format("  event 0x%08X: %.150s", e.id, text.c_str()));
    }
    return lines;
}

namespace {

// The first ports of two machines, both running again, exchange traffic and
// compare their statistics; then they pause as before.
void ExchangeStatistics(MachineRun& a, MachineRun& b, std::uint32_t ndisVersion, DemoHost& demo) {
    // Without an initialised first adapter on both sides there is nothing to compare. The step is
    // skipped without a new failure, since InitializeEx has been checked already.
    if (a.adapters.empty() || b.adapters.empty() || !a.adapters[0]->Initialized() || !b.adapters[0]->Initialized())
        return;
    const DemoHost::Sayer& say = demo.Say();
    AdapterDriver& first = *a.adapters[0];
    AdapterDriver& second = *b.adapters[0];
    const bool running = first.Restart() == NDIS_STATUS_SUCCESS && second.Restart() == NDIS_STATUS_SUCCESS;
    demo.Expect(running, "both first ports restart for the exchange");
    if (running) {
        const StatisticsExchange exchange =
            ExchangeAndCompareStatistics(*a.machine, first, *b.machine, second, ndisVersion);
        for (const std::string& line : exchange.lines) say(line);
        demo.Expect(exchange.agree, "each side's byte counters by destination type match what the other sent");
    }
    // Both adapters have to be back in the paused state because Halt is refused in any other. If a
    // restart failed above, Pause is refused for the adapter that is not running, so this check
    // fails as well.
    demo.Expect(first.Pause() == NDIS_STATUS_SUCCESS && second.Pause() == NDIS_STATUS_SUCCESS,
                "both first ports pause after the exchange");
}

}  // namespace

int RunAdapterDemo(const AdapterDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    DemoHost demo(options, sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();

    // Sized once and not resized afterwards: later loops derive a machine's index from the address
    // of its element and reach its neighbour by pointer arithmetic.
    std::vector<MachineRun> runs(host.MachineCount());
    for (std::size_t m = 0; m < runs.size(); ++m) {
        runs[m].machine = &host.On(m);
        runs[m].prefix = demo.Prefix(m);
    }
    // With no driver loaded there are no devices or adapters to take down, so the run goes
    // straight to its result.
    if (!demo.LoadDriver()) return demo.Finish();
    if (runs.size() > 1) {
        // Each machine's loader mapped a copy of its own and its NDIS keeps
        // its own registration of the miniport driver.
        bool distinct = true;
        // Compares every pair once; three machines give 0-1, 0-2 and 1-2. The copy test sits in
        // the outer loop so that the last machine, which has no inner pass, is tested too.
        for (std::size_t a = 0; a < runs.size(); ++a) {
            distinct = distinct && runs[a].machine->Module().IsCopy();
            for (std::size_t b = a + 1; b < runs.size(); ++b)
                distinct = distinct && runs[a].machine->Driver().Registration().MiniportDriverHandle() !=
                                           runs[b].machine->Driver().Registration().MiniportDriverHandle();
        }
        say(Format("driver images: %s",
                   distinct ? "one copy per machine, each registered with its own NDIS" : "shared between machines"));
        demo.Expect(distinct, "each machine runs its own copy of the driver");
        // Wires first ports in pairs: four machines give 0-1 and 2-3, while the third of three
        // stays unconnected. The wire probes further down pair the machines by the same rule.
        for (std::size_t m = 0; m + 1 < runs.size(); m += 2) {
            device::wire::Port& port = runs[m].machine->Device().Port(0);
            port.ConnectTo(runs[m + 1].machine->Device().Port(0));
            say(port.Describe());
        }
    }
    if (!options.captureDirectory.empty()) {
        // Capturing starts before any adapter is initialised, so traffic from the bring-up onwards
        // falls within it.
        for (MachineRun& run : runs) {
            device::Device& device = run.machine->Device();
            const bool started = device.StartCapture(options.captureDirectory);
            say(Format("%sports capture into %s/%s ...: %s", run.prefix.c_str(), options.captureDirectory.c_str(),
                       device.CaptureFileName(0).c_str(), started ? "started" : "cannot be written"));
            demo.Expect(started, "the captures can be written");
        }
    }

    for (MachineRun& run : runs) {
        HostMachine& machine = *run.machine;
        for (std::size_t f = 0; f < machine.Device().FunctionCount(); ++f) {
            // The device and its adapter are stored even if InitializeEx fails later. That keeps
            // the two lists in step and lets the teardown remove the device in either case.
            run.devices.push_back(
                std::make_unique<PnpManager>(machine.Machine(), machine.Driver(), machine.Device().Function(f)));
            PnpManager& pnp = *run.devices.back();
            demo.StartDevice(pnp);
            run.adapters.push_back(std::make_unique<AdapterDriver>(machine.Machine(), machine.Driver(), pnp));
            AdapterDriver& adapter = *run.adapters.back();
            // The firmware options are applied once, on the first machine, after its first device
            // has started and before the first InitializeEx, so the driver meets them during
            // bring-up. Other machines run with the ordinary firmware.
            if (f == 0 && &run == &runs.front()) {
                device::fw::Firmware& fw = *device::fw::Firmware::Find(machine.Device());
                if (options.recoveryMode) fw.Options().modeBits = 2;
                if (options.refusePackage) device::fw::FindPackageModel(fw)->RefuseBuffer({0, 25});
            }
            // Marks the end of the log before the call, so that BringUpLines shows only the
            // messages logged from this InitializeEx on.
            const std::size_t fromEvent = machine.Records().EventLog().size();
            // Interface indexes start at 1, so function 0 gets 1. They are distinct within a
            // machine and repeat on the next one.
            const NDIS_STATUS status = adapter.Initialize(static_cast<NET_IFINDEX>(f + 1));
            say(Format("%s%s InitializeEx: 0x%08X", run.prefix.c_str(), pnp.Function().Location().c_str(),
                       static_cast<unsigned>(status)));
            // Both parts are needed: Initialize can return success and still leave the adapter
            // without a context, when the driver registered none.
            demo.Expect(status == NDIS_STATUS_SUCCESS && adapter.Initialized(), "InitializeEx");
            if (!adapter.Initialized()) continue;
            // Used without a null check because an initialised adapter implies that Initialize
            // found a registered record.
            const sim::AdapterRecord* record = adapter.Record();
            say(Format("  registered with NDIS: attribute flags 0x%X, interface type %u, CheckForHangEx every %u s",
                       record->attributeFlags, static_cast<unsigned>(record->interfaceType),
                       record->checkForHangTimeInSeconds));
            for (const std::string& line : BringUpLines(machine, f, fromEvent)) say(line);
            for (const std::string& line : SwitchVsiLines(machine, f)) say(line);
        }
        say(Format("%sadapters registered with NDIS: %zu", run.prefix.c_str(),
                   AdaptersRegistered(machine, run.devices)));
    }

    for (MachineRun& run : runs) {
        for (std::size_t i = 0; i < run.adapters.size(); ++i) {
            AdapterDriver& adapter = *run.adapters[i];
            if (!adapter.Initialized()) continue;
            const std::string where = run.prefix + run.devices[i]->Function().Location();
            // Initialize left the adapter paused, which is the state Restart demands. Each adapter
            // is asked to pause again before the next one restarts, so the probes below normally
            // find a single adapter running.
            NDIS_STATUS status = adapter.Restart();
            say(Format("%s Restart: 0x%08X", where.c_str(), static_cast<unsigned>(status)));
            demo.Expect(status == NDIS_STATUS_SUCCESS, "Restart");
            // The lower machine of a pair probes towards its partner, and the upper one probes
            // back with the last argument true. With three machines, 0 probes 1 and 1 probes 0;
            // machine 2 is the last and even, so neither condition holds for it.
            if (i == 0 && &run != &runs.back() && (&run - runs.data()) % 2 == 0)
                for (const std::string& l : WireProbeLines(*run.machine, *(&run + 1)->machine)) say(l);
            if (i == 0 && &run != &runs.front() && (&run - runs.data()) % 2 == 1)
                for (const std::string& l : WireProbeLines(*run.machine, *(&run - 1)->machine, true)) say(l);
            if (i == options.replayPort && !options.replayFile.empty() &&
                std::size_t(&run - runs.data()) == options.replayMachine) {
                const std::vector<std::string> lines =
                    ReplayLines(*run.machine, options.replayPort, options.replayFile);
                for (const std::string& l : lines) say(l);
                // Relies on ReplayLines returning at least one line. A first line containing ",
                // then " counts as a file that could not be read to its end.
                demo.Expect(lines.front().find(", then ") == std::string::npos, "the replay file reads whole");
            }
            // The same OID is sent once with each request type. The statuses are only printed, not
            // checked, so a driver that refuses some types does not fail the run here.
            struct {
                const char* name;
                NDIS_REQUEST_TYPE type;
            } requests[] = {{"query", NdisRequestQueryInformation},
                            {"statistics query", NdisRequestQueryStatistics},
                            {"set", NdisRequestSetInformation},
                            {"method", NdisRequestMethod},
                            {"open", NdisRequestOpen}};
            std::string line = where + " OID requests:";
            for (const auto& r : requests) {
                ULONG value = 0;
                NDIS_OID_REQUEST request = AdapterDriver::MakeRequest(r.type, 0x00010106, &value, sizeof value);
                line += Format(" %s 0x%08X;", r.name, static_cast<unsigned>(adapter.Oid(request)));
            }
            say(line);
            status = adapter.Pause();
            say(Format("%s Pause: 0x%08X", where.c_str(), static_cast<unsigned>(status)));
            demo.Expect(status == NDIS_STATUS_SUCCESS, "Pause");
        }
    }

    // Only the first pair takes part, even with four machines. The loop above has to have left
    // both first adapters paused, since the exchange restarts them.
    if (runs.size() >= 2) ExchangeStatistics(runs[0], runs[1], options.ndisVersion, demo);

    for (MachineRun& run : runs) {
        if (run.adapters.empty() || !run.adapters.back()->Initialized()) continue;
        AdapterDriver& last = *run.adapters.back();
        // Remembers how many traces exist, so that only the lines added by the surprise removal
        // are counted and printed.
        const std::size_t fromTrace = run.machine->Records().Traces().size();
        last.SurpriseRemove();
        const std::vector<sim::TraceRecord>& traces = run.machine->Records().Traces();
        say(Format("%s%s surprise removal: %zu trace line(s) of the driver", run.prefix.c_str(),
                   run.devices.back()->Function().Location().c_str(), traces.size() - fromTrace));
        for (std::size_t t = fromTrace; t < traces.size(); ++t)
            say(Format("  the driver traced \"%.150s\"", TraceMessage(traces[t].text).c_str()));
    }

    // Goes backwards so that the machine loaded last is unloaded first.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        MachineRun& run = *it;
        HostMachine& machine = *run.machine;
        for (std::size_t i = 0; i < run.adapters.size(); ++i) {
            // Halt comes before RemoveDevice and is skipped for an adapter that was not
            // initialised; its device is removed all the same.
            if (run.adapters[i]->Initialized()) run.adapters[i]->Halt();
            run.devices[i]->RemoveDevice();
        }
        // Has to be counted before the lists are cleared, because the count looks up each record
        // by its PnpManager's miniport handle.
        const std::size_t left = AdaptersRegistered(machine, run.devices);
        say(Format("%sadapters registered with NDIS after halt: %zu", run.prefix.c_str(), left));
        demo.Expect(left == 0, "every adapter halted");
        // Adapters go before the devices they refer to, and both go before the driver is unloaded,
        // so that blocks still held for them are not mistaken for leaks.
        run.adapters.clear();
        run.devices.clear();

        const std::size_t leaked = machine.UnloadDriver();
        say(Format("%sdriver unloaded: %zu block(s) leaked, %zu event-log entries written", run.prefix.c_str(), leaked,
                   machine.Records().EventLog().size()));
        demo.Expect(leaked == 0, "nothing leaked");
        // Each machine has a verifier of its own, so violations are reported per machine here.
        // With a single machine this block prints and checks nothing.
        if (runs.size() > 1) {
            const std::size_t violations = machine.Machine().Verify().Violations().size();
            say(Format("%s%zu verifier violation(s)", run.prefix.c_str(), violations));
            demo.Expect(violations == 0, "no verifier violation");
        }
    }
    return demo.Finish();
}

}  // namespace host
