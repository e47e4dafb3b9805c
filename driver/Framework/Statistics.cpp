#include "Statistics.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "OsalTime.h"
#include "RegisterAccess.h"
#include "Trace.h"

namespace {
constexpr ULONG64 kRequestStopwatchTraceId = 0x162;
}

void Statistics::Reset()
{
    m_requestCount = 0;
    m_slowRequestCount = 0;
    m_stopwatch.Configure(kRequestStopwatchTraceId, kRequestThresholdMs, OsalUnitMilliseconds, kRequestFactor);
}

void Statistics::AddRegisterValue(ULONG64* total, ULONG registerOffset)
{
    AdapterContext* m_adapterContext = m_adapter;
    QEL_CHECK(m_adapterContext->State->m_adapterState == AdapterState::Running);
    if (total == NULL || m_adapterContext->RegisterAccess == NULL) {
        return;
    }
    *total += m_adapterContext->RegisterAccess->ReadRegister32(registerOffset);
}
