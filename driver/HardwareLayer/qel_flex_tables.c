/*
 * Flexible pipeline tables: storage, filling from the package, clearing,
 * release, and the switch block's field-vector queries.
 */
#include "qel_flex_tables.h"

#include "qel_flow.h"
#include "qel_hw.h"
#include "qel_pkg.h"
#include "qel_profile.h"

QEL_STATIC_ASSERT(sizeof(struct qel_prof_tcam_entry) == 13, "profile TCAM entry is 13 bytes");

const struct qel_block_size qel_block_size_table[QEL_BLK_COUNT] = {
    /* xlt1, xlt2, tcam, prof ids, cdid, redir, es, fvw, overwrite, reverse */
    {1024, 768, 512, 256, 0, 256, 256, 48, 0, 0}, /* switch */
    {1024, 768, 512, 128, 0, 128, 128, 32, 0, 0}, /* ACL */
    {1024, 768, 512, 128, 0, 128, 128, 24, 0, 1}, /* block 2 */
    {1024, 768, 512, 128, 0, 128, 128, 24, 1, 1}, /* RSS */
    {1024, 768, 64, 32, 0, 32, 32, 24, 0, 0},     /* block 4 */
};

const uint32_t qel_block_section_ids[QEL_BLK_COUNT][QEL_BLOCK_SECTION_COLUMNS] = {
    {10, 11, 12, 13, 14, 15, 16, 17, 18},
    {20, 21, 22, 23, 24, 25, 26, 27, 28},
    {30, 31, 32, 33, 34, 35, 36, 37, 38},
    {40, 41, 42, 43, 44, 45, 46, 47, 48},
    {80, 81, 82, 83, 84, 85, 86, 87, 88},
};

const uint16_t qel_block_es_res_type[QEL_BLK_COUNT] = {72, 80, QEL_RES_TYPE_NONE, 96, 104};
const uint16_t qel_block_tcam_res_type[QEL_BLK_COUNT] = {73, 81, QEL_RES_TYPE_NONE, 97, 105};

/* Where the entries of a table section start. */
#define QEL_TABLE_SECT_HDR 4u
#define QEL_TCAM_SECT_HDR 2u

/* ---------------------------------------------------------------- bitmaps */

uint32_t qel_bitmap_next_set(const uint32_t *bitmap, uint32_t size, uint32_t start)
{
    uint32_t i;

    if (bitmap == NULL) {
        return size;
    }
    for (i = start; i < size; i++) {
        const uint32_t word = bitmap[i / 32u];
        if (word == 0 && i % 32u == 0) {
            i += 31u;
            continue;
        }
        if ((word & (1u << (i % 32u))) != 0) {
            return i;
        }
    }
    return size;
}

/* ---------------------------------------------------------------- allocation */

