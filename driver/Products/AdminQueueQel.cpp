/*
 * Owns the driver's side of the control queues: it sizes them from the registry, brings them up
 * and down, and receives and dispatches the events the firmware and the VFs send. Events arrive on
 * two paths. A work item, covered by a run-down gate entry and a work count, serves the admin
 * queue and then the mailbox; a timer polls the admin queue for firmware log data and puts other
 * events on a deferred list, which the work item takes from first. Each path has its own event
 * buffer, and a lock guards the list they share. Init must succeed before the MAC can be
 * configured, and Shutdown ends that again.
 */
#include "AdminQueueQel.h"

#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_mbx.h"
#include "HardwareLayer/qel_phy.h"
#include "KorvuMessages.h"
#include "Link.h"
#include "Message.h"
#include "OsalMemory.h"
#include "Products/AdapterContextQel.h"
#include "Products/ProductGeneralQel.h"
#include "ReadRegKey.h"
#include "Trace.h"

namespace {

// Pool tag of the event buffers.
constexpr ULONG kAdminQueueTag = OsalMakeTag('K', 'v', 'A', 'q');

// Error bits of a control-queue length register.
constexpr ULONG kLengthVfError = 0x10000000;   // bit 28
constexpr ULONG kLengthOverflow = 0x20000000;  // bit 29
constexpr ULONG kLengthCritical = 0x40000000;  // bit 30
// Together 0x30000000. The critical bit is left out because it is handled apart from these two: it
// can lead to a device reset, which they do not.
constexpr ULONG kLengthErrorBits = kLengthVfError | kLengthOverflow;

// Firmware-log option bits (qel_fwlog_cfg.options).
constexpr USHORT kFwLogOnAdminQueue = 0x1;
// The poll timer reads the admin queue only while this bit is set.
constexpr USHORT kFwLogRegister = 0x4;

// "RxCongestionResponse" values.
constexpr ULONG kCongestionFlag = 1;
constexpr ULONG kCongestionClearField = 2;

// Accepts a NULL adapter, which then traces without a name. __VA_OPT__ drops the comma when a
// message has no arguments.
#define KORVU_AQ_TRACE(adapter, level, format, ...)                                                       \
    KORVU_TRACE_TAGGED((adapter) != NULL ? (adapter)->GetTraceName() : NULL, (level), KORVU_TRACE_FLAG_GENERAL, \
                       format __VA_OPT__(, ) __VA_ARGS__)

// The line comes from the caller, so the trace shows where the check failed and not this helper.
void ReportFailedCheck(const char* expression, int line) { TraceAssertionFailure(expression, __FILE__, line); }

// Pairs a firmware code with the event-log message it raises. A code without an entry is traced
// but raises no message.
struct HealthMessage {
    USHORT code;
    ULONG messageId;
};

// Health codes of the firmware and the messages they raise; every id
// carries the code in its low 16 bits.
constexpr HealthMessage kHealthMessages[] = {
    {0x0101, static_cast<ULONG>(EVENT_HEALTH_MODULE_UNSUPPORTED)},
    {0x0102, static_cast<ULONG>(EVENT_HEALTH_MODULE_TYPE_UNSUPPORTED)},
    {0x0103, static_cast<ULONG>(EVENT_HEALTH_MODULE_NOT_QUALIFIED)},
    {0x0104, static_cast<ULONG>(EVENT_HEALTH_MODULE_NO_COMMUNICATION)},
    {0x0105, static_cast<ULONG>(EVENT_HEALTH_MODULE_NOT_QUALIFIED_PORT_OPTION)},
    {0x0106, static_cast<ULONG>(EVENT_HEALTH_MODULE_NOT_PRESENT)},
    {0x0107, static_cast<ULONG>(EVENT_HEALTH_MODULE_UNDERUTILIZED)},
    {0x0108, static_cast<ULONG>(EVENT_HEALTH_INVALID_LINK_CONFIG)},
    {0x010C, static_cast<ULONG>(EVENT_HEALTH_PORT_ACCESS_ERROR)},
    {0x010D, static_cast<ULONG>(EVENT_HEALTH_PORT_UNREACHABLE)},
    {0x010F, static_cast<ULONG>(EVENT_HEALTH_SPEED_LIMITED_BY_MODULE)},
    {0x0110, static_cast<ULONG>(EVENT_HEALTH_PARALLEL_FAULT)},
    {0x0111, static_cast<ULONG>(EVENT_HEALTH_SPEED_LIMITED_BY_PHY)},
    {0x0112, static_cast<ULONG>(EVENT_HEALTH_NETLIST_CORRUPTED)},
    {0x0113, static_cast<ULONG>(EVENT_HEALTH_NETLIST_ERROR)},
    {0x0114, static_cast<ULONG>(EVENT_HEALTH_PORT_TOPOLOGY_CONFLICT)},
    {0x0115, static_cast<ULONG>(EVENT_HEALTH_HARDWARE_ACCESS_ERROR)},
    {0x0116, static_cast<ULONG>(EVENT_HEALTH_RUNTIME_ERROR)},
    {0x0117, static_cast<ULONG>(EVENT_HEALTH_LINK_ENGINE_INIT_FAILED)},
    {0x0500, static_cast<ULONG>(EVENT_HEALTH_FW_RECOVERY_MODE)},
    {0x0501, static_cast<ULONG>(EVENT_HEALTH_FLASH_ACCESS_FAILED)},
    {0x0502, static_cast<ULONG>(EVENT_HEALTH_NVM_AUTHENTICATION_FAILED)},
    {0x0503, static_cast<ULONG>(EVENT_HEALTH_OROM_AUTHENTICATION_FAILED)},
    {0x0504, static_cast<ULONG>(EVENT_HEALTH_PACKAGE_FAILED)},
    {0x0505, static_cast<ULONG>(EVENT_HEALTH_NVM_INCOMPATIBLE)},
    {0x0506, static_cast<ULONG>(EVENT_HEALTH_OROM_INCOMPATIBLE)},
    {0x0509, static_cast<ULONG>(EVENT_HEALTH_MIB_INVALID)},
};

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
      m_mailboxWatermark(0),
      m_workItemBuffer(NULL),
      m_timerBuffer(NULL)
{
    // An empty list head points to itself. Until this call the head is all zero, the state in
    // which FreeAllDeferred returns at once.
    InitializeListHead(&m_deferredEvents);
}

AdminQueueQel::~AdminQueueQel()
{
    // A teardown that never reached Shutdown: the timer must not fire into
    // freed memory, and nothing of this object may outlive it.
    if (m_pollTimer.IsInitialized()) {
        m_pollTimer.CancelTimer();
    }
    if (m_workItem != NULL) {
        NdisFreeIoWorkItem(m_workItem);
        m_workItem = NULL;
    }
    // The records are freed through the adapter's qel_hw. This object is embedded in the adapter,
    // so it is destroyed before the adapter's base part.
    FreeAllDeferred();
    FreeBuffers();
}

// Gives the address of the structure inside the adapter, so the result is NULL only when no
// adapter is set.
qel_hw* AdminQueueQel::Hw() const { return m_adapter != NULL ? &m_adapter->m_hw : NULL; }

// ---------------------------------------------------------------- settings

void AdminQueueQel::ReadRegistry()
{
    struct Keyword {
        const char* keyword;
        ULONG minimum;
        ULONG maximum;
        ULONG defaultValue;
        BOOLEAN clamp;
        // A pointer to member lets one loop fill a different holder for each keyword.
        RegKeyValueU16 AdminQueueQel::*holder;
    };
    // The send ring may be set to 1024 here although the register cannot hold that; CopySizes cuts
    // it. The receive ring is limited to 1023 by its own row.
    static const Keyword kKeywords[] = {
        {"NumAsqDescriptors", 64, 1024, 64, TRUE, &AdminQueueQel::m_numAsqDescriptors},
        {"AsqBufferSize", 64, 4096, 4096, TRUE, &AdminQueueQel::m_asqBufferSize},
        {"NumArqDescriptors", 64, 1023, 1023, TRUE, &AdminQueueQel::m_numArqDescriptors},
        {"ArqBufferSize", 64, 4096, 4096, TRUE, &AdminQueueQel::m_arqBufferSize},
        {"MbxWatermarkValue", 63, 1024, 63, TRUE, &AdminQueueQel::m_mbxWatermarkValue},
    };
    ConfigurationEnvironment* environment = m_adapter->GetConfigurationEnvironment();
    const NDIS_HANDLE configuration = m_adapter->GetConfigurationHandle();
    for (const Keyword& k : kKeywords) {
        ReadRegKeyU16(&(this->*k.holder), environment, configuration, k.keyword, k.minimum, k.maximum,
                      k.defaultValue, k.clamp, FALSE);
    }
    // Read outside the table because its holder is 32 bits wide, and without clamping.
    // ConfigureMac acts on 1 and 2 and treats other values as nothing to do.
    ReadRegKeyU32(&m_rxCongestionResponse, environment, configuration, "RxCongestionResponse", 0, 2, 1, FALSE,
                  FALSE);

    // Comes before the receive ring is adjusted, as that step depends on the firmware-log options.
    ReadFwLoggingConfig();

    // Firmware log data on the admin queue needs room beside the events.
    if (m_numArqDescriptors.currentValue < kArqRaiseBelow &&
        (m_adapter->m_hw.fwlog_cfg.options & kFwLogOnAdminQueue) != 0) {
        // Init reads the keyword anew each time before it gets here, so the raise does not pile up
        // over repeated resets.
        m_numArqDescriptors.currentValue = static_cast<USHORT>(m_numArqDescriptors.currentValue + kArqRaise);
    }
}

void AdminQueueQel::CopySizes(qel_ctrlq_info* queue) const
{
    // The length registers keep the ring size in bits 0-9: a 1024-entry ring
    // would program 0.
    USHORT sendEntries = m_numAsqDescriptors.currentValue;
    // Without the cut, 1024 = 0x400 would leave 0 in a ten-bit field.
    if (sendEntries > kLargestRing) {
        sendEntries = kLargestRing;
    }
    // Commands carry up to 4096 bytes: a smaller send buffer would make them
    // fail with a bad size.
    USHORT sendBuffer = m_asqBufferSize.currentValue;
    // The registry allows as little as 64 bytes, so for small settings this minimum decides and
    // not the configured value.
    if (sendBuffer < kLargestCommandBuffer) {
        sendBuffer = kLargestCommandBuffer;
    }
    queue->sq_entries = sendEntries;
    queue->sq_buf_size = sendBuffer;
    queue->rq_entries = m_numArqDescriptors.currentValue;
    queue->rq_buf_size = m_arqBufferSize.currentValue;
}

// ---------------------------------------------------------------- bring-up and teardown

NTSTATUS AdminQueueQel::Init(AdapterContextQel* adapter, BOOLEAN bringUpQueues)
{
    if (adapter == NULL) {
        ReportFailedCheck("AdapterContext", __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    // Init also runs again after a reset. It then reuses the work item and the buffers it finds
    // and renews the settings, the queue sizes and the timer.
    m_adapter = adapter;
    qel_hw* hw = Hw();
    // Events left from before a reset are not dispatched any more.
    FreeAllDeferred();

    // Logging is optional: a failure here is traced and the bring-up goes on.
    const NTSTATUS logging = InitFwLogDefaults();
    if (!NT_SUCCESS(logging)) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_WARNING, "firmware-log defaults not set: 0x%08X",
                       static_cast<unsigned>(logging));
    }
    ReadRegistry();

    // These flags record what this call allocated. On failure only that is freed, and what an
    // earlier Init left is kept.
    BOOLEAN workItemAllocated = FALSE;
    BOOLEAN buffersAllocated = FALSE;
    if (m_workItem == NULL) {
        m_workItem = NdisAllocateIoWorkItem(m_adapter->m_miniportAdapterHandle);
        if (m_workItem == NULL) {
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "admin queue: no work item");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        workItemAllocated = TRUE;
    }
    if (m_workItemBuffer == NULL || m_timerBuffer == NULL) {
        // The buffers exist as a pair. If just one is present it is freed first, or the allocation
        // below would overwrite its pointer and leak it.
        FreeBuffers();
        m_workItemBuffer =
            static_cast<PUCHAR>(OsalAllocatePool(kEventBufferSize, kAdminQueueTag, HighPoolPriority, NonPagedPoolNx));
        m_timerBuffer =
            static_cast<PUCHAR>(OsalAllocatePool(kEventBufferSize, kAdminQueueTag, HighPoolPriority, NonPagedPoolNx));
        // Set even if an allocation failed, so that the cleanup also frees the one buffer that may
        // have succeeded.
        buffersAllocated = TRUE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_workItemBuffer == NULL || m_timerBuffer == NULL) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "admin queue: no event buffers");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }

    if (NT_SUCCESS(status)) {
        // The sizes must be in place before the queues are brought up. They are stored even when
        // the caller does not want the bring-up done here.
        CopySizes(&hw->adminq);
        CopySizes(&hw->sbq);
        CopySizes(&hw->mailboxq);
        m_mailboxReceiveEntries = hw->mailboxq.rq_entries;
        if (bringUpQueues) {
            const int ret = qel_init_all_ctrlq(hw);
            // A firmware API that is too new is left to CheckFwApiVersion.
            if (ret != QEL_SUCCESS && ret != QEL_ERR_FW_API_VER) {
                KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "control queues not set up: %d", ret);
                // Takes down whatever the failed bring-up had already set up, so that no queue
                // stays active while Init reports failure.
                qel_shutdown_all_ctrlq(hw);
                status = STATUS_UNSUCCESSFUL;
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        if (buffersAllocated) {
            FreeBuffers();
        }
        if (workItemAllocated) {
            NdisFreeIoWorkItem(m_workItem);
            m_workItem = NULL;
        }
        return status;
    }

    // Set up only after the buffers and queues are ready, since the timer callback receives into
    // m_timerBuffer. The timer is prepared on every successful Init but started only when it is
    // wanted.
    InitPollTimer();
    if (m_pollTimerWanted) {
        m_pollTimer.StartTimer();
    }
    // Set last: Shutdown takes this state as the sign that there are queues to take down.
    m_state = kStateInitialised;
    return STATUS_SUCCESS;
}

