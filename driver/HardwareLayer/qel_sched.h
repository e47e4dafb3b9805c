/*
 * The transmit scheduler tree of a port: the mirror of the firmware's tree
 * (qel_sched_node), its construction from the default topology, the
 * scheduler element commands, the per-VSI subtrees that carry LAN queues
 * and RDMA queue sets, and the VSI groups. The rate-limit profiles and
 * bandwidth limits are in qel_sched_rl.h.
 *
 * Locking: the port's sched_lock guards the mirror. qel_sched_cfg_vsi,
 * qel_sched_find_queue_parent, qel_sched_add_node and qel_sched_free_node
 * run under the lock their caller holds; the group operations and the
 * removal of a VSI's nodes take it.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_SCHED_H
#define QEL_SCHED_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_port_info;

#define QEL_SCHED_MAX_LAYERS 9u
#define QEL_SCHED_MAX_TC 8u

/* Admin command opcodes of this family. */
#define QEL_AQC_GET_DFLT_TOPO 0x0400u
#define QEL_AQC_ADD_SCHED_ELEMS 0x0401u
#define QEL_AQC_CFG_SCHED_ELEMS 0x0403u
#define QEL_AQC_GET_SCHED_ELEMS 0x0404u
#define QEL_AQC_MOVE_SCHED_ELEMS 0x0408u
#define QEL_AQC_SUSPEND_SCHED_ELEMS 0x0409u
#define QEL_AQC_RESUME_SCHED_ELEMS 0x040Au
#define QEL_AQC_QUERY_PORT_ETS 0x040Eu
#define QEL_AQC_DELETE_SCHED_ELEMS 0x040Fu
#define QEL_AQC_QUERY_SCHED_RES 0x0412u

/* Element types. */
#define QEL_SCHED_NODE_ROOT_PORT 1u
#define QEL_SCHED_NODE_TC 2u
#define QEL_SCHED_NODE_GENERIC 3u
#define QEL_SCHED_NODE_ENTRY_POINT 4u
#define QEL_SCHED_NODE_LEAF 5u

/* Valid sections of an element. */
#define QEL_SCHED_VALID_GENERIC 0x01u
#define QEL_SCHED_VALID_CIR 0x02u
#define QEL_SCHED_VALID_EIR 0x04u
#define QEL_SCHED_VALID_SHARED 0x08u
#define QEL_SCHED_VALID_DEFAULT 0x07u

/* Default weights and profiles of a new element. */
#define QEL_SCHED_DFLT_RL_PROF_ID 0u
#define QEL_SCHED_DFLT_BW_WEIGHT 4u
#define QEL_SCHED_INVAL_PROF_ID 0xFFFFu

/* Node owners. */
#define QEL_SCHED_NODE_OWNER_LAN 0u
#define QEL_SCHED_NODE_OWNER_RDMA 2u

/* A node without a VSI. */
#define QEL_SCHED_NO_VSI 0xFFFFu
/* The group VSIs return to when they leave theirs. */
#define QEL_SCHED_DFLT_GROUP_ID 0u
/* Group type of the hardware QoS offload (and of the replay). */
#define QEL_SCHED_GROUP_TYPE_QUEUE 2u

/* Firmware buffers. */
#define QEL_SCHED_ELEM_SIZE 24u
#define QEL_SCHED_TOPO_BUF_SIZE 4096u
#define QEL_SCHED_TOPO_MAX_BRANCHES 8u
#define QEL_SCHED_TOPO_BRANCH_SIZE 224u
#define QEL_SCHED_TOPO_BRANCH_HDR 8u
#define QEL_SCHED_TOPO_MAX_ELEMS 9u
#define QEL_SCHED_GROUP_HDR 8u
#define QEL_SCHED_MOVE_HDR 12u
#define QEL_SCHED_RES_BUF_SIZE 320u
#define QEL_SCHED_RES_GENERAL 32u
#define QEL_SCHED_RES_LAYER_SIZE 32u
#define QEL_SCHED_ETS_BUF_SIZE 64u
#define QEL_SCHED_ETS_TC_TEIDS 32u
#define QEL_SCHED_INVAL_TEID 0xFFFFFFFFu

/* Slots of the mirror's index by node id at most: a mirror holds at most
 * half as many nodes. */
#define QEL_SCHED_INDEX_MAX_SLOTS 65536u

/* Clock selection register (bits 5:4). */
#define QEL_SCHED_CLK_REG 0x000B826Cu
#define QEL_SCHED_CLK_SHIFT 4u
#define QEL_SCHED_CLK_MASK 0x3u

