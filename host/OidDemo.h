// A run of OID requests for korvu-sim and the tests: the driver loaded on a
// machine with one controller function, initialised and restarted; the
// supported-OID list by band, asked first with 4 bytes and then whole; the
// GUID list decoded; interrupt moderation queried, set off and queried; a
// handler that is still a stand-in and an OID nobody serves; sets during a
// reset (one refused, the clear-filter set waiting for the reset to end);
// halt and unload with nothing left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct OidDemoOptions {
    std::uint64_t seed = 7;
    std::string profile = "4x100G";
    std::uint32_t ndisVersion = (6u << 16) | 85u;
};

// The host of such a run: its seed, one controller of one function with
// the profile (its machine count left to the caller).
struct HostOptions;
HostOptions OneFunctionHostOptions(const OidDemoOptions& options);

// One line per step through `say`; 0 when every step went as it should and
// nothing was left behind, else 1.
int RunOidDemo(const OidDemoOptions& options, const std::function<void(const std::string&)>& say);

}  // namespace host
