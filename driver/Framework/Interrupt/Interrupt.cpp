/*
 * Ties MSI-X table entries to messages and processors, and chooses how strongly each vector's
 * interrupts are moderated. MapMessagesToCpus either remaps entries through NDIS or leaves them in
 * place, fills the RSS processor-to-queue table on the way and sets the adaptive moderation
 * defaults. ReadModerationRegistry has to run before it, since both the choice of path and those
 * defaults depend on the keywords. UpdateAdaptiveModeration later turns a vector's byte and packet
 * counts into a level per direction and applies the interval of the higher one. The settings,
 * affinity records and queue maps they share live in the adapter's InterruptCtrl.
 */
#include "Interrupt.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "EtwProvider.h"
#include "InterruptCause.h"
#include "InterruptQueueMap.h"
#include "OsalTime.h"
#include "RdmaConfiguration.h"
#include "RdmaMgmt.h"
#include "ReadRegKey.h"
#include "ReceiveSideCoalescing.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"
#include "VmqConfiguration.h"

namespace {

constexpr ULONG64 kGbps = kLinkSpeedGbps;
// A vector number that UpdateAdaptiveModeration replaces with 0, so the line interrupt is
// moderated through the queue map of vector 0.
constexpr ULONG kVectorOfLineDpc = 0xFFFF;

// The thresholds T0 to T8 of the 1 Gb/s level table.
constexpr AimThresholds kReceiveThresholds = {{9000, 1440, 1125, 1000, 35000, 6000, 6000, 80, 10}};
// Differs from the receive set in T2 (2200 against 1125), T5 (8000 against 6000) and T8 (9 against
// 10).
constexpr AimThresholds kTransmitThresholds = {{9000, 1440, 2200, 1000, 35000, 8000, 6000, 80, 9}};

// The limits of the ITR values with VM queues.
constexpr ULONG kVmqItrFloor = 320;
// Values from 601 to 949 are lifted to 950 and values below 320 to 320, so with VM queues only 320
// to 600 and 950 upwards pass unchanged.
constexpr ULONG kVmqItrGapLow = 601;
constexpr ULONG kVmqItrGapHigh = 949;
constexpr ULONG kVmqItrGapValue = 950;

// Matches exact speeds only. Any other speed goes to ComputeAimLevelAt1G, which in turn answers
// level 3 for everything but 1 Gb/s.
BOOLEAN IsHighSpeed(ULONG64 speed)
{
    return speed == 10 * kGbps || speed == 20 * kGbps || speed == 25 * kGbps || speed == 40 * kGbps ||
                   speed == 50 * kGbps || speed == 100 * kGbps
               ? TRUE
               : FALSE;
}

}  // namespace

// ---------------------------------------------------------------- framework defaults

ULONG Interrupt::FrameworkModeration(ULONG level) const
{
    const AdaptiveModerationSettings& settings = m_adapter->InterruptCtrl.m_adaptiveModeration;
    switch (level) {
    case 0:
        // With "AIMLowestLatency" off, level 0 gives the same interval as level 1, so dropping
        // from 1 to 0 changes nothing in the value.
        return settings.lowestLatency.currentValue != 0 ? 0 : kItrLevel1;
    case 1:
        return kItrLevel1;
    case 2:
        return kItrLevel2;
    // The one level whose interval depends on the link, so the speed is read afresh on each call.
    case 3: {
        const ULONG64 speed = m_adapter->m_linkState.speed;
        return speed == 10 * kGbps || speed == 25 * kGbps || speed == 40 * kGbps ? kFrameworkItrLevel3HighSpeed
                                                                                  : kItrLevel3;
    }
    default:
        return 0;
    }
}

NTSTATUS Interrupt::RemapVectorQueues(ULONG vector)
{
    const NTSTATUS status = MapVectorQueues(vector);
    if (status != STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                           "vector %u: queue causes not programmed: 0x%08X", vector, status);
        QEL_CHECK(status == STATUS_SUCCESS);
    }
    return status;
}

// ---------------------------------------------------------------- the first mapping

CpuNumber Interrupt::GetCpuOfVector(DefinedValue<ULONG> vector) const
{
    return m_adapter->InterruptCtrl.m_msixAffinityManagement.TableEntryToCpu(vector);
}

