// The adapter's header-data split settings. The keywords are not read by
// the driver yet: header-data split is off.
#pragma once

#include <ndis.h>

class AdapterContext;

class HeaderDataSplitConfiguration {
public:
    // The header buffer size of a split queue until the keywords set it.
    static constexpr ULONG kDefaultHeaderBufferSize = 256;

    explicit HeaderDataSplitConfiguration(AdapterContext* adapter)
        : m_adapter(adapter), m_headerDataSplit(0), m_descriptorType2(0), m_headerSplitMode(0),
          m_headerBufferSize(kDefaultHeaderBufferSize)
    {
    }
    virtual ~HeaderDataSplitConfiguration() = default;

    HeaderDataSplitConfiguration(const HeaderDataSplitConfiguration&) = delete;
    HeaderDataSplitConfiguration& operator=(const HeaderDataSplitConfiguration&) = delete;

    void Validate() {}
    void FillAttributes(PVOID hardwareAssistAttributes, PVOID headerSplitAttributes) {}
    void StoreCurrentConfig(PVOID headerSplitAttributes) {}
    // The current "*HeaderDataSplit" value (0 or 1).
    ULONG GetHeaderDataSplit() const { return m_headerDataSplit; }
    // What the receive queue context of a split queue takes: descriptor
    // type 2 (else 1), the split mode (0 to 3) and the header buffer size
    // in bytes.
    BOOLEAN UsesDescriptorType2() const { return m_descriptorType2 != 0 ? TRUE : FALSE; }
    ULONG GetHeaderSplitMode() const { return m_headerSplitMode; }
    ULONG GetHeaderBufferSize() const { return m_headerBufferSize; }

protected:
    AdapterContext* m_adapter;
    ULONG m_headerDataSplit;
    UCHAR m_descriptorType2;
    ULONG m_headerSplitMode;
    ULONG m_headerBufferSize;
};
