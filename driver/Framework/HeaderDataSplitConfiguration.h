// The adapter's header-data split settings: the split keywords, read once
// when the object is built, the header size and header area of a split
// queue, the values the receive queue context takes, and the NDIS
// header-data split configuration the request component answers with.
#pragma once

#include <ndis.h>

#include "RegKeyValue.h"

class AdapterContext;

class HeaderDataSplitConfiguration {
public:
    // The "HDSplitSize" default: the header buffer size of a split queue.
    static constexpr ULONG kDefaultHeaderBufferSize = 128;

    explicit HeaderDataSplitConfiguration(AdapterContext* adapter);
    virtual ~HeaderDataSplitConfiguration() = default;

    HeaderDataSplitConfiguration(const HeaderDataSplitConfiguration&) = delete;
    HeaderDataSplitConfiguration& operator=(const HeaderDataSplitConfiguration&) = delete;

    // With legacy VM queues active header-data split is in force, whatever
    // "*HeaderDataSplit" says (the coalescing check may turn it off again).
    void Validate();
    // Header-data split off (the coalescing check).
    void Disable() { m_headerDataSplit.currentValue = 0; }

    // Whether the adapter offers NDIS header-data split; no product does,
    // so no NDIS header-data split attributes are registered and no NDIS
    // configuration is stored.
    virtual BOOLEAN IsNdisHeaderDataSplitSupported() const { return FALSE; }
    void FillAttributes(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes);
    void StoreCurrentConfig(const NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes);

    // The current "*HeaderDataSplit" value (0 or 1).
    ULONG GetHeaderDataSplit() const { return m_headerDataSplit.currentValue; }
    ULONG GetHeaderSize() const { return m_headerSize; }
    // The larger of the stored backfill size and the header size; also kept.
    ULONG GetMaxHeaderArea();
    // STATUS_SUCCESS when the header size holds the stored maximum header
    // size; else event 0xE004002D and STATUS_UNSUCCESSFUL.
    NTSTATUS CheckHeaderSize();
    // The kept "HDSplitBufferPad": 0 or 2.
    ULONG GetRegKeyBufferPad() const { return m_bufferPad; }
    // What the receive queue context of a split queue takes: descriptor
    // type 2 ("HDSplitAlways", else 1), the split location (0 to 3) and the
    // header buffer size in bytes ("HDSplitSize").
    BOOLEAN UsesDescriptorType2() const { return m_splitAlways.currentValue != 0 ? TRUE : FALSE; }
    ULONG GetHeaderSplitMode() const { return m_splitLocation.currentValue; }
    ULONG GetHeaderBufferSize() const { return m_splitSize.currentValue; }

    // The header-data split OIDs.
    void SetCombineFlags(ULONG flags) { m_currentConfig.HDSplitCombineFlags = flags; }
    const NDIS_HD_SPLIT_CURRENT_CONFIG* GetCurrentConfig() const { return &m_currentConfig; }

protected:
    AdapterContext* m_adapter;
    BOOLEAN m_ndisEnabled;
    ULONG m_headerSize;
    ULONG m_maxHeaderArea;
    NDIS_HD_SPLIT_CURRENT_CONFIG m_currentConfig;
    RegKeyValueU32 m_headerDataSplit;  // "*HeaderDataSplit"
    RegKeyValueU32 m_splitSize;        // "HDSplitSize"
    RegKeyValueU8 m_splitAlways;       // "HDSplitAlways"
    RegKeyValueU32 m_splitLocation;    // "HDSplitLocation"
    RegKeyValueU32 m_splitBufferPad;   // "HDSplitBufferPad"
    ULONG m_bufferPad;                 // "HDSplitBufferPad" AND 2
};
