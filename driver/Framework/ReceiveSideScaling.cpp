/*
 * Keeps the receive-side scaling state of the default vPort and pushes hash types, lookup table
 * and hash key into the device through the virtual operations of the product object. The
 * programming sequences take their values from an RssParameters block, either the default one or a
 * VSI's own, so they can be run again after a reset. The mode in m_rxScalingActive selects the
 * sequence that RestoreConfiguration repeats and whether received lists get a hash at all. Table
 * buffers are replaced without a lock against the send path, so a replaced buffer is kept until
 * its whole block is freed.
 */
#include "ReceiveSideScaling.h"

#include "AdapterContext.h"
#include "DataCenterBridgingConfiguration.h"
#include "DeviceResourceContext.h"
#include "DriverGlobals.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/InterruptQueueMap.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "OsalMemory.h"
#include "QueuePairMgmt.h"
#include "ReceiveSideScalingConfiguration.h"
#include "RxBuffer.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"

// Zero-initialized, so Busy starts free. A load before the first store yields no hash types and a
// key size of 0.
SavedReceiveHash g_savedReceiveHash = {};

PVOID RssAllocatePool(SIZE_T bytes, ULONG tag)
{
    return OsalAllocatePool(bytes, tag, NormalPoolPriority, NonPagedPoolNx);
}

// Busy works as a try-lock: the exchange returns the old value, so only the caller that sees 0
// goes on, and nobody waits. Loads take the same flag, so a store can also be turned away by a
// running load.
BOOLEAN SavedReceiveHash::TryStore(ULONG hashInformation, const UCHAR* key, USHORT keySize)
{
    if (InterlockedExchange(&Busy, 1) != 0) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "saved receive hash busy: left unchanged");
        return FALSE;
    }
    HashInformation = hashInformation;
    RtlZeroMemory(HashSecretKey, sizeof(HashSecretKey));
    // A key larger than the array is stored as size 0 with all-zero bytes, never truncated; the
    // check reports it, yet the hash types are kept and the result is still TRUE.
    const USHORT size = keySize <= sizeof(HashSecretKey) ? keySize : 0;
    QEL_CHECK(size == keySize);
    if (key != NULL && size != 0) {
        RtlCopyMemory(HashSecretKey, key, size);
    }
    HashSecretKeySize = size;
    // The interlocked write is a full barrier, so the record is complete before another caller can
    // take the flag.
    InterlockedExchange(&Busy, 0);
    return TRUE;
}

BOOLEAN SavedReceiveHash::TryLoad(RssParameters* params)
{
    // The null test comes first, so a null block returns without ever taking the flag.
    if (params == NULL || InterlockedExchange(&Busy, 1) != 0) {
        return FALSE;
    }
    // The flags are replaced, not merged: any UNCHANGED flag left in the block disappears, and a
    // later ProgramReceiveHash that honours the flags still programs the loaded hash types.
    params->ReceiveHash.Flags = NDIS_RECEIVE_HASH_FLAG_ENABLE_HASH;
    params->ReceiveHash.HashInformation = HashInformation;
    params->ReceiveHash.HashSecretKeySize = HashSecretKeySize;
    RtlZeroMemory(params->HashSecretKey, sizeof(params->HashSecretKey));
    // The whole array is copied whatever the key size. TryStore zeroed the bytes behind a short
    // key, so nothing of an earlier key remains in the block.
    RtlCopyMemory(params->HashSecretKey, HashSecretKey, sizeof(params->HashSecretKey));
    InterlockedExchange(&Busy, 0);
    return TRUE;
}

void ReceiveSideScaling::ReportRequired()
{
    QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: an operation the product must supply was called");
    QEL_CHECK(FALSE);
}

ReceiveSideScaling::~ReceiveSideScaling()
{
    // ReleaseResources may already have run. FreeRssParams nulls each pointer it frees, so no
    // buffer is released twice.
    FreeRssParams(&m_defaultParams);
}

