// The baton scheduler, the virtual clock and the Test context's driving API.
//
// Device events run in a Device context at PASSIVE_LEVEL; Device and Test
// contexts need no free processor to run at PASSIVE_LEVEL (they stand outside
// the machine's processors), every other context does.
//
// Teardown: contexts blocked in a platform idle wait (DPC, ISR and work-item
// loops, unstarted contexts) are released and unwind normally. A context
// blocked anywhere else may be inside driver code: its thread is left parked
// on its condition variable for good and detached, and the simulation's core
// state is kept (never freed) so that the parked thread stays valid until the
// process exits.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Scheduler.h"

namespace sim {

// Set on a carrier thread for as long as it runs a context, and by the Simulation constructor on
// the calling thread. It is null on other threads, which is how the free functions below notice a
// call from outside.
constinit thread_local Context* t_self = nullptr;

// Allocated by ScheduleAt and reached through both the alarm's argument and the deviceEvents map.
// It is freed by whichever comes first: the alarm firing, CancelEvent or the Simulation
// destructor. The id is the alarm's id.
struct DeviceEvent {
    Machine* machine;
    std::string name;
    std::function<void()> fn;
    std::uint64_t id;
};

namespace {

std::atomic<std::uint64_t> g_lastSeed{0};
thread_local std::uint8_t t_outsideIrql = kPassiveLevel;

std::mutex g_graveMu;
std::vector<std::unique_ptr<Simulation::Impl>>* g_graveyard = nullptr;  // never freed: parked threads use it

// Saturates at kForever, so that a huge delay means "no deadline" and does not wrap round to a
// time in the past. With a = 10 and b = kForever, b exceeds kForever - 10 and the result is
// kForever.
VTime SatAdd(VTime a, VTime b) { return b > kForever - a ? kForever : a + b; }

// The result depends on the order of the values fed in, so two runs with the same switches in
// another order get different hashes.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0x100000001B3ull;
    return h ^ (h >> 31);
}

// Seconds with nine decimals: 1,500,000,000 ns prints as "[    1.500000000]".
std::string TimeText(VTime t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "[%5" PRIu64 ".%09" PRIu64 "]", t / kNsPerSec, t % kNsPerSec);
    return buf;
}

// Body of a carrier thread, which hosts one context after another. It sleeps until it has a
// context and that context holds the baton, runs the context's function without the lock, then
// lets Finish pass the baton on.
void CarrierMain(Simulation::Impl* impl, Carrier* car) {
    std::unique_lock<std::mutex> lk(impl->mu);
    for (;;) {
        while (!car->exit && !(car->ctx && impl->current == car->ctx)) car->cv.wait(lk);
        if (car->exit) return;
        Context* ctx = car->ctx;
        ctx->started = true;
        t_self = ctx;
        // The function is moved to a local and cleared below while the lock is released and t_self
        // is still set. What the closure captured is thus destroyed as part of the context, and
        // its destructors may make calls that take the lock.
        std::function<void()> fn = std::move(ctx->fn);
        lk.unlock();
        fn();
        fn = nullptr;
        // The thread NDIS calls a miniport handler on must get it back at
        // PASSIVE_LEVEL with no spin lock held.
        if (ctx->kind == ContextKind::Thread) CheckCallbackReturn(ctx, kPassiveLevel, 0, "thread routine");
        lk.lock();
        // Finish may free ctx, so it is not touched afterwards. It may also have given this same
        // carrier its next context already; the wait condition then holds at once and the loop
        // goes straight on.
        impl->Finish(lk, ctx);
        t_self = nullptr;
        // During teardown Finish hands the baton to nobody, so the thread ends here and the
        // destructor can join it.
        if (impl->shutdown) return;
    }
}

// Runs inside FireDue with the lock held, so it does not call the event's function but spawns a
// context for it. From here on CancelEvent no longer finds the event. The context is not kept:
// Finish frees it.
void FireDeviceEvent(Simulation::Impl& impl, void* arg) {
    auto* ev = static_cast<DeviceEvent*>(arg);
    impl.deviceEvents.erase(ev->id);
    impl.SpawnLocked(ev->machine, ContextKind::Device, ev->name, std::move(ev->fn), false);
    delete ev;
}

// The calls that use this set the test mode and block the Test context, so the caller has to be
// that context itself.
Simulation::Impl& TestImpl(const char* call) {
    Context* c = Self();
    if (!c || c->kind != ContextKind::Test) FailFast(std::string("Simulation::") + call + " must be called by the Test context");
    return *c->impl;
}

}  // namespace

Simulation::Impl& SelfImpl(const char* call) {
    if (!t_self) FailFast(std::string(call) + " called outside a simulation");
    return *t_self->impl;
}

std::string IrqlName(std::uint8_t irql) {
    switch (irql) {
    case kPassiveLevel: return "PASSIVE_LEVEL";
    case kApcLevel: return "APC_LEVEL";
    case kDispatchLevel: return "DISPATCH_LEVEL";
    default: return "IRQL " + std::to_string(irql);
    }
}

// Follows the NT time-out convention in units of 100 ns: null waits for ever, zero does not wait,
// a negative value is relative to now and a positive one is an absolute system time.
VTime DeadlineFromTimeout(const Simulation::Impl& impl, const LARGE_INTEGER* timeout) {
    if (!timeout) return kForever;
    LONGLONG q = timeout->QuadPart;
    if (q == 0) return impl.now;
    if (q < 0) {
        // Negating q + 1 instead of q keeps the smallest LONGLONG from overflowing. For q = -10
        // this gives 9 + 1 = 10 units, a deadline 1000 ns from now.
        VTime units = VTime(-(q + 1)) + 1;
        // The multiplication by 100 below would wrap for larger values, so they count as no
        // deadline.
        if (units > kForever / 100) return kForever;
        return SatAdd(impl.now, units * 100);
    }
    if (q <= kSystemTimeEpoch) return impl.now;
    VTime units = VTime(q - kSystemTimeEpoch);
    if (units > kForever / 100) return kForever;
    // System time kSystemTimeEpoch corresponds to virtual time 0. An absolute time that has
    // already passed becomes now, so the deadline never lies in the past.
    return std::max(impl.now, units * 100);
}

