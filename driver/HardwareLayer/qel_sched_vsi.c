/*
 * The subtrees of VSIs that carry their LAN queues and RDMA queue sets.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_priv.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

/* ---------------------------------------------------------------- VSI subtrees */

struct qel_sched_node *qel_sched_get_vsi_node(struct qel_port_info *pi, struct qel_sched_node *tc_node,
                                              uint16_t vsi_handle)
{
    struct qel_sched_node *node;

    if (pi == NULL || tc_node == NULL || tc_node->tc >= QEL_SCHED_MAX_TC) {
        return NULL;
    }
    for (node = pi->sib_head[tc_node->tc][qel_sched_get_vsi_layer(pi->hw)]; node != NULL; node = node->sibling) {
        if (node->vsi_handle == vsi_handle) {
            return node;
        }
    }
    return NULL;
}

static int qel_sched_add_vsi_subtree(struct qel_port_info *pi, struct qel_sched_node *tc_node, uint16_t vsi_handle)
{
    struct qel_hw *hw = pi->hw;
    const uint8_t vsil = qel_sched_get_vsi_layer(hw);
    uint16_t num[QEL_SCHED_MAX_LAYERS] = {0};
    struct qel_sched_node *vsi_node;
    int l;
    int ret;

    if (vsil >= QEL_SCHED_MAX_LAYERS || hw->sw_entry_layer == 0) {
        return QEL_ERR_CFG;
    }
    for (l = vsil; l >= hw->sw_entry_layer; l--) {
        if (l != vsil && tc_node->child_count != 0 && qel_sched_layer_has_room(pi, tc_node->tc, (uint8_t)l)) {
            break;
        }
        num[l] = 1;
    }
    ret = qel_sched_add_path(pi, tc_node, tc_node, hw->sw_entry_layer, vsil, num, QEL_SCHED_NODE_OWNER_LAN,
                             &vsi_node);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    vsi_node->vsi_handle = vsi_handle;
    return QEL_SUCCESS;
}