NTSTATUS ReceiveSideScaling::Initialize()
{
    // With capacity 0 only the CPU-to-queue bytes are allocated; the table buffer waits for the
    // first request that brings a table.
    return EnsureTableBuffers(&m_defaultParams, 0) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void ReceiveSideScaling::ReleaseResources()
{
    FreeRssParams(&m_defaultParams);
    // From here FillReceiveHash leaves lists without a hash, and RestoreConfiguration no longer
    // replays the old mode.
    m_rxScalingActive = RxScalingMode::NotConfigured;
}

VirtualStationInterfaceData* ReceiveSideScaling::VsiOfVPort(DefinedValue<ULONG> vPortId)
{
    VirtualStationInterfaceManagement* vsis = m_adapter != NULL ? m_adapter->VsiMgmt : NULL;
    if (vsis == NULL) {
        return NULL;
    }
    return vPortId.Defined() ? vsis->GetVsiFromVmVPortId(vPortId.Value()) : vsis->GetVsi(MAIN_VSI_ID);
}

// The programming sequences fetch their block here, so one sequence serves both the default vPort
// and a VSI. A defined id whose VSI cannot be found also ends at the default block.
RssParameters* ReceiveSideScaling::GetRssParams(DefinedValue<ULONG> vPortId)
{
    if (DriverNdisVersion() >= kNdisVersion660 && vPortId.Defined()) {
        VirtualStationInterfaceData* vsi = VsiOfVPort(vPortId);
        if (vsi != NULL) {
            return vsi->GetRssParameters();
        }
    }
    return &m_defaultParams;
}

ULONG ReceiveSideScaling::GetMaxIndirectionTableSize(BOOLEAN second)
{
    return second ? m_defaultParams.VPortIndirectionTableSize : m_defaultParams.MaxIndirectionTableSize;
}

ULONG ReceiveSideScaling::GetQueueCount(DefinedValue<ULONG> vPortId)
{
    if (!vPortId.Defined()) {
        return m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 0;
    }
    VirtualStationInterfaceData* vsi = VsiOfVPort(vPortId);
    if (vsi == NULL || vsi->GetQueues() == NULL || m_adapter->QueuePairMgmt == NULL) {
        return 0;
    }
    // A vPort's queues are the per-VSI limit times its traffic classes, capped by the queue pairs
    // the VSI has. With a limit of 8, 4 classes and 16 pairs, the product 32 is cut to 16. Without
    // a class map, or with an empty one, one class is assumed. The limit is asked for separately
    // for vPort 0.
    const ULONG perVsi = m_adapter->QueuePairMgmt->GetMaxQueuesPerVsi(vPortId.Value() == 0 ? TRUE : FALSE);
    const ULONG tcs = vsi->GetTcMap() != NULL && vsi->GetTcMap()->GetTcCount() != 0 ? vsi->GetTcMap()->GetTcCount() : 1;
    const ULONG pairs = vsi->GetQueues()->GetNumQueuePairs();
    const ULONG count = perVsi * tcs;
    return count < pairs ? count : pairs;
}

// No reader may still use the block's tables when this runs, because the superseded buffers go
// too. The block is left empty, and EnsureTableBuffers can fill it again.
void ReceiveSideScaling::FreeRssParams(RssParameters* params)
{
    if (params == NULL) {
        return;
    }
    OsalFreePool(params->CpuToQueueTable);
    OsalFreePool(params->HashToCpuTable);
    for (ULONG i = 0; i < params->SupersededCount && i < RssParameters::kMaxSupersededBuffers; ++i) {
        OsalFreePool(params->SupersededBuffers[i]);
        params->SupersededBuffers[i] = NULL;
    }
    params->SupersededCount = 0;
    params->CpuToQueueTable = NULL;
    params->HashToCpuTable = NULL;
    // This pointer is only cleared, not freed: it points into the second half of the
    // HashToCpuTable buffer.
    params->HashToQueueTable = NULL;
    params->TableBufferBytes = 0;
    params->IndirectionTableEntries = 0;
    params->IndirectionTableInitialized = FALSE;
}

BOOLEAN ReceiveSideScaling::AllocatePerProcessorArray(PUCHAR* destination, ULONG elementSize, UCHAR fill)
{
    PUCHAR* Buffer = destination;
    // The destination must be empty, since overwriting a live pointer would lose its array.
    if (!QEL_CHECK(Buffer != NULL) || !QEL_CHECK(*Buffer == nullptr) || !QEL_CHECK(elementSize != 0)) {
        return FALSE;
    }
    const ULONG processors = NdisGroupActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const ULONG arraySize = elementSize * processors;
    if (!QEL_CHECK(arraySize != 0)) {
        return FALSE;
    }
    // The count is recorded before the allocation, so it changes even when the allocation then
    // fails. EnterReceiveHashMode uses it as the bound of the CPU-to-queue array.
    m_numActiveProcessors = processors;
    PUCHAR array = static_cast<PUCHAR>(RssAllocatePool(arraySize, kRssCpuToQueueTag));
    if (array == NULL) {
        return FALSE;
    }
    // The fill works on bytes, not elements: 4-byte elements on 16 processors give 64 bytes, each
    // set to the fill value.
    RtlFillMemory(array, arraySize, fill);
    *destination = array;
    return TRUE;
}

BOOLEAN ReceiveSideScaling::EnsureTableBuffers(RssParameters* params, ULONG capacity)
{
    if (!QEL_CHECK(params != NULL)) {
        return FALSE;
    }
    if (params->CpuToQueueTable == NULL) {
        // A block without CPU-to-queue bytes is treated as empty, so leftover table buffers are
        // released before it is built up again.
        FreeRssParams(params);
        if (!AllocatePerProcessorArray(&params->CpuToQueueTable, 1, RssParameters::kNoQueue)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for the CPU-to-queue bytes");
            return FALSE;
        }
        params->IndirectionTableInitialized = TRUE;
    }
    // Each half holds one byte per entry, so half the buffer size is its capacity. A request for 0
    // entries ends here, even with no table buffer yet.
    if (static_cast<ULONG>(params->TableBufferBytes) / 2 >= capacity) {
        return TRUE;
    }
    // The send path may be reading the current buffer: it stays until the
    // block is freed, so the number of buffers a block may replace is bounded.
    if (params->HashToCpuTable != NULL && params->SupersededCount >= RssParameters::kMaxSupersededBuffers) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS table buffer replaced too often: %u entries refused", capacity);
        return FALSE;
    }
    // One allocation holds both tables: processors in the first half, queues in the second. With a
    // half of 128, bytes 0 to 127 are the hash-to-CPU table and bytes 128 to 255 the hash-to-queue
    // table.
    const ULONG half = capacity > RssParameters::kMinTableHalfBytes ? capacity : RssParameters::kMinTableHalfBytes;
    const ULONG bytes = 2 * half;
    // TableBufferBytes is a USHORT, so a half can be at most 32767 bytes; a larger size would be
    // cut off when stored.
    if (!QEL_CHECK(bytes <= 0xFFFF)) {
        return FALSE;
    }
    PUCHAR buffer = static_cast<PUCHAR>(RssAllocatePool(bytes, kRssTableTag));
    if (buffer == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for an RSS table of %u entries", capacity);
        return FALSE;
    }
    PUCHAR old = params->HashToCpuTable;
    const ULONG oldHalf = params->TableBufferBytes / 2u;
    if (old != NULL) {
        // The reader of the old table finds the same entries in the new one.
        RtlCopyMemory(buffer, old, oldHalf);
        // The halves are copied separately because the queue table starts at a different offset in
        // the larger buffer.
        RtlCopyMemory(buffer + half, old + oldHalf, oldHalf);
        params->SupersededBuffers[params->SupersededCount++] = old;
    }
    params->HashToCpuTable = buffer;
    // The queue table pointer is exchanged only after the copies, so a reader without a lock sees
    // either the old table or a filled new one.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&params->HashToQueueTable), buffer + half);
    params->TableBufferBytes = static_cast<USHORT>(bytes);
    return TRUE;
}

