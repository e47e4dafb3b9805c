// A machine with one simulated controller and its firmware, and one
// hardware context per physical function bound to it the way the adapter
// binds it: BAR 0 mapped, the OS record with a miniport handle and the
// adapter's state word, the PCI identity filled in and the control-queue
// sizes copied in. At the end of every test the contexts are torn down and
// no pool or shared memory may be left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "OsalRoutines.h"
#include "SimFixture.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "sim/Memory.h"
#include "sim/Sinks.h"

namespace hwtest {

constexpr std::uint32_t kRunning = 6;  // any state word but 0 (Removed)
constexpr const char* kPoolSite = "pool:QEL.";

struct Pf {
    qel_hw hw{};
    qel_os_adapter os{};
    volatile std::int32_t state = kRunning;
};

class HwFixture : public SimFixture {
protected:
    explicit HwFixture(sim::SimulationOptions options = {}, sim::MachineOptions machineOptions = {})
        : SimFixture(options, std::move(machineOptions)) {}

    void SetUp() override { Build(); }

    // A device of `functions` functions with the firmware of `options`.
    void Build(std::uint8_t functions = 1, device::fw::FirmwareOptions options = {},
               std::uint16_t deviceId = device::ids::kDevice100G)
    {
        DeinitAll();
        Release();
        machine.State<sim::NdisSettings>().ndisVersion = sim::NdisSettings::Version(6, 85);
        OnThread([] {
            OsalInitializeRoutines(sim::NdisSettings::Version(6, 85));
            if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_WARNING, 1)) {
                WPP_INIT_TRACING(NULL, NULL);
            }
        }, "driver-entry");
        device::DeviceOptions d;
        d.functions = functions;
        d.deviceId = deviceId;
        d.maxVfs = 0;
        dev = std::make_unique<device::Device>(machine, d);
        fw = &device::fw::Firmware::Attach(*dev, std::move(options));
        for (std::uint8_t i = 0; i < functions; ++i) {
            auto pf = std::make_unique<Pf>();
            device::PciFunction& fn = dev->Function(i);
            void* va = Mmio().MapIoSpace(fn.BarAddress(0), fn.BarSize(0));
            EXPECT_NE(va, nullptr);
            m_views.push_back({va, fn.BarSize(0)});
            qel_os_adapter_init(&pf->os, reinterpret_cast<void*>(std::uintptr_t(0x6000 + i)), pf.get(), &pf->state);
            pf->hw.reg_base = static_cast<volatile std::uint8_t*>(va);
            pf->hw.adapter = &pf->os;
            pf->hw.vendor_id = fn.ReadConfig16(0x00);
            pf->hw.device_id = fn.ReadConfig16(0x02);
            pf->hw.revision_id = fn.ReadConfig8(0x08);
            pf->hw.subsystem_vendor_id = fn.ReadConfig16(0x2C);
            pf->hw.subsystem_device_id = fn.ReadConfig16(0x2E);
            Sizes(pf->hw, 32, 4096);
            pfs.push_back(std::move(pf));
        }
    }

    static void Sizes(qel_hw& hw, std::uint16_t entries, std::uint16_t bufSize)
    {
        for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
            cq->sq_entries = cq->rq_entries = entries;
            cq->sq_buf_size = cq->rq_buf_size = bufSize;
        }
    }

    qel_hw& Hw(std::size_t i = 0) { return pfs.at(i)->hw; }
    // Runs f on a thread of the simulation and hands back its result.
    template <class F>
    int Run(F&& f)
    {
        int ret = -999;
        OnThread([&] { ret = f(); });
        return ret;
    }
    device::PciFunction& Fn(std::size_t i = 0) { return dev->Function(i); }
    device::fw::Firmware& Fw() { return *fw; }
    device::DeviceFaults& Faults() { return device::DeviceFaults::Of(machine); }
    sim::MmioMap& Mmio() { return machine.State<sim::MmioMap>(); }
    std::uint32_t Peek(std::uint32_t offset, std::size_t i = 0) { return Fn(i).Registers().Peek(offset); }

    // Brings the control queues of function i up (on a thread).
    void BringUp(std::size_t i = 0)
    {
        int ret = -999;
        qel_hw& hw = Hw(i);
        OnThread([&] {
            (void)qel_set_mac_type(&hw);
            ret = qel_ctrlq_create_all(&hw);
        });
        ASSERT_EQ(ret, 0);
    }

    std::uint64_t LiveQelBlocks() { return machine.State<sim::PoolState>().Usage(QEL_POOL_TAG).liveCount; }
    std::uint64_t LiveSharedMemory() { return machine.State<sim::SharedMemoryState>().LiveCount(); }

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

    void TearDown() override
    {
        Faults().ClearAll();
        DeinitAll();
        EXPECT_EQ(LiveQelBlocks(), 0u) << "hardware-layer pool left allocated";
        EXPECT_EQ(LiveSharedMemory(), 0u) << "shared memory left allocated";
        Release();
    }

    std::unique_ptr<device::Device> dev;
    device::fw::Firmware* fw = nullptr;
    std::vector<std::unique_ptr<Pf>> pfs;

private:
    void DeinitAll()
    {
        if (pfs.empty()) {
            return;
        }
        OnThread([&] {
            for (auto& pf : pfs) {
                qel_deinit_hw(&pf->hw);
            }
        }, "teardown");
    }
    void Release()
    {
        for (auto& v : m_views) {
            Mmio().UnmapIoSpace(v.va, v.length);
        }
        m_views.clear();
        pfs.clear();
        fw = nullptr;
        dev.reset();
    }
    struct View {
        void* va;
        std::uint64_t length;
    };
    std::vector<View> m_views;
};

}  // namespace hwtest
