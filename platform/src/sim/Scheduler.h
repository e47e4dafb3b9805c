// Internals of the simulation core shared by the platform's kernel and NDIS
// services: contexts, processors, the baton, the clock and its alarms.
//
// Locking: all scheduler state is guarded by Impl::mu. Only the
// context holding the baton (Impl::current) executes platform or driver code;
// it takes mu for each change of scheduler state and for every baton pass.
// Never call out (driver routines, verifier reports) while holding mu.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sim.h"
#include "km/ke.h"

namespace sim {

enum class RunState : std::uint8_t { Runnable, Blocked, Finished };

// Why a blocked context was woken.
enum class Wake : std::uint8_t {
    None,       // a yield: nothing to report
    Timeout,    // its deadline passed
    Signalled,  // an object it waited on was signalled (Context::signalIndex)
    Ready,      // the condition it waited for holds
    Aborted,    // the scheduler ended a wait that could never end (a report is pending)
    Shutdown,   // the simulation is being destroyed
};

// An OS thread that runs contexts one after another.
struct Carrier {
    std::condition_variable cv;
    std::thread thread;
    Context* ctx = nullptr;  // the context it runs; nullptr while idle
    bool exit = false;
    bool parked = false;  // stays with a stack that never unwinds (PsTerminateSystemThread)
};

struct Processor {
    std::uint32_t index = 0;  // system-wide index within the machine
    std::uint16_t group = 0;
    std::uint8_t number = 0;
    std::uint16_t node = 0;
    std::deque<KDPC*> dpcQueue;
    KDPC* runningDpc = nullptr;  // whose routine the DPC context runs now
    Context* dpcContext = nullptr;
    bool dpcActive = false;  // the DPC context is out of its idle wait
    std::deque<std::function<void()>> isrQueue;
    Context* isrContext = nullptr;
    bool isrActive = false;
    Context* top = nullptr;  // scratch of the scheduler: the context that owns the processor now
};

struct PendingReport {
    bool set = false;
    Rule rule = Rule::Other;
    std::string call;
    std::string detail;
};

class Context {
public:
    Simulation::Impl* impl = nullptr;
    Machine* machine = nullptr;
    std::uint64_t id = 0;  // creation order; the only identity used in decisions
    ContextKind kind = ContextKind::Thread;
    std::string name;
    std::function<void()> fn;

    RunState state = RunState::Runnable;
    bool started = false;
    bool keep = true;       // kept until the simulation ends (Spawn hands out the pointer)
    bool floating = false;  // needs no free processor at PASSIVE_LEVEL (Test, Device)
    bool idle = false;      // blocked in a platform idle wait: released cleanly at teardown
    bool release = false;   // teardown: leave the idle wait
    bool parked = false;    // teardown: left blocked for good

    std::uint8_t irql = kPassiveLevel;
    std::uint8_t resumeIrql = kPassiveLevel;  // >= DISPATCH: resumes at this level on `proc`
    std::uint32_t proc = 0;
    std::int32_t pinned = -1;      // at PASSIVE_LEVEL runs only on this processor (-1: any)
    std::uint64_t activation = 0;  // when it began to own its processor
    std::uint32_t spinLocksHeld = 0;
    // Platform calls made since the context last blocked (a poll that never
    // waits), and whether the busy bound was reported since then.
    std::uint64_t callsSinceBlock = 0;
    bool busyReported = false;
    // A message DPC learning the vector lock of its table entry (the first
    // spin lock it takes; kernel/VectorLockWatch.cpp).
    bool learningVectorLock = false;
    const void* learningOwner = nullptr;
    std::uint32_t learningEntry = 0;

    // ---- the current wait
    VTime wakeAt = kForever;
    std::function<bool()> ready;  // evaluated by the scheduler while blocked
    Context* joinTarget = nullptr;
    KSPIN_LOCK* spinningOn = nullptr;
    void* const* waitObjects = nullptr;  // an object wait
    std::uint32_t waitCount = 0;
    bool waitAll = false;
    bool objectWaiter = false;
    const char* waitCall = nullptr;
    Wake wake = Wake::None;
    int signalIndex = -1;

