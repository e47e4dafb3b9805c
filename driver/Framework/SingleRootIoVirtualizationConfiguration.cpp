/*
 * Reads the SR-IOV settings of one device from its registry configuration, all in the constructor,
 * and answers later questions from the stored values. The VF count comes from a subkey, which is
 * opened and closed within the constructor. The enabling and auto-reset answers combine those
 * values with the NDIS version, so a setting alone turns nothing on below 6.30.
 */
#include "SingleRootIoVirtualizationConfiguration.h"

#include <ndis/ndis_config.h>

#include "ReadRegKey.h"
#include "Trace.h"

SingleRootIoVirtualizationConfiguration::SingleRootIoVirtualizationConfiguration(ConfigurationEnvironment* adapter,
                                                                                 NDIS_HANDLE configHandle)
    : m_adapter(adapter), m_configHandle(configHandle)
{
    ReadRegKeyU32(&m_sriov, adapter, configHandle, "*Sriov", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU32(&m_sriovPreferred, adapter, configHandle, "*SriovPreferred", 0, 1, 0, FALSE, TRUE);

    // The VF count lives in the NIC switch's subkey; without it the default applies.
    NDIS_HANDLE nicSwitchHandle = NULL;
    if (configHandle != NULL) {
        NDIS_STRING nicSwitchKey = RTL_CONSTANT_STRING(u"NicSwitches\\0");
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisOpenConfigurationKeyByName(&status, configHandle, &nicSwitchKey, &nicSwitchHandle);
        if (status != NDIS_STATUS_SUCCESS) {
            KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_INIT,
                        "NIC switch key not opened (0x%08X): the default VF count applies", status);
            nicSwitchHandle = NULL;
        }
    }
    // A NULL handle makes the count its default of 0, and IsSriovEnabled then answers FALSE even
    // with both SR-IOV keywords at 1.
    ReadRegKeyU32(&m_numVfs, adapter, nicSwitchHandle, "*NumVFs", 0, 65535, 0, FALSE, FALSE);
    // The subkey handle belongs to this constructor; configHandle is the caller's and stays open.
    if (nicSwitchHandle != NULL) {
        NdisCloseConfiguration(nicSwitchHandle);
    }

    ReadRegKeyU8(&m_enableAdaptiveVf, adapter, configHandle, "EnableAdaptiveVF", 0, 1, 0, FALSE, TRUE);
    ReadRegKeyU8(&m_mddAutoResetVfs, adapter, configHandle, "MDDAutoResetVFs", 0, 1, 0, FALSE, TRUE);
}

BOOLEAN SingleRootIoVirtualizationConfiguration::IsSriovEnabled() const
{
    // The version is tested first, and one zero among the three settings is enough for FALSE.
    return ConfigurationNdisVersion(m_adapter) >= NDIS_RUNTIME_VERSION_630 && m_sriovPreferred.currentValue != 0 &&
           m_sriov.currentValue != 0 && m_numVfs.currentValue != 0;
}

BOOLEAN SingleRootIoVirtualizationConfiguration::IsMddAutoResetVfs() const
{
    return ConfigurationNdisVersion(m_adapter) >= NDIS_RUNTIME_VERSION_630 && m_mddAutoResetVfs.currentValue != 0;
}
