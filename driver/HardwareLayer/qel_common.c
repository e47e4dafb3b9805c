/*
 * Firmware resources and the common admin commands.
 */
#include "qel_common.h"

#include "qel_hw.h"

/* Opcodes that qel_aq_send_with_retry may send again when the firmware answers busy. A command not
   listed here is sent once, and its caller sees the busy answer. */
static const uint16_t qel_retryable_opcodes[] = {
    0x0680, 0x0681, 0x0682, 0x0683, 0x0684, 0x0686, 0x0687, 0x06E0, 0x0904, 0x0A05, 0x0A06, 0x0A0A,
};

static bool qel_aq_is_retryable(uint16_t opcode)
{
    size_t i;
    for (i = 0; i < sizeof(qel_retryable_opcodes) / sizeof(qel_retryable_opcodes[0]); ++i) {
        if (qel_retryable_opcodes[i] == opcode) {
            return true;
        }
    }
    return false;
}

/* The common path for the admin commands in this file. On return the descriptor holds the outcome
   of the last send, so callers read answer fields and datalen from the same descriptor they filled
   in. */
int qel_aq_send_with_retry(struct qel_hw *hw, struct qel_ctrlq_desc *desc, void *buf, uint16_t buf_size,
                           struct qel_ctrlq_cmd_details *cd)
{
    const bool retryable = qel_aq_is_retryable(desc->opcode);
    /* Sending writes the answer over the descriptor, so a copy of the request is needed to send it
       again unchanged. */
    const struct qel_ctrlq_desc original = *desc;
    uint32_t sends;
    int ret;

    for (sends = 1;; ++sends) {
        ret = qel_ctrlq_send_locked(hw, &hw->adminq, desc, buf, buf_size, cd);
        /* A retry takes a listed opcode, a failed send and a busy status together; another failure
           returns at once. The counter includes the send just made, so at most QEL_AQ_RETRY_SENDS
           sends happen, with no pause after the last. */
        if (!retryable || ret == QEL_SUCCESS || hw->adminq.sq_last_status != QEL_FW_RC_BUSY ||
            sends >= QEL_AQ_RETRY_SENDS) {
            break;
        }
        *desc = original;
        qel_delay_ms(QEL_AQ_RETRY_DELAY_MS, true);
    }
    return ret;
}

/* For commands whose answer has a minimum size: a successful send with a shorter answer becomes
   QEL_ERR_AQ_ERROR, so the caller may read min_answer bytes after success. */
int qel_aq_send_for_answer(struct qel_hw *hw, struct qel_ctrlq_desc *desc, void *buf, uint16_t buf_size,
                           uint16_t min_answer, struct qel_ctrlq_cmd_details *cd)
{
    int ret;

    if (buf == NULL || min_answer > buf_size) {
        return QEL_ERR_PARAM;
    }
    /* A buffer that merely receives is cleared, so stale bytes cannot pass for an answer. With the
       RD flag set it already carries the request, and clearing it would destroy that. */
    if ((desc->flags & QEL_DESC_FLAG_RD) == 0) {
        qel_memset(buf, 0, buf_size);
    }
    ret = qel_aq_send_with_retry(hw, desc, buf, buf_size, cd);
    if (ret == QEL_SUCCESS && desc->datalen < min_answer) {
        qel_trace_error(hw, "opcode 0x%04X answered %u bytes, %u expected", desc->opcode, desc->datalen, min_answer);
        ret = QEL_ERR_AQ_ERROR;
    }
    return ret;
}

/* ---------------------------------------------------------------- resources */

