/*
 * The transmit scheduler tree: the mirror of the port's tree, the element
 * commands, VSI subtrees and VSI groups.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

#define QEL_TC_BIT(tc) (1u << (tc))
#define QEL_TC_BITS 0xFFu

/* ---------------------------------------------------------------- elements */

void qel_sched_elem_pack(const struct qel_sched_elem *elem, uint8_t *out)
{
    qel_put_le32(&out[0], elem->parent_teid);
    qel_put_le32(&out[4], elem->node_teid);
    out[8] = elem->elem_type;
    out[9] = elem->valid_sections;
    out[10] = elem->generic;
    out[11] = elem->flags;
    qel_put_le16(&out[12], elem->cir_rl_id);
    qel_put_le16(&out[14], elem->cir_weight);
    qel_put_le16(&out[16], elem->eir_rl_id);
    qel_put_le16(&out[18], elem->eir_weight);
    qel_put_le16(&out[20], elem->srl_id);
    qel_put_le16(&out[22], elem->reserved);
}

void qel_sched_elem_unpack(const uint8_t *in, struct qel_sched_elem *elem)
{
    elem->parent_teid = qel_get_le32(&in[0]);
    elem->node_teid = qel_get_le32(&in[4]);
    elem->elem_type = in[8];
    elem->valid_sections = in[9];
    elem->generic = in[10];
    elem->flags = in[11];
    elem->cir_rl_id = qel_get_le16(&in[12]);
    elem->cir_weight = qel_get_le16(&in[14]);
    elem->eir_rl_id = qel_get_le16(&in[16]);
    elem->eir_weight = qel_get_le16(&in[18]);
    elem->srl_id = qel_get_le16(&in[20]);
    elem->reserved = qel_get_le16(&in[22]);
}

void qel_sched_elem_default(struct qel_sched_elem *elem, uint32_t parent, uint8_t type)
{
    qel_memset(elem, 0, sizeof(*elem));
    elem->parent_teid = parent;
    elem->elem_type = type;
    elem->valid_sections = QEL_SCHED_VALID_DEFAULT;
    elem->cir_rl_id = QEL_SCHED_DFLT_RL_PROF_ID;
    elem->cir_weight = QEL_SCHED_DFLT_BW_WEIGHT;
    elem->eir_rl_id = QEL_SCHED_DFLT_RL_PROF_ID;
    elem->eir_weight = QEL_SCHED_DFLT_BW_WEIGHT;
}

/* ---------------------------------------------------------------- layers */

uint8_t qel_sched_get_qgrp_layer(const struct qel_hw *hw)
{
    return hw->sched_layers >= 2 ? (uint8_t)(hw->sched_layers - 2) : 0;
}

uint8_t qel_sched_get_vsi_layer(const struct qel_hw *hw)
{
    if (hw->sched_layers >= 6 && hw->sched_layers - 4 > hw->sw_entry_layer) {
        return (uint8_t)(hw->sched_layers - 4);
    }
    return hw->sw_entry_layer;
}

uint8_t qel_sched_get_group_layer(const struct qel_hw *hw)
{
    if (hw->sched_layers >= 8 && hw->sched_layers - 6 > hw->sw_entry_layer) {
        return (uint8_t)(hw->sched_layers - 6);
    }
    return hw->sw_entry_layer;
}

/* ---------------------------------------------------------------- commands */

int qel_sched_elems_cmd(struct qel_hw *hw, uint16_t opcode, uint16_t count, void *buf, uint16_t size,
                        uint16_t *processed)
{
    struct qel_ctrlq_desc desc;
    int ret;

    if (hw == NULL || buf == NULL || size == 0) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, opcode);
    desc.flags |= QEL_DESC_FLAG_RD;
    qel_put_le16(&desc.params[0], count);
    ret = qel_aq_send_with_retry(hw, &desc, buf, size, NULL);
    if (processed != NULL) {
        *processed = ret == QEL_SUCCESS || ret == QEL_ERR_AQ_ERROR ? qel_get_le16(&desc.params[2]) : 0;
    }
    return ret;
}

int qel_aq_query_sched_elems(struct qel_hw *hw, uint16_t count, void *buf, uint16_t size, uint16_t *processed)
{
    return qel_sched_elems_cmd(hw, QEL_AQC_GET_SCHED_ELEMS, count, buf, size, processed);
}