/* A scheduler element as the firmware exchanges it (24 bytes). */
struct qel_sched_elem {
    uint32_t parent_teid;
    uint32_t node_teid;
    uint8_t elem_type;
    uint8_t valid_sections;
    uint8_t generic;
    uint8_t flags;
    uint16_t cir_rl_id;
    uint16_t cir_weight;
    uint16_t eir_rl_id;
    uint16_t eir_weight;
    uint16_t srl_id;
    uint16_t reserved;
};

void qel_sched_elem_pack(const struct qel_sched_elem *elem, uint8_t *out);
void qel_sched_elem_unpack(const uint8_t *in, struct qel_sched_elem *elem);
/* An element of type `type` under `parent` with the default sections: both
 * rate-limit profiles the default one with weight 4, no shared limit. */
void qel_sched_elem_default(struct qel_sched_elem *elem, uint32_t parent, uint8_t type);

/* Saved bandwidth of a node (qel_bw_settings): set_bits. */
#define QEL_BW_SET_PRIORITY 0x01u
#define QEL_BW_SET_CIR 0x02u
#define QEL_BW_SET_CIR_WEIGHT 0x04u
#define QEL_BW_SET_EIR 0x08u
#define QEL_BW_SET_EIR_WEIGHT 0x10u
#define QEL_BW_SET_SHARED 0x20u
#define QEL_BW_SET_ALL 0x3Fu

struct qel_bw_settings {
    uint32_t set_bits;
    uint8_t priority;
    uint32_t cir_rate;
    uint16_t cir_weight;
    uint32_t eir_rate;
    uint16_t eir_weight;
    uint32_t shared_rate;
};

/* A queue or queue set of a VSI in one traffic class; q_handle is
 * QEL_INVAL_Q_HANDLE while the record holds none. */
#define QEL_INVAL_Q_HANDLE 0xFFFFu
struct qel_queue_record {
    uint16_t q_handle;
    uint32_t q_teid;
    struct qel_bw_settings bw;
};

/* A node of the mirror. children holds max_children of its layer pointers
 * (none for the leaf layer); sibling chains the nodes of one TC and layer
 * from the port's sib_head. */
struct qel_sched_node {
    struct qel_sched_node *parent;
    struct qel_sched_node *sibling;
    struct qel_sched_node **children;
    struct qel_sched_elem element;
    uint32_t group_id;
    uint16_t vsi_handle;
    uint8_t in_use;
    uint8_t layer;
    uint16_t child_count;
    uint8_t tc;
    uint8_t owner;
    uint32_t seq; /* when it joined its sibling chain: chain order */
};

/* The scheduler state of a VSI (in its saved context). */
struct qel_sched_vsi_state {
    struct qel_sched_node *vsi_node[QEL_SCHED_MAX_TC];
    uint16_t max_lan_queues[QEL_SCHED_MAX_TC];
    uint16_t max_rdma_qsets[QEL_SCHED_MAX_TC];
    struct qel_bw_settings bw_t_info[QEL_SCHED_MAX_TC];
};

/* The per-layer properties of the resource query. */
struct qel_aqc_layer_props {
    uint8_t raw[QEL_SCHED_RES_LAYER_SIZE];
    uint16_t max_sibl_grp_sz;
    uint16_t max_cir_rl_profiles;
    uint16_t max_eir_rl_profiles;
    uint16_t max_srl_profiles;
};

/* A VSI group and its VSI entries (on hw->vsi_group_list). */
struct qel_sched_group_vsi {
    struct qel_list_head list_entry;
    uint32_t tc_bitmap;
    uint16_t vsi_handle;
    uint32_t replay_tc_bitmap;
};

struct qel_sched_group_info {
    struct qel_list_head list_entry; /* first: the record is its own list entry */
    struct qel_list_head vsi_list;
    uint32_t tc_bitmap;
    uint32_t group_id;
    uint32_t group_type;
    struct qel_bw_settings bw_t_info[QEL_SCHED_MAX_TC];
    uint32_t replay_tc_bitmap;
};

/* Layers of interest. */
uint8_t qel_sched_get_qgrp_layer(const struct qel_hw *hw);
uint8_t qel_sched_get_vsi_layer(const struct qel_hw *hw);
uint8_t qel_sched_get_group_layer(const struct qel_hw *hw);

/* Commands. qel_sched_elems_cmd sends `count` groups or elements in the
 * buffer (which the firmware reads) and answers how many were processed. */
