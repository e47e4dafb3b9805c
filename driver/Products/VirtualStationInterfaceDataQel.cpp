/*
 * Turns one VSI's settings into device state and takes them back: it builds the command contexts,
 * fills the VF queue and vector tables, sizes the transmit scheduler nodes, resets the VSI and
 * keeps its traffic totals. BuildVsiContext serves both AddVsi and UpdateVsi, so a changed member
 * reaches the device with the next of these commands. AddVsi stores the hardware number the device
 * answers; update, free, reset and counter reads address the device by it, while the scheduler
 * calls use m_index. During a device reset RemoveVsi and ResetVsi return success without touching
 * the device. m_statisticsLock guards the totals and their previous readings.
 */
#include "VirtualStationInterfaceDataQel.h"

#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "HardwareLayer/qel_mbx.h"
#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_txq.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "OsalTime.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "ReceiveSideScalingConfiguration.h"
#include "SingleRootIoVirtualizationQel.h"
#include "StatisticsQel.h"
#include "SystemServices/Synchronization/OsalUtilities.h"
#include "Transmit.h"
#include "TxQ.h"
#include "VirtualStationInterfaceManagementQel.h"
#include "VirtualStationInterfaceQueues.h"
#include "VlanConfiguration.h"
#include "VmqConfiguration.h"
#include "VsiTrafficClassMap.h"
#include "qel_osdep.h"

namespace {

// VF queue tables valid (two tables, one word per VF).
constexpr ULONG kVfQueueTableValidA = 0x73000;
constexpr ULONG kVfQueueTableValidB = 0x73800;
// The VF's q-th queue pair in the receive and transmit queue tables.
constexpr ULONG kVfRxQueueTable = 0x1C0000;
constexpr ULONG kVfTxQueueTable = 0x60000;
// One row of 0x800 bytes per queue pair, with a 4-byte word per VF: pair 3 of VF 5 sits at
// 0x1C0000 + 3 * 0x800 + 5 * 4 = 0x1C1814 in the receive table. A row has room for 512 VFs; a
// larger VF number would land in the next pair's row.
constexpr ULONG kVfQueueTableStride = 0x800;
constexpr ULONG kVfQueueUnused = 0x7FF;
// The VF's vector run, in two registers.
constexpr ULONG kVfVectorRunA = 0x1D1000;
constexpr ULONG kVfVectorRunB = 0x9D000;
constexpr ULONG kVfVectorRunValid = 0x80000000;
// The first vector of the run sits below this bit and the last one starts at it, so the first must
// stay under 4096 to keep the two fields apart.
constexpr ULONG kVfVectorLastShift = 12;
// Per vector: its owning function.
constexpr ULONG kVectorOwner = 0x162000;
constexpr ULONG kVectorOwnerVfMask = 0xFF;
// Set while the vector belongs to the PF itself. AssignVfVectors clears it when it hands a vector
// to a VF, and RemoveVsi sets it again.
constexpr ULONG kVectorOwnerIsPf = 0x10000;
constexpr ULONG kVectorOwnerPfShift = 12;
// Per absolute VF: its vectors are enabled.
constexpr ULONG kVfVectorEnable = 0x16A000;
constexpr ULONG kVfVectorEnableValue = 0x40000000;
// Per VF: the reset status register; 2 = VF active.
constexpr ULONG kVfResetStatus = 0x74000;
constexpr ULONG kVfActive = 2;
// Per hardware VSI number: the VSI reset trigger and its done bit.
constexpr ULONG kVsiResetTrigger = 0x91800;
constexpr ULONG kVsiResetDone = 0x92800;
constexpr ULONG kVsiResetBit = 0x1;
constexpr ULONG kVsiResetPolls = 100;
// 100 polls with this pause make about 100 microseconds before ResetVsi gives up.
constexpr ULONG kVsiResetPollMicroseconds = 1;
// Per receive queue: the control register; bit 2 = still enabled.
constexpr ULONG kRxQueueControl = 0x120000;
constexpr ULONG kRxQueueEnabledStatus = 0x4;
constexpr ULONG kQueueStopWaits = 30;
// 30 waits of 15 ms: WaitForStoppedQueues asks for up to 450 ms of delay for the transmit side of
// a pair and the same again for its receive side.
constexpr ULONG kQueueStopWaitMs = 15;
// 20000 stalls of 50 microseconds bound the wait for one busy receive queue to about a second.
constexpr ULONG kRxBusyStallMicroseconds = 50;
// A receive queue busy longer than this is left to the walk's bound.
constexpr ULONG kRxBusyStalls = 20000;

// The nine counters, in the order of the counter table: register base, its
// stride per hardware VSI number and its width.
struct CounterRegister {
    ULONG base;
    ULONG stride;
    BOOLEAN wide;
};
// Row i belongs to entry i of Total and of m_previousCounters. A row that is moved or added here
// must take the same place in Total, or the counts go to the wrong statistic.
constexpr CounterRegister kCounters[VirtualStationInterfaceDataQel::kNumCounters] = {
    {0x294C04, 4, FALSE},  // receive discards
    {0x3B0000, 8, TRUE},   // receive bytes
    {0x3B2000, 8, TRUE},   // receive unicast
    {0x3B4000, 8, TRUE},   // receive multicast
    {0x3B6000, 8, TRUE},   // receive broadcast
    {0x300000, 8, TRUE},   // transmit bytes
    {0x30A000, 8, TRUE},   // transmit unicast
    {0x30C000, 8, TRUE},   // transmit multicast
    {0x30E000, 8, TRUE},   // transmit broadcast
};

// Gives a pointer into s, so the caller changes the total in place and the pointer lives only as
// long as s. The index is not checked and must be below kNumCounters.
ULONG64* Total(NDIS_STATISTICS_INFO* s, ULONG counter)
{
    ULONG64* totals[VirtualStationInterfaceDataQel::kNumCounters] = {
        &s->ifInDiscards,       &s->ifHCInOctets,       &s->ifHCInUcastPkts,
        &s->ifHCInMulticastPkts, &s->ifHCInBroadcastPkts, &s->ifHCOutOctets,
        &s->ifHCOutUcastPkts,   &s->ifHCOutMulticastPkts, &s->ifHCOutBroadcastPkts,
    };
    return totals[counter];
}

void Put16(qel_vsi_ctx* context, ULONG offset, USHORT value) { qel_put_le16(&context->properties[offset], value); }
USHORT Get16(const qel_vsi_ctx* context, ULONG offset) { return qel_get_le16(&context->properties[offset]); }
// Stores the low 24 bits with the least significant byte first: 0x123456 becomes 56 34 12. The top
// byte of value is dropped.
void Put24(qel_vsi_ctx* context, ULONG offset, ULONG value)
{
    context->properties[offset] = static_cast<UCHAR>(value);
    context->properties[offset + 1] = static_cast<UCHAR>(value >> 8);
    context->properties[offset + 2] = static_cast<UCHAR>(value >> 16);
}
// Adds section bits and keeps those set by earlier steps. The bits so far are read at offset 0, so
// this relies on the valid-sections word lying there.
void OrValid(qel_vsi_ctx* context, USHORT bits) { Put16(context, QEL_VSI_PROP_VALID_SECTIONS, Get16(context, 0) | bits); }

}  // namespace

