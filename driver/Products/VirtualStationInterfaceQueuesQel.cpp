#include "VirtualStationInterfaceQueuesQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "CompletionRing.h"
#include "DataCenterBridging.h"
#include "HardwareLayer/qel_queue_ctx.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_txq.h"
#include "HeaderDataSplitConfiguration.h"
#include "InterruptQel.h"
#include "Interrupt/Interrupt.h"
#include "OsalTime.h"
#include "ProductGeneralQel.h"
#include "QueuePairMgmt.h"
#include "Receive.h"
#include "Timestamp.h"
#include "Transmit.h"
#include "TransmitConfiguration.h"
#include "VirtualStationInterfaceData.h"
#include "qel_osdep.h"

namespace {

ULONG QueueRegister(ULONG base, ULONG deviceQueue) { return base + 4 * deviceQueue; }

template <class T>
T AtMost(T value, T limit)
{
    return value < limit ? value : limit;
}

// Header split modes 0 to 3 as the receive context encodes them.
UCHAR SplitModeField(ULONG mode)
{
    switch (mode) {
    case 0:
        return QEL_RXQ_HSPLIT_1;
    case 1:
        return QEL_RXQ_HSPLIT_2;
    case 2:
        return QEL_RXQ_HSPLIT_4;
    case 3:
        return QEL_RXQ_HSPLIT_8;
    default:
        return QEL_RXQ_HSPLIT_NONE;
    }
}

}  // namespace

BOOLEAN VirtualStationInterfaceQueuesQel::IsQueueUsable(ULONG queueIndex)
{
    return m_adapter != NULL && m_adapter->QueuePairMgmt != NULL && m_adapter->QueuePairMgmt->IsQueueUsable(queueIndex)
               ? TRUE
               : FALSE;
}

ULONG VirtualStationInterfaceQueuesQel::ReadRegister(ULONG offset) { return qel_reg_read32(&m_adapter->m_hw, offset); }

void VirtualStationInterfaceQueuesQel::WriteRegister(ULONG offset, ULONG value)
{
    qel_reg_write32(&m_adapter->m_hw, offset, value);
}

// ---------------------------------------------------------------- transmit

void VirtualStationInterfaceQueuesQel::FillTxQueueContext(const TxQ* tx, qel_txq_ctx* ctx) const
{
    RtlZeroMemory(ctx, sizeof(*ctx));
    const qel_hw& hw = m_adapter->m_hw;
    ctx->base = (tx->m_descriptorRingPhysical + QEL_CTX_BASE_ROUND) >> QEL_CTX_BASE_SHIFT;
    ctx->port_num = hw.port_info != NULL ? hw.port_info->logical_port : 0;
    ctx->tc = tx->m_trafficClass;
    ctx->pf_num = hw.pf_id;
    switch (m_vsi->GetType()) {
    case VsiType::Vf:
        ctx->vmvf_type = QEL_TXQ_FUNC_VF;
        ctx->vmvf_num = static_cast<uint16_t>(hw.func_caps.vf_base_id + m_vsi->GetVfId());
        break;
    case VsiType::VPort:
        ctx->vmvf_type = QEL_TXQ_FUNC_VMQ;
        break;
    default:
        ctx->vmvf_type = QEL_TXQ_FUNC_PF;
        break;
    }
    ctx->src_vsi = qel_get_hw_vsi_num(const_cast<qel_hw*>(&hw), m_vsi->GetIndex());
    const Timestamp* timestamp = m_adapter->Timestamp;
    ctx->tsyn_ena = timestamp != NULL && timestamp->IsHardwareTimestampEnabled() &&
                            timestamp->IsTimestampFeatureAvailable()
                        ? 1
                        : 0;
    ctx->flag_91 = 1;
    const TransmitConfiguration* transmit = m_adapter->TransmitConfiguration;
    if (transmit != NULL && transmit->IsRegKeyEnableLanCompletionQueues()) {
        ctx->cmpq_ena = 1;
        ctx->cmpq_id = 0;
    }
    ctx->qlen = AtMost<ULONG>(tx->m_descriptorCount, QEL_TXQ_MAX_DESC);
    ctx->flag_152 = 1;
    ctx->q_index = static_cast<uint16_t>(tx->m_queueIndex);
    ctx->flag_164 = 1;
}

