// The driver's failed internal checks as the trace control block of a machine
// recorded them: the lines of the failed-check reporter. The shared fixtures
// fail a test at tear-down for every one it did not expect.
#pragma once

#include <string>
#include <vector>

#include "sim/Sim.h"

// The failed-check lines written on the machine so far, in order.
std::vector<std::string> FailedChecks(sim::Machine& machine);

// Fails the running test once for every failed check written on the machine.
void ExpectNoFailedChecks(sim::Machine& machine);
