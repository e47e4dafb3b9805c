#include "VirtualStationInterfaceFiltersQel.h"

#include "AdapterContext.h"
#include "DataCenterBridging.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_phy.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "VirtualStationInterfaceDataQel.h"
#include "VirtualStationInterfaceManagement.h"

namespace {

BOOLEAN SameMac(const UCHAR* a, const UCHAR* b)
{
    return RtlCompareMemory(a, b, VirtualStationInterfaceData::kMacAddressBytes) ==
                   VirtualStationInterfaceData::kMacAddressBytes
               ? TRUE
               : FALSE;
}

}  // namespace

VirtualStationInterfaceFiltersQel::VirtualStationInterfaceFiltersQel(AdapterContext* adapter)
    : VirtualStationInterfaceFilters(adapter), m_flowControlRuleAdded(FALSE)
{
}

VirtualStationInterfaceDataQel* VirtualStationInterfaceFiltersQel::Vsi() const
{
    return static_cast<VirtualStationInterfaceDataQel*>(m_vsi);
}

VirtualStationInterfaceDataQel* VirtualStationInterfaceFiltersQel::MainVsi() const
{
    VirtualStationInterfaceManagement* table = m_adapter != NULL ? m_adapter->VsiMgmt : NULL;
    return table != NULL ? static_cast<VirtualStationInterfaceDataQel*>(table->GetVsi(MAIN_VSI_ID)) : NULL;
}

VirtualStationInterfaceFiltersQel* VirtualStationInterfaceFiltersQel::MainFilters() const
{
    VirtualStationInterfaceDataQel* main = MainVsi();
    return main != NULL ? static_cast<VirtualStationInterfaceFiltersQel*>(main->m_filters) : NULL;
}

BOOLEAN VirtualStationInterfaceFiltersQel::HoldsPortMac(const VsiFilterEntry* entry) const
{
    const UCHAR* portMac = Vsi()->GetPortMac();
    return entry->isMac != 0 && portMac != NULL && !m_vsi->IsMainVsi() && SameMac(entry->mac, portMac) ? TRUE : FALSE;
}

// ---------------------------------------------------------------- programming the entries

