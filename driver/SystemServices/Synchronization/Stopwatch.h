// Measures elapsed time from the performance counter and keeps the worst
// case seen: a measurement is reported as exceeding when it is a new peak
// above both the threshold and `factor` times the last reported peak.
#pragma once

#include <ndis.h>

#include "OsalTime.h"

class Stopwatch {
public:
    static constexpr ULONG64 kDefaultTraceId = 119;
    static constexpr LONG kDefaultThreshold = 200;
    static constexpr LONG kDefaultFactor = 2;

    Stopwatch();

    // Trace id 119, threshold 200 ms, factor 2, started.
    void StartDefault();
    // Factor 2, started.
    void StartWithThreshold(ULONG64 traceId, LONG threshold, ULONG unit);
    // Clears the measurements, stores the settings and starts.
    void Configure(ULONG64 traceId, LONG threshold, ULONG unit, LONG factor);
    // New trace id and start stamp; the peaks are kept.
    void Restart(ULONG64 traceId);

    // Elapsed time since the start in the unit, optionally starting anew;
    // updates the peaks and answers whether this measurement exceeded.
    LONGLONG Measure(ULONG64 measureId, BOOLEAN restart, BOOLEAN* exceeded);
    // Measure without restart; only the exceeded answer.
    BOOLEAN CheckExceeded(ULONG64 measureId);

    LONGLONG GetPeak() const { return m_reportedPeak; }
    ULONG GetUnits() const { return m_unit; }

    LONGLONG GetLastElapsed() const { return m_lastElapsed; }
    LONGLONG GetWorstElapsed() const { return m_peak; }
    ULONG64 GetTraceId() const { return m_traceId; }
    ULONG64 GetMeasureId() const { return m_measureId; }

private:
    LONG m_threshold;
    ULONG m_unit;
    LONG m_factor;
    LONGLONG m_startStamp;
    LONGLONG m_lastElapsed;
    LONGLONG m_peak;
    LONGLONG m_reportedPeak;
    ULONG64 m_traceId;
    ULONG64 m_measureId;
};
