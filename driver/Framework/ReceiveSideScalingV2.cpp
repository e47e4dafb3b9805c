// RSSv2: the per-vPort parameters set and the indirection-entry method,
// with the processor rules every entry must meet.
//
// Both buffers come from the caller: every offset, size and count in them is
// checked against the buffer's length in a form no sum or product can wrap.
// The vPort fields the two requests share (RSS flag, primary, default and
// entry-0 processors, entry and queue counts) are read and written under the
// VSI's pending-RSS-list spin lock, briefly: the entry method runs without
// the request lock and may arrive at DISPATCH_LEVEL while a parameters set
// runs. The lock is never held across steering or firmware commands.
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DriverGlobals.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptCtrl.h"
#include "Interrupt/SystemProcessorInfo.h"
#include "OsalTime.h"
#include "ReceiveData.h"
#include "ReceiveSideScaling.h"
#include "Request.h"
#include "SingleRootIoVirtualization.h"
#include "SystemServices/Synchronization/KernelLockHolder.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"

namespace {

constexpr ULONG kHashTypesBefore680 = 0x1700;
// The wider mask adds 0xC000 to 0x1700. A request for type bit 0x4000 therefore passes with NDIS
// 6.80 or later and is refused below it, while 0x2000 is in neither mask.
constexpr ULONG kHashTypesFrom680 = 0xD700;
constexpr ULONG kV2HeaderSize = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1;
constexpr ULONG kEntriesHeaderSize = NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1;
constexpr ULONG kEntrySize = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY);
// A non-default vPort grows to this many indirection entries at most.
constexpr ULONG kMaxVPortEntries = 4;
// The entry count a deferred entry is validated again with.
constexpr ULONG kReplayEntryCount = 8;
// An exclusive bound: index 127 is the last one ApplyIndirectionEntry takes. The same number sizes
// the table buffers and caps the bytes copied into HashToCpuTable, so the three uses must change
// together.
constexpr ULONG kMaxIndirectionIndex = 128;
constexpr ULONG kProcessorFlags =
    NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR | NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR;

// The vPort fields of a VSI that both RSSv2 requests change, copied under
// the VSI's pending-RSS-list lock.
struct VPortRss {
    BOOLEAN rssEnabled;
    CpuNumber primary;
    CpuNumber defaultProcessor;
    // Target of the latest index-0 entry, recorded even while RSS is off, because the single-queue
    // rules compare it with the default processor when RSS is turned on.
    CpuNumber entryZero;
    // Bounds an entry's index only from 2 upwards; with 0 or 1 here, ApplyIndirectionEntry checks
    // the index against kMaxIndirectionIndex and the queues instead.
    ULONG entries;
    ULONG queues;
};

// Takes the fields in one hold of the lock, so they belong together, but they may be out of date
// as soon as it returns. It acquires the spin lock itself and must not be called with that lock
// held.
VPortRss ReadVPortRss(VirtualStationInterfaceData* vsi)
{
    KernelLockHolder holder(vsi->GetPendingRssLock());
    return VPortRss{vsi->IsRssEnabled(),          vsi->GetRssPrimaryProcessor(),   vsi->GetRssDefaultProcessor(),
                    vsi->GetRssEntry0Processor(), vsi->GetNumIndirectionEntries(), vsi->GetNumRssQueues()};
}

// No queues object counts as zero pairs. An index test against this result then fails for every
// index, and the rules for a single pair do not apply.
ULONG QueuePairsOf(const VirtualStationInterfaceData* vsi)
{
    return vsi->GetQueues() != NULL ? vsi->GetQueues()->GetNumQueuePairs() : 0;
}

CpuNumber ToCpu(const PROCESSOR_NUMBER& processor) { return CpuNumber(processor.Group, processor.Number); }

// A stored processor that is defined and this one.
BOOLEAN IsProcessor(const CpuNumber& stored, const PROCESSOR_NUMBER& processor)
{
    // Undefined is tested first, so a processor that was never set matches nothing, whatever
    // number it holds.
    return stored.Defined() && stored == ToCpu(processor) ? TRUE : FALSE;
}

// An undefined processor counts as outside the set. Callers that want to let an unset one pass
// must test Defined() themselves, as ValidateVPortProcessors does for the primary.
BOOLEAN InSet(const RssProcessorSet& set, const CpuNumber& processor)
{
    return processor.Defined() && set.Contains(processor) ? TRUE : FALSE;
}

}  // namespace

// ---------------------------------------------------------------- the RSS processor set

RssProcessorSet::~RssProcessorSet() { SystemProcessorInfo::FreeRssProcessorInfo(m_info); }

// Replaces the held copy with a fresh one. A failed read returns before the members change, so the
// earlier copy stays in place and is still owned by this object.
BOOLEAN RssProcessorSet::Read(NDIS_HANDLE miniportHandle)
{
    PNDIS_RSS_PROCESSOR_INFO info = NULL;
    SIZE_T size = 0;
    if (SystemProcessorInfo::ReadRssProcessorInfo(miniportHandle, &info, &size) != STATUS_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "RSS: the RSS processor set cannot be read; the request is refused");
        return FALSE;
    }
    // The old copy is released only once the new one is in hand; the destructor frees whichever
    // copy is held last.
    SystemProcessorInfo::FreeRssProcessorInfo(m_info);
    m_info = info;
    m_size = size;
    return TRUE;
}

