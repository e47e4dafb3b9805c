// The adapter's receive-side scaling component: the RSS state of the default
// vPort, the scaling mode the adapter is in, the sequences that push hash
// types, hash key and lookup table into the device, the turning of a
// processor indirection table into a queue table with the steering of every
// queue to its processor, and the receive hash of every indicated list.
//
// The product RSS object (ReceiveSideScalingQel) overrides the operations
// that touch the device; the framework decides what to program and when.
// A VSI keeps its own RssParameters block (VirtualStationInterfaceData).
#pragma once

#include <ndis.h>

#include "CpuNumber.h"
#include "DefinedValue.h"
#include "RssParameters.h"

class AdapterContext;
class ReceiveData;
struct RxBuffer;
class VirtualStationInterfaceData;

// The scaling mode the adapter is in.
enum class RxScalingMode : ULONG {
    NotConfigured = 0,
    RxHash = 1,
    Rss = 2,
};

// Pool tags of the RSS buffers.
constexpr ULONG kRssCpuToQueueTag = 0x7152764B;  // "KvRq"
constexpr ULONG kRssTableTag = 0x7452764B;       // "KvRt"
constexpr ULONG kRssWorkTag = 0x7752764B;        // "KvRw": the working arrays of an assignment
constexpr ULONG kRssLutTag = 0x6C52764B;         // "KvRl": a lookup table being sent

// Zeroed non-paged pool for the RSS buffers.
PVOID RssAllocatePool(SIZE_T bytes, ULONG tag);

// The receive-hash parameters last accepted while "PreconfigRxHash" is on,
// one record for the driver (it survives adapter halts). Guarded by its busy
// flag alone: a writer that finds it taken leaves the copy unchanged.
struct SavedReceiveHash {
    ULONG HashInformation;
    USHORT HashSecretKeySize;
    UCHAR HashSecretKey[RssParameters::kSecretKeySize];
    volatile LONG Busy;

    // Stores the copy unless another writer holds the flag; TRUE when stored.
    BOOLEAN TryStore(ULONG hashInformation, const UCHAR* key, USHORT keySize);
    // Copies the record into the block's receive-hash parameters and key;
    // FALSE when another writer holds the flag.
    BOOLEAN TryLoad(RssParameters* params);
};
extern SavedReceiveHash g_savedReceiveHash;

// The RSS processor set NDIS reports (NdisGetRssProcessorInformation),
// copied for one request: the entry method and the parameters set each read
// their own.
class RssProcessorSet {
public:
    RssProcessorSet() : m_info(NULL), m_size(0) {}
    ~RssProcessorSet();
    RssProcessorSet(const RssProcessorSet&) = delete;
    RssProcessorSet& operator=(const RssProcessorSet&) = delete;

    // FALSE, with nothing kept, when NDIS cannot report the set or no
    // memory is left: the request is then refused, never served with a
    // guess.
    BOOLEAN Read(NDIS_HANDLE miniportHandle);
    BOOLEAN Contains(const PROCESSOR_NUMBER& processor) const;

private:
    PNDIS_RSS_PROCESSOR_INFO m_info;
    SIZE_T m_size;
};

class ReceiveSideScaling {
public:
    // The queue steering of an applied table and of the legacy vPort steering.
    static constexpr ULONG kSteerRssQueue = 2;
    static constexpr ULONG kSteerLegacyVPortQueue = 3;

    explicit ReceiveSideScaling(AdapterContext* adapter)
        : m_adapter(adapter),
          m_rxScalingActive(RxScalingMode::NotConfigured),
          m_defaultParams(),
          m_numActiveProcessors(0),
          m_noHashPackets(0),
          m_v2FirstRequestSeen(0),
          m_pending(0)
    {
    }
    // Slot 0: frees the default block's buffers.
    virtual ~ReceiveSideScaling();

    ReceiveSideScaling(const ReceiveSideScaling&) = delete;
    ReceiveSideScaling& operator=(const ReceiveSideScaling&) = delete;