void AdminQueueQel::Shutdown()
{
    const LONG state = m_state;
    // The old state is kept in a local and the new one stored first. ConfigureMac refuses from
    // here on, and a second Shutdown does not touch the queues again.
    m_state = kStateShutDown;
    // Cancelled before anything it uses goes away, whether or not the
    // hardware was ever started.
    if (m_pollTimer.IsInitialized()) {
        m_pollTimer.CancelTimer();
    }
    // Only an initialised owner has queues the device may still use (a failed
    // Init took its own down).
    if (state == kStateInitialised && m_adapter != NULL && m_adapter->m_hw.reg_base != NULL) {
        qel_shutdown_all_ctrlq(Hw());
    }
    // The work item goes after the queues and before the events and buffers its callback uses.
    if (m_workItem != NULL) {
        NdisFreeIoWorkItem(m_workItem);
        m_workItem = NULL;
    }
    FreeAllDeferred();
    FreeBuffers();
}

// Clears each pointer after the free, so it can be called repeatedly, and the receive loops return
// at once when they find no buffer.
void AdminQueueQel::FreeBuffers()
{
    if (m_workItemBuffer != NULL) {
        OsalFreePool(m_workItemBuffer);
        m_workItemBuffer = NULL;
    }
    if (m_timerBuffer != NULL) {
        OsalFreePool(m_timerBuffer);
        m_timerBuffer = NULL;
    }
}

