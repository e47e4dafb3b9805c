// Kernel timers on the virtual clock. At expiry a timer is signalled and its
// DPC (if any) is queued: on the DPC's target processor, else on the
// processor that set the timer. A periodic timer is re-armed at expiry.
#include <cstring>
#include <vector>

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

bool Inside(const void* object, std::size_t objectSize, const void* p, std::size_t size) {
    auto o = reinterpret_cast<std::uintptr_t>(object), b = reinterpret_cast<std::uintptr_t>(p);
    return o >= b && o - b < size && objectSize <= size - (o - b);
}

std::string RoutineOfDpc(const KDPC* dpc) {
    if (!dpc) return "no DPC";
    return RoutineText(DriverRoutineOf(dpc));
}

}  // namespace

void CheckFreedMemory(const void* p, std::size_t size, const char* call) {
    Context* c = Self();
    if (!c || size == 0) return;
    Simulation::Impl& I = *c->impl;
    std::vector<std::string> timers, dpcs;
    {
        std::lock_guard<std::mutex> g(I.mu);
        std::vector<KTIMER*> armed;
        for (const auto& [key, alarm] : I.alarms)
            if (alarm.fire == &FireTimer && Inside(alarm.arg, sizeof(KTIMER), p, size))
                armed.push_back(static_cast<KTIMER*>(alarm.arg));
        for (KTIMER* t : armed) {
            I.RemoveAlarm(t->AlarmId);
            t->Inserted = FALSE;
            timers.push_back(std::string(t->Period > 0 ? "a periodic" : "an") + " armed timer (routine " +
                             RoutineOfDpc(t->Dpc) + ") at offset " + std::to_string(reinterpret_cast<std::uintptr_t>(t) -
                                                                                  reinterpret_cast<std::uintptr_t>(p)) +
                             " of the block");
        }
        for (auto& cpus : I.cpus)
            for (Processor& cpu : cpus)
                for (auto it = cpu.dpcQueue.begin(); it != cpu.dpcQueue.end();) {
                    KDPC* d = *it;
                    if (!Inside(d, sizeof(KDPC), p, size)) {
                        ++it;
                        continue;
                    }
                    it = cpu.dpcQueue.erase(it);
                    d->DpcData = nullptr;
                    dpcs.push_back("a DPC queued on processor " + std::to_string(cpu.index) + " (routine " +
                                   RoutineOfDpc(d) + ") at offset " +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(p)) +
                                   " of the block");
                }
    }
    for (const std::string& t : timers) Report(Rule::FreeArmedTimer, call, "the freed memory holds " + t + "; disarmed");
    for (const std::string& d : dpcs) Report(Rule::FreeQueuedDpc, call, "the freed memory holds " + d + "; dequeued");
}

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