    // ---- operations of the product RSS object, in slot order
    // 1: the two table sizes of the default block.
    virtual void InitializeTableSizes() {}
    // 2: the default hash fields of a new vPort.
    virtual NTSTATUS SetDefaultHashConfig(DefinedValue<ULONG> vPortId) { return STATUS_SUCCESS; }
    // 3: a query without caller.
    virtual ULONG QueryFirst() { return Required(0u); }
    // 4: the size of a vPort's own table.
    virtual ULONG GetVPortIndirectionTableSize() { return Required(0u); }
    // 5: a query without caller.
    virtual ULONG QuerySecond() { return Required(0u); }
    // 6: TRUE while vPort tables take the legacy steering.
    virtual BOOLEAN IsLegacyRssMode() { return TRUE; }
    // 7: told after the key was programmed.
    virtual void OnHashKeyProgrammed(DefinedValue<ULONG> vPortId) { Required(0); }
    // 8: the hash types into the device.
    virtual void SetHashTypes(ULONG hashInformation, BOOLEAN fromRss, DefinedValue<ULONG> vPortId) { Required(0); }
    // 9: an all-zero lookup table.
    virtual void ClearIndirectionTable(DefinedValue<ULONG> vPortId) { Required(0); }
    // 10: the stored key (or zeros) into the device.
    virtual NTSTATUS SetHashKey(BOOLEAN useStoredKey, DefinedValue<ULONG> vPortId)
    {
        return Required(STATUS_NOT_SUPPORTED);
    }
    // 11: an operation without caller.
    virtual void Unused() { Required(0); }
    // 12: the lookup table from the hash-to-queue table.
    virtual void ProgramIndirectionTable(DefinedValue<ULONG> vPortId) { Required(0); }
    // 13: a lookup table spreading the VSI's queues.
    virtual void ProgramDefaultIndirectionTable(DefinedValue<ULONG> vPortId) { Required(0); }
    // 14: a lookup table spreading the RSS queues.
    virtual NTSTATUS ProgramPortIndirectionTable(DefinedValue<ULONG> vPortId) { return Required(STATUS_NOT_SUPPORTED); }
    // 15: the hash of one received packet: TRUE with its value and NDIS hash
    // type; FALSE when the packet has none usable.
    virtual BOOLEAN GetPacketHash(const RxBuffer* buffer, PULONG value, PULONG second, PULONG type)
    {
        return Required(FALSE);
    }

    // ---- state
    // The default block's CPU-to-queue bytes; STATUS_INSUFFICIENT_RESOURCES
    // when they cannot be allocated.
    NTSTATUS Initialize();
    // Adapter halt: the default block's buffers, mode NotConfigured.
    void ReleaseResources();
    // Restart and reset: the device programmed again from the stored state.
    void RestoreConfiguration();
    // From NDIS 6.60 the block of the VSI of a defined vPort id (the main
    // VSI's when none has it); otherwise the default block.
    RssParameters* GetRssParams(DefinedValue<ULONG> vPortId);
    // The vPort table size (second) or the default table size.
    ULONG GetMaxIndirectionTableSize(BOOLEAN second);
    // The RSS queues of the vPort (undefined: the configuration's count).
    ULONG GetQueueCount(DefinedValue<ULONG> vPortId);
    // Frees both buffers of a block, the superseded tables too, and forgets
    // its table.
    void FreeRssParams(RssParameters* params);
    // CPU-to-queue bytes (0x7F each) when the block has none; then a table
    // buffer whose halves hold at least `capacity` bytes. A superseded
    // buffer is kept until the block is freed: the send path reads the
    // tables without a lock. FALSE when an allocation fails (the old table
    // buffer stays).
    BOOLEAN EnsureTableBuffers(RssParameters* params, ULONG capacity);
    // One element per active processor, every byte the fill value, into an
    // empty destination; FALSE (a failed check) for a bad request or when
    // the allocation fails.
    BOOLEAN AllocatePerProcessorArray(PUCHAR* destination, ULONG elementSize, UCHAR fill);
    // ("*RSS" or RSS on host vPorts) and "ReceiveScalingMode" 2.
    BOOLEAN IsRssSupported();

    // ---- programming sequences
    // Hash types, lookup table and key of the vPort from its stored
    // parameters; with honour the UNCHANGED flags of the stored parameters
    // skip their part.
    void ProgramHardware(BOOLEAN honour, BOOLEAN rssV2, DefinedValue<ULONG> vPortId);
    void ApplyParametersV2(DefinedValue<ULONG> vPortId);
    void ProgramReceiveHash(BOOLEAN honour);
    NTSTATUS EnterReceiveHashMode();
    // The saved receive-hash parameters into the default block.
    void RestoreSavedReceiveHash();
    // A non-zero default key for a request that changes the table and not
    // the key, when "SecretKeyInitNonZero" asks for it.
    void InitializeDefaultKey(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, DefinedValue<ULONG> vPortId,
                              RssParameters* params);