    PendingReport pending;
    Carrier* carrier = nullptr;
    ETHREAD thread = {};  // KeGetCurrentThread; signalled when the context ends
    NTSTATUS exitStatus = 0;
};

using AlarmFn = void (*)(Simulation::Impl& impl, void* arg);

struct Alarm {
    AlarmFn fire;
    void* arg;
};

// splitmix64: small, fast and fully determined by its seed.
struct Rng {
    std::uint64_t state = 0;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t Below(std::uint64_t n) { return n <= 1 ? 0 : Next() % n; }
};

struct Simulation::Impl {
    enum class TestMode : std::uint8_t { None, Settle, RunFor, RunUntil, Idle };

    explicit Impl(Simulation& self, SimulationOptions options);

    Simulation& self;
    SimulationOptions options;
    std::mutex mu;
    VTime now = 0;
    Rng rng;
    bool shutdown = false;

    Context* current = nullptr;
    Context* test = nullptr;
    Carrier testCarrier;
    std::map<std::uint64_t, std::unique_ptr<Context>> contexts;  // by id
    std::vector<Context*> live;                                  // not finished, in id order
    std::vector<std::unique_ptr<Carrier>> carriers;
    std::vector<Carrier*> idleCarriers;
    std::uint64_t nextContextId = 1;
    std::uint64_t activationSeq = 0;

    std::vector<std::unique_ptr<Machine>> machines;
    std::vector<std::vector<Processor>> cpus;  // by machine index
    std::vector<char> anyFree;                 // scratch, by machine index
    Machine* testMachine = nullptr;

    std::map<std::pair<VTime, std::uint64_t>, Alarm> alarms;
    std::map<std::uint64_t, VTime> alarmDue;  // alarm id -> due time
    std::uint64_t nextAlarmId = 1;

    std::vector<Context*> objectWaiters;  // in the order their waits began
    // Nested holds of spin locks after a reported recursion, by lock.
    std::map<const KSPIN_LOCK*, std::uint32_t> nestedSpinLocks;
    // The vector locks of miniports learned so far (kernel/VectorLockWatch.cpp),
    // watched once a message DPC has run.
    struct VectorLock {
        const void* owner;
        std::uint32_t entry;
        bool ambiguous;  // first taken in the DPCs of two entries: no vector lock
    };
    std::map<const KSPIN_LOCK*, VectorLock> vectorLocks;
    bool watchingVectorLocks = false;
    std::uint32_t predWaiters = 0;

    // ---- the Test context's waits in RunFor / RunUntil / RunUntilIdle / Settle
    TestMode testMode = TestMode::None;
    VTime testDeadline = kForever;
    VTime testCheckTime = 0;
    std::uint64_t testRunsAtCheck = 0;
    bool testWasIdle = false;

    // ---- determinism records
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t switches = 0;
    std::uint64_t stepsSinceAdvance = 0;
    std::chrono::steady_clock::time_point wallAtAdvance;  // when virtual time last advanced
    static constexpr std::uint64_t kWallCheckSteps = 4096;  // steps between looks at the wall clock
    // The last time a context blocked without a time-out was woken (or a
    // thread finished), or the Test context began its wait.
    VTime lastProgress = 0;
    std::uint64_t otherRuns = 0;
    bool logOn = false;
    std::vector<std::string> log;

    std::map<std::uint64_t, struct DeviceEvent*> deviceEvents;  // by alarm id
    std::map<std::uintptr_t, std::pair<void*, std::function<void(void*)>>> handles;
    std::uintptr_t nextHandle = 0x80000004;

    std::vector<Context*> scratch;

    // ---- the uncontended forms
    std::uint32_t spinners = 0;  // contexts spinning on a spin lock
    // Set at every baton pass when no other context is runnable or waiting
    // on a condition; cleared when a context is woken or started. While it holds, a scheduling point would hand the baton
    // straight back to the context that holds it.
    bool quiet = false;
    // True when a scheduling point of the context holding the baton would
    // hand it straight back: quiet, nothing due at this instant and the
    // livelock bound not reached (the step counts toward it, as in Pick).
    // Reads and changes only what nothing but the holder of the baton
    // changes, so it needs no mu.
    bool KeepsBaton() {
        if (!quiet || shutdown || stepsSinceAdvance >= options.livelockSteps) return false;
        // Each wall-clock check of the livelock bound takes the scheduler's path.
        if (((stepsSinceAdvance + 1) & (kWallCheckSteps - 1)) == 0) return false;
        if (!alarms.empty() && alarms.begin()->first.first <= now) return false;
        ++stepsSinceAdvance;
        return true;
    }
    Context* previousSelf = nullptr;  // of the thread that made the simulation