int qel_aq_req_res(struct qel_hw *hw, uint16_t res, uint16_t access, uint32_t res_number, uint32_t *timeout,
                   struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint32_t hold;
    int ret;

    /* *timeout works both ways. Its value goes into the request, then it is zeroed and set again
       just where the answer carries a usable time. A failure that leaves 0 tells qel_acquire_res
       that waiting is pointless. */
    if (timeout == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_REQ_RES);
    qel_put_le16(&desc.params[0], res);
    qel_put_le16(&desc.params[2], access);
    qel_put_le32(&desc.params[4], *timeout);
    qel_put_le32(&desc.params[8], res_number);
    *timeout = 0;

    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    /* The answer returns its time in the same four bytes that carried the requested one. */
    hold = qel_get_le32(&desc.params[4]);

    /* This lock reports its outcome in a status field of the answer, so the return code alone does
       not decide it. The other resources are settled by the return code and the busy status below. */
    if (res == QEL_RES_GLOBAL_CFG_LOCK) {
        uint16_t status;
        /* Without an answer the descriptor still holds the request, whose
         * status reads as granted: a send that got no answer grants nothing. */
        if (ret != QEL_SUCCESS && ret != QEL_ERR_AQ_ERROR) {
            return ret;
        }
        status = qel_get_le16(&desc.params[12]);
        switch (status) {
        case QEL_RES_GLOBAL_GRANTED:
            if (ret != QEL_SUCCESS) {
                return QEL_ERR_AQ_ERROR; /* an error answer grants nothing either */
            }
            *timeout = hold;
            return QEL_SUCCESS;
        /* Someone else has the lock. The result is an error, but the time is passed on so that the
           caller knows how long waiting may make sense. */
        case QEL_RES_GLOBAL_HELD:
            *timeout = hold;
            return QEL_ERR_AQ_ERROR;
        case QEL_RES_GLOBAL_DONE:
            /* A distinct code, because the caller must neither wait nor do the work: nothing was
               granted and there is nothing to release. */
            return QEL_ERR_AQ_NO_WORK;
        default:
            qel_debug(hw, QEL_DBG_RES, "global configuration lock: unexpected status %u", status);
            return QEL_ERR_AQ_ERROR;
        }
    }
    /* Busy is a failure that still carries a time, which qel_acquire_res uses as its waiting
       budget. Other failures keep the 0 stored above. */
    if (ret == QEL_SUCCESS || hw->adminq.sq_last_status == QEL_FW_RC_BUSY) {
        *timeout = hold;
    }
    return ret;
}

int qel_aq_release_res(struct qel_hw *hw, uint16_t res, uint32_t res_number, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_RELEASE_RES);
    qel_put_le16(&desc.params[0], res);
    qel_put_le32(&desc.params[8], res_number);
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

static void qel_trace_no_work(struct qel_hw *hw, uint16_t res, uint16_t access)
{
    if (access == QEL_RES_WRITE) {
        qel_debug(hw, QEL_DBG_RES, "resource %u: the work is already done", res);
    } else {
        qel_debug(hw, QEL_DBG_RES, "resource %u: read access answered 'already done', not expected", res);
    }
}

/* On QEL_SUCCESS the caller holds the resource and must give it back with qel_release_res; on
   another result it holds nothing. timeout_ms is the time put into each request, not the limit on
   waiting, which comes from the firmware's answer. */
int qel_acquire_res(struct qel_hw *hw, uint16_t res, uint16_t access, uint32_t timeout_ms)
{
    uint32_t time_left = timeout_ms;
    uint32_t budget;
    int ret;

    ret = qel_aq_req_res(hw, res, access, 0, &time_left, NULL);
    if (ret == QEL_ERR_AQ_NO_WORK) {
        qel_trace_no_work(hw, res, access);
        return ret;
    }
    if (ret == QEL_SUCCESS) {
        return ret;
    }
    qel_debug(hw, QEL_DBG_RES, "resource %u (access %u) is busy, waiting", res, access);
    /* The budget is fixed by the first answer. Later answers can end the wait early by returning a
       time of 0, but cannot extend it. If the poll interval were 10 ms, an answer of 25 would
       allow three polls: 25, 15, 5, then 0. */
    budget = time_left;
    while (budget != 0 && time_left != 0) {
        qel_delay_ms(QEL_RES_POLL_MS, true);
        /* The comparison keeps the unsigned budget from wrapping around when less than one
           interval is left. */
        budget = budget > QEL_RES_POLL_MS ? budget - QEL_RES_POLL_MS : 0;
        /* The previous request overwrote time_left with its answer, so the requested time has to
           be restored before asking again. */
        time_left = timeout_ms;
        ret = qel_aq_req_res(hw, res, access, 0, &time_left, NULL);
        if (ret == QEL_ERR_AQ_NO_WORK) {
            qel_trace_no_work(hw, res, access);
            return ret;
        }
        if (ret == QEL_SUCCESS) {
            return ret;
        }
    }
    qel_debug(hw, QEL_DBG_RES, "resource %u (access %u) not obtained in time: %d", res, access, ret);
    return ret;
}

