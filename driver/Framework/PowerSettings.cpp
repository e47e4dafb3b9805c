#include "PowerSettings.h"

#include "ReadRegKey.h"

void PowerSettings::Read(const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle)
{
    ReadRegKeyU8(&m_enablePowerManagement, adapter, configHandle, "EnablePowerManagement", 0, 1, 1, FALSE, FALSE);
    ReadRegKeyU8(&m_enablePme, adapter, configHandle, "EnablePME", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_wakeFromS5, adapter, configHandle, "WakeFromS5", 0, 65535, 2, FALSE, FALSE);
    ReadRegKeyU8(&m_deviceSleepOnDisconnect, adapter, configHandle, "*DeviceSleepOnDisconnect", 0, 1, 0, FALSE,
                 FALSE);
    ReadRegKeyU8(&m_enableModernStandby, adapter, configHandle, "EnableModernStandby", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_pmArpOffload, adapter, configHandle, "*PMARPOffload", 0, 1, 0, FALSE, FALSE);
    ReadRegKeyU8(&m_pmNsOffload, adapter, configHandle, "*PMNSOffload", 0, 1, 0, FALSE, FALSE);
}