// ---------------------------------------------------------------- work item and timer

void AdminQueueQel::QueueWorkItem()
{
    // Precondition: the caller has entered the gate for PurposeAdminQueue and raised the work
    // count. A successful queueing passes both on to WorkItem, which settles them.
    if (m_workItem == NULL) {
        // The caller entered the run-down gate for this run: give it back, and
        // let the next interrupt try again.
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "admin queue: no work item to queue");
        m_adapter->m_runDownGate.Leave(RunDownGate::PurposeAdminQueue);
        m_adapter->m_adminQueueWorkCount.Set(0);
        return;
    }
    // The context is the adapter and not this object; WorkItem gets back here through its
    // AdminQueue member.
    NdisQueueIoWorkItem(m_workItem, WorkItem, m_adapter);
}

VOID AdminQueueQel::WorkItem(PVOID context, NDIS_HANDLE workItem)
{
    UNREFERENCED_PARAMETER(workItem);
    AdapterContextQel* adapter = static_cast<AdapterContextQel*>(context);
    if (adapter == NULL) {
        return;
    }
    AdminQueueQel& admin = adapter->AdminQueue;
    // Each pass begins with one gate entry held and gives it back. Requests merge: three that
    // arrive before the pass are set to 1 and served together. One that arrives during the pass
    // makes the count 2, the decrement leaves 1, and the loop runs once more.
    while (adapter->State != NULL && adapter->State->m_adapterState == AdapterState::Running) {
        // Every request that arrived since the item was queued is served by
        // this run.
        adapter->m_adminQueueWorkCount.Set(1);
        admin.ProcessReceiveQueue(TRUE, FALSE);
        admin.ProcessMailboxQueue(TRUE);
        // The gate is left before the count is examined and entered again for another pass, which
        // gives a waiting quiesce the chance to come in between passes.
        adapter->m_runDownGate.Leave(RunDownGate::PurposeAdminQueue);
        if (adapter->m_adminQueueWorkCount.Decrement()) {
            return;
        }
        // Another request came meanwhile.
        if (!adapter->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0)) {
            // Refused (a quiesce): the count goes back to 0, or no interrupt
            // would ever queue the item again.
            adapter->m_adminQueueWorkCount.Set(0);
            return;
        }
    }
    // The adapter is not running, so nothing is processed. The gate entry is still returned, and
    // the count cleared so that a later interrupt can queue the item again.
    adapter->m_runDownGate.Leave(RunDownGate::PurposeAdminQueue);
    adapter->m_adminQueueWorkCount.Set(0);
}