BOOLEAN Interrupt::AreCommitsAllowed() const
{
    const MsixAffinityMgmt& affinity = m_adapter->InterruptCtrl.m_msixAffinityManagement;
    // A move in progress allows commits by itself; otherwise the affinity management must agree
    // and RSS steering must be off.
    if (affinity.m_moveInProgress) {
        return TRUE;
    }
    return affinity.AreCommitsAllowed() && !m_adapter->m_rssSteering ? TRUE : FALSE;
}

DefinedValue<ULONG> Interrupt::GetMessageOfTableEntry(DefinedValue<ULONG> entry) const
{
    return m_adapter->InterruptCtrl.m_msixAffinityManagement.GetMessageOfTableEntry(entry);
}

DefinedValue<ULONG> Interrupt::GetPendingMessageOfTableEntry(DefinedValue<ULONG> entry) const
{
    return m_adapter->InterruptCtrl.m_msixAffinityManagement.GetPendingOrCurrentMessage(entry);
}

NTSTATUS Interrupt::ConfigMsixTableEntry(ULONG operation, DefinedValue<ULONG> entry, DefinedValue<ULONG> message)
{
    QEL_CHECK(OsalGetCurrentIrql() <= DISPATCH_LEVEL);
    // NDIS offers this routine only from a certain version on, so it is reached through a pointer
    // that may be null. Remapping then fails here without a call.
    NdisMConfigMSIXTableEntryRoutine configure = g_driverGlobals.optionalNdisRoutines.ndisMConfigMSIXTableEntry;
    if (!QEL_CHECK(configure != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_MSIX_CONFIG_PARAMETERS parameters;
    // Clears the fields that are not set below, so NDIS gets no leftover stack contents.
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NDIS_MSIX_CONFIG_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_MSIX_CONFIG_PARAMETERS_REVISION_1;
    parameters.ConfigOperation = static_cast<NDIS_MSIX_TABLE_OPERATION>(operation);
    parameters.TableEntry = entry.Value();
    parameters.MessageNumber = message.Value();
    const NDIS_STATUS status = configure(m_adapter->m_miniportAdapterHandle, &parameters);
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_INIT,
                           "table entry %u to message %u: 0x%08X", parameters.TableEntry, parameters.MessageNumber,
                           status);
    }
    // The NDIS status leaves as an NTSTATUS; both success codes are 0, so comparing the result
    // with STATUS_SUCCESS works.
    return status;
}

// Updates the driver's record and the device's table together. Entries served in place use
// RecordMapping alone, because their table entries are not reprogrammed.
void Interrupt::MapTableEntryToMessage(DefinedValue<ULONG> entry, DefinedValue<ULONG> message)
{
    m_adapter->InterruptCtrl.m_msixAffinityManagement.RecordMapping(entry, message);
    ConfigMsixTableEntry(NdisMSIXTableConfigSetTableEntry, entry, message);
}

void Interrupt::SetCpuToQueueEntry(RssParameters* rss, ULONG processors, ULONG queue, CpuNumber cpu)
{
    if (rss == NULL || rss->CpuToQueueTable == NULL || !cpu.Defined()) {
        return;
    }
    PROCESSOR_NUMBER number = cpu;
    // The index counts across processor groups: with 64 processors in group 0, processor 3 of
    // group 1 has index 67. A number that names no processor yields an index far above the count,
    // which the range check rejects.
    const ULONG index = KeGetProcessorIndexFromNumber(&number);
    if (QEL_CHECK(index < processors)) {
        // The queue number shares its byte with the flag, so it must stay clear of the flag's
        // bits. When two queues land on one processor, the later call replaces the earlier entry.
        rss->CpuToQueueTable[index] = static_cast<UCHAR>(queue | RssParameters::kFinalAssignment);
    }
}

