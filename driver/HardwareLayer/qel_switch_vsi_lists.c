/*
 * VSI lists of the embedded switch: one rule reaching several VSIs, and a
 * VSI joining and leaving a rule.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"
#include "qel_switch_rules_internal.h"

/* The lowest handle set, or QEL_NUM_VSI_HANDLES. */
uint16_t qel_bitmap_first(const uint32_t *bm)
{
    return (uint16_t)qel_bitmap_next_set(bm, QEL_NUM_VSI_HANDLES, 0);
}

/* ---------------------------------------------------------------- VSI lists */

static bool qel_lkup_is_replication(uint32_t lkup)
{
    return lkup == QEL_SW_LKUP_ETHERTYPE || lkup == QEL_SW_LKUP_MAC || lkup == QEL_SW_LKUP_MAC_VLAN ||
           lkup == QEL_SW_LKUP_PROMISC || lkup == QEL_SW_LKUP_ETHERTYPE_MAC || lkup == QEL_SW_LKUP_PROMISC_VLAN ||
           lkup == QEL_SW_LKUP_LAST;
}

int qel_aq_vsi_list_res(struct qel_hw *hw, uint16_t *list_id, uint32_t lookup_type, uint16_t opcode)
{
    uint16_t type;

    if (list_id == NULL) {
        return QEL_ERR_PARAM;
    }
    if (qel_lkup_is_replication(lookup_type)) {
        type = QEL_SW_RES_VSI_LIST_REP;
    } else if (lookup_type == QEL_SW_LKUP_VLAN) {
        type = QEL_SW_RES_VSI_LIST_PRUNE;
    } else {
        return QEL_ERR_PARAM;
    }
    if (opcode == QEL_AQC_ALLOC_RES) {
        int ret = qel_alloc_hw_res(hw, type, 1, false, list_id);
        /* The action word holds 10 bits of a list id: a larger one would
         * forward to another list. It goes back to the firmware. */
        if (ret == QEL_SUCCESS && *list_id > QEL_ACT_VSI_ID_MASK) {
            qel_debug(hw, QEL_DBG_SW, "VSI list id %u beyond the action word; released: %d", *list_id,
                      qel_free_hw_res(hw, type, 1, list_id));
            ret = QEL_ERR_OUT_OF_RANGE;
        }
        return ret;
    }
    if (opcode == QEL_AQC_FREE_RES) {
        return qel_free_hw_res(hw, type, 1, list_id);
    }
    return QEL_ERR_PARAM;
}