void AdminQueueQel::InitPollTimer()
{
    // A timer of an earlier Init (before a reset) may still be armed.
    if (m_pollTimer.IsInitialized()) {
        m_pollTimer.CancelTimer();
    }
    m_pollTimer.InitializeTimer(PollTimer, kPollPeriodMs, m_adapter, m_adapter->m_miniportAdapterHandle, TRUE);
}

// Leaves m_pollTimerWanted as it is, so the next successful Init starts the timer again if it was
// wanted.
void AdminQueueQel::StopPollTimer()
{
    if (m_pollTimer.IsInitialized()) {
        m_pollTimer.CancelTimer();
    }
}

VOID AdminQueueQel::PollTimer(PVOID context, ::Event* timer)
{
    UNREFERENCED_PARAMETER(timer);
    AdapterContextQel* adapter = static_cast<AdapterContextQel*>(context);
    if (adapter == NULL) {
        return;
    }
    // The options are tested on every tick, so a change takes effect without setting up the timer
    // again.
    if ((adapter->m_hw.fwlog_cfg.options & kFwLogRegister) != 0) {
        adapter->AdminQueue.ProcessReceiveQueue(TRUE, TRUE);
    }
}

// ---------------------------------------------------------------- deferred events

BOOLEAN AdminQueueQel::DeferEvent(const qel_ctrlq_event* event)
{
    // Makes a full copy of the event, because its message still lies in the timer's buffer, which
    // the next receive overwrites. On failure nothing is kept and the event is lost.
    qel_hw* hw = Hw();
    AdminQueueDeferredEvent* record =
        static_cast<AdminQueueDeferredEvent*>(qel_mem_alloc(hw, sizeof(AdminQueueDeferredEvent)));
    if (record == NULL) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "admin event 0x%04X dropped: no memory to defer it",
                       event->desc.opcode);
        return FALSE;
    }
    record->event = *event;
    // Cleared right after the structure copy, so the record never keeps a pointer to the timer's
    // buffer. An event without a message stays at NULL.
    record->event.msg_buf = NULL;
    if (event->msg_len != 0) {
        record->event.msg_buf = static_cast<uint8_t*>(qel_mem_dup(hw, event->msg_buf, event->msg_len));
        if (record->event.msg_buf == NULL) {
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "admin event 0x%04X dropped: no memory for its message",
                           event->desc.opcode);
            qel_mem_free(hw, record);
            return FALSE;
        }
    }
    // The copy is just as long as the message, so the capacity taken over from the full-size event
    // buffer would be too large.
    record->event.buf_len = record->event.msg_len;
    m_deferredLock.Lock();
    // Inserted at the head and taken from the tail, which keeps the order of arrival: after A, B
    // and C the list reads C, B, A, and A is dispatched first.
    InsertHeadList(&m_deferredEvents, &record->links);
    m_deferredLock.Unlock();
    return TRUE;
}