int qel_sched_query_elem(struct qel_hw *hw, uint32_t node_teid, struct qel_sched_elem *elem)
{
    uint8_t buf[QEL_SCHED_ELEM_SIZE];
    uint16_t processed = 0;
    int ret;

    if (elem == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_memset(elem, 0, sizeof(*elem));
    elem->node_teid = node_teid;
    qel_sched_elem_pack(elem, buf);
    ret = qel_aq_query_sched_elems(hw, 1, buf, sizeof(buf), &processed);
    if (ret != QEL_SUCCESS || processed != 1) {
        qel_debug(hw, QEL_DBG_SCHED, "query of element 0x%08X: %d, %u answered", node_teid, ret, processed);
    }
    if (ret == QEL_SUCCESS) {
        qel_sched_elem_unpack(buf, elem);
    }
    return ret;
}

int qel_sched_cfg_elem(struct qel_hw *hw, const struct qel_sched_elem *elem)
{
    uint8_t buf[QEL_SCHED_ELEM_SIZE];
    uint16_t processed = 0;
    int ret;

    qel_sched_elem_pack(elem, buf);
    /* Parent, type and flags are reserved in this command. */
    qel_put_le32(&buf[0], 0);
    buf[8] = 0;
    buf[11] = 0;
    ret = qel_sched_elems_cmd(hw, QEL_AQC_CFG_SCHED_ELEMS, 1, buf, sizeof(buf), &processed);
    if (ret != QEL_SUCCESS || processed != 1) {
        qel_debug(hw, QEL_DBG_SCHED, "configuring element 0x%08X: %d, %u taken", elem->node_teid, ret, processed);
        return QEL_ERR_CFG;
    }
    return QEL_SUCCESS;
}

int qel_aq_get_dflt_topo(struct qel_hw *hw, uint8_t port, void *buf, uint16_t size, uint8_t *num_branches)
{
    struct qel_ctrlq_desc desc;
    int ret;

    if (hw == NULL || buf == NULL || num_branches == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_DFLT_TOPO);
    desc.params[0] = port;
    ret = qel_aq_send_with_retry(hw, &desc, buf, size, NULL);
    *num_branches = ret == QEL_SUCCESS ? desc.params[1] : 0;
    return ret;
}

static int qel_sched_delete_elems(struct qel_hw *hw, uint32_t parent, uint16_t count, const uint32_t *teids)
{
    const uint16_t size = (uint16_t)(QEL_SCHED_GROUP_HDR + 4u * count);
    uint8_t one[QEL_SCHED_GROUP_HDR + 4u];
    uint16_t processed = 0;
    uint8_t *buf = one;
    uint16_t i;
    int ret;

    if (count > 1) {
        buf = (uint8_t *)qel_mem_alloc(hw, size);
        if (buf == NULL) {
            return QEL_ERR_NO_MEMORY;
        }
    }
    qel_put_le32(&buf[0], parent);
    qel_put_le16(&buf[4], count);
    for (i = 0; i < count; i++) {
        qel_put_le32(&buf[QEL_SCHED_GROUP_HDR + 4u * i], teids[i]);
    }
    ret = qel_sched_elems_cmd(hw, QEL_AQC_DELETE_SCHED_ELEMS, 1, buf, size, &processed);
    if (ret != QEL_SUCCESS || processed != 1) {
        qel_debug(hw, QEL_DBG_SCHED, "deleting %u elements under 0x%08X: %d, %u groups processed", count, parent,
                  ret, processed);
    }
    if (buf != one) {
        qel_mem_free(hw, buf);
    }
    return ret;
}

int qel_sched_suspend_resume(struct qel_hw *hw, uint16_t count, const uint32_t *teids, bool suspend)
{
    const uint16_t size = (uint16_t)(4u * count);
    uint16_t processed = 0;
    uint8_t *buf;
    uint16_t i;
    int ret;

    if (hw == NULL || teids == NULL || count == 0) {
        return QEL_ERR_PARAM;
    }
    buf = (uint8_t *)qel_mem_alloc(hw, size);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    for (i = 0; i < count; i++) {
        qel_put_le32(&buf[4u * i], teids[i]);
    }
    ret = qel_sched_elems_cmd(hw, suspend ? QEL_AQC_SUSPEND_SCHED_ELEMS : QEL_AQC_RESUME_SCHED_ELEMS, count, buf,
                              size, &processed);
    if (ret != QEL_SUCCESS || processed != count) {
        qel_debug(hw, QEL_DBG_SCHED, "%s of %u elements: %d, %u processed", suspend ? "suspend" : "resume", count,
                  ret, processed);
    }
    qel_mem_free(hw, buf);
    return ret;
}

int qel_aq_query_sched_res(struct qel_hw *hw)
{
    struct qel_ctrlq_desc desc;
    uint8_t *buf;
    uint16_t layers;
    uint32_t i;
    int ret;

    if (hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (hw->layer_props != NULL) {
        return QEL_SUCCESS;
    }
    buf = (uint8_t *)qel_mem_alloc(hw, QEL_SCHED_RES_BUF_SIZE);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_QUERY_SCHED_RES);
    ret = qel_aq_send_with_retry(hw, &desc, buf, QEL_SCHED_RES_BUF_SIZE, NULL);
    if (ret != QEL_SUCCESS) {
        goto out;
    }
    /* The answer's layer count sizes everything the tree keeps per layer:
     * the buffer holds the records of nine layers, and so does the tree. */
    layers = qel_get_le16(&buf[2]);
    if (layers == 0 || layers > QEL_SCHED_MAX_LAYERS) {
        qel_debug(hw, QEL_DBG_SCHED, "scheduler resources: %u logical layers", layers);
        ret = QEL_ERR_CFG;
        goto out;
    }
    hw->layer_props = (struct qel_aqc_layer_props *)qel_mem_calloc(hw, QEL_SCHED_MAX_LAYERS,
                                                                    sizeof(*hw->layer_props));
    if (hw->layer_props == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto out;
    }
    hw->sched_phys_layers = (uint8_t)qel_get_le16(&buf[0]);
    hw->sched_layers = (uint8_t)layers;
    hw->sched_flattened = buf[4];
    hw->sched_max_cgds = buf[6];
    for (i = 0; i < layers; i++) {
        const uint8_t *rec = &buf[QEL_SCHED_RES_GENERAL + QEL_SCHED_RES_LAYER_SIZE * i];
        struct qel_aqc_layer_props *p = &hw->layer_props[i];
        qel_memcpy(p->raw, rec, QEL_SCHED_RES_LAYER_SIZE);
        p->max_sibl_grp_sz = qel_get_le16(&rec[10]);
        p->max_cir_rl_profiles = qel_get_le16(&rec[12]);
        p->max_eir_rl_profiles = qel_get_le16(&rec[14]);
        p->max_srl_profiles = qel_get_le16(&rec[16]);
    }
    for (i = 0; i < QEL_SCHED_MAX_LAYERS; i++) {
        hw->max_children[i] = i + 1 < layers ? hw->layer_props[i + 1].max_sibl_grp_sz : 0;
    }
out:
    qel_mem_free(hw, buf);
    return ret;
}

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

struct qel_sched_node *qel_sched_find_node_locked(struct qel_port_info *pi, uint32_t teid)
{
    struct qel_sched_node *node;

    if (pi == NULL || !qel_lock_acquire(&pi->sched_lock)) {
        return NULL;
    }
    node = qel_sched_find_node(pi->sched_root, teid);
    qel_lock_release(&pi->sched_lock);
    return node;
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
static bool qel_sched_in_subtree(const struct qel_sched_node *base, const struct qel_sched_node *node)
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

static void qel_sched_link_sibling(struct qel_port_info *pi, struct qel_sched_node *node)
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
    *link = node;
}

static void qel_sched_unlink_sibling(struct qel_port_info *pi, struct qel_sched_node *node)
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

static void qel_sched_remove_child(struct qel_sched_node *parent, const struct qel_sched_node *node)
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
    parent = qel_sched_find_node(pi->sched_root, elem->parent_teid);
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
    if (qel_sched_find_node(pi->sched_root, elem->node_teid) != NULL) {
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
            node = qel_sched_find_node(root, elem.node_teid);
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

static bool qel_list_ready(const struct qel_list_head *head)
{
    return head->next != NULL && head->prev != NULL;
}

static void qel_sched_free_group(struct qel_hw *hw, struct qel_sched_group_info *grp)
{
    while (qel_list_ready(&grp->vsi_list) && !qel_list_empty(&grp->vsi_list)) {
        struct qel_list_head *e = grp->vsi_list.next;
        qel_list_del(e);
        qel_mem_free(hw, e);
    }
    qel_list_del(&grp->list_entry);
    qel_mem_free(hw, grp);
}

void qel_sched_free_groups(struct qel_hw *hw)
{
    if (hw == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return;
    }
    while (!qel_list_empty(&hw->vsi_group_list)) {
        qel_sched_free_group(hw, (struct qel_sched_group_info *)hw->vsi_group_list.next);
    }
}

/* ---------------------------------------------------------------- adding nodes */

int qel_sched_add_elems(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                        uint8_t layer, uint16_t count, uint16_t *added, uint32_t *first_teid)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_elem elem;
    uint16_t processed = 0;
    uint32_t size;
    uint8_t *buf;
    uint16_t i;
    int ret = QEL_SUCCESS;

    *added = 0;
    size = QEL_SCHED_GROUP_HDR + QEL_SCHED_ELEM_SIZE * (uint32_t)count;
    if (count == 0 || size > 0xFFFFu) {
        return QEL_ERR_PARAM;
    }
    buf = (uint8_t *)qel_mem_alloc(hw, size);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    qel_put_le32(&buf[0], parent->element.node_teid);
    qel_put_le16(&buf[4], count);
    qel_sched_elem_default(&elem, parent->element.node_teid, QEL_SCHED_NODE_GENERIC);
    for (i = 0; i < count; i++) {
        qel_sched_elem_pack(&elem, &buf[QEL_SCHED_GROUP_HDR + QEL_SCHED_ELEM_SIZE * i]);
    }
    ret = qel_sched_elems_cmd(hw, QEL_AQC_ADD_SCHED_ELEMS, 1, buf, (uint16_t)size, &processed);
    if (ret != QEL_SUCCESS || processed != 1) {
        qel_debug(hw, QEL_DBG_SCHED, "adding %u elements under 0x%08X: %d, %u groups processed", count,
                  parent->element.node_teid, ret, processed);
        qel_mem_free(hw, buf);
        return QEL_ERR_CFG;
    }
    for (i = 0; i < count; i++) {
        struct qel_sched_node *node;

        qel_sched_elem_unpack(&buf[QEL_SCHED_GROUP_HDR + QEL_SCHED_ELEM_SIZE * i], &elem);
        elem.parent_teid = parent->element.node_teid;
        ret = qel_sched_add_node(pi, layer, &elem);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SCHED, "mirror node 0x%08X not added: %d", elem.node_teid, ret);
            break;
        }
        node = qel_sched_find_node(parent, elem.node_teid);
        if (node == NULL) {
            qel_debug(hw, QEL_DBG_SCHED, "node 0x%08X missing after its add", elem.node_teid);
            break;
        }
        node->tc = tc_node->tc;
        qel_sched_link_sibling(pi, node);
        if (i == 0) {
            *first_teid = elem.node_teid;
        }
        (*added)++;
    }
    /* The firmware keeps only what the mirror holds: the elements the
     * mirror could not take are deleted again (one by one: that needs no
     * memory). */
    for (; i < count; i++) {
        uint32_t teid = qel_get_le32(&buf[QEL_SCHED_GROUP_HDR + QEL_SCHED_ELEM_SIZE * i + 4u]);
        (void)qel_sched_delete_elems(hw, parent->element.node_teid, 1, &teid);
    }
    qel_mem_free(hw, buf);
    return ret;
}

