// The simulated machine the system- and memory-service tests run on: the
// routine record initialised for the machine's NDIS version, and at the end
// of every test no pool or shared memory left allocated.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OsalRoutines.h"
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
        OnThread([version] { OsalInitializeRoutines(version); }, "driver-entry");
    }

    sim::VTime Now() const { return sim::Now(); }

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
