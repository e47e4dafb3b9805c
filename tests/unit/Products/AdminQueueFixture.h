// An adapter bound to a simulated controller the way the bring-up binds it
// (BAR 0 mapped, the PCI identity in qel_hw), with its admin-queue owner
// ready to be initialised, the firmware's event API at hand and the
// adapter's keywords settable. At the end of every test the owner is shut
// down and the adapter released: no pool, shared memory or armed timer may
// be left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_hw.h"
#include "Products/AdapterContextQel.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "memory/SharedMemoryState.h"
#include "registry/Registry.h"
#include "sim/Memory.h"
#include "sim/Sinks.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

class AdminQueueFixture : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        m_port = &AddPort();
    }

    // The adapter key of the port (keywords are read at Init).
    void SetKeyword(const std::string& name, std::uint32_t value)
    {
        machine.State<sim::Registry>().SetDword("\\Registry\\Machine\\Class\\Net\\0001", name, value);
    }

    // Creates the adapter and a device of `functions` functions.
    void Build(device::fw::FirmwareOptions options = {}, std::uint8_t functions = 1)
    {
        adapter = Create(*m_port);
        ASSERT_NE(adapter, nullptr);
        device::DeviceOptions d;
        d.functions = functions;
        d.maxVfs = 0;
        dev = std::make_unique<device::Device>(machine, d);
        fw = &device::fw::Firmware::Attach(*dev, std::move(options));
        device::PciFunction& fn = dev->Function(0);
        m_va = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), fn.BarSize(0));
        ASSERT_NE(m_va, nullptr);
        m_barSize = fn.BarSize(0);
        qel_hw& hw = adapter->m_hw;
        hw.reg_base = static_cast<volatile std::uint8_t*>(m_va);
        hw.vendor_id = fn.ReadConfig16(0x00);
        hw.device_id = fn.ReadConfig16(0x02);
        hw.revision_id = fn.ReadConfig8(0x08);
        hw.subsystem_vendor_id = fn.ReadConfig16(0x2C);
        hw.subsystem_device_id = fn.ReadConfig16(0x2E);
        OnThread([&] { (void)qel_set_mac_type(&hw); });
    }

    AdminQueueQel& Aq() { return adapter->AdminQueue; }
    qel_hw& Hw() { return adapter->m_hw; }

    NTSTATUS Init(BOOLEAN bringUp)
    {
        NTSTATUS status = STATUS_PENDING;
        OnThread([&] { status = Aq().Init(adapter, bringUp); }, "InitHardware");
        return status;
    }

    void SetAdapterState(ULONG state) { adapter->State->m_adapterState = state; }

    std::uint32_t Peek(std::uint32_t offset) { return dev->Function(0).Registers().Peek(offset); }
    device::DeviceFaults& Faults() { return device::DeviceFaults::Of(machine); }

    std::uint64_t LiveSharedMemory() { return machine.State<sim::SharedMemoryState>().LiveCount(); }

    std::vector<std::string> TracesWith(const std::string& text)
    {
        std::vector<std::string> lines;
        for (const sim::TraceRecord& record : machine.State<sim::Sinks>().Traces()) {
            if (record.text.find(text) != std::string::npos) lines.push_back(record.text);
        }
        return lines;
    }

    void TearDown() override
    {
        Faults().ClearAll();
        if (adapter != nullptr) {
            OnThread([&] { Aq().Shutdown(); }, "ReleaseHardware");
            EXPECT_FALSE(Aq().IsPollTimerArmed());
            EXPECT_EQ(LiveSharedMemory(), 0u) << "control-queue memory left";
            adapter->m_hw.reg_base = nullptr;
            if (m_va != nullptr) machine.State<sim::MmioMap>().UnmapIoSpace(m_va, m_barSize);
            Release(adapter);
            adapter = nullptr;
        }
        fw = nullptr;
        dev.reset();
        AdapterTest::TearDown();
    }

    AdapterContextQel* adapter = nullptr;
    std::unique_ptr<device::Device> dev;
    device::fw::Firmware* fw = nullptr;

private:
    Port* m_port = nullptr;
    void* m_va = nullptr;
    std::uint64_t m_barSize = 0;
};
