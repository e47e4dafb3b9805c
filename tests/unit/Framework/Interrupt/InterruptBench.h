// An adapter on a device record whose interrupt plan the test chooses (one
// other-cause message and entry, then the queue range, then the RDMA range),
// on a machine of eight processors whose processor information the device
// took at AddDevice, with NDIS's MSI-X table configuration routine found.
#pragma once

#include <memory>

#include "DeviceResourceContext.h"
#include "device/Device.h"
#include "sim/Memory.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "ndis/MsixTableConfig.h"
#include "sim/FaultPlan.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

// Builds, in stages, an adapter whose interrupt resources the test can shape. SetUp makes the
// port, the simulated device and the register mapping, Plan makes the device record, and
// CreateAdapter puts an adapter on that record and its registers on the mapping. The order is
// fixed: CreateAdapter hands over the record from Plan, and Grant, control() and affinity() reach
// through the adapter. TearDown takes the stages down again and allows for a test that never
// planned or never created an adapter.
class InterruptBench : public AdapterTest {
protected:
    explicit InterruptBench(ULONG ndisVersion = NdisVersionOf(6, 85))
        : AdapterTest(ndisVersion, {}, sim::MachineOptions{.topology = {1, 8, 1}})
    {
    }

    void SetUp() override
    {
        AdapterTest::SetUp();
        OptionalNdisRoutines& r = g_driverGlobals.optionalNdisRoutines;
        r.ndisGetRssProcessorInformation = &NdisGetRssProcessorInformation;
        r.ndisGetProcessorInformationEx = &NdisGetProcessorInformationEx;
        r.ndisGetProcessorInformation = &NdisGetProcessorInformation;
        r.ndisMConfigMSIXTableEntry = &NdisMConfigMSIXTableEntry;
        port = &AddPort();
        nic = std::make_unique<device::Device>(machine);
        sim::MmioMap& mmio = machine.State<sim::MmioMap>();
        const std::uint64_t bar = nic->Function(0).BarAddress(0);
        barSize = nic->Function(0).BarSize(0);
        OnThread([&] { mapped = mmio.MapIoSpace(bar, barSize); });
        // A fatal failure here skips the test body but not TearDown, so TearDown tests the pointer
        // again before unmapping.
        ASSERT_NE(mapped, nullptr);
    }

    void TearDown() override
    {
        if (adapter != nullptr) {
            // Cleared first so that the release does not find the bench's mapping in the adapter;
            // the bench ends that mapping itself below.
            adapter->m_hw.reg_base = nullptr;
            Release(adapter);
        }
        sim::MmioMap& mmio = machine.State<sim::MmioMap>();
        if (mapped != nullptr) OnThread([&] { mmio.UnmapIoSpace(mapped, barSize); });
        nic.reset();
        adapter = nullptr;
        if (device) {
            device->FreeQueueMaps();
            OnThread([this] { device.reset(); });
        }
        AdapterTest::TearDown();
    }

    // The device record with its plan and queue maps; then the adapter on it.
    void Plan(ULONG queues, ULONG rdma = 0)
    {
        device = std::make_unique<DeviceResourceContext>(nullptr, nullptr, nullptr, nullptr, nullptr);
        InterruptRanges& ranges = device->GetInterruptRanges();
        // The arguments are purpose, first number and count. Plan(4, 2) gives message 0 to purpose
        // 1, messages 1 to 4 to purpose 2 and messages 5 and 6 to purpose 3, seven in all, with
        // table entries numbered alike.
        ranges.SetMessageRange(1, 0, 1);
        ranges.SetTableEntryRange(1, 0, 1);
        ranges.SetMessageRange(2, 1, queues);
        ranges.SetTableEntryRange(2, 1, queues);
        if (rdma != 0) {
            ranges.SetMessageRange(3, 1 + queues, rdma);
            ranges.SetTableEntryRange(3, 1 + queues, rdma);
        }
        ranges.SetTotalMsixMessages(1 + queues + rdma);
        ranges.SetTotalTableEntries(1 + queues + rdma);
        device->SetMsixMessageCount(1 + queues + rdma);
        ASSERT_TRUE(device->AllocateQueueMaps());
        NDIS_HANDLE handle = port->handle.AsNdisHandle();
        OnThread([&] { device->GetSystemProcessorInfo().Initialize(handle, 0); });
    }

    void CreateAdapter()
    {
        // Starts as a failure, so a creation that never writes the status cannot pass the check.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        adapter = Create(*port, &status, 0, device.get());
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(adapter, nullptr);
        adapter->m_hw.reg_base = static_cast<volatile uint8_t*>(mapped);
        // As initialisation does before registration.
        NTSTATUS initialized = STATUS_UNSUCCESSFUL;
        OnThread([&] { initialized = adapter->InterruptCtrl.m_msixAffinityManagement.Initialize(adapter); });
        ASSERT_EQ(initialized, STATUS_SUCCESS);
    }

    // As registration records a grant: message m on processor cpu.
    void Grant(ULONG message, ULONG cpu)
    {
        // The mask has a single bit: cpu 3 records 0x8. Valid processors here are 0 to 7, and
        // CreateAdapter must have run, since it initialises the block written to.
        adapter->InterruptCtrl.m_msixAffinityManagement.RecordMessageAffinity(message, 1ull << cpu, 0);
    }

    InterruptCtrl& control() { return adapter->InterruptCtrl; }
    MsixAffinityMgmt& affinity() { return adapter->InterruptCtrl.m_msixAffinityManagement; }
    sim::MsixTableConfig& tableConfig() { return machine.State<sim::MsixTableConfig>(); }
    sim::FaultPlan& faults() { return machine.State<sim::FaultPlan>(); }

    device::registers::InterruptRegisters& interrupts() { return nic->Interrupts(0); }
    std::uint32_t Peek(std::uint32_t offset) { return nic->Function(0).Registers().Peek(offset); }

    Port* port = nullptr;
    std::unique_ptr<device::Device> nic;
    void* mapped = nullptr;
    std::uint64_t barSize = 0;
    // The adapter is created on this record, so the record has to outlive it.
    std::unique_ptr<DeviceResourceContext> device;
    AdapterContextQel* adapter = nullptr;
};
