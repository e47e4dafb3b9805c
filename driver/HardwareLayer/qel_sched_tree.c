/*
 * The mirror of the port's scheduler tree: finding, adding and freeing
 * nodes, and its construction from the default topology.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_priv.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

/* ---------------------------------------------------------------- the mirror */

static bool qel_sched_is_leaf(const struct qel_sched_node *node)
{
    return node->element.elem_type == QEL_SCHED_NODE_LEAF || node->children == NULL;
}

struct qel_sched_node *qel_sched_find_node(struct qel_sched_node *start, uint32_t teid)
{
    uint16_t i;

    if (start == NULL) {
        return NULL;
    }
    if (start->element.node_teid == teid) {
        return start;
    }
    if (qel_sched_is_leaf(start) || start->layer >= QEL_SCHED_MAX_LAYERS) {
        return NULL;
    }
    for (i = 0; i < start->child_count; i++) {
        if (start->children[i]->element.node_teid == teid) {
            return start->children[i];
        }
    }
    for (i = 0; i < start->child_count; i++) {
        struct qel_sched_node *found = qel_sched_find_node(start->children[i], teid);
        if (found != NULL) {
            return found;
        }
    }
    return NULL;
}

struct qel_sched_node *qel_sched_get_tc_node(struct qel_port_info *pi, uint8_t tc)
{
    uint16_t i;

    if (pi == NULL || pi->sched_root == NULL) {
        return NULL;
    }
    /* A TC node the port's ETS answer no longer names keeps its TC but is
     * not in use: the one in use is the TC's node. */
    for (i = 0; i < pi->sched_root->child_count; i++) {
        if (pi->sched_root->children[i]->tc == tc && pi->sched_root->children[i]->in_use) {
            return pi->sched_root->children[i];
        }
    }
    for (i = 0; i < pi->sched_root->child_count; i++) {
        if (pi->sched_root->children[i]->tc == tc) {
            return pi->sched_root->children[i];
        }
    }
    return NULL;
}

/* True when node lies in the subtree below base. */
bool qel_sched_in_subtree(const struct qel_sched_node *base, const struct qel_sched_node *node)
{
    const struct qel_sched_node *n = node != NULL ? node->parent : NULL;

    while (n != NULL && base != NULL && n->layer >= base->layer) {
        if (n == base) {
            return true;
        }
        n = n->parent;
    }
    return false;
}

void qel_sched_link_sibling(struct qel_port_info *pi, struct qel_sched_node *node)
{
    struct qel_sched_node **link = &pi->sib_head[node->tc][node->layer];
    uint32_t steps = 0;

    while (*link != NULL && steps++ < 0x10000u) {
        if (*link == node) {
            return; /* on the chain already */
        }
        link = &(*link)->sibling;
    }
    node->sibling = NULL;
    node->seq = qel_sched_index_next_seq(pi);
    *link = node;
}

struct qel_sched_node *qel_sched_chain_tail(struct qel_port_info *pi, uint8_t tc, uint8_t layer)
{
    struct qel_sched_node *node = pi->sib_head[tc][layer];

    while (node != NULL && node->sibling != NULL) {
        node = node->sibling;
    }
    return node;
}

void qel_sched_unlink_sibling(struct qel_port_info *pi, struct qel_sched_node *node)
{
    struct qel_sched_node **link;

    if (node->tc >= QEL_SCHED_MAX_TC || node->layer >= QEL_SCHED_MAX_LAYERS) {
        return;
    }
    for (link = &pi->sib_head[node->tc][node->layer]; *link != NULL; link = &(*link)->sibling) {
        if (*link == node) {
            *link = node->sibling;
            break;
        }
    }
    node->sibling = NULL;
}

void qel_sched_remove_child(struct qel_sched_node *parent, const struct qel_sched_node *node)
{
    uint16_t i;

    for (i = 0; i < parent->child_count; i++) {
        if (parent->children[i] == node) {
            for (; i + 1u < parent->child_count; i++) {
                parent->children[i] = parent->children[i + 1u];
            }
            parent->children[parent->child_count - 1u] = NULL;
            parent->child_count--;
            return;
        }
    }
}

static struct qel_sched_node *qel_sched_alloc_node(struct qel_hw *hw, uint8_t layer, const struct qel_sched_elem *elem)
{
    struct qel_sched_node *node = (struct qel_sched_node *)qel_mem_alloc(hw, sizeof(*node));

    if (node == NULL) {
        return NULL;
    }
    if (hw->max_children[layer] != 0) {
        node->children =
            (struct qel_sched_node **)qel_mem_calloc(hw, hw->max_children[layer], sizeof(*node->children));
        if (node->children == NULL) {
            qel_mem_free(hw, node);
            return NULL;
        }
    }
    node->element = *elem;
    node->layer = layer;
    node->in_use = 1;
    node->vsi_handle = QEL_SCHED_NO_VSI;
    return node;
}

