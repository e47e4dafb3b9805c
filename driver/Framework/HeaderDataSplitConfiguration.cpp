/*
 * Reads the split keywords when the object is built and derives the header size and buffer pad
 * from them. Validate may later force split on for legacy VM queues, while the header area and the
 * header size check compare the derived size with the stored NDIS configuration. That
 * configuration starts zeroed apart from its header.
 */
#include "HeaderDataSplitConfiguration.h"

#include "AdapterContext.h"
#include "KorvuMessages.h"
#include "Message.h"
#include "ReadRegKey.h"
#include "VmqConfiguration.h"

HeaderDataSplitConfiguration::HeaderDataSplitConfiguration(AdapterContext* adapter)
    : m_adapter(adapter), m_ndisEnabled(FALSE), m_headerSize(0), m_maxHeaderArea(0), m_bufferPad(0)
{
    // Zeroed backfill and maximum header sizes make GetMaxHeaderArea return the header size and
    // let CheckHeaderSize succeed as long as nothing else is stored.
    RtlZeroMemory(&m_currentConfig, sizeof(m_currentConfig));
    m_currentConfig.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    m_currentConfig.Header.Revision = NDIS_HD_SPLIT_CURRENT_CONFIG_REVISION_1;
    m_currentConfig.Header.Size = NDIS_SIZEOF_HD_SPLIT_CURRENT_CONFIG_REVISION_1;

    ConfigurationEnvironment* environment = adapter != NULL ? adapter->GetConfigurationEnvironment() : NULL;
    const NDIS_HANDLE config = adapter != NULL ? adapter->GetConfigurationHandle() : NULL;
    ReadRegKeyU32(&m_headerDataSplit, environment, config, "*HeaderDataSplit", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_splitSize, environment, config, "HDSplitSize", 128, 960, kDefaultHeaderBufferSize, FALSE, FALSE);
    ReadRegKeyU8(&m_splitAlways, environment, config, "HDSplitAlways", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_splitLocation, environment, config, "HDSplitLocation", 0, 3, 2, FALSE, FALSE);
    ReadRegKeyU32(&m_splitBufferPad, environment, config, "HDSplitBufferPad", 0, 2, 2, FALSE, FALSE);
    // A copy: changing m_splitSize later would alter GetHeaderBufferSize but not GetHeaderSize.
    m_headerSize = m_splitSize.currentValue;
    // Keeps only the bit of value 2, so a keyword of 0 or 1 gives 0 and 2 gives 2.
    m_bufferPad = m_splitBufferPad.currentValue & 2;
}

void HeaderDataSplitConfiguration::Validate()
{
    if (m_adapter != NULL && m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqActiveLegacy()) {
        // Overwrites whatever was read, so a Disable meant to last has to come after Validate.
        m_headerDataSplit.currentValue = 1;
    }
}

ULONG HeaderDataSplitConfiguration::GetMaxHeaderArea()
{
    const ULONG backfill = m_currentConfig.BackfillSize;
    // With a backfill of 200 and a header size of 128 the area is 200; with no backfill it is 128.
    m_maxHeaderArea = backfill > m_headerSize ? backfill : m_headerSize;
    return m_maxHeaderArea;
}

NTSTATUS HeaderDataSplitConfiguration::CheckHeaderSize()
{
    // Equal sizes pass: 128 holds a maximum of 128 but fails against 129.
    if (m_headerSize >= m_currentConfig.MaxHeaderSize) {
        return STATUS_SUCCESS;
    }
    if (m_adapter != NULL && m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_RESOURCE_POOL_FAILED));
    }
    return STATUS_UNSUCCESSFUL;
}

void HeaderDataSplitConfiguration::FillAttributes(NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes)
{
    if (!IsNdisHeaderDataSplitSupported() || attributes == NULL) {
        return;
    }
    // No product offers NDIS header-data split: the attributes it would
    // register are not part of the driver.
    if (m_adapter != NULL) {
        m_adapter->TraceStandIn("HeaderDataSplitConfiguration::FillAttributes");
    }
}

void HeaderDataSplitConfiguration::StoreCurrentConfig(
    const NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES* attributes)
{
    if (!IsNdisHeaderDataSplitSupported() || attributes == NULL) {
        return;
    }
    if (m_adapter != NULL) {
        m_adapter->TraceStandIn("HeaderDataSplitConfiguration::StoreCurrentConfig");
    }
}
