/*
 * Filter rules, VSI lists and recipes of the embedded switch.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_flow.h"
#include "qel_hw.h"
#include "qel_sched.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"
#include "qel_switch_adv.h"

/* The frame template of the predefined lookups: destination MAC, source
 * MAC, TPID 0x8100, VLAN TCI 0. */
static const uint8_t qel_dummy_eth_header[QEL_SW_RULE_HDR_LEN] = {
    0x02, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 0,
};

#define QEL_ETH_TYPE_VLAN 0x8100u

static struct qel_sw_recipe *qel_recipe(struct qel_hw *hw, uint8_t rid)
{
    if (hw == NULL || hw->switch_info == NULL || hw->switch_info->recp_list == NULL || rid >= QEL_NUM_RECIPES) {
        return NULL;
    }
    return &hw->switch_info->recp_list[rid];
}

static bool qel_is_multicast(const uint8_t *mac)
{
    return (mac[0] & 0x01u) != 0;
}

static bool qel_is_zero_mac(const uint8_t *mac)
{
    uint32_t i;
    for (i = 0; i < QEL_MAC_ADDR_LEN; i++) {
        if (mac[i] != 0) {
            return false;
        }
    }
    return true;
}

/* The lowest handle set, or QEL_NUM_VSI_HANDLES. */
static uint16_t qel_bitmap_first(const uint32_t *bm)
{
    return (uint16_t)qel_bitmap_next_set(bm, QEL_NUM_VSI_HANDLES, 0);
}

static bool qel_match_equal(const uint8_t *a, const uint8_t *b)
{
    uint32_t i;
    for (i = 0; i < QEL_FLTR_MATCH_LEN; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

/* ---------------------------------------------------------------- recipe table */

int qel_alloc_recipe_table(struct qel_hw *hw, struct qel_sw_recipe **table)
{
    struct qel_sw_recipe *recps;
    uint32_t i;

    if (table == NULL) {
        return QEL_ERR_PARAM;
    }
    recps = (struct qel_sw_recipe *)qel_mem_calloc(hw, QEL_NUM_RECIPES, sizeof(*recps));
    if (recps == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        recps[i].root_rid = (uint8_t)i;
        recps[i].result_index = QEL_RESULT_NONE;
        qel_list_init(&recps[i].rules);
        qel_list_init(&recps[i].replay_rules);
        qel_list_init(&recps[i].groups);
        qel_lock_init(&recps[i].rule_lock);
    }
    *table = recps;
    return QEL_SUCCESS;
}

static void qel_free_list_entries(struct qel_hw *hw, struct qel_list_head *list)
{
    if (list->next == NULL) {
        return;
    }
    while (!qel_list_empty(list)) {
        struct qel_list_head *e = list->next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
}

void qel_free_filter_rule_list(struct qel_hw *hw, struct qel_list_head *list)
{
    qel_free_list_entries(hw, list);
}

/* A recipe's rule list holds advanced or plain records by its flag. */
static void qel_free_recipe_rule_list(struct qel_hw *hw, const struct qel_sw_recipe *r, struct qel_list_head *list)
{
    if (r->advanced) {
        qel_free_adv_rule_list(hw, list);
    } else {
        qel_free_filter_rule_list(hw, list);
    }
}

void qel_free_sw_rules(struct qel_hw *hw)
{
    uint32_t i;
    if (hw == NULL || hw->switch_info == NULL || hw->switch_info->recp_list == NULL) {
        return;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &hw->switch_info->recp_list[i];
        qel_free_recipe_rule_list(hw, r, &r->rules);
        /* saved advanced records still need the flag to be freed */
        if (qel_list_empty(&r->replay_rules)) {
            r->advanced = 0;
        }
    }
}

void qel_free_sw_replay_rules(struct qel_hw *hw, struct qel_switch_info *sw)
{
    uint32_t i;
    if (sw == NULL || sw->recp_list == NULL) {
        return;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &sw->recp_list[i];
        qel_free_recipe_rule_list(hw, r, &r->replay_rules);
        if (qel_list_empty(&r->rules)) {
            r->advanced = 0;
        }
    }
}

void qel_free_replay_rules(struct qel_hw *hw)
{
    if (hw != NULL) {
        qel_free_sw_replay_rules(hw, hw->switch_info);
    }
}

void qel_free_recipe_table(struct qel_hw *hw, struct qel_switch_info *sw)
{
    uint32_t i;
    if (sw == NULL) {
        return;
    }
    qel_free_list_entries(hw, &sw->vsi_list_map_head);
    if (sw->recp_list == NULL) {
        return;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &sw->recp_list[i];
        r->root_rid = (uint8_t)i;
        qel_free_list_entries(hw, &r->groups);
        qel_free_recipe_rule_list(hw, r, &r->rules);
        qel_mem_free(hw, r->root_buffer);
        r->root_buffer = NULL;
    }
    qel_free_sw_replay_rules(hw, sw);
    qel_mem_free(hw, sw->recp_list);
    sw->recp_list = NULL;
}

/* ---------------------------------------------------------------- commands */

int qel_aq_sw_rules(struct qel_hw *hw, void *buf, uint16_t size, uint16_t count, uint16_t opcode)
{
    struct qel_ctrlq_desc desc;
    int ret;

    if (opcode != QEL_AQC_ADD_SW_RULES && opcode != QEL_AQC_UPDATE_SW_RULES && opcode != QEL_AQC_REMOVE_SW_RULES) {
        return QEL_ERR_PARAM;
    }
    if (hw == NULL || buf == NULL || count == 0) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, opcode);
    qel_put_le16(&desc.params[0], count);
    desc.flags |= QEL_DESC_FLAG_RD;
    ret = qel_aq_send_with_retry(hw, &desc, buf, size, NULL);
    if (ret == QEL_ERR_AQ_ERROR && opcode != QEL_AQC_ADD_SW_RULES && hw->adminq.sq_last_status == 2u) {
        ret = QEL_ERR_DOES_NOT_EXIST;
    }
    return ret;
}

int qel_aq_add_recipe(struct qel_hw *hw, void *elements, uint16_t count)
{
    struct qel_ctrlq_desc desc;

    if (hw == NULL || elements == NULL || count == 0 || count > QEL_MAX_RECIPES_PER_READ) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_ADD_RECIPE);
    qel_put_le16(&desc.params[0], count);
    desc.flags |= QEL_DESC_FLAG_RD;
    return qel_aq_send_with_retry(hw, &desc, elements, (uint16_t)(count * QEL_RECIPE_ELEM_SIZE), NULL);
}

int qel_aq_get_recipe(struct qel_hw *hw, void *elements, uint16_t *count, uint16_t recipe_id)
{
    struct qel_ctrlq_desc desc;
    uint16_t answered;
    int ret;

    if (hw == NULL || elements == NULL || count == NULL || *count != QEL_MAX_RECIPES_PER_READ) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_RECIPE);
    qel_put_le16(&desc.params[0], 0);
    qel_put_le16(&desc.params[2], recipe_id);
    ret = qel_aq_send_with_retry(hw, &desc, elements, (uint16_t)(QEL_MAX_RECIPES_PER_READ * QEL_RECIPE_ELEM_SIZE),
                                 NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    answered = qel_get_le16(&desc.params[0]);
    /* Bounded by the elements the buffer holds. */
    *count = answered > QEL_MAX_RECIPES_PER_READ ? (uint16_t)QEL_MAX_RECIPES_PER_READ : answered;
    return QEL_SUCCESS;
}

int qel_aq_map_recipe_to_profile(struct qel_hw *hw, uint16_t profile_id, uint64_t recipe_bitmap)
{
    struct qel_ctrlq_desc desc;
    uint32_t i;

    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_MAP_RECIPE_PROFILE);
    qel_put_le16(&desc.params[0], profile_id);
    for (i = 0; i < 8u; i++) {
        desc.params[8u + i] = (uint8_t)(recipe_bitmap >> (8u * i));
    }
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
}

