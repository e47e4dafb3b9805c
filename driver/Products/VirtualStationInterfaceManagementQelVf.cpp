// The VF work of the product's VSI management: malicious-driver detection
// (the four checkers' records and per-VF flags, counted in the VF records and
// reported at most once per watchdog tick), the VF-level reset and its work
// item, the VF reset status shown around device resets, and the report of a
// VF that floods the PF's mailbox.
#include "VirtualStationInterfaceManagementQel.h"

#include "AdapterContextQel.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "HardwareLayer/qel_txq.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "OsalTime.h"
#include "RdmaMgmt.h"
#include "RunDownGate.h"
#include "SingleRootIoVirtualizationConfiguration.h"
#include "SingleRootIoVirtualizationQel.h"
#include "TxQ.h"
#include "VfDataQel.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceQueues.h"
#include "qel_osdep.h"

namespace {

// The four checkers: global record, this PF's flag, the per-VF flag, and
// whether the checker is the receive one.
struct MddChecker {
    ULONG record;
    ULONG pfFlag;
    ULONG vfFlag;
    BOOLEAN receive;
};
constexpr MddChecker kCheckers[4] = {
    {0x49350, 0x40800, 0x40000, FALSE},
    {0x294C00, 0x294280, 0x294400, TRUE},
    {0xFC068, 0xFC000, 0xFB800, FALSE},
    {0x2D2E00, 0x2D2C80, 0x2D2000, FALSE},
};
constexpr ULONG kMddValid = 0x80000000u;
constexpr ULONG kMddVfFlagClear = 0xFFFF;

constexpr ULONG kVflrStatus = 0x93A04;
constexpr ULONG kVfResetDone = 0x90800;
constexpr ULONG kVfResetCompletion = 0x22A800;
constexpr ULONG kResetDonePolls = 21;
constexpr ULONG kResetDonePollMs = 15;
constexpr ULONG kResetSettleMs = 10;
constexpr UCHAR kResetSourceVf = 2;
constexpr USHORT kNoVfNumber = 0xFFFF;

// A number or a MAC address as an insertion string.
struct InsertionText {
    WCHAR text[24];
    UNICODE_STRING string;
    void Decimal(ULONG value)
    {
        ULONG capacity = sizeof(text);
        if (!Message::FormatDecimal(value, text, &capacity)) {
            capacity = 0;
        }
        Set(capacity);
    }
    void Mac(const UCHAR* address)
    {
        ULONG capacity = sizeof(text);
        if (!Message::FormatMacAddress(address, 6, text, &capacity)) {
            capacity = 0;
        }
        Set(capacity);
    }
    void Set(ULONG bytes)
    {
        string.Buffer = text;
        string.Length = static_cast<USHORT>(bytes);
        string.MaximumLength = static_cast<USHORT>(sizeof(text));
    }
};

}  // namespace

VfDataQel* VirtualStationInterfaceManagementQel::VfRecord(ULONG vfId)
{
    SingleRootIoVirtualizationQel* sriov = static_cast<SingleRootIoVirtualizationQel*>(m_adapter->SrIov);
    return sriov != NULL && vfId < kMaxVfs ? sriov->GetVfRecord(vfId) : NULL;
}

