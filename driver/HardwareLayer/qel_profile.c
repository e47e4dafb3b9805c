/*
 * Pipeline profiles, VSI groups and table updates.
 */
#include "qel_profile.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_pkg.h"

/* Attaches profiles to VSIs and sends the resulting table changes to the firmware. A profile joins
   a cookie, an extraction sequence that other profiles may share, and a set of packet type groups.
   VSIs with the same ordered profile list can share a group (VSIG), which holds the TCAM entries
   for its profiles. Attach and detach first edit the driver's in-memory tables and collect change
   records in a list; qel_write_profile_changes then builds one update buffer from that list,
   reading sequences and TCAM keys from the tables at that moment. A profile must be added before
   it can be attached, and prof_map_lock guards the profile map. */
const uint8_t qel_tcam_valid_mask[QEL_TCAM_KEY_VAL_SZ] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
/* The mask bytes follow the value bytes built in qel_tcam_entry_write: two of flags, one packet
   type group, two of VSIG. An enabled entry ignores the flags and compares the group and the VSIG
   exactly. */
const uint8_t qel_tcam_enable_dc_mask[QEL_TCAM_KEY_VAL_SZ] = {0xFF, 0xFF, 0x00, 0x00, 0x00};
const uint8_t qel_tcam_enable_nm_mask[QEL_TCAM_KEY_VAL_SZ] = {0x00, 0x00, 0x00, 0x00, 0x00};
/* Together with the never-match mask below, this turns an entry off: bit 0 of the first byte can
   never match and the other 39 bits do not matter. The two masks must not overlap (0xFE and 0x01
   do not), or qel_build_tcam_key refuses them. */
const uint8_t qel_tcam_release_dc_mask[QEL_TCAM_KEY_VAL_SZ] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t qel_tcam_release_nm_mask[QEL_TCAM_KEY_VAL_SZ] = {0x01, 0x00, 0x00, 0x00, 0x00};

/* Update sections of one entry each. */
#define QEL_UPD_XLT1_SIZE 5u
/* A 16-bit count, the VSI number and its VSIG: 2 + 2 + 2 bytes. */
#define QEL_UPD_XLT2_SIZE 6u
/* A 16-bit count, the entry index, the 10-byte key and the profile id: 2 + 2 + 10 + 1 bytes. */
#define QEL_UPD_TCAM_SIZE 15u

/* Common entry check of the block functions: null for a null hw, a block number out of range, or a
   block whose lists were not set up. The cast to unsigned also catches a negative enum value. */
static struct qel_block_tables *qel_blk(struct qel_hw *hw, enum qel_pipeline_block blk)
{
    if (hw == NULL || (uint32_t)blk >= QEL_BLK_COUNT || !hw->blk[blk].is_list_init) {
        return NULL;
    }
    return &hw->blk[blk];
}

static void qel_list_add_head(struct qel_list_head *entry, struct qel_list_head *head)
{
    /* Inserting before the first element puts the entry at the front. On an empty list head->next
       is the head itself, so the same call works there. */
    qel_list_add_tail(entry, head->next);
}

/* A VSIG id carries the PF number above the group index; only the index part selects a record in
   the tables. */
static uint16_t qel_vsig_idx(uint16_t vsig)
{
    return (uint16_t)(vsig & QEL_VSIG_IDX_MASK);
}

/* The group record of a VSIG id, or null when its index is out of range. */
static struct qel_vsig_entry *qel_vsig_entry_of(struct qel_block_tables *bt, uint16_t vsig)
{
    const uint16_t idx = qel_vsig_idx(vsig);
    if (idx >= QEL_MAX_VSIGS || idx >= bt->xlt2.count) {
        return NULL;
    }
    return &bt->xlt2.vsigs[idx];
}

/* ---------------------------------------------------------------- change records */

static struct qel_change_record *qel_change_new(struct qel_hw *hw, enum qel_change_type type)
{
    /* Records must come back zeroed: callers fill in just the fields their change type needs, and
       qel_write_profile_changes tests flags such as add_ptg and add_tcam_idx. */
    struct qel_change_record *c = (struct qel_change_record *)qel_mem_alloc(hw, sizeof(*c));
    if (c != NULL) {
        c->type = type;
    }
    return c;
}

/* Queues a change of a VSI's group at the front of the list. The group tables are not touched
   here; the caller edits them itself, before or after this call. The update later sends the VSI
   number with vsig, the group it ends up in. */