int qel_aq_get_recipe_to_profile(struct qel_hw *hw, uint16_t profile_id, uint64_t *recipe_bitmap)
{
    struct qel_ctrlq_desc desc;
    uint32_t i;
    int ret;

    if (hw == NULL || recipe_bitmap == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_RECIPE_PROFILE);
    qel_put_le16(&desc.params[0], profile_id);
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
    if (ret == QEL_SUCCESS) {
        uint64_t bm = 0;
        for (i = 0; i < 8u; i++) {
            bm |= (uint64_t)desc.params[8u + i] << (8u * i);
        }
        *recipe_bitmap = bm;
    }
    return ret;
}

uint32_t qel_recipe_to_profile_map[QEL_NUM_RECIPES][QEL_MAX_SW_PROFILES / 32u];
uint64_t qel_profile_to_recipe_map[QEL_MAX_SW_PROFILES];

void qel_read_recipe_profile_maps(struct qel_hw *hw)
{
    uint32_t last;
    uint32_t prof;
    uint32_t r;

    if (hw == NULL || hw->switch_info == NULL) {
        return;
    }
    last = hw->switch_info->max_used_prof_index;
    if (last >= QEL_MAX_SW_PROFILES) {
        last = QEL_MAX_SW_PROFILES - 1u;
    }
    qel_memset(qel_recipe_to_profile_map, 0, sizeof(qel_recipe_to_profile_map));
    qel_memset(qel_profile_to_recipe_map, 0, sizeof(qel_profile_to_recipe_map));
    for (prof = 0; prof <= last; prof++) {
        uint64_t bm = 0;
        int ret = qel_aq_get_recipe_to_profile(hw, (uint16_t)prof, &bm);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SW, "recipes of profile %u not read: %d", prof, ret);
            continue; /* an empty row */
        }
        qel_profile_to_recipe_map[prof] = bm;
        for (r = 0; r < QEL_NUM_RECIPES; r++) {
            if ((bm & (1ull << r)) != 0) {
                qel_bitmap_set(qel_recipe_to_profile_map[r], prof);
            }
        }
    }
}

int qel_alloc_recipe_id(struct qel_hw *hw, uint16_t *id)
{
    return qel_alloc_hw_res(hw, (uint16_t)(QEL_SW_RES_RECIPE | QEL_SW_RES_SHARED), 1, false, id);
}

/* ---------------------------------------------------------------- rule elements */

static bool qel_lkup_always_lan(uint32_t lkup)
{
    return lkup == QEL_SW_LKUP_ETHERTYPE || lkup == QEL_SW_LKUP_PROMISC || lkup == QEL_SW_LKUP_VLAN ||
           lkup == QEL_SW_LKUP_DFLT || lkup == QEL_SW_LKUP_ETHERTYPE_MAC || lkup == QEL_SW_LKUP_PROMISC_VLAN;
}

uint8_t qel_queue_region(uint8_t size)
{
    uint8_t r = 0;
    while (size > 1u) {
        size >>= 1;
        r++;
    }
    return r;
}

