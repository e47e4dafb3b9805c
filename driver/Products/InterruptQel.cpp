/*
 * Drives the device's interrupt registers: the dynamic control that enables, masks and paces a
 * vector, the cause registers that route queues to vectors, and the other-cause interrupt.
 * ConfigureVectors sets up routes and static intervals, and the enable and disable methods then
 * open and close vectors. A software state is kept beside the control register of a vector; the
 * vector's vLock guards the pair and is held by the caller or taken here, while an ISR masks
 * without it. Other causes are latched first, and HandleOtherCauses then turns the latched bits
 * into work items behind the run-down gate or into a reset flag.
 */
#include "InterruptQel.h"

#include <wpp/wpp_trace.h>

#include "AdapterContextQel.h"
#include "AdapterStateMachine.h"
#include "DeviceResourceContext.h"
#include "Interrupt/InterruptQueueMap.h"
#include "ProductRdmaQel.h"
#include "QueueData.h"
#include "RdmaConfiguration.h"
#include "ResetAdapter.h"
#include "RunDownGate.h"
#include "VirtualStationInterfaceManagementQel.h"
#include "Trace.h"
#include "qel_osdep.h"

namespace {

constexpr ULONG64 kGbps = kLinkSpeedGbps;
constexpr ULONG kRdmaModerationLevel = 2;
// Completion event queue numbers from this value up mean no queue, so 0 to 2046 can be mapped.
constexpr USHORT kNoCompletionEventQueue = 2047;
// The interval field takes the interval in units of 8 (its low three bits
// cleared) from bit 5.
constexpr ULONG kIntervalUnitMask = ~0x7u;
// The field counts units of 8 from bit 5, so dividing by 8 and shifting by 5 becomes one shift by
// 2. Interval 62 is cut to 56, and 56 << 2 = 224 is 7 in the field.
constexpr ULONG kIntervalShift = 2;
constexpr ULONG kItrIndexShift = 3;

// Queue types of the cause registers.
constexpr ULONG kCauseCeq = 0;
constexpr ULONG kCauseTransmit = 1;
constexpr ULONG kCauseReceive = 2;

}  // namespace

// The cause registers of one type lie 4 bytes apart, so transmit queue 5 is 20 bytes past the
// first. For an unknown type the return value 0 is no usable offset; callers must test known
// before they touch the register.
ULONG InterruptQel::CauseRegister(ULONG queueType, ULONG queueIndex, BOOLEAN* known) const
{
    *known = TRUE;
    switch (queueType) {
    case kCauseCeq:
        return kQelCeqCause + 4 * queueIndex;
    case kCauseTransmit:
        return kQelTxQueueCause + 4 * queueIndex;
    case kCauseReceive:
        return kQelRxQueueCause + 4 * queueIndex;
    default:
        *known = FALSE;
        return 0;
    }
}

// ---------------------------------------------------------------- dynamic control

void InterruptQel::WriteVectorControl(ULONG vector, ULONG interval, ULONG itrIndex, BOOLEAN withInterval,
                                      BOOLEAN softwareTrigger, BOOLEAN enable)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    ULONG value = 0;
    // Enabling also records the state that EnableVector and DisableVector consult. Without enable,
    // the keep-enable bit is written instead and the recorded state stays as it was, so a pure
    // software trigger does not make a masked vector look enabled.
    if (enable) {
        value |= kQelDynEnable;
        PULONG state = control.GetVectorState(vector);
        if (state != NULL) {
            *state = kVectorEnabled;
        }
    } else {
        value |= kQelDynKeepEnable;
    }
    if (softwareTrigger) {
        value |= kQelDynSoftwareTrigger;
    }
    // With an interval, the value carries the interval and the ITR index it applies to, cut to two
    // bits. Otherwise the no-interval pattern is written, and the interval and itrIndex arguments
    // are ignored.
    if (withInterval) {
        value |= ((interval & kIntervalUnitMask) << kIntervalShift) | ((itrIndex & 0x3) << kItrIndexShift);
    } else {
        value |= kQelDynNoInterval;
    }
    const ULONG offset = kQelDynamicControl + 4 * vector;
    qel_reg_write32(&m_adapter->m_hw, offset, value);
    // The read-back costs a register access, so it is made only while verbose tracing is on.
    if (WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL)) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_VERBOSE, KORVU_TRACE_FLAG_GENERAL,
                           "vector %u: dynamic control 0x%08X written, reads 0x%08X", vector, value,
                           qel_reg_read32(&m_adapter->m_hw, offset));
    }
}