int qel_sched_grow_layer(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                         uint8_t layer, uint16_t count, uint16_t *added, uint32_t *first_teid)
{
    struct qel_hw *hw = pi->hw;
    uint16_t wanted = count;

    *added = 0;
    while (*added < count) {
        uint16_t max;
        uint16_t n = 0;
        uint32_t teid = 0;
        int ret;

        if (parent == NULL || layer < hw->sw_entry_layer || parent->layer >= QEL_SCHED_MAX_LAYERS) {
            return QEL_ERR_PARAM;
        }
        max = hw->max_children[parent->layer];
        if ((uint32_t)parent->child_count + wanted > max) {
            if (parent == tc_node) {
                return QEL_ERR_CFG;
            }
            ret = QEL_ERR_MAX_LIMIT;
        } else {
            ret = qel_sched_add_elems(pi, tc_node, parent, layer, wanted, &n, &teid);
            if (ret == QEL_SUCCESS) {
                if (n == 0) {
                    return QEL_ERR_CFG;
                }
                if (*added == 0) {
                    *first_teid = teid;
                }
                *added = (uint16_t)(*added + n);
                if (*added > count) {
                    qel_debug(hw, QEL_DBG_SCHED, "layer %u: %u nodes added for %u", layer, *added, count);
                    return QEL_ERR_CFG;
                }
                if (*added == count) {
                    return QEL_SUCCESS;
                }
            }
        }
        if (ret != QEL_SUCCESS && ret != QEL_ERR_MAX_LIMIT) {
            return ret;
        }
        if (parent->child_count < max) {
            wanted = (uint16_t)(max - parent->child_count);
            if (wanted > count - *added) {
                wanted = (uint16_t)(count - *added);
            }
        } else {
            parent = parent->sibling;
            wanted = (uint16_t)(count - *added);
        }
    }
    return QEL_SUCCESS;
}