// ---------------------------------------------------------------- Impl

Simulation::Impl::Impl(Simulation& s, SimulationOptions o)
    : self(s), options(o), wallAtAdvance(std::chrono::steady_clock::now()) {
    // One generator serves the choice of context, the choice of processor and random preemption,
    // so an additional draw in one of them shifts the later results of the others.
    rng.state = o.seed;
}

// Needs the lock held. No OS thread is made here; Handoff supplies one when the context first gets
// the baton. With keep set, the record outlives Finish, so that the caller's pointer can still be
// joined or queried.
Context* Simulation::Impl::SpawnLocked(Machine* machine, ContextKind kind, std::string name, std::function<void()> fn,
                                       bool keep) {
    auto owned = std::make_unique<Context>();
    Context* c = owned.get();
    c->impl = this;
    c->machine = machine;
    c->id = nextContextId++;
    c->kind = kind;
    c->name = std::move(name);
    c->fn = std::move(fn);
    c->keep = keep;
    c->floating = kind == ContextKind::Device || kind == ContextKind::Test;
    c->thread.Tcb.Header.Type = KOBJECT_THREAD;
    contexts.emplace(c->id, std::move(owned));
    live.push_back(c);
    quiet = false;
    return c;
}

// Ends whatever wait the context is in and makes it runnable; it does not run until Pick chooses
// it. All wait fields are cleared together, so that nothing left from this wait can end the next
// one.
void Simulation::Impl::WakeLocked(Context* c, Wake why, int index) {
    // Progress, for the never-ending-wait check, is the wake of a context blocked without a
    // deadline, outside an idle loop and not by time-out. This must be tested before wakeAt is
    // reset below.
    if (c->state == RunState::Blocked && !c->idle && c->wakeAt == kForever && why != Wake::Timeout) lastProgress = now;
    if (c->objectWaiter) {
        objectWaiters.erase(std::find(objectWaiters.begin(), objectWaiters.end(), c));
        c->objectWaiter = false;
    }
    c->ready = nullptr;
    c->wakeAt = kForever;
    c->joinTarget = nullptr;
    c->spinningOn = nullptr;
    c->waitObjects = nullptr;
    c->waitCount = 0;
    c->waitCall = nullptr;
    c->wake = why;
    c->signalIndex = index;
    c->state = RunState::Runnable;
    quiet = false;
}

// Does nothing for null or for a context that is not in IdleWaitLocked, so it cannot cut short
// another kind of wait.
void Simulation::Impl::WakeIdleLocked(Context* c) {
    if (c && c->state == RunState::Blocked && c->idle) WakeLocked(c, Wake::Ready);
}

// The first map is keyed by due time and then id, so alarms due together fire in the order they
// were added: of ids 3 and 7 both due at 500, 3 goes first. The second map finds the key again
// from the id.
std::uint64_t Simulation::Impl::AddAlarm(VTime due, AlarmFn fire, void* arg) {
    std::uint64_t id = nextAlarmId++;
    alarms.emplace(std::make_pair(due, id), Alarm{fire, arg});
    alarmDue.emplace(id, due);
    return id;
}

// False when the alarm has already fired, because FireDue drops it from both maps before calling
// it.
bool Simulation::Impl::RemoveAlarm(std::uint64_t id) {
    auto it = alarmDue.find(id);
    if (it == alarmDue.end()) return false;
    alarms.erase(std::make_pair(it->second, id));
    alarmDue.erase(it);
    return true;
}

// Alarms go first, then the waits of blocked contexts. Each alarm is copied and removed before its
// callback runs, so the callback may change the maps; an alarm it adds that is due now still fires
// in this loop.
void Simulation::Impl::FireDue() {
    while (!alarms.empty() && alarms.begin()->first.first <= now) {
        auto it = alarms.begin();
        Alarm a = it->second;
        alarmDue.erase(it->first.second);
        alarms.erase(it);
        a.fire(*this, a.arg);
    }
    // Ready predicates are evaluated here with the lock held, on the thread that is giving up the
    // baton and not on the waiter's own. They must therefore not call anything that takes the
    // lock.
    for (std::size_t i = 0; i < live.size(); ++i) {
        Context* c = live[i];
        if (c->state != RunState::Blocked) continue;
        // A deadline that has come wins over a predicate that became true at the same instant: the
        // wait ends as a time-out.
        if (c->wakeAt <= now)
            WakeLocked(c, Wake::Timeout);
        else if (c->ready && c->ready())
            WakeLocked(c, Wake::Ready);
    }
}

// Finds the context that owns each processor: the one at the highest IRQL from DISPATCH_LEVEL up,
// and among equals the one that entered first. Blocked contexts count too, so a DPC that stalls
// keeps its processor. With a DPC at 2 and an ISR at 5 on one processor, the ISR is the top.
void Simulation::Impl::ComputeTops() {
    for (auto& v : cpus)
        for (auto& p : v) p.top = nullptr;
    for (Context* c : live) {
        if (c->irql < kDispatchLevel || !c->machine) continue;
        Processor& p = cpus[c->machine->Index()][c->proc];
        if (!p.top || c->irql > p.top->irql || (c->irql == p.top->irql && c->activation < p.top->activation))
            p.top = c;
    }
    for (std::size_t m = 0; m < cpus.size(); ++m) {
        // Stays 0 when every processor of the machine has a raised context; ordinary contexts
        // below DISPATCH_LEVEL then have to wait.
        anyFree[m] = 0;
        for (auto& p : cpus[m])
            if (!p.top) {
                anyFree[m] = 1;
                break;
            }
    }
}

