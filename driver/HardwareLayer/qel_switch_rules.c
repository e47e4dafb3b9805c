/*
 * Rule elements of the embedded switch and the adding and removing of one
 * rule of a lookup type.
 */
#include "qel_switch_rules.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"
#include "qel_switch_rules_internal.h"

/* The frame template of the predefined lookups: destination MAC, source
 * MAC, TPID 0x8100, VLAN TCI 0. */
static const uint8_t qel_dummy_eth_header[QEL_SW_RULE_HDR_LEN] = {
    0x02, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 0,
};

#define QEL_ETH_TYPE_VLAN 0x8100u

struct qel_sw_recipe *qel_recipe(struct qel_hw *hw, uint8_t rid)
{
    /* One check covers a missing device, switch or table and an id outside the table, so callers
       need to test only for null. */
    if (hw == NULL || hw->switch_info == NULL || hw->switch_info->recp_list == NULL || rid >= QEL_NUM_RECIPES) {
        return NULL;
    }
    return &hw->switch_info->recp_list[rid];
}

bool qel_is_multicast(const uint8_t *mac)
{
    /* The lowest bit of the first byte marks a group address, so broadcast counts as multicast
       here too. */
    return (mac[0] & 0x01u) != 0;
}

/* Compares all eight bytes whatever the lookup type. A filter must therefore fill the bytes its
   type does not use the same way on adding and removing, or the rule is not found again. */
