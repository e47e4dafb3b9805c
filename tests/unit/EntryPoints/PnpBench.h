// A simulated host with the Korvu driver loaded, the processor routines in
// its routine table, and a PnP manager for each PCI function a test uses.
//
//   PnpBench bench({.groups = 2, .processorsPerGroup = 8});
//   host::PnpManager& pnp = bench.Pnp();
//   ASSERT_EQ(pnp.AddDevice(), NDIS_STATUS_SUCCESS);
//   ... bench.Device(pnp) is the driver's DeviceResourceContext ...
//   pnp.RemoveDevice();
//   EXPECT_EQ(bench.Unload(), 0u);  // nothing left behind
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DeviceResourceContext.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "memory/PoolState.h"
#include "ndis/ProcessorInfo.h"
#include "registry/Registry.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"

constexpr std::uint32_t NdisV(std::uint32_t major, std::uint32_t minor) { return major << 16 | minor; }

struct PnpBenchOptions {
    sim::Topology topology;
    std::vector<device::DeviceOptions> devices{device::DeviceOptions{}};
    std::uint32_t ndisVersion = NdisV(6, 85);
    // Runs before the driver loads (processor settings, routine table).
    std::function<void(sim::Machine&)> beforeLoad;
};

class PnpBench {
public:
    explicit PnpBench(PnpBenchOptions options = {}) : m_host(HostOptionsOf(options)) {
        if (options.beforeLoad) options.beforeLoad(m_host.Machine());
        loadStatus = m_host.LoadDriver(options.ndisVersion);
    }
    ~PnpBench() { m_managers.clear(); }

    host::NdisHost& Host() { return m_host; }
    sim::Machine& Machine() { return m_host.Machine(); }
    sim::FaultPlan& Faults() { return Machine().State<sim::FaultPlan>(); }
    sim::Registry& Registry() { return Machine().State<sim::Registry>(); }
    sim::PoolState& Pool() { return Machine().State<sim::PoolState>(); }

    host::PnpManager& Pnp(std::size_t device = 0, std::uint8_t function = 0) {
        auto& slot = m_managers[{device, function}];
        if (!slot)
            slot = std::make_unique<host::PnpManager>(m_host.Machine(), m_host.Driver(),
                                                      m_host.Device(device).Function(function));
        return *slot;
    }
    static DeviceResourceContext* Device(host::PnpManager& pnp) {
        return static_cast<DeviceResourceContext*>(pnp.AddDeviceContext());
    }

    // Pool blocks of a tag still held.
    std::uint64_t Live(std::uint32_t tag) { return Pool().Usage(tag).liveCount; }

    // The failed checks traced so far whose expression is `expression` (all
    // of them when it is empty).
    std::vector<std::string> FailedChecks(const std::string& expression = {}) {
        std::vector<std::string> lines;
        const std::string tail = "): " + expression;
        for (const sim::TraceRecord& record : Machine().State<sim::Sinks>().Traces()) {
            if (record.text.find("Check failed: ") == std::string::npos) continue;
            if (expression.empty() || (record.text.size() >= tail.size() &&
                                       record.text.compare(record.text.size() - tail.size(), tail.size(), tail) == 0))
                lines.push_back(record.text);
        }
        return lines;
    }

    // Drops the PnP managers and unloads the driver; the pool blocks left.
    std::size_t Unload() {
        m_managers.clear();
        return m_host.UnloadDriver();
    }

    NTSTATUS loadStatus = STATUS_UNSUCCESSFUL;

private:
    static host::HostOptions HostOptionsOf(const PnpBenchOptions& options) {
        host::HostOptions o;
        o.machine.topology = options.topology;
        o.devices = options.devices;
        return o;
    }

    host::NdisHost m_host;
    std::map<std::pair<std::size_t, std::uint8_t>, std::unique_ptr<host::PnpManager>> m_managers;
};
