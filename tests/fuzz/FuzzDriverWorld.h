// Shared by the fuzz targets that run an adapter of the driver on one
// simulated machine: the simulation and its machine, driver code run on a
// thread of it within a virtual-time bound, the driver-wide record set up
// as driver entry leaves it, the adapter created as InitializeEx creates
// it (its keywords under kKey, its configuration space given), and the
// count of trace lines that hold a text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "ConfigSpaceBytes.h"
#include "DriverGlobals.h"
#include "FirmwareFuzzWorld.h"
#include "OsalRoutines.h"
#include "Products/AdapterContextQel.h"
#include "memory/NdisSettings.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace fuzzsupport {

// A configuration space that takes the writes that lie within it.
class WritableConfigSpace : public ConfigSpaceBytes {
public:
    std::size_t WriteConfig(std::uint32_t offset, const void*, std::size_t length) override
    {
        return Within(offset, length);
    }
};

struct DriverWorld {
    static constexpr ULONG kNdisVersion = (6u << 16) | 85u;
    // The adapter's registry key.
    static constexpr const char* kKey = "\\Registry\\Machine\\Class\\Net\\0001";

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
        // Time moves on between runs: a driver that returns at once each
        // time would otherwise, over many inputs, look to the scheduler as
        // one endless run at a standing clock.
        sim.RunFor(1);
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

    std::unique_ptr<sim::MiniportHandle> handle;
    AdapterContextQel* adapter = nullptr;

    // Driver entry, then the adapter of `config` (which must outlive it) as
    // InitializeEx creates it, with the keywords already under kKey.
    void EnterAndCreateAdapter(ConfigSpaceBytes& config)
    {
        EnterDriver();
        handle = std::make_unique<sim::MiniportHandle>(machine, kKey);
        machine.State<sim::PnpDevices>().Attach(handle->AsNdisHandle(), &config);
        AdapterContext* created = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Run([&] { status = CreateAdapter(handle->AsNdisHandle(), &created, 0, nullptr); }, "InitializeEx");
        if (status != STATUS_SUCCESS || created == nullptr) {
            Fail(name, "the adapter was not created");
        }
        adapter = static_cast<AdapterContextQel*>(created);
    }

    // The trace lines that hold `text`.
    std::size_t Traced(const char* text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : machine.State<sim::Sinks>().Traces())
            if (t.text.find(text) != std::string::npos) ++n;
        return n;
    }

    // As Traced, printing each record found, so that a failed check names
    // what the driver reported.
    std::size_t TracedShown(const char* text)
    {
        std::size_t n = 0;
        for (const sim::TraceRecord& t : machine.State<sim::Sinks>().Traces())
            if (t.text.find(text) != std::string::npos) {
                std::fprintf(stderr, "traced: %s\n", t.text.c_str());
                ++n;
            }
        return n;
    }

    // ---- an OID request of a user-mode caller
    // A query or set record (revision 2) of `oid` over `length` bytes at
    // `buffer`.
    static NDIS_OID_REQUEST MakeOidRequest(bool set, ULONG oid, PVOID buffer, ULONG length)
    {
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.Header.Revision = NDIS_OID_REQUEST_REVISION_2;
        request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_2;
        request.RequestType = set ? NdisRequestSetInformation : NdisRequestQueryInformation;
        request.RequestId = reinterpret_cast<PVOID>(0x100);
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        return request;
    }
};

}  // namespace fuzzsupport
