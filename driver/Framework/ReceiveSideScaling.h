// The adapter's receive-side scaling component. The product RSS object
// (ReceiveSideScalingQel) sets the table sizes and the default hashing.
//
// So far it keeps the default vPort's RSS block with its CPU-to-queue bytes,
// which the first interrupt mapping fills; the RSS requests, the
// capabilities and the programming of the device are not built yet.
#pragma once

#include <ndis.h>

#include "DefinedValue.h"
#include "RssParameters.h"

class AdapterContext;
class ReceiveData;

// The scaling mode the adapter is in.
enum class RxScalingMode : ULONG {
    NotConfigured = 0,
    RxHash = 1,
    Rss = 2,
};

// Pool tags of the RSS buffers.
constexpr ULONG kRssCpuToQueueTag = 0x7152764B;  // "KvRq"
constexpr ULONG kRssTableTag = 0x7452764B;       // "KvRt"

class ReceiveSideScaling {
public:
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
    // Frees the default block's buffers.
    virtual ~ReceiveSideScaling();

    ReceiveSideScaling(const ReceiveSideScaling&) = delete;
    ReceiveSideScaling& operator=(const ReceiveSideScaling&) = delete;

    // ---- operations of the product RSS object
    virtual void InitializeTableSizes() {}
    // TRUE below NDIS 6.80.
    virtual BOOLEAN IsLegacyRssMode() { return FALSE; }
    virtual NTSTATUS SetDefaultHashConfig(ULONG vPortId, BOOLEAN isDefault) { return STATUS_NOT_SUPPORTED; }

    // The default block's CPU-to-queue bytes; STATUS_INSUFFICIENT_RESOURCES
    // when they cannot be allocated.
    NTSTATUS Initialize();
    void ReleaseResources() {}
    void RestoreConfiguration() {}
    BOOLEAN FillCapabilities(PVOID capabilities) { return FALSE; }
    // The default block (the VSIs' own blocks come with the VSIs).
    RssParameters* GetRssParams(DefinedValue<ULONG> vPortId) { return &m_defaultParams; }
    // Frees both buffers of a block.
    void FreeRssParams(RssParameters* params);
    // CPU-to-queue bytes (0x7F each) when the block has none; then a table
    // buffer of 2 x capacity when the current half is smaller. FALSE when an
    // allocation fails (the old table buffer stays).
    BOOLEAN EnsureTableBuffers(RssParameters* params, ULONG capacity);
    // One element per active processor, every byte the fill value, into an
    // empty destination; FALSE (a failed check) for a bad request or when
    // the allocation fails.
    BOOLEAN AllocatePerProcessorArray(PUCHAR* destination, ULONG elementSize, UCHAR fill);

    RxScalingMode GetScalingMode() const { return m_rxScalingActive; }
    // The hash value and hash information of a received list. The device's
    // hash is not read yet: the list carries none.
    void FillReceiveHash(ReceiveData* queue, PNET_BUFFER_LIST netBufferList)
    {
        NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashValue) = NULL;
        NET_BUFFER_LIST_INFO(netBufferList, NetBufferListHashInfo) = NULL;
    }
    ULONG GetNumActiveProcessors() const { return m_numActiveProcessors; }

    // The pending flag CreateSwitch clears.
    UCHAR GetPending() const { return m_pending; }
    void SetPending(UCHAR pending) { m_pending = pending; }

protected:
    AdapterContext* m_adapter;

public:
    RxScalingMode m_rxScalingActive;

protected:
    RssParameters m_defaultParams;
    ULONG m_numActiveProcessors;
    ULONG64 m_noHashPackets;
    UCHAR m_v2FirstRequestSeen;
    UCHAR m_pending;
};