BOOLEAN ReceiveSideScaling::IsRssSupported()
{
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if (configuration == NULL) {
        return FALSE;
    }
    // Mode 2 is required here, while the preconfigured receive hashing in RestoreConfiguration
    // asks for mode 1, so one configuration cannot satisfy both.
    return (configuration->IsRssEnabled() || configuration->IsRssOnHostVPorts()) &&
                   configuration->GetReceiveScalingMode() == 2
               ? TRUE
               : FALSE;
}

// ---------------------------------------------------------------- programming sequences

void ReceiveSideScaling::ProgramHardware(BOOLEAN honour, BOOLEAN rssV2, DefinedValue<ULONG> vPortId)
{
    RssParameters* params = GetRssParams(vPortId);
    // Without honour the flags count as 0 and every part is due. A replay after a reset needs
    // this, because "unchanged" refers to device state that may be gone.
    const USHORT flags = honour ? params->ParametersV1.Flags : 0;
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) == 0) {
        SetHashTypes(params->ParametersV1.HashInformation, TRUE, vPortId);
    }
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    // An RSSv2 request normally skips the table here; only host vPorts in the legacy mode still
    // have it programmed.
    const BOOLEAN legacyVPorts = configuration != NULL && configuration->IsRssOnHostVPorts() && IsLegacyRssMode();
    if ((!rssV2 || legacyVPorts) && (flags & NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED) == 0) {
        ProgramIndirectionTable(vPortId);
    }
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED) == 0) {
        SetHashKey(TRUE, vPortId);
        if (!honour) {
            OnHashKeyProgrammed(vPortId);
        }
    }
    // With honour the notification depends on the hash types having changed, not the key, and is
    // sent for a defined vPort only. The replay path above sends it right after the key.
    if (honour && vPortId.Defined() && (flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) == 0) {
        OnHashKeyProgrammed(vPortId);
    }
}

