/*
 * Transmit queues and RDMA queue sets.
 */
#include "qel_txq.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

/* port_state of a port whose tree is built. */
#define QEL_TXQ_PORT_READY 1u

uint32_t qel_dis_txq_grp_size(uint32_t n)
{
    /* 6 + 2n bytes, padded to a multiple of 4 */
    return QEL_DIS_TXQ_GRP_HDR + 2u * n + ((n % 2u) == 0u ? 2u : 0u);
}

void qel_fill_lan_txq_group(uint8_t *group, uint16_t txq_id, const uint8_t *packed_ctx)
{
    uint8_t *entry = group + QEL_TXQ_GRP_HDR;

    qel_memset(group, 0, QEL_TXQ_GRP_SIZE(1));
    group[QEL_TXQ_GRP_NUM_QUEUES] = 1;
    qel_put_le16(&entry[QEL_TXQ_ENTRY_QID], txq_id);
    qel_memcpy(&entry[QEL_TXQ_ENTRY_CTX], packed_ctx, QEL_TXQ_CTX_SIZE);
}

/* ---------------------------------------------------------------- commands */

/* The sum of the group sizes in buf (each header read only where the buffer
 * holds it); false when a group does not fit or the sum is not buf_size. */
static bool qel_txq_groups_fill(const uint8_t *buf, uint16_t buf_size, uint8_t num_groups, uint32_t hdr,
                                uint32_t count_at, uint32_t count_bytes, uint32_t (*size_of)(uint32_t))
{
    uint32_t offset = 0;
    uint8_t g;

    for (g = 0; g < num_groups; ++g) {
        uint32_t n;
        if (offset + hdr > buf_size) {
            return false;
        }
        n = count_bytes == 2u ? qel_get_le16(&buf[offset + count_at]) : buf[offset + count_at];
        offset += size_of(n);
        if (offset > buf_size) {
            return false;
        }
    }
    return offset == buf_size;
}

static uint32_t qel_txq_grp_size(uint32_t n)
{
    return QEL_TXQ_GRP_SIZE(n);
}

static uint32_t qel_rdma_grp_size(uint32_t n)
{
    return QEL_RDMA_GRP_SIZE(n);
}

static int qel_aq_add_queues(struct qel_hw *hw, uint16_t opcode, uint8_t num_groups, uint8_t *groups,
                             uint16_t buf_size, bool rdma, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    if (groups == NULL || num_groups > QEL_TXQ_MAX_GROUPS) {
        return QEL_ERR_PARAM;
    }
    if (!qel_txq_groups_fill(groups, buf_size, num_groups, rdma ? QEL_RDMA_GRP_HDR : QEL_TXQ_GRP_HDR,
                             rdma ? QEL_RDMA_GRP_NUM_QSETS : QEL_TXQ_GRP_NUM_QUEUES, rdma ? 2u : 1u,
                             rdma ? qel_rdma_grp_size : qel_txq_grp_size)) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, opcode);
    desc.params[0] = num_groups;
    desc.flags |= QEL_DESC_FLAG_RD;
    /* The groups come back whole, with the node id of each entry. */
    return qel_aq_send_for_answer(hw, &desc, groups, buf_size, buf_size, cd);
}

int qel_aq_add_lan_txq(struct qel_hw *hw, uint8_t num_groups, uint8_t *groups, uint16_t buf_size,
                       struct qel_ctrlq_cmd_details *cd)
{
    return qel_aq_add_queues(hw, QEL_AQC_ADD_TXQS, num_groups, groups, buf_size, false, cd);
}

int qel_aq_add_rdma_qsets(struct qel_hw *hw, uint8_t num_groups, uint8_t *groups, uint16_t buf_size,
                          struct qel_ctrlq_cmd_details *cd)
{
    return qel_aq_add_queues(hw, QEL_AQC_ADD_RDMA_QSETS, num_groups, groups, buf_size, true, cd);
}

