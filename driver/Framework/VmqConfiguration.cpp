#include "VmqConfiguration.h"

#include "ReadRegKey.h"

VmqConfiguration::VmqConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                                   SingleRootIoVirtualizationConfiguration* sriov)
    : m_adapter(adapter), m_configHandle(configHandle), m_sriov(sriov)
{
    ReadRegKeyU32(&m_vmq, adapter, configHandle, "*VMQ", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_vmqVlanFiltering, adapter, configHandle, "*VMQVlanFiltering", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_rssOrVmqPreference, adapter, configHandle, "*RssOrVmqPreference", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_vmqSupported, adapter, configHandle, "VMQSupported", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_maxDelayInFreeVmqOid, adapter, configHandle, "MaxDelayInFreeVmqOID", 0, 0xFFFFFFFF, 800, FALSE,
                  FALSE);
}

BOOLEAN VmqConfiguration::IsVmqEnabled() const
{
    if (m_vmqSupported.currentValue != 0 && m_vmq.currentValue != 0 && m_rssOrVmqPreference.currentValue != 0) {
        return TRUE;
    }
    return IsSriovEnabled();
}

BOOLEAN VmqConfiguration::IsVmqOrSriovActive() const
{
    const ULONG version = ConfigurationNdisVersion(m_adapter);
    if (version >= NDIS_RUNTIME_VERSION_660) {
        return IsVmqEnabled();
    }
    if (version >= NDIS_RUNTIME_VERSION_630) {
        return IsSriovEnabled();
    }
    return FALSE;
}

BOOLEAN VmqConfiguration::IsVmqActiveLegacy() const
{
    return ConfigurationNdisVersion(m_adapter) < NDIS_RUNTIME_VERSION_630 && m_vmq.currentValue != 0 &&
           m_rssOrVmqPreference.currentValue != 0;
}

void VmqConfiguration::ReleaseSriovConfiguration()
{
    if (m_sriov == NULL) {
        return;
    }
    SingleRootIoVirtualizationConfiguration* sriov = m_sriov;
    m_sriov = NULL;
    sriov->~SingleRootIoVirtualizationConfiguration();
    ExFreePool(sriov);
}