// Relies on the tops computed just before by ComputeTops. Contexts below DISPATCH_LEVEL never
// occupy a processor, so several of them can be eligible with a single one free.
bool Simulation::Impl::Eligible(const Context* c) const {
    if (!c->machine) return true;
    std::uint32_t m = c->machine->Index();
    const Processor& p = cpus[m][c->proc];
    if (c->irql >= kDispatchLevel) return p.top == c;
    // A context about to enter a raised IRQL may only interrupt something strictly lower. An ISR
    // gets in over a DPC, while a second DPC waits for the first to leave.
    if (c->resumeIrql >= kDispatchLevel) return !p.top || p.top->irql < c->resumeIrql;
    if (c->pinned >= 0) return !cpus[m][static_cast<std::uint32_t>(c->pinned)].top;
    return c->floating || anyFree[m];
}

// Settles the processor and IRQL of the context Pick has chosen. Below DISPATCH_LEVEL an unpinned
// context may come back on another processor after each scheduling point.
void Simulation::Impl::Resume(Context* c) {
    if (c->irql < kDispatchLevel && c->resumeIrql >= kDispatchLevel) {
        c->irql = c->resumeIrql;
        c->resumeIrql = kPassiveLevel;
        // A later entry gets a higher number and so loses ties in ComputeTops to a context already
        // there at the same IRQL.
        c->activation = ++activationSeq;
        return;
    }
    if (c->irql >= kDispatchLevel || !c->machine) return;
    auto& v = cpus[c->machine->Index()];
    if (c->pinned >= 0) {
        c->proc = static_cast<std::uint32_t>(c->pinned);
        return;
    }
    std::uint32_t free = 0;
    for (auto& p : v) free += p.top == nullptr;
    // Device and Test contexts are eligible with no processor free; they then keep the index they
    // had.
    if (free == 0) return;
    std::uint64_t k = rng.Below(free);
    for (auto& p : v) {
        if (p.top) continue;
        // Counts down over the free processors. With processor 1 of four busy and k = 2, it passes
        // 0 and 2 and takes 3.
        if (k-- == 0) {
            c->proc = p.index;
            return;
        }
    }
}

// Contexts blocked without a deadline do not count, so RunUntilIdle can succeed while worker loops
// idle or a thread waits for something that never comes.
bool Simulation::Impl::NothingPending() const {
    if (!alarms.empty()) return false;
    for (Context* c : live)
        if (c != test && c->state == RunState::Blocked && c->wakeAt != kForever) return false;
    return true;
}

bool Simulation::Impl::TestWaitsWithoutLimit() const {
    if (test->state != RunState::Blocked || test->wakeAt != kForever) return false;
    return testMode == TestMode::None || testDeadline == kForever;
}

// Asked by Pick only when no context can run at this instant, so whatever is due now has run
// before the Test context goes on.
bool Simulation::Impl::TestCondition() {
    switch (testMode) {
    case TestMode::None: return false;
    case TestMode::Settle: return true;
    case TestMode::RunFor: return now >= testDeadline;
    // The predicate itself is not called here. The Test context is woken to check it again once
    // another context has run or time has moved since the last check.
    case TestMode::RunUntil: return otherRuns != testRunsAtCheck || now != testCheckTime || now >= testDeadline;
    case TestMode::Idle:
        if (NothingPending()) {
            // Both idleness and the bound wake the Test context with Wake::Ready; this flag lets
            // RunUntilIdle tell them apart.
            testWasIdle = true;
            return true;
        }
        return now >= testDeadline;
    }
    return false;
}

VTime Simulation::Impl::NextDeadline() const {
    VTime next = alarms.empty() ? kForever : alarms.begin()->first.first;
    for (Context* c : live)
        if (c->state == RunState::Blocked) next = std::min(next, c->wakeAt);
    // In these modes the Test context blocks with wakeAt at kForever and its limit is in
    // testDeadline. Settle sets no limit, so the value left by an earlier call must not be used
    // for it.
    if (testMode != TestMode::None && testMode != TestMode::Settle && test->state == RunState::Blocked)
        next = std::min(next, testDeadline);
    return next;
}

// Text for the deadlock reports. Idle loops are left out because waiting is their normal state; a
// runnable context shows up as "no processor" because it was not eligible.
std::string Simulation::Impl::BlockedList() const {
    std::string s;
    for (Context* c : live) {
        if (c == test) continue;
        const char* what = nullptr;
        if (c->state == RunState::Blocked)
            what = c->waitCall ? c->waitCall : (c->idle ? "idle" : "wait");
        else if (c->state == RunState::Runnable)
            what = "no processor";
        if (!what || (c->idle && c->state == RunState::Blocked)) continue;
        if (!s.empty()) s += ", ";
        s += c->name + " (" + what + ")";
    }
    return s.empty() ? "no other context" : s;
}

std::string Simulation::Impl::BlockedForeverList() const {
    std::string s;
    for (Context* c : live) {
        if (c == test || c->state != RunState::Blocked || c->idle || c->wakeAt != kForever) continue;
        if (!s.empty()) s += ", ";
        s += c->name + " (" + (c->waitCall ? c->waitCall : "wait") + ")";
    }
    return s.empty() ? "no other context" : s;
}

// Reads the candidates left in scratch, so it is meaningful only right after Pick has filled it.
std::string Simulation::Impl::EligibleList() const {
    std::string s;
    for (Context* c : scratch) {
        if (!s.empty()) s += ", ";
        s += c->name;
    }
    return s;
}