// The statistics header stays zero until InitStatistics runs; a copy taken by UpdateStatisticsInto
// before then carries no type, revision or size.
VirtualStationInterfaceDataQel::VirtualStationInterfaceDataQel(AdapterContext* adapter,
                                                               VirtualStationInterfaceFilters* filters,
                                                               VirtualStationInterfaceQueues* queues,
                                                               VsiTrafficClassMap* tcMap)
    : VirtualStationInterfaceData(adapter, filters, queues, tcMap),
      m_previousCounters{},
      m_statistics{},
      m_statisticsLock(),
      m_extendedParameters{}
{
}

// ---------------------------------------------------------------- small operations

NTSTATUS VirtualStationInterfaceDataQel::StoreExtendedParameters(const VOID* block)
{
    if (block == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The copy has a fixed length, so the caller's block must hold at least
    // sizeof(m_extendedParameters) bytes. The block itself stays the caller's.
    RtlCopyMemory(m_extendedParameters, block, sizeof(m_extendedParameters));
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::SetVlanStripping(BOOLEAN strip)
{
    // Only the main VSI with VM queues off; a VLAN list of only VLAN 0 also
    // leaves pruning off.
    const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
    if (!IsMainVsi() || vmq) {
        return STATUS_SUCCESS;
    }
    if (strip && m_adapter->Vlan != NULL && m_adapter->Vlan->IsUntaggedOnly()) {
        return STATUS_SUCCESS;
    }
    // The request ends up as VLAN pruning: BuildVsiContext turns this member into the receive
    // prune flag. The requests turned away above answer success, so a caller cannot tell them from
    // applied ones.
    m_vlanPruning = strip ? TRUE : FALSE;
    return UpdateInHardware();
}

void VirtualStationInterfaceDataQel::MarkActive()
{
    m_vPortState = kVPortActive;
    if (m_type == VsiType::Vf) {
        // Indexed by the VF number within this function, without vf_base_id, unlike the
        // vector-enable register.
        qel_reg_write32(&m_adapter->m_hw, kVfResetStatus + 4 * static_cast<ULONG>(m_vfId), kVfActive);
    }
}

void VirtualStationInterfaceDataQel::TakeSwitchLoopback(BOOLEAN allow)
{
    const BOOLEAN loopback = m_adapter->m_hw.veb_mode != 0 ? TRUE : FALSE;
    if ((allow ? TRUE : FALSE) != loopback) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: loopback %u asked, the switch's setting %u taken",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(allow ? 1 : 0), static_cast<ULONG>(loopback));
    }
    // The switch's mode wins over the request, and a difference is only traced. BuildVsiContext
    // takes its loopback flag from veb_mode too, so this member matches what the device is told.
    m_allowLoopback = loopback;
}

// ---------------------------------------------------------------- the VSI context

USHORT VirtualStationInterfaceDataQel::TcMapWord(USHORT offset, USHORT queueCount)
{
    // n of the 2^n queues the class uses: the largest power of two not
    // above its queue count.
    ULONG n = 0;
    const ULONG count = queueCount & 0xFF;
    // Each turn tests whether the next power of two still fits: a count of 6 passes 2 and 4, stops
    // at 8 and leaves n = 2, so the class uses 4 of its 6 queues. The count is at most 255 here,
    // so n = 7, or 128 queues, is the largest result.
    while (n < 7 && (2u << n) <= count) {
        ++n;
    }
    // A count of 1 also gives n = 0, since 2^0 = 1, so the count field alone does not tell one
    // queue from none.
    return static_cast<USHORT>((offset & QEL_VSI_TC_QUEUE_OFFSET_MASK) | (count != 0 ? n << QEL_VSI_TC_QUEUE_COUNT_SHIFT : 0));
}

// Fills the context from the members, starting from zeroes, so nothing from an earlier command is
// carried over in the buffer. The order of steps matters: later ones overwrite or extend bytes
// written by earlier ones. It is not a pure read of the object, because step 3 sets members.
void VirtualStationInterfaceDataQel::BuildVsiContext(qel_vsi_ctx* context, BOOLEAN add)
{
    RtlZeroMemory(context, sizeof(*context));
    qel_hw* hw = &m_adapter->m_hw;
    VirtualStationInterfaceQueues* queues = m_queues;
    const USHORT pairs = queues != NULL ? queues->GetNumQueuePairs() : 0;
    const ReceiveData* firstRx = queues != NULL ? queues->GetFirstRxQueue() : NULL;
    // Without a receive queue the first pair is given as 0, and without a queue object the pair
    // count is 0 as well.
    const USHORT firstPair = firstRx != NULL ? static_cast<USHORT>(firstRx->m_hwQueueIndex) : 0;

    // 1. the add defaults, or the VSI's number for an update
    if (add) {
        // Some of these defaults are only a base: the switch, queue-map and VLAN steps below write
        // the same bytes again from the VSI's real settings.
        OrValid(context, QEL_VSI_VALID_INGRESS_UP | QEL_VSI_VALID_EGRESS_UP);
        context->vsi_type = QEL_VSI_TYPE_PF;
        // The device picks the number; AddVsi reads it from vsi_number once the command has
        // succeeded.
        context->number_from_pool = 1;
        Put24(context, QEL_VSI_PROP_INGRESS_UP, QEL_VSI_UP_TABLE_IDENTITY);
        Put24(context, QEL_VSI_PROP_EGRESS_UP, QEL_VSI_UP_TABLE_IDENTITY);
        Put24(context, QEL_VSI_PROP_OUTER_UP, QEL_VSI_UP_TABLE_IDENTITY);
        context->properties[QEL_VSI_PROP_SW_FLAGS] = QEL_VSI_SW_FLAG_SRC_PRUNE;
        context->properties[QEL_VSI_PROP_SW_FLAGS2] = QEL_VSI_SW_FLAG2_LAN_ENA;
        context->properties[QEL_VSI_PROP_VLAN_FLAGS] = QEL_VSI_VLAN_TX_ALL;
        Put16(context, QEL_VSI_PROP_QUEUE_MAP, firstPair);
        Put16(context, QEL_VSI_PROP_QUEUE_MAP + 2, pairs);
    } else {
        context->vsi_number = m_hwNumber;
    }
    // 2. VF and vPort
    if (m_type == VsiType::Vf) {
        // The device wants the absolute VF number: with a base of 64, VF 3 of this function is 67.
        // It is set for updates too, while the VSI type is set only for an add.
        context->vf_number = static_cast<uint8_t>(hw->func_caps.vf_base_id + m_vfId);
        if (add) {
            context->vsi_type = QEL_VSI_TYPE_VF;
        }
    } else if (m_type == VsiType::VPort && add) {
        context->vsi_type = QEL_VSI_TYPE_VMQ;
    }
    // 3. the sections the context carries
    if (add || IsMainVsi()) {
        // These flags are members and are not cleared here, so once an add has set them, later
        // updates of the same VSI carry the three sections as well.
        m_switchSectionValid = TRUE;
        m_queueMapValid = TRUE;
        m_queueOptionsValid = TRUE;
    }
    // 4. switch section
    if (m_switchSectionValid) {
        context->properties[QEL_VSI_PROP_SWITCH_ID] =
            hw->port_info != NULL ? static_cast<UCHAR>(hw->port_info->switch_id) : 0;
        // This assigns the whole byte instead of ORing into it, so it must run before the pruning
        // step, which adds to and removes from the neighbouring SW_FLAGS2 byte.
        context->properties[QEL_VSI_PROP_SW_FLAGS] =
            QEL_VSI_SW_FLAG_SRC_PRUNE | (hw->veb_mode != 0 ? QEL_VSI_SW_FLAG_ALLOW_LB : 0);
        context->properties[QEL_VSI_PROP_SW_FLAGS2] = QEL_VSI_SW_FLAG2_LAN_ENA;
        OrValid(context, QEL_VSI_VALID_SWITCH);
    }
    // 5. queue map and queue options
    if (m_queueMapValid) {
        OrValid(context, QEL_VSI_VALID_RXQ_MAP);
    }
    if (m_queueOptionsValid) {
        OrValid(context, QEL_VSI_VALID_QUEUE_OPT);
    }
    if (m_rdmaEnabled) {
        context->properties[QEL_VSI_PROP_QUEUE_OPT_FLAGS] |= QEL_VSI_QUEUE_OPT_RDMA_FILTER;
    }
    // 6. traffic-class map
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        // A disabled class, or a VSI without a class map or queues, gets an explicit 0.
        USHORT word = 0;
        if (m_tcMap != NULL && queues != NULL && m_tcMap->IsTcEnabled(static_cast<UCHAR>(tc))) {
            word = TcMapWord(queues->GetTcQueueOffset(tc), queues->GetTcQueueCount(tc));
        }
        Put16(context, QEL_VSI_PROP_TC_MAP + 2 * tc, word);
    }
    // 7. RSS table
    context->properties[QEL_VSI_PROP_RSS_OPTIONS] = IsMainVsi() ? QEL_VSI_RSS_LUT_PF : QEL_VSI_RSS_LUT_VSI;
    // 8. queue map
    if (m_type == VsiType::Vf || m_type == VsiType::VPort) {
        // The queues of a VF or vPort need not be neighbours, so each map entry names one device
        // queue. With three pairs on queues 8, 11 and 20, entries 0 to 2 hold these numbers and
        // the rest are marked unused. Pairs beyond QEL_VSI_QUEUE_MAP_ENTRIES do not enter the map.
        Put16(context, QEL_VSI_PROP_MAPPING_FLAGS, Get16(context, QEL_VSI_PROP_MAPPING_FLAGS) | QEL_VSI_MAP_NONCONTIG);
        for (ULONG q = 0; q < QEL_VSI_QUEUE_MAP_ENTRIES; ++q) {
            const USHORT queue = q < pairs && queues != NULL ? static_cast<USHORT>(queues->GetDeviceQueueNumber(q))
                                                             : static_cast<USHORT>(QEL_VSI_QUEUE_UNUSED);
            Put16(context, QEL_VSI_PROP_QUEUE_MAP + 2 * q, queue);
        }
    } else {
        // Other VSI types own one contiguous run, described by two words, its first queue and its
        // length: 16 pairs from queue 64 give 64 and 16.
        Put16(context, QEL_VSI_PROP_QUEUE_MAP, firstPair);
        Put16(context, QEL_VSI_PROP_QUEUE_MAP + 2, pairs);
    }
    // 9. VLAN section
    UCHAR vlanFlags = context->properties[QEL_VSI_PROP_VLAN_FLAGS] | QEL_VSI_VLAN_TX_ALL;
    if (m_monitorMode) {
        vlanFlags |= 0x18;
    }
    if (m_type == VsiType::Vf && m_portVlanId != 0) {
        // An assignment, not an OR: a port VLAN on a VF replaces the flags gathered so far,
        // including those of monitor mode.
        vlanFlags = QEL_VSI_VLAN_PORT_VLAN_FLAGS;
        Put16(context, QEL_VSI_PROP_PORT_VLAN, m_portVlanId);
    }
    context->properties[QEL_VSI_PROP_VLAN_FLAGS] = vlanFlags;
    OrValid(context, QEL_VSI_VALID_VLAN);
    // 10. pruning and security
    if (m_vlanPruning) {
        context->properties[QEL_VSI_PROP_SW_FLAGS2] |= QEL_VSI_SW_FLAG2_RX_VLAN_PRUNE;
        OrValid(context, QEL_VSI_VALID_SWITCH);
        // Transmit pruning depends on receive pruning: with m_vlanPruning off, m_txVlanPruning has
        // no effect.
        if (m_txVlanPruning) {
            context->properties[QEL_VSI_PROP_SEC_FLAGS] |= QEL_VSI_SEC_FLAG_TX_VLAN_PRUNE;
            OrValid(context, QEL_VSI_VALID_SECURITY);
        }
    } else {
        // The sections are marked valid even though the flags are off, so the command states the
        // cleared flags instead of leaving the sections out.
        context->properties[QEL_VSI_PROP_SEC_FLAGS] &= static_cast<UCHAR>(~QEL_VSI_SEC_FLAG_TX_VLAN_PRUNE);
        context->properties[QEL_VSI_PROP_SW_FLAGS2] &= static_cast<UCHAR>(~QEL_VSI_SW_FLAG2_RX_VLAN_PRUNE);
        OrValid(context, QEL_VSI_VALID_SWITCH | QEL_VSI_VALID_SECURITY);
    }
    // Must follow the pruning step: both share the security flags byte, and this one only adds its
    // own bit.
    if (m_macAntiSpoof) {
        context->properties[QEL_VSI_PROP_SEC_FLAGS] |= QEL_VSI_SEC_FLAG_MAC_ANTI_SPOOF;
        OrValid(context, QEL_VSI_VALID_SECURITY);
    }
}

