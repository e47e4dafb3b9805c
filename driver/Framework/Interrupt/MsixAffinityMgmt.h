// The MSI-X affinity management of the adapter's interrupt-control block:
// the per-processor and per-message tables of the message-to-processor
// mapping. The tables are not built by the driver yet; the adapter frees
// whatever they hold when it goes.
#pragma once

#include <ndis.h>

class AdapterContext;

class MsixAffinityMgmt {
public:
    MsixAffinityMgmt() : m_processorTable(NULL), m_messageTable(NULL), m_processorCount(0), m_messageCount(0) {}

    MsixAffinityMgmt(const MsixAffinityMgmt&) = delete;
    MsixAffinityMgmt& operator=(const MsixAffinityMgmt&) = delete;

    // Allocates both tables from the processor and message counts (at
    // least one each) and marks them undefined.
    NTSTATUS Initialize(AdapterContext* adapter) { return STATUS_NOT_SUPPORTED; }
    // Frees both tables; harmless when there are none.
    void FreeTables();

private:
    PVOID m_processorTable;
    PVOID m_messageTable;
    ULONG m_processorCount;
    ULONG m_messageCount;
};
