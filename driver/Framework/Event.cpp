#include "Event.h"

#include "OsalTime.h"
#include "Trace.h"

Event::Event()
    : m_initialized(FALSE),
      m_event{},
      m_periodMs(0),
      m_periodic(0),
      m_armed(0),
      m_callback(NULL),
      m_timer{},
      m_context(NULL),
      m_callbacksInFlight(0)
{
}

void Event::InitializeTimer(EventCallback callback, ULONG periodMs, PVOID context, NDIS_HANDLE miniportHandle,
                            ULONG periodic)
{
    InterlockedExchange(&m_armed, 0);
    m_periodMs = periodMs;
    m_periodic = periodic;
    m_callback = callback;
    m_context = context;
    m_initialized = TRUE;
    NdisInitializeEvent(&m_event);
    NdisMInitializeTimer(&m_timer, miniportHandle, &Event::TimerCallback, this);
}

BOOLEAN Event::StartTimer()
{
    if (!m_initialized) {
        return FALSE;
    }
    InterlockedExchange(&m_armed, 1);
    if (m_periodic != 0) {
        NdisMSetPeriodicTimer(&m_timer, m_periodMs);
    } else {
        NdisSetTimer(&m_timer, m_periodMs);
    }
    return TRUE;
}

BOOLEAN Event::IsArmed() const
{
    return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_armed), 0, 0) != 0;
}

// 1. Take the armed flag; nothing more to stop when it was already clear.
// 2. Cancel the NDIS timer.
// 3. Wait, sleeping, until no timer routine of this Event is running (or
//    about to run: the queued DPCs are flushed first).
//    Every routine counts itself in before it reads the armed flag, so once
//    the flag is clear a routine that still runs the callback is counted.
//    A periodic timer that the platform queued again while its routine ran
//    is cancelled once more after the wait; the routine does not call the
//    callback once the armed flag is clear.
void Event::CancelTimer()
{
    if (!m_initialized) {
        return;
    }
    const bool wasArmed = InterlockedExchange(&m_armed, 0) != 0;
    BOOLEAN dequeued = FALSE;
    if (wasArmed) {
        NdisMCancelTimer(&m_timer, &dequeued);
    }
    if (InterlockedCompareExchange(&m_callbacksInFlight, 0, 0) == 0 && (!wasArmed || dequeued)) {
        return;
    }
    if (OsalGetCurrentIrql() != PASSIVE_LEVEL) {
        // Nothing may wait here; report it where a wait was needed for a
        // timer this call disarmed.
        if (wasArmed && !dequeued) {
            QEL_CHECK(OsalGetCurrentIrql() == PASSIVE_LEVEL);
        }
        return;
    }
    // A routine that the platform has started but that has not counted
    // itself in yet is waited for by flushing the queued DPCs: the timer
    // routine runs as one.
    KeFlushQueuedDpcs();
    while (InterlockedCompareExchange(&m_callbacksInFlight, 0, 0) != 0) {
        NdisWaitEvent(&m_event, kCancelPollMs);
    }
    if (wasArmed && m_periodic != 0) {
        BOOLEAN again = FALSE;
        NdisMCancelTimer(&m_timer, &again);
    }
}

// 1. Periodic: call the callback while the Event is armed. One-shot: call
//    it when this routine wins the armed flag (exchange with 0 was non-zero).
// 2. Set and reset the NDIS event, waking a canceller.
// 3. Count this routine out; that is its last access to the Event.
VOID Event::TimerCallback(PVOID systemSpecific1, PVOID functionContext, PVOID systemSpecific2,
                          PVOID systemSpecific3)
{
    Event* const event = static_cast<Event*>(functionContext);
    if (event == NULL) {
        return;
    }
    InterlockedIncrement(&event->m_callbacksInFlight);
    bool run;
    if (event->m_periodic != 0) {
        run = InterlockedCompareExchange(&event->m_armed, 0, 0) != 0;
    } else {
        run = InterlockedExchange(&event->m_armed, 0) != 0;
    }
    if (run && event->m_callback != NULL) {
        event->m_callback(event->m_context, event);
    }
    NdisSetEvent(&event->m_event);
    NdisResetEvent(&event->m_event);
    InterlockedDecrement(&event->m_callbacksInFlight);
}
