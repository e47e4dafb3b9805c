/*
 * Advanced rules of the embedded switch and the recipes composed for them.
 */
#include "qel_switch_adv.h"

#include "qel_common.h"
#include "qel_flex_tables.h"
#include "qel_hw.h"
#include "qel_pkg.h"
#include "qel_switch.h"

/* ---------------------------------------------------------------- protocol tables */

/* Per protocol type: the firmware's protocol id and the byte offsets of the
 * header's words, in the order of a lookup's words (as many as a lookup
 * carries for the type). */
struct qel_prot_words {
    uint8_t prot_id;
    uint8_t count;
    uint8_t offset[QEL_ADV_LKUP_WORDS];
};

/* The UDP tunnel headers share protocol id 52 with the outer UDP header, and their words start at
   offset 8, just past the eight bytes of UDP. A type without a row here would have a count of 0,
   and qel_fill_lookup_words turns that into an error. The order of the offsets must match the
   order of the words in a lookup. */
static const struct qel_prot_words qel_prot_table[QEL_PROT_LAST] = {
    [QEL_PROT_OUTER_MAC] = {1, 6, {0, 2, 4, 6, 8, 10}},
    [QEL_PROT_INNER_MAC] = {4, 6, {0, 2, 4, 6, 8, 10}},
    [QEL_PROT_OUTER_ETYPE] = {9, 1, {0}},
    [QEL_PROT_OUTER_VLAN] = {17, 1, {2}},
    [QEL_PROT_OUTER_IPV4] = {32, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
    [QEL_PROT_INNER_IPV4] = {33, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
    [QEL_PROT_OUTER_IPV6] = {40, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
    [QEL_PROT_INNER_IPV6] = {41, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}},
    [QEL_PROT_INNER_TCP] = {49, 2, {0, 2}},
    [QEL_PROT_OUTER_UDP] = {52, 2, {0, 2}},
    [QEL_PROT_INNER_UDP] = {53, 2, {0, 2}},
    [QEL_PROT_INNER_SCTP] = {96, 2, {0, 2}},
    [QEL_PROT_VXLAN] = {52, 4, {8, 10, 12, 14}},
    [QEL_PROT_GENEVE] = {52, 4, {8, 10, 12, 14}},
    [QEL_PROT_VXLAN_GPE] = {52, 4, {8, 10, 12, 14}},
    [QEL_PROT_NVGRE] = {64, 4, {0, 2, 4, 6}},
    [QEL_PROT_GTP] = {52, 8, {8, 10, 12, 14, 16, 18, 20, 22}},
};

/* Where each protocol's header sits in a packet template; ends with
 * QEL_PROT_LAST. */
struct qel_prot_offset {
    uint8_t type;
    uint8_t offset;
};

/* Sum of the headers in the template: 14 + 20 + 8 + 14 + 20 + 8 = 84. qel_add_adv_rule sizes its
   element buffer with it. */
#define QEL_NVGRE_PKT_LEN 84u

/* Outer Ethernet, IPv4 and NVGRE carrying an inner Ethernet, IPv4 and UDP
 * frame. */
static const uint8_t qel_nvgre_pkt[QEL_NVGRE_PKT_LEN] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00,
    0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x80, 0x00, 0x65, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
};

/* A header starts where the one before it ends: 14 + 20 = 34, 34 + 8 = 42, 42 + 14 = 56, 56 + 20 =
   76. The Ethernet type at 12 lies inside the outer Ethernet header. A change to the template has
   to be followed here, and the QEL_PROT_LAST entry has to stay last because the search in
   qel_fill_adv_rule stops at it. */
static const struct qel_prot_offset qel_nvgre_offsets[] = {
    {QEL_PROT_OUTER_MAC, 0},  {QEL_PROT_OUTER_ETYPE, 12}, {QEL_PROT_OUTER_IPV4, 14}, {QEL_PROT_NVGRE, 34},
    {QEL_PROT_INNER_MAC, 42}, {QEL_PROT_INNER_IPV4, 56},  {QEL_PROT_INNER_UDP, 76},  {QEL_PROT_LAST, 0},
};

/* The match word every rule of a tunnel type adds: the packet metadata's
 * tunnel flag. */
#define QEL_META_PROT_ID 255u
#define QEL_TUN_FLAG_OFFSET 42u
#define QEL_TUN_FLAG_MASK 0x00FFu

/* Recipe element fields. */
#define QEL_RCP_BITMAP 4u
#define QEL_RCP_CONTENT_ID 16u
#define QEL_RCP_LKUP_INDEX 17u
/* Five index bytes fill 17 to 21 and five little-endian masks fill 22 to 31, so lookup k has its
   index at 17 + k and its mask at 22 + 2k; for lookup 2 that is 19 and 26. Lookup 0 is the switch
   id, which leaves four for match words. */
#define QEL_RCP_LKUP_MASK 22u
#define QEL_RCP_RESULT 32u
#define QEL_RCP_FWD_PRIORITY 37u
#define QEL_RCP_ACT_CTRL 38u
#define QEL_RCP_LKUPS 5u
/* Set in a lookup's index byte when that lookup is not used. */
#define QEL_RCP_LKUP_IGNORE 0x80u
#define QEL_RCP_INDEX_MASK 0x3Fu
/* Marks the result byte as in use, next to the index in its low six bits: result index 5 is stored
   as 0x85. */
#define QEL_RCP_RESULT_VALID 0x80u
#define QEL_RCP_NO_REUSE 0x04u
#define QEL_RCP_SWITCH_ID_MASK 0x00FFu

/* Result indexes a chain may use: field-vector words 1 to 47 (word 0 is
 * the switch id). */
#define QEL_RESULT_WORDS_ALL 0x0000FFFFFFFFFFFEull

/* A null answer covers a missing hw and a missing switch_info alike, so a caller that has tested
   it may use both without checks of its own. */
static struct qel_sw_recipe *qel_adv_recipes(struct qel_hw *hw)
{
    if (hw == NULL || hw->switch_info == NULL) {
        return NULL;
    }
    return hw->switch_info->recp_list;
}

/* Lookup words lie in memory in network order. Reading them byte by byte gives the same value on
   any host: bytes 0x12 0x34 become 0x1234. */
static uint16_t qel_be16_of(const uint16_t *word)
{
    const uint8_t *b = (const uint8_t *)word;
    return (uint16_t)((b[0] << 8) | b[1]);
}

static uint64_t qel_get_le64(const uint8_t *p)
{
    uint64_t v = 0;
    uint32_t i;
    for (i = 0; i < 8u; i++) {
        /* The cast comes before the shift because a byte promoted to int could not be shifted by
           32 or more. */
        v |= (uint64_t)p[i] << (8u * i);
    }
    return v;
}

static void qel_put_le64(uint8_t *p, uint64_t v)
{
    uint32_t i;
    for (i = 0; i < 8u; i++) {
        p[i] = (uint8_t)(v >> (8u * i));
    }
}

static uint32_t qel_popcount64(uint64_t v)
{
    uint32_t n = 0;
    while (v != 0) {
        /* Clears the lowest set bit, so the loop runs once per set bit: 0x2C, 0x28, 0x20, 0 counts
           three. */
        v &= v - 1u;
        n++;
    }
    return n;
}

/* ---------------------------------------------------------------- match words */

int qel_fill_lookup_words(const struct qel_adv_lkup_elem *lookups, uint16_t count, struct qel_adv_words *words)
{
    uint16_t i;

    if (lookups == NULL || words == NULL) {
        return QEL_ERR_PARAM;
    }
    /* Clears the count as well, so words from an earlier use are not carried on. */
    qel_memset(words, 0, sizeof(*words));
    for (i = 0; i < count; i++) {
        const struct qel_adv_lkup_elem *l = &lookups[i];
        const struct qel_prot_words *p;
        uint32_t k;
        uint32_t found = 0;

        if (l->type >= QEL_PROT_LAST) {
            return QEL_ERR_CFG;
        }
        p = &qel_prot_table[l->type];
        for (k = 0; k < p->count; k++) {
            struct qel_recipe_word *w;
            /* A zero mask means the caller does not care about this word. A MAC lookup with masks
               on its first three words alone yields three match words, at offsets 0, 2 and 4. */
            if (l->mask_words[k] == 0) {
                continue;
            }
            /* Tested before the slot is taken, so count cannot pass the end of the array. */
            if (words->count >= QEL_RECIPE_MAX_LOOKUPS) {
                return QEL_ERR_CFG;
            }
            w = &words->w[words->count++];
            w->prot_id = p->prot_id;
            w->offset = p->offset[k];
            w->mask = qel_be16_of(&l->mask_words[k]);
            found++;
        }
        /* A lookup that adds no match word would silently widen the rule, so it is an error. Masks
           beyond the words of the type are not looked at and do not count. */
        if (found == 0) {
            return QEL_ERR_CFG;
        }
    }
    return QEL_SUCCESS;
}

/* The tunnel type's template, its protocol offsets and the profile kinds
 * that carry it; false for a tunnel type without one. */
static bool qel_tunnel_template(uint32_t tunnel_type, const uint8_t **pkt, uint16_t *len,
                                const struct qel_prot_offset **offsets, uint32_t *kinds)
{
    /* NVGRE is the one tunnel type with a template. The output pointers are optional, and callers
       pass null for all of them just to ask whether a type is supported. */
    if (tunnel_type != QEL_SW_TUN_NVGRE) {
        return false;
    }
    if (pkt != NULL) {
        *pkt = qel_nvgre_pkt;
    }
    if (len != NULL) {
        *len = (uint16_t)QEL_NVGRE_PKT_LEN;
    }
    if (offsets != NULL) {
        *offsets = qel_nvgre_offsets;
    }
    if (kinds != NULL) {
        *kinds = QEL_SW_PROF_KIND_UDP_TUNNEL | QEL_SW_PROF_KIND_GRE;
    }
    return true;
}

/* The words of a rule with the tunnel flag of its tunnel type after them. */
static int qel_rule_words(const struct qel_adv_lkup_elem *lookups, uint16_t count, uint32_t tunnel_type,
                          struct qel_adv_words *words)
{
    struct qel_recipe_word *w;
    int ret;

    if (!qel_tunnel_template(tunnel_type, NULL, NULL, NULL, NULL)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    ret = qel_fill_lookup_words(lookups, count, words);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The tunnel flag needs a slot of its own, so the lookups may fill at most
       QEL_RECIPE_MAX_LOOKUPS - 1 words. */
    if (words->count >= QEL_RECIPE_MAX_LOOKUPS) {
        return QEL_ERR_MAX_LIMIT;
    }
    w = &words->w[words->count++];
    w->prot_id = QEL_META_PROT_ID;
    w->offset = QEL_TUN_FLAG_OFFSET;
    w->mask = QEL_TUN_FLAG_MASK;
    return QEL_SUCCESS;
}

/* Finds, for each match word, the field-vector position at which the given profile extracts that
   protocol and offset, and stores it in fv_index, from where qel_program_recipes takes it. The
   first matching position wins. A word the profile does not extract fails the call, and positions
   found before it stay written. */
int qel_group_lookup_words(struct qel_hw *hw, uint32_t profile_id, struct qel_adv_words *words)
{
    uint8_t i;

    if (hw == NULL || words == NULL || profile_id >= QEL_MAX_SW_PROFILES) {
        return QEL_ERR_PARAM;
    }
    for (i = 0; i < words->count; i++) {
        uint16_t fv;
        bool found = false;
        for (fv = 0; fv < QEL_PKG_SW_FV_WORDS && !found; fv++) {
            uint8_t prot = 0;
            uint16_t off = 0;
            if (qel_read_fv_word(hw, QEL_BLK_SW, (uint16_t)profile_id, fv, &prot, &off) == QEL_SUCCESS &&
                prot == words->w[i].prot_id && off == words->w[i].offset) {
                words->fv_index[i] = (uint8_t)fv;
                found = true;
            }
        }
        if (!found) {
            return QEL_ERR_PARAM;
        }
    }
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- recipe read-back */

static void qel_free_groups(struct qel_hw *hw, struct qel_list_head *list)
{
    while (!qel_list_empty(list)) {
        /* The record is freed through the address of its list entry, so list_entry has to stay the
           first member of qel_recipe_group. */
        struct qel_list_head *e = list->next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
}

/* The first switch profile the recipe is mapped to, or QEL_MAX_SW_PROFILES. */
static uint32_t qel_first_profile_of(uint8_t rid)
{
    /* The bitmap is filled by qel_read_recipe_profile_maps and qel_map_chain_to_profiles, so the
       answer is no better than the last refresh. */
    return qel_bitmap_next_set(qel_recipe_to_profile_map[rid], QEL_MAX_SW_PROFILES, 0);
}

/* Reads the chain that recipe rid belongs to and fills the records of its members. The root
   collects the match words of the whole chain, which qel_find_recipe compares, and owns the group
   records and a copy of the raw elements. Whatever can fail is done before the first record is
   changed, so an error leaves the recipe table as it was. */
int qel_read_recipe_from_fw(struct qel_hw *hw, struct qel_sw_recipe *recipes, uint8_t rid, bool *maps_first_read)
{
    struct qel_list_head groups;
    uint8_t *buf;
    uint8_t *copy;
    /* Goes in as the room in the buffer and comes back as the number of elements answered. */
    uint16_t count = QEL_MAX_RECIPES_PER_READ;
    struct qel_sw_recipe *root = NULL;
    uint8_t root_id = 0;
    uint64_t results = 0;
    uint16_t i;
    int ret;

    if (hw == NULL || recipes == NULL || rid >= QEL_NUM_RECIPES || maps_first_read == NULL) {
        return QEL_ERR_PARAM;
    }
    buf = (uint8_t *)qel_mem_calloc(hw, QEL_MAX_RECIPES_PER_READ, QEL_RECIPE_ELEM_SIZE);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    ret = qel_aq_get_recipe(hw, buf, &count, rid);
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    /* The maps are needed below to find a profile for each member. The caller's flag makes a walk
       over many recipes read them once. */
    if (*maps_first_read) {
        qel_read_recipe_profile_maps(hw);
        *maps_first_read = false;
    }
    /* The chain's root: the first element with the root bit whose index fits
     * the table. count is bounded by the answer buffer. */
    for (i = 0; i < count && root == NULL; i++) {
        const uint8_t *e = &buf[(uint32_t)i * QEL_RECIPE_ELEM_SIZE];
        if ((e[QEL_RCP_CONTENT_ID] & QEL_RECIPE_ROOT) != 0 && e[0] < QEL_NUM_RECIPES) {
            root_id = e[0];
            root = &recipes[root_id];
        }
    }
    if (root == NULL) {
        qel_debug(hw, QEL_DBG_SW, "recipe %u: the answer of %u elements has no root", rid, count);
        ret = QEL_ERR_OUT_OF_RANGE;
        goto out;
    }
    /* Everything that may fail comes first: the group records and the copy. */
    qel_list_init(&groups);
    copy = (uint8_t *)qel_mem_alloc(hw, (size_t)count * QEL_RECIPE_ELEM_SIZE);
    /* Builds the group records on a local list, so that running out of memory halfway can be
       undone without touching the root. */
    for (i = 0; i < count && copy != NULL; i++) {
        const uint8_t *e = &buf[(uint32_t)i * QEL_RECIPE_ELEM_SIZE];
        struct qel_recipe_group *g;
        uint32_t k;

        /* The index is the firmware's and is used to address the table, so an element beyond it is
           skipped here and again in the second pass. */
        if (e[0] >= QEL_NUM_RECIPES) {
            continue;
        }
        g = (struct qel_recipe_group *)qel_mem_calloc(hw, 1, sizeof(*g));
        if (g == NULL) {
            qel_mem_free(hw, copy);
            copy = NULL;
            break;
        }
        g->recipe_id = e[0];
        g->result_index = (e[QEL_RCP_RESULT] & QEL_RCP_RESULT_VALID) != 0
                              ? (uint8_t)(e[QEL_RCP_RESULT] & QEL_RCP_INDEX_MASK)
                              : (uint8_t)QEL_RESULT_NONE;
        g->count = QEL_RECIPE_WORDS;
        for (k = 0; k < QEL_RECIPE_WORDS; k++) {
            /* The added 1 steps over lookup 0, the switch id, which is not a match word of the
               rule. */
            g->fv_index[k] = e[QEL_RCP_LKUP_INDEX + 1u + k];
            g->mask[k] = qel_get_le16(&e[QEL_RCP_LKUP_MASK + 2u * (1u + k)]);
        }
        qel_list_add_tail(&g->list_entry, &groups);
    }
    /* Reached when the copy itself or one of the group records could not be allocated; the loop
       above clears copy to signal the second case. */
    if (copy == NULL) {
        qel_free_groups(hw, &groups);
        ret = QEL_ERR_NO_MEMORY;
        goto out;
    }
    qel_memcpy(copy, buf, (size_t)count * QEL_RECIPE_ELEM_SIZE);

    if (root->created) {
        /* Filled before (composed here or read with another member). */
        qel_free_groups(hw, &groups);
        qel_mem_free(hw, copy);
        /* Marks the member that was asked for as well, so the next walk of qel_find_recipe does
           not read it from the firmware again. */
        recipes[rid].created = 1;
        goto out;
    }
    /* Old groups and old lookups go first; otherwise a second fill would append to them. */
    qel_free_groups(hw, &root->groups);
    root->lookup_count = 0;
    for (i = 0; i < count; i++) {
        const uint8_t *e = &buf[(uint32_t)i * QEL_RECIPE_ELEM_SIZE];
        struct qel_sw_recipe *r;
        /* The root's index stands in for one beyond the table just to keep this access in range;
           such an element is skipped right after. */
        const uint32_t prof = qel_first_profile_of(e[0] < QEL_NUM_RECIPES ? e[0] : root_id);
        uint32_t k;

        if (e[0] >= QEL_NUM_RECIPES) {
            continue;
        }
        r = &recipes[e[0]];
        r->word_count = 0;
        for (k = 0; k < QEL_RECIPE_WORDS; k++) {
            const uint8_t index = e[QEL_RCP_LKUP_INDEX + 1u + k];
            const uint16_t mask = qel_get_le16(&e[QEL_RCP_LKUP_MASK + 2u * (1u + k)]);
            const uint8_t fv = (uint8_t)(index & QEL_RCP_INDEX_MASK);
            uint8_t prot = 0;
            uint16_t off = 0;

            /* Skips lookups that are not match words: unused ones, the switch id at position 0,
               and positions the profile leaves free, which carry results between the recipes of a
               chain. Without a profile, or with a position that cannot be read, the index cannot
               be turned back into a protocol and offset. */
            if ((index & QEL_RCP_LKUP_IGNORE) != 0 || fv == 0 || prof >= QEL_MAX_SW_PROFILES ||
                (hw->switch_info->prof_res_bm[prof] & ((uint64_t)1 << fv)) != 0 ||
                qel_read_fv_word(hw, QEL_BLK_SW, (uint16_t)prof, fv, &prot, &off) != QEL_SUCCESS) {
                continue;
            }
            if (r->word_count < QEL_RECIPE_WORDS) {
                r->words[r->word_count].prot_id = prot;
                r->words[r->word_count].offset = off;
                r->words[r->word_count].mask = mask;
                r->word_count++;
            }
            /* The same word is booked twice on purpose: above in the member's own record, here in
               the root's list for the whole chain. */
            if (root->lookup_count < QEL_RECIPE_MAX_LOOKUPS) {
                root->lookups[root->lookup_count].prot_id = prot;
                root->lookups[root->lookup_count].offset = off;
                root->lookups[root->lookup_count].mask = mask;
                root->lookup_count++;
            }
        }
        r->is_root = (e[QEL_RCP_CONTENT_ID] & QEL_RECIPE_ROOT) != 0 ? 1u : 0u;
        r->root_rid = root_id;
        r->priority = (uint8_t)(e[QEL_RCP_FWD_PRIORITY] & 0x0Fu);
        r->result_index = (e[QEL_RCP_RESULT] & QEL_RCP_RESULT_VALID) != 0
                              ? (uint8_t)(e[QEL_RCP_RESULT] & QEL_RCP_INDEX_MASK)
                              : (uint8_t)QEL_RESULT_NONE;
        if (r->result_index != QEL_RESULT_NONE && r->result_index < QEL_MAX_RESULT_INDEX) {
            results |= (uint64_t)1 << r->result_index;
        }
        r->created = 1;
    }
    root->recipe_bitmap = qel_get_le64(&buf[QEL_RCP_BITMAP]);
    /* The bitmap of the whole chain is taken from the root's own element, wherever it stands in
       the answer. */
    for (i = 0; i < count; i++) {
        const uint8_t *e = &buf[(uint32_t)i * QEL_RECIPE_ELEM_SIZE];
        if (e[0] == root_id) {
            root->recipe_bitmap = qel_get_le64(&e[QEL_RCP_BITMAP]);
            break;
        }
    }
    root->result_indexes = results;
    root->group_count = (uint8_t)count;
    root->chained = count > 1u ? 1u : 0u;
    /* From here on the group records belong to the root, and the local list head is no longer
       used. */
    qel_list_splice(&groups, &root->groups);
    /* The root keeps one raw copy; an earlier one is freed before the new one takes its place. */
    qel_mem_free(hw, root->root_buffer);
    root->root_buffer = copy;
    root->root_buffer_count = count;
    root->created = 1;
    recipes[rid].created = 1;
out:
    qel_mem_free(hw, buf);
    return ret;
}

/* ---------------------------------------------------------------- finding and composing */

static bool qel_recipe_has_word(const struct qel_sw_recipe *r, const struct qel_recipe_word *w)
{
    uint8_t i;
    for (i = 0; i < r->lookup_count; i++) {
        /* Protocol, offset and mask must all agree: the same field under another mask is another
           recipe. */
        if (r->lookups[i].prot_id == w->prot_id && r->lookups[i].offset == w->offset &&
            r->lookups[i].mask == w->mask) {
            return true;
        }
    }
    return false;
}

/* Looks for an existing recipe with the same match words and returns its index, or QEL_NUM_RECIPES
   when there is none. Records not filled yet are read from the firmware on the way, so the first
   call may send many commands and later ones few. A recipe that cannot be read is passed over, not
   reported. */
uint8_t qel_find_recipe(struct qel_hw *hw, const struct qel_adv_words *words)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    bool refresh = true;
    uint32_t rid;

    if (recps == NULL || words == NULL) {
        return (uint8_t)QEL_NUM_RECIPES;
    }
    for (rid = 0; rid < QEL_NUM_RECIPES; rid++) {
        struct qel_sw_recipe *r = &recps[rid];
        uint8_t i;
        bool all = true;

        if (!r->created && qel_read_recipe_from_fw(hw, recps, (uint8_t)rid, &refresh) != QEL_SUCCESS) {
            continue;
        }
        /* The control byte of the first raw element can forbid sharing the recipe with other
           rules. */
        if (r->root_buffer != NULL && r->root_buffer_count != 0 &&
            (r->root_buffer[QEL_RCP_ACT_CTRL] & QEL_RCP_NO_REUSE) != 0) {
            continue;
        }
        /* With equal counts, finding each wanted word in the recipe is enough, and the order of
           the words does not matter. The members below a root collect no lookups of their own, so
           a chain is found through its root. */
        if (r->lookup_count != words->count) {
            continue;
        }
        for (i = 0; i < words->count && all; i++) {
            all = qel_recipe_has_word(r, &words->w[i]);
        }
        if (all) {
            return (uint8_t)rid;
        }
    }
    return (uint8_t)QEL_NUM_RECIPES;
}

/* Result indexes free in every candidate profile and used by no recipe
 * mapped to them. */
static uint64_t qel_free_result_indexes(struct qel_hw *hw, const uint32_t *profiles)
{
    const struct qel_sw_recipe *recps = hw->switch_info->recp_list;
    /* Starts from words 1 to 47 and strikes out what is taken. If profile A leaves 40 to 44 free
       and profile B leaves 42 to 47, then 42 to 44 remain; a mapped recipe with result 43 reduces
       that to 42 and 44. */
    uint64_t avail = QEL_RESULT_WORDS_ALL;
    uint32_t p;

    for (p = qel_bitmap_next_set(profiles, QEL_MAX_SW_PROFILES, 0); p < QEL_MAX_SW_PROFILES;
         p = qel_bitmap_next_set(profiles, QEL_MAX_SW_PROFILES, p + 1u)) {
        const uint64_t used_by = qel_profile_to_recipe_map[p];
        uint32_t r;
        avail &= hw->switch_info->prof_res_bm[p];
        for (r = 0; r < QEL_NUM_RECIPES; r++) {
            if ((used_by & ((uint64_t)1 << r)) == 0) {
                continue;
            }
            avail &= ~recps[r].result_indexes;
            /* Keeps QEL_RESULT_NONE and other values beyond the range out of the shift. */
            if (recps[r].result_index < QEL_MAX_RESULT_INDEX) {
                avail &= ~((uint64_t)1 << recps[r].result_index);
            }
        }
    }
    return avail & QEL_RESULT_WORDS_ALL;
}

static void qel_recipe_lookup(uint8_t *e, uint32_t k, uint8_t index, uint16_t mask)
{
    e[QEL_RCP_LKUP_INDEX + k] = index;
    qel_put_le16(&e[QEL_RCP_LKUP_MASK + 2u * k], mask);
}

/* An element from the template: its index, no lookups but the switch id,
 * its own bit in the chain's bitmap, the forwarding priority. */
static void qel_recipe_element(uint8_t *e, const uint8_t *tmpl, uint8_t id, uint8_t priority)
{
    uint32_t k;

    /* Copies the whole template first, so fields not set below keep the values of the MAC recipe. */
    qel_memcpy(e, tmpl, QEL_RECIPE_ELEM_SIZE);
    e[0] = id;
    e[1] = 0;
    qel_put_le64(&e[QEL_RCP_BITMAP], (uint64_t)1 << id);
    e[QEL_RCP_CONTENT_ID] = 0;
    /* Lookup 0 compares the switch id in the low byte of field-vector word 0. Dropping it would
       let the recipe match across switches. */
    qel_recipe_lookup(e, 0, 0, QEL_RCP_SWITCH_ID_MASK);
    for (k = 1; k < QEL_RCP_LKUPS; k++) {
        qel_recipe_lookup(e, k, QEL_RCP_LKUP_IGNORE, 0);
    }
    e[QEL_RCP_RESULT] = 0;
    /* Replaces the low four bits alone: 0xA3 with priority 5 becomes 0xA5, and a priority above 15
       loses its upper bits. */
    e[QEL_RCP_FWD_PRIORITY] = (uint8_t)((e[QEL_RCP_FWD_PRIORITY] & 0xF0u) | (priority & 0x0Fu));
}

/* Gives back the first n ids. A failure is logged and the rest are still tried; with n at 0
   nothing happens. */
static void qel_free_recipe_ids(struct qel_hw *hw, const uint16_t *ids, uint32_t n)
{
    uint32_t i;
    for (i = 0; i < n; i++) {
        int ret = qel_free_hw_res(hw, (uint16_t)(QEL_SW_RES_RECIPE | QEL_SW_RES_SHARED), 1, &ids[i]);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SW, "recipe id %u not released: %d", ids[i], ret);
        }
    }
}

/* Returns 64 when no bit is set, which the caller recognises as beyond QEL_MAX_RESULT_INDEX. */
static uint8_t qel_lowest_bit(uint64_t v)
{
    uint8_t i;
    for (i = 0; i < 64u; i++) {
        if ((v & ((uint64_t)1 << i)) != 0) {
            return i;
        }
    }
    return 64u;
}

/* Composes new recipes for the match words and adds them to the firmware. Words that fit one
   recipe give a single root. More words are split into groups that each write a result word, and
   an extra root recipe matches those results. Nothing is mapped to a profile yet;
   qel_create_adv_recipe does that next, and fv_index must have been filled before the call. */
int qel_program_recipes(struct qel_hw *hw, const struct qel_adv_words *words, const uint32_t *profiles,
                        uint8_t priority, uint8_t *root_rid)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    uint16_t ids[QEL_MAX_CHAIN_RECIPES];
    uint8_t results[QEL_MAX_CHAIN_RECIPES];
    /* Number of ids that go back at out; it is set to 0 once the firmware has taken the chain. */
    uint32_t allocated = 0;
    uint8_t *tmpl = NULL;
    uint8_t *elements = NULL;
    uint16_t tcount = QEL_MAX_RECIPES_PER_READ;
    uint64_t avail;
    uint64_t chain = 0;
    uint64_t used_results = 0;
    uint32_t n;
    uint32_t total;
    uint32_t g;
    uint8_t root;
    int ret;

    if (recps == NULL || words == NULL || profiles == NULL || root_rid == NULL || words->count == 0 ||
        words->count > QEL_RECIPE_MAX_LOOKUPS) {
        return QEL_ERR_PARAM;
    }
    avail = qel_free_result_indexes(hw, profiles);
    /* Rounds up. With four words to a recipe, nine words need (9 + 3) / 4 = 3 groups, and with the
       root on top 4 recipes; four words need 1 and no extra root. */
    n = ((uint32_t)words->count + QEL_RECIPE_WORDS - 1u) / QEL_RECIPE_WORDS;
    total = n >= 2u ? n + 1u : 1u;
    /* In a chain each group needs a result index of its own, while a lone recipe needs none. */
    if (n >= 2u && qel_popcount64(avail) < n) {
        qel_debug(hw, QEL_DBG_SW, "recipe chain of %u groups: %u free result indexes", n, qel_popcount64(avail));
        return QEL_ERR_MAX_LIMIT;
    }
    /* The arrays ids and results hold QEL_MAX_CHAIN_RECIPES entries, so this has to be settled
       before the loops below fill them. */
    if (total > QEL_MAX_CHAIN_RECIPES) {
        qel_debug(hw, QEL_DBG_SW, "recipe chain of %u recipes: more than %u", total, QEL_MAX_CHAIN_RECIPES);
        return QEL_ERR_MAX_LIMIT;
    }
    /* The MAC lookup recipe is the template of every element. */
    tmpl = (uint8_t *)qel_mem_calloc(hw, QEL_MAX_RECIPES_PER_READ, QEL_RECIPE_ELEM_SIZE);
    elements = (uint8_t *)qel_mem_calloc(hw, total, QEL_RECIPE_ELEM_SIZE);
    if (tmpl == NULL || elements == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto out;
    }
    ret = qel_aq_get_recipe(hw, tmpl, &tcount, QEL_SW_LKUP_MAC);
    /* An empty answer is a success of the command but leaves no template to copy. */
    if (ret == QEL_SUCCESS && tcount == 0) {
        ret = QEL_ERR_CFG;
    }
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    for (allocated = 0; allocated < total; allocated++) {
        ret = qel_alloc_recipe_id(hw, &ids[allocated]);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        if (ids[allocated] >= QEL_NUM_RECIPES) {
            qel_debug(hw, QEL_DBG_SW, "recipe id %u beyond the table", ids[allocated]);
            /* The id is of no use but was allocated, so it is counted in to be given back. The
               check also precedes the shift below, which an id of 64 or more would break. */
            allocated++;
            ret = QEL_ERR_OUT_OF_RANGE;
            goto out;
        }
        chain |= (uint64_t)1 << ids[allocated];
    }
    /* The last id is the root, in a chain as well as for a single recipe, where it is the only
       one. */
    root = (uint8_t)ids[total - 1u];

    for (g = 0; g < n; g++) {
        uint8_t *e = &elements[g * QEL_RECIPE_ELEM_SIZE];
        /* Index of the group's first word; with four words to a recipe, group 1 takes words 4 to
           7. The last group may be shorter, and its remaining lookups stay marked unused. */
        const uint32_t first = g * QEL_RECIPE_WORDS;
        uint32_t k;

        qel_recipe_element(e, tmpl, (uint8_t)ids[g], priority);
        for (k = 0; k < QEL_RECIPE_WORDS && first + k < words->count; k++) {
            qel_recipe_lookup(e, 1u + k, words->fv_index[first + k], words->w[first + k].mask);
        }
        results[g] = QEL_RESULT_NONE;
        if (n >= 2u) {
            const uint8_t r = qel_lowest_bit(avail);
            if (r >= QEL_MAX_RESULT_INDEX) {
                qel_debug(hw, QEL_DBG_SW, "recipe chain: no result index for group %u", g);
                ret = QEL_ERR_MAX_LIMIT;
                goto out;
            }
            /* Takes the index out of the pool so that the next group gets another one. */
            avail &= ~((uint64_t)1 << r);
            used_results |= (uint64_t)1 << r;
            results[g] = r;
            e[QEL_RCP_RESULT] = (uint8_t)(QEL_RCP_RESULT_VALID | r);
        }
    }
    if (n >= 2u) {
        uint8_t *e = &elements[n * QEL_RECIPE_ELEM_SIZE];
        qel_recipe_element(e, tmpl, root, priority);
        for (g = 0; g < n; g++) {
            /* The root looks up the word in which each group leaves its result and compares all 16
               bits. */
            qel_recipe_lookup(e, 1u + g, results[g], 0xFFFFu);
        }
        /* Replaces the root's own bit with the bits of all recipes of the chain, itself included. */
        qel_put_le64(&e[QEL_RCP_BITMAP], chain);
    }
    /* Done outside the block above because a single recipe is its own root and needs the bit as
       well. */
    elements[(total - 1u) * QEL_RECIPE_ELEM_SIZE + QEL_RCP_CONTENT_ID] = (uint8_t)(root | QEL_RECIPE_ROOT);

    ret = qel_acquire_change_lock(hw, QEL_RES_WRITE);
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    ret = qel_aq_add_recipe(hw, elements, (uint16_t)total);
    /* Released before ret is looked at, so a failed add does not leave the lock held. */
    qel_release_change_lock(hw);
    if (ret != QEL_SUCCESS) {
        goto out;
    }

    /* The records of the chain. */
    for (g = 0; g < total; g++) {
        struct qel_sw_recipe *r = &recps[ids[g]];
        /* For a single recipe the first pass is both group and root, so it gets the words as well
           as the root's fields. */
        const bool is_root = g == total - 1u;
        uint32_t k;

        r->is_root = is_root ? 1u : 0u;
        r->root_rid = root;
        r->word_count = 0;
        if (g < n) {
            for (k = 0; k < QEL_RECIPE_WORDS && g * QEL_RECIPE_WORDS + k < words->count; k++) {
                r->words[k] = words->w[g * QEL_RECIPE_WORDS + k];
                r->word_count++;
            }
        }
        r->result_index = g < n ? results[g] : (uint8_t)QEL_RESULT_NONE;
        /* The root's bitmap names the whole chain, and qel_create_adv_recipe later maps exactly
           these bits to the profiles. */
        r->recipe_bitmap = is_root ? chain : (uint64_t)1 << ids[g];
        r->result_indexes = is_root ? used_results
                                    : (results[g < n ? g : 0] != QEL_RESULT_NONE ? (uint64_t)1 << results[g] : 0);
        r->chained = is_root && n >= 2u ? 1u : 0u;
        r->priority = priority;
        r->group_count = is_root ? (uint8_t)total : 1u;
        r->created = 1;
    }
    /* The elements just sent become the root's raw copy. Clearing the local pointer keeps the
       cleanup below from freeing what the record now owns. */
    qel_mem_free(hw, recps[root].root_buffer);
    recps[root].root_buffer = elements;
    recps[root].root_buffer_count = (uint16_t)total;
    elements = NULL;
    *root_rid = root;
    /* The ids are in use by the firmware now and must not be released below. */
    allocated = 0;
out:
    qel_mem_free(hw, tmpl);
    qel_mem_free(hw, elements);
    /* ids of a chain the firmware did not take go back */
    qel_free_recipe_ids(hw, ids, allocated);
    return ret;
}