int qel_aq_dis_lan_txq(struct qel_hw *hw, uint8_t num_groups, uint8_t *groups, uint16_t buf_size,
                       uint8_t reset_source, uint16_t vmvf_num, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint32_t vmvf = vmvf_num;
    int ret;

    reset_source &= QEL_DIS_TXQ_RST_MASK;
    if ((groups == NULL && reset_source == QEL_DIS_TXQ_RST_NONE) || num_groups > QEL_TXQ_MAX_GROUPS) {
        return QEL_ERR_PARAM;
    }
    if (groups == NULL) {
        num_groups = 0;
        buf_size = 0;
    } else if (!qel_txq_groups_fill(groups, buf_size, num_groups, QEL_DIS_TXQ_GRP_HDR, QEL_DIS_TXQ_GRP_NUM_QUEUES,
                                    1u, qel_dis_txq_grp_size)) {
        return QEL_ERR_PARAM;
    }
    if (reset_source == QEL_DIS_TXQ_RST_VF) {
        vmvf += hw->func_caps.vf_base_id;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_DIS_TXQS);
    desc.params[0] = (uint8_t)(reset_source | QEL_DIS_TXQ_FLAG_SET);
    desc.params[1] = num_groups;
    qel_put_le16(&desc.params[2],
                 (uint16_t)((vmvf & QEL_DIS_TXQ_VMVF_MASK) | (QEL_DIS_TXQ_TIMEOUT << QEL_DIS_TXQ_TIMEOUT_SHIFT)));
    if (groups != NULL) {
        desc.flags |= QEL_DESC_FLAG_RD;
    }
    ret = qel_aq_send_with_retry(hw, &desc, groups, buf_size, cd);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SCHED, "disable transmit queues failed: %d, firmware status %u", ret,
                  hw->adminq.sq_last_status);
    }
    return ret;
}

/* ---------------------------------------------------------------- records */

struct qel_queue_record *qel_get_lan_q_ctx(struct qel_hw *hw, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle)
{
    struct qel_vsi_ctx *vsi = qel_get_vsi_ctx(hw, vsi_handle);

    if (vsi == NULL || vsi->lan_queues[tc] == NULL || q_handle >= vsi->lan_queue_count[tc]) {
        return NULL;
    }
    return &vsi->lan_queues[tc][q_handle];
}

/* ---------------------------------------------------------------- enabling and disabling */

static bool qel_txq_port_ready(const struct qel_port_info *pi)
{
    return pi != NULL && pi->hw != NULL && pi->port_state == QEL_TXQ_PORT_READY && pi->hw->sched_layers != 0;
}

/* The element data of a new leaf: a leaf, all sections valid, the default
 * profiles with weight 4. */
static void qel_txq_set_elem_data(uint8_t *data)
{
    data[QEL_TXQ_ELEM_TYPE] = QEL_SCHED_NODE_LEAF;
    data[QEL_TXQ_ELEM_VALID] = QEL_SCHED_VALID_DEFAULT;
    qel_put_le16(&data[QEL_TXQ_ELEM_CIR_ID], QEL_SCHED_DFLT_RL_PROF_ID);
    qel_put_le16(&data[QEL_TXQ_ELEM_CIR_WEIGHT], QEL_SCHED_DFLT_BW_WEIGHT);
    qel_put_le16(&data[QEL_TXQ_ELEM_EIR_ID], QEL_SCHED_DFLT_RL_PROF_ID);
    qel_put_le16(&data[QEL_TXQ_ELEM_EIR_WEIGHT], QEL_SCHED_DFLT_BW_WEIGHT);
}

/* The mirror's element of a leaf the firmware added: parent, TEID and the
 * element data sent, as a leaf. */
static void qel_txq_leaf_elem(struct qel_sched_elem *elem, uint32_t parent, uint32_t teid, const uint8_t *data)
{
    uint8_t raw[QEL_SCHED_ELEM_SIZE];

    qel_put_le32(&raw[0], parent);
    qel_put_le32(&raw[4], teid);
    qel_memcpy(&raw[8], data, QEL_TXQ_ELEM_DATA_SIZE);
    qel_sched_elem_unpack(raw, elem);
    elem->elem_type = QEL_SCHED_NODE_LEAF;
}