void Interrupt::MapMessagesToCpus()
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    // Comes before the early return, so that mappings of an earlier start do not survive when
    // there is now just one vector.
    affinity.ResetMappings();

    RssParameters* rss = m_adapter->Rss != NULL ? m_adapter->Rss->GetRssParams(DefinedValue<ULONG>()) : NULL;
    if (control.m_numInterruptVectors <= 1 || device == NULL || !affinity.HasTables()) {
        // One vector: nothing to map, and adaptive moderation stays off.
        return;
    }
    const ULONG processors = m_adapter->Rss->GetNumActiveProcessors();
    if (rss != NULL && rss->CpuToQueueTable != NULL) {
        // Marks every active processor as having no queue first; a processor that gets none below
        // would otherwise keep a stale assignment.
        RtlFillMemory(rss->CpuToQueueTable, processors, RssParameters::kNoQueue);
        rss->IndirectionTableInitialized = TRUE;
    }

    const InterruptRanges& ranges = device->GetInterruptRanges();
    // Range 2 holds the queue entries; range 1 supplies the message for the other causes at the
    // end.
    const ULONG queueEntries = ranges.GetTableEntryCount(2);
    const ULONG firstQueueEntry = ranges.GetFirstTableEntry(2);
    SystemProcessorInfo& processorInfo = device->GetSystemProcessorInfo();
    processorInfo.QueueVectorCount() = DefinedValue<ULONG>(queueEntries);
    const ULONG rssQueues = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 1;

    if (!control.m_adaptiveModeration.msixConfigEffective) {
        MapEntriesInPlace(rss, processors, rssQueues);
        // This path returns early and needs its own call, or the thresholds and the adaptive
        // moderation flag would stay unset.
        SetAimDefaults();
        return;
    }

    // Each queue entry first asks for a free message on its preferred processor. If there is none,
    // it takes any free queue message and adopts that message's processor, so that the RSS table
    // names the processor the interrupt really goes to.
    for (ULONG i = 0; i < queueEntries; ++i) {
        CpuNumber cpu = processorInfo.GetCpuNumber(i);
        DefinedValue<ULONG> messageId;
        if (cpu.Defined()) {
            messageId = affinity.FindMessage(FindMessageExactCpu, cpu, InterruptMappingType::Queues, FindMessageFree);
            QEL_CHECK(messageId.Defined());
        }
        if (!cpu.Defined() || !messageId.Defined()) {
            messageId = affinity.FindMessage(FindMessageAnyCpu, CpuNumber(), InterruptMappingType::Queues,
                                             FindMessageFree);
            if (!QEL_CHECK(messageId.Defined())) {
                // No free queue message is left at all, so the remaining entries could not be
                // served either and stay unmapped.
                break;
            }
            cpu = affinity.MessageIdToCpu(messageId);
            QEL_CHECK(cpu.Defined());
        }
        MapTableEntryToMessage(DefinedValue<ULONG>(firstQueueEntry + i), messageId);
        // Entries beyond the RSS queue count still get a message but no place in the RSS table:
        // with 8 entries and 4 RSS queues, only queues 0 to 3 are entered.
        if (i < rssQueues) {
            SetCpuToQueueEntry(rss, processors, i, cpu);
        }
    }

    RdmaConfiguration* rdma = m_adapter->RdmaConfiguration;
    if (DriverNdisVersion() >= kNdisVersion630 && rdma != NULL && rdma->UsesDedicatedVectors() &&
        m_adapter->RdmaMgmt != NULL) {
        const InterruptCause cause(m_adapter);
        const ULONG rdmaVectors = m_adapter->RdmaMgmt->GetRdmaVectorCount();
        // Counts processors from 0 again, so RDMA vector i prefers the same processor as queue
        // entry i. Unlike the queues there is no second choice: the first vector without a message
        // on its exact processor ends the loop, and later ones stay unmapped.
        for (ULONG i = 0; i < rdmaVectors; ++i) {
            const CpuNumber cpuNum = processorInfo.GetCpuNumber(i);
            if (!QEL_CHECK(cpuNum.Defined())) {
                break;
            }
            const DefinedValue<ULONG> messageId =
                affinity.FindMessage(FindMessageExactCpu, cpuNum, InterruptMappingType::Rdma, FindMessageFree);
            if (!QEL_CHECK(messageId.Defined())) {
                break;
            }
            const DefinedValue<ULONG> tableEntry = cause.GetRdmaTableEntry(i);
            if (!QEL_CHECK(tableEntry.Defined())) {
                break;
            }
            MapTableEntryToMessage(tableEntry, messageId);
            QEL_CHECK(cpuNum.Number() ==
                      m_adapter->InterruptCtrl.m_msixAffinityManagement.MessageIdToCpu(messageId).Number());
        }
    }

    SetAimDefaults();

    const InterruptCause cause(m_adapter);
    // Reached even when the RDMA loop broke off early, so the other causes get their message
    // regardless.
    MapTableEntryToMessage(cause.GetOtherCauseTableEntry(), DefinedValue<ULONG>(ranges.GetFirstMessage(1)));
}

