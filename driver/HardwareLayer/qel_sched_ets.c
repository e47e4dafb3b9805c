/*
 * The port's ETS view: the firmware's TC nodes mapped onto the mirror.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_priv.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

/* ---------------------------------------------------------------- the port's ETS view */

int qel_aq_port_ets_query(struct qel_port_info *pi, void *buf, uint16_t size, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    /* The caller's buffer must hold the full answer, as qel_map_port_tc_nodes reads the TC ids
       from it without a length of its own. */
    if (pi == NULL || pi->hw == NULL || pi->sched_root == NULL || buf == NULL || size < QEL_SCHED_ETS_BUF_SIZE) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_QUERY_PORT_ETS);
    qel_put_le32(&desc.params[0], pi->sched_root->element.node_teid);
    /* The TC node ids are bytes 32-63: an answer that ends before them
     * names no TC node. */
    return qel_aq_send_for_answer(pi->hw, &desc, buf, size, QEL_SCHED_ETS_BUF_SIZE, cd);
}

/* Brings the root's children in line with the answer's node ids, one 4-byte id per TC. If the root
   has nodes A and B and the answer names only B, for TC 0, A stays in the mirror with in_use
   cleared, and B is put in TC 0 and marked in use. An error returns at once and leaves the TCs
   handled before it mapped. */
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

        /* This id marks a TC without a node. */
        if (teid == QEL_SCHED_INVAL_TEID) {
            continue;
        }
        for (i = 0; i < root->child_count; i++) {
            if (root->children[i]->element.node_teid == teid) {
                node = root->children[i];
                break;
            }
        }
        /* The firmware has a TC node the mirror lacks. Its element is queried and added on layer 1
           under the root. */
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
            /* The add appends to the root's children, so the new node is the last one. */
            node = root->children[root->child_count - 1u];
        }
        if (node->tc != tc) {
            /* The chains are kept per TC: the node has to leave the old one while tc still names
               it, and join the new one after the change. */
            qel_sched_unlink_sibling(pi, node);
            node->tc = tc;
            qel_sched_link_sibling(pi, node);
        }
        node->in_use = 1;
    }
    return QEL_SUCCESS;
}

/* Query and mapping run under one hold of sched_lock, so the tree cannot change between the answer
   and its use by others that take the lock. The mapping runs only after a successful query. */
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