bool qel_match_equal(const uint8_t *a, const uint8_t *b)
{
    uint32_t i;
    for (i = 0; i < QEL_FLTR_MATCH_LEN; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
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
    /* Status 2 on an update or removal is reported as a missing rule, so callers can tell it from
       other command failures. For an add the plain command error stays. */
    if (ret == QEL_ERR_AQ_ERROR && opcode != QEL_AQC_ADD_SW_RULES && hw->adminq.sq_last_status == 2u) {
        ret = QEL_ERR_DOES_NOT_EXIST;
    }
    return ret;
}

/* ---------------------------------------------------------------- rule elements */

static bool qel_lkup_always_lan(uint32_t lkup)
{
    /* These lookup types get the LAN bit on transmit even in VEB mode, where a unicast MAC rule
       does not. */
    return lkup == QEL_SW_LKUP_ETHERTYPE || lkup == QEL_SW_LKUP_PROMISC || lkup == QEL_SW_LKUP_VLAN ||
           lkup == QEL_SW_LKUP_DFLT || lkup == QEL_SW_LKUP_ETHERTYPE_MAC || lkup == QEL_SW_LKUP_PROMISC_VLAN;
}

uint8_t qel_queue_region(uint8_t size)
{
    uint8_t r = 0;
    /* Counts the halvings down to 1, which rounds down to a power of two: size 8 gives 3, size 5
       gives 2, and sizes 0 and 1 give 0. */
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

    /* A removal needs just the rule index. It returns before the header is touched, since the
       caller's buffer may be only the 16 bytes of a removal element and hdr points past its end. */
    if (opcode == QEL_AQC_REMOVE_SW_RULES) {
        qel_memset(element, 0, QEL_SW_RULE_REMOVE_SIZE);
        qel_put_le16(&element[12], fltr->rule_id);
        return;
    }
    qel_memcpy(hdr, qel_dummy_eth_header, QEL_SW_RULE_HDR_LEN);

    /* Both flags are derived anew on every add or update and stored in the filter, so values set
       by the caller are overwritten. */
    fltr->loopback = 0;
    fltr->lan_enable = 0;
    /* The comparison relies on the order of the action values: it takes in the four forwarding
       actions and leaves out the drop. Receive-only rules keep both flags at zero. */
    if ((fltr->direction & QEL_FLTR_TX) != 0 && fltr->action <= QEL_FWD_TO_QGRP) {
        if (lkup != QEL_SW_LKUP_VLAN) {
            fltr->loopback = 1;
        }
        /* Outside VEB mode every forwarded transmit rule also reaches the LAN. In VEB mode a
           unicast MAC rule gets loopback only, while a multicast one gets both. */
        if (!hw->veb_mode || qel_lkup_always_lan(lkup) ||
            ((lkup == QEL_SW_LKUP_MAC || lkup == QEL_SW_LKUP_MAC_VLAN) && qel_is_multicast(fltr->match))) {
            fltr->lan_enable = 1;
        }
    }

    switch (fltr->action) {
    case QEL_FWD_TO_VSI:
        /* A forward id of 5 gives 0x50, and 0x20050 with the valid bit. A unicast MAC transmit
           rule in VEB mode adds loopback and ends as 0x20054. */
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_VSI_ID_MASK) << QEL_ACT_ID_SHIFT);
        if (lkup != QEL_SW_LKUP_VLAN) {
            act |= QEL_ACT_VALID;
        }
        break;
    case QEL_FWD_TO_VSI_LIST:
        /* The id is that of a VSI list here, marked by its own bit: list 5 gives 0x24050 for a MAC
           rule. */
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_VSI_ID_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_IS_VSI_LIST;
        if (lkup != QEL_SW_LKUP_VLAN) {
            act |= QEL_ACT_VALID;
        }
        break;
    case QEL_FWD_TO_Q:
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_QUEUE_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_KIND_FWD_QUEUE;
        break;
    case QEL_FWD_TO_QGRP:
        /* The queue id fills bits 4 to 14 and the region starts at bit 15. First queue 32 with a
           group of 8 gives 0x200, 1 and 0x18000, together 0x18201. */
        act = ((uint32_t)(fltr->forward_id & QEL_ACT_QUEUE_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_KIND_FWD_QUEUE |
              ((uint32_t)qel_queue_region(fltr->queue_group_size) << QEL_ACT_QUEUE_REGION_SHIFT);
        break;
    case QEL_DROP_PACKET:
        act = QEL_ACT_DROP;
        break;
    default:
        return;
    }
    /* VLAN rules prune instead of forwarding, which is why the valid bit was left out above. A
       transmit rule on list 5 becomes 0x4050, 0x18002 and the LAN bit, together 0x1C05A. */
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
        /* The match bytes hold the id low byte first while the frame header wants it high byte
           first: VLAN 100 is stored as 64 00 and written as 00 64. */
        const uint16_t vlan = qel_get_le16(&fltr->match[QEL_MAC_ADDR_LEN]);
        qel_memcpy(hdr, fltr->match, QEL_MAC_ADDR_LEN);
        /* An id above 4095 is not written, and the header keeps the template's TPID with TCI 0. */
        if (vlan <= QEL_MAX_VLAN_ID) {
            qel_put_be16(&hdr[12], QEL_ETH_TYPE_VLAN);
            qel_put_be16(&hdr[14], vlan);
        }
        break;
    }
    case QEL_SW_LKUP_VLAN: {
        const uint16_t vlan = qel_get_le16(&fltr->match[0]);
        /* The caller's TPID counts only if its valid byte is set; otherwise 0x8100 is used. */
        const uint16_t tpid = fltr->match[4] != 0 ? qel_get_le16(&fltr->match[2]) : (uint16_t)QEL_ETH_TYPE_VLAN;
        if (vlan <= QEL_MAX_VLAN_ID) {
            qel_put_be16(&hdr[12], tpid);
            qel_put_be16(&hdr[14], vlan);
        }
        break;
    }
    case QEL_SW_LKUP_ETHERTYPE:
        /* The ethertype takes the place of the template's TPID at offset 12. */
        qel_put_be16(&hdr[12], qel_get_le16(&fltr->match[0]));
        break;
    case QEL_SW_LKUP_ETHERTYPE_MAC:
        qel_put_be16(&hdr[12], qel_get_le16(&fltr->match[0]));
        qel_memcpy(hdr, &fltr->match[2], QEL_MAC_ADDR_LEN);
        break;
    /* The default-VSI lookup has no match bytes to place, so the template header goes out
       unchanged. */
    default:
        break;
    }

    /* The receive bit decides: a filter with both direction bits set is written as a receive rule. */
    qel_put_le16(&element[0], (fltr->direction & QEL_FLTR_RX) != 0 ? QEL_SW_RULE_TYPE_LKUP_RX
                                                                     : QEL_SW_RULE_TYPE_LKUP_TX);
    qel_put_le16(&element[2], 0);
    /* The lookup type doubles as the recipe id, so no translation is needed. */
    qel_put_le16(&element[4], (uint16_t)lkup);
    qel_put_le16(&element[6], fltr->source);
    qel_put_le32(&element[8], act);
    /* An add sends index 0, and the firmware's answer puts the real one in this same field, where
       qel_program_rule reads it. */
    qel_put_le16(&element[12], opcode == QEL_AQC_ADD_SW_RULES ? 0u : fltr->rule_id);
    /* An update declares no header, although the header bytes were filled in above. */
    qel_put_le16(&element[14], opcode == QEL_AQC_UPDATE_SW_RULES ? 0u : (uint16_t)QEL_SW_RULE_HDR_LEN);
}

