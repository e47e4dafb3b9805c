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

// Events 32 (Receive_NumRxQueues) and 42 (Transmit_NumTxQueues) are declared
// in the manifest and written by no part of the driver: fails the running
// test for every one of them the machine's ETW sessions captured.
void ExpectNoUnwrittenEtwEvents(sim::Machine& machine);