// Takes no lock itself, which lets the ISR paths use it; other callers hold the vLock. The state
// is recorded after the write, and a vector without a state is still masked in the device.
void InterruptQel::MaskVector(ULONG vector)
{
    qel_reg_write32(&m_adapter->m_hw, kQelDynamicControl + 4 * vector, kQelDynMask);
    PULONG state = m_adapter->InterruptCtrl.GetVectorState(vector);
    if (state != NULL) {
        *state = kVectorMasked;
    }
}

// Returns TRUE only if this call masked the vector, so a caller can tell whether it was the one
// that closed it. An already masked vector costs no register write. The caller must hold the
// vLock, as the state is tested and then changed.
BOOLEAN InterruptQel::DisableVector(ULONG vector)
{
    SpinLock* vLock = m_adapter->InterruptCtrl.GetVectorLock(vector);
    QEL_CHECK(vLock != NULL && vLock->IsLockActive() == TRUE);
    PULONG state = m_adapter->InterruptCtrl.GetVectorState(vector);
    if (state == NULL || *state == kVectorMasked) {
        return FALSE;
    }
    MaskVector(vector);
    return TRUE;
}

void InterruptQel::EnableVector(ULONG vector)
{
    PULONG state = m_adapter->InterruptCtrl.GetVectorState(vector);
    // A vector already recorded as enabled is left alone, without a register write. The vLock is
    // therefore checked only on the path that writes.
    if (state == NULL || *state == kVectorEnabled) {
        return;
    }
    SpinLock* vLock = m_adapter->InterruptCtrl.GetVectorLock(vector);
    QEL_CHECK(vLock != NULL && vLock->IsLockActive() == TRUE);
    WriteVectorControl(vector, 0, kQelNoItrIndex, FALSE, FALSE, TRUE);
}

// Raises an interrupt on the vector by software. With takeVectorLock FALSE no lock is taken here,
// which a caller already holding the vLock needs, since it would otherwise wait for itself. With
// enable FALSE the vector's recorded state is not changed.
void InterruptQel::TriggerSoftwareInterrupt(ULONG vector, BOOLEAN takeVectorLock, BOOLEAN enable)
{
    SpinLock* vLock = takeVectorLock ? m_adapter->InterruptCtrl.GetVectorLock(vector) : NULL;
    if (takeVectorLock && vLock == NULL) {
        return;
    }
    if (vLock != NULL) {
        vLock->Acquire();
    }
    WriteVectorControl(vector, 0, kQelNoItrIndex, FALSE, TRUE, enable);
    if (vLock != NULL) {
        vLock->Release();
    }
}

void InterruptQel::EnableInterrupt()
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    SpinLock* vLock = control.GetVectorLock(0);
    if (vLock == NULL) {
        return;
    }
    InterruptQueueMap* map = control.GetQueueMap(0);
    vLock->Acquire();
    // Set before the register write, because vector 0 may fire as soon as that write reaches the
    // device.
    control.m_interruptEnabled = TRUE;
    // A pending interval of adaptive moderation goes out in the same write as the enable, on ITR
    // index 0. Without one the intervals stay untouched.
    if (control.m_adaptiveModeration.m_aimActive && map != NULL && map->m_itrPending) {
        WriteVectorControl(0, map->m_itrValue, 0, TRUE, FALSE, TRUE);
    } else {
        WriteVectorControl(0, 0, kQelNoItrIndex, FALSE, FALSE, TRUE);
    }
    vLock->Release();
}

void InterruptQel::DisableInterrupt()
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    // Above DISPATCH_LEVEL the lock must not be waited for: if the interrupted code on this
    // processor held it, the wait would never end.
    if (OsalGetCurrentIrql() > DISPATCH_LEVEL) {
        // From the ISR: the vLock is a DISPATCH_LEVEL lock that the DPC may
        // hold; the one mask write needs none.
        MaskVector(0);
        control.m_interruptEnabled = FALSE;
        return;
    }
    SpinLock* vLock = control.GetVectorLock(0);
    if (vLock == NULL) {
        return;
    }
    vLock->Acquire();
    // ITR index 3: the mask leaves vector 0's intervals as they are.
    MaskVector(0);
    control.m_interruptEnabled = FALSE;
    vLock->Release();
}