// Pick may be running on another context's thread with the lock held, so the report is only stored
// here. Suspend issues it once the Test context has the baton back.
void Simulation::Impl::AbortTestWait(Rule rule, const char* call, std::string detail) {
    test->pending.set = true;
    test->pending.rule = rule;
    test->pending.call = call;
    test->pending.detail = std::move(detail);
    if (test->state == RunState::Blocked) WakeLocked(test, Wake::Aborted);
}

bool Simulation::Impl::LivelockBoundPassed() {
    if (++stepsSinceAdvance > options.livelockSteps) return true;
    // The wall clock is read only once per kWallCheckSteps steps; the mask works as a remainder
    // because that constant is a power of two.
    if ((stepsSinceAdvance & (kWallCheckSteps - 1)) != 0 || options.livelockWallMs == 0) return false;
    return std::chrono::steady_clock::now() - wallAtAdvance >= std::chrono::milliseconds(options.livelockWallMs);
}

// Chooses who gets the baton next, with the lock held; the answer can be the caller itself. Each
// round first runs what is possible now, then ends a Test wait whose condition holds, and only
// then moves the clock. After RunFor(100) at time 50, events due at 150 therefore run before the
// Test context returns.
Context* Simulation::Impl::Pick() {
    for (;;) {
        FireDue();
        ComputeTops();
        scratch.clear();
        for (Context* c : live)
            if (c->state == RunState::Runnable && Eligible(c)) scratch.push_back(c);
        if (!scratch.empty()) {
            if (LivelockBoundPassed()) {
                std::string detail = "virtual time stood still at " + TimeText(now) + " for " +
                                     std::to_string(stepsSinceAdvance) + " scheduling steps; running: " +
                                     EligibleList();
                // The count starts afresh, so a loop that continues is reported again only after
                // another full bound.
                stepsSinceAdvance = 0;
                wallAtAdvance = std::chrono::steady_clock::now();
                // A blocked Test context has its wait aborted and competes for the baton in the
                // next round. One that is merely runnable gets the report when it next runs,
                // unless another is already stored for it.
                if (test->state == RunState::Blocked) {
                    AbortTestWait(Rule::Livelock, test->waitCall ? test->waitCall : "wait", detail);
                    continue;
                }
                if (!test->pending.set) {
                    test->pending.set = true;
                    test->pending.rule = Rule::Livelock;
                    test->pending.call = "scheduler";
                    test->pending.detail = detail;
                }
            }
            Context* c = scratch[rng.Below(scratch.size())];
            Resume(c);
            if (c != test) ++otherRuns;
            return c;
        }
        if (testMode != TestMode::None && test->state == RunState::Blocked && TestCondition()) {
            WakeLocked(test, Wake::Ready);
            continue;
        }
        VTime next = NextDeadline();
        // A deadlock: no alarm, time-out or test limit is left that could change anything. If the
        // Test context is blocked, its wait is ended with a report; otherwise there is no wait to
        // abort and the process stops.
        if (next == kForever) {
            if (test->state == RunState::Blocked) {
                AbortTestWait(Rule::NeverEndingWait, test->waitCall ? test->waitCall : "wait",
                              "nothing can run and nothing is due; blocked: " + BlockedList());
                continue;
            }
            FailFast("scheduler: nothing can run and nothing is due; blocked: " + BlockedList());
        }
        // FireDue has already handled everything due by now, so a deadline that is still not later
        // means broken bookkeeping; going on could loop for ever or turn the clock back.
        if (next <= now) FailFast("scheduler: a deadline in the past is still pending");
        // Checked before each advance, on the time passed so far: a single
        // long sleep that ends a thread is no endless wait.
        if (TestWaitsWithoutLimit() && now - std::min(lastProgress, now) >= options.neverEndingWaitBound) {
            lastProgress = now;
            AbortTestWait(Rule::NeverEndingWait, test->waitCall ? test->waitCall : "wait",
                          "no context blocked without a time-out was woken or finished for " +
                              std::to_string(options.neverEndingWaitBound / kNsPerSec) +
                              " s; blocked without a time-out: " + BlockedForeverList());
            continue;
        }
        // The clock jumps straight to the next deadline, from 1000 to 5000 if nothing is due in
        // between. The next round fires what is due there.
        now = next;
        stepsSinceAdvance = 0;
        wallAtAdvance = std::chrono::steady_clock::now();
    }
}

// Makes next the holder of the baton. The caller still has the lock, so next runs only once the
// caller waits or lets go of it.
void Simulation::Impl::Handoff(Context* from, Context* next) {
    // A yield that picks the caller again is no switch and leaves the count, the hash and the log
    // unchanged.
    if (next != from) {
        ++switches;
        hash = Mix(Mix(hash, now), next->id);
        if (logOn) log.push_back(TimeText(now) + " " + next->name);
    }
    current = next;
    // True while no other context is runnable or waits on a predicate that might come true.
    // SpawnLocked and WakeLocked clear it again.
    quiet = true;
    for (const Context* c : live) {
        if (c == next) continue;
        if (c->state == RunState::Runnable || (c->state == RunState::Blocked && c->ready)) {
            quiet = false;
            break;
        }
    }
    // First run of this context: it takes a finished context's thread if one is free, otherwise a
    // new one. A new thread blocks on the lock in CarrierMain, so it cannot see the carrier before
    // ctx is set.
    if (!next->carrier) {
        Carrier* car;
        if (!idleCarriers.empty()) {
            car = idleCarriers.back();
            idleCarriers.pop_back();
        } else {
            carriers.push_back(std::make_unique<Carrier>());
            car = carriers.back().get();
            car->thread = std::thread(CarrierMain, this, car);
        }
        car->ctx = next;
        next->carrier = car;
    }
    if (next != from) next->carrier->cv.notify_one();
}

