// Forwarding in the firmware's embedded switch: the VSIs a frame entering
// the switch reaches, by the rules, VSI lists and VSI properties the switch
// commands hold (SwitchCommands.h). The data path of the model calls it for
// every frame it moves: a frame received from the wire enters from the
// logical port it arrived on, a frame a VSI transmits enters from that VSI.
//
// Entry: SwitchForwarding(firmware).Forward(source, frame, length), or
// ForwardFrame(firmware, source, frame, length). The frame is the bytes as
// they stand on the wire, from the destination address on; nothing beyond
// `length` is read. A frame too short for its Ethernet header (14 bytes, 18
// with a tag), from a port or VSI the switch does not have, reaches no one.
//
// What the switch reads of a frame: the destination address, one optional
// tag (TPID 0x8100 or 0x88A8, then the TCI; its low 12 bits are the VLAN
// id) and the EtherType after it; for advanced rules the headers below. An untagged frame is in VLAN 0 under TPID
// 0x8100.
//
// How the rules apply (all rules of the port's function):
// - A receive rule (element type 0) applies to frames from the wire of the
//   logical port that is its source; a transmit rule (type 1) of the
//   ethertype, ethertype-and-MAC, promiscuous and default lookups applies to
//   frames its source VSI transmits. The rules of the address lookups (MAC,
//   MAC and VLAN) name the VSI that owns the address: they apply to every
//   frame on the port, from the wire and from any of its VSIs.
// - Match words by recipe: 0 the EtherType; 1 the destination; 2 the
//   destination and the tag (TPID and VLAN id); 3 the destination's class
//   (broadcast FF:FF:FF:FF:FF:FF, multicast - group bit set, not broadcast
//   - or unicast), taken from the rule's own destination; 8 EtherType and
//   destination; 9 class and the tag (TPID and VLAN id).
// - A rule of a composed recipe (an advanced rule) carries a whole frame
//   template as its header. The words its chain looks at are field-vector
//   words {protocol id, offset} of a switch profile the recipe is mapped to
//   (the package's field vectors): each is compared under its mask at the
//   same place in the frame and in the template, both walked through outer
//   Ethernet, one tag, IPv4, UDP or GRE carrying Ethernet (NVGRE) and the
//   inner Ethernet, IPv4, UDP or TCP headers; the tunnel-flag word asks for
//   a tunnelled frame. Other recipes select nothing.
// - VLAN rules (recipe 4, pruning action) match TPID and VLAN id and name
//   the VLAN's pruning list: a VSI with receive VLAN pruning (switch flags 2
//   bit 0) gets a frame of a VLAN only when it is on that VLAN's list; a VSI
//   with transmit VLAN pruning (security flags bit 4) sends a VLAN only when
//   it is on the list; a frame it may not send goes nowhere.
// - The default rule (recipe 5) of the frame's source applies when no other
//   rule matched.
// - Actions: to a VSI, to a replication list (its members), to a queue or
//   queue group (the VSI whose queue map holds the queue), drop. A drop rule
//   that matches drops the frame for everyone. A forward action without its
//   valid bit is not a rule that forwards.
// - The firmware's LLDP receive filter (0x0A0A) hands an LLDP frame
//   (EtherType 0x88CC) from the wire to the VSIs it serves, as a matched
//   rule does.
// - A transmitted frame reaches the rules' VSIs only when the rule has its
//   loopback bit and the sending VSI allows loopback (switch flags 0x20);
//   it leaves on the wire when a matched rule has its LAN-enable bit, or
//   when no rule matched. With source pruning (switch flags 0x80) a VSI
//   never gets its own frame back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "device/firmware/Firmware.h"

namespace device::fw {

class SwitchModel;
struct SwitchVsi;

// Where a frame enters the switch.
struct SwitchFrameSource {
    enum class Kind { Port, Vsi };
    Kind kind = Kind::Port;
    std::uint16_t id = 0;  // logical port, or VSI number (10 bits)

    static SwitchFrameSource FromPort(std::uint8_t logicalPort) { return {Kind::Port, logicalPort}; }
    static SwitchFrameSource FromVsi(std::uint16_t vsiNumber) { return {Kind::Vsi, vsiNumber}; }
};

// A queue (group) a rule forwards to: the first queue and how many.
struct SwitchQueueTarget {
    std::uint16_t first = 0;
    std::uint16_t count = 1;
    bool operator==(const SwitchQueueTarget&) const = default;
};

struct SwitchForwardResult {
    std::set<std::uint16_t> vsis;  // VSI numbers the frame reaches
    // VSIs reached through a queue action, with the queue the rule names.
    std::map<std::uint16_t, SwitchQueueTarget> queues;
    bool toWire = false;     // a transmitted frame leaves on the port's wire
    bool dropped = false;    // a drop rule matched, or the sender may not send its VLAN
    bool malformed = false;  // too short for its header, or from no port or VSI of the switch
    // The index of the drop rule that dropped the frame (none: not dropped by
    // a rule, or dropped by transmit VLAN pruning).
    std::optional<std::uint16_t> dropRule;
};

class SwitchForwarding {
public:
    explicit SwitchForwarding(Firmware& firmware);

    SwitchForwardResult Forward(SwitchFrameSource source, const std::uint8_t* frame, std::size_t length);

private:
    Firmware& m_firmware;
    SwitchModel* m_model;
};

// A VSI's first receive queue by its queue map (contiguous: the first
// entry; non-contiguous: entry 0), and what its VLAN flags (bits 4:3) ask
// of a received tag: 0 strip and report, 2 strip silently, 3 (and 1) keep.
std::uint16_t FirstQueueOf(const SwitchVsi& vsi);
// The VSI's queue at an ordinal of its queue map; none beyond the map.
std::optional<std::uint16_t> QueueAtOrdinalOf(const SwitchVsi& vsi, std::uint32_t ordinal);
std::uint8_t ReceiveTagModeOf(const SwitchVsi& vsi);

// The same through the switch of `firmware` (one without switch commands
// forwards nothing).
SwitchForwardResult ForwardFrame(Firmware& firmware, SwitchFrameSource source, const std::uint8_t* frame,
                                 std::size_t length);

}  // namespace device::fw