static void qel_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void qel_fill_switch_rule(struct qel_hw *hw, struct qel_fltr_info *fltr, uint8_t *element, uint16_t opcode)
{
    uint8_t *hdr = &element[16];
    uint32_t act = 0;
    const uint32_t lkup = fltr->lookup_type;

    if (opcode == QEL_AQC_REMOVE_SW_RULES) {
        qel_memset(element, 0, QEL_SW_RULE_REMOVE_SIZE);
        qel_put_le16(&element[12], fltr->rule_id);
        return;
    }
    qel_memcpy(hdr, qel_dummy_eth_header, QEL_SW_RULE_HDR_LEN);

    fltr->loopback = 0;
    fltr->lan_enable = 0;
    if ((fltr->direction & QEL_FLTR_TX) != 0 && fltr->action <= QEL_FWD_TO_QGRP) {
        if (lkup != QEL_SW_LKUP_VLAN) {
            fltr->loopback = 1;
        }
        if (!hw->veb_mode || qel_lkup_always_lan(lkup) ||
            ((lkup == QEL_SW_LKUP_MAC || lkup == QEL_SW_LKUP_MAC_VLAN) && qel_is_multicast(fltr->match))) {
            fltr->lan_enable = 1;
        }
    }

    switch (fltr->action) {
    case QEL_FWD_TO_VSI:
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_VSI_ID_MASK) << QEL_ACT_ID_SHIFT);
        if (lkup != QEL_SW_LKUP_VLAN) {
            act |= QEL_ACT_VALID;
        }
        break;
    case QEL_FWD_TO_VSI_LIST:
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_VSI_ID_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_IS_VSI_LIST;
        if (lkup != QEL_SW_LKUP_VLAN) {
            act |= QEL_ACT_VALID;
        }
        break;
    case QEL_FWD_TO_Q:
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_QUEUE_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_KIND_FWD_QUEUE;
        break;
    case QEL_FWD_TO_QGRP:
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_QUEUE_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_KIND_FWD_QUEUE |
              ((uint32_t)qel_queue_region(fltr->queue_group_size) << QEL_ACT_QUEUE_REGION_SHIFT);
        break;
    case QEL_DROP_PACKET:
        act = QEL_ACT_DROP;
        break;
    default:
        return;
    }
    if (lkup == QEL_SW_LKUP_VLAN && fltr->action <= QEL_FWD_TO_VSI_LIST) {
        act |= QEL_ACT_PRUNE;
    }
    if (fltr->loopback) {
        act |= QEL_ACT_LOOPBACK;
    }
    if (fltr->lan_enable) {
        act |= QEL_ACT_LAN_ENABLE;
    }

    switch (lkup) {
    case QEL_SW_LKUP_MAC:
    case QEL_SW_LKUP_PROMISC:
        qel_memcpy(hdr, fltr->match, QEL_MAC_ADDR_LEN);
        break;
    case QEL_SW_LKUP_MAC_VLAN:
    case QEL_SW_LKUP_PROMISC_VLAN: {
        const uint16_t vlan = qel_get_le16(&fltr->match[QEL_MAC_ADDR_LEN]);
        qel_memcpy(hdr, fltr->match, QEL_MAC_ADDR_LEN);
        if (vlan <= QEL_MAX_VLAN_ID) {
            qel_put_be16(&hdr[12], QEL_ETH_TYPE_VLAN);
            qel_put_be16(&hdr[14], vlan);
        }
        break;
    }
    case QEL_SW_LKUP_VLAN: {
        const uint16_t vlan = qel_get_le16(&fltr->match[0]);
        const uint16_t tpid = fltr->match[4] != 0 ? qel_get_le16(&fltr->match[2]) : (uint16_t)QEL_ETH_TYPE_VLAN;
        if (vlan <= QEL_MAX_VLAN_ID) {
            qel_put_be16(&hdr[12], tpid);
            qel_put_be16(&hdr[14], vlan);
        }
        break;
    }
    case QEL_SW_LKUP_ETHERTYPE:
        qel_put_be16(&hdr[12], qel_get_le16(&fltr->match[0]));
        break;
    case QEL_SW_LKUP_ETHERTYPE_MAC:
        qel_put_be16(&hdr[12], qel_get_le16(&fltr->match[0]));
        qel_memcpy(hdr, &fltr->match[2], QEL_MAC_ADDR_LEN);
        break;
    default:
        break;
    }

    qel_put_le16(&element[0], (fltr->direction & QEL_FLTR_RX) != 0 ? QEL_SW_RULE_TYPE_LKUP_RX
                                                                     : QEL_SW_RULE_TYPE_LKUP_TX);
    qel_put_le16(&element[2], 0);
    qel_put_le16(&element[4], (uint16_t)lkup);
    qel_put_le16(&element[6], fltr->source);
    qel_put_le32(&element[8], act);
    qel_put_le16(&element[12], opcode == QEL_AQC_ADD_SW_RULES ? 0u : fltr->rule_id);
    qel_put_le16(&element[14], opcode == QEL_AQC_UPDATE_SW_RULES ? 0u : (uint16_t)QEL_SW_RULE_HDR_LEN);
}

/* ---------------------------------------------------------------- rule bookkeeping */

struct qel_fltr_rule_entry *qel_find_filter_rule(struct qel_list_head *rules, const struct qel_fltr_info *fltr)
{
    struct qel_list_head *e;
    for (e = rules->next; e != rules; e = e->next) {
        struct qel_fltr_rule_entry *r = (struct qel_fltr_rule_entry *)e;
        if (qel_match_equal(r->fltr.match, fltr->match) &&
            r->fltr.direction == fltr->direction) {
            return r;
        }
    }
    return NULL;
}

bool qel_rule_has_vsi(const struct qel_fltr_rule_entry *rule, uint16_t vsi_handle)
{
    if (rule->fltr.action == QEL_FWD_TO_VSI_LIST) {
        return rule->vsi_list != NULL && vsi_handle < QEL_NUM_VSI_HANDLES &&
               qel_bitmap_test(rule->vsi_list->vsi_bitmap, vsi_handle);
    }
    return rule->fltr.vsi_handle == vsi_handle;
}

int qel_update_fwd_rule(struct qel_hw *hw, struct qel_fltr_info *fltr)
{
    uint8_t element[QEL_SW_RULE_LKUP_SIZE];
    qel_memset(element, 0, sizeof(element));
    qel_fill_switch_rule(hw, fltr, element, QEL_AQC_UPDATE_SW_RULES);
    return qel_aq_sw_rules(hw, element, (uint16_t)sizeof(element), 1, QEL_AQC_UPDATE_SW_RULES);
}

