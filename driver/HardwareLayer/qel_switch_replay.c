/*
 * Replay of the switch after a device reset: the rules the firmware lost,
 * the RSS configurations and the scheduler groups, VSI by VSI.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_flow.h"
#include "qel_hw.h"
#include "qel_sched.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"
#include "qel_switch_adv.h"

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

            /* The saved list is only read: VLAN rules may share it, and
             * each of them is replayed for every VSI on it. */
            if (saved->fltr.action == QEL_FWD_TO_VSI_LIST) {
                if (saved->vsi_list == NULL || !qel_bitmap_test(saved->vsi_list->vsi_bitmap, vsi_handle)) {
                    continue;
                }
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