/* The candidate profiles of a rule: those of the tunnel type's kinds that
 * extract every protocol of its words; the first one in *first. */
static int qel_candidate_profiles(struct qel_hw *hw, uint32_t kinds, const struct qel_adv_words *words,
                                  uint32_t *profiles, uint32_t *first)
{
    struct qel_list_head list;
    uint32_t by_kind[QEL_MAX_SW_PROFILES / 32u];
    uint8_t prots[QEL_RECIPE_MAX_LOOKUPS];
    uint16_t nprots = 0;
    struct qel_list_head *e;
    uint8_t i;
    int ret;

    /* Reduces the words to their distinct protocols: six words of one MAC header ask for a single
       protocol id. */
    for (i = 0; i < words->count; i++) {
        uint16_t k;
        bool seen = false;
        for (k = 0; k < nprots && !seen; k++) {
            seen = prots[k] == words->w[i].prot_id;
        }
        if (!seen) {
            prots[nprots++] = words->w[i].prot_id;
        }
    }
    qel_select_switch_profiles(hw, kinds, by_kind);
    qel_list_init(&list);
    ret = qel_collect_switch_profiles(hw, prots, nprots, by_kind, &list);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The profiles are copied from the list into a bitmap, so the list can be freed before
       returning. The first one follows the order of the list, which need not be the lowest number. */
    qel_memset(profiles, 0, QEL_MAX_SW_PROFILES / 8u);
    *first = ((const struct qel_sw_fv_list_entry *)list.next)->profile_id;
    for (e = list.next; e != &list; e = e->next) {
        qel_bitmap_set(profiles, ((const struct qel_sw_fv_list_entry *)e)->profile_id);
    }
    qel_free_switch_profile_list(hw, &list);
    return QEL_SUCCESS;
}

