/*
 * VLAN mode: the support tests, the choice at download and the read-back.
 */
#include "qel_vlan_mode.h"

#include "qel_common.h"
#include "qel_hw.h"
#include "qel_pkg.h"

/* 24 bytes make 6 words. The double-VLAN bit lies in the last of them, word 5, so a smaller entry
   size would put the read of that bit past the array. */
#define QEL_MD_INIT_WORDS (QEL_MD_INIT_ENTRY_SIZE / 4u)

int qel_get_vlan_mode(struct qel_hw *hw, uint8_t *buf)
{
    struct qel_ctrlq_desc desc;

    if (buf == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_OPC_GET_VLAN_MODE);
    return qel_aq_send_for_answer(hw, &desc, buf, (uint16_t)QEL_VLAN_MODE_BUF_SIZE, QEL_VLAN_MODE_ANSWER_MIN, NULL);
}

bool qel_fw_supports_double_vlan(struct qel_hw *hw)
{
    uint8_t *buf = (uint8_t *)qel_mem_alloc(hw, QEL_VLAN_MODE_BUF_SIZE);
    int status;

    if (buf == NULL) {
        qel_debug(hw, QEL_DBG_INIT, "VLAN mode not read: no memory");
        return false;
    }
    /* The content of the answer is not looked at: that the firmware answers the command at all
       counts as support, so the buffer can go before the status is tested. */
    status = qel_get_vlan_mode(hw, buf);
    qel_mem_free(hw, buf);
    if (status != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "VLAN mode not read: %d, firmware %u", status, hw->adminq.sq_last_status);
        return false;
    }
    return true;
}

bool qel_pkg_supports_double_vlan(struct qel_hw *hw)
{
    uint32_t words[QEL_MD_INIT_WORDS];
    struct qel_pkg_update_buffer *ub;
    uint8_t *section = NULL;
    int status;
    uint32_t i;

    /* The section pointer comes back pointing into ub, so it may be used only until ub is freed. */
    ub = qel_pkg_buffer_new(hw, QEL_PKG_SECT_PARSER_MD_INIT, (uint16_t)QEL_MD_INIT_SECT_SIZE, (void **)&section);
    if (ub == NULL) {
        qel_debug(hw, QEL_DBG_INIT, "package metadata-init entry not read: no memory");
        return false;
    }
    qel_put_le16(section, 1);     /* one entry */
    qel_put_le16(section + 2, 0); /* from entry 0 */
    status = qel_aq_upload_section(hw, &ub->buf, (uint16_t)QEL_PKG_BUF_SIZE, NULL);
    if (status != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "package metadata-init entry not read: %d", status);
        qel_pkg_buffer_free(hw, ub);
        return false;
    }
    /* the answer is read where the section was placed, inside the buffer */
    for (i = 0; i < QEL_MD_INIT_WORDS; i++) {
        /* The entry follows the 4 bytes of count and first index: word 5 is read from offset 4 +
           20 = 24, the last 4 bytes of the 28-byte section. */
        words[i] = qel_get_le32(section + 4u + 4u * i);
    }
    qel_pkg_buffer_free(hw, ub);
    /* Bit 183 is in word 183 / 32 = 5 at position 183 % 32 = 23, so the mask is 0x00800000. The
       words are a copy and stay valid after the buffer is gone. */
    return (words[QEL_MD_INIT_DVM_BIT / 32u] & (1u << (QEL_MD_INIT_DVM_BIT % 32u))) != 0;
}

int qel_set_vlan_mode(struct qel_hw *hw)
{
    struct qel_ctrlq_desc desc;
    uint8_t *buf;
    int status;

    /* The port parameters go first; when they fail, the VLAN mode command is not sent. */
    status = qel_aq_set_port_params(hw->port_info, 0, false, false, false, NULL);
    if (status != QEL_SUCCESS) {
        qel_trace_error(hw, "port parameters for the VLAN mode not set: %d", status);
        return status;
    }
    buf = (uint8_t *)qel_mem_alloc(hw, QEL_VLAN_MODE_BUF_SIZE);
    if (buf == NULL) {
        qel_trace_error(hw, "VLAN mode not set: no memory");
        return QEL_ERR_NO_MEMORY;
    }
    /* Three of the 100 bytes are set here; the command wants 0 in the others, which therefore has
       to come from the allocation. */
    buf[QEL_VLAN_MODE_L2TAG_BYTE] = QEL_VLAN_MODE_L2TAG_VALUE;
    buf[QEL_VLAN_MODE_INNER_PROT_BYTE] = QEL_VLAN_MODE_INNER_PROT_VALUE;
    buf[QEL_VLAN_MODE_OUTER_PROT_BYTE] = QEL_VLAN_MODE_OUTER_PROT_VALUE;
    qel_prepare_direct_desc(&desc, QEL_AQC_OPC_SET_VLAN_MODE);
    desc.flags |= QEL_DESC_FLAG_RD;
    status = qel_aq_send_with_retry(hw, &desc, buf, (uint16_t)QEL_VLAN_MODE_BUF_SIZE, NULL);
    if (status != QEL_SUCCESS) {
        qel_trace_error(hw, "VLAN mode not set: %d, firmware %u", status, hw->adminq.sq_last_status);
    }
    qel_mem_free(hw, buf);
    return status;
}

int qel_choose_vlan_mode(struct qel_hw *hw)
{
    /* Both tests also answer false for their own failures, such as no memory, so a failed query
       leaves the mode alone and still returns success to the download. */
    if (!qel_pkg_supports_double_vlan(hw)) {
        qel_debug(hw, QEL_DBG_INIT, "the package does not support double VLAN: VLAN mode left as it is");
        return QEL_SUCCESS;
    }
    if (!qel_fw_supports_double_vlan(hw)) {
        qel_debug(hw, QEL_DBG_INIT, "the firmware does not support double VLAN: VLAN mode left as it is");
        return QEL_SUCCESS;
    }
    qel_debug(hw, QEL_DBG_INIT, "package and firmware support double VLAN: setting the VLAN mode");
    return qel_set_vlan_mode(hw);
}

void qel_refresh_vlan_mode_state(struct qel_hw *hw)
{
    uint8_t *buf = (uint8_t *)qel_mem_alloc(hw, QEL_VLAN_MODE_BUF_SIZE);
    int status;

    if (buf == NULL) {
        hw->dvm_ena = 0;
        qel_debug(hw, QEL_DBG_INIT, "VLAN mode not read back: no memory; single VLAN assumed");
        return;
    }
    status = qel_get_vlan_mode(hw, buf);
    if (status == QEL_SUCCESS) {
        /* Each path stores a value, so no state from before the download survives. An answer byte
           of 0x03 gives 1 and 0x02 gives 0, as bit 0 alone counts. */
        hw->dvm_ena = (uint8_t)((buf[0] & QEL_VLAN_MODE_DVM_ACTIVE) != 0);
    } else {
        hw->dvm_ena = 0;
        qel_debug(hw, QEL_DBG_INIT, "VLAN mode not read back: %d; single VLAN assumed", status);
    }
    qel_mem_free(hw, buf);
    qel_debug(hw, QEL_DBG_INIT, "double-VLAN mode %s", hw->dvm_ena ? "active" : "not active");
}
