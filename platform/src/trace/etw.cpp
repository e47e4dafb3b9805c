// ETW providers: registration, the sessions that enable them, and event writes
// into the machine's ETW sink.
#include <cstdio>
#include <cstring>

#include "memory/CallChecks.h"
#include "sim/FaultPlan.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace sim {

// Keeps ETW provider registrations and the sessions that enable them in the machine's EtwState,
// and turns accepted event writes into records in its sink. Registrations are keyed by handle and
// sessions by provider GUID, so either may come first: enabling calls back the providers already
// registered, and EtwRegister calls back at once when a session is waiting. A write looks up the
// registration by handle, then the session by that registration's GUID, and is filtered by level
// and keyword before a record is built.
std::string EtwGuidText(const GUID& g) {
    // The text takes 38 characters (32 hex digits, 4 dashes, 2 braces) plus the terminator, so 39
    // of the 40 bytes are used.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

EtwState::GuidKey EtwState::KeyOf(const GUID& provider) {
    GuidKey key;
    std::memcpy(key.data(), &provider, sizeof(GUID));
    return key;
}

void EtwState::EnableProvider(const GUID& provider, std::uint8_t level, std::uint64_t matchAny,
                              std::uint64_t matchAll) {
    // Stored before the callbacks run, so a callback that asks EtwProviderEnabled already sees the
    // new settings. Enabling the same GUID again replaces its session.
    m_sessions[KeyOf(provider)] = Session{level, matchAny, matchAll};
    // Copy first: a callback may register or unregister.
    auto registrations = m_registrations;
    for (auto& [handle, r] : registrations)
        if (std::memcmp(&r.provider, &provider, sizeof(GUID)) == 0 && r.callback != nullptr)
            r.callback(&provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, matchAny, matchAll, nullptr, r.context);
}

void EtwState::DisableProvider(const GUID& provider) {
    // Removed first, so a callback that checks its provider finds it disabled.
    m_sessions.erase(KeyOf(provider));
    auto registrations = m_registrations;
    for (auto& [handle, r] : registrations)
        if (std::memcmp(&r.provider, &provider, sizeof(GUID)) == 0 && r.callback != nullptr)
            r.callback(&provider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, r.context);
}

std::size_t EtwState::LiveRegistrations() const { return m_registrations.size(); }

REGHANDLE EtwState::Register(const GUID& provider, PETWENABLECALLBACK callback, void* context) {
    // Handles count up from 0x1000 and are not reused, so the 0 that EtwRegister leaves on failure
    // doesn't match a registration.
    REGHANDLE handle = m_next++;
    m_registrations[handle] = Registration{provider, callback, context};
    return handle;
}

bool EtwState::Unregister(REGHANDLE handle) { return m_registrations.erase(handle) == 1; }

const EtwState::Registration* EtwState::Find(REGHANDLE handle) const {
    auto it = m_registrations.find(handle);
    return it == m_registrations.end() ? nullptr : &it->second;
}

const EtwState::Session* EtwState::SessionFor(const GUID& provider) const {
    auto it = m_sessions.find(KeyOf(provider));
    return it == m_sessions.end() ? nullptr : &it->second;
}

namespace {

// Level 0 on either side means no level limit, and keyword 0 passes both masks. Otherwise the
// keyword needs one bit of a nonzero matchAny and every bit of matchAll. With matchAny 0x2 and
// matchAll 0x4, keyword 0x6 passes but 0x2 fails on matchAll.
bool Takes(const EtwState::Session& s, std::uint8_t level, std::uint64_t keyword) {
    if (level != 0 && s.level != 0 && level > s.level) return false;
    if (keyword == 0) return true;
    if (s.matchAny != 0 && (keyword & s.matchAny) == 0) return false;
    return (keyword & s.matchAll) == s.matchAll;
}

}  // namespace
}  // namespace sim

extern "C" {

NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                     PREGHANDLE RegHandle) {
    sim::CheckIrql("EtwRegister", sim::kPassiveLevel);
    if (ProviderId == nullptr || RegHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *RegHandle = 0;
    if (sim::ShouldFail("call:EtwRegister")) return STATUS_INSUFFICIENT_RESOURCES;
    sim::EtwState& etw = sim::CurrentMachine().State<sim::EtwState>();
    *RegHandle = etw.Register(*ProviderId, EnableCallback, CallbackContext);
    // The handle is already stored in RegHandle here, so an enable callback can use it for its
    // first checks or writes.
    if (const sim::EtwState::Session* s = etw.SessionFor(*ProviderId); s != nullptr && EnableCallback != nullptr)
        EnableCallback(ProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, s->level, s->matchAny, s->matchAll, nullptr,
                       CallbackContext);
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
    sim::CheckIrql("EtwUnregister", sim::kPassiveLevel);
    if (!sim::CurrentMachine().State<sim::EtwState>().Unregister(RegHandle)) {
        sim::Report(sim::Rule::DoubleFree, "EtwUnregister", "unknown registration handle");
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

BOOLEAN EtwProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword) {
    if (!sim::HaveSimulation()) return FALSE;
    sim::EtwState& etw = sim::CurrentMachine().State<sim::EtwState>();
    const sim::EtwState::Registration* r = etw.Find(RegHandle);
    if (r == nullptr) return FALSE;
    const sim::EtwState::Session* s = etw.SessionFor(r->provider);
    return (s != nullptr && sim::Takes(*s, Level, Keyword)) ? TRUE : FALSE;
}

BOOLEAN EtwEventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor) {
    if (EventDescriptor == nullptr) return FALSE;
    return EtwProviderEnabled(RegHandle, EventDescriptor->Level, EventDescriptor->Keyword);
}

NTSTATUS EtwWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId, ULONG UserDataCount,
                  PEVENT_DATA_DESCRIPTOR UserData) {
    sim::CheckIrql("EtwWrite", sim::kDispatchLevel);
    if (EventDescriptor == nullptr || (UserDataCount != 0 && UserData == nullptr)) return STATUS_INVALID_PARAMETER;
    sim::EtwState& etw = sim::CurrentMachine().State<sim::EtwState>();
    const sim::EtwState::Registration* r = etw.Find(RegHandle);
    // Tested apart from the enabled check, which also answers FALSE for an unknown handle and
    // would turn this error into the success below.
    if (r == nullptr) return STATUS_INVALID_HANDLE;
    // A write that no session takes is a success that leaves no record.
    if (!EtwEventEnabled(RegHandle, EventDescriptor)) return STATUS_SUCCESS;
    sim::EtwRecord record{};
    record.when = sim::Now();
    record.provider = sim::EtwGuidText(r->provider);
    record.id = EventDescriptor->Id;
    record.version = EventDescriptor->Version;
    record.channel = EventDescriptor->Channel;
    record.level = EventDescriptor->Level;
    record.opcode = EventDescriptor->Opcode;
    record.task = EventDescriptor->Task;
    record.keyword = EventDescriptor->Keyword;
    for (ULONG i = 0; i < UserDataCount; ++i) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(static_cast<ULONG_PTR>(UserData[i].Ptr));
        // A null pointer is accepted only with size 0, which adds an empty item. Failing here
        // drops the whole event, as the record reaches the sink only after the loop.
        if (bytes == nullptr && UserData[i].Size != 0) return STATUS_INVALID_PARAMETER;
        record.data.emplace_back(bytes, bytes + UserData[i].Size);
    }
    sim::CurrentMachine().State<sim::Sinks>().AddEtw(std::move(record));
    return STATUS_SUCCESS;
}

}  // extern "C"
