// The interrupt block of one physical function: per vector its dynamic
// control and three ITR registers, the cause controls that bind transmit
// and receive queues, RDMA completion event queues and VF asynchronous event
// queues to vectors, the other-cause register with its enable mask and
// control, and the control-queue cause controls.
//
// Dynamic control of vector v (0x160000 + 4 v), written:
//   bit 0      enable; bit 31 set: the write leaves the enable as it is
//   bit 1      clear pending: the vector's delivered mark is dropped (an
//              interrupt that came after it stays pending)
//   bit 2      software trigger: a cause of the vector, throttled by ITR0
//   bits 3-4   ITR index; 0 to 2 store the interval field in ITR[index]
//   bits 5-16  interval, in units of 2 us (the model's choice)
// It reads back the enable in bit 0.
//
// A vector fires when it is enabled and a cause is pending. Firing clears
// the enable: the vector stays quiet until software enables it again, and a
// cause that arrives meanwhile waits for that. Each cause carries the ITR
// index of its control (3: none) and ITR[index] of the vector throttles:
// a firing comes at least ITR[index] x 2 us after the one before (the
// shortest interval of the pending causes counts); a firing due earlier is
// held until then. A fired vector raises its MSI-X table entry.
//
// A cause control (v in bits 0-10, ITR index in bits 11-12, bit 30 enable)
// binds its cause to vector v. When a queue's vector is the one the other
// causes are bound to (a single vector), its cause also sets other-cause
// bit 1, as the control queues' causes do.
//
// The other-cause register (0x16CA00) is cleared by a read; a write sets
// bits. A cause whose bit is in the enable mask (0x16C900) raises the vector
// of the other-cause control (0x16CA80) when bit 30 of that control is set.
#pragma once

#include <cstdint>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/pci/PciFunction.h"

namespace device::registers {

namespace interrupts {
constexpr std::uint32_t kDynamicControl = 0x160000;
constexpr std::uint32_t kItr[3] = {0x154000, 0x156000, 0x158000};
constexpr std::uint32_t kTxQueueCause = 0x140000;
constexpr std::uint32_t kRxQueueCause = 0x150000;
constexpr std::uint32_t kCeqCause = 0x15C000;
constexpr std::uint32_t kVfAeqCause = 0x16B800;
constexpr std::uint32_t kOtherCause = 0x16CA00;
constexpr std::uint32_t kOtherCauseEnable = 0x16C900;
constexpr std::uint32_t kOtherCauseControl = 0x16CA80;
constexpr std::uint32_t kAdminQueueCause = 0x16B280;
constexpr std::uint32_t kMailboxQueueCause = 0x16C800;
constexpr std::uint32_t kQueues = 2048;
constexpr std::uint32_t kCeqs = 1024;
constexpr std::uint32_t kVfs = 256;
constexpr std::uint32_t kCauseEnable = 0x40000000;
constexpr std::uint32_t kCauseVector = 0x7FF;
constexpr unsigned kCauseItrShift = 11;
constexpr std::uint32_t kDeviceResetCause = 1u << 20;  // other-cause bit of a device reset
constexpr std::uint32_t kControlQueueCause = 0x2;  // other-cause bit 1
constexpr sim::VTime kItrUnit = 2000;              // ns per interval unit
}  // namespace interrupts

enum class CauseKind : std::uint8_t { Transmit, Receive, Ceq, VfAeq };
enum class ControlQueue : std::uint8_t { Admin, Mailbox };

class InterruptRegisters {
public:
    InterruptRegisters(PciFunction& function, DeviceEvents& events);
    InterruptRegisters(const InterruptRegisters&) = delete;
    InterruptRegisters& operator=(const InterruptRegisters&) = delete;

    // ---- causes raised by the model
    // A queue's or event queue's cause; nothing when its cause control is not enabled.
    void RaiseQueueCause(CauseKind kind, std::uint32_t index);
    // Bit 1 of the other-cause register and the vector the control queue is bound to.
    void RaiseControlQueueCause(ControlQueue queue);
    // Bits of the other-cause register.
    void RaiseOtherCause(std::uint32_t bits);
    // A cause of vector v, throttled by ITR[itrIndex] (3: not throttled).
    void RaiseVector(std::uint32_t vector, unsigned itrIndex = 0);

    // ---- state for tests and the demo
    std::uint32_t Vectors() const { return static_cast<std::uint32_t>(m_vectors.size()); }
    bool Enabled(std::uint32_t vector) const { return m_vectors.at(vector).enabled; }
    bool Pending(std::uint32_t vector) const { return m_vectors.at(vector).pending; }
    std::uint64_t Fired(std::uint32_t vector) const { return m_vectors.at(vector).fired; }
    std::uint64_t ClearedDeliveries(std::uint32_t vector) const { return m_vectors.at(vector).cleared; }
    // The last value written to the vector's dynamic control, and the writes.
    std::uint32_t LastControlWrite(std::uint32_t vector) const { return m_vectors.at(vector).lastWrite; }
    std::uint64_t ControlWrites(std::uint32_t vector) const { return m_vectors.at(vector).writes; }
    std::uint32_t Itr(unsigned index, std::uint32_t vector) const;
    sim::VTime LastFired(std::uint32_t vector) const { return m_vectors.at(vector).lastFired; }
    std::uint32_t OtherCauses() const;

private:
    struct Vector {
        bool enabled = false;
        bool pending = false;
        std::uint8_t pendingItr = 0;  // bit i: a pending cause of ITR index i
        bool delivered = false;  // fired and not yet acknowledged by a clear-pending
        std::uint64_t fired = 0;
        std::uint64_t cleared = 0;
        std::uint32_t lastWrite = 0;
        std::uint64_t writes = 0;
        sim::VTime lastFired = 0;
        bool everFired = false;
        DeviceEvents::Token held = 0;  // a firing held back by the throttle
    };
    void DefineRegisters();
    void OnDynamicControl(std::uint32_t vector, std::uint32_t value);
    void TryFire(std::uint32_t vector);
    std::uint32_t Register(std::uint32_t offset) const;
    sim::VTime Throttle(const Vector& v, std::uint32_t vector) const;
    void Reset();

    PciFunction& m_function;
    DeviceEvents& m_events;
    std::vector<Vector> m_vectors;
};

}  // namespace device::registers