// Pairs entry n with message n and only records it, for the case where the table cannot or shall
// not be reprogrammed. Needs the device resource context, which MapMessagesToCpus has checked.
void Interrupt::MapEntriesInPlace(RssParameters* rss, ULONG processors, ULONG rssQueues)
{
    InterruptCtrl& control = m_adapter->InterruptCtrl;
    MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    const InterruptRanges& ranges = m_adapter->m_deviceResourceContext->GetInterruptRanges();
    const ULONG firstQueueEntry = ranges.GetFirstTableEntry(2);
    ULONG entries = affinity.GetTableEntryCount();
    if (entries > control.m_numInterruptVectors) {
        // The entries beyond the grant have no message.
        entries = control.m_numInterruptVectors;
    }
    ULONG queueVectors = 0;
    for (ULONG e = 0; e < entries; ++e) {
        const DefinedValue<ULONG> entry(e);
        affinity.RecordMapping(entry, entry);
        // The entry serves its own range's purpose, and so does its
        // message, whatever range the message was planned for.
        InterruptMappingType purpose = InterruptMappingType::Undefined;
        for (ULONG p = 1; p <= 3; ++p) {
            // The first test keeps the unsigned subtraction from wrapping. With a range of 4
            // entries starting at 1, entry 4 gives 3 and belongs to it, while entry 5 gives 4 and
            // does not.
            if (e >= ranges.GetFirstTableEntry(p) && e - ranges.GetFirstTableEntry(p) < ranges.GetTableEntryCount(p)) {
                purpose = static_cast<InterruptMappingType>(p);
            }
        }
        MsixTableEntryStatus* record = affinity.TableEntryRecord(entry);
        // The entry number doubles as the message number here, which holds only because of the
        // one-to-one mapping recorded above.
        MsixMessageStatus* message = affinity.MessageRecord(entry);
        if (record != NULL && message != NULL) {
            record->mappingType = purpose;
            message->mappingType = purpose;
        }
        if (purpose == InterruptMappingType::Queues) {
            if (e - firstQueueEntry < rssQueues) {
                SetCpuToQueueEntry(rss, processors, e - firstQueueEntry, affinity.MessageIdToCpu(entry));
            }
            // Counts queue entries with and without an RSS queue, for the trace. With 5 vectors
            // granted and 8 queue entries starting at entry 1, entries 1 to 4 are served and the
            // trace says 4 of 8.
            queueVectors++;
        }
    }
    KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_INIT,
                       "table entries served in place (no remapping): %u of them, %u of %u queue entries", entries,
                       queueVectors, ranges.GetTableEntryCount(2));
}

// ---------------------------------------------------------------- moderation

