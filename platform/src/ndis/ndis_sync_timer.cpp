// NDIS timer objects and the miniport timer, both built on a kernel timer
// and a DPC: the timer routine runs in the DPC context at DISPATCH_LEVEL.
// A cancel reports TRUE when it dequeued the timer or its queued DPC, that
// is, when the routine had not started.
#include <cstring>

#include "kernel/Kernel.h"
#include "memory/PoolState.h"
#include "ndis/ndis_sync.h"
#include "sim/FaultPlan.h"

using namespace sim;

namespace {

// Runs driver timer routines from kernel timers whose DPC calls a wrapper, which in turn calls the
// driver's function. Timer objects are allocated here and validated by their magic on each call,
// while a miniport timer lives in the caller's storage. Setting a timer arms the kernel timer with
// its DPC, and cancelling has to deal with both. A timer object freed during its own routine is
// destroyed only when that routine returns, which running and freePending arrange between
// NdisFreeTimerObject and TimerObjectDpc.
struct NdisTimerObject {
    static constexpr std::uint32_t kMagic = 0x524D544Eu;  // "NTMR"
    std::uint32_t magic = kMagic;
    // Null when the object was allocated without a simulation.
    Machine* machine = nullptr;
    KTIMER timer;
    KDPC dpc;
    PNDIS_TIMER_FUNCTION function = nullptr;
    // From the characteristics; used whenever a set call brings no context of its own.
    PVOID defaultContext = nullptr;
    PVOID context = nullptr;
    ULONG tag = 0;
    std::uint32_t running = 0;  // routines in progress
    bool freePending = false;   // freed while its routine ran: goes when the routine returns
};

void Destroy(NdisTimerObject* t) {
    // The pool record exists only if a machine was present at allocation, so it is removed under
    // the same condition.
    if (t->machine) t->machine->State<PoolState>().RemoveObject(t);
    t->magic = 0;
    delete t;
}

NdisTimerObject* TimerFrom(NDIS_HANDLE handle, const char* call) {
    auto* t = static_cast<NdisTimerObject*>(handle);
    if (!t || t->magic != NdisTimerObject::kMagic) FailFast(std::string(call) + ": not a timer object");
    return t;
}

void TimerObjectDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto* t = static_cast<NdisTimerObject*>(DeferredContext);
    // Counting the call lets the routine free its own timer: NdisFreeTimerObject sees running at 1
    // and only sets freePending, so t is still valid when the count drops to 0 below.
    ++t->running;
    // The context is read when the DPC runs, so a set call made since the timer was armed decides
    // the value.
    t->function(nullptr, t->context, SystemArgument1, SystemArgument2);
    if (--t->running == 0 && t->freePending) Destroy(t);
}

void MiniportTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto* t = static_cast<PNDIS_MINIPORT_TIMER>(DeferredContext);
    if (t->MiniportTimerFunction) t->MiniportTimerFunction(Dpc, t->MiniportTimerContext, SystemArgument1, SystemArgument2);
}

// Dequeues the timer and its expired-but-not-run DPC.
bool CancelBoth(PKTIMER timer, PKDPC dpc) {
    bool cancelled = KeCancelTimer(timer) != FALSE;
    // Runs even if the timer was dequeued, because a periodic timer can be armed again while the
    // DPC of its last expiry still waits.
    if (KeRemoveQueueDpc(dpc)) cancelled = true;
    return cancelled;
}

LARGE_INTEGER RelativeMs(UINT ms) {
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns: 5 ms becomes -50000. Widening to
    // LONGLONG first keeps large delays from overflowing.
    due.QuadPart = -LONGLONG(ms) * 10000;
    return due;
}

}  // namespace

namespace sim {

// The DPCs set up here all carry one of two wrappers, so the driver's function has to be taken
// from the object behind DeferredContext. Other DPCs give their own routine.
const void* DriverRoutineOf(const KDPC* dpc) {
    if (dpc->DeferredRoutine == &MiniportTimerDpc) {
        auto* t = static_cast<PNDIS_MINIPORT_TIMER>(dpc->DeferredContext);
        return reinterpret_cast<const void*>(t->MiniportTimerFunction);
    }
    if (dpc->DeferredRoutine == &TimerObjectDpc) {
        auto* t = static_cast<NdisTimerObject*>(dpc->DeferredContext);
        return reinterpret_cast<const void*>(t->function);
    }
    return reinterpret_cast<const void*>(dpc->DeferredRoutine);
}

}  // namespace sim