    // ---- all of the following need mu held
    Context* SpawnLocked(Machine* machine, ContextKind kind, std::string name, std::function<void()> fn, bool keep);
    // Gives the baton away according to self->state (set by the caller) and
    // returns once self holds it again. Reports a pending violation of self
    // (with mu released for the report).
    Wake Suspend(std::unique_lock<std::mutex>& lk, Context* self);
    void YieldLocked(std::unique_lock<std::mutex>& lk, Context* self);
    Wake BlockLocked(std::unique_lock<std::mutex>& lk, Context* self, VTime deadline, const char* call);
    Wake WaitForLocked(std::unique_lock<std::mutex>& lk, Context* self, std::function<bool()> pred, VTime deadline,
                       const char* call);
    // A platform idle wait (DPC, ISR, worker loops): false at teardown.
    bool IdleWaitLocked(std::unique_lock<std::mutex>& lk, Context* self, const char* call);
    void WakeLocked(Context* c, Wake why, int index = -1);
    void WakeIdleLocked(Context* c);
    // Ends self and passes the baton on; its carrier goes back to the pool
    // unless reuseCarrier is false.
    void Finish(std::unique_lock<std::mutex>& lk, Context* self, bool reuseCarrier = true);

    std::uint64_t AddAlarm(VTime due, AlarmFn fire, void* arg);
    bool RemoveAlarm(std::uint64_t id);

    Processor& Cpu(Machine& machine, std::uint32_t index) { return cpus[machine.Index()][index]; }
    std::vector<Processor>& Cpus(Machine& machine) { return cpus[machine.Index()]; }

    // ---- the scheduler
    Context* Pick();
    // Counts a scheduling step without any advance of virtual time; true when
    // the livelock bound (steps or wall time) is passed.
    bool LivelockBoundPassed();
    void FireDue();
    void ComputeTops();
    bool Eligible(const Context* c) const;
    void Resume(Context* c);
    bool TestCondition();
    VTime NextDeadline() const;
    bool NothingPending() const;
    // The Test context waits without a limit of its own.
    bool TestWaitsWithoutLimit() const;
    void Handoff(Context* from, Context* next);
    void AbortTestWait(Rule rule, const char* call, std::string detail);
    std::string BlockedList() const;
    std::string BlockedForeverList() const;
    std::string EligibleList() const;
};

extern constinit thread_local Context* t_self;

inline Context* Self() { return t_self; }

// Past the bound of platform calls without blocking: reports the busy context
// once and lets the time its loop takes pass.
void BusyBoundPassed(Context* c, const char* call);
// A platform call that does not block (an interlocked operation, a register
// access): counted toward the context's busy bound.
inline void CountBusyCall(Context* c, const char* call) {
    if (c != nullptr && ++c->callsSinceBlock > c->impl->options.busyCalls) BusyBoundPassed(c, call);
}

// The running context's simulation internals; FailFast outside a simulation.
Simulation::Impl& SelfImpl(const char* call);

// Hooks of the kernel services into the core (implemented in platform/src/kernel).
void SignalThreadEndLocked(Simulation::Impl& impl, Context* ctx);  // the thread object is signalled
// After a routine returned: reports UnbalancedIrql when the IRQL or the spin
// locks held differ from those it was entered with (mu not held).
void CheckCallbackReturn(Context* self, std::uint8_t irql, std::uint32_t spinLocks, const char* what);
void DpcLoop(Processor* p);
void IsrLoop(Processor* p);

// Queues a DPC on a processor of `machine` and wakes its DPC context (mu held).
bool InsertDpcLocked(Simulation::Impl& impl, Machine& machine, std::uint32_t processor, KDPC* dpc, PVOID arg1,
                     PVOID arg2);
// Queues an ISR run on a processor of `machine` (mu held).
void QueueInterruptLocked(Simulation::Impl& impl, Machine& machine, std::uint32_t processor,
                          std::function<void()> isr);

// Nanoseconds for a kernel timeout (100-ns units, negative relative, positive
// absolute system time); kForever for NULL.
VTime DeadlineFromTimeout(const Simulation::Impl& impl, const LARGE_INTEGER* timeout);
constexpr LONGLONG kSystemTimeEpoch = 133485408000000000LL;  // 2024-01-01 00:00:00 UTC in 100 ns since 1601

std::string IrqlName(std::uint8_t irql);

// The IRQL of an OS thread that is no context of any simulation.
std::uint8_t& OutsideIrql();

}  // namespace sim
