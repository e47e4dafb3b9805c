/*
 * Flexible pipeline tables: the software copy of the five classification
 * blocks' tables (XLT1, XLT2, profile TCAM, profile redirection, extraction
 * sequences), their packet-type-group and VSI-group lists, their allocation,
 * their filling from the package in use, their clearing after a reset and
 * their release; and the queries on the switch block's field vectors.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_FLEX_TABLES_H
#define QEL_FLEX_TABLES_H

#include "Products/qel_osdep.h"
#include "qel_pkg_format.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* The classification blocks. */
enum qel_pipeline_block {
    QEL_BLK_SW = 0,
    QEL_BLK_ACL = 1,
    QEL_BLK_B2 = 2,
    QEL_BLK_RSS = 3,
    QEL_BLK_B4 = 4,
    QEL_BLK_COUNT = 5,
};

/* VSI groups: bits 12:0 of a VSIG id are the index, bits 15:13 the
 * physical function. Index 0 is the default group. */
#define QEL_MAX_VSIGS 768u
#define QEL_VSIG_IDX_MASK 0x1FFFu
#define QEL_VSIG_PF_SHIFT 13u
#define QEL_DEFAULT_VSIG 0u
#define QEL_MAX_PTGS 256u
#define QEL_XLT1_MAX_PTYPES 1024u
#define QEL_TCAM_KEY_SIZE 10u
/* A block without a firmware resource type for a table. */
#define QEL_RES_TYPE_NONE 0u

/* One row of the block size table. */
struct qel_block_size {
    uint16_t xlt1;
    uint16_t xlt2;
    uint16_t prof_tcam;
    uint16_t prof_id;
    uint8_t prof_cdid_bits;
    uint16_t prof_redir;
    uint16_t es;
    uint16_t fvw;
    uint8_t overwrite;
    uint8_t reverse;
};

/* Section types per block: base + 0 to + 8. */
#define QEL_BLOCK_SECTION_COLUMNS 9u
#define QEL_SID_XLT1 2u
#define QEL_SID_XLT2 3u
#define QEL_SID_PROF_TCAM 4u
#define QEL_SID_PROF_REDIR 5u
#define QEL_SID_ES 6u

extern const struct qel_block_size qel_block_size_table[QEL_BLK_COUNT];
extern const uint32_t qel_block_section_ids[QEL_BLK_COUNT][QEL_BLOCK_SECTION_COLUMNS];
/* Firmware resource types per block: extraction sequence and TCAM entry. */
extern const uint16_t qel_block_es_res_type[QEL_BLK_COUNT];
extern const uint16_t qel_block_tcam_res_type[QEL_BLK_COUNT];

/* XLT1: one record per packet type and per packet type group. */
struct qel_ptg_ptype {
    struct qel_ptg_ptype *next_ptype;
    uint8_t ptg;
};

struct qel_ptg_entry {
    struct qel_ptg_ptype *first_ptype;
    uint8_t in_use;
};

/* XLT2: one record per VSI and per VSI group. */
struct qel_vsig_vsi {
    struct qel_vsig_vsi *next_vsi;
    uint16_t changed;
    uint16_t vsig;
};

struct qel_vsig_entry {
    struct qel_list_head prof_list; /* qel_vsig_profile records, highest priority first */
    struct qel_vsig_vsi *first_vsi;
    uint8_t in_use;
};

#pragma pack(push, 1)
/* A profile TCAM entry as the package and the shadow keep it. */
struct qel_prof_tcam_entry {
    uint16_t addr;
    uint8_t key[QEL_TCAM_KEY_SIZE];
    uint8_t prof_id;
};
#pragma pack(pop)

struct qel_block_tables {
    struct {
        uint32_t sid;
        uint16_t count;
        uint8_t *t;
        struct qel_ptg_ptype *ptypes;
        struct qel_ptg_entry *ptgs;
    } xlt1;
    struct {
        uint32_t sid;
        uint16_t count;
        uint16_t *t;
        struct qel_vsig_vsi *vsis;
        struct qel_vsig_entry *vsigs;
    } xlt2;
    struct {
        uint32_t sid;
        uint16_t count;
        uint16_t max_prof_id;
        uint8_t cdid_bits;
        struct qel_prof_tcam_entry *t;
    } prof;
    struct {
        uint32_t sid;
        uint16_t count;
        uint8_t *t;
    } redir;
    struct {
        uint32_t sid;
        uint16_t count;
        uint16_t fvw;
        struct qel_fv_word *t;
        uint16_t *ref_count;
        uint8_t *written;
    } es;
    uint8_t overwrite;
    uint8_t reverse;
    uint8_t is_list_init;
    /* profile map (qel_profile_entry) and its lock */
    struct qel_list_head prof_map;
    struct qel_lock prof_map_lock;
    /* flow profiles (qel_flow_profile) and their lock */
    struct qel_list_head fl_profs;
    struct qel_lock fl_profs_lock;
};

/* Per switch profile: the words that extract nothing (bit i for word i). */
#define QEL_MAX_SW_PROFILES 256u

/* An entry of the list qel_collect_switch_profiles builds. */
struct qel_sw_fv_list_entry {
    struct qel_list_head list_entry;
    uint32_t profile_id;
    const struct qel_fv_word *fv_ptr;
};

int qel_alloc_block_tables(struct qel_hw *hw);
void qel_load_block_tables(struct qel_hw *hw);
void qel_clear_block_tables(struct qel_hw *hw);
void qel_free_block_tables(struct qel_hw *hw);

/* First set bit at or after start, or size. */
uint32_t qel_bitmap_next_set(const uint32_t *bitmap, uint32_t size, uint32_t start);
static inline bool qel_bitmap_test(const uint32_t *bitmap, uint32_t bit)
{
    return (bitmap[bit / 32u] & (1u << (bit % 32u))) != 0;
}
static inline void qel_bitmap_set(uint32_t *bitmap, uint32_t bit)
{
    bitmap[bit / 32u] |= 1u << (bit % 32u);
}
static inline void qel_bitmap_clear(uint32_t *bitmap, uint32_t bit)
{
    bitmap[bit / 32u] &= ~(1u << (bit % 32u));
}

int qel_read_fv_word(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t prof, uint16_t word, uint8_t *prot_id,
                     uint16_t *off);

/* Switch block field-vector queries over the package in use. */
void qel_mark_free_fv_words(struct qel_hw *hw);
int qel_find_highest_used_profile(struct qel_hw *hw);
void qel_select_switch_profiles(struct qel_hw *hw, uint32_t kind_mask, uint32_t *bitmap);
int qel_collect_switch_profiles(struct qel_hw *hw, const uint8_t *prot_ids, uint16_t count, const uint32_t *bitmap,
                                struct qel_list_head *list);
/* Frees the entries of a list built by qel_collect_switch_profiles. */
void qel_free_switch_profile_list(struct qel_hw *hw, struct qel_list_head *list);

#define QEL_SW_PROF_KIND_PLAIN 1u
#define QEL_SW_PROF_KIND_UDP_TUNNEL 2u
#define QEL_SW_PROF_KIND_GRE 4u
#define QEL_SW_PROF_KIND_ALL 255u

#ifdef __cplusplus
}
#endif

#endif /* QEL_FLEX_TABLES_H */
