// Shared helpers of the adapter tests: a machine whose driver-wide record is
// set up as driver entry leaves it (adapter list, NDIS version, driver
// object, a listening trace session), ports with a miniport handle and a
// configuration space behind NdisMGetBusData, adapters created and released
// on the machine's threads as InitializeEx and HaltEx would, and the failed
// checks the driver reported. At the end of every test no adapter may be
// left on the list, no pool allocated and no configuration open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "AdapterContext.h"
#include "ConfigSpaceBytes.h"
#include "DriverGlobals.h"
#include "OsalRoutines.h"
#include "Products/AdapterContextQel.h"
#include "SimFixture.h"
#include "device/pci/DeviceIds.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "registry/ConfigurationHandles.h"
#include "sim/Sinks.h"

// A function's configuration space as the bus shows it.
class FakeConfigSpace : public ConfigSpaceBytes {
public:
    FakeConfigSpace()
    {
        Put16(0x00, device::ids::kVendorId);
        Put16(0x02, device::ids::kDevice25G);
        bytes[0x08] = device::ids::kRevisionB0;
        Put16(0x2C, device::ids::kSubsystemVendorId);
        Put16(0x2E, device::ids::kSubsystemDefault);
    }
};

constexpr ULONG NdisVersionOf(ULONG major, ULONG minor) { return major << 16 | minor; }

class AdapterTest : public SimFixture {
protected:
    struct Port {
        explicit Port(sim::Machine& machine, const std::string& key) : handle(machine, key) {}
        sim::MiniportHandle handle;
        FakeConfigSpace config;
    };

    explicit AdapterTest(ULONG ndisVersion = NdisVersionOf(6, 85), sim::SimulationOptions options = {},
                         sim::MachineOptions machineOptions = {})
        : SimFixture(options, std::move(machineOptions)), m_ndisVersion(ndisVersion)
    {
    }

    void SetUp() override
    {
        machine.State<sim::NdisSettings>().ndisVersion = m_ndisVersion;
        driverName = u"\\Driver\\qela";
        driverObject.Type = IO_TYPE_DRIVER;
        driverObject.DriverName.Buffer = reinterpret_cast<PWSTR>(driverName.data());
        driverObject.DriverName.Length = static_cast<USHORT>(driverName.size() * 2);
        driverObject.DriverName.MaximumLength = driverObject.DriverName.Length;
        const ULONG version = m_ndisVersion;
        DRIVER_OBJECT* object = &driverObject;
        OnThread(
            [version, object] {
                RtlZeroMemory(&g_driverGlobals, sizeof g_driverGlobals);
                InitDriverGlobals(&g_driverGlobals);
                KeInitializeMutex(&g_driverGlobals.deviceHardwareMutex, kDriverMutexLevel);
                g_driverGlobals.ndisVersion = version;
                g_driverGlobals.driverObject = object;
                OsalInitializeRoutines(version);
                if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_WARNING, 1)) WPP_INIT_TRACING(NULL, NULL);
            },
            "driver-entry");
    }

    void TearDown() override
    {
        EXPECT_TRUE(AdapterList().empty()) << "adapters left on the adapter list";
        for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Live())
            ADD_FAILURE() << "pool left allocated: " << usage.name << " " << usage.liveCount << " blocks";
        EXPECT_EQ(machine.State<sim::ConfigurationHandles>().OpenCount(), 0u) << "configuration handles left open";
        for (auto& port : m_ports) machine.State<sim::PnpDevices>().Detach(port->handle.AsNdisHandle());
        g_driverGlobals.driverObject = nullptr;
    }

    // A new port: its own registry key, miniport handle and configuration space.
    Port& AddPort()
    {
        const std::string key = "\\Registry\\Machine\\Class\\Net\\000" + std::to_string(m_ports.size() + 1);
        m_ports.push_back(std::make_unique<Port>(machine, key));
        Port& port = *m_ports.back();
        machine.State<sim::PnpDevices>().Attach(port.handle.AsNdisHandle(), &port.config);
        return port;
    }

    // CreateAdapter on a thread of the machine; null when it failed.
    AdapterContextQel* Create(Port& port, NTSTATUS* status = nullptr, ULONG deviceIndex = 0,
                              DeviceResourceContext* device = nullptr)
    {
        AdapterContext* adapter = nullptr;
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        OnThread([&] { result = CreateAdapter(port.handle.AsNdisHandle(), &adapter, deviceIndex, device); },
                 "InitializeEx");
        if (status != nullptr) *status = result;
        return static_cast<AdapterContextQel*>(adapter);
    }

    // Releases and deletes the adapter as halt does.
    void Release(AdapterContext* adapter)
    {
        OnThread([adapter] { AdapterContext::ReleaseResources(adapter); }, "HaltEx");
    }

    // The adapters on the driver's list, from its head.
    std::vector<AdapterContext*> AdapterList()
    {
        std::vector<AdapterContext*> adapters;
        LIST_ENTRY* head = &g_driverGlobals.adapterList;
        if (head->Flink == nullptr) return adapters;
        for (LIST_ENTRY* e = head->Flink; e != head && adapters.size() < 64; e = e->Flink)
            adapters.push_back(AdapterContext::FromListEntry(e));
        return adapters;
    }

    // The failed-check reports traced so far whose expression contains `text`
    // (every report when it is empty).
    std::vector<std::string> FailedChecks(const std::string& text = {})
    {
        std::vector<std::string> lines;
        for (const sim::TraceRecord& record : machine.State<sim::Sinks>().Traces()) {
            const std::size_t at = record.text.find("Check failed: ");
            if (at == std::string::npos) continue;
            if (text.empty() || record.text.find(text, at) != std::string::npos) lines.push_back(record.text);
        }
        return lines;
    }

    // The ids of the event-log entries written so far, in order.
    std::vector<ULONG> EventIds()
    {
        std::vector<ULONG> ids;
        for (const sim::EventLogRecord& record : machine.State<sim::Sinks>().EventLog()) {
            ULONG id = 0;
            if (record.packet.size() >= 16) std::memcpy(&id, record.packet.data() + 12, sizeof id);
            ids.push_back(id);
        }
        return ids;
    }

    sim::VTime Now() const { return sim::Now(); }

    std::u16string driverName;
    DRIVER_OBJECT driverObject{};

private:
    ULONG m_ndisVersion;
    std::vector<std::unique_ptr<Port>> m_ports;
};

// One adapter on one port, created before each test and released after it.
class OneAdapterTest : public AdapterTest {
protected:
    using AdapterTest::AdapterTest;
    void SetUp() override
    {
        AdapterTest::SetUp();
        adapter = Create(AddPort());
        ASSERT_NE(adapter, nullptr);
    }
    void TearDown() override
    {
        if (adapter != nullptr) Release(adapter);
        AdapterTest::TearDown();
    }
    AdapterContextQel* adapter = nullptr;
};

// Puts a test object into an adapter slot and puts the adapter's own object
// back when it goes out of scope, so that the adapter destroys only what it
// created.
template <class Slot>
class SlotSwap {
public:
    SlotSwap(Slot*& slot, Slot* replacement) : m_slot(slot), m_original(slot) { m_slot = replacement; }
    ~SlotSwap() { m_slot = m_original; }
    SlotSwap(const SlotSwap&) = delete;
    SlotSwap& operator=(const SlotSwap&) = delete;

private:
    Slot*& m_slot;
    Slot* m_original;
};