int qel_set_vsi_list_members(struct qel_hw *hw, const uint16_t *handles, uint16_t n, uint16_t list_id, bool remove,
                             uint16_t opcode, uint32_t lookup_type)
{
    uint16_t type;
    uint16_t size;
    uint8_t *element;
    uint16_t i;
    int ret;

    if (handles == NULL || n == 0 || n > QEL_NUM_VSI_HANDLES) {
        return QEL_ERR_PARAM;
    }
    if (qel_lkup_is_replication(lookup_type)) {
        type = remove ? QEL_SW_RULE_TYPE_VSI_LIST_CLEAR : QEL_SW_RULE_TYPE_VSI_LIST_SET;
    } else if (lookup_type == QEL_SW_LKUP_VLAN) {
        type = remove ? QEL_SW_RULE_TYPE_PRUNE_LIST_CLEAR : QEL_SW_RULE_TYPE_PRUNE_LIST_SET;
    } else {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i < n; i++) {
        if (!qel_is_vsi_valid(hw, handles[i])) {
            return QEL_ERR_PARAM;
        }
    }
    size = (uint16_t)(QEL_SW_RULE_VSI_LIST_HDR + 2u * n);
    element = (uint8_t *)qel_mem_calloc(hw, 1, size);
    if (element == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    qel_put_le16(&element[0], type);
    qel_put_le16(&element[4], list_id);
    qel_put_le16(&element[6], n);
    for (i = 0; i < n; i++) {
        qel_put_le16(&element[8u + 2u * i], qel_get_hw_vsi_num(hw, handles[i]));
    }
    ret = qel_aq_sw_rules(hw, element, size, 1, opcode);
    qel_mem_free(hw, element);
    return ret;
}

int qel_create_vsi_list(struct qel_hw *hw, const uint16_t *handles, uint16_t n, uint16_t *list_id,
                        uint32_t lookup_type)
{
    int ret = qel_aq_vsi_list_res(hw, list_id, lookup_type, QEL_AQC_ALLOC_RES);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_set_vsi_list_members(hw, handles, n, *list_id, false, QEL_AQC_ADD_SW_RULES, lookup_type);
    if (ret != QEL_SUCCESS) {
        /* The list id goes back: nothing half-done. */
        (void)qel_aq_vsi_list_res(hw, list_id, lookup_type, QEL_AQC_FREE_RES);
    }
    return ret;
}

struct qel_vsi_list_info *qel_new_vsi_list_info(struct qel_hw *hw, const uint16_t *handles, uint16_t n,
                                                uint16_t list_id)
{
    struct qel_vsi_list_info *info;
    uint16_t i;

    if (hw == NULL || hw->switch_info == NULL || handles == NULL) {
        return NULL;
    }
    info = (struct qel_vsi_list_info *)qel_mem_calloc(hw, 1, sizeof(*info));
    if (info == NULL) {
        return NULL;
    }
    for (i = 0; i < n; i++) {
        if (handles[i] < QEL_NUM_VSI_HANDLES) {
            qel_bitmap_set(info->vsi_bitmap, handles[i]);
        }
    }
    info->list_id = list_id;
    info->ref_count = 1;
    info->list_entry.next = hw->switch_info->vsi_list_map_head.next;
    info->list_entry.prev = &hw->switch_info->vsi_list_map_head;
    hw->switch_info->vsi_list_map_head.next->prev = &info->list_entry;
    hw->switch_info->vsi_list_map_head.next = &info->list_entry;
    return info;
}

int qel_release_vsi_list(struct qel_hw *hw, struct qel_vsi_list_info *info, uint32_t lookup_type)
{
    uint16_t id;
    int ret;

    if (info == NULL) {
        return QEL_SUCCESS;
    }
    id = info->list_id;
    ret = qel_aq_vsi_list_res(hw, &id, lookup_type, QEL_AQC_FREE_RES);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SW, "VSI list %u not released: %d", id, ret);
        return ret;
    }
    qel_list_del(&info->list_entry);
    qel_mem_free(hw, info);
    return QEL_SUCCESS;
}

/* Releases the list id and the record; the rule no longer has a list. */
static int qel_free_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, uint32_t lookup_type)
{
    const int ret = qel_release_vsi_list(hw, rule->vsi_list, lookup_type);
    if (ret == QEL_SUCCESS) {
        rule->vsi_list = NULL;
    }
    return ret;
}

int qel_vsi_list_join(struct qel_hw *hw, struct qel_vsi_list_info *info, uint16_t *vsi_count, uint16_t vsi_handle,
                      uint32_t lookup_type)
{
    int ret;

    if (info == NULL || vsi_count == NULL || vsi_handle >= QEL_NUM_VSI_HANDLES) {
        return QEL_ERR_PARAM;
    }
    if (qel_bitmap_test(info->vsi_bitmap, vsi_handle)) {
        return QEL_SUCCESS;
    }
    ret = qel_set_vsi_list_members(hw, &vsi_handle, 1, info->list_id, false, QEL_AQC_UPDATE_SW_RULES, lookup_type);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    qel_bitmap_set(info->vsi_bitmap, vsi_handle);
    (*vsi_count)++;
    return QEL_SUCCESS;
}

