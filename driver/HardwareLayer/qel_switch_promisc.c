/*
 * Promiscuous rules and the default-VSI rule of the embedded switch.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"
#include "qel_switch_rules_internal.h"

/* ---------------------------------------------------------------- promiscuous and default rules */

static const uint8_t qel_promisc_ucast[QEL_MAC_ADDR_LEN] = {0x02, 0, 0, 0, 0, 0};
static const uint8_t qel_promisc_mcast[QEL_MAC_ADDR_LEN] = {0x03, 0, 0, 0, 0, 0};
static const uint8_t qel_promisc_bcast[QEL_MAC_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/* The packet-type bits in the order they are turned into rules. */
static const uint8_t qel_promisc_order[] = {
    QEL_PROMISC_UCAST_RX, QEL_PROMISC_UCAST_TX, QEL_PROMISC_MCAST_RX,
    QEL_PROMISC_MCAST_TX, QEL_PROMISC_BCAST_RX, QEL_PROMISC_BCAST_TX,
};

static bool qel_promisc_is_vlan(uint8_t mask)
{
    return (mask & (QEL_PROMISC_VLAN_RX | QEL_PROMISC_VLAN_TX)) != 0;
}

int _qel_set_vsi_promisc(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id,
                         uint8_t logical_port, struct qel_switch_info *switch_info)
{
    const bool vlan = qel_promisc_is_vlan(mask);
    const uint8_t recipe = vlan ? (uint8_t)QEL_SW_LKUP_PROMISC_VLAN : (uint8_t)QEL_SW_LKUP_PROMISC;
    uint32_t round;

    if (hw == NULL || switch_info == NULL || switch_info != hw->switch_info || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    /* each round clears at least one of the eight bits */
    for (round = 0; mask != 0 && round < 8u; round++) {
        struct qel_fltr_list_entry entry;
        const uint8_t *dst = qel_promisc_ucast;
        uint8_t bit = 0;
        bool tx = false;
        uint32_t i;
        int ret;

        for (i = 0; i < sizeof(qel_promisc_order); i++) {
            if ((mask & qel_promisc_order[i]) != 0) {
                bit = qel_promisc_order[i];
                break;
            }
        }
        mask = (uint8_t)(mask & ~bit);
        if ((mask & QEL_PROMISC_VLAN_RX) != 0) {
            mask = (uint8_t)(mask & ~QEL_PROMISC_VLAN_RX);
        } else if ((mask & QEL_PROMISC_VLAN_TX) != 0) {
            mask = (uint8_t)(mask & ~QEL_PROMISC_VLAN_TX);
            tx = true;
        }
        if (bit == QEL_PROMISC_BCAST_RX || bit == QEL_PROMISC_BCAST_TX) {
            dst = qel_promisc_bcast;
        } else if (bit == QEL_PROMISC_MCAST_RX || bit == QEL_PROMISC_MCAST_TX) {
            dst = qel_promisc_mcast;
        }
        if (bit == QEL_PROMISC_UCAST_TX || bit == QEL_PROMISC_MCAST_TX || bit == QEL_PROMISC_BCAST_TX) {
            tx = true;
        }

        qel_memset(&entry, 0, sizeof(entry));
        entry.fltr.lookup_type = recipe;
        entry.fltr.action = QEL_FWD_TO_VSI;
        entry.fltr.vsi_handle = vsi_handle;
        entry.fltr.forward_id = qel_get_hw_vsi_num(hw, vsi_handle);
        entry.fltr.direction = tx ? QEL_FLTR_TX : QEL_FLTR_RX;
        entry.fltr.source_kind = tx ? QEL_SRC_ID_VSI : QEL_SRC_ID_LPORT;
        entry.fltr.source = tx ? entry.fltr.forward_id : logical_port;
        qel_memcpy(entry.fltr.match, dst, QEL_MAC_ADDR_LEN);
        if (vlan) {
            qel_put_le16(&entry.fltr.match[QEL_MAC_ADDR_LEN], vlan_id);
        }
        ret = qel_add_filter_rule(hw, recipe, logical_port, &entry);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}

int qel_set_vsi_promisc(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id)
{
    if (hw == NULL || hw->port_info == NULL) {
        return QEL_ERR_PARAM;
    }
    return _qel_set_vsi_promisc(hw, vsi_handle, mask, vlan_id, hw->port_info->logical_port, hw->switch_info);
}

/* The promiscuous bits a rule stands for. */
static uint8_t qel_rule_promisc_mask(const struct qel_fltr_info *f, bool vlan)
{
    const bool tx = f->direction == QEL_FLTR_TX;
    uint8_t m;

    if (f->match[0] == 0xFFu && f->match[1] == 0xFFu) {
        m = tx ? QEL_PROMISC_BCAST_TX : QEL_PROMISC_BCAST_RX;
    } else if (qel_is_multicast(f->match)) {
        m = tx ? QEL_PROMISC_MCAST_TX : QEL_PROMISC_MCAST_RX;
    } else {
        m = tx ? QEL_PROMISC_UCAST_TX : QEL_PROMISC_UCAST_RX;
    }
    if (vlan && qel_get_le16(&f->match[QEL_MAC_ADDR_LEN]) != 0) {
        m = (uint8_t)(m | (tx ? QEL_PROMISC_VLAN_TX : QEL_PROMISC_VLAN_RX));
    }
    return m;
}

static int qel_remove_filter_list(struct qel_hw *hw, uint8_t recipe, struct qel_list_head *list)
{
    struct qel_list_head *e;
    int first = QEL_SUCCESS;

    for (e = list->next; e != list; e = e->next) {
        struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
        m->status = qel_remove_filter_rule(hw, recipe, m);
        if (m->status != QEL_SUCCESS && first == QEL_SUCCESS) {
            first = m->status;
        }
    }
    return first;
}

int qel_clear_promisc_rules(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id)
{
    const bool vlan = qel_promisc_is_vlan(mask);
    const uint8_t recipe = vlan ? (uint8_t)QEL_SW_LKUP_PROMISC_VLAN : (uint8_t)QEL_SW_LKUP_PROMISC;
    struct qel_sw_recipe *recp = qel_recipe(hw, recipe);
    struct qel_list_head found;
    struct qel_list_head *e;
    int ret = QEL_SUCCESS;

    if (recp == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    qel_list_init(&found);
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    for (e = recp->rules.next; e != &recp->rules; e = e->next) {
        const struct qel_fltr_rule_entry *r = (const struct qel_fltr_rule_entry *)e;
        struct qel_fltr_list_entry *copy;

        if (!qel_rule_has_vsi(r, vsi_handle) ||
            (vlan && qel_get_le16(&r->fltr.match[QEL_MAC_ADDR_LEN]) != vlan_id) ||
            (qel_rule_promisc_mask(&r->fltr, vlan) & (uint8_t)~mask) != 0) {
            continue;
        }
        copy = (struct qel_fltr_list_entry *)qel_mem_calloc(hw, 1, sizeof(*copy));
        if (copy == NULL) {
            ret = QEL_ERR_NO_MEMORY;
            break;
        }
        copy->fltr = r->fltr;
        copy->fltr.vsi_handle = vsi_handle;
        copy->fltr.forward_id = qel_get_hw_vsi_num(hw, vsi_handle);
        qel_list_add_tail(&copy->list_entry, &found);
    }
    qel_lock_release(&recp->rule_lock);
    if (ret == QEL_SUCCESS) {
        ret = qel_remove_filter_list(hw, recipe, &found);
    }
    qel_free_filter_rule_list(hw, &found);
    return ret;
}

int qel_clear_vsi_promisc(struct qel_hw *hw, uint16_t vsi_handle, uint8_t mask, uint16_t vlan_id)
{
    return qel_clear_promisc_rules(hw, vsi_handle, mask, vlan_id);
}

int qel_set_dflt_vsi(struct qel_port_info *port_info, uint16_t vsi_handle, uint8_t set, uint16_t direction)
{
    struct qel_hw *hw = port_info != NULL ? port_info->hw : NULL;
    uint8_t element[QEL_SW_RULE_LKUP_SIZE];
    struct qel_fltr_info f;
    const bool rx = (direction & QEL_FLTR_RX) != 0;
    const uint16_t opcode = set ? QEL_AQC_ADD_SW_RULES : QEL_AQC_REMOVE_SW_RULES;
    const uint16_t size = set ? (uint16_t)QEL_SW_RULE_LKUP_SIZE : (uint16_t)QEL_SW_RULE_REMOVE_SIZE;
    uint16_t hw_vsi;
    int ret;

    if (hw == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    hw_vsi = qel_get_hw_vsi_num(hw, vsi_handle);
    qel_memset(&f, 0, sizeof(f));
    qel_memset(element, 0, sizeof(element));
    f.lookup_type = QEL_SW_LKUP_DFLT;
    f.action = QEL_FWD_TO_VSI;
    f.forward_id = hw_vsi;
    f.vsi_handle = vsi_handle;
    f.direction = rx ? QEL_FLTR_RX : QEL_FLTR_TX;
    f.source = rx ? port_info->logical_port : hw_vsi;
    f.source_kind = rx ? QEL_SRC_ID_LPORT : QEL_SRC_ID_VSI;
    f.rule_id = rx ? port_info->default_rx_rule_id : port_info->default_tx_rule_id;
    qel_fill_switch_rule(hw, &f, element, opcode);
    ret = qel_aq_sw_rules(hw, element, size, 1, opcode);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (set) {
        const uint16_t index = qel_get_le16(&element[12]);
        if (rx) {
            port_info->default_rx_vsi = hw_vsi;
            port_info->default_rx_rule_id = index;
        } else {
            port_info->default_tx_vsi = hw_vsi;
            port_info->default_tx_rule_id = index;
        }
    } else if (rx) {
        port_info->default_rx_vsi = QEL_DFLT_VSI_NONE;
    } else {
        port_info->default_tx_vsi = QEL_DFLT_VSI_NONE;
    }
    return QEL_SUCCESS;
}
