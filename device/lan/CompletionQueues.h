// The transmit completion queues of one physical function: where the
// controller reports, instead of writing the done type back into a
// descriptor, how far a transmit queue has been sent.
//
// A completion queue q (0..511) is described by its context
// (QueueContextRegisters.h, 22 words at 0xF0800 + 0x800 i + 4 q):
//   bits 0-56    the DMA address of the ring (bytes, not 128-byte units)
//   bits 64-81   the ring length in entries
//   bit 96       the phase the entries of the first lap carry
//   bits 141-142 the function type (2: the physical function)
// An entry is 6 bytes, entry i at ring + 6 i:
//   bytes 0-1   transmit queue number (little-endian)
//   byte 2      phase
//   bytes 3-4   descriptor index (little-endian, unaligned): every packet of
//               that queue whose descriptors lie before it is sent
//   byte 5      0
// Entries are written in order; at the wrap to entry 0 the phase flips, so
// the reader tells a new entry from one of the previous lap.
//
// The engine takes a context up at the first entry it posts after the
// context words changed (the driver writes the context when it ties a queue
// to the ring): the write position is then 0 and the phase the context's.
// A context without a ring (address or length 0) takes no entries.
//
// For tests and the transmit engine (which posts one entry per packet that
// asks for a report): Post(cq, txQueue, descriptorIndex) -> outcome,
// Position(cq) / Phase(cq) of the next entry, Counters(cq).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "device/DeviceDma.h"
#include "device/registers/QueueContextRegisters.h"

namespace sim {
class Machine;
}

namespace device {
class PciFunction;
}

namespace device::lan {

namespace cqe {
constexpr std::size_t kEntrySize = 6;
constexpr std::size_t kQueueOffset = 0;
constexpr std::size_t kPhaseOffset = 2;
constexpr std::size_t kIndexOffset = 3;
}  // namespace cqe

enum class CqOutcome : std::uint8_t {
    Written,   // in the ring
    NoRing,    // the context names no ring, or the queue number is out of range
    DmaFault,  // the entry lies outside mapped memory: dropped
};

struct CqCounters {
    std::uint64_t entries = 0;    // written
    std::uint64_t wraps = 0;      // laps completed
    std::uint64_t noRing = 0;     // posted without a usable context
    std::uint64_t dmaFaults = 0;  // dropped
};

// One entry as written, for tests.
struct CompletionEntry {
    std::uint16_t txQueue = 0;
    std::uint8_t phase = 0;
    std::uint16_t descriptorIndex = 0;

    static CompletionEntry Decode(const std::uint8_t* bytes);
    void Encode(std::uint8_t* bytes) const;
};

class CompletionQueues {
public:
    CompletionQueues(sim::Machine& machine, PciFunction& function);
    CompletionQueues(const CompletionQueues&) = delete;
    CompletionQueues& operator=(const CompletionQueues&) = delete;

    CqOutcome Post(std::uint32_t cq, std::uint16_t txQueue, std::uint16_t descriptorIndex);

    std::uint32_t Position(std::uint32_t cq) const { return m_queues.at(cq).position; }
    // A reset of the function: every queue forgets the context it took up
    // (and its write position); the next post takes the context up afresh.
    void Reset() {
        for (Queue& q : m_queues) q.active = false;
    }
    std::uint8_t Phase(std::uint32_t cq) const { return m_queues.at(cq).phase; }
    const CqCounters& Counters(std::uint32_t cq) const { return m_queues.at(cq).counters; }

private:
    struct Queue {
        std::array<std::uint32_t, registers::qctx::kCqWords> words{};  // the context taken up
        bool active = false;
        std::uint64_t base = 0;
        std::uint32_t length = 0;
        std::uint32_t position = 0;
        std::uint8_t phase = 1;
        CqCounters counters;
    };

    // Takes the context up again when its words changed; false when it
    // names no ring.
    bool Refresh(std::uint32_t cq, Queue& q);

    PciFunction& m_function;
    DeviceDma m_dma;
    std::vector<Queue> m_queues;
};

}  // namespace device::lan