int qel_release_res(struct qel_hw *hw, uint16_t res)
{
    /* A timed-out try costs the command time-out plus the pause after it. */
    const uint32_t per_try_ms = hw->adminq.cmd_timeout * QEL_CTRLQ_POLL_US / 1000u + 1u;
    uint32_t spent_ms = 0;
    uint32_t retries = 0;
    int ret;

    ret = qel_aq_release_res(hw, res, 0, NULL);
    /* Just a command time-out is worth another try; a release the firmware answered with an error
       is final. The retry count is a second bound beside the elapsed time. */
    while (ret == QEL_ERR_AQ_TIMEOUT && retries < hw->adminq.cmd_timeout) {
        spent_ms += per_try_ms;
        /* Looks one try ahead so that the total stays within the limit. With 300 ms a try and a
           limit of 1000, the third time-out brings the sum to 900, and a fourth try would reach
           1200, so the loop stops. */
        if (spent_ms + per_try_ms > QEL_RELEASE_RES_WAIT_MS) {
            break;
        }
        qel_delay_ms(1, true);
        ret = qel_aq_release_res(hw, res, 0, NULL);
        ++retries;
    }
    if (ret != QEL_SUCCESS) {
        qel_trace_error(hw, "release of firmware resource %u failed: %d", res, ret);
    }
    return ret;
}

/* ---------------------------------------------------------------- resource allocation */

int qel_aq_alloc_free_res(struct qel_hw *hw, uint16_t num_entries, void *buf, uint16_t buf_size, uint16_t opcode,
                          struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    /* Each entry needs at least one 16-bit word in the buffer. The check comes before the opcode
       goes into a descriptor, so nothing but allocate and free can be sent from here. */
    if (buf == NULL || (uint32_t)buf_size < 2u * num_entries ||
        (opcode != QEL_AQC_ALLOC_RES && opcode != QEL_AQC_FREE_RES)) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, opcode);
    qel_put_le16(&desc.params[0], num_entries);
    /* Marks the buffer as data for the firmware. It also keeps qel_aq_send_for_answer from
       clearing the record before an allocation is sent. */
    desc.flags |= QEL_DESC_FLAG_RD;
    if (opcode == QEL_AQC_ALLOC_RES) {
        /* The record comes back whole, with the ids in it. */
        return qel_aq_send_for_answer(hw, &desc, buf, buf_size, buf_size, cd);
    }
    return qel_aq_send_with_retry(hw, &desc, buf, buf_size, cd);
}

/* The record: type, count, then the ids; (count + 2) words. */
static uint8_t *qel_res_record(struct qel_hw *hw, uint16_t type, uint16_t count, uint16_t *size)
{
    const uint32_t bytes = ((uint32_t)count + 2u) * 2u;
    uint8_t *buf;
    /* The size must fit the 16-bit length of the command. The largest count is 32765, which takes
       65534 bytes; 32766 would need 65536. */
    if (bytes > 0xFFFFu) {
        return NULL;
    }
    buf = (uint8_t *)qel_mem_alloc(hw, bytes);
    /* *size is set just when a buffer is returned. The ids are left for the caller to fill in, and
       the caller frees the buffer. */
    if (buf != NULL) {
        qel_put_le16(&buf[0], type);
        qel_put_le16(&buf[2], count);
        *size = (uint16_t)bytes;
    }
    return buf;
}

