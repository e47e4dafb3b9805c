// Shared by the fuzz targets of the firmware's answers and events: one
// simulation with one simulated controller of one function and its
// firmware, a hardware context bound to it as the adapter binds it, a
// bounded run of driver code on a thread of the simulation, the live
// hardware-layer pool and shared memory, a check that traps, and a firmware
// handler that answers with a fuzzed descriptor and buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <wpp/wpp_trace.h>

#include "FuzzFlags.h"
#include "HardwareLayer/qel_hw.h"
#include "OsalRoutines.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "memory/NdisSettings.h"
#include "memory/PoolState.h"
#include "memory/SharedMemoryState.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace fuzzsupport {

[[noreturn]] inline void Fail(const char* target, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", target, what);
    __builtin_trap();
}

// A target's check: a failed one names the target and the condition (its
// text as written, `text`) and traps. Each target defines CHECK(cond) as
// FUZZ_CHECK("its name", cond, #cond).
#define FUZZ_CHECK(target, cond, text)             \
    do {                                           \
        if (!(cond)) {                             \
            ::fuzzsupport::Fail((target), (text)); \
        }                                          \
    } while (0)

// A fuzz input cut into a fixed header (zero-filled when the input is
// shorter) and the rest, which may be empty.
template <std::size_t N>
struct SplitInput {
    std::uint8_t header[N] = {};
    const std::uint8_t* rest = nullptr;
    std::size_t restSize = 0;

    SplitInput(const std::uint8_t* data, std::size_t size) {
        std::memcpy(header, data, size < N ? size : N);
        if (size > N) {
            rest = data + N;
            restSize = size - N;
        }
    }
};

// A fuzzed answer: the descriptor a handler writes back (its buffer address
// kept) and the bytes it writes into the buffer.
struct FuzzAnswer {
    std::uint8_t desc[32] = {};
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int runs = 0;  // answers given

    // A fresh answer: the 32 descriptor bytes at `descriptor`, and `count`
    // buffer bytes from `bytes`.
    void Set(const std::uint8_t* descriptor, const std::uint8_t* bytes = nullptr, std::size_t count = 0)
    {
        *this = FuzzAnswer{};
        std::memcpy(desc, descriptor, sizeof(desc));
        data = bytes;
        size = count;
    }

    // The descriptor as the driver reads it.
    qel_ctrlq_desc Descriptor() const
    {
        qel_ctrlq_desc d;
        std::memcpy(&d, desc, sizeof(d));
        return d;
    }
    // The answer fails its command: a return value in the low byte.
    bool Fails() const { return (Descriptor().retval & 0xFFu) != 0; }
};

// The bytes of an input shared by two answers: the first `at` of them (all
// when fewer) answer `first`, the ones after answer `second`.
inline void ShareBytes(FuzzAnswer& first, FuzzAnswer& second, const std::uint8_t* bytes, std::size_t count,
                       std::size_t at)
{
    const std::size_t head = count < at ? count : at;
    first.data = bytes;
    first.size = head;
    second.data = count > head ? bytes + head : nullptr;
    second.size = count - head;
}

inline void AnswerWith(FuzzAnswer& a, device::fw::Command& c)
{
    ++a.runs;
    std::uint8_t addr[8];
    std::memcpy(addr, c.desc.params + 8, sizeof(addr));
    std::memcpy(&c.desc, a.desc, sizeof(c.desc));
    if (c.hasBuffer) {
        // The firmware writes the buffer where the driver put it.
        std::memcpy(c.desc.params + 8, addr, sizeof(addr));
        c.dataLength = c.desc.dataLength;
        const std::size_t n = a.size < c.buffer.size() ? a.size : c.buffer.size();
        if (n != 0) {
            std::memcpy(c.buffer.data(), a.data, n);
        }
    }
    c.returnValue = c.desc.returnValue;
}

struct FirmwareWorld {
    explicit FirmwareWorld(const char* target) : name(target), machine(sim.CreateMachine()) {}

    const char* name;
    // (A run under the sanitizers and the fuzzer is slow in wall time: the
    // livelock watch keeps its step bound only.)
    sim::Simulation sim{[] {
        sim::SimulationOptions options;
        options.livelockWallMs = 0;
        return options;
    }()};
    sim::Machine& machine;
    std::unique_ptr<device::Device> dev;
    device::fw::Firmware* fw = nullptr;
    qel_os_adapter os{};
    volatile std::int32_t state = 6;  // any state but removed
    qel_hw hw{};
    std::uint64_t livePool = 0;
    std::uint64_t liveShared = 0;

    device::PciFunction& Fn() { return dev->Function(0); }

