// The bench of the product VSI tests: an adapter whose hardware context
// runs against the device and firmware models (the switch model with it),
// the VSI table and queue pairs initialised, and a SR-IOV object whose VF
// vector map records what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_switch.h"
#include "Message.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VirtualStationInterfaceDataQel.h"
#include "Products/VirtualStationInterfaceManagementQel.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "Transmit.h"
#include "TxQ.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"
#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchCommands.h"
#include "device/registers/VsiRegisters.h"
#include "sim/Memory.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

#include <functional>
#include <memory>

namespace vsiqel {

namespace vsiregs = device::registers::vsi;
using Counter = vsiregs::Counter;
using Properties = std::map<unsigned, std::uint8_t>;  // offset -> byte; every other byte 0

// SetUp builds the bench from the bottom up: device, firmware and switch models, mapped BAR,
// adapter, hardware, then the queue-pair and VSI managers. TearDown undoes it in reverse.
// GoogleTest runs TearDown even after a failed ASSERT in SetUp, so the pointers and flags below
// tell it how far SetUp came.
class VsiQelTest : public AdapterTest {
protected:
    explicit VsiQelTest(sim::SimulationOptions options = {}) : AdapterTest(NdisVersionOf(6, 85), options) {}
    void SetUp() override
    {
        AdapterTest::SetUp();
        port = &AddPort();
        nic = std::make_unique<device::Device>(machine);
        fw = &device::fw::Firmware::Attach(*nic);
        model = &device::fw::InstallSwitchCommands(*fw);
        sim::MmioMap& mmio = machine.State<sim::MmioMap>();
        device::PciFunction& fn = nic->Function(0);
        barSize = fn.BarSize(0);
        OnThread([&] { mapped = mmio.MapIoSpace(fn.BarAddress(0), barSize); });
        ASSERT_NE(mapped, nullptr);
        adapter = Create(*port);
        ASSERT_NE(adapter, nullptr);
        qel_hw& hw = adapter->m_hw;
        hw.reg_base = static_cast<volatile std::uint8_t*>(mapped);
        hw.vendor_id = fn.ReadConfig16(0x00);
        hw.device_id = fn.ReadConfig16(0x02);
        hw.revision_id = fn.ReadConfig8(0x08);
        // The queue sizes must be in place before qel_init_hw runs on this same structure.
        for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
            cq->sq_entries = cq->rq_entries = 32;
            cq->sq_buf_size = cq->rq_buf_size = 4096;
        }
        // Starts at a value other than 0, so the check cannot pass unless the call really stored
        // its result. The ASSERT stands outside the lambda because it returns only from the
        // function it is written in.
        int ret = -999;
        OnThread([&] { ret = qel_init_hw(&hw); });
        ASSERT_EQ(ret, 0);
        initialized = true;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnThread([&] {
            status = adapter->QueuePairMgmt->Initialize(adapter->m_miniportAdapterHandle);
            if (NT_SUCCESS(status)) status = adapter->VsiMgmt->Initialize();
        });
        ASSERT_EQ(status, STATUS_SUCCESS);
        tableUp = true;
    }

    void TearDown() override
    {
        if (adapter != nullptr) {
            if (adapter->State->m_adapterState == AdapterState::Resetting)
                adapter->State->m_adapterState = AdapterState::Initializing;
            OnThread([&] {
                if (tableUp) {
                    // Every index of the table is released, whether or not the test enabled it, so
                    // tests need not release their own VSIs. This has to come before the two
                    // managers are uninitialised.
                    for (ULONG i = 0; i < adapter->VsiMgmt->GetMaxVsiSupport(); ++i) adapter->VsiMgmt->ReleaseVsi(i);
                    adapter->VsiMgmt->Uninitialize();
                    adapter->QueuePairMgmt->Uninitialize();
                }
                if (initialized) qel_deinit_hw(&adapter->m_hw);
            });
            // Cleared before the mapping is removed below, so the adapter holds no pointer into it
            // while it is released.
            adapter->m_hw.reg_base = nullptr;
            Release(adapter);
        }
        sim::MmioMap& mmio = machine.State<sim::MmioMap>();
        if (mapped != nullptr) OnThread([&] { mmio.UnmapIoSpace(mapped, barSize); });
        nic.reset();
        AdapterTest::TearDown();
    }