int qel_alloc_block_tables(struct qel_hw *hw)
{
    uint32_t b;

    qel_lock_init(&hw->rss_locks);
    qel_list_init(&hw->rss_list_head);

    for (b = 0; b < QEL_BLK_COUNT; b++) {
        struct qel_block_tables *bt = &hw->blk[b];
        const struct qel_block_size *sz = &qel_block_size_table[b];
        uint32_t i;

        if (bt->is_list_init) {
            continue;
        }
        qel_lock_init(&bt->fl_profs_lock);
        qel_list_init(&bt->fl_profs);
        qel_lock_init(&bt->prof_map_lock);
        qel_list_init(&bt->prof_map);
        bt->is_list_init = 1;
        bt->overwrite = sz->overwrite;
        bt->reverse = sz->reverse;

        bt->xlt1.sid = qel_block_section_ids[b][QEL_SID_XLT1];
        bt->xlt1.count = sz->xlt1;
        bt->xlt1.ptypes = (struct qel_ptg_ptype *)qel_mem_calloc(hw, sz->xlt1, sizeof(*bt->xlt1.ptypes));
        if (bt->xlt1.ptypes == NULL) {
            goto err;
        }
        bt->xlt1.ptgs = (struct qel_ptg_entry *)qel_mem_calloc(hw, QEL_MAX_PTGS, sizeof(*bt->xlt1.ptgs));
        if (bt->xlt1.ptgs == NULL) {
            goto err;
        }
        bt->xlt1.t = (uint8_t *)qel_mem_calloc(hw, sz->xlt1, sizeof(*bt->xlt1.t));
        if (bt->xlt1.t == NULL) {
            goto err;
        }

        bt->xlt2.sid = qel_block_section_ids[b][QEL_SID_XLT2];
        bt->xlt2.count = sz->xlt2;
        bt->xlt2.vsis = (struct qel_vsig_vsi *)qel_mem_calloc(hw, sz->xlt2, sizeof(*bt->xlt2.vsis));
        if (bt->xlt2.vsis == NULL) {
            goto err;
        }
        bt->xlt2.vsigs = (struct qel_vsig_entry *)qel_mem_calloc(hw, sz->xlt2, sizeof(*bt->xlt2.vsigs));
        if (bt->xlt2.vsigs == NULL) {
            goto err;
        }
        for (i = 0; i < sz->xlt2; i++) {
            qel_list_init(&bt->xlt2.vsigs[i].prof_list);
        }
        bt->xlt2.t = (uint16_t *)qel_mem_calloc(hw, sz->xlt2, sizeof(*bt->xlt2.t));
        if (bt->xlt2.t == NULL) {
            goto err;
        }

        bt->prof.sid = qel_block_section_ids[b][QEL_SID_PROF_TCAM];
        bt->prof.count = sz->prof_tcam;
        bt->prof.max_prof_id = sz->prof_id;
        bt->prof.cdid_bits = sz->prof_cdid_bits;
        bt->prof.t = (struct qel_prof_tcam_entry *)qel_mem_calloc(hw, sz->prof_tcam, sizeof(*bt->prof.t));
        if (bt->prof.t == NULL) {
            goto err;
        }

        bt->redir.sid = qel_block_section_ids[b][QEL_SID_PROF_REDIR];
        bt->redir.count = sz->prof_redir;
        bt->redir.t = (uint8_t *)qel_mem_calloc(hw, sz->prof_redir, sizeof(*bt->redir.t));
        if (bt->redir.t == NULL) {
            goto err;
        }

        bt->es.sid = qel_block_section_ids[b][QEL_SID_ES];
        bt->es.count = sz->es;
        bt->es.fvw = sz->fvw;
        bt->es.t = (struct qel_fv_word *)qel_mem_calloc(hw, (size_t)sz->es * sz->fvw, sizeof(*bt->es.t));
        if (bt->es.t == NULL) {
            goto err;
        }
        bt->es.ref_count = (uint16_t *)qel_mem_calloc(hw, sz->es, sizeof(*bt->es.ref_count));
        if (bt->es.ref_count == NULL) {
            goto err;
        }
        bt->es.written = (uint8_t *)qel_mem_calloc(hw, sz->es, sizeof(*bt->es.written));
        if (bt->es.written == NULL) {
            goto err;
        }
    }
    return QEL_SUCCESS;

err:
    qel_free_block_tables(hw);
    return QEL_ERR_NO_MEMORY;
}

/* ---------------------------------------------------------------- filling */

/*
 * Copies the entries of every section of one type into a table of
 * table_entries entries of entry_size bytes, one after the other from the
 * start. The package's counts are bounded by the section that holds them
 * and by the table: a section that would run past the table is cut, later
 * ones are ignored. Returns the entries copied.
 */