// Linear search by group and number. Without a successful Read there is no copy and no processor
// is in the set.
BOOLEAN RssProcessorSet::Contains(const PROCESSOR_NUMBER& processor) const
{
    if (m_info == NULL) {
        return FALSE;
    }
    // The array is where the record says, as far as the copy holds it.
    const SIZE_T offset = m_info->RssProcessorArrayOffset;
    const SIZE_T stride = m_info->RssProcessorEntrySize;
    // The offset test keeps the subtraction below from wrapping. The stride test rules out a
    // division by zero and entries too short to hold the fields read in the loop.
    if (offset > m_size || stride < sizeof(NDIS_RSS_PROCESSOR)) {
        return FALSE;
    }
    const SIZE_T room = (m_size - offset) / stride;
    // The record's count is cut to what fits. With a 100-byte copy, offset 20 and stride 12, room
    // is 80 / 12 = 6, so a count of 8 searches 6 entries.
    const SIZE_T count = m_info->RssProcessorCount < room ? m_info->RssProcessorCount : room;
    const PUCHAR base = reinterpret_cast<PUCHAR>(m_info) + offset;
    for (SIZE_T i = 0; i < count; ++i) {
        // Steps by the record's own entry size rather than sizeof, so entries longer than the
        // structure known here are still found at the right place.
        const auto* entry = reinterpret_cast<const NDIS_RSS_PROCESSOR*>(base + i * stride);
        if (entry->ProcNum.Group == processor.Group && entry->ProcNum.Number == processor.Number) {
            return TRUE;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------- the parameters set

BOOLEAN ReceiveSideScaling::IsHashInformationValidV2(ULONG hashInformation)
{
    // Function bits are masked off here; ValidateParametersV2 compares them separately. No type at
    // all is refused, and so is a request where a single bit lies outside the accepted mask, even
    // if the others are known.
    const ULONG types = hashInformation & NDIS_HASH_TYPE_MASK;
    const ULONG accepted = DriverNdisVersion() >= kNdisVersion680 ? kHashTypesFrom680 : kHashTypesBefore680;
    if (types != 0 && (types & ~accepted) == 0) {
        return TRUE;
    }
    QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: hash types 0x%08X refused", types);
    return FALSE;
}

// Prepares the request, finds its VSI and refuses what can be judged from the header and counts,
// then leaves the work to SetParametersV2. A larger entry count is recorded only after that
// succeeded.
NDIS_STATUS ReceiveSideScaling::HandleSetParametersV2(PNDIS_OID_REQUEST request,
                                                      const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, ULONG length,
                                                      DefinedValue<ULONG> vPortId)
{
    // This minimum is what later code relies on when it subtracts the header size from length
    // without a further check.
    if (parameters == NULL || length < kV2HeaderSize) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // The request is worked on as a copy: the first request of the default
    // vPort adds a flag, and the caller's buffer is not written.
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 v2 = *parameters;
    if ((v2.Flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED) != 0 &&
        v2.NumberOfIndirectionTableEntries == 0) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (!vPortId.Defined()) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: parameters naming no vPort serve the default vPort");
        vPortId = DefinedValue<ULONG>(NDIS_DEFAULT_VPORT_ID);
    }
    const ULONG id = vPortId.Value();
    if (!m_v2FirstRequestSeen && id == NDIS_DEFAULT_VPORT_ID) {
        // The default vPort's first request always sets its queue count.
        v2.Flags |= NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED;
        m_v2FirstRequestSeen = TRUE;
    }
    // The key size is limited even when the key is not flagged as changed, since the size is used
    // by later checks in either case.
    if (v2.Header.Type != NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2 || v2.Header.Revision == 0 ||
        v2.Header.Size < kV2HeaderSize || v2.HashSecretKeySize > RssParameters::kSecretKeySize) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: parameters (type 0x%02X, revision %u, size %u, %u-byte key) refused",
                  v2.Header.Type, v2.Header.Revision, v2.Header.Size, static_cast<ULONG>(v2.HashSecretKeySize));
        return STATUS_INVALID_PARAMETER;
    }
    VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi = vsis != NULL ? vsis->FindVsiByVPortId(id) : NULL;
    // The default vPort can be served before any VSI carries its id: the main VSI stands in. Any
    // other unknown vPort is an error.
    if (vsi == NULL && vsis != NULL && id == NDIS_DEFAULT_VPORT_ID) {
        vsi = vsis->GetVsi(MAIN_VSI_ID);
    }
    if (vsi == NULL) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2: no VSI of vPort %u", id);
        return STATUS_UNSUCCESSFUL;
    }
    // With RSS being enabled, each indirection entry needs a queue of its own: 2 queues for 4
    // entries are refused, 4 for 4 pass.
    if ((v2.Flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED) != 0 &&
        (v2.Flags & NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS) != 0 &&
        v2.NumberOfQueues < v2.NumberOfIndirectionTableEntries) {
        return NDIS_STATUS_NO_QUEUES;
    }
    // The growth limit is checked before anything is committed: a refused
    // request leaves the vPort as it was.
    const BOOLEAN grows = (v2.Flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED) != 0 &&
                                  v2.NumberOfIndirectionTableEntries > ReadVPortRss(vsi).entries
                              ? TRUE
                              : FALSE;
    // A non-default vPort with 2 entries may go to 4 but not to 8. The default vPort is not
    // limited here, and a request that does not raise the count skips this test.
    if (grows && id != NDIS_DEFAULT_VPORT_ID && v2.NumberOfIndirectionTableEntries > kMaxVPortEntries) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2: vPort %u may not grow to %u indirection entries (at most %u)", id,
                           v2.NumberOfIndirectionTableEntries, kMaxVPortEntries);
        return STATUS_INVALID_PARAMETER;
    }
    // The local copy holds just the fixed part. The caller's buffer is passed along as bytes
    // because the key and the table bytes lie behind that part.
    const NDIS_STATUS status =
        SetParametersV2(request, &v2, reinterpret_cast<const UCHAR*>(parameters), length, vPortId, vsi);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Only growth is recorded: a request for 2 entries on a vPort that has 4 leaves the stored
    // count at 4.
    if (grows) {
        {
            KernelLockHolder holder(vsi->GetPendingRssLock());
            vsi->SetNumIndirectionEntries(v2.NumberOfIndirectionTableEntries);
        }
        // The argument is the last index, not the count, so 4 entries ask for index 3. The lock is
        // already released here, and a failure is traced without failing the request.
        if (!vsi->EnsureProcessorTable(v2.NumberOfIndirectionTableEntries - 1)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                               "RSSv2: vPort %u: no processor table of %u entries", id,
                               v2.NumberOfIndirectionTableEntries);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveSideScaling::SetParametersV2(PNDIS_OID_REQUEST request,
                                                const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, const UCHAR* bytes,
                                                ULONG length, DefinedValue<ULONG> vPortId,
                                                VirtualStationInterfaceData* vsi)
{
    const NDIS_STATUS status = ValidateParametersV2(request, parameters, length, vPortId, vsi);
    // Success with RSS off means ValidateParametersV2 has already carried out the disable, so
    // there is nothing to commit. The flag is read again from the VSI, where that method has just
    // stored it.
    if (status != NDIS_STATUS_SUCCESS || !ReadVPortRss(vsi).rssEnabled) {
        return status;
    }
    return CommitParametersV2(request, parameters, bytes, length, vPortId, vsi, GetRssParams(vPortId));
}

// Does more than validate. Once the checks pass it stores the RSS flag, sets the queue count and,
// for a request without the enable flag, takes the vPort's RSS down. Callers must treat it as a
// step that changes state.
NDIS_STATUS ReceiveSideScaling::ValidateParametersV2(PNDIS_OID_REQUEST request,
                                                     const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, ULONG length,
                                                     DefinedValue<ULONG> vPortId, VirtualStationInterfaceData* vsi)
{
    if (!IsRssSupported()) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2: RSS is not supported by the configuration");
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Interrupt affinity moves still in progress must end before the vPort is judged and changed;
    // if the wait fails, the request stops here with nothing written.
    if (!m_adapter->InterruptCtrl.m_msixAffinityManagement.WaitForPendingTransitions(m_adapter)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_STATUS status = ValidateVPortProcessors(parameters, vsi);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    const BOOLEAN enable = (parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS) != 0 ? TRUE : FALSE;
    // Hash information and key are checked before the RSS flag or the queue
    // count change: a refused request leaves the vPort as it was.
    if (enable) {
        // The hash function and types are looked at only when flagged as changed; otherwise the
        // field's contents do not matter.
        if ((parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED) != 0 &&
            ((parameters->HashInformation & NDIS_HASH_FUNCTION_MASK) != NdisHashFunctionToeplitz ||
             !IsHashInformationValidV2(parameters->HashInformation))) {
            return NDIS_STATUS_INVALID_DATA;
        }
        const ULONG key = parameters->HashSecretKeySize;
        // The subtraction cannot wrap, as HandleSetParametersV2 refuses buffers shorter than the
        // header. StoreHashKeyV2 copies from the key offset without a check of its own and depends
        // on this one.
        if (length - kV2HeaderSize < key || !LiesInside(parameters->HashSecretKeyOffset, key, length)) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: key (%u, %u) outside the %u-byte buffer",
                      parameters->HashSecretKeyOffset, key, length);
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    {
        KernelLockHolder holder(vsi->GetPendingRssLock());
        vsi->SetRssEnabled(enable);
    }
    // Runs for enabling and disabling requests alike, before any teardown, so a queue count that
    // cannot be set ends a disable request before DisableVPortRss.
    status = SetVPortQueueCount(parameters, vPortId, vsi);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    return enable ? NDIS_STATUS_SUCCESS : DisableVPortRss(request, vPortId, vsi);
}

// Judges the processors already stored on the vPort, not ones in the request, which carries none
// that are read here. It works from one snapshot and changes nothing.
NDIS_STATUS ReceiveSideScaling::ValidateVPortProcessors(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                                        VirtualStationInterfaceData* vsi)
{
    RssProcessorSet set;
    if (!set.Read(m_adapter->m_miniportAdapterHandle)) {
        return NDIS_STATUS_RESOURCES;
    }
    const VPortRss v = ReadVPortRss(vsi);
    // A single queue is served by one processor, so the default and entry-0 processors must not
    // ask for two. If both are in the set but differ, say 0:2 and 0:4, the answer is
    // NDIS_STATUS_NO_QUEUES; if both are 0:2, the request passes.
    if ((parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS) != 0 && parameters->NumberOfQueues == 1) {
        const BOOLEAN defaultIn = InSet(set, v.defaultProcessor);
        const BOOLEAN entryZeroIn = InSet(set, v.entryZero);
        if (!defaultIn && !entryZeroIn && InSet(set, v.primary)) {
            return InvalidDataStatus();
        }
        // When they differ, a default processor outside the set is the first thing refused. If
        // only entry 0 lies outside, the request still passes.
        if (!(v.defaultProcessor == v.entryZero)) {
            if (!defaultIn) {
                return NDIS_STATUS_INVALID_DATA;
            }
            if (entryZeroIn) {
                return NDIS_STATUS_NO_QUEUES;
            }
        }
        return NDIS_STATUS_SUCCESS;
    }
    // For several queues or a disable, only the primary processor counts. A vPort whose primary
    // was never set passes.
    if (v.primary.Defined() && !InSet(set, v.primary)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    return NDIS_STATUS_SUCCESS;
}

// Sets the queue pairs first and records the number afterwards, so a failure leaves the stored
// count at its old value. Without the changed flag there is nothing to do and NumberOfQueues is
// ignored.
NDIS_STATUS ReceiveSideScaling::SetVPortQueueCount(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                                   DefinedValue<ULONG> vPortId, VirtualStationInterfaceData* vsi)
{
    if ((parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED) == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    SingleRootIoVirtualization* sriov = m_adapter->SrIov;
    const NDIS_STATUS status = sriov != NULL ? sriov->SetVPortQueuePairs(vPortId.Value(), parameters->NumberOfQueues)
                                             : NDIS_STATUS_NOT_SUPPORTED;
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2: vPort %u: %u queues not set: 0x%08X", vPortId.Value(), parameters->NumberOfQueues,
                           status);
        return status;
    }
    // Taken only after SetVPortQueuePairs has returned, to keep the spin lock out of that call.
    KernelLockHolder holder(vsi->GetPendingRssLock());
    vsi->SetNumRssQueues(parameters->NumberOfQueues);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveSideScaling::DisableVPortRss(PNDIS_OID_REQUEST request, DefinedValue<ULONG> vPortId,
                                                VirtualStationInterfaceData* vsi)
{
    // Without RSS the vPort is served on its primary processor. It is read after the RSS flag was
    // cleared, so a primary set by an entry just before the clear is the one used.
    const NDIS_STATUS status = vsi->ApplyProcessorAffinity(request, ReadVPortRss(vsi).primary, FALSE);
    if (status != NDIS_STATUS_SUCCESS) {
        KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_WARNING, KORVU_TRACE_FLAG_GENERAL,
                           "RSSv2: vPort %u: processor affinity not applied: 0x%08X", vPortId.Value(), status);
    }
    // Table and key are cleared even when the affinity could not be applied; the affinity's status
    // is still what the caller gets.
    ClearIndirectionTable(vPortId);
    SetHashKey(FALSE, vPortId);
    if (!vPortId.Defined()) {
        m_rxScalingActive = RxScalingMode::NotConfigured;
    }
    return status;
}

// Stores the request in params, applies it, gives the queues their vectors and last runs the
// entries that were parked while RSS was off. The order matters: buffers before copies, the record
// before the key, vectors before the replay.
NTSTATUS ReceiveSideScaling::CommitParametersV2(PNDIS_OID_REQUEST request,
                                                const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, const UCHAR* bytes,
                                                ULONG length, DefinedValue<ULONG> vPortId,
                                                VirtualStationInterfaceData* vsi, RssParameters* params)
{
    const BOOLEAN enable = (parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS) != 0 ? TRUE : FALSE;
    {
        KernelLockHolder holder(vsi->GetPendingRssLock());
        vsi->SetRssEnabled(enable);
    }
    // Comes before the table copy, which silently does nothing when HashToCpuTable is NULL.
    if (!EnsureTableBuffers(params, kMaxIndirectionIndex)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!StoreParametersV2(parameters, params)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CopyV2TableBytes(parameters, bytes, length, params);
    // Must follow StoreParametersV2: that copies the whole record, and this step then overwrites
    // the key size in it with the size really used.
    StoreHashKeyV2(parameters, bytes, params);
    params->IndirectionTableInitialized = TRUE;
    ApplyParametersV2(vPortId);
    (void)m_adapter->InterruptCtrl.m_msixAffinityManagement.WaitForPendingTransitions(m_adapter);
    NTSTATUS status = STATUS_SUCCESS;
    if (DriverNdisVersion() >= NDIS_RUNTIME_VERSION_682) {
        status = AssignVPortQueueVectors(parameters, vsi);
    }
    // The replay runs whatever AssignVPortQueueVectors returned, and its own failures are traced
    // per entry rather than returned. The RSS flag is read afresh, since it can have changed
    // during the steps above.
    if (ReadVPortRss(vsi).rssEnabled && vsi->IsPendingRssListValid()) {
        ReplayDeferredEntries(request, vsi);
    }
    return status;
}

BOOLEAN ReceiveSideScaling::StoreParametersV2(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, RssParameters* params)
{
    if (!QEL_CHECK(parameters != NULL && params != NULL)) {
        return FALSE;
    }
    // Copies the fixed part alone. The offsets kept in it still count from the start of the
    // request's buffer, not from anything in params.
    params->ParametersV2 = *parameters;
    return TRUE;
}

void ReceiveSideScaling::CopyV2TableBytes(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, const UCHAR* bytes,
                                          ULONG length, RssParameters* params)
{
    if ((parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED) == 0 ||
        params->HashToCpuTable == NULL) {
        return;
    }
    const ULONG available = length - kV2HeaderSize;
    // Limits the copy to both sides: 40 bytes behind the header give 40, and 300 give 128, the
    // size EnsureTableBuffers was asked for. Table bytes beyond the count are not touched here.
    const ULONG count = available < kMaxIndirectionIndex ? available : kMaxIndirectionIndex;
    RtlCopyMemory(params->HashToCpuTable, bytes + kV2HeaderSize, count);
}

void ReceiveSideScaling::StoreHashKeyV2(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, const UCHAR* bytes,
                                        RssParameters* params)
{
    if ((parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED) == 0) {
        return;
    }
    // Cleared first so that a shorter key keeps no tail of a longer one: after a 40-byte key, a
    // 16-byte key leaves zeros from byte 16 on.
    RtlZeroMemory(params->HashSecretKey, sizeof(params->HashSecretKey));
    const ULONG key = KeySize(parameters->HashSecretKeySize);
    RtlCopyMemory(params->HashSecretKey, bytes + parameters->HashSecretKeyOffset, key);
    // The stored size then matches the bytes copied above, even where KeySize returned another
    // number than the request gave.
    params->ParametersV2.HashSecretKeySize = static_cast<USHORT>(key);
}

NTSTATUS ReceiveSideScaling::AssignVPortQueueVectors(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                                     VirtualStationInterfaceData* vsi)
{
    // RSS switched off in the meantime, or a vPort without queues, is no error: there are no
    // vectors to assign.
    if (!ReadVPortRss(vsi).rssEnabled || vsi->GetQueues() == NULL) {
        return STATUS_SUCCESS;
    }
    const BOOLEAN shared = (parameters->Flags & NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED) == 0 ? TRUE : FALSE;
    return vsi->GetQueues()->AssignQueueVectors(TRUE, shared);
}

// Empties the VSI's list of parked entries, checking each again because vPort and processor set
// may have changed since it was queued. Results go to the trace, as the entry here is a local
// copy.
void ReceiveSideScaling::ReplayDeferredEntries(PNDIS_OID_REQUEST request, VirtualStationInterfaceData* vsi)
{
    RssProcessorSet set;
    const BOOLEAN haveSet = set.Read(m_adapter->m_miniportAdapterHandle);
    NDIS_RSS_SET_INDIRECTION_ENTRY entry;
    while (vsi->TakePendingRssEntry(&entry)) {
        // The entries are still taken out one by one without a processor set, so none stays behind
        // for a later replay.
        if (!haveSet) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: deferred entry %u of vPort %u dropped (no processor set)",
                      static_cast<ULONG>(entry.IndirectionTableIndex), entry.VPortId);
            continue;
        }
        // The count of 8 is neither 1 nor 2, which keeps the rules for one-entry and two-entry
        // requests from being applied to an entry that now stands alone.
        if (ValidateIndirectionEntry(request, kReplayEntryCount, &entry, set)) {
            ApplyIndirectionEntry(request, &entry, TRUE);
        }
        if (entry.EntryStatus != NDIS_STATUS_SUCCESS) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: deferred entry %u of vPort %u: 0x%08X",
                      static_cast<ULONG>(entry.IndirectionTableIndex), entry.VPortId, entry.EntryStatus);
        }
    }
}