// Gives up the baton and returns when the context has it again. The caller must have set its state
// and wait fields first, since Pick judges the context by them. The result is the reason of the
// last wake, or None after a plain yield.
Wake Simulation::Impl::Suspend(std::unique_lock<std::mutex>& lk, Context* self) {
    if (shutdown) {
        WakeLocked(self, Wake::Shutdown);
        return Wake::Shutdown;
    }
    self->wake = Wake::None;
    // Only a real block ends a busy stretch. A loop that merely yields keeps its call count and is
    // still caught by the busy bound.
    if (self->state == RunState::Blocked) {
        self->callsSinceBlock = 0;
        self->busyReported = false;
        if (self == test) lastProgress = now;
    }
    Context* next = Pick();
    Handoff(self, next);
    while (current != self) {
        // Teardown releases an idle context without giving it the baton, so it must leave its loop
        // and unwind, not go on working.
        if (self->release) return Wake::Shutdown;
        self->carrier->cv.wait(lk);
    }
    // Issues a report stored by the scheduler, now on the right thread. It is cleared first and
    // the lock is dropped, because the violation handler is outside code that may call back into
    // the simulation.
    if (self->pending.set) {
        PendingReport r = std::move(self->pending);
        self->pending = PendingReport{};
        lk.unlock();
        Report(r.rule, r.call, r.detail);
        lk.lock();
    }
    return self->wake;
}

void Simulation::Impl::YieldLocked(std::unique_lock<std::mutex>& lk, Context* self) {
    self->state = RunState::Runnable;
    Suspend(lk, self);
}

Wake Simulation::Impl::BlockLocked(std::unique_lock<std::mutex>& lk, Context* self, VTime deadline, const char* call) {
    // A wait that is already over still gives other contexts a turn before it reports the
    // time-out.
    if (deadline <= now) {
        YieldLocked(lk, self);
        return Wake::Timeout;
    }
    self->state = RunState::Blocked;
    self->wakeAt = deadline;
    self->waitCall = call;
    return Suspend(lk, self);
}

// Ready means that the predicate held when it was checked. Other contexts may run before the
// caller has the baton again, so it need not still hold on return.
Wake Simulation::Impl::WaitForLocked(std::unique_lock<std::mutex>& lk, Context* self, std::function<bool()> pred,
                                     VTime deadline, const char* call) {
    if (pred()) {
        YieldLocked(lk, self);
        return Wake::Ready;
    }
    self->state = RunState::Blocked;
    self->ready = std::move(pred);
    self->wakeAt = deadline;
    self->waitCall = call;
    return Suspend(lk, self);
}

// For loops that wait for work. The idle mark lets WakeIdleLocked end the wait, keeps it out of
// the deadlock texts and lets the destructor release the thread. False means shutdown, and the
// loop has to return.
bool Simulation::Impl::IdleWaitLocked(std::unique_lock<std::mutex>& lk, Context* self, const char* call) {
    self->state = RunState::Blocked;
    self->idle = true;
    self->waitCall = call;
    Wake w = Suspend(lk, self);
    self->idle = false;
    return w != Wake::Shutdown;
}

// Runs on the ending context's own thread with the lock held. The context leaves the live list
// before Pick, so it cannot be chosen again.
void Simulation::Impl::Finish(std::unique_lock<std::mutex>& lk, Context* self, bool reuseCarrier) {
    self->state = RunState::Finished;
    if (self->kind == ContextKind::Thread || self->kind == ContextKind::SystemThread) lastProgress = now;
    SignalThreadEndLocked(*this, self);
    for (Context* c : live)
        if (c->state == RunState::Blocked && c->joinTarget == self) WakeLocked(c, Wake::Ready);
    live.erase(std::find(live.begin(), live.end(), self));
    Carrier* car = self->carrier;
    self->carrier = nullptr;
    car->ctx = nullptr;
    if (shutdown) return;
    // Returned before the handoff, so that the next context, if it has not started yet, can take
    // over this very thread.
    if (reuseCarrier) idleCarriers.push_back(car);
    Context* next = Pick();
    Handoff(self, next);
    // Frees self unless it was spawned to be kept; nothing may use the pointer after this.
    if (!self->keep) contexts.erase(self->id);
}

// ---------------------------------------------------------------- Simulation

Simulation::Simulation(SimulationOptions options) {
    if (const char* env = std::getenv("KORVU_SEED"); env && *env) {
        char* end = nullptr;
        // Base 0 accepts decimal, hexadecimal and octal, so "0x10" is seed 16. Text that does not
        // start with a number leaves the option as it was.
        std::uint64_t v = std::strtoull(env, &end, 0);
        if (end != env) options.seed = v;
    }
    if (const char* env = std::getenv("KORVU_PREEMPT"); env && *env) {
        char* end = nullptr;
        std::uint64_t v = std::strtoull(env, &end, 0);
        // Takes effect only when the caller left preemption at 0; a value set in the options
        // stays.
        if (end != env && options.preemptionOneIn == 0) options.preemptionOneIn = std::uint32_t(v);
    }
    m_impl = std::make_unique<Impl>(*this, options);
    g_lastSeed = options.seed;
    Impl& I = *m_impl;
    Context* t = I.SpawnLocked(nullptr, ContextKind::Test, "test", nullptr, true);
    t->started = true;
    // The Test context runs on the thread that constructs the simulation. Its carrier only
    // supplies the condition variable to wait on and is not in the list the destructor joins.
    t->carrier = &I.testCarrier;
    I.testCarrier.ctx = t;
    I.test = t;
    I.current = t;
    // Put back by the destructor, so that a simulation can be created while the thread already
    // belongs to another one.
    I.previousSelf = t_self;
    t_self = t;
}