static uint32_t qel_fill_table(struct qel_hw *hw, uint32_t sid, uint32_t hdr_size, uint32_t entry_size, void *table,
                               uint32_t table_entries)
{
    const struct qel_pkg_segment_header *seg = qel_pkg_seg_in_use(hw);
    struct qel_pkg_walk_state state;
    const uint8_t *sect;
    uint32_t filled = 0;

    qel_memset(&state, 0, sizeof(state));
    for (sect = (const uint8_t *)qel_pkg_next_section(seg, &state, sid); sect != NULL;
         sect = (const uint8_t *)qel_pkg_next_section(NULL, &state, sid)) {
        uint32_t count;
        uint32_t room;

        if (filled >= table_entries) {
            break;
        }
        if (state.sect_size < hdr_size) {
            qel_debug(hw, QEL_DBG_PKG, "section type %u of %u bytes has no room for its header", sid,
                      state.sect_size);
            continue;
        }
        count = qel_get_le16(sect);
        room = (state.sect_size - hdr_size) / entry_size;
        if (count > room) {
            qel_debug(hw, QEL_DBG_PKG, "section type %u: %u entries, only %u fit the section", sid, count, room);
            count = room;
        }
        if (count > table_entries - filled) {
            qel_debug(hw, QEL_DBG_PKG, "section type %u: cut at the table's %u entries", sid, table_entries);
            count = table_entries - filled;
        }
        qel_memcpy((uint8_t *)table + (size_t)filled * entry_size, sect + hdr_size, (size_t)count * entry_size);
        filled += count;
    }
    return filled;
}

static void qel_ptg_move_ptype(struct qel_block_tables *bt, uint16_t ptype, uint8_t ptg)
{
    struct qel_ptg_ptype *rec = &bt->xlt1.ptypes[ptype];
    const uint8_t old = rec->ptg;

    if (old != ptg || bt->xlt1.ptgs[ptg].first_ptype != rec) {
        /* unlink from the chain of its former group */
        struct qel_ptg_ptype **pp = &bt->xlt1.ptgs[old].first_ptype;
        while (*pp != NULL) {
            if (*pp == rec) {
                *pp = rec->next_ptype;
                break;
            }
            pp = &(*pp)->next_ptype;
        }
        rec->next_ptype = bt->xlt1.ptgs[ptg].first_ptype;
        bt->xlt1.ptgs[ptg].first_ptype = rec;
    }
    rec->ptg = ptg;
    bt->xlt1.t[ptype] = ptg;
}

static void qel_build_ptg_lists(struct qel_hw *hw, struct qel_block_tables *bt)
{
    uint32_t p;

    (void)hw;
    for (p = 0; p < bt->xlt1.count; p++) {
        const uint8_t g = bt->xlt1.t[p];
        if (g == 0) {
            continue;
        }
        bt->xlt1.ptgs[g].in_use = 1;
        if (p < QEL_XLT1_MAX_PTYPES) {
            qel_ptg_move_ptype(bt, (uint16_t)p, g);
        }
    }
}

static void qel_build_vsig_lists(struct qel_hw *hw, uint32_t b, struct qel_block_tables *bt)
{
    uint32_t v;

    for (v = 0; v < bt->xlt2.count; v++) {
        const uint16_t s = bt->xlt2.t[v];
        const uint16_t idx = (uint16_t)(s & QEL_VSIG_IDX_MASK);
        struct qel_vsig_vsi *rec = &bt->xlt2.vsis[v];
        struct qel_vsig_entry *g;

        if (s == 0) {
            continue;
        }
        if (idx >= QEL_MAX_VSIGS || idx >= bt->xlt2.count) {
            /* There are 768 group records: a larger index stays in the
             * default group. */
            qel_trace_error(hw, "block %u: VSI %u names VSI group index %u, beyond the %u groups", b, v, idx,
                            QEL_MAX_VSIGS);
            bt->xlt2.t[v] = 0;
            continue;
        }
        g = &bt->xlt2.vsigs[idx];
        if (!g->in_use) {
            qel_list_init(&g->prof_list);
            g->in_use = 1;
        }
        rec->vsig = s;
        rec->changed = 1;
        rec->next_vsi = g->first_vsi;
        g->first_vsi = rec;
        rec->changed = 0;
    }
}

