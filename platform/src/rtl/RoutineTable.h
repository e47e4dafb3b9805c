// The routines this machine's kernel and NDIS answer for by name
// (MmGetSystemRoutineAddress, NdisGetRoutineAddress). Tests change it to
// make the driver take its fall-backs: remove "ExAllocatePool3", raise an
// entry's minimum NDIS version, or put another function in its place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/Sim.h"

namespace sim {

enum class RoutineModule : std::uint8_t { Kernel, Ndis };

class RoutineTable {
public:
    struct Entry {
        void* address = nullptr;
        // Found only when the machine's NDIS version is at least this
        // (major << 16 | minor; 0: any).
        std::uint32_t minNdisVersion = 0;
    };

    explicit RoutineTable(Machine& machine);

    // Adds or replaces an entry.
    void Add(RoutineModule module, const std::string& name, void* address, std::uint32_t minNdisVersion = 0);
    // True when there was such an entry.
    bool Remove(RoutineModule module, const std::string& name);
    // Back to the platform's defaults.
    void Reset();

    // The address by name as the machine's look-up answers it, or nullptr.
    void* Find(RoutineModule module, const std::string& name) const;
    const Entry* Lookup(RoutineModule module, const std::string& name) const;
    std::vector<std::string> Names(RoutineModule module) const;

private:
    Machine& m_machine;
    std::map<std::string, Entry> m_tables[2];
};

}  // namespace sim
