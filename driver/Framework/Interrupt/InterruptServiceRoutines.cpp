// The interrupt component's registration with NDIS, its service routines and
// its DPCs (see Interrupt.h).
#include "Interrupt.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "DataCenterBridgingConfiguration.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "EntryPoints/NdisEntryPoint/NdisEntryPoint.h"
#include "InterruptCause.h"
#include "InterruptCtrl.h"
#include "InterruptQueueMap.h"
#include "Message.h"
#include "Products/InterruptQel.h"
#include "QueueData.h"
#include "RdmaConfiguration.h"
#include "RdmaMgmt.h"
#include "Receive.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RssParameters.h"
#include "TransmitCompletionBitmap.h"
#include "Trace.h"
#include "Transmit.h"
#include "KorvuMessages.h"

namespace {

constexpr ULONG kAllMessages = 0xFFFFFFFF;
constexpr ULONG kVectorOfLineDpc = 0xFFFF;
constexpr ULONG64 kOrphanQuietNs = 1000ull * 1000 * 1000;
constexpr UCHAR kQueueOfProcessorMask = 0x7F;

}  // namespace

// ---------------------------------------------------------------- registration

NTSTATUS Interrupt::RegisterInterrupts()
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c;
    RtlZeroMemory(&c, sizeof(c));
    c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
    c.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1;
    c.InterruptHandler = MiniportIsr;
    c.InterruptDpcHandler = MiniportInterruptDpc;
    c.DisableInterruptHandler = MiniportDisableInterruptEx;
    c.EnableInterruptHandler = MiniportEnableInterruptEx;
    c.MsiSupported = TRUE;
    c.MsiSyncWithAllMessages = FALSE;
    c.MessageInterruptHandler = MiniportMessageInterrupt;
    c.MessageInterruptDpcHandler = MiniportMessageInterruptDpc;
    c.DisableMessageInterruptHandler = MiniportDisableMessageInterrupt;
    c.EnableMessageInterruptHandler = MiniportEnableMessageInterrupt;

    NDIS_HANDLE handle = NULL;
    const NDIS_STATUS status = NdisMRegisterInterruptEx(a->m_miniportAdapterHandle, a, &c, &handle);
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "NdisMRegisterInterruptEx failed: 0x%08X", status);
        a->Message->LogEvent(static_cast<ULONG>(EVENT_INTERRUPT_ASSIGN_FAILED));
        return status;
    }
    a->m_interruptHandle = handle;
    a->m_interruptType = static_cast<ULONG>(c.InterruptType);
    control.m_numInterruptVectors = 1;
    const BOOLEAN messageBased = c.InterruptType == NDIS_CONNECT_MESSAGE_BASED && c.MessageInfoTable != NULL;
    const DeviceResourceContext* device = a->m_deviceResourceContext;
    ULONG messages = 0;
    if (messageBased) {
        a->m_messageInfoTable = c.MessageInfoTable;
        messages = c.MessageInfoTable->MessageCount;
        a->m_interruptMessageCount = messages;
        if (messages >= 2) {
            const ULONG offered = device != NULL ? device->GetOfferedMessageCount() : messages;
            control.m_numInterruptVectors = messages < offered ? messages : offered;
        }
        MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
        for (ULONG i = 0; i < messages; ++i) {
            const IO_INTERRUPT_MESSAGE_INFO_ENTRY& entry = c.MessageInfoTable->MessageInfo[i];
            GROUP_AFFINITY group;
            RtlZeroMemory(&group, sizeof(group));
            const NTSTATUS affinityStatus = IoGetAffinityInterrupt(entry.InterruptObject, &group);
            if (!NT_SUCCESS(affinityStatus)) {
                KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                                   "message %u: no affinity (0x%08X)", i, affinityStatus);
            }
            affinity.RecordMessageAffinity(i, entry.TargetProcessorSet, group.Group);
            affinity.RecordMessageNode(i);
        }
    }
    if (control.m_numInterruptVectors == 1) {
        // One vector: the ISR masks the interrupt itself.
        control.m_enableEiam.currentValue = 0;
    }
    const BOOLEAN rdma = DriverNdisVersion() >= kNdisVersion630 && a->IsNdkEnabled() && a->RdmaMgmt != NULL;
    if (rdma && device != NULL) {
        const InterruptRanges& ranges = device->GetInterruptRanges();
        if (a->RdmaConfiguration != NULL && a->RdmaConfiguration->UsesDedicatedVectors()) {
            a->RdmaMgmt->SetVectorUsage(ranges.GetTableEntryCount(3), RdmaVectorUsageDedicated);
        } else {
            a->RdmaMgmt->SetVectorUsage(ranges.GetTableEntryCount(2), RdmaVectorUsageSharedWithLan);
        }
    }
    const ULONG planned = device != NULL ? device->GetInterruptRanges().GetTotalMsixMessages() : 0;
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                       "interrupt registered: %s, %u messages of %u planned, %u vectors",
                       messageBased ? "message-based" : "line-based", messages, planned,
                       control.m_numInterruptVectors);
    if (messageBased && control.m_numInterruptVectors != 1 && messages >= planned) {
        return STATUS_SUCCESS;
    }
    // Fewer vectors than planned: no table-entry remapping, hashing instead
    // of RSS, one RSS queue on a line interrupt, no QoS, one RDMA vector.
    control.m_adaptiveModeration.msixConfigEffective = FALSE;
    ReceiveSideScalingConfiguration* rss = a->RssConfiguration;
    if (rss != NULL && rss->GetReceiveScalingMode() == 2) {
        rss->SetReceiveScalingModeValue(1);
    }
    if (!messageBased && rss != NULL) {
        rss->ForceSingleQueue();
    }
    if (a->DcbConfiguration != NULL) {
        a->DcbConfiguration->SetQos(FALSE);
    }
    if (rdma) {
        a->RdmaMgmt->SetVectorUsage(1, RdmaVectorUsageNone);
    }
    KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                       "fewer interrupt vectors than planned: table-entry remapping, RSS and QoS reduced");
    return STATUS_SUCCESS;
}

