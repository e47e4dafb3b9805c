#include "VirtualStationInterfaceData.h"

#include "AdapterContext.h"
#include "VirtualStationInterfaceManagement.h"

VsiState VirtualStationInterfaceData::GetVsiState() const
{
    if (m_adapter == NULL || m_adapter->VsiMgmt == NULL) {
        return VsiState::Free;
    }
    return m_adapter->VsiMgmt->GetVsiState(m_index);
}
