/*
 * Adding scheduler nodes: one command under one parent, a layer with
 * spill-over to the parent's siblings, and a path of layers.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_priv.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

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
    /* The command carries its length in 16 bits, so a group whose header and elements exceed
       0xFFFF bytes is refused before anything is allocated. */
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
    /* One buffer serves both ways: it goes out with default elements and is read again below for
       the node ids in the answer. All elements share one parent and so form one group, which is
       why exactly one processed group counts as success. */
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
        /* The parent id comes from the mirror, not from the answer, so the new node is hung under
           the parent this call was given. */
        elem.parent_teid = parent->element.node_teid;
        ret = qel_sched_add_node(pi, layer, &elem);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SCHED, "mirror node 0x%08X not added: %d", elem.node_teid, ret);
            /* Leaving the loop here keeps i at the element that failed, so the delete loop below
               starts with that one and runs through the rest. */
            break;
        }
        node = qel_sched_lookup(pi, elem.node_teid);
        if (node == NULL || node->parent != parent) {
            qel_debug(hw, QEL_DBG_SCHED, "node 0x%08X missing after its add", elem.node_teid);
            break;
        }
        /* The sibling chains are kept per TC and layer, so the TC has to be set before the node is
           linked. */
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
        /* These elements may not have been unpacked, so the node id is read straight from the
           answer, 4 bytes into each element. */
        uint32_t teid = qel_get_le32(&buf[QEL_SCHED_GROUP_HDR + QEL_SCHED_ELEM_SIZE * i + 4u]);
        (void)qel_sched_delete_elems(hw, parent->element.node_teid, 1, &teid);
    }
    qel_mem_free(hw, buf);
    return ret;
}

/* The node of the VSI layer above `node`, or null when `node` is above
 * the VSI layer. */
static struct qel_sched_node *qel_sched_vsi_above(struct qel_port_info *pi, struct qel_sched_node *node)
{
    const uint8_t vsil = qel_sched_get_vsi_layer(pi->hw);

    while (node != NULL && node->layer > vsil) {
        node = node->parent;
    }
    /* Null tells the caller that no VSI restricts the spill-over; a node on the VSI layer itself
       yields that node. */
    return node != NULL && node->layer == vsil ? node : NULL;
}

/* The next parent a full one spills over to: its next sibling; below the
 * VSI layer only one inside the same VSI's subtree, since the nodes there
 * go with their VSI. */
static struct qel_sched_node *qel_sched_next_parent(struct qel_sched_node *parent, const struct qel_sched_node *vsi)
{
    struct qel_sched_node *next = parent->sibling;

    /* Without a VSI the direct sibling is taken even if it is full; the caller checks the room.
       The result is null when the chain ends. */
    while (vsi != NULL && next != NULL && !qel_sched_in_subtree(vsi, next)) {
        next = next->sibling;
    }
    return next;
}

/* Adds count nodes on one layer, filling parent first and then its siblings. With a limit of 8
   children, 5 present and 6 wanted, the first round adds nothing and cuts wanted to 3, the second
   adds those 3, and the third moves to the next sibling for the other 3. A count of 0 succeeds at
   once and leaves first_teid unset. Nodes added before a failure stay; qel_sched_add_path removes
   them. */