// The caller owns the returned record and must release it with FreeDeferred; NULL means the list
// was empty. moreLeft is determined under the same lock as the removal, so the two fit together.
AdminQueueDeferredEvent* AdminQueueQel::TakeOldestDeferred(BOOLEAN* moreLeft)
{
    AdminQueueDeferredEvent* record = NULL;
    m_deferredLock.Lock();
    if (!IsListEmpty(&m_deferredEvents)) {
        record = CONTAINING_RECORD(RemoveTailList(&m_deferredEvents), AdminQueueDeferredEvent, links);
    }
    *moreLeft = IsListEmpty(&m_deferredEvents) ? FALSE : TRUE;
    m_deferredLock.Unlock();
    return record;
}

void AdminQueueQel::FreeDeferred(AdminQueueDeferredEvent* record)
{
    qel_hw* hw = Hw();
    // The message goes first, because its pointer is stored in the record.
    qel_mem_free(hw, record->event.msg_buf);
    qel_mem_free(hw, record);
}

void AdminQueueQel::FreeAllDeferred()
{
    // A NULL link means the list head was never initialised. IsListEmpty would not see such a head
    // as empty, and the removal would follow the NULL link.
    if (m_deferredEvents.Flink == NULL) {
        return;
    }
    BOOLEAN more = FALSE;
    // The lock is taken for each removal and not held during the frees. The loop ends on the NULL
    // record, so the value of more is not needed.
    for (AdminQueueDeferredEvent* record = TakeOldestDeferred(&more); record != NULL;
         record = TakeOldestDeferred(&more)) {
        FreeDeferred(record);
    }
}

ULONG AdminQueueQel::DeferredEventCount()
{
    // The count is a snapshot: once the lock is released the timer or the work item may change the
    // list.
    ULONG count = 0;
    m_deferredLock.Lock();
    for (PLIST_ENTRY e = m_deferredEvents.Flink; e != &m_deferredEvents; e = e->Flink) {
        ++count;
    }
    m_deferredLock.Unlock();
    return count;
}

// ---------------------------------------------------------------- receive loops

BOOLEAN AdminQueueQel::CheckLengthRegister(ULONG offset, BOOLEAN resetOnCritical, BOOLEAN endOnErrorBits)
{
    // Returns FALSE when the caller must end its run. For 0x200003FF the masked value is
    // 0x20000000, the overflow bit: it is traced, and endOnErrorBits decides whether the run ends.
    // The bits are not cleared in the register here.
    const ULONG value = qel_reg_read32(Hw(), offset);
    if ((value & kLengthErrorBits) != 0) {
        ReportFailedCheck("FALSE", __LINE__);
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "control-queue length register 0x%08X shows error bits 0x%08X",
                       static_cast<unsigned>(offset), static_cast<unsigned>(value & kLengthErrorBits));
        if (endOnErrorBits) {
            return FALSE;
        }
    }
    if ((value & kLengthCritical) != 0) {
        ReportFailedCheck("FALSE", __LINE__);
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "control-queue length register 0x%08X: firmware critical error",
                       static_cast<unsigned>(offset));
        // The timer passes FALSE for resetOnCritical. The run ends either way, with or without a
        // reset.
        if (resetOnCritical && m_adapter->ResetAdapter != NULL) {
            m_adapter->ResetAdapter->ResetDevice(TRUE);
        }
        return FALSE;
    }
    return TRUE;
}

void AdminQueueQel::ProcessReceiveQueue(BOOLEAN loop, BOOLEAN fromTimer)
{
    qel_hw* hw = Hw();
    // The timer can fire while the work item is in the middle of an event, so the two must not
    // share a buffer.
    PUCHAR buffer = fromTimer ? m_timerBuffer : m_workItemBuffer;
    if (hw == NULL || buffer == NULL) {
        return;
    }
    USHORT pending = 0;
    do {
        BOOLEAN more = FALSE;
        // Only the work item takes deferred events. The timer would otherwise pick up the very
        // events it has just put aside.
        AdminQueueDeferredEvent* record = fromTimer ? NULL : TakeOldestDeferred(&more);
        if (record != NULL) {
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_VERBOSE, "dispatching deferred admin event 0x%04X",
                           record->event.desc.opcode);
            if (more) {
                // The continue below jumps to the loop condition, which tests pending. Without
                // this the remaining deferred events would not be taken in this run.
                pending = 1;
            }
            Dispatch(&record->event);
            // Freed only after the dispatch, because the handlers read the message from the
            // record.
            FreeDeferred(record);
            continue;
        }
        // At DISPATCH_LEVEL (the timer) no reset is requested.
        if (!CheckLengthRegister(QEL_ADMIN_RQ_LEN, !fromTimer, TRUE) ||
            !CheckLengthRegister(QEL_ADMIN_SQ_LEN, !fromTimer, TRUE)) {
            return;
        }
        qel_ctrlq_event event;
        // Each pass starts with a cleared event and the full buffer size, so no length or opcode
        // of the previous event carries over.
        RtlZeroMemory(&event, sizeof(event));
        event.buf_len = kEventBufferSize;
        event.msg_buf = buffer;
        // -103 (no event), and an event the firmware flagged as an error,
        // which is dropped, end the run.
        if (qel_ctrlq_receive_event(hw, &hw->adminq, &event, &pending) != QEL_SUCCESS) {
            return;
        }
        // Log data is the one event dispatched straight from the timer. The others are copied to
        // the list, since their handlers belong in the work item.
        if (fromTimer && event.desc.opcode != kOpcodeFwLogData) {
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_VERBOSE, "admin event 0x%04X deferred to the work item",
                           event.desc.opcode);
            // With no memory to defer, the poll ends here instead of taking more events off the
            // queue that it could not keep either.
            if (!DeferEvent(&event)) {
                return;
            }
            continue;
        }
        Dispatch(&event);
    } while (loop && pending > 0);
}

