// The mailbox queue of each VF of one physical function, as the VF's driver
// sees it: the ring registers of regs::kVfMailbox in the VF's BAR 0 slice
// (VfRegisters::BarAddress), a send ring and a receive ring in the VF's own
// memory, reached with the VF's requester id (DmaRemapping.h).
//
// Send: once the VF writes its send tail, the firmware takes each descriptor
// from head to tail (kForwardDelay after the write), reads its buffer and
// puts it on the PF's mailbox receive queue as 0x0801 (the VF number in the
// return-value field, the VF's cookies as they were, the buffer as the
// message), then completes the descriptor (done and complete flags, return
// value 0) and moves the head. A body above MailboxModel::kMaxBody is
// answered kInvalid, a buffer outside the VF's memory kBadAddress, and a PF
// whose mailbox receive ring is off kIoError; the descriptor is still
// completed. A descriptor the firmware cannot reach stops the ring with the
// VF-error bit of the send length register. Nothing limits a fast sender:
// every message reaches the PF's ring, where the PF sees the backlog.
//
// Receive: a PF message to the VF (0x0802) is written into the slot at the
// VF's receive head (opcode 0x0802, cookie high the message opcode, cookie
// low its status, return value 0, the body cut to the slot's buffer) and the
// head moves; with no slot armed (head equals tail) it waits, in order.
//
// Reset: a reset of the VF (the PF's VF reset or a function-level reset,
// VfRegisters) returns the ten ring registers to 0 as it starts: both rings
// are off, with no base, size, head or tail, until the VF's driver programs
// them again. PF messages still waiting for a slot are dropped (a send in
// flight stops with its ring); what the PF sends after the reset started
// waits for the new receive ring.
//
// Data-ring tails: the same slice holds the tail registers of the VF's data
// queues, transmit at kVfTxTail + 4q and receive at kVfRxTail + 4q for the
// VF's queue q (0 to 15). A write goes to the tail register of the device
// queue that the VF's queue table names (VsiRegisters.h: table-valid word
// set, entry not unused and below the device's queue count), so the receive and transmit
// engines take the VF's descriptors as they take the PF's; a write while the
// table names no queue goes nowhere and is counted (TailsDropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "device/DmaRemapping.h"
#include "device/firmware/FirmwareRegisters.h"
#include "device/registers/RegisterFile.h"
#include "sim/Sim.h"

namespace sim {
class MmioMap;
}

namespace device::fw {

class Firmware;
struct VfMessage;

class VfMailboxes {
public:
    static constexpr sim::VTime kForwardDelay = 2 * sim::kNsPerUs;
    static constexpr std::uint32_t kVfTxTail = 0x0000;
    static constexpr std::uint32_t kVfRxTail = 0x2000;
    static constexpr std::uint32_t kVfDataQueues = 16;

    VfMailboxes(Firmware& firmware, std::size_t function);
    ~VfMailboxes();
    VfMailboxes(const VfMailboxes&) = delete;
    VfMailboxes& operator=(const VfMailboxes&) = delete;

    std::size_t Count() const { return m_vfs.size(); }
    // The VF's mailbox registers (null when the VF does not exist).
    registers::RegisterFile* Registers(std::uint16_t vf);
    std::uint16_t Requester(std::uint16_t vf) const;

    // A PF message to the VF; false when the VF does not exist.
    bool Deliver(std::uint16_t vf, const VfMessage& message);
    std::size_t Waiting(std::uint16_t vf) const;
    // Messages of the VF put on the PF's ring; accesses of its mailbox DMA
    // turned down.
    std::uint64_t Forwarded(std::uint16_t vf) const;
    std::uint64_t Flagged(std::uint16_t vf) const;
    // Data-ring tail writes of the VF that named no device queue.
    std::uint64_t TailsDropped(std::uint16_t vf) const;

private:
    struct Pending {
        std::uint32_t opcode;
        std::uint32_t status;
        std::vector<std::uint8_t> body;
    };
    struct Vf {
        Vf(sim::Machine& machine, const PciFunction& pf, std::uint16_t number, std::uint16_t rid, std::uint64_t size);
        std::uint16_t number;
        registers::RegisterFile file;
        RequesterDma dma;
        std::uint64_t windowAt = 0;
        bool busy = false;
        std::deque<Pending> waiting;
        std::uint64_t forwarded = 0;
        std::uint64_t tailsDropped = 0;
    };

    void OnVfEnable(bool enabled, std::uint16_t count);
    void OnVfReset(std::uint16_t vf);
    void Clear();
    void DefineRegisters(Vf& vf);
    void DefineQueueTails(Vf& vf);
    void ForwardTail(Vf& vf, bool receive, std::uint32_t queue, std::uint32_t value);
    bool Enabled(Vf& vf, bool sendRing);
    std::uint64_t Base(Vf& vf, bool sendRing);
    void Kick(Vf& vf);
    void Forward(std::uint16_t vf, std::uint64_t generation);
    void Fill(Vf& vf);

    Firmware& m_firmware;
    sim::MmioMap& m_mmio;
    std::size_t m_function;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::vector<std::unique_ptr<Vf>> m_vfs;
    std::uint64_t m_generation = 1;  // changes whenever the VFs come or go
};

}  // namespace device::fw
