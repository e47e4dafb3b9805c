// The receive filters of a running adapter for korvu-sim and the tests: two
// machines whose first ports are wired together; machine A's adapter runs
// with VLAN tags on and no VLAN configured. The main VSI's rules in A's switch are
// listed, then machine B sends its probes (port address, broadcast,
// multicast, VLANs 10, 20 and 30, LLDP, pause) and a line per probe says
// which of A's VSIs got it or the rule that dropped it; then OID_GEN_VLAN_ID
// 30 on A, and the rules and the probes again. Halt and unload with nothing
// left on either machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/OidDemo.h"

namespace host {

// The settings of the OID run: seed, controller profile, NDIS version.
using FiltersDemoOptions = OidDemoOptions;

// One line per step through `say`; 0 when every step went as it should and
// nothing was left behind, else 1.
int RunFiltersDemo(const FiltersDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