VirtualStationInterfaceData* VirtualStationInterfaceManagementQel::NextVfVsi(PULONG index)
{
    for (; *index < m_maxVsis; ++*index) {
        VirtualStationInterfaceData* vsi = IsVsiInUse(*index) ? GetVsi(*index) : NULL;
        if (vsi != NULL && vsi->GetType() == VsiType::Vf) {
            return vsi;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------- reset status

void VirtualStationInterfaceManagementQel::SetVfResetStatus(BOOLEAN active)
{
    qel_hw* hw = &m_adapter->m_hw;
    for (ULONG i = 0; VirtualStationInterfaceData* vsi = NextVfVsi(&i); ++i) {
        const ULONG offset = VfDataQel::kResetStatus + 4 * static_cast<ULONG>(vsi->GetVfId());
        const ULONG value =
            (qel_reg_read32(hw, offset) & ~VfDataQel::kResetStatusMask) | (active ? VfDataQel::kVfActive : 0);
        qel_reg_write32(hw, offset, value);
    }
}

// ---------------------------------------------------------------- malicious-driver detection

void VirtualStationInterfaceManagementQel::HandleMdd()
{
    qel_hw* hw = &m_adapter->m_hw;
    for (const MddChecker& checker : kCheckers) {
        const ULONG record = qel_reg_read32(hw, checker.record);
        if ((record & kMddValid) == 0) {
            continue;
        }
        qel_reg_write32(hw, checker.record, kMddValid);
        if (checker.record == kCheckers[3].record) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "MDD event: PF %u VF %u queue %u type %u", record & 0x7,
                      (record >> 4) & 0xFF, (record >> 12) & 0x3FFF, (record >> 26) & 0x1F);
        } else {
            QEL_TRACE(TRACE_LEVEL_WARNING, "MDD event: PF %u VF %u queue %u type %u", (record >> 23) & 0x7,
                      (record >> 15) & 0xFF, record & 0x7FFF, (record >> 26) & 0x1F);
        }
        if ((qel_reg_read32(hw, checker.pfFlag) & 1u) != 0) {
            qel_reg_write32(hw, checker.pfFlag, 1);
        }
    }
    for (ULONG i = 0; VirtualStationInterfaceData* vsi = NextVfVsi(&i); ++i) {
        const ULONG vf = vsi->GetVfId();
        VfDataQel* record = VfRecord(vf);
        if (record == NULL) {
            continue;
        }
        for (const MddChecker& checker : kCheckers) {
            const ULONG flag = checker.vfFlag + 4 * vf;
            if ((qel_reg_read32(hw, flag) & 1u) == 0) {
                continue;
            }
            qel_reg_write32(hw, flag, kMddVfFlagClear);
            if (checker.receive) {
                ++record->m_rxMddEvents;
                record->m_rxMddReport = 1;
            } else {
                ++record->m_txMddEvents;
                record->m_txMddReport = 1;
            }
            break;  // one event per VF per pass
        }
    }
    AdapterContextQel* a = static_cast<AdapterContextQel*>(m_adapter);
    if (a->mddReportPermit) {
        a->mddReportPermit = FALSE;
        ReportMddEvents();
    }
}

void VirtualStationInterfaceManagementQel::ReportMddEvents()
{
    if (m_adapter->Message == NULL) {
        return;
    }
    InsertionText pf;
    pf.Decimal(m_adapter->m_hw.pf_id);
    for (ULONG i = 0; VirtualStationInterfaceData* vsi = NextVfVsi(&i); ++i) {
        const ULONG vf = vsi->GetVfId();
        VfDataQel* record = VfRecord(vf);
        if (record == NULL || (record->m_txMddReport == 0 && record->m_rxMddReport == 0)) {
            continue;
        }
        InsertionText vfText;
        InsertionText mac;
        InsertionText count;
        vfText.Decimal(vf);
        mac.Mac(record->GetData()->CurrentMacAddress);
        if (record->m_txMddReport != 0) {
            record->m_txMddReport = 0;
            count.Decimal(record->m_txMddEvents);
            const UNICODE_STRING strings[4] = {count.string, pf.string, vfText.string, mac.string};
            m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_MDD_TX_DETECTED), 4, strings);
        }
        if (record->m_rxMddReport != 0) {
            const BOOLEAN autoReset =
                m_adapter->SrIovConfiguration != NULL && m_adapter->SrIovConfiguration->IsMddAutoResetVfs();
            record->m_rxMddReport = 0;
            count.Decimal(record->m_rxMddEvents);
            InsertionText setting;
            setting.Decimal(autoReset ? 1 : 0);
            const UNICODE_STRING strings[5] = {count.string, pf.string, vfText.string, mac.string, setting.string};
            m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_MDD_RX_DETECTED), 5, strings);
            if (autoReset && m_adapter->SrIov != NULL) {
                // The work item holds no VF mutex: the reset is waited for.
                const NTSTATUS reset = m_adapter->SrIov->ResetVf(vf, TRUE);
                QEL_TRACE(NT_SUCCESS(reset) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
                          "VF %u reset after malicious-driver events: 0x%08X", vf, reset);
            }
        }
    }
}