/* Adds num[l] nodes on each layer l from `from` to `to` under `parent`,
 * continuing under the first new node, or under the parent's first child
 * where none was needed; answers the node reached on the last layer. */
static int qel_sched_add_path(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                              uint8_t from, uint8_t to, const uint16_t *num, struct qel_sched_node **last)
{
    uint8_t l;

    *last = NULL;
    for (l = from; l <= to && l < QEL_SCHED_MAX_LAYERS; l++) {
        uint16_t added = 0;
        uint32_t first = 0;
        int ret;

        if (parent == NULL) {
            return QEL_ERR_CFG;
        }
        ret = qel_sched_grow_layer(pi, tc_node, parent, l, num[l], &added, &first);
        if (ret != QEL_SUCCESS || added != num[l]) {
            return QEL_ERR_CFG;
        }
        if (num[l] != 0) {
            parent = qel_sched_find_node(tc_node, first);
        } else {
            parent = parent->child_count != 0 ? parent->children[0] : NULL;
        }
    }
    if (parent == NULL) {
        return QEL_ERR_CFG;
    }
    *last = parent;
    return QEL_SUCCESS;
}

/* True when some node of the TC at the layer has a free child slot. */
static bool qel_sched_layer_has_room(struct qel_port_info *pi, uint8_t tc, uint8_t layer)
{
    const struct qel_sched_node *node = pi->sib_head[tc][layer];

    for (; node != NULL; node = node->sibling) {
        if (node->child_count < pi->hw->max_children[layer]) {
            return true;
        }
    }
    return false;
}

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
    ret = qel_sched_add_path(pi, tc_node, tc_node, hw->sw_entry_layer, vsil, num, &vsi_node);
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
    for (l = (uint8_t)(vsil + 1u); l <= qgl; l++) {
        const struct qel_sched_node *n;
        for (n = pi->sib_head[tc][l]; n != NULL; n = n->sibling) {
            if (n->owner == owner && qel_sched_in_subtree(vsi_node, n) && have[l] < 0xFFFFu) {
                have[l]++;
            }
        }
        need[l] = need[l] > have[l] ? (uint16_t)(need[l] - have[l]) : 0;
    }
    for (l = (uint8_t)(vsil + 1u); l <= qgl; l++) {
        uint16_t added = 0;
        uint32_t first = 0;

        if (parent == NULL) {
            return QEL_ERR_CFG;
        }
        ret = qel_sched_grow_layer(pi, tc_node, parent, l, need[l], &added, &first);
        if (ret != QEL_SUCCESS || added != need[l]) {
            return QEL_ERR_CFG;
        }
        if (need[l] != 0) {
            struct qel_sched_node *node = qel_sched_find_node(tc_node, first);
            uint16_t i;
            parent = node;
            for (i = 0; i < need[l] && node != NULL; i++, node = node->sibling) {
                node->owner = owner;
            }
        } else {
            parent = parent->child_count != 0 ? parent->children[0] : NULL;
        }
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

struct qel_sched_node *qel_sched_find_queue_parent(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc,
                                                   uint8_t owner)
{
    struct qel_sched_node *vsi_node;
    struct qel_sched_node *node;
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
    for (node = pi->sib_head[tc][qgl]; node != NULL; node = node->sibling) {
        if (!qel_sched_in_subtree(vsi_node, node) || node->owner != owner) {
            continue;
        }
        if (best == NULL) {
            if (node->child_count >= max) {
                continue;
            }
            best = node;
        } else if (node->child_count < best->child_count) {
            best = node;
        }
        if (best->child_count == 0) {
            break;
        }
    }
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

static void qel_sched_drop_group_entry(struct qel_hw *hw, uint16_t vsi_handle);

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

/* ---------------------------------------------------------------- VSI groups */

struct qel_sched_group_info *qel_sched_find_group(struct qel_hw *hw, uint32_t group_id)
{
    struct qel_list_head *e;

    if (hw == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return NULL;
    }
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        if (grp->group_id == group_id) {
            return grp;
        }
    }
    return NULL;
}

static struct qel_sched_group_vsi *qel_sched_find_group_vsi(struct qel_sched_group_info *grp, uint16_t vsi_handle)
{
    struct qel_list_head *e;

    for (e = grp->vsi_list.next; e != &grp->vsi_list; e = e->next) {
        struct qel_sched_group_vsi *v = (struct qel_sched_group_vsi *)e;
        if (v->vsi_handle == vsi_handle) {
            return v;
        }
    }
    return NULL;
}

/* The group record that lists the VSI, and its entry there. */
static struct qel_sched_group_info *qel_sched_group_of_vsi(struct qel_hw *hw, uint16_t vsi_handle,
                                                           struct qel_sched_group_vsi **entry)
{
    struct qel_list_head *e;

    *entry = NULL;
    if (!qel_list_ready(&hw->vsi_group_list)) {
        return NULL;
    }
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        *entry = qel_sched_find_group_vsi(grp, vsi_handle);
        if (*entry != NULL) {
            return grp;
        }
    }
    return NULL;
}

