// The driver of one virtual function, as a guest runs it: it speaks the VF
// message protocol to its PF through the VF's own mailbox queue (the ring
// registers in the VF's BAR 0 slice, the rings and buffers in guest memory
// that the machine's DMA remapping grants to the VF's requester id). It
// encodes and decodes every message, keeps what the PF told it (version,
// resources, queues, vectors, link, reset status), and sends any bytes on
// demand for the hostile cases.
//   host::VfDriver vf(machine, device, 0, 0);
//   vf.Start();
//   auto r = vf.Request(host::vfmsg::kVersion, host::VfDriver::EncodeVersion(1, 1));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "sim/Sim.h"

namespace device {
class Device;
}

namespace host {

namespace vfmsg {
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kReset = 2;
constexpr std::uint32_t kGetResources = 3;
constexpr std::uint32_t kConfigTxQueue = 4;
constexpr std::uint32_t kConfigRxQueue = 5;
constexpr std::uint32_t kConfigQueuePairs = 6;
constexpr std::uint32_t kMapVectors = 7;
constexpr std::uint32_t kEnableQueues = 8;
constexpr std::uint32_t kDisableQueues = 9;
constexpr std::uint32_t kAddMac = 10;
constexpr std::uint32_t kDelMac = 11;
constexpr std::uint32_t kAddVlan = 12;
constexpr std::uint32_t kDelVlan = 13;
constexpr std::uint32_t kPromiscuous = 14;
constexpr std::uint32_t kGetStats = 15;
constexpr std::uint32_t kLinkEvent = 17;
constexpr std::uint32_t kRdma = 20;
constexpr std::uint32_t kMapRdmaVectors = 21;
constexpr std::uint32_t kUnmapRdmaVectors = 22;
constexpr std::uint32_t kSetRssKey = 23;
constexpr std::uint32_t kSetRssLut = 24;
constexpr std::uint32_t kGetHashCaps = 25;
constexpr std::uint32_t kSetHashTypes = 26;
// Reply status values.
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kInvalidMessage = -1;
constexpr std::int32_t kFailed = -5;
// Capability bits of the resource request.
constexpr std::uint32_t kCapRdma = 1u << 1;
constexpr std::uint32_t kCapLinkSpeed = 1u << 7;
constexpr std::uint32_t kCapRssPf = 1u << 25;
constexpr std::uint16_t kNoQueue = 0xFFFF;  // an RDMA vector entry without that queue
}  // namespace vfmsg

// One message from the PF.
struct VfReply {
    std::uint32_t opcode = 0;
    std::int32_t status = 0;
    std::vector<std::uint8_t> body;
    bool error = false;  // the device flagged the slot (the body did not fit)
};

struct VfResources {
    std::uint16_t vsis = 0;
    std::uint16_t queuePairs = 0;
    std::uint16_t vectors = 0;
    std::uint32_t caps = 0;
    std::uint32_t rssKeySize = 0;
    std::uint32_t rssLutSize = 0;
    std::uint16_t vsiId = 0;
    std::uint16_t vsiQueuePairs = 0;
    std::uint32_t vsiType = 0;
    std::array<std::uint8_t, 6> mac{};
};

struct VfStats {
    std::uint64_t rxBytes = 0, rxUnicast = 0, rxMulticast = 0, rxBroadcast = 0, rxDiscards = 0;
    std::uint64_t txBytes = 0, txUnicast = 0, txMulticast = 0, txBroadcast = 0;
};

struct VfLinkEvent {
    std::uint32_t event = 0;
    std::uint32_t speed = 0;
    bool up = false;
};

struct VfTxQueue {
    std::uint16_t index = 0;
    std::uint16_t ringLength = 0;
    std::uint64_t ring = 0;
};
struct VfRxQueue {
    std::uint16_t index = 0;
    std::uint32_t ringLength = 0;
    std::uint16_t headerSize = 0;
    std::uint32_t bufferSize = 0;
    std::uint32_t maxPacket = 0;
    std::uint64_t ring = 0;
};
struct VfVectorMap {
    std::uint16_t vector = 0;
    std::uint16_t rxQueues = 0;
    std::uint16_t txQueues = 0;
};
struct VfRdmaVector {
    std::uint32_t vector = 0;
    std::uint16_t ceq = vfmsg::kNoQueue;
    std::uint16_t aeq = vfmsg::kNoQueue;
    std::uint8_t itr = 0;
};

class VfDriver {
public:
    static constexpr std::uint16_t kRingEntries = 64;  // of each mailbox ring, unless chosen
    static constexpr std::uint16_t kBufferSize = 4096;
    static constexpr std::size_t kGuestMemory = 8u << 20;