    // ---- requests
    // The 20-byte capabilities record (20 zero bytes and
    // NDIS_STATUS_NOT_SUPPORTED without RSS or in the firmware's limited
    // mode).
    NDIS_STATUS QueryCapabilities(PNDIS_RECEIVE_SCALE_CAPABILITIES capabilities);
    // The bytes a parameters query of the vPort writes: header, table, key.
    ULONG GetParametersQuerySize(DefinedValue<ULONG> vPortId);
    // The stored parameters of the vPort into `buffer` (`length` bytes, at
    // least GetParametersQuerySize); the bytes written.
    NDIS_STATUS QueryParameters(PVOID buffer, ULONG length, DefinedValue<ULONG> vPortId, PULONG written);
    // A set of NDIS_RECEIVE_SCALE_PARAMETERS of `length` bytes (at least its
    // header) from a caller.
    NDIS_STATUS SetParameters(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, ULONG length,
                              DefinedValue<ULONG> vPortId);
    // The bytes a receive-hash query writes: the record and its key.
    ULONG GetReceiveHashQuerySize() const
    {
        return sizeof(NDIS_RECEIVE_HASH_PARAMETERS) + KeySize(m_defaultParams.ReceiveHash.HashSecretKeySize);
    }
    NDIS_STATUS QueryReceiveHash(PVOID buffer, ULONG length, PULONG written);
    NDIS_STATUS SetReceiveHash(const NDIS_RECEIVE_HASH_PARAMETERS* parameters, ULONG length);
    // The header size of a parameters record by its revision: 28, 40 or 44.
    static ULONG ParametersHeaderSize(UCHAR revision);
    // TRUE when the hash function is Toeplitz and the hash types are
    // non-empty and accepted at the running NDIS version.
    static BOOLEAN IsHashInformationValid(ULONG hashInformation);
    // TRUE when [offset, offset + size) lies inside `length` bytes; no sum
    // of the caller's numbers can wrap.
    static BOOLEAN LiesInside(ULONG offset, ULONG size, ULONG length)
    {
        return offset <= length && size <= length - offset ? TRUE : FALSE;
    }
    BOOLEAN HandleRssDisable(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS* parameters,
                             DefinedValue<ULONG> vPortId, VirtualStationInterfaceData* vsi);
    BOOLEAN ValidateParameters(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, ULONG length);
    NTSTATUS StoreParameters(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, DefinedValue<ULONG> vPortId,
                             RssParameters* params);
    void StoreIndirectionTable(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, RssParameters* params);
    void StoreHashKey(const NDIS_RECEIVE_SCALE_PARAMETERS* parameters, RssParameters* params);
    NTSTATUS CommitParameters(PNDIS_OID_REQUEST request, DefinedValue<ULONG> vPortId, RssParameters* params,
                              VirtualStationInterfaceData* vsi);
    NTSTATUS ApplyParameters(DefinedValue<ULONG> vPortId, BOOLEAN replay);
    // The processor of the stored table's entry 0 (a processor index for
    // revision 1); undefined for an empty table.
    static CpuNumber TableEntryZeroProcessor(const RssParameters& params);

