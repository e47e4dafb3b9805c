// The task-offload run of korvu-sim and the tests.
//
// Machine A's port 0 is wired to machine B's port 0 and both ports capture.
// A's adapter runs with every send offload on and sends everything below
// through its own send path (net buffer lists from its send edge, with the
// checksum, large-send and encapsulation information words). B's adapter
// starts with every checksum offload off, VXLAN on UDP port 4790 and NVGRE
// on; the run shows the NDIS_OFFLOAD B registered (its revision and size by
// NDIS version), then, each through the OID client and checked on B's
// protocol edge:
//   - OID_TCP_OFFLOAD_PARAMETERS turning the IPv4 and TCP/IPv4 receive
//     checksums on (UDP stays off) and the NDIS_OFFLOAD it indicated; frames
//     with bad IP, TCP and UDP checksums and good ones, sent as they are,
//     each marked only for an offload that is on;
//   - the packet filter, with B in VLAN 30: frames for another address (one
//     tagged by A's adapter) and a frame for B in VLAN 42 are dropped under
//     the directed filter, reach B's edge in promiscuous mode (VLAN pruning
//     off; the tag reported in the list's 802.1Q information) and are
//     dropped again once the filter is back;
//   - the VXLAN port moved to 4789: A's VXLAN flows (an inner TCP checksum,
//     inner IPv4 and IPv6 TCP large sends) classified as tunnels on B with
//     their inner checksums good, those to the old port plain UDP; NVGRE
//     flows (an inner IPv6 TCP checksum, inner IPv4 and IPv6 TCP large
//     sends) tunnelled;
//   - every frame A's adapter put on the wire is what it must make of the
//     frame sent; each list B indicated has the transport, checksum
//     verdicts and tag tshark gives that frame in A's capture; tshark
//     decodes each tunnel in both captures, inner checksums good.
#pragma once

#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// The two-machine run; 0 when every claim above held.
int RunOffloadDemo(const DemoOptions& options, const std::string& captureDirectory,
                   const std::function<void(const std::string&)>& say);

}  // namespace host
