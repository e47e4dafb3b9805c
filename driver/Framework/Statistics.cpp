#include "Statistics.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "RegisterAccess.h"
#include "Trace.h"

void Statistics::AddRegisterValue(ULONG64* total, ULONG registerOffset)
{
    AdapterContext* m_adapterContext = m_adapter;
    QEL_CHECK(m_adapterContext->State->m_adapterState == AdapterState::Running);
    if (total == NULL || m_adapterContext->RegisterAccess == NULL) {
        return;
    }
    *total += m_adapterContext->RegisterAccess->ReadRegister32(registerOffset);
}