/* Writes the add element and sends it; the answered index goes into fltr. */
static int qel_program_rule(struct qel_hw *hw, struct qel_fltr_info *fltr)
{
    uint8_t element[QEL_SW_RULE_LKUP_SIZE];
    int ret;

    qel_memset(element, 0, sizeof(element));
    qel_fill_switch_rule(hw, fltr, element, QEL_AQC_ADD_SW_RULES);
    ret = qel_aq_sw_rules(hw, element, (uint16_t)sizeof(element), 1, QEL_AQC_ADD_SW_RULES);
    if (ret == QEL_SUCCESS) {
        fltr->rule_id = qel_get_le16(&element[12]);
    }
    return ret;
}

static int qel_remove_rule_index(struct qel_hw *hw, struct qel_fltr_info *fltr)
{
    uint8_t element[QEL_SW_RULE_REMOVE_SIZE];
    qel_fill_switch_rule(hw, fltr, element, QEL_AQC_REMOVE_SW_RULES);
    return qel_aq_sw_rules(hw, element, (uint16_t)sizeof(element), 1, QEL_AQC_REMOVE_SW_RULES);
}

static struct qel_fltr_rule_entry *qel_book_rule(struct qel_hw *hw, struct qel_sw_recipe *recp,
                                                 const struct qel_fltr_info *fltr)
{
    struct qel_fltr_rule_entry *r = (struct qel_fltr_rule_entry *)qel_mem_calloc(hw, 1, sizeof(*r));
    if (r != NULL) {
        r->fltr = *fltr;
        r->vsi_count = 1;
        /* at the head of the recipe's rules */
        r->list_entry.next = recp->rules.next;
        r->list_entry.prev = &recp->rules;
        recp->rules.next->prev = &r->list_entry;
        recp->rules.next = &r->list_entry;
    }
    return r;
}

/* Creates a rule: programmed, then booked. A rule that cannot be booked is
 * removed again, so nothing is left that no one can remove. */
static int qel_create_fwd_rule(struct qel_hw *hw, struct qel_sw_recipe *recp, struct qel_fltr_info *fltr)
{
    int ret = qel_program_rule(hw, fltr);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (qel_book_rule(hw, recp, fltr) == NULL) {
        qel_debug(hw, QEL_DBG_SW, "rule %u not booked: no memory; removed again: %d", fltr->rule_id,
                  qel_remove_rule_index(hw, fltr));
        return QEL_ERR_NO_MEMORY;
    }
    return QEL_SUCCESS;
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
        return qel_alloc_hw_res(hw, type, 1, false, list_id);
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

/* An existing rule gains a VSI. */
static int qel_join_rule_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, struct qel_fltr_info *add)
{
    struct qel_fltr_info *cur = &rule->fltr;
    int ret;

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
    {
        uint16_t handles[2];
        uint16_t list_id = 0;
        struct qel_fltr_info tmp = *cur;
        struct qel_vsi_list_info *info;

        handles[0] = cur->vsi_handle;
        handles[1] = add->vsi_handle;
        ret = qel_create_vsi_list(hw, handles, 2, &list_id, cur->lookup_type);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        tmp.action = QEL_FWD_TO_VSI_LIST;
        tmp.forward_id = list_id;
        ret = qel_update_fwd_rule(hw, &tmp);
        if (ret == QEL_SUCCESS) {
            info = qel_new_vsi_list_info(hw, handles, 2, list_id);
            if (info == NULL) {
                /* Back to the single VSI; the list goes. */
                (void)qel_update_fwd_rule(hw, cur);
                ret = QEL_ERR_NO_MEMORY;
            }
        }
        if (ret != QEL_SUCCESS) {
            (void)qel_aq_vsi_list_res(hw, &list_id, cur->lookup_type, QEL_AQC_FREE_RES);
            return ret;
        }
        cur->action = QEL_FWD_TO_VSI_LIST;
        cur->forward_id = list_id;
        rule->vsi_list = info;
        rule->vsi_count++;
    }
    return QEL_SUCCESS;
}

/* A VSI leaves a rule that forwards to a list. */
static int qel_leave_rule_vsi_list(struct qel_hw *hw, struct qel_fltr_rule_entry *rule, uint16_t vsi_handle)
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

/* ---------------------------------------------------------------- adding and removing */

