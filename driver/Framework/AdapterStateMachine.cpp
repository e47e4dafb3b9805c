/*
 * Serialises the adapter's pause and restart behind one flag: a caller takes the flag, runs the
 * adapter's own operation and gives the flag back. The spin lock covers only the test and change
 * of the flag, so it is not held while the adapter works. EndTransition clears the flag without
 * asking who set it, so it may follow only a BeginTransition that succeeded.
 */
#include "AdapterStateMachine.h"

#include "AdapterContext.h"
#include "TraceGlue.h"

AdapterStateMachine::AdapterStateMachine(AdapterContext* adapter, ProductGeneralQel* productGeneral)
    : m_productGeneral(productGeneral),
      m_adapterState(AdapterState::Removed),
      m_ndisState(NdisState::Halted),
      resetCount(0),
      hardwareResetInProgress(FALSE),
      internalPause(FALSE),
      internalRestart(FALSE),
      transitionFlag(FALSE),
      m_adapter(adapter)
{
}

NTSTATUS AdapterStateMachine::BeginTransition()
{
    ULONG sleptUs = 0;
    for (;;) {
        m_lock.Acquire();
        if (!transitionFlag) {
            transitionFlag = TRUE;
            m_lock.Release();
            return STATUS_SUCCESS;
        }
        m_lock.Release();
        // Checked after a failed attempt and before the next sleep: with 100 us per sleep and a
        // budget of 2000000 us, the flag is tried 20001 times.
        if (sleptUs >= kTransitionBudgetUs) {
            return STATUS_UNSUCCESSFUL;
        }
        NdisMSleep(kTransitionRetryUs);
        sleptUs += kTransitionRetryUs;
    }
}

void AdapterStateMachine::EndTransition()
{
    m_lock.Acquire();
    transitionFlag = FALSE;
    m_lock.Release();
}

NDIS_STATUS AdapterStateMachine::PauseInTransition()
{
    if (!NT_SUCCESS(BeginTransition())) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Pause: another transition holds the adapter");
        // Returns without EndTransition, because the flag still belongs to the other transition.
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_STATUS status = m_adapter->Pause();
    EndTransition();
    return status;
}

NDIS_STATUS AdapterStateMachine::RestartInTransition()
{
    if (!NT_SUCCESS(BeginTransition())) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "Restart: another transition holds the adapter");
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_STATUS status = m_adapter->Restart();
    EndTransition();
    return status;
}
