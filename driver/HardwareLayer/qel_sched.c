/*
 * The transmit scheduler: the firmware element, the layers of interest
 * and the scheduler element commands.
 */
#include "qel_sched.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_sched_priv.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"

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
    /* The buffer carries the request, so it cannot start zeroed: an add or
     * a query whose answer ends early leaves request bytes where the
     * caller reads the answer, and is refused. */
    if (ret == QEL_SUCCESS && (opcode == QEL_AQC_ADD_SCHED_ELEMS || opcode == QEL_AQC_GET_SCHED_ELEMS) &&
        desc.datalen < size) {
        qel_debug(hw, QEL_DBG_SCHED, "opcode 0x%04X answered %u bytes of %u", opcode, desc.datalen, size);
        ret = QEL_ERR_AQ_ERROR;
    }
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
    *num_branches = 0;
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_DFLT_TOPO);
    desc.params[0] = port;
    ret = qel_aq_send_for_answer(hw, &desc, buf, size, QEL_SCHED_TOPO_BRANCH_SIZE, NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Each branch the answer counts is one whole branch record. */
    if ((uint32_t)desc.params[1] * QEL_SCHED_TOPO_BRANCH_SIZE > desc.datalen) {
        qel_debug(hw, QEL_DBG_SCHED, "default topology of %u branches in %u bytes", desc.params[1], desc.datalen);
        return QEL_ERR_AQ_ERROR;
    }
    *num_branches = desc.params[1];
    return QEL_SUCCESS;
}

int qel_sched_delete_elems(struct qel_hw *hw, uint32_t parent, uint16_t count, const uint32_t *teids)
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
        qel_trace_warning(hw, "scheduler: deleting %u elements under 0x%08X (0x%04X): %d, %u groups processed", count,
                          parent, QEL_AQC_DELETE_SCHED_ELEMS, ret, processed);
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
    ret = qel_aq_send_for_answer(hw, &desc, buf, QEL_SCHED_RES_BUF_SIZE, QEL_SCHED_RES_GENERAL, NULL);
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
    if (desc.datalen < QEL_SCHED_RES_GENERAL + QEL_SCHED_RES_LAYER_SIZE * layers) {
        qel_debug(hw, QEL_DBG_SCHED, "scheduler resources of %u layers in %u bytes", layers, desc.datalen);
        ret = QEL_ERR_AQ_ERROR;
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
