/*
 * Loads the four wake settings from the adapter's configuration, reduces them to a consistent set
 * and reports wake abilities to NDIS. The constructor's reads supply the values that
 * ValidateWakeSettings edits in place, so the getters can answer differently before and after that
 * call. FillWakeCapabilities uses none of them, just its argument.
 */
#include "WakeOnLanConfiguration.h"

#include "ReadRegKey.h"

WakeOnLanConfiguration::WakeOnLanConfiguration(ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle)
    : m_adapter(adapter), m_configHandle(configHandle)
{
    ReadRegKeyU8(&m_wakeOnPattern, adapter, configHandle, "*WakeOnPattern", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_wakeOnMagicPacket, adapter, configHandle, "*WakeOnMagicPacket", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_wakeOnLink, adapter, configHandle, "WakeOnLink", 0, 2, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_wakeOn, adapter, configHandle, "WakeOn", 0, 4, 0, TRUE, FALSE);
}

BOOLEAN WakeOnLanConfiguration::ValidateWakeSettings(BOOLEAN powerManagementEnabled)
{
    if (!powerManagementEnabled) {
        m_wakeOnPattern.currentValue = 0;
        m_wakeOnMagicPacket.currentValue = 0;
        m_wakeOnLink.currentValue = 0;
        m_wakeOn.currentValue = 0;
    }
    if (m_wakeOn.currentValue == 0 && m_wakeOnLink.currentValue == 0 && m_wakeOnMagicPacket.currentValue == 0 &&
        m_wakeOnPattern.currentValue == 0) {
        // With this value stored "WakeOn" is no longer 0, so a later call with power management on
        // returns FALSE.
        m_wakeOn.currentValue = kNothingCanWake;
        return TRUE;
    }
    if (m_wakeOnLink.currentValue == 2) {
        // The OR keeps the configured bits: 4 becomes 5, and 1 stays 1.
        m_wakeOn.currentValue |= 1;
    }
    return FALSE;
}

void WakeOnLanConfiguration::FillWakeCapabilities(NDIS_PM_CAPABILITIES* capabilities,
                                                  BOOLEAN deviceSleepOnDisconnect) const
{
    capabilities->SupportedWoLPacketPatterns |= NDIS_PM_WOL_BITMAP_PATTERN_SUPPORTED | NDIS_PM_WOL_MAGIC_PACKET_SUPPORTED;
    capabilities->NumTotalWoLPatterns = 8;
    capabilities->MaxWoLPatternSize = 128;
    capabilities->MaxWoLPatternOffset = 128;
    capabilities->MaxWoLPacketSaveBuffer = 128;
    capabilities->MinMagicPacketWakeUp = NdisDeviceStateD3;
    capabilities->MinPatternWakeUp = NdisDeviceStateD3;
    // Unspecified tells NDIS that a link change cannot wake the device.
    capabilities->MinLinkChangeWakeUp = deviceSleepOnDisconnect ? NdisDeviceStateD3 : NdisDeviceStateUnspecified;
}