// Enables one vector, with any interval due for it, or all vectors without intervals. In the
// second case vector 0 is always included, while the others need an active queue or RDMA use.
void InterruptQel::EnableVectors(DefinedValue<ULONG> vector, BOOLEAN softwareTrigger)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    if (!vector.IsAll()) {
        const ULONG v = vector.Value();
        InterruptQueueMap* map = control.GetQueueMap(v);
        SpinLock* vLock = control.GetVectorLock(v);
        if (map == NULL || vLock == NULL) {
            return;
        }
        ULONG interval = 0;
        ULONG itrIndex = kQelNoItrIndex;
        BOOLEAN withInterval = FALSE;
        // The pending value is picked up here and m_itrPending is not cleared, so later calls send
        // it again for as long as it stays set.
        if (control.m_adaptiveModeration.m_aimActive && map->m_itrPending) {
            interval = map->m_itrValue;
            itrIndex = 0;
            withInterval = TRUE;
        }
        RdmaVectorUsage* rdma = map->GetRdmaUsage();
        const ULONG rdmaModeration =
            m_adapter->RdmaConfiguration != NULL ? m_adapter->RdmaConfiguration->GetInterruptModeration() : 0;
        // The configured RDMA moderation overrides an adaptive interval chosen above.
        // moderationApplied lets this happen once per vector until something resets it. The value
        // is also stored in the map as pending, so with adaptive moderation active later enables
        // repeat it.
        if (rdma->rdmaUsed != 0 && rdmaModeration != 0 && !rdma->moderationApplied) {
            map->m_levelToApply = kRdmaModerationLevel;
            map->m_itrValue = rdmaModeration;
            map->m_itrPending = TRUE;
            rdma->moderationApplied = TRUE;
            interval = rdmaModeration;
            itrIndex = 0;
            withInterval = TRUE;
        }
        vLock->Acquire();
        WriteVectorControl(v, interval, itrIndex, withInterval, softwareTrigger, TRUE);
        vLock->Release();
        return;
    }
    SpinLock* lock0 = control.GetVectorLock(0);
    if (lock0 == NULL) {
        return;
    }
    lock0->Acquire();
    // Vector 0 gets no software trigger here even when the caller asked for one; softwareTrigger
    // reaches only the vectors from 1 up.
    WriteVectorControl(0, 0, kQelNoItrIndex, FALSE, FALSE, TRUE);
    lock0->Release();
    for (ULONG v = 1; v < control.m_numInterruptVectors; ++v) {
        InterruptQueueMap* map = control.GetQueueMap(v);
        SpinLock* vLock = control.GetVectorLock(v);
        // Vectors that serve neither a queue nor RDMA are skipped and keep the state they had.
        if (map == NULL || vLock == NULL || (map->GetNumQsActive() == 0 && map->GetRdmaUsage()->rdmaUsed == 0)) {
            continue;
        }
        vLock->Acquire();
        WriteVectorControl(v, 0, kQelNoItrIndex, FALSE, softwareTrigger, TRUE);
        vLock->Release();
    }
}

void InterruptQel::DisableVectors(DefinedValue<ULONG> vector)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    // Both cases become one half-open range: vector 5 gives 5 to 6, and all vectors give 0 to the
    // number of interrupt vectors.
    const ULONG first = vector.IsAll() ? 0 : vector.Value();
    const ULONG end = vector.IsAll() ? control.m_numInterruptVectors : first + 1;
    const BOOLEAN fromIsr = OsalGetCurrentIrql() > DISPATCH_LEVEL ? TRUE : FALSE;
    for (ULONG v = first; v < end; ++v) {
        if (fromIsr) {
            // The vLock is a DISPATCH_LEVEL lock: an ISR masks with the one
            // write alone.
            PULONG state = control.GetVectorState(v);
            // The same test as in DisableVector, repeated because that method expects the vLock to
            // be held.
            if (state != NULL && *state != kVectorMasked) {
                MaskVector(v);
            }
            continue;
        }
        SpinLock* vLock = control.GetVectorLock(v);
        if (vLock == NULL) {
            continue;
        }
        vLock->Acquire();
        DisableVector(v);
        vLock->Release();
    }
}

// ---------------------------------------------------------------- cause registers

