// DCB configuration of the adapter: the settings the memory services read.
#pragma once

#include <ndis.h>

class DataCenterBridgingConfiguration {
public:
    DataCenterBridgingConfiguration() : m_useDscpAsUp(0) {}

    // The current "UseDSCPAsUP" value: 1 when the user priority of a send
    // is taken from the DSCP of its IP header.
    UCHAR GetUseDscpAsUp() const { return m_useDscpAsUp; }
    void SetUseDscpAsUp(UCHAR value) { m_useDscpAsUp = value != 0 ? 1 : 0; }

private:
    UCHAR m_useDscpAsUp;
};
