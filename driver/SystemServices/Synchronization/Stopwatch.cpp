/*
 * Times intervals against the performance counter and flags those that set a new worst case. A
 * starting method stamps the counter, and Measure turns the distance from that stamp into the
 * chosen unit and updates the peaks. The constructor leaves the stamp at 0, so a start has to come
 * before the first measurement.
 */
#include "Stopwatch.h"

Stopwatch::Stopwatch()
    : m_threshold(0),
      m_unit(OsalUnitMilliseconds),
      m_factor(0),
      m_startStamp(0),
      m_lastElapsed(0),
      m_peak(0),
      m_reportedPeak(0),
      m_traceId(0),
      m_measureId(0)
{
}

void Stopwatch::StartDefault()
{
    Configure(kDefaultTraceId, kDefaultThreshold, OsalUnitMilliseconds, kDefaultFactor);
}

void Stopwatch::StartWithThreshold(ULONG64 traceId, LONG threshold, ULONG unit)
{
    Configure(traceId, threshold, unit, kDefaultFactor);
}

void Stopwatch::Configure(ULONG64 traceId, LONG threshold, ULONG unit, LONG factor)
{
    m_startStamp = 0;
    m_lastElapsed = 0;
    m_peak = 0;
    m_reportedPeak = 0;
    m_traceId = traceId;
    m_threshold = threshold;
    m_unit = unit;
    m_factor = factor;
    m_startStamp = KeQueryPerformanceCounter(NULL).QuadPart;
}

void Stopwatch::Restart(ULONG64 traceId)
{
    m_traceId = traceId;
    m_startStamp = KeQueryPerformanceCounter(NULL).QuadPart;
    m_lastElapsed = 0;
}

LONGLONG Stopwatch::Measure(ULONG64 measureId, BOOLEAN restart, BOOLEAN* exceeded)
{
    m_measureId = measureId;
    // The whole 64-bit value counts, so that intervals beyond 2^32 units
    // (4.29 s in nanoseconds) are not folded back to small ones.
    const LONGLONG elapsed = OsalElapsedSince(m_startStamp, m_unit, restart ? &m_startStamp : NULL);
    m_lastElapsed = elapsed;

    BOOLEAN isExceeded = FALSE;
    // With threshold 200 and factor 2, measurements of 150, 250, 400 and 600 meet bars of 200,
    // 200, 500 and 500, so 250 and 600 are reported. The 400 still raises m_peak, so a second 400
    // skips the test.
    if (elapsed > m_peak) {
        m_peak = elapsed;
        const LONGLONG scaled = static_cast<LONGLONG>(m_factor) * m_reportedPeak;
        const LONGLONG bar = scaled > m_threshold ? scaled : static_cast<LONGLONG>(m_threshold);
        if (elapsed > bar) {
            m_reportedPeak = elapsed;
            isExceeded = TRUE;
        }
    }
    if (exceeded != NULL) {
        *exceeded = isExceeded;
    }
    return elapsed;
}

BOOLEAN Stopwatch::CheckExceeded(ULONG64 measureId)
{
    BOOLEAN exceeded = FALSE;
    Measure(measureId, FALSE, &exceeded);
    return exceeded;
}