    // ---- RSSv2: the per-vPort parameters set and the indirection-entry
    // method. The vPort fields both change (RSS flag, processors, entry and
    // queue counts) are read and written under the VSI's pending-RSS-list
    // spin lock: the method runs without the request lock, at DISPATCH_LEVEL
    // too. The lock is never held across steering or firmware commands.
    NDIS_STATUS HandleSetParametersV2(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                      ULONG length, DefinedValue<ULONG> vPortId);
    // `parameters` is the request's checked copy (with the flags the driver
    // adds); `bytes` the caller's buffer of `length` bytes, which holds the
    // key and the table bytes after the record.
    NDIS_STATUS SetParametersV2(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                const UCHAR* bytes, ULONG length, DefinedValue<ULONG> vPortId,
                                VirtualStationInterfaceData* vsi);
    NDIS_STATUS ValidateParametersV2(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                     ULONG length, DefinedValue<ULONG> vPortId, VirtualStationInterfaceData* vsi);
    NDIS_STATUS ValidateVPortProcessors(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                        VirtualStationInterfaceData* vsi);
    NDIS_STATUS SetVPortQueueCount(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, DefinedValue<ULONG> vPortId,
                                   VirtualStationInterfaceData* vsi);
    static BOOLEAN IsHashInformationValidV2(ULONG hashInformation);
    NDIS_STATUS DisableVPortRss(PNDIS_OID_REQUEST request, DefinedValue<ULONG> vPortId,
                                VirtualStationInterfaceData* vsi);
    NTSTATUS CommitParametersV2(PNDIS_OID_REQUEST request, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                const UCHAR* bytes, ULONG length, DefinedValue<ULONG> vPortId,
                                VirtualStationInterfaceData* vsi, RssParameters* params);
    BOOLEAN StoreParametersV2(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, RssParameters* params);
    void CopyV2TableBytes(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, const UCHAR* bytes, ULONG length,
                          RssParameters* params);
    void StoreHashKeyV2(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters, const UCHAR* bytes, RssParameters* params);
    NTSTATUS AssignVPortQueueVectors(const NDIS_RECEIVE_SCALE_PARAMETERS_V2* parameters,
                                     VirtualStationInterfaceData* vsi);
    // The entries kept while the vPort's RSS was off, validated again and
    // applied; each record is freed.
    void ReplayDeferredEntries(PNDIS_OID_REQUEST request, VirtualStationInterfaceData* vsi);

    // The indirection-entry method over its caller's buffer of `length`
    // bytes; the entries carry their outcome.
    NDIS_STATUS SetIndirectionTableEntries(PNDIS_OID_REQUEST request, PVOID buffer, ULONG length);
    BOOLEAN RejectEntriesAtDispatch(PNDIS_RSS_SET_INDIRECTION_ENTRY entries, ULONG count);
    BOOLEAN ValidateIndirectionEntry(PNDIS_OID_REQUEST request, ULONG entryCount, NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                     const RssProcessorSet& rssProcessors);
    BOOLEAN ValidateProcessorEntry(ULONG entryCount, NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                   VirtualStationInterfaceData* vsi, BOOLEAN inSet);
    BOOLEAN ValidateEntryZeroMove(PNDIS_OID_REQUEST request, ULONG entryCount, NDIS_RSS_SET_INDIRECTION_ENTRY* entry,
                                  VirtualStationInterfaceData* vsi);
    // One entry applied (replay: a deferred entry after RSS came on); the
    // steering's answer becomes its EntryStatus.
    void ApplyIndirectionEntry(PNDIS_OID_REQUEST request, NDIS_RSS_SET_INDIRECTION_ENTRY* entry, BOOLEAN replay);
    // The first failure of the entries written into every one of them.
    static void PropagateEntryStatus(PNDIS_RSS_SET_INDIRECTION_ENTRY entries, ULONG count);
    // TRUE when the processor is one of the set.
    static BOOLEAN IsRssProcessor(const RssProcessorSet& rssProcessors, const PROCESSOR_NUMBER& processor)
    {
        return rssProcessors.Contains(processor);
    }
    // NDIS_STATUS_NO_QUEUES and NDIS_STATUS_INVALID_DATA, or
    // NDIS_STATUS_INVALID_DEVICE_REQUEST in the legacy RSS mode.
    NDIS_STATUS NoQueuesStatus()
    {
        return IsLegacyRssMode() ? NDIS_STATUS_INVALID_DEVICE_REQUEST : NDIS_STATUS_NO_QUEUES;
    }
    NDIS_STATUS InvalidDataStatus()
    {
        return IsLegacyRssMode() ? NDIS_STATUS_INVALID_DEVICE_REQUEST : NDIS_STATUS_INVALID_DATA;
    }

