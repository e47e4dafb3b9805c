// The deterministic simulation that stands in for the machine the driver runs on.
//
// Every execution context (the NDIS calling thread, each virtual processor's
// DPC and interrupt work, I/O work-item workers, system threads, device
// events, the test itself) is an OS thread, and exactly one of them runs at a
// time: it holds the baton. The baton passes only at scheduling points. The
// virtual clock advances only when nothing can run, and then jumps to the next
// deadline. The choice among runnable contexts comes from a seeded generator.
//
// The simulation core (scheduler, clock, seed) is kept apart from per-machine
// state (processors, pool, DMA map, sinks, verifier...), so that two machines
// can share one clock and one wire.
//
// This header is the contract between the simulation core and everything
// that uses it (the platform implementation, device/, host/, tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace sim {

using VTime = std::uint64_t;  // virtual nanoseconds since the simulation started
constexpr VTime kNsPerUs = 1000;
constexpr VTime kNsPerMs = 1000 * kNsPerUs;
constexpr VTime kNsPerSec = 1000 * kNsPerMs;
constexpr VTime kForever = ~VTime(0);

constexpr std::uint8_t kPassiveLevel = 0;
constexpr std::uint8_t kApcLevel = 1;
constexpr std::uint8_t kDispatchLevel = 2;
constexpr std::uint8_t kDeviceLevel = 5;  // the DIRQL interrupts are delivered at

class Simulation;
class Machine;
class Context;

enum class ContextKind : std::uint8_t {
    Test,          // the test (or korvu-sim's main thread); holds the baton first
    Thread,        // a PASSIVE_LEVEL thread the host calls the driver on
    Dpc,           // a processor's DPC and timer-expiry work
    Interrupt,     // an ISR at DIRQL on a processor
    WorkItem,      // an I/O work-item worker at PASSIVE_LEVEL
    SystemThread,  // PsCreateSystemThread
    Device,        // an event of the device model, scheduled on the clock
};
const char* ContextKindName(ContextKind kind);

// ---------------------------------------------------------------- topology
struct Topology {
    std::uint16_t groups = 1;
    std::uint16_t processorsPerGroup = 4;
    std::uint16_t numaNodes = 1;  // processors are spread over the nodes in order
};

struct MachineOptions {
    std::string name = "host0";
    Topology topology;
    // NdisMSleep and KeDelayExecutionThread round a sleep up to a multiple of
    // this (0: exact).
    VTime sleepGranularity = 0;
};

struct SimulationOptions {
    std::uint64_t seed = 1;  // replaced by $KORVU_SEED when that is set
    // Extra scheduling points at spin-lock release and interlocked operations,
    // taken with probability 1/preemptionOneIn (0: off; replaced by
    // $KORVU_PREEMPT when that is set).
    std::uint32_t preemptionOneIn = 0;
    // Scheduling steps without any advance of virtual time after which the
    // simulation reports a livelock (a few seconds of wall time).
    std::uint64_t livelockSteps = 2'000'000;
    // ... or wall time without any advance of virtual time (0: no bound,
    // the default). A bound in wall time makes a run depend on how loaded
    // the machine is (a bring-up builds every receive queue's packets at one
    // instant of virtual time), so only a caller that wants one sets it; the
    // step bound alone is the same on every run of a seed.
    std::uint64_t livelockWallMs = 0;
    // Platform calls that do not block (interlocked operations, register
    // accesses) a context may make without blocking before it is reported: a
    // DPC or ISR with DpcTooLong, any other context with Livelock. Past the
    // bound the loop's calls take virtual time, so that what it waits for
    // can come.
    std::uint64_t busyCalls = 1'000'000;
    // Virtual time for which the Test context may wait without a time-out
    // while no context blocked without one is woken and no thread finishes
    // (timers, sleeps and polls may go on), before its wait is ended with a
    // NeverEndingWait report.
    VTime neverEndingWaitBound = 3600 * kNsPerSec;
};

// ---------------------------------------------------------------- verifier
enum class Rule : std::uint8_t {
    IrqlTooHigh,         // a platform call made above the IRQL it allows
    BlockingAtDispatch,  // a blocking wait at DISPATCH_LEVEL or above
    SpinLockNotHeld,     // release of a spin lock that is not held
    SpinLockRecursion,   // re-acquire of a spin lock already held on this processor
    SpinLockWrongIrql,   // release at an IRQL other than the one the lock needs
    UnbalancedIrql,      // a callback returned at another IRQL than it was entered at
    DpcTooLong,          // a DPC or ISR kept its processor longer than the bound
    DoubleFree,          // pool or shared memory freed twice
    WrongTag,            // pool freed with a tag other than its own
    PoolLeak,            // pool still allocated at driver unload
    FreeQueuedWorkItem,  // an I/O work item freed while queued or running
    FreeArmedTimer,      // a timer freed while armed (or memory holding one)
    FreeQueuedDpc,       // memory holding a queued DPC freed
    DmaOutsideMap,       // the device touched memory outside mapped shared memory
    ListCorruption,      // a LIST_ENTRY unlink found broken links
    DoubleCompletion,    // a send, OID or reset completed twice
    MissingCompletion,   // a send, OID or reset never completed
    ReceiveHeld,         // a received list the protocol holds taken back, or one indicated with
                         // NDIS_RECEIVE_FLAGS_RESOURCES kept by the protocol after the indication
    DoubleReturn,        // a received list returned twice
    ReturnNotIndicated,  // a list returned that was never indicated
    MissingReturn,       // an indicated list never returned by the adapter's halt
    NeverEndingWait,     // a wait without limit that nothing will ever end
    Livelock,            // contexts keep running while virtual time stands still
    Other,
    Count
};
const char* RuleName(Rule rule);