int qel_rule_joins_second_vsi(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, uint16_t cur_handle,
                              uint16_t new_handle)
{
    const uint32_t lkup = rule->fltr.lookup_type;
    uint16_t handles[2];
    uint16_t list_id = 0;
    struct qel_fltr_info tmp = rule->fltr;
    struct qel_vsi_list_info *info = NULL;
    int ret;

    handles[0] = cur_handle;
    handles[1] = new_handle;
    ret = qel_create_vsi_list(hw, handles, 2, &list_id, lkup);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    tmp.action = QEL_FWD_TO_VSI_LIST;
    tmp.forward_id = list_id;
    ret = qel_update_fwd_rule(hw, &tmp);
    if (ret == QEL_SUCCESS) {
        info = qel_new_vsi_list_info(hw, handles, 2, list_id);
        if (info == NULL) {
            /* Back to what it forwarded to; the list goes. */
            (void)qel_update_fwd_rule(hw, &rule->fltr);
            ret = QEL_ERR_NO_MEMORY;
        }
    }
    if (ret != QEL_SUCCESS) {
        (void)qel_aq_vsi_list_res(hw, &list_id, lkup, QEL_AQC_FREE_RES);
        return ret;
    }
    if (rule->vsi_list != NULL) {
        rule->vsi_list->ref_count--; /* the shared list stays with the other rules */
    }
    rule->fltr = tmp;
    rule->vsi_list = info;
    rule->vsi_count++;
    return QEL_SUCCESS;
}

/* An existing rule gains a VSI. */
int qel_join_rule_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, struct qel_fltr_info *add)
{
    struct qel_fltr_info *cur = &rule->fltr;

    if (cur->action == QEL_FWD_TO_Q || cur->action == QEL_FWD_TO_QGRP ||
        ((add->action == QEL_FWD_TO_Q || add->action == QEL_FWD_TO_QGRP) &&
         (cur->action == QEL_FWD_TO_VSI || cur->action == QEL_FWD_TO_VSI_LIST))) {
        return QEL_ERR_MISMATCH;
    }
    if (rule->vsi_list != NULL || rule->vsi_count > 1u) {
        if (rule->vsi_list == NULL) {
            return QEL_ERR_CFG;
        }
        return qel_vsi_list_join(hw, rule->vsi_list, &rule->vsi_count, add->vsi_handle, cur->lookup_type);
    }
    if (cur->forward_id == add->forward_id) {
        return QEL_ERR_ALREADY_EXISTS;
    }
    return qel_rule_joins_second_vsi(hw, rule, cur->vsi_handle, add->vsi_handle);
}

/* A VSI leaves a rule that forwards to a list. */
int qel_leave_rule_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, uint16_t vsi_handle)
{
    const uint32_t lkup = rule->fltr.lookup_type;
    struct qel_vsi_list_info *info = rule->vsi_list;
    int ret;

    if (rule->fltr.action != QEL_FWD_TO_VSI_LIST || rule->vsi_count == 0 || info == NULL) {
        return QEL_ERR_PARAM;
    }
    if (vsi_handle >= QEL_NUM_VSI_HANDLES || !qel_bitmap_test(info->vsi_bitmap, vsi_handle)) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    ret = qel_set_vsi_list_members(hw, &vsi_handle, 1, info->list_id, true, QEL_AQC_UPDATE_SW_RULES, lkup);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    rule->vsi_count--;
    qel_bitmap_clear(info->vsi_bitmap, vsi_handle);

    if (rule->vsi_count == 1u && lkup != QEL_SW_LKUP_VLAN) {
        struct qel_fltr_info tmp = rule->fltr;
        const uint16_t rem = qel_bitmap_first(info->vsi_bitmap);

        if (!qel_is_vsi_valid(hw, rem)) {
            return QEL_ERR_OUT_OF_RANGE;
        }
        ret = qel_set_vsi_list_members(hw, &rem, 1, info->list_id, true, QEL_AQC_UPDATE_SW_RULES, lkup);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        tmp.action = QEL_FWD_TO_VSI;
        tmp.forward_id = qel_get_hw_vsi_num(hw, rem);
        tmp.vsi_handle = rem;
        ret = qel_update_fwd_rule(hw, &tmp);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SW, "rule %u not turned back to VSI %u: %d", tmp.rule_id, tmp.forward_id, ret);
            return ret;
        }
        rule->fltr = tmp;
        return qel_free_vsi_list(hw, rule, lkup);
    }
    if (rule->vsi_count == 0u && lkup == QEL_SW_LKUP_VLAN) {
        return qel_free_vsi_list(hw, rule, lkup);
    }
    return QEL_SUCCESS;
}