void Interrupt::DeregisterInterrupts()
{
    OnReleaseResources();
    AdapterContext* a = m_adapter;
    if (a->m_interruptHandle == NULL) {
        return;
    }
    a->InterruptCtrl.m_interruptEnabled = FALSE;
    NdisMDeregisterInterruptEx(a->m_interruptHandle);
    a->m_interruptHandle = NULL;
    a->m_interruptType = 0;
    a->m_interruptMessageCount = 0;
    a->m_messageInfoTable = NULL;
}

// ---------------------------------------------------------------- enable and disable

DefinedValue<ULONG> Interrupt::VectorOfMessage(ULONG messageId) const
{
    if (messageId == kAllMessages) {
        return DefinedValue<ULONG>::All();
    }
    const InterruptCtrl& control = m_adapter->InterruptCtrl;
    if (control.m_adaptiveModeration.msixConfigEffective) {
        return control.m_msixAffinityManagement.GetTableEntryOfMessage(DefinedValue<ULONG>(messageId));
    }
    return DefinedValue<ULONG>(messageId);
}

void Interrupt::EnableMessageInterrupt(AdapterContext* adapter, ULONG messageId)
{
    const DefinedValue<ULONG> vector = VectorOfMessage(messageId);
    if (vector.Defined() || vector.IsAll()) {
        EnableVectors(vector, FALSE);
    }
}

void Interrupt::DisableMessageInterrupt(AdapterContext* adapter, ULONG messageId)
{
    const DefinedValue<ULONG> vector = VectorOfMessage(messageId);
    if (vector.Defined() || vector.IsAll()) {
        DisableVectors(vector);
    }
}

void Interrupt::EnableInterrupts()
{
    if (m_adapter->m_interruptHandle == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "EnableInterrupts: no interrupt registered");
        return;
    }
    if (m_adapter->m_interruptType == NDIS_CONNECT_MESSAGE_BASED && m_adapter->InterruptCtrl.m_numInterruptVectors > 1) {
        EnableMessageInterrupt(m_adapter, kAllMessages);
    } else {
        EnableInterrupt();
    }
}

void Interrupt::DisableInterrupts()
{
    if (m_adapter->m_interruptHandle == NULL) {
        return;
    }
    if (m_adapter->m_interruptType == NDIS_CONNECT_MESSAGE_BASED && m_adapter->InterruptCtrl.m_numInterruptVectors > 1) {
        DisableMessageInterrupt(m_adapter, kAllMessages);
    } else {
        DisableInterrupt();
    }
}

void Interrupt::TriggerQueueVector(ULONG queuePairIndex)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    if (control.m_numInterruptVectors <= 1) {
        TriggerSoftwareInterrupt(0, TRUE, FALSE);
        return;
    }
    // The vector whose list holds a queue of the pair.
    DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    const ULONG maps = device != NULL ? device->GetQueueMapCount() : 0;
    for (ULONG v = 0; v < maps && v < control.m_numInterruptVectors; ++v) {
        InterruptQueueMap* map = device->GetQueueMap(v);
        USHORT walked = 0;
        for (QueueData* q = map->GetFirstQueue(); q != NULL && walked < map->GetNumQsActive();
             q = q->m_nextOnVector, ++walked) {
            if (q->m_queuePair == queuePairIndex) {
                TriggerSoftwareInterrupt(v, TRUE, FALSE);
                return;
            }
        }
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                       "queue pair %u: on no vector, nothing triggered", queuePairIndex);
}