/* Disables queues just added under parent whose mirror nodes could not be
 * made, so that the firmware keeps nothing of a failed add. */
static void qel_txq_undo_add(struct qel_hw *hw, uint32_t parent, const uint16_t *ids, uint16_t count, bool rdma)
{
    uint8_t group[QEL_DIS_TXQ_GRP_HDR + 2u + 2u];
    uint16_t i;

    for (i = 0; i < count; ++i) {
        int ret;
        qel_memset(group, 0, sizeof(group));
        qel_put_le32(&group[0], parent);
        group[QEL_DIS_TXQ_GRP_NUM_QUEUES] = 1;
        qel_put_le16(&group[QEL_DIS_TXQ_GRP_HDR], (uint16_t)(ids[i] | (rdma ? QEL_DIS_TXQ_RDMA_QSET : 0u)));
        ret = qel_aq_dis_lan_txq(hw, 1, group, (uint16_t)qel_dis_txq_grp_size(1), QEL_DIS_TXQ_RST_NONE, 0, NULL);
        if (ret != QEL_SUCCESS) {
            qel_trace_error(hw, "queue %u added under 0x%08x could not be taken back: %d", ids[i], parent, ret);
        }
    }
}

/* An add the firmware carried out (status 0) but answered with less than
 * the groups it was sent: the queues exist, their node ids are unknown. */
static bool qel_txq_added_unanswered(const struct qel_hw *hw, int ret)
{
    return ret == QEL_ERR_AQ_ERROR && hw->adminq.sq_last_status == 0u;
}

/* Adds the mirror leaf of a queue the firmware answered with teid on the
 * last layer (the tree refuses a node id it holds already). */
static int qel_txq_add_leaf(struct qel_port_info *pi, struct qel_sched_node *parent, uint32_t teid,
                            const uint8_t *data)
{
    struct qel_sched_elem elem;

    qel_txq_leaf_elem(&elem, parent->element.node_teid, teid, data);
    return qel_sched_add_node(pi, (uint8_t)(pi->hw->sched_layers - 1u), &elem);
}

int qel_enable_lan_txq(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, uint16_t q_handle,
                       uint8_t num_groups, uint8_t *group, uint16_t buf_size, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_hw *hw;
    struct qel_queue_record *q_ctx;
    struct qel_sched_node *parent;
    uint8_t *entry;
    uint16_t txq_id;
    uint32_t teid;
    int ret;

    if (!qel_txq_port_ready(pi)) {
        return QEL_ERR_CFG;
    }
    hw = pi->hw;
    if (group == NULL || buf_size < QEL_TXQ_GRP_HDR) {
        return QEL_ERR_PARAM;
    }
    if (num_groups > 1u || group[QEL_TXQ_GRP_NUM_QUEUES] > 1u) {
        return QEL_ERR_MAX_LIMIT;
    }
    /* No queue at all: nothing to add, and no queue entry to read back. */
    if (num_groups == 0u || group[QEL_TXQ_GRP_NUM_QUEUES] == 0u || buf_size != QEL_TXQ_GRP_SIZE(1) ||
        tc >= QEL_MAX_TRAFFIC_CLASS) {
        return QEL_ERR_PARAM;
    }
    if (!qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    entry = group + QEL_TXQ_GRP_HDR;
    txq_id = qel_get_le16(&entry[QEL_TXQ_ENTRY_QID]);

    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_NOT_READY;
    }
    q_ctx = qel_get_lan_q_ctx(hw, vsi_handle, tc, q_handle);
    if (q_ctx == NULL) {
        qel_debug(hw, QEL_DBG_SCHED, "VSI %u TC %u: no record for queue handle %u", vsi_handle, tc, q_handle);
        ret = QEL_ERR_PARAM;
        goto out;
    }
    parent = qel_sched_find_queue_parent(pi, vsi_handle, tc, QEL_SCHED_NODE_OWNER_LAN);
    if (parent == NULL) {
        qel_debug(hw, QEL_DBG_SCHED, "VSI %u TC %u: no parent for queue %u", vsi_handle, tc, txq_id);
        ret = QEL_ERR_PARAM;
        goto out;
    }
    qel_put_le32(&group[QEL_TXQ_GRP_PARENT_TEID], parent->element.node_teid);
    qel_txq_set_elem_data(&entry[QEL_TXQ_ENTRY_ELEM]);

    ret = qel_aq_add_lan_txq(hw, 1, group, buf_size, cd);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SCHED, "queue %u not added: %d, firmware status %u", txq_id, ret,
                  hw->adminq.sq_last_status);
        if (qel_txq_added_unanswered(hw, ret)) {
            qel_txq_undo_add(hw, parent->element.node_teid, &txq_id, 1, false);
        }
        goto out;
    }
    teid = qel_get_le32(&entry[QEL_TXQ_ENTRY_TEID]);
    ret = qel_txq_add_leaf(pi, parent, teid, &entry[QEL_TXQ_ENTRY_ELEM]);
    if (ret != QEL_SUCCESS) {
        qel_trace_error(hw, "queue %u: node 0x%08x not added to the tree: %d", txq_id, teid, ret);
        qel_txq_undo_add(hw, parent->element.node_teid, &txq_id, 1, false);
        goto out;
    }
    q_ctx->q_handle = q_handle;
    q_ctx->q_teid = teid;
    ret = qel_sched_replay_queue_bw(pi, q_ctx);
