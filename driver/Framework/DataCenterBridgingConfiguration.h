// DCB configuration of the adapter: the settings the memory services and the
// RSS configuration check read.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class DataCenterBridgingConfiguration {
public:
    // Nothing read: QoS off, the DSCP peek off.
    DataCenterBridgingConfiguration() : m_useDscpAsUp(0) {}
    // Reads "*QOS" (from NDIS 6.30; below, QoS stays off).
    DataCenterBridgingConfiguration(const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle);

    // The current "UseDSCPAsUP" value: 1 when the user priority of a send
    // is taken from the DSCP of its IP header.
    UCHAR GetUseDscpAsUp() const { return m_useDscpAsUp; }
    void SetUseDscpAsUp(UCHAR value) { m_useDscpAsUp = value != 0 ? 1 : 0; }

    // The current "*QOS" value; SetQos overwrites it (QoS turned off when
    // what it needs cannot be had).
    UCHAR GetQos() const { return m_qos.currentValue; }
    void SetQos(UCHAR value) { m_qos.currentValue = value != 0 ? 1 : 0; }
    const RegKeyValueU8& GetQosValue() const { return m_qos; }

private:
    RegKeyValueU8 m_qos;  // "*QOS"
    UCHAR m_useDscpAsUp;
};
