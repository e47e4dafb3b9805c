#include "VirtualStationInterfaceTrafficClassQel.h"

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "Trace.h"
#include "VirtualStationInterfaceDataQel.h"

void VirtualStationInterfaceTrafficClassQel::OnTcMapChange()
{
    const UCHAR bitmap = GetDcbEnabledTcBitmap();
    if (bitmap == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Traffic-class map: the DCB component enables no traffic class");
    }
    VirtualStationInterfaceDataQel* vsi = static_cast<VirtualStationInterfaceDataQel*>(m_vsi);
    if (vsi == NULL) {
        QEL_CHECK(vsi != NULL);
        return;
    }
    for (ULONG tc = 0; tc < kNumTrafficClasses; ++tc) {
        if ((bitmap & (1u << tc)) != 0) {
            vsi->SetTcQsHandle(tc, static_cast<USHORT>(vsi->GetIndex() * kNumTrafficClasses + tc));
        }
    }
    if (vsi->GetType() == VsiType::Main) {
        SetTcBitmap(bitmap);
        UCHAR table[DataCenterBridging::kMaxUserPriorities] = {};
        if (m_adapter != NULL && m_adapter->Dcb != NULL) {
            m_adapter->Dcb->GetLocalPriorityTable(table);
        }
        UpdateUpTable(table);
    } else {
        SetSingleTc(bitmap);
    }
}