static int qel_change_vsi(struct qel_hw *hw, enum qel_change_type type, uint16_t vsi, uint16_t vsig,
                          uint16_t orig_vsig, struct qel_list_head *changes)
{
    struct qel_change_record *c = qel_change_new(hw, type);
    if (c == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    c->vsi = vsi;
    c->vsig = vsig;
    c->orig_vsig = orig_vsig;
    qel_list_add_head(&c->list, changes);
    return QEL_SUCCESS;
}

/* Accepts a null list and one whose head was never initialised (next is null). It frees the
   address of the link itself, so it suits just those records whose link is their first member. The
   head is left empty and can be used again. */
void qel_free_change_list(struct qel_hw *hw, struct qel_list_head *changes)
{
    if (changes == NULL || changes->next == NULL) {
        return;
    }
    while (!qel_list_empty(changes)) {
        struct qel_list_head *e = changes->next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
}

void qel_free_vsig_profile_list(struct qel_hw *hw, struct qel_list_head *list)
{
    qel_free_change_list(hw, list); /* records begin with their link */
}

/* ---------------------------------------------------------------- TCAM keys */

int qel_build_tcam_key(uint8_t *key, uint16_t key_size, const uint8_t *value, const uint8_t *valid,
                       const uint8_t *dont_care, const uint8_t *never_match, uint16_t off, uint16_t len)
{
    uint32_t nm_bits = 0;
    uint16_t half;
    uint16_t i;

    /* The key is two halves of equal size, the key bits and their inverse bits, so an odd size is
       refused. */
    if (key == NULL || value == NULL || key_size % 2u != 0) {
        return QEL_ERR_CFG;
    }
    half = (uint16_t)(key_size / 2u);
    /* The sum is taken in 32 bits, so a large off plus len cannot wrap around and pass the check. */
    if ((uint32_t)off + len > half) {
        return QEL_ERR_CFG;
    }
    /* The masks are checked in full before the first key byte is written, so a refused call leaves
       the key as it was. */
    for (i = 0; i < len; i++) {
        const uint8_t dc = dont_care != NULL ? dont_care[i] : 0u;
        const uint8_t nm = never_match != NULL ? never_match[i] : 0u;
        uint8_t b;
        /* A bit cannot both match anything and match nothing. */
        if ((dc & nm) != 0) {
            return QEL_ERR_CFG;
        }
        /* Each round clears the lowest set bit, so the loop runs once per never-match bit: 0x05
           becomes 0x04, then 0, and counts 2. */
        for (b = nm; b != 0; b = (uint8_t)(b & (b - 1u))) {
            nm_bits++;
        }
    }
    /* One never-match bit already keeps the whole entry from matching; more than one is refused. */
    if (nm_bits > 1u) {
        return QEL_ERR_CFG;
    }
    for (i = 0; i < len; i++) {
        uint8_t *k = &key[off + i];
        /* Byte i has its inverse half a key further on. With a 10-byte key and off 0, value byte 2
           goes to key[2] and key[7]. */
        uint8_t *inv = &key[half + off + i];
        const uint8_t vm = valid != NULL ? valid[i] : 0xFFu;
        const uint8_t dc = dont_care != NULL ? dont_care[i] : 0u;
        const uint8_t nm = never_match != NULL ? never_match[i] : 0u;
        uint8_t bit;

        for (bit = 0; bit < 8u; bit++) {
            const uint8_t m = (uint8_t)(1u << bit);
            uint8_t kb;
            uint8_t ib;
            /* Bits outside the valid mask keep whatever the key held before. */
            if ((vm & m) == 0) {
                continue;
            }
            /* Bit pairs (key, inverse): don't care is 1,1, never match is 0,0, a wanted 1 is 0,1
               and a wanted 0 is 1,0. A value byte 0x05 compared exactly thus gives key 0xFA and
               inverse 0x05; the first byte of a released entry gives 0xFE in both. */
            if ((dc & m) != 0) {
                kb = 1;
                ib = 1;
            } else if ((nm & m) != 0) {
                kb = 0;
                ib = 0;
            } else if ((value[i] & m) != 0) {
                kb = 0;
                ib = 1;
            } else {
                kb = 1;
                ib = 0;
            }
            *k = (uint8_t)(kb ? (*k | m) : (*k & ~m));
            *inv = (uint8_t)(ib ? (*inv | m) : (*inv & ~m));
        }
    }
    return QEL_SUCCESS;
}

/* Builds the entry in the driver's copy of the profile TCAM. Nothing reaches the firmware until a
   QEL_TCAM_ADD record for this index goes through qel_write_profile_changes, which copies the key
   and the profile id from here. */
int qel_tcam_entry_write(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t idx, uint8_t prof_id,
                         uint8_t ptg, uint16_t vsig, uint16_t flags, const uint8_t *valid, const uint8_t *dont_care,
                         const uint8_t *never_match)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_prof_tcam_entry *e;
    uint8_t value[QEL_TCAM_KEY_VAL_SZ];
    int ret;

    if (bt == NULL || idx >= bt->prof.count) {
        return QEL_ERR_PARAM;
    }
    e = &bt->prof.t[idx];
    /* 16-bit fields go in low byte first: a vsig of 0x2003 becomes 0x03, 0x20. */
    value[0] = (uint8_t)flags;
    value[1] = (uint8_t)(flags >> 8);
    value[2] = ptg;
    value[3] = (uint8_t)vsig;
    value[4] = (uint8_t)(vsig >> 8);
    ret = qel_build_tcam_key(e->key, QEL_TCAM_KEY_SIZE, value, valid, dont_care, never_match, 0,
                             QEL_TCAM_KEY_VAL_SZ);
    /* The address and the profile id change only along with a valid key, so a failed build does
       not leave a new profile id on an old key. */
    if (ret == QEL_SUCCESS) {
        e->addr = idx;
        e->prof_id = prof_id;
    }
    return ret;
}

/* One id of a firmware resource type of the block, bounded by the table it
 * indexes: an id the firmware answers beyond it is given back. */
static int qel_alloc_pipeline_id(struct qel_hw *hw, uint16_t type, uint16_t limit, uint16_t *id)
{
    int ret;

    /* A block without this kind of resource is refused before the firmware is asked. */
    if (type == QEL_RES_TYPE_NONE) {
        return QEL_ERR_PARAM;
    }
    ret = qel_alloc_hw_res(hw, type, 1, false, id);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The id is used as an index into the driver's table, so one at or above limit cannot be kept.
       It goes back to the firmware, and the caller gets an error and owns nothing. */
    if (*id >= limit) {
        qel_trace_error(hw, "resource type %u: id %u beyond the table's %u entries", type, *id, limit);
        (void)qel_free_hw_res(hw, type, 1, id);
        return QEL_ERR_OUT_OF_RANGE;
    }
    return QEL_SUCCESS;
}

/* Overwrites the table entry with a key that never matches and then returns the index to the
   firmware. If the key cannot be written, the index is not returned. No change record is queued
   here. */
int qel_tcam_entry_release(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t idx)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    int ret;

    if (bt == NULL || idx >= bt->prof.count) {
        return QEL_ERR_PARAM;
    }
    ret = qel_tcam_entry_write(hw, blk, idx, 0, 0, 0, 0, qel_tcam_valid_mask, qel_tcam_release_dc_mask,
                               qel_tcam_release_nm_mask);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_free_hw_res(hw, qel_block_tcam_res_type[blk], 1, &idx);
}

/* Takes an index from the firmware, writes the entry, notes the index in tcam and queues a
   QEL_TCAM_ADD. The block must already have been checked, since bt is used without a test. */
static int qel_tcam_entry_enable(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig,
                                 struct qel_tcam_rec *tcam, struct qel_list_head *changes)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_change_record *c;
    uint16_t idx = 0;
    int ret;

    ret = qel_alloc_pipeline_id(hw, qel_block_tcam_res_type[blk], bt->prof.count, &idx);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_tcam_entry_write(hw, blk, idx, tcam->prof_id, tcam->ptg, vsig, 0, qel_tcam_valid_mask,
                               qel_tcam_enable_dc_mask, qel_tcam_enable_nm_mask);
    if (ret != QEL_SUCCESS) {
        (void)qel_free_hw_res(hw, qel_block_tcam_res_type[blk], 1, &idx);
        return ret;
    }
    /* Ownership is noted before the change record is allocated. If that allocation fails, in_use
       tells the caller's cleanup that this index has to be released. */
    tcam->tcam_idx = idx;
    tcam->in_use = 1;
    c = qel_change_new(hw, QEL_TCAM_ADD);
    if (c == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    c->add_tcam_idx = 1;
    c->tcam_idx = idx;
    c->ptg = tcam->ptg;
    c->prof_id = tcam->prof_id;
    c->vsig = vsig;
    qel_list_add_head(&c->list, changes);
    return QEL_SUCCESS;
}

/* Turns one packet type group of a profile record on or off for a group. Turning off releases the
   index and removes any add still queued for it, so changes must be the list that collected those
   adds. */
int qel_tcam_entry_set_enabled(struct qel_hw *hw, enum qel_pipeline_block blk, bool enable, uint16_t vsig,
                               struct qel_tcam_rec *tcam, struct qel_list_head *changes)
{
    struct qel_list_head *e;
    struct qel_list_head *next;
    int ret;

    if (qel_blk(hw, blk) == NULL || tcam == NULL || changes == NULL) {
        return QEL_ERR_PARAM;
    }
    if (enable) {
        return qel_tcam_entry_enable(hw, blk, vsig, tcam, changes);
    }
    /* A failed release does not stop the cleanup below: the queued adds are dropped and the record
       is cleared in either case, and the failure is returned at the end. */
    ret = qel_tcam_entry_release(hw, blk, tcam->tcam_idx);
    /* No write may go to an entry this group no longer owns. */
    for (e = changes->next, next = e->next; e != changes; e = next, next = e->next) {
        struct qel_change_record *c = (struct qel_change_record *)e;
        if (c->type == QEL_TCAM_ADD && c->tcam_idx == tcam->tcam_idx) {
            qel_list_del(e);
            qel_mem_free(hw, c);
        }
    }
    /* Zero is also a possible index, so in_use, not tcam_idx, tells whether the record owns an
       entry. */
    tcam->tcam_idx = 0;
    tcam->in_use = 0;
    return ret;
}

/* ---------------------------------------------------------------- extraction sequences */

