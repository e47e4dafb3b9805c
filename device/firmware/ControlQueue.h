// The device side of one control queue of a physical function: the send
// ring, whose commands the firmware takes from head to tail once the tail is
// written and answers in place before moving the head; and the receive ring,
// which the firmware fills with events while the driver keeps slots armed.
// Each event written into a slot of the admin or mailbox receive ring sets
// the function's control-queue cause (other-cause bit 1).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/FirmwareRegisters.h"

namespace device {
class PciFunction;
}

namespace device::fw {

class Firmware;

// An event or message the firmware puts on a receive ring.
struct Event {
    std::uint16_t opcode = 0;
    std::uint16_t returnValue = 0;
    std::uint32_t cookieHigh = 0;
    std::uint32_t cookieLow = 0;
    std::uint8_t params[8] = {};  // descriptor bytes 16-23
    std::vector<std::uint8_t> data;
    bool error = false;  // the firmware flags the descriptor as an error
    // The data length written into the descriptor when it should differ from
    // what was delivered (a corrupt answer); the bytes written never exceed
    // the slot's buffer.
    std::optional<std::uint16_t> claimedLength;
};

// One command as the firmware takes it off a send ring.
struct Command {
    std::uint8_t function = 0;
    QueueKind queue = QueueKind::Admin;
    Descriptor desc{};                 // the handler writes its answer here (parameters)
    bool hasBuffer = false;            // the descriptor carries a buffer
    bool readsBuffer = false;          // ... that the firmware reads
    std::vector<std::uint8_t> buffer;  // its bytes (read from the host, or zeros)
    std::uint16_t dataLength = 0;      // bytes of the buffer the answer returns
    std::uint16_t returnValue = 0;
};

// Fault site of a ring's base-low register ("ring:admin.send.baseLow"): a
// write that fails is latched wrong, the register reads back another page
// than was written, and the ring is not set up again.
std::string RingBaseFault(QueueKind kind, bool sendRing);
// Fault site of a receive ring's head ("ring:admin.receive.head"): when a
// delivery fails, the firmware moves the head beyond the ring's end instead
// of to the next slot, and delivers nothing more until the ring is set up
// again.
std::string ReceiveHeadFault(QueueKind kind);

class ControlQueue {
public:
    ControlQueue(Firmware& firmware, PciFunction& function, QueueKind kind);
    ControlQueue(const ControlQueue&) = delete;
    ControlQueue& operator=(const ControlQueue&) = delete;

    QueueKind Kind() const { return m_kind; }
    PciFunction& Function() { return m_function; }

    // Defines the ring registers in the function's register file.
    void DefineRegisters();

    // The function was reset: pending answers and events are dropped.
    void Reset();

    // Receive ring: delivers now when a slot is armed, else when one is.
    // Dropped (false) while the ring is not enabled.
    bool Post(Event event);
    std::size_t Backlog() const { return m_backlog.size(); }
    std::uint64_t Dropped() const { return m_dropped; }

    // Error bits of a length register (critical, overflow, VF error).
    void SetErrorBits(bool sendRing, std::uint32_t bits);
    std::uint32_t ErrorBits(bool sendRing) const { return sendRing ? m_sendErrors : m_receiveErrors; }
    // A stalled queue takes no commands (they stay unanswered) until released.
    void SetStalled(bool stalled);
    bool Stalled() const { return m_stalled; }
    // A command that timed out on purpose keeps the queue waiting until the
    // ring is set up again.
    bool Stuck() const { return m_stuck; }

    bool Enabled(bool sendRing) const;
    std::uint32_t Head(bool sendRing) const;

private:
    const RingRegisters& Ring(bool sendRing) const;
    std::uint64_t Base(bool sendRing) const;
    std::uint32_t Size(bool sendRing) const;
    void Reprogrammed(bool sendRing);
    void Kick();
    void Step(std::uint64_t generation);
    void Finish(std::uint64_t generation, std::uint32_t head, Command cmd, std::optional<FaultAction> fault,
                sim::VTime submitted);
    void Deliver();
    void RaiseCause();

    Firmware& m_firmware;
    PciFunction& m_function;
    QueueKind m_kind;
    std::uint64_t m_generation = 1;  // changes whenever the send ring is set up or reset
    bool m_busy = false;             // a step is scheduled or an answer pending
    bool m_stuck = false;
    bool m_stalled = false;
    std::uint32_t m_sendErrors = 0;
    std::uint32_t m_receiveErrors = 0;
    std::deque<Event> m_backlog;
    std::uint64_t m_dropped = 0;
};

}  // namespace device::fw
