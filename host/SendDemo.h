// Send runs of korvu-sim and the tests.
//
// The two-machine run: machine A's port 0 is wired to machine B's port 0,
// both adapters run, and each machine's send edge hands its adapter flows
// for the other: a TCP large send, a UDP segmentation, a TCP large send in a
// VXLAN tunnel and one in an NVGRE tunnel, checksum offloads over IPv6 and
// in an NVGRE tunnel, and a tagged frame. Every frame each port put on the wire is checked against the
// frame sent (segment count and sizes, each header field the adapter
// changes: IP lengths, IDs and checksums, TCP sequence numbers and flags,
// UDP lengths and checksums, outer headers of a tunnel, the 802.1Q tag),
// the other machine's protocol edge must have indicated those frames byte
// for byte (the tag reported instead of left in), and tshark's view of both
// captures must find every checksum good and the tag where it was asked.
// The transcript ends with the counters of each transmit and receive queue
// of the device model.
//
// The replay: every frame of a pcap file is sent in turn from an adapter
// (machine M, port P; a second machine's port P is wired to it and
// receives), each with the offloads the side file asks for it
// (SendOffloadFile.h); the transcript gives each frame's completion status,
// what went on the wire and what the other machine indicated, and the frames
// the port put on the wire are written to OUT.pcap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/DemoHost.h"
#include "host/ProtocolEdge.h"
#include "host/ReceiveBench.h"
#include "host/SendEdge.h"
#include "host/SendFrames.h"

namespace host {

// The keywords that switch on every send offload the flows ask for
// (checksums both ways for IPv4 and IPv6, LSO V1 and V2, USO, VXLAN and
// NVGRE), written into an adapter's registry key before it starts.
void EnableSendOffloads(sim::Machine& machine, const std::string& registryPath);

// One machine of a send run: its adapter ("*PriorityVLANTag" 3 and every
// send offload on, written into its registry key before it starts; the
// bench's own keywords, set before Start, are written after them), its send
// and protocol edges, and what its port took from the wire (the IP frames
// the other end sent).
struct SendStation {
    SendStation(HostMachine& machine, std::size_t port);
    HostMachine& machine;
    ReceiveBench bench;
    SendEdge& sends;
    ProtocolEdge& receives;
    std::shared_ptr<std::vector<std::vector<std::uint8_t>>> tapped;
};

// What one send gave: its completion, the frames on the wire, the lists the
// other end indicated.
struct SendOutcome {
    bool completed = false;
    SendCompletion completion;
    std::vector<std::vector<std::uint8_t>> wire;
    std::vector<ReceivedList> indicated;
};

// Sends one list from `from` to `to` and lets both run until it completes
// and the other end has received it.
SendOutcome SendOne(DemoHost& demo, SendStation& from, SendStation& to, const SendList& list);

// The other end indicated the wire's frames byte for byte, each tag
// reported instead of left in the frame; *why says where not.
bool IndicatedAsSent(const SendOutcome& out, std::string* why);

// One flow of the two-machine run.
struct SendFlow {
    std::string label;
    SendFrameSpec spec;
    std::vector<std::size_t> mdlSizes;  // how the frame lies in MDLs
    std::uint16_t tci = 0;              // an 802.1Q tag to insert (0: none)
};

// The flows the two-machine run sends each way.
std::vector<SendFlow> DemoFlows(const device::wire::MacAddress& destination, const device::wire::MacAddress& source);

// The net buffer list that sends the frame: one net buffer over MDLs of the
// sizes, with the frame's information words and the tag's 802.1Q word.
SendList ListFor(const SendFrame& frame, const std::vector<std::size_t>& mdlSizes, std::uint16_t tci);

// Whether the frames a port put on the wire are what the adapter must make
// of the frame sent with `spec`'s offload: the segments and every header
// field, with the tag `tci` (0: none) after the addresses; a failed check
// names the frame and the field.
struct WireCheck {
    bool ok = false;
    std::string error;
};
WireCheck CheckWireFrames(const SendFrame& sent, const SendFrameSpec& spec, std::uint16_t tci,
                          const std::vector<std::vector<std::uint8_t>>& wire);

// A frame without its 802.1Q tag (as a receiver that strips it indicates it).
std::vector<std::uint8_t> Untagged(const std::vector<std::uint8_t>& frame);

// tshark's view of a capture: per frame, every checksum status it gave
// (ip, tcp, udp; outer and inner), the tag, the TCP lengths and the number
// of IPv6 headers.
struct TsharkSendFrame {
    unsigned number = 0;
    std::vector<std::string> ip, tcp, udp;  // "0" bad, "1" good, "2" unverified, "3" absent
    int vlanId = -1, vlanPriority = -1;
    std::vector<unsigned> tcpLengths;  // tcp.len of each TCP header
    std::size_t ipv6Headers = 0;
};
// `decodeAs`: a tshark decode-as rule ("udp.port==4790,vxlan"), none when
// empty.
std::vector<TsharkSendFrame> TsharkSendView(const std::string& capture, std::string* error = nullptr,
                                            const std::string& decodeAs = {});
// Every checksum tshark verified is good (a UDP checksum of 0 over IPv4 is
// absent, not bad).
bool ChecksumsGood(const TsharkSendFrame& frame);

// The two-machine run; 0 when every flow went as it must both ways.
int RunSendDemo(const DemoOptions& options, const std::string& captureDirectory,
                const std::function<void(const std::string&)>& say);

struct SendReplayOptions : DemoOptions {
    std::string input;     // the pcap file sent
    std::string offloads;  // its side file ("": no offloads)
    unsigned fromMachine = 0;
    unsigned fromPort = 0;
    std::string outputPcap;  // what the sending port put on the wire
};

// The replay; 0 when every frame was sent, completed and the output
// written.
int RunSendReplay(const SendReplayOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