struct Violation {
    Rule rule;
    std::string context;  // the context that made the call
    std::string call;     // the platform call or operation
    std::string detail;
    VTime when;
};

// One verifier per machine. A violation is recorded; unless the test said it
// expects that rule, it is also passed to the process-wide handler, which in
// tests fails the running test and elsewhere prints it and aborts.
class Verifier {
public:
    void Report(Rule rule, const std::string& call, const std::string& detail);
    void Disable(Rule rule);  // a test turns one rule off on purpose
    void Enable(Rule rule);
    bool Enabled(Rule rule) const;
    void Expect(Rule rule);  // violations of this rule are recorded, not failures
    std::size_t Count(Rule rule) const;
    const std::vector<Violation>& Violations() const { return m_violations; }
    void Clear() { m_violations.clear(); }

    // Longest a DPC or ISR may keep its processor (default: the platform's
    // single-DPC watchdog limit, 20 s of virtual time).
    VTime dpcTimeLimit = 20 * kNsPerSec;

private:
    bool m_disabled[static_cast<int>(Rule::Count)] = {};
    bool m_expected[static_cast<int>(Rule::Count)] = {};
    std::vector<Violation> m_violations;
};

using ViolationHandler = std::function<void(const Violation&)>;
void SetViolationHandler(ViolationHandler handler);  // process-wide
std::string FormatViolation(const Violation& v);

// Reports to the verifier of the current context's machine.
void Report(Rule rule, const std::string& call, const std::string& detail = {});

// Stops the process at once, as a fail-fast would (corrupt list links).
[[noreturn]] void FailFast(const std::string& why);

// ---------------------------------------------------------------- machine
// Per-machine state. Subsystems of the platform and the device keep their
// per-machine records as extensions: machine.State<PoolState>() builds the
// record on first use (T must be constructible from Machine&) and keeps it
// until the machine is destroyed (destroyed in reverse order of creation).
class Machine {
public:
    Machine(Simulation& sim, MachineOptions options, std::uint32_t index);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Simulation& Sim() { return m_sim; }
    const MachineOptions& Options() const { return m_options; }
    const std::string& Name() const { return m_options.name; }
    std::uint32_t Index() const { return m_index; }
    Verifier& Verify() { return m_verifier; }

    std::uint32_t ProcessorCount() const;  // all groups

    template <class T>
    T& State() {
        const std::size_t slot = SlotOf<T>();
        if (slot < m_slots.size() && m_slots[slot] != nullptr) return *static_cast<T*>(m_slots[slot]);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it != m_states.end()) return *static_cast<T*>(it->second.get());
        T* p = new T(*this);
        m_order.emplace_back(std::type_index(typeid(T)), slot);
        m_states.emplace(std::type_index(typeid(T)),
                         std::unique_ptr<void, void (*)(void*)>(p, [](void* q) { delete static_cast<T*>(q); }));
        if (slot >= m_slots.size()) m_slots.resize(slot + 1, nullptr);
        m_slots[slot] = p;
        return *p;
    }
    template <class T>
    T* FindState() {
        const std::size_t slot = SlotOf<T>();
        return slot < m_slots.size() ? static_cast<T*>(m_slots[slot]) : nullptr;
    }

private:
    // Each kind of record has a slot of its own in every machine, so that
    // finding it costs an index (the hot paths look records up per call).
    static std::size_t NextSlot();
    template <class T>
    static std::size_t SlotOf() {
        static const std::size_t slot = NextSlot();
        return slot;
    }

    Simulation& m_sim;
    MachineOptions m_options;
    std::uint32_t m_index;
    Verifier m_verifier;
    std::unordered_map<std::type_index, std::unique_ptr<void, void (*)(void*)>> m_states;
    std::vector<std::pair<std::type_index, std::size_t>> m_order;  // with each record's slot
    std::vector<void*> m_slots;  // by slot; null where the record is not made (or gone)
};

// ---------------------------------------------------------------- simulation
using EventId = std::uint64_t;

class Simulation {
public:
    // The calling thread becomes the Test context and holds the baton.
    explicit Simulation(SimulationOptions options = {});
    // Ends every context that is still blocked (their threads are released
    // and unwound); contexts must not be running driver code any more.
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    std::uint64_t Seed() const;
    VTime Now() const;