/* Adds the chain to every candidate profile's recipes and to both maps. */
static int qel_map_chain_to_profiles(struct qel_hw *hw, const uint32_t *profiles, uint64_t chain)
{
    uint32_t p;

    for (p = qel_bitmap_next_set(profiles, QEL_MAX_SW_PROFILES, 0); p < QEL_MAX_SW_PROFILES;
         p = qel_bitmap_next_set(profiles, QEL_MAX_SW_PROFILES, p + 1u)) {
        uint64_t bm = 0;
        uint32_t r;
        /* Reads the current mapping first, because the command below replaces the profile's whole
           bitmap; sending the chain alone would unmap the recipes already there. */
        int ret = qel_aq_get_recipe_to_profile(hw, (uint16_t)p, &bm);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        bm |= chain;
        ret = qel_acquire_change_lock(hw, QEL_RES_WRITE);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        ret = qel_aq_map_recipe_to_profile(hw, (uint16_t)p, bm);
        qel_release_change_lock(hw);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        /* Both maps change only after the firmware accepted the mapping, so they do not run ahead
           of it. */
        qel_profile_to_recipe_map[p] = bm;
        for (r = 0; r < QEL_NUM_RECIPES; r++) {
            if ((bm & ((uint64_t)1 << r)) != 0) {
                qel_bitmap_set(qel_recipe_to_profile_map[r], p);
            }
        }
    }
    return QEL_SUCCESS;
}

