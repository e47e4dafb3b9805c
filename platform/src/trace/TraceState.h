// Per-machine state of the tracing channels a driver writes to: the software
// trace control block (a trace session's level and flags, the in-flight
// recorder), ETW provider registrations with the sessions that enable them,
// and performance-counter sets with their instances. Tests and the host
// drive the consumer side through these records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "km/etw.h"
#include "km/pcw.h"
#include "sim/Sim.h"

namespace sim {

// ---------------------------------------------------------------- software tracing
class WppState {
public:
    explicit WppState(Machine&) {}

    // The trace session: lines at or below `level` with a flag bit in `flags`.
    // A level of 0 takes nothing.
    std::uint8_t level = TRACE_LEVEL_INFORMATION;
    std::uint32_t flags = 0xFFFFFFFFu;
    void Set(std::uint8_t newLevel, std::uint32_t newFlags) {
        level = newLevel;
        flags = newFlags;
    }

    // In-flight recorder.
    bool defaultLogAvailable = true;
    bool recorderConfigured = false;
    bool createDefaultLog = false;

    // The control block: between WppInitTracing and WppCleanupTracing.
    bool started = false;
    std::uint32_t starts = 0;
    std::uint32_t cleanups = 0;
    void* driverObject = nullptr;

    // Every line written, in order, with the trace message GUID of the source
    // file that wrote it (all zero for a line written without one). The trace
    // sink has the same lines with their time and context.
    struct Line {
        GUID messageGuid;
        std::uint8_t level;
        std::uint32_t flags;
        std::string text;
    };
    std::vector<Line> lines;
    // The last line whose text contains `text`, or nullptr.
    const Line* LastLineWith(const std::string& text) const {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->text.find(text) != std::string::npos) return &*it;
        return nullptr;
    }
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
std::string EtwGuidText(const GUID& guid);

// ---------------------------------------------------------------- ETW
class EtwState {
public:
    explicit EtwState(Machine&) {}

    // A session enables a provider by GUID, before or after it registers; a
    // registered provider's enable callback runs at once (in the caller's context).
    void EnableProvider(const GUID& provider, std::uint8_t level = TRACE_LEVEL_VERBOSE,
                        std::uint64_t matchAnyKeyword = ~0ull, std::uint64_t matchAllKeyword = 0);
    void DisableProvider(const GUID& provider);

    std::size_t LiveRegistrations() const;

    struct Session {
        std::uint8_t level = 0;
        std::uint64_t matchAny = 0;
        std::uint64_t matchAll = 0;
    };
    struct Registration {
        GUID provider;
        PETWENABLECALLBACK callback;
        void* context;
    };
    // Used by the platform calls.
    REGHANDLE Register(const GUID& provider, PETWENABLECALLBACK callback, void* context);
    bool Unregister(REGHANDLE handle);
    const Registration* Find(REGHANDLE handle) const;
    const Session* SessionFor(const GUID& provider) const;

private:
    std::map<REGHANDLE, Registration> m_registrations;
    // By the GUID's bytes: a provider's enabled check (on the data path)
    // formats nothing.
    using GuidKey = std::array<std::uint8_t, sizeof(GUID)>;
    static GuidKey KeyOf(const GUID& provider);
    std::map<GuidKey, Session> m_sessions;
    REGHANDLE m_next = 0x1000;
};

// ---------------------------------------------------------------- performance counters
struct CollectedInstance {
    std::string name;
    std::uint32_t id = 0;
    std::vector<std::uint64_t> values;  // one per counter of the set, in descriptor order
};

class PcwState {
public:
    explicit PcwState(Machine& machine) : m_machine(machine) {}
    ~PcwState();

    struct Registration {
        std::string name;
        std::vector<PCW_COUNTER_DESCRIPTOR> counters;
        PPCW_CALLBACK callback = nullptr;
        void* context = nullptr;
    };

    // The registered sets by name.
    std::vector<std::string> SetNames() const;
    std::size_t LiveRegistrations() const { return m_registrations.size(); }
    const Registration* FindSet(const std::string& name) const;

    // A consumer collects a set: the set's callback is asked for data
    // (PcwCallbackCollectData) and the standing instances are read. Nothing
    // when the set is not registered.
    std::optional<std::vector<CollectedInstance>> Collect(const std::string& setName);

    // Used by the platform calls.
    PPCW_REGISTRATION Register(Registration registration);
    bool Unregister(PPCW_REGISTRATION handle);
    PPCW_INSTANCE CreateInstance(PPCW_REGISTRATION handle, const std::string& name, std::vector<PCW_DATA> data);
    bool CloseInstance(PPCW_INSTANCE instance);
    Registration* Lookup(PPCW_REGISTRATION handle);

    // Reads counter values from data blocks as the descriptors lay them out
    // (a counter outside its block reads 0).
    static std::vector<std::uint64_t> ReadCounters(const std::vector<PCW_COUNTER_DESCRIPTOR>& counters,
                                                   const PCW_DATA* data, std::uint32_t count);

private:
    struct Instance {
        PPCW_REGISTRATION set = nullptr;
        std::string name;
        std::vector<PCW_DATA> data;
        std::uint32_t sinkId = 0;
    };
    Machine& m_machine;
    std::map<PPCW_REGISTRATION, std::unique_ptr<Registration>> m_registrations;
    std::map<PPCW_INSTANCE, std::unique_ptr<Instance>> m_instances;
};

// Text of a counted UTF-16 string as UTF-8 (unpaired surrogates become U+FFFD).
std::string TraceTextFromUtf16(const WCHAR* text, std::size_t units);

}  // namespace sim