void ReceiveSideScaling::ApplyParametersV2(DefinedValue<ULONG> vPortId)
{
    RssParameters* params = GetRssParams(vPortId);
    SetHashTypes(params->ParametersV2.HashInformation, TRUE, vPortId);
    ProgramDefaultIndirectionTable(vPortId);
    SetHashKey(TRUE, vPortId);
    // The mode changes last, so FillReceiveHash, when it was off, starts reporting hashes only
    // after types, table and key have been handed over.
    m_rxScalingActive = RxScalingMode::Rss;
}

void ReceiveSideScaling::ProgramReceiveHash(BOOLEAN honour)
{
    const DefinedValue<ULONG> defaultVPort;
    const RssParameters& params = m_defaultParams;
    if (!honour || (params.ReceiveHash.Flags & NDIS_RECEIVE_HASH_FLAG_HASH_INFO_UNCHANGED) == 0) {
        SetHashTypes(params.ReceiveHash.HashInformation, FALSE, defaultVPort);
    }
    // The table and the key are programmed even with honour; the flags can spare only the hash
    // types.
    ProgramPortIndirectionTable(defaultVPort);
    SetHashKey(TRUE, defaultVPort);
    if (!honour) {
        OnHashKeyProgrammed(defaultVPort);
    }
}

NTSTATUS ReceiveSideScaling::EnterReceiveHashMode()
{
    const ULONG numRssQueues =
        m_adapter->RssConfiguration != NULL ? m_adapter->RssConfiguration->GetRssQueueCount() : 0;
    PUCHAR cpuToQueue = m_defaultParams.CpuToQueueTable;
    QEL_CHECK(cpuToQueue);
    QEL_CHECK(numRssQueues >= 1);
    // When the mode is already active, the queue assignment below is skipped and the stored
    // UNCHANGED flags are honoured; on first entry everything is programmed.
    const BOOLEAN already = m_rxScalingActive == RxScalingMode::RxHash ? TRUE : FALSE;
    const SystemProcessorInfo* info = m_adapter->GetSystemProcessorInfo();
    // Only with a single interrupt vector are the CPU-to-queue bytes rebuilt here; otherwise they
    // stay as they are and just the device is programmed.
    if (!already && m_adapter->InterruptCtrl.m_numInterruptVectors == 1 && cpuToQueue != NULL) {
        RtlFillMemory(cpuToQueue, m_numActiveProcessors, RssParameters::kNoQueue);
        m_defaultParams.IndirectionTableInitialized = TRUE;
        const BOOLEAN qos = m_adapter->DcbConfiguration != NULL && m_adapter->DcbConfiguration->GetQos() != 0;
        // Stopping below kNoQueue keeps a real queue number from being mistaken for the "no queue"
        // marker.
        for (ULONG i = 0; i < numRssQueues && i < RssParameters::kNoQueue; ++i) {
            const CpuNumber cpuNumber =
                info != NULL ? info->GetCoreProcessor(info->GetActiveProcessorCount(), i) : CpuNumber(0, 0);
            // The array is indexed by the plain processor number, so only group 0 processors can
            // be entered. A queue without such a processor is skipped and the others are still
            // assigned.
            if (!QEL_CHECK(cpuNumber.Defined() && cpuNumber.Group() == 0)) {
                continue;
            }
            // With QoS on, the interrupt queue maps keep their processors, but the CPU-to-queue
            // byte is still written.
            if (!qos) {
                InterruptQueueMap* map = m_adapter->InterruptCtrl.GetQueueMap(i);
                if (map != NULL) {
                    map->SetCpuNumber(cpuNumber.Number());
                }
            }
            if (cpuNumber.Number() < m_numActiveProcessors) {
                cpuToQueue[cpuNumber.Number()] = static_cast<UCHAR>(i | RssParameters::kFinalAssignment);
            }
        }
    }
    ProgramReceiveHash(already);
    m_rxScalingActive = RxScalingMode::RxHash;
    return STATUS_SUCCESS;
}

