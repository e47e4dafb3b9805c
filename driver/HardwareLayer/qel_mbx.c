/*
 * The VF mailbox from the PF's side: messages to VFs and the mailbox-flood
 * snapshot.
 */
#include "qel_mbx.h"

#include "qel_hw.h"

/* The malicious-VF bitmap is an array of 32-bit words indexed by VF number: VF 37 is bit 5 (37 %
   32) of word 1 (37 / 32). */
#define QEL_MBX_BITMAP_WORD_BITS 32u

/* The opcode and return value travel in the descriptor's two cookie fields and the VF number in
   its first parameter, so a message without a body still carries all three. */
int qel_send_msg_to_vf(struct qel_hw *hw, uint16_t vf_id, uint32_t v_opcode, uint32_t v_retval, uint8_t *msg,
                       uint16_t msg_len, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_desc desc;

    /* The VF number comes from a VF's own message or from the RDMA library:
     * a VF this function does not have is not sent to. */
    if (vf_id >= hw->func_caps.num_vfs) {
        qel_debug(hw, QEL_DBG_AQ_MSG, "mailbox: no message to VF %u, the function has %u VFs", vf_id,
                  hw->func_caps.num_vfs);
        return QEL_ERR_OUT_OF_RANGE;
    }
    qel_prepare_direct_desc(&desc, QEL_MBX_OPC_SEND_MSG_TO_VF);
    desc.cookie_high = v_opcode;
    desc.cookie_low = v_retval;
    qel_put_le32(&desc.params[0], vf_id);
    if (msg_len == 0) {
        msg = NULL; /* an empty body is no body */
    } else if (msg != NULL) {
        /* Added to the flags already prepared, and only when a body goes with the descriptor. */
        desc.flags |= QEL_DESC_FLAG_RD;
    }
    return qel_ctrlq_send_locked(hw, &hw->mailboxq, &desc, msg, msg_len, cd);
}

/* A rejected vf_count leaves the previous snapshot and its counters untouched. The pending and
   maximum fields are not reset here, because the first checked message fills them in. */