void qel_load_block_tables(struct qel_hw *hw)
{
    uint32_t b;

    if (hw == NULL) {
        return;
    }
    if (qel_pkg_seg_in_use(hw) == NULL) {
        qel_debug(hw, QEL_DBG_PKG, "no package in use: the block tables are not filled");
        return;
    }
    for (b = 0; b < QEL_BLK_COUNT; b++) {
        struct qel_block_tables *bt = &hw->blk[b];

        if (!bt->is_list_init) {
            continue;
        }
        (void)qel_fill_table(hw, bt->xlt1.sid, QEL_TABLE_SECT_HDR, 1u, bt->xlt1.t, bt->xlt1.count);
        (void)qel_fill_table(hw, bt->xlt2.sid, QEL_TABLE_SECT_HDR, 2u, bt->xlt2.t, bt->xlt2.count);
        (void)qel_fill_table(hw, bt->prof.sid, QEL_TCAM_SECT_HDR, sizeof(struct qel_prof_tcam_entry), bt->prof.t,
                             bt->prof.count);
        (void)qel_fill_table(hw, bt->redir.sid, QEL_TABLE_SECT_HDR, 1u, bt->redir.t, bt->redir.count);
        (void)qel_fill_table(hw, bt->es.sid, QEL_TABLE_SECT_HDR, (uint32_t)bt->es.fvw * sizeof(struct qel_fv_word),
                             bt->es.t, bt->es.count);
    }
    for (b = 0; b < QEL_BLK_COUNT; b++) {
        struct qel_block_tables *bt = &hw->blk[b];
        if (!bt->is_list_init) {
            continue;
        }
        qel_build_ptg_lists(hw, bt);
        qel_build_vsig_lists(hw, b, bt);
    }
}

/* ---------------------------------------------------------------- clearing and release */

void qel_clear_block_tables(struct qel_hw *hw)
{
    uint32_t b;

    for (b = 0; b < QEL_BLK_COUNT; b++) {
        struct qel_block_tables *bt = &hw->blk[b];
        uint32_t i;

        if (!bt->is_list_init) {
            continue;
        }
        qel_profile_free_map(hw, (enum qel_pipeline_block)b);
        qel_flow_free_profiles(hw, (enum qel_pipeline_block)b);
        qel_vsig_free_all(hw, (enum qel_pipeline_block)b);

        qel_memset(bt->xlt1.ptypes, 0, (size_t)bt->xlt1.count * sizeof(*bt->xlt1.ptypes));
        qel_memset(bt->xlt1.ptgs, 0, QEL_MAX_PTGS * sizeof(*bt->xlt1.ptgs));
        qel_memset(bt->xlt1.t, 0, (size_t)bt->xlt1.count * sizeof(*bt->xlt1.t));
        qel_memset(bt->xlt2.vsis, 0, (size_t)bt->xlt2.count * sizeof(*bt->xlt2.vsis));
        qel_memset(bt->xlt2.vsigs, 0, (size_t)bt->xlt2.count * sizeof(*bt->xlt2.vsigs));
        for (i = 0; i < bt->xlt2.count; i++) {
            qel_list_init(&bt->xlt2.vsigs[i].prof_list);
        }
        qel_memset(bt->xlt2.t, 0, (size_t)bt->xlt2.count * sizeof(*bt->xlt2.t));
        qel_memset(bt->prof.t, 0, (size_t)bt->prof.count * sizeof(*bt->prof.t));
        qel_memset(bt->redir.t, 0, (size_t)bt->redir.count * sizeof(*bt->redir.t));
        qel_memset(bt->es.t, 0, (size_t)bt->es.count * bt->es.fvw * sizeof(*bt->es.t));
        qel_memset(bt->es.ref_count, 0, (size_t)bt->es.count * sizeof(*bt->es.ref_count));
        qel_memset(bt->es.written, 0, (size_t)bt->es.count * sizeof(*bt->es.written));
    }
}

