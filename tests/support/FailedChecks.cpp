/*
 * Scans what a machine's trace state recorded and reports each finding with ADD_FAILURE, which
 * does not stop the test, so one run shows them all.
 */
#include "FailedChecks.h"

#include <gtest/gtest.h>

#include "KorvuEvents.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

std::vector<std::string> FailedChecks(sim::Machine& machine) {
    std::vector<std::string> checks;
    const sim::WppState* wpp = machine.FindState<sim::WppState>();
    // No trace state means an empty list, which ExpectNoFailedChecks lets pass.
    if (wpp == nullptr) return checks;
    // The reporter's line: "<tag> WRN Check failed: <file>(<line>): <expression>".
    for (const sim::WppState::Line& line : wpp->lines)
        if (line.text.find(" Check failed: ") != std::string::npos) checks.push_back(line.text);
    return checks;
}

void ExpectNoFailedChecks(sim::Machine& machine) {
    for (const std::string& check : FailedChecks(machine))
        ADD_FAILURE() << "failed check of the driver on " << machine.Name() << ": " << check;
}

void ExpectNoUnwrittenEtwEvents(sim::Machine& machine) {
    const sim::Sinks* sinks = machine.FindState<sim::Sinks>();
    if (sinks == nullptr) return;
    const std::string provider = sim::EtwGuidText(KorvuEtwProviderGuid);
    // Another provider may use the same event number, so an id counts only together with the
    // driver's provider GUID: event 32 from elsewhere is ignored.
    for (const sim::EtwRecord& e : sinks->Etw())
        if (e.provider == provider && (e.id == Receive_NumRxQueues_value || e.id == Transmit_NumTxQueues_value))
            ADD_FAILURE() << "the driver wrote ETW event " << e.id << " on " << machine.Name()
                          << ", which it declares but never writes";
}