void ReceiveSideScaling::RestoreSavedReceiveHash()
{
    if (!g_savedReceiveHash.TryLoad(&m_defaultParams)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "saved receive hash busy: the stored parameters stand");
    }
}

void ReceiveSideScaling::RestoreConfiguration()
{
    const DefinedValue<ULONG> defaultVPort;
    switch (m_rxScalingActive) {
    // Replays pass FALSE for honour, so the device is written completely from the stored
    // parameters.
    case RxScalingMode::Rss: ProgramHardware(FALSE, FALSE, defaultVPort); return;
    case RxScalingMode::RxHash: ProgramReceiveHash(FALSE); return;
    default: break;
    }
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if (configuration != NULL && configuration->IsRssEnabled() && configuration->IsPreconfigRxHash() &&
        configuration->GetReceiveScalingMode() == 1) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                           "RSS: receive hashing preconfigured (\"PreconfigRxHash\")");
        // The saved record must be loaded first, since EnterReceiveHashMode programs whatever the
        // default block holds. If the record is busy, the block's present values are used.
        RestoreSavedReceiveHash();
        EnterReceiveHashMode();
        return;
    }
    // With no mode to restore, the device gets an all-zero lookup table and a zero key rather than
    // the stored one.
    ClearIndirectionTable(defaultVPort);
    SetHashKey(FALSE, defaultVPort);
}