// ---------------------------------------------------------------- the DPCs' common work

BOOLEAN Interrupt::WalkQueues(InterruptQueueMap* map, ULONG vector, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle,
                              BOOLEAN messagePass)
{
    BOOLEAN more = FALSE;
    USHORT walked = 0;
    // The LAN completion rings this walk drained: a ring shared by several
    // of the vector's transmit queues is drained once.
    TransmitCompletionBitmap drainedRings;
    drainedRings.Clear();
    for (QueueData* q = map->GetFirstQueue(); q != NULL && walked < map->GetNumQsActive();
         q = q->m_nextOnVector, ++walked) {
        if (messagePass && q->m_queueState != QueueStateRunning) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                               "vector %u: queue %u (type %u) skipped in state %u", vector, q->m_queueIndex,
                               q->m_queueType, q->m_queueState);
            continue;
        }
        switch (q->m_queueType) {
        case QueueTypeReceive:
            // FALSE: the queue has work left (its budget ran out).
            if (m_adapter->Receive != NULL && !m_adapter->Receive->ProcessRxQueue(q, throttle, vector)) {
                more = TRUE;
            }
            break;
        case QueueTypeTransmit:
            if (m_adapter->Transmit != NULL &&
                !m_adapter->Transmit->ProcessCompletions(q, &drainedRings, vector, FALSE)) {
                more = TRUE;
            }
            break;
        default:
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                               "vector %u: queue %u of type %u skipped", vector, q->m_queueIndex, q->m_queueType);
            break;
        }
        if (map->m_abortQueueWalk) {
            if (!messagePass) {
                more = TRUE;
            }
            break;
        }
    }
    return more;
}

BOOLEAN Interrupt::RelayRdma(InterruptQueueMap* map, ULONG rdmaVector)
{
    RdmaVectorUsage* usage = map->GetRdmaUsage();
    if (InterlockedCompareExchange(&usage->rdmaUsed, 0, 0) == 0) {
        return FALSE;
    }
    if (InterlockedCompareExchange(&usage->releaseRequested, 0, 0) != 0) {
        // The RDMA side lets go of the vector: acknowledge instead of relaying.
        InterlockedExchange(&usage->rdmaUsed, 0);
        InterlockedIncrement(&usage->acknowledgements);
        return FALSE;
    }
    return m_adapter->RdmaMgmt != NULL ? m_adapter->RdmaMgmt->HandleInterrupt(rdmaVector) : FALSE;
}

// ---------------------------------------------------------------- the line interrupt

BOOLEAN Interrupt::ServeLineInterrupt(PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    const ULONG state = m_adapter->State != NULL ? m_adapter->State->m_adapterState : 0;
    if (!control.m_interruptEnabled || state == 0 || state == AdapterState::Stopped) {
        return FALSE;
    }
    if (control.m_enableEiam.currentValue == 0) {
        DisableInterrupt();
    }
    control.m_latchedCauses = ReadOtherCauses();
    *queueDefaultInterruptDpc = TRUE;
    const BOOLEAN dcb = m_adapter->Dcb != NULL && m_adapter->Dcb->IsDcbEnabled();
    const BOOLEAN rss = m_adapter->Rss != NULL && m_adapter->Rss->GetScalingMode() != RxScalingMode::NotConfigured;
    if (!rss && !dcb) {
        // One DPC, on the interrupted processor.
        InterlockedIncrement(&control.m_pendingLineDpcs);
        return TRUE;
    }
    const ULONG queueCauses = InterruptQel::GetQueueCauseBits(control.m_latchedCauses);
    ULONG maps;
    if (dcb) {
        if (control.m_numLineDcbVectors == 0) {
            control.m_numLineDcbVectors = 1;
        }
        maps = control.m_numLineDcbVectors;
    } else {
        maps = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 1;
    }
    // The one queue-cause bit stands for every queue on the one vector: it
    // does not say whose queue has work, so each map gets its DPC (each DPC
    // walks the map of its processor). Map 0 alone would leave the frames of
    // the other maps' queues unserved.
    const BOOLEAN queueWork = (queueCauses & 1u) != 0 ? TRUE : FALSE;
    ULONG mask = 0;
    for (ULONG i = 0; queueWork && i < maps && i < 32; ++i) {
        const InterruptQueueMap* map = control.GetQueueMap(i);
        const ULONG bit = map != NULL ? 1u << (map->GetCpuNumber() % 32) : 1u;
        if ((mask & bit) == 0) {
            mask |= bit;
            InterlockedIncrement(&control.m_pendingLineDpcs);
        }
    }
    if (mask == 0) {
        const InterruptQueueMap* map = control.GetQueueMap(0);
        mask = map != NULL ? 1u << (map->GetCpuNumber() % 32) : 1u;
        InterlockedIncrement(&control.m_pendingLineDpcs);
    }
    *queueDefaultInterruptDpc = FALSE;
    *targetProcessors = mask;
    return TRUE;
}

