/*
 * The table of 64 recipes with their rule lists, and the recipe and
 * recipe-to-profile commands with the two maps that mirror them.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"
#include "qel_switch_adv.h"

/* ---------------------------------------------------------------- recipe table */

int qel_alloc_recipe_table(struct qel_hw *hw, struct qel_sw_recipe **table)
{
    struct qel_sw_recipe *recps;
    uint32_t i;

    /* Only the output pointer is checked here; hw is handed straight to the allocator. */
    if (table == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The zeroed allocation leaves the advanced flag, counters and root_buffer of each recipe at
       zero, so the loop sets just the fields whose starting value is not zero. */
    recps = (struct qel_sw_recipe *)qel_mem_calloc(hw, QEL_NUM_RECIPES, sizeof(*recps));
    if (recps == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        /* Until a chain is set up each recipe counts as its own root, so recipe 5 starts with
           root_rid 5. */
        recps[i].root_rid = (uint8_t)i;
        recps[i].result_index = QEL_RESULT_NONE;
        /* An empty list is a head that points at itself, not a zeroed one. The walks in the rule
           and replay code compare against the head and would follow a null pointer without this
           step. */
        qel_list_init(&recps[i].rules);
        qel_list_init(&recps[i].replay_rules);
        qel_list_init(&recps[i].groups);
        qel_lock_init(&recps[i].rule_lock);
    }
    *table = recps;
    return QEL_SUCCESS;
}

/* Drains a list from the front and frees each link pointer as if it were the whole record. This
   works only for records whose list link is their first member, such as qel_fltr_rule_entry and
   qel_vsi_list_info. */
static void qel_free_list_entries(struct qel_hw *hw, struct qel_list_head *list)
{
    /* A head that was zeroed but never initialised has a null next and counts as nothing to free. */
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

void qel_free_sw_replay_rules(struct qel_hw *hw, struct qel_switch_info *sw)
{
    uint32_t i;
    if (sw == NULL || sw->recp_list == NULL) {
        return;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &sw->recp_list[i];
        qel_free_recipe_rule_list(hw, r, &r->replay_rules);
        /* The flag tells which record type both lists hold, so it may drop only after the replay
           list is gone and while no live rule depends on it. A recipe with live advanced rules
           keeps it. */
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
    /* The VSI lists go even when there is no recipe table. Rules may still point at them, but the
       plain records are freed below without following that pointer. */
    qel_free_list_entries(hw, &sw->vsi_list_map_head);
    if (sw->recp_list == NULL) {
        return;
    }
    for (i = 0; i < QEL_NUM_RECIPES; i++) {
        struct qel_sw_recipe *r = &sw->recp_list[i];
        r->root_rid = (uint8_t)i;
        qel_free_list_entries(hw, &r->groups);
        /* The live rules must go before qel_free_sw_replay_rules runs, because that call clears
           the advanced flag which selects how this list is freed. */
        qel_free_recipe_rule_list(hw, r, &r->rules);
        qel_mem_free(hw, r->root_buffer);
        r->root_buffer = NULL;
    }
    qel_free_sw_replay_rules(hw, sw);
    qel_mem_free(hw, sw->recp_list);
    /* The null pointer makes a later release, and lookups through qel_recipe, stop at their own
       checks. */
    sw->recp_list = NULL;
}

/* ---------------------------------------------------------------- recipe commands */

int qel_aq_add_recipe(struct qel_hw *hw, void *elements, uint16_t count)
{
    struct qel_ctrlq_desc desc;

    /* The upper limit also keeps the byte size within 16 bits: 64 elements of 64 bytes are 4096
       bytes. */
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

    /* The count works both ways: the caller must pass exactly 64, stating that the buffer has room
       for 4096 bytes, and gets back the number of elements read. */
    if (hw == NULL || elements == NULL || count == NULL || *count != QEL_MAX_RECIPES_PER_READ) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_RECIPE);
    qel_put_le16(&desc.params[0], 0);
    qel_put_le16(&desc.params[2], recipe_id);
    /* A recipe reads back as its chain: one element at least. */
    ret = qel_aq_send_for_answer(hw, &desc, elements, (uint16_t)(QEL_MAX_RECIPES_PER_READ * QEL_RECIPE_ELEM_SIZE),
                                 (uint16_t)QEL_RECIPE_ELEM_SIZE, NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    answered = qel_get_le16(&desc.params[0]);
    /* Bounded by the elements answered (no more than the buffer holds). */
    if ((uint32_t)answered * QEL_RECIPE_ELEM_SIZE > desc.datalen) {
        qel_debug(hw, QEL_DBG_SW, "recipe %u answers %u elements in %u bytes", recipe_id, answered, desc.datalen);
        /* Whole elements only: an answer claiming 3 elements in 128 bytes is cut to 2. */
        answered = (uint16_t)(desc.datalen / QEL_RECIPE_ELEM_SIZE);
    }
    *count = answered;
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
        /* The bitmap goes out low byte first whatever the host's byte order. Recipe 9 is bit 9,
           which becomes 0x02 in params[9]. */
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
        /* The answer arrives in the same descriptor, in the bytes the map command uses. The
           caller's bitmap is written on success only. */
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
    /* The highest index is inclusive, so it is held to the last row of the maps. */
    if (last >= QEL_MAX_SW_PROFILES) {
        last = QEL_MAX_SW_PROFILES - 1u;
    }
    /* Both maps are cleared first, so profiles above the last one, or whose read fails, do not
       keep recipes from an earlier refresh. */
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
                /* The second map is the transpose of the first: bit 3 in the row of profile 40
                   sets bit 40 in the row of recipe 3. */
                qel_bitmap_set(qel_recipe_to_profile_map[r], prof);
            }
        }
    }
}

int qel_alloc_recipe_id(struct qel_hw *hw, uint16_t *id)
{
    return qel_alloc_hw_res(hw, (uint16_t)(QEL_SW_RES_RECIPE | QEL_SW_RES_SHARED), 1, false, id);
}