// ---------------------------------------------------------------- add, update, free

void VirtualStationInterfaceDataQel::ClearVfMailboxFlood(const CHAR* where)
{
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    if (table == NULL) {
        return;
    }
    // The snapshot and the bitmap are shared by the VFs of the adapter; only the entry for m_vfId
    // is meant here. A failure is traced and not returned, so neither adding nor removing a VSI
    // fails because of it.
    const int ret = qel_mbx_clear_vf_overflow(&m_adapter->m_hw.mbx_snapshot, reinterpret_cast<uint32_t*>(table->GetMaliciousVfBitmap()),
                                              table->GetMaliciousVfBitmapSize(), m_vfId);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u (%s): mailbox-flood state of VF %u not reset: %d",
                  static_cast<ULONG>(m_index), where, static_cast<ULONG>(m_vfId), ret);
    }
}

// Creates the VSI in the device, then the parts that need an existing VSI: VF tables and vectors
// first, scheduler nodes after them. A scheduler failure is returned although the VSI already
// exists in the device and m_hwNumber is set.
NTSTATUS VirtualStationInterfaceDataQel::AddVsi()
{
    qel_vsi_ctx context;
    BuildVsiContext(&context, TRUE);
    NTSTATUS result = STATUS_SUCCESS;
    const int ret = qel_add_vsi(&m_adapter->m_hw, m_index, &context);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u (hardware number %u, type %u) not added: %d", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(m_hwNumber), static_cast<ULONG>(m_type), ret);
        result = STATUS_UNSUCCESSFUL;
    } else {
        // Must be stored before InitStatistics below, which finds the counter registers through
        // this number.
        m_hwNumber = context.vsi_number;
        if (m_adapter->VsiMgmt != NULL) {
            m_adapter->VsiMgmt->SetNumFreeVsis(context.vsis_free);
        }
        if (m_type == VsiType::Vf) {
            MapVfQueueTable(m_vfId);
            // The vector run is assigned before ConfigureVfVectors is called for the same VF.
            AssignVfVectors(m_vfId);
            if (m_adapter->SrIov != NULL) {
                m_adapter->SrIov->ConfigureVfVectors(m_vfId);
            }
        }
        result = ConfigureTxSchedulerNodes(FALSE);
        if (m_type == VsiType::Vf) {
            ClearVfMailboxFlood("add");
        }
    }
    // Runs after a failed add as well, so the totals and their header are in a defined state
    // either way. ReadCounters gives zeroes if the hardware number is not a usable one.
    InitStatistics();
    return result;
}

