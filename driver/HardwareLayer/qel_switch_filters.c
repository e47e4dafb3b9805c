/*
 * Filter lists of the VSI objects: bulk unicast MAC rules, the walks of the
 * other lookup types and MAC removal.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"
#include "qel_switch_rules_internal.h"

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
#define QEL_BULK_SAME 3   /* an earlier entry sends it for this VSI: its result */

/* The earlier entry of the list that sends this entry's address, or NULL. */
static struct qel_fltr_list_entry *qel_bulk_sender(struct qel_list_head *list, const struct qel_fltr_list_entry *m)
{
    struct qel_list_head *e;
    for (e = list->next; e != &m->list_entry; e = e->next) {
        struct qel_fltr_list_entry *s = (struct qel_fltr_list_entry *)e;
        if (s->status == QEL_BULK_SEND && qel_match_equal(s->fltr.match, m->fltr.match)) {
            return s;
        }
    }
    return NULL;
}

/* The result of the first entry of the list with this entry's address (the
 * one that sent it), once the entries before this one have their results. */
static int qel_bulk_first_result(struct qel_list_head *list, const struct qel_fltr_list_entry *m)
{
    struct qel_list_head *e;
    for (e = list->next; e != &m->list_entry; e = e->next) {
        const struct qel_fltr_list_entry *s = (const struct qel_fltr_list_entry *)e;
        if (qel_match_equal(s->fltr.match, m->fltr.match)) {
            return s->status;
        }
    }
    return QEL_ERR_DOES_NOT_EXIST;
}

/* The walk stops at an entry that failed: the addresses held back for the
 * send before it were not added and get its result. */
static int qel_bulk_stop(struct qel_list_head *list, const struct qel_fltr_list_entry *failed)
{
    struct qel_list_head *e;
    for (e = list->next; e != &failed->list_entry; e = e->next) {
        struct qel_fltr_list_entry *m = (struct qel_fltr_list_entry *)e;
        if (m->status == QEL_BULK_SEND || m->status == QEL_BULK_JOIN || m->status == QEL_BULK_SAME) {
            m->status = failed->status;
        }
    }
    return failed->status;
}

/* Two entries of one address forward alike: the same VSI, action and id. */
static bool qel_bulk_same_target(const struct qel_fltr_info *a, const struct qel_fltr_info *b)
{
    return a->vsi_handle == b->vsi_handle && a->action == b->action && a->forward_id == b->forward_id;
}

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
            return qel_bulk_stop(list, m);
        }
        if (qel_is_multicast(m->fltr.match)) {
            m->status = qel_add_filter_rule(hw, QEL_SW_LKUP_MAC, lport, m);
            if (m->status != QEL_SUCCESS) {
                return qel_bulk_stop(list, m);
            }
            continue;
        }
        if (!qel_lock_acquire(&recp->rule_lock)) {
            m->status = QEL_ERR_NOT_READY;
            return qel_bulk_stop(list, m);
        }
        rule = qel_find_filter_rule(&recp->rules, &m->fltr);
        if (rule == NULL) {
            /* An address twice in one list is sent once: the firmware
             * refuses a chunk holding it twice, and a second rule for it
             * would leave one of the two that no removal finds. */
            const struct qel_fltr_list_entry *sender = qel_bulk_sender(list, m);
            if (sender == NULL) {
                m->status = QEL_BULK_SEND;
                count++;
            } else {
                m->status = qel_bulk_same_target(&sender->fltr, &m->fltr) ? QEL_BULK_SAME : QEL_BULK_JOIN;
            }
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
        } else if (m->status == QEL_BULK_SAME) {
            m->status = qel_bulk_first_result(list, m);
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