/* ---------------------------------------------------------------- rule bookkeeping */

struct qel_fltr_rule_entry *qel_find_filter_rule(struct qel_list_head *rules, const struct qel_fltr_info *fltr)
{
    struct qel_list_head *e;
    /* Action, source and VSI are not compared. That is how a filter for a second VSI finds the
       existing rule and joins it instead of creating a duplicate. */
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
    /* The rule's own handle is that of the VSI it was created for, so once the rule uses a list
       only the bitmap tells who is on it. */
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
    /* The filter must already carry the rule index, as the update element names the rule by it. */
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
        /* The command buffer is also the answer. Storing the index in fltr before booking puts it
           into the copied record, and later updates and removals depend on it. */
        fltr->rule_id = qel_get_le16(&element[12]);
    }
    return ret;
}

int qel_remove_rule_index(struct qel_hw *hw, struct qel_fltr_info *fltr)
{
    uint8_t element[QEL_SW_RULE_REMOVE_SIZE];
    /* The buffer needs no clearing first, because the removal branch zeroes all 16 bytes itself. */
    qel_fill_switch_rule(hw, fltr, element, QEL_AQC_REMOVE_SW_RULES);
    return qel_aq_sw_rules(hw, element, (uint16_t)sizeof(element), 1, QEL_AQC_REMOVE_SW_RULES);
}

