// Receive runs of korvu-sim and the tests.
//
// The two-machine run: machine A's port 0 is wired to machine B's port 0
// and an endpoint on A's wire sends B a TCP, a UDP, a tagged, a bad-checksum
// and a jumbo frame; B's adapter receives them and its protocol edge records
// what it indicated; B's port captures what it took from the wire, and
// tshark's view of that capture is shown beside the edge's.
//
// The replay: every frame of a pcap file enters a port of a machine in turn
// (the simulation runs until the receive path is quiet after each); what the
// protocol edge received is written to a pcap file and to a tab-separated
// file of one row per indicated frame:
//
//   frame machine port queue processor nbl_flags ip_checksum tcp_checksum udp_checksum vlan
//
// frame: the input frame's number (from 1, as tshark numbers them);
// machine and port: where it entered; queue: the queue id of the list's
// receive filtering information (0 without VM queues); processor: the index
// of the processor the indication ran on; nbl_flags: the list's NblFlags
// (0x%08x); ip_checksum, tcp_checksum, udp_checksum: "good", "bad" or "-"
// from the list's checksum information; vlan: "id/priority" of its 802.1Q
// information, "-" without a tag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/DemoHost.h"
#include "host/ProtocolEdge.h"

namespace host {

// What tshark says of one frame of a capture.
struct TsharkFrame {
    unsigned number = 0;
    std::string ip, tcp, udp;  // "good", "bad", "-" (not checked or absent)
    int vlanId = -1;           // -1: untagged
    int vlanPriority = -1;
};

// tshark's checksum and VLAN verdicts on every frame of a capture; an
// empty list when tshark is not there or cannot read the file (*error says
// which).
std::vector<TsharkFrame> TsharkVerdicts(const std::string& capture, std::string* error = nullptr);

// The checksum verdicts and VLAN tag of one received list, in tshark's terms.
struct EdgeVerdict {
    std::string ip, tcp, udp;
    int vlanId = -1;
    int vlanPriority = -1;
};
EdgeVerdict VerdictOf(const ReceivedList& list);

// One row of the replay's table.
struct ReplayRow {
    unsigned frame = 0;  // input frame number, from 1
    unsigned machine = 0;
    unsigned port = 0;
    ReceivedList list;
};
std::string FormatReplayHeader();
std::string FormatReplayRow(const ReplayRow& row);

struct ReplayOptions : DemoOptions {
    std::string input;  // the pcap file replayed
    unsigned intoMachine = 0;
    unsigned intoPort = 0;
    std::string outputPcap;  // what the protocol edge received
    std::string outputTsv;   // one row per indicated frame
};

// The replay; 0 when every frame was fed and both files written.
int RunReceiveReplay(const ReplayOptions& options, const std::function<void(const std::string&)>& say);

// The two-machine run; 0 when every frame reached B's protocol edge as
// tshark sees it in B's capture (a jumbo frame above B's frame size is
// dropped and counted).
int RunReceiveDemo(const DemoOptions& options, const std::string& captureDirectory,
                   const std::function<void(const std::string&)>& say);

}  // namespace host
