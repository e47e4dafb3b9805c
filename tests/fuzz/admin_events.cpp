// Fuzz target: firmware events of any opcode, length and contents on the
// admin and mailbox receive queues, drained through the admin-queue owner's
// receive path (ProcessReceiveQueue and ProcessMailboxQueue with their
// dispatch by opcode). One adapter bound to a simulated controller is built
// per process with its queues up and health events on, in the running
// state. Every input plays a script of events - raw ones (opcode, return
// value, cookies, parameters, data, the error flag, a data length that
// differs from what was delivered, longer than the slot) and health status
// events with fuzzed codes - and drains; afterwards nothing may be left on
// the rings or deferred, and no pool may have been gained.
//
// Input: operations until the input ends:
//   [op % 4 == 0] a raw event: [bits] [opcode:2] [retval:2] [cookie high:4]
//     [cookie low:4] [params:8] [claimed length:2] [data length:2] [data...]
//     bits: 0 the mailbox queue, 1 flagged as an error, 2 the claimed
//     length is written, 3 the opcode is one the owner dispatches.
//   [op % 4 == 1] a health status event: [count] then count codes [code:2].
//   [op % 4 == 2] the admin receive queue is drained.
//   [op % 4 == 3] the mailbox receive queue is drained.
#include "ConfigSpaceBytes.h"
#include "FirmwareFuzzWorld.h"
#include "FuzzDriverWorld.h"
#include "FuzzReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>
#include <wpp/wpp_trace.h>

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "OsalRoutines.h"
#include "Products/AdapterContextQel.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "ndis/MiniportHandle.h"
#include "ndis/PnpDevices.h"
#include "sim/Memory.h"
#include "sim/Sim.h"
#include "sim/Sinks.h"

namespace {

using FwEvent = device::fw::Event;
using device::fw::QueueKind;

#define CHECK(cond) FUZZ_CHECK("admin_events", cond, #cond)

constexpr std::uint16_t kDispatched[] = {0x0607, 0x0801, 0x0A01, 0xFF22, 0xFF33};

// The configuration space the bus shows for the port.
class ConfigSpace : public ConfigSpaceBytes {
public:
    explicit ConfigSpace(device::PciFunction& fn)
    {
        for (std::uint32_t i = 0; i < 0x40; ++i) bytes[i] = fn.ReadConfig8(i);
    }
};

struct World : fuzzsupport::DriverWorld {
    World() : DriverWorld("admin_events") {}

    std::unique_ptr<device::Device> dev;
    device::fw::Firmware* fw = nullptr;
    std::unique_ptr<sim::MiniportHandle> handle;
    std::unique_ptr<ConfigSpace> config;
    AdapterContextQel* adapter = nullptr;

    void Build()
    {
        EnterDriver();

        device::DeviceOptions d;
        d.functions = 1;
        d.maxVfs = 0;
        dev = std::make_unique<device::Device>(machine, d);
        fw = &device::fw::Firmware::Attach(*dev);
        device::PciFunction& fn = dev->Function(0);
        handle = std::make_unique<sim::MiniportHandle>(machine, "\\Registry\\Machine\\Class\\Net\\0001");
        config = std::make_unique<ConfigSpace>(fn);
        machine.State<sim::PnpDevices>().Attach(handle->AsNdisHandle(), config.get());

        AdapterContext* created = nullptr;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Run([&] { status = CreateAdapter(handle->AsNdisHandle(), &created, 0, nullptr); }, "InitializeEx");
        CHECK(status == STATUS_SUCCESS && created != nullptr);
        adapter = static_cast<AdapterContextQel*>(created);

        void* va = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), fn.BarSize(0));
        CHECK(va != nullptr);
        qel_hw& hw = adapter->m_hw;
        hw.reg_base = static_cast<volatile std::uint8_t*>(va);
        hw.vendor_id = fn.ReadConfig16(0x00);
        hw.device_id = fn.ReadConfig16(0x02);
        hw.revision_id = fn.ReadConfig8(0x08);
        hw.subsystem_vendor_id = fn.ReadConfig16(0x2C);
        hw.subsystem_device_id = fn.ReadConfig16(0x2E);
        Run([&] { (void)qel_set_mac_type(&hw); });