void qel_sequence_write(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t id, const struct qel_fv_word *fv)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_fv_word *dst;

    if (bt == NULL || id >= bt->es.count) {
        return;
    }
    /* The table is one flat array with fvw words per sequence: with 48 words, sequence 3 starts at
       word 144. */
    dst = &bt->es.t[(size_t)id * bt->es.fvw];
    if (fv != NULL) {
        qel_memcpy(dst, fv, (size_t)bt->es.fvw * sizeof(*dst));
    } else {
        /* A null fv clears the row. Clearing written as well makes the next attach that uses this
           id send the sequence to the firmware again. */
        qel_memset(dst, 0, (size_t)bt->es.fvw * sizeof(*dst));
        bt->es.written[id] = 0;
    }
}

/* Drops one reference. The last one clears the row and returns the id to the firmware; with two
   profiles on a sequence the first call merely lowers the count from 2 to 1. A count already at 0
   is left alone and answered as success. */
int qel_profile_release_sequence(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);

    if (bt == NULL || id >= bt->es.count) {
        return QEL_ERR_PARAM;
    }
    if (bt->es.ref_count[id] > 0) {
        bt->es.ref_count[id]--;
        if (bt->es.ref_count[id] == 0) {
            qel_sequence_write(hw, blk, id, NULL);
            return qel_free_hw_res(hw, qel_block_es_res_type[blk], 1, &id);
        }
    }
    return QEL_SUCCESS;
}

/* The id of a sequence equal to fv, or -1. */
static int qel_sequence_find(struct qel_block_tables *bt, const struct qel_fv_word *fv)
{
    /* The comparison is byte by byte over the whole row, the reserved byte of each word included,
       so two sequences that differ just there count as different. The lowest matching row wins. */
    const size_t size = (size_t)bt->es.fvw * sizeof(*fv);
    uint32_t i;

    for (i = 0; i < bt->es.count; i++) {
        const uint8_t *a = (const uint8_t *)&bt->es.t[(size_t)i * bt->es.fvw];
        const uint8_t *b = (const uint8_t *)fv;
        size_t k;
        for (k = 0; k < size && a[k] == b[k]; k++) {
        }
        if (k == size) {
            return (int)i;
        }
    }
    return -1;
}

/* ---------------------------------------------------------------- profile map */

static struct qel_profile_entry *qel_profile_find_locked(struct qel_block_tables *bt, uint64_t id)
{
    /* The caller must hold prof_map_lock, and must keep holding it for as long as it uses the
       returned entry or copy out what it needs first. */
    struct qel_list_head *e;

    for (e = bt->prof_map.next; e != &bt->prof_map; e = e->next) {
        struct qel_profile_entry *p = (struct qel_profile_entry *)e;
        if (p->profile_cookie == id) {
            return p;
        }
    }
    return NULL;
}

/* The lock covers only the search; the entry still belongs to the map. Null stands for a bad
   block, a lock that could not be had, or an unknown id. */
struct qel_profile_entry *qel_profile_find(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_profile_entry *p;

    if (bt == NULL || !qel_lock_acquire(&bt->prof_map_lock)) {
        return NULL;
    }
    p = qel_profile_find_locked(bt, id);
    qel_lock_release(&bt->prof_map_lock);
    return p;
}

/* Registers a profile in the driver: finds or allocates its extraction sequence, takes a reference
   on it, and reduces the packet type bitmap to a list of packet type groups. The sequence itself
   is sent on the first attach that finds it not yet written. */
int qel_profile_add(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id, const uint8_t *ptypes,
                    const struct qel_fv_word *fv)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_profile_entry *p;
    uint16_t seq = 0;
    int found;
    int ret = QEL_SUCCESS;
    uint32_t byte;

    if (bt == NULL || ptypes == NULL || fv == NULL || qel_block_es_res_type[blk] == QEL_RES_TYPE_NONE) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&bt->prof_map_lock)) {
        return QEL_ERR_NOT_READY;
    }
    /* Profiles with identical sequences share one id, which saves firmware ids and table rows; the
       reference count below tracks the sharing. */
    found = qel_sequence_find(bt, fv);
    if (found >= 0) {
        seq = (uint16_t)found;
    } else {
        ret = qel_alloc_pipeline_id(hw, qel_block_es_res_type[blk], bt->es.count, &seq);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        qel_sequence_write(hw, blk, seq, fv);
    }
    /* The reference is taken before the entry is allocated, so that one release call undoes either
       case: a new sequence falls from 1 to 0 and is freed, a shared one falls from 2 to 1 and
       stays. */
    bt->es.ref_count[seq]++;

    p = (struct qel_profile_entry *)qel_mem_alloc(hw, sizeof(*p));
    if (p == NULL) {
        (void)qel_profile_release_sequence(hw, blk, seq);
        ret = QEL_ERR_NO_MEMORY;
        goto out;
    }
    p->profile_cookie = id;
    p->context = 0;
    /* The sequence id doubles as the profile id that is written to the TCAM entries. */
    p->prof_id = (uint8_t)seq;
    /* The scan relies on ptg_cnt being 0 in the fresh allocation. It stops once
       QEL_MAX_PTG_PER_PROFILE groups are collected; packet types after that point are not looked
       at. */
    for (byte = 0; byte < QEL_PTYPE_BITMAP_BYTES && p->ptg_cnt < QEL_MAX_PTG_PER_PROFILE; byte++) {
        uint32_t bit;
        if (ptypes[byte] == 0) {
            continue;
        }
        for (bit = 0; bit < 8u && p->ptg_cnt < QEL_MAX_PTG_PER_PROFILE; bit++) {
            /* Bit 3 of byte 2 is packet type 19. */
            const uint32_t ptype = byte * 8u + bit;
            uint8_t ptg;
            uint32_t k;
            /* Types that are not requested, or that lie beyond either table limit, are skipped
               without an error. */
            if ((ptypes[byte] & (1u << bit)) == 0 || ptype >= QEL_XLT1_MAX_PTYPES || ptype >= bt->xlt1.count) {
                continue;
            }
            ptg = bt->xlt1.t[ptype];
            /* The empty loop leaves k at ptg_cnt when the group is not listed yet. Types in groups
               5, 5 and 7 therefore give the list 5, 7, and qel_vsig_add_profile later takes one
               TCAM entry per listed group. */
            for (k = 0; k < p->ptg_cnt && p->ptg[k] != ptg; k++) {
            }
            if (k == p->ptg_cnt) {
                p->ptg[p->ptg_cnt++] = ptg;
            }
        }
    }
    qel_list_add_head(&p->list, &bt->prof_map);
    qel_debug(hw, QEL_DBG_FLOW, "block %u: profile 0x%llx added, sequence %u, %u packet type groups", (unsigned)blk,
              (unsigned long long)id, seq, p->ptg_cnt);
out:
    qel_lock_release(&bt->prof_map_lock);
    return ret;
}

/* Frees the driver's map entries alone: sequence references, firmware ids and TCAM entries stay as
   they are. A block whose lists were never set up is skipped. */
void qel_profile_free_map(struct qel_hw *hw, enum qel_pipeline_block blk)
{
    struct qel_block_tables *bt = &hw->blk[blk];

    if (!bt->is_list_init || !qel_lock_acquire(&bt->prof_map_lock)) {
        return;
    }
    qel_free_change_list(hw, &bt->prof_map); /* entries begin with their link */
    qel_lock_release(&bt->prof_map_lock);
}

/* ---------------------------------------------------------------- VSI groups */

int qel_vsig_of_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t *vsig)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);

    if (bt == NULL || vsig == NULL || vsi >= bt->xlt2.count) {
        return QEL_ERR_PARAM;
    }
    *vsig = bt->xlt2.vsis[vsi].vsig;
    return QEL_SUCCESS;
}

