// The coalescing scenario of korvu-sim: two machines wired port to port; the
// first's protocol stack sends the second TCP flows through its adapter
// (large sends over IPv4 and IPv6, a tagged flow, and in the middle of the
// flow a 5-byte segment, a retransmit, a bad checksum, IP and TCP options and
// a FIN), which the second's adapter coalesces; what the second's protocol
// edge received is checked segment by segment against the frames its port
// took, tshark counts those segments, and the statistics are queried. Then
// the second's adapter starts again with header-data split, the first sends
// again, and OID_GEN_HD_SPLIT_PARAMETERS combines the headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/DemoHost.h"
#include "host/ProtocolEdge.h"
#include "ndis/ndis_types.h"

namespace host {

// What a receiver indicated of the frames its port took: each list is the
// frame of one segment (its bytes, an 802.1Q tag reported instead), or, with
// a segment count n above 1, n in-order segments of one flow in wire order
// made one: the first's headers with the IP length of them all, the last's
// acknowledgement and window, every segment's flags, a TCP checksum of 0 and
// both checksums marked invalid, then every segment's payload in turn. Every
// frame of the wire is indicated once.
struct SegmentCheck {
    bool ok = false;
    std::string error;
    std::size_t segments = 0;   // the lists' segment counts (1 when absent), summed
    std::size_t payload = 0;    // TCP payload bytes indicated
    std::size_t coalesced = 0;  // lists holding more than one segment
};
SegmentCheck CheckSegments(const std::vector<std::vector<std::uint8_t>>& wire, const std::vector<ReceivedList>& lists);

// TCP payload bytes of an untagged Ethernet frame by its own IP and TCP
// lengths (0 when it is no TCP segment or its lengths do not fit in it).
std::size_t TcpPayloadOf(const std::vector<std::uint8_t>& frame);

// The bytes of an OID_GEN_HD_SPLIT_PARAMETERS set with these combine flags.
std::vector<UCHAR> HdSplitParameters(ULONG combineFlags);

// 0 when every check held.
int RunCoalescingDemo(const DemoOptions& options, const std::string& captureDirectory,
                      const std::function<void(const std::string&)>& say);

}  // namespace host
