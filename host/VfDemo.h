// The VF run of korvu-sim: two machines wired port to port. On machine A the
// virtual switch creates the NIC switch with two VFs, each with its vPort,
// and a guest's VF driver runs on each (VfDriver.h). The first VF brings
// itself up through its mailbox: version 1.1, its resources, two queue pairs
// in its own memory, its vectors, its queues enabled and the link event that
// follows; it joins a multicast group and reads its statistics at the end.
// Machine B's protocol edge sends it a frame to its MAC, one to the group
// and one to a group it never joined; A's switch puts the first two in the
// VF's receive ring and the VF sends B one frame, which B's edge receives.
// tshark decodes both captures (A's and B's port 0) and the frames must be
// the same in both, as sent. The second VF is hostile: each refusal with the
// status of its reply, its multicast adds stopped at its share, a flood of
// its messages reported once in A's event log, a reset answered at once,
// after which it programs its mailbox again and is answered.
#pragma once

#include <functional>
#include <string>

#include "host/DemoHost.h"

namespace host {

// 0 when every step gave what it should.
int RunVfDemo(const DemoOptions& options, const std::string& captureDirectory,
              const std::function<void(const std::string&)>& say);

}  // namespace host