/* Marks a group as used and returns its id with the PF number in the upper bits. Claiming a group
   already in use changes nothing and returns the same id. Callers read 0 as failure, so real
   groups start at index 1. */
uint16_t qel_vsig_claim(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t idx)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    const uint16_t id = (uint16_t)(((uint16_t)hw->pf_id << QEL_VSIG_PF_SHIFT) | (idx & QEL_VSIG_IDX_MASK));
    struct qel_vsig_entry *g;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, idx)) == NULL) {
        return 0;
    }
    /* The profile list is initialised at the moment of claiming, which is why other functions test
       in_use before they walk it. */
    if (!g->in_use) {
        qel_list_init(&g->prof_list);
        g->in_use = 1;
    }
    return id;
}

static uint16_t qel_vsig_count_vsis(struct qel_vsig_entry *g)
{
    uint16_t n = 0;
    struct qel_vsig_vsi *v;
    for (v = g->first_vsi; v != NULL; v = v->next_vsi) {
        n++;
    }
    return n;
}

static uint16_t qel_vsig_count_profiles(struct qel_vsig_entry *g)
{
    uint16_t n = 0;
    struct qel_list_head *e;
    for (e = g->prof_list.next; e != &g->prof_list; e = e->next) {
        n++;
    }
    return n;
}

/* Unlinks a VSI from its group and marks it as belonging to the default group. The group stays
   claimed even if this was its last VSI. The xlt2.t entry is not changed here; qel_vsig_put_vsi
   writes it right afterwards. */
int qel_vsig_take_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t vsig)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_vsig_vsi **pp;
    struct qel_vsig_vsi *rec;

    if (bt == NULL || vsi >= bt->xlt2.count || (g = qel_vsig_entry_of(bt, vsig)) == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!g->in_use) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    if (g->first_vsi == NULL) {
        return QEL_ERR_CFG;
    }
    rec = &bt->xlt2.vsis[vsi];
    /* pp points at the link that leads to the record, so removing the first VSI and removing a
       later one are the same assignment. */
    for (pp = &g->first_vsi; *pp != NULL && *pp != rec; pp = &(*pp)->next_vsi) {
    }
    if (*pp == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    *pp = rec->next_vsi;
    rec->vsig = QEL_DEFAULT_VSIG;
    rec->changed = 1;
    rec->next_vsi = NULL;
    return QEL_SUCCESS;
}

/* Moves a VSI into a group, taking it out of its old one first. The VSI records sit in one array
   and are chained through next_vsi, so a VSI can be in one chain at a time; linking it without the
   removal would corrupt the old group's chain. */
int qel_vsig_put_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t vsig)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_vsig_vsi *rec;
    uint16_t cur;
    int ret;

    if (bt == NULL || vsi >= bt->xlt2.count || (g = qel_vsig_entry_of(bt, vsig)) == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The default group is never claimed and keeps no chain, so the in_use test does not apply to
       it. */
    if (qel_vsig_idx(vsig) != QEL_DEFAULT_VSIG && !g->in_use) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    rec = &bt->xlt2.vsis[vsi];
    cur = rec->vsig;
    if (qel_vsig_idx(cur) != QEL_DEFAULT_VSIG) {
        ret = qel_vsig_take_vsi(hw, blk, vsi, cur);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    /* Joining the default group means just recording it. vsis[vsi].vsig and xlt2.t[vsi] are set
       together here and below, and must stay equal. */
    if (qel_vsig_idx(vsig) == QEL_DEFAULT_VSIG) {
        rec->vsig = QEL_DEFAULT_VSIG;
        rec->changed = 1;
        bt->xlt2.t[vsi] = QEL_DEFAULT_VSIG;
        return QEL_SUCCESS;
    }
    rec->next_vsi = g->first_vsi;
    g->first_vsi = rec;
    rec->changed = 1;
    rec->vsig = vsig;
    bt->xlt2.t[vsi] = vsig;
    return QEL_SUCCESS;
}

/* Sends the group's VSIs back to the default group and frees its profile records. TCAM entries
   held by those records are not released, so qel_vsig_remove does that before calling here. */
int qel_vsig_release(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_vsig_vsi *v;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!g->in_use) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    g->in_use = 0;
    v = g->first_vsi;
    while (v != NULL) {
        /* The next link is saved first because the record's own link is cleared in this round. */
        struct qel_vsig_vsi *next = v->next_vsi;
        /* The records form an array indexed by VSI number, so the distance from its start is the
           VSI number. */
        const size_t n = (size_t)(v - bt->xlt2.vsis);
        v->vsig = QEL_DEFAULT_VSIG;
        v->changed = 1;
        v->next_vsi = NULL;
        bt->xlt2.t[n] = QEL_DEFAULT_VSIG;
        v = next;
    }
    g->first_vsi = NULL;
    qel_free_vsig_profile_list(hw, &g->prof_list);
    return QEL_SUCCESS;
}

/* Drops the driver's records of the groups in use without talking to the firmware and without
   releasing TCAM indexes. It returns at once when the group table does not exist. */
void qel_vsig_free_all(struct qel_hw *hw, enum qel_pipeline_block blk)
{
    struct qel_block_tables *bt = &hw->blk[blk];
    uint16_t i;

    if (bt->xlt2.vsigs == NULL) {
        return;
    }
    /* Index 0 is the default group, which has no records to free. */
    for (i = 1; i < bt->xlt2.count && i < QEL_MAX_VSIGS; i++) {
        struct qel_vsig_entry *g = &bt->xlt2.vsigs[i];
        struct qel_vsig_vsi *v;

        if (!g->in_use) {
            continue;
        }
        g->in_use = 0;
        for (v = g->first_vsi; v != NULL;) {
            struct qel_vsig_vsi *next = v->next_vsi;
            v->vsig = QEL_DEFAULT_VSIG;
            v->changed = 1;
            v->next_vsi = NULL;
            v = next;
        }
        g->first_vsi = NULL;
        qel_free_vsig_profile_list(hw, &g->prof_list);
    }
}

/* Moves a VSI and queues the move. The old group has to be read first, since qel_vsig_put_vsi
   overwrites it. With the default group as target this also serves to take a VSI out of its group. */
int qel_vsi_change_vsig(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t vsig,
                        struct qel_list_head *changes)
{
    uint16_t orig = 0;
    int ret = qel_vsig_of_vsi(hw, blk, vsi, &orig);

    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_vsig_put_vsi(hw, blk, vsi, vsig);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return qel_change_vsi(hw, QEL_VSI_MOVE, vsi, vsig, orig, changes);
}

bool qel_vsig_has_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, uint64_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_list_head *e;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL || !g->in_use) {
        return false;
    }
    for (e = g->prof_list.next; e != &g->prof_list; e = e->next) {
        if (((struct qel_vsig_profile *)e)->profile_cookie == id) {
            return true;
        }
    }
    return false;
}

/* Equal means the same cookies in the same order and number. Order counts because it is the
   priority: the lists A, B and B, A are different groups. */
static bool qel_profile_lists_equal(const struct qel_list_head *a, const struct qel_list_head *b)
{
    const struct qel_list_head *x = a->next;
    const struct qel_list_head *y = b->next;

    while (x != a && y != b) {
        if (((const struct qel_vsig_profile *)x)->profile_cookie != ((const struct qel_vsig_profile *)y)->profile_cookie) {
            return false;
        }
        x = x->next;
        y = y->next;
    }
    /* Both walks must end together; a list that is merely the beginning of the other one is not
       equal. */
    return x == a && y == b;
}

