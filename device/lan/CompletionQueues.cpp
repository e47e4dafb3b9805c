/*
 * Posts transmit completion entries into rings in memory, reached by DMA. Each Post has Refresh
 * compare the context registers with the words held in the Queue, then encodes the entry and
 * writes it, and moves the position only once every write has succeeded. Position, phase and
 * counters persist per queue between posts.
 */
#include "device/lan/CompletionQueues.h"

#include "device/pci/PciFunction.h"

namespace device::lan {

CompletionEntry CompletionEntry::Decode(const std::uint8_t* bytes) {
    CompletionEntry e;
    e.txQueue = std::uint16_t(bytes[cqe::kQueueOffset] | (bytes[cqe::kQueueOffset + 1] << 8));
    e.phase = bytes[cqe::kPhaseOffset];
    e.descriptorIndex = std::uint16_t(bytes[cqe::kIndexOffset] | (bytes[cqe::kIndexOffset + 1] << 8));
    return e;
}

void CompletionEntry::Encode(std::uint8_t* bytes) const {
    bytes[cqe::kQueueOffset] = std::uint8_t(txQueue);
    bytes[cqe::kQueueOffset + 1] = std::uint8_t(txQueue >> 8);
    bytes[cqe::kPhaseOffset] = phase;
    bytes[cqe::kIndexOffset] = std::uint8_t(descriptorIndex);
    bytes[cqe::kIndexOffset + 1] = std::uint8_t(descriptorIndex >> 8);
    // Post passes an uninitialised buffer, so this byte must be set too.
    bytes[5] = 0;
}

CompletionQueues::CompletionQueues(sim::Machine& machine, PciFunction& function)
    : m_function(function), m_dma(machine, function), m_queues(registers::qctx::kCqQueues) {}

bool CompletionQueues::Refresh(std::uint32_t cq, Queue& q) {
    const registers::CompletionQueueContext c = registers::DecodeCompletionQueueContext(m_function.Registers(), cq);
    // Rewriting identical words does not restart the ring; only changed words or a cleared active
    // flag do.
    if (!q.active || c.words != q.words) {
        q.words = c.words;
        q.base = c.base;
        q.length = c.length;
        q.position = 0;
        q.phase = std::uint8_t(c.bit96);
        q.active = true;
    }
    return q.base != 0 && q.length != 0;
}

CqOutcome CompletionQueues::Post(std::uint32_t cq, std::uint16_t txQueue, std::uint16_t descriptorIndex) {
    // No counter moves here, as no Queue exists to charge.
    if (cq >= m_queues.size()) return CqOutcome::NoRing;
    Queue& q = m_queues[cq];
    if (!Refresh(cq, q)) {
        ++q.counters.noRing;
        return CqOutcome::NoRing;
    }
    std::uint8_t bytes[cqe::kEntrySize];
    CompletionEntry{txQueue, q.phase, descriptorIndex}.Encode(bytes);
    // The phase byte goes last: a reader that sees it sees the whole entry.
    const std::uint64_t at = q.base + std::uint64_t(q.position) * cqe::kEntrySize;
    // A failed write short-circuits the rest, so the phase byte is not attempted after an earlier
    // failure; position stays, and the next post reuses this slot.
    if (!m_dma.Write(at + cqe::kIndexOffset, bytes + cqe::kIndexOffset, cqe::kEntrySize - cqe::kIndexOffset) ||
        !m_dma.Write(at, bytes, cqe::kPhaseOffset) || !m_dma.Write(at + cqe::kPhaseOffset, &bytes[2], 1)) {
        ++q.counters.dmaFaults;
        return CqOutcome::DmaFault;
    }
    ++q.counters.entries;
    // With length 4 and phase 1, the fourth post returns position to 0 and later entries carry
    // phase 0.
    if (++q.position == q.length) {
        q.position = 0;
        q.phase ^= 1;
        ++q.counters.wraps;
    }
    return CqOutcome::Written;
}

}  // namespace device::lan