void AdminQueueQel::Dispatch(const qel_ctrlq_event* event)
{
    qel_hw* hw = Hw();
    switch (event->desc.opcode) {
    case kOpcodeLinkStatus:
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_INFORMATION, "link status event");
        // If no link work item takes the event, the link events are re-armed here, so that the
        // next link change can still be reported.
        if (m_adapter->Link == NULL || !m_adapter->Link->QueueLinkWorkItem()) {
            if (hw->port_info != NULL) {
                const int ret = qel_aq_rearm_link_events(hw->port_info);
                if (ret != QEL_SUCCESS) {
                    KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "link events not re-armed: %d", ret);
                }
            }
        }
        break;
    case kOpcodeVfMessage:
        if (m_adapter->SrIov != NULL) {
            // The cast fits because the adapter's component table creates this member as a
            // SingleRootIoVirtualizationQel.
            static_cast<SingleRootIoVirtualizationQel*>(m_adapter->SrIov)->HandleVfMessage(event);
        }
        break;
    case kOpcodeLldpMibChange:
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_INFORMATION, "LLDP MIB change event");
        if (m_adapter->Dcb != NULL) {
            // The handler takes a non-const event. Removing const is valid here, as the receive
            // loop passes either its own local event or a deferred record, neither of them a const
            // object.
            m_adapter->Dcb->HandleLldpMibChange(const_cast<qel_ctrlq_event*>(event), TRUE);
        }
        break;
    case kOpcodeHealthStatus:
        HandleHealthStatus(m_adapter, event);
        break;
    case kOpcodeFwLogData:
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_VERBOSE, "firmware log data, %u bytes", event->msg_len);
        DumpFwLogData(event);
        break;
    default:
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_WARNING, "admin event 0x%04X not handled, dropped",
                       event->desc.opcode);
        break;
    }
}

void AdminQueueQel::ProcessMailboxQueue(BOOLEAN loop)
{
    qel_hw* hw = Hw();
    if (hw == NULL || m_workItemBuffer == NULL) {
        return;
    }
    // Without the VSI component the bitmap stays NULL with 0 bits, and both are handed to the
    // flood check in that form.
    PULONG bitmap = NULL;
    USHORT bitmapBits = 0;
    if (m_adapter->VsiMgmt != NULL) {
        bitmap = m_adapter->VsiMgmt->GetMaliciousVfBitmap();
        bitmapBits = m_adapter->VsiMgmt->GetMaliciousVfBitmapSize();
    }
    m_mailboxMessagesTaken = 0;
    m_mailboxMessagesPending = 0;
    m_mailboxReceiveEntries = hw->mailboxq.rq_entries;
    // Taken once per run, so every message of the run is judged by the same watermark.
    m_mailboxWatermark = m_mbxWatermarkValue.currentValue;
    hw->mbx_snapshot.state = 0;  // a fresh snapshot for this run

    USHORT taken = 0;
    USHORT pending = 0;
    for (;;) {
        const ULONG receiveLength = qel_reg_read32(hw, QEL_MBX_RQ_LEN);
        // Unlike on the admin queue, a VF error or an overflow does not end the run: it is
        // reported, cleared below, and the waiting messages are still taken. Only the critical bit
        // stops the loop.
        if ((receiveLength & kLengthVfError) != 0) {
            ReportFailedCheck("FALSE", __LINE__);
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "mailbox receive queue: VF error bit set");
        }
        if ((receiveLength & kLengthOverflow) != 0) {
            ReportFailedCheck("FALSE", __LINE__);
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "mailbox receive queue: overflow bit set");
        }
        if ((receiveLength & kLengthCritical) != 0) {
            ReportFailedCheck("FALSE", __LINE__);
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "mailbox receive queue: firmware critical error");
            if (m_adapter->ResetAdapter != NULL) {
                m_adapter->ResetAdapter->ResetDevice(TRUE);
            }
            break;
        }
        // Writes the value back without the two error bits, so the same error is not reported
        // again on the next pass: 0x300003FF becomes 0x000003FF and the ring size is kept.
        qel_reg_write32(hw, QEL_MBX_RQ_LEN, receiveLength & ~kLengthErrorBits);
        if (!CheckLengthRegister(QEL_MBX_SQ_LEN, TRUE, TRUE)) {
            break;
        }
        qel_ctrlq_event event;
        RtlZeroMemory(&event, sizeof(event));
        event.buf_len = kEventBufferSize;
        event.msg_buf = m_workItemBuffer;
        if (qel_ctrlq_receive_event(hw, &hw->mailboxq, &event, &pending) != QEL_SUCCESS) {
            break;
        }
        switch (event.desc.opcode) {
        case kOpcodeVfMessage:
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_VERBOSE, "mailbox message from VF %u", event.desc.retval);
            // The sender's VF number comes in the descriptor's retval field. The result is not
            // used: the check marks and reports a flooding VF, but the message is handled in any
            // case.
            CheckMailboxOverflow(event.desc.retval, taken, pending, bitmap, bitmapBits);
            if (m_adapter->SrIov != NULL) {
                static_cast<SingleRootIoVirtualizationQel*>(m_adapter->SrIov)->HandleVfMessage(&event);
            }
            break;
        case kOpcodeFwLogData:
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_VERBOSE, "firmware log data on the mailbox, %u bytes",
                           event.msg_len);
            DumpFwLogData(&event);
            break;
        default:
            KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_WARNING, "mailbox event 0x%04X not handled, dropped",
                           event.desc.opcode);
            break;
        }
        // Counted after the check, so the first message of a run is checked with taken = 0.
        ++taken;
        // The limit keeps a steady sender from holding the work item forever. With 1023 receive
        // entries the run ends after message 1024 at the latest.
        if (!loop || pending == 0 || taken > m_mailboxReceiveEntries) {
            break;
        }
    }
    KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_INFORMATION, "mailbox run took %u messages, %u pending", taken, pending);
    if (pending > 0 && m_adapter->Interrupt != NULL) {
        // The other-cause path runs again and queues the work item.
        m_adapter->Interrupt->TriggerSoftwareInterrupt(0, TRUE, FALSE);
    }
}