NTSTATUS VirtualStationInterfaceQueuesQel::AddTxQueueToHardware(TxQ* tx)
{
    qel_hw* hw = &m_adapter->m_hw;
    const CHAR* name = m_adapter->GetTraceName();
    const USHORT handle = m_vsi->GetIndex();
    if (!qel_is_vsi_valid(hw, handle)) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: VSI %u is not in the device, queue not added", tx->m_queueIndex,
                           static_cast<ULONG>(handle));
        return STATUS_INVALID_DEVICE_STATE;
    }
    const TransmitConfiguration* transmit = m_adapter->TransmitConfiguration;
    if (transmit != NULL && transmit->IsRegKeyEnableLanCompletionQueues() && m_adapter->QueuePairMgmt != NULL) {
        CompletionRing* ring = m_adapter->QueuePairMgmt->GetCompletionRing(0);
        tx->m_completionRing = ring;
        const NTSTATUS ringStatus = ring != NULL ? ring->Initialize() : STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(ringStatus)) {
            KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "transmit queue %u: completion ring 0 not set up (0x%08X)", tx->m_queueIndex,
                               static_cast<unsigned>(ringStatus));
        }
    }
    qel_txq_ctx ctx;
    FillTxQueueContext(tx, &ctx);
    UCHAR packed[QEL_TXQ_CTX_SIZE] = {};
    int ret = qel_pack_ctx(hw, &ctx, packed, qel_txq_ctx_table);
    if (ret != 0) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: context not packed (%d)", tx->m_queueIndex, ret);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR group[QEL_TXQ_GRP_SIZE(1)] = {};
    qel_fill_lan_txq_group(group, static_cast<uint16_t>(tx->m_hwQueueIndex), packed);
    ret = qel_enable_lan_txq(hw->port_info, handle, tx->m_trafficClass, tx->m_queueHandle, 1, group,
                             static_cast<uint16_t>(sizeof(group)), NULL);
    if (ret != 0) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u (device queue %u, VSI %u, class %u): not added to the device (%d)",
                           tx->m_queueIndex, tx->m_hwQueueIndex, static_cast<ULONG>(handle),
                           static_cast<ULONG>(tx->m_trafficClass), ret);
        return STATUS_UNSUCCESSFUL;
    }
    tx->m_schedulerNodeId = qel_get_le32(&group[QEL_TXQ_GRP_HDR + QEL_TXQ_ENTRY_TEID]);
    return EnableTxCause(tx);
}

