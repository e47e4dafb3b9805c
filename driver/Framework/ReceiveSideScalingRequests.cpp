// The RSS and receive-hash requests: capabilities, the parameters query and
// set, and the receive-hash query and set. The request buffers come from the
// caller: every offset and size in them is checked against the buffer's
// length in a form no sum can wrap.
#include "AdapterContext.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "Interrupt/InterruptCtrl.h"
#include "ReceiveSideScaling.h"
#include "ReceiveSideScalingConfiguration.h"
#include "Trace.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"

namespace {

constexpr ULONG kHeaderSizeRevision1 = 28;
constexpr ULONG kHeaderSizeRevision2 = 40;
constexpr ULONG kHeaderSizeRevision3 = 44;
constexpr ULONG kHashTypesBefore680 = 0x1700;
constexpr ULONG kHashTypesFrom680 = 0xD700;
// The table buffer's 16-bit size holds twice the table.
constexpr ULONG kMaxTableBytes = 32768;

// A DefaultProcessorNumber of the parameters applies: revision 3 or later
// without DEFAULT_PROCESSOR_UNCHANGED.
BOOLEAN NamesDefaultProcessor(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters)
{
    return parameters->Header.Revision >= NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3 &&
                   (parameters->Flags & NDIS_RSS_PARAM_FLAG_DEFAULT_PROCESSOR_UNCHANGED) == 0
               ? TRUE
               : FALSE;
}

}  // namespace

ULONG ReceiveSideScaling::ParametersHeaderSize(UCHAR revision)
{
    if (revision >= NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3) {
        return kHeaderSizeRevision3;
    }
    return revision == NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2 ? kHeaderSizeRevision2 : kHeaderSizeRevision1;
}

BOOLEAN ReceiveSideScaling::IsHashInformationValid(ULONG hashInformation)
{
    const ULONG function = hashInformation & NDIS_HASH_FUNCTION_MASK;
    const ULONG types = hashInformation & NDIS_HASH_TYPE_MASK;
    const ULONG accepted = DriverNdisVersion() >= kNdisVersion680 ? kHashTypesFrom680 : kHashTypesBefore680;
    if (function == NdisHashFunctionToeplitz && types != 0 && (types & ~accepted) == 0) {
        return TRUE;
    }
    QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: hash information 0x%08X refused", hashInformation);
    return FALSE;
}

// ---------------------------------------------------------------- capabilities

NDIS_STATUS ReceiveSideScaling::QueryCapabilities(PNDIS_RECEIVE_SCALE_CAPABILITIES capabilities)
{
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    const ::FirmwareRecoveryMode* recovery = m_adapter->FirmwareRecoveryMode;
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if ((recovery == NULL || !recovery->IsLimitedMode()) && configuration != NULL && configuration->IsRssEnabled() &&
        configuration->GetReceiveScalingMode() == 2 && FillCapabilities(capabilities)) {
        return NDIS_STATUS_SUCCESS;
    }
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    return NDIS_STATUS_NOT_SUPPORTED;
}

// ---------------------------------------------------------------- parameters

ULONG ReceiveSideScaling::GetParametersQuerySize(DefinedValue<ULONG> vPortId)
{
    const RssParameters* params = GetRssParams(vPortId);
    return ParametersHeaderSize(params->ParametersV1.Header.Revision) + params->ParametersV1.IndirectionTableSize +
           KeySize(params->ParametersV1.HashSecretKeySize);
}

