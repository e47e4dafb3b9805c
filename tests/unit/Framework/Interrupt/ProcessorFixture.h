// A machine of a chosen topology on which the driver-wide record points at
// the platform's processor routines, as driver entry would have found them.
#pragma once

#include <ndis/ndis_processor.h>

#include "DriverGlobals.h"
#include "ndis/ProcessorInfo.h"
#include "sim/FaultPlan.h"
#include "tests/unit/SystemServices/ServicesFixture.h"

class ProcessorFixture : public ServicesFixture {
protected:
    explicit ProcessorFixture(sim::Topology topology = {}) : ServicesFixture(sim::MachineOptions{.topology = topology}) {}

    void SetUp() override
    {
        ServicesFixture::SetUp();
        m_saved = g_driverGlobals.optionalNdisRoutines;
        m_savedVersion = g_driverGlobals.ndisVersion;
        g_driverGlobals.ndisVersion = sim::NdisSettings::Version(6, 85);
        UseRoutines(true, true, true);
    }

    void TearDown() override
    {
        g_driverGlobals.optionalNdisRoutines = m_saved;
        g_driverGlobals.ndisVersion = m_savedVersion;
        ServicesFixture::TearDown();
    }

    // Which of the three processor-information routines the system has.
    void UseRoutines(bool rss, bool extended, bool legacy)
    {
        OptionalNdisRoutines& r = g_driverGlobals.optionalNdisRoutines;
        r.ndisGetRssProcessorInformation = rss ? &NdisGetRssProcessorInformation : nullptr;
        r.ndisGetProcessorInformationEx = extended ? &NdisGetProcessorInformationEx : nullptr;
        r.ndisGetProcessorInformation = legacy ? &NdisGetProcessorInformation : nullptr;
    }

    sim::ProcessorInfoSettings& settings() { return machine.State<sim::ProcessorInfoSettings>(); }
    sim::FaultPlan& faults() { return machine.State<sim::FaultPlan>(); }

private:
    OptionalNdisRoutines m_saved{};
    ULONG m_savedVersion = 0;
};