/* Finds or makes the recipe for a rule's lookups. The order is fixed by what each step needs:
   match words first, then the profiles that extract them, then the word positions in a profile,
   then the search for an existing recipe, and programming and mapping when none fits. rid is
   written on success alone. */
int qel_create_adv_recipe(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                          const struct qel_adv_rule_info *rule_info, uint8_t *rid)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    struct qel_adv_words words;
    uint32_t profiles[QEL_MAX_SW_PROFILES / 32u];
    uint32_t kinds = 0;
    uint32_t first = 0;
    uint8_t found;
    uint8_t root = 0;
    int ret;

    if (recps == NULL || rule_info == NULL || rid == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_tunnel_template(rule_info->tunnel_type, NULL, NULL, NULL, &kinds)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    ret = qel_rule_words(lookups, count, rule_info->tunnel_type, &words);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_candidate_profiles(hw, kinds, &words, profiles, &first);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_group_lookup_words(hw, first, &words);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Reusing a recipe costs no recipe ids or result indexes, so the search comes before
       programming. */
    found = qel_find_recipe(hw, &words);
    if (found < QEL_NUM_RECIPES) {
        *rid = found;
        return QEL_SUCCESS;
    }
    ret = qel_program_recipes(hw, &words, profiles, (uint8_t)rule_info->priority, &root);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_map_chain_to_profiles(hw, profiles, recps[root].recipe_bitmap);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SW, "recipe %u not mapped to its profiles: %d", root, ret);
        return ret;
    }
    /* Recorded after the mapping went through: these are the words qel_find_recipe compares, so a
       recipe without its profiles is not offered for reuse on their account. */
    recps[root].lookup_count = words.count;
    qel_memcpy(recps[root].lookups, words.w, sizeof(words.w));
    *rid = root;
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- advanced rules */