// Sends the current members to the device again, then repeats the steps that depend on the queues:
// the VF queue table and the scheduler nodes. Vectors and statistics are left alone, so the totals
// run on across an update. After a failed command neither of the later steps is done.
NTSTATUS VirtualStationInterfaceDataQel::UpdateVsi()
{
    qel_vsi_ctx context;
    BuildVsiContext(&context, FALSE);
    const int ret = qel_update_vsi(&m_adapter->m_hw, m_index, &context);
    if (ret != 0) {
        QEL_CHECK(ret == 0);
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u (hardware number %u, type %u) not updated: %d", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(m_hwNumber), static_cast<ULONG>(m_type), ret);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_type == VsiType::Vf) {
        MapVfQueueTable(m_vfId);
    }
    return ConfigureTxSchedulerNodes(FALSE);
}

NTSTATUS VirtualStationInterfaceDataQel::RemoveVsi()
{
    // After a device reset the device has already forgotten the VSI.
    if (m_adapter->State != NULL && m_adapter->State->m_adapterState == AdapterState::Resetting) {
        return STATUS_SUCCESS;
    }
    if (m_type == VsiType::Vf) {
        ClearVfMailboxFlood("remove");
    }
    // Scheduler nodes that cannot be removed do not stop the VSI from being freed; the result is
    // only traced.
    const NTSTATUS nodes = ConfigureTxSchedulerNodes(TRUE);
    if (!NT_SUCCESS(nodes)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: scheduler nodes not removed: 0x%08X", static_cast<ULONG>(m_index), nodes);
    }
    qel_hw* hw = &m_adapter->m_hw;
    qel_vsi_ctx context;
    RtlZeroMemory(&context, sizeof(context));
    context.vsi_number = m_hwNumber;
    // A failed free returns before the VF cleanup, so the VF's queue tables, vector registers and
    // vector run stay assigned as they were.
    const int ret = qel_free_vsi(hw, m_index, &context, false);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u (hardware number %u, type %u) not freed: %d", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(m_hwNumber), static_cast<ULONG>(m_type), ret);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_type == VsiType::Vf) {
        const ULONG vf = m_vfId;
        ULONG first = 0;
        ULONG last = 0;
        BOOLEAN owned = FALSE;
        // The cast is unchecked: m_adapter->SrIov must really be a SingleRootIoVirtualizationQel
        // when it is not NULL.
        SingleRootIoVirtualizationQel* sriov = static_cast<SingleRootIoVirtualizationQel*>(m_adapter->SrIov);
        InterruptToVfMap* map = sriov != NULL ? sriov->GetVfVectorMap() : NULL;
        if (map != NULL) {
            // The start value marks "no run": if GetVectorRange leaves it as it is, owned becomes
            // FALSE and no owner register is written.
            first = 0xFFFFFFFF;
            map->GetVectorRange(m_index, &first, &last);
            owned = first != 0xFFFFFFFF && first <= last ? TRUE : FALSE;
            // The range has to be read before this call, because the registers of the released
            // vectors are still to be handed back below.
            map->ReleaseVfVectors(m_index);
        }
        // The tables are marked invalid before their entries are overwritten one by one.
        qel_reg_write32(hw, kVfQueueTableValidA + 4 * vf, 0);
        qel_reg_write32(hw, kVfQueueTableValidB + 4 * vf, 0);
        ULONG q = 0;
        if (m_queues != NULL) {
            const TxQ* tx = m_queues->GetFirstTxQueue();
            const ReceiveData* rx = m_queues->GetFirstRxQueue();
            // The tables hold 16 pairs per VF; a longer list must not
            // reach the registers beyond them.
            for (; tx != NULL && rx != NULL && q < kQueueMapEntries;
                 tx = m_queues->GetNextTxQueue(tx), rx = m_queues->GetNextRxQueue(rx), ++q) {
                qel_reg_write32(hw, kVfTxQueueTable + kVfQueueTableStride * q + 4 * vf, kVfQueueUnused);
                qel_reg_write32(hw, kVfRxQueueTable + kVfQueueTableStride * q + 4 * vf, kVfQueueUnused);
            }
        }
        if (owned) {
            // The second condition bounds the number of steps by the function's vector count. It
            // also ends the loop if last were 0xFFFFFFFF, where v <= last alone would stay true
            // forever.
            for (ULONG v = first; v <= last && v - first < hw->func_caps.common_cap.num_msix; ++v) {
                ULONG value = qel_reg_read32(hw, kVectorOwner + 4 * v);
                // Read, change and write back, so that the bits outside the VF field, among them
                // the PF number, survive.
                value &= ~kVectorOwnerVfMask;
                value |= kVectorOwnerIsPf;
                qel_reg_write32(hw, kVectorOwner + 4 * v, value);
            }
        }
        qel_reg_write32(hw, kVfVectorRunA + 4 * vf, 0);
        qel_reg_write32(hw, kVfVectorRunB + 4 * vf, 0);
    }
    if (IsMainVsi() && m_adapter->VsiMgmt != NULL) {
        // The free command answers the counts; a read-back of the VSI just
        // freed could only fail.
        m_adapter->VsiMgmt->SetNumFreeVsis(context.vsis_free);
    }
    return STATUS_SUCCESS;
}

