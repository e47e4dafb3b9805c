// The simulated machine the system- and memory-service tests run on: the
// routine record initialised for the machine's NDIS version, and at the end
// of every test no pool or shared memory left allocated.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OsalRoutines.h"
#include <wpp/wpp_trace.h>
#include "SimFixture.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "sim/Sinks.h"

class ServicesFixture : public SimFixture {
protected:
    explicit ServicesFixture(sim::MachineOptions machineOptions = {}) : SimFixture({}, std::move(machineOptions)) {}

    void SetUp() override { UseNdisVersion(sim::NdisSettings::Version(6, 85)); }

    void TearDown() override
    {
        for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Live()) {
            ADD_FAILURE() << "pool left allocated: " << usage.name << " " << usage.liveCount << " blocks";
        }
        EXPECT_EQ(machine.State<sim::SharedMemoryState>().LiveCount(), 0u) << "shared memory left allocated";
    }

    // The machine's NDIS reports this version and the driver registered with it.
    void UseNdisVersion(std::uint32_t version)
    {
        machine.State<sim::NdisSettings>().ndisVersion = version;
        OnThread([version] {
            OsalInitializeRoutines(version);
            if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_WARNING, 1)) {
                WPP_INIT_TRACING(NULL, NULL);  // a trace session listens, as driver entry starts it
            }
        }, "driver-entry");
    }

    sim::VTime Now() const { return sim::Now(); }

    // The failed-check reports of `expression` traced so far (every report
    // when the expression is empty).
    std::vector<std::string> FailedChecks(const std::string& expression = {})
    {
        std::vector<std::string> lines;
        for (const std::string& line : TracesWith("Check failed: ")) {
            const std::string tail = "): " + expression;
            if (expression.empty() || (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The trace lines written so far that contain `text`.
    std::vector<std::string> TracesWith(const std::string& text)
    {
        std::vector<std::string> lines;
        for (const sim::TraceRecord& record : machine.State<sim::Sinks>().Traces()) {
            if (record.text.find(text) != std::string::npos) {
                lines.push_back(record.text);
            }
        }
        return lines;
    }
};