NTSTATUS VirtualStationInterfaceFiltersQel::ProgramLocked(VsiFilterEntry* entry)
{
    VirtualStationInterfaceDataQel* vsi = Vsi();
    if (HoldsPortMac(entry)) {
        // The port's own address goes over from the main VSI: its rule there
        // is removed under the main VSI's mutex, so that the main VSI's own
        // add of it cannot come between the test and the removal.
        VirtualStationInterfaceFiltersQel* mainFilters = MainFilters();
        VirtualStationInterfaceDataQel* main = MainVsi();
        if (mainFilters == NULL || main == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS handed = STATUS_SUCCESS;
        mainFilters->Mutex().Acquire();
        if (!mainFilters->IsPortMacRemoved()) {
            handed = main->RemoveMacFilters(vsi->GetPortMac(), 1);
            if (NT_SUCCESS(handed)) {
                mainFilters->SetPortMacRemoved(TRUE);
            }
        }
        mainFilters->Mutex().Release();
        if (!NT_SUCCESS(handed)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (entry->isMac != 0 && entry->advanced != 0) {
        return vsi->AddAdvancedMacRule(entry->mac);
    }
    if (entry->isMac != 0) {
        if (entry->fromVfMailbox == 0 && vsi->SetVfPortVlan(entry->vlanId, FALSE)) {
            const NTSTATUS status = vsi->UpdateInHardware();
            QEL_CHECK(status == NDIS_STATUS_SUCCESS);
        }
        return vsi->AddMacVlanFilter(entry->mac, entry->vlanId, FALSE, 0);
    }
    if (entry->isVlan != 0) {
        const NTSTATUS status = vsi->AddVlanFilters(&entry->vlanId, 1);
        QEL_CHECK(status == NDIS_STATUS_SUCCESS);
        return status;
    }
    QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: filter %u is neither a MAC nor a VLAN filter: nothing programmed",
              static_cast<ULONG>(vsi->GetIndex()), entry->filterId);
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceFiltersQel::ApplyLocked()
{
    NTSTATUS status = STATUS_SUCCESS;
    for (PLIST_ENTRY link = m_entries.Flink; link != &m_entries; link = link->Flink) {
        VsiFilterEntry* entry = EntryOf(link);
        if (entry->applied != 0 || (entry->isMac == 0 && entry->isVlan == 0)) {
            continue;
        }
        status = ProgramLocked(entry);
        if (!NT_SUCCESS(status)) {
            break;
        }
        entry->applied = 1;
    }
    QEL_CHECK(status == NDIS_STATUS_SUCCESS);
}

void VirtualStationInterfaceFiltersQel::ApplyEntries()
{
    if (m_vsi == NULL) {
        QEL_CHECK(m_vsi != NULL);
        return;
    }
    m_mutex.Acquire();
    if (!IsListEmpty(&m_entries)) {
        ApplyLocked();
    }
    m_mutex.Release();
}

void VirtualStationInterfaceFiltersQel::RemoveEntryRule(VsiFilterEntry* entry)
{
    VirtualStationInterfaceDataQel* vsi = Vsi();
    if (entry == NULL || vsi == NULL) {
        return;
    }
    if (entry->isVlan != 0) {
        const NTSTATUS status = vsi->RemoveVlanFilters(&entry->vlanId, 1);
        if (!NT_SUCCESS(status)) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: VLAN %u rule not removed", static_cast<ULONG>(vsi->GetIndex()),
                      static_cast<ULONG>(entry->vlanId));
        }
    } else if (entry->isMac == 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: filter %u is neither a MAC nor a VLAN filter",
                  static_cast<ULONG>(vsi->GetIndex()), entry->filterId);
        return;
    } else {
        if (entry->advanced != 0) {
            (void)vsi->RemoveAdvancedMacRule(entry->mac);
        } else if (!NT_SUCCESS(vsi->RemoveMacVlanFilter(entry->mac, entry->vlanId))) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: MAC rule of filter %u not removed",
                      static_cast<ULONG>(vsi->GetIndex()), entry->filterId);
        }
        if (HoldsPortMac(entry)) {
            // The port's own address goes back to the main VSI.
            VirtualStationInterfaceFiltersQel* mainFilters = MainFilters();
            VirtualStationInterfaceDataQel* main = MainVsi();
            if (mainFilters != NULL && main != NULL) {
                mainFilters->Mutex().Acquire();
                if (mainFilters->IsPortMacRemoved()) {
                    mainFilters->SetPortMacRemoved(FALSE);
                    const NTSTATUS status = main->AddMacFilters(vsi->GetPortMac(), 1, FALSE, 0);
                    QEL_CHECK(NT_SUCCESS(status));
                }
                mainFilters->Mutex().Release();
            }
        }
        if (entry->fromVfMailbox == 0 && vsi->SetVfPortVlan(0, TRUE)) {
            const NTSTATUS status = vsi->UpdateInHardware();
            QEL_CHECK(status == NDIS_STATUS_SUCCESS);
        }
    }
    entry->applied = 0;
}

// ---------------------------------------------------------------- VLAN references