NTSTATUS InterruptQel::ProgramVectorMap(ULONG vector)
{
    // The status is passed on unchanged, so a caller sees the reason for a failure and not merely
    // that there was one.
    const NTSTATUS status = MapVectorQueues(vector);
    if (status != STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "vector %u: queue causes not programmed: 0x%08X", vector, status);
        QEL_CHECK(status == STATUS_SUCCESS);
    }
    return status;
}

// Routes the vector's queues to it and, with NDK enabled, its completion event queue too. A vector
// without a queue map has nothing to route and counts as success.
NTSTATUS InterruptQel::MapVectorQueues(ULONG vector)
{
    InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(vector);
    if (map == NULL) {
        return STATUS_SUCCESS;
    }
    ULONG walked = 0;
    // The walk ends at the end of the list or after the number of active queues, whichever comes
    // first, so neither a longer list nor a larger count carries it too far.
    for (QueueData* q = map->GetFirstQueue(); q != NULL && walked < map->GetNumQsActive(); q = q->m_nextOnVector) {
        MapQueueToVector(DefinedValue<ULONG>(vector), q->m_queueIndex, q->m_queueType);
        walked++;
    }
    if (m_adapter->IsNdkEnabled()) {
        MapRdmaCeqToVector(vector);
    }
    return STATUS_SUCCESS;
}

void InterruptQel::MapQueueToVector(DefinedValue<ULONG> vector, ULONG queueIndex, ULONG queueType)
{
    if (!QEL_CHECK(vector.Defined())) {
        return;
    }
    BOOLEAN known;
    const ULONG offset = CauseRegister(queueType, queueIndex, &known);
    if (!known) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "queue %u: no cause register for type %u", queueIndex, queueType);
        return;
    }
    // The whole register is replaced, so an earlier route of the queue is gone. No ITR index is
    // merged in, which leaves that field 0: the queue is paced by index 0, the one the interval
    // writes above and ProgramStaticItr use.
    qel_reg_write32(&m_adapter->m_hw, offset, (vector.Value() & kQelCauseVectorMask) | kQelCauseEnable);
}

void InterruptQel::UnmapQueueFromVector(ULONG queueIndex, ULONG queueType)
{
    BOOLEAN known;
    const ULONG offset = CauseRegister(queueType, queueIndex, &known);
    if (!known) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "queue %u: no cause register for type %u", queueIndex, queueType);
        return;
    }
    // Read, modify and write clears the enable bit alone; the vector and ITR index stay in the
    // register.
    const ULONG value = qel_reg_read32(&m_adapter->m_hw, offset);
    qel_reg_write32(&m_adapter->m_hw, offset, value & ~kQelCauseEnable);
}

void InterruptQel::MapRdmaCeqToVector(ULONG vector)
{
    InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(vector);
    if (map == NULL) {
        return;
    }
    const RdmaVectorUsage* rdma = map->GetRdmaUsage();
    // Both tests are needed: a vector can be marked for RDMA and still have no completion event
    // queue, and that number would address a register outside the queues.
    if (rdma->rdmaUsed == 0 || rdma->completionEventQueue >= kNoCompletionEventQueue) {
        return;
    }
    // Unlike the LAN queues, this cause is given the no-interval index, so the intervals written
    // for the vector's ITR index 0 do not pace it.
    qel_reg_write32(&m_adapter->m_hw, kQelCeqCause + 4 * rdma->completionEventQueue,
                    (vector & kQelCauseVectorMask) | (kQelNoItrIndex << kQelCauseItrShift) | kQelCauseEnable);
}

// For a caller that names the queue, vector and ITR index itself; the vector's queue map is
// neither read nor updated. Index and vector are cut to their fields, so an oversized value cannot
// spill into neighbouring bits.
void InterruptQel::MapCeqToVector(ULONG ceq, ULONG vector, ULONG itrIndex)
{
    if (ceq >= kNoCompletionEventQueue) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "no completion event queue %u", ceq);
        return;
    }
    qel_reg_write32(&m_adapter->m_hw, kQelCeqCause + 4 * ceq,
                    (vector & kQelCauseVectorMask) | ((itrIndex & 0x3) << kQelCauseItrShift) | kQelCauseEnable);
}

void InterruptQel::MapVfAeqToVector(ULONG vf, ULONG vector, ULONG itrIndex)
{
    // The VF's number may come from its mailbox: only the 256 registers.
    if (vf >= kQelMaxVfs) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "no VF %u for an event queue", vf);
        return;
    }
    qel_reg_write32(&m_adapter->m_hw, kQelVfAeqCause + 4 * vf,
                    (vector & kQelCauseVectorMask) | ((itrIndex & 0x3) << kQelCauseItrShift) | kQelCauseEnable);
}

