// The machine's error-log entries: handed out by IoAllocateErrorLogEntry,
// written into the event-log sink by IoWriteErrorLogEntry or given back by
// IoFreeErrorLogEntry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim/Sim.h"

namespace sim {

class ErrorLogState {
public:
    explicit ErrorLogState(Machine&) {}

    struct Entry {
        std::unique_ptr<std::uint64_t[]> storage;  // 8-byte aligned, zeroed
        std::size_t size = 0;
        std::string source;
    };

    // Entries allocated and neither written nor freed.
    std::size_t Outstanding() const { return m_entries.size(); }
    std::uint64_t written = 0;
    std::uint64_t freed = 0;

    void* Allocate(std::size_t size, std::string source);
    // Removes and returns the entry, or an empty one when p is not outstanding.
    Entry Take(void* p);

    // The source name of an I/O object: the service name of a driver object
    // ("\Driver\qela" -> "qela"), the driver's for a device object.
    static std::string SourceOf(const void* ioObject);

private:
    std::map<void*, Entry> m_entries;
};

}  // namespace sim