NTSTATUS VirtualStationInterfaceQueuesQel::EnableTxCause(TxQ* tx)
{
    const ULONG cause = QueueRegister(kQelTxQueueCause, tx->m_hwQueueIndex);
    WriteRegister(cause, ReadRegister(cause) | kQelQueueCauseEnable);
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceQueuesQel::StartTxQueue(ULONG queueIndex)
{
    TxQ* tx = m_adapter != NULL && m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetTxQueue(queueIndex)
                                                                     : NULL;
    if (!QEL_CHECK(tx != NULL && m_vsi != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (tx->m_queueState == QueueState::Running) {
        // Already in the device: a second add would be refused there and
        // would lose the node the queue has.
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u runs already", queueIndex);
        return STATUS_SUCCESS;
    }
    if (!IsVfVsi()) {
        if (tx->m_queueState <= QueueState::Assigned) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "transmit queue %u has no ring (state %u), not started", queueIndex,
                               tx->m_queueState);
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (m_adapter->Transmit != NULL) {
            m_adapter->Transmit->StartQueue(tx, 0, NULL);
        }
    }
    // A queue stopped by a pause keeps its place in the device (only its
    // ring stopped): it takes its cause again and is not added twice.
    const NTSTATUS status = tx->m_schedulerNodeId != TxQ::kNoSchedulerNode ? EnableTxCause(tx) : AddTxQueueToHardware(tx);
    if (!NT_SUCCESS(status)) {
        // Not in the device: the data path must not send on it.
        tx->m_queueState = QueueState::Stopped;
        return status;
    }
    tx->m_startMark = 2;
    ExchangeQueueState(tx, QueueState::Running);
    tx->m_completedCountAtStart =
        m_adapter->Transmit != NULL ? m_adapter->Transmit->GetCompletedNblCount(static_cast<LONG>(queueIndex)) : 0;
    return STATUS_SUCCESS;
}

BOOLEAN VirtualStationInterfaceQueuesQel::IsDisableDone(int result) const
{
    if (result == 0 || result == QEL_ERR_DOES_NOT_EXIST || result == QEL_ERR_AQ_FW_CRITICAL) {
        return TRUE;
    }
    return result == QEL_ERR_AQ_NOT_INIT && m_adapter->State != NULL &&
                   m_adapter->State->m_adapterState == AdapterState::Stopped
               ? TRUE
               : FALSE;
}

int VirtualStationInterfaceQueuesQel::DisableTxQueueInFirmware(TxQ* tx)
{
    const uint16_t handle = tx->m_queueHandle;
    const uint16_t id = static_cast<uint16_t>(tx->m_hwQueueIndex);
    const uint32_t teid = tx->m_schedulerNodeId;
    return qel_disable_lan_txqs(m_adapter->m_hw.port_info, m_vsi->GetIndex(), tx->m_trafficClass, 1, &handle, &id,
                                &teid, tx->m_resetSource, tx->m_vfNumber, NULL);
}

NTSTATUS VirtualStationInterfaceQueuesQel::StopTxQueue(ULONG queueIndex)
{
    TxQ* tx = m_adapter != NULL && m_adapter->QueuePairMgmt != NULL ? m_adapter->QueuePairMgmt->GetTxQueue(queueIndex)
                                                                     : NULL;
    if (!QEL_CHECK(tx != NULL && m_vsi != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const CHAR* name = m_adapter->GetTraceName();
    NTSTATUS status = STATUS_SUCCESS;
    const ULONG previous = ExchangeQueueState(tx, QueueState::Stopped);
    if (!WaitWhileInProcess(tx)) {
        // A DPC still works on the queue: it keeps its ring and stays in the
        // device; the stop can be tried again.
        ExchangeQueueState(tx, previous);
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "transmit queue %u: still in a DPC after %u us, not disabled", queueIndex,
                           kInProcessWaitUs * kInProcessWaitSteps);
        status = STATUS_IO_TIMEOUT;
    } else {
        const ULONG cause = QueueRegister(kQelTxQueueCause, tx->m_hwQueueIndex);
        WriteRegister(cause, ReadRegister(cause) & ~kQelQueueCauseEnable);
        OsalDelayUs(1, FALSE);
        int result = DisableTxQueueInFirmware(tx);
        if (!IsDisableDone(result)) {
            const UCHAR bitmap = static_cast<UCHAR>(1u << (tx->m_trafficClass & 7));
            DataCenterBridging* dcb = m_adapter->Dcb;
            const NTSTATUS set = dcb != NULL ? dcb->SetFirmwareTcBitmap(bitmap, TRUE) : STATUS_NOT_SUPPORTED;
            if (!NT_SUCCESS(set)) {
                KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                                   "transmit queue %u: disable failed (%d) and the TC bitmap 0x%02X not set (0x%08X), "
                                   "no retry",
                                   queueIndex, result, static_cast<ULONG>(bitmap), static_cast<unsigned>(set));
            } else {
                result = DisableTxQueueInFirmware(tx);
                dcb->SetFirmwareTcBitmap(bitmap, FALSE);
            }
        }
        if (!IsDisableDone(result)) {
            KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "transmit queue %u (device queue %u): not disabled in the firmware (%d)", queueIndex,
                               tx->m_hwQueueIndex, result);
            status = STATUS_UNSUCCESSFUL;
        } else {
            tx->m_schedulerNodeId = TxQ::kNoSchedulerNode;
        }
    }
    KeQuerySystemTime(&tx->m_stopTime);
    return status;
}

// ---------------------------------------------------------------- receive

void VirtualStationInterfaceQueuesQel::FillRxQueueContext(const ReceiveData* rx, qel_rxq_ctx* ctx) const
{
    RtlZeroMemory(ctx, sizeof(*ctx));
    ctx->base = (rx->GetRingPhysicalAddress() + QEL_CTX_BASE_ROUND) >> QEL_CTX_BASE_SHIFT;
    ctx->qlen = static_cast<uint16_t>(AtMost<ULONG>(rx->GetRingSize(), QEL_RXQ_MAX_DESC));
    ctx->dbuf = static_cast<uint16_t>(rx->GetBufferSize() >> 7);
    const HeaderDataSplitConfiguration* split = m_adapter->HeaderSplitConfiguration;
    if (rx->m_headerBuffers.IsEnabled() && rx->m_headerBuffers.IsAllocated() && split != NULL) {
        // The size the slots were cut with, in 64-byte units: the device
        // never writes past a slot.
        ctx->hbuf = static_cast<uint16_t>(rx->m_headerBuffers.GetSlotSize() / ReceiveHeaderBuffers::kContextUnitBytes);
        ctx->dtype = split->UsesDescriptorType2() ? 2 : 1;
        ctx->hsplit_mode = SplitModeField(split->GetHeaderSplitMode());
    }
    ctx->dsize = 1;
    ctx->flag_117 = 1;
    ctx->flag_119 = 1;
    // Five buffers of a frame, but never more than the adapter's maximum
    // frame ("*JumboPacket" with its tag and encapsulation allowance): a
    // longer frame comes back as a receive error instead of being indicated
    // whole. Buffers of 3277 bytes and more would pass what the field holds.
    ULONG frame = AtMost<ULONG>(rx->GetBufferSize() * 5, kMaxRxFrameField);
    const ULONG adapterFrame = m_adapter->ProductGeneral != NULL ? m_adapter->ProductGeneral->MaxFrameSize() : 0;
    if (adapterFrame != 0) {
        frame = AtMost<ULONG>(frame, adapterFrame);
    }
    ctx->rxmax = frame;
}

NTSTATUS VirtualStationInterfaceQueuesQel::StartRxQueue(ULONG queueIndex)
{
    ReceiveData* rx = m_adapter != NULL && m_adapter->QueuePairMgmt != NULL
                          ? m_adapter->QueuePairMgmt->GetRxQueue(queueIndex)
                          : NULL;
    if (!QEL_CHECK(rx != NULL && m_vsi != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const CHAR* name = m_adapter->GetTraceName();
    const ULONG q = rx->m_hwQueueIndex;
    const ULONG control = QueueRegister(kQelRxQueueControl, q);
    const ULONG value = ReadRegister(control);
    if ((value & (kQelRxQueueEnableRequest | kQelRxQueueEnabled)) != 0) {
        return STATUS_SUCCESS;
    }
    qel_hw* hw = &m_adapter->m_hw;
    QEL_CHECK(qel_clear_rxq_ctx(hw, q) == 0);
    const ULONG profile = QueueRegister(kQelRxDescriptorProfile, q);
    WriteRegister(profile, 0);
    if (!IsVfVsi()) {
        const Timestamp* timestamp = m_adapter->Timestamp;
        const BOOLEAN stamps = timestamp != NULL && timestamp->IsTimestampingEnabled() &&
                               timestamp->IsTimestampFeatureAvailable();
        WriteRegister(profile, ReadRegister(profile) | kQelRxProfileDefault | (stamps ? kQelRxProfileTimestamp : 0));
    }
    qel_rxq_ctx ctx;
    FillRxQueueContext(rx, &ctx);
    const int ret = qel_write_rxq_ctx(hw, &ctx, q);
    if (ret != 0) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u: context not written (%d)", queueIndex, ret);
    }
    if (!IsVfVsi()) {
        if (m_adapter->Receive != NULL) {
            m_adapter->Receive->PostBuffers(rx);
        }
        const ULONG tail = QueueRegister(kQelRxQueueTail, q);
        WriteRegister(tail, 0);
        ULONG position = 0;
        rx->m_descriptors.GetTailPosition(&position);
        WriteRegister(tail, position);
    }
    WriteRegister(control, ReadRegister(control) | kQelRxQueueEnableRequest);
    BOOLEAN enabled = FALSE;
    for (ULONG poll = 0; poll < kEnablePolls && !enabled; ++poll) {
        OsalDelayUs(kPollStallUs, FALSE);
        enabled = (ReadRegister(control) & kQelRxQueueEnabled) != 0 ? TRUE : FALSE;
    }
    if (!enabled) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u (device queue %u): not enabled after %u polls", queueIndex, q,
                           kEnablePolls);
    }
    const ULONG cause = QueueRegister(kQelRxQueueCause, q);
    WriteRegister(cause, ReadRegister(cause) | kQelQueueCauseEnable);
    ExchangeQueueState(rx, QueueState::Running);
    return enabled ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

NTSTATUS VirtualStationInterfaceQueuesQel::StopRxQueue(ULONG queueIndex)
{
    ReceiveData* rx = m_adapter != NULL && m_adapter->QueuePairMgmt != NULL
                          ? m_adapter->QueuePairMgmt->GetRxQueue(queueIndex)
                          : NULL;
    if (!QEL_CHECK(rx != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const CHAR* name = m_adapter->GetTraceName();
    const ULONG q = rx->m_hwQueueIndex;
    const ULONG control = QueueRegister(kQelRxQueueControl, q);
    const ULONG value = ReadRegister(control);
    if ((value & (kQelRxQueueEnableRequest | kQelRxQueueEnabled)) == 0) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u is not enabled, nothing to stop", queueIndex);
        return STATUS_SUCCESS;
    }
    const ULONG cause = QueueRegister(kQelRxQueueCause, q);
    WriteRegister(cause, ReadRegister(cause) & ~kQelQueueCauseEnable);
    if (m_adapter->Interrupt != NULL) {
        m_adapter->Interrupt->TriggerQueueVector(queueIndex);
    }
    OsalDelayUs(1, FALSE);
    WriteRegister(control, ReadRegister(control) & ~kQelRxQueueEnableRequest);
    BOOLEAN disabled = FALSE;
    for (ULONG poll = 0; poll < kDisablePolls && !disabled; ++poll) {
        disabled = (ReadRegister(control) & kQelRxQueueEnabled) == 0 ? TRUE : FALSE;
        if (!disabled) {
            OsalDelayUs(kPollStallUs, FALSE);
        }
    }
    ExchangeQueueState(rx, QueueState::Stopped);
    if (!disabled) {
        KORVU_TRACE_TAGGED(name, TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "receive queue %u (device queue %u): still enabled after %u polls", queueIndex, q,
                           kDisablePolls);
        return STATUS_IO_TIMEOUT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceQueuesQel::SwitchHeaderSplit(ULONG queueIndex, BOOLEAN enable)
{
    ReceiveData* rx = m_adapter != NULL && m_adapter->QueuePairMgmt != NULL
                          ? m_adapter->QueuePairMgmt->GetRxQueue(queueIndex)
                          : NULL;
    if (!QEL_CHECK(rx != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    StopRxQueue(queueIndex);
    rx->m_headerBuffers.SetEnabled(enable);
    if (enable && !rx->m_headerBuffers.IsAllocated() && rx->m_packets.IsAllocated()) {
        // A queue allocated without header-data split gets its header
        // buffers now, while it is stopped; its data buffers have no header
        // area, so it delivers split only.
        rx->m_headerBuffers.SetBufferCount(rx->GetRingSize());
        const NDIS_STATUS status = rx->m_headerBuffers.Allocate(rx);
        if (status != NDIS_STATUS_SUCCESS) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "receive queue %u: no header buffers (0x%08X), header-data split stays off", queueIndex,
                               status);
            rx->m_headerBuffers.SetEnabled(FALSE);
            StartRxQueue(queueIndex);
            return status;
        }
    }
    return StartRxQueue(queueIndex);
}