// Refreshes the number of free VSIs by reading back this VSI, whose answer carries the count. The
// VSI must therefore exist in the device, and a failed query leaves the stored count unchanged.
NTSTATUS VirtualStationInterfaceDataQel::QueryFreeVsis()
{
    qel_vsi_ctx context;
    RtlZeroMemory(&context, sizeof(context));
    context.vsi_number = m_hwNumber;
    const int ret = qel_aq_vsi_query(&m_adapter->m_hw, &context);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u (hardware number %u, type %u) not read back: %d",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(m_hwNumber), static_cast<ULONG>(m_type), ret);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_adapter->VsiMgmt != NULL) {
        m_adapter->VsiMgmt->SetNumFreeVsis(context.vsis_free);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- VF maps

void VirtualStationInterfaceDataQel::MapVfQueues(ULONG vfId)
{
    qel_hw* hw = &m_adapter->m_hw;
    qel_reg_write32(hw, kVfQueueTableValidA + 4 * vfId, 1);
    qel_reg_write32(hw, kVfQueueTableValidB + 4 * vfId, 1);
    // The valid words are already written at this point, so for a VSI that is not a VF, or has no
    // queues, only those take effect and no entry is filled in.
    if (m_type != VsiType::Vf || m_queues == NULL) {
        return;
    }
    const TxQ* tx = m_queues->GetFirstTxQueue();
    const ReceiveData* rx = m_queues->GetFirstRxQueue();
    ULONG q = 0;
    // The tables hold 16 pairs per VF; a longer list must not reach the
    // registers beyond them.
    for (; tx != NULL && rx != NULL && q < kQueueMapEntries;
         tx = m_queues->GetNextTxQueue(tx), rx = m_queues->GetNextRxQueue(rx), ++q) {
        qel_reg_write32(hw, kVfRxQueueTable + kVfQueueTableStride * q + 4 * vfId, rx->m_hwQueueIndex);
        qel_reg_write32(hw, kVfTxQueueTable + kVfQueueTableStride * q + 4 * vfId, rx->m_hwQueueIndex);
    }
    // The walk ends with the shorter of the two lists, so pairs are left over only if both lists
    // still have an entry.
    if (tx != NULL && rx != NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: queue pairs beyond %u not mapped", vfId, kQueueMapEntries);
    }
}

void VirtualStationInterfaceDataQel::AssignVfVectors(ULONG vfId)
{
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG pairs = m_queues != NULL ? m_queues->GetNumQueuePairs() : 0;
    // One vector more than there are queue pairs, but never fewer than kMinVfVectors: 4 pairs ask
    // for 5 vectors if the minimum is not above that.
    const ULONG n = pairs + 1 > kMinVfVectors ? pairs + 1 : kMinVfVectors;
    SingleRootIoVirtualizationQel* sriov = static_cast<SingleRootIoVirtualizationQel*>(m_adapter->SrIov);
    InterruptToVfMap* map = sriov != NULL ? sriov->GetVfVectorMap() : NULL;
    if (map == NULL) {
        QEL_CHECK(map != NULL);
        return;
    }
    // A VSI added again after a device reset, when its removal left the
    // device alone, still owns its earlier run: it goes back first.
    map->ReleaseVfVectors(m_index);
    ULONG remaining = 0;
    // The run is recorded under m_index, the same key that RemoveVsi uses to find and release it.
    // On failure, remaining goes into the event as the number of vectors still available.
    const ULONG start = map->AllocateVectors(m_index, vfId, n, &remaining);
    if (start == InterruptToVfMap::kNoRun) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VF %u: no run of %u free vectors", vfId, n);
        ReportVfVectorShortage(remaining, n, hw->func_caps.num_vfs);
        return;
    }
    const ULONG firstVf = sriov->GetFirstVfVector();
    // The map counts from the first VF vector of this function, while the run registers take
    // device-wide numbers, hence the two offsets.
    const ULONG first = start + firstVf + hw->func_caps.common_cap.msix_first;
    const ULONG last = first + n - 1;
    // First vector in the low bits, last from bit 12, valid bit on top. With start 4, first VF
    // vector 64, msix_first 128 and n = 5, first is 196 and last is 200, which gives 0x800C80C4.
    const ULONG run = first + (last << kVfVectorLastShift) + kVfVectorRunValid;
    qel_reg_write32(hw, kVfVectorRunA + 4 * vfId, run);
    qel_reg_write32(hw, kVfVectorRunB + 4 * vfId, run);
    const ULONG absoluteVf = (hw->func_caps.vf_base_id + vfId) & kVectorOwnerVfMask;
    // The owner registers are addressed without msix_first, unlike the run above: in the same
    // example the loop covers vectors 68 to 72.
    for (ULONG v = start + firstVf; v < start + firstVf + n; ++v) {
        ULONG value = qel_reg_read32(hw, kVectorOwner + 4 * v);
        value &= ~(kVectorOwnerVfMask | kVectorOwnerIsPf);
        value |= absoluteVf | (static_cast<ULONG>(hw->pf_id) << kVectorOwnerPfShift);
        qel_reg_write32(hw, kVectorOwner + 4 * v, value);
    }
    // Written last, after the run and the owners are in place, and indexed by the absolute VF
    // number.
    qel_reg_write32(hw, kVfVectorEnable + 4 * (hw->func_caps.vf_base_id + vfId), kVfVectorEnableValue);
}

