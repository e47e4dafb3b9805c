// The tagging mode ("*PriorityVLANTag": 0 none, 1 priority tags, 2 VLAN
// tags, 3 both) and the "VlanFiltering" switch, read once at construction
// for the components that use them.
#pragma once

#include <ndis.h>

#include "ConfigurationEnvironment.h"
#include "RegKeyValue.h"

class VlanFilteringConfiguration {
public:
    VlanFilteringConfiguration(const ConfigurationEnvironment* environment, NDIS_HANDLE configHandle);

    ULONG GetPriorityVlanTag() const { return m_priorityVlanTag.currentValue; }
    // VLAN tags are inserted and taken (mode 2 or 3).
    BOOLEAN IsVlanTagging() const { return (m_priorityVlanTag.currentValue & 2) != 0 ? TRUE : FALSE; }
    BOOLEAN IsVlanFiltering() const { return m_vlanFiltering.currentValue == 1 ? TRUE : FALSE; }

private:
    RegKeyValueU32 m_priorityVlanTag;  // "*PriorityVLANTag"
    RegKeyValueU32 m_vlanFiltering;    // "VlanFiltering"
};
