// The task-offload run of korvu-sim and the tests.
//
// Machine A's port 0 is wired to machine B's port 0 and both ports capture.
// B's adapter starts with every checksum offload off, VXLAN on UDP port 4790
// and NVGRE on; the run shows the NDIS_OFFLOAD B registered (its revision and
// size by NDIS version), then, each through the OID client and checked on
// B's protocol edge:
//   - OID_TCP_OFFLOAD_PARAMETERS turning the IPv4 and TCP/IPv4 receive
//     checksums on (UDP stays off) and the NDIS_OFFLOAD it indicated; frames
//     from A's wire with bad IP, TCP and UDP checksums and good ones, each
//     marked only for an offload that is on;
//   - a promiscuous packet filter: a tagged frame for another address
//     reaches B's edge with its tag, after being dropped under the directed
//     filter;
//   - the VXLAN port moved to 4789: A's VXLAN frames to it classified as
//     tunnelled on B (inner TCP, inner checksums), those to 4790 plain UDP,
//     an NVGRE frame tunnelled; tshark decodes the tunnels in both captures.
#pragma once

#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// The two-machine run; 0 when every claim above held.
int RunOffloadDemo(const DemoOptions& options, const std::string& captureDirectory,
                   const std::function<void(const std::string&)>& say);

}  // namespace host
