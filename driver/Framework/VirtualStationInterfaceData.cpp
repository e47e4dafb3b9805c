#include "VirtualStationInterfaceData.h"

#include "AdapterContext.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VmqConfiguration.h"
#include "VsiTrafficClassMap.h"

VirtualStationInterfaceData::VirtualStationInterfaceData(AdapterContext* adapter, VirtualStationInterfaceFilters* filters,
                                                         VirtualStationInterfaceQueues* queues,
                                                         VsiTrafficClassMap* tcMap)
    : m_filters(filters),
      m_queues(queues),
      m_tcMap(tcMap),
      m_queueId(0),
      m_vPortId(0),
      m_vfId(0),
      m_vPortState(0),
      m_ndisVPortId(0),
      m_adapter(adapter),
      m_switchIndex(0),
      m_index(0),
      m_hwNumber(0),
      m_type(VsiType::Main),
      m_allowLoopback(FALSE),
      m_txVlanPruning(FALSE),
      m_vlanPruning(FALSE),
      m_macAntiSpoof(FALSE),
      m_rdmaEnabled(FALSE),
      m_tcQsHandle{}
{
}

USHORT VirtualStationInterfaceData::GetInvalidHardwareNumber() const
{
    if (m_adapter == NULL || m_adapter->VsiMgmt == NULL) {
        return 0xFFFF;
    }
    return static_cast<USHORT>(m_adapter->VsiMgmt->GetMaxVsiSupport() + 1);
}

VsiState VirtualStationInterfaceData::GetVsiState() const
{
    if (m_adapter == NULL || m_adapter->VsiMgmt == NULL) {
        return VsiState::Free;
    }
    return m_adapter->VsiMgmt->GetVsiState(m_index);
}

void VirtualStationInterfaceData::Initialize(ULONG index)
{
    m_index = static_cast<USHORT>(index);
    m_type = VsiType::Invalid;
    m_hwNumber = GetInvalidHardwareNumber();
}

void VirtualStationInterfaceData::InitializeSecurityFlags()
{
    switch (m_type) {
    case VsiType::Vf:
        m_vlanPruning = TRUE;
        m_txVlanPruning = TRUE;
        m_macAntiSpoof = TRUE;
        break;
    case VsiType::VPort:
        m_vlanPruning = TRUE;
        m_txVlanPruning = FALSE;
        m_macAntiSpoof = FALSE;
        break;
    default: {
        // The main VSI prunes received VLANs unless VM queues are on.
        const BOOLEAN vmq = m_adapter != NULL && m_adapter->VmqConfiguration != NULL &&
                            m_adapter->VmqConfiguration->IsVmqEnabled();
        m_vlanPruning = vmq ? FALSE : TRUE;
        m_txVlanPruning = FALSE;
        m_macAntiSpoof = FALSE;
        break;
    }
    }
}

void VirtualStationInterfaceData::RedirectEmptyTcPriorities()
{
    if (m_tcMap == NULL || m_queues == NULL) {
        return;
    }
    const UCHAR first = m_tcMap->GetFirstTc();
    for (ULONG p = 0; p < VsiTrafficClassMap::kNumUserPriorities; ++p) {
        const UCHAR tc = m_tcMap->GetTcForPriority(p);
        if (m_queues->GetTcQueueCount(tc) == 0 && tc != first) {
            m_tcMap->SetUpTc(p, first);
        }
    }
}

void VirtualStationInterfaceData::ClearIdentity()
{
    m_queueId = 0;
    m_vPortId = 0;
    m_vfId = 0;
    m_hwNumber = 0;
    m_type = VsiType::Main;
    m_vPortState = 0;
    m_ndisVPortId = 0;
    m_allowLoopback = FALSE;
    m_rdmaEnabled = FALSE;
    if (m_tcMap != NULL) {
        m_tcMap->Clear();
    }
    if (m_queues != NULL) {
        m_queues->Clear();
    }
}

void VirtualStationInterfaceData::FillVsiInfo(VsiInfoRecord* record) const
{
    RtlZeroMemory(record, sizeof(*record));
    record->flags = m_allowLoopback ? kVsiInfoLoopbackAllowed : 0;
    record->vsiType = static_cast<USHORT>(m_type);
    record->slotState = static_cast<USHORT>(GetVsiState());
    record->vsiIndex = m_index;
    record->hwNumber = m_hwNumber;
    record->queuePairCount = m_queues != NULL ? m_queues->GetNumQueuePairs() : 0;
    record->trafficClassCount = m_tcMap != NULL ? m_tcMap->GetTcCount() : 0;
}
