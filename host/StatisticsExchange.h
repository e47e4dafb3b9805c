// Traffic between two machines and their statistics, as korvu-sim's
// two-machine run shows them: each side's protocol edge sets the packet
// filter (directed, multicast, broadcast) and a multicast list of one group
// through the OIDs, as a protocol driver binding to the adapter does; each
// side sends the other unicast, multicast (to the listed group and to a
// group not listed) and broadcast frames through its driver; then
// OID_GEN_STATISTICS on both sides. The lines compare each side's six byte
// counters by destination type with what the other side's port took from
// the wire, and what each protocol edge was indicated: the frames the packet
// filter lets through (the unlisted group is not indicated).
#pragma once

#include <string>
#include <vector>

namespace host {

class AdapterDriver;
class HostMachine;

struct StatisticsExchange {
    std::vector<std::string> lines;
    bool agree = false;  // every byte counter matched what the other side sent
};

// Both adapters must be Running.
StatisticsExchange ExchangeAndCompareStatistics(HostMachine& a, AdapterDriver& adapterA, HostMachine& b,
                                                AdapterDriver& adapterB, unsigned ndisVersion);

}  // namespace host