    Machine& CreateMachine(MachineOptions options = {});
    Machine& GetMachine(std::uint32_t index);
    std::uint32_t MachineCount() const;

    // ---- driven by the Test context
    // Lets every context run while virtual time advances by `ns`.
    void RunFor(VTime ns);
    // Runs until pred() holds (checked at every scheduling point of the Test
    // context's turn) or `bound` of virtual time has passed; true when it held.
    bool RunUntil(const std::function<bool()>& pred, VTime bound);
    // Runs until no context is runnable and no deadline is pending, or `bound`
    // has passed (false then). Periodic timers keep a machine from being idle.
    bool RunUntilIdle(VTime bound = 3600 * kNsPerSec);
    // Runs everything that can run at this instant; no virtual time passes.
    void Settle();

    // ---- contexts
    // Starts a context running fn at PASSIVE_LEVEL on `machine`; the new
    // context becomes runnable (it runs at a later scheduling point).
    Context* Spawn(Machine& machine, ContextKind kind, const std::string& name, std::function<void()> fn);
    // Blocks the calling context until `ctx` has finished (a scheduling point).
    void Join(Context* ctx);
    // Spawns a Thread context, runs fn there and waits for it: the host's way
    // to call a driver handler "on the thread NDIS calls the miniport on".
    void CallOnThread(Machine& machine, const std::string& name, const std::function<void()>& fn);

    // ---- device events: fn runs in a Device context of `machine` at time `when`
    EventId ScheduleAt(Machine& machine, VTime when, const std::string& name, std::function<void()> fn);
    EventId ScheduleAfter(Machine& machine, VTime delay, const std::string& name, std::function<void()> fn);
    bool CancelEvent(EventId id);  // true when it had not run yet

    // ---- determinism: the order of baton passes so far
    std::uint64_t ScheduleHash() const;      // a hash of (time, context) of every switch
    std::uint64_t SwitchCount() const;
    void SetScheduleLog(bool on);            // keep a readable log of every switch
    const std::vector<std::string>& ScheduleLog() const;

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// ---------------------------------------------------------------- the running context
Simulation& CurrentSimulation();
bool HaveSimulation();  // a simulation exists and the caller is one of its contexts
Machine& CurrentMachine();
Context& CurrentContext();
const std::string& CurrentContextName();
ContextKind CurrentContextKind();
VTime Now();

// The Test context works on one machine at a time (the first by default).
void SetTestMachine(Machine& machine);

std::uint8_t CurrentIrql();
std::uint32_t CurrentProcessorIndex();  // system-wide index over all groups

void Yield();                 // an explicit scheduling point
// Keeps the calling context, while below DISPATCH_LEVEL, to one processor
// of its machine (-1: any), moving it there at once; an index beyond the
// machine's processors unpins it.
void PinToProcessor(std::int32_t processor);
void Stall(VTime ns);         // busy on the current processor, at the current IRQL
void Sleep(VTime ns);         // blocks the context (verifier: PASSIVE_LEVEL only)

// A random preemption point (lock release, interlocked operation): a
// scheduling point taken only when random preemption is on and drawn.
void MaybePreempt();

// ---------------------------------------------------------------- interrupt delivery
// The platform's interrupt controller: the OS side allocates message vectors
// (an MSI address and data value), the device writes them, the controller
// runs the connected routine in an Interrupt context at kDeviceLevel on the
// target processor.
struct MsiMessage {
    std::uint64_t address = 0;  // encodes the target processor
    std::uint32_t data = 0;     // the vector
};

class InterruptController {
public:
    explicit InterruptController(Machine& machine);
    using Routine = std::function<void(std::uint32_t vector)>;
    // Reserves a vector delivered to `processor` (system-wide index).
    MsiMessage Allocate(std::uint32_t processor, Routine routine, const std::string& name);
    void Free(const MsiMessage& message);
    // Called by the device: runs the routine at a later scheduling point.
    // Unknown messages are counted and dropped.
    void Deliver(const MsiMessage& message);
    std::uint64_t Delivered() const;
    std::uint64_t Dropped() const;

    struct Impl;
private:
    Machine& m_machine;
    std::shared_ptr<Impl> m_impl;
};

// ---------------------------------------------------------------- shared helpers of the platform
// The seed of the most recently constructed Simulation (0 before any); the
// test main prints it when a test fails.
std::uint64_t LastSeed();

// Reports Rule::IrqlTooHigh for `call` when the current IRQL is above
// `level`; true when the IRQL is allowed.
bool RequireIrqlAtMost(std::uint8_t level, const char* call);

const std::string& ContextName(const Context* ctx);
ContextKind KindOf(const Context* ctx);
bool ContextFinished(const Context* ctx);

// Kernel handles of the current simulation. ZwClose closes every kind: a
// platform part that hands out handles (threads, registry keys ...) opens
// them here with the routine that closes its object.
std::uintptr_t OpenHandle(void* object, std::function<void(void*)> onClose = {});
void* HandleObject(std::uintptr_t handle);  // nullptr when unknown
bool CloseHandle(std::uintptr_t handle);    // false when unknown

}  // namespace sim
