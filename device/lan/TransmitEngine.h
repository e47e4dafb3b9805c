// The transmit engine of one physical function: what the controller does
// with the descriptors the driver puts on one of the function's transmit
// queues.
//
// A queue exists while the firmware holds it (the add command 0x0C30 with its
// context, firmware/QueueCommands.h): ring base (128-byte units), length,
// source VSI and completion-queue fields come from that context; a queue
// added again starts anew at descriptor 0. A write of the tail register
// (0x2C0000 + 4q) makes the engine take, in ring order and at once, every
// descriptor from its head up to the tail. Descriptors are 16 bytes,
// little-endian (bits of the second quadword count from bit 64):
//
//   data (type 0)  bits 0-63 buffer address; 64-67 type; 68 end of packet;
//                  69 report status; 71 insert l2Tag1; 73-74 IP type (1 IPv6,
//                  2 IPv4, 3 IPv4 with header checksum); 76-77 L4 type (1 TCP,
//                  3 UDP: checksum); 80-86 MAC length / 2; 87-93 IP length /
//                  4; 94-97 L4 length / 4; 98-111 buffer size; 112-127 the
//                  tag (TCI) to insert
//   context (1)    bits 0-31 tunnel: 0-1 outer IP type (1 IPv6, 2 IPv4, 3
//                  IPv4 with header checksum), 2-8 outer IP length / 4, 9-10
//                  tunnel type (1 UDP, 2 GRE), 12-18 (tunnel header + inner
//                  MAC) / 2; 64-67 type; 68 segment; 69 timestamp; 94-111
//                  payload bytes to segment; 114-127 segment size (MSS)
//
// A packet is an optional context descriptor and the data descriptors up to
// the one with end of packet. Its bytes are gathered from the buffers; the
// checksums it asks for are filled in (IPv4 header, TCP or UDP over the
// pseudo-header; with a tunnel the outer IPv4 header and a non-zero outer
// UDP checksum), a segmented packet (LSO with TCP, USO with UDP) leaves as
// one frame per MSS of payload, each with its headers copied and fixed: IP
// length and (IPv4) identification + segment number, TCP sequence + offset,
// FIN and PSH only on the last segment, CWR only on the first, UDP length;
// and with a tunnel the outer IP length and identification and the outer UDP
// length. The inner headers of a tunnel start at the frame's own MAC header
// + outer IP length + tunnel length. Last, l2Tag1 goes in as an 802.1Q tag.
// Each frame leaves through the switch (fw::SwitchDelivery::SendFromVsi, as
// a frame of the context's source VSI): to the wire, or looped back.
//
// A packet the checkers refuse is malicious-driver detection (MDD): the
// queue stops taking descriptors (until it is added again), the event goes
// into the global transmit MDD record (0x49350: bit 31 valid, PF in 23-25, VF
// in 15-22, queue in 0-14, the event type below in 26-30; writing bit 31
// clears it; a record still valid is not overwritten), into this PF's flag
// (0x40800 bit 0, write 1 to clear) or, for a VF's queue, the VF's flag
// (0x40000 + 4 vf bit 0, write 0xFFFF to clear), and other-cause bit 19 is
// raised. The checkers: more than 8 data descriptors in a packet, or (when
// segmented) in one segment (its header's descriptors counted with its
// payload's); a buffer size of 0, or a frame above 16383 bytes; no end of
// packet before the tail; a descriptor of another type, a tail past the ring;
// a segmented packet whose MSS is 0 or whose headers and payload do not add
// up to its bytes.
//
// Completion: for a packet whose last descriptor asks for report status, the
// engine writes the done type 0xF into that descriptor, or, when the context
// names a completion queue (bit 101, id bits 105-113), posts an entry to that
// completion queue instead (CompletionQueues.h): the queue number and the
// descriptor index after the packet. After a pass with such a completion the
// queue's interrupt cause is raised (0x140000 + 4q).
//
// The head: the descriptors taken so far, kept by the firmware's queue
// record; a stalled queue (Stall) takes nothing and its head stays until it
// is let go, when it takes up to the tail. A function reset forgets every
// queue (the firmware drops their records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "device/DeviceDma.h"
#include "device/lan/CompletionQueues.h"
#include "device/registers/InterruptRegisters.h"

namespace device {
class PciFunction;
}