int qel_mbx_init_snapshot(struct qel_hw *hw, uint16_t vf_count)
{
    struct qel_mbx_snapshot *snap = &hw->mbx_snapshot;

    if (vf_count == 0 || vf_count > hw->func_caps.num_vfs) {
        return QEL_ERR_BAD_SIZE;
    }
    /* A second initialisation (after a reset) replaces the counters. */
    qel_mem_free(hw, snap->counters);
    snap->counters = NULL;
    /* Pointer and count are cleared together before allocating, so a failed allocation leaves a
       count of zero and the bounds checks against it reject every VF. */
    snap->counter_count = 0;
    snap->counters = (uint32_t *)qel_mem_calloc(hw, vf_count, sizeof(*snap->counters));
    if (snap->counters == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    snap->counter_count = vf_count;
    snap->state = QEL_MBX_SNAPSHOT_NEW;
    snap->head = 0;
    snap->tail = 0;
    snap->current = 0;
    snap->iterations = 0;
    return QEL_SUCCESS;
}

void qel_mbx_deinit_snapshot(struct qel_hw *hw)
{
    struct qel_mbx_snapshot *snap = &hw->mbx_snapshot;

    qel_mem_free(hw, snap->counters);
    /* Zeroing also puts the state back to QEL_MBX_SNAPSHOT_NEW and drops the freed pointer. */
    qel_memset(snap, 0, sizeof(*snap));
}

/* Starts a snapshot at the current message: returns the next state. */
static int32_t qel_mbx_take_snapshot(struct qel_hw *hw, const struct qel_mbx_data *data)
{
    struct qel_mbx_snapshot *snap = &hw->mbx_snapshot;
    const uint32_t ntc = hw->mailboxq.rq.next_to_clean;

    /* Counts hold for one snapshot only, so each new one starts from zero. The pointer is null if
       no counters were set up. */
    if (snap->counters != NULL) {
        qel_memset(snap->counters, 0, (size_t)snap->counter_count * sizeof(*snap->counters));
    }
    snap->iterations = data->num_msg_proc;
    snap->pending = data->num_pending_arq;
    snap->maximum = data->max_num_msgs_mbx;
    /* With next_to_clean 1020 and 10 messages pending, head wraps to 6 (1030 & 0x3FF) and tail is
       1019. The snapshot then spans 11 messages: the current one and the 10 behind it. A
       next_to_clean of 0 gives tail 1023. */
    snap->head = (ntc + data->num_pending_arq) & QEL_MBX_RING_MASK;
    snap->tail = (ntc - 1u) & QEL_MBX_RING_MASK;
    snap->current = snap->tail;
    /* A watermark of 100 means a backlog of 99 is only walked through, while 100 turns counting on
       for the whole snapshot. */
    return data->num_pending_arq < data->async_watermark_val ? QEL_MBX_SNAPSHOT_TRAVERSE : QEL_MBX_SNAPSHOT_DETECT;
}

/* Counts a message of VF vf_id in a detecting snapshot; false (the snapshot
 * detecting, nothing counted) for a VF without a counter. */
static bool qel_mbx_count(struct qel_mbx_snapshot *snap, uint16_t vf_id, bool *is_flooding)
{
    if (vf_id >= snap->counter_count) {
        /* The caller returns at once on false without storing its own state, so it is stored here;
           otherwise a snapshot just taken would be taken again on the next message. */
        snap->state = QEL_MBX_SNAPSHOT_DETECT;
        return false;
    }
    /* The 63rd message sets the flag, and so does each later one in the same snapshot;
       qel_mbx_report_malicious_vf reduces these to one report. */
    if (++snap->counters[vf_id] >= QEL_MBX_OVERFLOW_THRESHOLD) {
        *is_flooding = true;
    }
    return true;
}

/* Must be called once per received message, since each successful call moves the snapshot one ring
   position. */
int qel_mbx_check_vf_overflow(struct qel_hw *hw, struct qel_mbx_data *data, uint16_t vf_id, bool *is_flooding)
{
    struct qel_mbx_snapshot *snap = &hw->mbx_snapshot;
    int32_t state;

    if (data == NULL || is_flooding == NULL) {
        return QEL_ERR_MISSING;
    }
    *is_flooding = false;
    if (data->max_num_msgs_mbx <= QEL_MBX_OVERFLOW_THRESHOLD) {
        return QEL_ERR_BAD_SIZE;
    }
    if (data->async_watermark_val < QEL_MBX_OVERFLOW_THRESHOLD ||
        data->async_watermark_val > data->max_num_msgs_mbx) {
        return QEL_ERR_PARAM;
    }

    state = snap->state;
    switch (state) {
    case QEL_MBX_SNAPSHOT_NEW:
        state = qel_mbx_take_snapshot(hw, data);
        /* with a large backlog this message is the snapshot's first to count */
        if (state == QEL_MBX_SNAPSHOT_DETECT && !qel_mbx_count(snap, vf_id, is_flooding)) {
            return QEL_ERR_OUT_OF_RANGE;
        }
        break;
    case QEL_MBX_SNAPSHOT_DETECT:
        if (!qel_mbx_count(snap, vf_id, is_flooding)) {
            return QEL_ERR_OUT_OF_RANGE;
        }
        break;
    /* Small backlog: the message is not counted, but the position still advances so that the
       snapshot can end. */
    case QEL_MBX_SNAPSHOT_TRAVERSE:
        break;
    default:
        /* An invalid state lands here again on every later call, until the snapshot is initialised
           or torn down. */
        snap->state = QEL_MBX_SNAPSHOT_INVALID;
        return QEL_ERR_CFG;
    }

    /* Advance: the snapshot ends at its head, or after ring-size messages. */
    ++snap->current;
    /* Current is incremented without wrapping, so it is masked before the comparison with head,
       which is already masked. */
    if ((snap->current & QEL_MBX_RING_MASK) == snap->head) {
        state = QEL_MBX_SNAPSHOT_NEW;
    } else if (snap->maximum != QEL_MBX_NO_ITERATION_LIMIT) {
        /* Iterations started at the messages already processed in the run: from 500 with a maximum
           of 512, the snapshot ends after 12 steps at the latest. */
        ++snap->iterations;
        if (snap->iterations >= snap->maximum) {
            state = QEL_MBX_SNAPSHOT_NEW;
        }
    }
    snap->state = state;
    return QEL_SUCCESS;
}

/* Does not look at the counters itself: the caller passes a VF that the overflow check flagged. */
int qel_mbx_report_malicious_vf(struct qel_hw *hw, uint32_t *bitmap, uint16_t bitmap_len, uint16_t vf_id,
                                bool *report)
{
    uint32_t bit;

    if (bitmap == NULL || report == NULL) {
        return QEL_ERR_PARAM;
    }
    *report = false;
    /* The length is in bits and must cover every VF that has a counter. */
    if (bitmap_len < hw->mbx_snapshot.counter_count) {
        return QEL_ERR_BAD_SIZE;
    }
    if (vf_id >= bitmap_len) {
        return QEL_ERR_OUT_OF_RANGE;
    }
    bit = 1u << (vf_id % QEL_MBX_BITMAP_WORD_BITS);
    if ((bitmap[vf_id / QEL_MBX_BITMAP_WORD_BITS] & bit) != 0) {
        return QEL_SUCCESS; /* already reported */
    }
    bitmap[vf_id / QEL_MBX_BITMAP_WORD_BITS] |= bit;
    qel_debug(hw, QEL_DBG_AQ_MSG, "mailbox: VF %u floods the mailbox", vf_id);
    *report = true;
    return QEL_SUCCESS;
}

/* Clearing the bit allows the VF to be reported again, and with its counter at zero it needs
   another 63 counted messages within one snapshot to be flagged. */
int qel_mbx_clear_vf_overflow(struct qel_mbx_snapshot *snap, uint32_t *bitmap, uint16_t bitmap_len, uint16_t vf_id)
{
    if (snap == NULL || bitmap == NULL) {
        return QEL_ERR_PARAM;
    }
    if (bitmap_len < snap->counter_count) {
        return QEL_ERR_BAD_SIZE;
    }
    /* The second test also protects the counter access below when no counters exist, as the count
       is then zero. */
    if (vf_id >= bitmap_len || vf_id >= snap->counter_count) {
        return QEL_ERR_OUT_OF_RANGE;
    }
    bitmap[vf_id / QEL_MBX_BITMAP_WORD_BITS] &= ~(1u << (vf_id % QEL_MBX_BITMAP_WORD_BITS));
    snap->counters[vf_id] = 0;
    return QEL_SUCCESS;
}