void VirtualStationInterfaceDataQel::ReportVfVectorShortage(ULONG available, ULONG perVf, ULONG numVfs)
{
    if (m_adapter->Message == NULL) {
        return;
    }
    // The order is the order of the event's insertion strings: vectors available, vectors needed
    // per VF, number of VFs.
    const ULONG numbers[3] = {available, perVf, numVfs};
    // Twelve characters hold the longest ULONG, 4294967295, with its ten digits and a terminator.
    WCHAR text[3][12];
    UNICODE_STRING strings[3];
    for (ULONG i = 0; i < 3; ++i) {
        ULONG capacity = sizeof(text[i]);
        // capacity goes in as the buffer size in bytes and comes back as the text's length, which
        // UNICODE_STRING also counts in bytes. If formatting fails the string is logged empty
        // instead of dropping the event.
        if (!Message::FormatDecimal(numbers[i], text[i], &capacity)) {
            capacity = 0;
        }
        // The strings point into the local array, so they are valid only until this method
        // returns.
        strings[i].Buffer = text[i];
        strings[i].Length = static_cast<USHORT>(capacity);
        strings[i].MaximumLength = static_cast<USHORT>(sizeof(text[i]));
    }
    m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_SRIOV_MSIX_INSUFFICIENT), 3, strings);
}

// ---------------------------------------------------------------- transmit scheduler and RDMA

NTSTATUS VirtualStationInterfaceDataQel::ConfigureTxSchedulerNodes(BOOLEAN remove)
{
    qel_port_info* pi = m_adapter->m_hw.port_info;
    VirtualStationInterfaceData* main = m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsi(MAIN_VSI_ID) : NULL;
    // Class bitmap of the main VSI; without a main VSI or its class map only class 0 is assumed.
    const UCHAR mainBitmap = main != NULL && main->GetTcMap() != NULL ? main->GetTcMap()->GetTcBitmap() : 0x1;
    NTSTATUS result = STATUS_SUCCESS;
    if (remove) {
        // Only the LAN result decides what is returned; leftover RDMA nodes give a warning, and
        // the LAN nodes are still removed.
        const int rdma = qel_sched_rm_vsi_rdma_cfg(pi, m_index);
        if (rdma != 0) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: RDMA scheduler nodes not removed: %d", static_cast<ULONG>(m_index), rdma);
        }
        const int lan = qel_sched_rm_vsi_lan_cfg(pi, m_index);
        if (lan != 0) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: LAN scheduler nodes not removed: %d", static_cast<ULONG>(m_index), lan);
            result = STATUS_UNSUCCESSFUL;
        }
    } else {
        UCHAR bitmap = m_tcMap != NULL ? m_tcMap->GetTcBitmap() : 0x1;
        // With RDMA queue sets present, the VSI also needs nodes in the classes of the main VSI,
        // because AddRdmaQueueSet sizes its sets by that bitmap. An own bitmap of 0x1 and a main
        // bitmap of 0x5 give 0x5.
        if (m_numRdmaQsets > 0) {
            bitmap |= mainBitmap;
        }
        uint16_t maxQueues[kNumTrafficClasses] = {};
        for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
            // Classes without queues, or a VSI without a queue object, ask for 0 queues.
            maxQueues[tc] = m_queues != NULL ? m_queues->GetTcQueueCount(tc) : 0;
        }
        const int ret = qel_cfg_vsi_lan_queues(pi, m_index, bitmap, maxQueues);
        if (ret != 0) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: LAN scheduler nodes not sized (classes 0x%02X): %d",
                      static_cast<ULONG>(m_index), static_cast<ULONG>(bitmap), ret);
            result = STATUS_UNSUCCESSFUL;
        }
    }
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        if ((mainBitmap >> tc) & 1) {
            // Eight handles are set aside per VSI, so they do not collide between VSIs: VSI 3,
            // class 2 gets 3 * 8 + 2 = 26. They are refreshed on removal and after a failure too,
            // and classes outside the main VSI's bitmap keep their old handle.
            m_tcQsHandle[tc] = static_cast<USHORT>(m_index * 8 + tc);
        }
    }
    return result;
}

// Works in two steps: first the scheduler is sized for RDMA in the classes of the main VSI, then
// the one queue set is enabled in its class. The members change only after both have succeeded, so
// a failure leaves the count and the stored node as they were.
NTSTATUS VirtualStationInterfaceDataQel::AddRdmaQueueSet(ULONG trafficClass, USHORT qsetId)
{
    if (trafficClass >= kNumTrafficClasses) {
        QEL_CHECK(trafficClass < kNumTrafficClasses);
        return STATUS_INVALID_PARAMETER;
    }
    qel_port_info* pi = m_adapter->m_hw.port_info;
    VirtualStationInterfaceData* main = m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsi(MAIN_VSI_ID) : NULL;
    const UCHAR mainBitmap = main != NULL && main->GetTcMap() != NULL ? main->GetTcMap()->GetTcBitmap() : 0x1;
    uint16_t maxQsets[kNumTrafficClasses];
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        // A fixed limit of 8 queue sets per class is passed, whatever the number in use.
        maxQsets[tc] = 8;
    }
    const int sized = qel_cfg_vsi_rdma_qsets(pi, m_index, mainBitmap, maxQsets);
    if (sized != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: RDMA scheduler nodes not sized: %d", static_cast<ULONG>(m_index), sized);
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t node = 0;
    const uint16_t ids[1] = {qsetId};
    const int added = qel_enable_rdma_qset(pi, m_index, static_cast<uint8_t>(trafficClass), ids, 1, &node);
    if (added != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: RDMA queue set %u of class %u not added: %d", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(qsetId), trafficClass, added);
        return STATUS_UNSUCCESSFUL;
    }
    // One node is kept per class; RemoveRdmaQueueSet hands it back with the queue set's ID. The
    // count below makes ConfigureTxSchedulerNodes include the main VSI's classes.
    m_rdmaQsetNode[trafficClass] = node;
    ++m_numRdmaQsets;
    return STATUS_SUCCESS;
}