namespace device::lan {

namespace txd {
constexpr std::size_t kDescriptorSize = 16;
constexpr std::uint32_t kTail = 0x2C0000;
constexpr std::uint32_t kQueues = 2048;
constexpr std::uint32_t kTypeData = 0x0;
constexpr std::uint32_t kTypeContext = 0x1;
constexpr std::uint32_t kTypeDone = 0xF;
constexpr std::uint32_t kMaxBuffer = 16383;
constexpr std::uint32_t kMaxFrame = 16383;
constexpr std::uint32_t kMaxDataDescriptors = 8;
// Malicious-driver detection.
constexpr std::uint32_t kMddRecord = 0x49350;
constexpr std::uint32_t kMddPfFlag = 0x40800;
constexpr std::uint32_t kMddVfFlag = 0x40000;
constexpr std::uint32_t kMddValid = 0x80000000u;
constexpr std::uint32_t kMddCause = 1u << 19;
}  // namespace txd

// The event types of an MDD record.
enum class TxMdd : std::uint8_t {
    None = 0,
    TooManyDescriptors = 1,
    BadSize = 2,
    NoEndOfPacket = 3,
    BadDescriptor = 4,
    BadSegmentation = 5,
};

struct TxQueueCounters {
    std::uint64_t packets = 0;      // packets taken from the ring
    std::uint64_t frames = 0;       // frames that left (a segmented packet: one per segment)
    std::uint64_t bytes = 0;        // bytes of those frames
    std::uint64_t descriptors = 0;  // descriptors taken
    std::uint64_t segmented = 0;    // packets segmented
    std::uint64_t reported = 0;     // report-status packets completed
    std::uint64_t mdd = 0;          // packets refused by the checkers
    std::uint64_t dmaFaults = 0;    // a descriptor or buffer outside mapped memory (the queue stops)
    std::uint64_t notReady = 0;     // tail writes to a queue the firmware does not hold
};

class TransmitEngine {
public:
    // The engine's DMA (DeviceDma::SetQueueOwner tags a VF's queues).
    DeviceDma& Dma() { return m_dma; }

    using FrameObserver = std::function<void(std::uint32_t queue, const std::vector<std::uint8_t>& frame)>;

    TransmitEngine(sim::Machine& machine, PciFunction& function, registers::InterruptRegisters& interrupts);
    TransmitEngine(const TransmitEngine&) = delete;
    TransmitEngine& operator=(const TransmitEngine&) = delete;

    // The next descriptor the engine takes (0 for a queue it does not know).
    std::uint32_t Head(std::uint32_t queue) const;
    const TxQueueCounters& Counters(std::uint32_t queue) const { return m_queues.at(queue).counters; }
    TxQueueCounters Totals() const;
    // The checker that stopped the queue (None while it runs).
    TxMdd Stopped(std::uint32_t queue) const { return m_queues.at(queue).mdd; }

    // Holds the queue's head (or lets it go and takes up to the tail).
    void Stall(std::uint32_t queue, bool stalled);
    // The function's completion queues, where report-status packets of a
    // queue whose context names one are reported.
    CompletionQueues& Completions() { return m_completions; }
    // Every frame that leaves, before the switch takes it.
    void OnFrame(FrameObserver observer) { m_observers.push_back(std::move(observer)); }

private:
    struct Queue {
        std::uint32_t teid = 0;  // of the firmware record taken up; a new one starts anew
        bool known = false;
        TxMdd mdd = TxMdd::None;
        bool dmaFault = false;
        TxQueueCounters counters;
    };
    struct Piece {
        std::uint64_t address;
        std::uint32_t size;
    };
    struct Packet;

    void DefineRegisters();
    void Process(std::uint32_t queue);
    // One pass of the queue up to its tail.
    void Pass(std::uint32_t queue);
    void Refuse(std::uint32_t queue, Queue& q, TxMdd reason, std::uint32_t vmvfType, std::uint32_t vf);
    // The frames of one packet; the checker that refuses it, or None.
    TxMdd Send(std::uint32_t queue, const Packet& packet, std::uint32_t srcVsi);
    void Emit(std::uint32_t queue, std::vector<std::uint8_t>& frame, const Packet& packet, std::uint32_t srcVsi);

    PciFunction& m_function;
    registers::InterruptRegisters& m_interrupts;
    DeviceDma m_dma;
    std::vector<Queue> m_queues;
    CompletionQueues m_completions;
    std::vector<FrameObserver> m_observers;
    bool m_busy = false;
    std::vector<std::uint32_t> m_again;  // tails written during a pass
    // Reused from packet to packet.
    std::vector<Piece> m_pieces;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::uint8_t> m_frame;
    std::vector<std::size_t> m_ends;
};

}  // namespace device::lan