int qel_alloc_hw_res(struct qel_hw *hw, uint16_t type, uint16_t count, bool from_bottom, uint16_t *ids)
{
    /* Allocation adds these flags to the type. qel_free_hw_res passes its type on without them. */
    uint16_t flags = QEL_RES_TYPE_SHARED | (from_bottom ? QEL_RES_TYPE_FROM_BOTTOM : 0u);
    uint16_t size = 0;
    uint8_t *buf;
    int ret;

    if (ids == NULL && count != 0) {
        return QEL_ERR_PARAM;
    }
    /* qel_res_record makes the same test but can answer it just with NULL, which would be reported
       as lack of memory. Testing here first gives the caller a parameter error instead. */
    if (((uint32_t)count + 2u) * 2u > 0xFFFFu) {
        return QEL_ERR_PARAM;
    }
    buf = qel_res_record(hw, (uint16_t)(type | flags), count, &size);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* The whole record counts as one entry, however many ids it asks for, whereas a free passes
       the number of ids. The answer must be as long as the record, so a short one fails before the
       ids are copied. */
    ret = qel_aq_alloc_free_res(hw, 1, buf, size, QEL_AQC_ALLOC_RES, NULL);
    if (ret == QEL_SUCCESS) {
        uint16_t i;
        for (i = 0; i < count; ++i) {
            /* The ids follow the type and count words, so id 0 is at byte 4 and id 3 at byte 10.
               The caller's array is written just after a successful answer. */
            ids[i] = qel_get_le16(&buf[4u + 2u * i]);
        }
    }
    qel_mem_free(hw, buf);
    return ret;
}

int qel_free_hw_res(struct qel_hw *hw, uint16_t type, uint16_t count, const uint16_t *ids)
{
    uint16_t size = 0;
    uint8_t *buf;
    uint16_t i;
    int ret;

    if (ids == NULL && count != 0) {
        return QEL_ERR_PARAM;
    }
    if (((uint32_t)count + 2u) * 2u > 0xFFFFu) {
        return QEL_ERR_PARAM;
    }
    buf = qel_res_record(hw, type, count, &size);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* The ids go where an allocation returns them, after the two header words. */
    for (i = 0; i < count; ++i) {
        qel_put_le16(&buf[4u + 2u * i], ids[i]);
    }
    ret = qel_aq_alloc_free_res(hw, count, buf, size, QEL_AQC_FREE_RES, NULL);
    qel_mem_free(hw, buf);
    return ret;
}

/* ---------------------------------------------------------------- small commands */

int qel_aq_read_fw_version(struct qel_hw *hw, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int ret;

    qel_prepare_direct_desc(&desc, QEL_AQC_GET_VER);
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    if (ret == QEL_SUCCESS) {
        /* The build number takes four bytes, then come four single bytes for the firmware version
           and four for the API version. On failure the stored versions keep their earlier values. */
        hw->fw_version.build = qel_get_le32(&desc.params[4]);
        hw->fw_version.branch = desc.params[8];
        hw->fw_version.major = desc.params[9];
        hw->fw_version.minor = desc.params[10];
        hw->fw_version.patch = desc.params[11];
        hw->api_version.branch = desc.params[12];
        hw->api_version.major = desc.params[13];
        hw->api_version.minor = desc.params[14];
        hw->api_version.patch = desc.params[15];
    }
    return ret;
}

