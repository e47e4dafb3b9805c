// The product-side owner of the adapter's three control queues (admin,
// mailbox, sideband): a plain object embedded in the adapter, constructed
// with state -1 and every other member zero.
//
// It reads the queue sizes from the registry and copies them into the
// queues, sets the queues up and tears them down, drains the admin and
// mailbox receive queues from an I/O work item (queued by the other-cause
// interrupt) and from a 200-ms poll timer that runs until interrupts take
// over, dispatches firmware events by opcode, turns firmware health codes
// into event-log messages, checks the firmware API version, watches the VF
// mailbox for flooding, applies the MAC configuration and switches the
// firmware's health events on and off.
//
// The poll timer runs at DISPATCH_LEVEL and may overlap the work item: each
// has its own 4 KB event buffer (allocated by the first Init), and the list
// of events the timer leaves for the work item has its own lock.
#pragma once

#include <ndis.h>

#include "Event.h"
#include "HardwareLayer/qel_ctrlq.h"
#include "RegKeyValue.h"
#include "SpinLock.h"

class AdapterContextQel;

// An event the poll timer took off the admin receive queue for the work
// item: the received event, its message in a private copy (msg_buf, null
// when the message is empty).
struct AdminQueueDeferredEvent {
    LIST_ENTRY links;
    qel_ctrlq_event event;
};

class AdminQueueQel {
public:
    static constexpr LONG kStateConstructed = -1;
    static constexpr LONG kStateInitialised = 0;
    static constexpr LONG kStateShutDown = 2;

    // The poll timer's period.
    static constexpr ULONG kPollPeriodMs = 200;
    // Bytes of a receive's event buffer, and the largest buffer a command
    // carries (capabilities, topology, recipes, firmware log, package).
    static constexpr USHORT kEventBufferSize = 4096;
    static constexpr USHORT kLargestCommandBuffer = 4096;
    // The length registers keep the ring size in bits 0-9.
    static constexpr USHORT kLargestRing = 1023;
    // Receive entries are raised by this many while below kArqRaiseBelow when
    // firmware log data is delivered on the admin queue.
    static constexpr USHORT kArqRaise = 128;
    static constexpr USHORT kArqRaiseBelow = 896;
    // Register whose per-port field "RxCongestionResponse" 2 clears.
    static constexpr ULONG kPortCongestionRegister = 0x00122100;

    // Firmware event opcodes.
    static constexpr USHORT kOpcodeLinkStatus = 0x0607;
    static constexpr USHORT kOpcodeVfMessage = 0x0801;
    static constexpr USHORT kOpcodeLldpMibChange = 0x0A01;
    static constexpr USHORT kOpcodeHealthStatus = 0xFF22;
    static constexpr USHORT kOpcodeFwLogData = 0xFF33;

    // Health-event sources given to the firmware by EnableHealthEvents.
    static constexpr UCHAR kHealthSources = 5;

    explicit AdminQueueQel(AdapterContextQel* adapter);
    ~AdminQueueQel();

    AdminQueueQel(const AdminQueueQel&) = delete;
    AdminQueueQel& operator=(const AdminQueueQel&) = delete;

    // Reads the keywords, allocates the work item and the event buffers
    // (once), copies the sizes into the three queues, sets the queues up
    // when asked, and initialises the poll timer (started when wanted).
    // Fails for a missing work item or buffer, or a queue set-up error other
    // than a firmware API that is too new (left to CheckFwApiVersion); a
    // failure leaves no queue set up, no timer armed and nothing this call
    // allocated.
    NTSTATUS Init(AdapterContextQel* adapter, BOOLEAN bringUpQueues);
    // The keywords, the firmware-logging keywords, then the +128 rule.
    void ReadRegistry();
    // Cancels the poll timer, tears the queues down, frees the work item,
    // the deferred events and the buffers. PASSIVE_LEVEL.
    void Shutdown();

    // Queues the work item with the adapter as context (the other-cause
    // interrupt calls it after the run-down gate admitted purpose 2).
    void QueueWorkItem();
    static VOID WorkItem(PVOID context, NDIS_HANDLE workItem);

    // The 200-ms periodic timer; StopPollTimer cancels it (PASSIVE_LEVEL).
    void InitPollTimer();
    void StopPollTimer();
    static VOID PollTimer(PVOID context, ::Event* timer);

    // The receive loops.
    void ProcessReceiveQueue(BOOLEAN loop, BOOLEAN fromTimer);
    void ProcessMailboxQueue(BOOLEAN loop);

    // Raises the message of the event's health code (the first 16-bit word
    // of its message); an event too short to hold one is only traced.
    static void HandleHealthStatus(AdapterContextQel* adapter, const qel_ctrlq_event* event);
    // The message id of a health code; 0 when the code raises none.
    static ULONG HealthMessageId(USHORT healthCode);