static void qel_sched_drop_group_entry(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_sched_group_vsi *entry;

    if (qel_sched_group_of_vsi(hw, vsi_handle, &entry) != NULL) {
        qel_list_del(&entry->list_entry);
        qel_mem_free(hw, entry);
    }
}

struct qel_sched_node *qel_sched_get_group_node(struct qel_port_info *pi, struct qel_sched_node *tc_node,
                                                uint32_t group_id)
{
    struct qel_sched_node *node;

    if (pi == NULL || tc_node == NULL || tc_node->tc >= QEL_SCHED_MAX_TC) {
        return NULL;
    }
    for (node = pi->sib_head[tc_node->tc][qel_sched_get_group_layer(pi->hw)]; node != NULL; node = node->sibling) {
        if (node->group_id == group_id) {
            return node;
        }
    }
    return NULL;
}

static int qel_sched_group_add_tc(struct qel_port_info *pi, uint32_t group_id, uint8_t tc)
{
    struct qel_hw *hw = pi->hw;
    const uint8_t gl = qel_sched_get_group_layer(hw);
    uint16_t num[QEL_SCHED_MAX_LAYERS] = {0};
    struct qel_sched_node *tc_node = qel_sched_get_tc_node(pi, tc);
    struct qel_sched_node *gnode;
    int l;
    int ret;

    if (tc_node == NULL) {
        return QEL_ERR_CFG;
    }
    if (qel_sched_get_group_node(pi, tc_node, group_id) != NULL) {
        return QEL_SUCCESS;
    }
    if (gl >= QEL_SCHED_MAX_LAYERS || hw->sw_entry_layer == 0) {
        return QEL_ERR_CFG;
    }
    num[gl] = 1;
    for (l = gl - 1; l >= hw->sw_entry_layer; l--) {
        if (!qel_sched_layer_has_room(pi, tc, (uint8_t)l)) {
            num[l] = 1;
        }
    }
    ret = qel_sched_add_path(pi, tc_node, tc_node, hw->sw_entry_layer, gl, num, &gnode);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    gnode->group_id = group_id;
    return QEL_SUCCESS;
}

static bool qel_sched_has_vsi_below(const struct qel_sched_node *node, uint8_t vsil)
{
    uint16_t i;

    for (i = 0; i < node->child_count; i++) {
        const struct qel_sched_node *c = node->children[i];
        if (c->layer == vsil || (c->layer < vsil && qel_sched_has_vsi_below(c, vsil))) {
            return true;
        }
    }
    return false;
}

static int qel_sched_group_remove_tc(struct qel_port_info *pi, struct qel_sched_group_info *grp, uint8_t tc,
                                     bool whole_group)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_node *tc_node;
    struct qel_sched_node *gnode;
    struct qel_list_head *e;
    int ret;

    if ((grp->tc_bitmap & QEL_TC_BIT(tc)) == 0) {
        return QEL_SUCCESS;
    }
    e = grp->vsi_list.next;
    while (e != &grp->vsi_list) {
        struct qel_sched_group_vsi *v = (struct qel_sched_group_vsi *)e;
        e = e->next;
        if ((v->tc_bitmap & QEL_TC_BIT(tc)) == 0) {
            continue;
        }
        ret = qel_sched_move_node(pi, tc, QEL_SCHED_DFLT_GROUP_ID, v->vsi_handle);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        v->tc_bitmap &= ~QEL_TC_BIT(tc);
        if (whole_group && v->tc_bitmap == 0) {
            qel_list_del(&v->list_entry);
            qel_mem_free(hw, v);
        }
    }
    tc_node = qel_sched_get_tc_node(pi, tc);
    if (tc_node == NULL) {
        return QEL_ERR_CFG;
    }
    gnode = qel_sched_get_group_node(pi, tc_node, grp->group_id);
    if (gnode == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    if (qel_sched_has_vsi_below(gnode, qel_sched_get_vsi_layer(hw))) {
        return QEL_ERR_IN_USE;
    }
    while (gnode->parent != NULL && gnode->parent->layer >= hw->sw_entry_layer &&
           gnode->parent->element.elem_type != QEL_SCHED_NODE_TC && gnode->parent->child_count == 1) {
        gnode = gnode->parent;
    }
    qel_sched_free_node(pi, gnode);
    grp->tc_bitmap &= ~QEL_TC_BIT(tc);
    return QEL_SUCCESS;
}

