/*
 * Sideband messages.
 */
#include "qel_sideband.h"

#include "qel_hw.h"

/* Carries one register read or write of another agent to the firmware as a message in a control
   queue command's buffer, and takes a read's value back out of that same buffer. The request is
   checked before its fields are used and before anything is sent. Message and descriptor live on
   the stack, so two calls share no state but the queue. */
int qel_sideband_rw_reg(struct qel_hw *hw, struct qel_sideband_rw_req *req, bool take_lock)
{
    struct qel_ctrlq_info *cq = qel_is_mac_type_3(hw) ? &hw->sbq : &hw->adminq;
    struct qel_sideband_msg msg;
    struct qel_ctrlq_desc desc;
    uint16_t len;
    int ret;

    if (req == NULL) {
        return QEL_ERR_MISSING;
    }
    if (req->opcode != QEL_SB_OP_READ && req->opcode != QEL_SB_OP_WRITE) {
        qel_debug(hw, QEL_DBG_PTP, "sideband: opcode %u is neither read nor write", req->opcode);
        return QEL_ERR_PARAM;
    }
    /* A read sends 12 bytes, which leaves the data field out; a write sends all 16. */
    len = req->opcode == QEL_SB_OP_READ ? (uint16_t)QEL_SB_MSG_LEN_READ : (uint16_t)QEL_SB_MSG_LEN_WRITE;
    qel_memset(&msg, 0, sizeof(msg));
    msg.dest_dev = req->dest_dev;
    msg.opcode = req->opcode;
    msg.flags = QEL_SB_MSG_FLAGS;
    msg.be = QEL_SB_BYTE_ENABLES;
    qel_put_le16(msg.addr_low, req->addr_low);
    qel_put_le32(msg.addr_high, req->addr_high);
    if (req->opcode == QEL_SB_OP_WRITE) {
        qel_put_le32(msg.data, req->data);
    }

    qel_prepare_direct_desc(&desc, QEL_AQC_SIDEBAND_MSG);
    desc.flags |= QEL_DESC_FLAG_RD;
    /* The same len goes into the descriptor and to the send below, so the two lengths agree. */
    qel_put_le16(&desc.params[0], len);
    if (take_lock) {
        ret = qel_ctrlq_send_locked(hw, cq, &desc, &msg, len, NULL);
    } else {
        ret = qel_ctrlq_send(hw, cq, &desc, &msg, len, NULL);
    }
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_PTP, "sideband: %s of 0x%04X%04X at destination %u failed: %d",
                  req->opcode == QEL_SB_OP_READ ? "read" : "write", req->addr_high, req->addr_low, req->dest_dev,
                  ret);
        return ret;
    }
    if (req->opcode == QEL_SB_OP_READ) {
        /* An answer that stops short of the data would leave the request's
         * own bytes there: it is no answer to the read. */
        if (desc.datalen < QEL_SB_ANSWER_MIN_LEN) {
            qel_debug(hw, QEL_DBG_PTP, "sideband: read of 0x%04X%04X at destination %u answered %u bytes",
                      req->addr_high, req->addr_low, req->dest_dev, desc.datalen);
            return QEL_ERR_AQ_ERROR;
        }
        /* The answer has replaced the request in msg: its value starts at byte 4, where the
           request had its byte enables. */
        req->data = qel_get_le32((const uint8_t *)&msg + QEL_SB_ANSWER_DATA);
    }
    return QEL_SUCCESS;
}
