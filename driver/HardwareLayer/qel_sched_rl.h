/*
 * Rate-limit profiles and bandwidth limits of the transmit scheduler: the
 * scheduler clock, the burst size, the encoding of a rate, the profiles
 * shared per layer by reference count, the limits and weights of a node,
 * the saved bandwidth applied again after a reset, and the bandwidth of VSI
 * groups.
 *
 * Locking: the entry points qel_sched_set_limit_by_kind,
 * qel_sched_set_group_bw_limit, qel_sched_cfg_group_bw and the root and TC
 * replays take the port's sched_lock; the rest runs under the lock their
 * caller holds.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SCHED_RL_H
#define QEL_SCHED_RL_H

#include "Products/qel_osdep.h"
#include "qel_sched.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_port_info;

#define QEL_AQC_ADD_RL_PROFILES 0x0410u
#define QEL_AQC_REMOVE_RL_PROFILES 0x0415u

/* Scheduler clock by the selection bits. */
#define QEL_SCHED_CLK_367_MHZ 367647059u
#define QEL_SCHED_CLK_416_MHZ 416666667u
#define QEL_SCHED_CLK_446_MHZ 446428571u
#define QEL_SCHED_CLK_390_MHZ 390625000u

/* Burst sizes in bytes, and the kilobyte-unit bit of the encoded value. */
#define QEL_SCHED_MIN_BURST 64u
#define QEL_SCHED_MAX_BURST 0x1FFC00u
#define QEL_SCHED_BURST_64B_MAX 131008u
#define QEL_SCHED_BURST_KB_UNIT 0x800u
#define QEL_SCHED_DFLT_BURST 15360u

/* Rates in kbps. */
#define QEL_SCHED_MIN_BW 500u
#define QEL_SCHED_MAX_BW 100000000u
#define QEL_SCHED_DFLT_BW 0xFFFFFFFFu

/* Profile types and limit kinds. */
#define QEL_RL_TYPE_CIR 0u
#define QEL_RL_TYPE_EIR 1u
#define QEL_RL_TYPE_SRL 2u
#define QEL_RL_TYPE_MASK 0x3u
#define QEL_RL_KIND_MIN_BW 1u
#define QEL_RL_KIND_MAX_BW 2u
#define QEL_RL_KIND_SHARED_BW 3u

/* Node kinds of qel_sched_set_limit_by_kind. */
#define QEL_SCHED_NODE_KIND_GROUP 2u
#define QEL_SCHED_NODE_KIND_VSI 3u
#define QEL_SCHED_NODE_KIND_PARENT_OF 4u
#define QEL_SCHED_NODE_KIND_TEID 5u

/* No layer carries the limit. */
#define QEL_SCHED_INVAL_LAYER 0xFFu

#define QEL_RL_PROF_ELEM_SIZE 12u

/* A rate-limit profile element (12 bytes). */
struct qel_aqc_rl_profile_elem {
    uint8_t level;
    uint8_t flags;
    uint16_t profile_id;
    uint16_t max_burst_size;
    uint16_t rl_multiply;
    uint16_t wake_up_calc;
    uint16_t rl_encode;
};

/* A firmware profile and the nodes using it. */
struct qel_rl_profile {
    struct qel_list_head list_entry; /* first: the record is its own list entry */
    struct qel_aqc_rl_profile_elem profile;
    uint32_t bandwidth;
    uint16_t ref_count;
};

void qel_sched_read_clock(struct qel_hw *hw);
int qel_sched_set_burst_size(struct qel_hw *hw, uint32_t bytes);
int qel_sched_bw_to_rl_profile(struct qel_hw *hw, uint32_t kbps, struct qel_aqc_rl_profile_elem *profile);
/* The layer whose profiles carry a limit of `kind` for a node of `layer`. */
uint8_t qel_sched_get_rl_prof_layer(const struct qel_hw *hw, uint32_t kind, uint8_t layer);

int qel_sched_set_node_limit(struct qel_port_info *pi, struct qel_sched_node *node, uint32_t kind, uint32_t kbps);
int qel_sched_set_node_weight(struct qel_hw *hw, struct qel_sched_node *node, uint32_t kind, uint16_t weight);
int qel_sched_set_node_profile(struct qel_hw *hw, struct qel_sched_node *node, uint32_t kind, uint16_t profile_id);
int qel_sched_set_limit_by_kind(struct qel_port_info *pi, uint32_t id, uint32_t node_kind, uint8_t tc,
                                uint32_t kind, uint32_t kbps);

int qel_sched_set_group_bw_limit(struct qel_port_info *pi, uint32_t group_id, uint8_t tc, uint32_t kind,
                                 uint32_t kbps);
int qel_sched_cfg_group_bw(struct qel_port_info *pi, uint32_t group_id, uint8_t tc, uint32_t min_kbps,
                           uint32_t max_kbps, uint32_t shared_kbps);

int qel_sched_apply_bw_settings(struct qel_hw *hw, struct qel_sched_node *node, const struct qel_bw_settings *bw);
int qel_sched_replay_queue_bw(struct qel_port_info *pi, const struct qel_queue_record *q);
int qel_sched_replay_root_bw(struct qel_port_info *pi);
int qel_sched_replay_tc_bw(struct qel_port_info *pi);
/* Under the caller's sched_lock. */
int qel_sched_replay_vsi_bw(struct qel_hw *hw, uint16_t vsi_handle, uint32_t tc_bitmap);
int qel_sched_replay_group_bw(struct qel_hw *hw, struct qel_sched_group_info *grp);

int qel_sched_release_rl_profile(struct qel_hw *hw, uint8_t layer, uint8_t type, uint16_t profile_id);
int qel_sched_remove_rl_profile(struct qel_hw *hw, struct qel_rl_profile *prof);
void qel_sched_purge_rl_profiles(struct qel_hw *hw);
void qel_sched_drop_rl_profiles(struct qel_port_info *pi);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SCHED_RL_H */