void VirtualStationInterfaceManagementQel::ReportMailboxFlood(ULONG vfId)
{
    VirtualStationInterfaceData* vsi = GetVsiByVfId(vfId);
    VfDataQel* record = VfRecord(vfId);
    const qel_port_info* pi = m_adapter->m_hw.port_info;
    if (vsi == NULL || record == NULL || pi == NULL || m_adapter->Message == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u floods the mailbox; it has no VSI, nothing logged", vfId);
        return;
    }
    InsertionText vfMac;
    InsertionText vPort;
    InsertionText pfMac;
    vfMac.Mac(record->GetData()->CurrentMacAddress);
    vPort.Decimal(vsi->GetNdisVPortId());
    pfMac.Mac(pi->perm_addr);
    const UNICODE_STRING strings[3] = {vfMac.string, vPort.string, pfMac.string};
    m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_VF_MAILBOX_FLOOD), 3, strings);
}

// ---------------------------------------------------------------- VF-level reset

void VirtualStationInterfaceManagementQel::ClearVflrStatus(ULONG vfId)
{
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG bit = hw->func_caps.vf_base_id + vfId;
    const ULONG offset = kVflrStatus + 4 * (bit / 32);
    if ((qel_reg_read32(hw, offset) & (1u << (bit % 32))) != 0) {
        qel_reg_write32(hw, offset, 1u << (bit % 32));
    }
}

BOOLEAN VirtualStationInterfaceManagementQel::IsVflrPending(ULONG vfId)
{
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG bit = hw->func_caps.vf_base_id + vfId;
    return (qel_reg_read32(hw, kVflrStatus + 4 * (bit / 32)) & (1u << (bit % 32))) != 0 ? TRUE : FALSE;
}

BOOLEAN VirtualStationInterfaceManagementQel::ResetVf(ULONG vfId)
{
    GuardedMutexHolder lock;
    lock.Acquire(GetVfMutex(vfId));
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG trigger = VfDataQel::kResetTrigger + 4 * vfId;
    VirtualStationInterfaceData* vsi = GetVsiByVfId(vfId);
    if (vsi == NULL) {
        ClearVflrStatus(vfId);
        qel_reg_write32(hw, trigger, qel_reg_read32(hw, trigger) & ~1u);
        qel_reg_write32(hw, VfDataQel::kResetStatus + 4 * vfId, VfDataQel::kVfActive);
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u reset without a VSI: marked active", vfId);
        return TRUE;
    }
    // Every running transmit queue of the VSI stops, whatever the order of
    // the running and the stopped ones in its list.
    VirtualStationInterfaceQueues* queues = vsi->GetQueues();
    for (TxQ* tx = queues != NULL ? queues->GetFirstTxQueue() : NULL; tx != NULL; tx = queues->GetNextTxQueue(tx)) {
        if (tx->m_queueState != QueueState::Running) {
            continue;
        }
        tx->m_resetSource = kResetSourceVf;
        tx->m_vfNumber = static_cast<USHORT>(vfId);
        const NTSTATUS stopped = queues->StopTxQueue(tx->m_queueIndex);
        if (!NT_SUCCESS(stopped)) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: transmit queue %u not stopped: 0x%08X", vfId, tx->m_queueIndex,
                      stopped);
        }
        tx->m_resetSource = 0;
        tx->m_vfNumber = kNoVfNumber;
    }
    const int told = qel_disable_lan_txqs(hw->port_info, static_cast<uint16_t>(vsi->GetIndex()), 0, 0, NULL, NULL, NULL,
                                          kResetSourceVf, static_cast<uint16_t>(vfId), NULL);
    if (told != 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: the firmware was not told of the reset: %d", vfId, told);
    }
    BOOLEAN done = FALSE;
    for (ULONG poll = 0; poll < kResetDonePolls && !done; ++poll) {
        if (poll != 0) {
            OsalDelayMs(kResetDonePollMs, TRUE);
        }
        done = (qel_reg_read32(hw, kVfResetDone + 4 * vfId) & 1u) != 0 ? TRUE : FALSE;
    }
    if (!done) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: the device never finished its reset", vfId);
        return FALSE;
    }
    OsalDelayMs(kResetSettleMs, TRUE);
    ClearVflrStatus(vfId);
    qel_reg_write32(hw, trigger, qel_reg_read32(hw, trigger) & ~1u);
    SingleRootIoVirtualization* sriov = m_adapter->SrIov;
    VfDataQel* record = VfRecord(vfId);
    if (DriverNdisVersion() >= kNdisVersion630 && sriov != NULL && record != NULL && sriov->IsVfAllocated(vfId)) {
        record->RebuildAfterReset(vfId);
    }
    if (IsVflrPending(vfId)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u was reset again meanwhile: left for the next pass", vfId);
        return TRUE;
    }
    qel_reg_write32(hw, VfDataQel::kResetInProgress + 4 * vfId, 0);
    qel_reg_write32(hw, kVfResetCompletion + 4 * vfId, 0);
    qel_reg_write32(hw, VfDataQel::kResetStatus + 4 * vfId, VfDataQel::kVfActive);
    qel_reg_write32(hw, trigger, 0);
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "VF %u reset done", vfId);
    return TRUE;
}

