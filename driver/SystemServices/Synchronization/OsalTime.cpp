#include "OsalTime.h"

#include <cstdint>

void OsalDelayUs(ULONG microseconds, BOOLEAN sleepAllowed)
{
    if (sleepAllowed && OsalGetCurrentIrql() < DISPATCH_LEVEL) {
        NdisMSleep(microseconds);
        return;
    }
    ULONG remaining = microseconds;
    while (remaining > 0) {
        const ULONG step = remaining < kOsalStallStepUs ? remaining : kOsalStallStepUs;
        KeStallExecutionProcessor(step);
        remaining -= step;
    }
}

void OsalDelayMs(ULONG milliseconds, BOOLEAN sleepAllowed)
{
    OsalDelayUs(milliseconds * 1000, sleepAllowed);
}

void OsalTimeoutToRetries(ULONG timeoutMs, ULONG* retries, ULONG* stepMs)
{
    ULONG count = 0;
    ULONG step = 0;
    if (timeoutMs != 0) {
        step = OsalGetCurrentIrql() < DISPATCH_LEVEL ? kOsalRetryStepPassiveMs : kOsalRetryStepDispatchMs;
        count = timeoutMs / step + 1;
    }
    if (retries != NULL) {
        *retries = count;
    }
    if (stepMs != NULL) {
        *stepMs = step;
    }
}

LONGLONG OsalElapsedSince(LONGLONG startStamp, ULONG unit, LONGLONG* newStamp)
{
    if (startStamp == 0) {
        return 0;
    }
    LARGE_INTEGER frequency;
    const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    if (newStamp != NULL) {
        *newStamp = now.QuadPart;
    }
    return OsalElapsedTicksToUnits(startStamp, now.QuadPart, frequency.QuadPart, unit);
}

LONGLONG OsalElapsedTicksToUnits(LONGLONG start, LONGLONG now, LONGLONG frequency, ULONG unit)
{
    if (frequency <= 0) {
        return 0;
    }
    LONGLONG multiplier = 1;
    switch (unit) {
    case OsalUnitNanoseconds:
        multiplier = 1000000000;
        break;
    case OsalUnitMicroseconds:
        multiplier = 1000000;
        break;
    case OsalUnitMilliseconds:
        multiplier = 1000;
        break;
    default:
        break;
    }
    // ticks x multiplier / frequency, split into whole seconds and the rest
    // so that the product cannot overflow for long intervals: the remainder
    // is below the frequency, and remainder x multiplier fits while the
    // frequency stays below 9.2 GHz. A faster counter gives up the
    // sub-unit precision of the remainder instead of overflowing.
    const LONGLONG ticks = now - start;
    const LONGLONG seconds = ticks / frequency;
    const LONGLONG remainder = ticks % frequency;
    LONGLONG fraction;
    if (remainder <= INT64_MAX / multiplier && remainder >= -(INT64_MAX / multiplier)) {
        fraction = remainder * multiplier / frequency;
    } else {
        fraction = remainder / (frequency / multiplier);
    }
    return seconds * multiplier + fraction;
}
