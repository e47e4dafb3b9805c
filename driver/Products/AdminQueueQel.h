// The product-side owner of the adapter's three control queues (admin,
// mailbox, sideband): a plain object embedded in the adapter, constructed
// with state -1 and every other member zero.
//
// Of it only the queue sizes and the queues' set-up and teardown are part of
// the driver yet; the other operations trace that they are stand-ins.
#pragma once

#include <ndis.h>

#include "Event.h"
#include "RegKeyValue.h"

class AdapterContextQel;

class AdminQueueQel {
public:
    static constexpr LONG kStateConstructed = -1;
    static constexpr LONG kStateInitialised = 0;
    static constexpr LONG kStateShutDown = 2;

    explicit AdminQueueQel(AdapterContextQel* adapter);

    AdminQueueQel(const AdminQueueQel&) = delete;
    AdminQueueQel& operator=(const AdminQueueQel&) = delete;

    // Copies the default sizes into the three queues and sets them up when
    // asked.
    NTSTATUS Init(AdapterContextQel* adapter, BOOLEAN bringUpQueues);
    void Shutdown();
    NTSTATUS CheckFwApiVersion();
    void EnableHealthEvents();
    void DisableHealthEvents();
    void StopPollTimer();
    // TRUE when the MAC configuration failed.
    BOOLEAN ConfigureMac();
    // FALSE on failure.
    BOOLEAN RefreshCapabilities();

    LONG GetState() const { return m_state; }
    AdapterContextQel* GetAdapter() const { return m_adapter; }

private:
    LONG m_state;
    LIST_ENTRY m_deferredEvents;  // events the poll timer left for the work item
    AdapterContextQel* m_adapter;
    NDIS_HANDLE m_workItem;
    Event m_pollTimer;  // 200 ms, periodic
    UCHAR m_pollTimerWanted;
    RegKeyValueU16 m_numAsqDescriptors;  // "NumAsqDescriptors"
    RegKeyValueU16 m_asqBufferSize;      // "AsqBufferSize"
    RegKeyValueU16 m_numArqDescriptors;  // "NumArqDescriptors"
    RegKeyValueU16 m_arqBufferSize;      // "ArqBufferSize"
    RegKeyValueU16 m_mbxWatermarkValue;  // "MbxWatermarkValue"
    RegKeyValueU32 m_rxCongestionResponse;  // "RxCongestionResponse"
    ULONG m_errorCount;
    LONG m_lastError;
    USHORT m_mailboxMessagesTaken;
    USHORT m_mailboxMessagesPending;
    USHORT m_mailboxReceiveEntries;
    USHORT m_mailboxWatermark;
};
