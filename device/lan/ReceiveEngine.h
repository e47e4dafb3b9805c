// The receive engine of one physical function: what the controller does with
// a frame the switch hands to one of the function's receive queues.
//
// A queue takes frames while its control register reports it enabled (bit 2
// of 0x120000 + 4q) and its context (QueueContextRegisters.h) names a ring:
// base (128-byte units) and length non-zero, a data buffer size (128-byte
// units) non-zero and 32-byte descriptors. When the queue becomes enabled the
// engine takes the context up and starts at its head; it owns the
// descriptors from that head up to the tail register (0x290000 + 4q) minus
// one: head == tail is an empty ring, so the driver always leaves one slot
// unposted.
//
// For each frame: a frame above the context's maximum frame takes one
// descriptor, the bytes that fit its buffer and the receive-error bit (10).
// Otherwise the VLAN tag (one 802.1Q tag) is stripped as the VSI's VLAN
// flags ask (RxTagHandling), the frame is written over as many descriptors
// as its bytes need (each buffer of the context's data buffer size; a frame
// with too few descriptors posted is dropped whole and counted), and each
// descriptor gets its write-back:
//   byte 0      descriptor profile id (the queue's profile register, bits 7:0)
//   byte 1      bits 7:6 destination kind: 0 unicast, 1 multicast, 2 broadcast
//   bytes 2-3   bits 9:0 packet type: 1 layer 2 only, 23/24/26 IPv4 (plain,
//               UDP, TCP), 89/90/92 IPv6 (plain, UDP, TCP), 28/94 ICMP,
//               0 an IP header the engine cannot read
//   bytes 4-5   bits 13:0 bytes written to this descriptor's buffer
//   bytes 6-7   bits 10:0 header length, bit 11 split header present: with
//               header-data split in the context (descriptor type 1 at its
//               split mode's location: 1 after layer 2, 2 after the IP
//               header, 4 or 8 after the TCP/UDP header; type 2 after the
//               deepest header found), the headers of up to the context's
//               header buffer size go to the header buffer of bytes 8-15 of
//               the read descriptor (any alignment) and bytes 4-5 count only
//               the data buffer's bytes; a longer header is not split
//   bytes 8-9   status: bit 0 done, 1 end of packet (last descriptor), 2
//               header not split, 3 checksums evaluated, 4 IPv4 header
//               checksum error, 5 TCP/UDP checksum error (over the
//               pseudo-header), 9 IPv6 with extension headers before the
//               transport header, 10 receive error, 13 tag stripped
//   bytes 10-11 the stripped tag (priority 15:13, VLAN id 11:0)
//   bytes 12-15 the receive hash, when the switch handed one (status bit 12)
//   bytes 28-31 the low 32 bits of the virtual time in ns, when the profile
//               register has bit 11 (timestamps)
// Every descriptor of the frame is written whole before the first one's
// status word, which goes last, so a reader that sees its done bit sees the
// whole frame. Then the queue's interrupt cause is raised (0x150000 + 4q).
//
// For tests and the other parts of the model (device.RxEngine(function)):
//   enabling a queue   the driver's way: the context words (EncodeRxQueueContext
//                      and Poke, QueueContextRegisters.h), then profile, tail
//                      and control bit 0 through the register file; the engine
//                      takes frames once control bit 2 is set (after the
//                      enable delay). tests/unit/device/lan/RxRing.h does it all
//                      with a ring and buffers in mapped memory.
//   frames in          Receive(queue, frame, length, tagHandling) -> RxOutcome,
//                      straight to a queue; from the wire: a port's Arrive, a
//                      wire::Endpoint connected to the port, or
//                      fw::SwitchDelivery::FromWire / SendFromVsi (the switch
//                      picks the VSI and queue, SwitchDelivery.h)
//   reading            Ready(queue), Head(queue), Counters(queue), Totals(); the
//                      write-backs in the ring (RxWriteBack::Decode)
//   faults             InjectFault(queue, fault, frames): the next `frames` frames
//                      of the queue (kAnyQueue: of any queue) get their write-backs
//                      changed: any field replaced, status bits set or cleared
//                      (NoEop / NoDone clear bits 1 / 0), on every descriptor of
//                      the frame; ClearFaults drops what is left
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "device/DeviceDma.h"
#include "device/registers/InterruptRegisters.h"
#include "device/registers/RxQueueRegisters.h"