void Interrupt::RunLineDpc(PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle)
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    PROCESSOR_NUMBER processor;
    RtlZeroMemory(&processor, sizeof(processor));
    const NTSTATUS status = KeGetProcessorNumberFromIndex(NdisCurrentProcessorIndex(), &processor);
    QEL_CHECK(status == STATUS_SUCCESS);
    QEL_CHECK(processor.Group == 0);
    QEL_CHECK(control.m_numInterruptVectors == 1);

    const BOOLEAN dcb = a->Dcb != NULL && a->Dcb->IsDcbEnabled();
    const RxScalingMode mode = a->Rss != NULL ? a->Rss->GetScalingMode() : RxScalingMode::NotConfigured;
    ULONG mapIndex = 0;
    if (dcb) {
        QEL_CHECK(mode == RxScalingMode::RxHash || mode == RxScalingMode::NotConfigured);
        BOOLEAN found = FALSE;
        for (ULONG i = 0; i < control.m_numLineDcbVectors; ++i) {
            const InterruptQueueMap* map = control.GetQueueMap(i);
            if (map != NULL && map->GetCpuNumber() == processor.Number) {
                mapIndex = i;
                found = TRUE;
                break;
            }
        }
        QEL_CHECK(found);
    } else if (mode != RxScalingMode::NotConfigured) {
        RssParameters* rss = a->Rss->GetRssParams(DefinedValue<ULONG>());
        if (rss != NULL && rss->CpuToQueueTable != NULL && processor.Number < a->Rss->GetNumActiveProcessors()) {
            mapIndex = rss->CpuToQueueTable[processor.Number] & kQueueOfProcessorMask;
        }
    }

    InterruptQueueMap* map = control.GetQueueMap(mapIndex);
    SpinLock* vLock = control.GetVectorLock(mapIndex);
    BOOLEAN more = FALSE;
    if (map != NULL && vLock != NULL) {
        vLock->Acquire();
        map->m_abortQueueWalk = FALSE;
        map->ClearAimCounters();
        if (map->GetNumQsActive() == 0) {
            // Queues are attached to the vector once the queue pairs exist.
            KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                               "line DPC: queue map %u holds no queue", mapIndex);
        }
        more = WalkQueues(map, mapIndex, throttle, FALSE);
        vLock->Release();
        if (DriverNdisVersion() >= kNdisVersion630 && a->IsNdkEnabled()) {
            if (RelayRdma(map, 0)) {
                more = TRUE;
            }
            if (map->GetRdmaUsage()->remapRequested == 1) {
                ConfigureVectors();
                map->GetRdmaUsage()->remapRequested = 0;
            }
        }
    }
    if (throttle != NULL && throttle->MoreNblsPending) {
        // NDIS runs this DPC again: that run completes the interrupt.
        return;
    }
    if (more) {
        TriggerQueueVector(mapIndex);
    }
    if (InterlockedDecrement(&control.m_pendingLineDpcs) != 0) {
        return;
    }
    HandleOtherCauses();
    if (control.m_adaptiveModeration.m_aimActive) {
        UpdateAdaptiveModeration(kVectorOfLineDpc);
    }
    EnableInterrupt();
}

// ---------------------------------------------------------------- MSI-X messages

BOOLEAN Interrupt::MessageIsr(ULONG messageId, PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    const DefinedValue<ULONG> vector = VectorOfMessage(messageId);
    if (control.m_numInterruptVectors <= 1) {
        return LineIsr(queueDefaultInterruptDpc, targetProcessors);
    }
    if (!vector.Defined()) {
        CheckOrphanMessage(DefinedValue<ULONG>(messageId));
        *queueDefaultInterruptDpc = FALSE;
        *targetProcessors = 0;
        return TRUE;
    }
    if (control.m_enableEiam.currentValue == 0) {
        DisableMessageInterrupt(m_adapter, messageId);
    }
    *queueDefaultInterruptDpc = TRUE;
    return TRUE;
}

