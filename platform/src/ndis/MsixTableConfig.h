// What NDIS keeps of a miniport's MSI-X table configuration: for each
// device (miniport handle), the message every table entry was last pointed
// at through NdisMConfigMSIXTableEntry, and every call in order. A host that
// granted the messages installs `repoint` to re-point the device's own table
// entry at the message's address and data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/Sim.h"

namespace sim {

struct MsixTableConfig {
    explicit MsixTableConfig(Machine&) {}

    struct Call {
        const void* handle;
        std::uint32_t operation;
        std::uint32_t tableEntry;
        std::uint32_t message;
    };

    // Messages granted per device; a call naming a message at or beyond the
    // count is refused (NDIS_STATUS_INVALID_PARAMETER). No entry: any message.
    std::map<const void*, std::uint32_t> grantedMessages;
    // Table entry -> message, per device.
    std::map<const void*, std::map<std::uint32_t, std::uint32_t>> entries;
    std::vector<Call> calls;
    std::function<void(const void* handle, std::uint32_t tableEntry, std::uint32_t message)> repoint;

    // The message the entry was last pointed at, or -1.
    std::int64_t MessageOf(const void* handle, std::uint32_t tableEntry) const
    {
        auto device = entries.find(handle);
        if (device == entries.end()) return -1;
        auto entry = device->second.find(tableEntry);
        return entry == device->second.end() ? -1 : std::int64_t(entry->second);
    }
};

}  // namespace sim
