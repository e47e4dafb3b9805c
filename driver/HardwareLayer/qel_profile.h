/*
 * Pipeline profiles, VSI groups and table updates: the profile map of a
 * block, the VSI groups that share a set of profiles, the profile TCAM
 * entries of each group ordered by profile priority, the extraction
 * sequences with their reference counts, and the batches of table changes
 * sent to the firmware as one package update buffer.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_PROFILE_H
#define QEL_PROFILE_H

#include "Products/qel_osdep.h"
#include "qel_flex_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

#define QEL_MAX_PTG_PER_PROFILE 32u
#define QEL_PTYPE_BITMAP_BYTES 128u

/* One added profile, in the block's profile map (newest first). */
struct qel_profile_entry {
    struct qel_list_head list;
    uint64_t profile_cookie;
    uint64_t context;
    uint8_t prof_id; /* extraction sequence */
    uint8_t ptg_cnt;
    uint8_t ptg[QEL_MAX_PTG_PER_PROFILE];
};

/* One TCAM entry of a profile in a VSI group. */
struct qel_tcam_rec {
    uint16_t tcam_idx;
    uint8_t ptg;
    uint8_t prof_id;
    uint8_t in_use;
};

/* One profile of a VSI group; the group's list is in priority order. */
struct qel_vsig_profile {
    struct qel_list_head list;
    uint64_t profile_cookie;
    uint8_t prof_id;
    uint8_t tcam_count;
    struct qel_tcam_rec tcam[QEL_MAX_PTG_PER_PROFILE];
};

/* Kinds of table changes. */
enum qel_change_type {
    QEL_PTG_ES_ADD = 1,
    QEL_TCAM_ADD = 2,
    QEL_VSIG_ADD = 3,
    QEL_VSIG_REM = 4,
    QEL_VSI_MOVE = 5,
};

struct qel_change_record {
    struct qel_list_head list;
    enum qel_change_type type;
    uint8_t add_ptg;
    uint8_t add_prof;
    uint8_t add_tcam_idx;
    uint16_t ptype;
    uint8_t ptg;
    uint8_t prof_id;
    uint16_t tcam_idx;
    uint16_t vsi;
    uint16_t vsig;
    uint16_t orig_vsig;
};

/* TCAM key masks (5 bytes each). */
#define QEL_TCAM_KEY_VAL_SZ 5u
extern const uint8_t qel_tcam_valid_mask[QEL_TCAM_KEY_VAL_SZ];
extern const uint8_t qel_tcam_enable_dc_mask[QEL_TCAM_KEY_VAL_SZ];
extern const uint8_t qel_tcam_enable_nm_mask[QEL_TCAM_KEY_VAL_SZ];
extern const uint8_t qel_tcam_release_dc_mask[QEL_TCAM_KEY_VAL_SZ];
extern const uint8_t qel_tcam_release_nm_mask[QEL_TCAM_KEY_VAL_SZ];

/* Profile map. */
int qel_profile_add(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id, const uint8_t *ptypes,
                    const struct qel_fv_word *fv);
struct qel_profile_entry *qel_profile_find(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id);
int qel_profile_remove(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id);
int qel_profile_detach_all(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id);
/* Frees every entry of the block's profile map (reset and teardown). */
void qel_profile_free_map(struct qel_hw *hw, enum qel_pipeline_block blk);

/* Per VSI. */
int qel_profile_attach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint64_t id);
int qel_profile_detach_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint64_t id);

/* VSI groups. */
int qel_vsig_of_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t *vsig);
uint16_t qel_vsig_claim(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t idx);
int qel_vsig_put_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t vsig);
int qel_vsig_take_vsi(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t vsig);
int qel_vsig_release(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig);
int qel_vsi_change_vsig(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint16_t vsig,
                        struct qel_list_head *changes);
int qel_vsig_create_for_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi, uint64_t id,
                                struct qel_list_head *changes);
int qel_vsig_create_from_list(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsi,
                              struct qel_list_head *list, struct qel_list_head *changes, uint16_t *vsig);
bool qel_vsig_has_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, uint64_t id);
int qel_vsig_find_same_profiles(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_list_head *list,
                                uint16_t *vsig);
int qel_vsig_find_single_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint64_t id, uint16_t *vsig);
int qel_vsig_copy_profiles(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig,
                           struct qel_list_head *list);
int qel_vsig_add_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, uint64_t id, bool tail,
                         struct qel_list_head *changes);
int qel_vsig_remove_profile(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, uint64_t id,
                            struct qel_list_head *changes);
int qel_vsig_remove(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig, struct qel_list_head *changes);
int qel_vsig_apply_priorities(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t vsig,
                              struct qel_list_head *changes);
/* Frees every VSI group in use from index 1 (reset and teardown). */
void qel_vsig_free_all(struct qel_hw *hw, enum qel_pipeline_block blk);

/* Extraction sequences and TCAM entries. */
void qel_sequence_write(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t id, const struct qel_fv_word *fv);
int qel_profile_release_sequence(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t id);
int qel_tcam_entry_write(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t idx, uint8_t prof_id,
                         uint8_t ptg, uint16_t vsig, uint16_t flags, const uint8_t *valid, const uint8_t *dont_care,
                         const uint8_t *never_match);
int qel_build_tcam_key(uint8_t *key, uint16_t key_size, const uint8_t *value, const uint8_t *valid,
                       const uint8_t *dont_care, const uint8_t *never_match, uint16_t off, uint16_t len);
int qel_tcam_entry_set_enabled(struct qel_hw *hw, enum qel_pipeline_block blk, bool enable, uint16_t vsig,
                               struct qel_tcam_rec *tcam, struct qel_list_head *changes);
int qel_tcam_entry_release(struct qel_hw *hw, enum qel_pipeline_block blk, uint16_t idx);

/* Updates. */
int qel_write_profile_changes(struct qel_hw *hw, enum qel_pipeline_block blk, struct qel_list_head *changes);
void qel_free_change_list(struct qel_hw *hw, struct qel_list_head *changes);
void qel_free_vsig_profile_list(struct qel_hw *hw, struct qel_list_head *list);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PROFILE_H */