static int qel_sched_group_set_tcs(struct qel_port_info *pi, uint32_t group_id, uint32_t group_type,
                                   uint32_t tc_bitmap)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_group_info *grp = qel_sched_find_group(hw, group_id);
    uint8_t tc;

    if (!qel_list_ready(&hw->vsi_group_list)) {
        return QEL_ERR_NOT_READY;
    }
    if (grp == NULL) {
        grp = (struct qel_sched_group_info *)qel_mem_alloc(hw, sizeof(*grp));
        if (grp == NULL) {
            return QEL_ERR_NO_MEMORY;
        }
        qel_list_init(&grp->vsi_list);
        grp->group_id = group_id;
        grp->group_type = group_type;
        qel_list_add_tail(&grp->list_entry, &hw->vsi_group_list);
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        int ret = QEL_SUCCESS;
        if ((tc_bitmap & QEL_TC_BIT(tc)) != 0) {
            if ((grp->tc_bitmap & QEL_TC_BIT(tc)) == 0) {
                ret = qel_sched_group_add_tc(pi, group_id, tc);
                if (ret == QEL_SUCCESS) {
                    grp->tc_bitmap |= QEL_TC_BIT(tc);
                }
            }
        } else {
            ret = qel_sched_group_remove_tc(pi, grp, tc, false);
        }
        if (ret != QEL_SUCCESS) {
            return ret;
        }
    }
    return QEL_SUCCESS;
}