void Interrupt::MessageDpc(ULONG messageId, PVOID miniportDpcContext, PVOID receiveThrottleParameters,
                           PVOID ndisReserved2)
{
    AdapterContext* a = m_adapter;
    InterruptCtrl& control = a->InterruptCtrl;
    auto* throttle = static_cast<PNDIS_RECEIVE_THROTTLE_PARAMETERS>(receiveThrottleParameters);
    const DefinedValue<ULONG> vector = VectorOfMessage(messageId);
    if (!vector.Defined()) {
        CheckOrphanMessage(DefinedValue<ULONG>(messageId));
        return;
    }
    const ULONG state = a->State != NULL ? a->State->m_adapterState : 0;
    if (state == 0 || state == AdapterState::Stopped) {
        return;
    }
    if (control.m_numInterruptVectors <= 1) {
        LineDpc(miniportDpcContext, receiveThrottleParameters, ndisReserved2);
        return;
    }
    const ULONG v = vector.Value();
    const InterruptCause cause(a);
    BOOLEAN more = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (cause.IsQueueInterrupt(vector)) {
        more = ProcessMessageVector(vector, throttle);
    } else if (cause.IsOtherCauseInterrupt(vector)) {
        status = ProcessOtherCauseInterrupt(v);
    }
    InterruptQueueMap* map = control.GetQueueMap(v);
    if (map != NULL && DriverNdisVersion() >= kNdisVersion630 && a->IsNdkEnabled()) {
        RdmaVectorUsage* usage = map->GetRdmaUsage();
        if (InterlockedCompareExchange(&usage->rdmaUsed, 0, 0) != 0 &&
            RelayRdma(map, a->RdmaMgmt != NULL && InterlockedCompareExchange(&usage->releaseRequested, 0, 0) == 0
                               ? a->RdmaMgmt->GetRdmaVectorIndex(v)
                               : 0)) {
            more = TRUE;
        }
        if (usage->remapRequested == 1) {
            status = RemapVectorQueues(v);
            usage->remapRequested = 0;
        }
    }
    if ((throttle != NULL && throttle->MoreNblsPending) || status != STATUS_SUCCESS) {
        // The vector stays masked; NDIS runs the DPC again.
        return;
    }
    const MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    const MsixMessageStatus* record = affinity.GetMessageStatus(messageId);
    if (control.m_adaptiveModeration.msixConfigEffective && AreCommitsAllowed() &&
        messageId < affinity.GetMessageCount() && record != NULL && record->pending) {
        // Phase two of a table-entry move: this vector's DPC, the vector
        // still masked.
        CommitTableEntryMove(DefinedValue<ULONG>(messageId));
    }
    EnableVectors(vector, more);
}

BOOLEAN Interrupt::ProcessMessageVector(DefinedValue<ULONG> vector, PNDIS_RECEIVE_THROTTLE_PARAMETERS throttle)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    const InterruptCause cause(m_adapter);
    const BOOLEAN queueVector = cause.IsQueueInterrupt(vector);
    QEL_CHECK(queueVector);
    QEL_CHECK(control.m_numInterruptVectors > 1);
    if (!queueVector || !vector.Defined()) {
        return FALSE;
    }
    const ULONG v = vector.Value();
    InterruptQueueMap* map = control.GetQueueMap(v);
    SpinLock* vLock = control.GetVectorLock(v);
    if (map == NULL || vLock == NULL) {
        return FALSE;
    }
    vLock->Acquire();
    map->m_abortQueueWalk = FALSE;
    map->OnDpcStart();
    map->ClearAimCounters();
    const BOOLEAN more = WalkQueues(map, v, throttle, TRUE);
    vLock->Release();
    if (control.m_adaptiveModeration.m_aimActive) {
        UpdateAdaptiveModeration(v);
    }
    return more;
}

void Interrupt::CheckOrphanMessage(DefinedValue<ULONG> message)
{
    const MsixAffinityMgmt& affinity = m_adapter->InterruptCtrl.m_msixAffinityManagement;
    const DefinedValue<ULONG> previous = affinity.GetPreviousTableEntryOfMessage(message);
    if (!previous.Defined()) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "interrupt on message %u, which never served a table entry",
                           message.Defined() ? message.Value() : 0);
        QEL_CHECK(previous.Defined());
        return;
    }
    const ULONG64 nsec = affinity.GetTimeSinceMove(message);
    if (nsec < kOrphanQuietNs) {
        return;
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                       "interrupt on message %u, %llu ns after table entry %u left it", message.Value(), nsec,
                       previous.Value());
    QEL_CHECK(nsec < 1000 * 1000 * 1000);
}