    // Runs fn on a driver thread; the virtual-time bound catches a hang.
    void Run(const std::function<void()>& fn, sim::VTime bound = 10 * sim::kNsPerSec)
    {
        bool done = false;
        sim.Spawn(machine, sim::ContextKind::Thread, "driver", [&] {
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

    // Every control queue to have `entries` slots of `bufSize` bytes once
    // it is created (by StartControlQueues or a bring-up).
    void SizeControlQueues(std::uint16_t entries, std::uint16_t bufSize)
    {
        for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
            cq->sq_entries = cq->rq_entries = entries;
            cq->sq_buf_size = cq->rq_buf_size = bufSize;
        }
    }

    // Every control queue of `entries` slots of `bufSize` bytes set up, the
    // admin queue waiting `polls` head polls for an answer; the result of
    // qel_ctrlq_create_all.
    int StartControlQueues(std::uint16_t entries, std::uint16_t bufSize, std::uint32_t polls)
    {
        SizeControlQueues(entries, bufSize);
        int ret = -999;
        Run([&] {
            (void)qel_set_mac_type(&hw);
            ret = qel_ctrlq_create_all(&hw);
        });
        hw.adminq.cmd_timeout = polls;
        return ret;
    }

    std::uint64_t LivePool() { return machine.State<sim::PoolState>().Usage(QEL_POOL_TAG).liveCount; }
    std::uint64_t LiveShared() { return machine.State<sim::SharedMemoryState>().LiveCount(); }
    // Remembers what is live now, for Leaked() to compare against.
    void MarkLive()
    {
        livePool = LivePool();
        liveShared = LiveShared();
    }
    bool Leaked() { return LivePool() != livePool || LiveShared() != liveShared; }

    // The firmware answers the admin command `opcode` with `answer` from now on.
    void AnswerFrom(std::uint16_t opcode, FuzzAnswer& answer)
    {
        fw->SetHandler(device::fw::QueueKind::Admin, opcode,
                       [&answer](device::fw::Firmware&, device::fw::Command& c) { AnswerWith(answer, c); });
    }

    // The driver entered, a one-function device with its firmware, BAR 0
    // mapped and the hardware context filled with its PCI identity.
    void Build()
    {
        sim::SetTestMachine(machine);
        machine.State<sim::NdisSettings>().ndisVersion = sim::NdisSettings::Version(6, 85);
        sim.CallOnThread(machine, "driver-entry", [] {
            OsalInitializeRoutines(sim::NdisSettings::Version(6, 85));
            WPP_INIT_TRACING(nullptr, nullptr);
        });
        device::DeviceOptions d;
        d.functions = 1;
        d.maxVfs = 0;
        dev = std::make_unique<device::Device>(machine, d);
        fw = &device::fw::Firmware::Attach(*dev);
        device::PciFunction& fn = Fn();
        void* va = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), fn.BarSize(0));
        if (va == nullptr) {
            Fail(name, "BAR 0 not mapped");
        }
        qel_os_adapter_init(&os, reinterpret_cast<void*>(std::uintptr_t(0x6000)), this, &state);
        hw.reg_base = static_cast<volatile std::uint8_t*>(va);
        hw.adapter = &os;
        hw.vendor_id = fn.ReadConfig16(0x00);
        hw.device_id = fn.ReadConfig16(0x02);
        hw.revision_id = fn.ReadConfig8(0x08);
        hw.subsystem_vendor_id = fn.ReadConfig16(0x2C);
        hw.subsystem_device_id = fn.ReadConfig16(0x2E);
    }
};

// The world of the targets whose driver functions read into the port
// record: a port record for the hardware context, bound by BindPort.
struct PortWorld : FirmwareWorld {
    explicit PortWorld(const char* target) : FirmwareWorld(target) {}

    qel_port_info port{};

    void BindPort()
    {
        port.hw = &hw;
        hw.port_info = &port;
    }
};

// Head polls of the admin queue for an answer in the targets that start
// their control queues with StartWorld: 5 ms, a time-out stays cheap.
constexpr std::uint32_t kAnswerPolls = 50;

// A target's world as its LLVMFuzzerInitialize begins: libFuzzer's default
// flags added, the world made from `args` and built, its port bound where it
// has one.
template <class World, class... Args>
World* NewWorld(int* argc, char*** argv, Args&&... args)
{
    AddDefaultFlags(argc, argv);
    World* world = new World(std::forward<Args>(args)...);
    world->Build();
    if constexpr (requires { world->BindPort(); }) {
        world->BindPort();
    }
    return world;
}

// The world of `target` made as NewWorld makes it, with its control queues
// started (StartControlQueues); a failure to start them ends the run.
template <class World>
World* StartWorld(int* argc, char*** argv, const char* target, std::uint16_t entries, std::uint16_t bufSize,
                  std::uint32_t polls = kAnswerPolls)
{
    World* world = NewWorld<World>(argc, argv, target);
    if (world->StartControlQueues(entries, bufSize, polls) != QEL_SUCCESS) {
        Fail(target, "the control queues did not start");
    }
    return world;
}

}  // namespace fuzzsupport