/* Looks for a group that already has exactly this profile list, so that a VSI can join it instead
   of taking new TCAM entries. The lowest index wins; vsig is set only when a group is found. */
int qel_vsig_find_same_profiles(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_list_head *list,
                                uint16_t *vsig)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    uint16_t i;

    if (bt == NULL || list == NULL || vsig == NULL) {
        return QEL_ERR_PARAM;
    }
    for (i = 1; i < bt->xlt2.count && i < QEL_MAX_VSIGS; i++) {
        struct qel_vsig_entry *g = &bt->xlt2.vsigs[i];
        if (g->in_use && qel_profile_lists_equal(&g->prof_list, list)) {
            *vsig = (uint16_t)(((uint16_t)hw->pf_id << QEL_VSIG_PF_SHIFT) | i);
            return QEL_SUCCESS;
        }
    }
    return QEL_ERR_DOES_NOT_EXIST;
}

/* Searches with a one-record list on the stack. Just the cookie is compared, so the other fields
   can stay zero, and the search keeps no pointer to the list. */
int qel_vsig_find_single_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id, uint16_t *vsig)
{
    struct qel_list_head list;
    struct qel_vsig_profile p;

    qel_memset(&p, 0, sizeof(p));
    p.profile_cookie = id;
    qel_list_init(&list);
    qel_list_add_tail(&p.list, &list);
    return qel_vsig_find_same_profiles(hw, blk, &list, vsig);
}

/* Appends duplicates of the group's records to list in the same order. The duplicates carry TCAM
   indexes that still belong to the group, so they may be compared and freed but never released. On
   a failed allocation the whole target list is freed. */
int qel_vsig_copy_profiles(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig,
                           struct qel_list_head *list)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_list_head *e;

    if (bt == NULL || list == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL) {
        return QEL_ERR_PARAM;
    }
    for (e = g->prof_list.next; e != &g->prof_list; e = e->next) {
        struct qel_vsig_profile *copy =
            (struct qel_vsig_profile *)qel_mem_dup(hw, e, sizeof(struct qel_vsig_profile));
        if (copy == NULL) {
            qel_free_vsig_profile_list(hw, list);
            return QEL_ERR_NO_MEMORY;
        }
        qel_list_add_tail(&copy->list, list);
    }
    return QEL_SUCCESS;
}

/* Adds a profile to a claimed group and enables a TCAM entry for each of its packet type groups.
   The profile goes to the head (highest priority) or, with tail, to the end. Overlaps with other
   profiles of the group are not resolved here; qel_vsig_apply_priorities does that. */
int qel_vsig_add_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, uint64_t id, bool tail,
                         struct qel_list_head *changes)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_vsig_profile *rec;
    struct qel_profile_entry *p;
    uint8_t ptgs[QEL_MAX_PTG_PER_PROFILE];
    uint8_t ptg_cnt;
    uint8_t i;
    int ret;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL || !g->in_use) {
        return QEL_ERR_PARAM;
    }
    if (qel_vsig_has_profile(hw, blk, vsig, id)) {
        return QEL_ERR_ALREADY_EXISTS;
    }
    rec = (struct qel_vsig_profile *)qel_mem_alloc(hw, sizeof(*rec));
    if (rec == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    if (!qel_lock_acquire(&bt->prof_map_lock)) {
        qel_mem_free(hw, rec);
        return QEL_ERR_NOT_READY;
    }
    /* What is needed from the map entry is copied out under the lock, so the firmware calls below
       run without it and without a pointer into the map. A caller that already holds prof_map_lock
       must not come here. */
    p = qel_profile_find_locked(bt, id);
    if (p != NULL) {
        rec->profile_cookie = id;
        rec->prof_id = p->prof_id;
        ptg_cnt = p->ptg_cnt;
        qel_memcpy(ptgs, p->ptg, sizeof(ptgs));
    }
    qel_lock_release(&bt->prof_map_lock);
    if (p == NULL) {
        qel_mem_free(hw, rec);
        return QEL_ERR_DOES_NOT_EXIST;
    }

    for (i = 0; i < ptg_cnt; i++) {
        struct qel_tcam_rec *t = &rec->tcam[i];
        t->ptg = ptgs[i];
        t->prof_id = rec->prof_id;
        ret = qel_tcam_entry_enable(hw, blk, vsig, t, changes);
        if (ret != QEL_SUCCESS) {
            uint8_t k;
            /* give back what this record took */
            for (k = 0; k <= i; k++) {
                if (rec->tcam[k].in_use) {
                    (void)qel_tcam_entry_set_enabled(hw, blk, false, vsig, &rec->tcam[k], changes);
                }
            }
            qel_mem_free(hw, rec);
            return ret;
        }
        rec->tcam_count++;
    }
    /* The record joins the group only after its entries were all enabled, so a failed add never
       shows up in the group's list. */
    if (tail) {
        qel_list_add_tail(&rec->list, &g->prof_list);
    } else {
        qel_list_add_head(&rec->list, &g->prof_list);
    }
    return QEL_SUCCESS;
}

static struct qel_vsig_profile *qel_find_record(struct qel_list_head *list, uint64_t id)
{
    struct qel_list_head *e;
    for (e = list->next; e != list; e = e->next) {
        struct qel_vsig_profile *r = (struct qel_vsig_profile *)e;
        if (r->profile_cookie == id) {
            return r;
        }
    }
    return NULL;
}

/* Releases the TCAM entries of a group's profile record in use. */
static int qel_vsig_release_record(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_vsig_profile *r)
{
    /* Keeps going after a failed release, so one bad entry does not hold back the others, and
       reports QEL_ERR_HW_TABLE at the end. Queued adds are not removed from a change list as
       qel_tcam_entry_set_enabled does, so the record must have none pending. */
    int result = QEL_SUCCESS;
    uint8_t i;

    for (i = 0; i < r->tcam_count && i < QEL_MAX_PTG_PER_PROFILE; i++) {
        if (r->tcam[i].in_use) {
            if (qel_tcam_entry_release(hw, blk, r->tcam[i].tcam_idx) != QEL_SUCCESS) {
                result = QEL_ERR_HW_TABLE;
            }
            r->tcam[i].in_use = 0;
        }
    }
    return result;
}

/* Takes a whole group down: releases the TCAM entries, frees the profile records, queues a move to
   the default group for each member VSI, then frees the group. Errors are remembered rather than
   ending the work, so the group is gone even when an error is returned. */
int qel_vsig_remove(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, struct qel_list_head *changes)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_vsig_vsi *v;
    int ret = QEL_SUCCESS;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!g->in_use) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    while (!qel_list_empty(&g->prof_list)) {
        struct qel_vsig_profile *r = (struct qel_vsig_profile *)g->prof_list.next;
        if (qel_vsig_release_record(hw, blk, r) != QEL_SUCCESS) {
            ret = QEL_ERR_HW_TABLE;
        }
        qel_list_del(&r->list);
        qel_mem_free(hw, r);
    }
    /* The members have to be queued before qel_vsig_release, which empties this chain. */
    for (v = g->first_vsi; v != NULL; v = v->next_vsi) {
        const uint16_t n = (uint16_t)(v - bt->xlt2.vsis);
        int c = qel_change_vsi(hw, QEL_VSIG_REM, n, QEL_DEFAULT_VSIG, vsig, changes);
        if (c != QEL_SUCCESS) {
            ret = c;
        }
    }
    {
        const int rel = qel_vsig_release(hw, blk, vsig);
        /* An earlier failure takes precedence over the result of the release. */
        return ret != QEL_SUCCESS ? ret : rel;
    }
}