int qel_aq_report_driver_version(struct qel_hw *hw, const struct qel_driver_ver *dv,
                                 struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint8_t text[QEL_DRV_VER_STR_LEN];
    uint16_t len = 0;

    if (dv == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_DRIVER_VER);
    desc.params[0] = dv->major_ver;
    desc.params[1] = dv->minor_ver;
    desc.params[2] = dv->build_ver;
    desc.params[3] = dv->subbuild_ver;
    /* Copies up to the first zero byte, the first byte above 127 or the end of the buffer. No
       terminator is added, since the length travels with the command: "1.2" is sent as 3 bytes. */
    while (len < QEL_DRV_VER_STR_LEN && dv->driver_string[len] >= 1 && dv->driver_string[len] <= 127) {
        text[len] = dv->driver_string[len];
        ++len;
    }
    /* Without text the command goes out with no buffer and no RD flag; the four version bytes are
       in the descriptor itself. */
    if (len == 0) {
        return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
    }
    desc.flags |= QEL_DESC_FLAG_RD;
    return qel_aq_send_with_retry(hw, &desc, text, len, cd);
}

int qel_aq_shutdown_queues(struct qel_hw *hw, bool unloading)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_Q_SHUTDOWN);
    desc.params[0] = unloading ? 1u : 0u;
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
}

int qel_aq_read_mac_addresses(struct qel_hw *hw, void *buf, uint16_t buf_size, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    const uint8_t *records = (const uint8_t *)buf;
    uint32_t count;
    uint32_t i;
    int ret;

    /* Room for at least one whole record is required, or even a good answer could not be used. */
    if (buf_size < QEL_MAC_READ_RECORD_LEN) {
        return QEL_ERR_BUF_TOO_SHORT;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_MAC_READ);
    ret = qel_aq_send_with_retry(hw, &desc, buf, buf_size, cd);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    if ((desc.params[0] & QEL_MAC_READ_LAN_VALID) == 0) {
        qel_debug(hw, QEL_DBG_LAN, "read MAC addresses: no valid LAN address");
        return QEL_ERR_CFG;
    }
    /* Only the records the firmware returned, and only whole ones. */
    count = desc.params[4];
    /* The firmware's count is capped by the bytes it returned, so the loop does not read records
       that were not written. */
    if (count > desc.datalen / QEL_MAC_READ_RECORD_LEN) {
        count = desc.datalen / QEL_MAC_READ_RECORD_LEN;
    }
    for (i = 0; i < count; ++i) {
        const uint8_t *rec = &records[i * QEL_MAC_READ_RECORD_LEN];
        /* The first record of LAN type wins and ends the search. Its address starts at byte 2,
           after the type at byte 1, and becomes both the current and the permanent address. */
        if (rec[1] == QEL_MAC_ADDR_TYPE_LAN) {
            /* Without port information there is nowhere to store the address; it is then just
               traced and the command still succeeds. */
            if (hw->port_info != NULL) {
                qel_memcpy(hw->port_info->lan_addr, &rec[2], QEL_MAC_ADDR_LEN);
                qel_memcpy(hw->port_info->perm_addr, &rec[2], QEL_MAC_ADDR_LEN);
            }
            qel_debug(hw, QEL_DBG_LAN, "LAN address %02x:%02x:%02x:%02x:%02x:%02x", rec[2], rec[3], rec[4], rec[5],
                      rec[6], rec[7]);
            break;
        }
    }
    /* Also reached when no record is of LAN type, in which case the stored addresses stay as they
       were. */
    return QEL_SUCCESS;
}

int qel_aq_write_mac_address(struct qel_hw *hw, const uint8_t *mac, uint8_t flags, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    if (mac == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_MAC_WRITE);
    desc.params[1] = flags;
    /* The address fits in the descriptor, at bytes 2 to 7 behind the flags, so no buffer is sent. */
    qel_memcpy(&desc.params[2], mac, QEL_MAC_ADDR_LEN);
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}

int qel_aq_clear_pf_cfg(struct qel_hw *hw)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_CLEAR_PF_CFG);
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
}