void qel_free_block_tables(struct qel_hw *hw)
{
    uint32_t b;

    for (b = 0; b < QEL_BLK_COUNT; b++) {
        struct qel_block_tables *bt = &hw->blk[b];

        if (bt->is_list_init) {
            qel_profile_free_map(hw, (enum qel_pipeline_block)b);
            qel_flow_free_profiles(hw, (enum qel_pipeline_block)b);
            bt->is_list_init = 0;
        }
        if (bt->xlt2.vsigs != NULL) {
            qel_vsig_free_all(hw, (enum qel_pipeline_block)b);
        }
        qel_mem_free(hw, bt->xlt1.ptypes);
        qel_mem_free(hw, bt->xlt1.ptgs);
        qel_mem_free(hw, bt->xlt1.t);
        qel_mem_free(hw, bt->xlt2.vsis);
        qel_mem_free(hw, bt->xlt2.vsigs);
        qel_mem_free(hw, bt->xlt2.t);
        qel_mem_free(hw, bt->prof.t);
        qel_mem_free(hw, bt->redir.t);
        qel_mem_free(hw, bt->es.t);
        qel_mem_free(hw, bt->es.ref_count);
        qel_mem_free(hw, bt->es.written);
    }
    if (hw->rss_list_head.next != NULL) {
        qel_rss_free_saved(hw);
    }
    qel_lock_init(&hw->rss_locks);
    qel_memset(hw->blk, 0, sizeof(hw->blk));
}

/* ---------------------------------------------------------------- field vectors */

int qel_read_fv_word(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t prof, uint16_t word, uint8_t *prot_id,
                     uint16_t *off)
{
    const struct qel_block_tables *bt;
    const struct qel_fv_word *w;

    if (hw == NULL || (uint32_t)blk >= QEL_BLK_COUNT) {
        return QEL_ERR_PARAM;
    }
    bt = &hw->blk[blk];
    if (bt->es.t == NULL || prof >= bt->es.count || word >= bt->es.fvw) {
        return QEL_ERR_PARAM;
    }
    w = &bt->es.t[(size_t)prof * bt->es.fvw + word];
    if (prot_id != NULL) {
        *prot_id = w->prot_id;
    }
    if (off != NULL) {
        *off = w->off;
    }
    return QEL_SUCCESS;
}

static bool qel_fv_word_unused(const struct qel_fv_word *w)
{
    return w->prot_id == QEL_FV_WORD_UNUSED_PROT && w->off == QEL_FV_WORD_UNUSED_OFF;
}

/* The first switch field vector of the package in use, or null. */
static const struct qel_fv_word *qel_first_sw_fv(struct qel_hw *hw, struct qel_pkg_walk_state *state, uint32_t *prof)
{
    qel_memset(state, 0, sizeof(*state));
    return (const struct qel_fv_word *)qel_pkg_next_entry(qel_pkg_seg_in_use(hw), state, QEL_PKG_SECT_SW_FIELD_VECTOR,
                                                          prof, qel_enum_field_vector_entry);
}

static const struct qel_fv_word *qel_next_sw_fv(struct qel_pkg_walk_state *state, uint32_t *prof)
{
    return (const struct qel_fv_word *)qel_pkg_next_entry(NULL, state, QEL_PKG_SECT_SW_FIELD_VECTOR, prof,
                                                          qel_enum_field_vector_entry);
}

void qel_mark_free_fv_words(struct qel_hw *hw)
{
    struct qel_pkg_walk_state state;
    const struct qel_fv_word *fv;
    uint32_t prof = 0;

    if (hw == NULL || hw->switch_info == NULL || qel_pkg_seg_in_use(hw) == NULL) {
        return;
    }
    for (fv = qel_first_sw_fv(hw, &state, &prof); fv != NULL; fv = qel_next_sw_fv(&state, &prof)) {
        uint32_t w;
        uint64_t bm = 0;

        if (prof >= QEL_MAX_SW_PROFILES) {
            continue;
        }
        for (w = 1; w < QEL_PKG_SW_FV_WORDS; w++) {
            if (qel_fv_word_unused(&fv[w])) {
                bm |= (uint64_t)1 << w;
            }
        }
        hw->switch_info->prof_res_bm[prof] = bm;
    }
}