NTSTATUS AdminQueueQel::CheckMailboxOverflow(USHORT vf, USHORT taken, USHORT pending, PULONG bitmap,
                                             USHORT bitmapBits)
{
    qel_hw* hw = Hw();
    // The members take the current figures first, and the structure for the hardware layer is
    // filled from them. The watermark is the one stored at the start of the run.
    m_mailboxMessagesTaken = taken;
    m_mailboxMessagesPending = pending;
    m_mailboxReceiveEntries = hw->mailboxq.rq_entries;
    qel_mbx_data data;
    data.num_msg_proc = m_mailboxMessagesTaken;
    data.num_pending_arq = m_mailboxMessagesPending;
    data.max_num_msgs_mbx = m_mailboxReceiveEntries;
    data.async_watermark_val = m_mailboxWatermark;
    bool flooding = false;
    int ret = qel_mbx_check_vf_overflow(hw, &data, vf, &flooding);
    if (ret != QEL_SUCCESS) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "mailbox-flood check of VF %u failed: %d", vf, ret);
        return STATUS_UNSUCCESSFUL;
    }
    // Success does not mean the VF is well-behaved: it is returned without a flood and also after
    // a flood was marked. Only a failed call gives an error.
    if (!flooding) {
        return STATUS_SUCCESS;
    }
    bool report = false;
    // ULONG and uint32_t are both 32 bits wide on Windows, so the bitmap can be passed on without
    // a copy.
    ret = qel_mbx_report_malicious_vf(hw, reinterpret_cast<uint32_t*>(bitmap), bitmapBits, vf, &report);
    if (ret != QEL_SUCCESS) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "mailbox flood of VF %u not marked: %d", vf, ret);
        return STATUS_UNSUCCESSFUL;
    }
    // Being marked and being reported are separate: the event is raised only when the hardware
    // layer asks for it through report.
    if (report && m_adapter->VsiMgmt != NULL) {
        m_adapter->VsiMgmt->ReportMailboxFlood(vf);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- health and versions

ULONG AdminQueueQel::HealthMessageId(USHORT healthCode)
{
    for (const HealthMessage& m : kHealthMessages) {
        if (m.code == healthCode) {
            return m.messageId;
        }
    }
    // 0 stands for no message; HandleHealthStatus tests for it.
    return 0;
}

void AdminQueueQel::HandleHealthStatus(AdapterContextQel* adapter, const qel_ctrlq_event* event)
{
    // The code is the first 16-bit word of the first health record: an
    // event too short to carry it says nothing (the buffer would be stale).
    if (event->msg_buf == NULL || event->msg_len < sizeof(USHORT)) {
        KORVU_AQ_TRACE(adapter, TRACE_LEVEL_WARNING, "health status event of %u bytes carries no health code",
                       event->msg_len);
        return;
    }
    // The word is little-endian: the bytes 01 05 give 0x0501, which the table maps to the flash
    // access message.
    const USHORT code = qel_get_le16(event->msg_buf);
    KORVU_AQ_TRACE(adapter, TRACE_LEVEL_INFORMATION, "firmware health code 0x%04X", code);
    const ULONG id = HealthMessageId(code);
    if (id == 0 || adapter->Message == NULL) {
        return;
    }
    adapter->Message->LogEvent(id);
    KORVU_AQ_TRACE(adapter, TRACE_LEVEL_INFORMATION, "health code 0x%04X raised message 0x%08X", code,
                   static_cast<unsigned>(id));
}

NTSTATUS AdminQueueQel::CheckFwApiVersion()
{
    const qel_api_version& api = m_adapter->m_hw.api_version;
    ULONG id = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Only a major version of 2 or more fails; the other cases just log. 1.3 and any 0.x count as
    // older than expected, 1.4 to 1.7 pass without a message, and 1.8 and up are newer than
    // expected. The major version is tested first, so 2.0 is not taken for an old one because of
    // its minor number.
    if (api.major >= 2) {
        id = static_cast<ULONG>(EVENT_NVM_NEWER_THAN_DRIVER);
        status = STATUS_UNSUCCESSFUL;
    } else if (api.major == 0 || api.minor <= 3) {
        id = static_cast<ULONG>(EVENT_NVM_OLDER_THAN_EXPECTED);
    } else if (api.minor >= 8) {
        id = static_cast<ULONG>(EVENT_NVM_NEWER_THAN_EXPECTED);
    }
    KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_INFORMATION, "firmware API version %u.%u", api.major, api.minor);
    if (id != 0 && m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(id);
    }
    return status;
}