void Interrupt::ReadModerationRegistry()
{
    const ConfigurationEnvironment* environment = m_adapter->GetConfigurationEnvironment();
    const NDIS_HANDLE handle = m_adapter->GetConfigurationHandle();
    AdaptiveModerationSettings& s = m_adapter->InterruptCtrl.m_adaptiveModeration;
    ReadRegKeyU8(&s.interruptModeration, environment, handle, "*InterruptModeration", 0, 1, 0, FALSE, TRUE);
    // The default of 65535 asks for adaptive moderation, but "*InterruptModeration" defaults to 0,
    // so adaptive moderation stays off until that keyword is set too.
    ReadRegKeyU32(&s.itr, environment, handle, "ITR", 0, 65535, 65535, TRUE, TRUE);
    ReadRegKeyU8(&s.advancedDynamicItr, environment, handle, "EnableAdvancedDynamicITR", 0, 1, 1, FALSE, TRUE);
    ReadRegKeyU8(&s.lowestLatency, environment, handle, "AIMLowestLatency", 0, 1, 1, FALSE, TRUE);
    ReadRegKeyU32(&s.pingPongSize, environment, handle, "AIMPingPongSize", 64, 1460, 128, TRUE, TRUE);
    ReadRegKeyU32(&s.smallPacketSize, environment, handle, "AIMSmallPacketSize", 64, 1460, 500, TRUE, TRUE);
    ReadRegKeyU32(&s.bulkPacketSize, environment, handle, "AIMBulkPacketSize", 512, 1460, 1350, TRUE, TRUE);
    ReadRegKeyU8(&s.vmqLowLatency, environment, handle, "VMQLowLatencyAIM", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU8(&m_adapter->InterruptCtrl.m_enableEiam, environment, handle, "EnableEIAM", 0, 1, 1, FALSE, TRUE);
    ReadRegKeyU8(&s.ndis61MsixConfig, environment, handle, "Ndis61MsixConfig", 0, 1, 1, FALSE, TRUE);
    // The mapping code tests this copy and not the keyword itself.
    s.msixConfigEffective = s.ndis61MsixConfig.currentValue != 0 ? TRUE : FALSE;
}

NTSTATUS Interrupt::QueryModerationParameters(PNDIS_INTERRUPT_MODERATION_PARAMETERS result, PULONG bytesWritten)
{
    if (!QEL_CHECK(result != NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Clears the whole structure, so the buffer must have room for all of it even though only the
    // revision 1 size is reported.
    RtlZeroMemory(result, sizeof(*result));
    result->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    result->Header.Revision = NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    result->Header.Size = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    result->Flags = 0;
    result->InterruptModeration = m_adapter->InterruptCtrl.m_adaptiveModeration.ModerationOn()
                                      ? NdisInterruptModerationEnabled
                                      : NdisInterruptModerationDisabled;
    if (bytesWritten != NULL) {
        *bytesWritten = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Interrupt::SetModerationParameters(const NDIS_INTERRUPT_MODERATION_PARAMETERS* parameters)
{
    if (parameters == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR on;
    // The value comes from the caller's buffer: read it as the number it is,
    // not as one of the enumeration's values.
    ULONG requested;
    static_assert(sizeof(parameters->InterruptModeration) == sizeof requested, "a 32-bit field");
    RtlCopyMemory(&requested, &parameters->InterruptModeration, sizeof requested);
    switch (requested) {
    case NdisInterruptModerationEnabled:
        on = 1;
        break;
    case NdisInterruptModerationDisabled:
        on = 0;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    RegKeyValueU8& moderation = m_adapter->InterruptCtrl.m_adaptiveModeration.interruptModeration;
    // Setting the state already in force succeeds without reprogramming anything. A change touches
    // the current value only; the registry keyword is not written here.
    if (moderation.currentValue != on) {
        moderation.currentValue = on;
        ProgramStaticItr();
    }
    return STATUS_SUCCESS;
}

void Interrupt::SetAimDefaults()
{
    AdaptiveModerationSettings& s = m_adapter->InterruptCtrl.m_adaptiveModeration;
    s.receive = kReceiveThresholds;
    s.transmit = kTransmitThresholds;
    // All three conditions must hold. An "ITR" of 200, for example, is a fixed value and keeps
    // adaptive moderation off even with both switches on.
    s.m_aimActive = s.ModerationOn() && s.advancedDynamicItr.currentValue != 0 &&
                            s.itr.currentValue == AdaptiveModerationSettings::kAdaptiveItr
                        ? TRUE
                        : FALSE;
}

// Rates traffic by its average packet size, from 0 for sparse small packets to 3 for bulk. With
// the default keywords, more than two RSS queues and neither coalescing nor VM queues, 15000 bytes
// in 10 packets average 1500 and give 3, 8000 bytes give 2, and 4000 bytes give 1. A single packet
// of 64 bytes gives 0, or the last level when "AIMLowestLatency" is off.
ULONG Interrupt::ComputeAimLevel(ULONG bytes, ULONG packets, ULONG lastLevel)
{
    const AdaptiveModerationSettings& s = m_adapter->InterruptCtrl.m_adaptiveModeration;
    ULONG bulk = s.bulkPacketSize.currentValue;
    ULONG small = s.smallPacketSize.currentValue;
    const ULONG pingPong = s.pingPongSize.currentValue;
    ULONG level2Packets = 4;
    ULONG level1Packets = 1;
    const ULONG rssQueues = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 1;
    // With one or two queues these fixed limits replace the keyword values, and level 2 needs more
    // than 40 packets instead of more than 4.
    if (rssQueues <= 2) {
        small = 550;
        bulk = 1200;
        level2Packets = 40;
        level1Packets = 2;
    }
    // Coalescing merges segments into larger packets, so an average of full-sized frames, such as
    // 1500, no longer counts as bulk.
    if (m_adapter->Rsc != NULL && m_adapter->Rsc->IsRscEnabled() && packets > 3) {
        bulk = 2030;
    }
    // Tested last so that it overrides both choices above: with coalescing and VM queues on, the
    // bulk limit is 1440, not 2030.
    if (m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled()) {
        small = 1380;
        bulk = 1440;
    }
    // Guards the division below; an interval without packets says nothing about their size.
    if (packets == 0) {
        return lastLevel;
    }
    const ULONG average = bytes / packets;
    if (average > bulk) {
        return 3;
    }
    if (average > small && packets > level2Packets) {
        return 2;
    }
    if (average > pingPong || packets > level1Packets) {
        return 1;
    }
    return s.lowestLatency.currentValue != 0 ? 0 : lastLevel;
}

ULONG Interrupt::ComputeAimLevelHighSpeed(InterruptQueueMap* map, ULONG direction)
{
    const ULONG last = map->GetLastAimLevel(direction);
    const ULONG packets = map->GetAimPackets(direction);
    if (packets == 0) {
        // An idle interval lowers only level 1; levels 2 and 3 are held until there is traffic to
        // judge.
        return last == 1 ? 0 : last;
    }
    ULONG level = ComputeAimLevel(map->GetAimBytes(direction), packets, last);
    // Level 3 is capped at 2 when fewer than 4 RSS queues share the load, or when VM queues run
    // with "VMQLowLatencyAIM" set.
    if (level == 3) {
        const AdaptiveModerationSettings& s = m_adapter->InterruptCtrl.m_adaptiveModeration;
        const ULONG rssQueues =
            m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 1;
        const BOOLEAN vmq = m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled();
        if (rssQueues < 4 || (vmq && s.vmqLowLatency.currentValue != 0)) {
            level = 2;
        }
    }
    return level;
}

ULONG Interrupt::ComputeAimLevelAt1G(InterruptQueueMap* map, ULONG direction)
{
    const AdaptiveModerationSettings& s = m_adapter->InterruptCtrl.m_adaptiveModeration;
    // A copy, because the shifts below would otherwise shrink the shared thresholds further on
    // every call.
    AimThresholds t = direction == AimDirectionReceive ? s.receive : s.transmit;
    const ULONG rssQueues = m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 1;
    // Lowers the limits when the traffic is spread over several queues. For receive, T0 goes from
    // 9000 to 4500, T2 from 1125 to 281, T4 from 35000 to 17500 and T5 from 6000 to 1500; T1 and
    // T3 stay as they are.
    if (m_adapter->InterruptCtrl.m_numInterruptVectors > 1 && rssQueues > 1) {
        t.t[0] >>= 1;
        t.t[4] >>= 1;
        t.t[7] >>= 1;
        t.t[8] >>= 1;
        t.t[2] >>= 2;
        t.t[5] >>= 2;
        t.t[6] >>= 2;
    }
    if (m_adapter->m_linkState.speed != kGbps) {
        return 3;
    }
    const ULONG last = map->GetLastAimLevel(direction);
    const ULONG packets = map->GetAimPackets(direction);
    if (packets == 0) {
        return last == 1 ? 0 : last;
    }
    const ULONG bytes = map->GetAimBytes(direction);
    const ULONG avg = bytes / packets;
    const BOOLEAN lowestLatency = s.lowestLatency.currentValue != 0;
    // The next level depends on the current one, so the same traffic can give different answers;
    // this damps flapping between levels.
    switch (last) {
    case 0:
        // Level 0 can jump straight to 2 on large packets, skipping 1. With "AIMLowestLatency"
        // off, level 0 is judged by the rules of level 1, where last is then still 0.
        if (lowestLatency) {
            if (avg > t.t[0]) {
                return 2;
            }
            if (bytes > t.t[5] && avg > t.t[3]) {
                return 2;
            }
            return bytes > t.t[7] ? 1 : 0;
        }
        [[fallthrough]];
    case 1:
        // With the full receive thresholds, 12000 bytes in 8 packets exceed T5 and average 1500,
        // above T2 but not T0, so the result is 2. A mere 70 bytes are below T7 and give 0.
        if (bytes > t.t[5]) {
            if (avg > t.t[0]) {
                return 3;
            }
            return avg > t.t[2] ? 2 : last;
        }
        return bytes < t.t[7] ? 0 : last;
    case 2:
        // Rises on a very large average, or on many nearly full packets: 30000 bytes in 20 packets
        // pass T5, T8 and T1 and give 3.
        if (bytes > t.t[5] && (avg > t.t[0] || (packets > t.t[8] && avg > t.t[1]))) {
            return 3;
        }
        // For transmit T6 is below T5, so 6000 to 8000 bytes are not lowered here but judged by
        // the average below.
        if (bytes <= t.t[5] && bytes < t.t[6]) {
            return 1;
        }
        return avg < t.t[2] ? 1 : 2;
    case 3:
        if (bytes > t.t[4]) {
            // Just above T4 there is a narrow way down for few packets: 36000 bytes in 9 packets
            // average 4000 and fall to 2, while 38000 bytes stay at 3.
            return avg < t.t[0] && packets < t.t[8] && bytes < t.t[4] + 2500 ? 2 : 3;
        }
        if (avg < t.t[0]) {
            return 2;
        }
        // The limit is 25000, or 7500 with the halved T4. A T4 below 10000 would make the unsigned
        // subtraction wrap.
        return bytes < t.t[4] - 10000 ? 2 : 3;
    default:
        return last;
    }
}

void Interrupt::UpdateAdaptiveModeration(ULONG vector)
{
    if (vector == kVectorOfLineDpc) {
        vector = 0;
    }
    InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(vector);
    if (map == NULL) {
        return;
    }
    const BOOLEAN highSpeed = IsHighSpeed(m_adapter->m_linkState.speed);
    const ULONG rxLevel = highSpeed ? ComputeAimLevelHighSpeed(map, AimDirectionReceive)
                                    : ComputeAimLevelAt1G(map, AimDirectionReceive);
    const ULONG txLevel = highSpeed ? ComputeAimLevelHighSpeed(map, AimDirectionTransmit)
                                    : ComputeAimLevelAt1G(map, AimDirectionTransmit);
    // Stored before the early return, so that each direction continues from its own level even
    // when the combined one is unchanged.
    map->SetLastAimLevel(AimDirectionReceive, rxLevel);
    map->SetLastAimLevel(AimDirectionTransmit, txLevel);

    // One vector has one interval for both directions, so receive level 1 with transmit level 3
    // runs at 3.
    const ULONG level = rxLevel > txLevel ? rxLevel : txLevel;
    // An unchanged level needs no new interval, so nothing is applied and a pending mark from an
    // earlier pass is cleared.
    if (level == map->m_appliedLevel) {
        map->m_itrPending = FALSE;
        return;
    }
    ULONG itr = GetDefaultModeration(level);
    map->m_appliedLevel = level;
    const AdaptiveModerationSettings& s = m_adapter->InterruptCtrl.m_adaptiveModeration;
    // Skipped when "VMQLowLatencyAIM" is set, so short intervals survive then. Otherwise 0 becomes
    // 320, 400 stays and 700 becomes 950.
    if (m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled() &&
        s.vmqLowLatency.currentValue == 0) {
        if (itr < kVmqItrFloor) {
            itr = kVmqItrFloor;
        } else if (itr >= kVmqItrGapLow && itr <= kVmqItrGapHigh) {
            itr = kVmqItrGapValue;
        }
    }
    // Comes after the limits above, so the event reports the interval that is really applied.
    if (EtwProviderEventEnabled(kEtwEventInterruptMinimumInterruptInterval)) {
        const BOOLEAN etw = m_adapter->AdapterConfiguration != NULL && m_adapter->AdapterConfiguration->IsEtwEnabled();
        const ULONG64 ordinal =
            m_adapter->m_deviceResourceContext != NULL ? m_adapter->m_deviceResourceContext->GetDeviceOrdinal() : 0;
        EtwWriteAdapterValueEvent(kEtwEventInterruptMinimumInterruptInterval, EtwAdapterIndex(etw, ordinal), itr);
    }
    ApplyItr(vector, itr);
    map->m_levelToApply = level;
    map->m_itrValue = itr;
    // Remains TRUE until a later pass finds the level unchanged, with the level and interval it
    // refers to stored beforehand.
    map->m_itrPending = TRUE;
}