int qel_add_filter_rule(struct qel_hw *hw, uint8_t recipe, uint8_t logical_port, struct qel_fltr_list_entry *entry)
{
    struct qel_sw_recipe *recp = qel_recipe(hw, recipe);
    struct qel_fltr_info *f;
    struct qel_fltr_rule_entry *rule;
    int ret;

    if (recp == NULL || entry == NULL) {
        return QEL_ERR_PARAM;
    }
    f = &entry->fltr;
    if (!qel_is_vsi_valid(hw, f->vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (f->action == QEL_FWD_TO_VSI) {
        f->forward_id = qel_get_hw_vsi_num(hw, f->vsi_handle);
    }
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    f->source = (f->direction & QEL_FLTR_RX) != 0 ? logical_port : qel_get_hw_vsi_num(hw, f->vsi_handle);
    rule = qel_find_filter_rule(&recp->rules, f);
    if (rule != NULL) {
        ret = qel_join_rule_vsi_list(hw, rule, f);
    } else {
        ret = qel_create_fwd_rule(hw, recp, f);
    }
    qel_lock_release(&recp->rule_lock);
    return ret;
}

/* A list used by a VLAN rule of exactly one VSI and holding this handle. */
static struct qel_vsi_list_info *qel_find_vlan_list(struct qel_sw_recipe *recp, uint16_t vsi_handle)
{
    struct qel_list_head *e;
    for (e = recp->rules.next; e != &recp->rules; e = e->next) {
        struct qel_fltr_rule_entry *r = (struct qel_fltr_rule_entry *)e;
        if (r->vsi_list != NULL && r->vsi_count == 1u && qel_bitmap_test(r->vsi_list->vsi_bitmap, vsi_handle)) {
            return r->vsi_list;
        }
    }
    return NULL;
}

int qel_add_vlan_rule(struct qel_hw *hw, uint8_t recipe, struct qel_fltr_list_entry *entry)
{
    struct qel_sw_recipe *recp = qel_recipe(hw, recipe);
    struct qel_fltr_info *f;
    struct qel_fltr_rule_entry *rule;
    int ret;

    if (recp == NULL || entry == NULL) {
        return QEL_ERR_PARAM;
    }
    f = &entry->fltr;
    if (!qel_is_vsi_valid(hw, f->vsi_handle) || qel_get_le16(&f->match[0]) > QEL_MAX_VLAN_ID ||
        f->source_kind != QEL_SRC_ID_VSI) {
        return QEL_ERR_PARAM;
    }
    f->forward_id = qel_get_hw_vsi_num(hw, f->vsi_handle);
    f->source = f->forward_id;
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    rule = qel_find_filter_rule(&recp->rules, f);
    if (rule == NULL) {
        struct qel_vsi_list_info *reuse = NULL;
        uint16_t list_id = 0;

        if (f->action == QEL_FWD_TO_VSI) {
            reuse = qel_find_vlan_list(recp, f->vsi_handle);
            if (reuse != NULL) {
                list_id = reuse->list_id;
                ret = QEL_SUCCESS;
            } else {
                ret = qel_create_vsi_list(hw, &f->vsi_handle, 1, &list_id, QEL_SW_LKUP_VLAN);
            }
            if (ret != QEL_SUCCESS) {
                goto out;
            }
            f->action = QEL_FWD_TO_VSI_LIST;
            f->forward_id = list_id;
        }
        ret = qel_create_fwd_rule(hw, recp, f);
        if (ret != QEL_SUCCESS) {
            if (f->action == QEL_FWD_TO_VSI_LIST && reuse == NULL) {
                (void)qel_aq_vsi_list_res(hw, &list_id, QEL_SW_LKUP_VLAN, QEL_AQC_FREE_RES);
            }
            goto out;
        }
        rule = qel_find_filter_rule(&recp->rules, f);
        if (rule == NULL) {
            ret = QEL_ERR_DOES_NOT_EXIST;
            goto out;
        }
        if (f->action == QEL_FWD_TO_VSI_LIST) {
            if (reuse != NULL) {
                reuse->ref_count++;
                rule->vsi_list = reuse;
            } else {
                rule->vsi_list = qel_new_vsi_list_info(hw, &f->vsi_handle, 1, list_id);
                if (rule->vsi_list == NULL) {
                    /* Not booked: the rule and its list go again. */
                    (void)qel_remove_rule_index(hw, &rule->fltr);
                    (void)qel_aq_vsi_list_res(hw, &list_id, QEL_SW_LKUP_VLAN, QEL_AQC_FREE_RES);
                    qel_list_del(&rule->list_entry);
                    qel_mem_free(hw, rule);
                    ret = QEL_ERR_NO_MEMORY;
                }
            }
        }
    } else if (rule->vsi_list == NULL || rule->vsi_list->ref_count == 1u) {
        ret = qel_join_rule_vsi_list(hw, rule, f);
    } else if (rule->vsi_count == 1u) {
        uint16_t handles[2];
        uint16_t list_id = 0;
        struct qel_fltr_info tmp = rule->fltr;
        struct qel_vsi_list_info *info;

        handles[0] = qel_bitmap_first(rule->vsi_list->vsi_bitmap);
        handles[1] = f->vsi_handle;
        if (handles[0] == handles[1]) {
            ret = QEL_ERR_ALREADY_EXISTS;
            goto out;
        }
        ret = qel_create_vsi_list(hw, handles, 2, &list_id, QEL_SW_LKUP_VLAN);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        tmp.forward_id = list_id;
        tmp.action = QEL_FWD_TO_VSI_LIST;
        ret = qel_update_fwd_rule(hw, &tmp);
        if (ret == QEL_SUCCESS) {
            info = qel_new_vsi_list_info(hw, handles, 2, list_id);
            if (info == NULL) {
                (void)qel_update_fwd_rule(hw, &rule->fltr);
                ret = QEL_ERR_NO_MEMORY;
            } else {
                rule->vsi_list->ref_count--;
                rule->vsi_list = info;
                rule->fltr = tmp;
                rule->vsi_count++;
            }
        }
        if (ret != QEL_SUCCESS) {
            (void)qel_aq_vsi_list_res(hw, &list_id, QEL_SW_LKUP_VLAN, QEL_AQC_FREE_RES);
        }
    } else {
        qel_debug(hw, QEL_DBG_SW, "VLAN rule %u: a shared list with %u VSIs", rule->fltr.rule_id, rule->vsi_count);
        ret = QEL_ERR_CFG;
    }
out:
    qel_lock_release(&recp->rule_lock);
    return ret;
}

int qel_remove_filter_rule(struct qel_hw *hw, uint8_t recipe, struct qel_fltr_list_entry *entry)
{
    struct qel_sw_recipe *recp = qel_recipe(hw, recipe);
    struct qel_fltr_rule_entry *rule;
    int ret = QEL_SUCCESS;

    if (recp == NULL || entry == NULL || !qel_is_vsi_valid(hw, entry->fltr.vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    rule = qel_find_filter_rule(&recp->rules, &entry->fltr);
    if (rule == NULL) {
        ret = QEL_ERR_DOES_NOT_EXIST;
        goto out;
    }
    if (rule->fltr.action == QEL_FWD_TO_VSI_LIST) {
        if (rule->vsi_list == NULL) {
            ret = QEL_ERR_DOES_NOT_EXIST;
            goto out;
        }
        if (rule->vsi_list->ref_count >= 2u) {
            /* The list stays with the rules that share it. */
            if (!qel_bitmap_test(rule->vsi_list->vsi_bitmap, entry->fltr.vsi_handle)) {
                ret = QEL_ERR_DOES_NOT_EXIST;
                goto out;
            }
            ret = qel_remove_rule_index(hw, &rule->fltr);
            if (ret == QEL_SUCCESS) {
                rule->vsi_list->ref_count--;
                qel_list_del(&rule->list_entry);
                qel_mem_free(hw, rule);
            }
            goto out;
        }
        ret = qel_leave_rule_vsi_list(hw, rule, entry->fltr.vsi_handle);
        if (ret != QEL_SUCCESS || rule->vsi_count != 0u) {
            goto out;
        }
    } else if (!qel_rule_has_vsi(rule, entry->fltr.vsi_handle)) {
        ret = QEL_ERR_DOES_NOT_EXIST;
        goto out;
    }
    ret = qel_remove_rule_index(hw, &rule->fltr);
    if (ret == QEL_SUCCESS) {
        qel_list_del(&rule->list_entry);
        qel_mem_free(hw, rule);
    }
out:
    qel_lock_release(&recp->rule_lock);
    return ret;
}

/* ---------------------------------------------------------------- bulk MAC rules */

/* The rule of a unicast address belongs to this filter's VSI. */
static bool qel_rule_is_vsis(const struct qel_fltr_rule_entry *rule, const struct qel_fltr_info *f)
{
    if (rule->fltr.action == QEL_FWD_TO_VSI) {
        return rule->fltr.forward_id == f->forward_id;
    }
    return qel_rule_has_vsi(rule, f->vsi_handle);
}

static int qel_check_mac_entry(struct qel_hw *hw, struct qel_fltr_info *f)
{
    f->direction = QEL_FLTR_TX;
    if (!qel_is_vsi_valid(hw, f->vsi_handle) || f->source_kind != QEL_SRC_ID_VSI ||
        f->lookup_type != QEL_SW_LKUP_MAC || qel_is_zero_mac(f->match)) {
        return QEL_ERR_PARAM;
    }
    f->source = qel_get_hw_vsi_num(hw, f->vsi_handle);
    if (f->action == QEL_FWD_TO_VSI) {
        f->forward_id = f->source;
    }
    return QEL_SUCCESS;
}

/* Entry states of one bulk add, held in the entries' status (results are 0
 * or negative) until each entry gets its result. */
#define QEL_BULK_DONE 0   /* multicast added, or already programmed for this VSI */
#define QEL_BULK_SEND 1   /* sent in a chunk */
#define QEL_BULK_JOIN 2   /* programmed for another VSI: added as a single rule */

static int qel_add_mac_rules_bulk(struct qel_hw *hw, struct qel_list_head *list)
{
    struct qel_sw_recipe *recp = qel_recipe(hw, QEL_SW_LKUP_MAC);
    const uint8_t lport = hw->port_info != NULL ? hw->port_info->logical_port : 0u;
    struct qel_list_head *e;
    uint8_t *elements = NULL;
    uint32_t count = 0;
    uint32_t sent = 0;
    uint32_t i;
    int ret = QEL_SUCCESS;

    if (recp == NULL) {
        return QEL_ERR_PARAM;
    }
    for (e = list->next; e != list; e = e->next) {
        struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
        struct qel_fltr_rule_entry *rule;

        m->status = qel_check_mac_entry(hw, &m->fltr);
        if (m->status != QEL_SUCCESS) {
            return m->status;
        }
        if (qel_is_multicast(m->fltr.match)) {
            m->status = qel_add_filter_rule(hw, QEL_SW_LKUP_MAC, lport, m);
            if (m->status != QEL_SUCCESS) {
                return m->status;
            }
            continue;
        }
        if (!qel_lock_acquire(&recp->rule_lock)) {
            m->status = QEL_ERR_NOT_READY;
            return QEL_ERR_NOT_READY;
        }
        rule = qel_find_filter_rule(&recp->rules, &m->fltr);
        if (rule == NULL) {
            m->status = QEL_BULK_SEND;
            count++;
        } else if (!qel_rule_is_vsis(rule, &m->fltr)) {
            /* Another VSI has this address: added for this VSI as the
             * single-address path adds it, not skipped in silence. */
            m->status = QEL_BULK_JOIN;
        }
        qel_lock_release(&recp->rule_lock);
    }

    if (count != 0 && !qel_lock_acquire(&recp->rule_lock)) {
        ret = QEL_ERR_NOT_READY;
        count = 0;
    }
    if (count != 0) {
        elements = (uint8_t *)qel_mem_calloc(hw, count, QEL_SW_RULE_LKUP_SIZE);
        if (elements == NULL) {
            ret = QEL_ERR_NO_MEMORY;
        }
    }
    if (elements != NULL) {
        i = 0;
        for (e = list->next; e != list && i < count; e = e->next) {
            struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
            if (m->status == QEL_BULK_SEND) {
                qel_fill_switch_rule(hw, &m->fltr, &elements[i * QEL_SW_RULE_LKUP_SIZE], QEL_AQC_ADD_SW_RULES);
                i++;
            }
        }
        while (sent < count) {
            const uint32_t n = count - sent > QEL_MAX_BULK_RULES ? QEL_MAX_BULK_RULES : count - sent;
            ret = qel_aq_sw_rules(hw, &elements[sent * QEL_SW_RULE_LKUP_SIZE], (uint16_t)(n * QEL_SW_RULE_LKUP_SIZE),
                                  (uint16_t)n, QEL_AQC_ADD_SW_RULES);
            if (ret != QEL_SUCCESS) {
                qel_debug(hw, QEL_DBG_SW, "bulk MAC add: chunk at %u of %u failed: %d; the %u rules programmed are booked",
                          sent, count, ret, sent);
                break;
            }
            sent += n;
        }
        /* Book what the firmware took (the chunks before a failed one too),
         * so that each programmed rule can be removed again. */
        i = 0;
        for (e = list->next; e != list && i < count; e = e->next) {
            struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
            if (m->status != QEL_BULK_SEND) {
                continue;
            }
            if (i < sent) {
                m->fltr.rule_id = qel_get_le16(&elements[i * QEL_SW_RULE_LKUP_SIZE + 12u]);
                m->status = QEL_SUCCESS;
                if (qel_book_rule(hw, recp, &m->fltr) == NULL) {
                    m->status = QEL_ERR_NO_MEMORY;
                    qel_debug(hw, QEL_DBG_SW, "bulk MAC add: rule %u not booked; removed again: %d",
                              m->fltr.rule_id, qel_remove_rule_index(hw, &m->fltr));
                    if (ret == QEL_SUCCESS) {
                        ret = QEL_ERR_NO_MEMORY;
                    }
                }
            } else {
                m->status = ret;
            }
            i++;
        }
        qel_mem_free(hw, elements);
    }
    if (count != 0) {
        qel_lock_release(&recp->rule_lock);
    }

    for (e = list->next; e != list; e = e->next) {
        struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
        if (m->status == QEL_BULK_SEND) {
            m->status = ret; /* not sent: no memory or no lock */
        } else if (m->status == QEL_BULK_JOIN) {
            if (ret == QEL_SUCCESS) {
                m->status = qel_add_filter_rule(hw, QEL_SW_LKUP_MAC, lport, m);
                if (m->status != QEL_SUCCESS) {
                    ret = m->status;
                }
            } else {
                m->status = ret;
            }
        }
    }
    return ret;
}

/* ---------------------------------------------------------------- filter lists */

int qel_add_mac_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    if (hw == NULL || list == NULL) {
        return QEL_ERR_PARAM;
    }
    return qel_add_mac_rules_bulk(hw, list);
}

/* Walks a list: every entry of one of the two lookup types (the second may
 * be the first) goes through fn; the first failure ends the walk. */
static int qel_walk_filters(struct qel_hw *hw, struct qel_list_head *list, uint32_t lkup_a, uint32_t lkup_b,
                            bool transmit, bool removal)
{
    struct qel_list_head *e;
    const uint8_t lport = hw != NULL && hw->port_info != NULL ? hw->port_info->logical_port : 0u;

    if (hw == NULL || list == NULL) {
        return QEL_ERR_PARAM;
    }
    for (e = list->next; e != list; e = e->next) {
        struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
        const uint32_t lkup = m->fltr.lookup_type;

        if (lkup != lkup_a && lkup != lkup_b) {
            m->status = QEL_ERR_PARAM;
            return QEL_ERR_PARAM;
        }
        if (transmit) {
            m->fltr.direction = QEL_FLTR_TX;
        }
        if (removal) {
            m->status = qel_remove_filter_rule(hw, (uint8_t)lkup, m);
        } else if (lkup == QEL_SW_LKUP_VLAN) {
            m->status = qel_add_vlan_rule(hw, (uint8_t)lkup, m);
        } else {
            m->status = qel_add_filter_rule(hw, (uint8_t)lkup, lport, m);
        }
        if (m->status != QEL_SUCCESS) {
            return m->status;
        }
    }
    return QEL_SUCCESS;
}

int qel_add_mac_vlan_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_walk_filters(hw, list, QEL_SW_LKUP_MAC_VLAN, QEL_SW_LKUP_MAC_VLAN, true, false);
}

int qel_add_vlan_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_walk_filters(hw, list, QEL_SW_LKUP_VLAN, QEL_SW_LKUP_VLAN, true, false);
}

int qel_add_ethertype_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_walk_filters(hw, list, QEL_SW_LKUP_ETHERTYPE, QEL_SW_LKUP_ETHERTYPE_MAC, false, false);
}