Simulation::~Simulation() {
    Impl& I = *m_impl;
    bool anyParked = false;
    {
        std::unique_lock<std::mutex> lk(I.mu);
        // Set before anything is released: from now on Suspend returns at once and Finish picks no
        // successor, so the unwinding threads cannot start driver work again.
        I.shutdown = true;
        for (Context* c : I.live) {
            if (c == I.test) continue;
            // A context that never ran has no thread to end; its record goes with the core state.
            if (!c->started) continue;
            if (c->idle && c->state == RunState::Blocked) {
                c->release = true;
                c->carrier->cv.notify_one();
                continue;
            }
            c->parked = true;
            if (c->carrier) c->carrier->parked = true;
            anyParked = true;
        }
        for (auto& car : I.carriers) anyParked = anyParked || car->parked;
        for (Carrier* car : I.idleCarriers) {
            car->exit = true;
            car->cv.notify_one();
        }
    }
    // Joined without holding the lock, because a released thread needs it to get through Finish.
    for (auto& car : I.carriers) {
        bool parked;
        {
            std::lock_guard<std::mutex> g(I.mu);
            parked = car->parked;
        }
        if (parked)
            car->thread.detach();
        else if (car->thread.joinable())
            car->thread.join();
    }
    // Machine records may still report (leaks at teardown); the Test context
    // is still the current one for them.
    while (!I.machines.empty()) I.machines.pop_back();
    for (auto& [id, ev] : I.deviceEvents) delete ev;
    I.deviceEvents.clear();
    t_self = I.previousSelf;
    if (anyParked) {
        std::lock_guard<std::mutex> g(g_graveMu);
        if (!g_graveyard) g_graveyard = new std::vector<std::unique_ptr<Impl>>();
        g_graveyard->push_back(std::move(m_impl));
    }
}

std::uint64_t Simulation::Seed() const { return m_impl->options.seed; }
VTime Simulation::Now() const { return m_impl->now; }

Machine& Simulation::CreateMachine(MachineOptions options) {
    Impl& I = *m_impl;
    std::lock_guard<std::mutex> g(I.mu);
    Topology& t = options.topology;
    t.groups = std::max<std::uint16_t>(t.groups, 1);
    // A Windows processor group holds at most 64 logical processors.
    t.processorsPerGroup = std::clamp<std::uint16_t>(t.processorsPerGroup, 1, 64);
    std::uint32_t total = std::uint32_t(t.groups) * t.processorsPerGroup;
    t.numaNodes = std::uint16_t(std::clamp<std::uint32_t>(t.numaNodes, 1, total));
    auto index = std::uint32_t(I.machines.size());
    I.machines.push_back(std::make_unique<Machine>(*this, options, index));
    Machine& m = *I.machines.back();
    std::vector<Processor> cpus(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        cpus[i].index = i;
        cpus[i].group = std::uint16_t(i / t.processorsPerGroup);
        cpus[i].number = std::uint8_t(i % t.processorsPerGroup);
        // Spreads the processors evenly in blocks: 4 processors on 2 nodes give 0, 0, 1, 1, and 6
        // on 4 give 0, 0, 1, 2, 2, 3. The product is taken in 64 bits so that it cannot overflow.
        cpus[i].node = std::uint16_t(std::uint64_t(i) * t.numaNodes / total);
    }
    // Indexed by Machine::Index(), so this list and anyFree must grow in step with the list of
    // machines.
    I.cpus.push_back(std::move(cpus));
    I.anyFree.push_back(0);
    if (!I.testMachine) {
        I.testMachine = &m;
        I.test->machine = &m;
    }
    return m;
}

Machine& Simulation::GetMachine(std::uint32_t index) {
    if (index >= m_impl->machines.size()) FailFast("Simulation::GetMachine: no machine " + std::to_string(index));
    return *m_impl->machines[index];
}

std::uint32_t Simulation::MachineCount() const { return std::uint32_t(m_impl->machines.size()); }

void Simulation::RunFor(VTime ns) {
    Impl& I = TestImpl("RunFor");
    std::unique_lock<std::mutex> lk(I.mu);
    I.testMode = Impl::TestMode::RunFor;
    I.testDeadline = SatAdd(I.now, ns);
    I.test->state = RunState::Blocked;
    I.test->waitCall = "RunFor";
    I.Suspend(lk, I.test);
    // Without this reset, a later Join or Sleep by the Test context could be ended by
    // TestCondition as if it were still this call.
    I.testMode = Impl::TestMode::None;
}

bool Simulation::RunUntil(const std::function<bool()>& pred, VTime bound) {
    Impl& I = TestImpl("RunUntil");
    VTime end;
    {
        std::lock_guard<std::mutex> g(I.mu);
        end = SatAdd(I.now, bound);
    }
    for (;;) {
        // Called without the lock, so the predicate may use the platform. It is checked before the
        // bound, so one that becomes true exactly at the bound still counts.
        if (pred()) return true;
        std::unique_lock<std::mutex> lk(I.mu);
        if (I.now >= end) return false;
        I.testMode = Impl::TestMode::RunUntil;
        I.testDeadline = end;
        // The time and run count of this check; TestCondition wakes the Test context when either
        // has changed.
        I.testCheckTime = I.now;
        I.testRunsAtCheck = I.otherRuns;
        I.test->state = RunState::Blocked;
        I.test->waitCall = "RunUntil";
        Wake w = I.Suspend(lk, I.test);
        I.testMode = Impl::TestMode::None;
        // The scheduler ended the wait, so there is no point in blocking again; the predicate gets
        // a last look.
        if (w == Wake::Aborted || w == Wake::Shutdown) {
            lk.unlock();
            return pred();
        }
    }
}

bool Simulation::RunUntilIdle(VTime bound) {
    Impl& I = TestImpl("RunUntilIdle");
    std::unique_lock<std::mutex> lk(I.mu);
    I.testMode = Impl::TestMode::Idle;
    I.testDeadline = SatAdd(I.now, bound);
    I.testWasIdle = false;
    I.test->state = RunState::Blocked;
    I.test->waitCall = "RunUntilIdle";
    Wake w = I.Suspend(lk, I.test);
    I.testMode = Impl::TestMode::None;
    return w == Wake::Ready && I.testWasIdle;
}

