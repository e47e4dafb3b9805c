/*
 * The VF mailbox from the PF's side: one message sent to one VF, and the
 * detection of a VF that floods the PF's mailbox receive ring, on snapshots
 * of that ring.
 */
#ifndef QEL_MBX_H
#define QEL_MBX_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_mbx_snapshot;

/* Mailbox opcodes: a message to a VF (sent), a message from a VF (received;
 * the VF number in the return-value field). */
#define QEL_MBX_OPC_SEND_MSG_TO_VF 0x0802u
#define QEL_MBX_OPC_MSG_FROM_VF 0x0801u

/* Ring positions of the snapshot are taken modulo 1024. */
#define QEL_MBX_RING_MASK 0x3FFu
/* Messages of one VF within one snapshot that make it a flooder; also the
 * smallest watermark and the largest ring that cannot be watched. */
#define QEL_MBX_OVERFLOW_THRESHOLD 63u
/* A snapshot maximum that disables the iteration limit. */
#define QEL_MBX_NO_ITERATION_LIMIT 0xFFFFu

/* qel_mbx_snapshot.state. */
#define QEL_MBX_SNAPSHOT_NEW 0
#define QEL_MBX_SNAPSHOT_TRAVERSE 1
#define QEL_MBX_SNAPSHOT_DETECT 2
#define QEL_MBX_SNAPSHOT_INVALID (-1)

/* The flood data the receive loop keeps for one run. */
struct qel_mbx_data {
    uint16_t num_msg_proc;        /* messages taken in the current run */
    uint16_t num_pending_arq;     /* messages pending after the current one */
    uint16_t max_num_msgs_mbx;    /* mailbox receive-ring size */
    uint16_t async_watermark_val; /* backlog from which VFs are counted */
};

/* Sends one message (its body may be null) to VF vf_id of this function on
 * the mailbox queue: -13 for a VF the function does not have; otherwise the
 * engine's result (-6 for a body larger than the mailbox's send buffer). */
int qel_send_msg_to_vf(struct qel_hw *hw, uint16_t vf_id, uint32_t v_opcode, uint32_t v_retval, uint8_t *msg,
                       uint16_t msg_len, struct qel_ctrlq_cmd_details *cd);

/* The per-VF counters of vf_count VFs (1 to the function's VF count). */
int qel_mbx_init_snapshot(struct qel_hw *hw, uint16_t vf_count);
void qel_mbx_deinit_snapshot(struct qel_hw *hw);
/* One step of the snapshot for one message received from VF vf_id;
 * *is_flooding tells whether the VF reached the threshold. */
int qel_mbx_check_vf_overflow(struct qel_hw *hw, struct qel_mbx_data *data, uint16_t vf_id, bool *is_flooding);
/* Marks a flooding VF in the malicious-VF bitmap (bitmap_len bits);
 * *report is true the first time only. */
int qel_mbx_report_malicious_vf(struct qel_hw *hw, uint32_t *bitmap, uint16_t bitmap_len, uint16_t vf_id,
                                bool *report);
/* Clears a VF's bit and its counter. */
int qel_mbx_clear_vf_overflow(struct qel_mbx_snapshot *snap, uint32_t *bitmap, uint16_t bitmap_len, uint16_t vf_id);

#ifdef __cplusplus
}
#endif

#endif /* QEL_MBX_H */
