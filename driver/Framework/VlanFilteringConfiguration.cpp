/*
 * Fills the two settings from the adapter's configuration, the mode with bounds 0 to 3 and the
 * switch with 0 to 1.
 */
#include "VlanFilteringConfiguration.h"

#include "ReadRegKey.h"

VlanFilteringConfiguration::VlanFilteringConfiguration(const ConfigurationEnvironment* environment,
                                                       NDIS_HANDLE configHandle)
{
    ReadRegKeyU32(&m_priorityVlanTag, environment, configHandle, "*PriorityVLANTag", 0, 3, 0, FALSE, FALSE);
    ReadRegKeyU32(&m_vlanFiltering, environment, configHandle, "VlanFiltering", 0, 1, 0, FALSE, FALSE);
}
