// The verifier's records, the process-wide violation handler and fail-fast.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Scheduler.h"

namespace sim {

namespace {

std::mutex g_handlerMu;
ViolationHandler g_handler;

// Hands the violation to the installed handler, or prints it and aborts when there is none. When a
// handler returns, the caller carries on past the violation.
void Dispatch(const Violation& v) {
    ViolationHandler h;
    {
        // The lock covers only the copy. Calling the handler with the mutex held would deadlock if
        // it called SetViolationHandler, because std::mutex is not recursive.
        std::lock_guard<std::mutex> g(g_handlerMu);
        h = g_handler;
    }
    if (h) {
        h(v);
        return;
    }
    std::fprintf(stderr, "%s\n", FormatViolation(v).c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

const char* RuleName(Rule rule) {
    switch (rule) {
    case Rule::IrqlTooHigh: return "IrqlTooHigh";
    case Rule::BlockingAtDispatch: return "BlockingAtDispatch";
    case Rule::SpinLockNotHeld: return "SpinLockNotHeld";
    case Rule::SpinLockRecursion: return "SpinLockRecursion";
    case Rule::SpinLockWrongIrql: return "SpinLockWrongIrql";
    case Rule::UnbalancedIrql: return "UnbalancedIrql";
    case Rule::DpcTooLong: return "DpcTooLong";
    case Rule::DoubleFree: return "DoubleFree";
    case Rule::WrongTag: return "WrongTag";
    case Rule::PoolLeak: return "PoolLeak";
    case Rule::FreeQueuedWorkItem: return "FreeQueuedWorkItem";
    case Rule::FreeArmedTimer: return "FreeArmedTimer";
    case Rule::FreeQueuedDpc: return "FreeQueuedDpc";
    case Rule::DmaOutsideMap: return "DmaOutsideMap";
    case Rule::ListCorruption: return "ListCorruption";
    case Rule::DoubleCompletion: return "DoubleCompletion";
    case Rule::MissingCompletion: return "MissingCompletion";
    case Rule::ReceiveHeld: return "ReceiveHeld";
    case Rule::DoubleReturn: return "DoubleReturn";
    case Rule::ReturnNotIndicated: return "ReturnNotIndicated";
    case Rule::MissingReturn: return "MissingReturn";
    case Rule::NeverEndingWait: return "NeverEndingWait";
    case Rule::Livelock: return "Livelock";
    case Rule::Other: return "Other";
    // Count is the bound that Report checks against, not a rule, so it falls through to "?" like
    // an out-of-range value.
    case Rule::Count: break;
    }
    return "?";
}

const char* ContextKindName(ContextKind kind) {
    switch (kind) {
    case ContextKind::Test: return "Test";
    case ContextKind::Thread: return "Thread";
    case ContextKind::Dpc: return "Dpc";
    case ContextKind::Interrupt: return "Interrupt";
    case ContextKind::WorkItem: return "WorkItem";
    case ContextKind::SystemThread: return "SystemThread";
    case ContextKind::Device: return "Device";
    }
    return "?";
}

void Verifier::Report(Rule rule, const std::string& call, const std::string& detail) {
    auto r = static_cast<int>(rule);
    // The range test has to come first, since r indexes m_disabled. A disabled rule leaves no
    // trace at all: nothing is stored, counted or dispatched.
    if (r < 0 || r >= static_cast<int>(Rule::Count) || m_disabled[r]) return;
    Violation v{rule, CurrentContextName(), call, detail, sim::Now()};
    m_violations.push_back(v);
    // An expected rule is already stored at this point, so Count sees it, but no handler runs and
    // the process goes on.
    if (m_expected[r]) return;
    Dispatch(v);
}

void Verifier::Disable(Rule rule) { m_disabled[static_cast<int>(rule)] = true; }
void Verifier::Enable(Rule rule) { m_disabled[static_cast<int>(rule)] = false; }
bool Verifier::Enabled(Rule rule) const { return !m_disabled[static_cast<int>(rule)]; }
void Verifier::Expect(Rule rule) { m_expected[static_cast<int>(rule)] = true; }

std::size_t Verifier::Count(Rule rule) const {
    std::size_t n = 0;
    // The comparison adds 1 or 0. Expected violations are included; reports made while the rule
    // was disabled are not.
    for (const Violation& v : m_violations) n += v.rule == rule;
    return n;
}

void SetViolationHandler(ViolationHandler handler) {
    // Dispatch works on its own copy, so the previous handler may still be running after this
    // returns, and what it captured must live that long. An empty handler brings back print and
    // abort.
    std::lock_guard<std::mutex> g(g_handlerMu);
    g_handler = std::move(handler);
}

std::string FormatViolation(const Violation& v) {
    char when[40];
    // With nanosecond times, 1500000000 gives "[    1.500000000]". The zero padding of the
    // remainder matters: without it 1.000000005 would read as 1.5.
    std::snprintf(when, sizeof when, "[%5" PRIu64 ".%09" PRIu64 "]", v.when / kNsPerSec, v.when % kNsPerSec);
    std::string s = std::string(when) + " verifier: " + RuleName(v.rule) + " in " + v.call + " on context " + v.context;
    if (!v.detail.empty()) s += ": " + v.detail;
    return s;
}

void Report(Rule rule, const std::string& call, const std::string& detail) {
    Context* c = Self();
    Machine* m = nullptr;
    // A test context finds its machine through impl->testMachine, other kinds through their own
    // machine field. Either may be null, as may the context itself.
    if (c) m = c->kind == ContextKind::Test ? c->impl->testMachine : c->machine;
    if (m) {
        m->Verify().Report(rule, call, detail);
        return;
    }
    // Without a machine there is no Verifier to ask, so the violation is not recorded and Disable
    // and Expect settings have no effect on it.
    Dispatch(Violation{rule, CurrentContextName(), call, detail, sim::Now()});
}

// Does not go through Dispatch, so an installed violation handler can neither see nor stop it.
void FailFast(const std::string& why) {
    std::fprintf(stderr, "fail fast at %s on context %s: %s\n",
                 std::to_string(sim::Now()).c_str(), CurrentContextName().c_str(), why.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace sim