NDIS_STATUS ReceiveSideScaling::QueryParameters(PVOID buffer, ULONG length, DefinedValue<ULONG> vPortId, PULONG written)
{
    *written = 0;
    if (m_rxScalingActive != RxScalingMode::Rss) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const RssParameters* params = GetRssParams(vPortId);
    const ULONG header = ParametersHeaderSize(params->ParametersV1.Header.Revision);
    const ULONG table = params->ParametersV1.IndirectionTableSize;
    const ULONG key = KeySize(params->ParametersV1.HashSecretKeySize);
    // The caller's buffer was sized by the dispatch; checked again here, as
    // the copies below rely on it.
    if (buffer == NULL || length < header || table > length - header || key > length - header - table ||
        (table != 0 && params->HashToCpuTable == NULL)) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The stored header goes out whole: the buffer holds it, whatever
    // revision the caller's bytes may announce.
    PUCHAR out = static_cast<PUCHAR>(buffer);
    RtlCopyMemory(out, &params->ParametersV1, header);
    auto* answer = reinterpret_cast<PNDIS_RECEIVE_SCALE_PARAMETERS>(out);
    answer->Flags = 0;
    answer->HashSecretKeySize = static_cast<USHORT>(key);
    answer->IndirectionTableOffset = header;
    answer->HashSecretKeyOffset = header + table;
    if (table != 0) {
        RtlCopyMemory(out + header, params->HashToCpuTable, table);
    }
    RtlCopyMemory(out + header + table, params->HashSecretKey, key);
    *written = header + table + key;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveSideScaling::SetParameters(PNDIS_OID_REQUEST request,
                                              const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, ULONG length,
                                              DefinedValue<ULONG> vPortId)
{
    if (!IsRssSupported()) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (!m_adapter->InterruptCtrl.m_msixAffinityManagement.WaitForPendingTransitions(m_adapter)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (parameters->IndirectionTableSize == 0 && parameters->Flags == 0) {
        ClearIndirectionTable(vPortId);
        SetHashKey(FALSE, vPortId);
        return NDIS_STATUS_SUCCESS;
    }
    VirtualStationInterfaceData* vsi = NULL;
    VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    if (m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled()) {
        vsi = vsis != NULL && vPortId.Defined() ? vsis->GetVsiFromVmVPortId(vPortId.Value()) : NULL;
    } else if (NamesDefaultProcessor(parameters) && vsis != NULL && vsis->GetVsi(MAIN_VSI_ID) != NULL) {
        const PROCESSOR_NUMBER& named = parameters->DefaultProcessorNumber;
        vsis->GetVsi(MAIN_VSI_ID)->SetRssDefaultProcessor(CpuNumber(named.Group, named.Number));
    }
    if (HandleRssDisable(request, parameters, vPortId, vsi)) {
        return NDIS_STATUS_SUCCESS;
    }
    if (!ValidateParameters(parameters, length)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    RssParameters* params = GetRssParams(vPortId);
    const NTSTATUS status = StoreParameters(parameters, vPortId, params);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    StoreIndirectionTable(parameters, params);
    StoreHashKey(parameters, params);
    InitializeDefaultKey(parameters, vPortId, params);
    return CommitParameters(request, vPortId, params, vsi);
}

BOOLEAN ReceiveSideScaling::HandleRssDisable(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS* parameters,
                                             DefinedValue<ULONG> vPortId, VirtualStationInterfaceData* vsi)
{
    const BOOLEAN disable = ((parameters->Flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) == 0 &&
                             (parameters->HashInformation & NDIS_HASH_FUNCTION_MASK) == 0) ||
                                    (parameters->Flags & NDIS_RSS_PARAM_FLAG_DISABLE_RSS) != 0
                                ? TRUE
                                : FALSE;
    if (vsi != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(vsi->GetPendingRssLock(), &irql);
        vsi->SetRssEnabled(!disable);
        KeReleaseSpinLock(vsi->GetPendingRssLock(), irql);
        vsi->ApplyProcessorAffinity(request, CpuNumber(), !disable);
        if (vsi->GetQueues() != NULL) {
            vsi->GetQueues()->AssignQueueVectors(TRUE, TRUE);
        }
        if (NamesDefaultProcessor(parameters)) {
            const PROCESSOR_NUMBER& named = parameters->DefaultProcessorNumber;
            vsi->SetRssDefaultProcessor(CpuNumber(named.Group, named.Number));
        }
    }
    if (disable) {
        ClearIndirectionTable(vPortId);
        SetHashKey(FALSE, vPortId);
        if (!vPortId.Defined()) {
            m_rxScalingActive = RxScalingMode::NotConfigured;
        }
    }
    return disable;
}

BOOLEAN ReceiveSideScaling::ValidateParameters(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, ULONG length)
{
    if ((parameters->Flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) == 0 &&
        !IsHashInformationValid(parameters->HashInformation)) {
        return FALSE;
    }
    const ULONG key = parameters->HashSecretKeySize;
    const ULONG table = parameters->IndirectionTableSize;
    const ULONG header = ParametersHeaderSize(parameters->Header.Revision);
    if (key > RssParameters::kSecretKeySize) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: a %u-byte key refused", key);
        return FALSE;
    }
    // Each size is a 16-bit field: their sum cannot wrap.
    if (length < key + table + header) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: %u bytes hold no %u-byte header, %u-byte table and %u-byte key", length,
                  header, table, key);
        return FALSE;
    }
    if (!LiesInside(parameters->IndirectionTableOffset, table, length) ||
        !LiesInside(parameters->HashSecretKeyOffset, key, length) || table >= kMaxTableBytes) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: table (%u, %u) or key (%u, %u) outside the %u-byte buffer",
                  parameters->IndirectionTableOffset, table, parameters->HashSecretKeyOffset, key, length);
        return FALSE;
    }
    return TRUE;
}