out:
    qel_lock_release(&pi->sched_lock);
    return ret;
}

/* The one-queue disable group of a queue under parent. */
static void qel_txq_dis_group(uint8_t *buf, uint32_t parent, uint16_t q_id)
{
    qel_memset(buf, 0, qel_dis_txq_grp_size(1));
    qel_put_le32(&buf[0], parent);
    buf[QEL_DIS_TXQ_GRP_NUM_QUEUES] = 1;
    qel_put_le16(&buf[QEL_DIS_TXQ_GRP_HDR], q_id);
}

/* The node of a queue's TEID, when it is a leaf of the tree. */
static struct qel_sched_node *qel_txq_find_leaf(struct qel_port_info *pi, uint32_t teid)
{
    struct qel_sched_node *node = qel_sched_find_node(pi->sched_root, teid);

    if (node == NULL || node->parent == NULL || node->layer + 1u != pi->hw->sched_layers) {
        return NULL;
    }
    return node;
}

/* The one-queue disable group buffer, and the scheduler lock taken. */
static int qel_txq_dis_begin(struct qel_port_info *pi, uint8_t **buf)
{
    *buf = (uint8_t *)qel_mem_alloc(pi->hw, qel_dis_txq_grp_size(1));
    if (*buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        qel_mem_free(pi->hw, *buf);
        return QEL_ERR_NOT_READY;
    }
    return QEL_SUCCESS;
}

static void qel_txq_dis_end(struct qel_port_info *pi, uint8_t *buf)
{
    qel_lock_release(&pi->sched_lock);
    qel_mem_free(pi->hw, buf);
}

