#include "host/AdapterDemo.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "AdapterStateMachine.h"
#include "ClassPool.h"
#include "DriverGlobals.h"
#include "Products/AdapterContextQel.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "host/StatisticsExchange.h"
#include "host/WireProbe.h"
#include "Products/ProductGeneralQel.h"
#include "FirmwareRecoveryMode.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/SwitchCommands.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "host/EventLogDecoder.h"
#include "sim/Sinks.h"

namespace host {
namespace {

std::string PoolLine(const char* name, const ClassPool* pool) {
    if (pool == nullptr) return Format("  %s pool: none", name);
    return Format("  %s pool: %u components, %u of %u bytes used", name, pool->GetObjectCount(), pool->GetBytesUsed(),
                  pool->GetSize());
}

const char* NdisStateName(ULONG state) {
    static const char* const names[] = {"Halted", "ShutDown", "Initializing", "Paused", "Pausing", "Restarting",
                                        "Running"};
    return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

// The bring-up of an adapter as the firmware and the event log tell it.
std::vector<std::string> BringUpLines(const AdapterContextQel& a, sim::Machine& machine, std::size_t fromEvent) {
    std::vector<std::string> lines;
    const qel_hw& hw = a.m_hw;
    if (a.FirmwareRecoveryMode->IsRecoveryModeLatched()) {
        lines.push_back("  firmware in recovery mode: control queues only, no package, no watchdog");
    } else {
        lines.push_back(Format("  firmware %u.%u.%u, API %u.%u.%u, NVM %x.%02x, etrack 0x%08X", hw.fw_version.major,
                               hw.fw_version.minor, hw.fw_version.patch, hw.api_version.major, hw.api_version.minor,
                               hw.api_version.patch, hw.flash.nvm.major, hw.flash.nvm.minor,
                               static_cast<unsigned>(a.ProductGeneral->EtrackId())));
        if (hw.pkg.active_pkg_name[0] == 0)
            lines.push_back(Format("  package: none active%s", a.ProductGeneral->IsSafeMode() ? ", adapter in safe mode" : ""));
        else
        lines.push_back(Format("  package: %.32s %u.%u.%u.%u active on the device%s", hw.pkg.active_pkg_name,
                               hw.pkg.active_pkg_ver.major, hw.pkg.active_pkg_ver.minor, hw.pkg.active_pkg_ver.update,
                               hw.pkg.active_pkg_ver.draft, a.ProductGeneral->IsSafeMode() ? ", adapter in safe mode" : ""));
        lines.push_back(Format("  link %s, %u ports on the device",
                               hw.port_info != nullptr && (hw.port_info->link_info.link_status & 1) != 0 ? "up" : "down",
                               static_cast<unsigned>(a.ProductGeneral->PortCount())));
    }
    const QueuePairMgmt& pairs = *a.QueuePairMgmt;
    lines.push_back(Format("  queue pairs: %u, main VSI reserve %u, RSS queues %u, %u per further traffic class, "
                           "QoS switched off: %s",
                           pairs.GetNumQueuePairs(), pairs.GetMainVsiQueuePairs(), pairs.GetRssQueues(),
                           pairs.GetQueuesPerExtraTc(), pairs.IsQosSwitchedOff() ? "yes" : "no"));
    for (const std::string& line : DecodedEventLines(machine, fromEvent)) lines.push_back(line);
    return lines;
}

// The main VSI as the driver keeps it and as the firmware model's switch
// holds it.
std::vector<std::string> MainVsiLines(const AdapterContextQel& a, HostMachine& machine) {
    std::vector<std::string> lines;
    VirtualStationInterfaceManagement* table = a.VsiMgmt;
    VirtualStationInterfaceData* vsi =
        table != nullptr && table->IsVsiInUse(MAIN_VSI_ID) ? table->GetVsiByIndex(MAIN_VSI_ID) : nullptr;
    if (vsi == nullptr) {
        lines.push_back("  main VSI: none");
        return lines;
    }
    const VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    lines.push_back(Format("  main VSI: slot 0, hardware number %u, %u queue pairs, queues %s",
                           static_cast<unsigned>(vsi->GetHwNumber()),
                           static_cast<unsigned>(queues != nullptr ? queues->GetNumQueuePairs() : 0),
                           table->GetVsiState(MAIN_VSI_ID) == VsiState::QueuesStarted ? "started" : "not started"));
    device::fw::SwitchModel* model = device::fw::FindSwitchModel(*device::fw::Firmware::Find(machine.Device()));
    const device::fw::SwitchVsi* inSwitch = model != nullptr ? model->Vsi(vsi->GetHwNumber()) : nullptr;
    if (inSwitch == nullptr) {
        lines.push_back("  main VSI: not in the model's switch");
        return lines;
    }
    const auto le16 = [&](std::size_t at) {
        return static_cast<unsigned>(inSwitch->properties[at] | inSwitch->properties[at + 1] << 8);
    };
    lines.push_back(Format("  in the model's switch: VSI %u of type %u, queue map from pair %u for %u pairs, "
                           "class 0 map word 0x%04X, lookup table option %u",
                           static_cast<unsigned>(vsi->GetHwNumber()), static_cast<unsigned>(inSwitch->type), le16(30),
                           le16(32), le16(62), static_cast<unsigned>(inSwitch->properties[78])));
    return lines;
}

const DriverGlobals* GlobalsOf(const DriverModule& image) {
    return image.IsCopy() ? static_cast<const DriverGlobals*>(image.Symbol("g_driverGlobals")) : &g_driverGlobals;
}

std::size_t AdapterCount(const DriverModule& image) {
    std::size_t count = 0;
    const DriverGlobals* globals = GlobalsOf(image);
    if (globals == nullptr) return 0;
    const LIST_ENTRY* head = &globals->adapterList;
    for (const LIST_ENTRY* e = head->Flink; e != nullptr && e != head && count < 64; e = e->Flink) ++count;
    return count;
}

// What one machine of the run holds.
struct MachineRun {
    HostMachine* machine = nullptr;
    std::string prefix;  // "" with one machine, else "<name>: "
    std::vector<std::unique_ptr<PnpManager>> devices;
    std::vector<std::unique_ptr<AdapterDriver>> adapters;
};

}  // namespace

std::vector<std::string> DecodedEventLines(sim::Machine& machine, std::size_t fromEvent) {
    std::vector<std::string> lines;
    const auto& log = machine.State<sim::Sinks>().EventLog();
    for (std::size_t i = fromEvent; i < log.size(); ++i) {
        const DecodedEvent e = EventLogDecoder::Decode(log[i]);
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
    demo.Expect(first.Pause() == NDIS_STATUS_SUCCESS && second.Pause() == NDIS_STATUS_SUCCESS,
                "both first ports pause after the exchange");
}

}  // namespace

int RunAdapterDemo(const AdapterDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    DemoHost demo(options, sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();

    std::vector<MachineRun> runs(host.MachineCount());
    for (std::size_t m = 0; m < runs.size(); ++m) {
        runs[m].machine = &host.On(m);
        runs[m].prefix = demo.Prefix(m);
    }
    if (!demo.LoadDriver()) return demo.Finish();
    if (runs.size() > 1) {
        bool distinct = true;
        for (std::size_t a = 0; a < runs.size(); ++a)
            for (std::size_t b = a + 1; b < runs.size(); ++b)
                distinct = distinct && GlobalsOf(runs[a].machine->Module()) != GlobalsOf(runs[b].machine->Module());
        say(Format("driver globals: %s", distinct ? "one record per machine" : "shared between machines"));
        demo.Expect(distinct, "each machine has its own driver globals");
        for (std::size_t m = 0; m + 1 < runs.size(); m += 2) {
            device::wire::Port& port = runs[m].machine->Device().Port(0);
            port.ConnectTo(runs[m + 1].machine->Device().Port(0));
            say(port.Describe());
        }
    }
    if (!options.captureDirectory.empty()) {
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
            run.devices.push_back(
                std::make_unique<PnpManager>(machine.Machine(), machine.Driver(), machine.Device().Function(f)));
            PnpManager& pnp = *run.devices.back();
            demo.StartDevice(pnp);
            run.adapters.push_back(std::make_unique<AdapterDriver>(machine.Machine(), machine.Driver(), pnp));
            AdapterDriver& adapter = *run.adapters.back();
            if (f == 0 && &run == &runs.front()) {
                device::fw::Firmware& fw = *device::fw::Firmware::Find(machine.Device());
                if (options.recoveryMode) fw.Options().modeBits = 2;
                if (options.refusePackage) device::fw::FindPackageModel(fw)->RefuseBuffer({0, 25});
            }
            const std::size_t fromEvent = machine.Records().EventLog().size();
            const NDIS_STATUS status = adapter.Initialize(static_cast<NET_IFINDEX>(f + 1));
            say(Format("%s%s InitializeEx: 0x%08X", run.prefix.c_str(), pnp.Function().Location().c_str(),
                       static_cast<unsigned>(status)));
            demo.Expect(status == NDIS_STATUS_SUCCESS && adapter.Initialized(), "InitializeEx");
            if (!adapter.Initialized()) continue;
            const auto* object = static_cast<const AdapterContextQel*>(AdapterContext::FromHandle(adapter.Context()));
            const sim::AdapterRecord* record = adapter.Record();
            say(Format("  adapter object: %zu bytes, trace tag %s, registered with flags 0x%X, state %s",
                       sizeof(AdapterContextQel), object->GetTraceName(), record->attributeFlags,
                       NdisStateName(object->State->m_ndisState)));
            for (const std::string& line : BringUpLines(*object, machine.Machine(), fromEvent)) say(line);
            for (const std::string& line : MainVsiLines(*object, machine)) say(line);
            say(PoolLine("product", object->m_classPoolLocal));
            say(PoolLine("framework", object->ClassPool));
            demo.Expect(object->m_classPoolLocal->IsEmpty() && object->ClassPool->IsEmpty(), "pools used exactly");
        }
        say(Format("%sadapters on the driver's list: %zu", run.prefix.c_str(), AdapterCount(machine.Module())));
    }

    for (MachineRun& run : runs) {
        for (std::size_t i = 0; i < run.adapters.size(); ++i) {
            AdapterDriver& adapter = *run.adapters[i];
            if (!adapter.Initialized()) continue;
            const auto* object = AdapterContext::FromHandle(adapter.Context());
            const std::string where = run.prefix + run.devices[i]->Function().Location();
            NDIS_STATUS status = adapter.Restart();
            say(Format("%s Restart: 0x%08X, state %s", where.c_str(), static_cast<unsigned>(status),
                       NdisStateName(object->State->m_ndisState)));
            demo.Expect(status == NDIS_STATUS_SUCCESS, "Restart");
            if (i == 0 && &run != &runs.back() && (&run - runs.data()) % 2 == 0)
                for (const std::string& l : WireProbeLines(*run.machine, *(&run + 1)->machine)) say(l);
            if (i == 0 && &run != &runs.front() && (&run - runs.data()) % 2 == 1)
                for (const std::string& l : WireProbeLines(*run.machine, *(&run - 1)->machine, true)) say(l);
            if (i == options.replayPort && !options.replayFile.empty() &&
                std::size_t(&run - runs.data()) == options.replayMachine) {
                const std::vector<std::string> lines =
                    ReplayLines(*run.machine, options.replayPort, options.replayFile);
                for (const std::string& l : lines) say(l);
                demo.Expect(lines.front().find(", then ") == std::string::npos, "the replay file reads whole");
            }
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
            say(Format("%s Pause: 0x%08X, state %s", where.c_str(), static_cast<unsigned>(status),
                       NdisStateName(object->State->m_ndisState)));
            demo.Expect(status == NDIS_STATUS_SUCCESS, "Pause");
        }
    }

    if (runs.size() >= 2) ExchangeStatistics(runs[0], runs[1], options.ndisVersion, demo);

    for (MachineRun& run : runs) {
        if (run.adapters.empty() || !run.adapters.back()->Initialized()) continue;
        AdapterDriver& last = *run.adapters.back();
        const auto* object = AdapterContext::FromHandle(last.Context());
        last.SurpriseRemove();
        say(Format("%s%s surprise removal: adapter state %s", run.prefix.c_str(),
                   run.devices.back()->Function().Location().c_str(),
                   object->State->m_adapterState == AdapterState::Removed ? "Removed" : "not Removed"));
    }

    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        MachineRun& run = *it;
        HostMachine& machine = *run.machine;
        for (std::size_t i = 0; i < run.adapters.size(); ++i) {
            if (run.adapters[i]->Initialized()) run.adapters[i]->Halt();
            run.devices[i]->RemoveDevice();
        }
        const std::size_t left = AdapterCount(machine.Module());
        say(Format("%sadapters on the driver's list after halt: %zu", run.prefix.c_str(), left));
        demo.Expect(left == 0, "every adapter destroyed");
        run.adapters.clear();
        run.devices.clear();

        const std::size_t leaked = machine.UnloadDriver();
        say(Format("%sdriver unloaded: %zu block(s) leaked, %zu event-log entries written", run.prefix.c_str(), leaked,
                   machine.Records().EventLog().size()));
        demo.Expect(leaked == 0, "nothing leaked");
        if (runs.size() > 1) {
            const std::size_t violations = machine.Machine().Verify().Violations().size();
            say(Format("%s%zu verifier violation(s)", run.prefix.c_str(), violations));
            demo.Expect(violations == 0, "no verifier violation");
        }
    }
    return demo.Finish();
}

}  // namespace host