int qel_sched_add_node(struct qel_port_info *pi, uint8_t layer, const struct qel_sched_elem *elem)
{
    struct qel_sched_elem read_back;
    struct qel_sched_node *parent;
    struct qel_sched_node *node;
    struct qel_hw *hw;
    int ret;

    if (pi == NULL || elem == NULL || layer >= QEL_SCHED_MAX_LAYERS) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    parent = qel_sched_lookup(pi, elem->parent_teid);
    if (parent == NULL) {
        qel_debug(hw, QEL_DBG_SCHED, "no parent 0x%08X for node 0x%08X", elem->parent_teid, elem->node_teid);
        return QEL_ERR_PARAM;
    }
    /* The firmware's tree is reflected only where the mirror has room: a
     * parent holds at most max_children of its layer. */
    if (parent->children == NULL || parent->child_count >= hw->max_children[parent->layer]) {
        qel_debug(hw, QEL_DBG_SCHED, "parent 0x%08X has no room for node 0x%08X", elem->parent_teid,
                  elem->node_teid);
        return QEL_ERR_CFG;
    }
    /* A node id the mirror holds already would put one node twice into
     * the tree and its sibling list. */
    if (qel_sched_lookup(pi, elem->node_teid) != NULL) {
        qel_debug(hw, QEL_DBG_SCHED, "node 0x%08X is in the tree already", elem->node_teid);
        return QEL_ERR_CFG;
    }
    ret = qel_sched_query_elem(hw, elem->node_teid, &read_back);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if (read_back.node_teid != elem->node_teid) {
        qel_debug(hw, QEL_DBG_SCHED, "node 0x%08X answered as 0x%08X", elem->node_teid, read_back.node_teid);
        return QEL_ERR_CFG;
    }
    read_back.parent_teid = parent->element.node_teid;
    node = qel_sched_alloc_node(hw, layer, &read_back);
    if (node == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    ret = qel_sched_index_insert(pi, node);
    if (ret != QEL_SUCCESS) {
        qel_mem_free(hw, node->children);
        qel_mem_free(hw, node);
        return ret;
    }
    node->parent = parent;
    node->tc = parent->tc;
    parent->children[parent->child_count++] = node;
    return QEL_SUCCESS;
}

/* Forgets a VSI context's pointer to a node that goes away. */
static void qel_sched_forget_vsi_node(struct qel_hw *hw, const struct qel_sched_node *node)
{
    struct qel_vsi_ctx *ctx;

    if (node->vsi_handle == QEL_SCHED_NO_VSI || node->tc >= QEL_SCHED_MAX_TC) {
        return;
    }
    ctx = qel_get_vsi_ctx(hw, node->vsi_handle);
    if (ctx != NULL && ctx->sched_state.vsi_node[node->tc] == node) {
        ctx->sched_state.vsi_node[node->tc] = NULL;
    }
}

void qel_sched_free_node(struct qel_port_info *pi, struct qel_sched_node *node)
{
    struct qel_hw *hw;

    if (pi == NULL || node == NULL) {
        return;
    }
    hw = pi->hw;
    /* Each child takes itself off this node's children. */
    while (node->child_count != 0) {
        qel_sched_free_node(pi, node->children[0]);
    }
    if (node->parent != NULL && node->layer >= hw->sw_entry_layer &&
        node->element.elem_type != QEL_SCHED_NODE_ROOT_PORT && node->element.elem_type != QEL_SCHED_NODE_TC &&
        node->element.elem_type != QEL_SCHED_NODE_LEAF) {
        uint32_t teid = node->element.node_teid;
        (void)qel_sched_delete_elems(hw, node->parent->element.node_teid, 1, &teid);
    }
    if (node->parent != NULL) {
        qel_sched_remove_child(node->parent, node);
    }
    qel_sched_unlink_sibling(pi, node);
    qel_sched_index_remove(pi, node);
    qel_sched_forget_vsi_node(hw, node);
    if (pi->sched_root == node) {
        pi->sched_root = NULL;
    }
    qel_mem_free(hw, node->children);
    qel_mem_free(hw, node);
}

/* ---------------------------------------------------------------- the default tree */

static void qel_sched_trim_default_tree(struct qel_port_info *pi)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_node *node = pi->sched_root;

    while (node != NULL && node->child_count != 0) {
        node = node->children[0];
    }
    if (node != NULL && node != pi->sched_root && node->element.elem_type == QEL_SCHED_NODE_LEAF) {
        uint32_t teid = node->element.node_teid;
        if (qel_sched_delete_elems(hw, node->parent->element.node_teid, 1, &teid) == QEL_SUCCESS) {
            qel_sched_free_node(pi, node);
        }
    }
    node = pi->sched_root;
    while (node != NULL) {
        if (node->layer >= hw->sw_entry_layer && node->element.elem_type != QEL_SCHED_NODE_ROOT_PORT &&
            node->element.elem_type != QEL_SCHED_NODE_TC) {
            qel_sched_free_node(pi, node);
            break;
        }
        if (node->child_count == 0) {
            break;
        }
        node = node->children[0];
    }
}

