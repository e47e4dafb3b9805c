/*
 * Loads the QoS setting at construction; without an environment, the NDIS version the driver
 * registered with decides whether it is read.
 */
#include "DataCenterBridgingConfiguration.h"

#include "ReadRegKey.h"

DataCenterBridgingConfiguration::DataCenterBridgingConfiguration(const ConfigurationEnvironment* adapter,
                                                                 NDIS_HANDLE configHandle)
    : m_useDscpAsUp(0)
{
    if (ConfigurationNdisVersion(adapter) >= NDIS_RUNTIME_VERSION_630) {
        ReadRegKeyU8(&m_qos, adapter, configHandle, "*QOS", 0, 1, 0, FALSE, TRUE);
    }
}
