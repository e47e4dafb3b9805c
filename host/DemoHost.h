// What every adapter run of korvu-sim starts and ends with: the host built
// from the run's options, the driver loaded on each machine, the check of
// what each step should give, and at the end the run's lines after a banner
// that names the stand-ins the driver traced in this run (the work whose
// owner is not in the driver yet), so the banner is as true as the driver.
//
//   host::DemoHost demo(options, say);
//   if (!demo.LoadDriver()) return demo.Finish();
//   host::PnpManager pnp(...); demo.StartDevice(pnp);
//   ... demo.Say()(line); demo.Expect(status == NDIS_STATUS_SUCCESS, "InitializeEx"); ...
//   return demo.Finish();
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace host {

struct DemoOptions {
    std::uint64_t seed = 7;
    sim::Topology topology;
    unsigned ports = 2;                            // functions of the controller (0 counts as 1)
    std::string profile = "4x100G";                // the controller's profile (device::KnownProfiles)
    unsigned machines = 1;                         // each with its own copy of the driver
    std::uint32_t ndisVersion = (6u << 16) | 85u;  // what the system reports
    std::string captureDirectory;                  // every port of every machine captures there ("": none)
    // A pcap whose frames enter port replayPort of machine replayMachine once
    // its adapters run ("": none).
    std::string replayFile;
    unsigned replayMachine = 0;
    unsigned replayPort = 0;
};

// The host of the options: one controller of `ports` functions on each
// machine.
HostOptions HostOptionsFor(const DemoOptions& options);

// The message of one of the driver's trace lines: what follows its tag and
// the prefix of its level ("korvu0 INF text" gives "text").
std::string TraceMessage(const std::string& text);

// The names of the stand-ins the traces report, each once, in the order
// they first appear: the driver traces "<name>: stand-in", or
// "<name>: stand-in, <what it does instead>".
std::vector<std::string> StandInsTraced(const std::vector<sim::TraceRecord>& traces);

class DemoHost {
public:
    using Sayer = std::function<void(const std::string&)>;

    // Lines go to `say` when the run finishes.
    DemoHost(const DemoOptions& options, Sayer say);
    // Finishes a run that did not.
    ~DemoHost();
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

    NdisHost& Host() { return m_host; }
    const DemoOptions& Options() const { return m_options; }
    // Before the name of each of several machines ("host0: "); "" with one.
    std::string Prefix(std::size_t machine);

    // Loads the driver on every machine and says so; false (the run failed)
    // when a load failed.
    bool LoadDriver();
    // AddDevice, FilterResourceRequirements (of the function's own
    // requirements, with `offeredMessages` message interrupts when not 0),
    // the grant and StartDevice, each checked; true when all went well.
    bool StartDevice(PnpManager& pnp, const InterruptGrantChoice& choice = {}, std::uint32_t offeredMessages = 0);
    // Unloads the driver of every machine and says what each left behind;
    // a leaked block or a verifier violation fails the run.
    void UnloadDrivers();
    // Machine 0's port 0 wired to machine 1's port 0, and the captures of
    // machine 1 (and, with `bothMachines`, of machine 0) started in the
    // directory; false (said) when a capture cannot start.
    bool WireFirstPortsAndCapture(const std::string& captureDirectory, bool bothMachines);
    // Keeps a line of the run.
    const Sayer& Say() const { return m_hold; }
    // A step that did not give what it should is said and fails the run;
    // returns `ok`.
    bool Expect(bool ok, const std::string& what);

    // The banner and the lines of the run, once; 0 when every step went as
    // it should, else 1.
    int Finish();

private:
    DemoOptions m_options;
    NdisHost m_host;
    Sayer m_say;
    Sayer m_hold;
    std::vector<std::string> m_lines;
    int m_result = 0;
    bool m_finished = false;
};

}  // namespace host