namespace device {
class PciFunction;
}

namespace device::lan {

namespace rxwb {
constexpr std::size_t kDescriptorSize = 32;
// Status word bits (bytes 8-9 of the write-back).
constexpr std::uint16_t kDone = 1u << 0;
constexpr std::uint16_t kEndOfPacket = 1u << 1;
constexpr std::uint16_t kHeaderNotSplit = 1u << 2;
constexpr std::uint16_t kChecksumsEvaluated = 1u << 3;
constexpr std::uint16_t kIpHeaderError = 1u << 4;
constexpr std::uint16_t kL4Error = 1u << 5;
constexpr std::uint16_t kOuterIpHeaderError = 1u << 6;
constexpr std::uint16_t kIpv6Extensions = 1u << 9;
constexpr std::uint16_t kReceiveError = 1u << 10;
constexpr std::uint16_t kTagStripped = 1u << 13;
// Header word (bytes 6-7 of the write-back).
constexpr std::uint16_t kHeaderLengthMask = 0x7FF;
constexpr std::uint16_t kSplitHeader = 1u << 11;
// The receive hash at bytes 12-15 is valid.
constexpr std::uint16_t kHashValid = 1u << 12;
// Packet types the engine writes.
constexpr std::uint16_t kPtypeUnknown = 0;
constexpr std::uint16_t kPtypeL2 = 1;
constexpr std::uint16_t kPtypeIpv4 = 23;
constexpr std::uint16_t kPtypeIpv4Udp = 24;
constexpr std::uint16_t kPtypeIpv4Tcp = 26;
constexpr std::uint16_t kPtypeIpv4Icmp = 28;
constexpr std::uint16_t kPtypeIpv6 = 89;
constexpr std::uint16_t kPtypeIpv6Udp = 90;
constexpr std::uint16_t kPtypeIpv6Tcp = 92;
constexpr std::uint16_t kPtypeIpv6Icmp = 94;
constexpr std::uint32_t kProfileTimestamps = 0x800;
}  // namespace rxwb

// What the VSI's VLAN flags (bits 4:3) ask of a received tag.
enum class RxTagHandling : std::uint8_t {
    StripAndReport = 0,  // stripped, reported in the descriptor
    StripSilently = 2,   // stripped, not reported
    Keep = 3,            // left in the frame
};

enum class RxOutcome : std::uint8_t {
    Written,       // in the ring, the cause raised
    NotReady,      // the queue is not enabled, or its context names no usable ring
    NoDescriptor,  // too few descriptors posted: dropped
    DmaFault,      // a descriptor or buffer outside mapped memory: dropped
};

// A write-back as the engine writes it (decoded), for tests.
struct RxWriteBack {
    std::uint8_t profile = 0;
    std::uint8_t addressKind = 0;
    std::uint16_t packetType = 0;
    std::uint16_t packetLength = 0;
    std::uint16_t headerWord = 0;  // bytes 6-7 as written
    std::uint16_t status = 0;
    std::uint16_t vlanTag = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t hash = 0;  // bytes 12-15

    static RxWriteBack Decode(const std::uint8_t* bytes);
    void Encode(std::uint8_t* bytes) const;
};

// Changes to the write-backs of a frame.
struct RxWriteBackFault {
    std::optional<std::uint8_t> profile;
    std::optional<std::uint8_t> addressKind;
    std::optional<std::uint16_t> packetType;
    std::optional<std::uint16_t> packetLength;
    std::optional<std::uint16_t> headerWord;
    std::optional<std::uint16_t> vlanTag;
    std::uint16_t statusSet = 0;
    std::uint16_t statusClear = 0;

