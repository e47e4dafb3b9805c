/*
 * RSS key and lookup-table commands.
 */
#include "qel_rss.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_switch.h"

static void qel_rss_prepare(struct qel_ctrlq_desc *desc, uint16_t opcode, uint16_t vsi_num)
{
    qel_prepare_direct_desc(desc, opcode);
    qel_put_le16(&desc->params[0], (uint16_t)((vsi_num & QEL_RSS_VSI_NUM_MASK) | QEL_RSS_VSI_VALID));
    desc->flags |= QEL_DESC_FLAG_RD;
}

int qel_aq_rss_key_op(struct qel_hw *hw, uint16_t vsi_num, const uint8_t *key, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint8_t buf[QEL_RSS_KEY_BUF_LEN];

    if (key == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_rss_prepare(&desc, QEL_AQC_SET_RSS_KEY, vsi_num);
    /* The caller gives the 40-byte hash key; the extended key bytes after
     * it are sent as zero. */
    qel_memcpy(buf, key, QEL_RSS_KEY_LEN);
    qel_memset(&buf[QEL_RSS_KEY_LEN], 0, QEL_RSS_EXTENDED_KEY_LEN);
    return qel_aq_send_with_retry(hw, &desc, buf, (uint16_t)sizeof(buf), cd);
}

int qel_aq_rss_lut_op(struct qel_hw *hw, uint16_t vsi_num, uint16_t flags, uint8_t *lut, uint16_t lut_size,
                      struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    if (lut == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_rss_prepare(&desc, QEL_AQC_SET_RSS_LUT, vsi_num);
    qel_put_le16(&desc.params[2], flags);
    return qel_aq_send_with_retry(hw, &desc, lut, lut_size, cd);
}

int qel_set_rss_key(struct qel_hw *hw, uint16_t vsi_handle, const uint8_t *key)
{
    if (!qel_is_vsi_valid(hw, vsi_handle) || key == NULL) {
        return QEL_ERR_PARAM;
    }
    return qel_aq_rss_key_op(hw, qel_get_hw_vsi_num(hw, vsi_handle), key, NULL);
}

int qel_set_rss_lut(struct qel_hw *hw, struct qel_rss_lut_params *params)
{
    uint16_t flags;

    if (params == NULL || !qel_is_vsi_valid(hw, params->vsi_handle) || params->lut == NULL) {
        return QEL_ERR_PARAM;
    }
    if (params->lut_type > QEL_RSS_LUT_TYPE_GLOBAL) {
        return QEL_ERR_PARAM;
    }
    flags = params->lut_type;
    if (params->lut_type == QEL_RSS_LUT_TYPE_GLOBAL) {
        flags |= (uint16_t)((params->global_lut_id & QEL_RSS_LUT_GLOBAL_ID_MASK) << QEL_RSS_LUT_GLOBAL_ID_SHIFT);
    }
    if (params->lut_type != QEL_RSS_LUT_TYPE_VSI) {
        switch (params->lut_size) {
        case QEL_RSS_LUT_SIZE_128:
            break;
        case QEL_RSS_LUT_SIZE_512:
            flags |= QEL_RSS_LUT_SIZE_512_FLAG;
            break;
        case QEL_RSS_LUT_SIZE_2K:
            if (params->lut_type == QEL_RSS_LUT_TYPE_PF) {
                flags |= QEL_RSS_LUT_SIZE_2K_FLAG;
                break;
            }
            qel_debug(hw, QEL_DBG_FLOW, "a global RSS table of %u entries is refused", params->lut_size);
            return QEL_ERR_PARAM;
        default:
            qel_debug(hw, QEL_DBG_FLOW, "RSS table of type %u refuses %u entries", params->lut_type,
                      params->lut_size);
            return QEL_ERR_PARAM;
        }
    }
    return qel_aq_rss_lut_op(hw, qel_get_hw_vsi_num(hw, params->vsi_handle), flags, params->lut, params->lut_size,
                             NULL);
}
