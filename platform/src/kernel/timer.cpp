// Kernel timers on the virtual clock. At expiry a timer is signalled and its
// DPC (if any) is queued: on the DPC's target processor, else on the
// processor that set the timer. A periodic timer is re-armed at expiry.
#include <link.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Kernel.h"

namespace sim {

namespace {

// Arming a timer registers an alarm on the virtual clock that calls FireTimer with the KTIMER as
// its argument. Inserted and AlarmId tie the timer to that alarm, and setting, cancelling and
// firing update them under the simulation's mutex. The other part deals with memory that goes
// away: CheckFreedMemory and CheckImageUnload describe a range as a Going, and CheckGoing finds
// the alarms and DPCs that depend on it. It picks timers out of the alarms by the address of
// FireTimer, so timers have to be armed with that function.
void FireTimer(Simulation::Impl& I, void* arg) {
    auto* t = static_cast<KTIMER*>(arg);
    t->Inserted = FALSE;
    t->Header.SignalState = 1;
    WakeWaitersLocked(I, t);
    if (t->Period > 0) {
        // The next expiry counts from the previous due time, not from the current time, so a
        // periodic timer does not drift: due at 10 ms with a period of 5 ms, it goes on to 15 and
        // 20.
        t->DueTime += VTime(t->Period) * kNsPerMs;
        t->Inserted = TRUE;
        t->AlarmId = I.AddAlarm(t->DueTime, &FireTimer, t);
    }
    if (t->Dpc && t->Machine) {
        // The DPC receives the system time at expiry as its two arguments, low half first.
        LARGE_INTEGER st;
        st.QuadPart = kSystemTimeEpoch + LONGLONG(I.now / 100);
        InsertDpcLocked(I, *static_cast<Machine*>(t->Machine), t->Processor, t->Dpc,
                        reinterpret_cast<PVOID>(ULONG_PTR(st.u.LowPart)),
                        reinterpret_cast<PVOID>(ULONG_PTR(ULONG(st.u.HighPart))));
    }
}

bool Inside(const void* object, std::size_t objectSize, const void* p, std::size_t size) {
    auto o = reinterpret_cast<std::uintptr_t>(object), b = reinterpret_cast<std::uintptr_t>(p);
    // Written with differences so that no end address can overflow; o - b < size also keeps size -
    // (o - b) from wrapping. For 64 bytes at 100, a 24-byte object at 140 fits exactly and one at
    // 141 does not.
    return o >= b && o - b < size && objectSize <= size - (o - b);
}

std::string RoutineOfDpc(const KDPC* dpc) {
    if (!dpc) return "no DPC";
    return RoutineText(DriverRoutineOf(dpc));
}

}  // namespace

namespace {

// What goes away: memory [base, base + size), and, for an image, the
// routines it holds.
struct Going {
    const void* base;
    std::size_t size;
    bool routines;  // an image: timers and DPCs whose routine lies in it go too
    const char* what;  // "the freed memory" ...