    // ---- processor and queue assignment
    // The stored table of the vPort turned into CPU-to-queue and
    // hash-to-queue bytes, and every queue steered to its processor.
    NTSTATUS ApplyIndirectionTable(DefinedValue<ULONG> vPortId);
    // `table` holds `entries` processor indexes (one byte each) or
    // PROCESSOR_NUMBERs.
    NTSTATUS AssignCpusToQueues(PUCHAR table, ULONG entries, PUCHAR cpuToQueue, ULONG processors, PUCHAR hashToQueue,
                                DefinedValue<ULONG> vPortId);
    NTSTATUS AssignCpusToQueues(PROCESSOR_NUMBER* table, ULONG entries, PUCHAR cpuToQueue, ULONG processors,
                                PUCHAR hashToQueue, DefinedValue<ULONG> vPortId);
    void SteerVPortQueuesLegacy(DefinedValue<ULONG> vPortId, RssParameters* params);
    // The steps of an assignment, in calling order.
    // The assignment passes, shared by both table forms: `indexes` holds the
    // processor index of every entry (each below `processors`), normalized
    // on return.
    NTSTATUS AssignIndexes(ULONG* indexes, ULONG entries, PUCHAR cpuToQueue, ULONG processors, PUCHAR hashToQueue,
                           DefinedValue<ULONG> vPortId);
    ULONG CollectRssCpus(const UCHAR* mark, ULONG processors, ULONG* rssCpus);
    ULONG CompleteRssCpus(ULONG* rssCpus, ULONG count, ULONG processors, ULONG numRssQueues);
    void KeepReusableAssignments(const ULONG* rssCpus, ULONG count, ULONG numRssQueues, const UCHAR* oldCpuToQueue,
                                 PUCHAR cpuToQueue, ULONG vsiQueues);
    void AssignQueuesToFreeCpus(const ULONG* rssCpus, ULONG count, PUCHAR cpuToQueue, ULONG processors,
                                DefinedValue<ULONG> vPortId);
    void NormalizeHashToCpuTable(ULONG* indexes, ULONG entries, const ULONG* rssCpus, ULONG count, ULONG numRssQueues);
    void BuildHashToQueueTable(const ULONG* indexes, ULONG entries, const UCHAR* cpuToQueue, ULONG processors,
                               PUCHAR hashToQueue);

    // Diagnostics: a table as rows of cells.
    static void TraceTable(const CHAR* title, const UCHAR* table, ULONG entries);
    static void TraceTable(const CHAR* title, const PROCESSOR_NUMBER* table, ULONG entries);

    // ---- receive path
    // The hash value and hash information of a received list: none while
    // the mode is NotConfigured, else the product's decoding of the packet.
    void FillReceiveHash(const RxBuffer* buffer, PNET_BUFFER_LIST netBufferList)
    {
        NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashValue) = NULL;
        NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashInfo) = NULL;
        if (m_rxScalingActive == RxScalingMode::NotConfigured || buffer == NULL) {
            return;
        }
        FillDeviceHash(buffer, netBufferList);
    }
    // The receive-scale capabilities for the negotiated NDIS version.
    BOOLEAN FillCapabilities(PNDIS_RECEIVE_SCALE_CAPABILITIES capabilities);

    RxScalingMode GetScalingMode() const { return m_rxScalingActive; }
    void SetScalingMode(RxScalingMode mode) { m_rxScalingActive = mode; }
    ULONG GetNumActiveProcessors() const { return m_numActiveProcessors; }
    ULONG64 GetNoHashPackets() const { return m_noHashPackets; }
    BOOLEAN IsV2FirstRequestSeen() const { return m_v2FirstRequestSeen; }
    void SetV2FirstRequestSeen(BOOLEAN seen) { m_v2FirstRequestSeen = seen ? TRUE : FALSE; }

    // The pending flag CreateSwitch clears.
    UCHAR GetPending() const { return m_pending; }
    void SetPending(UCHAR pending) { m_pending = pending; }

protected:
    static void ReportRequired();
    template <class T>
    static T Required(T value)
    {
        ReportRequired();
        return value;
    }
    void FillDeviceHash(const RxBuffer* buffer, PNET_BUFFER_LIST netBufferList);
    // The VSI of a vPort: a defined id's VSI (the main VSI when none has
    // it), the main VSI for an undefined id; null without VSI management.
    VirtualStationInterfaceData* VsiOfVPort(DefinedValue<ULONG> vPortId);
    // The receive queues of the VSI of a vPort.
    ULONG CountVsiRxQueues(DefinedValue<ULONG> vPortId);

    AdapterContext* m_adapter;

public:
    RxScalingMode m_rxScalingActive;

protected:
    RssParameters m_defaultParams;
    ULONG m_numActiveProcessors;
    ULONG64 m_noHashPackets;
    UCHAR m_v2FirstRequestSeen;
    UCHAR m_pending;

    static ULONG KeySize(USHORT size) { return size <= RssParameters::kSecretKeySize ? size : 0; }
};
