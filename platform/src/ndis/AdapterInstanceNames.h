// The instance names the host gives its adapters, by miniport handle:
// NdisMQueryAdapterInstanceName answers from here.
//
//   sim::MiniportHandle handle(machine, path);
//   machine.State<sim::AdapterInstanceNames>().Set(handle, u"Korvu Ethernet Adapter #2");
//
// A name belongs to the handle it was set for: a handle without a name (or a
// handle whose record is gone) gets none.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "ndis/MiniportHandle.h"
#include "sim/Sim.h"

namespace sim {

class AdapterInstanceNames {
public:
    explicit AdapterInstanceNames(Machine&) {}

    void Set(const MiniportHandle& handle, std::u16string name) {
        m_names[&handle] = Entry{handle.registryPath, std::move(name)};
    }
    void Forget(const MiniportHandle& handle) { m_names.erase(&handle); }

    // The name of the live handle, when one was set for it.
    std::optional<std::u16string> Find(const MiniportHandle& handle) const {
        auto it = m_names.find(&handle);
        // A record at the same address with another device key is another handle.
        if (it == m_names.end() || it->second.registryPath != handle.registryPath) return std::nullopt;
        return it->second.name;
    }

private:
    struct Entry {
        std::string registryPath;
        std::u16string name;
    };
    std::map<const MiniportHandle*, Entry> m_names;
};

}  // namespace sim