NTSTATUS VirtualStationInterfaceFiltersQel::AddVlanReference(VsiFilterEntry* entry)
{
    if (entry == NULL || entry->isVlan == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    m_mutex.Acquire();
    ++entry->refCount;
    m_mutex.Release();
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceFiltersQel::ReleaseVlanReference(VsiFilterEntry* entry, BOOLEAN* wasLast)
{
    if (entry == NULL || entry->isVlan == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    m_mutex.Acquire();
    const BOOLEAN last = entry->refCount <= 1 ? TRUE : FALSE;
    if (entry->refCount != 0) {
        --entry->refCount;
    }
    m_mutex.Release();
    if (wasLast != NULL) {
        *wasLast = last;
    }
    return STATUS_SUCCESS;
}

void VirtualStationInterfaceFiltersQel::AddVlanEntry(ULONG ownerId, USHORT vlanId)
{
    if (m_vsi == NULL) {
        QEL_CHECK(m_vsi != NULL);
        return;
    }
    m_mutex.Acquire();
    VsiFilterEntry* entry = FindVlanEntryLocked(vlanId);
    if (entry == NULL) {
        VsiFilterEntry vlan;
        RtlZeroMemory(&vlan, sizeof(vlan));
        vlan.isVlan = 1;
        vlan.vlanId = vlanId;
        vlan.ownerId = ownerId;
        entry = LinkNewEntryLocked(&vlan);
        if (entry != NULL) {
            m_vsi->SetQueueId(ownerId);
            ApplyLocked();
        }
    } else if (entry->refCount != 0 && entry->applied == 0) {
        ApplyLocked();
    }
    if (entry != NULL) {
        ++entry->refCount;
    }
    m_mutex.Release();
}

void VirtualStationInterfaceFiltersQel::RemoveVlanEntry(USHORT vlanId)
{
    m_mutex.Acquire();
    VsiFilterEntry* entry = FindVlanEntryLocked(vlanId);
    if (entry != NULL) {
        if (entry->refCount <= 1) {
            RemoveEntryRule(entry);
            UnlinkAndFreeLocked(entry);
        } else {
            --entry->refCount;
        }
    }
    m_mutex.Release();
}

void VirtualStationInterfaceFiltersQel::AddVlanList(ULONG ownerId, const USHORT* vlanIds, ULONG count)
{
    for (ULONG i = 0; vlanIds != NULL && i < count; ++i) {
        AddVlanEntry(ownerId, vlanIds[i]);
    }
}

void VirtualStationInterfaceFiltersQel::RemoveVlanList(const USHORT* vlanIds, ULONG count)
{
    for (ULONG i = 0; vlanIds != NULL && i < count; ++i) {
        RemoveVlanEntry(vlanIds[i]);
    }
}

// ---------------------------------------------------------------- the main VSI's fixed rules

int VirtualStationInterfaceFiltersQel::EtherTypeRule(USHORT etherType, BOOLEAN receive, BOOLEAN remove)
{
    qel_fltr_list_entry element;
    RtlZeroMemory(&element, sizeof(element));
    element.fltr.lookup_type = QEL_SW_LKUP_ETHERTYPE;
    element.fltr.action = receive ? QEL_FWD_TO_VSI : QEL_DROP_PACKET;
    element.fltr.direction = receive ? QEL_FLTR_RX : QEL_FLTR_TX;
    element.fltr.source_kind = QEL_SRC_ID_VSI;
    element.fltr.vsi_handle = m_vsi->GetIndex();
    qel_put_le16(&element.fltr.match[0], etherType);
    qel_list_head list;
    qel_list_init(&list);
    qel_list_add_tail(&element.list_entry, &list);
    qel_hw* hw = &m_adapter->m_hw;
    return remove ? qel_remove_ethertype_filters(hw, &list) : qel_add_ethertype_filters(hw, &list);
}

NTSTATUS VirtualStationInterfaceFiltersQel::SetLldpRules(BOOLEAN remove, BOOLEAN receive)
{
    if (m_vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    qel_hw* hw = &m_adapter->m_hw;
    int ret = QEL_SUCCESS;
    if (receive && qel_fw_supports_lldp_fltr_ctrl(hw)) {
        ret = qel_aq_lldp_filter_ctrl(hw, m_vsi->GetHwNumber(), remove ? false : true);
        if (ret != QEL_SUCCESS && hw->adminq.sq_last_status == kLldpFilterAlreadySet) {
            QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: LLDP filter control answered %u: taken as done",
                      static_cast<ULONG>(m_vsi->GetIndex()), static_cast<ULONG>(hw->adminq.sq_last_status));
            return STATUS_SUCCESS;
        }
    } else {
        ret = EtherTypeRule(kEtherTypeLldp, receive, remove);
    }
    if (ret == QEL_SUCCESS) {
        return STATUS_SUCCESS;
    }
    if (ret == QEL_ERR_ALREADY_EXISTS || ret == QEL_ERR_DOES_NOT_EXIST) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "VSI %u: LLDP %s rule %s: %d", static_cast<ULONG>(m_vsi->GetIndex()),
                  receive ? "receive" : "transmit", remove ? "already gone" : "already there", ret);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

void VirtualStationInterfaceFiltersQel::ConfigureLldp(BOOLEAN remove)
{
    if (m_vsi == NULL || !m_vsi->IsMainVsi()) {
        return;
    }
    NTSTATUS status = SetLldpRules(remove, FALSE);
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "Main VSI: LLDP transmit rule not %s", remove ? "removed" : "added");
    }
    const BOOLEAN dcb = m_adapter->Dcb != NULL && m_adapter->Dcb->IsDcbEnabled();
    if (!dcb) {
        status = SetLldpRules(remove, TRUE);
        if (!NT_SUCCESS(status)) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "Main VSI: LLDP receive rule not %s", remove ? "removed" : "added");
        }
    }
}

NTSTATUS VirtualStationInterfaceFiltersQel::SetFlowControlRule(BOOLEAN remove)
{
    if (m_vsi == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const int ret = EtherTypeRule(kEtherTypeFlowControl, FALSE, remove);
    if (!remove) {
        if (ret == QEL_SUCCESS || ret == QEL_ERR_ALREADY_EXISTS) {
            m_flowControlRuleAdded = TRUE;
            return STATUS_SUCCESS;
        }
        return STATUS_UNSUCCESSFUL;
    }
    // One removal; a rule already gone is what the removal wanted.
    if (ret == QEL_SUCCESS || ret == QEL_ERR_ALREADY_EXISTS || ret == QEL_ERR_DOES_NOT_EXIST) {
        m_flowControlRuleAdded = FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}