    // VF `vf` of function `function`; the VF must exist (VF Enable set).
    // `sendEntries` (2 to 1023): the size of its mailbox send ring.
    VfDriver(sim::Machine& machine, device::Device& device, std::size_t function, std::uint16_t vf,
             std::uint16_t sendEntries = kRingEntries);
    ~VfDriver();
    VfDriver(const VfDriver&) = delete;
    VfDriver& operator=(const VfDriver&) = delete;

    std::uint16_t Vf() const { return m_vf; }
    std::uint16_t Requester() const { return m_rid; }

    // Guest memory granted to the VF and its mailbox rings programmed
    // through the VF's registers; false when the VF or its BAR is missing.
    bool Start();
    // Bytes of guest memory (aligned to `align`, zeroed) and their bus
    // address; nullptr when the guest memory is used up.
    std::uint8_t* Allocate(std::size_t bytes, std::size_t align, std::uint64_t* pa);
    std::uint64_t GuestBase() const { return m_guestPa; }
    std::size_t GuestSize() const { return kGuestMemory; }

    // ---- raw: one message of any bytes; false when the send ring is full.
    bool SendRaw(std::uint32_t opcode, const std::vector<std::uint8_t>& body);
    // The next message from the PF (decoded into the state), if one came.
    std::optional<VfReply> Receive();
    // Sends and runs the simulation until the PF answers that opcode (other
    // messages meanwhile are taken too) or `bound` passes. After a reset it
    // asked for, the VF waits until the device shows the reset over and
    // programs its mailbox again (Reinitialize), as a VF's driver does.
    std::optional<VfReply> Request(std::uint32_t opcode, const std::vector<std::uint8_t>& body,
                                   sim::VTime bound = 50 * sim::kNsPerMs);
    // Messages the send ring has completed, and those the device refused.
    std::uint32_t Completed() const { return m_completed; }
    std::uint32_t Refused() const { return m_refused; }
    std::uint32_t SendHead();

    // ---- encoders of every request
    static std::vector<std::uint8_t> EncodeVersion(std::uint32_t major, std::uint32_t minor);
    static std::vector<std::uint8_t> EncodeGetResources(std::optional<std::uint32_t> caps);
    static std::vector<std::uint8_t> EncodeTxQueue(const VfTxQueue& q);
    static std::vector<std::uint8_t> EncodeRxQueue(const VfRxQueue& q);
    static std::vector<std::uint8_t> EncodeQueuePairs(const std::vector<VfTxQueue>& tx,
                                                      const std::vector<VfRxQueue>& rx);
    static std::vector<std::uint8_t> EncodeMapVectors(const std::vector<VfVectorMap>& maps);
    static std::vector<std::uint8_t> EncodeQueueSelect(std::uint32_t rxQueues, std::uint32_t txQueues);
    static std::vector<std::uint8_t> EncodeMacList(const std::vector<std::array<std::uint8_t, 6>>& macs);
    static std::vector<std::uint8_t> EncodeVlanList(const std::vector<std::uint16_t>& vlans);
    static std::vector<std::uint8_t> EncodePromiscuous(std::uint32_t flags);
    static std::vector<std::uint8_t> EncodeGetStats();
    static std::vector<std::uint8_t> EncodeMapRdmaVectors(const std::vector<VfRdmaVector>& entries);
    static std::vector<std::uint8_t> EncodeRssBytes(const std::vector<std::uint8_t>& bytes);  // 23, 24
    static std::vector<std::uint8_t> EncodeHashTypes(std::uint64_t types);

    // ---- decoders of every reply and event
    static bool DecodeVersion(const std::vector<std::uint8_t>& b, std::uint32_t* major, std::uint32_t* minor);
    static bool DecodeResources(const std::vector<std::uint8_t>& b, VfResources* r);
    static bool DecodeStats(const std::vector<std::uint8_t>& b, VfStats* s);
    static bool DecodeLinkEvent(const std::vector<std::uint8_t>& b, VfLinkEvent* e);