// Needs the node stored by AddRdmaQueueSet for the same class. On failure the node and the count
// stay, so the call can be repeated.
NTSTATUS VirtualStationInterfaceDataQel::RemoveRdmaQueueSet(ULONG trafficClass, USHORT qsetId)
{
    if (trafficClass >= kNumTrafficClasses) {
        QEL_CHECK(trafficClass < kNumTrafficClasses);
        return STATUS_INVALID_PARAMETER;
    }
    const uint32_t nodes[1] = {m_rdmaQsetNode[trafficClass]};
    const uint16_t ids[1] = {qsetId};
    const int ret = qel_disable_rdma_qsets(m_adapter->m_hw.port_info, 1, nodes, ids);
    if (ret != 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: RDMA queue set %u of class %u not removed: %d",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(qsetId), trafficClass, ret);
        return STATUS_UNSUCCESSFUL;
    }
    m_rdmaQsetNode[trafficClass] = kNoRdmaQsetNode;
    // Guards the unsigned count against wrapping below 0 when a removal has no matching add.
    if (m_numRdmaQsets > 0) {
        --m_numRdmaQsets;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- queue count and stops

NTSTATUS VirtualStationInterfaceDataQel::ConfigureQueuePairCount(ULONG count)
{
    if (count == 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: a queue count of 0 refused", static_cast<ULONG>(m_index));
        return STATUS_UNSUCCESSFUL;
    }
    if (!IsPowerOfTwo(count)) {
        const ULONG asked = count;
        // Rounds up, so 5 becomes 8. The limit below comes later and may undo this: with 6 RSS
        // queues the count ends at 6.
        RoundToPowerOfTwo(&count, TRUE);
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: queue count %u rounded up to %u", static_cast<ULONG>(m_index),
                  asked, count);
    }
    const ULONG max = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetNumRssQueues() : 1;
    // Only the default vPort, number 0, is held to the RSS queue count; without an RSS
    // configuration its limit is 1.
    if (m_ndisVPortId == 0 && count > max) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: queue count %u lowered to the RSS queues %u",
                  static_cast<ULONG>(m_index), count, max);
        count = max;
    }
    if (m_queues == NULL || m_adapter->QueuePairMgmt == NULL || m_tcMap == NULL) {
        QEL_CHECK(m_queues != NULL && m_adapter->QueuePairMgmt != NULL && m_tcMap != NULL);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_ndisVPortId != 0) {
        // The request is stored before the fit is known, so it remains even if the count cannot be
        // met now or stays unchanged.
        m_queues->SetRequestedQueuePairs(static_cast<USHORT>(count));
    }
    const ULONG tcs = m_tcMap->GetTcCount();
    const USHORT wanted = m_adapter->QueuePairMgmt->GetVsiQueueCount(static_cast<USHORT>(count), m_type, tcs);
    // Starts as the current count and is replaced by what FitVsiQueueCount finds, which may differ
    // from wanted.
    USHORT fitted = m_queues->GetNumQueuePairs();
    if (!m_adapter->QueuePairMgmt->FitVsiQueueCount(this, tcs, wanted, &fitted)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: no fit for %u queue pairs", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(wanted));
        return STATUS_UNSUCCESSFUL;
    }
    if (fitted == 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: no queue pair fits", static_cast<ULONG>(m_index));
        return STATUS_UNSUCCESSFUL;
    }
    // An unchanged count ends here, which spares the VSI the reconfiguration of its traffic
    // classes.
    if (fitted == m_queues->GetNumQueuePairs()) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: keeps its %u queue pairs", static_cast<ULONG>(m_index),
                  static_cast<ULONG>(fitted));
        return STATUS_SUCCESS;
    }
    // The new maximum has to be in place before ReconfigureTrafficClasses is called for this VSI.
    m_queues->SetMaxQueuePairs(fitted);
    return m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->ReconfigureTrafficClasses(m_index, FALSE)
                                      : STATUS_UNSUCCESSFUL;
}

// Walks the transmit and receive lists in step and checks both sides of each pair. A queue that
// does not stop is traced and makes the result a failure, but the walk goes on, so the remaining
// queues are waited for as well. The walk is bounded by the adapter's maximum number of pairs.
NTSTATUS VirtualStationInterfaceDataQel::WaitForStoppedQueues()
{
    if (m_queues == NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS result = STATUS_SUCCESS;
    qel_hw* hw = &m_adapter->m_hw;
    const TxQ* tx = m_queues->GetFirstTxQueue();
    const ReceiveData* rx = m_queues->GetFirstRxQueue();
    ULONG visited = 0;
    for (; tx != NULL && rx != NULL && visited < VirtualStationInterfaceQueues::kMaxQueuePairsPerAdapter;
         tx = m_queues->GetNextTxQueue(tx), rx = m_queues->GetNextRxQueue(rx), ++visited) {
        ULONG waits = 0;
        // The transmit side is judged by the driver's own state, which has to be changed from
        // elsewhere while this loop waits; the receive side below is judged by the device's
        // register.
        while (tx->m_queueState != QueueState::Stopped && waits < kQueueStopWaits) {
            OsalDelayMs(kQueueStopWaitMs, TRUE);
            ++waits;
        }
        if (tx->m_queueState != QueueState::Stopped) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: transmit queue %u did not stop", static_cast<ULONG>(m_index),
                      tx->m_queueIndex);
            result = STATUS_UNSUCCESSFUL;
        }
        const ULONG control = kRxQueueControl + 4 * rx->m_hwQueueIndex;
        waits = 0;
        while ((qel_reg_read32(hw, control) & kRxQueueEnabledStatus) != 0 && waits < kQueueStopWaits) {
            OsalDelayMs(kQueueStopWaitMs, TRUE);
            ++waits;
        }
        // Read once more, because the loop also ends when its waits run out, and the queue may
        // have stopped during the last one.
        if ((qel_reg_read32(hw, control) & kRxQueueEnabledStatus) != 0) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: receive queue %u still enabled", static_cast<ULONG>(m_index),
                      rx->m_queueIndex);
            result = STATUS_UNSUCCESSFUL;
        }
    }
    return result;
}

// ---------------------------------------------------------------- VSI reset