extern "C" {

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject) {
    if (!TimerCharacteristics || !pTimerObject) return NDIS_STATUS_INVALID_PARAMETER;
    const NDIS_OBJECT_HEADER& h = TimerCharacteristics->Header;
    if (h.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS || h.Revision < NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        h.Size < NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 || !TimerCharacteristics->TimerFunction)
        return NDIS_STATUS_INVALID_PARAMETER;
    // Both the fault plan and the machine are consulted only within a simulation; without one the
    // object works but has no pool record.
    if (HaveSimulation() && ShouldFail("call:NdisAllocateTimerObject")) return NDIS_STATUS_RESOURCES;
    auto* t = new NdisTimerObject;
    if (HaveSimulation()) {
        t->machine = &CurrentMachine();
        t->machine->State<PoolState>().AddObject(t, "NDIS timer object", "NdisAllocateTimerObject",
                                                 __builtin_return_address(0), NdisHandle);
    }
    KeInitializeTimer(&t->timer);
    KeInitializeDpc(&t->dpc, &TimerObjectDpc, t);
    t->function = TimerCharacteristics->TimerFunction;
    t->defaultContext = t->context = TimerCharacteristics->FunctionContext;
    t->tag = TimerCharacteristics->AllocationTag;
    *pTimerObject = t;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                           PVOID FunctionContext) {
    NdisTimerObject* t = TimerFrom(TimerObject, "NdisSetTimerObject");
    // Set before arming, since the DPC reads it. A null context goes back to the default, not to
    // the one given last time.
    t->context = FunctionContext ? FunctionContext : t->defaultContext;
    return KeSetTimerEx(&t->timer, DueTime, MillisecondsPeriod, &t->dpc);
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject) {
    NdisTimerObject* t = TimerFrom(TimerObject, "NdisCancelTimerObject");
    return CancelBoth(&t->timer, &t->dpc) ? TRUE : FALSE;
}

VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject) {
    NdisTimerObject* t = TimerFrom(TimerObject, "NdisFreeTimerObject");
    if (t->timer.Inserted || t->dpc.DpcData) {
        Report(Rule::FreeArmedTimer, "NdisFreeTimerObject",
               t->timer.Inserted ? "the timer is still armed" : "the timer's routine is still queued");
        // The kernel still refers to the timer and DPC inside the object, so they must be dequeued
        // before it is deleted.
        CancelBoth(&t->timer, &t->dpc);
    }
    // TimerObjectDpc uses the object again after the routine returns, so deletion is left to it.
    if (t->running) {
        t->freePending = true;
        return;
    }
    Destroy(t);
}

VOID NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
    // Wipes the whole structure, so the timer must not be armed at this point.
    std::memset(Timer, 0, sizeof *Timer);
    KeInitializeTimer(&Timer->Timer);
    // The DPC holds a pointer to the caller's structure, which must stay in place for as long as
    // the timer can fire.
    KeInitializeDpc(&Timer->Dpc, &MiniportTimerDpc, Timer);
    Timer->MiniportTimerFunction = TimerFunction;
    Timer->MiniportTimerContext = FunctionContext;
    Timer->MiniportAdapterHandle = MiniportAdapterHandle;
}

VOID NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
    // A period of 0 makes the timer fire once.
    KeSetTimerEx(&Timer->Timer, RelativeMs(MillisecondsToDelay), 0, &Timer->Dpc);
}

VOID NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondPeriod) {
    // The first expiry comes after one full period, not at once.
    KeSetTimerEx(&Timer->Timer, RelativeMs(MillisecondPeriod), LONG(MillisecondPeriod), &Timer->Dpc);
}

VOID NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
    bool cancelled = CancelBoth(&Timer->Timer, &Timer->Dpc);
    if (TimerCancelled) *TimerCancelled = cancelled ? TRUE : FALSE;
}

}  // extern "C"