    bool Holds(const void* object, std::size_t objectSize) const { return Inside(object, objectSize, base, size); }
    // Testing a single byte is enough, since the start of the routine tells which image it belongs
    // to.
    bool HoldsRoutineOf(const KDPC* dpc) const { return routines && dpc && Inside(DriverRoutineOf(dpc), 1, base, size); }
    std::string Offset(const void* object) const {
        return std::to_string(reinterpret_cast<std::uintptr_t>(object) - reinterpret_cast<std::uintptr_t>(base));
    }
};

// Every armed timer and queued DPC in (or, for an image, run from) what
// goes is reported and disarmed or dequeued, so that no routine runs on it;
// a DPC in it whose routine runs on another processor is reported.
void CheckGoing(const Going& g, const char* call) {
    Context* c = Self();
    if (!c || g.size == 0) return;
    Simulation::Impl& I = *c->impl;
    std::vector<std::string> timers, dpcs;
    {
        std::lock_guard<std::mutex> lock(I.mu);
        // The timers are collected first and disarmed in a second loop, because RemoveAlarm
        // changes the container that this loop walks.
        std::vector<KTIMER*> armed;
        for (const auto& [key, alarm] : I.alarms) {
            // The argument is a KTIMER only for alarms that call FireTimer, so this test must come
            // before the cast.
            if (alarm.fire != &FireTimer) continue;
            auto* t = static_cast<KTIMER*>(alarm.arg);
            if (g.Holds(t, sizeof(KTIMER)) || (t->Dpc && g.Holds(t->Dpc, sizeof(KDPC))) || g.HoldsRoutineOf(t->Dpc))
                armed.push_back(t);
        }
        for (KTIMER* t : armed) {
            I.RemoveAlarm(t->AlarmId);
            // Keeps the timer in step with its removed alarm: a later KeCancelTimer returns FALSE,
            // and KeSetTimerEx does not try to remove the alarm again.
            t->Inserted = FALSE;
            std::string where = g.Holds(t, sizeof(KTIMER)) ? " at offset " + g.Offset(t)
                                : t->Dpc && g.Holds(t->Dpc, sizeof(KDPC)) ? " whose DPC lies at offset " + g.Offset(t->Dpc)
                                                                         : " whose routine lies there";
            timers.push_back(std::string(t->Period > 0 ? "a periodic" : "an") + " armed timer (routine " +
                             RoutineOfDpc(t->Dpc) + ")" + where);
        }
        for (auto& cpus : I.cpus)
            for (Processor& cpu : cpus) {
                for (auto it = cpu.dpcQueue.begin(); it != cpu.dpcQueue.end();) {
                    KDPC* d = *it;
                    if (!g.Holds(d, sizeof(KDPC)) && !g.HoldsRoutineOf(d)) {
                        ++it;
                        continue;
                    }
                    // The erase returns the next element, so the iterator is advanced by hand only
                    // for DPCs that stay.
                    it = cpu.dpcQueue.erase(it);
                    d->DpcData = nullptr;
                    dpcs.push_back("a DPC queued on processor " + std::to_string(cpu.index) + " (routine " +
                                   RoutineOfDpc(d) + ")" +
                                   (g.Holds(d, sizeof(KDPC)) ? " at offset " + g.Offset(d) : " whose routine lies there") +
                                   "; dequeued");
                }
                // A running DPC has already left the caller's reach, so it is reported and not
                // stopped. A DPC routine that frees its own KDPC is the running context c itself
                // and is left out.
                if (cpu.runningDpc && cpu.dpcContext != c && g.Holds(cpu.runningDpc, sizeof(KDPC)))
                    dpcs.push_back("a DPC whose routine (" + RoutineOfDpc(cpu.runningDpc) + ") runs on processor " +
                                   std::to_string(cpu.index) + ", at offset " + g.Offset(cpu.runningDpc));
            }
    }
    // The texts were built under the mutex, while the timers and DPCs could not change; the
    // reports are made after it is released.
    for (const std::string& t : timers) Report(Rule::FreeArmedTimer, call, std::string(g.what) + " holds " + t + "; disarmed");
    for (const std::string& d : dpcs) Report(Rule::FreeQueuedDpc, call, std::string(g.what) + " holds " + d);
}

int AddRangeOf(struct dl_phdr_info* info, std::size_t, void* arg) {
    auto* range = static_cast<std::pair<std::uintptr_t, std::uintptr_t>*>(arg);
    // These start values form an empty range, so an object without PT_LOAD segments matches no
    // address.
    std::uintptr_t low = ~std::uintptr_t(0), high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<std::uintptr_t>(low, info->dlpi_addr + ph.p_vaddr);
        high = std::max<std::uintptr_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    // On entry range->first holds the address looked for, and on a match the pair becomes the
    // image's bounds, with the end exclusive. Returning 0 lets dl_iterate_phdr go on to the next
    // object; 1 stops it.
    if (range->first < low || range->first >= high) return 0;
    *range = {low, high};
    return 1;
}

}  // namespace

void CheckFreedMemory(const void* p, std::size_t size, const char* call) {
    // With routines false, only timers and DPCs that lie in the block count, not those whose
    // routine does.
    CheckGoing(Going{p, size, false, "the freed memory"}, call);
}

void CheckImageUnload(const void* anyAddress, const char* call) {
    std::pair<std::uintptr_t, std::uintptr_t> range{reinterpret_cast<std::uintptr_t>(anyAddress), 0};
    // Zero means that no loaded object contains the address, so there is no range to check.
    if (dl_iterate_phdr(&AddRangeOf, &range) == 0) return;
    CheckGoing(Going{reinterpret_cast<const void*>(range.first), range.second - range.first, true, "the unloaded image"},
               call);
}

}  // namespace sim

using namespace sim;

extern "C" {

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // This also clears Inserted and AlarmId, so an armed timer has to be cancelled first;
    // otherwise its alarm stays registered with nothing in the timer to find it by.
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
    // The old alarm must go before a new one is added, or the timer would fire for both. Setting
    // an armed timer thus moves its due time, and the call returns TRUE.
    if (was) I.RemoveAlarm(Timer->AlarmId);
    VTime due = DeadlineFromTimeout(I, &DueTime);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    // A negative period is stored as 0, which FireTimer treats as a timer that fires once.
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
    // A timer that fires once is no longer inserted after expiry, so cancelling it then gives
    // FALSE, while a periodic one is armed again and gives TRUE. The signal state and a DPC that
    // is already queued are left alone.
    if (!Timer->Inserted) return FALSE;
    I.RemoveAlarm(Timer->AlarmId);
    Timer->Inserted = FALSE;
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }

}  // extern "C"
