// The RSS scenario of korvu-sim: two machines of eight processors wired port
// to port. The second's protocol edge sets the RSS parameters of its adapter
// (OID_GEN_RECEIVE_SCALE_PARAMETERS: a table of processors, the hash types
// and a key); the first's send path sends it many TCP and UDP flows; each
// list the second indicates carries the hash of its flow (computed here from
// the frame and the key) and its type, and was indicated by the DPC on the
// processor the table's entry for that hash names; the device's counters
// show the flows spread over the queues, and each queue's interrupt path.
// A second parameters set moves the queues to other processors: the next
// interrupts and indications are there. Then the second machine's adapter
// runs again with RSSv2 on its NIC switch's default vPort: one indirection
// entry moved at DISPATCH_LEVEL on the processor serving its queue is
// accepted there, one sent from a processor that does not serve it is
// answered NDIS_STATUS_NOT_ACCEPTED and applied when repeated at
// PASSIVE_LEVEL; each entry's flows are next indicated on its new
// processor. Last the second machine's adapter
// runs again on a single message in receive-hash mode, and a receive-hash
// set (OID_GEN_RECEIVE_HASH) gives every list its hash.
#pragma once

#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// 0 when every check held.
int RunRssDemo(const DemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
