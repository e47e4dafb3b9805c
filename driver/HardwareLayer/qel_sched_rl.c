/*
 * Rate-limit profiles and bandwidth limits of the transmit scheduler.
 */
#include "qel_sched_rl.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"

/* Turns bandwidth limits in kbps into firmware rate-limit profiles and binds those profiles to
   scheduler nodes. qel_sched_set_node_limit is the centre: it finds or adds a profile in the
   layer's list on hw, points the node's element at it, counts the use and releases the profile the
   node had before. The group, VSI, queue, TC and root functions resolve a node and end up there,
   either with a new rate or with saved settings being replayed. The clock must be read before a
   rate is converted, because the profile fields derive from it. The lists and node elements are
   shared state: some entry points take sched_lock themselves, while the helpers and several
   replays take no lock. */
static const uint32_t qel_sched_clocks[4] = {
    QEL_SCHED_CLK_367_MHZ,
    QEL_SCHED_CLK_416_MHZ,
    QEL_SCHED_CLK_446_MHZ,
    QEL_SCHED_CLK_390_MHZ,
};

void qel_sched_read_clock(struct qel_hw *hw)
{
    /* The masked value indexes a table of four entries, so the mask must keep it within 0 to 3. */
    const uint32_t sel = (qel_reg_read32(hw, QEL_SCHED_CLK_REG) >> QEL_SCHED_CLK_SHIFT) & QEL_SCHED_CLK_MASK;
    hw->sched_clock_freq = qel_sched_clocks[sel];
    qel_debug(hw, QEL_DBG_SCHED, "scheduler clock %u Hz", hw->sched_clock_freq);
}

/* Stores the encoded burst size in hw only; no command is sent here. qel_sched_add_rl_profile
   copies the value into each profile it builds, so a change reaches profiles added afterwards,
   while those already in the lists keep the size they were created with. */
int qel_sched_set_burst_size(struct qel_hw *hw, uint32_t bytes)
{
    uint32_t rounded;
    uint16_t value;

    if (hw == NULL || bytes < QEL_SCHED_MIN_BURST || bytes > QEL_SCHED_MAX_BURST) {
        return QEL_ERR_PARAM;
    }
    /* Rounds to the nearest multiple of 64: bit 0x20 is set exactly when the remainder is 32 or
       more. 100 has remainder 36 and becomes 128; 90 has remainder 26 and becomes 64. */
    rounded = (bytes & 0x20u) != 0 ? (bytes + 64u) & ~63u : bytes & ~63u;
    if (rounded <= QEL_SCHED_BURST_64B_MAX) {
        value = (uint16_t)(rounded / 64u);
    } else {
        /* The coarser unit rounds again from the original byte count, not from the value already
           rounded to 64, so the two roundings don't add up. In this branch 5000 has bit 0x200 set
           and becomes 5120, stored as 5 with the unit flag. */
        rounded = (bytes & 0x200u) != 0 ? (bytes + 1024u) & ~1023u : bytes & ~1023u;
        /* Rounding up can pass the maximum even though the input was within range. */
        if (rounded > QEL_SCHED_MAX_BURST) {
            rounded = QEL_SCHED_MAX_BURST;
        }
        value = (uint16_t)((rounded / 1024u) | QEL_SCHED_BURST_KB_UNIT);
    }
    hw->max_burst_size = value;
    return QEL_SUCCESS;
}

/* Fills in the multiplier, its exponent and the wake-up value for a rate; level, flags, id and
   burst size are left to the caller. A clock of 0 makes each ts_rate 0, so the search finds
   nothing and the call answers QEL_ERR_DOES_NOT_EXIST with the profile untouched. */