    static RxWriteBackFault Clearing(std::uint16_t bits) {
        RxWriteBackFault f;
        f.statusClear = bits;
        return f;
    }
    static RxWriteBackFault NoEop() { return Clearing(rxwb::kEndOfPacket); }
    static RxWriteBackFault NoDone() { return Clearing(rxwb::kDone); }
    void Apply(RxWriteBack& wb) const;
};

struct RxQueueCounters {
    std::uint64_t frames = 0;        // written to the ring
    std::uint64_t bytes = 0;         // bytes written to buffers
    std::uint64_t descriptors = 0;   // descriptors written back
    std::uint64_t noDescriptor = 0;  // dropped: too few posted
    std::uint64_t notReady = 0;      // handed while not enabled or without a usable context
    std::uint64_t oversize = 0;      // above the maximum frame (written with the error bit)
    std::uint64_t dmaFaults = 0;     // dropped: DMA outside mapped memory
    std::uint64_t faulted = 0;       // frames whose write-backs a fault changed
    std::uint64_t split = 0;         // frames whose headers went to a header buffer
};

class ReceiveEngine {
public:
    // The engine's DMA (DeviceDma::SetQueueOwner tags a VF's queues).
    DeviceDma& Dma() { return m_dma; }

    static constexpr std::uint32_t kAnyQueue = 0xFFFFFFFFu;

    ReceiveEngine(sim::Machine& machine, PciFunction& function, registers::RxQueueRegisters& queues,
                  registers::InterruptRegisters& interrupts);
    ReceiveEngine(const ReceiveEngine&) = delete;
    ReceiveEngine& operator=(const ReceiveEngine&) = delete;

    bool Ready(std::uint32_t queue);
    // With a hash (the switch's RSS choice), every descriptor of the frame
    // carries it with status bit 12.
    RxOutcome Receive(std::uint32_t queue, const std::uint8_t* frame, std::size_t length,
                      RxTagHandling tags = RxTagHandling::StripAndReport,
                      std::optional<std::uint32_t> hash = std::nullopt);

    // The next descriptor the engine writes (meaningful while Ready).
    std::uint32_t Head(std::uint32_t queue) const { return m_queues.at(queue).head; }
    const RxQueueCounters& Counters(std::uint32_t queue) const { return m_queues.at(queue).counters; }
    RxQueueCounters Totals() const;

    void InjectFault(std::uint32_t queue, const RxWriteBackFault& fault, std::uint32_t frames = 1);
    void ClearFaults() { m_faults.clear(); }

    // The parser's tunnel table: whether a UDP destination port is a
    // programmed tunnel (VXLAN) port. Without one only NVGRE is a tunnel.
    void SetTunnelPortLookup(std::function<bool(std::uint16_t)> lookup) { m_tunnelPort = std::move(lookup); }

    // ---- what receive-side scaling reads of a frame before it picks the queue
    // The packet type the write-backs of the frame would carry (bytes 2-3).
    std::uint16_t PacketType(const std::uint8_t* frame, std::size_t length) const;
    const std::function<bool(std::uint16_t)>& TunnelPortLookup() const { return m_tunnelPort; }

private:
    struct Queue {
        bool active = false;  // the context was taken up
        std::uint64_t base = 0;
        std::uint32_t length = 0;
        std::uint32_t head = 0;
        std::uint32_t bufferSize = 0;
        std::uint32_t maxFrame = 0;
        std::uint32_t headerBuffer = 0;  // bytes; 0 without header-data split
        std::uint32_t descType = 0;
        std::uint32_t splitMode = 0;
        RxQueueCounters counters;
    };
    struct PendingFault {
        std::uint32_t queue;
        RxWriteBackFault fault;
        std::uint32_t frames;
    };

    void StatusChanged(std::uint32_t queue, bool enabled);
    bool TakeUp(std::uint32_t queue, Queue& q);
    std::optional<RxWriteBackFault> NextFault(std::uint32_t queue);

    PciFunction& m_function;
    registers::RxQueueRegisters& m_registers;
    registers::InterruptRegisters& m_interrupts;
    DeviceDma m_dma;
    std::vector<Queue> m_queues;
    std::deque<PendingFault> m_faults;
    std::vector<std::uint8_t> m_scratch;  // the frame as written (tag stripped)
    std::vector<RxWriteBack> m_writeBacks;
    std::function<bool(std::uint16_t)> m_tunnelPort;
};

}  // namespace device::lan
