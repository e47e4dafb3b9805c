// The embedded switch's data path: frames enter from the wire of a port and
// from the VSIs, go through the switch's forwarding (SwitchForwarding.h) and
// reach their VSIs or leave on the wire.
//
// - Each port hands every frame it takes from the wire to the switch as a
//   frame from its logical port (the function's number).
// - A frame that reaches a VSI goes to a receive queue of the VSI's function:
//   the queue a queue action names, else the VSI's first queue (its queue
//   map). When that queue takes frames (the receive engine is Ready: enabled
//   with a context) the engine writes it into the ring with the VSI's tag
//   handling; otherwise the frame goes into the VSI's delivery log (the
//   frames delivered that no queue took), kept for tests and korvu-sim, up
//   to kLogCapacity frames per VSI (older ones are counted, not kept).
// - Receive-side scaling: a frame that no queue action places, for a VSI with
//   an RSS key and a lookup table (the VSI's own, else the PF table set
//   through it; RssCommands.h), is hashed over the fields the RSS profile of
//   its packet type selects for the VSI's group (RssPipeline.h), with the
//   Toeplitz hash (RssHash.h) and the VSI's 52-byte key, and goes to the
//   VSI's queue at the ordinal table[hash mod size]; the hash goes into its
//   write-backs. A VSI without key or table, or a frame no profile of the
//   VSI covers: no hash, the first queue.
// - A VSI's send (SendFromVsi, the entry tests use until the transmit engine
//   exists) reaches the VSIs the switch loops it back to, and leaves on the
//   port's wire when the switch lets it out.
// Counters per VSI and for the switch, and the last kDecisionCapacity
// forwarding decisions (source, frame, result with the dropping rule), say
// what became of every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/SwitchForwarding.h"
#include "device/lan/ReceiveEngine.h"

namespace device::fw {

struct DeliveredFrame {
    sim::VTime when = 0;
    SwitchFrameSource source;
    std::uint16_t queue = 0;  // the queue it was meant for
    std::vector<std::uint8_t> frame;
};

struct VsiDeliveryCounters {
    std::uint64_t frames = 0;  // frames the switch delivered to the VSI
    std::uint64_t bytes = 0;
    std::uint64_t logged = 0;        // into the delivery log: no queue took them
    std::uint64_t queued = 0;        // written into a receive queue
    std::uint64_t noDescriptor = 0;  // dropped by the queue: too few descriptors
    std::uint64_t dmaFaults = 0;     // dropped by the queue: DMA outside mapped memory
    std::uint64_t logOverflow = 0;   // logged frames no longer kept
};

struct SwitchTrafficCounters {
    std::uint64_t fromWire = 0;
    std::uint64_t fromVsis = 0;
    std::uint64_t toWire = 0;
    std::uint64_t dropped = 0;    // by a drop rule or transmit VLAN pruning
    std::uint64_t malformed = 0;  // too short, or from no port or VSI of the switch
    std::uint64_t reachedNone = 0;
};

struct ForwardDecision {
    sim::VTime when = 0;
    SwitchFrameSource source;
    std::vector<std::uint8_t> frame;
    SwitchForwardResult result;
};

class SwitchDelivery {
public:
    static constexpr std::size_t kLogCapacity = 4096;
    static constexpr std::size_t kDecisionCapacity = 1024;

    explicit SwitchDelivery(Firmware& firmware);

    // A frame the port of logical port `port` took from the wire.
    SwitchForwardResult FromWire(std::uint8_t port, const std::vector<std::uint8_t>& frame);
    // A frame VSI `vsi` sends.
    SwitchForwardResult SendFromVsi(std::uint16_t vsi, const std::vector<std::uint8_t>& frame);

    // The frames delivered to VSI `vsi` that no queue took (oldest first).
    const std::deque<DeliveredFrame>& Log(std::uint16_t vsi) const;
    const VsiDeliveryCounters& Counters(std::uint16_t vsi) const;
    const std::map<std::uint16_t, VsiDeliveryCounters>& AllCounters() const { return m_counters; }
    const SwitchTrafficCounters& Traffic() const { return m_traffic; }
    const std::deque<ForwardDecision>& Decisions() const { return m_decisions; }
    void ClearLogs();

    // The RSS choices made for a VSI: frames per queue ordinal, and frames
    // whose ordinal the VSI's queue map does not have (they went to the
    // first queue).
    struct VsiRssCounters {
        std::map<std::uint8_t, std::uint64_t> byOrdinal;
        std::uint64_t outsideMap = 0;
        std::uint64_t noProfile = 0;  // no RSS profile covers the frame: no hash
    };
    const VsiRssCounters& RssCounters(std::uint16_t vsi) const;

private:
    SwitchForwardResult Pass(SwitchFrameSource source, const std::vector<std::uint8_t>& frame);
    void Deliver(std::uint16_t vsi, const SwitchForwardResult& result, SwitchFrameSource source,
                 const std::vector<std::uint8_t>& frame);

    // The hash of a frame for the VSI and its queue; none without RSS state.
    std::optional<std::uint32_t> RssChoice(std::uint16_t vsi, const SwitchVsi& target,
                                           const std::vector<std::uint8_t>& frame, std::uint16_t& queue);

    Firmware& m_firmware;
    std::map<std::uint16_t, VsiRssCounters> m_rssCounters;
    std::map<std::uint16_t, std::deque<DeliveredFrame>> m_logs;
    std::map<std::uint16_t, VsiDeliveryCounters> m_counters;
    SwitchTrafficCounters m_traffic;
    std::deque<ForwardDecision> m_decisions;
};

// Builds the data path on the firmware's switch and feeds it from every
// port (Firmware::Attach does it); a second call returns the same one.
SwitchDelivery& InstallSwitchDelivery(Firmware& firmware);
SwitchDelivery* FindSwitchDelivery(Firmware& firmware);

}  // namespace device::fw
