/*
 * Reads the "*SelectiveSuspend" keyword once, at construction, into the field that
 * IsSelectiveSuspendEnabled later compares with zero.
 */
#include "SelectiveSuspendConfiguration.h"

#include "ReadRegKey.h"

SelectiveSuspendConfiguration::SelectiveSuspendConfiguration(ConfigurationEnvironment* adapter,
                                                             NDIS_HANDLE configHandle)
    : m_adapter(adapter), m_configHandle(configHandle)
{
    ReadRegKeyU8(&m_selectiveSuspend, adapter, configHandle, "*SelectiveSuspend", 0, 1, 0, FALSE, FALSE);
}
