// The receive-filter operations of the product's VSI: MAC, MAC and VLAN,
// VLAN, advanced inner-MAC and promiscuous rules of the embedded switch,
// built as the hardware layer's rule lists.
#include "VirtualStationInterfaceDataQel.h"

#include "AdapterContext.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch_adv.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "OsalMemory.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VmqConfiguration.h"

namespace {

// Pool tag of a MAC rule list ("QEL").
constexpr ULONG kRuleListTag = OsalMakeTag('Q', 'E', 'L', ' ');
// VLAN rules are handed to the hardware layer this many at a time: the
// count comes from requests, the elements live on the stack.
constexpr ULONG kVlanRulesPerList = 16;
constexpr UCHAR kBroadcast[VirtualStationInterfaceData::kMacAddressBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The advanced inner-MAC rule: the NVGRE tunnel template, its priority.
constexpr ULONG kAdvancedTunnelType = QEL_SW_TUN_NVGRE;
constexpr ULONG kAdvancedPriority = 5;

BOOLEAN AddAnswerIsSuccess(int ret) { return ret == QEL_SUCCESS || ret == QEL_ERR_ALREADY_EXISTS ? TRUE : FALSE; }
BOOLEAN RemoveAnswerIsSuccess(int ret) { return ret == QEL_SUCCESS || ret == QEL_ERR_DOES_NOT_EXIST ? TRUE : FALSE; }

void FillRule(qel_fltr_list_entry* element, ULONG lookup, USHORT handle, BOOLEAN toQueue, ULONG queue)
{
    RtlZeroMemory(element, sizeof(*element));
    element->fltr.lookup_type = lookup;
    element->fltr.action = toQueue ? QEL_FWD_TO_Q : QEL_FWD_TO_VSI;
    element->fltr.forward_id = toQueue ? static_cast<uint16_t>(queue & QEL_ACT_QUEUE_MASK) : 0;
    element->fltr.direction = QEL_FLTR_TX;
    element->fltr.source_kind = QEL_SRC_ID_VSI;
    element->fltr.vsi_handle = handle;
}

}  // namespace

const UCHAR* VirtualStationInterfaceDataQel::GetPortMac() const
{
    const qel_port_info* port = m_adapter->m_hw.port_info;
    return port != NULL ? port->lan_addr : NULL;
}

// ---------------------------------------------------------------- building blocks

NTSTATUS VirtualStationInterfaceDataQel::MacRules(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue,
                                                  BOOLEAN remove)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (macs == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    qel_fltr_list_entry* elements = static_cast<qel_fltr_list_entry*>(OsalAllocatePool(
        sizeof(qel_fltr_list_entry) * static_cast<SIZE_T>(count), kRuleListTag, NormalPoolPriority, NonPagedPoolNx));
    if (elements == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    qel_list_head list;
    qel_list_init(&list);
    for (ULONG i = 0; i < count; ++i) {
        FillRule(&elements[i], QEL_SW_LKUP_MAC, m_index, toQueue, queue);
        RtlCopyMemory(elements[i].fltr.match, &macs[i * kMacAddressBytes], kMacAddressBytes);
        qel_list_add_tail(&elements[i].list_entry, &list);
    }
    const int ret =
        remove ? qel_remove_mac_filters(&m_adapter->m_hw, &list) : qel_add_mac_filters(&m_adapter->m_hw, &list);
    OsalFreePool(elements);
    if (remove ? RemoveAnswerIsSuccess(ret) : AddAnswerIsSuccess(ret)) {
        return STATUS_SUCCESS;
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: %u MAC rules not %s: %d", static_cast<ULONG>(m_index), count,
              remove ? "removed" : "added", ret);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VirtualStationInterfaceDataQel::AddMacFilters(const UCHAR* macs, ULONG count, BOOLEAN toQueue, ULONG queue)
{
    return MacRules(macs, count, toQueue, queue, FALSE);
}

NTSTATUS VirtualStationInterfaceDataQel::RemoveMacFilters(const UCHAR* macs, ULONG count)
{
    return MacRules(macs, count, FALSE, 0, TRUE);
}

NTSTATUS VirtualStationInterfaceDataQel::MacVlanRule(const UCHAR* mac, USHORT vlanId, BOOLEAN toQueue, ULONG queue,
                                                     BOOLEAN remove)
{
    if (mac == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    qel_fltr_list_entry element;
    FillRule(&element, QEL_SW_LKUP_MAC_VLAN, m_index, toQueue, queue);
    RtlCopyMemory(element.fltr.match, mac, kMacAddressBytes);
    qel_put_le16(&element.fltr.match[kMacAddressBytes], vlanId);
    qel_list_head list;
    qel_list_init(&list);
    qel_list_add_tail(&element.list_entry, &list);
    const int ret = remove ? qel_remove_mac_vlan_filters(&m_adapter->m_hw, &list)
                           : qel_add_mac_vlan_filters(&m_adapter->m_hw, &list);
    if (remove ? RemoveAnswerIsSuccess(ret) : AddAnswerIsSuccess(ret)) {
        return STATUS_SUCCESS;
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: MAC and VLAN %u rule not %s: %d", static_cast<ULONG>(m_index),
              static_cast<ULONG>(vlanId), remove ? "removed" : "added", ret);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VirtualStationInterfaceDataQel::AddMacVlanFilter(const UCHAR* mac, USHORT vlanId, BOOLEAN toQueue, ULONG queue)
{
    return MacVlanRule(mac, vlanId, toQueue, queue, FALSE);
}

NTSTATUS VirtualStationInterfaceDataQel::RemoveMacVlanFilter(const UCHAR* mac, USHORT vlanId)
{
    return MacVlanRule(mac, vlanId, FALSE, 0, TRUE);
}

NTSTATUS VirtualStationInterfaceDataQel::VlanRules(const USHORT* vlanIds, ULONG count, BOOLEAN remove)
{
    if (count == 0) {
        return STATUS_SUCCESS;
    }
    if (vlanIds == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    qel_fltr_list_entry elements[kVlanRulesPerList];
    for (ULONG first = 0; first < count; first += kVlanRulesPerList) {
        const ULONG n = count - first < kVlanRulesPerList ? count - first : kVlanRulesPerList;
        qel_list_head list;
        qel_list_init(&list);
        for (ULONG i = 0; i < n; ++i) {
            FillRule(&elements[i], QEL_SW_LKUP_VLAN, m_index, FALSE, 0);
            elements[i].fltr.source = m_hwNumber;
            qel_put_le16(&elements[i].fltr.match[0], vlanIds[first + i]);
            qel_list_add_tail(&elements[i].list_entry, &list);
        }
        const int ret =
            remove ? qel_remove_vlan_filters(&m_adapter->m_hw, &list) : qel_add_vlan_filters(&m_adapter->m_hw, &list);
        if (remove ? ret != QEL_SUCCESS : !AddAnswerIsSuccess(ret)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: VLAN rules from VLAN %u not %s: %d", static_cast<ULONG>(m_index),
                      static_cast<ULONG>(vlanIds[first]), remove ? "removed" : "added", ret);
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::AddVlanFilters(const USHORT* vlanIds, ULONG count)
{
    return VlanRules(vlanIds, count, FALSE);
}

NTSTATUS VirtualStationInterfaceDataQel::RemoveVlanFilters(const USHORT* vlanIds, ULONG count)
{
    return VlanRules(vlanIds, count, TRUE);
}

int VirtualStationInterfaceDataQel::AdvancedMacRule(const UCHAR* mac, BOOLEAN remove)
{
    qel_adv_lkup_elem lookup;
    RtlZeroMemory(&lookup, sizeof(lookup));
    lookup.type = QEL_PROT_INNER_MAC;
    // The words hold their two bytes in frame order.
    RtlCopyMemory(lookup.header_words, mac, kMacAddressBytes);
    RtlFillMemory(lookup.mask_words, kMacAddressBytes, 0xFF);
    qel_adv_rule_info info;
    RtlZeroMemory(&info, sizeof(info));
    info.tunnel_type = kAdvancedTunnelType;
    info.priority = kAdvancedPriority;
    info.receive = 1;
    info.direction = QEL_FLTR_RX;
    info.action = QEL_FWD_TO_VSI;
    info.vsi_handle = m_index;
    if (remove) {
        return qel_rem_adv_rule(&m_adapter->m_hw, &lookup, 1, &info);
    }
    qel_adv_rule_result result;
    RtlZeroMemory(&result, sizeof(result));
    return qel_add_adv_rule(&m_adapter->m_hw, &lookup, 1, &info, &result);
}

NTSTATUS VirtualStationInterfaceDataQel::AddAdvancedMacRule(const UCHAR* mac)
{
    if (mac == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    const int ret = AdvancedMacRule(mac, FALSE);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR,
                  "VSI %u (hardware number %u): inner-MAC rule for %02X-%02X-%02X-%02X-%02X-%02X not added: %d",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(m_hwNumber), mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5], ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::RemoveAdvancedMacRule(const UCHAR* mac)
{
    if (mac == NULL) {
        return STATUS_SUCCESS;
    }
    const int ret = AdvancedMacRule(mac, TRUE);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u (hardware number %u): inner-MAC rule not removed: %d",
                  static_cast<ULONG>(m_index), static_cast<ULONG>(m_hwNumber), ret);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the operations

NTSTATUS VirtualStationInterfaceDataQel::DoAddVlanFilterList(const USHORT* vlanIds, ULONG count)
{
    if (vlanIds == NULL || count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return AddVlanFilters(vlanIds, count);
}

NTSTATUS VirtualStationInterfaceDataQel::DoRemoveVlanFilterList(const USHORT* vlanIds, ULONG count)
{
    if (vlanIds == NULL || count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return RemoveVlanFilters(vlanIds, count);
}

NTSTATUS VirtualStationInterfaceDataQel::DoAddMacFilterList(const UCHAR* macs, ULONG count, BOOLEAN toQueue,
                                                            ULONG queue)
{
    if (macs == NULL || count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return AddMacFilters(macs, count, toQueue, queue);
}

NTSTATUS VirtualStationInterfaceDataQel::DoRemoveMacFilter(const UCHAR* macs, ULONG count)
{
    return NT_SUCCESS(RemoveMacFilters(macs, count)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VirtualStationInterfaceDataQel::SetUnicastPromiscuousMode(BOOLEAN set)
{
    if (m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled()) {
        return STATUS_SUCCESS;
    }
    qel_hw* hw = &m_adapter->m_hw;
    const int ret = set ? qel_set_vsi_promisc(hw, m_index, QEL_PROMISC_UCAST_RX, 0)
                        : qel_clear_vsi_promisc(hw, m_index, QEL_PROMISC_UCAST_RX, 0);
    // Already set, or already clear: the VSI is as asked.
    if (!(set ? AddAnswerIsSuccess(ret) : RemoveAnswerIsSuccess(ret))) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: unicast promiscuous not %s: %d", static_cast<ULONG>(m_index),
                  set ? "set" : "cleared", ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::DoSetMulticastPromiscuous()
{
    qel_hw* hw = &m_adapter->m_hw;
    int ret = qel_set_vsi_promisc(hw, m_index, QEL_PROMISC_MCAST_RX, 0);
    if (AddAnswerIsSuccess(ret)) {
        ret = qel_set_vsi_promisc(hw, m_index, QEL_PROMISC_MCAST_TX, 0);
        if (AddAnswerIsSuccess(ret)) {
            return STATUS_SUCCESS;
        }
        (void)qel_clear_vsi_promisc(hw, m_index, QEL_PROMISC_MCAST_RX, 0);
    }
    QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: multicast promiscuous not set: %d", static_cast<ULONG>(m_index), ret);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS VirtualStationInterfaceDataQel::DoClearMulticastPromiscuous()
{
    qel_hw* hw = &m_adapter->m_hw;
    int ret = qel_clear_vsi_promisc(hw, m_index, QEL_PROMISC_MCAST_RX, 0);
    if (RemoveAnswerIsSuccess(ret)) {
        ret = qel_clear_vsi_promisc(hw, m_index, QEL_PROMISC_MCAST_TX, 0);
    }
    if (!RemoveAnswerIsSuccess(ret)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: multicast promiscuous not cleared: %d", static_cast<ULONG>(m_index), ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::DoAddPortMacFilter()
{
    const UCHAR* mac = GetPortMac();
    if (mac == NULL || m_filters == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // From the test to the add the hand-over of the port's address to another
    // VSI waits: it runs under the main VSI's filter mutex (own, then main).
    VirtualStationInterfaceData* main = m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsi(MAIN_VSI_ID) : NULL;
    VirtualStationInterfaceFilters* mainFilters = main != NULL && main != this ? main->m_filters : NULL;
    m_filters->Mutex().Acquire();
    if (mainFilters != NULL) {
        mainFilters->Mutex().Acquire();
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (!m_filters->IsPortMacRemoved()) {
        status = AddMacFilterList(mac, 1, FALSE, 0);
    }
    if (mainFilters != NULL) {
        mainFilters->Mutex().Release();
    }
    m_filters->Mutex().Release();
    return status;
}

NTSTATUS VirtualStationInterfaceDataQel::DoRemovePortMacFilter()
{
    const UCHAR* mac = GetPortMac();
    if (mac == NULL) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = RemoveMacFilter(mac, 1);
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VSI %u: port MAC rule not removed: 0x%08X", static_cast<ULONG>(m_index),
                  status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VirtualStationInterfaceDataQel::DoAddMulticastFilters()
{
    if (m_multicastCount == 0) {
        return STATUS_SUCCESS;
    }
    return AddMacFilters(&m_multicastList[0][0], m_multicastCount, FALSE, 0);
}

NTSTATUS VirtualStationInterfaceDataQel::DoRemoveMulticastFilters()
{
    if (m_multicastCount == 0) {
        return STATUS_SUCCESS;
    }
    return RemoveMacFilters(&m_multicastList[0][0], m_multicastCount);
}

NTSTATUS VirtualStationInterfaceDataQel::DoAddBroadcastFilter()
{
    const NTSTATUS status = AddMacFilters(kBroadcast, 1, FALSE, 0);
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: broadcast rule not added: 0x%08X", static_cast<ULONG>(m_index), status);
    }
    return status;
}

NTSTATUS VirtualStationInterfaceDataQel::DoRemoveBroadcastFilter()
{
    const NTSTATUS status = RemoveMacFilters(kBroadcast, 1);
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "VSI %u: broadcast rule not removed: 0x%08X", static_cast<ULONG>(m_index), status);
    }
    return status;
}
