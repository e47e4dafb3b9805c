// Shared by the fuzz targets that run an adapter of the driver on one
// simulated machine: the simulation and its machine, driver code run on a
// thread of it within a virtual-time bound, and the driver-wide record set
// up as driver entry leaves it.
#pragma once

#include <functional>
#include <string>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "DriverGlobals.h"
#include "FirmwareFuzzWorld.h"
#include "OsalRoutines.h"
#include "memory/NdisSettings.h"
#include "sim/Sim.h"

namespace fuzzsupport {

struct DriverWorld {
    static constexpr ULONG kNdisVersion = (6u << 16) | 85u;

    explicit DriverWorld(const char* target) : name(target) {}

    const char* name;
    // (A run under the sanitizers and the fuzzer is slow in wall time: the
    // livelock watch keeps its step bound only.)
    sim::Simulation sim{[] {
        sim::SimulationOptions options;
        options.livelockWallMs = 0;
        return options;
    }()};
    sim::Machine& machine = sim.CreateMachine();
    DRIVER_OBJECT driverObject{};
    std::u16string driverName = u"\\Driver\\qela";

    // Runs fn on a driver thread; the virtual-time bound catches a hang.
    void Run(const std::function<void()>& fn, const char* context = "driver", sim::VTime bound = 10 * sim::kNsPerSec)
    {
        bool done = false;
        sim.Spawn(machine, sim::ContextKind::Thread, context, [&] {
            fn();
            done = true;
        });
        if (!sim.RunUntil([&] { return done; }, bound)) {
            Fail(name, "the driver did not return within the bound");
        }
    }

    // The machine as driver entry leaves it, under NDIS 6.85.
    void EnterDriver()
    {
        sim::SetTestMachine(machine);
        machine.State<sim::NdisSettings>().ndisVersion = kNdisVersion;
        driverObject.Type = IO_TYPE_DRIVER;
        driverObject.DriverName.Buffer = reinterpret_cast<PWSTR>(driverName.data());
        driverObject.DriverName.Length = static_cast<USHORT>(driverName.size() * 2);
        driverObject.DriverName.MaximumLength = driverObject.DriverName.Length;
        DRIVER_OBJECT* object = &driverObject;
        Run(
            [object] {
                RtlZeroMemory(&g_driverGlobals, sizeof g_driverGlobals);
                InitDriverGlobals(&g_driverGlobals);
                g_driverGlobals.ndisVersion = kNdisVersion;
                g_driverGlobals.driverObject = object;
                OsalInitializeRoutines(kNdisVersion);
                WPP_INIT_TRACING(nullptr, nullptr);
            },
            "driver-entry");
    }
};

}  // namespace fuzzsupport