NTSTATUS ReceiveSideScaling::StoreParameters(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters,
                                             DefinedValue<ULONG> vPortId, RssParameters* params)
{
    const USHORT flags = parameters->Flags;
    const BOOLEAN newTable =
        (flags & NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED) == 0 || (flags & NDIS_RSS_PARAM_FLAG_DISABLE_RSS) != 0 ? TRUE
                                                                                                              : FALSE;
    // What the UNCHANGED flags keep stays as stored: the query and a later
    // reprogramming read these fields with the table and key they describe.
    const NDIS_RECEIVE_SCALE_PARAMETERS previous = params->ParametersV1;
    const USHORT previousEntries = params->IndirectionTableEntries;
    if (newTable) {
        if (!EnsureTableBuffers(params, parameters->IndirectionTableSize)) {
            KORVU_TRACE_TAGGED(m_adapter->GetTraceName(), TRACE_LEVEL_ERROR, KORVU_TRACE_FLAG_GENERAL,
                               "RSS: no table buffers for vPort 0x%X",
                               vPortId.Defined() ? vPortId.Value() : 0xFFFFFFFEu);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const ULONG header = ParametersHeaderSize(parameters->Header.Revision);
    RtlZeroMemory(&params->ParametersV1, sizeof(params->ParametersV1));
    RtlCopyMemory(&params->ParametersV1, parameters, header);
    if (newTable) {
        params->IndirectionTableEntries =
            static_cast<USHORT>(parameters->Header.Revision == NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1
                                    ? parameters->IndirectionTableSize
                                    : parameters->IndirectionTableSize / sizeof(PROCESSOR_NUMBER));
    } else {
        params->ParametersV1.Header.Revision = previous.Header.Revision;
        params->ParametersV1.IndirectionTableSize = previous.IndirectionTableSize;
        params->IndirectionTableEntries = previousEntries;
    }
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED) != 0) {
        params->ParametersV1.HashInformation = previous.HashInformation;
    }
    if ((flags & NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED) != 0) {
        params->ParametersV1.HashSecretKeySize = previous.HashSecretKeySize;
    }
    return STATUS_SUCCESS;
}

void ReceiveSideScaling::StoreIndirectionTable(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, RssParameters* params)
{
    if ((parameters->Flags & NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED) != 0) {
        return;
    }
    const ULONG table = parameters->IndirectionTableSize;
    if (!QEL_CHECK(params->HashToCpuTable != NULL || table == 0)) {
        return;
    }
    if (table != 0) {
        RtlCopyMemory(params->HashToCpuTable,
                      reinterpret_cast<const UCHAR*>(parameters) + parameters->IndirectionTableOffset, table);
    }
}

