// How the machine's NDIS describes its processors, beside the topology of the
// machine (groups, processors per group, NUMA nodes): the hyper-threads per
// core and which processors are RSS processors. A NUMA node is one socket;
// core ids count cores over the whole machine.
// The processor routines that drivers look up by name are in every
// machine's routine table from the start.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Sim.h"

namespace sim {

struct ProcessorInfoSettings {
    explicit ProcessorInfoSettings(Machine&) {}

    // Processors of one core, consecutive in system-wide index order.
    std::uint32_t threadsPerCore = 1;
    // The RSS processors: `rssProcessors` (system-wide indexes, in this
    // order) when not empty; else every processor from `rssBaseProcessor` on,
    // at most `maxRssProcessors` of them (0: no limit).
    std::vector<std::uint32_t> rssProcessors;
    std::uint32_t rssBaseProcessor = 0;
    std::uint32_t maxRssProcessors = 0;
};

// The RSS processors of the current machine, system-wide indexes in order.
std::vector<std::uint32_t> RssProcessorIndexes();

}  // namespace sim