// TestCondition is true at once in this mode, and Pick asks it before moving the clock, so the
// call returns when nothing more can run at the present time.
void Simulation::Settle() {
    Impl& I = TestImpl("Settle");
    std::unique_lock<std::mutex> lk(I.mu);
    I.testMode = Impl::TestMode::Settle;
    I.test->state = RunState::Blocked;
    I.test->waitCall = "Settle";
    I.Suspend(lk, I.test);
    I.testMode = Impl::TestMode::None;
}

Context* Simulation::Spawn(Machine& machine, ContextKind kind, const std::string& name, std::function<void()> fn) {
    Impl& I = *m_impl;
    std::lock_guard<std::mutex> g(I.mu);
    return I.SpawnLocked(&machine, kind, name, std::move(fn), true);
}

// The context's record must still exist, which holds for contexts made by Spawn. Joining a
// finished one returns after a yield; otherwise Finish finds the waiter through joinTarget.
void Simulation::Join(Context* ctx) {
    Context* self = Self();
    if (!self || self->impl != m_impl.get()) FailFast("Simulation::Join called outside the simulation");
    if (ctx == self) FailFast("Simulation::Join: a context cannot join itself (" + self->name + ")");
    Impl& I = *m_impl;
    std::unique_lock<std::mutex> lk(I.mu);
    if (ctx->state == RunState::Finished) {
        I.YieldLocked(lk, self);
        return;
    }
    self->state = RunState::Blocked;
    self->joinTarget = ctx;
    self->waitCall = "Join";
    I.Suspend(lk, self);
}

void Simulation::CallOnThread(Machine& machine, const std::string& name, const std::function<void()>& fn) {
    Context* ctx = Spawn(machine, ContextKind::Thread, name, fn);
    Join(ctx);
    // Nobody else holds the context: it goes with its call, so that calls
    // made over a long run do not pile up.
    Impl& I = *m_impl;
    std::lock_guard<std::mutex> g(I.mu);
    // Join can also return because its wait was aborted by a livelock or deadlock report; the
    // context is then still live and must not be freed.
    if (ctx->state == RunState::Finished) I.contexts.erase(ctx->id);
}

EventId Simulation::ScheduleAt(Machine& machine, VTime when, const std::string& name, std::function<void()> fn) {
    Impl& I = *m_impl;
    std::lock_guard<std::mutex> g(I.mu);
    auto* ev = new DeviceEvent{&machine, name, std::move(fn), 0};
    // A time in the past becomes now. The lock is held until the event is registered, so the alarm
    // cannot fire before the id is set.
    ev->id = I.AddAlarm(std::max(when, I.now), &FireDeviceEvent, ev);
    I.deviceEvents.emplace(ev->id, ev);
    return ev->id;
}

EventId Simulation::ScheduleAfter(Machine& machine, VTime delay, const std::string& name, std::function<void()> fn) {
    return ScheduleAt(machine, SatAdd(m_impl->now, delay), name, std::move(fn));
}

bool Simulation::CancelEvent(EventId id) {
    Impl& I = *m_impl;
    std::lock_guard<std::mutex> g(I.mu);
    auto it = I.deviceEvents.find(id);
    if (it == I.deviceEvents.end()) return false;
    // The alarm holds a raw pointer to the event, so it has to go before the event is deleted.
    I.RemoveAlarm(id);
    delete it->second;
    I.deviceEvents.erase(it);
    return true;
}

std::uint64_t Simulation::ScheduleHash() const {
    std::lock_guard<std::mutex> g(m_impl->mu);
    return m_impl->hash;
}

std::uint64_t Simulation::SwitchCount() const {
    std::lock_guard<std::mutex> g(m_impl->mu);
    return m_impl->switches;
}

void Simulation::SetScheduleLog(bool on) {
    std::lock_guard<std::mutex> g(m_impl->mu);
    m_impl->logOn = on;
}

const std::vector<std::string>& Simulation::ScheduleLog() const { return m_impl->log; }

// ---------------------------------------------------------------- the running context

Simulation& CurrentSimulation() { return SelfImpl("CurrentSimulation").self; }

bool HaveSimulation() { return t_self != nullptr; }

Machine& CurrentMachine() {
    Context* c = t_self;
    if (!c) FailFast("CurrentMachine called outside a simulation");
    Machine* m = c->kind == ContextKind::Test ? c->impl->testMachine : c->machine;
    if (!m) FailFast("CurrentMachine: the simulation has no machine yet");
    return *m;
}

Context& CurrentContext() {
    if (!t_self) FailFast("CurrentContext called outside a simulation");
    return *t_self;
}

const std::string& CurrentContextName() {
    static const std::string outside = "(outside the simulation)";
    return t_self ? t_self->name : outside;
}

ContextKind CurrentContextKind() { return t_self ? t_self->kind : ContextKind::Test; }

VTime Now() { return t_self ? t_self->impl->now : 0; }

void SetTestMachine(Machine& machine) {
    Simulation::Impl& I = SelfImpl("SetTestMachine");
    std::lock_guard<std::mutex> g(I.mu);
    I.testMachine = &machine;
    if (I.test->machine != &machine) {
        I.test->machine = &machine;
        // The old index might not exist on the new machine, which may have fewer processors.
        I.test->proc = 0;
    }
}

std::uint8_t CurrentIrql() { return t_self ? t_self->irql : t_outsideIrql; }

std::uint32_t CurrentProcessorIndex() { return t_self ? t_self->proc : 0; }