int qel_sched_bw_to_rl_profile(struct qel_hw *hw, uint32_t kbps, struct qel_aqc_rl_profile_elem *profile)
{
    const uint64_t f = hw->sched_clock_freq;
    /* One kbps is 1000 bits, or 125 bytes, per second. */
    const uint64_t bytes_per_sec = (uint64_t)kbps * 125u;
    uint64_t wakeup_int;
    uint16_t wakeup;
    uint32_t i;
    bool found = false;

    if (profile == NULL || kbps < QEL_SCHED_MIN_BW || kbps > QEL_SCHED_MAX_BW) {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i < 64u; i++) {
        /* The test on i + 5 keeps the shift below 64, since shifting a 64-bit value by its full
           width is undefined in C. */
        const uint64_t ts_rate = i + 5u < 64u ? f >> (i + 5u) : 0; /* f / (2^i x 32) */
        uint64_t mv;
        if (ts_rate == 0) {
            continue;
        }
        /* This is bytes per second divided by ts_rate, computed in ten-thousandths so that adding
           5000 rounds to the nearest whole. The first exponent whose multiplier exceeds 128 wins.
           With a clock of 416,000,000 Hz and 1,000,000 kbps, exponents 0 to 4 give 10, 19, 38, 77
           and 154, so the profile gets exponent 4 and multiplier 154. */
        mv = ((uint64_t)kbps * 1250000u / ts_rate + 5000u) / 10000u;
        if (mv > 128u) {
            profile->rl_encode = (uint16_t)i;
            profile->rl_multiply = (uint16_t)(mv > 0xFFFFu ? 0xFFFFu : mv);
            found = true;
            break;
        }
    }
    if (!found) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    /* Clock ticks per byte, rounded down. The divisor can't be 0 as long as QEL_SCHED_MIN_BW is
       above 0. */
    wakeup_int = f / bytes_per_sec;
    if (wakeup_int < 64u) {
        uint64_t d = f * 10000u / bytes_per_sec - wakeup_int * 10000u;
        if (d > 5000u) {
            d++;
        }
        /* Whole ticks go above bit 8 and the fraction, in 512ths, into the low nine bits. At
           416,000,000 Hz and 1,000,000 kbps there are 3.328 ticks per byte: d is 3280, the
           fraction 167, and the result 3 * 512 + 167 = 1703. */
        wakeup = (uint16_t)((wakeup_int << 9) | ((d * 512u / 10000u) & 0x1FFu));
    } else {
        /* Bit 15 marks a value of whole ticks without a fraction. The other form can't set it,
           because 63 whole ticks and a full fraction come to 0x7FFF. At 416,000,000 Hz, 1,000 kbps
           gives 3328 ticks, stored as 0x8D00. */
        wakeup = (uint16_t)(wakeup_int | 0x8000u);
    }
    profile->wake_up_calc = wakeup;
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- layers */

static bool qel_sched_layer_allows(const struct qel_hw *hw, uint8_t layer, uint32_t kind)
{
    const struct qel_aqc_layer_props *p;

    /* Without the layer properties no layer is taken to support profiles, so limits are refused
       rather than guessed. Both bounds are needed: one is what the device reports, the other the
       driver's own maximum. */
    if (hw->layer_props == NULL || layer >= hw->sched_layers || layer >= QEL_SCHED_MAX_LAYERS) {
        return false;
    }
    p = &hw->layer_props[layer];
    switch (kind) {
    case QEL_RL_KIND_MIN_BW:
        return p->max_cir_rl_profiles != 0;
    case QEL_RL_KIND_MAX_BW:
        return p->max_eir_rl_profiles != 0;
    case QEL_RL_KIND_SHARED_BW:
        return p->max_srl_profiles != 0;
    default:
        return false;
    }
}

/* Answers the layer whose profile list serves a limit for a node on the given layer. Committed and
   excess limits must be served by the node's own layer; a shared limit may move one layer down or
   up. Callers must test for QEL_SCHED_INVAL_LAYER before using the result as an index. */
uint8_t qel_sched_get_rl_prof_layer(const struct qel_hw *hw, uint32_t kind, uint8_t layer)
{
    if (layer >= hw->sched_layers) {
        return QEL_SCHED_INVAL_LAYER;
    }
    switch (kind) {
    case QEL_RL_KIND_MIN_BW:
    case QEL_RL_KIND_MAX_BW:
        return qel_sched_layer_allows(hw, layer, kind) ? layer : QEL_SCHED_INVAL_LAYER;
    case QEL_RL_KIND_SHARED_BW:
        if (qel_sched_layer_allows(hw, layer, kind)) {
            return layer;
        }
        /* The layer below is tried before the one above, so when both neighbours support shared
           limits the child's layer is chosen. */
        if (layer + 1u < hw->sched_layers && qel_sched_layer_allows(hw, (uint8_t)(layer + 1u), kind)) {
            return (uint8_t)(layer + 1u);
        }
        if (layer > 0 && qel_sched_layer_allows(hw, (uint8_t)(layer - 1u), kind)) {
            return (uint8_t)(layer - 1u);
        }
        return QEL_SCHED_INVAL_LAYER;
    default:
        return QEL_SCHED_INVAL_LAYER;
    }
}

/* ---------------------------------------------------------------- profiles */

static void qel_rl_prof_pack(const struct qel_aqc_rl_profile_elem *p, uint8_t *out)
{
    /* Fields are written byte by byte in little-endian order, so the buffer depends neither on the
       host's byte order nor on structure padding. The id at offset 2 is also where
       qel_sched_add_rl_profile reads the firmware's answer. */
    out[0] = p->level;
    out[1] = p->flags;
    qel_put_le16(&out[2], p->profile_id);
    qel_put_le16(&out[4], p->max_burst_size);
    qel_put_le16(&out[6], p->rl_multiply);
    qel_put_le16(&out[8], p->wake_up_calc);
    qel_put_le16(&out[10], p->rl_encode);
}

static bool qel_rl_list_ready(const struct qel_list_head *head)
{
    /* A head that was never initialised has null links, and walking it would dereference null. The
       list functions here test this first and treat such a list as having no profiles. */
    return head->next != NULL && head->prev != NULL;
}

/* Removes a profile nobody uses from firmware, then from the list, then from memory. On success
   prof is gone and must not be touched again; on failure it stays listed and owned by the list. */
int qel_sched_remove_rl_profile(struct qel_hw *hw, struct qel_rl_profile *prof)
{
    uint8_t buf[QEL_RL_PROF_ELEM_SIZE];
    uint16_t processed = 0;
    int ret;

    if (hw == NULL || prof == NULL) {
        return QEL_ERR_PARAM;
    }
    /* Callers rely on this distinct answer: the release function reads it as "others still use
       it", not as a failure. */
    if (prof->ref_count != 0) {
        return QEL_ERR_IN_USE;
    }
    qel_rl_prof_pack(&prof->profile, buf);
    ret = qel_sched_elems_cmd(hw, QEL_AQC_REMOVE_RL_PROFILES, 1, buf, sizeof(buf), &processed);
    /* A command that succeeds but reports no processed element counts as a failure too; freeing
       the entry then would lose track of a profile firmware may still hold. */
    if (ret != QEL_SUCCESS || processed != 1) {
        qel_debug(hw, QEL_DBG_SCHED, "removing profile %u of layer %u: %d, %u processed", prof->profile.profile_id,
                  prof->profile.level - 1u, ret, processed);
        return QEL_ERR_CFG;
    }
    qel_list_del(&prof->list_entry);
    qel_mem_free(hw, prof);
    return QEL_SUCCESS;
}

/* Gives up one use of a profile, and removes the profile when that was the last. A profile that
   isn't in the list, or a list that isn't initialised, is a success, as there is nothing to give
   up. */
int qel_sched_release_rl_profile(struct qel_hw *hw, uint8_t layer, uint8_t type, uint16_t profile_id)
{
    struct qel_list_head *head;
    struct qel_list_head *e;

    if (hw == NULL || layer >= QEL_SCHED_MAX_LAYERS) {
        return QEL_ERR_PARAM;
    }
    head = &hw->rl_prof_list[layer];
    if (!qel_rl_list_ready(head)) {
        return QEL_SUCCESS;
    }
    for (e = head->next; e != head; e = e->next) {
        /* The cast from list entry to profile works only while list_entry is the first member of
           the structure. */
        struct qel_rl_profile *prof = (struct qel_rl_profile *)e;
        int ret;
        /* An id is matched together with its type, because one layer's list holds committed,
           excess and shared profiles side by side. */
        if ((prof->profile.flags & QEL_RL_TYPE_MASK) != type || prof->profile.profile_id != profile_id) {
            continue;
        }
        /* Keeps the count from wrapping below 0, which would make the profile look used forever. */
        if (prof->ref_count != 0) {
            prof->ref_count--;
        }
        ret = qel_sched_remove_rl_profile(hw, prof);
        if (ret == QEL_ERR_IN_USE) {
            return QEL_SUCCESS;
        }
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SCHED, "profile %u of layer %u not removed: %d", profile_id, layer, ret);
        }
        /* Returning here also keeps the loop from stepping through e, which the removal may just
           have freed. */
        return ret;
    }
    return QEL_SUCCESS;
}