int qel_sched_init_port(struct qel_port_info *pi)
{
    struct qel_sched_elem elem;
    struct qel_sched_node *root;
    struct qel_hw *hw;
    uint8_t branches = 0;
    uint8_t *buf;
    uint16_t first_count;
    uint32_t b;
    uint32_t i;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    hw = pi->hw;
    buf = (uint8_t *)qel_mem_alloc(hw, QEL_SCHED_TOPO_BUF_SIZE);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    ret = qel_aq_get_dflt_topo(hw, pi->logical_port, buf, QEL_SCHED_TOPO_BUF_SIZE, &branches);
    if (ret != QEL_SUCCESS) {
        goto err;
    }
    if (branches < 1 || branches > QEL_SCHED_TOPO_MAX_BRANCHES) {
        qel_debug(hw, QEL_DBG_SCHED, "default topology of %u branches", branches);
        ret = QEL_ERR_PARAM;
        goto err;
    }
    first_count = qel_get_le16(&buf[4]);
    if (first_count < 1 || first_count > QEL_SCHED_TOPO_MAX_ELEMS) {
        qel_debug(hw, QEL_DBG_SCHED, "default topology: first branch of %u elements", first_count);
        ret = QEL_ERR_PARAM;
        goto err;
    }
    {
        const uint8_t *last = &buf[QEL_SCHED_TOPO_BRANCH_HDR + QEL_SCHED_ELEM_SIZE * (first_count - 1u)];
        if (first_count >= 3 && last[8] == QEL_SCHED_NODE_LEAF) {
            last -= QEL_SCHED_ELEM_SIZE;
        }
        pi->last_node_teid = qel_get_le32(&last[4]);
    }

    qel_sched_elem_unpack(&buf[QEL_SCHED_TOPO_BRANCH_HDR], &elem);
    root = qel_sched_alloc_node(hw, 0, &elem);
    if (root == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto err;
    }
    pi->sched_root = root;
    ret = qel_sched_index_create(pi);
    if (ret == QEL_SUCCESS) {
        ret = qel_sched_index_insert(pi, root);
    }
    if (ret != QEL_SUCCESS) {
        goto err;
    }

    for (b = 0; b < branches; b++) {
        const uint8_t *branch = &buf[QEL_SCHED_TOPO_BRANCH_SIZE * b];
        uint16_t count = qel_get_le16(&branch[4]);

        if (count > QEL_SCHED_TOPO_MAX_ELEMS) {
            count = QEL_SCHED_TOPO_MAX_ELEMS; /* a branch holds nine elements */
        }
        for (i = 1; i < count; i++) {
            struct qel_sched_node *node;
            qel_sched_elem_unpack(&branch[QEL_SCHED_TOPO_BRANCH_HDR + QEL_SCHED_ELEM_SIZE * i], &elem);
            if (i < first_count && buf[QEL_SCHED_TOPO_BRANCH_HDR + QEL_SCHED_ELEM_SIZE * i + 8u] ==
                                       QEL_SCHED_NODE_ENTRY_POINT) {
                hw->sw_entry_layer = (uint8_t)i;
            }
            ret = qel_sched_add_node(pi, (uint8_t)i, &elem);
            if (ret != QEL_SUCCESS) {
                goto err;
            }
            /* The nodes of a branch belong to its traffic class until the
             * port's ETS answer maps the TC nodes. */
            node = qel_sched_lookup(pi, elem.node_teid);
            if (node != NULL) {
                if (i == 1) {
                    node->tc = (uint8_t)b;
                }
                qel_sched_link_sibling(pi, node);
            }
        }
    }
    qel_sched_trim_default_tree(pi);
    pi->port_state = 1;
    qel_lock_init(&pi->sched_lock);
    for (i = 0; i < QEL_SCHED_MAX_LAYERS; i++) {
        qel_list_init(&hw->rl_prof_list[i]);
    }
    qel_mem_free(hw, buf);
    return QEL_SUCCESS;

err:
    if (pi->sched_root != NULL) {
        qel_sched_free_node(pi, pi->sched_root);
        pi->sched_root = NULL;
    }
    qel_sched_index_destroy(pi);
    qel_mem_free(hw, buf);
    return ret;
}

void qel_sched_clear_port(struct qel_port_info *pi)
{
    if (pi == NULL || pi->port_state != 1) {
        return;
    }
    pi->port_state = 0;
    if (qel_lock_acquire(&pi->sched_lock)) {
        qel_sched_drop_rl_profiles(pi);
        qel_sched_free_node(pi, pi->sched_root);
        pi->sched_root = NULL;
        qel_sched_index_destroy(pi);
        qel_lock_release(&pi->sched_lock);
    }
    qel_lock_init(&pi->sched_lock);
}

void qel_sched_cleanup(struct qel_hw *hw)
{
    if (hw == NULL) {
        return;
    }
    qel_mem_free(hw, hw->layer_props);
    hw->layer_props = NULL;
    qel_sched_clear_port(hw->port_info);
    hw->sched_layers = 0;
    hw->sched_phys_layers = 0;
    hw->sched_flattened = 0;
    hw->sched_max_cgds = 0;
}