int qel_remove_mac_vlan_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_walk_filters(hw, list, QEL_SW_LKUP_MAC_VLAN, QEL_SW_LKUP_MAC_VLAN, true, true);
}

static int qel_remove_vlan_rules(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_walk_filters(hw, list, QEL_SW_LKUP_VLAN, QEL_SW_LKUP_VLAN, true, true);
}

int qel_remove_vlan_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_remove_vlan_rules(hw, list);
}

int qel_remove_ethertype_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    return qel_walk_filters(hw, list, QEL_SW_LKUP_ETHERTYPE, QEL_SW_LKUP_ETHERTYPE_MAC, false, true);
}

static int qel_remove_mac_rules(struct qel_hw *hw, struct qel_list_head *list)
{
    struct qel_sw_recipe *recp = qel_recipe(hw, QEL_SW_LKUP_MAC);
    struct qel_list_head *e;

    if (recp == NULL || list == NULL) {
        return QEL_ERR_PARAM;
    }
    for (e = list->next; e != list; e = e->next) {
        struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
        m->status = qel_check_mac_entry(hw, &m->fltr);
        if (m->status != QEL_SUCCESS) {
            return m->status;
        }
        if (!qel_is_multicast(m->fltr.match)) {
            struct qel_fltr_rule_entry *rule;
            bool mine;
            if (!qel_lock_acquire(&recp->rule_lock)) {
                return QEL_ERR_NOT_READY;
            }
            rule = qel_find_filter_rule(&recp->rules, &m->fltr);
            mine = rule != NULL && qel_rule_is_vsis(rule, &m->fltr);
            qel_lock_release(&recp->rule_lock);
            if (!mine) {
                m->status = QEL_ERR_DOES_NOT_EXIST;
                return QEL_ERR_DOES_NOT_EXIST;
            }
        }
        m->status = qel_remove_filter_rule(hw, QEL_SW_LKUP_MAC, m);
        if (m->status != QEL_SUCCESS) {
            return m->status;
        }
    }
    return QEL_SUCCESS;
}