void qel_sched_purge_rl_profiles(struct qel_hw *hw)
{
    uint8_t layer;

    if (hw == NULL) {
        return;
    }
    for (layer = 0; layer < QEL_SCHED_MAX_LAYERS; layer++) {
        struct qel_list_head *head = &hw->rl_prof_list[layer];
        struct qel_list_head *e;

        if (!qel_rl_list_ready(head)) {
            continue;
        }
        e = head->next;
        while (e != head) {
            struct qel_rl_profile *prof = (struct qel_rl_profile *)e;
            /* The id is copied and e is advanced before the removal, because a successful one
               frees prof. A profile firmware refuses to remove stays listed and is tried again at
               the next purge. */
            const uint16_t id = prof->profile.profile_id;
            e = e->next;
            if (prof->ref_count == 0 && qel_sched_remove_rl_profile(hw, prof) == QEL_SUCCESS) {
                qel_debug(hw, QEL_DBG_SCHED, "unused profile %u of layer %u removed", id, layer);
            }
        }
    }
}

/* Empties the profile lists whatever the use counts say, without updating nodes that still carry
   the ids. */
void qel_sched_drop_rl_profiles(struct qel_port_info *pi)
{
    struct qel_hw *hw;
    uint8_t layer;

    if (pi == NULL || pi->hw == NULL) {
        return;
    }
    hw = pi->hw;
    for (layer = 0; layer < QEL_SCHED_MAX_LAYERS; layer++) {
        struct qel_list_head *head = &hw->rl_prof_list[layer];

        if (!qel_rl_list_ready(head)) {
            continue;
        }
        while (!qel_list_empty(head)) {
            struct qel_rl_profile *prof = (struct qel_rl_profile *)head->next;
            /* Clearing the count lets the removal go ahead for profiles nodes still use. */
            prof->ref_count = 0;
            if (qel_sched_remove_rl_profile(hw, prof) != QEL_SUCCESS) {
                qel_debug(hw, QEL_DBG_SCHED, "profile %u of layer %u dropped without its removal",
                          prof->profile.profile_id, layer);
                /* The entry is dropped even when firmware refuses; otherwise the loop, which takes
                   the first entry until the list is empty, would never end. */
                qel_list_del(&prof->list_entry);
                qel_mem_free(hw, prof);
            }
        }
    }
}

