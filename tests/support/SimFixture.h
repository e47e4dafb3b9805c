// A simulation with one machine per test, and helpers to run code on the
// machine's contexts.
//
//   class MyTest : public SimFixture {};
//   TEST_F(MyTest, X) { OnThread([&] { ... driver code at PASSIVE_LEVEL ... }); }
//
// A fixture that needs other options passes them to the constructor:
//   class Big : public SimFixture { protected: Big() : SimFixture({.seed = 7}, {.topology = {1, 8, 2}}) {} };
//
// A failed internal check of the driver fails the test at tear-down, unless
// the test said it expects failed checks (ExpectFailedChecks); so does an ETW
// event the driver declares but never writes, in whatever session the test
// captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FailedChecks.h"
#include "sim/Sim.h"

class SimFixture : public ::testing::Test {
protected:
    explicit SimFixture(sim::SimulationOptions options = {}, sim::MachineOptions machineOptions = {})
        : sim(options), machine(sim.CreateMachine(std::move(machineOptions))) {}
    ~SimFixture() override {
        if (!m_failedChecksExpected) ExpectNoFailedChecks(machine);
        ExpectNoUnwrittenEtwEvents(machine);
    }

    // The test provokes failed checks of the driver on purpose.
    void ExpectFailedChecks() { m_failedChecksExpected = true; }

    // Runs fn on a new Thread context of the machine at PASSIVE_LEVEL and waits for it.
    void OnThread(const std::function<void()>& fn, const std::string& name = "thread") {
        sim.CallOnThread(machine, name, fn);
    }

    // Runs fn on a new Thread context raised to DISPATCH_LEVEL, and waits for it.
    void AtDispatch(const std::function<void()>& fn, const std::string& name = "dispatch");

    // Starts fn on a new Thread context without waiting; Join it or run the simulation.
    sim::Context* Start(std::function<void()> fn, const std::string& name = "thread") {
        return sim.Spawn(machine, sim::ContextKind::Thread, name, std::move(fn));
    }

    // Lets the simulation run until ctx has finished, at most `bound` of
    // virtual time; true when it finished. A test that waits for a context
    // fails at the bound instead of running on until its time-out.
    bool Finishes(sim::Context* ctx, sim::VTime bound = 60 * sim::kNsPerSec) {
        return sim.RunUntil([ctx] { return sim::ContextFinished(ctx); }, bound);
    }

    sim::Verifier& verifier() { return machine.Verify(); }

    sim::Simulation sim;
    sim::Machine& machine;

private:
    bool m_failedChecksExpected = false;
};
