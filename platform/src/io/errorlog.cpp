// Error-log entries: allocation, write into the event-log sink, and a check of
// the packet's insertion strings against the entry it was written into.
#include <cstring>

#include "io/ErrorLogState.h"
#include "km/iomgr.h"
#include "memory/CallChecks.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace sim {

// The size is rounded up to whole 64-bit words for the storage, while the entry keeps the size
// asked for. For 50 bytes, (50 + 7) / 8 gives 7 words, or 56 bytes, but later checks and the
// logged packet use 50.
void* ErrorLogState::Allocate(std::size_t size, std::string source) {
    Entry entry;
    entry.storage.reset(new std::uint64_t[(size + 7) / 8]());
    entry.size = size;
    entry.source = std::move(source);
    // Read before the entry is moved into the map, which leaves entry.storage null. The move does
    // not relocate the heap block, so p stays valid as the key.
    void* p = entry.storage.get();
    m_entries.emplace(p, std::move(entry));
    return p;
}

// Ownership passes to the caller, and the memory is freed when the returned entry is destroyed. A
// second call with the same pointer finds nothing and returns null storage, which is what both
// callers test.
ErrorLogState::Entry ErrorLogState::Take(void* p) {
    auto it = m_entries.find(p);
    if (it == m_entries.end()) return {};
    Entry entry = std::move(it->second);
    m_entries.erase(it);
    return entry;
}

std::string ErrorLogState::SourceOf(const void* ioObject) {
    const auto* driver = static_cast<const DRIVER_OBJECT*>(ioObject);
    // The object is viewed as a driver object before its kind is known, which relies on Type lying
    // at the same place in both structures.
    if (driver != nullptr && driver->Type == IO_TYPE_DEVICE)
        driver = static_cast<const DEVICE_OBJECT*>(ioObject)->DriverObject;
    if (driver == nullptr || driver->Type != IO_TYPE_DRIVER || driver->DriverName.Buffer == nullptr) return "unknown";
    // Length counts bytes: "\Driver\qela" has 12 characters and a Length of 24. The last backslash
    // is at index 7, so the name returned starts at index 8.
    std::string name = TraceTextFromUtf16(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR));
    std::size_t slash = name.find_last_of('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {

// The strings a packet announces must lie inside the entry, each terminated.
std::string CheckStrings(const std::uint8_t* bytes, std::size_t size) {
    IO_ERROR_LOG_PACKET header;
    std::memcpy(&header, bytes, sizeof header);
    // The subtraction cannot wrap, because IoAllocateErrorLogEntry refuses an entry smaller than
    // the packet structure.
    if (header.DumpDataSize > size - FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData))
        return "DumpDataSize " + std::to_string(header.DumpDataSize) + " runs past the entry";
    if (header.NumberOfStrings == 0) return {};
    std::size_t offset = header.StringOffset;
    if (offset % 2 != 0 || offset >= size) return "StringOffset " + std::to_string(offset) + " outside the entry";
    for (unsigned i = 0; i < header.NumberOfStrings; ++i) {
        for (;;) {
            // Tested before each two-byte read. In a 50-byte entry a unit at offset 48 is read,
            // and offset 50 is a fault. The next string starts right after the terminator of the
            // one before.
            if (offset + 2 > size) return "string " + std::to_string(i + 1) + " runs past the entry";
            std::uint16_t unit;
            std::memcpy(&unit, bytes + offset, 2);
            offset += 2;
            if (unit == 0) break;
        }
    }
    return {};
}

}  // namespace
}  // namespace sim

extern "C" {

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    sim::CheckIrql("IoAllocateErrorLogEntry", sim::kDispatchLevel);
    if (IoObject == nullptr) {
        sim::Report(sim::Rule::Other, "IoAllocateErrorLogEntry", "no I/O object");
        return nullptr;
    }
    // A size out of range gives null without a report, unlike a missing object.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    if (sim::ShouldFail("call:IoAllocateErrorLogEntry")) return nullptr;
    return sim::CurrentMachine().State<sim::ErrorLogState>().Allocate(EntrySize,
                                                                      sim::ErrorLogState::SourceOf(IoObject));
}

VOID IoWriteErrorLogEntry(PVOID ElEntry) {
    sim::CheckIrql("IoWriteErrorLogEntry", sim::kDispatchLevel);
    sim::ErrorLogState& log = sim::CurrentMachine().State<sim::ErrorLogState>();
    // The entry leaves the map before its content is looked at, so the caller's pointer is dead
    // after this call even when the packet is faulty.
    sim::ErrorLogState::Entry entry = log.Take(ElEntry);
    if (!entry.storage) {
        sim::Report(sim::Rule::DoubleFree, "IoWriteErrorLogEntry", "not an outstanding error-log entry");
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.storage.get());
    std::string fault = sim::CheckStrings(bytes, entry.size);
    // A bad packet is reported but still counted and logged.
    if (!fault.empty()) sim::Report(sim::Rule::Other, "IoWriteErrorLogEntry", fault);
    log.written++;
    sim::EventLogRecord record;
    record.when = sim::Now();
    record.source = entry.source;
    record.packet.assign(bytes, bytes + entry.size);
    sim::CurrentMachine().State<sim::Sinks>().AddEventLog(std::move(record));
}

VOID IoFreeErrorLogEntry(PVOID ElEntry) {
    sim::CheckIrql("IoFreeErrorLogEntry", sim::kDispatchLevel);
    sim::ErrorLogState& log = sim::CurrentMachine().State<sim::ErrorLogState>();
    // The entry taken is a temporary, so its memory is released at the end of this condition.
    if (!log.Take(ElEntry).storage) {
        sim::Report(sim::Rule::DoubleFree, "IoFreeErrorLogEntry", "not an outstanding error-log entry");
        return;
    }
    log.freed++;
}

}  // extern "C"
