// The receive queue block of one physical function: per device queue q its
// control (0x120000 + 4q), tail (0x290000 + 4q) and descriptor profile
// (0x480000 + 4q).
//
// Control: bit 0 is the enable request the driver writes; bit 2 is the
// enabled status the hardware reports. Setting the request enables the
// queue after the model's enable delay (bit 2 sets then); clearing it
// disables the queue at once (bit 2 clears in the same write). Bit 2 is not
// writable. Faults on demand hold a queue's status: stuck off (the enable
// never completes) or stuck on (a disable leaves bit 2 set).
//
// Every register returns to 0 with the function's reset; a pending enable is
// dropped with it. The block counts the driver's writes to each queue's
// registers for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/pci/PciFunction.h"

namespace device::registers {

namespace rxq {
constexpr std::uint32_t kControl = 0x120000;
constexpr std::uint32_t kTail = 0x290000;
constexpr std::uint32_t kProfile = 0x480000;
constexpr std::uint32_t kQueues = 2048;
constexpr std::uint32_t kEnableRequest = 0x1;
constexpr std::uint32_t kEnabled = 0x4;
constexpr sim::VTime kDefaultEnableDelay = 20000;  // ns
}  // namespace rxq

// How a queue's enabled status answers.
enum class RxQueueFault : std::uint8_t {
    None,
    StuckOff,  // the enable never completes
    StuckOn,   // a disable leaves the queue enabled
};

class RxQueueRegisters {
public:
    RxQueueRegisters(PciFunction& function, DeviceEvents& events);
    RxQueueRegisters(const RxQueueRegisters&) = delete;
    RxQueueRegisters& operator=(const RxQueueRegisters&) = delete;

    bool Requested(std::uint32_t queue) const;
    bool Enabled(std::uint32_t queue) const;
    std::uint32_t Tail(std::uint32_t queue) const;
    std::uint32_t Profile(std::uint32_t queue) const;
    // The driver's writes to the queue's control, tail and profile so far.
    std::uint64_t Writes(std::uint32_t queue) const { return m_writes.at(queue); }
    // Queues whose status is enabled now.
    std::uint32_t EnabledCount() const;

    void SetEnableDelay(sim::VTime delay) { m_enableDelay = delay; }
    sim::VTime EnableDelay() const { return m_enableDelay; }
    // A fault on the queue's status, or none again.
    void SetFault(std::uint32_t queue, RxQueueFault fault);

    // Called whenever a queue's enabled status changes (the receive engine
    // takes up or lets go of the queue's context then).
    using StatusObserver = std::function<void(std::uint32_t queue, bool enabled)>;
    void OnStatusChange(StatusObserver observer) { m_observers.push_back(std::move(observer)); }

private:
    void DefineRegisters();
    void OnControl(std::uint32_t queue, std::uint32_t oldValue, std::uint32_t value);
    void Reset();
    void Notify(std::uint32_t queue, bool enabled);

    PciFunction& m_function;
    DeviceEvents& m_events;
    sim::VTime m_enableDelay = rxq::kDefaultEnableDelay;
    std::vector<std::uint64_t> m_writes;
    std::vector<RxQueueFault> m_faults;
    std::vector<DeviceEvents::Token> m_pending;
    std::vector<StatusObserver> m_observers;
};

}  // namespace device::registers
