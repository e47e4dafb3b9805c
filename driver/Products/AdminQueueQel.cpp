#include "AdminQueueQel.h"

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
