#include "AdminQueueQel.h"

#include "AdapterContextQel.h"
#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_hw.h"
#include "Trace.h"

namespace {

void StandIn(const CHAR* what)
{
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "AdminQueueQel::%s: stand-in, nothing done (not in the driver yet)", what);
}

}  // namespace

AdminQueueQel::AdminQueueQel(AdapterContextQel* adapter)
    : m_state(kStateConstructed),
      m_deferredEvents{},
      m_adapter(adapter),
      m_workItem(NULL),
      m_pollTimerWanted(0),
      m_errorCount(0),
      m_lastError(0),
      m_mailboxMessagesTaken(0),
      m_mailboxMessagesPending(0),
      m_mailboxReceiveEntries(0),
      m_mailboxWatermark(0)
{
}

NTSTATUS AdminQueueQel::Init(AdapterContextQel* adapter, BOOLEAN bringUpQueues)
{
    if (!QEL_CHECK(adapter != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    m_adapter = adapter;
    qel_hw* hw = &adapter->m_hw;
    qel_ctrlq_info* const queues[] = {&hw->adminq, &hw->sbq, &hw->mailboxq};
    for (qel_ctrlq_info* cq : queues) {
        cq->sq_entries = 64;
        cq->sq_buf_size = 4096;
        cq->rq_entries = 1023;
        cq->rq_buf_size = 4096;
    }
    if (bringUpQueues) {
        const int ret = qel_init_all_ctrlq(hw);
        if (ret != QEL_SUCCESS && ret != QEL_ERR_FW_API_VER) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    m_state = kStateInitialised;
    return STATUS_SUCCESS;
}

void AdminQueueQel::Shutdown()
{
    const LONG state = m_state;
    m_state = kStateShutDown;
    if (m_adapter != NULL && state == kStateInitialised) {
        qel_shutdown_all_ctrlq(&m_adapter->m_hw);
    }
}

NTSTATUS AdminQueueQel::CheckFwApiVersion()
{
    StandIn("CheckFwApiVersion");
    return STATUS_SUCCESS;
}

void AdminQueueQel::EnableHealthEvents() { StandIn("EnableHealthEvents"); }

void AdminQueueQel::DisableHealthEvents() { StandIn("DisableHealthEvents"); }

void AdminQueueQel::StopPollTimer() { StandIn("StopPollTimer"); }

BOOLEAN AdminQueueQel::ConfigureMac()
{
    StandIn("ConfigureMac");
    return FALSE;
}

BOOLEAN AdminQueueQel::RefreshCapabilities()
{
    return qel_get_caps(&m_adapter->m_hw) == QEL_SUCCESS ? TRUE : FALSE;
}