    // ---- what the VF keeps
    struct State {
        std::uint32_t major = 0, minor = 0;  // as the PF answered
        std::optional<VfResources> resources;
        std::vector<VfTxQueue> txQueues;  // configured and accepted
        std::vector<VfRxQueue> rxQueues;
        std::vector<VfVectorMap> vectors;
        std::uint32_t rxEnabled = 0, txEnabled = 0;
        std::optional<VfLinkEvent> link;
        std::optional<VfStats> stats;
        bool resetRequested = false;
        std::int32_t resetStatus = 1;  // status of the last reset reply (1: none yet)
        std::int32_t lastStatus = 0;
    };
    const State& Get() const { return m_state; }
    // The device's view: the VF is active (its reset is over).
    bool ResetDone() const;
    // The VF's mailbox rings read back off (a reset returned them to 0).
    bool MailboxLost();
    // After a reset: the mailbox rings programmed again from slot 0 in the
    // same memory, every receive slot armed afresh, and what the PF told
    // before forgotten (the reset's own answer excepted); false before Start.
    bool Reinitialize();

    // ---- the data queues the PF accepted (State's txQueues and rxQueues)
    // Tail registers of the VF's queue q in its BAR 0 slice.
    static constexpr std::uint32_t kTxTail = 0x0000;
    static constexpr std::uint32_t kRxTail = 0x2000;
    // Gives `count` buffers of the queue's buffer size to its receive ring
    // (at most ring length - 1 in all) and writes its tail; false for a queue
    // the PF did not accept or when the guest memory is used up.
    bool PostReceive(std::uint16_t queue, std::uint16_t count);
    // The next whole frame of the receive ring, when the device has written
    // one (its descriptors are given back to the ring).
    std::optional<std::vector<std::uint8_t>> TakeFrame(std::uint16_t queue);
    // One frame as one data descriptor (end of packet, report status) on the
    // transmit ring, and the tail written; false for a queue the PF did not
    // accept, a frame of 0 or more than kBufferSize bytes, or a full ring.
    bool Send(std::uint16_t queue, const std::vector<std::uint8_t>& frame);
    // Frames of the queue the device reported sent (done type in place).
    std::uint32_t SendsDone(std::uint16_t queue);

private:
    struct Sent {
        std::uint32_t opcode;
        std::vector<std::uint8_t> body;
    };
    void Write(std::uint32_t offset, std::uint32_t value);
    std::uint32_t Read(std::uint32_t offset);
    void Arm(std::uint16_t slot);
    void ProgramRings();
    void Reclaim();
    void Learn(const VfReply& reply);
    struct DataRing {
        std::uint8_t* ring = nullptr;
        std::uint32_t length = 0;
        std::uint32_t next = 0;   // receive: next to read; transmit: next to fill
        std::uint32_t tail = 0;   // receive: next to post
        std::uint32_t clean = 0;  // transmit: next to check for done
        std::uint32_t done = 0;
        std::vector<std::uint8_t*> buffers;
        std::vector<std::uint64_t> bufferPa;
        std::uint32_t bufferSize = 0;
    };
    DataRing* RingOf(bool receive, std::uint16_t queue);
    std::uint8_t* GuestVa(std::uint64_t pa, std::size_t bytes);

    sim::Machine& m_machine;
    device::Device& m_device;
    std::size_t m_function;
    std::uint16_t m_vf;
    std::uint16_t m_rid = 0;
    std::uint16_t m_sendEntries;
    std::vector<std::uint8_t> m_guest;
    std::uint8_t* m_guestVa = nullptr;
    std::uint64_t m_guestPa = 0;
    std::size_t m_used = 0;
    volatile void* m_bar = nullptr;
    std::uint64_t m_barSize = 0;
    // Mailbox rings in guest memory.
    std::uint8_t* m_sendRing = nullptr;
    std::uint8_t* m_receiveRing = nullptr;
    std::uint64_t m_sendPa = 0, m_receivePa = 0;
    std::vector<std::uint8_t*> m_sendBuffers, m_receiveBuffers;
    std::vector<std::uint64_t> m_sendBufferPa, m_receiveBufferPa;
    std::uint16_t m_sendNext = 0, m_sendClean = 0, m_receiveNext = 0;
    std::deque<Sent> m_sent;  // not yet answered, oldest first
    std::uint32_t m_completed = 0, m_refused = 0;
    State m_state;
    std::vector<std::pair<std::uint16_t, DataRing>> m_rxRings, m_txRings;
};

}  // namespace host