void ReceiveSideScaling::StoreHashKey(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, RssParameters* params)
{
    if ((parameters->Flags & NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED) != 0) {
        return;
    }
    RtlZeroMemory(params->HashSecretKey, sizeof(params->HashSecretKey));
    const ULONG key = parameters->HashSecretKeySize;
    if (!QEL_CHECK(key <= RSS_SECRET_KEY_SIZE)) {
        params->ParametersV1.HashSecretKeySize = 0;
        return;
    }
    RtlCopyMemory(params->HashSecretKey, reinterpret_cast<const UCHAR*>(parameters) + parameters->HashSecretKeyOffset,
                  key);
    params->ParametersV1.HashSecretKeySize = static_cast<USHORT>(key);
}

CpuNumber ReceiveSideScaling::TableEntryZeroProcessor(const RssParameters& params)
{
    if (params.IndirectionTableEntries == 0 || params.HashToCpuTable == NULL) {
        return CpuNumber();
    }
    if (!params.HasProcessorNumberTable()) {
        // One processor index per entry.
        PROCESSOR_NUMBER processor = {};
        if (KeGetProcessorNumberFromIndex(params.HashToCpuTable[0], &processor) != STATUS_SUCCESS) {
            return CpuNumber();
        }
        return CpuNumber(processor.Group, processor.Number);
    }
    const auto* table = reinterpret_cast<const PROCESSOR_NUMBER*>(params.HashToCpuTable);
    return CpuNumber(table[0].Group, table[0].Number);
}