/* Removes one profile from a group. Removing the last one removes the group and sends its VSIs to
   the default group, so callers test in_use afterwards. If the group remains, callers run
   qel_vsig_apply_priorities, since the removed profile may have covered packet type groups that
   another one must now serve. */
int qel_vsig_remove_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, uint64_t id,
                            struct qel_list_head *changes)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    struct qel_vsig_profile *r;
    int ret;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL || !g->in_use) {
        return QEL_ERR_PARAM;
    }
    r = qel_find_record(&g->prof_list, id);
    if (r == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    if (qel_vsig_count_profiles(g) == 1u) {
        return qel_vsig_remove(hw, blk, vsig, changes);
    }
    ret = qel_vsig_release_record(hw, blk, r);
    /* The record is removed even when releasing one of its entries failed; the caller learns of
       that from ret. */
    qel_list_del(&r->list);
    qel_mem_free(hw, r);
    return ret;
}

/* Gives each packet type group to the first profile in the list that has it, and turns off the
   entries of later profiles for it. With A on group 5 followed by B on 5 and 7, A serves 5 and B
   only 7; once A is removed, another call enables B's entry for 5. */
int qel_vsig_apply_priorities(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig,
                              struct qel_list_head *changes)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_vsig_entry *g;
    /* One bit for each packet type group, 32 to a word. */
    uint32_t served[QEL_MAX_PTGS / 32u];
    struct qel_list_head *e;

    if (bt == NULL || (g = qel_vsig_entry_of(bt, vsig)) == NULL || !g->in_use) {
        return QEL_ERR_PARAM;
    }
    qel_memset(served, 0, sizeof(served));
    for (e = g->prof_list.next; e != &g->prof_list; e = e->next) {
        struct qel_vsig_profile *r = (struct qel_vsig_profile *)e;
        uint8_t i;
        for (i = 0; i < r->tcam_count && i < QEL_MAX_PTG_PER_PROFILE; i++) {
            struct qel_tcam_rec *t = &r->tcam[i];
            const bool enable = !qel_bitmap_test(served, t->ptg);
            /* Entries already in the right state are left alone, so a second call with nothing
               changed queues nothing and asks the firmware for nothing. */
            if ((t->in_use != 0) != enable) {
                const int ret = qel_tcam_entry_set_enabled(hw, blk, enable, vsig, t, changes);
                if (ret != QEL_SUCCESS) {
                    return ret;
                }
            }
            qel_bitmap_set(served, t->ptg);
        }
    }
    return QEL_SUCCESS;
}

/* The first free group index from 1, claimed; 0 when there is none. */
static uint16_t qel_vsig_claim_free(struct qel_hw *hw, enum qel_pipeline_block blk)
{
    /* The block must already have been checked, as it is indexed directly here. */
    struct qel_block_tables *bt = &hw->blk[blk];
    uint16_t i;

    for (i = 1; i < bt->xlt2.count && i < QEL_MAX_VSIGS; i++) {
        if (!bt->xlt2.vsigs[i].in_use) {
            return qel_vsig_claim(hw, blk, i);
        }
    }
    return 0;
}

/* Puts a VSI into a new group that holds this one profile. Priorities need no pass here, since the
   packet type groups within one profile are distinct. */
int qel_vsig_create_for_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint64_t id,
                                struct qel_list_head *changes)
{
    uint16_t vsig;
    uint16_t orig = 0;
    int ret;

    if (qel_blk(hw, blk) == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The old group is read before the move overwrites it, for the change record at the end. */
    ret = qel_vsig_of_vsi(hw, blk, vsi, &orig);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    vsig = qel_vsig_claim_free(hw, blk);
    if (vsig == 0) {
        return QEL_ERR_HW_TABLE;
    }
    ret = qel_vsig_put_vsi(hw, blk, vsi, vsig);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_vsig_add_profile(hw, blk, vsig, id, false, changes);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* This is queued after the TCAM adds, but the order in the update does not depend on that:
       qel_write_profile_changes sorts the sections by table. */
    return qel_change_vsi(hw, QEL_VSIG_ADD, vsi, vsig, orig, changes);
}

/* Builds a new group for a VSI from a list of profiles, of which just the cookies are read. New
   TCAM entries are taken for every profile, overlapping ones included, so the callers run
   qel_vsig_apply_priorities next. The new id is returned only on success. */
int qel_vsig_create_from_list(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi,
                              struct qel_list_head *list, struct qel_list_head *changes, uint16_t *vsig)
{
    struct qel_list_head *e;
    uint16_t id;
    int ret;