void Yield() {
    Context* c = t_self;
    if (!c || c->impl->KeepsBaton()) return;
    std::unique_lock<std::mutex> lk(c->impl->mu);
    c->impl->YieldLocked(lk, c);
}

void PinToProcessor(std::int32_t processor) {
    Context* c = t_self;
    if (!c || !c->machine) return;
    std::unique_lock<std::mutex> lk(c->impl->mu);
    const std::size_t count = c->impl->cpus[c->machine->Index()].size();
    c->pinned = processor >= 0 && static_cast<std::size_t>(processor) < count ? processor : -1;
    // At DISPATCH_LEVEL or above the context stays where it is. The pin is only noted and takes
    // effect when it next resumes below that level.
    if (c->pinned < 0 || c->irql >= kDispatchLevel || c->proc == static_cast<std::uint32_t>(c->pinned)) return;
    // Moves at its next scheduling point, taken now.
    c->impl->YieldLocked(lk, c);
}

// The context blocks with its IRQL unchanged. At DISPATCH_LEVEL or above it goes on owning its
// processor in ComputeTops, while other processors keep working.
void Stall(VTime ns) {
    Context* c = t_self;
    if (!c) return;
    std::unique_lock<std::mutex> lk(c->impl->mu);
    c->impl->BlockLocked(lk, c, SatAdd(c->impl->now, ns), "KeStallExecutionProcessor");
}

void Sleep(VTime ns) {
    Context* c = t_self;
    if (!c) return;
    // A sleep at raised IRQL is reported and then carried out all the same.
    RequireIrqlAtMost(kPassiveLevel, "Sleep");
    std::unique_lock<std::mutex> lk(c->impl->mu);
    c->impl->BlockLocked(lk, c, SatAdd(c->impl->now, ns), "Sleep");
}

// Deals with a context that has made too many platform calls without blocking. It is reported once
// per busy stretch and then made to wait a little, so that the clock can reach whatever it polls
// for.
void BusyBoundPassed(Context* c, const char* call) {
    constexpr std::uint64_t kCallsPerStall = 1024;  // then 1 us of virtual time per this many calls
    if (c->kind == ContextKind::Test) {  // drives the simulation: it waits in its own calls
        c->callsSinceBlock = 0;
        return;
    }
    const bool processorBound = c->irql >= kDispatchLevel;
    if (!c->busyReported) {
        c->busyReported = true;
        Report(processorBound ? Rule::DpcTooLong : Rule::Livelock, call,
               "more than " + std::to_string(c->impl->options.busyCalls) + " platform calls at " + IrqlName(c->irql) +
                   " without blocking; a poll that never waits" +
                   (processorBound ? " keeps processor " + std::to_string(c->proc) : std::string()));
    }
    std::unique_lock<std::mutex> lk(c->impl->mu);
    if (c->impl->shutdown) return;
    c->impl->BlockLocked(lk, c, SatAdd(c->impl->now, kNsPerUs), call);
    // Blocking has just reset both fields. They are set again so that the same loop is not
    // reported twice and stalls again after about 1024 more calls: with the default bound the
    // count resumes at 998,976.
    c->busyReported = true;
    c->callsSinceBlock = c->impl->options.busyCalls - kCallsPerStall;
}

void MaybePreempt() {
    Context* c = t_self;
    // With preemption off nothing is drawn, so these calls leave the generator's sequence alone.
    if (!c || c->impl->options.preemptionOneIn == 0) return;
    std::unique_lock<std::mutex> lk(c->impl->mu);
    if (c->impl->shutdown) return;
    if (c->impl->rng.Below(c->impl->options.preemptionOneIn) == 0) c->impl->YieldLocked(lk, c);
}

std::uint64_t LastSeed() { return g_lastSeed; }

bool RequireIrqlAtMost(std::uint8_t level, const char* call) {
    std::uint8_t irql = CurrentIrql();
    if (irql <= level) return true;
    Report(Rule::IrqlTooHigh, call, "called at " + IrqlName(irql) + "; allowed up to " + IrqlName(level));
    return false;
}

const std::string& ContextName(const Context* ctx) { return ctx->name; }
ContextKind KindOf(const Context* ctx) { return ctx->kind; }
bool ContextFinished(const Context* ctx) { return ctx->state == RunState::Finished; }

std::uintptr_t OpenHandle(void* object, std::function<void(void*)> onClose) {
    Simulation::Impl& I = SelfImpl("OpenHandle");
    std::lock_guard<std::mutex> g(I.mu);
    std::uintptr_t h = I.nextHandle;
    // Handles go up in steps of 4, as Windows handle values do, and a closed value is not handed
    // out again in this simulation.
    I.nextHandle += 4;
    I.handles.emplace(h, std::make_pair(object, std::move(onClose)));
    return h;
}

void* HandleObject(std::uintptr_t handle) {
    if (!t_self) return nullptr;
    Simulation::Impl& I = *t_self->impl;
    std::lock_guard<std::mutex> g(I.mu);
    auto it = I.handles.find(handle);
    return it == I.handles.end() ? nullptr : it->second.first;
}

bool CloseHandle(std::uintptr_t handle) {
    if (!t_self) return false;
    Simulation::Impl& I = *t_self->impl;
    std::pair<void*, std::function<void(void*)>> entry;
    {
        std::lock_guard<std::mutex> g(I.mu);
        auto it = I.handles.find(handle);
        if (it == I.handles.end()) return false;
        entry = std::move(it->second);
        // The entry is removed under the lock, so a second close finds nothing and the object is
        // closed once. The close routine runs afterwards without the lock, since it may make
        // platform calls that take it.
        I.handles.erase(it);
    }
    if (entry.second) entry.second(entry.first);
    return true;
}

// Outside a simulation the IRQL is tracked per OS thread (kernel/irql.cpp).
std::uint8_t& OutsideIrql() { return t_outsideIrql; }

}  // namespace sim
