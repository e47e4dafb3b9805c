// NDIS timers (timer objects and the miniport timer) and I/O work items.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "km/ke.h"
#include "ndis/ndis_sync.h"
#include "sim/FaultPlan.h"
#include "sim/Sim.h"

namespace {

using sim::kNsPerMs;

// Runs the two NDIS timer kinds through one set of tests on a simulated single-processor machine,
// then checks timer allocation and I/O work items. The timer tests arm and cancel through
// AnyTimer; its shared routine finds the object from the context pointer and appends time, IRQL
// and context kind to a list that the tests compare with exact virtual times. Timers are armed
// from inside the simulation, and the test body then runs the simulation on before it reads the
// list. The work item tests collect their results in a local struct passed as the context, which
// has to outlive the queued routine.
struct Fire {
    sim::VTime when;
    KIRQL irql;
    sim::ContextKind kind;
    PVOID context;
};

// The two NDIS timer kinds behind one interface.
class AnyTimer {
public:
    virtual ~AnyTimer() = default;
    virtual void Set(UINT ms, bool periodic) = 0;
    virtual bool Cancel() = 0;
    std::vector<Fire> fires;
    std::function<void()> onFire;  // runs inside the timer routine

protected:
    // Both kinds pass the object itself as the context, so this one static function serves them.
    // The fire is recorded before onFire runs, so a hook that stalls or starts another context
    // does not shift the recorded time.
    static void Routine(PVOID, PVOID context, PVOID, PVOID) {
        auto* t = static_cast<AnyTimer*>(context);
        t->fires.push_back({sim::Now(), KeGetCurrentIrql(), sim::CurrentContextKind(), context});
        if (t->onFire) t->onFire();
    }
};

class ObjectTimer : public AnyTimer {
public:
    // The handle belongs to this object from here until the destructor frees it. The context must
    // be this, because Routine casts it back to AnyTimer.
    ObjectTimer() {
        NDIS_TIMER_CHARACTERISTICS c = {};
        c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
        c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
        c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
        c.AllocationTag = 0x6D54764B;
        c.TimerFunction = &Routine;
        c.FunctionContext = this;
        EXPECT_EQ(NdisAllocateTimerObject(nullptr, &c, &handle), NDIS_STATUS_SUCCESS);
    }
    ~ObjectTimer() override { NdisFreeTimerObject(handle); }
    void Set(UINT ms, bool periodic) override {
        LARGE_INTEGER due;
        // A negative due time is relative and counts units of 100 ns, while the period below is in
        // milliseconds: Set(10, true) gives -100'000 and 10. A period of 0 makes the timer
        // one-shot.
        due.QuadPart = -LONGLONG(ms) * 10'000;
        NdisSetTimerObject(handle, due, periodic ? LONG(ms) : 0, nullptr);
    }
    bool Cancel() override { return NdisCancelTimerObject(handle) != FALSE; }
    NDIS_HANDLE handle = nullptr;
};

class MiniportTimer : public AnyTimer {
public:
    MiniportTimer() { NdisMInitializeTimer(&timer, nullptr, &Routine, this); }
    void Set(UINT ms, bool periodic) override {
        if (periodic)
            NdisMSetPeriodicTimer(&timer, ms);
        else
            NdisSetTimer(&timer, ms);
    }
    bool Cancel() override {
        // Starts out nonzero, so a cancel that never wrote its answer would read as TRUE and fail
        // the tests that expect FALSE.
        BOOLEAN cancelled = 0xCC;
        NdisMCancelTimer(&timer, &cancelled);
        return cancelled != FALSE;
    }
    NDIS_MINIPORT_TIMER timer;
};

class NdisTimers : public SimFixture, public ::testing::WithParamInterface<bool> {
protected:
    // One processor is what lets a test hold back an expired timer's DPC: while a thread stays at
    // DISPATCH_LEVEL there is no other processor for it to run on.
    NdisTimers() : SimFixture({}, {.topology = {.groups = 1, .processorsPerGroup = 1}}) {}
    void SetUp() override {
        if (GetParam())
            timer = std::make_unique<ObjectTimer>();
        else
            timer = std::make_unique<MiniportTimer>();
    }
    // Destroying an ObjectTimer calls NdisFreeTimerObject, so the reset is made on a simulated
    // thread and before the fixture's machine goes away.
    void TearDown() override { OnThread([&] { timer.reset(); }); }
    std::unique_ptr<AnyTimer> timer;
};

TEST_P(NdisTimers, OneShotFiresOnceAtDispatchInTheDpcContext) {
    OnThread([&] { timer->Set(10, false); });
    EXPECT_TRUE(sim.RunUntilIdle());
    ASSERT_EQ(timer->fires.size(), 1u);
    EXPECT_EQ(timer->fires[0].when, 10 * kNsPerMs);
    EXPECT_EQ(timer->fires[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(timer->fires[0].kind, sim::ContextKind::Dpc);
    EXPECT_EQ(timer->fires[0].context, timer.get());
}

TEST_P(NdisTimers, PeriodicFiresEveryPeriodUntilCancelled) {
    OnThread([&] { timer->Set(100, true); });
    // An armed periodic timer always has a next expiry, so the run is bounded by time. 1050 ms
    // covers the expiries at 100, 200 and so on up to 1000 ms, which makes ten, and stops halfway
    // to the eleventh.
    sim.RunFor(1050 * kNsPerMs);
    ASSERT_EQ(timer->fires.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(timer->fires[i].when, (i + 1) * 100 * kNsPerMs);
    OnThread([&] { EXPECT_TRUE(timer->Cancel()); });
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(timer->fires.size(), 10u);
}

// Cancel answers TRUE only when the routine had not started: before expiry,
// and after expiry while its DPC still waits for the processor.
TEST_P(NdisTimers, CancelReportsWhetherTheRoutineWasStopped) {
    OnThread([&] {
        timer->Set(10, false);
        EXPECT_TRUE(timer->Cancel());
        // The first cancel already disarmed the timer, so there is nothing left to stop.
        EXPECT_FALSE(timer->Cancel());
    });
    OnThread([&] {
        timer->Set(10, false);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // the only processor: the expired timer's DPC must wait
        // 20'000 microseconds are 20 ms, well past the 10 ms due time, so the timer has expired by
        // the time it is cancelled. The cancel has to come before KeLowerIrql, which would let the
        // waiting DPC run.
        KeStallExecutionProcessor(20'000);
        EXPECT_TRUE(timer->Cancel());
        KeLowerIrql(old);
    });
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_TRUE(timer->fires.empty());

    // Starts as true so that the final check passes only if the canceller ran and got FALSE.
    bool cancelledWhileRunning = true;
    timer->onFire = [&] {
        // A Device context runs without a free processor: it cancels while the routine holds the only one.
        sim.Spawn(machine, sim::ContextKind::Device, "canceller", [&] { cancelledWhileRunning = timer->Cancel(); });
        KeStallExecutionProcessor(1000);  // keeps the routine running while the canceller runs
    };
    sim.Spawn(machine, sim::ContextKind::Device, "arm", [&] { timer->Set(10, false); });
    EXPECT_TRUE(sim.RunUntilIdle());
    EXPECT_EQ(timer->fires.size(), 1u);
    EXPECT_FALSE(cancelledWhileRunning);
}

// The parameter picks the kind in SetUp: true makes an ObjectTimer, false a MiniportTimer.
INSTANTIATE_TEST_SUITE_P(Kinds, NdisTimers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TimerObject" : "MiniportTimer"; });

TEST(NdisTimerObject, AllocationChecksItsCharacteristics) {
    sim::Simulation s;
    sim::Machine& m = s.CreateMachine();
    NDIS_TIMER_CHARACTERISTICS c = {};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    NDIS_HANDLE h = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_INVALID_PARAMETER);  // no routine
    // From here one header field is wrong at a time and is put back before the next check, so each
    // refusal has a single cause.
    c.TimerFunction = [](PVOID, PVOID, PVOID, PVOID) {};
    c.Header.Size = 8;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_INVALID_PARAMETER);
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_INVALID_PARAMETER);
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    // The planned fault hits one call: the first valid allocation reports NDIS_STATUS_RESOURCES,
    // and the same call repeated succeeds.
    m.State<sim::FaultPlan>().FailNext("call:NdisAllocateTimerObject");
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_RESOURCES);
    ASSERT_EQ(NdisAllocateTimerObject(nullptr, &c, &h), NDIS_STATUS_SUCCESS);
    NdisFreeTimerObject(h);
}

class WorkItems : public SimFixture {};

TEST_F(WorkItems, RunAtPassiveWithTheirContextAndMayRequeueThemselves) {
    struct State {
        NDIS_HANDLE item = nullptr;
        std::vector<std::pair<KIRQL, sim::ContextKind>> runs;
        bool handleMatched = true;
        NDIS_IO_WORKITEM_ROUTINE again = nullptr;
    } st;
    st.again = [](PVOID ctx, NDIS_HANDLE) {
        static_cast<State*>(ctx)->runs.emplace_back(KeGetCurrentIrql(), sim::CurrentContextKind());
    };
    NDIS_IO_WORKITEM_ROUTINE routine = [](PVOID ctx, NDIS_HANDLE item) {
        auto* s = static_cast<State*>(ctx);
        s->runs.emplace_back(KeGetCurrentIrql(), sim::CurrentContextKind());
        s->handleMatched = s->handleMatched && item == s->item;
        // Queues the item again from inside its own routine, this time with another routine. That
        // one only records, so the chain ends after two runs.
        if (s->runs.size() == 1) NdisQueueIoWorkItem(item, s->again, s);
    };
    // Allocating and queueing at DISPATCH_LEVEL shows that the routine's PASSIVE_LEVEL does not
    // come from the caller.
    AtDispatch([&] {
        st.item = NdisAllocateIoWorkItem(nullptr);
        ASSERT_NE(st.item, nullptr);
        NdisQueueIoWorkItem(st.item, routine, &st);
    });
    EXPECT_TRUE(sim.RunUntilIdle());
    ASSERT_EQ(st.runs.size(), 2u);
    for (auto& [irql, kind] : st.runs) {
        EXPECT_EQ(irql, PASSIVE_LEVEL);
        EXPECT_EQ(kind, sim::ContextKind::WorkItem);
    }
    EXPECT_TRUE(st.handleMatched);
    OnThread([&] { NdisFreeIoWorkItem(st.item); });
}

// One work item waits for another: the second needs a worker of its own.
TEST_F(WorkItems, AWorkItemMayWaitForAnother) {
    struct State {
        NDIS_EVENT done;
        BOOLEAN waited = FALSE;
    } st;
    NdisInitializeEvent(&st.done);
    OnThread([&] {
        NDIS_HANDLE a = NdisAllocateIoWorkItem(nullptr), b = NdisAllocateIoWorkItem(nullptr);
        NdisQueueIoWorkItem(a, [](PVOID c, NDIS_HANDLE) {
            auto* s = static_cast<State*>(c);
            // Waits up to 1000 ms for an event that the other item sets after 5 ms. If both shared
            // one worker, the setter could not start until this wait had timed out, and waited
            // would stay FALSE.
            s->waited = NdisWaitEvent(&s->done, 1000);
        }, &st);
        NdisQueueIoWorkItem(b, [](PVOID c, NDIS_HANDLE) {
            NdisMSleep(5000);
            NdisSetEvent(&static_cast<State*>(c)->done);
        }, &st);
        LARGE_INTEGER d;
        // 10 ms in units of 100 ns. Both items are finished after 5 ms, so the frees below find
        // neither queued nor running, and the clock ends at exactly 10 ms.
        d.QuadPart = -10LL * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        NdisFreeIoWorkItem(a);
        NdisFreeIoWorkItem(b);
    });
    EXPECT_TRUE(st.waited);
    EXPECT_EQ(sim.Now(), 10 * kNsPerMs);
}

TEST_F(WorkItems, AllocationFaultReturnsNull) {
    machine.State<sim::FaultPlan>().FailNext("call:NdisAllocateIoWorkItem");
    OnThread([] { EXPECT_EQ(NdisAllocateIoWorkItem(nullptr), nullptr); });
}

}  // namespace
