// The SR-IOV run of korvu-sim: one function with SR-IOV on. The virtual
// switch creates the NIC switch with two VFs, allocates both and gives each a
// vPort: the device shows their VSIs in its switch, each VF's reset ended by
// the driver (reset status 2) and each VF's vector run. The configuration
// space of VF 0 is read (its ids, BAR 0), a malicious-driver event against
// VF 1 is logged once after the next watchdog tick, OID_SRIOV_RESET_VF
// rebuilds VF 0; the vPorts and VFs go again.
#pragma once

#include <functional>
#include <string>

#include "host/OidDemo.h"

namespace host {

// 0 when every step answered as expected.
int RunSriovDemo(const OidDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
