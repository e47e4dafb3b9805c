#include "host/AdapterDemo.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "AdapterStateMachine.h"
#include "ClassPool.h"
#include "DriverGlobals.h"
#include "Products/AdapterContextQel.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "sim/Sinks.h"

namespace host {
namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string PoolLine(const char* name, const ClassPool* pool) {
    if (pool == nullptr) return Format("  %s pool: none", name);
    return Format("  %s pool: %u components, %u of %u bytes used", name, pool->GetObjectCount(), pool->GetBytesUsed(),
                  pool->GetSize());
}

const char* NdisStateName(ULONG state) {
    static const char* const names[] = {"Halted", "ShutDown", "Initializing", "Paused", "Pausing", "Restarting",
                                        "Running"};
    return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

std::size_t AdapterCount() {
    std::size_t count = 0;
    const LIST_ENTRY* head = &g_driverGlobals.adapterList;
    for (const LIST_ENTRY* e = head->Flink; e != nullptr && e != head && count < 64; e = e->Flink) ++count;
    return count;
}

}  // namespace

int RunAdapterDemo(const AdapterDemoOptions& options, const std::function<void(const std::string&)>& say) {
    HostOptions hostOptions;
    hostOptions.simulation.seed = options.seed;
    hostOptions.machine.topology = options.topology;
    hostOptions.devices[0].functions = static_cast<std::uint8_t>(options.ports);
    if (auto profile = device::FindProfile(options.profile)) hostOptions.devices[0].profile = *profile;
    NdisHost host(hostOptions);
    int result = 0;
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            say("  unexpected: " + what);
            result = 1;
        }
    };

    const NTSTATUS load = host.LoadDriver(options.ndisVersion);
    say(Format("driver loaded at NDIS %u.%u: 0x%08X", options.ndisVersion >> 16, options.ndisVersion & 0xFFFF,
               static_cast<unsigned>(load)));
    if (!NT_SUCCESS(load)) return 1;

    std::vector<std::unique_ptr<PnpManager>> devices;
    std::vector<std::unique_ptr<AdapterDriver>> adapters;
    for (std::size_t f = 0; f < host.Device().FunctionCount(); ++f) {
        devices.push_back(std::make_unique<PnpManager>(host.Machine(), host.Driver(), host.Device().Function(f)));
        PnpManager& pnp = *devices.back();
        expect(pnp.AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
        pnp.FilterResourceRequirements(pnp.DefaultRequirements());
        expect(pnp.GrantResources(), "resources granted");
        expect(pnp.StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
        adapters.push_back(std::make_unique<AdapterDriver>(host.Machine(), host.Driver(), pnp));
        AdapterDriver& adapter = *adapters.back();
        if (f == 0)
            say("device bring-up, VSIs, queue pairs, interrupts, DCB, QoS, switch, timestamps and RDMA: stand-ins "
                "(not part of the driver yet)");
        const NDIS_STATUS status = adapter.Initialize(static_cast<NET_IFINDEX>(f + 1));
        say(Format("%s InitializeEx: 0x%08X", pnp.Function().Location().c_str(), static_cast<unsigned>(status)));
        expect(status == NDIS_STATUS_SUCCESS && adapter.Initialized(), "InitializeEx");
        if (!adapter.Initialized()) continue;
        const auto* object = static_cast<const AdapterContextQel*>(AdapterContext::FromHandle(adapter.Context()));
        const sim::AdapterRecord* record = adapter.Record();
        say(Format("  adapter object: %zu bytes, trace tag %s, registered with flags 0x%X, state %s",
                   sizeof(AdapterContextQel), object->GetTraceName(), record->attributeFlags,
                   NdisStateName(object->State->m_ndisState)));
        say(PoolLine("product", object->m_classPoolLocal));
        say(PoolLine("framework", object->ClassPool));
        expect(object->m_classPoolLocal->IsEmpty() && object->ClassPool->IsEmpty(), "pools used exactly");
    }
    say(Format("adapters on the driver's list: %zu", AdapterCount()));

    for (std::size_t i = 0; i < adapters.size(); ++i) {
        AdapterDriver& adapter = *adapters[i];
        if (!adapter.Initialized()) continue;
        const auto* object = AdapterContext::FromHandle(adapter.Context());
        const std::string where = devices[i]->Function().Location();
        NDIS_STATUS status = adapter.Restart();
        say(Format("%s Restart: 0x%08X, state %s", where.c_str(), static_cast<unsigned>(status),
                   NdisStateName(object->State->m_ndisState)));
        expect(status == NDIS_STATUS_SUCCESS, "Restart");
        struct {
            const char* name;
            NDIS_REQUEST_TYPE type;
        } requests[] = {{"query", NdisRequestQueryInformation},
                        {"statistics query", NdisRequestQueryStatistics},
                        {"set", NdisRequestSetInformation},
                        {"method", NdisRequestMethod},
                        {"open", NdisRequestOpen}};
        std::string line = where + " OID requests:";
        for (const auto& r : requests) {
            ULONG value = 0;
            NDIS_OID_REQUEST request = AdapterDriver::MakeRequest(r.type, 0x00010106, &value, sizeof value);
            line += Format(" %s 0x%08X;", r.name, static_cast<unsigned>(adapter.Oid(request)));
        }
        say(line);
        status = adapter.Pause();
        say(Format("%s Pause: 0x%08X, state %s", where.c_str(), static_cast<unsigned>(status),
                   NdisStateName(object->State->m_ndisState)));
        expect(status == NDIS_STATUS_SUCCESS, "Pause");
    }

    if (!adapters.empty() && adapters.back()->Initialized()) {
        AdapterDriver& last = *adapters.back();
        const auto* object = AdapterContext::FromHandle(last.Context());
        last.SurpriseRemove();
        say(Format("%s surprise removal: adapter state %s", devices.back()->Function().Location().c_str(),
                   object->State->m_adapterState == AdapterState::Removed ? "Removed" : "not Removed"));
    }

    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (adapters[i]->Initialized()) adapters[i]->Halt();
        devices[i]->RemoveDevice();
    }
    say(Format("adapters on the driver's list after halt: %zu", AdapterCount()));
    expect(AdapterCount() == 0, "every adapter destroyed");
    adapters.clear();
    devices.clear();

    const std::size_t leaked = host.UnloadDriver();
    say(Format("driver unloaded: %zu block(s) leaked, %zu event-log entries written", leaked,
               host.Records().EventLog().size()));
    expect(leaked == 0, "nothing leaked");
    return result;
}

}  // namespace host