// ---------------------------------------------------------------- the indirection-entry method

NDIS_STATUS ReceiveSideScaling::SetIndirectionTableEntries(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length)
{
    if (buffer == NULL || length < kEntriesHeaderSize) {
        return NDIS_STATUS_INVALID_DATA;
    }
    const auto* header = static_cast<const NDIS_RSS_SET_INDIRECTION_ENTRIES*>(buffer);
    if (header->Header.Type != NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES || header->Header.Revision == 0 ||
        header->Header.Size < kEntriesHeaderSize) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: entries header (type 0x%02X, revision %u, size %u) refused",
                  header->Header.Type, header->Header.Revision, header->Header.Size);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG offset = header->RssEntryTableOffset;
    const ULONG count = header->NumberOfRssEntries;
    // count * 24 is compared by division: no product can wrap.
    if (count == 0 || offset > length || count > (length - offset) / kEntrySize) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: %u entries at offset %u outside the %u-byte buffer", count, offset,
                  length);
        return STATUS_INVALID_PARAMETER;
    }
    auto* entries = reinterpret_cast<PNDIS_RSS_SET_INDIRECTION_ENTRY>(static_cast<PUCHAR>(buffer) + offset);
    for (ULONG i = 0; i < count; ++i) {
        QEL_TRACE(TRACE_LEVEL_VERBOSE, "RSSv2: entry %u: vPort %u, flags 0x%X, index %u, processor %u:%u", i,
                  entries[i].VPortId, entries[i].Flags, static_cast<ULONG>(entries[i].IndirectionTableIndex),
                  static_cast<ULONG>(entries[i].TargetProcessorNumber.Group),
                  static_cast<ULONG>(entries[i].TargetProcessorNumber.Number));
    }
    if (m_adapter->VmqConfiguration == NULL || !m_adapter->VmqConfiguration->IsVmqEnabled()) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Comes before any entry is applied. The rejection is reported through the entries, hence the
    // success status here.
    if (RejectEntriesAtDispatch(entries, count)) {
        return NDIS_STATUS_SUCCESS;
    }
    RssProcessorSet set;
    if (!set.Read(m_adapter->m_miniportAdapterHandle)) {
        // Without the set no entry can be judged: none is applied.
        for (ULONG i = 0; i < count; ++i) {
            entries[i].EntryStatus = NDIS_STATUS_RESOURCES;
        }
        return NDIS_STATUS_RESOURCES;
    }
    BOOLEAN valid = TRUE;
    // Validation finishes before the first entry is applied, so one bad entry keeps the whole
    // batch from taking effect. It also means each entry is judged against the vPort as it was,
    // not as earlier entries of the same batch will leave it.
    for (ULONG i = 0; i < count && valid; ++i) {
        valid = ValidateIndirectionEntry(request, count, &entries[i], set);
    }
    if (valid) {
        // A failure in one entry does not stop the others or undo those before it.
        for (ULONG i = 0; i < count; ++i) {
            ApplyIndirectionEntry(request, &entries[i], FALSE);
        }
    }
    // If the second of three entries fails validation, the third was not looked at and holds no
    // status of this call; propagation gives all three the second's status. A lone entry already
    // has its own.
    if (count > 1) {
        PropagateEntryStatus(entries, count);
    }
    return NDIS_STATUS_SUCCESS;
}