int qel_remove_mac_filters(struct qel_hw *hw, struct qel_list_head *list)
{
    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    return qel_remove_mac_rules(hw, list);
}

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

/* ---------------------------------------------------------------- replay after a reset */

/* The firmware lost every rule with the reset; the records of the rules
 * are kept for the replay: each recipe's rules move as a whole into its
 * replay list, so the rules list fills again as the VSIs re-add them. This
 * must run before anything discards the rule records. */
int qel_replay_prepare(struct qel_hw *hw)
{
    uint32_t i;

    if (hw == NULL || hw->switch_info == NULL || hw->switch_info->recp_list == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_free_sw_replay_rules(hw, hw->switch_info);
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &hw->switch_info->recp_list[i];
        if (qel_list_empty(&r->rules)) {
            continue;
        }
        r->replay_rules.next = r->rules.next;
        r->replay_rules.prev = r->rules.prev;
        r->rules.next->prev = &r->replay_rules;
        r->rules.prev->next = &r->replay_rules;
        qel_list_init(&r->rules);
    }
    return QEL_SUCCESS;
}

/* Re-adds a saved rule for one VSI alone. */
static int qel_replay_one(struct qel_hw *hw, uint8_t recipe, uint8_t logical_port,
                          const struct qel_fltr_rule_entry *saved, uint16_t vsi_handle)
{
    struct qel_fltr_list_entry entry;

    qel_memset(&entry, 0, sizeof(entry));
    entry.fltr = saved->fltr;
    if (entry.fltr.action == QEL_FWD_TO_VSI_LIST) {
        entry.fltr.action = QEL_FWD_TO_VSI;
    }
    entry.fltr.vsi_handle = vsi_handle;
    if (entry.fltr.source_kind == QEL_SRC_ID_VSI) {
        entry.fltr.source = qel_get_hw_vsi_num(hw, vsi_handle);
    }
    if (recipe == QEL_SW_LKUP_VLAN) {
        return qel_add_vlan_rule(hw, recipe, &entry);
    }
    return qel_add_filter_rule(hw, recipe, logical_port, &entry);
}