NTSTATUS VirtualStationInterfaceDataQel::ResetVsi()
{
    if (m_adapter->State != NULL && m_adapter->State->m_adapterState == AdapterState::Resetting) {
        return STATUS_SUCCESS;
    }
    qel_hw* hw = &m_adapter->m_hw;
    const ULONG hwNumber = m_hwNumber;
    // The trigger comes first, then the queues are stopped, and only then is the done bit polled.
    // The bit stays set on return, with success or without; ClearVsiResetTrigger takes it back.
    qel_reg_write32(hw, kVsiResetTrigger + 4 * hwNumber, kVsiResetBit);
    if (m_queues != NULL) {
        // Every running transmit queue stops, wherever it is in the list.
        ULONG visited = 0;
        for (TxQ* tx = m_queues->GetFirstTxQueue();
             tx != NULL && visited < VirtualStationInterfaceQueues::kMaxQueuePairsPerAdapter;
             tx = m_queues->GetNextTxQueue(tx), ++visited) {
            if (tx->m_queueState != QueueState::Running) {
                continue;
            }
            // Number and flag must be set before StopQueue, since they describe this stop to the
            // code handling the queue. The flag is dropped right after the call, so a later
            // ordinary stop is not taken for part of a VSI reset.
            tx->m_vsiResetHwNumber = hwNumber;
            tx->m_stoppedForVsiReset = TRUE;
            if (m_adapter->Transmit != NULL) {
                m_adapter->Transmit->StopQueue(tx);
            }
            tx->m_stoppedForVsiReset = FALSE;
        }
        visited = 0;
        for (ReceiveData* rx = m_queues->GetFirstRxQueue();
             rx != NULL && visited < VirtualStationInterfaceQueues::kMaxQueuePairsPerAdapter;
             rx = m_queues->GetNextRxQueue(rx), ++visited) {
            if (rx->m_queueState != QueueState::Running) {
                continue;
            }
            (void)m_queues->StopRxQueue(rx->m_queueIndex);
            // Marked stopped whatever StopRxQueue answered, and before the wait for processing
            // already under way.
            rx->m_queueState = QueueState::Stopped;
            ULONG stalls = 0;
            // Busy waiting: the processor is held and not given up. Running out of stalls is not
            // reported; the walk goes on to the next step.
            while (rx->m_queueInProcess != 0 && stalls < kRxBusyStalls) {
                KeStallExecutionProcessor(kRxBusyStallMicroseconds);
                ++stalls;
            }
            // Comes after the processing wait, so that buffers handed up by that last pass are
            // covered by this wait as well.
            rx->WaitForNdisReturns();
        }
    }
    for (ULONG poll = 0; poll < kVsiResetPolls; ++poll) {
        if ((qel_reg_read32(hw, kVsiResetDone + 4 * hwNumber) & kVsiResetBit) != 0) {
            return STATUS_SUCCESS;
        }
        KeStallExecutionProcessor(kVsiResetPollMicroseconds);
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u (hardware number %u): reset not done", static_cast<ULONG>(m_index), hwNumber);
    return STATUS_UNSUCCESSFUL;
}

// Counterpart of the trigger write in ResetVsi. m_hwNumber must still be the one that was reset,
// or another VSI's register is written.
void VirtualStationInterfaceDataQel::ClearVsiResetTrigger()
{
    qel_reg_write32(&m_adapter->m_hw, kVsiResetTrigger + 4 * static_cast<ULONG>(m_hwNumber), 0);
}

// ---------------------------------------------------------------- statistics

BOOLEAN VirtualStationInterfaceDataQel::HasCounters() const
{
    // Both tests are needed: the first keeps the register offset inside the counter tables, the
    // second excludes the number that stands for "not in the device".
    return m_hwNumber < kMaxHardwareVsis && m_hwNumber != GetInvalidHardwareNumber() ? TRUE : FALSE;
}

BOOLEAN VirtualStationInterfaceDataQel::IsDeviceGone() const
{
    return qel_os_device_removed(&m_adapter->m_hw) ? TRUE : FALSE;
}

// Takes no lock itself; InitStatistics and UpdateStatisticsInto call it with m_statisticsLock
// held.
void VirtualStationInterfaceDataQel::ReadCounters(ULONG64 values[kNumCounters])
{
    qel_hw* hw = &m_adapter->m_hw;
    // A VSI not in the device has no counters: its number lies beyond the
    // counter tables.
    if (!HasCounters()) {
        RtlZeroMemory(values, sizeof(ULONG64) * kNumCounters);
        return;
    }
    for (ULONG i = 0; i < kNumCounters; ++i) {
        // For hardware number 5, receive bytes are at 0x3B0000 + 8 * 5 = 0x3B0028 and receive
        // discards at 0x294C04 + 4 * 5 = 0x294C18.
        const ULONG offset = kCounters[i].base + kCounters[i].stride * m_hwNumber;
        values[i] = kCounters[i].wide ? qel_reg_read64(hw, offset) : qel_reg_read32(hw, offset);
    }
}

void VirtualStationInterfaceDataQel::InitStatistics()
{
    m_statisticsLock.Acquire();
    RtlZeroMemory(&m_statistics, sizeof(m_statistics));
    m_statistics.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    m_statistics.Header.Revision = kStatisticsRevision;
    m_statistics.Header.Size = kStatisticsSize;
    m_statistics.SupportedStatistics = kStatisticsSupported;
    // The present readings become the base for the first update, so traffic counted under this
    // hardware number before the add is not meant to enter the new totals.
    ReadCounters(m_previousCounters);
    m_statisticsLock.Release();
}

void VirtualStationInterfaceDataQel::UpdateStatistics() { UpdateStatisticsInto(NULL); }

// Reads the counters, adds them to the totals and, if asked, copies the totals out, all under one
// lock, so the copy is a consistent set and two updates cannot work from the same previous
// readings.
void VirtualStationInterfaceDataQel::UpdateStatisticsInto(NDIS_STATISTICS_INFO* totals)
{
    m_statisticsLock.Acquire();
    // Without a device or counters the reading is skipped, but the copy below still delivers the
    // last known totals.
    if (!IsDeviceGone() && HasCounters()) {
        ULONG64 values[kNumCounters];
        ReadCounters(values);
        // A read that found the device gone answers all ones: the totals keep
        // what they had.
        if (!IsDeviceGone()) {
            for (ULONG i = 0; i < kNumCounters; ++i) {
                // The width goes along because the discard counter is read as 32 bits and the
                // others as 64.
                StatisticsQel::AccumulateCounter(&m_previousCounters[i], Total(&m_statistics, i), values[i],
                                                 kCounters[i].wide);
            }
        }
    }
    if (totals != NULL) {
        *totals = m_statistics;
    }
    m_statisticsLock.Release();
}