// At DISPATCH_LEVEL a queue's vector can be left alone or moved from the processor serving it. One
// entry that needs more than that turns away the whole batch, before anything changes.
BOOLEAN ReceiveSideScaling::RejectEntriesAtDispatch(PNDIS_RSS_SET_INDIRECTION_ENTRY entries, ULONG count)
{
    if (OsalGetCurrentIrql() != DISPATCH_LEVEL || m_adapter->VsiMgmt == NULL || m_adapter->Interrupt == NULL) {
        return FALSE;
    }
    PROCESSOR_NUMBER current = {};
    KeGetCurrentProcessorNumberEx(&current);
    for (ULONG i = 0; i < count; ++i) {
        const NDIS_RSS_SET_INDIRECTION_ENTRY& entry = entries[i];
        // Entries with flags are skipped, as this test concerns moves of a queue's vector only.
        if (entry.Flags != 0) {
            continue;
        }
        VirtualStationInterfaceData* vsi = m_adapter->VsiMgmt->FindVsiByVPortId(entry.VPortId);
        // Entries that cannot be judged here are left to the later checks. The index test also
        // covers a missing queues object, which counts as zero pairs, so GetQueues() can be used
        // below.
        if (vsi == NULL || !ReadVPortRss(vsi).rssEnabled || entry.IndirectionTableIndex >= QueuePairsOf(vsi)) {
            continue;
        }
        const ReceiveData* queue = vsi->GetQueues()->GetRxQueueAt(entry.IndirectionTableIndex);
        if (queue == NULL) {
            continue;
        }
        const CpuNumber serving = m_adapter->Interrupt->GetCpuOfVector(queue->m_queueVectorActive);
        // Example: a queue served on 0:4 with target 0:6 passes when this code runs on 0:4 and is
        // rejected when it runs on 0:2. With target 0:4 it passes anywhere, as nothing has to
        // move.
        if (IsProcessor(serving, entry.TargetProcessorNumber) || IsProcessor(serving, current)) {
            continue;
        }
        QEL_TRACE(TRACE_LEVEL_INFORMATION,
                  "RSSv2: entry %u of vPort %u is served on neither processor %u:%u nor this one: not accepted here",
                  static_cast<ULONG>(entry.IndirectionTableIndex), entry.VPortId,
                  static_cast<ULONG>(entry.TargetProcessorNumber.Group),
                  static_cast<ULONG>(entry.TargetProcessorNumber.Number));
        for (ULONG k = 0; k < count; ++k) {
            entries[k].EntryStatus = NDIS_STATUS_NOT_ACCEPTED;
        }
        return TRUE;
    }
    return FALSE;
}