int qel_replay_vsi_rules(struct qel_hw *hw, struct qel_port_info *port_info, uint16_t vsi_handle)
{
    uint32_t i;

    if (hw == NULL || port_info == NULL || hw->switch_info == NULL || hw->switch_info->recp_list == NULL ||
        !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &hw->switch_info->recp_list[i];
        struct qel_list_head *e;

        if (r->advanced) {
            const int ret = qel_replay_adv_rules(hw, (uint8_t)i, vsi_handle);
            if (ret != QEL_SUCCESS) {
                return ret;
            }
            continue;
        }
        for (e = r->replay_rules.next; e != &r->replay_rules; e = e->next) {
            struct qel_fltr_rule_entry *saved = (struct qel_fltr_rule_entry *)e;
            int ret;

            if (saved->fltr.action == QEL_FWD_TO_VSI_LIST) {
                if (saved->vsi_list == NULL || !qel_bitmap_test(saved->vsi_list->vsi_bitmap, vsi_handle)) {
                    continue;
                }
                qel_bitmap_clear(saved->vsi_list->vsi_bitmap, vsi_handle);
            } else if (i == QEL_SW_LKUP_VLAN || saved->fltr.vsi_handle != vsi_handle) {
                continue;
            }
            ret = qel_replay_one(hw, (uint8_t)i, port_info->logical_port, saved, vsi_handle);
            if (ret != QEL_SUCCESS) {
                return ret;
            }
        }
    }
    return QEL_SUCCESS;
}

/* The scheduler's part of the first VSI's replay: the VSIs of every group
 * lost their nodes with the reset, and the port's root and TC nodes get
 * their saved bandwidth again. */
static int qel_replay_sched_prepare(struct qel_hw *hw)
{
    int ret;

    qel_sched_clear_group_vsi_tcs(hw);
    ret = qel_sched_replay_root_bw(hw->port_info);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_sched_replay_tc_bw(hw->port_info);
}

int qel_replay_vsi(struct qel_hw *hw, uint16_t vsi_handle)
{
    int ret;

    if (hw == NULL || hw->port_info == NULL || !qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (vsi_handle == 0) {
        ret = qel_replay_sched_prepare(hw);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    ret = qel_replay_vsi_rss_cfg(hw, vsi_handle);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_replay_vsi_rules(hw, hw->port_info, vsi_handle);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_sched_replay_vsi_group(hw, vsi_handle);
}

/* The saved VSI lists the replay lists refer to are the lost firmware
 * lists: they go with the replay lists. */
static void qel_free_replayed_vsi_lists(struct qel_hw *hw)
{
    struct qel_list_head *map = &hw->switch_info->vsi_list_map_head;
    struct qel_list_head *l = map->next;

    while (l != map) {
        struct qel_list_head *next = l->next;
        bool used = false;
        uint32_t i;

        for (i = 0; i < QEL_NUM_RECIPES && !used; i++) {
            const struct qel_sw_recipe *r = &hw->switch_info->recp_list[i];
            const struct qel_list_head *rl = &r->replay_rules;
            const struct qel_list_head *e;
            for (e = rl->next; e != rl; e = e->next) {
                const struct qel_vsi_list_info *saved = r->advanced ? ((const struct qel_adv_rule_entry *)e)->vsi_list
                                                                    : ((const struct qel_fltr_rule_entry *)e)->vsi_list;
                if (saved == (const struct qel_vsi_list_info *)l) {
                    used = true;
                    break;
                }
            }
        }
        if (used) {
            qel_list_del(l);
            qel_mem_free(hw, l);
        }
        l = next;
    }
}

void qel_replay_post(struct qel_hw *hw)
{
    if (hw == NULL || hw->switch_info == NULL || hw->switch_info->recp_list == NULL) {
        return;
    }
    qel_free_replayed_vsi_lists(hw);
    qel_free_replay_rules(hw);
    qel_sched_replay_groups(hw);
}
