/*
 * Helpers the files of the transmit scheduler share; not for other
 * callers. All run under the port's sched_lock.
 */
#ifndef QEL_SCHED_PRIV_H
#define QEL_SCHED_PRIV_H

#include "qel_sched.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_TC_BIT(tc) (1u << (tc))
#define QEL_TC_BITS 0xFFu

/* The index of the mirror by node id (qel_sched_index.c). Insert fails
 * with -11 when the index cannot grow; a port without an index is
 * searched. */
int qel_sched_index_create(struct qel_port_info *pi);
void qel_sched_index_destroy(struct qel_port_info *pi);
int qel_sched_index_insert(struct qel_port_info *pi, struct qel_sched_node *node);
void qel_sched_index_remove(struct qel_port_info *pi, const struct qel_sched_node *node);
/* The next number of the port's sibling-chain order (0 without an index). */
uint32_t qel_sched_index_next_seq(struct qel_port_info *pi);

/* Deletes `count` elements under `parent` in firmware (0x040F). */
int qel_sched_delete_elems(struct qel_hw *hw, uint32_t parent, uint16_t count, const uint32_t *teids);

/* True when node lies in the subtree below base. */
bool qel_sched_in_subtree(const struct qel_sched_node *base, const struct qel_sched_node *node);
void qel_sched_link_sibling(struct qel_port_info *pi, struct qel_sched_node *node);
void qel_sched_unlink_sibling(struct qel_port_info *pi, struct qel_sched_node *node);
void qel_sched_remove_child(struct qel_sched_node *parent, const struct qel_sched_node *node);

/* The last node of the chain of a TC and layer (null when it is empty). */
struct qel_sched_node *qel_sched_chain_tail(struct qel_port_info *pi, uint8_t tc, uint8_t layer);

/* Adds num[l] nodes on each layer l from `from` to `to` under `parent`,
 * continuing under the first new node, or under the parent's first child
 * where none was needed; the new nodes take `owner`. Answers the node
 * reached on the last layer (null only when the last layer needed no node
 * and the node above it has no children). A failure frees every node the
 * call added: -12. */
int qel_sched_add_path(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                       uint8_t from, uint8_t to, const uint16_t *num, uint8_t owner, struct qel_sched_node **last);
/* True when some node of the TC at the layer has a free child slot. */
bool qel_sched_layer_has_room(struct qel_port_info *pi, uint8_t tc, uint8_t layer);

/* Drops the VSI's entry from the VSI group record that lists it. */
void qel_sched_drop_group_entry(struct qel_hw *hw, uint16_t vsi_handle);

#ifdef __cplusplus
}
#endif

#endif /* QEL_SCHED_PRIV_H */