static int qel_grow_records(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t count, bool rdma)
{
    struct qel_vsi_ctx *ctx = qel_get_vsi_ctx(hw, vsi_handle);
    struct qel_queue_record **records;
    uint16_t *have;
    struct qel_queue_record *grown;
    uint32_t i;

    if (ctx == NULL || tc >= QEL_SCHED_MAX_TC) {
        return QEL_ERR_PARAM;
    }
    records = rdma ? &ctx->rdma_qsets[tc] : &ctx->lan_queues[tc];
    have = rdma ? &ctx->rdma_qset_count[tc] : &ctx->lan_queue_count[tc];
    if (*records != NULL && *have >= count) {
        return QEL_SUCCESS;
    }
    grown = (struct qel_queue_record *)qel_mem_calloc(hw, count, sizeof(*grown));
    if (grown == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    for (i = *records != NULL ? *have : 0u; i < count; ++i) {
        grown[i].q_handle = QEL_INVAL_Q_HANDLE; /* a new record holds no queue */
    }
    if (*records != NULL) {
        qel_memcpy(grown, *records, sizeof(*grown) * *have);
        qel_mem_free(hw, *records);
    }
    *records = grown;
    *have = count;
    return QEL_SUCCESS;
}

int qel_grow_lan_queue_records(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t count)
{
    return qel_grow_records(hw, vsi_handle, tc, count, false);
}

int qel_grow_rdma_qset_records(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t count)
{
    return qel_grow_records(hw, vsi_handle, tc, count, true);
}

/* Nodes of each layer below the VSI layer that carry `queues` queues. */
static void qel_sched_size_layers(struct qel_hw *hw, uint8_t vsil, uint16_t queues, uint16_t *num)
{
    uint32_t c = queues;
    int l;

    for (l = qel_sched_get_qgrp_layer(hw); l > vsil; l--) {
        const uint16_t max = hw->max_children[l];
        uint32_t n;
        if (queues == 0) {
            num[l] = 0;
            continue;
        }
        n = max != 0 ? (c + max - 1u) / max : c;
        if (n == 0) {
            n = 1;
        }
        num[l] = (uint16_t)(n > 0xFFFFu ? 0xFFFFu : n);
        c = n;
    }
}

/* Counts per layer the nodes of the TC's chains and the owner below `n`,
 * down to layer `to`. */
static void qel_sched_count_owned(const struct qel_sched_node *n, uint8_t to, uint8_t tc, uint8_t owner,
                                  uint16_t *have)
{
    uint16_t i;

    for (i = 0; i < n->child_count; i++) {
        const struct qel_sched_node *c = n->children[i];
        if (c->layer > to || c->layer >= QEL_SCHED_MAX_LAYERS) {
            continue;
        }
        if (c->tc == tc && c->owner == owner && have[c->layer] < 0xFFFFu) {
            have[c->layer]++;
        }
        qel_sched_count_owned(c, to, tc, owner, have);
    }
}

static int qel_sched_resize_vsi(struct qel_port_info *pi, struct qel_sched_node *tc_node,
                                struct qel_sched_node *vsi_node, struct qel_vsi_ctx *ctx, uint16_t vsi_handle,
                                uint8_t tc, uint16_t new_count, uint8_t owner)
{
    struct qel_hw *hw = pi->hw;
    const uint8_t vsil = qel_sched_get_vsi_layer(hw);
    const uint8_t qgl = qel_sched_get_qgrp_layer(hw);
    uint16_t *max = owner == QEL_SCHED_NODE_OWNER_RDMA ? &ctx->sched_state.max_rdma_qsets[tc]
                                                       : &ctx->sched_state.max_lan_queues[tc];
    uint16_t need[QEL_SCHED_MAX_LAYERS] = {0};
    uint16_t have[QEL_SCHED_MAX_LAYERS] = {0};
    struct qel_sched_node *parent = vsi_node;
    uint8_t l;
    int ret;

    if (new_count <= *max) {
        return QEL_SUCCESS; /* subtrees only grow */
    }
    ret = owner == QEL_SCHED_NODE_OWNER_RDMA ? qel_grow_rdma_qset_records(hw, vsi_handle, tc, new_count)
                                             : qel_grow_lan_queue_records(hw, vsi_handle, tc, new_count);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (qgl >= QEL_SCHED_MAX_LAYERS || qgl <= vsil) {
        return QEL_ERR_CFG;
    }
    /* Only what the increase needs: the nodes the new count takes less
     * those of the owner the subtree already has. */
    qel_sched_size_layers(hw, vsil, new_count, need);
    qel_sched_count_owned(vsi_node, qgl, tc, owner, have);
    for (l = (uint8_t)(vsil + 1u); l <= qgl; l++) {
        need[l] = need[l] > have[l] ? (uint16_t)(need[l] - have[l]) : 0;
    }
    ret = qel_sched_add_path(pi, tc_node, vsi_node, (uint8_t)(vsil + 1u), qgl, need, owner, &parent);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    *max = new_count;
    return QEL_SUCCESS;
}

int qel_sched_cfg_vsi(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, uint16_t max_queues, uint8_t owner,
                      bool enable)
{
    struct qel_sched_node *tc_node;
    struct qel_sched_node *vsi_node;
    struct qel_vsi_ctx *ctx;
    struct qel_hw *hw;
    uint32_t teid;
    int ret;

    if (pi == NULL || tc >= QEL_SCHED_MAX_TC) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    tc_node = qel_sched_get_tc_node(pi, tc);
    ctx = qel_get_vsi_ctx(hw, vsi_handle);
    if (tc_node == NULL || ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    vsi_node = qel_sched_get_vsi_node(pi, tc_node, vsi_handle);
    if (!enable) {
        if (vsi_node == NULL || !vsi_node->in_use) {
            return QEL_SUCCESS;
        }
        teid = vsi_node->element.node_teid;
        ret = qel_sched_suspend_resume(hw, 1, &teid, true);
        if (ret == QEL_SUCCESS) {
            vsi_node->in_use = 0;
        }
        return ret;
    }
    if (vsi_node == NULL) {
        ret = qel_sched_add_vsi_subtree(pi, tc_node, vsi_handle);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        vsi_node = qel_sched_get_vsi_node(pi, tc_node, vsi_handle);
        if (vsi_node == NULL) {
            return QEL_ERR_CFG;
        }
        ctx->sched_state.vsi_node[tc] = vsi_node;
        vsi_node->in_use = 1;
        ctx->sched_state.max_lan_queues[tc] = 0;
        ctx->sched_state.max_rdma_qsets[tc] = 0;
    }
    ret = qel_sched_resize_vsi(pi, tc_node, vsi_node, ctx, vsi_handle, tc, max_queues, owner);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (!vsi_node->in_use) {
        teid = vsi_node->element.node_teid;
        ret = qel_sched_suspend_resume(hw, 1, &teid, false);
        if (ret == QEL_SUCCESS) {
            vsi_node->in_use = 1;
        }
    }
    return ret;
}

/* Below `n`, the node of the queue-group layer of the TC's chain and the
 * owner with room that has the fewest children, the earliest on the chain
 * among equals: the subtree is walked, not the TC's whole chain. */
static void qel_sched_pick_queue_parent(struct qel_sched_node *n, uint8_t qgl, uint8_t tc, uint8_t owner, uint16_t max,
                                        struct qel_sched_node **best)
{
    uint16_t i;

    for (i = 0; i < n->child_count; i++) {
        struct qel_sched_node *c = n->children[i];
        if (c->layer < qgl) {
            qel_sched_pick_queue_parent(c, qgl, tc, owner, max, best);
        } else if (c->layer == qgl && c->tc == tc && c->owner == owner && c->child_count < max &&
                   (*best == NULL || c->child_count < (*best)->child_count ||
                    (c->child_count == (*best)->child_count && c->seq < (*best)->seq))) {
            *best = c;
        }
    }
}

struct qel_sched_node *qel_sched_find_queue_parent(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc,
                                                   uint8_t owner)
{
    struct qel_sched_node *vsi_node;
    struct qel_sched_node *best = NULL;
    struct qel_vsi_ctx *ctx;
    uint8_t qgl;
    uint16_t max;

    if (pi == NULL || tc >= QEL_SCHED_MAX_TC) {
        return NULL;
    }
    ctx = qel_get_vsi_ctx(pi->hw, vsi_handle);
    vsi_node = ctx != NULL ? ctx->sched_state.vsi_node[tc] : NULL;
    if (vsi_node == NULL) {
        return NULL;
    }
    qgl = qel_sched_get_qgrp_layer(pi->hw);
    if (qgl >= QEL_SCHED_MAX_LAYERS) {
        return NULL;
    }
    max = pi->hw->max_children[qgl];
    qel_sched_pick_queue_parent(vsi_node, qgl, tc, owner, max, &best);
    return best;
}

static bool qel_sched_has_leaf(const struct qel_sched_node *node)
{
    uint16_t i;

    for (i = 0; i < node->child_count; i++) {
        const struct qel_sched_node *c = node->children[i];
        if (c->element.elem_type == QEL_SCHED_NODE_LEAF || c->children == NULL || qel_sched_has_leaf(c)) {
            return true;
        }
    }
    return false;
}

void qel_sched_drop_group_entry(struct qel_hw *hw, uint16_t vsi_handle);

static int qel_sched_remove_vsi_nodes(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t owner)
{
    struct qel_vsi_ctx *ctx;
    struct qel_hw *hw;
    uint8_t tc;
    int ret = QEL_SUCCESS;

    if (pi == NULL) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    ctx = qel_get_vsi_ctx(hw, vsi_handle);
    if (ctx == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        struct qel_sched_node *tc_node = qel_sched_get_tc_node(pi, tc);
        struct qel_sched_node *vsi_node = qel_sched_get_vsi_node(pi, tc_node, vsi_handle);
        uint16_t i = 0;

        if (tc_node == NULL || vsi_node == NULL) {
            continue;
        }
        if (qel_sched_has_leaf(vsi_node)) {
            qel_debug(hw, QEL_DBG_SCHED, "VSI %u still has queues in TC %u", vsi_handle, tc);
            ret = QEL_ERR_IN_USE;
            break;
        }
        while (i < vsi_node->child_count) {
            if (vsi_node->children[i]->owner == owner) {
                qel_sched_free_node(pi, vsi_node->children[i]);
                i = 0;
            } else {
                i++;
            }
        }
        if (vsi_node->child_count == 0) {
            qel_sched_free_node(pi, vsi_node);
            ctx->sched_state.vsi_node[tc] = NULL;
            qel_sched_drop_group_entry(hw, vsi_handle);
        }
        if (owner == QEL_SCHED_NODE_OWNER_RDMA) {
            ctx->sched_state.max_rdma_qsets[tc] = 0;
        } else {
            ctx->sched_state.max_lan_queues[tc] = 0;
        }
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

int qel_sched_rm_vsi_lan_cfg(struct qel_port_info *pi, uint16_t vsi_handle)
{
    return qel_sched_remove_vsi_nodes(pi, vsi_handle, QEL_SCHED_NODE_OWNER_LAN);
}

int qel_sched_rm_vsi_rdma_cfg(struct qel_port_info *pi, uint16_t vsi_handle)
{
    return qel_sched_remove_vsi_nodes(pi, vsi_handle, QEL_SCHED_NODE_OWNER_RDMA);
}