/* ---------------------------------------------------------------- a node's element */

static uint16_t qel_sched_node_profile(const struct qel_sched_node *node, uint32_t kind)
{
    /* An id counts only while its section is marked valid, since the field can hold a stale value
       otherwise. Kinds other than the first two are read as shared, so callers must check the
       kind. */
    const struct qel_sched_elem *e = &node->element;

    switch (kind) {
    case QEL_RL_KIND_MIN_BW:
        return (e->valid_sections & QEL_SCHED_VALID_CIR) != 0 ? e->cir_rl_id : QEL_SCHED_INVAL_PROF_ID;
    case QEL_RL_KIND_MAX_BW:
        return (e->valid_sections & QEL_SCHED_VALID_EIR) != 0 ? e->eir_rl_id : QEL_SCHED_INVAL_PROF_ID;
    default:
        return (e->valid_sections & QEL_SCHED_VALID_SHARED) != 0 ? e->srl_id : QEL_SCHED_INVAL_PROF_ID;
    }
}

/* Sends a node's changed element; on success the node keeps it. */
static int qel_sched_update_elem(struct qel_hw *hw, struct qel_sched_node *node, struct qel_sched_elem *elem)
{
    int ret;

    if (node->element.elem_type == QEL_SCHED_NODE_TC) {
        /* The bit is cleared in the caller's copy, so what is stored in the node afterwards is the
           element exactly as it was sent. */
        elem->valid_sections &= (uint8_t)~QEL_SCHED_VALID_CIR; /* TC nodes take no committed settings */
    }
    ret = qel_sched_cfg_elem(hw, elem);
    if (ret == QEL_SUCCESS) {
        /* Copied only after firmware accepted it, so a refused change leaves the node's element as
           it was. */
        node->element = *elem;
    }
    return ret;
}