// Sorts the entry into processor settings, index 0 and other indices, and leaves the reason in
// EntryStatus when it returns FALSE. It changes nothing on the vPort.
BOOLEAN ReceiveSideScaling::ValidateIndirectionEntry(PNDIS_OID_REQUEST request, ULONG entryCount,
                                                     NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                                     const RssProcessorSet& rssProcessors)
{
    // Set first because the field arrives with whatever the caller left there, and
    // PropagateEntryStatus would take that for a failure.
    entry->EntryStatus = NDIS_STATUS_SUCCESS;
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->FindVsiByVPortId(entry->VPortId) : NULL;
    if (vsi == NULL) {
        entry->EntryStatus = NDIS_STATUS_INVALID_PORT;
        return FALSE;
    }
    if (m_adapter->State == NULL || m_adapter->State->m_adapterState != AdapterState::Running) {
        entry->EntryStatus = NDIS_STATUS_ADAPTER_NOT_READY;
        return FALSE;
    }
    // Being outside the set is not refused at this point; whether it matters depends on the kind
    // of entry and on the RSS state.
    const BOOLEAN inSet = IsRssProcessor(rssProcessors, entry->TargetProcessorNumber);
    if ((entry->Flags & kProcessorFlags) != 0) {
        return ValidateProcessorEntry(entryCount, entry, vsi, inSet);
    }
    const VPortRss v = ReadVPortRss(vsi);
    if (entry->IndirectionTableIndex == 0) {
        return v.rssEnabled && inSet ? ValidateEntryZeroMove(request, entryCount, entry, vsi) : TRUE;
    }
    // With RSS off and one entry on one queue pair, index 1 may name an in-set processor only if
    // it is the default one. With the default on 0:2, an in-set target of 0:4 is refused and 0:2
    // passes.
    if (entry->IndirectionTableIndex == 1 && !v.rssEnabled && v.entries == 1 && QueuePairsOf(vsi) == 1 && inSet &&
        !IsProcessor(v.defaultProcessor, entry->TargetProcessorNumber)) {
        entry->EntryStatus = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN ReceiveSideScaling::ValidateProcessorEntry(ULONG entryCount, NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                                   VirtualStationInterfaceData* vsi, BOOLEAN inSet)
{
    const VPortRss v = ReadVPortRss(vsi);
    if ((entry->Flags & NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR) != 0) {
        // With RSS off the primary takes effect at once as the vPort's affinity, so it has to be
        // in the set. With RSS on it is merely recorded, and any processor passes.
        if (!v.rssEnabled && !inSet) {
            entry->EntryStatus = NDIS_STATUS_INVALID_DATA;
            return FALSE;
        }
        return TRUE;
    }
    // The rules below concern a default processor that has to share one queue with entry 0. With
    // RSS off or another number of pairs, no test is made.
    if (!v.rssEnabled || QueuePairsOf(vsi) != 1) {
        return TRUE;
    }
    if (entryCount == 1) {
        if (!inSet) {
            entry->EntryStatus = NDIS_STATUS_INVALID_DATA;
            return FALSE;
        }
        // A default processor sent alone cannot bring entry 0 along, so it must already equal the
        // entry-0 processor.
        if (!IsProcessor(v.entryZero, entry->TargetProcessorNumber)) {
            entry->EntryStatus = NoQueuesStatus();
            return FALSE;
        }
        return TRUE;
    }
    // With more than one entry in the request, an in-set default passes without being compared to
    // entry 0.
    if (inSet) {
        return TRUE;
    }
    // For a target outside the set, the status depends on the batch: exactly two entries with
    // default and entry 0 now on different processors get NoQueuesStatus(); three entries, or
    // equal processors, get NDIS_STATUS_INVALID_DATA.
    if (entryCount != 2 || v.defaultProcessor == v.entryZero) {
        entry->EntryStatus = NDIS_STATUS_INVALID_DATA;
        return FALSE;
    }
    entry->EntryStatus = NoQueuesStatus();
    return FALSE;
}

// Reached only with RSS on and a target in the set. It decides whether entry 0 may move when one
// queue pair serves both entry 0 and the default processor; with more pairs it lets the move pass.
BOOLEAN ReceiveSideScaling::ValidateEntryZeroMove(PNDIS_OID_REQUEST request, ULONG entryCount,
                                                  NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                                  VirtualStationInterfaceData* vsi)
{
    const VPortRss v = ReadVPortRss(vsi);
    const ULONG pairs = QueuePairsOf(vsi);
    const BOOLEAN toDefault = IsProcessor(v.defaultProcessor, entry->TargetProcessorNumber);
    if (toDefault && entryCount == 1 && pairs == 1) {
        entry->EntryStatus = NoQueuesStatus();
        return FALSE;
    }
    // The remaining rules hold for the entry method's own OID and a single pair. A call with no
    // request, or under another OID, is accepted here.
    if (request == NULL || Request::GetOid(request) != OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES || pairs != 1) {
        return TRUE;
    }
    if (!toDefault) {
        if (entryCount == 1) {
            entry->EntryStatus = NoQueuesStatus();
            return FALSE;
        }
        if (entryCount == 2 && IsLegacyRssMode()) {
            entry->EntryStatus = NDIS_STATUS_INVALID_DATA;
            return FALSE;
        }
    }
    // In a larger batch, a target other than the default is still refused if it is the vPort's
    // primary processor.
    if (IsProcessor(v.primary, entry->TargetProcessorNumber) && !toDefault) {
        entry->EntryStatus = NoQueuesStatus();
        return FALSE;
    }
    return TRUE;
}

// Carries out one entry. Primary and default are stored on the VSI; an index entry is parked while
// RSS is off and steered to its processor otherwise. A replay differs in its IRQL rule and in how
// a missing queue is reported.
void ReceiveSideScaling::ApplyIndirectionEntry(PNDIS_OID_REQUEST request, NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                               BOOLEAN replay)
{
    entry->EntryStatus = NDIS_STATUS_SUCCESS;
    VirtualStationInterfaceData* vsi =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->FindVsiByVPortId(entry->VPortId) : NULL;
    if (vsi == NULL) {
        entry->EntryStatus = NDIS_STATUS_INVALID_PORT;
        return;
    }
    const CpuNumber target = ToCpu(entry->TargetProcessorNumber);
    if ((entry->Flags & NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR) != 0) {
        BOOLEAN rssOn;
        {
            // Storing the primary and reading the RSS flag must share one hold of the lock. A
            // disable running at the same time clears the flag first and reads the primary later,
            // so either it picks up this processor or rssOn is FALSE here and the affinity is
            // applied below.
            KernelLockHolder holder(vsi->GetPendingRssLock());
            vsi->SetRssPrimaryProcessor(target);
            rssOn = vsi->IsRssEnabled();
        }
        if (!rssOn) {
            entry->EntryStatus = vsi->ApplyProcessorAffinity(request, target, FALSE);
        }
        return;
    }
    if ((entry->Flags & NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR) != 0) {
        KernelLockHolder holder(vsi->GetPendingRssLock());
        vsi->SetRssDefaultProcessor(target);
        return;
    }
    const ULONG index = entry->IndirectionTableIndex;
    BOOLEAN rssOn;
    {
        KernelLockHolder holder(vsi->GetPendingRssLock());
        const ULONG entries = vsi->GetNumIndirectionEntries();
        // With 4 entries, index 5 is refused. With 1 entry, index 5 passes this test and is judged
        // by whether a queue exists for it.
        if (index >= kMaxIndirectionIndex || (entries >= 2 && index >= entries)) {
            entry->EntryStatus = STATUS_INVALID_PARAMETER;
            return;
        }
        if (index == 0) {
            vsi->SetRssEntry0Processor(target);
        }
        rssOn = vsi->IsRssEnabled();
    }
    // Queue 0's processor is noted even with RSS off; for other indices that waits until steering
    // has succeeded.
    if (index == 0) {
        vsi->SetQueueProcessor(0, target);
    }
    // A parked entry keeps its success status, so the caller cannot tell it from one that was
    // steered. It is validated again when it is replayed.
    if (!rssOn) {
        // Kept until the vPort's RSS comes on (nothing kept when no memory is
        // left: traced by the list).
        if (vsi->IsPendingRssListValid()) {
            (void)vsi->QueuePendingRssEntry(*entry);
        }
        return;
    }
    // A replay steers at PASSIVE_LEVEL only. A direct request goes on at a higher level and leaves
    // it to SteerQueueVector to answer that it cannot work there.
    if (replay && OsalGetCurrentIrql() > PASSIVE_LEVEL) {
        entry->EntryStatus = NDIS_STATUS_NOT_ACCEPTED;
        return;
    }
    // An index within the limits above can still have no queue behind it, so the result has to be
    // checked before steering.
    ReceiveData* queue = vsi->GetQueues() != NULL ? vsi->GetQueues()->GetRxQueueAt(index) : NULL;
    if (queue == NULL) {
        if (replay) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "RSSv2: deferred entry %u of vPort %u names no queue", index,
                      entry->VPortId);
        } else {
            entry->EntryStatus = STATUS_INVALID_PARAMETER;
        }
        return;
    }
    const ULONG steered = m_adapter->Interrupt != NULL
                              ? m_adapter->Interrupt->SteerQueueVector(queue, target, kSteerLegacyVPortQueue)
                              : SteerStatus::NotReady;
    switch (steered) {
    // The queue's processor is recorded only when the vector has really moved; the other outcomes
    // leave the record alone and turn into an entry status.
    case SteerStatus::Done: vsi->SetQueueProcessor(index, target); break;
    case SteerStatus::NoMessage: entry->EntryStatus = NDIS_STATUS_INVALID_DATA; break;
    // These three share NDIS_STATUS_NOT_ACCEPTED, the status RejectEntriesAtDispatch also uses,
    // while a missing message counts as invalid data.
    case SteerStatus::OnVectorCpuOnly:
    case SteerStatus::TimedOut:
    case SteerStatus::NeedsPassiveLevel: entry->EntryStatus = NDIS_STATUS_NOT_ACCEPTED; break;
    default: entry->EntryStatus = STATUS_UNSUCCESSFUL; break;
    }
}

// The first failure in table order wins: success, not accepted, invalid data becomes three times
// not accepted. Entries that were applied lose their success status too, so a mixed result shows
// as a failure of the whole batch.
void ReceiveSideScaling::PropagateEntryStatus(PNDIS_RSS_SET_INDIRECTION_ENTRY entries, ULONG count)
{
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].EntryStatus != NDIS_STATUS_SUCCESS) {
            const NDIS_STATUS first = entries[i].EntryStatus;
            for (ULONG k = 0; k < count; ++k) {
                entries[k].EntryStatus = first;
            }
            return;
        }
    }
}
