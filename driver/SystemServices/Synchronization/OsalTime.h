// Delays that sleep or stall by IRQL, retry planning for bounded waits, and
// elapsed-time conversion from the performance counter.
#pragma once

#include <ndis.h>

// Units of elapsed time.
enum OsalTimeUnit : ULONG {
    OsalUnitNanoseconds = 0,
    OsalUnitMicroseconds = 1,
    OsalUnitMilliseconds = 2,
    OsalUnitSeconds = 3,
};

// Step between two attempts of a bounded wait: below DISPATCH_LEVEL the
// waiter sleeps, at DISPATCH_LEVEL and above it stalls in short steps so that
// a time-out in milliseconds stays close to the time actually spent.
constexpr ULONG kOsalRetryStepPassiveMs = 15;
constexpr ULONG kOsalRetryStepDispatchMs = 1;

// Longest single stall of OsalDelayUs, in microseconds.
constexpr ULONG kOsalStallStepUs = 50;

inline KIRQL OsalGetCurrentIrql()
{
    return KeGetCurrentIrql();
}

// Sleeps for the time when sleepAllowed and the IRQL is below
// DISPATCH_LEVEL; otherwise stalls in steps of 50 us, the last step taking
// the remainder.
void OsalDelayUs(ULONG microseconds, BOOLEAN sleepAllowed);
void OsalDelayMs(ULONG milliseconds, BOOLEAN sleepAllowed);

// Plans a bounded wait: time-out 0 gives no retries and step 0 (exactly one
// attempt); otherwise the step fits the current IRQL and retries is
// timeout / step + 1. A retry loop makes one attempt and then up to `retries`
// further attempts, each preceded by OsalDelayMs(step, TRUE).
void OsalTimeoutToRetries(ULONG timeoutMs, ULONG* retries, ULONG* stepMs);

// Time since startStamp (performance-counter ticks) in the unit; 0 when
// startStamp is 0. Stores the counter reading in newStamp when given.
LONGLONG OsalElapsedSince(LONGLONG startStamp, ULONG unit, LONGLONG* newStamp);

// (now - start) in the unit for a counter of the given frequency: unit 0
// nanoseconds, 1 microseconds, 2 milliseconds, 3 seconds, any other unit
// whole ticks divided by the frequency as for seconds; 0 when the frequency
// is not positive. Exact for any interval the 64-bit result can hold.
LONGLONG OsalElapsedTicksToUnits(LONGLONG start, LONGLONG now, LONGLONG frequency, ULONG unit);