int qel_sched_set_node_profile(struct qel_hw *hw, struct qel_sched_node *node, uint32_t kind, uint16_t profile_id)
{
    struct qel_sched_elem elem;

    if (hw == NULL || node == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The change is made on a copy of the whole element, so the other sections are sent again with
       their present values. */
    elem = node->element;
    switch (kind) {
    case QEL_RL_KIND_MIN_BW:
        elem.valid_sections |= QEL_SCHED_VALID_CIR;
        elem.cir_rl_id = profile_id;
        break;
    case QEL_RL_KIND_MAX_BW:
        elem.valid_sections |= QEL_SCHED_VALID_EIR;
        elem.eir_rl_id = profile_id;
        break;
    case QEL_RL_KIND_SHARED_BW:
        elem.valid_sections |= QEL_SCHED_VALID_SHARED;
        elem.srl_id = profile_id;
        break;
    default:
        return QEL_ERR_PARAM;
    }
    return qel_sched_update_elem(hw, node, &elem);
}

int qel_sched_set_node_weight(struct qel_hw *hw, struct qel_sched_node *node, uint32_t kind, uint16_t weight)
{
    struct qel_sched_elem elem;

    if (hw == NULL || node == NULL) {
        return QEL_ERR_PARAM;
    }
    elem = node->element;
    switch (kind) {
    case QEL_RL_KIND_MIN_BW:
        elem.valid_sections |= QEL_SCHED_VALID_CIR;
        elem.cir_weight = weight;
        break;
    case QEL_RL_KIND_MAX_BW:
        elem.valid_sections |= QEL_SCHED_VALID_EIR;
        elem.eir_weight = weight;
        break;
    /* A shared limit has no weight, so only the committed and excess kinds are accepted. */
    default:
        return QEL_ERR_PARAM;
    }
    return qel_sched_update_elem(hw, node, &elem);
}

/* ---------------------------------------------------------------- limits */

static struct qel_rl_profile *qel_sched_find_rl_profile(struct qel_hw *hw, uint8_t layer, uint8_t type, uint32_t kbps)
{
    struct qel_list_head *head = &hw->rl_prof_list[layer];
    struct qel_list_head *e;

    if (!qel_rl_list_ready(head)) {
        return NULL;
    }
    /* Matching on type and rate lets nodes of one layer share a profile: two nodes limited to
       50,000 kbps with the same kind use one entry with a count of two. */
    for (e = head->next; e != head; e = e->next) {
        struct qel_rl_profile *prof = (struct qel_rl_profile *)e;
        if ((prof->profile.flags & QEL_RL_TYPE_MASK) == type && prof->bandwidth == kbps) {
            return prof;
        }
    }
    return NULL;
}

/* Creates a profile in firmware and lists it. The causes of failure all come back as null, with
   the memory freed, and the caller reports them as QEL_ERR_PARAM. The use isn't counted here but
   in qel_sched_set_node_limit, once a node has really taken the profile. */
static struct qel_rl_profile *qel_sched_add_rl_profile(struct qel_hw *hw, uint8_t layer, uint8_t type, uint32_t kbps)
{
    struct qel_rl_profile *prof;
    uint8_t buf[QEL_RL_PROF_ELEM_SIZE];
    uint16_t processed = 0;
    int ret;

    if (!qel_rl_list_ready(&hw->rl_prof_list[layer])) {
        return NULL;
    }
    prof = (struct qel_rl_profile *)qel_mem_alloc(hw, sizeof(*prof));
    if (prof == NULL) {
        return NULL;
    }
    if (qel_sched_bw_to_rl_profile(hw, kbps, &prof->profile) != QEL_SUCCESS) {
        qel_mem_free(hw, prof);
        return NULL;
    }
    /* Firmware levels count from 1 and driver layers from 0: layer 4 is sent as level 5. */
    prof->profile.level = (uint8_t)(layer + 1u);
    prof->profile.flags = type;
    prof->profile.max_burst_size = hw->max_burst_size;
    qel_rl_prof_pack(&prof->profile, buf);
    ret = qel_sched_elems_cmd(hw, QEL_AQC_ADD_RL_PROFILES, 1, buf, sizeof(buf), &processed);
    if (ret != QEL_SUCCESS || processed != 1) {
        qel_debug(hw, QEL_DBG_SCHED, "profile of %u kbps for layer %u refused: %d, %u processed", kbps, layer, ret,
                  processed);
        qel_mem_free(hw, prof);
        return NULL;
    }
    /* Firmware chooses the id and writes it into the same buffer the request was sent in. */
    prof->profile.profile_id = qel_get_le16(&buf[2]);
    prof->bandwidth = kbps;
    /* at the head of the layer's list */
    qel_list_add_tail(&prof->list_entry, hw->rl_prof_list[layer].next);
    return prof;
}

/* Sets or resets one limit of one node. It takes no lock, so the caller must hold sched_lock. The
   order matters: the node is moved to its new profile first and the old one is released after
   that, so a profile isn't removed while this node still refers to it. */
int qel_sched_set_node_limit(struct qel_port_info *pi, struct qel_sched_node *node, uint32_t kind, uint32_t kbps)
{
    struct qel_rl_profile *prof;
    struct qel_hw *hw;
    uint16_t old_id;
    uint8_t layer;
    uint8_t type;
    int ret;

    if (pi == NULL || pi->hw == NULL || node == NULL) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    /* Profiles with a count of 0 are cleared out first, including one added by an earlier call
       whose node update then failed. */
    qel_sched_purge_rl_profiles(hw);
    layer = qel_sched_get_rl_prof_layer(hw, kind, node->layer);
    /* The layer is checked before it indexes the profile lists, and the kind before it is turned
       into a type. */
    if (layer >= QEL_SCHED_MAX_LAYERS || kind < QEL_RL_KIND_MIN_BW || kind > QEL_RL_KIND_SHARED_BW) {
        return QEL_ERR_PARAM;
    }
    /* The profile type is the kind counted from 0. The kind range was checked above, so the
       subtraction can't wrap. */
    type = (uint8_t)(kind - 1u);
    /* Read before the update, which overwrites the id in the node. */
    old_id = qel_sched_node_profile(node, kind);
    if (kbps == QEL_SCHED_DFLT_BW) {
        /* A reset points committed and excess limits at the default profile, while a shared limit
           is switched off by the invalid id. */
        const uint16_t dflt = kind == QEL_RL_KIND_SHARED_BW ? QEL_SCHED_INVAL_PROF_ID : QEL_SCHED_DFLT_RL_PROF_ID;
        ret = qel_sched_set_node_profile(hw, node, kind, dflt);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        if (old_id != QEL_SCHED_DFLT_RL_PROF_ID && old_id != QEL_SCHED_INVAL_PROF_ID) {
            return qel_sched_release_rl_profile(hw, layer, type, old_id);
        }
        return QEL_SUCCESS;
    }
    prof = qel_sched_find_rl_profile(hw, layer, type, kbps);
    if (prof == NULL) {
        prof = qel_sched_add_rl_profile(hw, layer, type, kbps);
        if (prof == NULL) {
            return QEL_ERR_PARAM;
        }
    }
    ret = qel_sched_set_node_profile(hw, node, kind, prof->profile.profile_id);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Counted only after firmware accepted the node's new element, so a refused update leaves no
       use behind. */
    prof->ref_count++;
    if (old_id == QEL_SCHED_INVAL_PROF_ID || old_id == prof->profile.profile_id ||
        (old_id == QEL_SCHED_DFLT_RL_PROF_ID && kind != QEL_RL_KIND_SHARED_BW)) {
        return QEL_SUCCESS;
    }
    return qel_sched_release_rl_profile(hw, layer, type, old_id);
}

/* Finds a node by one of four kinds of id and limits it under sched_lock. The caller must not hold
   the lock already. tc matters only for the group and VSI kinds; a node id is looked up without
   it. */
int qel_sched_set_limit_by_kind(struct qel_port_info *pi, uint32_t id, uint32_t node_kind, uint8_t tc,
                                uint32_t kind, uint32_t kbps)
{
    struct qel_sched_node *node = NULL;
    struct qel_hw *hw;
    int ret;

    if (pi == NULL || pi->hw == NULL || kind == 0) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    switch (node_kind) {
    case QEL_SCHED_NODE_KIND_GROUP:
        node = qel_sched_get_group_node(pi, qel_sched_get_tc_node(pi, tc), id);
        break;
    case QEL_SCHED_NODE_KIND_VSI: {
        /* The range test comes before the narrowing cast; without it, id 0x10001 would be taken
           for VSI handle 1. */
        struct qel_vsi_ctx *ctx = id <= 0xFFFFu ? qel_get_vsi_ctx(hw, (uint16_t)id) : NULL;
        node = ctx != NULL && tc < QEL_SCHED_MAX_TC ? ctx->sched_state.vsi_node[tc] : NULL;
        break;
    }
    case QEL_SCHED_NODE_KIND_PARENT_OF:
        node = qel_sched_lookup(pi, id);
        /* The root has no parent, so asking for the parent of the root ends in QEL_ERR_PARAM like
           an unknown id. */
        node = node != NULL ? node->parent : NULL;
        break;
    case QEL_SCHED_NODE_KIND_TEID:
        node = qel_sched_lookup(pi, id);
        break;
    default:
        qel_debug(hw, QEL_DBG_SCHED, "limit for node kind %u", node_kind);
        break;
    }
    if (node == NULL) {
        qel_debug(hw, QEL_DBG_SCHED, "no node of kind %u for id %u in TC %u", node_kind, id, tc);
        ret = QEL_ERR_PARAM;
    } else {
        ret = qel_sched_set_node_limit(pi, node, kind, kbps);
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* ---------------------------------------------------------------- VSI-group bandwidth */

static int qel_sched_save_group_bw(struct qel_hw *hw, uint32_t group_id, uint8_t tc, uint32_t kind, uint32_t kbps)
{
    struct qel_sched_group_info *grp = qel_sched_find_group(hw, group_id);
    struct qel_bw_settings *bw;
    uint32_t bit;
    uint32_t *rate;

    /* Rates are saved only for TCs the group is present in, so the replay doesn't look for a group
       node in a TC that has none. */
    if (grp == NULL || tc >= QEL_SCHED_MAX_TC || (grp->tc_bitmap & (1u << tc)) == 0) {
        return QEL_ERR_PARAM;
    }
    bw = &grp->bw_t_info[tc];
    switch (kind) {
    case QEL_RL_KIND_MIN_BW:
        bit = QEL_BW_SET_CIR;
        rate = &bw->cir_rate;
        break;
    case QEL_RL_KIND_MAX_BW:
        bit = QEL_BW_SET_EIR;
        rate = &bw->eir_rate;
        break;
    case QEL_RL_KIND_SHARED_BW:
        bit = QEL_BW_SET_SHARED;
        rate = &bw->shared_rate;
        break;
    default:
        return QEL_ERR_PARAM;
    }
    if (kbps == QEL_SCHED_DFLT_BW) {
        /* A reset clears the bit instead of saving a default rate; the replay tests the bit and
           skips the setting. */
        bw->set_bits &= ~bit;
        *rate = 0;
    } else {
        bw->set_bits |= bit;
        *rate = kbps;
    }
    return QEL_SUCCESS;
}

int qel_sched_set_group_bw_limit(struct qel_port_info *pi, uint32_t group_id, uint8_t tc, uint32_t kind,
                                 uint32_t kbps)
{
    /* This call takes and releases sched_lock itself, so the save below acquires it again. It also
       rejects a null pi, which is why pi can be used afterwards without a test. If the save fails,
       the limit already set stays in force. */
    int ret = qel_sched_set_limit_by_kind(pi, group_id, QEL_SCHED_NODE_KIND_GROUP, tc, kind, kbps);

    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    ret = qel_sched_save_group_bw(pi->hw, group_id, tc, kind, kbps);
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* Checks, before anything is changed, that a shared limit for the group would affect the group
   alone in each TC where it has a node. A group without nodes passes. */
static int qel_sched_check_group_layers(struct qel_port_info *pi, uint32_t group_id)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_group_info *grp = qel_sched_find_group(hw, group_id);
    uint8_t srl_layer = QEL_SCHED_INVAL_LAYER;
    bool computed = false;
    uint8_t tc;

    if (grp == NULL) {
        return QEL_ERR_PARAM;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        struct qel_sched_node *node;
        if ((grp->tc_bitmap & (1u << tc)) == 0) {
            continue;
        }
        node = qel_sched_get_group_node(pi, qel_sched_get_tc_node(pi, tc), group_id);
        if (node == NULL) {
            continue;
        }
        /* The layer is worked out once, from the first node found, and reused for the other TCs. */
        if (!computed) {
            srl_layer = qel_sched_get_rl_prof_layer(hw, QEL_RL_KIND_SHARED_BW, node->layer);
            computed = true;
        }
        if (srl_layer == QEL_SCHED_INVAL_LAYER) {
            return QEL_ERR_PARAM;
        }
        if (srl_layer == node->layer) {
            continue;
        }
        /* A limit one layer down sits on a child, and covers the whole group only if that child is
           the only one. */
        if (srl_layer == node->layer + 1u && node->child_count == 1) {
            continue;
        }
        /* A limit one layer up sits on the parent, and would also throttle the group's siblings
           unless the group is the only child. */
        if (srl_layer + 1u == node->layer && node->parent != NULL && node->parent->child_count == 1) {
            continue;
        }
        return QEL_ERR_CFG;
    }
    return QEL_SUCCESS;
}

/* Applies the three limits of a group in one TC and saves each as it succeeds. It stops at the
   first failure, and the limits set before that stay set and saved. The caller holds sched_lock. */
static int qel_sched_set_group_limits(struct qel_port_info *pi, uint32_t group_id, uint8_t tc, uint32_t min_kbps,
                                      uint32_t max_kbps, uint32_t shared_kbps)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_node *tc_node = qel_sched_get_tc_node(pi, tc);
    struct qel_sched_node *node = qel_sched_get_group_node(pi, tc_node, group_id);
    const uint32_t rates[3] = {min_kbps, max_kbps, shared_kbps};
    uint8_t srl_layer;
    uint32_t kind;

    if (tc_node == NULL || node == NULL) {
        return QEL_ERR_CFG;
    }
    srl_layer = qel_sched_get_rl_prof_layer(hw, QEL_RL_KIND_SHARED_BW, node->layer);
    if (srl_layer == QEL_SCHED_INVAL_LAYER) {
        return QEL_ERR_PARAM;
    }
    /* All three limits go to the node on the layer that serves shared limits. With the group on
       layer 4, a shared layer of 5 selects its first child and one of 3 its parent; the layer
       check has made sure no other node is affected. */
    if (srl_layer > node->layer) {
        node = node->child_count != 0 ? node->children[0] : NULL;
    } else if (srl_layer < node->layer) {
        node = node->parent;
    }
    if (node == NULL) {
        return QEL_ERR_CFG;
    }
    /* The loop needs the three kinds to be consecutive and to start at 1, in the order of the
       rates array. */
    for (kind = QEL_RL_KIND_MIN_BW; kind <= QEL_RL_KIND_SHARED_BW; kind++) {
        const uint32_t kbps = rates[kind - 1u];
        int ret = qel_sched_set_node_limit(pi, node, kind, kbps);
        if (ret == QEL_SUCCESS) {
            /* A reset is saved as well, or the replay would bring the old
             * limit back. */
            ret = qel_sched_save_group_bw(hw, group_id, tc, kind, kbps);
        }
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}

int qel_sched_cfg_group_bw(struct qel_port_info *pi, uint32_t group_id, uint8_t tc, uint32_t min_kbps,
                           uint32_t max_kbps, uint32_t shared_kbps)
{
    int ret;

    if (pi == NULL || pi->hw == NULL || tc >= QEL_SCHED_MAX_TC) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    /* Check and change share one hold of the lock, so the tree the check looked at is the tree
       that is changed. The helpers below take no lock for that reason. */
    ret = qel_sched_check_group_layers(pi, group_id);
    if (ret == QEL_SUCCESS) {
        ret = qel_sched_set_group_limits(pi, group_id, tc, min_kbps, max_kbps, shared_kbps);
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* ---------------------------------------------------------------- saved settings */

int qel_sched_apply_bw_settings(struct qel_hw *hw, struct qel_sched_node *node, const struct qel_bw_settings *bw)
{
    struct qel_port_info *pi;
    int ret;

    if (hw == NULL || node == NULL || bw == NULL) {
        return QEL_ERR_PARAM;
    }
    pi = hw->port_info;
    /* Having nothing saved is a success and sends no command. */
    if ((bw->set_bits & QEL_BW_SET_ALL) == 0) {
        return QEL_SUCCESS;
    }
    if ((bw->set_bits & QEL_BW_SET_PRIORITY) != 0) {
        struct qel_sched_elem elem = node->element;
        /* The priority has no setter of its own, so the element is copied, changed and sent here. */
        elem.valid_sections |= QEL_SCHED_VALID_GENERIC;
        elem.generic = bw->priority;
        ret = qel_sched_update_elem(hw, node, &elem);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    if ((bw->set_bits & QEL_BW_SET_CIR) != 0) {
        /* Each saved setting goes through the same function as a fresh request, so profiles are
           found, added and counted in the usual way. The first failure ends the replay, leaving
           later settings unapplied. */
        ret = qel_sched_set_node_limit(pi, node, QEL_RL_KIND_MIN_BW, bw->cir_rate);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    if ((bw->set_bits & QEL_BW_SET_CIR_WEIGHT) != 0) {
        ret = qel_sched_set_node_weight(hw, node, QEL_RL_KIND_MIN_BW, bw->cir_weight);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    if ((bw->set_bits & QEL_BW_SET_EIR) != 0) {
        ret = qel_sched_set_node_limit(pi, node, QEL_RL_KIND_MAX_BW, bw->eir_rate);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    if ((bw->set_bits & QEL_BW_SET_EIR_WEIGHT) != 0) {
        ret = qel_sched_set_node_weight(hw, node, QEL_RL_KIND_MAX_BW, bw->eir_weight);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    if ((bw->set_bits & QEL_BW_SET_SHARED) != 0) {
        ret = qel_sched_set_node_limit(pi, node, QEL_RL_KIND_SHARED_BW, bw->shared_rate);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}

/* Finds the queue's node by the id in its record. No lock is taken here, unlike in the root and TC
   replays. */
int qel_sched_replay_queue_bw(struct qel_port_info *pi, const struct qel_queue_record *q)
{
    struct qel_sched_node *node;

    if (pi == NULL || q == NULL) {
        return QEL_ERR_PARAM;
    }
    node = qel_sched_lookup(pi, q->q_teid);
    if (node == NULL) {
        return QEL_ERR_PARAM;
    }
    return qel_sched_apply_bw_settings(pi->hw, node, &q->bw);
}

int qel_sched_replay_root_bw(struct qel_port_info *pi)
{
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    /* Settings are tested before the root is used, so a port with nothing saved succeeds even when
       it has no tree; with saved settings a missing root is an error. */
    ret = (pi->root_bw.set_bits & QEL_BW_SET_ALL) == 0
              ? QEL_SUCCESS
              : qel_sched_apply_bw_settings(pi->hw, pi->sched_root, &pi->root_bw);
    qel_lock_release(&pi->sched_lock);
    return ret;
}

int qel_sched_replay_tc_bw(struct qel_port_info *pi)
{
    uint8_t tc;
    int ret = QEL_SUCCESS;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC && ret == QEL_SUCCESS; tc++) {
        struct qel_sched_node *node = qel_sched_get_tc_node(pi, tc);
        /* A TC without a node is skipped, while a failed replay ends the loop through its
           condition and is what the caller gets. */
        if (node != NULL) {
            ret = qel_sched_apply_bw_settings(pi->hw, node, &pi->tc_bw[tc]);
        }
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* Replays only the TCs named in tc_bitmap in which the VSI has a node; the others are skipped
   without an error. No lock is taken here. */
int qel_sched_replay_vsi_bw(struct qel_hw *hw, uint16_t vsi_handle, uint32_t tc_bitmap)
{
    struct qel_vsi_ctx *ctx = qel_get_vsi_ctx(hw, vsi_handle);
    uint8_t tc;

    if (ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        int ret;
        if ((tc_bitmap & (1u << tc)) == 0 || ctx->sched_state.vsi_node[tc] == NULL) {
            continue;
        }
        ret = qel_sched_apply_bw_settings(hw, ctx->sched_state.vsi_node[tc], &ctx->sched_state.bw_t_info[tc]);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}

int qel_sched_replay_group_bw(struct qel_hw *hw, struct qel_sched_group_info *grp)
{
    uint8_t tc;

    if (hw == NULL || grp == NULL) {
        return QEL_ERR_PARAM;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        struct qel_sched_node *node;
        int ret;
        if ((grp->bw_t_info[tc].set_bits & QEL_BW_SET_ALL) == 0) {
            continue;
        }
        node = qel_sched_get_group_node(hw->port_info, qel_sched_get_tc_node(hw->port_info, tc), grp->group_id);
        /* Saved settings for a TC in which the group has no node are an error here, whereas the
           VSI replay passes over a missing node. */
        if (node == NULL) {
            return QEL_ERR_PARAM;
        }
        ret = qel_sched_apply_bw_settings(hw, node, &grp->bw_t_info[tc]);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}
