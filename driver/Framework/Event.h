// A periodic or one-shot timer whose callback runs at DISPATCH_LEVEL.
//
// A one-shot Event runs its callback at most once per StartTimer, and a
// cancel that wins the armed flag suppresses a firing that is already
// queued. CancelTimer returns only when no callback of this Event is running
// any more, so the owner may free the memory that holds it afterwards.
#pragma once

#include <ndis.h>

class Event;
typedef VOID (*EventCallback)(PVOID context, Event* event);

class Event {
public:
    Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void InitializeTimer(EventCallback callback, ULONG periodMs, PVOID context, NDIS_HANDLE miniportHandle,
                         ULONG periodic);
    BOOLEAN StartTimer();
    // Must be called at PASSIVE_LEVEL.
    void CancelTimer();

    // The NDIS timer routine; its function context is the Event.
    static VOID TimerCallback(PVOID systemSpecific1, PVOID functionContext, PVOID systemSpecific2,
                              PVOID systemSpecific3);

    BOOLEAN IsInitialized() const { return m_initialized; }
    BOOLEAN IsArmed() const;
    ULONG PeriodMs() const { return m_periodMs; }

private:
    // Longest single wait of a cancel for a running callback, in ms; the
    // canceller looks again after each wait.
    static constexpr UINT kCancelPollMs = 1;

    BOOLEAN m_initialized;
    NDIS_EVENT m_event;
    ULONG m_periodMs;
    ULONG m_periodic;
    LONG volatile m_armed;
    EventCallback m_callback;
    NDIS_MINIPORT_TIMER m_timer;
    PVOID m_context;
    // Timer routines of this Event that have begun and not yet returned.
    LONG volatile m_callbacksInFlight;
};