void InterruptQel::UnmapCeqFromVector(ULONG ceq)
{
    if (ceq >= kNoCompletionEventQueue) {
        return;
    }
    const ULONG offset = kQelCeqCause + 4 * ceq;
    const ULONG value = qel_reg_read32(&m_adapter->m_hw, offset);
    // A cause that is already off is not written again, so calling this twice for one queue is
    // harmless.
    if ((value & kQelCauseEnable) != 0) {
        qel_reg_write32(&m_adapter->m_hw, offset, value & ~kQelCauseEnable);
    }
}

void InterruptQel::UnmapVfAeqFromVector(ULONG vf)
{
    if (vf < kQelMaxVfs) {
        // The whole register is cleared, vector and ITR index included, whereas the queue causes
        // lose just their enable bit. Numbers out of range are ignored without a trace.
        qel_reg_write32(&m_adapter->m_hw, kQelVfAeqCause + 4 * vf, 0);
    }
}

// ---------------------------------------------------------------- vectors and other causes

NTSTATUS InterruptQel::ConfigureVectors()
{
    const ULONG vectors = m_adapter->InterruptCtrl.m_numInterruptVectors;
    // No vectors is a valid state and not a failure: nothing is written, and success is returned.
    if (vectors == 0) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "ConfigureVectors: no interrupt registered, no vector programmed");
        return STATUS_SUCCESS;
    }
    if (vectors == 1) {
        ConfigureSingleVector();
    } else {
        ConfigureOtherCauseVector(vectors);
    }
    // Comes last for one and for several vectors alike, so the static interval is in place
    // whichever way the causes were routed.
    ProgramStaticItr();
    return STATUS_SUCCESS;
}

void InterruptQel::ConfigureOtherCauseVector(ULONG vectors)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    // The mask is kept in the interrupt control block as well as written to the device below; the
    // RDMA causes join it only with NDK enabled.
    control.m_otherCauseEnableMask =
        kQelOtherCauseDefaultMask | (m_adapter->IsNdkEnabled() ? kQelOtherCauseRdmaMask : 0);
    for (ULONG v = 0; v < vectors; ++v) {
        RemapVectorQueues(v);
    }
    const DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    // The other causes, the admin queue and the mailbox queue all share this one vector. Without a
    // device resource context it is vector 0.
    const ULONG otherCauseVector = device != NULL ? device->GetInterruptRanges().GetFirstMessage(1) : 0;
    // The route is written before the enable mask, so a cause that becomes enabled already has its
    // vector.
    qel_reg_write32(&m_adapter->m_hw, kQelOtherCauseControl, (otherCauseVector & kQelCauseVectorMask) | kQelCauseEnable);
    qel_reg_write32(&m_adapter->m_hw, kQelOtherCauseEnable, control.m_otherCauseEnableMask);
    qel_reg_write32(&m_adapter->m_hw, kQelAdminQueueCause, (otherCauseVector & kQelCauseVectorMask) | kQelCauseEnable);
    qel_reg_write32(&m_adapter->m_hw, kQelMailboxQueueCause,
                    (otherCauseVector & kQelCauseVectorMask) | kQelCauseEnable);
}

void InterruptQel::ConfigureSingleVector()
{
    QEL_CHECK(m_adapter->InterruptCtrl.m_numInterruptVectors == 1);
    ConfigureOtherCauseVector(1);
    // A control-queue cause of its own: the first interrupt looks at the
    // control queues.
    const ULONG causes = qel_reg_read32(&m_adapter->m_hw, kQelOtherCause);
    qel_reg_write32(&m_adapter->m_hw, kQelOtherCause, causes | kQelOtherCauseControlQueue);
    if (m_adapter->IsNdkEnabled()) {
        MapRdmaCeqToVector(0);
    }
}