void ReceiveSideScaling::InitializeDefaultKey(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters,
                                              DefinedValue<ULONG> vPortId, RssParameters* params)
{
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if (parameters == NULL || params == NULL || DriverNdisVersion() < kNdisVersion660 || configuration == NULL ||
        !configuration->IsSecretKeyInitNonZero() || !configuration->IsRssOnHostVPorts()) {
        return;
    }
    // Only a request that changes the table while leaving the key unchanged goes on; one that
    // brings its own key needs no default.
    if ((parameters->Flags & NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED) != 0 ||
        (parameters->Flags & NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED) == 0) {
        return;
    }
    // A single non-zero byte counts as a key being set, so an existing key is never overwritten.
    for (ULONG i = 0; i < RssParameters::kSecretKeySize; ++i) {
        if (params->HashSecretKey[i] != 0) {
            QEL_TRACE(TRACE_LEVEL_INFORMATION, "RSS: a key is set, the default key is not needed");
            return;
        }
    }
    // A fixed non-zero pattern, built here so that no key lies in the image.
    ULONG seed = 0x6D5A56DA;
    for (ULONG i = 0; i < RssParameters::kSecretKeySize; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Setting the low bit makes every byte non-zero, so the scan above recognizes this key on
        // the next request and keeps it.
        params->HashSecretKey[i] = static_cast<UCHAR>((seed >> 16) | 1u);
    }
    SetHashKey(TRUE, vPortId);
    // 0xD700 is 0x1700 plus the bits 0x4000 and 0x8000. They are added from NDIS 6.80, the version
    // at which FillCapabilities also starts to report the UDP hash types.
    SetHashTypes(DriverNdisVersion() < kNdisVersion680 ? 0x1700u : 0xD700u, TRUE, vPortId);
}

// ---------------------------------------------------------------- receive path

void ReceiveSideScaling::FillDeviceHash(const RxBuffer* buffer, PNET_BUFFER_LIST netBufferList)
{
    ULONG value = 0;
    ULONG second = 0;
    ULONG type = 0;
    if (GetPacketHash(buffer, &value, &second, &type)) {
        NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashValue) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value));
        // The product's type is masked before the function is added, so stray bits cannot change
        // the Toeplitz function reported to NDIS.
        NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashInfo) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((type & NDIS_HASH_TYPE_MASK) | NdisHashFunctionToeplitz));
        return;
    }
    ++m_noHashPackets;
    // Traced at powers of two only: the receive path builds no text per packet.
    if ((m_noHashPackets & (m_noHashPackets - 1)) == 0) {
        QEL_TRACE(TRACE_LEVEL_VERBOSE, "RSS: %llu packets without hash",
                  static_cast<unsigned long long>(m_noHashPackets));
    }
}

BOOLEAN ReceiveSideScaling::FillCapabilities(PNDIS_RECEIVE_SCALE_CAPABILITIES capabilities)
{
    if (!QEL_CHECK(capabilities != NULL)) {
        return FALSE;
    }
    const ULONG version = DriverNdisVersion();
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Header.Type = NDIS_OBJECT_TYPE_RSS_CAPABILITIES;
    capabilities->Header.Revision = version >= kNdisVersion660   ? NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_3
                                    : version >= kNdisVersion630 ? NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_2
                                                                 : NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_1;
    // Revisions 2 and 3 are both reported with the revision 2 size.
    capabilities->Header.Size = version >= kNdisVersion630 ? NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_2
                                                           : NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_1;
    ULONG flags = NDIS_RSS_CAPS_MESSAGE_SIGNALED_INTERRUPTS | NDIS_RSS_CAPS_CLASSIFICATION_AT_ISR |
                  NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV4 | NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV6 | NdisHashFunctionToeplitz;
    if (version >= kNdisVersion680) {
        flags |= NDIS_RSS_CAPS_HASH_TYPE_UDP_IPV4 | NDIS_RSS_CAPS_HASH_TYPE_UDP_IPV6;
    }
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if (configuration != NULL && configuration->IsRssV2Enabled()) {
        flags |= NDIS_RSS_CAPS_SUPPORTS_INDEPENDENT_ENTRY_MOVE;
    }
    capabilities->CapabilitiesFlags = flags;
    const DeviceResourceContext* device = m_adapter->m_deviceResourceContext;
    capabilities->NumberOfInterruptMessages = device != NULL ? device->GetNumRssQueues() : 0;
    capabilities->NumberOfReceiveQueues = configuration != NULL ? configuration->GetRssQueueCount() : 0;
    // The entry count is not part of the revision 1 record, so it is set only from NDIS 6.30.
    if (version >= kNdisVersion630) {
        capabilities->NumberOfIndirectionTableEntries = static_cast<USHORT>(GetMaxIndirectionTableSize(FALSE));
    }
    return TRUE;
}