// ---------------------------------------------------------------- the work items

void VirtualStationInterfaceManagementQel::QueueMddWorkItem()
{
    if (m_mddWorkItem == NULL) {
        m_adapter->m_runDownGate.Leave(RunDownGate::PurposeMaliciousDriverDetection);
        return;
    }
    NdisQueueIoWorkItem(m_mddWorkItem, MddWorkItem, m_adapter);
}

void VirtualStationInterfaceManagementQel::QueueVflrWorkItem()
{
    if (m_vflrWorkItem == NULL) {
        m_adapter->m_vfResetWorkCount.Set(0);
        m_adapter->m_runDownGate.Leave(RunDownGate::PurposeVfReset);
        return;
    }
    NdisQueueIoWorkItem(m_vflrWorkItem, VflrWorkItem, m_adapter);
}

VOID VirtualStationInterfaceManagementQel::MddWorkItem(PVOID context, NDIS_HANDLE workItem)
{
    AdapterContext* adapter = static_cast<AdapterContext*>(context);
    if (adapter == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "malicious-driver work item without an adapter");
        return;
    }
    auto* table = static_cast<VirtualStationInterfaceManagementQel*>(adapter->VsiMgmt);
    if (adapter->State != NULL && adapter->State->m_adapterState == AdapterState::Running && table != NULL) {
        table->HandleMdd();
    }
    adapter->m_runDownGate.Leave(RunDownGate::PurposeMaliciousDriverDetection);
}

VOID VirtualStationInterfaceManagementQel::VflrWorkItem(PVOID context, NDIS_HANDLE workItem)
{
    AdapterContext* adapter = static_cast<AdapterContext*>(context);
    if (adapter == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF-reset work item without an adapter");
        return;
    }
    auto* table = static_cast<VirtualStationInterfaceManagementQel*>(adapter->VsiMgmt);
    for (;;) {
        if (table == NULL || adapter->State == NULL || adapter->State->m_adapterState != AdapterState::Running) {
            adapter->m_runDownGate.Leave(RunDownGate::PurposeVfReset);
            adapter->m_vfResetWorkCount.Set(0);
            return;
        }
        // Every request counted so far is served by this pass.
        adapter->m_vfResetWorkCount.Set(1);
        const ULONG numVfs = adapter->m_hw.func_caps.num_vfs;
        for (ULONG vf = 0; vf < numVfs && vf < kMaxVfs; ++vf) {
            if (!table->IsVflrPending(vf)) {
                continue;
            }
            if (adapter->RdmaMgmt != NULL) {
                adapter->RdmaMgmt->ResetVfRdma(vf);
            }
            if (!table->ResetVf(vf)) {
                // Its status bit stays set for a later pass; the VFs after
                // it are still served.
                QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: reset not finished, left pending", vf);
            }
        }
        adapter->m_runDownGate.Leave(RunDownGate::PurposeVfReset);
        if (adapter->m_vfResetWorkCount.Decrement()) {
            return;
        }
        if (!adapter->m_runDownGate.Enter(RunDownGate::PurposeVfReset, 0)) {
            adapter->m_vfResetWorkCount.Set(0);
            return;
        }
    }
}