        adapter->AdminQueue.SetPollTimerWanted(FALSE);
        Run([&] { status = adapter->AdminQueue.Init(adapter, TRUE); }, "InitHardware");
        CHECK(status == STATUS_SUCCESS);
        Run([&] { adapter->AdminQueue.EnableHealthEvents(); });
        CHECK(fw->State(0).healthSources == 5);
        adapter->State->m_adapterState = AdapterState::Running;
    }

    std::uint64_t LivePool()
    {
        std::uint64_t n = 0;
        for (const sim::PoolTagUsage& usage : machine.State<sim::PoolState>().Live()) n += usage.liveCount;
        return n;
    }
};

World* g = nullptr;

using Reader = fuzzsupport::ScriptReader;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<World>(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = *g;
    AdminQueueQel& aq = w.adapter->AdminQueue;
    Reader in{data, size};
    w.fw->ClearLog();
    w.machine.State<sim::Sinks>().Clear();
    const std::uint64_t poolAtStart = w.LivePool();
    const std::uint64_t sharedAtStart = w.machine.State<sim::SharedMemoryState>().LiveCount();

    auto drainAdmin = [&] { w.Run([&] { aq.ProcessReceiveQueue(TRUE, FALSE); }, "admin-work-item"); };
    auto drainMailbox = [&] { w.Run([&] { aq.ProcessMailboxQueue(TRUE); }, "admin-work-item"); };

    while (in.More()) {
        const std::uint8_t op = in.U8();
        switch (op % 4u) {
        case 0: {
            const std::uint8_t bits = in.U8();
            FwEvent ev;
            ev.opcode = in.U16();
            if ((bits & 8u) != 0) ev.opcode = kDispatched[ev.opcode % (sizeof kDispatched / sizeof kDispatched[0])];
            ev.returnValue = in.U16();
            ev.cookieHigh = in.U32();
            ev.cookieLow = in.U32();
            for (std::uint8_t& b : ev.params) b = in.U8();
            const std::uint16_t claimed = in.U16();
            ev.error = (bits & 2u) != 0;
            if ((bits & 4u) != 0) ev.claimedLength = claimed;
            ev.data = in.Bytes(in.U16() & 0x1FFFu);
            (void)w.fw->PostEvent(0, (bits & 1u) != 0 ? QueueKind::Mailbox : QueueKind::Admin, ev);
            break;
        }
        case 1: {
            std::vector<std::uint16_t> codes(in.U8() % 40u);
            for (std::uint16_t& c : codes) c = in.U16();
            (void)w.fw->RaiseHealthStatus(0, codes);
            break;
        }
        case 2:
            drainAdmin();
            break;
        default:
            drainMailbox();
            break;
        }
    }

    // Drain what is left: the rings and their backlogs empty, nothing deferred.
    for (int i = 0; i < 64 && (w.fw->Queue(0, QueueKind::Admin).Backlog() != 0 ||
                               w.fw->Queue(0, QueueKind::Mailbox).Backlog() != 0); ++i) {
        drainAdmin();
        drainMailbox();
    }
    drainAdmin();
    drainMailbox();
    // Virtual time moves on between inputs, as it would between interrupts
    // (the scheduler takes a clock that stands still for long as a livelock).
    w.sim.RunFor(sim::kNsPerMs);
    CHECK(w.fw->Queue(0, QueueKind::Admin).Backlog() == 0);
    CHECK(w.fw->Queue(0, QueueKind::Mailbox).Backlog() == 0);
    CHECK(aq.DeferredEventCount() == 0);
    CHECK(w.LivePool() == poolAtStart);
    CHECK(w.machine.State<sim::SharedMemoryState>().LiveCount() == sharedAtStart);
    return 0;
}