    // The event-log message of the firmware API version stored in qel_hw;
    // STATUS_UNSUCCESSFUL for a major version above 1.
    NTSTATUS CheckFwApiVersion();
    NTSTATUS CheckMailboxOverflow(USHORT vf, USHORT taken, USHORT pending, PULONG bitmap, USHORT bitmapBits);
    // TRUE when the MAC configuration failed.
    BOOLEAN ConfigureMac();
    // Clears the port's field of the congestion register (a read-modify-
    // write shared by every function of the device, under
    // deviceHardwareMutex).
    void ClearPortCongestionField();
    // Re-reads the capabilities after a reset; FALSE on failure.
    BOOLEAN RefreshCapabilities();
    void EnableHealthEvents();
    void DisableHealthEvents();

    // ---- firmware logging (AdminQueueQelFwLogging.cpp)
    // A module and its level in a firmware-log set request.
    struct FwLogEntry {
        USHORT moduleId;
        UCHAR level;
    };
    // Every module off, log data on the admin queue, registered at start,
    // resolution 10.
    NTSTATUS InitFwLogDefaults();
    // "FwLoggingMode", "AQLogging" and "FwLoggingConfigs" (PASSIVE_LEVEL).
    void ReadFwLoggingConfig();
    // Detects support, configures the firmware and registers for (or
    // unregisters from) log events.
    NTSTATUS StartFwLogging();
    // Sets up to 32 module levels; nothing is kept unless the whole request
    // is valid and the firmware takes it.
    NTSTATUS SetFwLogging(const FwLogEntry* entries, ULONG count);
    // Writes a firmware log data event into the trace.
    void DumpFwLogData(const qel_ctrlq_event* event);
    // ---- end of firmware logging

    LONG GetState() const { return m_state; }
    AdapterContextQel* GetAdapter() const { return m_adapter; }
    NDIS_HANDLE GetWorkItem() const { return m_workItem; }
    BOOLEAN IsPollTimerWanted() const { return m_pollTimerWanted; }
    void SetPollTimerWanted(BOOLEAN wanted) { m_pollTimerWanted = wanted ? 1 : 0; }
    BOOLEAN IsPollTimerArmed() const { return m_pollTimer.IsArmed(); }
    ULONG GetErrorCount() const { return m_errorCount; }
    LONG GetLastError() const { return m_lastError; }
    ULONG DeferredEventCount();
    USHORT GetMailboxMessagesTaken() const { return m_mailboxMessagesTaken; }
    USHORT GetMailboxMessagesPending() const { return m_mailboxMessagesPending; }
    USHORT GetMailboxReceiveEntries() const { return m_mailboxReceiveEntries; }
    USHORT GetMailboxWatermark() const { return m_mailboxWatermark; }
    // The keyword values read last.
    const RegKeyValueU16& NumAsqDescriptors() const { return m_numAsqDescriptors; }
    const RegKeyValueU16& AsqBufferSize() const { return m_asqBufferSize; }
    const RegKeyValueU16& NumArqDescriptors() const { return m_numArqDescriptors; }
    const RegKeyValueU16& ArqBufferSize() const { return m_arqBufferSize; }
    const RegKeyValueU16& MbxWatermarkValue() const { return m_mbxWatermarkValue; }
    const RegKeyValueU32& RxCongestionResponse() const { return m_rxCongestionResponse; }

private:
    qel_hw* Hw() const;
    // Copies the registry's sizes into one queue, bounded as the device
    // and the commands need.
    void CopySizes(qel_ctrlq_info* queue) const;
    // The events the timer deferred: insert at the head, take the oldest
    // from the tail (null when none), free them all.
    BOOLEAN DeferEvent(const qel_ctrlq_event* event);
    AdminQueueDeferredEvent* TakeOldestDeferred(BOOLEAN* moreLeft);
    void FreeDeferred(AdminQueueDeferredEvent* record);
    void FreeAllDeferred();
    void FreeBuffers();
    // Checks the error bits of a length register: FALSE when the run must
    // end; bit 30 requests a device reset when `resetOnCritical`.
    BOOLEAN CheckLengthRegister(ULONG offset, BOOLEAN resetOnCritical, BOOLEAN endOnErrorBits);
    void Dispatch(const qel_ctrlq_event* event);
    // The number of ports of the device (the valid-port mask of the
    // capabilities).
    ULONG DevicePortCount() const;
    // The adapter's maximum frame size.
    ULONG MaxFrameSize() const;

    LONG m_state;
    LIST_ENTRY m_deferredEvents;  // events the poll timer left for the work item
    AdapterContextQel* m_adapter;
    NDIS_HANDLE m_workItem;
    ::Event m_pollTimer;  // 200 ms, periodic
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
    // ---- beside the members above
    SpinLock m_deferredLock;      // guards m_deferredEvents
    PUCHAR m_workItemBuffer;      // event buffer of the work item's receives
    PUCHAR m_timerBuffer;         // event buffer of the poll timer's receives
};