struct qel_fltr_rule_entry *qel_book_rule(struct qel_hw *hw, struct qel_sw_recipe *recp,
                                                 const struct qel_fltr_info *fltr)
{
    struct qel_fltr_rule_entry *r = (struct qel_fltr_rule_entry *)qel_mem_calloc(hw, 1, sizeof(*r));
    if (r != NULL) {
        /* The filter is copied, so the caller's entry may go away afterwards. The zeroed record
           starts without a VSI list; a caller that programmed a list action has to attach one. */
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
int qel_create_fwd_rule(struct qel_hw *hw, struct qel_sw_recipe *recp, struct qel_fltr_info *fltr)
{
    /* Takes no lock itself: qel_add_filter_rule and qel_add_vlan_rule call it while holding the
       recipe's rule lock. */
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
    /* Only a plain VSI action has its target resolved here; for queues, queue groups and lists the
       caller must supply forward_id. */
    if (f->action == QEL_FWD_TO_VSI) {
        f->forward_id = qel_get_hw_vsi_num(hw, f->vsi_handle);
    }
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    /* A receive rule is bound to the port the frame comes in on, any other to the VSI that sends
       it. This replaces the source in the caller's entry. */
    f->source = (f->direction & QEL_FLTR_RX) != 0 ? logical_port : qel_get_hw_vsi_num(hw, f->vsi_handle);
    /* Lookup and change stay under one lock, so two adds of the same match cannot both find
       nothing and create two rules. */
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
        /* With one VSI on the rule and this handle in the bitmap, the list holds exactly the
           wanted VSI. VLANs 10 and 20 on VSI 3 can then use one firmware list with a reference
           count of 2. */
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
    /* VLAN 0 is accepted. The id is checked before the lock is taken, since qel_fill_switch_rule
       would leave an id above 4095 out of the header. */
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

        /* Even a single VSI is reached through a list, which lets later VLANs of the same VSI
           share it. Other actions are programmed as they came. */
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
            /* The switch to a list action must come before the rule is created, so that both the
               firmware element and the booked copy carry the list id. The caller's entry changes
               with it. */
            f->action = QEL_FWD_TO_VSI_LIST;
            f->forward_id = list_id;
        }
        ret = qel_create_fwd_rule(hw, recp, f);
        if (ret != QEL_SUCCESS) {
            /* Only a list created in this call is given back. A reused one still serves other VLAN
               rules, and its count has not been raised yet. */
            if (f->action == QEL_FWD_TO_VSI_LIST && reuse == NULL) {
                (void)qel_aq_vsi_list_res(hw, &list_id, QEL_SW_LKUP_VLAN, QEL_AQC_FREE_RES);
            }
            goto out;
        }
        /* qel_create_fwd_rule returns only a status, so the record is looked up again to attach
           the list. */
        rule = qel_find_filter_rule(&recp->rules, f);
        if (rule == NULL) {
            ret = QEL_ERR_DOES_NOT_EXIST;
            goto out;
        }
        if (f->action == QEL_FWD_TO_VSI_LIST) {
            if (reuse != NULL) {
                /* The count rises only once the rule exists, so the failure paths above have
                   nothing to undo. Removal relies on it to tell shared lists from private ones. */
                reuse->ref_count++;
                rule->vsi_list = reuse;
            } else {
                rule->vsi_list = qel_new_vsi_list_info(hw, &f->vsi_handle, 1, list_id);
                if (rule->vsi_list == NULL) {
                    /* Not booked: the rule and its list go again. */
                    (void)qel_remove_rule_index(hw, &rule->fltr);
                    (void)qel_aq_vsi_list_res(hw, &list_id, QEL_SW_LKUP_VLAN, QEL_AQC_FREE_RES);
                    /* The rule is unlinked only after its index has been used for the removal,
                       since the record holds that index. */
                    qel_list_del(&rule->list_entry);
                    qel_mem_free(hw, rule);
                    ret = QEL_ERR_NO_MEMORY;
                }
            }
        }
    } else if (rule->vsi_list == NULL || rule->vsi_list->ref_count == 1u) {
        /* No list, or a list no other rule uses, can change without affecting another VLAN, so the
           ordinary join applies. */
        ret = qel_join_rule_vsi_list(hw, rule, f);
    } else if (rule->vsi_count == 1u) {
        /* The list is shared. If VLANs 10 and 20 share the list of VSI 3, adding VSI 4 to it for
           VLAN 10 would admit it to VLAN 20 as well, so both handles go to a separate step for
           this rule alone. */
        const uint16_t current = qel_bitmap_first(rule->vsi_list->vsi_bitmap);
        ret = current == f->vsi_handle ? QEL_ERR_ALREADY_EXISTS
                                       : qel_rule_joins_second_vsi(hw, rule, current, f->vsi_handle);
    } else {
        /* Sharing is meant for lists of one VSI, so a shared list with more members is refused and
           left unchanged. */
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
    /* The match and direction find the rule; the VSI handle is checked afterwards, in the way the
       rule's action calls for. */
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
        /* Taking the VSI off a shared list would drop it from the other VLANs too. Instead this
           rule alone is removed and the list loses one reference. */
        if (rule->vsi_list->ref_count >= 2u) {
            /* The list stays with the rules that share it. */
            if (!qel_bitmap_test(rule->vsi_list->vsi_bitmap, entry->fltr.vsi_handle)) {
                ret = QEL_ERR_DOES_NOT_EXIST;
                goto out;
            }
            ret = qel_remove_rule_index(hw, &rule->fltr);
            /* The record goes only after the firmware has dropped the rule; on failure it stays,
               so the removal can be tried again. */
            if (ret == QEL_SUCCESS) {
                rule->vsi_list->ref_count--;
                qel_list_del(&rule->list_entry);
                qel_mem_free(hw, rule);
            }
            goto out;
        }
        /* With a list of its own, the rule survives while other VSIs remain: of two VSIs, the
           first to leave ends here and the second goes on to remove the rule itself. */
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
