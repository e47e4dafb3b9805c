// Shared by the fuzz targets that run driver code on a simulated machine
// without a device: one simulation for the whole process, kept to its end,
// and its one machine, the machine the driver's calls reach. Violations of
// the platform's rules end the run with a report.
#pragma once

#include "sim/Sim.h"

namespace fuzzsupport {

inline sim::Machine& StartMachine()
{
    sim::SimulationOptions options;
    options.livelockWallMs = 0;  // slow in wall time under the fuzzer: the step bound only
    auto* simulation = new sim::Simulation(options);
    sim::Machine& machine = simulation->CreateMachine();
    sim::SetTestMachine(machine);
    return machine;
}

}  // namespace fuzzsupport
