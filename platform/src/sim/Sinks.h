// What the machine's driver writes about itself, kept for tests and korvu-sim:
// event-log entries (the raw IO_ERROR_LOG_PACKET bytes), ETW events, trace
// lines with virtual timestamps, performance-counter instances. The platform
// calls that produce them fill these records; readers decode them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Sim.h"

namespace sim {

struct EventLogRecord {
    VTime when;
    std::string source;              // the driver or device object that wrote it
    std::vector<std::uint8_t> packet;  // the IO_ERROR_LOG_PACKET as written
};

struct EtwRecord {
    VTime when;
    std::string provider;   // provider GUID as text
    std::uint16_t id;
    std::uint8_t version, channel, level, opcode;
    std::uint16_t task;
    std::uint64_t keyword;
    std::vector<std::vector<std::uint8_t>> data;  // one entry per data descriptor
};

struct TraceRecord {
    VTime when;
    std::string context;  // the context that traced
    std::uint8_t level;   // 1 fatal ... 5 verbose; 0 for plain debug prints
    std::uint32_t flags;
    std::string text;
};

struct CounterInstance {
    std::string set;       // counter set name
    std::string instance;  // instance name
    std::uint32_t id;
    bool live;             // false once the instance or its set is gone
    std::function<std::vector<std::uint64_t>()> read;  // current values, when readable
};

class Sinks {
public:
    explicit Sinks(Machine& machine);

    void AddEventLog(EventLogRecord record);
    void AddEtw(EtwRecord record);
    void AddTrace(std::uint8_t level, std::uint32_t flags, std::string text);  // stamps time and context
    std::uint32_t AddCounterInstance(CounterInstance instance);
    void RemoveCounterInstance(std::uint32_t id);

    const std::vector<EventLogRecord>& EventLog() const { return m_eventLog; }
    const std::vector<EtwRecord>& Etw() const { return m_etw; }
    const std::vector<TraceRecord>& Traces() const { return m_traces; }
    const std::vector<CounterInstance>& Counters() const { return m_counters; }
    void Clear();

    // A listener sees every new trace line (korvu-sim prints them live).
    void OnTrace(std::function<void(const TraceRecord&)> listener);

    // Every record in time order, one readable line each ("[  1.000000123] ...").
    std::string Transcript() const;

private:
    Machine& m_machine;
    std::vector<EventLogRecord> m_eventLog;
    std::vector<EtwRecord> m_etw;
    std::vector<TraceRecord> m_traces;
    std::vector<CounterInstance> m_counters;
    std::vector<std::function<void(const TraceRecord&)>> m_traceListeners;
    std::uint32_t m_nextCounterId = 1;

    // Every record in the order it arrived, for Transcript().
    enum class EntryKind : std::uint8_t { EventLog, Etw, Trace, CounterAdded, CounterRemoved };
    struct Entry {
        EntryKind kind;
        std::size_t index;  // into the vector of its kind
        VTime when;
    };
    std::vector<Entry> m_entries;
};

// "[   12.345678901]" for a virtual time.
std::string FormatTime(VTime t);

}  // namespace sim
