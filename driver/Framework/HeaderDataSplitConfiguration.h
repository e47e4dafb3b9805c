// The adapter's header-data split settings. The keywords are not read by
// the driver yet: header-data split is off.
#pragma once

#include <ndis.h>

class AdapterContext;

class HeaderDataSplitConfiguration {
public:
    explicit HeaderDataSplitConfiguration(AdapterContext* adapter) : m_adapter(adapter), m_headerDataSplit(0) {}
    virtual ~HeaderDataSplitConfiguration() = default;

    HeaderDataSplitConfiguration(const HeaderDataSplitConfiguration&) = delete;
    HeaderDataSplitConfiguration& operator=(const HeaderDataSplitConfiguration&) = delete;

    void Validate() {}
    void FillAttributes(PVOID hardwareAssistAttributes, PVOID headerSplitAttributes) {}
    void StoreCurrentConfig(PVOID headerSplitAttributes) {}
    // The current "*HeaderDataSplit" value (0 or 1).
    ULONG GetHeaderDataSplit() const { return m_headerDataSplit; }

protected:
    AdapterContext* m_adapter;
    ULONG m_headerDataSplit;
};
