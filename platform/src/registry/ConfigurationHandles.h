// The configuration handles the machine's NDIS has handed out
// (NdisOpenConfigurationEx and the subkey opens). Each handle names a
// registry key and owns every parameter, key name and address it returned;
// NdisCloseConfiguration frees them. A handle that is not open is recognised
// without reading through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Sim.h"

namespace sim {

struct ConfigurationHandle {
    std::string keyPath;  // sim::Registry path
    std::string openedBy;  // the call that opened it, for reports
    const void* owner = nullptr;  // the miniport handle it was opened for (subkeys: their parent's)
    // Memory handed out through this handle: parameters, strings, addresses.
    std::vector<std::unique_ptr<std::uint64_t[]>> blocks;

    // Zeroed memory of `bytes` bytes, aligned for any parameter field, that
    // lives as long as the handle.
    void* Allocate(std::size_t bytes);
};

class ConfigurationHandles {
public:
    explicit ConfigurationHandles(Machine& machine);

    ConfigurationHandle* Open(const std::string& keyPath, const char* call, const void* owner = nullptr);
    // nullptr when the handle is not open on this machine.
    ConfigurationHandle* Find(const void* handle) const;
    bool Close(const void* handle);

    std::size_t OpenCount() const { return m_open.size(); }
    // The handles still open for the miniport handle.
    std::size_t OpenCountOf(const void* owner) const;
    std::uint64_t OpenedTotal() const { return m_openedTotal; }
    // Reports Rule::Other once for every handle still open (the driver never
    // closed it); returns how many there were.
    std::size_t CheckLeaks(const std::string& when);

private:
    std::map<const void*, std::unique_ptr<ConfigurationHandle>> m_open;
    std::uint64_t m_openedTotal = 0;
};

}  // namespace sim