int qel_sched_grow_layer(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                         uint8_t layer, uint16_t count, uint16_t *added, uint32_t *first_teid)
{
    struct qel_hw *hw = pi->hw;
    const struct qel_sched_node *vsi = qel_sched_vsi_above(pi, parent);
    uint16_t wanted = count;

    *added = 0;
    while (*added < count) {
        uint16_t max;
        uint16_t n = 0;
        uint32_t teid = 0;
        int ret;

        /* The parent becomes null when the sibling chain runs out, so a layer without enough free
           slots ends here. */
        if (parent == NULL || layer < hw->sw_entry_layer || parent->layer >= QEL_SCHED_MAX_LAYERS) {
            return QEL_ERR_PARAM;
        }
        max = hw->max_children[parent->layer];
        if ((uint32_t)parent->child_count + wanted > max) {
            /* A TC node does not spill over: its siblings would belong to other traffic classes. */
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
                /* Only the first batch sets the id. Later batches may sit under other parents. */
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
        /* Reached after a request that was too large and after a partial add. The next request is
           the smaller of the parent's free slots and what is still missing, so it fits this
           parent. */
        if (parent->child_count < max) {
            wanted = (uint16_t)(max - parent->child_count);
            if (wanted > count - *added) {
                wanted = (uint16_t)(count - *added);
            }
        } else {
            parent = qel_sched_next_parent(parent, vsi);
            wanted = (uint16_t)(count - *added);
        }
    }
    return QEL_SUCCESS;
}

/* Frees what an add left on the layers from `from` to `to`: the nodes of
 * each chain after the node that ended it before (tails[l]). */
static void qel_sched_undo_path(struct qel_port_info *pi, uint8_t tc, uint8_t from, uint8_t to,
                                struct qel_sched_node *const *tails)
{
    uint8_t l;

    /* This relies on new nodes being linked at the end of their chain. A null tail means the chain
       was empty before, so all of it is new. */
    for (l = from; l <= to && l < QEL_SCHED_MAX_LAYERS; l++) {
        struct qel_sched_node *node = tails[l] != NULL ? tails[l]->sibling : pi->sib_head[tc][l];
        while (node != NULL) {
            /* The link is read before the node is freed. */
            struct qel_sched_node *next = node->sibling;
            qel_sched_free_node(pi, node);
            node = next;
        }
    }
}

/* Builds layers from to to, top down, with num indexed by the absolute layer number. Each layer's
   first new node becomes the parent for the next one, and the last such node is returned in last.
   The path is added whole or not at all: a failure on any layer takes back the nodes of the
   earlier ones. */
int qel_sched_add_path(struct qel_port_info *pi, struct qel_sched_node *tc_node, struct qel_sched_node *parent,
                       uint8_t from, uint8_t to, const uint16_t *num, uint8_t owner, struct qel_sched_node **last)
{
    struct qel_sched_node *tails[QEL_SCHED_MAX_LAYERS] = {0};
    const uint8_t tc = tc_node->tc;
    uint8_t l;

    *last = NULL;
    if (tc >= QEL_SCHED_MAX_TC) {
        return QEL_ERR_CFG;
    }
    /* The tails of all layers are taken before the first add, since the undo covers the whole
       range. A layer that was not reached then has nothing after its tail. */
    for (l = from; l <= to && l < QEL_SCHED_MAX_LAYERS; l++) {
        tails[l] = qel_sched_chain_tail(pi, tc, l);
    }
    for (l = from; l <= to && l < QEL_SCHED_MAX_LAYERS; l++) {
        uint16_t added = 0;
        uint32_t first = 0;
        int ret = QEL_ERR_CFG;

        if (parent != NULL) {
            ret = qel_sched_grow_layer(pi, tc_node, parent, l, num[l], &added, &first);
        }
        if (parent == NULL || ret != QEL_SUCCESS || added != num[l]) {
            qel_sched_undo_path(pi, tc, from, to, tails);
            return QEL_ERR_CFG;
        }
        if (num[l] != 0) {
            /* The first new node is looked up behind the old tail and not among the parent's
               children, because spill-over may have put it under a sibling. The walk to the
               chain's end marks the owner on all nodes added to this layer. */
            struct qel_sched_node *node = tails[l] != NULL ? tails[l]->sibling : pi->sib_head[tc][l];
            parent = node;
            for (; node != NULL; node = node->sibling) {
                node->owner = owner;
            }
        } else {
            /* Nothing is added on this layer, so the path goes down through the first existing
               child. If there is none, the next layer fails on the null parent. */
            parent = parent->child_count != 0 ? parent->children[0] : NULL;
        }
    }
    *last = parent;
    return QEL_SUCCESS;
}

/* True when some node of the TC at the layer has a free child slot. */
bool qel_sched_layer_has_room(struct qel_port_info *pi, uint8_t tc, uint8_t layer)
{
    const struct qel_sched_node *node = pi->sib_head[tc][layer];

    for (; node != NULL; node = node->sibling) {
        if (node->child_count < pi->hw->max_children[layer]) {
            return true;
        }
    }
    return false;
}