int qel_disable_lan_txqs(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, uint16_t count,
                         const uint16_t *q_handles, const uint16_t *q_ids, const uint32_t *q_teids,
                         uint8_t reset_source, uint16_t vmvf_num, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_hw *hw;
    uint8_t *buf;
    uint16_t i;
    int ret;

    if (!qel_txq_port_ready(pi)) {
        return QEL_ERR_CFG;
    }
    hw = pi->hw;
    if (count == 0u) {
        if ((reset_source & QEL_DIS_TXQ_RST_MASK) != QEL_DIS_TXQ_RST_NONE) {
            return qel_aq_dis_lan_txq(hw, 0, NULL, 0, reset_source, vmvf_num, cd);
        }
        return QEL_ERR_CFG;
    }
    if (q_handles == NULL || q_ids == NULL || q_teids == NULL || tc >= QEL_MAX_TRAFFIC_CLASS) {
        return QEL_ERR_PARAM;
    }
    ret = qel_txq_dis_begin(pi, &buf);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = QEL_ERR_DOES_NOT_EXIST;
    for (i = 0; i < count; ++i) {
        struct qel_sched_node *node = qel_txq_find_leaf(pi, q_teids[i]);
        struct qel_queue_record *q_ctx;
        int sent;

        if (node == NULL) {
            qel_debug(hw, QEL_DBG_SCHED, "queue %u: node 0x%08x is not a leaf of the tree", q_ids[i], q_teids[i]);
            continue;
        }
        q_ctx = qel_get_lan_q_ctx(hw, vsi_handle, tc, q_handles[i]);
        if (q_ctx == NULL || q_ctx->q_handle != q_handles[i]) {
            qel_debug(hw, QEL_DBG_SCHED, "VSI %u TC %u: queue handle %u has no queue", vsi_handle, tc, q_handles[i]);
            continue;
        }
        qel_txq_dis_group(buf, node->parent->element.node_teid, q_ids[i]);
        sent = qel_aq_dis_lan_txq(hw, 1, buf, (uint16_t)qel_dis_txq_grp_size(1), reset_source, vmvf_num, cd);
        if (sent != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_SCHED, "queue %u not disabled: %d", q_ids[i], sent);
            ret = sent;
            break;
        }
        qel_sched_free_node(pi, node);
        q_ctx->q_handle = QEL_INVAL_Q_HANDLE;
        ret = QEL_SUCCESS;
    }
    qel_txq_dis_end(pi, buf);
    return ret;
}

int qel_enable_rdma_qset(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc, const uint16_t *qset_ids,
                         uint16_t count, uint32_t *qset_teids_out)
{
    struct qel_hw *hw;
    struct qel_sched_node *parent;
    uint32_t size = QEL_RDMA_GRP_SIZE(count);
    uint8_t *buf;
    uint16_t i;
    int ret;

    if (!qel_txq_port_ready(pi)) {
        return QEL_ERR_CFG;
    }
    hw = pi->hw;
    if (!qel_is_vsi_valid(hw, vsi_handle)) {
        return QEL_ERR_PARAM;
    }
    if (qset_ids == NULL || qset_teids_out == NULL || count == 0u || size > 0xFFFFu || tc >= QEL_MAX_TRAFFIC_CLASS) {
        return QEL_ERR_PARAM;
    }
    buf = (uint8_t *)qel_mem_alloc(hw, size);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        qel_mem_free(hw, buf);
        return QEL_ERR_NOT_READY;
    }
    parent = qel_sched_find_queue_parent(pi, vsi_handle, tc, QEL_SCHED_NODE_OWNER_RDMA);
    if (parent == NULL) {
        qel_debug(hw, QEL_DBG_RDMA, "VSI %u TC %u: no parent for queue sets", vsi_handle, tc);
        ret = QEL_ERR_PARAM;
        goto out;
    }
    qel_put_le32(&buf[0], parent->element.node_teid);
    qel_put_le16(&buf[QEL_RDMA_GRP_NUM_QSETS], count);
    for (i = 0; i < count; ++i) {
        uint8_t *entry = &buf[QEL_RDMA_GRP_SIZE(i)];
        qel_put_le16(&entry[QEL_RDMA_ENTRY_QSET_ID], qset_ids[i]);
        qel_txq_set_elem_data(&entry[QEL_RDMA_ENTRY_ELEM]);
    }
    ret = qel_aq_add_rdma_qsets(hw, 1, buf, (uint16_t)size, NULL);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_RDMA, "queue sets not added: %d, firmware status %u", ret, hw->adminq.sq_last_status);
        if (qel_txq_added_unanswered(hw, ret)) {
            qel_txq_undo_add(hw, parent->element.node_teid, qset_ids, count, true);
        }
        goto out;
    }
    for (i = 0; i < count; ++i) {
        const uint8_t *entry = &buf[QEL_RDMA_GRP_SIZE(i)];
        const uint32_t teid = qel_get_le32(&entry[QEL_RDMA_ENTRY_TEID]);

        ret = qel_txq_add_leaf(pi, parent, teid, &entry[QEL_RDMA_ENTRY_ELEM]);
        if (ret != QEL_SUCCESS) {
            uint16_t j;
            qel_trace_error(hw, "queue set %u: node 0x%08x not added to the tree: %d", qset_ids[i], teid, ret);
            /* Take back the whole call: the leaves made so far, and every
             * queue set in the firmware. */
            for (j = 0; j < i; ++j) {
                struct qel_sched_node *node = qel_txq_find_leaf(pi, qset_teids_out[j]);
                if (node != NULL) {
                    qel_sched_free_node(pi, node);
                }
            }
            qel_txq_undo_add(hw, parent->element.node_teid, qset_ids, count, true);
            break;
        }
        qset_teids_out[i] = teid;
    }