    if (qel_blk(hw, blk) == NULL || list == NULL || vsig == NULL) {
        return QEL_ERR_PARAM;
    }
    id = qel_vsig_claim_free(hw, blk);
    if (id == 0) {
        return QEL_ERR_HW_TABLE;
    }
    /* The move is a change of its own: the VSI's new group goes to XLT2. */
    ret = qel_vsi_change_vsig(hw, blk, vsi, id, changes);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    for (e = list->next; e != list; e = e->next) {
        /* Adding at the tail keeps the order of the list, and with it the priorities. */
        ret = qel_vsig_add_profile(hw, blk, id, ((struct qel_vsig_profile *)e)->profile_cookie, true, changes);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    *vsig = id;
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------- attach and detach */

/* Sends the changes of an operation that succeeded; frees them and the copy
 * of a group's profile list in every case. */
static int qel_profile_finish(struct qel_hw *hw, enum qel_pipeline_block blk, int ret, struct qel_list_head *changes,
                              struct qel_list_head *copy)
{
    if (ret == QEL_SUCCESS) {
        ret = qel_write_profile_changes(hw, blk, changes);
    }
    qel_free_change_list(hw, changes);
    qel_free_vsig_profile_list(hw, copy);
    return ret;
}

/* Adds a profile to a VSI at the highest priority. The sequence is queued first if the firmware
   has not had it; then the VSI joins a group that already has the resulting profile list, or its
   own group is extended, or a new group is made. Success leads to one update; both lists are freed
   either way. */
int qel_profile_attach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint64_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_list_head changes;
    struct qel_list_head copy;
    struct qel_profile_entry *p;
    uint16_t vsig = 0;
    int ret = QEL_SUCCESS;
    uint8_t i;

    if (bt == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_list_init(&changes);
    qel_list_init(&copy);

    if (!qel_lock_acquire(&bt->prof_map_lock)) {
        return QEL_ERR_NOT_READY;
    }
    p = qel_profile_find_locked(bt, id);
    if (p == NULL) {
        qel_lock_release(&bt->prof_map_lock);
        return QEL_ERR_DOES_NOT_EXIST;
    }
    /* The body sets written, so the loop queues at most one record: with three packet type groups
       the second test already ends it. A sequence sent for an earlier attach queues nothing. */
    for (i = 0; i < p->ptg_cnt && !bt->es.written[p->prof_id]; i++) {
        struct qel_change_record *c = qel_change_new(hw, QEL_PTG_ES_ADD);
        if (c == NULL) {
            ret = QEL_ERR_NO_MEMORY;
            break;
        }
        c->add_prof = 1;
        /* Just the extraction sequence is sent; the mapping of packet types to groups in XLT1 is
           left as it is. */
        c->add_ptg = 0;
        c->ptype = 0;
        c->ptg = p->ptg[i];
        c->prof_id = p->prof_id;
        qel_list_add_tail(&c->list, &changes);
        bt->es.written[p->prof_id] = 1;
    }
    /* The lock must be dropped before the group work, because qel_vsig_add_profile takes it again. */
    qel_lock_release(&bt->prof_map_lock);
    if (ret != QEL_SUCCESS) {
        goto out;
    }

    /* A VSI number out of range also makes the lookup fail and lands here, where the first test
       turns it into a parameter error. */
    if (qel_vsig_of_vsi(hw, blk, vsi, &vsig) != QEL_SUCCESS || qel_vsig_idx(vsig) == QEL_DEFAULT_VSIG) {
        uint16_t single = 0;
        if (vsi >= bt->xlt2.count) {
            ret = QEL_ERR_PARAM;
        } else if (qel_vsig_find_single_profile(hw, blk, id, &single) == QEL_SUCCESS) {
            ret = qel_vsi_change_vsig(hw, blk, vsi, single, &changes);
        } else {
            ret = qel_vsig_create_for_profile(hw, blk, vsi, id, &changes);
        }
    } else {
        struct qel_vsig_entry *g = qel_vsig_entry_of(bt, vsig);
        struct qel_vsig_profile *head;
        uint16_t same = 0;
        bool only;

        if (g == NULL || !g->in_use) {
            ret = QEL_ERR_DOES_NOT_EXIST;
            goto out;
        }
        if (qel_vsig_has_profile(hw, blk, vsig, id)) {
            ret = QEL_ERR_ALREADY_EXISTS;
            goto out;
        }
        /* Counted before any move, as a move would change the answer. A group with other VSIs must
           not be altered, since they would get the profile too. */
        only = qel_vsig_count_vsis(g) == 1u;
        ret = qel_vsig_copy_profiles(hw, blk, vsig, &copy);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        head = (struct qel_vsig_profile *)qel_mem_alloc(hw, sizeof(*head));
        if (head == NULL) {
            ret = QEL_ERR_NO_MEMORY;
            goto out;
        }
        /* The copy now shows the wanted result, with the new profile first. The cookie is enough,
           because the list is used for comparing and for building a new group by cookie. */
        head->profile_cookie = id;
        qel_list_add_head(&head->list, &copy);

        /* Say group 3 has profile A and B is attached to VSI 4. If a group with B, A exists, VSI 4
           moves there. Otherwise, if VSI 4 is alone in group 3, B is added to it in place; if VSI
           7 is there too, VSI 4 gets a new group with B, A and group 3 stays unchanged. */
        if (qel_vsig_find_same_profiles(hw, blk, &copy, &same) != QEL_SUCCESS) {
            uint16_t target = vsig;
            if (only) {
                ret = qel_vsig_add_profile(hw, blk, vsig, id, false, &changes);
            } else {
                ret = qel_vsig_create_from_list(hw, blk, vsi, &copy, &changes, &target);
            }
            if (ret == QEL_SUCCESS) {
                ret = qel_vsig_apply_priorities(hw, blk, target, &changes);
            }
        } else {
            ret = qel_vsi_change_vsig(hw, blk, vsi, same, &changes);
            /* The VSI was the old group's only member, so that group is now empty. Removing it
               gives its TCAM entries back, and with no members left it queues no VSI change. */
            if (ret == QEL_SUCCESS && only) {
                ret = qel_vsig_remove(hw, blk, vsig, &changes);
            }
        }
    }
out:
    return qel_profile_finish(hw, blk, ret, &changes, &copy);
}

/* Takes a profile off one VSI. A VSI alone in its group has the group itself changed; otherwise
   the group stays as it is for the others and this VSI moves to the default group, to a group with
   the remaining profiles, or to a new one built from them. */
int qel_profile_detach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint64_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_list_head changes;
    struct qel_list_head copy;
    struct qel_vsig_entry *g;
    uint16_t vsig = 0;
    bool released_badly = false;
    int ret;

    if (bt == NULL) {
        return QEL_ERR_PARAM;
    }
    if (qel_vsig_of_vsi(hw, blk, vsi, &vsig) != QEL_SUCCESS || qel_vsig_idx(vsig) == QEL_DEFAULT_VSIG) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    g = qel_vsig_entry_of(bt, vsig);
    if (g == NULL || !g->in_use || qel_find_record(&g->prof_list, id) == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    qel_list_init(&changes);
    qel_list_init(&copy);

    if (qel_vsig_count_vsis(g) == 1u) {
        if (qel_vsig_count_profiles(g) == 1u) {
            ret = qel_vsig_remove(hw, blk, vsig, &changes);
        } else {
            ret = qel_vsig_remove_profile(hw, blk, vsig, id, &changes);
        }
        /* A TCAM entry whose release failed is lost to the firmware's
         * pool, but the group is changed all the same: its changes still
         * go out (or the VSI would keep the profile in the firmware), and
         * the failure is answered after them. */
        if (ret == QEL_ERR_HW_TABLE) {
            released_badly = true;
            ret = QEL_SUCCESS;
        }
        /* The group may have been removed along with its last profile. Reading g is still valid
           then, since group records are elements of a table and are not freed one by one. */
        if (ret == QEL_SUCCESS && g->in_use) {
            ret = qel_vsig_apply_priorities(hw, blk, vsig, &changes);
        }
    } else {
        struct qel_vsig_profile *r;
        uint16_t same = 0;

        ret = qel_vsig_copy_profiles(hw, blk, vsig, &copy);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
        r = qel_find_record(&copy, id);
        if (r == NULL) {
            ret = QEL_ERR_DOES_NOT_EXIST;
            goto out;
        }
        qel_list_del(&r->list);
        qel_mem_free(hw, r);
        /* This was the VSI's last profile, so it needs no group of its own. */
        if (qel_list_empty(&copy)) {
            ret = qel_vsi_change_vsig(hw, blk, vsi, QEL_DEFAULT_VSIG, &changes);
        } else if (qel_vsig_find_same_profiles(hw, blk, &copy, &same) == QEL_SUCCESS) {
            ret = qel_vsi_change_vsig(hw, blk, vsi, same, &changes);
        } else {
            uint16_t target = 0;
            ret = qel_vsig_create_from_list(hw, blk, vsi, &copy, &changes, &target);
            if (ret == QEL_SUCCESS) {
                ret = qel_vsig_apply_priorities(hw, blk, target, &changes);
            }
        }
    }
out:
    ret = qel_profile_finish(hw, blk, ret, &changes, &copy);
    /* A failed update is reported as such; the failed TCAM release is reported only when the
       update itself went through. */
    return ret == QEL_SUCCESS && released_badly ? QEL_ERR_HW_TABLE : ret;
}

/* Removes a profile from every group that has it, collecting the changes of all groups for one
   update. The loop ends at the first failure, and then nothing is sent. */
int qel_profile_detach_all(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_list_head changes;
    int ret = QEL_SUCCESS;
    uint16_t i;

    if (bt == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_list_init(&changes);
    for (i = 1; i < bt->xlt2.count && i < QEL_MAX_VSIGS && ret == QEL_SUCCESS; i++) {
        const uint16_t vsig = (uint16_t)(((uint16_t)hw->pf_id << QEL_VSIG_PF_SHIFT) | i);
        if (bt->xlt2.vsigs[i].in_use && qel_vsig_has_profile(hw, blk, vsig, id)) {
            ret = qel_vsig_remove_profile(hw, blk, vsig, id, &changes);
            /* the profiles left behind take over the groups it served */
            if (ret == QEL_SUCCESS && bt->xlt2.vsigs[i].in_use) {
                ret = qel_vsig_apply_priorities(hw, blk, vsig, &changes);
            }
        }
    }
    if (ret == QEL_SUCCESS) {
        ret = qel_write_profile_changes(hw, blk, &changes);
    }
    qel_free_change_list(hw, &changes);
    return ret;
}

/* Deletes a profile: detaches it everywhere, drops its sequence reference and frees its map entry. */
int qel_profile_remove(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id)
{
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_profile_entry *p;
    int ret;

    if (bt == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&bt->prof_map_lock)) {
        return QEL_ERR_NOT_READY;
    }
    p = qel_profile_find_locked(bt, id);
    if (p == NULL) {
        qel_lock_release(&bt->prof_map_lock);
        return QEL_ERR_DOES_NOT_EXIST;
    }
    /* This runs with prof_map_lock held so that the entry p stays valid. Nothing called from here
       may take that lock. */
    ret = qel_profile_detach_all(hw, blk, id);
    /* If detaching fails, the profile keeps its map entry and its sequence reference. */
    if (ret == QEL_SUCCESS) {
        ret = qel_profile_release_sequence(hw, blk, p->prof_id);
        qel_list_del(&p->list);
        qel_mem_free(hw, p);
    }
    qel_lock_release(&bt->prof_map_lock);
    return ret;
}

/* ---------------------------------------------------------------- updates */

int qel_write_profile_changes(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_list_head *changes)
{
    /* Works in two steps: count the sections the change list needs, then write exactly that many.
       The count comes first because section entries must be reserved before the first section is
       added. */
    struct qel_block_tables *bt = qel_blk(hw, blk);
    struct qel_pkg_update_buffer *ub;
    struct qel_list_head *e;
    uint32_t es = 0;
    uint32_t tcam = 0;
    uint32_t xlt1 = 0;
    uint32_t xlt2 = 0;
    uint32_t total;
    uint32_t pass;
    int ret;

    if (bt == NULL || changes == NULL) {
        return QEL_ERR_PARAM;
    }
    for (e = changes->next; e != changes; e = e->next) {
        const struct qel_change_record *c = (const struct qel_change_record *)e;
        switch (c->type) {
        case QEL_PTG_ES_ADD:
            es += c->add_prof ? 1u : 0u;
            xlt1 += c->add_ptg ? 1u : 0u;
            break;
        case QEL_TCAM_ADD:
            tcam += c->add_tcam_idx ? 1u : 0u;
            break;
        case QEL_VSIG_ADD:
        case QEL_VSIG_REM:
        case QEL_VSI_MOVE:
            xlt2++;
            break;
        default:
            break;
        }
    }
    total = es + tcam + xlt1 + xlt2;
    if (total == 0) {
        /* With nothing to send, no buffer is built and the firmware is not called. */
        return QEL_SUCCESS;
    }
    ub = qel_pkg_buffer_new(hw, 0, 0, NULL);
    if (ub == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* The total is tested before it is narrowed to 16 bits. The reservation itself refuses 512 or
       more entries, so one call can carry at most 511 changes. */
    if (total > 0xFFFFu || qel_pkg_buffer_reserve_sections(ub, (uint16_t)total) != QEL_SUCCESS) {
        qel_pkg_buffer_free(hw, ub);
        return QEL_ERR_CFG;
    }
    /* extraction sequences, TCAM entries, XLT1, XLT2; each in list order */
    for (pass = 0; pass < 4u; pass++) {
        /* Walking the list once per table puts the XLT2 sections last, so the sequences and TCAM
           entries that a VSI's new group uses come earlier in the buffer. */
        for (e = changes->next; e != changes; e = e->next) {
            const struct qel_change_record *c = (const struct qel_change_record *)e;
            uint8_t *s = NULL;

            if (pass == 0 && c->type == QEL_PTG_ES_ADD && c->add_prof) {
                /* A count, the sequence id and the words of 4 bytes: with 48 words, 4 + 192 = 196
                   bytes. */
                const uint16_t size = (uint16_t)(4u + 4u * bt->es.fvw);
                /* A skipped record was still counted above, so the final comparison with total
                   fails and the update is not sent. The same holds for a TCAM index out of range. */
                if (c->prof_id >= bt->es.count) {
                    continue;
                }
                s = (uint8_t *)qel_pkg_buffer_add_section(ub, bt->es.sid, size);
                if (s != NULL) {
                    qel_put_le16(s, 1);
                    qel_put_le16(s + 2, c->prof_id);
                    /* The row is read from the table now, not from the change record, so the
                       section carries the table's present contents. */
                    qel_memcpy(s + 4, &bt->es.t[(size_t)c->prof_id * bt->es.fvw], 4u * bt->es.fvw);
                }
            } else if (pass == 1 && c->type == QEL_TCAM_ADD && c->add_tcam_idx) {
                const struct qel_prof_tcam_entry *t;
                if (c->tcam_idx >= bt->prof.count) {
                    continue;
                }
                t = &bt->prof.t[c->tcam_idx];
                s = (uint8_t *)qel_pkg_buffer_add_section(ub, bt->prof.sid, QEL_UPD_TCAM_SIZE);
                if (s != NULL) {
                    qel_put_le16(s, 1);
                    qel_put_le16(s + 2, c->tcam_idx);
                    qel_memcpy(s + 4, t->key, QEL_TCAM_KEY_SIZE);
                    /* The profile id follows the 4-byte head and the 10-byte key, hence offset 14. */
                    s[14] = t->prof_id;
                }
            } else if (pass == 2 && c->type == QEL_PTG_ES_ADD && c->add_ptg) {
                s = (uint8_t *)qel_pkg_buffer_add_section(ub, bt->xlt1.sid, QEL_UPD_XLT1_SIZE);
                if (s != NULL) {
                    qel_put_le16(s, 1);
                    qel_put_le16(s + 2, c->ptype);
                    s[4] = c->ptg;
                }
            } else if (pass == 3 && (c->type == QEL_VSIG_ADD || c->type == QEL_VSIG_REM || c->type == QEL_VSI_MOVE)) {
                s = (uint8_t *)qel_pkg_buffer_add_section(ub, bt->xlt2.sid, QEL_UPD_XLT2_SIZE);
                if (s != NULL) {
                    qel_put_le16(s, 1);
                    qel_put_le16(s + 2, c->vsi);
                    /* The new group goes out for adds, moves and removals alike; for a removal it
                       is the default group. */
                    qel_put_le16(s + 4, c->vsig);
                }
            } else {
                continue;
            }
            /* No section could be had, for instance because the 4096-byte buffer is full. The
               buffer is dropped, so the changes go out together or not at all. */
            if (s == NULL) {
                qel_pkg_buffer_free(hw, ub);
                return QEL_ERR_MAX_LIMIT;
            }
        }
    }
    /* Final check that the two walks agree: a change that was counted but not written stops the
       update here. */
    if (ub->buf.section_count != total) {
        qel_pkg_buffer_free(hw, ub);
        return QEL_ERR_BAD_SIZE;
    }
    /* One buffer is sent under the change lock, which qel_send_package_update takes and releases
       itself. */
    ret = qel_send_package_update(hw, &ub->buf, 1);
    if (ret != QEL_SUCCESS) {
        qel_trace_error(hw, "block %u: table update of %u sections refused: %d", (unsigned)blk, total, ret);
    }
    qel_pkg_buffer_free(hw, ub);
    return ret;
}