void InterruptQel::ProgramStaticItr()
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    const AdaptiveModerationSettings& s = control.m_adaptiveModeration;
    // Static intervals apply only with moderation on and a fixed rate chosen. In adaptive mode the
    // interval is instead sent through the dynamic control register when a vector is enabled.
    if (!s.ModerationOn() || s.itr.currentValue == AdaptiveModerationSettings::kAdaptiveItr) {
        return;
    }
    // This register takes the interval in units of 8 from bit 0, not shifted as in the dynamic
    // control: 62 becomes 7. The same value goes to all registered vectors, vector 0 included.
    const ULONG value = s.itr.currentValue >> 3;
    for (ULONG v = 0; v < control.m_numInterruptVectors; ++v) {
        qel_reg_write32(&m_adapter->m_hw, kQelItr0 + 4 * v, value);
    }
}

ULONG InterruptQel::ReadOtherCauses() { return qel_reg_read32(&m_adapter->m_hw, kQelOtherCause); }

NTSTATUS InterruptQel::ProcessOtherCauseInterrupt(ULONG tableEntry)
{
    QEL_CHECK(tableEntry == 0);
    // The causes are read once and latched; HandleOtherCauses works from that copy and does not
    // read the register again, so its tests all see the same set of bits.
    m_adapter->InterruptCtrl.m_latchedCauses = ReadOtherCauses();
    HandleOtherCauses();
    return STATUS_SUCCESS;
}

// Turns the latched causes into deferred work. The bits are tested independently, so one interrupt
// can start several kinds of work. Work items are queued only after the run-down gate let them in;
// if it refuses, the cause is dropped here.
void InterruptQel::HandleOtherCauses()
{
    AdapterContextQel* a = static_cast<AdapterContextQel*>(m_adapter);
    const ULONG causes = a->InterruptCtrl.m_latchedCauses;
    // The order of the tests matters: the work count is raised last, once the adapter is known to
    // be running, so a failed earlier test leaves no count behind to be undone.
    if ((causes & kQelCauseControlQueue) != 0 && a->State != NULL &&
        a->State->m_adapterState == AdapterState::Running && a->m_adminQueueWorkCount.Increment()) {
        // One admin-queue work item at a time; it serves every event that
        // arrives while it is queued or running.
        if (a->m_runDownGate.Enter(RunDownGate::PurposeAdminQueue, 0)) {
            a->AdminQueue.QueueWorkItem();
        } else {
            // The gate refused and no work item will run to lower the count, so it is taken back
            // here; left raised, it would hold off later admin-queue work.
            a->m_adminQueueWorkCount.Decrement();
        }
    }
    if ((causes & kQelCauseDeviceReset) != 0) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "other causes 0x%08X: the device signals a reset", causes);
        // The reset is only noted here; nothing in this method waits for the device or restarts
        // it.
        if (a->ResetAdapter != NULL) {
            a->ResetAdapter->SetHardwareResetDetected();
        }
    }
    VirtualStationInterfaceManagementQel* vsi = static_cast<VirtualStationInterfaceManagementQel*>(a->VsiMgmt);
    // No work count guards this case, so one work item is requested for each interrupt that
    // carries the bit and passes the gate.
    if ((causes & kQelCauseMaliciousDriver) != 0 && vsi != NULL &&
        a->m_runDownGate.Enter(RunDownGate::PurposeMaliciousDriverDetection, 0)) {
        vsi->QueueMddWorkItem();
    }
    // Follows the admin-queue pattern of count first, then gate, with the count given back on
    // refusal. The adapter state is not tested here.
    if ((causes & kQelCauseVfReset) != 0 && vsi != NULL && a->m_vfResetWorkCount.Increment()) {
        if (a->m_runDownGate.Enter(RunDownGate::PurposeVfReset, 0)) {
            vsi->QueueVflrWorkItem();
        } else {
            a->m_vfResetWorkCount.Decrement();
        }
    }
    if ((causes & kQelCauseEcc) != 0) {
        KORVU_TRACE_TAGGED(a->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "other causes 0x%08X: cause bit 11", causes);
    }
}

// Only level 3 depends on the product; the other levels take the framework's value. The speed must
// match one of the five listed exactly: 25 Gbps gets the high-speed interval, while 1 or 20 Gbps,
// or a link without a speed, gets the ordinary level 3 one.
ULONG InterruptQel::GetDefaultModeration(ULONG level)
{
    if (level != 3) {
        return FrameworkModeration(level);
    }
    const ULONG64 speed = m_adapter->m_linkState.speed;
    return speed == 10 * kGbps || speed == 25 * kGbps || speed == 40 * kGbps || speed == 50 * kGbps ||
                   speed == 100 * kGbps
               ? kProductItrLevel3HighSpeed
               : kItrLevel3;
}