out:
    qel_lock_release(&pi->sched_lock);
    qel_mem_free(hw, buf);
    return ret;
}

int qel_disable_rdma_qsets(struct qel_port_info *pi, uint16_t count, const uint32_t *qset_teids,
                           const uint16_t *qset_ids)
{
    struct qel_hw *hw;
    uint8_t *buf;
    uint16_t i;
    int ret;

    if (!qel_txq_port_ready(pi)) {
        return QEL_ERR_CFG;
    }
    hw = pi->hw;
    if (count != 0u && (qset_teids == NULL || qset_ids == NULL)) {
        return QEL_ERR_PARAM;
    }
    ret = qel_txq_dis_begin(pi, &buf);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    for (i = 0; i < count; ++i) {
        struct qel_sched_node *node = qel_txq_find_leaf(pi, qset_teids[i]);

        if (node == NULL) {
            continue;
        }
        qel_txq_dis_group(buf, node->parent->element.node_teid, (uint16_t)(qset_ids[i] | QEL_DIS_TXQ_RDMA_QSET));
        ret = qel_aq_dis_lan_txq(hw, 1, buf, (uint16_t)qel_dis_txq_grp_size(1), QEL_DIS_TXQ_RST_NONE, 0, NULL);
        if (ret != QEL_SUCCESS) {
            qel_debug(hw, QEL_DBG_RDMA, "queue set %u not disabled: %d", qset_ids[i], ret);
            break;
        }
        qel_sched_free_node(pi, node);
    }
    qel_txq_dis_end(pi, buf);
    return ret;
}

/* ---------------------------------------------------------------- queue layer sizing */

int qel_cfg_vsi_queues(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc_bitmap,
                       const uint16_t *max_queues, uint8_t owner)
{
    uint8_t tc;
    int ret = QEL_SUCCESS;

    if (!qel_txq_port_ready(pi)) {
        return QEL_ERR_CFG;
    }
    if (!qel_is_vsi_valid(pi->hw, vsi_handle) || max_queues == NULL) {
        return QEL_ERR_PARAM;
    }
    if (!qel_lock_acquire(&pi->sched_lock)) {
        return QEL_ERR_NOT_READY;
    }
    for (tc = 0; tc < QEL_MAX_TRAFFIC_CLASS; ++tc) {
        if (qel_sched_get_tc_node(pi, tc) == NULL) {
            continue;
        }
        ret = qel_sched_cfg_vsi(pi, vsi_handle, tc, max_queues[tc], owner, ((tc_bitmap >> tc) & 1u) != 0u);
        if (ret != QEL_SUCCESS) {
            break;
        }
    }
    qel_lock_release(&pi->sched_lock);
    return ret;
}

int qel_cfg_vsi_lan_queues(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc_bitmap,
                           const uint16_t *max_queues)
{
    return qel_cfg_vsi_queues(pi, vsi_handle, tc_bitmap, max_queues, QEL_SCHED_NODE_OWNER_LAN);
}

int qel_cfg_vsi_rdma_qsets(struct qel_port_info *pi, uint16_t vsi_handle, uint8_t tc_bitmap,
                           const uint16_t *max_queues)
{
    return qel_cfg_vsi_queues(pi, vsi_handle, tc_bitmap, max_queues, QEL_SCHED_NODE_OWNER_RDMA);
}