// ---------------------------------------------------------------- MAC, capabilities, health events

ULONG AdminQueueQel::DevicePortCount() const
{
    ULONG mask = m_adapter->m_hw.dev_caps.common_cap.valid_functions & 0xFF;
    ULONG count = 0;
    // Each step clears the lowest set bit, so the loop runs once per function: 0x0B goes to 0x0A,
    // 0x08 and 0, which makes 3.
    for (; mask != 0; mask &= mask - 1) {
        ++count;
    }
    return count;
}

ULONG AdminQueueQel::MaxFrameSize() const
{
    return m_adapter->ProductGeneral != NULL ? m_adapter->ProductGeneral->MaxFrameSize() : 0;
}

BOOLEAN AdminQueueQel::ConfigureMac()
{
    // TRUE means failure in this method. Before Init and after Shutdown it is refused, without
    // adding to the error count.
    if (m_state == kStateConstructed || m_state == kStateShutDown) {
        ReportFailedCheck("FALSE", __LINE__);
        return TRUE;
    }
    bool congestion = false;
    // The two responses exclude each other: 1 asks for the flag in the MAC command, 2 clears the
    // port's register field and leaves the flag off, 0 does neither.
    switch (m_rxCongestionResponse.currentValue) {
    case kCongestionFlag:
        congestion = true;
        break;
    case kCongestionClearField:
        ClearPortCongestionField();
        break;
    default:
        break;
    }
    const int ret = qel_aq_apply_mac_config(Hw(), static_cast<uint16_t>(MaxFrameSize()), congestion, NULL);
    if (ret != QEL_SUCCESS) {
        ++m_errorCount;
        m_lastError = ret;
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "MAC configuration failed: %d", ret);
        return TRUE;
    }
    return FALSE;
}

void AdminQueueQel::ClearPortCongestionField()
{
    qel_hw* hw = Hw();
    const ULONG port = hw->port_info != NULL ? hw->port_info->logical_port : 0;
    // One 32-bit register serves all ports: up to four ports have 8 bits each, five or more have 4
    // bits each.
    const BOOLEAN narrow = DevicePortCount() >= 5;
    const ULONG width = narrow ? 4 : 8;
    const ULONG shift = width * port;
    // Keeps the shift below 32, beyond which it would be undefined. Port 4 with 8-bit fields would
    // need bits 32 to 39 and is refused.
    if (shift + width > 32) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "port %u has no congestion field", static_cast<unsigned>(port));
        return;
    }
    // Port 2 with 8-bit fields gives 0x00FF0000, port 5 with 4-bit fields 0x00F00000.
    const ULONG field = ((1u << width) - 1) << shift;
    // Every function of the device changes its own field of the one register.
    KeWaitForSingleObject(&g_driverGlobals.deviceHardwareMutex, Executive, KernelMode, FALSE, NULL);
    // Read and write must stay inside the mutex: otherwise another function's change made between
    // them would be overwritten with the old value. The wait has no timeout, so this method must
    // not be called at DISPATCH_LEVEL.
    const ULONG value = qel_reg_read32(hw, kPortCongestionRegister);
    qel_reg_write32(hw, kPortCongestionRegister, value & ~field);
    KeReleaseMutex(&g_driverGlobals.deviceHardwareMutex, FALSE);
}

// TRUE means success here, the opposite of ConfigureMac. A failure is also kept in the error count
// and the last error.
BOOLEAN AdminQueueQel::RefreshCapabilities()
{
    const int ret = qel_get_caps(Hw());
    if (ret != QEL_SUCCESS) {
        ReportFailedCheck("FALSE", __LINE__);
        ++m_errorCount;
        m_lastError = ret;
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "capabilities not read after the reset: %d", ret);
        return FALSE;
    }
    // Reached only with freshly read capabilities; a failed read returns before this.
    if (m_adapter->ProductRdma != NULL) {
        m_adapter->ProductRdma->ReportRdmaUnavailable();
    }
    return TRUE;
}

void AdminQueueQel::EnableHealthEvents()
{
    KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_INFORMATION, "enabling firmware health events");
    // A failure is only traced: the driver goes on without these events, and the caller is not
    // told.
    const int ret = qel_aq_set_health_cfg(Hw(), kHealthSources, NULL);
    if (ret != QEL_SUCCESS) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "health events not enabled: %d", ret);
    }
}

void AdminQueueQel::DisableHealthEvents()
{
    // The same command as for enabling, with no source selected.
    const int ret = qel_aq_set_health_cfg(Hw(), 0, NULL);
    if (ret != QEL_SUCCESS) {
        KORVU_AQ_TRACE(m_adapter, TRACE_LEVEL_ERROR, "health events not disabled: %d", ret);
    }
}
