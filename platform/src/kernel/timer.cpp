// Kernel timers on the virtual clock. At expiry a timer is signalled and its
// DPC (if any) is queued: on the DPC's target processor, else on the
// processor that set the timer. A periodic timer is re-armed at expiry.
#include <cstring>

#include "Kernel.h"

namespace sim {

namespace {

void FireTimer(Simulation::Impl& I, void* arg) {
    auto* t = static_cast<KTIMER*>(arg);
    t->Inserted = FALSE;
    t->Header.SignalState = 1;
    WakeWaitersLocked(I, t);
    if (t->Period > 0) {
        t->DueTime += VTime(t->Period) * kNsPerMs;
        t->Inserted = TRUE;
        t->AlarmId = I.AddAlarm(t->DueTime, &FireTimer, t);
    }
    if (t->Dpc && t->Machine) {
        LARGE_INTEGER st;
        st.QuadPart = kSystemTimeEpoch + LONGLONG(I.now / 100);
        InsertDpcLocked(I, *static_cast<Machine*>(t->Machine), t->Processor, t->Dpc,
                        reinterpret_cast<PVOID>(ULONG_PTR(st.u.LowPart)),
                        reinterpret_cast<PVOID>(ULONG_PTR(ULONG(st.u.HighPart))));
    }
}

}  // namespace

}  // namespace sim

using namespace sim;

extern "C" {

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    std::memset(Timer, 0, sizeof *Timer);
    Timer->Header.Type = Type == NotificationTimer ? KOBJECT_TIMER_NOTIFICATION : KOBJECT_TIMER_SYNCHRONIZATION;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    RequireIrqlAtMost(kDispatchLevel, "KeSetTimerEx");
    Simulation::Impl& I = SelfImpl("KeSetTimerEx");
    Context* c = Self();
    Machine& m = CurrentMachine();
    std::lock_guard<std::mutex> g(I.mu);
    bool was = Timer->Inserted;
    if (was) I.RemoveAlarm(Timer->AlarmId);
    VTime due = DeadlineFromTimeout(I, &DueTime);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period > 0 ? Period : 0;
    Timer->Processor = c->proc;
    Timer->Machine = &m;
    Timer->DueTime = due;
    Timer->Inserted = TRUE;
    Timer->AlarmId = I.AddAlarm(due, &FireTimer, Timer);
    return was ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    RequireIrqlAtMost(kDispatchLevel, "KeCancelTimer");
    Simulation::Impl& I = SelfImpl("KeCancelTimer");
    std::lock_guard<std::mutex> g(I.mu);
    if (!Timer->Inserted) return FALSE;
    I.RemoveAlarm(Timer->AlarmId);
    Timer->Inserted = FALSE;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }

}  // extern "C"