int qel_sched_cfg_group(struct qel_port_info *pi, uint32_t group_id, uint32_t group_type, uint32_t tc_bitmap)
{
    struct qel_sched_group_info *grp;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    ret = qel_sched_group_set_tcs(pi, group_id, group_type, tc_bitmap);
    grp = qel_sched_find_group(pi->hw, group_id);
    if (grp != NULL) {
        grp->replay_tc_bitmap = tc_bitmap;
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

int qel_sched_move_node(struct qel_port_info *pi, uint8_t tc, uint32_t group_id, uint16_t vsi_handle)
{
    struct qel_hw *hw = pi->hw;
    const uint8_t gl = qel_sched_get_group_layer(hw);
    const uint8_t vsil = qel_sched_get_vsi_layer(hw);
    struct qel_sched_node *tc_node = qel_sched_get_tc_node(pi, tc);
    struct qel_sched_node *gnode;
    struct qel_sched_node *vsi_node;
    struct qel_sched_node *parent = NULL;
    struct qel_sched_node *added_top = NULL;
    struct qel_sched_node *old_parent;
    uint8_t buf[QEL_SCHED_MOVE_HDR + 4];
    uint16_t processed = 0;
    int ret;

    if (tc_node == NULL) {
        return QEL_ERR_CFG;
    }
    gnode = qel_sched_get_group_node(pi, tc_node, group_id);
    vsi_node = qel_sched_get_vsi_node(pi, tc_node, vsi_handle);
    if (gnode == NULL || vsi_node == NULL) {
        return QEL_ERR_DOES_NOT_EXIST;
    }
    if (qel_sched_in_subtree(gnode, vsi_node)) {
        return QEL_SUCCESS;
    }
    if (vsil == 0 || vsil <= gl || vsil >= QEL_SCHED_MAX_LAYERS) {
        return QEL_ERR_CFG;
    }
    if ((uint8_t)(vsil - 1u) == gl) {
        parent = gnode;
    } else {
        struct qel_sched_node *n;
        for (n = pi->sib_head[tc][vsil - 1u]; n != NULL; n = n->sibling) {
            if (qel_sched_in_subtree(gnode, n) && n->child_count < hw->max_children[n->layer]) {
                parent = n;
                break;
            }
        }
        if (parent == NULL && gnode->child_count >= hw->max_children[gl]) {
            return QEL_ERR_AQ_FULL;
        }
        if (parent == NULL) {
            uint16_t num[QEL_SCHED_MAX_LAYERS] = {0};
            uint8_t l;
            for (l = (uint8_t)(gl + 1u); l < vsil; l++) {
                num[l] = 1;
            }
            ret = qel_sched_add_path(pi, tc_node, gnode, (uint8_t)(gl + 1u), (uint8_t)(vsil - 1u), num, &parent);
            if (gnode->child_count != 0) {
                added_top = gnode->children[gnode->child_count - 1u];
            }
            if (ret != QEL_SUCCESS) {
                if (added_top != NULL && !qel_sched_has_vsi_below(added_top, vsil)) {
                    qel_sched_free_node(pi, added_top);
                }
                return QEL_ERR_CFG;
            }
        }
    }
    if ((uint32_t)parent->child_count + 1u > hw->max_children[parent->layer]) {
        return QEL_ERR_AQ_FULL;
    }
    old_parent = vsi_node->parent;
    qel_put_le32(&buf[0], old_parent->element.node_teid);
    qel_put_le32(&buf[4], parent->element.node_teid);
    qel_put_le16(&buf[8], 1);
    qel_put_le16(&buf[10], 0);
    qel_put_le32(&buf[QEL_SCHED_MOVE_HDR], vsi_node->element.node_teid);
    ret = qel_sched_elems_cmd(hw, QEL_AQC_MOVE_SCHED_ELEMS, 1, buf, sizeof(buf), &processed);
    if (ret != QEL_SUCCESS) {
        /* The firmware refused: the mirror stays where the firmware keeps
         * the node, and what was added for the move goes again. */
        qel_debug(hw, QEL_DBG_SCHED, "moving VSI %u to group %u in TC %u: %d, %u processed", vsi_handle, group_id,
                  tc, ret, processed);
        if (added_top != NULL) {
            qel_sched_free_node(pi, added_top);
        }
        return processed != 1 ? QEL_ERR_CFG : ret;
    }
    qel_sched_remove_child(old_parent, vsi_node);
    parent->children[parent->child_count++] = vsi_node;
    vsi_node->parent = parent;
    vsi_node->element.parent_teid = parent->element.node_teid;
    return QEL_SUCCESS;
}

static int qel_sched_group_move_vsi(struct qel_port_info *pi, uint32_t group_id, uint16_t vsi_handle,
                                    uint32_t tc_bitmap, struct qel_sched_group_vsi **entry_out)
{
    struct qel_hw *hw = pi->hw;
    struct qel_sched_group_info *grp = qel_sched_find_group(hw, group_id);
    struct qel_sched_group_vsi *old_entry = NULL;
    struct qel_sched_group_vsi *entry;
    struct qel_sched_group_info *old_grp;
    bool created = false;
    uint8_t tc;
    int ret = QEL_SUCCESS;

    *entry_out = NULL;
    if (!qel_is_vsi_valid(hw, vsi_handle) || grp == NULL) {
        return QEL_ERR_PARAM;
    }
    old_grp = qel_sched_group_of_vsi(hw, vsi_handle, &old_entry);
    if (old_grp == grp) {
        old_entry = NULL;
    }
    entry = qel_sched_find_group_vsi(grp, vsi_handle);
    if (entry == NULL) {
        entry = (struct qel_sched_group_vsi *)qel_mem_alloc(hw, sizeof(*entry));
        if (entry == NULL) {
            return QEL_ERR_PARAM;
        }
        entry->vsi_handle = vsi_handle;
        qel_list_add_tail(&entry->list_entry, &grp->vsi_list);
        created = true;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        if ((tc_bitmap & QEL_TC_BIT(tc)) == 0) {
            continue;
        }
        ret = qel_sched_move_node(pi, tc, group_id, vsi_handle);
        if (ret != QEL_SUCCESS) {
            break;
        }
        entry->tc_bitmap |= QEL_TC_BIT(tc);
        if (old_entry != NULL) {
            old_entry->tc_bitmap &= ~QEL_TC_BIT(tc);
            if (old_entry->tc_bitmap == 0) {
                qel_list_del(&old_entry->list_entry);
                qel_mem_free(hw, old_entry);
                old_entry = NULL;
            }
        }
    }
    if (ret != QEL_SUCCESS && created && entry->tc_bitmap == 0) {
        qel_list_del(&entry->list_entry);
        qel_mem_free(hw, entry);
        entry = NULL;
    }
    *entry_out = entry;
    return ret;
}

int qel_sched_move_vsi_to_group(struct qel_port_info *pi, uint32_t group_id, uint16_t vsi_handle,
                                uint32_t tc_bitmap)
{
    struct qel_sched_group_vsi *entry;
    int ret;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    ret = qel_sched_group_move_vsi(pi, group_id, vsi_handle, tc_bitmap, &entry);
    if (entry != NULL) {
        entry->replay_tc_bitmap = tc_bitmap;
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

int qel_sched_rm_group(struct qel_port_info *pi, uint32_t group_id)
{
    struct qel_sched_group_info *grp;
    uint8_t tc;
    int ret = QEL_SUCCESS;

    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    grp = qel_sched_find_group(pi->hw, group_id);
    if (grp == NULL) {
        ret = QEL_ERR_DOES_NOT_EXIST;
        goto out;
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        ret = qel_sched_group_remove_tc(pi, grp, tc, true);
        if (ret != QEL_SUCCESS) {
            goto out;
        }
    }
    if ((grp->tc_bitmap & QEL_TC_BITS) != 0) {
        ret = QEL_ERR_IN_USE;
        goto out;
    }
    qel_sched_free_group(pi->hw, grp);
    qel_sched_purge_rl_profiles(pi->hw);
out:
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* ---------------------------------------------------------------- replay */

void qel_sched_clear_group_vsi_tcs(struct qel_hw *hw)
{
    struct qel_list_head *e;

    if (hw == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return;
    }
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        struct qel_list_head *v;
        /* The group's nodes went with the reset as well: its TCs are added
         * again by the replay. */
        grp->tc_bitmap = 0;
        for (v = grp->vsi_list.next; v != &grp->vsi_list; v = v->next) {
            ((struct qel_sched_group_vsi *)v)->tc_bitmap = 0;
        }
    }
}

/* The TCs of a bitmap that have a TC node. */
static uint32_t qel_sched_tcs_present(struct qel_port_info *pi, uint32_t tc_bitmap)
{
    uint32_t present = 0;
    uint8_t tc;

    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        if ((tc_bitmap & QEL_TC_BIT(tc)) != 0 && qel_sched_get_tc_node(pi, tc) != NULL) {
            present |= QEL_TC_BIT(tc);
        }
    }
    return present;
}

int qel_sched_replay_vsi_group(struct qel_hw *hw, uint16_t vsi_handle)
{
    struct qel_port_info *pi;
    struct qel_sched_group_info *grp;
    struct qel_sched_group_vsi *entry;
    struct qel_sched_group_vsi *moved;
    uint32_t bitmap;
    int ret;

    if (hw == NULL || hw->port_info == NULL) {
        return QEL_ERR_PARAM;
    }
    pi = hw->port_info;
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    grp = qel_sched_group_of_vsi(hw, vsi_handle, &entry);
    if (grp == NULL) {
        ret = QEL_SUCCESS;
        goto out;
    }
    ret = qel_sched_group_set_tcs(pi, grp->group_id, QEL_SCHED_GROUP_TYPE_QUEUE,
                                  qel_sched_tcs_present(pi, grp->replay_tc_bitmap));
    if (ret == QEL_SUCCESS) {
        ret = qel_sched_replay_group_bw(hw, grp);
    }
    if (ret == QEL_SUCCESS) {
        uint8_t tc;
        /* Only the TCs in which the VSI has its node again: the others
         * join the group when their queues are configured. */
        bitmap = qel_sched_tcs_present(pi, entry->replay_tc_bitmap);
        for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
            if (qel_sched_get_vsi_node(pi, qel_sched_get_tc_node(pi, tc), vsi_handle) == NULL) {
                bitmap &= ~QEL_TC_BIT(tc);
            }
        }
        ret = qel_sched_group_move_vsi(pi, grp->group_id, vsi_handle, bitmap, &moved);
        if (ret == QEL_SUCCESS) {
            ret = qel_sched_replay_vsi_bw(hw, vsi_handle, bitmap);
        }
    }
out:
    qel_lock_release(&pi->sched_lock);
    return ret;
}

void qel_sched_replay_groups(struct qel_hw *hw)
{
    struct qel_port_info *pi;
    struct qel_list_head *e;

    if (hw == NULL || hw->port_info == NULL || !qel_list_ready(&hw->vsi_group_list)) {
        return;
    }
    pi = hw->port_info;
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return;
    }
    for (e = hw->vsi_group_list.next; e != &hw->vsi_group_list; e = e->next) {
        struct qel_sched_group_info *grp = (struct qel_sched_group_info *)e;
        int ret;

        if (((grp->tc_bitmap ^ grp->replay_tc_bitmap) & QEL_TC_BITS) == 0) {
            continue;
        }
        ret = qel_sched_group_set_tcs(pi, grp->group_id, QEL_SCHED_GROUP_TYPE_QUEUE,
                                      qel_sched_tcs_present(pi, grp->replay_tc_bitmap));
        if (ret == QEL_SUCCESS) {
            ret = qel_sched_replay_group_bw(hw, grp);
        }
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SCHED, "replay of group %u: %d", grp->group_id, ret);
        }
    }
    qel_lock_release(&pi->sched_lock);
}