void qel_free_adv_rule_list(struct qel_hw *hw, struct qel_list_head *list)
{
    /* A null next pointer is a zeroed list head that was never initialised; walking it would fail. */
    if (list == NULL || list->next == NULL) {
        return;
    }
    while (!qel_list_empty(list)) {
        struct qel_adv_rule_entry *r = (struct qel_adv_rule_entry *)list->next;
        qel_list_del(&r->list_entry);
        /* The lookups are an allocation of their own and go before the entry that points to them. */
        qel_mem_free(hw, r->lookups);
        qel_mem_free(hw, r);
    }
}

static bool qel_adv_lookups_equal(const struct qel_adv_rule_entry *r, const struct qel_adv_lkup_elem *lookups,
                                  uint16_t count)
{
    const uint8_t *a = (const uint8_t *)r->lookups;
    const uint8_t *b = (const uint8_t *)lookups;
    size_t i;

    if (r->lookup_count != count) {
        return false;
    }
    /* Compares raw bytes, so header words under a zero mask count too. A caller that wants to find
       its rule again must pass the lookups just as it added them, in the same order. */
    for (i = 0; i < (size_t)count * sizeof(*lookups); i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

/* A rule is known by its lookups, direction and tunnel type. Action and VSI are left out on
   purpose, so that a second VSI with the same match finds the first one's rule and can join it.
   Adding and removing call this with the recipe's rule lock held. */
struct qel_adv_rule_entry *qel_find_adv_rule(struct qel_hw *hw, uint8_t rid, const struct qel_adv_lkup_elem *lookups,
                                             uint16_t count, const struct qel_adv_rule_info *rule_info)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    struct qel_list_head *e;

    if (recps == NULL || rid >= QEL_NUM_RECIPES || lookups == NULL || rule_info == NULL || !recps[rid].advanced) {
        return NULL;
    }
    for (e = recps[rid].rules.next; e != &recps[rid].rules; e = e->next) {
        struct qel_adv_rule_entry *r = (struct qel_adv_rule_entry *)e;
        if (qel_adv_lookups_equal(r, lookups, count) && r->rule_info.direction == rule_info->direction &&
            r->rule_info.tunnel_type == rule_info->tunnel_type) {
            return r;
        }
    }
    return NULL;
}

/* Actions with a queue or drop target, which a VSI list cannot share. */
static bool qel_adv_is_queue_or_drop(uint32_t action)
{
    return action == QEL_FWD_TO_Q || action == QEL_FWD_TO_QGRP || action == QEL_DROP_PACKET;
}

/* Rewrites a rule's action through the plain update; the element type
 * follows the rule's own (receive or transmit). */
static int qel_adv_update_action(struct qel_hw *hw, const struct qel_adv_rule_info *info, uint32_t lookup_type,
                                 uint32_t action, uint16_t forward_id)
{
    struct qel_fltr_info f;

    qel_memset(&f, 0, sizeof(f));
    f.lookup_type = lookup_type;
    f.action = action;
    f.forward_id = forward_id;
    f.rule_id = info->rule_id;
    f.direction = info->receive ? (uint16_t)QEL_FLTR_RX : (uint16_t)QEL_FLTR_TX;
    return qel_update_fwd_rule(hw, &f);
}

/* Lets a second or later VSI share a rule. A rule that already has a list just gains a member. A
   rule with a single VSI gets a new list of both: with handle 3 in place and handle 7 joining, the
   list holds 3 and 7 and the count goes from 1 to 2. Queue and drop actions cannot be shared. */
int qel_join_adv_rule_vsi_list(struct qel_hw *hw, struct qel_adv_rule_entry *rule, const struct qel_adv_rule_info *add)
{
    struct qel_adv_rule_info *cur;
    uint16_t handles[2];
    uint16_t list_id = 0;
    struct qel_vsi_list_info *info;
    int ret;

    if (hw == NULL || rule == NULL || add == NULL) {
        return QEL_ERR_PARAM;
    }
    cur = &rule->rule_info;
    if (qel_adv_is_queue_or_drop(cur->action) || qel_adv_is_queue_or_drop(add->action)) {
        return QEL_ERR_MISMATCH;
    }
    if (rule->vsi_list != NULL) {
        return qel_vsi_list_join(hw, rule->vsi_list, &rule->vsi_count, add->vsi_handle, QEL_SW_LKUP_ADV);
    }
    /* The same VSI asks again for a rule it already has, and a list holding it twice would make no
       sense. */
    if (cur->forward_id == add->forward_id) {
        return QEL_ERR_ALREADY_EXISTS;
    }
    handles[0] = cur->vsi_handle;
    handles[1] = add->vsi_handle;
    ret = qel_create_vsi_list(hw, handles, 2, &list_id, QEL_SW_LKUP_ADV);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The list has to exist before the rule can point to it, which is why it is created first. */
    ret = qel_adv_update_action(hw, cur, QEL_SW_LKUP_ADV, QEL_FWD_TO_VSI_LIST, list_id);
    info = NULL;
    if (ret == QEL_SUCCESS) {
        info = qel_new_vsi_list_info(hw, handles, 2, list_id);
        if (info == NULL) {
            /* Back to the single VSI; the list goes. */
            (void)qel_adv_update_action(hw, cur, QEL_SW_LKUP_ETHERTYPE, QEL_FWD_TO_VSI, cur->forward_id);
            ret = QEL_ERR_NO_MEMORY;
        }
    }
    if (ret != QEL_SUCCESS) {
        (void)qel_aq_vsi_list_res(hw, &list_id, QEL_SW_LKUP_ADV, QEL_AQC_FREE_RES);
        return ret;
    }
    /* The record changes here, after the last step that can fail, so an error above leaves it
       describing the single VSI. */
    cur->action = QEL_FWD_TO_VSI_LIST;
    cur->forward_id = list_id;
    rule->vsi_list = info;
    rule->vsi_count++;
    return QEL_SUCCESS;
}

/* Takes one VSI off a shared rule. When one member remains, the rule is turned back to forward to
   it directly and the list is released. The rule itself stays; qel_rem_adv_rule decides whether it
   goes. */
int qel_leave_adv_rule_vsi_list(struct qel_hw *hw, struct qel_adv_rule_entry *rule, uint16_t vsi_handle)
{
    struct qel_vsi_list_info *info;
    int ret;

    if (hw == NULL || rule == NULL) {
        return QEL_ERR_PARAM;
    }
    info = rule->vsi_list;
    if (rule->rule_info.action != QEL_FWD_TO_VSI_LIST || rule->vsi_count == 0 || info == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The range check comes first, as the bitmap has bits for valid handles alone. */
    if (vsi_handle >= QEL_NUM_VSI_HANDLES || !qel_bitmap_test(info->vsi_bitmap, vsi_handle)) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    ret = qel_set_vsi_list_members(hw, &vsi_handle, 1, info->list_id, true, QEL_AQC_UPDATE_SW_RULES,
                                   QEL_SW_LKUP_ADV);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Count and bitmap follow the firmware's list, so they change after the member has really been
       taken off. */
    rule->vsi_count--;
    qel_bitmap_clear(info->vsi_bitmap, vsi_handle);

    if (rule->vsi_count == 1u) {
        /* The cleared bit is gone already, so the first set bit is the one VSI that remains. */
        const uint16_t rem = (uint16_t)qel_bitmap_next_set(info->vsi_bitmap, QEL_NUM_VSI_HANDLES, 0);
        uint16_t rem_hw;

        if (!qel_is_vsi_valid(hw, rem)) {
            return QEL_ERR_OUT_OF_RANGE;
        }
        rem_hw = qel_get_hw_vsi_num(hw, rem);
        /* The rule is pointed at the VSI before that VSI is taken off the list; the other way
           round, its packets would meet an empty list for a moment. */
        ret = qel_adv_update_action(hw, &rule->rule_info, QEL_SW_LKUP_ETHERTYPE, QEL_FWD_TO_VSI, rem_hw);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SW, "advanced rule %u not turned back to VSI %u: %d", rule->rule_info.rule_id,
                      rem_hw, ret);
            return ret;
        }
        ret = qel_set_vsi_list_members(hw, &rem, 1, info->list_id, true, QEL_AQC_UPDATE_SW_RULES, QEL_SW_LKUP_ADV);
        /* Logged and not returned: the rule no longer uses the list, and ret is set anew by the
           release below. */
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SW, "VSI %u not cleared from list %u: %d", rem_hw, info->list_id, ret);
        }
        rule->rule_info.action = QEL_FWD_TO_VSI;
        rule->rule_info.vsi_handle = rem;
        rule->rule_info.forward_id = rem_hw;
    } else if (rule->vsi_count != 0u) {
        return QEL_SUCCESS;
    }
    /* One VSI left (the rule forwards to it directly now) or none: the list
     * goes. */
    if (info->ref_count != 0u) {
        info->ref_count--;
    }
    ret = qel_release_vsi_list(hw, info, QEL_SW_LKUP_ADV);
    if (ret == QEL_SUCCESS) {
        rule->vsi_list = NULL;
    }
    return ret;
}