int qel_find_highest_used_profile(struct qel_hw *hw)
{
    struct qel_pkg_walk_state state;
    const struct qel_fv_word *fv;
    uint32_t prof = 0;
    uint32_t pos = 0;
    uint32_t highest = 0;

    if (hw == NULL || qel_pkg_seg_in_use(hw) == NULL) {
        return QEL_ERR_PARAM;
    }
    for (fv = qel_first_sw_fv(hw, &state, &prof); fv != NULL; fv = qel_next_sw_fv(&state, &prof), pos++) {
        uint32_t w;
        for (w = 0; w < QEL_PKG_SW_FV_WORDS; w++) {
            if (!qel_fv_word_unused(&fv[w])) {
                highest = pos;
                break;
            }
        }
    }
    if (hw->switch_info != NULL) {
        hw->switch_info->max_used_prof_index = (uint16_t)highest;
    }
    qel_debug(hw, QEL_DBG_PKG, "highest used switch profile %u", highest);
    return QEL_SUCCESS;
}

static uint32_t qel_sw_profile_kind(const struct qel_fv_word *fv)
{
    uint32_t w;

    for (w = 0; w < QEL_PKG_SW_FV_WORDS; w++) {
        if (fv[w].prot_id == 52u && fv[w].off == 12u) {
            return QEL_SW_PROF_KIND_UDP_TUNNEL;
        }
        if (fv[w].prot_id == 64u) {
            return QEL_SW_PROF_KIND_GRE;
        }
    }
    return QEL_SW_PROF_KIND_PLAIN;
}

void qel_select_switch_profiles(struct qel_hw *hw, uint32_t kind_mask, uint32_t *bitmap)
{
    struct qel_pkg_walk_state state;
    const struct qel_fv_word *fv;
    uint32_t prof = 0;

    if (bitmap == NULL) {
        return;
    }
    if (kind_mask == QEL_SW_PROF_KIND_ALL) {
        qel_memset(bitmap, 0xFF, QEL_MAX_SW_PROFILES / 8u);
        return;
    }
    qel_memset(bitmap, 0, QEL_MAX_SW_PROFILES / 8u);
    if (hw == NULL) {
        return;
    }
    for (fv = qel_first_sw_fv(hw, &state, &prof); fv != NULL; fv = qel_next_sw_fv(&state, &prof)) {
        if (prof < QEL_MAX_SW_PROFILES && (qel_sw_profile_kind(fv) & kind_mask) != 0) {
            qel_bitmap_set(bitmap, prof);
        }
    }
}

void qel_free_switch_profile_list(struct qel_hw *hw, struct qel_list_head *list)
{
    if (list == NULL || list->next == NULL) {
        return;
    }
    while (!qel_list_empty(list)) {
        struct qel_list_head *e = list->next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
}

int qel_collect_switch_profiles(struct qel_hw *hw, const uint8_t *prot_ids, uint16_t count, const uint32_t *bitmap,
                                struct qel_list_head *list)
{
    struct qel_pkg_walk_state state;
    const struct qel_fv_word *fv;
    uint32_t prof = 0;

    if (count == 0 || prot_ids == NULL || bitmap == NULL || list == NULL || qel_pkg_seg_in_use(hw) == NULL) {
        return QEL_ERR_PARAM;
    }
    for (fv = qel_first_sw_fv(hw, &state, &prof); fv != NULL; fv = qel_next_sw_fv(&state, &prof)) {
        struct qel_sw_fv_list_entry *e;
        uint16_t i;
        bool all = true;

        if (prof >= QEL_MAX_SW_PROFILES || !qel_bitmap_test(bitmap, prof)) {
            continue;
        }
        for (i = 0; i < count && all; i++) {
            uint32_t w;
            bool found = false;
            for (w = 0; w < QEL_PKG_SW_FV_WORDS && !found; w++) {
                found = fv[w].prot_id == prot_ids[i];
            }
            all = found;
        }
        if (!all) {
            continue;
        }
        e = (struct qel_sw_fv_list_entry *)qel_mem_alloc(hw, sizeof(*e));
        if (e == NULL) {
            qel_free_switch_profile_list(hw, list);
            return QEL_ERR_NO_MEMORY;
        }
        e->profile_id = prof;
        e->fv_ptr = fv;
        qel_list_add_tail(&e->list_entry, list);
    }
    return qel_list_empty(list) ? QEL_ERR_CFG : QEL_SUCCESS;
}