void qel_aq_clear_pxe_mode(struct qel_hw *hw)
{
    struct qel_ctrlq_desc desc;
    int ret;
    /* With the admin queue not running, the command is skipped silently. The function returns
       nothing, so callers cannot tell this, or a failed send, from success; a failed send leaves a
       warning. */
    if (!qel_ctrlq_sq_alive(hw, &hw->adminq)) {
        return;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_CLEAR_PXE);
    desc.params[0] = 2;
    ret = qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
    if (ret != QEL_SUCCESS) {
        qel_trace_warning(hw, "PXE mode not cleared (0x%04X): %d", QEL_AQC_CLEAR_PXE, ret);
    }
}

int qel_aq_set_port_params(struct qel_port_info *pi, uint16_t bad_frame_vsi, bool store_bad_frames,
                           bool pad_short_frames, bool double_vlan, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    uint16_t flags = 0;
    if (pi == NULL || pi->hw == NULL) {
        return QEL_ERR_PARAM;
    }
    /* The options are independent bits: storing bad frames together with double VLAN gives 0x5.
       The VSI number is sent whether or not bad frames are stored. */
    if (store_bad_frames) {
        flags |= 0x1u;
    }
    if (pad_short_frames) {
        flags |= 0x2u;
    }
    if (double_vlan) {
        flags |= 0x4u;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_SET_PORT_PARAMS);
    qel_put_le16(&desc.params[0], flags);
    qel_put_le16(&desc.params[2], bad_frame_vsi);
    return qel_aq_send_with_retry(pi->hw, &desc, NULL, 0, cd);
}

int qel_aq_lldp_mib_write(struct qel_hw *hw, uint8_t mib_type, void *buf, uint16_t buf_size,
                          struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    if (buf == NULL || buf_size == 0) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_LLDP_SET_MIB);
    desc.params[0] = mib_type;
    /* The length is given twice, as a parameter of the command and as the descriptor's data
       length, and the two must agree. */
    qel_put_le16(&desc.params[2], buf_size);
    desc.datalen = buf_size;
    desc.flags |= QEL_DESC_FLAG_RD;
    return qel_aq_send_with_retry(hw, &desc, buf, buf_size, cd);
}

int qel_aq_lldp_filter_ctrl(struct qel_hw *hw, uint16_t vsi_num, bool add)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_LLDP_FILTER_CTRL);
    /* The sense is inverted: 0 adds the filter and 1 removes it. */
    desc.params[0] = add ? 0u : 1u;
    qel_put_le16(&desc.params[2], vsi_num);
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
}

int qel_aq_get_internal_data(struct qel_hw *hw, uint8_t table_id, uint16_t index, uint32_t offset, void *buf,
                             uint16_t buf_size, uint16_t *returned_size, uint16_t *next_index,
                             uint32_t *next_offset, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    int ret;
    if (buf == NULL || buf_size == 0) {
        return QEL_ERR_PARAM;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_GET_INTERNAL_DATA);
    desc.params[0] = table_id;
    qel_put_le16(&desc.params[2], index);
    qel_put_le32(&desc.params[4], offset);
    ret = qel_aq_send_with_retry(hw, &desc, buf, buf_size, cd);
    /* The answer reuses the request's index and offset fields for the position to read next, so a
       caller can pass them back to continue. Each output is optional, and on failure none of them
       is written. */
    if (ret == QEL_SUCCESS) {
        if (returned_size != NULL) {
            *returned_size = desc.datalen;
        }
        if (next_index != NULL) {
            *next_index = qel_get_le16(&desc.params[2]);
        }
        if (next_offset != NULL) {
            *next_offset = qel_get_le32(&desc.params[4]);
        }
    }
    return ret;
}

int qel_aq_set_health_cfg(struct qel_hw *hw, uint8_t sources, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;
    qel_prepare_direct_desc(&desc, QEL_AQC_SET_HEALTH_CFG);
    desc.params[0] = sources;
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, cd);
}