    // A VSI of the kind in the table with `pairs` queue pairs.
    VirtualStationInterfaceDataQel* Enable(VsiType type, USHORT pairs, UCHAR tcBitmap = 1)
    {
        // A negative index means failure: it is recorded as a test failure and the caller gets
        // nullptr. The default tcBitmap of 1 sets bit 0 alone.
        LONG index = -1;
        OnThread([&] { index = adapter->VsiMgmt->EnableVsi(pairs, pairs, type, tcBitmap); });
        EXPECT_GE(index, 0);
        return index < 0 ? nullptr : static_cast<VirtualStationInterfaceDataQel*>(adapter->VsiMgmt->GetVsi(index));
    }
    qel_vsi_ctx Context(VirtualStationInterfaceDataQel* vsi, BOOLEAN add)
    {
        qel_vsi_ctx ctx;
        // Filled with 0xEE so that a byte BuildVsiContext leaves untouched shows up in
        // ExpectProperties instead of passing as a zero.
        std::memset(&ctx, 0xEE, sizeof ctx);
        OnThread([&] { vsi->BuildVsiContext(&ctx, add); });
        return ctx;
    }
    NTSTATUS Do(const std::function<NTSTATUS()>& f)
    {
        NTSTATUS status = 0x12345678;
        OnThread([&] { status = f(); });
        return status;
    }
    static void ExpectProperties(const qel_vsi_ctx& ctx, const Properties& expected)
    {
        // Checks the whole property area, not just the listed offsets: a byte missing from the map
        // must be 0.
        for (unsigned i = 0; i < QEL_VSI_PROPERTIES_SIZE; ++i) {
            auto it = expected.find(i);
            EXPECT_EQ(ctx.properties[i], it == expected.end() ? 0 : it->second) << "property byte " << i;
        }
    }
    // The user-priority tables of an add (identity) and the queue map.
    static void UpTables(Properties& p)
    {
        // Read as a little-endian number the three bytes are 0xFAC688, which is octal 76543210:
        // eight 3-bit fields, each holding its own index.
        for (unsigned at : {16u, 20u, 84u}) {
            p[at] = 0x88;
            p[at + 1] = 0xC6;
            p[at + 2] = 0xFA;
        }
    }
    static void Word(Properties& p, unsigned at, std::uint16_t value)
    {
        // Low byte first; zero bytes get no entry, since a missing one already means 0. Word(p,
        // 30, 0x7FF) sets p[30] to 0xFF and p[31] to 0x07. A zero byte does not clear an entry set
        // earlier.
        if (value & 0xFF) p[at] = value & 0xFF;
        if (value >> 8) p[at + 1] = value >> 8;
    }
    // A scattered queue map: the device queue of each pair, 0x7FF beyond.
    static void ScatteredMap(Properties& p, VirtualStationInterfaceDataQel* vsi)
    {
        p[28] = 0x01;
        // Sixteen words, at offsets 30 to 60 in steps of two. With two pairs, offsets 30 and 32
        // hold device queues and 34 onwards hold 0x7FF.
        for (unsigned q = 0; q < 16; ++q) {
            Word(p, 30 + 2 * q,
                 q < vsi->GetQueues()->GetNumQueuePairs() ? vsi->GetQueues()->GetDeviceQueueNumber(q) : 0x7FF);
        }
    }
    std::uint32_t Peek(std::uint32_t offset) { return nic->Function(0).Registers().Peek(offset); }
    std::size_t Sent(std::uint16_t opcode)
    {
        // The firmware is attached before qel_init_hw, so to see the effect of one call, compare
        // the count before and after it.
        std::size_t n = 0;
        for (const auto& r : fw->Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    device::registers::VsiRegisters& Registers() { return nic->Vsis(0); }

    Port* port = nullptr;
    std::unique_ptr<device::Device> nic;
    device::fw::Firmware* fw = nullptr;
    device::fw::SwitchModel* model = nullptr;
    void* mapped = nullptr;
    std::uint64_t barSize = 0;
    AdapterContextQel* adapter = nullptr;
    bool initialized = false;
    bool tableUp = false;
};

class RecordingVectorMap : public InterruptToVfMap {
public:
    ULONG AllocateVectors(ULONG ownerVsi, ULONG ownerVf, ULONG count, PULONG remaining) override
    {
        asked.push_back(count);
        *remaining = available;
        // A refused request is still recorded and still reports what is available, but the earlier
        // owner and run stay. A grant does not lower available, so a test sets that itself.
        if (count > available) return kNoRun;
        owner = ownerVsi;
        taken = count;
        return start;
    }
    // Only records the call; owner and taken keep their values, so GetVectorRange still answers
    // afterwards.
    void ReleaseVfVectors(ULONG ownerVsi) override { released.push_back(ownerVsi); }
    void GetVectorRange(ULONG ownerVsi, PULONG first, PULONG last) override
    {
        // For another owner, or before any grant, the outputs are not written, so the caller must
        // preset them. With start 10 and a run of 4, the range is 74 to 77, both ends included.
        if (ownerVsi != owner || taken == 0) return;
        *first = start + 64;
        *last = start + 64 + taken - 1;
    }
    std::vector<ULONG> asked, released;
    ULONG available = 100, start = 10, owner = 0xFFFFFFFF, taken = 0;
};

// Hands out its own map, whose address is valid only as long as this object, and notes each VF
// index it is asked to configure without doing more.
class TestSriov : public SingleRootIoVirtualizationQel {
public:
    explicit TestSriov(AdapterContext* adapter) : SingleRootIoVirtualizationQel(adapter) {}
    InterruptToVfMap* GetVfVectorMap() override { return &map; }
    NTSTATUS ConfigureVfVectors(ULONG vfIndex) override
    {
        configured.push_back(vfIndex);
        return STATUS_SUCCESS;
    }
    RecordingVectorMap map;
    std::vector<ULONG> configured;
};

}  // namespace vsiqel