/* The add element of a rule: action word, type and source, recipe, the
 * template with the lookups' words filled in. */
static int qel_fill_adv_rule(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                             const struct qel_adv_rule_info *info, uint8_t rid, uint8_t *element, uint16_t *size)
{
    const uint8_t *pkt = NULL;
    const struct qel_prot_offset *offsets = NULL;
    uint16_t len = 0;
    /* The element starts with 16 bytes of rule fields, and the packet header follows them. */
    uint8_t *hdr = &element[16];
    uint32_t act;
    uint16_t i;

    if (!qel_tunnel_template(info->tunnel_type, &pkt, &len, &offsets, NULL)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    /* Without flags from the caller, both loopback and LAN are enabled; with them, no bits but
       these two are let through. */
    act = info->use_action_flags ? (info->action_flags & (QEL_ACT_LOOPBACK | QEL_ACT_LAN_ENABLE))
                                 : (QEL_ACT_LOOPBACK | QEL_ACT_LAN_ENABLE);
    switch (info->action) {
    case QEL_FWD_TO_VSI:
        act |= ((uint32_t)(info->forward_id & QEL_ACT_VSI_ID_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_VALID;
        break;
    case QEL_FWD_TO_Q:
        act |= ((uint32_t)(info->forward_id & QEL_ACT_QUEUE_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_KIND_FWD_QUEUE;
        break;
    /* Like a single queue, with the group's size added as a region code; forward_id is the first
       queue. */
    case QEL_FWD_TO_QGRP:
        act |= ((uint32_t)(info->forward_id & QEL_ACT_QUEUE_MASK) << QEL_ACT_ID_SHIFT) | QEL_ACT_KIND_FWD_QUEUE |
               ((uint32_t)qel_queue_region(info->queue_group_size) << QEL_ACT_QUEUE_REGION_SHIFT);
        break;
    case QEL_DROP_PACKET:
        act |= QEL_ACT_DROP;
        break;
    /* Forwarding to a VSI list ends here too: a list comes about through joining, not through
       adding a rule. */
    default:
        return QEL_ERR_PARAM;
    }
    qel_memcpy(hdr, pkt, len);
    for (i = 0; i < count; i++) {
        const struct qel_adv_lkup_elem *l = &lookups[i];
        const struct qel_prot_offset *o;
        const struct qel_prot_words *p;
        uint32_t k;

        for (o = offsets; o->type != QEL_PROT_LAST && o->type != l->type; o++) {
        }
        /* A protocol the template does not contain has no place to write its words, so the rule is
           refused. */
        if (o->type == QEL_PROT_LAST || l->type >= QEL_PROT_LAST) {
            return QEL_ERR_PARAM;
        }
        p = &qel_prot_table[l->type];
        for (k = 0; k < p->count; k++) {
            const uint8_t *w = (const uint8_t *)&l->header_words[k];
            const uint8_t *m = (const uint8_t *)&l->mask_words[k];
            /* Place of the word in the packet: the header's start plus the word's offset in it.
               Word 6 of the inner IPv4 header lies at 56 + 12 = 68. */
            const uint32_t at = (uint32_t)o->offset + p->offset[k];
            if (l->mask_words[k] == 0) {
                continue;
            }
            /* Guards the two bytes written below against a table entry that reaches past the
               template. */
            if (at + 2u > len) {
                return QEL_ERR_PARAM;
            }
            /* Takes the masked bits from the caller and keeps the template's other bits: value
               0x06 under mask 0x0F over 0x45 gives 0x46. The bytes are copied in memory order, so
               no swap is needed. */
            hdr[at] = (uint8_t)((w[0] & m[0]) | (hdr[at] & (uint8_t)~m[0]));
            hdr[at + 1u] = (uint8_t)((w[1] & m[1]) | (hdr[at + 1u] & (uint8_t)~m[1]));
        }
    }
    qel_put_le16(&element[0], info->receive ? QEL_SW_RULE_TYPE_LKUP_RX : QEL_SW_RULE_TYPE_LKUP_TX);
    qel_put_le16(&element[2], 0);
    qel_put_le16(&element[4], rid);
    /* A receive rule is tied to the port, a transmit rule to the VSI number that qel_add_adv_rule
       put into source. */
    qel_put_le16(&element[6], info->receive ? (uint16_t)hw->port_info->logical_port : info->source);
    qel_put_le32(&element[8], act);
    /* The firmware returns the rule id in these two bytes, and qel_add_adv_rule reads it from
       there. */
    qel_put_le16(&element[12], 0);
    qel_put_le16(&element[14], len);
    *size = (uint16_t)(16u + len);
    return QEL_SUCCESS;
}

static int qel_remove_adv_rule_index(struct qel_hw *hw, uint16_t rule_id)
{
    uint8_t element[QEL_SW_RULE_REMOVE_SIZE];
    qel_memset(element, 0, sizeof(element));
    /* Removal needs nothing but the rule id, at the same offset at which the add command answers
       it. */
    qel_put_le16(&element[12], rule_id);
    return qel_aq_sw_rules(hw, element, (uint16_t)sizeof(element), 1, QEL_AQC_REMOVE_SW_RULES);
}

/* Adds a rule, or joins its VSI to an existing rule with the same match. It first makes sure of a
   recipe, then works on that recipe's rule list under its lock. rule_info is also an output:
   forward_id, source and rule_id may be rewritten, so the caller must not share it between calls
   running at the same time. */
int qel_add_adv_rule(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                     struct qel_adv_rule_info *rule_info, struct qel_adv_rule_result *result)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    /* Sized for the one template there is; a longer one has to enlarge it, because
       qel_fill_adv_rule does not know its size. */
    uint8_t element[16u + QEL_NVGRE_PKT_LEN];
    struct qel_adv_rule_entry *rule;
    struct qel_sw_recipe *recp;
    uint32_t words = 0;
    uint16_t size = 0;
    uint16_t i;
    uint8_t rid = 0;
    int ret;

    if (recps == NULL || hw->port_info == NULL || lookups == NULL || rule_info == NULL) {
        return QEL_ERR_PARAM;
    }
    /* Done once per switch_info. The result is what the search for free result indexes relies on,
       so it has to precede the creation of a recipe. */
    if (!hw->switch_info->profile_maps_read) {
        hw->switch_info->profile_maps_read = 1;
        qel_mark_free_fv_words(hw);
    }
    if (count == 0) {
        return QEL_ERR_PARAM;
    }
    /* Counts masked words before anything is sent. This is a first limit; qel_rule_words is
       stricter by the one word of the tunnel flag. */
    for (i = 0; i < count; i++) {
        uint32_t k;
        for (k = 0; k < QEL_ADV_LKUP_WORDS; k++) {
            words += lookups[i].mask_words[k] != 0 ? 1u : 0u;
        }
    }
    if (words == 0 || words > QEL_RECIPE_MAX_LOOKUPS) {
        return QEL_ERR_PARAM;
    }
    if (!qel_tunnel_template(rule_info->tunnel_type, NULL, NULL, NULL, NULL)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    /* Lists are made by qel_join_adv_rule_vsi_list when a second VSI arrives; a caller may not ask
       for one directly. */
    if (rule_info->action == QEL_FWD_TO_VSI_LIST) {
        return QEL_ERR_CFG;
    }
    if (rule_info->action != QEL_FWD_TO_VSI && !qel_adv_is_queue_or_drop(rule_info->action)) {
        return QEL_ERR_PARAM;
    }
    if (!qel_is_vsi_valid(hw, rule_info->vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    /* The handle is turned into the hardware number here, which the action word carries and the
       join compares. */
    if (rule_info->action == QEL_FWD_TO_VSI) {
        rule_info->forward_id = qel_get_hw_vsi_num(hw, rule_info->vsi_handle);
    }
    if ((rule_info->direction & QEL_FLTR_TX) != 0) {
        rule_info->source = qel_get_hw_vsi_num(hw, rule_info->vsi_handle);
    }
    ret = qel_create_adv_recipe(hw, lookups, count, rule_info, &rid);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    recp = &recps[rid];
    /* The lock belongs to the recipe, so it can be taken only once the recipe is known. It covers
       search and insertion together; otherwise two callers could both miss the rule and add it
       twice. */
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    rule = qel_find_adv_rule(hw, rid, lookups, count, rule_info);
    if (rule != NULL) {
        ret = qel_join_adv_rule_vsi_list(hw, rule, rule_info);
        if (ret == QEL_SUCCESS) {
            /* A VSI that joined gets the id of the shared rule, since no rule of its own was
               added. */
            rule_info->rule_id = rule->rule_info.rule_id;
        }
        goto out;
    }
    qel_memset(element, 0, sizeof(element));
    ret = qel_fill_adv_rule(hw, lookups, count, rule_info, rid, element, &size);
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    ret = qel_aq_sw_rules(hw, element, size, 1, QEL_AQC_ADD_SW_RULES);
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    /* The command's answer came back in the same buffer, with the new rule's id in it. */
    rule_info->rule_id = qel_get_le16(&element[12]);
    rule = (struct qel_adv_rule_entry *)qel_mem_calloc(hw, 1, sizeof(*rule));
    if (rule != NULL) {
        rule->lookups = (struct qel_adv_lkup_elem *)qel_mem_alloc(hw, (size_t)count * sizeof(*lookups));
        if (rule->lookups == NULL) {
            qel_mem_free(hw, rule);
            rule = NULL;
        }
    }
    if (rule == NULL) {
        /* Not booked: the rule goes again, so nothing is left that no one
         * can remove. */
        qel_debug(hw, QEL_DBG_SW, "advanced rule %u not booked: no memory; removed again: %d", rule_info->rule_id,
                  qel_remove_adv_rule_index(hw, rule_info->rule_id));
        ret = QEL_ERR_NO_MEMORY;
        goto out;
    }
    /* The entry keeps its own copy, so the caller's array may go away after the call. */
    qel_memcpy(rule->lookups, lookups, (size_t)count * sizeof(*lookups));
    rule->lookup_count = count;
    rule->rule_info = *rule_info;
    /* Counts the VSIs that share the rule. Queue and drop rules stay at 0, as they cannot be
       shared. */
    rule->vsi_count = rule_info->action == QEL_FWD_TO_VSI ? 1u : 0u;
    /* qel_find_adv_rule finds nothing in a recipe without this flag. */
    recp->advanced = 1;
    /* at the head of the recipe's rules */
    rule->list_entry.next = recp->rules.next;
    rule->list_entry.prev = &recp->rules;
    /* The old first entry has to be linked back before the head is moved, because the head is the
       only way to reach it. */
    recp->rules.next->prev = &rule->list_entry;
    recp->rules.next = &rule->list_entry;
out:
    qel_lock_release(&recp->rule_lock);
    if (ret == QEL_SUCCESS && result != NULL) {
        result->rid = rid;
        result->rule_id = rule_info->rule_id;
        result->vsi_handle = rule_info->vsi_handle;
    }
    return ret;
}

/* Takes a VSI off the rule with this match and removes the rule when no other VSI uses it. Recipes
   are left in place. A rule that is not there counts as removed, whereas a rule owned by another
   VSI is an error. */
int qel_rem_adv_rule(struct qel_hw *hw, const struct qel_adv_lkup_elem *lookups, uint16_t count,
                     const struct qel_adv_rule_info *rule_info)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    struct qel_adv_words words;
    struct qel_adv_rule_entry *rule;
    struct qel_sw_recipe *recp;
    uint8_t rid;
    int ret;

    if (recps == NULL || lookups == NULL || rule_info == NULL || count == 0) {
        return QEL_ERR_PARAM;
    }
    /* The words must come out as they did when the rule was added, tunnel flag included, or the
       recipe is not found. */
    ret = qel_rule_words(lookups, count, rule_info->tunnel_type, &words);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    rid = qel_find_recipe(hw, &words);
    if (rid >= QEL_NUM_RECIPES) {
        return QEL_ERR_PARAM;
    }
    recp = &recps[rid];
    /* The lock is held from the lookup through leaving the list and
     * removing the rule: a VSI joining meanwhile would otherwise join a
     * rule that is about to go. */
    if (!qel_lock_acquire(&recp->rule_lock)) {
        return QEL_ERR_NOT_READY;
    }
    rule = qel_find_adv_rule(hw, rid, lookups, count, rule_info);
    if (rule == NULL) {
        ret = QEL_SUCCESS; /* nothing to do */
        goto out;
    }
    if (rule->rule_info.action == QEL_FWD_TO_VSI_LIST) {
        ret = qel_leave_adv_rule_vsi_list(hw, rule, rule_info->vsi_handle);
        /* With members left, the rule goes on serving them: a list of two drops to a count of 1,
           the rule forwards to that VSI directly, and it is not removed here. */
        if (ret != QEL_SUCCESS || rule->vsi_count != 0u) {
            goto out;
        }
    } else if (rule->rule_info.vsi_handle != rule_info->vsi_handle) {
        /* another VSI's rule */
        ret = QEL_ERR_DOES_NOT_EXIST;
        goto out;
    }
    ret = qel_remove_adv_rule_index(hw, rule->rule_info.rule_id);
    /* If the firmware no longer knows the rule, its record is of no use either and goes as well.
       After any other error it stays, so the removal can be repeated. */
    if (ret == QEL_SUCCESS || ret == QEL_ERR_DOES_NOT_EXIST) {
        qel_list_del(&rule->list_entry);
        qel_mem_free(hw, rule->lookups);
        qel_mem_free(hw, rule);
        /* Rules waiting to be replayed also keep the recipe marked as advanced, so both lists must
           be empty. */
        if (qel_list_empty(&recp->rules) && qel_list_empty(&recp->replay_rules)) {
            recp->advanced = 0;
        }
    }
out:
    qel_lock_release(&recp->rule_lock);
    return ret;
}

/* ---------------------------------------------------------------- replay */

static int qel_replay_adv_one(struct qel_hw *hw, const struct qel_adv_rule_entry *saved, uint16_t vsi_handle)
{
    /* Works on a copy, because qel_add_adv_rule rewrites fields of the info it is given and the
       saved rule is still needed for other VSIs. */
    struct qel_adv_rule_info info = saved->rule_info;

    /* A saved list id is not valid for adding. The VSI is added on its own, and the list grows
       again through joins: of three VSIs, the first adds the rule, the second creates the list and
       the third joins it. */
    if (info.action == QEL_FWD_TO_VSI_LIST) {
        info.action = QEL_FWD_TO_VSI;
    }
    info.vsi_handle = vsi_handle;
    return qel_add_adv_rule(hw, saved->lookups, saved->lookup_count, &info, NULL);
}

/* Adds the saved rules of one recipe again for one VSI, so it is called once for each handle to be
   restored. The first failure ends the walk, and rules added before it stay. */
int qel_replay_adv_rules(struct qel_hw *hw, uint8_t rid, uint16_t vsi_handle)
{
    struct qel_sw_recipe *recps = qel_adv_recipes(hw);
    struct qel_list_head *e;

    if (recps == NULL || rid >= QEL_NUM_RECIPES || vsi_handle >= QEL_NUM_VSI_HANDLES) {
        return QEL_ERR_PARAM;
    }
    /* The walk runs over replay_rules while the adds insert into the rules lists, so it is not
       disturbed by them. */
    for (e = recps[rid].replay_rules.next; e != &recps[rid].replay_rules; e = e->next) {
        struct qel_adv_rule_entry *saved = (struct qel_adv_rule_entry *)e;
        int ret;

        if (saved->vsi_list != NULL) {
            /* a shared rule: re-added for each VSI of its list */
            if (!qel_bitmap_test(saved->vsi_list->vsi_bitmap, vsi_handle)) {
                continue;
            }
        } else if (saved->rule_info.vsi_handle != vsi_handle) {
            continue;
        }
        ret = qel_replay_adv_one(hw, saved, vsi_handle);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}