/* ---------------------------------------------------------------- the port's ETS view */

int qel_aq_port_ets_query(struct qel_port_info *pi, void *buf, uint16_t size, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    if (pi == NULL || pi->hw == NULL || pi->sched_root == NULL || buf == NULL || size < QEL_SCHED_ETS_BUF_SIZE) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_QUERY_PORT_ETS);
    qel_put_le32(&desc.params[0], pi->sched_root->element.node_teid);
    return qel_aq_send_with_retry(pi->hw, &desc, buf, size, cd);
}

int qel_map_port_tc_nodes(struct qel_port_info *pi, const uint8_t *answer)
{
    struct qel_sched_node *root;
    uint16_t i;
    uint8_t tc;

    if (pi == NULL || answer == NULL || pi->sched_root == NULL) {
        return QEL_ERR_PARAM;
    }
    root = pi->sched_root;
    for (i = 0; i < root->child_count; i++) {
        bool named = false;
        for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
            if (qel_get_le32(&answer[QEL_SCHED_ETS_TC_TEIDS + 4u * tc]) == root->children[i]->element.node_teid) {
                named = true;
            }
        }
        if (!named) {
            root->children[i]->in_use = 0;
        }
    }
    for (tc = 0; tc < QEL_SCHED_MAX_TC; tc++) {
        const uint32_t teid = qel_get_le32(&answer[QEL_SCHED_ETS_TC_TEIDS + 4u * tc]);
        struct qel_sched_node *node = NULL;
        int ret;

        if (teid == QEL_SCHED_INVAL_TEID) {
            continue;
        }
        for (i = 0; i < root->child_count; i++) {
            if (root->children[i]->element.node_teid == teid) {
                node = root->children[i];
                break;
            }
        }
        if (node == NULL) {
            struct qel_sched_elem elem;
            ret = qel_sched_query_elem(pi->hw, teid, &elem);
            if (ret == QEL_SUCCESS) {
                elem.parent_teid = root->element.node_teid;
                ret = qel_sched_add_node(pi, 1, &elem);
            }
            if (ret != QEL_SUCCESS) {
                return ret;
            }
            node = root->children[root->child_count - 1u];
        }
        if (node->tc != tc) {
            qel_sched_unlink_sibling(pi, node);
            node->tc = tc;
            qel_sched_link_sibling(pi, node);
        }
        node->in_use = 1;
    }
    return QEL_SUCCESS;
}

int qel_query_port_ets(struct qel_port_info *pi, void *buf, uint16_t size, struct qel_ctrlq_cmd_details *cd)
{
    int ret;

    if (pi == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_IN_USE;
    }
    ret = qel_aq_port_ets_query(pi, buf, size, cd);
    if (ret == QEL_SUCCESS) {
        ret = qel_map_port_tc_nodes(pi, (const uint8_t *)buf);
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}