NTSTATUS ReceiveSideScaling::ApplyParameters(DefinedValue<ULONG> vPortId, BOOLEAN replay)
{
    RssParameters* params = GetRssParams(vPortId);
    if (replay || (params->ParametersV1.Flags & NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED) == 0) {
        ++m_adapter->InterruptCtrl.m_rssTableCount;
        const NTSTATUS status = ApplyIndirectionTable(vPortId);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    VirtualStationInterfaceManagement* vsis = m_adapter->VsiMgmt;
    VirtualStationInterfaceData* vsi =
        vsis != NULL && vPortId.Defined() ? vsis->GetVsiFromVmVPortId(vPortId.Value()) : NULL;
    if (vsi != NULL) {
        const CpuNumber entryZero = TableEntryZeroProcessor(*params);
        if (entryZero.Defined()) {
            KIRQL irql;
            KeAcquireSpinLock(vsi->GetPendingRssLock(), &irql);
            vsi->SetRssEntry0Processor(entryZero);
            KeReleaseSpinLock(vsi->GetPendingRssLock(), irql);
            vsi->SetQueueProcessor(0, entryZero);
        }
    }
    ProgramHardware(m_rxScalingActive == RxScalingMode::Rss ? TRUE : FALSE, FALSE, vPortId);
    m_rxScalingActive = RxScalingMode::Rss;
    return STATUS_SUCCESS;
}

NTSTATUS ReceiveSideScaling::CommitParameters(PNDIS_OID_REQUEST request, DefinedValue<ULONG> vPortId,
                                              RssParameters* params, VirtualStationInterfaceData* vsi)
{
    params->IndirectionTableInitialized = TRUE;
    const NTSTATUS status = ApplyParameters(vPortId, FALSE);
    (void)m_adapter->InterruptCtrl.m_msixAffinityManagement.WaitForPendingTransitions(m_adapter);
    if (vsi != NULL && vsi->IsRssEnabled()) {
        NDIS_RSS_SET_INDIRECTION_ENTRY entry;
        while (vsi->TakePendingRssEntry(&entry)) {
            ApplyIndirectionEntry(request, &entry, TRUE);
        }
    }
    return status;
}

// ---------------------------------------------------------------- receive hash

NDIS_STATUS ReceiveSideScaling::QueryReceiveHash(PVOID buffer, ULONG length, PULONG written)
{
    *written = 0;
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if (configuration == NULL || !configuration->IsRssEnabled() || m_rxScalingActive != RxScalingMode::RxHash) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const ULONG size = GetReceiveHashQuerySize();
    if (buffer == NULL || length < size) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NDIS_RECEIVE_HASH_PARAMETERS answer = m_defaultParams.ReceiveHash;
    answer.Flags &= NDIS_RECEIVE_HASH_FLAG_ENABLE_HASH;
    answer.HashSecretKeySize = static_cast<USHORT>(size - sizeof(answer));
    answer.HashSecretKeyOffset = sizeof(answer);
    PUCHAR out = static_cast<PUCHAR>(buffer);
    RtlCopyMemory(out, &answer, sizeof(answer));
    RtlCopyMemory(out + sizeof(answer), m_defaultParams.HashSecretKey, answer.HashSecretKeySize);
    *written = size;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ReceiveSideScaling::SetReceiveHash(const NDIS_RECEIVE_HASH_PARAMETERS* parameters, ULONG length)
{
    const ReceiveSideScalingConfiguration* configuration = m_adapter->RssConfiguration;
    if (configuration == NULL || !configuration->IsRssEnabled() || configuration->GetReceiveScalingMode() != 1) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    const DefinedValue<ULONG> defaultVPort;
    const BOOLEAN hashInfoChanged =
        (parameters->Flags & NDIS_RECEIVE_HASH_FLAG_HASH_INFO_UNCHANGED) == 0 ? TRUE : FALSE;
    const BOOLEAN keyChanged = (parameters->Flags & NDIS_RECEIVE_HASH_FLAG_HASH_KEY_UNCHANGED) == 0 ? TRUE : FALSE;
    if (hashInfoChanged) {
        const ULONG function = parameters->HashInformation & NDIS_HASH_FUNCTION_MASK;
        if (function == 0) {
            ClearIndirectionTable(defaultVPort);
            SetHashKey(FALSE, defaultVPort);
            m_rxScalingActive = RxScalingMode::NotConfigured;
            return NDIS_STATUS_SUCCESS;
        }
        if (!IsHashInformationValid(parameters->HashInformation)) {
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    const ULONG key = parameters->HashSecretKeySize;
    if (length < key + sizeof(NDIS_RECEIVE_HASH_PARAMETERS) || key > RssParameters::kSecretKeySize ||
        !LiesInside(parameters->HashSecretKeyOffset, key, length)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "RSS: receive-hash key (%u, %u) outside the %u-byte buffer or too long",
                  parameters->HashSecretKeyOffset, key, length);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const UCHAR* keyBytes = reinterpret_cast<const UCHAR*>(parameters) + parameters->HashSecretKeyOffset;
    NDIS_RECEIVE_HASH_PARAMETERS& stored = m_defaultParams.ReceiveHash;
    stored.Header = parameters->Header;
    stored.Flags = parameters->Flags;
    if (hashInfoChanged) {
        stored.HashInformation = parameters->HashInformation;
    }
    if (keyChanged) {
        RtlZeroMemory(m_defaultParams.HashSecretKey, sizeof(m_defaultParams.HashSecretKey));
        stored.HashSecretKeySize = static_cast<USHORT>(key);
        RtlCopyMemory(m_defaultParams.HashSecretKey, keyBytes, key);
    }
    if (configuration->IsPreconfigRxHash()) {
        // The saved copy keeps what the request leaves unchanged.
        UCHAR savedKey[RssParameters::kSecretKeySize];
        RtlCopyMemory(savedKey, keyChanged ? keyBytes : g_savedReceiveHash.HashSecretKey,
                      keyChanged ? key : sizeof(savedKey));
        const USHORT savedKeySize = keyChanged ? static_cast<USHORT>(key) : g_savedReceiveHash.HashSecretKeySize;
        const ULONG savedHashInformation =
            hashInfoChanged ? parameters->HashInformation : g_savedReceiveHash.HashInformation;
        if (!g_savedReceiveHash.TryStore(savedHashInformation, savedKey, savedKeySize)) {
            QEL_TRACE(TRACE_LEVEL_INFORMATION, "RSS: saved receive hash busy, not updated");
        }
    }
    return EnterReceiveHashMode();
}