int qel_sched_elems_cmd(struct qel_hw *hw, uint16_t opcode, uint16_t count, void *buf, uint16_t size,
                        uint16_t *processed);
int qel_aq_query_sched_elems(struct qel_hw *hw, uint16_t count, void *buf, uint16_t size, uint16_t *processed);
int qel_aq_get_dflt_topo(struct qel_hw *hw, uint8_t port, void *buf, uint16_t size, uint8_t *num_branches);
int qel_aq_query_sched_res(struct qel_hw *hw);
/* One element by its node id. */
int qel_sched_query_elem(struct qel_hw *hw, uint32_t node_teid, struct qel_sched_elem *elem);
/* Writes one element (0x0403); -12 when the firmware did not take it. */
int qel_sched_cfg_elem(struct qel_hw *hw, const struct qel_sched_elem *elem);

/* The tree. */
int qel_sched_init_port(struct qel_port_info *pi);
void qel_sched_clear_port(struct qel_port_info *pi);
void qel_sched_cleanup(struct qel_hw *hw);
void qel_sched_free_groups(struct qel_hw *hw);
int qel_sched_add_node(struct qel_port_info *pi, uint8_t layer, const struct qel_sched_elem *elem);
void qel_sched_free_node(struct qel_port_info *pi, struct qel_sched_node *node);
/* A node below `start` by its id, searching the subtree. */
struct qel_sched_node *qel_sched_find_node(struct qel_sched_node *start, uint32_t teid);
/* A node of the port's mirror by its id, through the mirror's index. */
struct qel_sched_node *qel_sched_lookup(struct qel_port_info *pi, uint32_t teid);
struct qel_sched_node *qel_sched_get_tc_node(struct qel_port_info *pi, uint8_t tc);
struct qel_sched_node *qel_sched_get_vsi_node(struct qel_port_info *pi, struct qel_sched_node *tc_node,
                                              uint16_t vsi_handle);
struct qel_sched_node *qel_sched_find_queue_parent(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc,
                                                   uint8_t owner);
int qel_sched_add_elems(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                        uint8_t layer, uint16_t count, uint16_t *added, uint32_t *first_teid);
int qel_sched_grow_layer(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                         uint8_t layer, uint16_t count, uint16_t *added, uint32_t *first_teid);
int qel_sched_suspend_resume(struct qel_hw *hw, uint16_t count, const uint32_t *teids, bool suspend);

/* VSI subtrees. */
int qel_sched_cfg_vsi(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, uint16_t max_queues, uint8_t owner,
                      bool enable);
int qel_sched_rm_vsi_lan_cfg(struct qel_port_info *pi, uint16_t vsi_handle);
int qel_sched_rm_vsi_rdma_cfg(struct qel_port_info *pi, uint16_t vsi_handle);
int qel_grow_lan_queue_records(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t count);
int qel_grow_rdma_qset_records(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t count);

/* VSI groups. */
struct qel_sched_group_info *qel_sched_find_group(struct qel_hw *hw, uint32_t group_id);
struct qel_sched_node *qel_sched_get_group_node(struct qel_port_info *pi, struct qel_sched_node *tc_node,
                                                uint32_t group_id);
int qel_sched_cfg_group(struct qel_port_info *pi, uint32_t group_id, uint32_t group_type, uint32_t tc_bitmap);
int qel_sched_move_vsi_to_group(struct qel_port_info *pi, uint32_t group_id, uint16_t vsi_handle,
                                uint32_t tc_bitmap);
int qel_sched_rm_group(struct qel_port_info *pi, uint32_t group_id);
int qel_sched_move_node(struct qel_port_info *pi, uint8_t tc, uint32_t group_id, uint16_t vsi_handle);

/* Replay after a device reset. */
void qel_sched_clear_group_vsi_tcs(struct qel_hw *hw);
int qel_sched_replay_vsi_group(struct qel_hw *hw, uint16_t vsi_handle);
void qel_sched_replay_groups(struct qel_hw *hw);

/* The port's ETS view: the firmware's TC nodes mapped onto the mirror. */
int qel_aq_port_ets_query(struct qel_port_info *pi, void *buf, uint16_t size, struct qel_ctrlq_cmd_details *cd);
int qel_query_port_ets(struct qel_port_info *pi, void *buf, uint16_t size, struct qel_ctrlq_cmd_details *cd);
int qel_map_port_tc_nodes(struct qel_port_info *pi, const uint8_t *answer);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SCHED_H */
